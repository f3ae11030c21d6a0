// The profile items page through its controls by id, in a fake home: the
// standard list, the add rules (a sibling that merely extends a listed
// name, a folder inside or around a listed one, a case-only duplicate),
// remove, reset, OK; and the folder tree over the shell helper.
#include "vaultdesk/backup/options/PageBkOptMyProfile.h"
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"
#include "vaultdesk/locations/tests/ProfileTestSupport.h"

#include "jobdef/document/OptionFiles.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include <gtest/gtest.h>

namespace vaultdesk::options {
namespace {

using profile_test::ProfileHomeTest;
using profile_test::U8;
using profile_test::W;
namespace fs = std::filesystem;

class FixedSelection : public IProfileFolderSelection {
 public:
  const ShellItemRecord* SelectedFolder() override { return has ? &record : nullptr; }
  void Pick(const CString& path) {
    has = true;
    record.kind = path.IsEmpty() ? ShellItemRecord::kComputer : ShellItemRecord::kFolder;
    record.path = path;
    const int slash = path.ReverseFind(u'\\');
    record.name = path.IsEmpty() ? CString(u"Computer") : path.Mid(slash + 1);
    record.icon = 0;
  }
  bool has = false;
  ShellItemRecord record;
};

class ProfilePageTest : public ProfileHomeTest {
 protected:
  void SetUp() override {
    ProfileHomeTest::SetUp();
    page = std::make_unique<CPageBkOptMyProfile>(options, ui, *helper);
    page->SetFolderSelection(&selection);
    page->SetReloadProfileSource([this] { ++reloads; });
  }
  void TearDown() override {
    page.reset();
    ProfileHomeTest::TearDown();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const CString& s : controls.GetItems(kIdProfileItemList)) out.push_back(U8(s));
    return out;
  }
  void Add(const CString& path) {
    selection.Pick(path);
    page->OnCommand(controls, kIdProfileAdd, kNotifyClicked);
  }
  void ClickRow(int row) {
    controls.SetSelection(kIdProfileItemList, row);
    page->OnCommand(controls, kIdProfileItemList, kNotifyClicked);
  }

  BackupOptions options;
  FakeUiServices ui;
  FakeOptionPageControls controls;
  FixedSelection selection;
  std::unique_ptr<CPageBkOptMyProfile> page;
  int reloads = 0;
};

TEST_F(ProfilePageTest, AnEmptyListOpensWithTheStandardItemsAndOkStoresThem) {
  page->OnInitDialog(controls);
  EXPECT_EQ(Names(), (std::vector<std::string>{"u", "Local Folders", "ff9.default-release", "fonts", "addressbook",
                                               "Desk top", "mail"}));
  EXPECT_EQ(controls.GetSelection(kIdProfileItemList), 0);
  EXPECT_EQ(controls.focused, kIdProfileItemList);
  EXPECT_EQ(page->SelectedRow(), 0);
  page->OnApply(controls);
  ASSERT_EQ(options.myProfileItems.size(), 7u);
  EXPECT_EQ(U8(options.myProfileItems[1].displayName), "Local Folders");
  EXPECT_EQ(U8(options.myProfileItems[1].path), U8(Win(".thunderbird\\k2x.default\\Mail\\Local Folders")));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(ui.messages.empty());

  // Without an address book the others keep their order.
  fs::remove_all(home + "/.local/share/evolution/addressbook");
  options.myProfileItems.clear();
  page->OnInitDialog(controls);
  EXPECT_EQ(Names(), (std::vector<std::string>{"u", "Local Folders", "ff9.default-release", "fonts", "Desk top", "mail"}));
}

TEST_F(ProfilePageTest, TheDocumentsListIsShownWithStandardIconsAndMissingFoldersLeftOut) {
  options.myProfileItems = {{u"fonts", Win(".local\\share\\fonts")},
                            {u"Gone", Win("nowhere")},
                            {u"Docs", Win("Docs")}};
  page->OnInitDialog(controls);
  EXPECT_EQ(Names(), (std::vector<std::string>{"fonts", "Docs"}));
  ProfileItemRecord fonts;
  LocateFontsItem(*helper, fonts);
  EXPECT_EQ(page->List().Rows()[0].icon, fonts.icon);
  EXPECT_EQ(helper->Icons().Icons().at(static_cast<size_t>(page->List().Rows()[1].icon)).back(), "folder");
}

TEST_F(ProfilePageTest, AddRules) {
  fs::create_directories(home + "/Data/Sub");
  fs::create_directories(home + "/Data2");
  fs::create_directories(home + "/Other/Data");
  struct Case {
    const char* listed;       // under the home, one row besides the standard list being replaced
    const char* added;        // under the home; "" picks the computer
    UINT message;             // 0: none
    const char* messageName;  // the row named in the message
    bool appended;
  } cases[] = {
      {"Data", "Data2", 0, "", true},            // a sibling that extends the name is not inside
      {"Data2", "Data", 0, "", true},
      {"Data\\Sub", "Data", kMsgProfileItemInside, "Sub", false},
      {"Data", "Data\\Sub", kMsgProfileItemHoldsIt, "Data", false},
      {"Data", "DATA", 0, "", false},            // the same folder in another case: nothing, no message
      {"Data", "Other\\Data", 0, "", true},
      {"Data", "", 0, "", false},                // the computer has no folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listed) + " + " + c.added);
    options.myProfileItems = {{W(fs::path(c.listed).filename().string()), Win(c.listed)}};
    ui.messages.clear();
    page->OnInitDialog(controls);
    ASSERT_EQ(page->List().Count(), 1u);
    Add(c.added[0] ? Win(c.added) : CString());
    EXPECT_EQ(page->List().Count(), c.appended ? 2u : 1u);
    if (c.message) {
      ASSERT_EQ(ui.MessageIds(), std::vector<UINT>{c.message});
      EXPECT_NE(U8(ui.messages[0].text).find(c.messageName), std::string::npos) << U8(ui.messages[0].text);
    } else {
      EXPECT_TRUE(ui.messages.empty());
    }
    if (c.appended) {
      EXPECT_EQ(page->SelectedRow(), 1);
      EXPECT_EQ(controls.GetSelection(kIdProfileItemList), 1);
      // Stored as picked, without a trailing backslash.
      EXPECT_EQ(U8(page->List().Rows()[1].path), U8(Win(c.added)));
    }
  }
  // A path longer than the option file keeps is refused, saying why.
  options.myProfileItems = {{u"Data", Win("Data")}};
  ui.messages.clear();
  page->OnInitDialog(controls);
  std::string longName(kMaxProfilePathLength, 'x');
  Add(Win("Other\\" + longName));
  EXPECT_EQ(page->List().Count(), 1u);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(U8(ui.messages[0].text).find("259"), std::string::npos);
  // No folder selected: nothing.
  selection.has = false;
  page->OnCommand(controls, kIdProfileAdd, kNotifyClicked);
  EXPECT_EQ(page->List().Count(), 1u);
}

TEST_F(ProfilePageTest, RemoveAndStandardItems) {
  options.myProfileItems = {{u"Docs", Win("Docs")}};
  page->OnInitDialog(controls);
  // The only row stays.
  page->OnCommand(controls, kIdProfileRemove, kNotifyClicked);
  EXPECT_EQ(ui.MessageIds(), std::vector<UINT>{kMsgLastProfileItem});
  EXPECT_EQ(page->List().Count(), 1u);

  options.myProfileItems = {{u"Docs", Win("Docs")}, {u"fonts", Win(".local\\share\\fonts")}, {u"u", Win("")}};
  page->OnInitDialog(controls);
  // Without a click, row 0 (selected when the page opened) goes.
  page->OnCommand(controls, kIdProfileRemove, kNotifyClicked);
  EXPECT_EQ(Names(), (std::vector<std::string>{"fonts", "u"}));
  EXPECT_EQ(controls.GetSelection(kIdProfileItemList), 0);
  // Removing the last row moves the selection one up.
  ClickRow(1);
  page->OnCommand(controls, kIdProfileRemove, kNotifyClicked);
  EXPECT_EQ(Names(), (std::vector<std::string>{"fonts"}));
  EXPECT_EQ(page->SelectedRow(), 0);
  EXPECT_EQ(controls.GetSelection(kIdProfileItemList), 0);

  // A click beside the rows selects nothing; remove then removes nothing.
  options.myProfileItems = {{u"Docs", Win("Docs")}, {u"u", Win("")}};
  page->OnInitDialog(controls);
  ClickRow(-1);
  page->OnCommand(controls, kIdProfileRemove, kNotifyClicked);
  EXPECT_EQ(page->List().Count(), 2u);

  // The standard items come back and the first row is selected.
  ClickRow(1);
  page->OnCommand(controls, kIdProfileStandard, kNotifyClicked);
  EXPECT_EQ(page->List().Count(), 7u);
  EXPECT_EQ(page->SelectedRow(), 0);
  EXPECT_EQ(controls.focused, kIdProfileItemList);
  page->OnApply(controls);
  EXPECT_EQ(options.myProfileItems.size(), 7u);
}

TEST_F(ProfilePageTest, FolderTreeListsEachFolderOnceAndFreesEveryRecord) {
  page->OnInitDialog(controls);
  CFolderTreeModel& tree = page->FolderTree();
  ASSERT_NE(tree.Root(), nullptr);
  EXPECT_EQ(tree.Root()->record.kind, ShellItemRecord::kDesktop);
  EXPECT_TRUE(tree.Root()->expandedOnce);
  ASSERT_FALSE(tree.Root()->children.empty());
  EXPECT_EQ(tree.Root()->children[0]->record.kind, ShellItemRecord::kComputer);
  const size_t afterInit = tree.Enumerations();
  CFolderTreeModel::Node* docs = nullptr;
  for (auto& c : tree.Root()->children)
    if (U8(c->record.name) == "Docs") docs = c.get();
  ASSERT_NE(docs, nullptr);
  tree.Expand(docs);
  tree.Expand(docs);
  tree.Expand(tree.Root());
  EXPECT_EQ(tree.Enumerations(), afterInit + 1);
  ASSERT_EQ(docs->children.size(), 1u);
  EXPECT_EQ(U8(docs->children[0]->record.path), U8(Win("Docs\\Sub")));
  tree.Expand(tree.Root()->children[0].get());
  EXPECT_EQ(U8(tree.Root()->children[0]->children.at(0)->record.path), "C:\\");
  EXPECT_GT(tree.NodeCount(), 1u);
  tree.Clear();
  EXPECT_EQ(tree.NodeCount(), 0u);
  EXPECT_EQ(tree.Root(), nullptr);
}

// The page in the file job's sheet, opened from the document: the sheet
// makes it over its own shell helper, the folder added on it reaches the
// document on OK and the user's option file, and Cancel after another add
// leaves both as they were.
TEST_F(ProfilePageTest, TheSheetOfAFileJobStoresTheProfileItemsInTheDocumentAndItsOptionFile) {
  fs::create_directories(home + "/Data");
  const std::vector<MyProfileItem> listed = {{u"Docs", Win("Docs")}, {u"fonts", Win(".local\\share\\fonts")}};
  CTarvik32Doc doc(DocumentEnvironment{&ui, {}, {}});
  doc.m_options.myProfileItems = listed;
  doc.m_options.spanSize = 640;
  const int helpersBefore = CShellHelper::LiveCount();
  auto addOnTheProfilePage = [&](BackupOptions& opened, const char* folder, bool ok) {
    OptionPageHooks hooks;
    hooks.shellTypes = &types;
    CSheetBkOption sheet(opened, kJobKindFileBackup, ui, hooks);
    EXPECT_EQ(CShellHelper::LiveCount(), helpersBefore + 1);
    int at = -1;
    for (int i = 0; i < sheet.PageCount(); ++i)
      if (sheet.KindOf(i) == OptionPageKind::MyProfile) at = i;
    ASSERT_GE(at, 0);
    auto* profile = dynamic_cast<CPageBkOptMyProfile*>(&sheet.Page(at));
    ASSERT_NE(profile, nullptr) << "the sheet made a placeholder";
    profile->SetFolderSelection(&selection);
    FakeOptionPageControls view;
    ASSERT_TRUE(sheet.SelectPage(at, view));
    // The page opens on the document's list.
    std::vector<CString> names;
    for (const MyProfileItem& item : opened.myProfileItems) names.push_back(item.displayName);
    EXPECT_EQ(view.GetItems(kIdProfileItemList), names);
    selection.Pick(Win(folder));
    profile->OnCommand(view, kIdProfileAdd, kNotifyClicked);
    ASSERT_EQ(profile->List().Count(), names.size() + 1);
    if (ok) {
      ASSERT_TRUE(sheet.Ok());
      sheet.CopyOptionsBack(opened);
    }
  };
  ui.backupSheetEdit = [&](BackupOptions& opened) { addOnTheProfilePage(opened, "Data", true); };
  doc.OnBackupOptions();
  EXPECT_EQ(CShellHelper::LiveCount(), helpersBefore);
  std::vector<MyProfileItem> expected = listed;
  expected.push_back({u"Data", Win("Data")});
  EXPECT_EQ(doc.m_options.myProfileItems, expected);
  EXPECT_EQ(doc.m_options.spanSize, 640u);
  {
    CTarvik32Doc reread(DocumentEnvironment{&ui, {}, {}});
    reread.LoadBackupOptions();
    EXPECT_EQ(reread.m_options.myProfileItems, expected);
  }
  const std::string file = keepline::testing::ReadWholeFile(GetBackupOptionFilePath());

  ui.backupSheetAnswer = kIdCancel;
  ui.backupSheetEdit = [&](BackupOptions& opened) { addOnTheProfilePage(opened, "Desk top", false); };
  doc.OnBackupOptions();
  EXPECT_EQ(doc.m_options.myProfileItems, expected);
  EXPECT_EQ(keepline::testing::ReadWholeFile(GetBackupOptionFilePath()), file);
}

}  // namespace
}  // namespace vaultdesk::options
