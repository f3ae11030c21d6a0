// The place of a row's menu opened by key: below the row at its left end,
// kept inside the rows the view shows when the row is scrolled out or not
// shown; generated rows and views (from seeds) always land inside the view
// and, for a row in sight, on the row's own lower edge.
#include "skinform/core/RowMenuPoint.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using skinform::MenuPoint;
using skinform::MenuRect;
using skinform::RowMenuPoint;

TEST(RowMenuPointTest, BelowTheRowAndInsideTheRowsShown) {
  const MenuRect rows{0, 24, 300, 200};  // below a 24-pixel header
  const struct {
    const char* what;
    MenuRect row;
    MenuPoint at;
  } cases[] = {
      {"a row in sight", {18, 48, 280, 24}, {18, 72}},
      {"the first row", {0, 24, 300, 24}, {0, 48}},
      {"a row scrolled out above", {18, -240, 280, 24}, {18, 24}},
      {"a row scrolled out below", {18, 600, 280, 24}, {18, 223}},
      {"the last row, cut by the lower edge", {18, 212, 280, 24}, {18, 223}},
      {"a row scrolled out to the left", {-50, 48, 280, 24}, {0, 72}},
      {"a row indented past the right edge", {400, 48, 20, 24}, {299, 72}},
      {"a row not shown (parent collapsed)", {0, 0, 0, 0}, {0, 24}},
      {"a row of no height", {18, 48, 280, 0}, {0, 24}},
  };
  for (const auto& c : cases) EXPECT_EQ(RowMenuPoint(c.row, rows), c.at) << c.what;
  // A view with no rows in sight (shrunk to nothing) still gives a place.
  EXPECT_EQ(RowMenuPoint({18, 48, 280, 24}, {0, 24, 0, 0}), (MenuPoint{18, 72}));
  EXPECT_EQ(RowMenuPoint({}, {5, 6, 0, 0}), (MenuPoint{5, 6}));
}

TEST(RowMenuPointTest, GeneratedRowsAndViewsLandInsideTheView) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    auto in = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const MenuRect rows{in(-20, 40), in(-20, 40), in(1, 800), in(1, 600)};
    const MenuRect row{in(-2000, 2000), in(-5000, 5000), in(0, 900), in(0, 40)};
    const MenuPoint at = RowMenuPoint(row, rows);
    ASSERT_GE(at.x, rows.x) << "seed " << seed;
    ASSERT_LT(at.x, rows.x + rows.width) << "seed " << seed;
    ASSERT_GE(at.y, rows.y) << "seed " << seed;
    ASSERT_LT(at.y, rows.y + rows.height) << "seed " << seed;
    const bool inSight = !row.Empty() && row.x >= rows.x && row.x < rows.x + rows.width &&
                         row.y + row.height >= rows.y && row.y + row.height < rows.y + rows.height;
    if (inSight) {
      EXPECT_EQ(at, (MenuPoint{row.x, row.y + row.height})) << "seed " << seed;
    }
  }
}

}  // namespace
