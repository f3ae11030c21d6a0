// Opening the backup options sheet of a file job to its first page, without
// a display: the sheet's copy of options holding long lists (1,000 snapshot
// paths and profile items), the seven pages made, the general page's
// controls filled. The window's drawing is not in this figure.
#include "vaultdesk/backup/options/SheetBkOption.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace vaultdesk::options;

void BM_OpenFileJobSheetToFirstPage(benchmark::State& state) {
  BackupOptions options;
  for (int i = 0; i < 1000; ++i) {
    const CString path(("C:\\Data\\folder" + std::to_string(i)).c_str());
    options.pathList1.push_back(path);
    options.snapshotGroup.push_back(path);
    options.myProfileItems.push_back(MyProfileItem{path, path});
  }
  NullUiServices ui;
  for (auto _ : state) {
    CSheetBkOption sheet(options, kJobKindFileBackup, ui);
    FakeOptionPageControls controls;
    benchmark::DoNotOptimize(sheet.SelectPage(0, controls));
  }
}
BENCHMARK(BM_OpenFileJobSheetToFirstPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
