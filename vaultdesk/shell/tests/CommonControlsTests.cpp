// The common controls' rules without a display: the splitter's layout and
// drag, the tip on a virtual clock, the title line's bands and widening,
// the capacity chart's primitives and the checked list.
#include "vaultdesk/shell/CapacityChartModel.h"
#include "vaultdesk/shell/CheckedListModel.h"
#include "vaultdesk/shell/PaneLayout.h"
#include "vaultdesk/shell/TipModel.h"
#include "vaultdesk/shell/TitleLine.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace vaultdesk {
namespace {

int Sum(const std::vector<int>& v) { return std::accumulate(v.begin(), v.end(), 0); }

std::vector<int> Lengths(const PaneLayout& layout) {
  std::vector<int> out;
  for (int i = 0; i < layout.PaneCount(); ++i) out.push_back(layout.PaneLength(i));
  return out;
}

// ---- splitter ----

TEST(PaneLayout, EqualSharesAndRelativeValues) {
  // 32768 / 3 rounds to 10923, and three of those would be one too many, so the last pane gets
  // 10922 and the sum stays PaneLayout::kWhole.
  PaneLayout three(3, 1, 20, 4);
  EXPECT_EQ(three.Shares(), (std::vector<int>{10923, 10923, 10922}));
  three.SetProportions({1, 1, 1});
  EXPECT_EQ(three.Shares(), (std::vector<int>{10923, 10923, 10922}));
  three.SetProportions({1, 8, 1});
  // A tenth of 32768 is 3276.8 and eight tenths are 26214.4; rounded, the three already add up to
  // the whole.
  EXPECT_EQ(three.Shares(), (std::vector<int>{3277, 26214, 3277}));
  // A sum of nothing keeps what was there; negative values count as 0.
  three.SetProportions({0, 0, 0});
  EXPECT_EQ(three.Shares(), (std::vector<int>{3277, 26214, 3277}));
  three.SetProportions({-5, 1, 1});
  EXPECT_EQ(three.Shares(), (std::vector<int>{0, 16384, 16384}));
  PaneLayout two(2, 0, 0, 0);
  EXPECT_EQ(two.Shares(), (std::vector<int>{16384, 16384}));
  EXPECT_FALSE(two.SideBySide());
  EXPECT_THROW(PaneLayout(1, 1, 0, 0), std::invalid_argument);
  EXPECT_THROW(PaneLayout(2, 1, -1, 0), std::invalid_argument);
}

// Each case needs a new layout because Resize may rewrite the shares: in the second case 3277
// becomes 4096. Positions hold one entry more than there are panes: the start of each pane, then
// the end of the last one plus a bar's width.
TEST(PaneLayout, LayoutsByExtent) {
  struct Case {
    const char* what;
    std::vector<int> proportions;
    int minimum, extent;
    std::vector<int> shares, positions, lengths;
    bool fallback;
  };
  // The two bars take 8 pixels. At extent 408 that leaves 400, so a minimum of 50 is a share of 50
  // * 32768 / 400 = 4096, and the middle pane gives up the difference. At 108 only 100 are free:
  // two panes of 50 use them up and the third gets 0.
  const Case cases[] = {
      {"wide enough", {1, 1, 1}, 20, 304, {10923, 10923, 10922}, {0, 103, 206, 308}, {99, 99, 98}, false},
      {"a small pane raised to the minimum, the others shrunk", {1, 8, 1}, 50, 408, {4096, 24576, 4096},
       {0, 54, 358, 412}, {50, 300, 50}, false},
      {"too narrow: the minimum in order until the whole is used", {1, 1, 1}, 50, 108, {16384, 16384, 0},
       {0, 54, 108, 112}, {50, 50, 0}, true},
      {"minimum larger than the free length", {1, 1, 1}, 50, 30, {32768, 0, 0}, {0, 26, 30, 34}, {22, 0, 0}, true},
      {"only the bars: the shares wait for a size", {1, 8, 1}, 50, 8, {3277, 26214, 3277}, {0, 4, 8, 12}, {0, 0, 0},
       false},
      // Over 65536 pixels the minimum share (1) gives 2 pixels, never 3:
      // raising the pane would go on for ever.
      {"the minimum out of reach: n passes, then the fallback", {0, 1, 1000}, 3, 65551, {1, 1, 32766},
       {0, 6, 12, 65555}, {2, 2, 65539}, true},
      {"smaller than the bars", {1, 1, 1}, 0, 3, {10923, 10923, 10922}, {0, 4, 8, 12}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaneLayout layout(3, 1, c.minimum, 4);
    layout.SetProportions(c.proportions);
    layout.Resize(c.extent);
    EXPECT_EQ(layout.Shares(), c.shares);
    EXPECT_EQ(layout.Positions(), c.positions);
    EXPECT_EQ(Lengths(layout), c.lengths);
    EXPECT_EQ(layout.UsedFallback(), c.fallback);
    // The shares must add up exactly even where the minimum or the fallback has rewritten them.
    EXPECT_EQ(Sum(layout.Shares()), PaneLayout::kWhole);
  }
}

TEST(PaneLayout, DragStopsAtNeighboursMinimumAndKeepsSharesOnResize) {
  PaneLayout layout(3, 1, 20, 4);
  layout.Resize(304);  // positions 0, 103, 206, 308
  // Bars are numbered from 1, by the pane that follows them, and a coordinate beyond either end
  // still gets the bar nearest to it.
  EXPECT_EQ(layout.BarAt(0), 1);
  EXPECT_EQ(layout.BarAt(104), 2);
  EXPECT_EQ(layout.BarAt(5000), 2);
  EXPECT_EQ(layout.BeginDrag(101), 1);
  EXPECT_EQ(layout.DragPosition(), 103);
  struct Move {
    int coordinate, expected;
  };
  // The grab offset is -2; the limits are 24 (pane 0 at 20) and 182 (pane 1 at 20).
  for (const Move m : {Move{300, 182}, Move{-50, 24}, Move{160, 162}, Move{150, 152}}) {
    // The limit 24 is the minimum of 20 and one bar after the start of pane 0; 182 leaves 206 - 4
    // - 182 = 20 for pane 1. The order of the moves matters: the last one ends at 152, which the
    // checks after EndDrag build on.
    EXPECT_EQ(layout.DragTo(m.coordinate), m.expected) << m.coordinate;
    EXPECT_EQ(layout.DragBarStart(), m.expected - 4);
  }
  layout.EndDrag();
  EXPECT_FALSE(layout.Dragging());
  EXPECT_EQ(layout.Positions(), (std::vector<int>{0, 152, 206, 308}));
  // Only the two panes beside the bar trade shares. Pane 0 has 148 of 296 free pixels, half the
  // whole, so 16384; pane 1 gets what remains of their former 21846, which is 5462; pane 2 keeps
  // its 10922.
  EXPECT_EQ(layout.Shares(), (std::vector<int>{16384, 5462, 10922}));
  EXPECT_EQ(Lengths(layout), (std::vector<int>{148, 50, 98}));
  layout.Resize(608);
  EXPECT_EQ(layout.Shares(), (std::vector<int>{16384, 5462, 10922}));
  // 600 pixels are free now, and the dragged shares divide them: the result of a drag scales with
  // the window and does not fall back to equal panes.
  EXPECT_EQ(Lengths(layout), (std::vector<int>{300, 100, 200}));
  // A move without a press does nothing.
  EXPECT_EQ(layout.DragTo(10), layout.DragPosition());
  // With no drag open, EndDrag must not turn the last drag position into shares again.
  layout.EndDrag();
  EXPECT_EQ(layout.Shares(), (std::vector<int>{16384, 5462, 10922}));
}

TEST(PaneLayout, StackedPanesDragAlongY) {
  PaneLayout layout(2, 2, 10, 5);
  layout.Resize(205);  // free 200: 100 + bar + 100
  EXPECT_EQ(layout.Positions(), (std::vector<int>{0, 105, 210}));
  layout.BeginDrag(103);
  // 400 lies far beyond the end, so the bar stops where the second pane still has its minimum:
  // that pane starts at 205 - 10 = 195, which leaves 195 - 5 = 190 for the first.
  layout.DragTo(400);
  layout.EndDrag();
  EXPECT_EQ(Lengths(layout), (std::vector<int>{190, 10}));
  EXPECT_EQ(Sum(layout.Shares()), PaneLayout::kWhole);
}

// The fixed seed makes a failing round repeatable. One layout serves 1000 rounds, so rounding
// errors would have many sizes and drags to pile up in before a layout with other settings
// replaces it.
TEST(PaneLayout, RandomSizesAndDragsKeepTheWhole) {
  std::mt19937 random(64);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  PaneLayout* layout = nullptr;
  std::unique_ptr<PaneLayout> owner;
  for (int round = 0; round < 100000; ++round) {
    if (round % 1000 == 0) {
      owner = std::make_unique<PaneLayout>(pick(2, 6), pick(0, 1), pick(0, 60), pick(0, 8));
      layout = owner.get();
    }
    switch (pick(0, 9)) {
      case 0: {
        std::vector<int> values(static_cast<size_t>(layout->PaneCount()));
        for (int& v : values) v = pick(0, 1000);
        layout->SetProportions(values);
        break;
      }
      case 1:
        // The coordinates ignore the current extent, so presses and moves also fall before the
        // start and beyond the end, and a drag may come before the first Resize.
        layout->BeginDrag(pick(-10, 3000));
        layout->DragTo(pick(-100, 3100));
        layout->EndDrag();
        break;
      default: layout->Resize(pick(0, 3000)); break;
    }
    const std::vector<int>& shares = layout->Shares();
    ASSERT_EQ(Sum(shares), PaneLayout::kWhole) << "round " << round;
    for (int s : shares) ASSERT_GE(s, 0) << "round " << round;
    for (int l : Lengths(*layout)) ASSERT_GE(l, 0);
  }
}

// ---- tip ----

class FakeScreen : public ITipScreen {
 public:
  TipPoint Cursor() override { return cursor; }
  // A fixed 7 pixels a character and 13 high let the expected tip rectangles be worked out by
  // hand, without a font.
  TipPoint TextExtent(const std::string& text) override { return {7 * static_cast<int>(text.size()), 13}; }
  int ScreenRight() override { return 1024; }
  TipPoint cursor;
};

TEST(TipModel, ShowsAfterRestingHalfASecond) {
  TipGroup group;
  TipModel tip(group);
  FakeScreen screen;
  EXPECT_FALSE(tip.Track({100, 100}, true, "Close", 0)) << "not enabled yet";
  tip.SetEnabled(true);
  EXPECT_FALSE(tip.Track({100, 100}, false, "Close", 0)) << "outside the owner";
  screen.cursor = {100, 100};
  EXPECT_TRUE(tip.Track({100, 100}, true, "Close", 0));
  EXPECT_FALSE(tip.Track({100, 100}, true, "Close", 300)) << "the same point does not restart the wait";
  // Counted from the first Track at 0, not from the repeated one at 300.
  EXPECT_EQ(tip.Deadline(), 500);
  EXPECT_FALSE(tip.OnTimer(499, screen));
  EXPECT_FALSE(tip.Shown());
  const auto rect = tip.OnTimer(500, screen);
  ASSERT_TRUE(rect);
  // Text 35 x 13 at the point, 4 and 2 around, moved by 15 and 20, then
  // its left 6 and its top 1 further.
  EXPECT_EQ(*rect, (TipRect{105, 117, 154, 135}));
  EXPECT_TRUE(tip.Shown());
  EXPECT_EQ(group.Shown(), &tip);
  EXPECT_EQ(tip.Text(), "Close");
  // Two pixels each way around the pointer; a move beyond this box hides the tip.
  EXPECT_EQ(tip.HotRect(), (TipRect{98, 98, 102, 102}));
  EXPECT_FALSE(tip.Deadline());
}

// The move at 300 sets the deadline to 800, so a timer at 500 comes too early. In the last case no
// Track tells that the pointer has left; OnTimer finds out by asking the screen for the cursor.
TEST(TipModel, WaitsRestartAndLapse) {
  struct Step {
    const char* what;
    std::vector<std::pair<TipPoint, int64_t>> tracks;
    TipPoint cursorAtTimer;
    int64_t timerAt;
    bool shown;
  };
  const Step steps[] = {
      {"rested 500 ms", {{{10, 10}, 0}}, {10, 10}, 500, true},
      {"rested 499 ms", {{{10, 10}, 0}}, {10, 10}, 499, false},
      {"one pixel restarts the wait", {{{10, 10}, 0}, {{11, 10}, 300}}, {11, 10}, 500, false},
      {"one pixel, then rested 500 ms", {{{10, 10}, 0}, {{11, 10}, 300}}, {11, 10}, 800, true},
      {"the pointer left without a move over the owner", {{{10, 10}, 0}}, {40, 40}, 500, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    TipGroup group;
    TipModel tip(group);
    tip.SetEnabled(true);
    FakeScreen screen;
    for (const auto& [point, at] : s.tracks) tip.Track(point, true, "Save", at);
    screen.cursor = s.cursorAtTimer;
    EXPECT_EQ(tip.OnTimer(s.timerAt, screen).has_value(), s.shown);
    EXPECT_EQ(tip.Shown(), s.shown);
  }
}

TEST(TipModel, NearTheRightEdgeEndsAtTheEdge) {
  TipGroup group;
  TipModel tip(group);
  tip.SetEnabled(true);
  FakeScreen screen;
  screen.cursor = {1000, 50};
  tip.Track(screen.cursor, true, "Maximize the window", 0);
  const auto rect = tip.OnTimer(500, screen);
  ASSERT_TRUE(rect);
  // Placed as usual, the tip would end at 1000 + 133 + 4 + 15 = 1152. It is moved left as a whole
  // instead, to 877 up to 1024, and keeps its width of 147.
  EXPECT_EQ(rect->right, 1024);
  EXPECT_EQ(rect->Width(), 7 * 19 + 8 + 6);
  EXPECT_EQ(rect->top, 50 - 2 + 20 - 1);
}

TEST(TipModel, HidesOnLeavingTheHotBoxKeysAndAnotherTip) {
  // The group is declared before its tips so that it outlives them: a tip that is destroyed while
  // shown still has to be taken out of it.
  TipGroup group;
  TipModel first(group);
  FakeScreen screen;
  first.SetEnabled(true);
  screen.cursor = {200, 200};
  first.Track(screen.cursor, true, "First", 0);
  ASSERT_TRUE(first.OnTimer(500, screen));
  // The hot box runs from 198 to 202 with its edges included, so 202 keeps the tip and 203 hides
  // it.
  EXPECT_FALSE(first.OnPointerMoved({202, 198}));
  EXPECT_TRUE(first.Shown());
  EXPECT_TRUE(first.OnPointerMoved({203, 200}));
  EXPECT_FALSE(first.Shown());

  first.Track({300, 300}, true, "First", 1000);
  screen.cursor = {300, 300};
  ASSERT_TRUE(first.OnTimer(1500, screen));
  first.Hide();  // a key
  EXPECT_FALSE(first.Shown());
  EXPECT_EQ(group.Shown(), nullptr);

  first.Track({310, 300}, true, "First", 2000);
  screen.cursor = {310, 300};
  ASSERT_TRUE(first.OnTimer(2500, screen));
  {
    // Showing the second tip hides the first through the shared group, with no call on the first.
    // The block then destroys the second while it is shown, after which the group must not point
    // to it any more.
    TipModel second(group);
    second.SetEnabled(true);
    second.Track({310, 300}, true, "Second", 3000);
    ASSERT_TRUE(second.OnTimer(3500, screen));
    EXPECT_FALSE(first.Shown());
    EXPECT_EQ(group.Shown(), &second);
  }
  EXPECT_EQ(group.Shown(), nullptr) << "a tip that goes is no longer the shown one";
  // The other tip still works once one is gone.
  first.Track({320, 300}, true, "First", 4000);
  screen.cursor = {320, 300};
  EXPECT_TRUE(first.OnTimer(4500, screen));
  EXPECT_EQ(group.Shown(), &first);
}

TEST(TipModel, RoundedOutline) {
  // The corner size 10 is a whole diameter, 5 rows at the top and 5 at the bottom, so rows 5 to 10
  // have the full width.
  const auto rows = RoundedRowSpans(40, 16, 10);
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_GT(rows.front().first, 0);
  EXPECT_EQ(rows.front(), rows.back());
  EXPECT_EQ(rows[1], rows[14]);
  for (size_t y = 5; y < 11; ++y) EXPECT_EQ(rows[y], (std::pair<int, int>{0, 40})) << y;
  // Both ends are cut alike: a row that starts at 3 has to end at 37.
  for (const auto& [left, right] : rows) EXPECT_EQ(left + right, 40);
  EXPECT_TRUE(RoundedRowSpans(0, 10, 10).empty());
  EXPECT_EQ(RoundedRowSpans(3, 2, 0), (std::vector<std::pair<int, int>>{{0, 3}, {0, 3}}));
}

// ---- title line ----

TEST(TitleLine, GradientBands) {
  // 200 pixels are shared by 255 bands: band i runs from i * 200 / 255 to (i + 1) * 200 / 255,
  // both rounded down, so band 0 is empty and band 3 covers 2 to 3. Colours are 0xBBGGRR and move
  // by i / 255 of the difference, so the last band stops just short of the end colour.
  const auto bands = GradientBands({0, 25, 200, 28}, TitleLineModel::kLineStart, TitleLineModel::kLineEnd);
  ASSERT_EQ(bands.size(), 255u);
  EXPECT_EQ(bands[0], (GradientBand{0, 0, 0xE59956}));
  EXPECT_EQ(bands[1], (GradientBand{0, 1, 0xE59956}));
  EXPECT_EQ(bands[3], (GradientBand{2, 3, 0xE59A57}));
  // R 86 -> 234, G 153 -> 241, B 229 -> 251: band 254 is 233, 240, 250.
  EXPECT_EQ(bands[254].colour, 0xFAF0E9u);
  EXPECT_EQ(bands[254].start, 199);
  // Shared borders leave no gap between bands and paint no pixel twice.
  for (size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].start, bands[i - 1].end);

  // 510 pixels give each band 2, and red falls by one a band, so band 254 still has 1.
  const auto even = GradientBands({10, 0, 520, 3}, 0x0000FF, 0x000000);
  EXPECT_EQ(even[0], (GradientBand{10, 12, 0x0000FF}));
  EXPECT_EQ(even[254], (GradientBand{518, 520, 0x000001}));
  const auto vertical = GradientBands({0, 100, 3, 355}, 0, 0xFFFFFF, true);
  EXPECT_EQ(vertical[7], (GradientBand{107, 108, 0x070707}));
  const auto empty = GradientBands({5, 0, 5, 3}, 0, 0xFFFFFF);
  // A rectangle without width still gives the full number of bands, each of them empty, not an
  // empty list.
  ASSERT_EQ(empty.size(), 255u);
  for (const auto& b : empty) EXPECT_EQ(b.start, b.end);
}

TEST(TitleLine, WidensForALongerTitleOnly) {
  TitleLineModel title;
  title.Create(200);
  EXPECT_EQ(title.TextRect(), (LineRect{5, 5, 205, 18}));
  EXPECT_EQ(title.Line(), (LineRect{0, 18, 200, 20}));
  // One title goes through all the cases, so each builds on the width before it. The text starts
  // at 5, so 250 needs a right edge of 255. 252 is less than 255 but still widens it, to 257,
  // because the room for text was only 250. The shorter 100 does not shrink it again.
  struct Case {
    int width;
    std::optional<int> widened;
  };
  for (const Case c : {Case{150, {}}, Case{200, {}}, Case{250, 255}, Case{252, 257}, Case{100, {}}})
    EXPECT_EQ(title.SetTitle(c.width), c.widened) << c.width;
  EXPECT_EQ(title.TextRect().right, 257);
  // The new text height puts the bottom at 5 + 17 = 22, and the line moves down to start 3 pixels
  // below that. The widened right edge stays.
  title.Measure(17);
  EXPECT_EQ(title.TextRect(), (LineRect{5, 5, 257, 22}));
  EXPECT_EQ(title.Line(), (LineRect{0, 25, 257, 28}));
}

// ---- capacity chart ----

using Kind = ChartPrimitive::Kind;
constexpr unsigned kShare = 0x0000FF, kRest = 0x00FF00;

// These helpers give the fields a kind does not use their empty values, so whole primitives can be
// compared.
ChartPrimitive Pie(ChartRect r, ChartPoint from, ChartPoint to, unsigned c) { return {Kind::Pie, r, from, to, c}; }
ChartPrimitive Fill(ChartRect r, unsigned c) { return {Kind::Rectangle, r, {}, {}, c}; }
ChartPrimitive Line(ChartPoint a, ChartPoint b) { return {Kind::Line, {}, a, b, 0}; }

TEST(CapacityChart, EllipsePoints) {
  struct Case {
    int p;
    ChartPoint point;
  };
  // Percent runs from the bottom by way of the left, the top and the right back to the bottom. It
  // is spread evenly along x, not around the arc: 10 of the first 25 percent move x by 60 * 10 /
  // 25 = 24, from 60 to 36. The ellipse then gives y: 25 + 15 * sqrt(1 - 0.4 * 0.4), cut to 38.
  for (const Case c : {Case{0, {60, 40}}, Case{10, {36, 38}}, Case{25, {0, 25}}, Case{40, {36, 12}}, Case{50, {60, 10}},
                       Case{75, {120, 25}}, Case{90, {84, 38}}, Case{100, {60, 40}}})
    EXPECT_EQ(EllipsePoint(c.p, 60, 15, 60, 25), c.point) << c.p;
  const ChartRect box{0, 10, 120, 40};
  // Degrees count anticlockwise from the right, so the bottom, where the slices start, is 270.
  EXPECT_DOUBLE_EQ(ChartAngle(box, {60, 40}), 270);
  EXPECT_DOUBLE_EQ(ChartAngle(box, {0, 25}), 180);
  EXPECT_DOUBLE_EQ(ChartAngle(box, {60, 10}), 90);
  EXPECT_DOUBLE_EQ(ChartAngle(box, {120, 25}), 0);
}

TEST(CapacityChart, PrimitivesByPosition) {
  // Client 120 x 50: centre (60, 25), radii 60 and 15; caps at 25 and 15.
  const ChartRect lowBox{0, 10, 120, 40}, highBox{0, 0, 120, 30};
  const ChartPoint lowBottom{60, 40}, highBottom{60, 30};
  const ChartRect a{0, 15, 60, 25}, b{60, 15, 120, 25};
  const auto lines = std::vector<ChartPrimitive>{Line({0, 15}, {0, 25}), Line({120, 15}, {120, 25})};
  // The two side lines close each drawing that is not empty, so the cases list only what comes
  // before them.
  auto drawing = [&](std::vector<ChartPrimitive> head) {
    head.insert(head.end(), lines.begin(), lines.end());
    return head;
  };
  struct Case {
    int position;
    std::vector<ChartPrimitive> expected;
  };
  // Order matters, as later primitives cover earlier ones. Each ellipse is filled whole in the
  // share's colour, equal start and end points meaning all of it, and the rest is laid over it;
  // the wall comes between the lower and the upper ellipse. The third rectangle adjusts the wall
  // at the split, at 25 from x 0 to 10, and has no width at 0 and 100. At 100 the rest's slices
  // must be left out: with equal points they would cover everything.
  const Case cases[] = {
      {0, drawing({Pie(lowBox, lowBottom, lowBottom, kShare), Pie(lowBox, lowBottom, lowBottom, kRest), Fill(a, kRest),
                   Fill(b, kRest), Fill({60, 30, 60, 40}, kShare), Pie(highBox, highBottom, highBottom, kShare),
                   Pie(highBox, highBottom, highBottom, kRest)})},
      {25, drawing({Pie(lowBox, lowBottom, lowBottom, kShare), Pie(lowBox, lowBottom, {0, 25}, kRest), Fill(a, kShare),
                    Fill(b, kRest), Fill({0, 15, 10, 25}, kShare), Pie(highBox, highBottom, highBottom, kShare),
                    Pie(highBox, highBottom, {0, 15}, kRest)})},
      {50, drawing({Pie(lowBox, lowBottom, lowBottom, kShare), Pie(lowBox, lowBottom, {60, 10}, kRest), Fill(a, kShare),
                    Fill(b, kRest), Fill({60, 0, 70, 10}, kShare), Pie(highBox, highBottom, highBottom, kShare),
                    Pie(highBox, highBottom, {60, 0}, kRest)})},
      {75, drawing({Pie(lowBox, lowBottom, lowBottom, kShare), Pie(lowBox, lowBottom, {120, 25}, kRest), Fill(a, kShare),
                    Fill(b, kShare), Fill({110, 15, 120, 25}, kRest), Pie(highBox, highBottom, highBottom, kShare),
                    Pie(highBox, highBottom, {120, 15}, kRest)})},
      {100, drawing({Pie(lowBox, lowBottom, lowBottom, kShare), Fill(a, kShare), Fill(b, kShare),
                     Fill({60, 30, 60, 40}, kRest), Pie(highBox, highBottom, highBottom, kShare)})},
      {-1, {}},
      {101, {}},
  };
  for (const Case& c : cases) {
    CapacityChartModel chart;
    chart.SetColors(kShare, kRest);
    chart.SetRange(0, 100);
    chart.SetPos(c.position);
    EXPECT_EQ(chart.Primitives({0, 0, 120, 50}), c.expected) << c.position;
  }
}

TEST(CapacityChart, RangesColoursAndFlatEllipses) {
  CapacityChartModel chart;
  EXPECT_EQ(chart.First(), 0xF29DF2u);
  EXPECT_EQ(chart.Second(), 0xFF7D7Du);
  EXPECT_EQ(chart.Percentage(), 100) << "0 in 0 to 0: upper = lower";
  EXPECT_EQ(chart.Primitives({0, 0, 120, 50}).size(), 7u) << "no second slice at 100";
  EXPECT_EQ(chart.Primitives({0, 0, 120, 50})[0].colour, 0xF29DF2u);
  struct Case {
    int lower, upper, position, percentage;
  };
  // Percentages are cut, not rounded: 2 of 3 gives 66. INT_MIN to INT_MAX spans more than an int
  // can hold, so the differences need a wider type. A position outside the range, or a range
  // upside down, gives -1 and nothing to draw.
  const Case cases[] = {{5, 5, 5, 100},        {5, 5, 6, -1},          {10, 0, 5, -1},
                        {0, 200, 50, 25},      {-100, 100, 0, 50},     {0, INT_MAX, INT_MAX / 2, 49},
                        {INT_MIN, INT_MAX, 0, 50}, {0, 3, 2, 66}};
  for (const Case& c : cases) {
    chart.SetRange(c.lower, c.upper);
    chart.SetPos(c.position);
    EXPECT_EQ(chart.Percentage(), c.percentage) << c.lower << " " << c.upper << " " << c.position;
    EXPECT_EQ(chart.Primitives({0, 0, 120, 50}).empty(), c.percentage < 0);
  }
  chart.SetRange(0, 100);
  // Position 40 is within the range, so an empty result can come only from the size.
  chart.SetPos(40);
  EXPECT_TRUE(chart.Primitives({0, 0, 1, 50}).empty()) << "rx 0";
  EXPECT_TRUE(chart.Primitives({0, 0, 100, 3}).empty()) << "ry 0";
  EXPECT_TRUE(chart.Primitives({0, 0, 0, 0}).empty());
}

// ---- checked list ----

std::pair<std::vector<std::string>, std::vector<std::string>> Items(const CheckedListModel& list) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  list.GetItems(out.first, out.second);
  return out;
}
using Texts = std::vector<std::string>;

TEST(CheckedList, SetItemsOnceEachCheckedByText) {
  struct Case {
    Texts all, checked, listed, listedChecked;
  };
  // A repeated text is listed once, at its first place. Checks go by exact text: "A" leaves "a"
  // unchecked, and a checked text that is not in the list, such as "x", is dropped.
  const Case cases[] = {
      {{"a", "b", "a", "c"}, {"c"}, {"a", "b", "c"}, {"c"}},
      {{"a", "b", "a", "c"}, {"a"}, {"a", "b", "c"}, {"a"}},
      {{"a", "A"}, {"A", "x"}, {"a", "A"}, {"A"}},
      {{}, {"a"}, {}, {}},
  };
  for (const Case& c : cases) {
    CheckedListModel list;
    list.SetItems(c.all, c.checked);
    EXPECT_EQ(Items(list), std::make_pair(c.listed, c.listedChecked));
  }
}

TEST(CheckedList, SelectionFocusAndDeletion) {
  CheckedListModel list;
  int inserted = 0, removed = -1;
  list.inserted = [&](int) { ++inserted; };
  list.removed = [&](int i) { removed = i; };
  EXPECT_EQ(list.GetSelectedIndex(), -1);
  EXPECT_EQ(list.DeleteSelected(), -1);
  EXPECT_EQ(list.AddUniqueItem("only"), 0);
  EXPECT_EQ(list.GetSelectedIndex(), 0);
  EXPECT_EQ(list.DeleteSelected(), 0);
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_EQ(list.GetSelectedIndex(), -1);
  EXPECT_EQ(list.Focus(), -1);

  list.SetItems({"a", "b", "c"}, {});
  // One call for "only" and one for each of the three texts of SetItems.
  EXPECT_EQ(inserted, 4);
  // A text already listed is not added again: its index comes back and it takes the focus, without
  // a call of inserted.
  EXPECT_EQ(list.AddUniqueItem("b"), 1);
  EXPECT_EQ(list.Focus(), 1);
  EXPECT_EQ(inserted, 4);
  // Checking an entry also moves the selection and the focus to it, while unchecking, further
  // down, touches neither selected entry.
  list.OnCheckClicked(2, true);
  EXPECT_EQ(list.GetSelectedIndex(), 2);
  EXPECT_FALSE(list.Entries()[0].selected);
  EXPECT_EQ(list.Focus(), 2);
  list.SetSelection({0, 2});
  list.OnCheckClicked(2, false);
  EXPECT_TRUE(list.Entries()[0].selected && list.Entries()[2].selected) << "unchecking leaves the selection";
  EXPECT_EQ(Items(list), std::make_pair(Texts{"a", "b", "c"}, Texts{}));

  list.SetSelection({2});
  EXPECT_EQ(list.DeleteSelected(), 2);
  EXPECT_EQ(removed, 2);
  // The entry before the deleted one takes over the selection, here "b" at 1.
  EXPECT_EQ(list.GetSelectedIndex(), 1);
  list.SetSelection({0});
  EXPECT_EQ(list.DeleteSelected(), 0);
  EXPECT_EQ(list.GetSelectedIndex(), 0) << "the first when the first went";
  EXPECT_EQ(list.Entries()[0].text, "b");
  // Only "b" is left by now, and an index past the end must change nothing.
  list.OnCheckClicked(7, true);  // no such entry
  EXPECT_EQ(list.Entries().size(), 1u);
}

}  // namespace
}  // namespace vaultdesk
