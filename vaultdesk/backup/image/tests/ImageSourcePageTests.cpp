// The image source page's columns, headers and choices over a listing the
// test gives, and the sources of an image job being changed.
#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/backup/image/ImageStrings.h"
#include "vaultdesk/backup/image/WhatToBackupImgPage.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/LocationNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaultdesk::backup {
namespace {

// Calls the image source page's handlers directly and reads back what it built. The listing comes
// from a callback that hands over the fixture's own records, so a test edits the listing and scans
// again to play a machine whose disks have changed. Choices go in as clicks on column items, as
// selection calls or as the sources of a loaded job, and come out through the page's lists of
// selected volumes and disks. The page is also a view of the document, through which it reaches
// the loaded job and the destination page.
std::string PageText(const CString& s) { return platform::ToUtf8(s.GetString()); }

// Ignores the page's navigation calls; the tests use this host only for the wizard mode they set
// on it.
class TestHost : public IBackupPageHost {
 public:
  void GoToStep(int) override {}
  void ShowSourceTypePage() override {}
  void ShowShadowSourcePage() override {}
  void ShowFilterPage() override {}
  void ReloadFromDocument() override {}
  CString GetVolumeFileSystem(const CString&) override { return {}; }
};

class CountingWhereToView : public CBackupWhereToView {
 public:
  // The view is a local of a test body and dies before the fixture's document, so it must leave
  // the document's views itself.
  ~CountingWhereToView() override {
    if (GetDocument()) GetDocument()->RemoveView(this);
  }
  int GetDestinationType() override { return 0; }
  void GetChosenDestinations(std::vector<CLocationNode*>&) override {}
  void LoadFromDocument() override { ++loads; }
  int loads = 0;
};

// The number goes into both the name and the path; u"2" is what the tests expect back as disk
// number 2.
DiskRecord Disk(const char16_t* number, std::vector<const char16_t*> drives) {
  DiskRecord d;
  d.name.Format(u"Disk %s", number);
  d.path = number;
  d.info = u"summary";
  for (const char16_t* drive : drives) {
    VolumeRecord v;
    v.name.Format(u"VOL(%s)  FAT", drive);
    v.path = drive;
    v.info = u"Total: 1 MB  Used: 0 bytes";
    d.volumes.push_back(v);
  }
  return d;
}

// Physical disks 0 and 2 (disk 1 held a removable drive), and R:.
DiskListing ThreeColumns() {
  DiskListing l;
  l.disks = {Disk(u"0", {u"C:", u"D:"}), Disk(u"2", {u"E:"})};
  // This path keeps its backslash, unlike the fixed volumes, and the page is expected to report it
  // unchanged. The empty number goes with a column whose disk number is -1.
  l.removable = Disk(u"", {u"R:\\"});
  return l;
}

class ImageSourcePageTest : public ::testing::Test {
 protected:
  // The callback copies the listing at the time of each scan, so a later edit shows only after the
  // page scans again.
  ImageSourcePageTest() : page({&doc, &host, nullptr, ""}, [this] { return listing; }) {
    listing = ThreeColumns();
    doc.AddView(&page);
    page.onChanged = [this] { ++changes; };
  }
  std::vector<std::string> Volumes() {
    std::vector<CLocationNode*> nodes;
    page.GetSelectedVolumes(nodes);
    std::vector<std::string> out;
    for (auto* n : nodes) out.push_back(PageText(n->GetPath()));
    return out;
  }
  std::vector<int> Disks() {
    std::vector<int> out = {99};  // replaced, not appended to
    page.GetSelectedDisks(out);
    return out;
  }
  CDiskLayoutCtrl& Col(int i) { return *page.Columns()[static_cast<std::size_t>(i)]; }
  // The root's single child is the disk and that item's children are its volumes: ClickVolume(0,
  // 1) clicks D:.
  void ClickVolume(int column, int index) {
    Col(column).ClickItem(Col(column).Root().children[0]->children[static_cast<std::size_t>(index)].get());
  }

  // The document and host are declared before the page, which is given their addresses, so they
  // are built first and destroyed after it.
  CTarvik32Doc doc;
  TestHost host;
  DiskListing listing;
  CWhatToBackupImgPage page;
  int changes = 0;
};

TEST_F(ImageSourcePageTest, ColumnsAndHeadersSitSideBySide) {
  EXPECT_EQ(doc.GetWhatToBackupImgView(), &page) << "the document finds the page by its class";
  int rebuilt = 0;
  page.onRebuilt = [&] { ++rebuilt; };
  // Set before the page is built; the map height checked below is 500 + 1.
  page.SetClientHeight(500);
  page.OnInitDialog();
  EXPECT_EQ(rebuilt, 1);
  ASSERT_EQ(page.Columns().size(), 3u);
  const struct {
    int left, disk;
    bool removable, grey;
    std::size_t volumes;
  } columns[] = {{0, 0, false, false, 2}, {310, 2, false, false, 1}, {620, -1, true, false, 1}};
  // Columns are 310 wide, so their left edges are 0, 310 and 620 and the content ends at 930.
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    const auto& c = *page.Columns()[i];
    EXPECT_EQ(c.Left(), columns[i].left) << i;
    EXPECT_EQ(c.Top(), 66) << i;
    EXPECT_EQ(c.diskNumber, columns[i].disk) << i;
    EXPECT_EQ(c.removable, columns[i].removable) << i;
    EXPECT_EQ(c.greyText, columns[i].grey) << i;
    ASSERT_EQ(c.Root().children.size(), 1u) << i;
    EXPECT_EQ(c.Root().children[0]->children.size(), columns[i].volumes) << i;
  }
  EXPECT_EQ(page.ContentWidth(), 930);
  EXPECT_EQ(page.MapHeight(), 501) << "the tallest column, at least the client height + 1";
  ASSERT_EQ(page.Headers().size(), 2u);
  EXPECT_EQ(PageText(page.Headers()[0].text), PageText(ImageString(kIdsHardDisksHeader)));
  EXPECT_EQ(page.Headers()[0].rect, (LayoutRect{20, 40, 280, 65}));
  EXPECT_EQ(PageText(page.Headers()[1].text), PageText(ImageString(kIdsRemovableHeader)));
  // The second title starts at the removable column's left edge, past both hard disk columns, and
  // is 260 wide like the first.
  EXPECT_EQ(page.Headers()[1].rect, (LayoutRect{620, 40, 880, 65}));

  // No removable drive: the column is still there, grey.
  listing.removable = DiskRecord{};
  // The message travels in the record's info and appears as the second text of the column's only
  // item.
  listing.removable.info = ImageString(kIdsNoRemovable);
  page.Refresh();
  ASSERT_EQ(page.Columns().size(), 3u);
  EXPECT_TRUE(Col(2).greyText);
  EXPECT_EQ(PageText(Col(2).Root().children[0]->text2), "No removable drive");
}

TEST_F(ImageSourcePageTest, WithNoHardDiskTheTitlesStayApartAndAWiderPageWidensTheColumns) {
  // A machine whose only disk holds removable drives: the removable
  // drives' title and column after the hard disks' title, not over it.
  listing.disks.clear();
  page.SetClientHeight(500);
  page.OnInitDialog();
  ASSERT_EQ(page.Headers().size(), 2u);
  ASSERT_EQ(page.Columns().size(), 1u);
  const LayoutRect disks = page.Headers()[0].rect, removable = page.Headers()[1].rect;
  EXPECT_LE(disks.right, removable.left) << "the two titles meet";
  EXPECT_EQ(Col(0).Left(), removable.left);

  // Room beyond the columns' own width is shared among them; the titles
  // follow their columns; a page narrower than the columns changes nothing.
  listing = ThreeColumns();
  page.Refresh();
  // 1230 / 3 gives 410 a column; 600 is less than 930, so 310 stays. The last size checks that
  // widened columns shrink back to 310.
  const struct {
    int width;
    int columnWidth;
    std::vector<int> lefts;
  } sizes[] = {{600, 310, {0, 310, 620}}, {1230, 410, {0, 410, 820}}, {930, 310, {0, 310, 620}}};
  for (const auto& size : sizes) {
    page.SetClientSize(size.width, 700);
    EXPECT_EQ(page.ColumnWidth(), size.columnWidth) << size.width;
    for (size_t i = 0; i < size.lefts.size(); ++i) EXPECT_EQ(Col(static_cast<int>(i)).Left(), size.lefts[i]) << size.width;
    EXPECT_EQ(page.Headers()[1].rect.left, size.lefts.back()) << size.width;
    EXPECT_EQ(page.ContentWidth(), 3 * size.columnWidth) << size.width;
    EXPECT_EQ(page.MapHeight(), 701) << "the new client height + 1";
  }
}

TEST_F(ImageSourcePageTest, WholeDisksAndVolumesExcludeEachOtherAcrossColumns) {
  page.OnInitDialog();
  ClickVolume(0, 1);
  ClickVolume(1, 0);
  ClickVolume(2, 0);
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"D:", "E:", "R:\\"})) << "in column order";
  EXPECT_TRUE(Disks().empty());

  // The whole of physical disk 2: every other column is cleared.
  Col(1).SelectAll(true);
  // Reporting the change is what lets the page clear the other columns, so it follows SelectAll.
  page.OnSelectionChanged(Col(1));
  // The answer is the physical disk number 2, not the column index 1.
  EXPECT_EQ(Disks(), std::vector<int>{2});
  EXPECT_TRUE(Volumes().empty());
  EXPECT_EQ(Col(0).Root().children[0]->children[1]->state, kStateUnchecked);

  // A volume of another column ends the whole-disk choice.
  ClickVolume(0, 0);
  EXPECT_TRUE(Disks().empty());
  EXPECT_FALSE(Col(1).wholeDisk);
  // E: does not come back when its column loses the whole-disk choice.
  EXPECT_EQ(Volumes(), std::vector<std::string>{"C:"});

  // The removable column is never a whole disk.
  Col(2).SelectAll(true);
  page.OnSelectionChanged(Col(2));
  EXPECT_TRUE(Disks().empty());
  // The earlier choice of C: survives, and R: is not added to it.
  EXPECT_EQ(Volumes(), std::vector<std::string>{"C:"});

  // Selecting by path adds to the choice instead of replacing it.
  EXPECT_TRUE(page.SelectVolumeByPath(u"E:"));
  EXPECT_EQ(Volumes(), (std::vector<std::string>{"C:", "E:"}));
  EXPECT_FALSE(page.SelectVolumeByPath(u"e:")) << "paths compare with case";
  EXPECT_FALSE(page.SelectVolumeByPath(u"Q:"));
  EXPECT_GT(changes, 0);
}

TEST_F(ImageSourcePageTest, ChangingAnImageJobChecksItsSources) {
  // In this mode Reload takes its choice from the loaded job.
  host.wizardMode = kModeChangeImage;
  const struct {
    const char* name;
    int disk;
    std::vector<const char16_t*> sources;
    std::vector<int> disks;
    std::vector<std::string> volumes;
    // An index into the columns, or -1 for none: physical disk 2 stands in column 1.
    int wholeColumn;
  } cases[] = {
      {"whole disk 2", 2, {}, {2}, {}, 1},
      {"a disk no longer there", 7, {}, {}, {}, -1},
      {"volumes, trailing backslash dropped", -1, {u"E:\\", u"C:"}, {}, {"C:", "E:"}, -1},
      {"a volume no longer there", -1, {u"Q:\\"}, {}, {}, -1},
  };
  for (const auto& t : cases) {
    CLoadedJobItems& loaded = *doc.GetLoadedJobItems();
    // Both kinds of source are set in every round, because the same document and page serve all
    // the cases.
    loaded.m_imageSourceDiskNumber = t.disk;
    LocationItemList sources;
    for (const char16_t* s : t.sources) sources.push_back(std::make_unique<CLocationNode>(CLocationNode::kKindLocalDrive, s, s));
    loaded.SetImageSources(std::move(sources));
    page.Reload();
    EXPECT_EQ(Disks(), t.disks) << t.name;
    // Volumes come in column order, so a job naming E: then C: yields C:, E:. For a whole disk the
    // list is empty although its volume icons are checked.
    EXPECT_EQ(Volumes(), t.volumes) << t.name;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Col(i).wholeDisk, i == t.wholeColumn) << t.name << " column " << i;
    if (t.wholeColumn >= 0) {
      for (const auto& part : Col(t.wholeColumn).Root().children[0]->children)
        EXPECT_EQ(part->state, kStateChecked) << t.name << ": every volume icon checked";
    }
  }
  // A new job preselects nothing.
  host.wizardMode = kModeNewImage;
  // Disk 0 is in the listing, so only the mode can keep it from being chosen.
  doc.GetLoadedJobItems()->m_imageSourceDiskNumber = 0;
  page.Reload();
  EXPECT_TRUE(Disks().empty());
}

TEST_F(ImageSourcePageTest, RefreshCommandScansAgainWithoutPreselection) {
  CountingWhereToView where;
  doc.AddView(&where);
  host.wizardMode = kModeChangeImage;
  doc.GetLoadedJobItems()->m_imageSourceDiskNumber = 0;
  page.OnInitDialog();
  EXPECT_EQ(Disks(), std::vector<int>{0});
  doc.m_imageType = 1;
  // Drops disk 2 but keeps disk 0, which the job still names; the empty choice below therefore
  // comes from the refresh, not from a missing disk.
  listing.disks.pop_back();
  page.OnRefreshCommand();
  EXPECT_EQ(doc.m_imageType, 0u) << "back to a drive image";
  // Exactly one load: building the page has not reloaded the destination page.
  EXPECT_EQ(where.loads, 1) << "the destination page shows the emergency box cleared";
  EXPECT_EQ(page.Columns().size(), 2u) << "scanned again";
  EXPECT_TRUE(Disks().empty());
  EXPECT_TRUE(Volumes().empty());
}

}  // namespace
}  // namespace vaultdesk::backup
