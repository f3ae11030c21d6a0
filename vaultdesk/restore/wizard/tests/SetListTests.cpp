// The set list's ticks and row colours, the find dialog's mask check and
// its search over catalog nodes, one search per opening.
#include "vaultdesk/restore/wizard/SetList.h"
// The restore pages of files and of images meet in the application.
#include "vaultdesk/restore/image/DiskMaps.h"
#include "vaultdesk/restore/wizard/RestoreSourcePage.h"

#include "vaultdesk/locations/LocationNode.h"

#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vaultdesk::restore;

std::string ListU8(const CString& s) { return platform::ToUtf8(s.str()); }

// The set list's ticks and the disk maps' keep their own values side by side.
TEST(SetList, ItsTicksAndTheDiskMapsTicksStandSideBySide) {
  CRestoreFilesList list;
  list.AddRow(SetRow{});
  list.AddRow(SetRow{});
  list.TickOnly(1);
  EXPECT_EQ(list.Row(0).tick, 3);
  EXPECT_EQ(list.Row(1).tick, 4);
  EXPECT_EQ(kTickOff, 1);
  EXPECT_EQ(kTickOn, 2);
}

TEST(SetList, OneRowTickedAtATimeAndSetPathsFoundWithoutRegardToCase) {
  CRestoreFilesList list;
  for (int i = 0; i < 4; ++i) {
    SetRow row;
    row.texts = {CString(u"Job"), CString(u"d"), CString(u"1 KB"), CString(u"2006-05-17 2:05PM"),
                 i == 2 ? CString(u"D:\\Sets\\Docs.QBS") : CString(u"D:\\Sets\\Other.QBS")};
    row.value = static_cast<DWORD>(10 + i);
    row.tick = kSetTickOn;  // a new row starts unticked whatever it carries
    EXPECT_EQ(i, list.AddRow(row));
  }
  EXPECT_EQ(-1, list.TickedRow());
  list.TickOnly(1);
  list.TickOnly(3);
  EXPECT_EQ(3, list.TickedRow());
  EXPECT_EQ(kSetTickOff, list.Row(1).tick);
  list.TickOnly(-1);
  EXPECT_EQ(3, list.TickedRow());
  list.UntickAll();
  EXPECT_EQ(-1, list.TickedRow());
  EXPECT_EQ(2, list.FindSetPath(CString(u"d:\\sets\\DOCS.qbs")));
  EXPECT_EQ(-1, list.FindSetPath(CString(u"D:\\Sets\\Docs.QBF")));
  EXPECT_EQ("", ListU8(list.Text(0, 0)));
  EXPECT_EQ("D:\\Sets\\Docs.QBS", ListU8(list.Text(2, 5))) << "a letter no drive maps reads as stored";
  {
    // A mapped drive's set reads as its Linux path; the row keeps the Windows form.
    keepline::testing::TempMachineRoot root;
    root.WritePlatformIni("[drives]\nC=/\nD=/srv/d\n");
    EXPECT_EQ("/srv/d/Sets/Docs.QBS", ListU8(list.Text(2, 5)));
    EXPECT_EQ("D:\\Sets\\Docs.QBS", ListU8(list.Row(2).texts[4]));
  }
  platform::ReloadPathTables();
  EXPECT_EQ(12u, list.Row(2).value);
  for (int row : {1, 3, 5}) EXPECT_EQ(kOddRowColour, CRestoreFilesList::RowColour(row));
  for (int row : {0, 2, 4}) EXPECT_EQ(kEvenRowColour, CRestoreFilesList::RowColour(row));
}

TEST(FindMasks, ValidTextsAndMatches) {
  struct Case {
    const char16_t* text;
    bool valid;
  } cases[] = {{u"", true}, {u"*.doc", true}, {u"*.doc; *.txt", true}, {u"a?c.txt", true}, {u"my file #1.t*", true},
               {u"\u65E5\u672C.txt", true}, {u"report", false}, {u"*.", false}, {u"a.b.txt", false},
               {u" *.doc", true}, {u"*.doc;;*.txt", false}, {u"*.d-c", false}};
  for (const auto& c : cases) EXPECT_EQ(c.valid, IsValidMaskText(CString(c.text))) << ListU8(CString(c.text));

  const std::vector<CString> names{CString(u"Letter.DOC"), CString(u"abc.txt"), CString(u"abbc.txt"),
                                   CString(u"notes.txt"), CString(u"image.png")};
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), MatchMaskText(CString(u"*.doc; *.txt"), names));
  EXPECT_EQ((std::vector<size_t>{1}), MatchMaskText(CString(u"a?c.txt"), names));
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), MatchMaskText(CString(u""), names));
  // A name two masks match is found once.
  EXPECT_EQ((std::vector<size_t>{1, 2, 3}), MatchMaskText(CString(u"*.txt;a*.txt"), names));
}

struct Owner : IFindFilesOwner {
  std::vector<std::unique_ptr<CLocationNode>> nodes;
  std::vector<CString> shown;
  std::vector<CLocationNode*> CandidateNodes() override {
    std::vector<CLocationNode*> out;
    for (auto& n : nodes) out.push_back(n.get());
    return out;
  }
  void ShowCatalogNode(CLocationNode* node) override { shown.push_back(node->Name()); }
};

TEST(FindFilesSearch, StepsThroughMatchesThenSaysNoMoreAndABadMaskKeepsTheDialogReady) {
  Owner owner;
  for (const char16_t* name : {u"a.TXT", u"b.doc", u"c.txt"}) {
    owner.nodes.push_back(std::make_unique<CLocationNode>());
    owner.nodes.back()->SetName(CString(name));
  }
  FakeUiServices ui;
  CFindFilesSearch search(owner, ui);
  search.OnFindNext(CString(u"report"));
  EXPECT_EQ((std::vector<UINT>{kMsgBadMask}), ui.MessageIds());
  EXPECT_TRUE(search.EditEnabled());
  EXPECT_TRUE(owner.shown.empty());

  search.OnFindNext(CString(u" *.txt;; "));
  EXPECT_FALSE(search.EditEnabled());
  // The mask is taken once: a new text is not looked at.
  search.OnFindNext(CString(u"*.doc"));
  EXPECT_EQ((std::vector<CString>{CString(u"a.TXT"), CString(u"c.txt")}), owner.shown);
  EXPECT_TRUE(search.FindNextEnabled());
  search.OnFindNext(CString());
  EXPECT_FALSE(search.FindNextEnabled());
  EXPECT_EQ((std::vector<UINT>{kMsgBadMask, kMsgNoMoreMatches}), ui.MessageIds());
}

}  // namespace
