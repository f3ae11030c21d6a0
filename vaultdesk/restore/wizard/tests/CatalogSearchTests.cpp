// The file search over the set the restore page opened: a set the real
// engine wrote, opened as the restore page opens it, searched through the
// dialog's model (wildcards, letter case, a name in several folders,
// nothing found), each hit showing its mark in the contents tree and a
// toggle in the search marking the tree; no set open; and a crafted
// catalogue of 30,000 files searched whole.
#include "vaultdesk/tools/files/CatalogSearch.h"

#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/restore/wizard/SetOpening.h"
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"

#include "auxcore/backup/tests/BackupJobSupport.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using restore_test::TheEngine;
using vaultdesk::tools::CCatalogSearchHost;
using vaultdesk::tools::CFileSearchModel;
using vaultdesk::tools::FileSearchRow;
using vaultdesk::tools::RowCheck;

std::string FindU8(const CString& s) { return platform::ToUtf8(s.str()); }

std::tm FindUtc(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

CString FindTypeOf(const CString&, bool folder) { return folder ? u"Folder" : u"File"; }

// The restore page's side of an opened set: the check model, the contents
// tree and list, and the opener the page uses.
struct OpenedPage {
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  CCheckTreeModel model;
  CBakDirView tree;
  CBakFileView list;
  restore_test::NullTree control;
  vaultdesk::restore::CSetOpener opener{doc, ui, AUXCORE_LIBRARY_FOLDER, true};
  OpenedPage() {
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    tree.SetFileView(&list);
    tree.SetControl(&control);
    list.SetDirView(&tree);
    opener.SetTree(&tree);
  }
  // The catalogue's node at `path` (its path as the tree keeps it).
  CLocationNode* Find(const std::string& path) {
    std::vector<CLocationNode*> pending{model.GetRoot()};
    while (!pending.empty()) {
      CLocationNode* node = pending.back();
      pending.pop_back();
      if (FindU8(node->GetPath()) == path) return node;
      for (const auto& child : node->Children()) pending.push_back(child.get());
    }
    return nullptr;
  }
};

// One set for the whole program: the engine backs up a small tree once.
const CString& SearchSet() {
  static const CString set = [] {
    const std::string root = TheEngine().root.Path();
    const std::string src = root + "/srcfind";
    for (const char* file : {"report.txt", "a/report.txt", "a/Notes.TXT", "b/report.txt", "b/notes.txt",
                             "b/deep/report.txt", "b/deep/data.bin", "readme"})
      backupjob_test::WriteAll(src + "/" + file, std::string("contents of ") + file);
    backupjob_test::JobSpec job;
    job.id = 87;
    job.name = "FindSet";
    job.sources = {"C:\\srcfind"};
    job.destination = "C:\\dest87\\FindSet.QBS";
    backupjob_test::WriteJob(root, job);
    fs::create_directories(root + "/dest87");
    EXPECT_EQ(0, restore_test::RunJob(job.id));
    return CString(job.destination.c_str());
  }();
  return set;
}

// "name@folder" of each row, in row order.
std::vector<std::string> FindHits(const CFileSearchModel& search) {
  std::vector<std::string> out;
  for (const FileSearchRow& row : search.Rows()) out.push_back(FindU8(row.name) + "@" + FindU8(row.folder));
  return out;
}

TEST(CatalogSearch, PatternsOverAnEngineSetFindWhatTheFileNodeRulesSay) {
  ASSERT_NE(nullptr, TheEngine().backup);
  OpenedPage page;
  ASSERT_EQ(1, page.opener.OpenBackupSet(SearchSet()));
  ASSERT_TRUE(CCatalogSearchHost::HasOpenSet(page.tree));
  CCatalogSearchHost host(page.doc, page.tree);
  CFileSearchModel search(host, FindUtc, FindTypeOf);
  search.Start();

  const std::string src = "C:\\srcfind";
  struct Case {
    const char16_t* pattern;
    std::vector<std::string> hits;  // in any order: the engine's within a folder is its own
  } cases[] = {
      // A name in several folders: the pattern has no folder, so every folder's.
      {u"report.txt",
       {"report.txt@" + src, "report.txt@" + src + "\\a", "report.txt@" + src + "\\b",
        "report.txt@" + src + "\\b\\deep"}},
      // Wildcards; a name's letters match as they are (Notes.TXT is no *.txt).
      {u"*.txt",
       {"report.txt@" + src, "report.txt@" + src + "\\a", "report.txt@" + src + "\\b", "notes.txt@" + src + "\\b",
        "report.txt@" + src + "\\b\\deep"}},
      {u"notes.*", {"notes.txt@" + src + "\\b"}},
      {u"?otes.TXT", {"Notes.TXT@" + src + "\\a"}},
      {u"*.bin", {"data.bin@" + src + "\\b\\deep"}},
      // A pattern without an extension takes any; folders are found too.
      {u"deep", {"deep@" + src + "\\b"}},
      {u"readme", {"readme@" + src}},
      // A folder in the pattern matches the folder whatever its letter case.
      {u"c:\\SRCFIND\\B\\*.txt", {"report.txt@" + src + "\\b", "notes.txt@" + src + "\\b"}},
      // Nothing found.
      {u"*.doc", {}},
      {u"REPORT.TXT", {}},
  };
  for (const Case& c : cases) {
    search.Search(c.pattern);
    std::vector<std::string> hits = FindHits(search), expected = c.hits;
    std::sort(hits.begin(), hits.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hits, expected) << FindU8(c.pattern);
    EXPECT_EQ(search.Count(), static_cast<int>(c.hits.size())) << FindU8(c.pattern);
    // Only a pattern that found something is remembered.
    const auto& known = search.Patterns();
    EXPECT_EQ(std::find(known.begin(), known.end(), CString(c.pattern)) != known.end(), !c.hits.empty())
        << FindU8(c.pattern);
  }
  // Every node: the drive, the set's folder, its folders and its files.
  search.Search(u"*");
  EXPECT_EQ(search.Count(), 13) << ::testing::PrintToString(FindHits(search));
  // A file's row: its size and the type the dialog asked for.
  search.Search(u"readme");
  ASSERT_EQ(search.Count(), 1);
  EXPECT_EQ(FindU8(search.Rows()[0].size), std::to_string(std::string("contents of readme").size()) + " bytes");
  EXPECT_EQ(FindU8(search.Rows()[0].type), "File");
}

TEST(CatalogSearch, HitsShowTheirMarksAndAToggleMarksTheRestorePage) {
  ASSERT_NE(nullptr, TheEngine().backup);
  OpenedPage page;
  ASSERT_EQ(1, page.opener.OpenBackupSet(SearchSet()));
  CLocationNode* b = page.Find("C:\\srcfind\\b");
  CLocationNode* topReport = page.Find("C:\\srcfind\\report.txt");
  CLocationNode* deepReport = page.Find("C:\\srcfind\\b\\deep\\report.txt");
  ASSERT_TRUE(b && topReport && deepReport);
  // Folder b marked on the restore page before the search.
  page.tree.ToggleItem(b);
  ASSERT_EQ(b->GetCheckState(), CLocationNode::kChecked);

  CCatalogSearchHost host(page.doc, page.tree);
  CFileSearchModel search(host, FindUtc, FindTypeOf);
  search.Start();
  // The rows by their folders' names (the engine orders a folder's entries
  // its own way): each row's mark, and its state column.
  auto byFolder = [&] {
    std::vector<std::pair<std::string, std::size_t>> rows;
    for (std::size_t r = 0; r < search.Rows().size(); ++r) rows.emplace_back(FindU8(search.Rows()[r].folder), r);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto checks = [&] {
    std::string out;
    for (const auto& [folder, r] : byFolder()) {
      const RowCheck check = search.Rows()[r].check;
      out += check == RowCheck::kChecked ? 'x' : check == RowCheck::kPartly ? '-' : '.';
    }
    return out;
  };
  auto states = [&] {
    std::string out;
    for (const auto& [folder, r] : byFolder()) out += FindU8(search.Rows()[r].state);
    return out;
  };
  auto toggle = [&](std::size_t nth) { search.ToggleCheck(byFolder().at(nth).second); };
  search.Search(u"report.txt");
  // Top, a, b, b\deep: the two inside b come marked; the state column agrees.
  EXPECT_EQ(checks(), "..xx");
  EXPECT_EQ(states(), "0011");

  // The top file checked in the search: checked on the restore page.
  toggle(0);
  EXPECT_EQ(topReport->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(checks(), "x.xx");
  // The one in b\deep unchecked: b is now partly marked on the page.
  toggle(3);
  EXPECT_EQ(deepReport->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(b->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(checks(), "x.x.");
  const std::vector<CLocationNode*>& marked = page.model.GetCheckedList();
  EXPECT_NE(std::find(marked.begin(), marked.end(), topReport), marked.end());
  EXPECT_EQ(std::find(marked.begin(), marked.end(), deepReport), marked.end());

  // Every node found; the partly marked folder toggled: unmarked with all
  // inside, and the rows of its files follow at once.
  search.Search(u"*");
  auto rowOf = [&](const std::string& name, const std::string& folder) -> const FileSearchRow& {
    for (const FileSearchRow& row : search.Rows())
      if (FindU8(row.name) == name && FindU8(row.folder) == folder) return row;
    ADD_FAILURE() << name << " in " << folder << " not found";
    return search.Rows().front();
  };
  EXPECT_EQ(rowOf("b", "C:\\srcfind").check, RowCheck::kPartly);
  EXPECT_EQ(FindU8(rowOf("b", "C:\\srcfind").state), "2");
  EXPECT_EQ(rowOf("notes.txt", "C:\\srcfind\\b").check, RowCheck::kChecked);
  const std::size_t bRow = static_cast<std::size_t>(&rowOf("b", "C:\\srcfind") - search.Rows().data());
  search.ToggleCheck(bRow);
  EXPECT_EQ(b->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(page.Find("C:\\srcfind\\b\\report.txt")->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(rowOf("b", "C:\\srcfind").check, RowCheck::kUnchecked);
  EXPECT_EQ(rowOf("notes.txt", "C:\\srcfind\\b").check, RowCheck::kUnchecked);
  EXPECT_EQ(FindU8(rowOf("notes.txt", "C:\\srcfind\\b").state), "0");
  // The set's folder holds a marked file still: partly marked.
  EXPECT_EQ(rowOf("srcfind", "C:").check, RowCheck::kPartly);
  search.Search(u"report.txt");
  EXPECT_EQ(checks(), "x...");

  // By path, as the document's notification names it; a partly marked
  // node asked to be checked ends checked.
  page.tree.ToggleItem(deepReport);
  ASSERT_EQ(b->GetCheckState(), CLocationNode::kPartlyChecked);
  host.OnItemCheckChanged(CString(u"C:\\SRCFIND\\b"), true);
  EXPECT_EQ(b->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(host.PathCheck(CString(u"C:\\srcfind\\b\\notes.txt")), 1);
  EXPECT_EQ(host.PathCheck(CString(u"C:\\srcfind\\nowhere.txt")), 0);
  host.OnItemCheckChanged(CString(u"C:\\srcfind\\nowhere.txt"), true);

  // The restore target still goes to the document.
  search.ChooseOtherFolder();
  search.ApplyFolder(CString(u"D:\\back"));
  EXPECT_TRUE(page.doc.m_restoreToOtherLocation);
  EXPECT_EQ(FindU8(page.doc.m_restoreTargetFolder), "D:\\back\\");
}

TEST(CatalogSearch, NoSetOpenFindsNothingAndTheUserIsToldWhy) {
  OpenedPage page;
  EXPECT_FALSE(CCatalogSearchHost::HasOpenSet(page.tree));
  CCatalogSearchHost host(page.doc, page.tree);
  CFileSearchModel search(host, FindUtc, FindTypeOf);
  search.Start();
  search.Search(u"*.*");
  EXPECT_EQ(search.Count(), 0);
  EXPECT_NE(FindU8(vaultdesk::tools::NoOpenSetText()).find("No backup set is open"), std::string::npos);
  // A set opened, then cleared for the next: no set open again.
  ASSERT_NE(nullptr, TheEngine().backup);
  ASSERT_EQ(1, page.opener.OpenBackupSet(SearchSet()));
  EXPECT_TRUE(CCatalogSearchHost::HasOpenSet(page.tree));
  page.tree.ClearCatalog();
  EXPECT_FALSE(CCatalogSearchHost::HasOpenSet(page.tree));
}

TEST(CatalogSearch, AHugeCatalogueIsSearchedWholeInItsOrder) {
  // One computer, 30 folders of 1,000 files: one file in ten a ".txt".
  CCatalogEntryList list;
  auto add = [&list](DWORD kind, const std::u16string& name, std::uint64_t size) {
    auto* entry = new CCatalogEntry();
    entry->SetKind(kind);
    entry->SetName(CString(name.c_str()));
    entry->SetPath(CString(name.c_str()));
    entry->SetFileSize(size);
    list.AddEntry(entry);
  };
  add(CCatalogEntry::kKindComputer, u"PC1", 0);
  constexpr int kFolders = 30, kFiles = 1000;
  for (int f = 0; f < kFolders; ++f) {
    const std::u16string folder = u"C:\\big\\f" + platform::FromUtf8(std::to_string(f));
    add(CCatalogEntry::kKindFolder, folder, 0);
    for (int i = 0; i < kFiles; ++i)
      add(CCatalogEntry::kKindFile, platform::FromUtf8("n" + std::to_string(i) + (i % 10 == 0 ? ".txt" : ".dat")),
          static_cast<std::uint64_t>(i));
  }
  OpenedPage page;
  const int built = page.tree.LoadCatalogTree(&list);
  list.DeleteAll();
  ASSERT_EQ(built, 0);
  CCatalogSearchHost host(page.doc, page.tree);
  EXPECT_EQ(host.NodeList()->GetCount(), kFolders * (kFiles + 1));
  CFileSearchModel search(host, FindUtc, FindTypeOf);
  search.Start();
  search.Search(u"*.txt");
  ASSERT_EQ(search.Count(), kFolders * kFiles / 10);
  // In the catalogue's order, folder by folder, each hit's own node.
  std::set<const CLocationNode*> distinct;
  for (std::size_t r = 0; r < search.Rows().size(); ++r) {
    const FileSearchRow& row = search.Rows()[r];
    const std::string expected = "n" + std::to_string((r % 100) * 10) + ".txt@C:\\big\\f" + std::to_string(r / 100);
    ASSERT_EQ(FindU8(row.name) + "@" + FindU8(row.folder), expected) << r;
    distinct.insert(host.CatalogNodeOf(row.node));
  }
  EXPECT_EQ(distinct.size(), search.Rows().size());
  EXPECT_EQ(distinct.count(nullptr), 0u);
  search.Search(u"*");
  EXPECT_EQ(search.Count(), kFolders * (kFiles + 1));
}

}  // namespace
