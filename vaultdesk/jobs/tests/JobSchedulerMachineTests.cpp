// The job commands against the real scheduler on a private machine: the
// toggle saves `state` into the job file under its own id and the scheduler
// hears of it; a deleted job is sent to the scheduler, its file goes (also
// when the scheduler's table never held the job: the file was only handed
// over) and its monitor asks for the category to be rebuilt.
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobIcons.h"
#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/JobTree.h"

#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "jobkick/tests/ServiceTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace jobkick_test {
namespace {

using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

class RefreshCounter : public IJobEventSink {
 public:
  void Post(JobEvent event) override {
    if (event.kind == JobEventKind::kCategoryRefresh) ++refreshes;
  }
  std::atomic<int> refreshes{0};
};

TEST_F(SchedulerMachineTest, ToggleAndDeleteGoThroughTheSchedulerAndTheJobFile) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  FakeUiServices ui;
  CJobServiceClient client(ui, m_bin);
  ASSERT_EQ(client.SendJobId(1), 0) << "starts the scheduler";
  std::string job = NowJob(12, "Weekly", "daily");
  job.insert(job.find("</job_def>"), "<source><host name=\"PC1\"><filesystem><node path=\"C:\\data\"/></filesystem></host></source>");
  WriteWholeFile(m_temp + "/12.bjf", job);
  ASSERT_EQ(client.MoveJobFileTo(12, platform::ToWindowsPath(m_temp)->GetString(), CString(JobsFolderWindows().c_str())), 0);
  ASSERT_TRUE(fs::exists(m_data + "/Jobs/12.bjf"));

  CJobPaths paths(m_dataWindows);
  CSchedulerJobs scheduler(ui, m_bin);
  CJobCommands commands(paths, scheduler);
  RefreshCounter events;
  JobMonitorServices services;
  services.paths = paths;
  services.jobState = [](int) { return JobSlotState::kCannotAsk; };
  services.pollMs = 20;
  CJobMonitor monitor(events, services);
  CJobTreeModel tree(monitor, paths);
  const auto& jobs = tree.LoadCategory(JobTreeCategory::kFile, true);
  ASSERT_EQ(jobs.size(), 1u) << keepline::testing::ReadWholeFile(m_data + "/Jobs/12.bjf");
  const bool enabledBefore = commands.IsEnabled(*jobs[0]);

  const size_t logged = SchedulerLog().size();
  const int image = commands.Toggle(*jobs[0]);
  ASSERT_NE(image, -1) << "the state could not be saved";
  EXPECT_EQ(image, enabledBefore ? kImageJobDisabled : kImageJobEnabled);
  EXPECT_EQ(commands.IsEnabled(*jobs[0]), !enabledBefore) << keepline::testing::ReadWholeFile(m_data + "/Jobs/12.bjf");
  // The row's kind picture and the tree's job icon follow the new state.
  EXPECT_EQ(KindIconFor(jobs[0]->Snapshot()).image, enabledBefore ? 1 : 0);
  EXPECT_EQ(JobTreeImage(jobs[0]->Snapshot()), image);
  EXPECT_EQ(CJobServiceClient::ReadJobId(paths.JobFilePath(12)), 12) << "saved under its own id";
  EXPECT_GT(SchedulerLog().size(), logged);
  EXPECT_NE(SchedulerLog().find("12", logged), std::string::npos) << SchedulerLog().substr(logged);

  // Back as it was.
  ASSERT_EQ(commands.Toggle(*jobs[0]), enabledBefore ? kImageJobEnabled : kImageJobDisabled);
  EXPECT_EQ(commands.IsEnabled(*jobs[0]), enabledBefore);

  // Deleted: the scheduler is told and removes the file, and the watched
  // record asks for its category to be rebuilt.
  monitor.Start(jobs[0].get(), 1);
  ASSERT_TRUE(commands.Delete(*jobs[0]));
  EXPECT_TRUE(WaitUntil([&] { return SchedulerLog().find("delete_jobid;12") != std::string::npos; }, 5));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(m_data + "/Jobs/12.bjf"); }, 5)) << SchedulerLog();
  EXPECT_TRUE(WaitUntil([&] { return events.refreshes.load() >= 1; }, 5));
  monitor.StopAll();
  EXPECT_TRUE(ui.messages.empty());
  ASSERT_EQ(Scheduler({"-stop"}).exitCode, 0);
}

// Every snapshot the monitors post for one job, as the list would draw them.
class SnapshotSink : public IJobEventSink {
 public:
  explicit SnapshotSink(int jobId) : m_jobId(jobId) {}
  void Post(JobEvent event) override {
    if (event.snapshot.jobId != m_jobId) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(event.snapshot);
  }
  std::vector<JobRecordFields> Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  int m_jobId;
  std::mutex m_mutex;
  std::vector<JobRecordFields> m_seen;
};

// A real backup through the installed services, followed by the jobs
// page's model as the page follows it: the job listed in its category, its
// record running with a percent that never falls, then finished with the
// end time of its report, and the after-job actions run once; a second run
// stopped from the page ends cancelled.
class JobsRoadTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
  }
  void TearDown() override {
    EndRoad(m_road, Root().Path());
    MachineRootTest::TearDown();
  }
  std::unique_ptr<CKeeplineRoad> m_road;
};

TEST_F(JobsRoadTest, ABackupThroughTheServicesIsFollowedToItsEnd) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
  const std::string source = Root().OnC("sample");
  fs::create_directories(source + "/docs");
  keepline::testing::WriteWholeFile(source + "/docs/notes.txt", std::string(5000, 'n'));
  {
    // Allocated, not sparse, so the engine reads every byte of it; large
    // enough that the run lasts several of the page's polls on a quiet
    // machine (64 MiB could end between two of them).
    const int fd = ::open((source + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 512ll << 20), 0);
    ::close(fd);
  }
  fs::create_directories(Root().OnC("sets"));
  RoadBackupJob job;
  job.id = 3;
  job.name = "PageRoad";
  job.source = source;
  job.destination = Root().OnC("sets");
  ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();

  SnapshotSink sink(job.id);
  CStatusTextCache endTimes(std::time(nullptr));
  std::atomic<int> afterJob{0};
  CJobPaths paths;
  JobMonitorServices services;
  services.paths = paths;
  services.endTimes = &endTimes;
  services.jobState = AskJobSlot;
  services.afterJob = [&](const JobRecordFields&) { ++afterJob; };
  services.pollMs = 50;
  CJobMonitor monitor(sink, services);
  CJobTreeModel tree(monitor, paths);
  const auto known = m_road->ReportFolders(job.id, job.name, "Backup");
  ASSERT_TRUE(m_road->HandOver(job.id)) << m_road->Failure();
  const std::vector<JobRecordRef>& records = tree.LoadCategory(JobTreeCategory::kFile);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(records[0]->Snapshot().name.str()), "PageRoad");

  const auto folder = m_road->WaitForEngineStart(job.id, job.name, "Backup", known, 60);
  ASSERT_TRUE(folder) << m_road->Failure();
  const auto report = m_road->WaitForReport(*folder, 180);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return records[0]->Snapshot().statusText == JobText(kTextFinished) && afterJob.load() == 1; }, 10))
      << platform::ToUtf8(records[0]->Snapshot().statusText.str());
  const JobRecordFields end = records[0]->Snapshot();
  // The list shown again (a refresh) reads the same end: no second action.
  const std::vector<JobRecordRef>& again = tree.LoadCategory(JobTreeCategory::kFile);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return again[0]->Snapshot().statusText == JobText(kTextFinished); }, 10));
  monitor.StopAll();
  EXPECT_EQ(afterJob.load(), 1) << "once per run";

  // The record ends as the report does: finished, its end time the
  // report's, whole.
  EXPECT_EQ(end.percent, 100);
  const std::string ended = "Backup Job Ended: ";
  ASSERT_NE(report->endLine.find(ended), std::string::npos);
  EXPECT_EQ(platform::ToUtf8(end.endTime.str()), report->endLine.substr(report->endLine.find(ended) + ended.size()));
  // Under way: running, a percent that never falls, the current file one
  // of the source's.
  int lastPercent = -1;
  size_t running = 0;
  for (const JobRecordFields& seen : sink.Seen()) {
    if (seen.statusText != JobText(kTextRunning)) continue;
    ++running;
    EXPECT_GE(seen.percent, lastPercent) << "a percent never falls";
    lastPercent = seen.percent;
    const std::string file = platform::ToUtf8(seen.currentFile.str());
    EXPECT_TRUE(file.empty() || file == "large.bin" || file == "notes.txt") << file;
  }
  EXPECT_GT(running, 0u) << "the run was seen under way";

  // Stopped from the page while it stores a large file: the engine ends the
  // run cancelled, and the record says so.
  {
    // 2 GiB allocated, so the run is certainly inside it when the stop comes.
    const int fd = ::open((source + "/large.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 2ll << 30), 0);
    ::close(fd);
  }
  job.id = 4;
  job.name = "PageStop";
  ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
  SnapshotSink stopSink(job.id);
  CJobMonitor stopMonitor(stopSink, services);
  CJobTreeModel stopTree(stopMonitor, paths);
  ASSERT_TRUE(m_road->HandOver(job.id)) << m_road->Failure();
  const std::vector<JobRecordRef>& listed = stopTree.LoadCategory(JobTreeCategory::kFile);
  JobStatusRecord* stopped = stopTree.FindById(job.id);
  ASSERT_NE(stopped, nullptr) << listed.size();
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] {
        const JobRecordFields f = stopped->Snapshot();
        return f.statusText == JobText(kTextRunning) && platform::ToUtf8(f.currentFile.str()) == "large.bin";
      },
      60))
      << platform::ToUtf8(stopped->Snapshot().statusText.str());
  FakeUiServices ui;
  CSchedulerJobs scheduler(ui, m_road->Bin());
  CJobCommands commands(paths, scheduler);
  ASSERT_TRUE(commands.Stop(*stopped));
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return stopped->Snapshot().statusText == JobText(kTextCancelled); }, 60))
      << platform::ToUtf8(stopped->Snapshot().statusText.str());
  stopMonitor.StopAll();
  const auto stopReports = m_road->ReportFolders(job.id, job.name, "Backup");
  ASSERT_FALSE(stopReports.empty());
  EXPECT_EQ(CKeeplineRoad::ReadReport(stopReports.back()).endLine.substr(0, 6), "KPL121");
  EXPECT_EQ(afterJob.load(), 1) << "a stopped backup runs no after-job action";
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
}  // namespace jobkick_test
