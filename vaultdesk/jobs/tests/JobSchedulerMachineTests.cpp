// The job commands against the real scheduler on a private machine: the
// toggle saves `state` into the job file under its own id and the scheduler
// hears of it; a deleted job is sent to the scheduler, its file goes (also
// when the scheduler's table never held the job: the file was only handed
// over) and its monitor asks for the category to be rebuilt.
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobMonitor.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTree.h"

#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "jobkick/tests/ServiceTestSupport.h"

#include <atomic>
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

}  // namespace
}  // namespace jobkick_test
