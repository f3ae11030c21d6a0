// The shadow restore's figures: the menu decision (items of a destination
// folder) over a catalog of 100,000 pairs, 20 runs, 95th percentile; and
// restoring 20,000 files of 10 KB (200 MB) to another folder beside `cp -r`
// and `rsync -a` of the same tree, in alternating rounds. Run by
// shadow_restore_vs_cp.sh in a work folder of its own (the machine root).
//   shadow_restore_bench <work folder> [rounds]
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "twinext/RestoreWorker.h"
#include "twinsvc/JobCatalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Answers as one fixed job: the constants stand for a job's properties, and only the catalog path
// and the destination vary. Neither is checked here.
class CatalogJob final : public twinext::IShadowJob {
 public:
  CatalogJob(std::string catalog, std::u16string destination) : m_catalog(std::move(catalog)), m_destination(std::move(destination)) {}
  std::optional<int> Id() override { return 1; }
  std::optional<std::u16string> Name() override { return u"bench"; }
  std::optional<std::u16string> Destination() override { return m_destination; }
  std::optional<int> State() override { return 2; }
  bool Activate(bool) override { return true; }
  // Takes a Linux path, unlike WritePairs, which opens the same database by its Windows path. Each
  // call opens a new read-only descriptor that the job neither stores nor closes; a failed open
  // gives -1.
  int OpenCatalog() override { return ::open(m_catalog.c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  std::string m_catalog;
  std::u16string m_destination;
};

class CatalogJobs final : public twinext::IShadowJobs {
 public:
  CatalogJobs(std::string catalog, std::u16string destination) : m_catalog(std::move(catalog)), m_destination(std::move(destination)) {}
  std::optional<int> Count() override { return 1; }
  // The index is ignored because Count reports a single job. Each call builds a new job with its
  // own copies of both strings, so an item does not depend on this list staying alive.
  std::unique_ptr<twinext::IShadowJob> Item(int) override { return std::make_unique<CatalogJob>(m_catalog, m_destination); }

 private:
  std::string m_catalog;
  std::u16string m_destination;
};

// Fills a catalog with count file pairs, perFolder to a folder, and makes the copies on disk only
// when makeFilesUnder is not empty. With perFolder 100, i = 250 gives C:\src\f2\file250.dat,
// paired with the same tail under copyRoot. The drive table must be loaded first, since
// catalogWindows is a Windows path; makeFilesUnder is a Linux path and has to name the same folder
// as copyRoot.
void WritePairs(const std::string& catalogWindows, int count, int perFolder, const std::u16string& copyRoot,
                const std::string& makeFilesUnder, int fileBytes) {
  twinsvc::JobCatalog catalog;
  if (catalog.Open(platform::FromUtf8(catalogWindows).c_str()) != 0) std::exit(2);
  const std::string bytes(static_cast<size_t>(fileBytes), 'b');
  for (int i = 0; i < count; ++i) {
    const std::u16string folder = u"\\f" + platform::FromUtf8(std::to_string(i / perFolder));
    const std::u16string name = u"\\file" + platform::FromUtf8(std::to_string(i)) + u".dat";
    const std::u16string source = u"C:\\src" + folder + name;
    const std::u16string copy = copyRoot + folder + name;
    // True at the first file of each folder. The previous folder's file pairs are committed before
    // the next directory pair is added, so a batch never spans two folders; at i = 0 nothing has
    // been batched yet.
    if (i % perFolder == 0) {
      catalog.CommitBatch();
      catalog.AddDirectoryPair((u"C:\\src" + folder).c_str(), (copyRoot + folder).c_str());
    }
    catalog.AddFilePairBatched(source.c_str(), copy.c_str());
    if (!makeFilesUnder.empty()) {
      const std::string dir = makeFilesUnder + "/f" + std::to_string(i / perFolder);
      // An output stream does not create missing folders, so the folder must exist before its
      // first file is written.
      if (i % perFolder == 0) fs::create_directories(dir);
      std::ofstream(dir + "/file" + std::to_string(i) + ".dat", std::ios::binary) << bytes;
    }
  }
  catalog.Close();
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Wall time of a child process from spawn to exit, found through PATH and run with this process's
// environment. Gives -1 if it cannot be started, dies by a signal or exits with a nonzero status.
double RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The spawn call wants non-const pointers ending in a null. They point into argv's strings,
  // which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(start) : -1;
}

// Sorts its own copy, so the caller's order stays. An even count takes the upper middle value:
// four values give index 2.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shadow_restore_bench <work folder> [rounds]\n");
    return 1;
  }
  const std::string work = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (const char* d : {"etc/keepline", "c", "d", "e", "v"}) fs::create_directories(work + "/" + d);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ReloadPathTables reads it. The V entry is what lets V:\menu.db and v/menu.db under the work
  // folder name one file.
  std::ofstream(work + "/etc/keepline/platform.ini") << "[drives]\nC=c\nD=d\nE=e\nV=v\n";
  ::setenv("KEEPLINE_ROOT", work.c_str(), 1);
  platform::ReloadPathTables();

  // The menu decision: 100,000 pairs in 1,000 folders; the folder asked
  // about is the destination's top, so the query reads the whole tree.
  fs::create_directories(work + "/d/Menu");
  WritePairs("V:\\menu.db", 100000, 100, u"D:\\Menu", "", 0);
  CatalogJobs menuJobs(work + "/v/menu.db", u"D:\\Menu");
  std::vector<double> decisions;
  for (int i = 0; i < 20; ++i) {
    // A new context for each run, built before the clock starts, keeps one run's collected items
    // out of the next.
    twinext::RestoreContext context(menuJobs);
    const auto start = Clock::now();
    const bool shown = twinext::CollectItems(context, {u"D:\\Menu"});
    decisions.push_back(Seconds(start) * 1000);
    if (!shown) return 3;
  }
  std::sort(decisions.begin(), decisions.end());
  // Of 20 sorted values, index 18 is the 19th smallest, and 19 of 20 is 95 percent. The limit is
  // only printed; exceeding it does not change the exit code.
  std::printf("menu decision, 100000 pairs: median %.2f ms, p95 %.2f ms (limit 50)\n", decisions[10], decisions[18]);

  // The restore: 20,000 files of 10 KB.
  WritePairs("V:\\restore.db", 20000, 200, u"D:\\B\\Data", work + "/d/B/Data", 10240);
  CatalogJobs jobs(work + "/v/restore.db", u"D:\\B");
  std::vector<double> ours, cp, rsync;
  for (int r = 0; r < rounds; ++r) {
    // Clearing the old output stays outside the timing, and each round then restores into a folder
    // that does not exist yet.
    fs::remove_all(work + "/e/out");
    {
      twinext::RestoreContext context(jobs);
      context.AddPath(u"D:\\B\\Data");
      context.otherFolder = u"E:\\out";
      const auto start = Clock::now();
      const twinext::RestoreTotals t = twinext::RunRestore(context);
      ours.push_back(Seconds(start));
      // A run that restored fewer files would look faster than it is, so a different count ends
      // the benchmark.
      if (t.restored != 20000) {
        std::fprintf(stderr, "restored %d\n", t.restored);
        return 4;
      }
    }
    fs::remove_all(work + "/e/cp");
    fs::create_directories(work + "/e/cp");
    // As the target folder exists, cp creates Data inside it; rsync does the same because its
    // source has no trailing slash.
    cp.push_back(RunProgram({"cp", "-r", work + "/d/B/Data", work + "/e/cp/"}));
    fs::remove_all(work + "/e/rsync");
    fs::create_directories(work + "/e/rsync");
    rsync.push_back(RunProgram({"rsync", "-a", work + "/d/B/Data", work + "/e/rsync/"}));
  }
  const double o = Median(ours), c = Median(cp), s = Median(rsync);
  std::printf("restore 20000 files (200 MB) to another folder, median of %d: ours %.3f s, cp -r %.3f s, rsync -a %.3f s; "
              "ours/cp %.2f (limit 1.5), ours/rsync %.2f\n",
              rounds, o, c, s, o / c, o / s);
  return 0;
}
