// The destination trees over a drive table of temporary folders: choosing
// one item per drive in order, moving rows, sizes against df, simulated
// optical drives and media, and the selectors that put stored paths back.
#include "vaultdesk/locations/tests/LocationTestSupport.h"
#include "platform/paths/ShownPaths.h"
#include "vaultdesk/locations/DestSelection.h"
#include "vaultdesk/locations/DestTreeModel.h"
#include "vaultdesk/locations/DestinationDrives.h"
#include "vaultdesk/locations/LocationTree.h"
#include "vaultdesk/locations/PathSelectors.h"
#include "platform/registry/Registry.h"

#include "platform/files/FileAttributes.h"
#include "platform/files/FileSystem.h"
#include "platform/optical/Drive.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using locations_test::U8;

// Looks at the direct children alone, so the parent must be non-null and already listed; a folder
// two levels down gives null. Letter case is ignored, so u"d:" also finds an item stored as "D:",
// and the first match wins. The pointer is borrowed: the parent keeps the node.
CLocationNode* ChildByPath(CLocationNode* parent, const char16_t* path) {
  for (const auto& c : parent->Children())
    if (platform::EqualsNoCase(c->GetPath().str(), path)) return c.get();
  return nullptr;
}

// Hears every changed mark, as a tree view would.
struct RecordingObserver : ICheckTreeObserver {
  // Borrowed node pointers with the state each was given, in the order they were reported; they
  // may be followed only while the tree that owns the nodes lives.
  std::vector<std::pair<CLocationNode*, int>> changes;
  void OnCheckStateChanged(CLocationNode* node, int state) override { changes.emplace_back(node, state); }
};

// Joins column 0 and column 1 of each chosen item with one space, in list order, so a comparison
// covers the numbering, the order and the path text at once.
std::vector<std::string> Rows(const CDestSelection& selection) {
  std::vector<std::string> rows;
  for (int i = 0; i < static_cast<int>(selection.GetChosen().size()); ++i)
    rows.push_back(U8(selection.RowText(i, 0)) + " " + U8(selection.RowText(i, 1)));
  return rows;
}

// The rows as a person reads them: "Target <n> " and the stored path shown
// as the Linux path it names.
std::vector<std::string> Shown(const std::vector<std::string>& stored) {
  // Lets the tests write expected rows with stored paths and still match RowText, which gives the
  // Linux path when the drive has a folder.
  std::vector<std::string> rows;
  for (const std::string& row : stored) {
    // Finds the second space, which ends the "Target <n> " part. In "Target 1 G:\Stick folder" the
    // first space is at 6 and the search from 7 gives 8, so the prefix is the first 9 characters
    // and the space inside the folder name stays in the path.
    const std::size_t at = row.find(' ', row.find(' ') + 1);
    rows.push_back(row.substr(0, at + 1) + U8(platform::ShownPath(platform::FromUtf8(row.substr(at + 1)))));
  }
  return rows;
}

// Gives each test the same drive table: C, D and E fixed, F and G removable, O optical. C is left
// empty while D and E hold folders, and the counts and expand buttons the tests expect rest on
// that layout, so a folder added here can change several tests.
class DestinationTreeTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* dir : {"c", "d/Data", "d/Backup/Old", "e/Copies", "g/Stick folder", "opt"})
      fs::create_directories(Root().Under(dir));
    // F names a folder that is not created above, which is how the tests get a removable drive
    // that has to be skipped. O has no folder of its own, only the place where the simulated drive
    // keeps its state.
    Root().WritePlatformIni("[drives]\nC=c\nD=d\nE=e\nF=missing;removable\nG=g;removable\n"
                            "O=;optical=opt/o\n");
    // The local tree lists fixed drives, so on a temporary folder of another type the expected
    // counts would not hold. A skip in SetUp keeps the test body from running.
    if (platform::GetDriveTypeW(u"C:\\") != DRIVE_FIXED) GTEST_SKIP() << "the temporary folder is no fixed disk here";
  }
};

// Checks items on several drives and compares the whole list after each step: a second choice on a
// drive replaces the first, a new drive goes to the end, and the rows are numbered afresh after a
// move or a removal.
TEST_F(DestinationTreeTest, OneChosenItemPerDriveInTheOrderTheyWereChecked) {
  CDestSelection selection;
  RecordingObserver observer;
  selection.SetObserver(&observer);
  int listChanges = 0;
  selection.SetListChanged([&] { ++listChanges; });
  CDestTreeModel model(CDestTreeModel::Kind::kLocal, selection);
  model.Populate();
  CLocationNode* computer = selection.GetRoot();
  ASSERT_EQ(computer->GetKind(), CLocationNode::kKindComputer);
  // The computer by its host name, a drive by the name of the folder it
  // maps to.
  char host[256] = {};
  // The last byte of the zeroed buffer is kept back, so the name ends in a zero even if
  // gethostname cuts it short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(U8(computer->Name()), host);
  ASSERT_EQ(computer->GetChildCount(), 3) << "C, D and E are fixed; F and G are removable";
  EXPECT_EQ(U8(computer->GetChild(1)->Name()), "d");
  EXPECT_FALSE(model.ToggleItem(computer)) << "the computer item takes no mark";

  CLocationNode* d = ChildByPath(computer, u"d:");
  CLocationNode* e = ChildByPath(computer, u"e:");
  CLocationNode* c = ChildByPath(computer, u"c:");
  ASSERT_TRUE(d && e && c);
  EXPECT_TRUE(model.HasChildren(d));
  EXPECT_FALSE(model.HasChildren(c)) << "an empty drive shows no expand button";
  // Folders become nodes only when their parent is expanded, so both drives are opened before
  // Data, Backup and Copies are looked up. HasChildren, by contrast, was asked above while the
  // drives were still closed.
  ASSERT_EQ(model.Expand(d), 0);
  ASSERT_EQ(model.Expand(e), 0);
  CLocationNode* data = ChildByPath(d, u"d:\\Data");
  CLocationNode* backup = ChildByPath(d, u"d:\\Backup");
  CLocationNode* copies = ChildByPath(e, u"e:\\Copies");
  ASSERT_TRUE(data && backup && copies);
  // Data is an empty folder and Backup holds Old, so the two differ in their expand button before
  // either has been opened.
  EXPECT_FALSE(model.HasChildren(data));
  EXPECT_TRUE(model.HasChildren(backup));

  ASSERT_TRUE(model.ToggleItem(data));
  EXPECT_EQ(d->GetCheckState(), CLocationNode::kPartlyChecked);
  // Backup lies on D like Data, so it takes over that drive's one place in the list; Copies, on E,
  // then becomes the second row.
  ASSERT_TRUE(model.ToggleItem(backup));
  EXPECT_EQ(data->GetCheckState(), CLocationNode::kUnchecked) << "one chosen item per drive";
  ASSERT_TRUE(model.ToggleItem(copies));
  EXPECT_EQ(Rows(selection), Shown({"Target 1 D:\\Backup", "Target 2 E:\\Copies"}));
  EXPECT_GT(listChanges, 0);
  EXPECT_FALSE(observer.changes.empty());

  // Row indexes count from 0 although the text counts from 1: moving index 1 up turns "Target 2"
  // into "Target 1". A move returns 0 when done and -1 at either end or for an index outside the
  // list, here 2 with two rows.
  EXPECT_EQ(selection.MoveUp(1), 0);
  EXPECT_EQ(Rows(selection), Shown({"Target 1 E:\\Copies", "Target 2 D:\\Backup"}));
  EXPECT_EQ(selection.MoveUp(0), -1) << "the first row cannot go up";
  EXPECT_EQ(selection.MoveDown(1), -1) << "the last row cannot go down";
  EXPECT_EQ(selection.MoveUp(2), -1);
  EXPECT_EQ(U8(selection.RowText(2, 0)), "") << "a row outside the list has no text";

  ASSERT_TRUE(model.ToggleItem(copies));  // unchecked: gone, the rest renumbered
  EXPECT_EQ(Rows(selection), Shown({"Target 1 D:\\Backup"}));
  EXPECT_EQ(e->GetCheckState(), CLocationNode::kUnchecked);
  ASSERT_TRUE(model.ToggleItem(copies));  // checked again: at the end
  // C stands first in the tree but is checked last, so it becomes Target 3: the order of the
  // clicks decides, not the order of the drives.
  ASSERT_TRUE(model.ToggleItem(c));
  EXPECT_EQ(Rows(selection), Shown({"Target 1 D:\\Backup", "Target 2 E:\\Copies", "Target 3 C:"}));
  // The drives have folders here: each row names its Linux path.
  for (int row = 0; row < 3; ++row) {
    const std::string shown = U8(selection.RowText(row, 1));
    EXPECT_TRUE(!shown.empty() && shown[0] == '/' && shown.find(":\\") == std::string::npos) << shown;
  }
  // A click on a partly checked drive clears it and does not choose the drive itself. Backup loses
  // its mark, D leaves the list, and E and C move up from 2 and 3 to 1 and 2.
  ASSERT_TRUE(model.ToggleItem(d));  // a partly checked drive: everything on it goes
  EXPECT_EQ(backup->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(Rows(selection), Shown({"Target 1 E:\\Copies", "Target 2 C:"}));
}

// The local tree lists the user's home folder first, at the path it has
// inside its drive: a click on either showing marks the drive's folder,
// the chosen list holds it once, and the home folder's items show the
// marks of their twins, through fixed clicks and seeded random ones.
TEST_F(DestinationTreeTest, TheHomeFolderIsOneSelectionAtTheTopAndInsideItsDrive) {
  for (const char* dir : {"d/Users/ann/Docs/inner", "d/Users/ann/Music"}) fs::create_directories(Root().Under(dir));
  // HOME has to point into drive D before Populate runs, for the Home item is among the children
  // as soon as the tree is filled.
  keepline::testing::ScopedEnvVar home("HOME", Root().Under("d/Users/ann").c_str());
  CDestSelection selection;
  CDestTreeModel model(CDestTreeModel::Kind::kLocal, selection);
  model.Populate();
  CLocationNode* computer = selection.GetRoot();
  ASSERT_EQ(computer->GetChildCount(), 4) << "Home, then C, D and E";
  CLocationNode* place = computer->GetChild(0);
  EXPECT_EQ(U8(place->Name()), "Home");
  // The folder d/Users/ann lies under the folder mapped as D, so the Home item carries the drive
  // path D:\Users\ann and can be matched with the same folder inside the drive.
  EXPECT_TRUE(platform::EqualsNoCase(place->GetPath().str(), u"D:\\Users\\ann")) << U8(place->GetPath());
  CLocationNode* d = ChildByPath(computer, u"d:");
  ASSERT_TRUE(d);
  EXPECT_TRUE(model.HasChildren(place));
  EXPECT_TRUE(model.GetProperties(place).known) << "the home folder's drive's sizes";

  // The same folder in the drive, listed as a person opens it.
  const auto inDrive = [&](std::vector<const char16_t*> names) {
    // Expands each level before looking for the next name, since a folder not yet listed has no
    // node. The path grows with the names: "d:", then "d:\Users", then "d:\Users\ann". An empty
    // list of names gives the drive itself.
    CLocationNode* at = d;
    std::u16string path = at->GetPath().str();
    for (const char16_t* name : names) {
      model.Expand(at);
      path += u"\\";
      path += name;
      at = at ? ChildByPath(at, path.c_str()) : nullptr;
    }
    return at;
  };
  // The same walk from the Home item, building each child's path from the path of the node reached
  // so far. With no names it returns the Home item, which the random clicks below use.
  const auto inHome = [&](std::vector<const char16_t*> names) {
    CLocationNode* at = place;
    for (const char16_t* name : names) {
      model.Expand(at);
      at = at ? ChildByPath(at, (at->GetPath() + u"\\" + name).GetString()) : nullptr;
    }
    return at;
  };

  ASSERT_TRUE(model.ToggleItem(place));
  // Drive D had not been opened by the test before the click on Home, so the twin is looked up
  // afterwards and must already carry the mark.
  CLocationNode* ann = inDrive({u"Users", u"ann"});
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->GetCheckState(), CLocationNode::kChecked) << "the home folder's click marks the drive's folder";
  EXPECT_EQ(place->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(d->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(Rows(selection), Shown({"Target 1 D:\\Users\\ann"})) << "chosen once";

  // A folder of the home folder: the drive's one is chosen, one per drive.
  ASSERT_TRUE(model.ToggleItem(inHome({u"Docs"})));
  EXPECT_EQ(inDrive({u"Users", u"ann", u"Docs"})->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(ann->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(place->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(inHome({u"Docs"})->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(Rows(selection), Shown({"Target 1 D:\\Users\\ann\\Docs"}));
  // Clicked inside the drive: the home folder's showing follows.
  ASSERT_TRUE(model.ToggleItem(inDrive({u"Users", u"ann", u"Music"})));
  EXPECT_EQ(inHome({u"Music"})->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(inHome({u"Docs"})->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(Rows(selection), Shown({"Target 1 D:\\Users\\ann\\Music"}));
  // Listed later under the home folder: with its twin's mark.
  ASSERT_TRUE(model.ToggleItem(inDrive({u"Users", u"ann", u"Docs", u"inner"})));
  EXPECT_EQ(inHome({u"Docs", u"inner"})->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(inHome({u"Docs"})->GetCheckState(), CLocationNode::kPartlyChecked);
  // The second click on the one chosen folder, made this time through Home, unchecks it. With
  // nothing left on D, the partly checked state has to go from the drive and from Home alike.
  ASSERT_TRUE(model.ToggleItem(inHome({u"Docs", u"inner"})));
  EXPECT_EQ(d->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(place->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_TRUE(Rows(selection).empty());

  // Random clicks on both showings and other drives: every listed item of
  // the home folder shows its twin's mark, and nothing is chosen twice.
  const std::vector<std::vector<const char16_t*>> folders = {
      {}, {u"Docs"}, {u"Docs", u"inner"}, {u"Music"}};
  // Fixed seeds make a failing run repeatable, and the trace names the seed. The selection is not
  // emptied between seeds, so each one goes on from the marks the last one left, 150 clicks in
  // all.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int click = 0; click < 25; ++click) {
      const auto& names = folders[random() % folders.size()];
      std::vector<const char16_t*> full = {u"Users", u"ann"};
      full.insert(full.end(), names.begin(), names.end());
      CLocationNode* target = random() % 2 ? inHome(names) : inDrive(full);
      // About one click in five goes to a whole drive instead, D or E. This brings in the cases
      // where a drive is chosen above the home folder or a partly checked drive is cleared.
      if (random() % 5 == 0) target = ChildByPath(computer, random() % 2 ? u"d:" : u"e:");
      ASSERT_TRUE(target);
      ASSERT_TRUE(model.ToggleItem(target));
      for (const auto& folder : folders) {
        std::vector<const char16_t*> twin = {u"Users", u"ann"};
        twin.insert(twin.end(), folder.begin(), folder.end());
        // Compares all four pairs after every click, not just the clicked one, because a choice on
        // D also changes the marks of the folder it replaces and of the folders above.
        EXPECT_EQ(inHome(folder)->GetCheckState(), inDrive(twin)->GetCheckState()) << click;
      }
      const std::vector<std::string> rows = Rows(selection);
      // Clicks reach only D, which holds the home folder, and E, so one item per drive allows at
      // most two rows. The name check then shows that the chosen node is the drive's folder and
      // not the Home item.
      EXPECT_LE(rows.size(), 2u) << "one per drive";
      for (CLocationNode* chosen : selection.GetChosen()) EXPECT_NE(U8(chosen->Name()), "Home");
    }
  }
}

// Links to folders on a destination drive (to their own folder, to the
// folder above, out of the drive) and, as root, a proc file system mounted
// there: each shows and may be chosen, none shows an expander or lists
// anything, so no opening leaves the drive or goes round a loop.
TEST_F(DestinationTreeTest, LinksAndPseudoFileSystemsShowButAreNeverListedThrough) {
  const std::string d = Root().Under("d");
  fs::create_directory_symlink(".", d + "/again");
  fs::create_directory_symlink("..", d + "/Backup/up");
  fs::create_directory_symlink("/", d + "/machine");
  // Without root the mount does not happen and the mounted flag stays false. The link checks below
  // run either way; only the part after the skip needs the mount.
  const keepline::testing::ScopedProcMount kernel{d + "/kernel"};
  CDestSelection selection;
  CDestTreeModel model(CDestTreeModel::Kind::kLocal, selection);
  model.Populate();
  CLocationNode* drive = ChildByPath(selection.GetRoot(), u"d:");
  ASSERT_TRUE(drive);
  ASSERT_EQ(model.Expand(drive), 0);
  ASSERT_EQ(model.Expand(ChildByPath(drive, u"d:\\Backup")), 0);
  for (const char16_t* path : {u"d:\\again", u"d:\\machine", u"d:\\Backup\\up"}) {
    // Two of the links lie directly on the drive and "up" lies in Backup. The first lookup covers
    // direct children only, so a null result is followed by a second look one level down.
    CLocationNode* link = ChildByPath(drive, path);
    if (!link) link = ChildByPath(ChildByPath(drive, u"d:\\Backup"), path);
    ASSERT_TRUE(link) << U8(path);
    EXPECT_TRUE(CLocationTree::IsLink(link)) << U8(path);
    EXPECT_FALSE(model.HasChildren(link)) << U8(path) << " shows no expander";
    // Expand is called although no expander is shown, and its result is left aside: what counts is
    // that the link still has no children, even when something opens it without asking HasChildren
    // first.
    model.Expand(link);
    EXPECT_EQ(link->GetChildCount(), 0) << U8(path) << " is never listed through";
  }
  CLocationNode* again = ChildByPath(drive, u"d:\\again");
  EXPECT_TRUE(model.ToggleItem(again)) << "a link may be chosen";
  EXPECT_TRUE(model.HasChildren(ChildByPath(drive, u"d:\\Backup")));
  if (!kernel.mounted) GTEST_SKIP() << "a proc file system of its own needs root";
  CLocationNode* pseudo = ChildByPath(drive, u"d:\\kernel");
  ASSERT_TRUE(pseudo);
  EXPECT_FALSE(model.HasChildren(pseudo));
  model.Expand(pseudo);
  EXPECT_EQ(pseudo->GetChildCount(), 0) << "the kernel's entries are not listed";
}

// Compares the tree's figures with those of df for the same folder, then checks the percentage
// function by itself with values no real disk would give.
TEST_F(DestinationTreeTest, PropertiesGiveTheSizesDfGives) {
  CDestSelection selection;
  CDestTreeModel model(CDestTreeModel::Kind::kLocal, selection);
  model.Populate();
  CLocationNode* d = ChildByPath(selection.GetRoot(), u"d:");
  ASSERT_TRUE(d);
  // Other programs write to the same disk: df is read between two looks of
  // ours that agree, so that all three saw the same free space.
  DriveProperties p;
  unsigned long long size = 0, avail = 0;
  // Reads our values, then df, then our values again, and stops once both of ours agree. If the
  // disk stays busy through all 20 rounds, the last readings are compared as they are.
  for (int attempt = 0; attempt < 20; ++attempt) {
    p = model.GetProperties(d);
    ASSERT_TRUE(p.known);
    const auto df = keepline::testing::RunProgram({"df", "-B1", "--output=size,avail", Root().Under("d")});
    ASSERT_EQ(df.exitCode, 0) << df.output;
    std::istringstream in(df.output);
    // The df output has two column titles before the numbers; they are read into strings of their
    // own so that size and avail take the second line.
    std::string header1, header2;
    in >> header1 >> header2 >> size >> avail;
    if (model.GetProperties(d).values == p.values) break;
  }
  EXPECT_EQ(U8(p.captions[0]), "Capacity");
  EXPECT_EQ(U8(p.values[0]), U8(vaultdesk::FormatSizeString(size)));
  EXPECT_EQ(U8(p.values[3]), U8(vaultdesk::FormatSizeString(avail)));
  EXPECT_EQ(p.usage, UsagePercent(avail, size));
  EXPECT_TRUE(model.GetProperties(selection.GetRoot()).thisComputer);

  struct Usage {
    std::uint64_t free, total;
    int percent;
  };
  // A total of 0 gives 0 instead of a division by zero, and 1 of 3 gives 33, cut and not rounded.
  // The last pair guards against overflow: the largest 64-bit number times 100 wraps round, and
  // dividing that by the total would give 0 instead of 100.
  for (const Usage& u : {Usage{0, 0, 0}, Usage{5, 0, 0}, Usage{1, 3, 33}, Usage{10, 10, 100}, Usage{~0ull, ~0ull, 100}})
    EXPECT_EQ(UsagePercent(u.free, u.total), u.percent) << u.free << "/" << u.total;
}

// Fills the optical tree from a simulated drive holding a blank disc and from the drive table. The
// fixed drives C, D and E must stay out, the disc's details come from the probe, and just the
// removable disk can be opened into folders.
TEST_F(DestinationTreeTest, OpticalMediaAndRemovableDrives) {
  // The simulated drive and the CDriveEx below share one folder: the first sets the state up, the
  // second reads it as a real drive would be read. The disc has to be created before it can be
  // inserted by its name.
  platform::SimulatedDrive sim(Root().Under("opt/o"));
  ASSERT_EQ(sim.Create(), platform::kOptOk);
  ASSERT_EQ(sim.CreateDisc("blank", platform::MediumKind::DvdMinusR, 2295104), platform::kOptOk);
  ASSERT_EQ(sim.InsertDisc("blank"), platform::kOptOk);
  platform::CDriveEx drive(u'O', Root().Under("opt/o"));

  CDestSelection selection;
  CDestTreeModel model(CDestTreeModel::Kind::kOptical, selection);
  OpticalProbe quick;
  // One millisecond between tries, so that a retry would not slow the test.
  quick.retryInterval = std::chrono::milliseconds(1);
  model.Populate({&drive}, quick);
  CLocationNode* computer = selection.GetRoot();
  ASSERT_EQ(computer->GetChildCount(), 2) << "the optical drive, then G (F's folder is missing and is skipped)";
  CLocationNode* o = computer->GetChild(0);
  CLocationNode* g = computer->GetChild(1);
  EXPECT_EQ(U8(o->GetPath()), "O:");
  EXPECT_EQ(U8(g->Name()), "Removable Disk (g:)");
  ASSERT_EQ(model.GetOpticalMedia().size(), 1u);
  const COpticalDriveEntry& medium = model.GetOpticalMedia()[0];
  EXPECT_EQ(U8(medium.descriptions[0]), "DVD-R");
  EXPECT_EQ(U8(medium.descriptions[1]), "Blank");
  EXPECT_EQ(U8(medium.descriptions[2]), "0.00 MB");
  EXPECT_EQ(medium.number, 99u) << "100 - 0.001, cut";
  EXPECT_EQ(U8(medium.mediaWord), "DVDRW");
  EXPECT_GT(medium.capacity, 4000000000ull);
  const DriveProperties p = model.GetProperties(o);
  EXPECT_EQ(U8(p.captions[0]), "Write speed");
  EXPECT_EQ(U8(p.values[1]), "DVD-R");
  EXPECT_EQ(p.usage, 99);

  EXPECT_FALSE(model.HasChildren(o)) << "an optical drive is never opened into folders";
  // HasChildren only hides the expand button; Expand has to refuse by itself as well, with -1 and
  // no children added.
  EXPECT_EQ(model.Expand(o), -1);
  EXPECT_EQ(o->GetChildCount(), 0);
  EXPECT_TRUE(model.HasChildren(g));
  ASSERT_EQ(model.Expand(g), 0);
  EXPECT_EQ(U8(g->GetChild(0)->GetPath()), "g:\\Stick folder");
  // Optical drives and removable disks are kept in separate lists: O is the one entry of
  // GetOpticalMedia and G the one entry here, F being left out for its missing folder.
  ASSERT_EQ(model.GetDisks().size(), 1u);
  EXPECT_EQ(model.GetProperties(g).captions[0], LocationText(600));
}

// Uses a drive that reports busy far longer than a probe may wait, and counts how often it was
// asked. The probe must stop by its attempt count, by its time budget or by the cancel flag,
// whichever comes first.
TEST_F(DestinationTreeTest, ADriveBusyForEverEndsWithinItsBoundWithTheBusyText) {
  platform::SimulatedDrive sim(Root().Under("opt/o"));
  ASSERT_EQ(sim.Create(), platform::kOptOk);
  ASSERT_EQ(sim.CreateDisc("d", platform::MediumKind::DvdPlusRw, 2295104), platform::kOptOk);
  ASSERT_EQ(sim.InsertDisc("d"), platform::kOptOk);
  platform::DriveFaults faults;
  // The count goes down as the drive is asked, so it serves both to keep the drive busy throughout
  // and to measure the asking: the difference before and after is the number of requests.
  faults.busy = 1000000;
  ASSERT_EQ(sim.SetFaults(faults), platform::kOptOk);
  platform::CDriveEx drive(u'O', Root().Under("opt/o"));

  struct Case {
    int attempts;
    std::chrono::milliseconds interval, budget;
  };
  // Ended by the attempt count, then by the time budget long before it.
  for (const Case& c : {Case{50, std::chrono::milliseconds(1), std::chrono::seconds(60)},
                        Case{1000000, std::chrono::milliseconds(5), std::chrono::milliseconds(100)}}) {
    platform::DriveState before;
    {
      // The lock lives in a block of its own, so it is given back before the probe asks the same
      // drive.
      platform::SimulatedDrive::Lock lock(sim);
      ASSERT_EQ(sim.ReadState(before), platform::kOptOk);
    }
    OpticalProbe probe;
    probe.maxAttempts = c.attempts;
    probe.retryInterval = c.interval;
    probe.budget = c.budget;
    COpticalDriveEntry entry;
    AddOpticalMediaInfo(drive, entry, probe);
    EXPECT_EQ(U8(entry.descriptions[1]), "The drive is busy. Wait a moment and look again.");
    // The busy text stands alone: no medium name and no capacity are filled in for a drive that
    // never answered.
    EXPECT_EQ(U8(entry.descriptions[0]), "");
    EXPECT_EQ(entry.capacity, 0u);
    platform::DriveState after;
    {
      platform::SimulatedDrive::Lock lock(sim);
      ASSERT_EQ(sim.ReadState(after), platform::kOptOk);
    }
    const DWORD asked = before.faults.busy - after.faults.busy;
    EXPECT_GE(asked, 1u);
    // The bound is 100 in both cases, min(attempts, 50) times 2, which leaves room for two
    // requests in one attempt. The second case expects about 20 attempts, well inside it.
    EXPECT_LE(asked, static_cast<DWORD>(std::min(c.attempts, 50)) * 2) << "asked a bounded number of times";
  }
  std::atomic<bool> cancel{true};
  OpticalProbe cancelled;
  // The flag is already set when the probe starts, and the budget is a full minute, so the time
  // limit is not what ends this one.
  cancelled.cancel = &cancel;
  cancelled.budget = std::chrono::seconds(60);
  COpticalDriveEntry entry;
  AddOpticalMediaInfo(drive, entry, cancelled);
  EXPECT_FALSE(entry.descriptions[1].IsEmpty()) << "a cancelled probe ends at once with the busy text";
}

class LocalMachineTest : public keepline::testing::MachineRootTest {};

// Hidden folders: a leading "." or the hidden attribute that the file layer
// keeps in its extended attribute.
TEST_F(LocalMachineTest, HiddenFoldersAreKnownByTheirDotOrTheirAttribute) {
  for (const char* dir : {"c/.cache", "c/Marked", "c/Plain"}) fs::create_directories(Root().Under(dir));
  ASSERT_TRUE(platform::SetFileAttributesW(u"C:\\Marked", FILE_ATTRIBUTE_HIDDEN));
  // The drive node is built by hand and needs its path set, because ListSubfolders works from a
  // node and no tree has been filled here.
  CFileSystemNode c(CString(u"c:"), CLocationNode::kKindLocalDrive);
  c.SetPath(u"c:");
  std::vector<std::unique_ptr<CLocationNode>> folders;
  ASSERT_EQ(ListSubfolders(&c, folders), 0);
  std::map<std::string, bool> hidden;
  for (const auto& f : folders) hidden[U8(f->Name())] = static_cast<CFileSystemNode*>(f.get())->IsHidden();
  // Some file systems do not keep extended attributes. Reading the attribute back tells whether it
  // stayed, and the expected value for Marked follows that; .cache and Plain do not depend on it.
  const bool xattrs = (platform::GetFileAttributesW(u"C:\\Marked") & FILE_ATTRIBUTE_HIDDEN) != 0;
  // Comparing the whole map also catches a folder that is missing or one that should not be there.
  EXPECT_EQ(hidden, (std::map<std::string, bool>{{".cache", true}, {"Marked", xattrs}, {"Plain", false}}));
}

// Checks the default icon names first, including the fallback for a kind that is not known, and
// then the names after the registry values are written.
TEST_F(LocalMachineTest, KindsTakeThemeIconsAndTheShellIconsSettingOnlyAsPlainNames) {
  {
    const CKindIconMap icons;
    EXPECT_EQ(icons.Name(CLocationNode::kKindComputer), "computer");
    EXPECT_EQ(icons.Name(CLocationNode::kKindOpticalDrive), "drive-optical");
    EXPECT_EQ(icons.Name(CLocationNode::kKindRemovableDrive), "drive-removable-media");
    EXPECT_EQ(icons.Name(CLocationNode::kKindDomain), "network-workgroup");
    EXPECT_EQ(icons.Name(0x99999), "text-x-generic");
  }
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine,
                                          u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Icons", key),
            0u);
  ASSERT_EQ(key.SetString(u"9", u"network-server"), 0u);
  // A value holding a path is refused and the optical drive keeps "drive-optical", while the plain
  // name under "7" replaces the removable drive's default.
  ASSERT_EQ(key.SetString(u"11", u"../../etc/icon"), 0u);
  ASSERT_EQ(key.SetString(u"7", u"media-flash"), 0u);
  // A new map is made after the values are written; the one above was made, used and gone before
  // the key existed.
  const CKindIconMap icons;
  EXPECT_EQ(icons.Name(CLocationNode::kKindFtpSite), "network-server");
  EXPECT_EQ(icons.Name(CLocationNode::kKindNetworkDrive), "network-server");
  EXPECT_EQ(icons.Name(CLocationNode::kKindRemovableDrive), "media-flash");
  EXPECT_EQ(icons.Name(CLocationNode::kKindOpticalDrive), "drive-optical") << "a path is no icon name";
  EXPECT_EQ(icons.Name(CLocationNode::kKindFolder), "folder");
}

// A fake tree that lists children on demand and records what the selector
// did, for the stored-path cases.
struct FakeTree : IPathSelectorTree {
  // May be left empty: the call is then only recorded and nothing is listed.
  std::function<void(CLocationNode*)> expand;
  std::vector<std::string> messages;
  std::vector<std::string> expanded;
  void ExpandNode(CLocationNode* node) override {
    // Recorded before the children are listed, so the entries stand in the order the selector
    // asked for them, even where a node turns out to have none.
    expanded.push_back(U8(node->GetPath()));
    if (expand) expand(node);
  }
  void ShowMessage(const CString& text) override { messages.push_back(U8(text)); }
};

// Runs each stored list through a fresh tree and compares the chosen rows, the number of messages
// and the missing paths. The second half does the same for the network selector, over a root built
// by hand.
TEST_F(DestinationTreeTest, StoredDestinationPathsArePutBackAndTheMissingOnesReportedOnce) {
  platform::SimulatedDrive sim(Root().Under("opt/o"));
  ASSERT_EQ(sim.Create(), platform::kOptOk);
  platform::CDriveEx drive(u'O', Root().Under("opt/o"));
  struct Case {
    std::vector<CString> stored;
    std::vector<std::string> rows;
    int messages;
  };
  // Forward slashes and a slash at the end still lead to the folder. A missing folder or an
  // unknown drive does not keep O: from being chosen, and the last case has two missing paths but
  // still expects one message.
  const Case cases[] = {
      {{u"G:\\Stick folder"}, {"Target 1 G:\\Stick folder"}, 0},
      {{u"G:"}, {"Target 1 G:"}, 0},
      {{u"G:/Stick folder/"}, {"Target 1 G:\\Stick folder"}, 0},
      {{u"G:\\Gone", u"O:"}, {"Target 1 O:"}, 1},
      {{u"X:\\Nothing", u"G:\\Gone", u"O:"}, {"Target 1 O:"}, 1},
  };
  for (const Case& c : cases) {
    CDestSelection selection;
    CDestTreeModel model(CDestTreeModel::Kind::kOptical, selection);
    model.Populate({&drive});
    FakeTree tree;
    tree.expand = [&](CLocationNode* n) { model.Expand(n); };
    CCdrPathSelector selector(tree, model);
    selector.SetStoredPaths(c.stored);
    selector.SelectStoredPaths();
    EXPECT_EQ(Rows(selection), Shown(c.rows)) << U8(c.stored[0]);
    ASSERT_EQ(static_cast<int>(tree.messages.size()), c.messages) << U8(c.stored[0]);
    if (c.messages) {
      for (const CString& s : c.stored)
        if (s != u"O:") {
          EXPECT_NE(tree.messages[0].find(U8(platform::ShownPath(s.str()))), std::string::npos)
              << "every missing path is named, as a person reads it";
        }
      // O: is the one path found in the cases that give a message, so all the others are missing:
      // 1 of 2 in the first and 2 of 3 in the second.
      EXPECT_EQ(selector.GetMissing().size(), c.stored.size() - 1);
    }
  }

  // The network tree: paths compared as they are, a component that is not
  // found stepped over, and a first missing path does not stop the second.
  CDestSelection netSelection;
  CDestTreeModel net(CDestTreeModel::Kind::kNetwork, netSelection);
  auto netRoot = std::make_unique<CFileSystemNode>(CLocationNode::kKindFsRoot);
  netRoot->SetHasCheckBox(false);
  // SetRoot takes the node over, so the pointer it returns is used from here on; netRoot is empty
  // after the move.
  CLocationNode* top = netSelection.SetRoot(std::move(netRoot));
  auto share = std::make_unique<CFileSystemNode>(CString(u"data(D:)"), CLocationNode::kKindLocalDrive);
  // The share's path is the drive D of the table, so expanding it lists the real folders Backup
  // and Old, with no network needed.
  share->SetPath(u"d:");
  top->AddChild(std::move(share));
  FakeTree netTree;
  netTree.expand = [&](CLocationNode* n) { net.Expand(n); };
  CNetworkPathSelector netSelector(netTree, net);
  netSelector.SetStoredPaths({u"\\D:\\Gone\\x", u"D:\\Backup\\Old"});
  netSelector.SelectStoredPaths();
  EXPECT_EQ(Rows(netSelection), Shown({"Target 1 D:\\Backup\\Old"}));
  ASSERT_EQ(netTree.messages.size(), 1u);
  EXPECT_NE(netTree.messages[0].find("Gone"), std::string::npos);
}

// Source and restore trees: a stored computer's paths are put back on the
// tree's computer of the same host name, UNC paths through its network
// root.
TEST(PathSelectorTest, StoredSelectionsOfComputersAndUncPaths) {
  CCheckTreeModel model;
  CLocationNode* root = model.GetRoot();
  // AddChild returns the node it has taken over; these pointers stay good while the model lives.
  auto* pc = static_cast<CHostNode*>(root->AddChild(std::make_unique<CHostNode>(CString(u"PC1"), CString())));
  auto* other = static_cast<CHostNode*>(root->AddChild(std::make_unique<CHostNode>(CString(u"PC2"), CString())));
  // What the tree lists when a node is expanded: C: with Users\anna, and a
  // network root with one domain, one server and one share.
  std::map<std::u16string, std::vector<std::pair<const char16_t*, DWORD>>> listing = {
      {u"", {}},
      {u"c:", {{u"Users", CLocationNode::kKindFolder}}},
      {u"c:\\Users", {{u"anna", CLocationNode::kKindFolder}}},
  };
  auto expand = [&](CLocationNode* node) {
    // A selector may open the same node for several stored paths. Without this check each opening
    // would add the children a second time.
    if (node->GetChildCount() > 0) return;
    if (node->GetKind() == CLocationNode::kKindComputer) {
      // The drive goes in first and the network root second; the lookups by GetChild(0) and
      // GetChild(1) further down rely on this order.
      auto drive = std::make_unique<CFileSystemNode>(CString(u"(C:)"), CLocationNode::kKindLocalDrive);
      drive->SetPath(u"c:");
      node->AddChild(std::move(drive));
      auto network = std::make_unique<CFileSystemNode>(CString(u"Network"), CLocationNode::kKindNetwork);
      node->AddChild(std::move(network));
      return;
    }
    if (node->GetKind() == CLocationNode::kKindNetwork) {
      node->AddChild(CFileSystemNode::FromNetworkPath(u"WORKGROUP", CLocationNode::kKindDomain));
      return;
    }
    if (node->GetKind() == CLocationNode::kKindDomain) {
      node->AddChild(CFileSystemNode::FromNetworkPath(u"\\\\NAS", CLocationNode::kKindServer));
      return;
    }
    if (node->GetKind() == CLocationNode::kKindServer) {
      node->AddChild(CFileSystemNode::FromNetworkPath(u"\\\\NAS\\media", CLocationNode::kKindShare));
      return;
    }
    // A path that is not in the table gets an empty entry from operator[] and so no children,
    // which is how anna ends the walk.
    for (const auto& [name, kind] : listing[node->GetPath().str()]) {
      CLocationNode* child = node->AddChild(std::make_unique<CFileSystemNode>(CString(name), kind));
      // The path is made once the node hangs under its parent, since "c:\Users" needs the parent's
      // "c:". The next level is looked up in the table by that path.
      child->UpdatePath();
    }
  };
  FakeTree tree;
  tree.expand = expand;

  CHostNode stored(CString(u"pc1"), CString());
  stored.SetHostName(u"pc1");
  // The stored paths differ in form on purpose: with a backslash at the end, missing from the
  // tree, UNC, and with forward slashes. The missing one stands second so that those after it show
  // that the walk goes on.
  stored.AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\Users\\anna\\")));
  stored.AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\Gone\\")));
  stored.AddSelected(std::make_unique<CFileSystemNode>(CString(u"\\\\NAS\\media")));
  stored.AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:/Users/")));
  CHostNode unknown(CString(u"PC9"), CString());
  unknown.AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\x")));

  CSourcePathSelector source(tree, root, model);
  // The selector is given pointers to the stored computers, so both must outlive it. "pc1" has to
  // find the tree's "PC1", while PC9 has no match.
  source.SetStoredComputers({&stored, &unknown});
  source.SelectStoredSelections();
  CLocationNode* users = pc->GetChild(0)->GetChild(0);
  EXPECT_EQ(users->GetCheckState(), CLocationNode::kChecked) << "the path after a missing one is applied too";
  EXPECT_EQ(users->GetChild(0)->GetCheckState(), CLocationNode::kChecked);
  // Down from the network root: the domain WORKGROUP, the server NAS, then its share.
  CLocationNode* share = pc->GetChild(1)->GetChild(0)->GetChild(0)->GetChild(0);
  EXPECT_EQ(U8(share->GetPath()), "\\\\NAS\\media");
  EXPECT_EQ(share->GetCheckState(), CLocationNode::kChecked) << "a UNC path through the network root";
  EXPECT_EQ(other->GetChildCount(), 0) << "another computer is not opened";
  ASSERT_EQ(tree.messages.size(), 1u);
  EXPECT_NE(tree.messages[0].find(U8(platform::ShownPath(u"C:\\Gone\\"))), std::string::npos) << tree.messages[0];
  EXPECT_NE(tree.messages[0].find(U8(platform::ShownPath(u"C:\\x"))), std::string::npos)
      << "a computer the tree does not have";
  // One path was missing on the known computer and one belonged to the unknown computer; both are
  // counted here but told in a single message.
  EXPECT_EQ(source.GetMissing().size(), 2u);

  // The restore target tree only opens up to the stored folder; host names
  // compare in any letter case.
  CCheckTreeModel targetModel;
  auto* target = static_cast<CHostNode*>(
      targetModel.GetRoot()->AddChild(std::make_unique<CHostNode>(CString(u"PC1"), CString())));
  FakeTree targetTree;
  targetTree.expand = expand;
  CHostNode storedTarget(CString(u"Pc1"), CString());
  storedTarget.AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\Users\\anna")));
  CRestoreTargetPathSelector restoreTarget(targetTree, targetModel.GetRoot());
  restoreTarget.SetStoredComputers({&storedTarget});
  restoreTarget.SelectStoredSelections();
  EXPECT_TRUE(targetTree.messages.empty());
  EXPECT_EQ(target->GetChild(0)->GetChild(0)->GetCheckState(), CLocationNode::kUnchecked);
  // The first entry is the computer, whose path is empty. Opening stops at the parent of the
  // stored folder: anna is found among the children of c:\Users and is not opened itself.
  EXPECT_EQ(targetTree.expanded, (std::vector<std::string>{"", "c:", "c:\\Users"}));

  // An FTP site: "/" marks the site itself, a folder under it its folder.
  CLocationNode top;
  auto* site = static_cast<CFtpSiteNode*>(top.AddChild(std::make_unique<CFtpSiteNode>()));
  site->SetName(u"Backups");
  CFileSystemNode* daily = nullptr;
  FakeTree ftpTree;
  ftpTree.expand = [&](CLocationNode* node) {
    // Lists the site alone, and once; any other node stays without children.
    if (node != site || node->GetChildCount()) return;
    auto f = CFileSystemNode::FromFtpFolder(u"daily");
    // The plain pointer is taken before the node is moved into the site, for the unique_ptr is
    // empty afterwards. The FTP path is updated last, when the folder has its parent.
    daily = f.get();
    site->AddChild(std::move(f));
    daily->UpdateFtpPath();
  };
  std::vector<CLocationNode*> marked;
  CFtpPathSelector ftp(ftpTree, &top, [&](CLocationNode* n) { marked.push_back(n); });
  // The three paths cover the site itself, a folder found after opening the site, and one that is
  // not there. The last gives a message and no mark.
  ftp.SetStoredPaths({u"/", u"/daily", u"/weekly"});
  ftp.SelectSite(u"Backups");
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0], site);
  EXPECT_EQ(marked[1], daily);
  ASSERT_EQ(ftpTree.messages.size(), 1u);
  EXPECT_NE(ftpTree.messages[0].find("/weekly"), std::string::npos);
  marked.clear();
  ftp.SelectSite(u"backups");
  EXPECT_TRUE(marked.empty()) << "a site name compares exactly";
}

// Names that differ only in case are different files: a stored path takes
// the item of its own spelling; a check tree takes every item of the name
// when none is spelled so, a tree that picks one place the first.
TEST(PathSelectorTest, NamesDifferingInCaseAreFoundByTheirOwnSpelling) {
  using Listing = std::map<std::u16string, std::vector<std::pair<const char16_t*, DWORD>>>;
  const DWORD F = CLocationNode::kKindFile, D = CLocationNode::kKindFolder;
  const Listing listing = {
      {u"c:", {{u"data", D}}},
      {u"c:\\data", {{u"X.h", F}, {u"x.h", F}, {u"X.H", F}, {u"Dir", D}, {u"dir", D}}},
      {u"c:\\data\\Dir", {{u"a.txt", F}, {u"b.txt", F}}},
      {u"c:\\data\\dir", {{u"a.txt", F}, {u"b.txt", F}}},
  };
  auto expand = [&](CLocationNode* node) {
    if (node->GetChildCount() > 0) return;
    if (node->GetKind() == CLocationNode::kKindComputer) {
      auto drive = std::make_unique<CFileSystemNode>(CString(u"(C:)"), CLocationNode::kKindLocalDrive);
      drive->SetPath(u"c:");
      node->AddChild(std::move(drive));
      return;
    }
    auto it = listing.find(node->GetPath().str());
    // The table is const, so it is searched with find; a file or an unknown path simply lists
    // nothing.
    if (it == listing.end()) return;
    for (const auto& [name, kind] : it->second)
      node->AddChild(std::make_unique<CFileSystemNode>(CString(name), kind))->UpdatePath();
  };
  // The checked items whose folder is not checked, by path.
  auto checked = [](CLocationNode* top) {
    std::vector<std::string> out;
    std::vector<CLocationNode*> stack{top};
    while (!stack.empty()) {
      // Walks the tree with its own stack. Nothing below a checked item is visited, so a checked
      // folder stands for its contents, and children are pushed in reverse so that the result
      // keeps the tree's order. A checked top item is asked for its parent, so it must have one.
      CLocationNode* at = stack.back();
      stack.pop_back();
      if (at->GetCheckState() == CLocationNode::kChecked) {
        if (at->GetParent()->GetCheckState() != CLocationNode::kChecked) out.push_back(U8(at->GetPath()));
        continue;
      }
      for (auto c = at->Children().rbegin(); c != at->Children().rend(); ++c) stack.push_back(c->get());
    }
    return out;
  };
  // For each stored list: what the two check trees should have checked, and what a tree that picks
  // one place should mark. The two differ when no item has the stored spelling: x.H checks X.h,
  // x.h and X.H, but marks only X.h, the first listed.
  struct Case {
    const char* what;
    std::vector<const char16_t*> stored;
    std::vector<std::string> source, restoreSource;  // the checked files
    std::vector<std::string> marked;                 // one place per path
  } cases[] = {
      {"an exact name: that file only", {u"C:\\data\\x.h"}, {"c:\\data\\x.h"}, {"c:\\data\\x.h"}, {"c:\\data\\x.h"}},
      {"a spelling no file has: every file of the name (or the first)", {u"C:\\data\\x.H"},
       {"c:\\data\\X.h", "c:\\data\\x.h", "c:\\data\\X.H"}, {"c:\\data\\X.h", "c:\\data\\x.h", "c:\\data\\X.H"},
       {"c:\\data\\X.h"}},
      {"an exact folder", {u"C:\\data\\dir\\"}, {"c:\\data\\dir"}, {"c:\\data\\dir"}, {"c:\\data\\dir"}},
      {"a folder spelling none has: both folders (or the first)", {u"C:\\data\\DIR"},
       {"c:\\data\\Dir", "c:\\data\\dir"}, {"c:\\data\\Dir", "c:\\data\\dir"}, {"c:\\data\\Dir"}},
      {"a path through a folder spelling none has: walked in both", {u"C:\\DATA\\DIR\\b.txt"},
       {"c:\\data\\Dir\\b.txt", "c:\\data\\dir\\b.txt"}, {"c:\\data\\Dir\\b.txt", "c:\\data\\dir\\b.txt"},
       {"c:\\data\\Dir\\b.txt"}},
      {"paths through each exact folder stay in it", {u"C:\\data\\Dir\\a.txt", u"C:\\data\\dir\\b.txt"},
       {"c:\\data\\Dir\\a.txt", "c:\\data\\dir\\b.txt"}, {"c:\\data\\Dir\\a.txt", "c:\\data\\dir\\b.txt"},
       {"c:\\data\\Dir\\a.txt", "c:\\data\\dir\\b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CHostNode stored(CString(u"pc1"), CString());
    stored.SetHostName(u"pc1");
    for (const char16_t* p : c.stored) stored.AddSelected(std::make_unique<CFileSystemNode>(CString(p)));
    // Takes a function that makes the selector, since the selectors are of different types but run
    // alike. Every run gets a new model and tree, so the marks of one cannot show up in the next.
    auto run = [&](auto makeSelector) {
      CCheckTreeModel model;
      auto* pc = static_cast<CHostNode*>(
          model.GetRoot()->AddChild(std::make_unique<CHostNode>(CString(u"PC1"), CString())));
      FakeTree tree;
      tree.expand = expand;
      auto selector = makeSelector(tree, model);
      selector.SetStoredComputers({&stored});
      selector.SelectStoredSelections();
      // The text after << is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(tree.messages.empty()) << tree.messages.front();
      // The paths are copied out as strings here, before the model and its nodes go at the end of
      // the run.
      return checked(pc);
    };
    EXPECT_EQ(run([](FakeTree& t, CCheckTreeModel& m) { return CSourcePathSelector(t, m.GetRoot(), m); }), c.source);
    EXPECT_EQ(run([](FakeTree& t, CCheckTreeModel& m) { return CRestoreSourcePathSelector(t, m.GetRoot(), m); }),
              c.restoreSource);

    // A tree that picks one place: the local folder choice.
    CHostNode computer(CString(u"PC1"), CString());
    FakeTree tree;
    tree.expand = expand;
    std::vector<std::string> marked;
    CLocalPathSelector local(tree, &computer, [&](CLocationNode* n) { marked.push_back(U8(n->GetPath())); });
    std::vector<CString> paths(c.stored.begin(), c.stored.end());
    local.SetStoredPaths(paths);
    // The computer is opened by hand so that its drive is there when the selector starts; in the
    // runs above the selector was left to open it.
    tree.ExpandNode(&computer);
    local.SelectStoredPaths();
    EXPECT_EQ(marked, c.marked);
  }
}

}  // namespace
