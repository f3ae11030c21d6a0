// The disk-layout column's entries, states, heights, pieces, hit tests and
// text breaking, over a fixed text measurer.
#include "vaultdesk/backup/image/DiskLayoutCtrl.h"
#include "vaultdesk/locations/LocationNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vaultdesk::backup {
namespace {

// 7 pixels a character; "X" 12 pixels high in font 1, 13 in font 2.
class SevenPixelMeasurer : public ITextMeasurer {
 public:
  int TextWidth(const CString& text, int) const override { return 7 * text.GetLength(); }
  int TextHeight(int font) const override { return font == 2 ? 13 : 12; }
};

std::string U8(const CString& s) { return platform::ToUtf8(s.GetString()); }

// One disk entry with `partitions` volumes lettered from D:, so Column(2) has D: and E:. The
// control's entries refer to the nodes held here, which the tests also use to look entries up.
struct Column {
  explicit Column(int partitions) : ctrl(&measurer) {
    disk = std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, u"Disk 1", u"0");
    disk->SetInfoText(u"summary");
    diskItem = ctrl.InsertItem(nullptr, disk.get(), kItemKindDisk, false);
    for (int i = 0; i < partitions; ++i) {
      CString name, drive;
      name.Format(u"VOL%d(%c:)  FAT", i, u'D' + i);
      drive.Format(u"%c:", u'D' + i);
      nodes.push_back(std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, name, drive));
      nodes.back()->SetInfoText(u"Total: 10 MB  Used: 1 MB");
      ctrl.InsertItem(diskItem, nodes.back().get(), kItemKindPartition, true);
    }
    ctrl.onSelectionChanged = [this](CDiskLayoutCtrl&) { ++notified; };
  }
  CDiskLayoutItem& Part(int i) { return *diskItem->children[static_cast<std::size_t>(i)]; }
  // The disk's state, a colon, then one digit per partition: 1 is unchecked, 2 checked and 3
  // partly checked. "3:21" is a partly checked disk with only its first partition checked.
  std::string States() {
    std::string s = std::to_string(diskItem->state) + ":";
    for (const auto& c : diskItem->children) s += std::to_string(c->state);
    return s;
  }
  int Selected() {
    std::vector<CLocationNode*> out;
    return ctrl.GetSelectedNodes(out);
  }
  SevenPixelMeasurer measurer;
  CDiskLayoutCtrl ctrl;
  std::unique_ptr<CLocationNode> disk;
  std::vector<std::unique_ptr<CLocationNode>> nodes;
  CDiskLayoutItem* diskItem = nullptr;
  int notified = 0;
};

TEST(DiskLayoutCtrl, EntriesTakeTheirNodesTextsAndDisksStartExpanded) {
  Column c(1);
  EXPECT_EQ(U8(c.diskItem->text1), "Disk 1");
  EXPECT_EQ(U8(c.diskItem->text2), "summary");
  EXPECT_TRUE(c.diskItem->expanded);
  EXPECT_EQ(c.diskItem->kind, kItemKindDisk);
  EXPECT_EQ(U8(c.Part(0).text1), "Total: 10 MB  Used: 1 MB") << "a partition shows its sizes first";
  EXPECT_EQ(U8(c.Part(0).text2), "VOL0(D:)  FAT");
  EXPECT_EQ(c.Part(0).kind, kItemKindPartition);
  EXPECT_EQ(c.Part(0).state, kStateUnchecked);
  EXPECT_EQ(c.diskItem->LastChild(), &c.Part(0));
}

TEST(DiskLayoutCtrl, HeightsAndScrollExtents) {
  // The heights follow from 108 for the disk alone plus 118 for each visible partition: 108 + 2 *
  // 118 = 344. The extent adds the top of 66, giving 410. With the taller parent 66 + 226 = 292
  // stays below 600, so the extent is 601, one more than the parent's height.
  const struct {
    const char* name;
    int partitions;
    bool collapse;
    int top, parentHeight;
    int height, extent, expandBitmap;
  } cases[] = {
      {"no partitions", 0, false, 66, 0, 108, 174, kBitmapExpanded},
      {"two partitions", 2, false, 66, 0, 344, 410, kBitmapExpanded},
      {"collapsed with partitions", 2, true, 66, 0, 108, 174, kBitmapCollapsed},
      {"a taller parent", 1, false, 66, 600, 226, 601, kBitmapExpanded},
  };
  for (const auto& t : cases) {
    // Placed before its first entry, as the page places its columns.
    CDiskLayoutCtrl ctrl;
    // The first position becomes the home top from which the extent is measured, so this has to
    // come before InsertItem.
    ctrl.MoveTo(0, t.top);
    ctrl.SetParentClientHeight(t.parentHeight);
    // Entries without a node and a control without a measurer are enough here, as heights depend
    // on neither.
    CDiskLayoutItem* disk = ctrl.InsertItem(nullptr, nullptr, kItemKindDisk, false);
    for (int i = 0; i < t.partitions; ++i) ctrl.InsertItem(disk, nullptr, kItemKindPartition, false);
    int resized = 0;
    // Hooked up after the entries are in, so the one call expected below cannot come from the
    // inserts.
    ctrl.onHeightChanged = [&](CDiskLayoutCtrl&) { ++resized; };
    disk->expanded = !t.collapse;
    // The column now stands at 166, yet the first case must still give 66 + 108 = 174 and not 274;
    // otherwise scrolling would change the scroll range.
    ctrl.MoveTo(5, t.top + 100);  // scrolled: the extent keeps the home top
    ctrl.Relayout();
    EXPECT_EQ(ctrl.MeasureHeight(), t.height) << t.name;
    EXPECT_EQ(ctrl.Height(), t.height) << t.name;
    EXPECT_EQ(ctrl.ScrollExtent(), t.extent) << t.name;
    EXPECT_EQ(resized, 1) << t.name << ": the owner hears of the new height";
    const auto pieces = ctrl.Layout(310);
    ASSERT_FALSE(pieces.empty()) << t.name;
    EXPECT_EQ(pieces[0].kind, DrawPiece::ExpandBox) << t.name;
    EXPECT_EQ(pieces[0].image, t.expandBitmap) << t.name;
  }
}

TEST(DiskLayoutCtrl, ChecksThroughClicksAndSelectAll) {
  // Each step acts on a fresh column of two partitions after the steps before it.
  enum Act { ClickPart0, ClickPart1, ClickDisk, AllOn, AllOff };
  // A whole-disk choice is held in wholeDisk, not in the disk's state: "1:22" has the disk at 1,
  // both partitions showing as checked and no node selected. The partition click after it toggles
  // the second partition off, which leaves the first as a single choice: "3:21" with one selected.
  const struct {
    Act act;
    const char* states;  // disk:partitions
    bool whole;
    int selected;
  } steps[] = {
      {ClickPart0, "3:21", false, 1},  // the only checked partition makes the disk partly checked
      {ClickPart1, "3:22", false, 2},
      {ClickPart0, "3:12", false, 1},
      {ClickDisk, "1:11", false, 0},   // the disk's icon clears everything
      {AllOn, "1:22", true, 0},        // the whole disk: all icons checked, no partition chosen
      {ClickPart1, "3:21", false, 1},  // a partition click ends the whole-disk choice
      {AllOn, "1:22", true, 0},
      {AllOff, "1:11", false, 0},
  };
  Column c(2);
  // Layout fills in the check rectangles that the clicks below aim at; without it no click would
  // hit.
  c.ctrl.Layout(310);
  int expectedNotes = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    switch (s.act) {
      case ClickPart0: ASSERT_TRUE(c.ctrl.OnLButtonUp(c.Part(0).checkRect.left + 1, c.Part(0).checkRect.top + 1)); break;
      case ClickPart1: ASSERT_TRUE(c.ctrl.OnLButtonUp(c.Part(1).checkRect.left + 1, c.Part(1).checkRect.top + 1)); break;
      case ClickDisk: ASSERT_TRUE(c.ctrl.OnLButtonUp(c.diskItem->checkRect.left, c.diskItem->checkRect.top)); break;
      case AllOn: c.ctrl.SelectAll(true); break;
      case AllOff: c.ctrl.SelectAll(false); break;
    }
    // Only clicks raise the expected count. The page relies on this: its selection handler calls
    // SelectAll on other columns and would otherwise be entered again.
    if (s.act != AllOn && s.act != AllOff) ++expectedNotes;
    EXPECT_EQ(c.States(), s.states) << "step " << i;
    EXPECT_EQ(c.ctrl.wholeDisk, s.whole) << "step " << i;
    EXPECT_EQ(c.Selected(), s.selected) << "step " << i;
    EXPECT_EQ(c.notified, expectedNotes) << "step " << i << ": clicks tell the owner, SelectAll does not";
  }
}

TEST(DiskLayoutCtrl, HitTestsFollowTheDrawnCheckIcons) {
  Column c(2);
  EXPECT_FALSE(c.ctrl.OnLButtonUp(80, 20 + 88 + 20)) << "nothing drawn yet, nothing to hit";
  c.ctrl.Layout(310);
  // The rectangles include their left and top edges but not their right and bottom ones. Check
  // icons are 13 pixels square, and the second partition's lies 118 lower than the first's: 125 +
  // 118 = 243.
  EXPECT_EQ(c.diskItem->checkRect, (LayoutRect{39, 37, 52, 50}));
  EXPECT_EQ(c.diskItem->expandRect, (LayoutRect{20, 39, 29, 48}));
  EXPECT_EQ(c.Part(0).checkRect, (LayoutRect{75, 125, 88, 138}));
  EXPECT_EQ(c.Part(1).checkRect, (LayoutRect{75, 243, 88, 256}));
  // The first partition's icon covers x 75 to 87, so 74 and 88 miss while the corners (75,125) and
  // (87,137) hit. A click on the row's text or on the large icon changes nothing.
  const struct {
    int x, y;
    bool hit;
  } clicks[] = {{74, 130, false}, {75, 125, true}, {87, 137, true}, {88, 130, false}, {150, 130, false},
                {200, 40, false}, {80, 250, true}};
  for (const auto& k : clicks) EXPECT_EQ(c.ctrl.OnLButtonUp(k.x, k.y), k.hit) << k.x << "," << k.y;
  // A collapsed disk's partitions take no clicks.
  c.diskItem->expanded = false;
  // No new Layout has run, so the old check rectangle still contains this point; the refusal must
  // come from the disk being collapsed.
  EXPECT_FALSE(c.ctrl.OnLButtonUp(80, 130));
  // The two hits above checked and unchecked this partition, so it starts out unchecked. A click
  // that got through would leave it checked.
  c.ctrl.ClickItem(&c.Part(0));
  EXPECT_EQ(c.Part(0).state, kStateUnchecked);
}

TEST(DiskLayoutCtrl, PiecesOfAPartitionRow) {
  Column c(1);
  // Indices 0 to 5 belong to the disk and 6 to 11 to the partition. The row starts at 108: the
  // large icon takes 48 pixels to 156, the first text 40 to 196 and the second 20 to 216. Both
  // connector lines meet at 132, the middle of the large icon, and the horizontal one ends at 75,
  // where the check icon begins.
  const auto pieces = c.ctrl.Layout(310);
  // Disk: expand box, line, icon, large icon, two texts; partition: two lines, icon, large icon, two texts.
  ASSERT_EQ(pieces.size(), 12u);
  EXPECT_EQ(pieces[6].rect, (LayoutRect{45, 50, 45, 132})) << "down from the disk's connector";
  EXPECT_EQ(pieces[7].rect, (LayoutRect{45, 132, 75, 132}));
  EXPECT_EQ(pieces[8].image, kIconUnchecked);
  EXPECT_EQ(pieces[9].rect, (LayoutRect{98, 108, 146, 156}));
  EXPECT_EQ(pieces[10].rect, (LayoutRect{62, 156, 310, 196}));
  EXPECT_EQ(pieces[11].rect, (LayoutRect{62, 196, 310, 216}));
  EXPECT_EQ(pieces[4].rect, (LayoutRect{120, 20, 290, 68})) << "the disk's name leaves 20 pixels on the right";
  c.ctrl.ClickItem(&c.Part(0));
  // A click changes only the entry's state; the new icon shows up in the pieces of the next
  // Layout.
  EXPECT_EQ(c.ctrl.Layout(310)[8].image, kIconChecked);
}

TEST(DiskLayoutCtrl, TextBreaking) {
  // 7 pixels a character, lines of 14 pixels in font 1.
  const struct {
    const char* name;
    const char16_t* text;
    int width, height;
    // Width / 7 gives the characters to a line and height / 14 the lines. At width 100 a line
    // holds 14, so "Total: 10 MB" (12) fits, the next word does not, and both blanks at the break
    // are dropped. At 56 "ij" plus three dots needs 5 of 8 and is not cut. At 49 "bbbbbbb" plus
    // dots would need 10 of 7, so it loses three letters. Height 5 still yields one line: "one"
    // plus dots needs 6 of 4, and only the dots remain.
    std::vector<std::string> lines;
  } cases[] = {
      {"fits", u"Disk 1", 70, 14, {"Disk 1"}},
      {"exactly fits", u"ABCDEFGHIJ", 70, 14, {"ABCDEFGHIJ"}},
      {"breaks at blanks", u"Total: 10 MB  Used: 1 MB", 100, 60, {"Total: 10 MB", "Used: 1 MB"}},
      // 70 / 7 - 4 = 6 characters and "...", and no further lines.
      {"a long single word is cut", u"VERYLONGVOLUMELABEL and more", 70, 60, {"VERYLO..."}},
      // Four lines made, two fit: 5 + 3 characters do not fit in 49 pixels, so
      // the last kept line loses three before its "...".
      {"more lines than fit", u"one two three four five", 49, 28, {"one two", "th..."}},
      {"dots added without cutting", u"abcdefgh ij klmnopqr", 56, 28, {"abcdefgh", "ij..."}},
      {"the last kept line is shortened when its dots would not fit", u"aaaaaaa bbbbbbb ccccccc", 49, 28,
       {"aaaaaaa", "bbbb..."}},
      {"at least one line", u"one two three", 28, 5, {"..."}},
  };
  SevenPixelMeasurer measurer;
  CDiskLayoutCtrl ctrl(&measurer);
  for (const auto& t : cases) {
    std::vector<std::string> got;
    for (const auto& l : ctrl.WrapText(t.text, t.width, t.height, 1)) got.push_back(U8(l));
    EXPECT_EQ(got, t.lines) << t.name;
  }
}

TEST(DiskLayoutCtrl, DeleteItemRemovesEntriesAndTheirChoices) {
  Column c(2);
  int redraws = 0;
  c.ctrl.onInvalidate = [&] { ++redraws; };
  // Selected first, so that the count of 0 after the deletion shows that the choice went with its
  // entry.
  c.ctrl.SelectNode(c.nodes[0].get(), true);
  EXPECT_EQ(c.Selected(), 1);
  c.ctrl.DeleteItem(&c.Part(0), true);
  EXPECT_EQ(c.Selected(), 0);
  EXPECT_EQ(c.diskItem->children.size(), 1u);
  // The node itself is still owned by the fixture, so the lookup is valid and fails only because
  // no entry refers to it.
  EXPECT_FALSE(c.ctrl.SelectNode(c.nodes[0].get(), true)) << "its entry is gone";
  // Taken after the first deletion, which may ask for a redraw as its second argument is true;
  // only the deletion with false must leave the count alone.
  const int before = redraws;
  // Deleting the root empties it but keeps the root itself usable. The disk's entry goes with the
  // rest, so c.diskItem must not be used from here on. What remains of the height is the top
  // margin alone.
  c.ctrl.DeleteItem(&c.ctrl.Root(), false);
  EXPECT_FALSE(c.ctrl.Root().HasChildren());
  EXPECT_EQ(redraws, before) << "no redraw asked";
  EXPECT_EQ(c.ctrl.MeasureHeight(), kLayoutTop);
}

}  // namespace
}  // namespace vaultdesk::backup
