// The migration wizard's source and destination pages over a machine root's
// drives: one checked folder in the whole tree, the set files of the
// selected folder, and the destination tree of the chosen kind.
#include "vaultdesk/tools/migrate/MigrateDestPage.h"
#include "platform/paths/ShownPaths.h"
#include "vaultdesk/tools/migrate/MigrateSourcePage.h"
#include "vaultdesk/tools/migrate/MigrationEdit.h"

#include "jobdef/document/fakes/FakeUiServices.h"

#include "platform/core/String.h"
#include "platform/files/FileSystem.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vaultdesk::migrate {
namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

CLocationNode* Child(CLocationNode* parent, const char16_t* path) {
  for (const auto& c : parent->Children())
    if (platform::EqualsNoCase(c->GetPath().str(), path)) return c.get();
  return nullptr;
}

class MigratePagesTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* dir : {"c", "d/Sets/Old", "d/Other", "e/Copies"}) fs::create_directories(Root().Under(dir));
    Root().WritePlatformIni("[drives]\nC=c\nD=d\nE=e\n");
    if (platform::GetDriveTypeW(u"C:\\") != DRIVE_FIXED) GTEST_SKIP() << "the temporary folder is no fixed disk here";
  }
};

TEST_F(MigratePagesTest, OneCheckedFolderInTheWholeTree) {
  CMigrateSourcePage page;
  page.Rebuild();
  CLocationNode* computer = page.Root();
  ASSERT_NE(computer, nullptr);
  ASSERT_EQ(computer->GetChildCount(), 3);
  CLocationNode* d = Child(computer, u"d:");
  CLocationNode* e = Child(computer, u"e:");
  ASSERT_TRUE(d && e);
  ASSERT_EQ(page.Expand(d), 0);
  ASSERT_EQ(page.Expand(e), 0);
  CLocationNode* sets = Child(d, u"d:\\Sets");
  CLocationNode* other = Child(d, u"d:\\Other");
  CLocationNode* copies = Child(e, u"e:\\Copies");
  ASSERT_TRUE(sets && other && copies);
  ASSERT_EQ(page.Expand(sets), 0);
  CLocationNode* old = Child(sets, u"d:\\Sets\\Old");
  ASSERT_NE(old, nullptr);

  using S = int;
  constexpr S U = CLocationNode::kUnchecked, C = CLocationNode::kChecked, P = CLocationNode::kPartlyChecked;
  struct Case {
    const char* name;
    CLocationNode* click;
    CLocationNode* checked;                // the source folder after the click
    std::vector<S> states;                 // d, Sets, Old, Other, e, Copies
  };
  const Case cases[] = {
      {"a folder", sets, sets, {P, C, U, U, U, U}},
      {"another drive's folder takes its place", copies, copies, {U, U, U, U, P, C}},
      {"a folder below a drive", old, old, {P, P, C, U, U, U}},
      {"its parent: the child is cleared", sets, sets, {P, C, U, U, U, U}},
      {"a child of the checked folder", old, old, {P, P, C, U, U, U}},
      {"a sibling's branch", other, other, {P, U, U, C, U, U}},
      {"the drive itself", d, d, {C, U, U, U, U, U}},
      {"the drive again: nothing checked", d, nullptr, {U, U, U, U, U, U}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(page.ToggleItem(c.click));
    EXPECT_EQ(page.CheckedFolder(), c.checked);
    const std::vector<S> states = {d->GetCheckState(),     sets->GetCheckState(), old->GetCheckState(),
                                   other->GetCheckState(), e->GetCheckState(),    copies->GetCheckState()};
    EXPECT_EQ(states, c.states);
  }
  EXPECT_EQ(U8(page.SourceFolder()), "");
  EXPECT_FALSE(page.ToggleItem(computer)) << "the computer holds no sets";
  EXPECT_FALSE(page.ToggleItem(nullptr));
  ASSERT_TRUE(page.ToggleItem(sets));
  EXPECT_EQ(U8(page.SourceFolder()), "d:\\Sets");

  // Rebuilding (a new job) leaves nothing checked and no file listed.
  page.SelectFolder(sets);
  page.Rebuild();
  EXPECT_EQ(page.CheckedFolder(), nullptr);
  EXPECT_TRUE(page.Files().empty());
  EXPECT_EQ(U8(page.SourceFolder()), "");
}

TEST_F(MigratePagesTest, TheSelectedFolderListsItsSetFilesKindByKind) {
  const std::string folder = Root().Under("d/Sets");
  keepline::testing::WriteWholeFile(folder + "/b.qbf", std::string(2048, 'b'));
  keepline::testing::WriteWholeFile(folder + "/Week.QBS", "set");
  keepline::testing::WriteWholeFile(folder + "/disk.qpf", std::string(3u << 20, 'i'));
  keepline::testing::WriteWholeFile(folder + "/notes.txt", "not a set");
  fs::create_directories(folder + "/folder.qbf");  // a folder is no set file
  CMigrateSourcePage page;
  page.Rebuild();
  CLocationNode* d = Child(page.Root(), u"d:");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(page.Expand(d), 0);
  CLocationNode* sets = Child(d, u"d:\\Sets");
  ASSERT_NE(sets, nullptr);

  page.SelectFolder(sets);
  std::vector<std::string> rows;
  for (const SetFileRow& r : page.Files())
    rows.push_back(U8(r.name) + "|" + U8(r.size) + "|" + U8(r.path) + "|" + (r.checked ? "x" : "-"));
  EXPECT_EQ(rows, (std::vector<std::string>{"b.qbf|2.0 KB|d:\\Sets\\b.qbf|-", "Week.QBS|3 bytes|d:\\Sets\\Week.QBS|-",
                                            "disk.qpf|3.0 MB|d:\\Sets\\disk.qpf|-"}));
  for (const SetFileRow& r : page.Files()) EXPECT_FALSE(r.date.IsEmpty()) << U8(r.name);

  // The rows show checked while their folder is the checked one.
  ASSERT_TRUE(page.ToggleItem(sets));
  for (const SetFileRow& r : page.Files()) EXPECT_TRUE(r.checked) << U8(r.name);
  ASSERT_TRUE(page.ToggleItem(d));
  for (const SetFileRow& r : page.Files()) EXPECT_FALSE(r.checked) << U8(r.name);

  // A folder without sets, the computer and a drive whose folder went list nothing.
  page.SelectFolder(Child(d, u"d:\\Other"));
  EXPECT_TRUE(page.Files().empty());
  page.SelectFolder(page.Root());
  EXPECT_TRUE(page.Files().empty());
  page.SelectFolder(sets);
  ASSERT_EQ(page.Files().size(), 3u);
  fs::remove_all(folder);
  page.SelectFolder(sets);
  EXPECT_TRUE(page.Files().empty());
}

// A stored job's folder put back into a fresh source tree: checked and
// selected with its set files listed whatever the stored letter case or
// trailing separator; a folder or drive that is gone gives message 493
// naming it and nothing checked.
TEST_F(MigratePagesTest, AStoredFolderIsCheckedAgainOrToldGone) {
  keepline::testing::WriteWholeFile(Root().Under("d/Sets/Week.QBS"), "set");
  keepline::testing::WriteWholeFile(Root().Under("d/Sets/Old/Old.qbf"), "old");
  struct Case {
    const char* name;
    const char16_t* stored;
    const char* checked;  // the checked folder's path; "" none
    std::vector<std::string> files;
    std::vector<UINT> messages;
  };
  const Case cases[] = {
      {"as written", u"D:\\Sets", "d:\\Sets", {"Week.QBS"}, {}},
      {"other case, trailing separator", u"d:\\SETS\\", "d:\\Sets", {"Week.QBS"}, {}},
      {"two levels down", u"D:\\Sets\\Old", "d:\\Sets\\Old", {"Old.qbf"}, {}},
      {"a drive", u"E:\\", "e:", {}, {}},
      {"a folder removed since", u"D:\\Sets\\Gone", "", {}, {493}},
      {"a drive not there", u"Z:\\Sets", "", {}, {493}},
      {"nothing stored", u"", "", {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    CMigrateSourcePage page;
    // A folder checked before is gone with the rebuilt tree.
    page.Rebuild();
    ASSERT_TRUE(page.ToggleItem(Child(page.Root(), u"c:")));
    EXPECT_EQ(ReselectSource(page, ui, tc.stored), *tc.checked != 0);
    EXPECT_EQ(U8(page.SourceFolder()), tc.checked);
    std::vector<std::string> files;
    for (const SetFileRow& r : page.Files()) {
      files.push_back(U8(r.name));
      EXPECT_TRUE(r.checked) << "its folder is the checked one";
    }
    EXPECT_EQ(files, tc.files);
    EXPECT_EQ(ui.MessageIds(), tc.messages);
    if (!tc.messages.empty()) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_NE(U8(ui.messages[0].text).find(platform::ToUtf8(platform::ShownPath(tc.stored).str())), std::string::npos)
          << "the message names the folder: " << U8(ui.messages[0].text);
    }
    // The user's own click still works on the reselected tree.
    if (CLocationNode* checked = page.CheckedFolder()) {
      ASSERT_TRUE(page.ToggleItem(checked));
      EXPECT_EQ(page.CheckedFolder(), nullptr);
    }
  }
}

// The network tree lists the mapped network drives; a bind mount through
// FUSE is one (a file system of another machine's kind), a plain folder is
// not. Choosing the other kind drops what was chosen.
TEST_F(MigratePagesTest, TheDestinationTreeFollowsTheKind) {
  const std::string bindfs = keepline::testing::FindProgram("bindfs");
  if (!keepline::testing::RunningAsRoot() || bindfs.empty())
    GTEST_SKIP() << "a network drive is a FUSE mount here: needs root and bindfs";
  const std::string share = Root().Under("share"), mounted = Root().Under("n");
  fs::create_directories(share + "/Archive");
  fs::create_directories(mounted);
  ASSERT_EQ(RunProgram({bindfs, share, mounted}).exitCode, 0);
  struct Unmount {
    std::string at;
    ~Unmount() { RunProgram({"fusermount", "-u", at}); }
  } unmount{mounted};
  Root().WritePlatformIni("[drives]\nC=c\nD=d\nN=n\n");
  ASSERT_EQ(platform::GetDriveTypeW(u"N:\\"), static_cast<UINT>(DRIVE_REMOTE));

  CMigrateDestPage page;
  page.ChooseKind(0);
  EXPECT_EQ(page.Kind(), 0);
  CLocationNode* root = page.Selection().GetRoot();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetChildCount(), 1) << "only the network drive";
  CLocationNode* n = root->GetChild(0);
  EXPECT_EQ(U8(n->GetPath()), "n:");
  ASSERT_EQ(page.Model().Expand(n), 0);
  CLocationNode* archive = Child(n, u"n:\\Archive");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(page.ToggleItem(archive));
  EXPECT_EQ(page.ChosenPaths(), std::vector<CString>{u"n:\\Archive"});

  page.ChooseKind(1);
  EXPECT_EQ(page.Kind(), 1);
  EXPECT_TRUE(page.ChosenPaths().empty()) << "the optical tree starts with nothing chosen";
  page.ChooseKind(7);
  EXPECT_EQ(page.Kind(), 0) << "any other index is the network tree";
  EXPECT_TRUE(page.ChosenPaths().empty());
}

// A stored job's destinations put back into the tree of its kind: the
// stored network folder chosen again, a folder removed since answered and
// told once; optical destinations with no such drive are told.
TEST_F(MigratePagesTest, StoredDestinationsAreChosenAgainInTheirKindsTree) {
  const std::string bindfs = keepline::testing::FindProgram("bindfs");
  if (!keepline::testing::RunningAsRoot() || bindfs.empty())
    GTEST_SKIP() << "a network drive is a FUSE mount here: needs root and bindfs";
  const std::string share = Root().Under("share"), mounted = Root().Under("n");
  for (const char* dir : {"/Archive", "/Second/Deep"}) fs::create_directories(share + dir);
  fs::create_directories(mounted);
  ASSERT_EQ(RunProgram({bindfs, share, mounted}).exitCode, 0);
  struct Unmount {
    std::string at;
    ~Unmount() { RunProgram({"fusermount", "-u", at}); }
  } unmount{mounted};
  Root().WritePlatformIni("[drives]\nC=c\nD=d\nN=n\n");
  ASSERT_EQ(platform::GetDriveTypeW(u"N:\\"), static_cast<UINT>(DRIVE_REMOTE));
  struct Case {
    const char* name;
    int kind;
    std::vector<CString> stored;
    std::vector<CString> chosen;
    std::vector<CString> missing;
    std::vector<UINT> messages;
  };
  const Case cases[] = {
      {"one folder", 0, {u"N:\\Archive"}, {u"n:\\Archive"}, {}, {}},
      {"two levels down, stored in another case", 0, {u"N:\\second\\DEEP"}, {u"n:\\Second\\Deep"}, {}, {}},
      {"one removed since", 0, {u"N:\\Gone", u"N:\\Archive"}, {u"n:\\Archive"}, {u"N:\\Gone"}, {493}},
      {"an optical drive this machine lacks", 1, {u"E:\\"}, {}, {u"E:\\"}, {493}},
      {"nothing stored", 0, {}, {}, {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUiServices ui;
    CMigrateDestPage page;
    page.ChooseKind(1 - tc.kind);
    EXPECT_EQ(ReselectDestinations(page, ui, tc.kind, tc.stored), tc.missing);
    EXPECT_EQ(page.Kind(), tc.kind);
    EXPECT_EQ(page.ChosenPaths(), tc.chosen);
    EXPECT_EQ(ui.MessageIds(), tc.messages);
  }
}

}  // namespace
}  // namespace vaultdesk::migrate
