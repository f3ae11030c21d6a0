// The two disk maps: heights, ticks by click on both kinds, root states,
// hit points on every corner of each tick rectangle, the text wrap with
// "..." over a fixed measurer, and the scroll rule the pages share.
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/restore/image/DiskMaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vaultdesk::restore {
namespace {

// 7 pixels a character; 12 pixels high in font 1, 13 in font 2.
class SevenPixelMeasurer : public ITextMeasurer {
 public:
  // The font is ignored, so a band of n pixels holds n / 7 characters in either font: 190 pixels
  // hold 27, since 27 * 7 is 189.
  int TextWidth(const CString& text, int) const override { return 7 * text.GetLength(); }
  int TextHeight(int font) const override { return font == 2 ? 13 : 12; }
};

std::string MapU8(const CString& s) { return platform::ToUtf8(s.GetString()); }

// One root with `children` rows, over either kind of map.
template <class Map>
struct Fixture {
  // The flag is set before the rows go in, and the closing Layout fills the tick rectangles that
  // Click reads. A test that skips Layout has no rectangles to click.
  explicit Fixture(int children, bool rootTickable = false) : map(&measurer) {
    map.rootTickable = rootTickable;
    root = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, u"Disk 0", u"0");
    root->SetInfoText(u"root info");
    rootRow = map.InsertItem(nullptr, root.get(), kMapRowRoot, false);
    for (int i = 0; i < children; ++i) {
      CString name, path;
      name.Format(u"Part %d", i + 1);
      // The index moves the letter on from D, so four children get D: to G: and no two rows share
      // a path.
      path.Format(u"%c:", u'D' + i);
      nodes.push_back(std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, name, path));
      nodes.back()->SetInfoText(u"info");
      map.InsertItem(rootRow, nodes.back().get(), kMapRowChild, false);
    }
    // The counter is attached after the rows are inserted, so it counts only what a test does
    // itself.
    map.onSelectionChanged = [this](CDiskMapBase&) { ++selectionEvents; };
    map.Layout(330);
  }
  // Clicks the middle of a row's tick.
  bool Click(CDiskLayoutItem& row) {
    // Uses the rectangle of the last Layout. For the first partition row that is (75, 125)-(88,
    // 138), so the click lands on (81, 131).
    return map.OnLButtonUp((row.checkRect.left + row.checkRect.right) / 2, (row.checkRect.top + row.checkRect.bottom) / 2);
  }
  CDiskLayoutItem& Child(int i) { return *rootRow->children[static_cast<std::size_t>(i)]; }
  // Writes the root's state, a colon, then one digit per child in row order: 1 is off, 2 is on, 3
  // is partly. "3:121" is a partly ticked root whose second child alone is ticked.
  std::string States() {
    std::string s = std::to_string(rootRow->state) + ":";
    for (const auto& c : rootRow->children) s += std::to_string(c->state);
    return s;
  }
  // Declared before the map, because members are built in this order and the map's constructor is
  // handed the measurer's address.
  SevenPixelMeasurer measurer;
  Map map;
  std::unique_ptr<CLocationNode> root;
  std::vector<std::unique_ptr<CLocationNode>> nodes;
  CDiskLayoutItem* rootRow = nullptr;
  int selectionEvents = 0;
};

TEST(DiskMaps, HeightsOfBothKinds) {
  Fixture<CPartitionMapCtrl> partitions(3);
  // A top margin of 20, a root row of 88 and 108 for each partition. The whole-disk map uses 58
  // for root and child alike: 20 + 58 + 4 * 58 = 310.
  EXPECT_EQ(partitions.map.ContentHeight(), 20 + 88 + 3 * 108);
  EXPECT_EQ(partitions.map.ContentHeight(), 432);
  Fixture<CDiskMapCtrl> disks(4);
  EXPECT_EQ(disks.map.ContentHeight(), 310);
  // A collapsed root counts alone.
  partitions.rootRow->expanded = false;
  // The margin and the root row remain: 20 + 88. The children are still in the tree but add no
  // height.
  EXPECT_EQ(partitions.map.ContentHeight(), 108);
}

TEST(DiskMaps, ReportedHeightIsContentPlusFirstTopOrTheParentsHeightPlusOne) {
  struct Case {
    // The content of 432 plus the first top of 66 gives 498, which stands while the parent is
    // lower than that. From 498 up the result is the parent's height plus one, so 497 and 498 sit
    // on either side of the change.
    int parentHeight, expected;
  } cases[] = {{100, 432 + 66}, {497, 432 + 66}, {498, 499}, {900, 901}};
  for (const auto& c : cases) {
    SevenPixelMeasurer measurer;
    CPartitionMapCtrl map(&measurer);
    // This first move fixes the top that the reported height is measured from, so it has to come
    // before the rows.
    map.MoveTo(20, 66, 330);
    map.SetParentClientHeight(c.parentHeight);
    CLocationNode root(CLocationNode::kKindLocalDrive, u"Disk", u"0");
    CLocationNode a(CLocationNode::kKindLocalDrive, u"a", u"D:"), b(CLocationNode::kKindLocalDrive, u"b", u"E:"),
        d(CLocationNode::kKindLocalDrive, u"d", u"F:");
    int reports = 0;
    // Attached before the inserts, because the test expects one report for the root and one for
    // each of the three children.
    map.onHeightChanged = [&](CDiskMapBase&) { ++reports; };
    CDiskLayoutItem* r = map.InsertItem(nullptr, &root, kMapRowRoot, false);
    for (CLocationNode* n : {&a, &b, &d}) map.InsertItem(r, n, kMapRowChild, false);
    EXPECT_EQ(map.ReportedHeight(), c.expected) << c.parentHeight;
    EXPECT_EQ(reports, 4);
    // Moving the map later does not change the first top it measures from.
    map.MoveTo(20, 36, 330);
    // Measured from the new top, the first case would give 432 + 36 = 468 instead of 498. The
    // other three would come out the same either way, so the parent height of 100 is the one that
    // shows the difference.
    map.Resize();
    EXPECT_EQ(map.ReportedHeight(), c.expected) << c.parentHeight;
  }
}

TEST(DiskMaps, TicksOnThePartitionMap) {
  struct Case {
    const char* name;
    std::vector<int> clicks;  // child index, -1 the root's tick, -2 the expand box
    bool rootTickable;
    std::string states;
    int ticked;
  } cases[] = {
      {"one", {0}, false, "1:211", 1},
      {"twice unticks", {1, 1}, false, "1:111", 0},
      {"two of one disk: the second stays", {0, 2}, false, "1:112", 1},
      {"root not tickable", {-1}, false, "1:111", 0},
      {"root tickable ticks all", {-1}, true, "2:222", 3},
      {"root again unticks all", {-1, -1}, true, "1:111", 0},
      {"a child of a ticked root stays alone", {-1, 1}, true, "3:121", 1},
      {"expand box does nothing", {-2}, true, "1:111", 0},
  };
  // By a click on the drawn tick, and by the native list's toggle (ClickRow).
  for (bool byRow : {false, true})
  for (const auto& c : cases) {
    // A new map for each case and each way of clicking, so no tick carries over from the case
    // before.
    Fixture<CPartitionMapCtrl> f(3, c.rootTickable);
    for (int click : c.clicks) {
      // The clamp keeps the index valid for -2, where a row reference is still bound although the
      // expand box branch does not use it.
      CDiskLayoutItem& row = click == -1 ? *f.rootRow : f.Child(std::max(click, 0));
      if (click == -2) {
        const auto& box = f.rootRow->expandRect;
        EXPECT_FALSE(f.map.OnLButtonUp(box.left + 2, box.top + 2)) << c.name;
      } else if (byRow) {
        f.map.ClickRow(&row);
      } else {
        f.Click(row);
      }
    }
    // With a root that is not tickable the first digit stays 1 even when a child is ticked, as in
    // "1:211". The partly state 3 shows up only where the root may be ticked.
    EXPECT_EQ(f.States(), c.states) << c.name;
    std::vector<CLocationNode*> ticked;
    // The count covers partitions and leaves out the root: a fully ticked disk gives 3, not 4.
    EXPECT_EQ(f.map.GetTickedNodes(ticked), c.ticked) << c.name;
    EXPECT_EQ(f.map.rootFullyTicked, c.states[0] == '2') << c.name;
  }
}

TEST(DiskMaps, TicksOnTheWholeDiskMapNeverTickItsRoot) {
  Fixture<CDiskMapCtrl> f(4, /*rootTickable=*/true);
  EXPECT_FALSE(f.Click(*f.rootRow));
  EXPECT_FALSE(f.map.rootTickable);  // cleared by the hit test
  EXPECT_EQ(f.States(), "1:1111");
  EXPECT_TRUE(f.Click(f.Child(2)));
  // This tick takes over from the one on child 2, which is why the states read 1112 and not 1122.
  EXPECT_TRUE(f.Click(f.Child(3)));
  EXPECT_EQ(f.States(), "1:1112");
  // The refused click on the root raised no event, so only the two child clicks are counted.
  EXPECT_EQ(f.selectionEvents, 2);
  // Ticking every row by node makes the root fully ticked (the whole set).
  for (auto& n : f.nodes) f.map.SelectNode(n.get(), true);
  EXPECT_EQ(f.States(), "2:2222");
  EXPECT_TRUE(f.map.rootFullyTicked);
  // The root row is always drawn with the unticked image.
  const auto pieces = f.map.Layout(760);
  // Stops the test here if there are too few pieces, since the next lines index the third one.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].kind, DrawPiece::SmallIcon);
  EXPECT_EQ(pieces[2].image, kTickImageOff);
}

TEST(DiskMaps, TheImageSetPanelsMapTicksTheWholeSetByItsRoot) {
  struct Case {
    const char* name;
    std::vector<int> clicks;  // child index, -1 the root's tick
    bool rootTickable;
    std::string states;
    bool wholeSet;
  } cases[] = {
      {"root ticks every partition", {-1}, true, "2:222", true},
      {"root again unticks them", {-1, -1}, true, "1:111", false},
      {"a partition after the root stays alone", {-1, 1}, true, "3:121", false},
      {"one partition", {2}, true, "3:112", false},
      {"root not allowed by the owner", {-1}, false, "1:111", false},
  };
  for (bool byRow : {false, true})
    for (const auto& c : cases) {
      Fixture<CImageSetMapCtrl> f(3, c.rootTickable);
      for (int click : c.clicks) {
        // There is no expand box case in this table, so any value other than -1 is a valid child
        // index.
        CDiskLayoutItem& row = click == -1 ? *f.rootRow : f.Child(click);
        if (byRow) f.map.ClickRow(&row);
        else f.Click(row);
      }
      EXPECT_EQ(f.States(), c.states) << c.name << (byRow ? " by row" : " by click");
      EXPECT_EQ(f.map.rootFullyTicked, c.wholeSet) << c.name;
      // Differs from the whole-disk map, whose hit test clears the flag.
      EXPECT_EQ(f.map.rootTickable, c.rootTickable) << c.name << ": the flag stays as the owner set it";
    }
}

TEST(DiskMaps, RootStateFollowsTheTickedChildren) {
  struct Case {
    std::vector<int> ticked;
    int rootState;
  } cases[] = {{{}, kTickOff}, {{0}, kTickPartly}, {{0, 1}, kTickPartly}, {{0, 1, 2}, kTickOn}};
  for (const auto& c : cases) {
    // The root has to be tickable here, otherwise its state would stay off whatever the children
    // show.
    Fixture<CPartitionMapCtrl> f(3, true);
    for (int i : c.ticked) f.map.SelectNode(f.nodes[static_cast<std::size_t>(i)].get(), true);
    EXPECT_EQ(f.rootRow->state, c.rootState) << c.ticked.size();
  }
  // A node no row shows changes nothing and tells nobody.
  Fixture<CPartitionMapCtrl> f(3);
  CLocationNode stranger(CLocationNode::kKindLocalDrive, u"x", u"Z:");
  f.map.SelectNode(&stranger, true);
  EXPECT_EQ(f.selectionEvents, 0);
  EXPECT_EQ(f.States(), "1:111");
}

TEST(DiskMaps, HitPointsOnEachTickRectanglesCorners) {
  // Rectangles are half-open: left/top inside, right/bottom outside.
  struct Case {
    const char* kind;
    int rootLeft, childLeft, childHeight;
  } cases[] = {{"partition", 39, 75, 108}, {"whole-disk", 34, 55, 58}};
  for (const auto& c : cases) {
    const bool partition = std::string(c.kind) == "partition";
    std::unique_ptr<CDiskMapBase> map;
    SevenPixelMeasurer measurer;
    if (partition)
      map = std::make_unique<CPartitionMapCtrl>(&measurer);
    else
      map = std::make_unique<CDiskMapCtrl>(&measurer);
    // Off for the whole-disk map from the start, so its root corner must miss below.
    map->rootTickable = partition;
    CLocationNode root(CLocationNode::kKindLocalDrive, u"Disk", u"0");
    CLocationNode a(CLocationNode::kKindLocalDrive, u"a", u"D:"), b(CLocationNode::kKindLocalDrive, u"b", u"E:");
    CDiskLayoutItem* r = map->InsertItem(nullptr, &root, kMapRowRoot, false);
    map->InsertItem(r, &a, kMapRowChild, false);
    map->InsertItem(r, &b, kMapRowChild, false);
    map->Layout(330);
    const int rootHeight = partition ? 88 : 58;
    // The second child's tick: y = 20 + root + one child.
    const int y = 20 + rootHeight + c.childHeight;
    // The tick is 13 pixels square and starts 17 below the row's top. For the partition map y is
    // 20 + 88 + 108 = 216, giving (75, 233)-(88, 246); for the whole-disk map y is 136, giving
    // (55, 153)-(68, 166).
    EXPECT_EQ(r->children[1]->checkRect, (LayoutRect{c.childLeft, y + 17, c.childLeft + 13, y + 30})) << c.kind;
    struct Point {
      int dx, dy;
      bool hits;
    } points[] = {{0, 0, true}, {12, 0, true}, {0, 12, true}, {12, 12, true},
                  {-1, 0, false}, {13, 0, false}, {0, -1, false}, {0, 13, false}};
    for (const auto& p : points) {
      const bool hit = map->OnLButtonUp(c.childLeft + p.dx, y + 17 + p.dy);
      EXPECT_EQ(hit, p.hits) << c.kind << " " << p.dx << "," << p.dy;
      // A hit toggles the row, so a second click at the same point gives the next point an
      // unticked row again.
      if (hit) map->OnLButtonUp(c.childLeft + p.dx, y + 17 + p.dy);  // untick again
    }
    // The root's corners hit on the partition map only.
    EXPECT_EQ(r->checkRect, (LayoutRect{c.rootLeft, 37, c.rootLeft + 13, 50})) << c.kind;
    // Offset 12 is the last pixel inside both edges; the next check moves one pixel further on
    // both axes and must miss on either map.
    EXPECT_EQ(map->OnLButtonUp(c.rootLeft + 12, 49), partition) << c.kind;
    EXPECT_FALSE(map->OnLButtonUp(c.rootLeft + 13, 50)) << c.kind;
  }
}

TEST(DiskMaps, AClickWalkEndsAtTheFirstRootWithoutChildren) {
  SevenPixelMeasurer measurer;
  CPartitionMapCtrl map(&measurer);
  CLocationNode empty(CLocationNode::kKindLocalDrive, u"Empty", u"0");
  CLocationNode disk(CLocationNode::kKindLocalDrive, u"Disk", u"1");
  CLocationNode part(CLocationNode::kKindLocalDrive, u"p", u"D:");
  map.InsertItem(nullptr, &empty, kMapRowRoot, false);
  CDiskLayoutItem* second = map.InsertItem(nullptr, &disk, kMapRowRoot, false);
  map.InsertItem(second, &part, kMapRowChild, false);
  map.Layout(330);
  const auto& tick = second->children[0]->checkRect;
  // The point lies inside the partition's own tick, so the miss comes from the childless root
  // ahead of it and not from the coordinates.
  EXPECT_FALSE(map.OnLButtonUp(tick.left + 1, tick.top + 1));
  EXPECT_EQ(second->children[0]->state, kTickOff);
}

TEST(DiskMaps, PartitionMapTextsWrapWithEllipsisAndCutOverWideWords) {
  Fixture<CPartitionMapCtrl> f(0);
  // Root first text: (120, y)-(right - 20, y + 48), font 1: 14-pixel lines,
  // three of them; at 7 pixels a character a 190-pixel band holds 27.
  struct Case {
    const char* text;
    // The second line is exactly 27 characters, 189 pixels. The third stops at "xi" because "
    // omicron" would make 29, and the dots mark the dropped rest. The word without blanks is cut
    // to 23 letters plus the dots, 182 pixels, and "here" is not drawn.
    std::vector<std::string> lines;
  } cases[] = {
      {"Disk 0", {"Disk 0"}},
      {"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho",
       {"alpha beta gamma delta", "epsilon zeta eta theta iota", "kappa lambda mu nu xi..."}},
      {"Averyveryveryveryveryverylongwordwithoutblanks here", {"Averyveryveryveryveryve..."}},
  };
  for (const auto& c : cases) {
    // Overwrites the text on the row itself, so the next Layout wraps this case's string. The loop
    // below then takes the first text piece, which is the root's.
    f.rootRow->text1 = CString(platform::FromUtf8(c.text).c_str());
    const auto pieces = f.map.Layout(330);
    const DrawPiece* text = nullptr;
    for (const auto& p : pieces)
      if (p.kind == DrawPiece::Text) {
        text = &p;
        break;
      }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->rect, (LayoutRect{120, 20, 310, 68}));
    std::vector<std::string> lines;
    for (const auto& l : text->lines) lines.push_back(MapU8(l));
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_LE(lines.size(), 3u);
    // size() counts UTF-8 bytes, which equals the character count because these texts are plain
    // ASCII.
    for (const auto& l : lines) EXPECT_LE(7 * static_cast<int>(l.size()), 190) << l;
  }
}

TEST(DiskMaps, WholeDiskMapDrawsOneLineNameThenInfo) {
  Fixture<CDiskMapCtrl> f(1);
  const auto pieces = f.map.Layout(760);
  std::vector<const DrawPiece*> texts;
  for (const auto& p : pieces)
    if (p.kind == DrawPiece::Text) texts.push_back(&p);
  // One piece per row: name and info share a line, joined by two blanks, instead of being two
  // pieces.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]->rect, (LayoutRect{115, 20, 740, 68}));
  EXPECT_EQ(MapU8(texts[1]->lines.at(0)), "Part 1  info");
  // The row starts at 20 + 58 = 78. Its text runs to the full width of 760, while the root's stops
  // 20 pixels short.
  EXPECT_EQ(texts[1]->rect, (LayoutRect{131, 78, 760, 126}));
  EXPECT_EQ(texts[1]->font, 2);
}

TEST(DiskMaps, DeletingARowTakesItsTickAlong) {
  Fixture<CPartitionMapCtrl> f(2);
  f.Click(f.Child(1));
  // Makes sure a tick exists first; without it the empty list after the delete would prove
  // nothing.
  ASSERT_EQ(f.map.Ticked().size(), 1u);
  f.map.DeleteItem(&f.Child(1), true);
  EXPECT_TRUE(f.map.Ticked().empty());
  EXPECT_EQ(f.rootRow->children.size(), 1u);
  f.map.DeleteItem(f.rootRow, false);
  EXPECT_TRUE(f.map.Roots().empty());
}

TEST(DiskMapScrollRule, AroundContentHeightPlus66) {
  struct Case {
    // The 66 is added to the content height only. 433 + 66 = 499 fits in 500, while 434 + 66 = 500
    // already shows the bar. With 600 the range is 666, so the furthest position is 666 - 500 =
    // 166.
    int contentWidth, contentHeight, clientWidth, clientHeight, vPos, hPos;
    DiskMapScrollBars expected;
  } cases[] = {
      // Below the client height by one: hidden, at 0.
      {300, 433, 400, 500, 40, 0, {false, 0, 0, 0, false, 0, 0, 0}},
      // Equal: shown.
      {300, 434, 400, 500, 0, 0, {true, 500, 500, 0, false, 0, 0, 0}},
      {300, 600, 400, 500, 30, 0, {true, 666, 500, 30, false, 0, 0, 0}},
      // A position past the end is pulled back.
      {300, 600, 400, 500, 400, 0, {true, 666, 500, 166, false, 0, 0, 0}},
      // Three columns in a narrower view: the horizontal bar.
      {1010, 100, 800, 500, 0, 500, {false, 0, 0, 0, true, 1010, 800, 210}},
      {1010, 100, 1010, 500, 0, 0, {false, 0, 0, 0, false, 0, 0, 0}},
  };
  // The two directions treat equality differently: a total height equal to the view shows the
  // vertical bar, but a width of 1010 in a view of 1010 shows no horizontal one. In a view of 800
  // the position 500 is pulled back to 1010 - 800 = 210.
  for (const auto& c : cases)
    EXPECT_EQ(UpdateDiskMapScrollBars(c.contentWidth, c.contentHeight, c.clientWidth, c.clientHeight, c.vPos, c.hPos),
              c.expected)
        << c.contentHeight << " " << c.contentWidth;
}

}  // namespace
}  // namespace vaultdesk::restore
