// Fitting a page's table of controls, laid out in dialog units of a small
// font, inside the page's width at a larger font: the page's group boxes end
// at the edge, and each row of controls inside a box (the controls whose
// heights overlap) is narrowed, packed and, where it still does not fit,
// carried on in a second row below, the box growing by that row.
//
// Worked out from the table's own places each time (the caller keeps them),
// so a page made narrow for a moment and then wide again gets them back.
// Pure and stateless.
#pragma once

#include <vector>

namespace vaultdesk::backup {

struct FitRect {
  int x = 0, y = 0, w = 0, h = 0;
  int Right() const { return x + w; }
  int Bottom() const { return y + h; }
  bool operator==(const FitRect&) const = default;
};

enum class FitKind {
  kBox,      // a group box: ends at the edge (or inside the box around it)
  kFixed,    // keeps at least its least width; moves, or goes to a row below
  kStretch,  // a text at the end of its row: cut to what is left
};

struct FitItem {
  int id = 0;
  FitKind kind = FitKind::kFixed;
  FitRect rect;       // its place in the table, in pixels
  int leastWidth = 0; // what it needs to be read (its best size); 0: its own width
  bool withPrevious = false;  // a unit after its field: goes to a row below with it
};

struct FitRules {
  int edge = 0;      // the page's usable right end, in pixels
  int gap = 4;       // the least space between two controls of a row
  int rowGap = 4;    // between a row and the one carried on below it
};

// The items' places (same order as given) so that each ends at or before the
// edge where it can; items that already fit keep their places.
std::vector<FitRect> FitRowsInside(const std::vector<FitItem>& items, const FitRules& rules);

}  // namespace vaultdesk::backup
