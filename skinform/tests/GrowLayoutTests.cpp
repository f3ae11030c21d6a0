// How the controls of a fixed layout take the room of a larger window, and
// how a list's columns fit it.
#include "skinform/core/GrowLayout.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>
#include <random>

namespace {

using namespace skinform;

TEST(GrowLayout, ControlsKeepTheirPlaceAtTheLayoutsSizeAndTakeTheRoomBeyondIt) {
  const CSize layout{600, 400};
  const CRect list{10, 50, 590, 300};
  const struct {
    CSize now;
    unsigned edges;
    CRect expected;
  } cases[] = {
      {{600, 400}, kGrowBoth, list},
      {{500, 300}, kGrowBoth, list},  // smaller: the layout's place, never less
      {{800, 500}, kGrowNone, list},
      {{800, 500}, kGrowWidth, {10, 50, 790, 300}},
      {{800, 500}, kGrowHeight, {10, 50, 590, 400}},
      {{800, 500}, kGrowBoth, {10, 50, 790, 400}},
      {{800, 500}, kFollowRight, {210, 50, 790, 300}},
      {{800, 500}, kFollowBottom | kGrowWidth, {10, 150, 790, 400}},
      {{800, 380}, kGrowBoth, {10, 50, 790, 300}},  // wider only
  };
  for (const auto& c : cases)
    EXPECT_EQ(GrownRect(list, layout, c.now, c.edges), c.expected) << c.now.cx << "x" << c.now.cy << " " << c.edges;
}

TEST(GrowLayout, TheLayoutsSizeIsItsControlsExtentWithTheirMarginsAgain) {
  EXPECT_EQ(LayoutExtent({}), (CSize{0, 0}));
  EXPECT_EQ(LayoutExtent({{14, 9, 200, 40}, {20, 50, 674, 430}}), (CSize{688, 439}));
}

TEST(GrowLayout, ColumnsGiveUpTheirSpareRoomDownToTheirTexts) {
  const struct {
    const char* what;
    int listWidth;
    std::vector<ColumnFit> columns;
    std::vector<int> expected;
  } cases[] = {
      {"room enough: own widths", 700, {{150, 60}, {100, 40}, {100, 40}, {150, 80}}, {150, 100, 100, 150}},
      {"too narrow: each gives in proportion", 416, {{150, 60}, {100, 40}, {100, 40}, {150, 80}},
       {123, 82, 82, 129}},
      {"far too narrow: down to the texts, no further", 100, {{150, 60}, {100, 40}, {100, 40}, {150, 80}},
       {60, 40, 40, 80}},
      {"texts wider than the own width: the own width", 100, {{50, 90}, {100, 40}}, {50, 50}},
      {"a title wider than the own width: the title's", 700, {{60, 40, 72}, {100, 40}}, {72, 100}},
      {"too narrow: a wide title's column gives up room too", 152, {{60, 40, 72}, {100, 40}}, {65, 87}},
      {"room left: a cut column takes it up to its texts", 700, {{150, 60}, {100, 240}, {100, 40}, {150, 80}},
       {150, 240, 100, 150}},
      {"room left for part of it: the cut columns share it by what each lacks", 560,
       {{100, 200}, {100, 40}, {100, 300}}, {187, 100, 273}},
      {"a title wider than the own width and texts wider still", 300, {{60, 120, 72}, {100, 40}}, {120, 100}},
      {"room left but no column cut: the own widths", 900, {{150, 60}, {100, 100}}, {150, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(FitColumns(c.listWidth, c.columns), c.expected) << c.what;
}

TEST(GrowLayout, FittedColumnsFitWheneverTheirTextsDo) {
  // Seeded: a failing seed replays by its number.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> width(20, 300), count(1, 7);
    std::vector<ColumnFit> columns(static_cast<size_t>(count(random)));
    int needed = 0;
    for (ColumnFit& c : columns) {
      c.preferred = width(random);
      c.needed = std::min(c.preferred, width(random) / 2);
      needed += c.needed;
    }
    const int listWidth = std::uniform_int_distribution<int>(50, 1200)(random);
    const std::vector<int> widths = FitColumns(listWidth, columns);
    ASSERT_EQ(widths.size(), columns.size()) << seed;
    int total = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnFit& c = columns[i];
      EXPECT_TRUE(widths[i] >= c.needed && widths[i] <= c.preferred) << seed << " column " << i;
      total += widths[i];
    }
    if (needed <= listWidth) {
      EXPECT_LE(total, listWidth) << seed;
    }
  }
}

TEST(GrowLayout, RoomLeftGoesFirstToTheColumnsWhoseTextsAreCut) {
  // Texts that may need more than a column's own width ("Plain text docu…"
  // in a list with room to its right). Seeded: a failing seed replays by
  // its number.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> width(20, 300), count(1, 7);
    std::vector<ColumnFit> columns(static_cast<size_t>(count(random)));
    int own = 0, whole = 0;
    for (ColumnFit& c : columns) {
      c.preferred = width(random);
      c.title = width(random) / 3;
      c.needed = std::max(c.title, std::uniform_int_distribution<int>(0, 420)(random));
      own += std::max(c.preferred, c.title);
      whole += std::max({c.preferred, c.title, c.needed});
    }
    const int listWidth = std::uniform_int_distribution<int>(50, 1600)(random);
    const std::vector<int> widths = FitColumns(listWidth, columns);
    ASSERT_EQ(widths.size(), columns.size()) << seed;
    if (own >= listWidth) continue;  // no room left: the other tests' case
    int total = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnFit& c = columns[i];
      const int start = std::max(c.preferred, c.title);
      EXPECT_GE(widths[i], start) << seed << " column " << i << " lost room while room was left";
      EXPECT_LE(widths[i], std::max(start, c.needed)) << seed << " column " << i << " took more than its texts need";
      if (whole <= listWidth) {
        EXPECT_GE(widths[i], c.needed) << seed << " column " << i << " is cut in a list with the room";
      }
      total += widths[i];
    }
    EXPECT_LE(total, listWidth) << seed;
    // Not room enough for every text: all of it went to the cut columns.
    if (whole > listWidth) {
      EXPECT_EQ(total, listWidth) << seed;
    }
  }
}

// A list as the toolkit keeps it: the widths last set, and what a fit set.
struct FakeList {
  std::vector<int> widths;
  void Apply(const std::vector<int>& fit) {
    if (!fit.empty()) widths = fit;
  }
};

TEST(GrowLayout, AListsColumnsEndTheSameWhetherItsFirstSizeOrItsFirstRowsComeFirst) {
  // Seeded: a failing seed replays by its number.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> width(30, 250), count(2, 6);
    const size_t n = static_cast<size_t>(count(random));
    std::vector<int> preferred(n), titles(n), rows(n);
    for (size_t i = 0; i < n; ++i) {
      preferred[i] = width(random);
      titles[i] = std::min(preferred[i], width(random) / 3);
      rows[i] = std::max(titles[i], std::uniform_int_distribution<int>(0, 260)(random));
    }
    const int listWidth = std::uniform_int_distribution<int>(80, 900)(random);

    // Rows before the list is on the screen (widths read 0 there), then its size.
    ColumnFitPlan rowsFirst(preferred);
    FakeList a{std::vector<int>(n, 0)};
    a.Apply(rowsFirst.Fit(0, a.widths, rows, true, true));
    a.Apply(rowsFirst.Fit(listWidth, a.widths, rows, true, false));

    // Its size first, with only the titles to fit, then the rows.
    ColumnFitPlan sizeFirst(preferred);
    FakeList b{preferred};
    b.Apply(sizeFirst.Fit(listWidth, b.widths, titles, false, false));
    b.Apply(sizeFirst.Fit(listWidth, b.widths, rows, true, true));

    EXPECT_EQ(a.widths, b.widths) << "seed " << seed;
  }
}

TEST(GrowLayout, OnceFittedWithRowsNewRowsOnlyWidenAndAResizeFitsWhole) {
  ColumnFitPlan plan({200, 200, 200});
  FakeList list{{200, 200, 200}};
  list.Apply(plan.Fit(450, list.widths, {50, 60, 70}, true, false));
  const std::vector<int> fitted = list.widths;
  // A person drags the first column narrower than the fit; rows that need
  // no more keep it, a row that needs more in the third column widens that one.
  list.widths[0] = 90;
  list.Apply(plan.Fit(450, list.widths, {50, 60, 70}, true, true));
  EXPECT_EQ(list.widths[0], 90);
  list.widths[2] = 80;
  list.Apply(plan.Fit(450, list.widths, {50, 60, 150}, true, true));
  EXPECT_EQ(list.widths[0], 90);
  EXPECT_GT(list.widths[2], 80);
  // The list resized: the whole fit again.
  list.Apply(plan.Fit(450, list.widths, {50, 60, 70}, true, false));
  EXPECT_EQ(list.widths, fitted);
  // Not on the screen: nothing to do.
  EXPECT_TRUE(plan.Fit(0, list.widths, {50, 60, 70}, true, false).empty());
}

TEST(GrowLayout, AColumnAPersonDraggedKeepsItsWidthThroughResizesListingsAndRows) {
  // Seeded sequences of what a list goes through: resizes, other folders'
  // rows, more rows, and drags of a column's edge. A failing seed replays
  // by its number.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    const size_t n = static_cast<size_t>(std::uniform_int_distribution<int>(2, 6)(random));
    std::uniform_int_distribution<int> width(30, 250), pick(0, static_cast<int>(n) - 1);
    std::vector<int> preferred(n), titles(n);
    for (size_t i = 0; i < n; ++i) {
      preferred[i] = width(random);
      titles[i] = width(random) / 3;
    }
    const auto rows = [&] {
      std::vector<int> needed(n);
      for (size_t i = 0; i < n; ++i) needed[i] = std::max(titles[i], std::uniform_int_distribution<int>(0, 260)(random));
      return needed;
    };
    ColumnFitPlan plan(preferred);
    FakeList list{std::vector<int>(n, 0)};
    int listWidth = std::uniform_int_distribution<int>(80, 900)(random);
    std::vector<int> needed = rows();
    list.Apply(plan.Fit(listWidth, list.widths, needed, true, false, titles));
    std::map<size_t, int> dragged;
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      bool whole = true;
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:  // resized
          listWidth = std::uniform_int_distribution<int>(80, 900)(random);
          break;
        case 1:  // another folder's rows
          needed = rows();
          break;
        case 2: {  // more rows: they only widen
          const std::vector<int> more = rows();
          for (size_t i = 0; i < n; ++i) needed[i] = std::max(needed[i], more[i]);
          whole = false;
          break;
        }
        default: {  // a person drags a column's edge; the toolkit shows it at once
          const size_t column = static_cast<size_t>(pick(random));
          const int to = std::uniform_int_distribution<int>(8, 400)(random);
          list.widths[column] = to;
          plan.Dragged(column, to);
          dragged[column] = to;
          continue;
        }
      }
      list.Apply(plan.Fit(listWidth, list.widths, needed, true, !whole, titles));
      int room = listWidth;
      for (const auto& [column, to] : dragged) {
        EXPECT_EQ(list.widths[column], to) << "column " << column << " lost the width it was dragged to";
        room -= to;
      }
      // Where the room the dragged columns leave holds every other
      // column's texts, none of them is cut.
      int texts = 0;
      for (size_t i = 0; i < n; ++i)
        if (!dragged.count(i)) texts += std::max({preferred[i], titles[i], needed[i]});
      if (texts <= room)
        for (size_t i = 0; i < n; ++i)
          if (!dragged.count(i)) {
            EXPECT_GE(list.widths[i], needed[i]) << "column " << i << " is cut in a list with the room";
          }
      if (!whole) continue;
      // The others are fitted whole in the room the dragged ones leave.
      std::vector<ColumnFit> others;
      std::vector<int> expected;
      for (size_t i = 0; i < n; ++i)
        if (!dragged.count(i)) others.push_back({preferred[i], needed[i], titles[i]});
      const std::vector<int> fitted = FitColumns(std::max(room, 0), others);
      for (size_t i = 0, next = 0; i < n; ++i)
        if (!dragged.count(i)) {
          EXPECT_EQ(list.widths[i], fitted[next++]) << "column " << i;
        }
    }
  }
}

TEST(GrowLayout, WithoutADragAResizeStillFitsEveryColumnWhole) {
  ColumnFitPlan plan({200, 200, 200});
  FakeList list{{200, 200, 200}};
  list.Apply(plan.Fit(450, list.widths, {50, 60, 70}, true, false));
  const std::vector<int> fitted = list.widths;
  // The toolkit's own width change is no drag: the next resize fits it again.
  list.widths[1] = 120;
  list.Apply(plan.Fit(450, list.widths, {50, 60, 70}, true, false));
  EXPECT_EQ(list.widths, fitted);
  EXPECT_EQ(plan.DraggedWidth(1), 0);
  // Dragged: kept, and the other two share the rest.
  plan.Dragged(1, 120);
  list.Apply(plan.Fit(450, list.widths, {50, 60, 70}, true, false));
  EXPECT_EQ(list.widths[1], 120);
  EXPECT_EQ(list.widths[0] + list.widths[2], 330);
}

}  // namespace
