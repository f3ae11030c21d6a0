// The file search dialog's search over a document of 100,000 file nodes,
// numbered as a catalogue's nodes are: every node a hit ("*"), one in ten
// ("*.txt") and none; each time is the whole search, rows and their texts
// included. The target is under 0.2 s for the 100,000 hits. The same over
// the set the restore page opened: a catalogue of 100,000 files in 100
// folders loaded into the contents tree, copied into search nodes when the
// dialog opens, and searched.
#include "vaultdesk/tools/files/CatalogSearch.h"
#include "vaultdesk/tools/files/FileSearch.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/locations/BackupContents.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

namespace {

using namespace vaultdesk::tools;

class BenchHost : public IFileSearchHost {
 public:
  explicit BenchHost(int count, bool numbered) {
    for (int i = 0; i < count; ++i) {
      auto* node = new CFileNodeEx1();
      const std::string name = "file" + std::to_string(i) + (i % 10 == 0 ? ".txt" : ".dat");
      node->SetFileName(CString(platform::FromUtf8(name)));
      node->SetSourceFileName(CString(platform::FromUtf8("C:\\Data\\folder" + std::to_string(i / 1000) + "\\" + name)));
      node->SetFileSize(static_cast<ULONGLONG>(i) * 1000);
      if (numbered) node->SetNodeNum(static_cast<DWORD>(i + 1));
      m_list.AddTail(node);
    }
  }
  ~BenchHost() override { m_list.FreeSubtrees(); }
  filenode::wide::CFileNodeList* NodeList() override { return &m_list; }
  int PathCheck(const CString&) override { return 1; }
  void OnItemCheckChanged(const CString&, bool) override {}
  void SetRestoreToOtherFolder(bool) override {}
  void SetRestoreFolder(const CString&) override {}
  void ShowRestoreOptions() override {}
  int PageType() override { return 2; }

 private:
  filenode::wide::CFileNodeList m_list;
};

std::tm Utc(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

void Search(benchmark::State& state, const char16_t* pattern, bool numbered) {
  BenchHost host(static_cast<int>(state.range(0)), numbered);
  CFileSearchModel model(host, Utc, [](const CString&, bool) { return CString(u"DAT File"); });
  model.Start();
  for (auto _ : state) {
    model.Search(pattern);
    benchmark::DoNotOptimize(model.Rows().data());
  }
  state.counters["hits"] = model.Count();
}

void BM_SearchAll(benchmark::State& state) { Search(state, u"*", true); }
void BM_SearchTenth(benchmark::State& state) { Search(state, u"*.txt", true); }
void BM_SearchNone(benchmark::State& state) { Search(state, u"*.doc", true); }
// Nodes without numbers (never numbered by a catalogue): the result list's
// priority order then inserts each hit at its head after a walk over all.
void BM_SearchAllUnnumbered(benchmark::State& state) { Search(state, u"*", false); }

// The restore page's contents tree of one computer, `count` files in
// folders of 1,000, one file in ten a ".txt".
struct OpenedCatalogue {
  NullUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  CCheckTreeModel model;
  CBakDirView tree;
  explicit OpenedCatalogue(int count) {
    tree.SetCheckModel(&model);
    model.SetObserver(&tree);
    CCatalogEntryList list;
    auto add = [&list](DWORD kind, const std::string& name) {
      auto* entry = new CCatalogEntry();
      entry->SetKind(kind);
      entry->SetName(CString(platform::FromUtf8(name)));
      entry->SetPath(CString(platform::FromUtf8(name)));
      list.AddEntry(entry);
    };
    add(CCatalogEntry::kKindComputer, "PC1");
    for (int i = 0; i < count; ++i) {
      if (i % 1000 == 0) add(CCatalogEntry::kKindFolder, "C:\\Data\\folder" + std::to_string(i / 1000));
      add(CCatalogEntry::kKindFile, "file" + std::to_string(i) + (i % 10 == 0 ? ".txt" : ".dat"));
    }
    tree.LoadCatalogTree(&list);
    list.DeleteAll();
  }
};

// The dialog's opening: the catalogue copied into search nodes.
void BM_CatalogueCopy(benchmark::State& state) {
  OpenedCatalogue opened(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CCatalogSearchHost host(opened.doc, opened.tree);
    benchmark::DoNotOptimize(host.NodeList()->GetCount());
  }
}

void CatalogueSearch(benchmark::State& state, const char16_t* pattern) {
  OpenedCatalogue opened(static_cast<int>(state.range(0)));
  CCatalogSearchHost host(opened.doc, opened.tree);
  CFileSearchModel model(host, Utc, [](const CString&, bool) { return CString(u"DAT File"); });
  model.Start();
  for (auto _ : state) {
    model.Search(pattern);
    benchmark::DoNotOptimize(model.Rows().data());
  }
  state.counters["hits"] = model.Count();
}
void BM_CatalogueSearchAll(benchmark::State& state) { CatalogueSearch(state, u"*"); }
void BM_CatalogueSearchTenth(benchmark::State& state) { CatalogueSearch(state, u"*.txt"); }

BENCHMARK(BM_CatalogueCopy)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueSearchAll)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueSearchTenth)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAll)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTenth)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNone)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAllUnnumbered)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
