// The compare page's run against rsync, in one program and alternating
// rounds: a set of 20,000 files (200 folders of 100, 1-4 KiB each) written
// by the real engine, then
//   compare_20000_s     the set opened (catalogue into the contents tree)
//                       and CompareToFolder over its source folder: the
//                       walk by name and time, and the engine's byte
//                       comparison of every file (libAuxcore.so)
//   rsync_rcn_20000_s   rsync -rcn of the source against a copy of it
//                       (checksums of every file on both sides)
// the best of each over the rounds, and their ratio (target: at most 2).
//
//   compare_bench [ROUNDS] [FILES]
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/tools/compare/CompareRun.h"

#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "common/LogLock.h"
#include "jobdef/document/fakes/FakeUiServices.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Depth-first search with an explicit stack, comparing paths without regard to case. The root
// can't be the result, even if its own path matches, and null means no node below it matched. The
// returned pointer is borrowed: the nodes belong to the tree and go away with it.
CLocationNode* FindByPath(CLocationNode* root, const char16_t* path) {
  std::vector<CLocationNode*> stack{root};
  while (!stack.empty()) {
    CLocationNode* at = stack.back();
    stack.pop_back();
    if (at != root && at->GetPath().CompareNoCase(path) == 0) return at;
    for (const auto& child : at->Children()) stack.push_back(child.get());
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, so the lower bound turns that into one round. At
  // least one round is required because the minimum of both timing vectors is dereferenced at the
  // end.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int files = argc > 2 ? std::max(100, std::atoi(argv[2])) : 20000;
  const std::string work = (fs::temp_directory_path() / ("compare-bench-" + std::to_string(::getpid()))).string();
  // Declared before the other objects in main, so it is destroyed after them, on the early error
  // returns too. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{work};
  const std::string machine = work + "/machine";
  fs::create_directories(work + "/runtime");
  fs::permissions(work + "/runtime", fs::perms::owner_all);
  backupjob_test::WriteTestPlatformIni(machine);
  keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", machine.c_str());
  keepline::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", (work + "/runtime").c_str());
  const std::string src = machine + "/src";
  // File 250, for example, becomes d2/f250.dat with 1024 + 2 * 1024 = 3072 bytes. The index is
  // also passed to TextBytes as its second argument.
  for (int i = 0; i < files; ++i) {
    const std::string folder = src + "/d" + std::to_string(i / 100);
    backupjob_test::WriteAll(folder + "/f" + std::to_string(i) + ".dat",
                             backupjob_test::TextBytes(1024 + static_cast<size_t>(i % 4) * 1024, static_cast<unsigned>(i)));
  }
  // RTLD_NOW resolves the library's symbols here, so a missing dependency fails at this check and
  // not in the middle of a timed round.
  void* engine = ::dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!engine) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  auto backup = reinterpret_cast<StartLocalBackupFn>(::dlsym(engine, "StartLocalBackup"));
  backupjob_test::JobSpec job;
  job.id = 61;
  job.name = "Bench";
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Bench.QBS";
  fs::create_directories(machine + "/dest");
  backupjob_test::WriteJob(machine, job);
  // The control block holds plain pointers to the word and the lock, so both must outlive the
  // backup call.
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &word;
  control.logLock = &lock;
  if (backup(job.id, &control) != 0) {
    std::fprintf(stderr, "the backup failed\n");
    return 1;
  }
  // Copied once, outside the timings. The -n option makes rsync a dry run, so the copy stays as it
  // is and every round gives it the same work. With -c it decides by checksum, so the copy's newer
  // file times don't matter.
  const std::string copy = work + "/copy";
  fs::copy(src, copy, fs::copy_options::recursive);
  const std::string folder = fs::path(AUXCORE_LIBRARY).parent_path().string();

  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    {
      // The scope gives each round its own model, tree and comparer, so no round starts with a
      // tree that is already loaded. Building them and opening the set count as our time;
      // destroying them doesn't.
      FakeUiServices ui;
      const auto start = std::chrono::steady_clock::now();
      vaultdesk::compare::CAuxcoreCompare auxcore(folder);
      CCheckTreeModel model;
      CBakDirView tree;
      // Tree and model are linked in both directions before OpenSet, because the set is loaded
      // through the tree while the node to compare is then looked up from the model's root.
      tree.SetCheckModel(&model);
      model.SetObserver(&tree);
      if (auxcore.OpenSet(ui, u"C:\\dest\\Bench_PC1_C.QBF", &tree) != 1) {
        std::fprintf(stderr, "the set did not open\n");
        return 1;
      }
      vaultdesk::compare::CompareRequest request;
      // Null when the set has no such folder; the condition below tests this before
      // CompareToFolder can run.
      request.checked = FindByPath(model.GetRoot(), u"C:\\src");
      // The same folder is named twice: here by its real path on this system, and in engineFolder
      // by the drive path the job used as its source.
      request.compareFolder = CString(platform::FromUtf8(src).c_str());
      request.engineFolder = u"C:\\src";
      request.setPath = u"C:\\dest\\Bench_PC1_C.QBF";
      request.computer = u"PC1";
      vaultdesk::compare::COtherLocationComparer comparer;
      vaultdesk::compare::CCompareLog log;
      if (!request.checked || !vaultdesk::compare::CompareToFolder(ui, request, comparer, auxcore, log)) {
        std::fprintf(stderr, "the compare did not run\n");
        return 1;
      }
      // The time is taken before the log is read, so checking the result isn't measured.
      ours.push_back(Since(start));
      // An unchanged source: the log lists nothing between its header and end.
      const std::string text = keepline::testing::ReadWholeFile(log.Path());
      // The needle is "Miss" as UTF-16LE without its last zero byte. The explicit length of 7 is
      // needed because a string built from the bare literal would stop at the first zero, after
      // "M".
      if (text.find(std::string("M\0i\0s\0s", 7)) != std::string::npos) {
        std::fprintf(stderr, "the compare found differences in an unchanged source\n");
        return 1;
      }
    }
    {
      const auto start = std::chrono::steady_clock::now();
      // The trailing slashes make rsync match the contents of the two folders; without the one on
      // the source it would look for a src folder inside the copy.
      const auto result = keepline::testing::RunProgram({"/usr/bin/rsync", "-rcn", src + "/", copy + "/"}, 600);
      peer.push_back(Since(start));
      if (result.exitCode != 0) {
        std::fprintf(stderr, "rsync: %s\n", result.output.c_str());
        return 1;
      }
    }
  }
  const double best = *std::min_element(ours.begin(), ours.end());
  const double bestPeer = *std::min_element(peer.begin(), peer.end());
  // A ratio of exactly 2.0 passes. The test uses the unrounded value, so 2.004 prints as "2.00
  // MISSED". A missed target doesn't change the exit code, which stays 0.
  std::printf("compare_%d_s %.4f\nrsync_rcn_%d_s %.4f\nratio %.2f%s\n", files, best, files, bestPeer, best / bestPeer,
              best / bestPeer <= 2.0 ? "" : " MISSED");
  return 0;
}
