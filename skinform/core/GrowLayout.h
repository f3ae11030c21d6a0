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
  int title = 0;      // what its title takes in the header: it starts at least as wide
};

// The columns' widths in a list `listWidth` pixels wide. They start at
// their own widths (or their titles', where a title is wider); when they do not all fit, each gives up room down to
// what its texts need (never under it), in proportion to what it can spare.
// When room is left, the columns whose texts are cut at that width take it
// first, up to what their texts need, in proportion to what each lacks;
// the toolkit gives the last column what is left after that.
inline std::vector<int> FitColumns(int listWidth, const std::vector<ColumnFit>& columns) {
  std::vector<int> widths;
  int total = 0, spare = 0;
  for (const ColumnFit& c : columns) {
    widths.push_back(std::max({c.preferred, c.title, 0}));
    total += widths.back();
    spare += std::max(0, widths.back() - c.needed);
  }
  if (total > listWidth && spare > 0) {
    const int give = std::min(total - listWidth, spare);
    int given = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnFit& c = columns[i];
      const int can = std::max({c.preferred, c.title, 0}) - c.needed;
      if (can <= 0) continue;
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
  } else if (total < listWidth) {
    int lacking = 0;
    for (size_t i = 0; i < columns.size(); ++i) lacking += std::max(0, columns[i].needed - widths[i]);
    if (lacking == 0) return widths;
    const int give = std::min(listWidth - total, lacking);
    int given = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      const int lacks = std::max(0, columns[i].needed - widths[i]);
      const int share = static_cast<int>(static_cast<long long>(give) * lacks / lacking);
      widths[i] += share;
      given += share;
    }
    // What the rounding left over goes to the columns still cut.
    for (size_t i = 0; i < columns.size() && given < give; ++i) {
      const int more = std::min(give - given, columns[i].needed - widths[i]);
      if (more > 0) {
        widths[i] += more;
        given += more;
      }
    }
  }
  return widths;
}

// When a list's columns are fitted, and how far. A resize fits them whole.
// Once a fit has seen rows, rows that change only widen a column that needs
// more (never narrower); until then rows that come get the whole fit too,
// so that a list whose first size comes before its first rows ends as one
// whose rows came first. A column a person dragged keeps the width they
// gave it from then on, through resizes and other listings; the other
// columns are fitted in the room it leaves.
class ColumnFitPlan {
 public:
  explicit ColumnFitPlan(std::vector<int> preferred)
      : m_preferred(std::move(preferred)), m_dragged(m_preferred.size(), 0) {}
  size_t Columns() const { return m_preferred.size(); }

  // A person dragged `column`'s edge to `width` pixels.
  void Dragged(size_t column, int width) {
    if (column < m_dragged.size() && width > 0) m_dragged[column] = width;
  }
  // The width a person gave `column`; 0 when they gave it none.
  int DraggedWidth(size_t column) const { return column < m_dragged.size() ? m_dragged[column] : 0; }

  // The widths to give the columns of a list `listWidth` wide whose columns
  // are `now` wide (0 before it is on the screen), whose titles and rows
  // need `needed` (`hasRows`: it has rows). `rowsChanged`: asked because the
  // rows changed, not the size. A column keeps its width where the answer
  // equals `now`; an empty answer: nothing to do yet. `titles`: what each
  // title takes in the header (none: 0).
  std::vector<int> Fit(int listWidth, const std::vector<int>& now, const std::vector<int>& needed, bool hasRows,
                       bool rowsChanged, const std::vector<int>& titles = {}) {
    const size_t n = m_preferred.size();
    if (listWidth <= 0 || now.size() != n || needed.size() != n || (!titles.empty() && titles.size() != n)) return {};
    const bool widenOnly = rowsChanged && m_fittedRows;
    if (hasRows) m_fittedRows = true;
    // The dragged columns take their widths first; the others share the rest.
    int room = listWidth;
    std::vector<ColumnFit> fits;
    for (size_t i = 0; i < n; ++i) {
      if (m_dragged[i] > 0) room -= m_dragged[i];
      else fits.push_back({m_preferred[i], needed[i], titles.empty() ? 0 : titles[i]});
    }
    const std::vector<int> fitted = FitColumns(std::max(room, 0), fits);
    std::vector<int> widths(n);
    for (size_t i = 0, next = 0; i < n; ++i) widths[i] = m_dragged[i] > 0 ? m_dragged[i] : fitted[next++];
    if (widenOnly)
      for (size_t i = 0; i < n; ++i)
        if (m_dragged[i] == 0 && (now[i] <= 0 || now[i] >= widths[i] || now[i] >= needed[i])) widths[i] = now[i];
    return widths;
  }

 private:
  std::vector<int> m_preferred;
  std::vector<int> m_dragged;  // 0: not dragged
  bool m_fittedRows = false;
};

}  // namespace skinform
