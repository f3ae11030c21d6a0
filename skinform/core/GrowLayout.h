// Where a control of a fixed layout goes when its window is larger than the
// layout: the edges it was given follow the window's right and bottom edges
// by the room the window gained. A window at (or under) the layout's size
// keeps every control at its layout place, so the skin's look at its own
// size stays as it was.
#pragma once

#include "skinform/core/SkinTypes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace skinform {

enum GrowEdges : unsigned {
  kGrowNone = 0,
  kGrowWidth = 1,    // the right edge follows: a list, a tree, a path field
  kGrowHeight = 2,   // the bottom edge follows
  kFollowRight = 4,  // the whole control moves right: a button beside a field
  kFollowBottom = 8, // the whole control moves down: a button under a list
  kGrowBoth = kGrowWidth | kGrowHeight,
};

// `design` in a layout of `layout` pixels, for a window of `now` pixels.
inline CRect GrownRect(const CRect& design, CSize layout, CSize now, unsigned edges) {
  const int dx = std::max(0, now.cx - layout.cx), dy = std::max(0, now.cy - layout.cy);
  CRect r = design;
  if (edges & kFollowRight) r = r.Offset(dx, 0);
  else if (edges & kGrowWidth) r.right += dx;
  if (edges & kFollowBottom) r = r.Offset(0, dy);
  else if (edges & kGrowHeight) r.bottom += dy;
  return r;
}

// The size a layout of these controls was made for: their extent with the
// margin of their left and top edges again at the right and the bottom.
inline CSize LayoutExtent(const std::vector<CRect>& controls) {
  if (controls.empty()) return {};
  int left = controls.front().left, top = controls.front().top, right = 0, bottom = 0;
  for (const CRect& c : controls) {
    left = std::min(left, c.left);
    top = std::min(top, c.top);
    right = std::max(right, c.right);
    bottom = std::max(bottom, c.bottom);
  }
  return {right + std::max(0, left), bottom + std::max(0, top)};
}

// One column of a list as its widths are fitted to the list.
struct ColumnFit {
  int preferred = 0;  // the column's own width (its layout's)
  int needed = 0;     // what its title and the rows' texts take
};

// The columns' widths in a list `listWidth` pixels wide. They start at
// their own widths; when they do not all fit, each gives up room down to
// what its texts need (never under it), in proportion to what it can spare.
// (Room to spare the toolkit gives to the last column.)
inline std::vector<int> FitColumns(int listWidth, const std::vector<ColumnFit>& columns) {
  std::vector<int> widths;
  int total = 0, spare = 0;
  for (const ColumnFit& c : columns) {
    widths.push_back(std::max(c.preferred, 0));
    total += widths.back();
    spare += std::max(0, c.preferred - c.needed);
  }
  if (total > listWidth && spare > 0) {
    const int give = std::min(total - listWidth, spare);
    int given = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnFit& c = columns[i];
      if (c.preferred <= c.needed) continue;
      const int can = c.preferred - c.needed;
      const int share = static_cast<int>(static_cast<long long>(give) * can / spare);
      widths[i] -= share;
      given += share;
    }
    // What the rounding left over comes off the columns that can still spare it.
    for (size_t i = 0; i < columns.size() && given < give; ++i) {
      const ColumnFit& c = columns[i];
      const int more = std::min(give - given, widths[i] - std::max(c.needed, 0));
      if (more > 0) {
        widths[i] -= more;
        given += more;
      }
    }
  }
  return widths;
}

// When a list's columns are fitted, and how far. A resize fits them whole.
// Once a fit has seen rows, rows that change only widen a column that needs
// more (never narrower: a width a person dragged stays until the list is
// resized); until then rows that come get the whole fit too, so that a list
// whose first size comes before its first rows ends as one whose rows came
// first.
class ColumnFitPlan {
 public:
  explicit ColumnFitPlan(std::vector<int> preferred) : m_preferred(std::move(preferred)) {}
  size_t Columns() const { return m_preferred.size(); }

  // The widths to give the columns of a list `listWidth` wide whose columns
  // are `now` wide (0 before it is on the screen), whose titles and rows
  // need `needed` (`hasRows`: it has rows). `rowsChanged`: asked because the
  // rows changed, not the size. A column keeps its width where the answer
  // equals `now`; an empty answer: nothing to do yet.
  std::vector<int> Fit(int listWidth, const std::vector<int>& now, const std::vector<int>& needed, bool hasRows,
                       bool rowsChanged) {
    if (listWidth <= 0 || now.size() != m_preferred.size() || needed.size() != m_preferred.size()) return {};
    const bool widenOnly = rowsChanged && m_fittedRows;
    if (hasRows) m_fittedRows = true;
    std::vector<ColumnFit> fits(m_preferred.size());
    for (size_t i = 0; i < fits.size(); ++i) fits[i] = {m_preferred[i], needed[i]};
    std::vector<int> widths = FitColumns(listWidth, fits);
    if (widenOnly)
      for (size_t i = 0; i < widths.size(); ++i)
        if (now[i] <= 0 || now[i] >= widths[i] || now[i] >= needed[i]) widths[i] = now[i];
    return widths;
  }

 private:
  std::vector<int> m_preferred;
  bool m_fittedRows = false;
};

}  // namespace skinform
