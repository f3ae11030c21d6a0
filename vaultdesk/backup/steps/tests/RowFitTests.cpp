// Fitting a table of controls inside a narrower page: boxes end at the edge,
// rows narrow and pack, and what still does not fit goes on a row below.
#include "vaultdesk/backup/steps/RowFit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vaultdesk::backup::FitItem;
using vaultdesk::backup::FitKind;
using vaultdesk::backup::FitRect;
using vaultdesk::backup::FitRowsInside;
using vaultdesk::backup::FitRules;

FitRules Edge(int edge) {
  FitRules rules;
  rules.edge = edge;
  rules.gap = 4;
  rules.rowGap = 6;
  return rules;
}

bool Overlap(const FitRect& a, const FitRect& b) {
  return a.x < b.Right() && b.x < a.Right() && a.y < b.Bottom() && b.y < a.Bottom();
}

// A page like the schedule's at a large font: an outer box with a column of
// radios, an inner box with a label and a field in its first row and five
// controls in its second, and a box below the outer one.
std::vector<FitItem> Page() {
  return {
      {1, FitKind::kBox, {20, 70, 760, 210}, 0},
      {2, FitKind::kFixed, {36, 100, 170, 20}, 90},    // a radio of the column
      {3, FitKind::kBox, {216, 90, 556, 120}, 0},
      {4, FitKind::kFixed, {232, 120, 120, 20}, 80},   // "Start time:"
      {5, FitKind::kFixed, {360, 112, 164, 34}, 0},    // the time: keeps its width
      {6, FitKind::kFixed, {232, 160, 120, 20}, 50},   // "Every"
      {7, FitKind::kFixed, {360, 154, 114, 34}, 110},  // hours
      {8, FitKind::kFixed, {480, 160, 60, 20}, 45},    // "hours"
      {9, FitKind::kFixed, {548, 154, 114, 34}, 110},  // minutes
      {10, FitKind::kFixed, {668, 160, 80, 20}, 60, true},  // "minutes", with its field
      {11, FitKind::kBox, {20, 300, 760, 60}, 0},
      {12, FitKind::kStretch, {36, 320, 720, 20}, 0},  // a long text, cut where it must be
      {13, FitKind::kFixed, {36, 240, 170, 20}, 90},   // the column's last radio, beside the inner box
  };
}

TEST(RowFitTest, APageWideEnoughKeepsItsPlaces) {
  const auto items = Page();
  const auto placed = FitRowsInside(items, Edge(800));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(placed[i], items[i].rect) << items[i].id;
  EXPECT_EQ(FitRowsInside(items, Edge(0))[9], items[9].rect) << "a page not sized yet leaves the table alone";
  // A page sized small for a moment, as a window is while it is made: no
  // width below none (the toolkit refuses one).
  for (int edge : {1, 30, 120, 250}) {
    const auto placed = FitRowsInside(items, Edge(edge));
    for (size_t i = 0; i < items.size(); ++i) EXPECT_GE(placed[i].w, 0) << "edge " << edge << ", " << items[i].id;
  }
}

// At every width from the table's own down to where the rows cannot be
// packed any more: everything ends inside the page, inside its box, at its
// least width, without covering another control, in its order.
TEST(RowFitTest, EveryControlEndsInsideThePageAndItsBox) {
  const auto items = Page();
  for (int edge : {790, 760, 700, 660, 620, 600}) {
    SCOPED_TRACE("edge " + std::to_string(edge));
    const auto placed = FitRowsInside(items, Edge(edge));
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_LE(placed[i].Right(), edge) << items[i].id;
      if (items[i].kind == FitKind::kFixed) {
        EXPECT_GE(placed[i].w, items[i].leastWidth ? std::min(items[i].leastWidth, items[i].rect.w) : items[i].rect.w)
            << items[i].id;
      }
    }
    // The outer box holds the inner one, with the gap it had at its right.
    EXPECT_EQ(placed[0].Right(), std::min(780, edge));
    EXPECT_EQ(placed[0].Right() - placed[2].Right(), 8);
    EXPECT_GE(placed[0].Bottom(), placed[2].Bottom());
    for (size_t c = 3; c <= 9; ++c) {
      const FitRect& r = placed[c];
      const FitRect& box = placed[2];
      EXPECT_TRUE(r.x >= box.x && r.Right() <= box.Right() && r.y >= box.y && r.Bottom() <= box.Bottom())
          << items[c].id << " lies outside its box";
      for (size_t d = c + 1; d <= 9; ++d) EXPECT_FALSE(Overlap(r, placed[d])) << items[c].id << " covers " << items[d].id;
    }
    EXPECT_TRUE(placed[6].x < placed[8].x || placed[6].y < placed[8].y) << "the row keeps its order";
    EXPECT_LT(placed[8].x, placed[9].x) << "a unit stays after its field";
    EXPECT_EQ(placed[8].y - placed[9].y, items[8].rect.y - items[9].rect.y);
    EXPECT_EQ(placed[1], items[1].rect) << "the radio column fits as it is";
    EXPECT_EQ(placed[11].y, items[11].rect.y + (placed[0].Bottom() - items[0].rect.Bottom()))
        << "the box below moves with the one above";
    EXPECT_EQ(placed[10].Right(), std::min(780, edge));
    EXPECT_LE(placed[11].Right(), placed[10].Right() - 8) << "the text is cut inside its box";
  }
}

// A page laid out while it is still far narrower than its table (before
// the frame gave it its size): no control gets a negative size, which the
// toolkit refuses with a critical warning.
TEST(RowFitTest, APageNarrowerThanItsControlsGivesNoNegativeSize) {
  const auto items = Page();
  for (int edge : {300, 120, 40, 10, 1}) {
    SCOPED_TRACE("edge " + std::to_string(edge));
    const auto placed = FitRowsInside(items, Edge(edge));
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_GE(placed[i].w, 0) << items[i].id;
      EXPECT_GE(placed[i].h, 0) << items[i].id;
    }
  }
}

TEST(RowFitTest, ARowThatCannotBePackedGoesOnBelowItsSecondControl) {
  const auto items = Page();
  // Narrowing alone does it at 700: one row, the box as high as it was.
  auto placed = FitRowsInside(items, Edge(700));
  EXPECT_EQ(placed[8].y, items[8].rect.y);
  EXPECT_EQ(placed[2].h, items[2].rect.h);
  // At 600 the minutes go on below the hours field, the box and the one
  // around it growing by that row, and the first row stays as it was.
  placed = FitRowsInside(items, Edge(600));
  EXPECT_EQ(placed[3], items[3].rect);
  EXPECT_EQ(placed[4], items[4].rect);
  EXPECT_EQ(placed[8].x, placed[6].x) << "under the row's first field";
  EXPECT_GE(placed[8].y, placed[6].Bottom() + 6);
  const int added = placed[2].h - items[2].rect.h;
  EXPECT_GT(added, 0);
  EXPECT_EQ(placed[0].h - items[0].rect.h, added);
  EXPECT_EQ(placed[10].y, items[10].rect.y + added);
  EXPECT_EQ(placed[12], items[12].rect) << "the column beside the box stays where it was";
}

}  // namespace
