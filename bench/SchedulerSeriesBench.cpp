// A long series of "now" jobs through the scheduler's tick, as a desktop or
// a script sends them: each job is sent when the one before has ended and
// is launched between ticks, a tick passes every ten jobs, and a job that
// has run is deleted again, so that the job table stays small. Prints the
// resident memory of the process after the first ten jobs and after all of
// them, and how long a job sent again after the first 900 waits before it
// starts. Runs on a private machine root under the scratch folder.
#include "agendasvc/JobScheduler.h"
#include "agendasvc/SchedulerClock.h"
#include "agendasvc/SchedulerLog.h"
#include "agendasvc/SchedulerTick.h"
#include "common/DataFolder.h"
#include "jobdef/JobDefFormat.h"
#include "platform/paths/PathMap.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Hands every job over at once and records which have started.
class CStartRecorder : public IJobRunner {
 public:
  void RunJob(CScheduledJob& job) override {
    std::lock_guard guard(m_lock);
    m_started.insert(job.GetJobId());
    m_runs++;
    job.SetStatus(kJobStatusHandedOver);
    m_changed.notify_all();
  }
  bool WaitRuns(long runs) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_runs >= runs; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<DWORD> m_started;
  long m_runs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scheduler_series_bench <scratch folder> [jobs]\n");
    return 2;
  }
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string root = std::string(argv[1]) + "/machine";
  std::filesystem::create_directories(root + "/etc/keepline");
  ::setenv("KEEPLINE_ROOT", root.c_str(), 1);
  std::ofstream(root + "/etc/keepline/platform.ini") << "[eventlog]\nfile=events.log\n";
  platform::ReloadPathTables();
  const CString dataFolder = GetAppDataFolder() + u"\\";
  const std::string dataLinux = *platform::ToLinuxPath(dataFolder.str());
  std::filesystem::create_directories(dataLinux + "/Logs");
  std::filesystem::create_directories(dataLinux + "/Jobs");

  CSystemClock clock;
  CSchedulerLog log(dataFolder);
  CJobScheduler table(dataFolder);
  CStartRecorder runner;
  CIdleState idle;
  long runs = 0;
  long rssStart = 0;
  double resentWait = -1;
  int resentTicks = 0;
  {
    CSchedulerTick tick(table, log, clock, runner, idle);
    auto send = [&](DWORD id) {
      auto job = CreateScheduledJob(kCategoryNow, id, u"series", clock.Now() - 60, 0);
      job->SetTypeWord(u"standard");
      job->SetKindWord(u"backup");
      table.Append(job);
    };
    for (int n = 1; n <= jobs; ++n) {
      const DWORD id = static_cast<DWORD>(n);
      if (n == 901) {
        // Job 900 sent again: its entry goes, the new one is launched as
        // soon as it is in the table.
        // The service ticks once a second; here the ticks it takes are
        // counted instead of waited for.
        const auto start = std::chrono::steady_clock::now();
        send(900);
        while (!tick.LaunchWaitingNowJobs() && resentTicks < 3600) {
          tick.SchedulerTick();
          ++resentTicks;
        }
        if (runner.WaitRuns(++runs)) resentWait = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tick.WaitForJobThreads(10000);
        table.MarkDeleted(900);
      }
      send(id);
      tick.LaunchWaitingNowJobs();
      if (!runner.WaitRuns(++runs) || !tick.WaitForJobThreads(10000)) {
        std::fprintf(stderr, "scheduler_series_bench: job %d did not run\n", n);
        return 1;
      }
      table.MarkDeleted(id);
      if (n % 10 == 0) {
        {
          auto lock = table.Lock();
          table.Purge();
        }
        tick.SchedulerTick();
      }
      if (n == 10) rssStart = RssKiB();
    }
    const long rssEnd = RssKiB();
    std::printf("jobs: %d now jobs in a row, one tick every ten\n", jobs);
    std::printf("resident memory: %ld KiB after 10 jobs, %ld KiB after %d (%+ld KiB; %s 1 MiB)\n", rssStart, rssEnd,
                jobs, rssEnd - rssStart, rssEnd - rssStart <= 1024 ? "within" : "beyond");
    std::printf("job threads still recorded: %zu\n", tick.RecordedThreadCount());
    if (jobs > 900)
      std::printf("job 900 sent again: started after %d ticks (%d s at one a second) and %.3f s of work\n",
                  resentTicks, resentTicks, resentWait);
  }
  std::filesystem::remove_all(root);
  return 0;
}
