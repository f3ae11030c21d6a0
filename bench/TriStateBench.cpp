// The tri-state selection's costs. Over the fake namespace with 200,000
// files (100 folders of 1,000 and one of 100,000), everything read first:
// checking the drive, unchecking a deep file, checking the large folder,
// the space bar over its 100,000 rows, collecting 10,000 paths and applying
// them to a fresh selection. On disk: a folder of 20,000 files shown in the
// list with every row's texts, beside `find -maxdepth 1 -printf` over the
// same folder; run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N to alternate the two. On a display (run
// bench/controls.sh), ControlsGallery over that folder from its start to
// its first frame.
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/shell/ShellNamespaceBase.h"
#include "platform/paths/PathMap.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace vaultdesk;
namespace fs = std::filesystem;

// Pads the number with zeros on the left: prefix C:\f, n 7 and width 3 give C:\f007. A number
// longer than width is kept whole.
CString Number(const char16_t* prefix, int n, int width) {
  std::string digits = std::to_string(n);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
  return CString(prefix) + CString(digits.c_str());
}

// Folders f000 to f099 hold x0000.dat to x0999.dat, and big holds y000000.dat to y099999.dat: 100
// x 1,000 + 100,000 = 200,000 files.
struct FakeWorld {
  CFakeShellNamespace shell;
  FakeWorld() {
    for (int f = 0; f < 100; ++f) {
      const CString folder = Number(u"C:\\f", f, 3);
      for (int i = 0; i < 1000; ++i) shell.AddFile(folder + Number(u"\\x", i, 4) + u".dat", 1000 + i);
    }
    for (int i = 0; i < 100000; ++i) shell.AddFile(Number(u"C:\\big\\y", i, 6) + u".dat", i);
  }
};

FakeWorld& World() {
  // Built on the first call and kept until the process ends, so the benchmarks share one
  // namespace. That first call comes from a ReadSelection made ahead of a timed loop.
  static FakeWorld world;
  return world;
}

// A selection with everything read.
struct ReadSelection {
  CCheckTreeModel model;
  CShellTreeNode* drive = nullptr;
  CShellTreeNode* big = nullptr;
  CShellTreeNode* deep = nullptr;
  // Walks from the desktop to the drive, reads the drive's children and then each folder's, so the
  // timed loops work on nodes that are already there. The three pointers lead into the model's
  // tree and are of use only while this object lives.
  ReadSelection() {
    model.AttachShell(&World().shell, nullptr);
    drive = model.FindChild(model.FindChild(model.GetDesktop(), kShellMyComputer), kShellDrive);
    model.Enumerate(drive);
    for (const auto& c : drive->Children()) {
      auto* folder = static_cast<CShellTreeNode*>(c.get());
      model.Enumerate(folder);
      if (folder->Name() == CString(u"big")) big = folder;
      // Index 500 needs f050 to have been enumerated, which the call above has just done.
      if (folder->Name() == CString(u"f050")) deep = static_cast<CShellTreeNode*>(folder->Children()[500].get());
    }
  }
};

void BM_CheckTheDrive(benchmark::State& state) {
  ReadSelection s;
  // The state carries over: each toggle starts from what the one before it left, so successive
  // iterations do not repeat the same change.
  for (auto _ : state) s.model.Toggle(s.drive);
}
BENCHMARK(BM_CheckTheDrive)->Name("Propagation/CheckTheDrive")->Unit(benchmark::kMillisecond);

void BM_UncheckADeepFile(benchmark::State& state) {
  ReadSelection s;
  // With the whole drive checked, the first toggle takes one file out of a full selection, and the
  // folders above it have to follow.
  s.model.SetItemCheck(s.drive, CLocationNode::kChecked);
  for (auto _ : state) s.model.Toggle(s.deep);
}
BENCHMARK(BM_UncheckADeepFile)->Name("Propagation/UncheckADeepFile")->Unit(benchmark::kMillisecond);

void BM_CheckTheLargeFolder(benchmark::State& state) {
  ReadSelection s;
  for (auto _ : state) s.model.Toggle(s.big);
}
BENCHMARK(BM_CheckTheLargeFolder)->Name("Propagation/CheckTheLargeFolder")->Unit(benchmark::kMillisecond);

void BM_SpaceOverTheLargeList(benchmark::State& state) {
  ReadSelection s;
  // The rows come from the shown folder, so this has to precede RowCount.
  s.model.ShowFolder(s.big, false);
  std::vector<size_t> rows(s.model.RowCount());
  // Selects each row by its index, 0 to RowCount() - 1, as one list for a single ToggleRows call.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  for (auto _ : state) s.model.ToggleRows(rows);
}
BENCHMARK(BM_SpaceOverTheLargeList)->Name("Propagation/SpaceOverTheLargeList")->Unit(benchmark::kMillisecond);

// Every tenth file of each 1,000-file folder: 10,000 paths.
void CheckTenThousand(ReadSelection& s) {
  for (const auto& c : s.drive->Children()) {
    auto* folder = static_cast<CShellTreeNode*>(c.get());
    // Every tenth file of the large folder would add another 10,000 paths and double the count.
    if (folder == s.big) continue;
    for (size_t i = 0; i < folder->Children().size(); i += 10)
      s.model.SetItemCheck(static_cast<CShellTreeNode*>(folder->Children()[i].get()), CLocationNode::kChecked);
  }
}

void BM_Collect10000Paths(benchmark::State& state) {
  ReadSelection s;
  CheckTenThousand(s);
  size_t count = 0;
  // Keeping the size uses the result, and the counter then shows how many paths the last iteration
  // collected.
  for (auto _ : state) count = s.model.CollectCheckedPaths().size();
  state.counters["paths"] = static_cast<double>(count);
}
BENCHMARK(BM_Collect10000Paths)->Name("Paths/Collect10000")->Unit(benchmark::kMillisecond);

void BM_Apply10000Paths(benchmark::State& state) {
  // The inner block ends the source selection before timing starts; only its path strings are
  // kept.
  std::vector<CString> paths;
  {
    ReadSelection s;
    CheckTenThousand(s);
    paths = s.model.CollectCheckedPaths();
  }
  for (auto _ : state) {
    // Applying the paths a second time to the same model would start from files already checked,
    // so each iteration gets a new one. Making, attaching and destroying it stay outside the time.
    // Unlike in ReadSelection, no Enumerate call comes before the applying.
    state.PauseTiming();
    auto fresh = std::make_unique<CCheckTreeModel>();
    fresh->AttachShell(&World().shell, nullptr);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh->SetCheckedPaths(paths));
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["paths"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_Apply10000Paths)->Name("Paths/Apply10000")->Unit(benchmark::kMillisecond);

// On disk: a machine root of our own with C: on a folder of 20,000 files.
struct DiskFolder {
  std::string root;
  std::string folder;
  explicit DiskFolder(int files) {
    // The process id keeps parallel runs apart, and the file count keeps the 20,000 and 100,000
    // file folders of one run apart.
    root = (fs::temp_directory_path() / ("tristate-bench-" + std::to_string(getpid()) + "-" + std::to_string(files))).string();
    folder = root + "/c/many";
    fs::create_directories(folder);
    fs::create_directories(root + "/etc/keepline");
    // Maps C: to the c folder, so that folder is seen as C:\many. The temporary stream closes at
    // the end of the statement, which puts the text on disk before Use reloads the tables.
    std::ofstream(root + "/etc/keepline/platform.ini") << "[drives]\nC=" << root << "/c\n";
    // Each file holds its own number as text, so sizes run from 1 byte (file0) to 5 bytes
    // (file19999).
    for (int i = 0; i < files; ++i) std::ofstream(folder + "/file" + std::to_string(i) + ".txt") << i;
  }
  // Makes this folder's machine root the process's (and the gallery's).
  void Use() const {
    // The variable reaches programs started later through their copy of environ; the reload is for
    // this process, whose tables may already have been read.
    setenv("KEEPLINE_ROOT", root.c_str(), 1);
    platform::ReloadPathTables();
  }
  ~DiskFolder() { fs::remove_all(root); }
};

DiskFolder& Disk() {
  static DiskFolder disk(20000);
  // Runs on every call, not just the first: after LargeDisk() the root points elsewhere, and the
  // next Disk() has to set it back.
  disk.Use();
  return disk;
}

DiskFolder& LargeDisk() {
  static DiskFolder disk(100000);
  disk.Use();
  return disk;
}

void BM_ListTwentyThousand(benchmark::State& state) {
  // Called for its effect: the machine root must be in place before the namespace is made.
  Disk();
  auto shell = MakeMachineShellNamespace(Disk().root, Disk().root + "/none");
  auto types = MakeContentTypeDescriber();
  size_t rows = 0;
  for (auto _ : state) {
    // The model is new in each iteration, while the namespace and the type describer serve them
    // all.
    CCheckTreeModel model;
    model.AttachShell(shell.get(), types.get());
    CShellTreeNode* drive = model.FindChild(model.FindChild(model.GetDesktop(), kShellMyComputer), kShellDrive);
    // The c folder contains nothing but "many", so the first child is the one wanted; at() throws
    // if the drive came up empty.
    CShellTreeNode* many = model.TreeChildren(drive).at(0);
    model.ShowFolder(many, false);
    rows = model.RowCount();
    // Asks for the texts of all rows, not just those a window would show; adding up the lengths
    // keeps the calls from being optimised away.
    for (size_t i = 0; i < rows; ++i) {
      CShellTreeNode* row = model.Row(i);
      benchmark::DoNotOptimize(model.SizeText(row).GetLength() + model.DateText(row).GetLength() +
                               model.TypeText(row).GetLength());
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListTwentyThousand)->Name("Disk/ListTwentyThousand")->Unit(benchmark::kMillisecond);

void BM_FindTwentyThousand(benchmark::State& state) {
  Disk();
  // Prints size, modification time and name, close to what the list shows for a row.
  std::vector<std::string> argv = {"find", Disk().folder, "-maxdepth", "1", "-printf", "%s %T@ %f\n"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The output is still produced but goes nowhere, so no terminal or pipe slows find down.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "find", &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("find does not start");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Waiting inside the loop makes the elapsed time cover find's whole run, not just its start.
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_FindTwentyThousand)->Name("Disk/FindTwentyThousand")->Unit(benchmark::kMillisecond);

// From posix_spawn to the gallery's first idle after its frame is shown,
// over the 20,000-file folder (argument 0) or one of 100,000 files (1: the
// virtual list's count). Needs DISPLAY.
void BM_GalleryFirstFrame(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run bench/controls.sh");
    return;
  }
  // Either call also sets KEEPLINE_ROOT, which the environment copied below then hands to the
  // gallery.
  const DiskFolder& disk = state.range(0) ? LargeDisk() : Disk();
  const std::string drawn = disk.root + "/drawn";
  std::string program = KEEPLINE_BIN_DIR "/ControlsGallery", folder = disk.folder;
  for (auto _ : state) {
    // The wait below tests only whether this file exists, so one from the last iteration would
    // pass as a new frame.
    fs::remove(drawn);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back("CONTROLS_GALLERY_DRAWN=" + drawn);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("ControlsGallery did not start");
      break;
    }
    bool up = false;
    while (!up && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      up = fs::exists(drawn);
      if (!up) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Checked after the kill and the wait, so a run that timed out leaves no gallery behind.
    if (!up) {
      state.SkipWithError("no frame came up");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
// Only the time given to SetIterationTime counts, and the gallery is started exactly ten times for
// each folder size.
BENCHMARK(BM_GalleryFirstFrame)->Name("Gallery/FirstFrame")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
