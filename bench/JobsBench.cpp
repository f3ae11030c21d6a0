// The job manager's costs on a private machine root: loading a category of
// 1,000 job files into records, one parse pass over a sparse 1 GiB report
// that has ended, and the processor time that 100 watched running jobs cost
// (as a share of one core, in the counter "core_share").
#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobTree.h"
#include "vaultdesk/jobs/ReportParser.h"

#include "common/DataFolder.h"
#include "platform/paths/PathMap.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A throwaway machine root under /tmp, deleted with everything in it on destruction. The
// constructor's order matters: the drive table has to be on disk and KEEPLINE_ROOT set before the
// path tables are reloaded, and only then can the data folder be looked up and turned into its
// Linux path.
struct Machine {
  Machine() {
    char pattern[] = "/tmp/jobs-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root + "/etc/keepline");
    std::ofstream(root + "/etc/keepline/platform.ini") << "[drives]\nC=c\nD=var/lib\n";
    ::setenv("KEEPLINE_ROOT", root.c_str(), 1);
    platform::ReloadPathTables();
    data = GetAppDataFolder();
    linux = *platform::ToLinuxPath(data.str());
    fs::create_directories(linux + "/Jobs");
  }
  ~Machine() { fs::remove_all(root); }
  std::string root, linux;
  CString data;
};

// Built on first use and shared by the benchmarks until the process exits, so files that one
// benchmark leaves behind are there for the next.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// Widens ASCII text to UTF-16LE behind a byte order mark: "A" becomes FF FE 41 00. Bytes above 7F
// are not decoded as UTF-8; each would become a unit of its own.
std::string Utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class NullSink : public IJobEventSink {
 public:
  void Post(JobEvent) override {}
};

void BM_LoadCategoryOf1000Jobs(benchmark::State& state) {
  Machine& m = TheMachine();
  for (int id = 1; id <= 1000; ++id) {
    std::ofstream(m.linux + "/Jobs/" + std::to_string(id) + ".bjf")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" << id << "\" name=\"Job " << id
        << "\" state=\"1\" major_type=\"standard\" minor_type=\"completed_backup\"><source><host name=\"PC1\">"
           "<filesystem><node path=\"C:\\data\"/><node path=\"D:\\more\"/></filesystem></host></source>"
           "<destination><path value=\"E:\\sets\\Job.QBS\"/></destination></job_def>\n";
  }
  // Declared before the monitor that is given it, so it is destroyed after it.
  NullSink sink;
  JobMonitorServices services;
  services.paths = CJobPaths(m.data);
  CJobMonitor monitor(sink, services);
  CJobTreeModel tree(monitor, CJobPaths(m.data));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.LoadCategory(JobTreeCategory::kFile, true).size());
  }
  // Leaves an empty Jobs folder for the benchmarks that follow. It has to be made again because an
  // ofstream creates no folders.
  fs::remove_all(m.linux + "/Jobs");
  fs::create_directories(m.linux + "/Jobs");
}
BENCHMARK(BM_LoadCategoryOf1000Jobs)->Unit(benchmark::kMillisecond);

void BM_ParsePassOverAGibibyteReport(benchmark::State& state) {
  Machine& m = TheMachine();
  const std::string folder = m.linux + "/Reports/Migrate";
  fs::create_directories(folder);
  const std::string head = Utf16(
      "KPL001; Start Job Report \r\nKPL002; Qvr Keepline 5 for Linux\r\nKPL003; Backup Format: Binary \r\n"
      "KPL004; Backup Type: full\r\nKPL005; Job Name: Big job with a long name for the header\r\n"
      "KPL006; Backup Job Started: 12/03/08 02:00:00 PM\r\n");
  // The tail lands in the middle of the file, so its byte order mark is cut off. The leading CR LF
  // puts KPL026 on a line of its own after the gap.
  const std::string tail = Utf16("\r\nKPL026; Remaining: 1\r\nKPL040; Backup Job Ended: 12/03/08 02:05:09 PM\r\n").substr(2);
  const std::string copy = folder + "/Big_1_report.txt";
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Seeking past the end before writing the tail leaves a hole that reads as zeros and takes
  // almost no disk space. The offset 2^30 is even, so the tail's two-byte units stay aligned.
  if (fd < 0 || ::write(fd, head.data(), head.size()) < 0 || ::lseek(fd, 1LL << 30, SEEK_SET) < 0 ||
      ::write(fd, tail.data(), tail.size()) < 0) {
    state.SkipWithError("cannot write the report");
    return;
  }
  ::close(fd);
  CJobPaths paths(m.data);
  CStopEvent stop;
  CStatusTextCache endTimes;
  ReportParseContext context;
  context.stop = &stop;
  context.paths = &paths;
  context.endTimes = &endTimes;
  JobStatusRecord* record = JobStatusRecord::Create();
  record->Update([&](JobRecordFields& f) {
    f.jobId = 1;
    f.name = CString(u"Big");
    f.majorType = kRecordMigration;
    f.reportPath = m.data + u"\\Reports\\Migrate\\Big_1.txt";  // gone: its copy is read
  });
  // The record and the end-time cache outlive the iterations, so a later pass starts with whatever
  // the earlier ones left in them.
  for (auto _ : state) benchmark::DoNotOptimize(ParseReport(*record, nullptr, context));
  record->Release();
  fs::remove(copy);
}
BENCHMARK(BM_ParsePassOverAGibibyteReport)->Unit(benchmark::kMicrosecond);

// User plus system time of the whole process, so the monitor's threads count too. With 1.25 s user
// and 0.5 s system it returns 1 + 750000 / 1e6 = 1.75.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_HundredWatchedRunningJobs(benchmark::State& state) {
  Machine& m = TheMachine();
  fs::create_directories(m.linux + "/Reports/Migrate");
  for (int id = 1; id <= 100; ++id) {
    std::ofstream(m.linux + "/Jobs/" + std::to_string(id) + ".bjf")
        << "<job_def id=\"" << id << "\" name=\"Run\" state=\"1\" major_type=\"migrate\"/>\n";
    // The report has a start line but no KPL040 end line, so the job still counts as running.
    std::ofstream(m.linux + "/Reports/Migrate/Run_" + std::to_string(id) + ".txt", std::ios::binary)
        << Utf16(std::string(200, 'h') + "\r\nKPL006; Migration Job Started: 12/03/08 02:00:00 PM\r\n"
                 "KPL021; The File name: C:\\data\\file.bin\r\nKPL024; Percent: 40\r\n");
  }
  NullSink sink;
  JobMonitorServices services;
  services.paths = CJobPaths(m.data);
  CJobMonitor monitor(sink, services);
  CJobTreeModel tree(monitor, CJobPaths(m.data));
  tree.LoadCategory(JobTreeCategory::kMigration);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the threads settle into their polls
  double share = 0;
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    const auto wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Divides by the measured wall time, since a sleep can overrun its 3 seconds. 0.06 s of
    // processor time over 3 s gives 0.02, or 2% of one core.
    share = (CpuSeconds() - cpu) / std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  state.counters["core_share"] = share;
  // Read before Clear, while the jobs are still loaded.
  state.counters["watched"] = monitor.ThreadCount();
  tree.Clear();
}
// The result is the counter, not the time, which is mostly the fixed sleep. One iteration is set
// by hand because the library would otherwise repeat the 3-second wait to gather enough measured
// time, and share keeps only the last window anyway.
BENCHMARK(BM_HundredWatchedRunningJobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
