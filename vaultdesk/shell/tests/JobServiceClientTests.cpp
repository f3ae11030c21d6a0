// The job-service client against the real scheduler on a private machine:
// run-now starts a stopped scheduler, the other commands fail at once.
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "jobkick/tests/ServiceTestSupport.h"

#include <chrono>

namespace jobkick_test {
namespace {

using keepline::testing::WriteWholeFile;

// Drives CJobServiceClient against an installed scheduler, on a machine where none is installed,
// and with a folder that holds no scheduler library. Running asks the service manager for the
// service's state, which shows which client call started it. The scheduler's log shows what
// reached it, and FakeUiServices records the messages meant for the user.
bool Running() {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), u"QvrAgendasvc", SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  // Short-circuiting keeps the query from using an empty handle, so a service that cannot be
  // opened counts as not running.
  return service && platform::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
}

TEST_F(SchedulerMachineTest, RunNowStartsTheStoppedSchedulerAndOtherCommandsFailAtOnce) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
  ASSERT_EQ(Scheduler({"-install"}).exitCode, 0);
  FakeUiServices ui;
  CJobServiceClient client(ui, m_bin);
  ASSERT_TRUE(client.IsLoaded());

  // One five-second bound covers both calls, and the check after them shows that neither started
  // the scheduler.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client.CancelJobId(9), -1);
  EXPECT_EQ(client.RerunJobId(9), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(Running());

  // The service started here must keep running for the move, state and delete calls below.
  EXPECT_EQ(client.SendJobId(9), 0);
  EXPECT_TRUE(Running());
  EXPECT_NE(SchedulerLog().find("readed data[send_jobid;9] from client"), std::string::npos) << SchedulerLog();
  EXPECT_TRUE(ui.messages.empty());

  // The job is written outside the Jobs folder so that the client has a file to move. Deletion
  // comes last because the calls before it need the job.
  WriteWholeFile(m_temp + "/12.bjf", NowJob(12, "Weekly", "daily"));
  EXPECT_EQ(client.MoveJobFileTo(12, platform::ToWindowsPath(m_temp)->GetString(), CString(JobsFolderWindows().c_str())), 0);
  ASSERT_TRUE(fs::exists(m_data + "/Jobs/12.bjf"));
  const CString jobFile = *platform::ToWindowsPath(m_data + "/Jobs/12.bjf");
  EXPECT_EQ(CJobServiceClient::ReadJobId(jobFile), 12);
  EXPECT_EQ(client.ChangeJobState(jobFile, false), 0);
  EXPECT_EQ(client.ChangeState(12, true), 0);
  EXPECT_EQ(client.DeleteJobId(12), 0);

  // A file without an id sends nothing.
  WriteWholeFile(m_temp + "/noid.bjf", "<?xml version=\"1.0\"?>\n<job_def name=\"x\"/>\n");
  const CString noId = *platform::ToWindowsPath(m_temp + "/noid.bjf");
  // The scheduler is still running here, so an unchanged log size shows that the -1 answers came
  // without a request being sent.
  const size_t logged = SchedulerLog().size();
  EXPECT_EQ(client.SendJob(noId), -1);
  EXPECT_EQ(client.CancelJob(noId), -1);
  EXPECT_EQ(client.RerunJob(noId), -1);
  EXPECT_EQ(SchedulerLog().size(), logged);
  ASSERT_EQ(Scheduler({"-stop"}).exitCode, 0);
}

TEST_F(SchedulerMachineTest, ASchedulerThatCannotBeStartedIsSaidAtOnce) {
  // Not installed on this machine: run-now cannot start it.
  FakeUiServices ui;
  CJobServiceClient client(ui, m_bin);
  ASSERT_TRUE(client.IsLoaded());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client.SendJobId(3), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(platform::ToUtf8(ui.messages[0].text.str()).find("could not be started"), std::string::npos);
}

TEST(JobServiceClient, WithoutTheLibraryEveryCommandFails) {
  FakeUiServices ui;
  CJobServiceClient client(ui, "/nonexistent-folder");
  EXPECT_FALSE(client.IsLoaded());
  // This message comes from construction alone. The same count at the end shows that the failing
  // commands add none of their own.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].id, kMsgSchedulerLibrary);
  EXPECT_EQ(client.SendJobId(1), -1);
  EXPECT_EQ(client.DeleteJobId(1), -1);
  EXPECT_EQ(client.ChangeState(1, true), -1);
  EXPECT_EQ(client.MoveJobFileTo(1, u"C:\\a", u"C:\\b"), -1);
  EXPECT_EQ(ui.messages.size(), 1u);
}

}  // namespace
}  // namespace jobkick_test
