// Which controls of a window grow and which move when it is made larger
// than its layout, as data: each control by its window name (a layout's
// control is named by its id) with its edges (GrowEdges). A control the
// rules do not name keeps its layout place, so a window without rules
// looks as it always did. One thread.
#pragma once

#include "skinform/core/GrowLayout.h"

#include <string>
#include <vector>

namespace skinform {

struct GrowRule {
  std::string name;
  unsigned edges = kGrowNone;
};
using GrowRules = std::vector<GrowRule>;

inline unsigned EdgesOf(const GrowRules& rules, const std::string& name) {
  for (const GrowRule& r : rules)
    if (r.name == name) return r.edges;
  return kGrowNone;
}

// The property sheet's own parts: the tab strip widens, the book of pages
// takes all the room, OK, Cancel and Apply keep to the lower right corner.
inline GrowRules SheetGrowRules() {
  const unsigned corner = kFollowRight | kFollowBottom;
  return {{"tabs", kGrowWidth}, {"pages", kGrowBoth}, {"1", corner}, {"2", corner}, {"12321", corner}};
}

}  // namespace skinform
