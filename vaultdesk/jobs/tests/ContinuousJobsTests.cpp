// Continuous jobs against the real Twinsvc on a private dbus-daemon: the
// controller's list as records, a job turned off from the jobs page and
// seen off in its status memory, a pass run, removal, a service registered
// with -RegServer alone that is not running, and a stopped service
// installed with -Service that the first listing starts.
#include "vaultdesk/jobs/ContinuousJobs.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/JobTree.h"

#include "platform/services/ServiceManager.h"
#include "twinsvc/tests/ServiceBusSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using service_test::Client;
using service_test::kController;

class NoScheduler : public IJobScheduler {
 public:
  int Rerun(int) override { return Fail(); }
  int Cancel(int) override { return Fail(); }
  int Delete(int) override { return Fail(); }
  int ChangeState(int, bool) override { return Fail(); }
  bool StoreState(const CString&, int, bool) override { return Fail() == 0; }
  int Fail() {
    ADD_FAILURE() << "a continuous job went to the scheduler";
    return -1;
  }
};

class ContinuousJobsTest : public service_test::ServiceBusTest {
 protected:
  int32_t AddJob(Client& c, const std::string& name, const std::string& onC) {
    fs::create_directories(Root().OnC(onC + "/src"));
    const std::string j = c.NewJob();
    c.Do(j, "IJob", "put_Name", name);
    c.Do(j, "IJob", "put_Destination", "C:\\" + onC + "\\dst");
    c.Do(j, "IJob", "put_Description", std::string("kept twice"));
    c.Do(j, "IJob", "put_RetainFullPath", int16_t{0});
    c.Do(j, "ISchedule", "put_Category", int32_t{7});
    c.Do(j, "IDirectoryCollection", "Add", sdbus::ObjectPath(c.NewSource("C:\\" + onC + "\\src")));
    c.Do(j, "IJob", "Activate", int16_t{-1});
    c.Do(kController, "IJobController", "Add", sdbus::ObjectPath(j));
    return c.Get<int32_t>(j, "IJob", "get_Id");
  }
};

TEST_F(ContinuousJobsTest, ListedTurnedOffRunAndRemovedThroughTheService) {
  StartService();
  Client client;
  const int32_t first = AddJob(client, "Photos", "p");
  const int32_t second = AddJob(client, "Mail", "m");
  int starts = 0;
  CTwinsvcJobs jobs({[&] { return ++starts, false; }});
  std::vector<JobRecordRef> records = jobs.Load();
  EXPECT_TRUE(jobs.Notice().IsEmpty()) << platform::ToUtf8(jobs.Notice().str()) << " " << jobs.Error();
  EXPECT_EQ(starts, 0) << "a running service is not started";
  ASSERT_EQ(records.size(), 2u) << jobs.Error();
  const JobRecordFields photos = records[0]->Snapshot();
  EXPECT_EQ(photos.jobId, first);
  EXPECT_EQ(records[1]->Snapshot().jobId, second);
  EXPECT_EQ(records[1]->Snapshot().rowIndex, 1);
  EXPECT_EQ(photos.majorType, kRecordContinuous);
  EXPECT_EQ(platform::ToUtf8(photos.name.str()), "Photos");
  EXPECT_EQ(platform::ToUtf8(photos.sourceSummary.str()), "C:\\p\\src");
  EXPECT_EQ(platform::ToUtf8(photos.destination.str()), "c:\\p\\dst") << "as the service keeps it";
  EXPECT_EQ(platform::ToUtf8(photos.description.str()), "kept twice");
  EXPECT_EQ(photos.statusText, JobText(kTextNoReport)) << "no pass yet";

  // An active job is enabled (its status memory says so) and turns off
  // from the page; the poller then reads it off.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return jobs.IsEnabled(*records[0]); }, 5))
      << ContinuousJobState(first) << "\n" << ServiceLog();
  NoScheduler scheduler;
  CJobCommands commands(CJobPaths(), scheduler, &jobs);
  EXPECT_EQ(commands.Toggle(*records[0]), kImageJobDisabled) << jobs.Error();
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(first) == 1; }, 2));
  EXPECT_TRUE(PollContinuousStatus(*records[0]));
  EXPECT_TRUE(records[0]->Snapshot().disabled);
  EXPECT_EQ(records[0]->Snapshot().statusText, JobText(kTextDisabled));
  EXPECT_EQ(client.Get<int32_t>(kController, "IJobController", "Count"), 2);
  EXPECT_EQ(commands.Toggle(*records[0]), kImageJobEnabled) << jobs.Error();
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return ContinuousJobState(first) >= 2; }, 2));

  // A pass runs and ends; its status then comes from the service.
  fs::create_directories(Root().OnC("p/src/sub"));
  keepline::testing::WriteWholeFile(Root().OnC("p/src/sub/a.txt"), "a");
  EXPECT_TRUE(commands.Run(*records[0])) << jobs.Error();
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] {
        std::vector<JobRecordRef> again = jobs.Load();
        return !again.empty() && again[0]->Snapshot().statusText == JobText(kTextFinished) &&
               !again[0]->Snapshot().endTime.IsEmpty();
      },
      10))
      << ServiceLog();

  // The pass's log, as the job object names it, is deleted from the page.
  const CString log = jobs.LogPath(*records[0]);
  ASSERT_TRUE(FileExistsW(log)) << platform::ToUtf8(log.str()) << " " << jobs.Error();
  EXPECT_TRUE(DeleteJobLog(log));
  EXPECT_FALSE(FileExistsW(log));

  // Removing it leaves the other; the record is marked gone.
  EXPECT_TRUE(commands.Delete(*records[0])) << jobs.Error();
  EXPECT_TRUE(records[0]->Snapshot().gone);
  EXPECT_EQ(client.Get<int32_t>(kController, "IJobController", "Count"), 1);
  records = jobs.Load();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Snapshot().jobId, second);
}

TEST_F(ContinuousJobsTest, RegisteredButNotRunningSaysSoAndStartsNothingElse) {
  ASSERT_EQ(RunTwinsvc({"-RegServer"}).exitCode, 0);
  int starts = 0;
  CTwinsvcJobs jobs({[&] {
    ++starts;
    return StartContinuousService();
  }});
  EXPECT_TRUE(jobs.Load().empty());
  EXPECT_EQ(starts, 1) << "one start, one retry";
  const std::string notice = platform::ToUtf8(jobs.Notice().str());
  EXPECT_NE(notice.find("not running"), std::string::npos) << notice;
  EXPECT_FALSE(StartContinuousService()) << "not installed as a service";
  EXPECT_FALSE(ServiceRunning());
  // Commands on a record the page kept answer false, nothing more.
  JobRecordRef record = JobRecordRef::Adopt(JobStatusRecord::Create());
  record->Update([](JobRecordFields& f) {
    f.majorType = kRecordContinuous;
    f.jobObject = "/Twinsvc/Job/1";
  });
  EXPECT_FALSE(jobs.Backup(*record, true));
  EXPECT_FALSE(jobs.Activate(*record, false));
  EXPECT_FALSE(jobs.IsEnabled(*record));
}

TEST_F(ContinuousJobsTest, AStoppedInstalledServiceIsStartedOnceAndLists) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
  ASSERT_EQ(RunTwinsvc({"-Service"}).exitCode, 0);
  ASSERT_FALSE(ServiceRunning());
  int starts = 0;
  CTwinsvcJobs jobs({[&] {
    ++starts;
    return StartContinuousService();
  }});
  EXPECT_TRUE(jobs.Load().empty()) << "the service has no jobs yet";
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(jobs.Notice().IsEmpty()) << platform::ToUtf8(jobs.Notice().str()) << " " << jobs.Error();
  EXPECT_TRUE(ServiceRunning());
  // Running now, it is asked without another start.
  EXPECT_TRUE(jobs.Load().empty());
  EXPECT_EQ(starts, 1);
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), u"Twinsvc", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service);
  EXPECT_TRUE(platform::StopServiceWithin(service.Get(), 20000));
}

}  // namespace
