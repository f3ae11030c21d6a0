// The file search dialog over a document's file nodes: the search through
// the node list's own matching, the rows, the check toggle, the column
// sort, the restore target, and the same through the real job document.
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/TestSupport.h"
#include "vaultdesk/tools/files/FileSearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vaultdesk::tools;

namespace {

std::tm SearchUtc(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

CString TypeName(const CString& name, bool folder) {
  if (folder) return u"Folder";
  const int dot = name.ReverseFind(u'.');
  CString ext = dot >= 0 ? name.Mid(dot + 1) : CString(u"");
  ext.MakeUpper();
  return ext + u" File";
}

// The document's side: a list of nodes it owns, every path checked
// unless told otherwise, and what the dialog told it.
class FakeHost : public IFileSearchHost {
 public:
  ~FakeHost() override { list.FreeSubtrees(); }
  filenode::wide::CFileNodeList* NodeList() override { return &list; }
  int PathCheck(const CString& path) override {
    checkedAsked.push_back(path);
    return path.Find(u"partly") >= 0 ? 2 : answer;
  }
  void OnItemCheckChanged(const CString& source, bool checked) override { told.push_back({source, checked}); }
  void SetRestoreToOtherFolder(bool other) override { otherFolder = other; }
  void SetRestoreFolder(const CString& folder) override { restoreFolder = folder; }
  void ShowRestoreOptions() override { ++optionsShown; }
  int PageType() override { return pageType; }

  CFileNodeEx1* Add(const char16_t* source, ULONGLONG size, int day, bool folder = false, BYTE state = 0) {
    auto* node = new CFileNodeEx1();
    const CString path(source);
    node->SetFileName(path.Mid(path.ReverseFind(u'\\') + 1));
    node->SetSourceFileName(path);
    node->SetFileSize(size);
    node->SetLastWriteTime(keepline::testing::UtcFileTime(2024, 3, day, 10, 0, 0));
    node->SetFileAttributes(folder ? 0x10 : 0x20);
    node->SetSelectState(state);
    node->SetNodeNum(static_cast<DWORD>(list.GetCount() + 1));
    list.AddTail(node);
    return node;
  }

  filenode::wide::CFileNodeList list;
  int answer = 1;
  int pageType = kPageRestore;
  std::vector<CString> checkedAsked;
  std::vector<std::pair<CString, bool>> told;
  bool otherFolder = true;
  CString restoreFolder;
  int optionsShown = 0;
};

std::string Names(const CFileSearchModel& model) {
  std::string out;
  for (const auto& row : model.Rows()) out += platform::ToUtf8(row.name.GetString()) + " ";
  return out;
}

}  // namespace

TEST(FileSearch, FindsByPatternAndRemembersOnlyPatternsThatFound) {
  FakeHost host;
  host.Add(u"C:\\Data\\report.txt", 1234567, 1, false, 3);
  host.Add(u"C:\\Data\\Photos\\b.jpg", 10, 2);
  host.Add(u"C:\\Data\\notes.txt", 0, 3);
  host.Add(u"C:\\Data\\partly.txt", 5, 4);
  CFileSearchModel model(host, SearchUtc, TypeName);
  model.Start();
  EXPECT_EQ(model.Count(), 0);
  EXPECT_FALSE(host.otherFolder);
  EXPECT_FALSE(model.FolderControlsShown());

  model.Search(u"*.txt");
  EXPECT_EQ(Names(model), "report.txt notes.txt partly.txt ");
  EXPECT_EQ(model.Count(), 3);
  EXPECT_EQ(model.CountText(), u"3 file(s) found");
  ASSERT_EQ(model.Patterns().size(), 1u);
  ASSERT_EQ(model.Rows().size(), 3u);
  const FileSearchRow& first = model.Rows()[0];
  EXPECT_EQ(first.folder, u"C:\\Data");
  EXPECT_EQ(first.size, u"1.2 MB");
  EXPECT_EQ(first.type, u"TXT File");
  EXPECT_EQ(first.modified, u"03/01/24 10:00:00");
  EXPECT_EQ(first.state, u"3");
  // The document answers checked; a partly checked path shows so.
  EXPECT_EQ(model.Rows()[0].check, RowCheck::kChecked);
  EXPECT_EQ(model.Rows()[1].check, RowCheck::kChecked);
  EXPECT_EQ(model.Rows()[2].check, RowCheck::kPartly);

  // The same pattern again is not remembered twice; one that finds nothing
  // is not remembered and leaves an empty list.
  model.Search(u"*.txt");
  model.Search(u"*.doc");
  EXPECT_EQ(model.Count(), 0);
  EXPECT_TRUE(model.Rows().empty());
  EXPECT_EQ(model.CountText(), u"0 file(s) found");
  EXPECT_EQ(model.Patterns().size(), 1u);
  // The search borrowed the nodes: the document still has them all.
  EXPECT_EQ(host.list.GetCount(), 4);

  model.Search(u"b.*");
  EXPECT_EQ(Names(model), "b.jpg ");
  model.ClearResults();
  EXPECT_EQ(model.Count(), 0);
  EXPECT_TRUE(model.Rows().empty());
}

TEST(FileSearch, CheckToggleTellsTheDocument) {
  FakeHost host;
  host.Add(u"C:\\a.txt", 1, 1);
  host.Add(u"C:\\partly.txt", 1, 1);
  host.answer = 0;
  host.Add(u"C:\\c.txt", 1, 1);
  CFileSearchModel model(host, SearchUtc, TypeName);
  model.Start();
  model.Search(u"*.txt");
  ASSERT_EQ(model.Rows().size(), 3u);
  struct Case {
    std::size_t row;
    RowCheck after;
    bool told;
  } cases[] = {{0, RowCheck::kChecked, true},  // unchecked (answer 0) -> checked
               {0, RowCheck::kUnchecked, false},
               {1, RowCheck::kUnchecked, false},  // partly -> unchecked
               {1, RowCheck::kChecked, true}};
  for (const auto& c : cases) {
    model.ToggleCheck(c.row);
    EXPECT_EQ(model.Rows()[c.row].check, c.after);
    ASSERT_FALSE(host.told.empty());
    EXPECT_EQ(host.told.back().first, model.Rows()[c.row].node->GetSourceFileName());
    EXPECT_EQ(host.told.back().second, c.told);
  }
  model.ToggleCheck(99);  // past the rows: nothing
  EXPECT_EQ(host.told.size(), 4u);
}

TEST(FileSearch, ColumnSortKeepsFoldersFirstAscendingAndLastDescending) {
  FakeHost host;
  host.Add(u"C:\\d\\beta.txt", 300, 3);
  host.Add(u"C:\\d\\Alpha.doc", 100, 5);
  host.Add(u"C:\\d\\gamma.bin", 200, 1);
  host.Add(u"C:\\d\\zfolder", 0, 2, true);
  CFileSearchModel model(host, SearchUtc, TypeName);
  model.Start();
  model.Search(u"*");
  ASSERT_EQ(model.Count(), 4);
  struct Click {
    int column;
    int mode;
    const char* order;
  } clicks[] = {
      {0, 1, "gamma.bin beta.txt Alpha.doc zfolder "},
      {0, 0, "zfolder Alpha.doc beta.txt gamma.bin "},
      {1, 10, "zfolder Alpha.doc beta.txt gamma.bin "},
      {1, 11, "gamma.bin beta.txt Alpha.doc zfolder "},
      {2, 2, "zfolder Alpha.doc gamma.bin beta.txt "},
      {2, 3, "beta.txt gamma.bin Alpha.doc zfolder "},
      {3, 4, "zfolder gamma.bin Alpha.doc beta.txt "},  // BIN, DOC, TXT File
      {4, 6, "zfolder gamma.bin beta.txt Alpha.doc "},
      {4, 7, "Alpha.doc beta.txt gamma.bin zfolder "},
      {5, 7, "Alpha.doc beta.txt gamma.bin zfolder "},  // no sort on the state
  };
  for (const auto& c : clicks) {
    model.OnColumnClick(c.column);
    EXPECT_EQ(model.SortMode(), c.mode) << c.column;
    EXPECT_EQ(Names(model), c.order) << "mode " << c.mode;
  }
}

TEST(FileSearch, RestoreTargetAndOptions) {
  FakeHost host;
  CFileSearchModel model(host, SearchUtc, TypeName);
  model.Start();
  EXPECT_TRUE(model.RestoreOptionsShown());
  model.ChooseOtherFolder();
  EXPECT_TRUE(host.otherFolder);
  EXPECT_TRUE(model.FolderControlsShown());
  struct Case {
    const char16_t* typed;
    const char16_t* kept;
  } cases[] = {{u"D:\\Out", u"D:\\Out\\"},
               {u"D:\\Out\\", u"D:\\Out\\"},
               {u"", u"\\"},
               // Linux paths, as typed or chosen by browsing: stored in Windows form.
               {u"/srv/out", u"C:\\out\\"},
               {u"~/Out/", u"H:\\ann\\Out\\"},
               {u"Out", u"H:\\ann\\Out\\"},
               // No drive holds it: kept as typed, refused where the restore starts.
               {u"/nowhere/out", u"/nowhere/out"}};
  keepline::testing::TempMachineRoot root;
  root.WritePlatformIni("[drives]\nC=/srv\nH=/home\n");
  keepline::testing::ScopedEnvVar home("HOME", "/home/ann");
  for (const auto& c : cases) {
    model.ApplyFolder(c.typed);
    EXPECT_EQ(platform::ToUtf8(host.restoreFolder.str()), platform::ToUtf8(c.kept)) << platform::ToUtf8(c.typed);
  }
  model.ChooseOwnPlace();
  EXPECT_FALSE(host.otherFolder);
  EXPECT_FALSE(model.FolderControlsShown());
  model.ShowRestoreOptions();
  EXPECT_EQ(host.optionsShown, 1);
  // On the compare page the dialog has no restore options.
  host.pageType = kPageCompare;
  CFileSearchModel onCompare(host, SearchUtc, TypeName);
  onCompare.Start();
  EXPECT_FALSE(onCompare.RestoreOptionsShown());
}

TEST(FileSearch, OverTheJobDocument) {
  FakeUiServices ui;
  ui.pageType = kPageRestore;
  DocumentEnvironment environment;
  environment.ui = &ui;
  CTarvik32Doc document(environment);
  DWORD number = 0;
  for (const char16_t* source : {u"C:\\Data\\one.txt", u"C:\\Data\\two.log", u"C:\\Data\\three.txt"}) {
    auto* node = new CFileNodeEx1();
    // Numbered as a catalogue's nodes are: the hits keep the list's order.
    node->SetNodeNum(++number);
    const CString path(source);
    node->SetFileName(path.Mid(path.ReverseFind(u'\\') + 1));
    node->SetSourceFileName(path);
    document.m_nodeLists[0]->AddTail(node);
  }
  auto host = MakeDocumentSearchHost(document);
  CFileSearchModel model(*host, SearchUtc, TypeName);
  model.Start();
  EXPECT_FALSE(document.m_restoreToOtherLocation);
  model.Search(u"*.txt");
  EXPECT_EQ(Names(model), "one.txt three.txt ");
  // Every row starts checked: the document answers checked for every path.
  for (const auto& row : model.Rows()) EXPECT_EQ(row.check, RowCheck::kChecked);
  model.ChooseOtherFolder();
  model.ApplyFolder(u"D:\\Restored");
  EXPECT_TRUE(document.m_restoreToOtherLocation);
  EXPECT_EQ(document.m_restoreTargetFolder, u"D:\\Restored\\");
  model.ShowRestoreOptions();
  EXPECT_EQ(ui.sheetCaptions.size(), 1u);
  document.m_nodeLists[0]->FreeSubtrees();
}
