// The restore source page over the real jobs folder and sets the real
// engine wrote: the set list (rows once, twelve-hour dates), a row opened
// from its tick image with its password, the find dialog holding the list
// and the other browse control, a set whose files are gone.
#include "vaultdesk/restore/wizard/RestoreSourcePage.h"
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"

#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vaultdesk::restore;

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

struct SourcePage {
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  vaultdesk::options::FakeOptionPageControls controls;
  RestoreStepContext context;
  std::unique_ptr<CRestoreSourcePageLogic> page;
  int listChanges = 0;
  SourcePage() {
    context.document = &doc;
    context.ui = &ui;
    context.programFolder = AUXCORE_LIBRARY_FOLDER;
    page = std::make_unique<CRestoreSourcePageLogic>(context, kSourceFileSets);
    page->twelveHour = 1;
    page->onListChanged = [this] { ++listChanges; };
    page->OnInitialUpdate(controls);
  }
  int RowOf(const CString& setPath) { return page->SetList().FindSetPath(setPath); }
};

TEST(RestoreSourcePage, ListsTheSetsOnceAndOpensATickedRowWithItsPassword) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const CString plain = restore_test::MakeSet(61, "");
  const CString locked = restore_test::MakeSet(62, "open sesame");
  SourcePage p;
  const int lockedRow = p.RowOf(locked);
  ASSERT_GE(p.RowOf(plain), 0);
  ASSERT_GE(lockedRow, 0);
  const int rows = p.page->SetList().RowCount();
  // The date column in the twelve-hour form, the size from the set's volumes.
  EXPECT_TRUE(U8(p.page->SetList().Text(lockedRow, 4)).ends_with("M")) << U8(p.page->SetList().Text(lockedRow, 4));
  EXPECT_NE("0 Byte(s)", U8(p.page->SetList().Text(lockedRow, 3)));
  EXPECT_EQ(62u, p.page->SetList().Row(lockedRow).value);
  p.page->OnShow(true);
  EXPECT_EQ(rows, p.page->SetList().RowCount());
  EXPECT_FALSE(p.controls.IsEnabled(kFindId));

  // A click on the row's text does nothing.
  p.page->OnListClick(lockedRow, false);
  EXPECT_TRUE(p.ui.setPasswordDialogs.empty());
  EXPECT_EQ(-1, p.page->SetList().TickedRow());

  p.ui.setPasswordTyped = {CString(u"open sesame")};
  p.page->OnListClick(lockedRow, true);
  EXPECT_EQ(lockedRow, p.page->SetList().TickedRow());
  ASSERT_EQ(1u, p.ui.setPasswordDialogs.size());
  EXPECT_TRUE(p.ui.MessageIds().empty());
  EXPECT_EQ(2u, p.page->Tree().GetCatalogNodes().size());
  EXPECT_TRUE(p.controls.IsEnabled(kFindId));
  EXPECT_FALSE(p.controls.GetItems(kDateBoxId).empty());
  EXPECT_EQ(U8(locked), U8(p.page->SelectedSetPath()));

  // Nothing marked yet; one file marked is something to restore.
  EXPECT_FALSE(p.page->HasMarkedFiles());
  p.page->Model().SetCheck(p.page->Tree().GetCatalogNodes()[0], CLocationNode::kChecked);
  EXPECT_TRUE(p.page->HasMarkedFiles());

  // The find dialog holds the set list and the other browse control.
  p.page->OnCommand(kFindId, vaultdesk::options::kNotifyClicked);
  ASSERT_TRUE(p.page->FindDialogOpen());
  EXPECT_FALSE(p.controls.IsEnabled(kSetListId));
  EXPECT_FALSE(p.controls.IsEnabled(kBrowseAltId));
  p.page->FindSearch()->OnFindNext(CString(u"deep.txt"));
  EXPECT_EQ("deep.txt", U8(p.page->Files().RowText(0, 0)));
  p.page->CloseFindDialog();
  EXPECT_TRUE(p.controls.IsEnabled(kSetListId));
  EXPECT_TRUE(p.controls.IsEnabled(kBrowseAltId));
  // A refresh closes the dialog and forgets the marks.
  p.page->OnCommand(kFindId, vaultdesk::options::kNotifyClicked);
  p.page->RefreshPage();
  EXPECT_FALSE(p.page->FindDialogOpen());
  EXPECT_FALSE(p.page->HasMarkedFiles());
}

TEST(RestoreSourcePage, ASetWhoseFilesAreGoneAsksToBrowse) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const CString set = restore_test::MakeSet(63, "");
  fs::remove_all(restore_test::TheEngine().root.Path() + "/dest63");
  SourcePage p;
  const int row = p.RowOf(set);
  ASSERT_GE(row, 0);
  // The set's files are gone: no date, nothing counted.
  EXPECT_EQ("", U8(p.page->SetList().Text(row, 4)));
  p.ui.messageAnswers = {kIdNo};
  p.page->OnListClick(row, true);
  EXPECT_EQ((std::vector<UINT>{kMsgSetFilesMissing}), p.ui.MessageIds());
  EXPECT_TRUE(p.page->Tree().GetCatalogNodes().empty());
  EXPECT_EQ("", U8(p.page->SelectedSetPath()));
  // Yes browses; the chosen file is opened at once.
  int browsed = 0;
  p.page->dialogs.browse = [&](bool image, CString& path) {
    ++browsed;
    EXPECT_FALSE(image);
    path = CString(u"C:\\nowhere\\x.QBS");
    return true;
  };
  p.ui.messageAnswers = {kIdYes};
  p.page->OnListClick(row, true);
  EXPECT_EQ(1, browsed);
  EXPECT_EQ(-1, p.page->SetList().TickedRow());
}

}  // namespace
