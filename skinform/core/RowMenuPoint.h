// Where the context menu of a row opens when a key opened it (the Menu
// key, Shift+F10, Enter on a row whose activation is its menu): at the
// row in focus, not at the pointer, which may be anywhere. The menu's
// corner goes to the left end of the row's lower edge, so the row stays
// readable above it; a row scrolled out of sight, or not shown at all,
// puts it at the nearest edge of the rows the view shows. A menu opened by
// the mouse keeps the pointer's place.
#pragma once

#include <algorithm>

namespace skinform {

struct MenuRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool Empty() const { return width <= 0 || height <= 0; }
};

struct MenuPoint {
  int x = 0, y = 0;
  bool operator==(const MenuPoint&) const = default;
};

// `row`: the row's rectangle in the view's coordinates, empty when the
// view shows no such row (a collapsed parent's child); `rows`: the part of
// the view that shows rows, in the same coordinates.
inline MenuPoint RowMenuPoint(const MenuRect& row, const MenuRect& rows) {
  if (rows.Empty()) return row.Empty() ? MenuPoint{rows.x, rows.y} : MenuPoint{row.x, row.y + row.height};
  if (row.Empty()) return {rows.x, rows.y};
  const int right = rows.x + rows.width - 1, bottom = rows.y + rows.height - 1;
  return {std::clamp(row.x, rows.x, right), std::clamp(row.y + row.height, rows.y, bottom)};
}

}  // namespace skinform
