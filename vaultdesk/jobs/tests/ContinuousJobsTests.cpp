// Continuous jobs against the real Twinsvc on a private dbus-daemon: the
// controller's list as records, a job turned off from the jobs page and
// seen off in its status memory, a job edited (read from its job object into
// the document), a pass run, removal, a service registered
// with -RegServer alone that is not running, and a stopped service
// installed with -Service that the first listing starts.
#include "vaultdesk/jobs/ContinuousJobs.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/JobTree.h"

#include "jobdef/jobfiles/JobFileReader.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "platform/services/ServiceManager.h"
#include "twinsvc/tests/ServiceBusSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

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
  // Listing again and again leaves no objects behind in the service (the
  // views of the sources it handed out are let go).
  const auto objects = [&] {
    const std::string tree = Busctl({"tree", "--list", service_test::kName}).output;
    return std::count(tree.begin(), tree.end(), '\n');
  };
  const auto before = objects();
  for (int i = 0; i < 3; ++i) jobs.Load();
  EXPECT_EQ(objects(), before) << Busctl({"tree", "--list", service_test::kName}).output;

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

  // Edit reads the job from its object into the document and shows the
  // backup page: its texts, filter, sources with their files, schedule.
  const std::string photosJob = photos.jobObject;
  client.Do(photosJob, "IJob", "put_Revision", uint32_t{3});
  client.Do(photosJob, "IJob", "put_PreJobScript", std::string("C:\\before.cmd"));
  client.Do(photosJob, "IJob", "put_SynchDeletion", int16_t{-1});
  client.Do(photosJob, "IJob", "SetFilterPattern", int16_t{-1}, std::string("*.doc"));
  client.Do(photosJob, "ISchedule", "put_StartAt", 45358.375);  // 2024-03-07 09:00
  client.Do(photosJob, "ISchedule", "put_EveryTime", uint32_t{(2u << 16) | 30});
  client.Do(photosJob, "ISchedule", "put_Weekday", uint8_t{0x41});  // Sunday and Saturday
  const std::string firstSource = client.Get<sdbus::ObjectPath>(photosJob, "IDirectoryCollection", "Item", int32_t{1});
  client.Do(firstSource, "IFileCollection", "Add", std::string("a.txt"));
  client.Do(firstSource, "IFileCollection", "Add", std::string("b.txt"));
  fs::create_directories(Root().OnC("q"));
  client.Do(photosJob, "IDirectoryCollection", "Add", sdbus::ObjectPath(client.NewSource("C:\\q")));
  CSampleKit kit;
  int filesOpened = 0;
  const auto openFile = [&](const std::string&) { return ++filesOpened, 1; };
  std::string editedObject;
  const auto openContinuous = [&](IJob& job, const std::string& object) {
    editedObject = object;
    CJobFileReader reader(kit.Doc(), kit.Environment());
    reader.OpenContinuousJob(&job);
  };
  EXPECT_TRUE(EditJob(CJobPaths(), jobs, *records[0], openFile, openContinuous).IsEmpty()) << jobs.Error();
  EXPECT_EQ(filesOpened, 0);
  EXPECT_EQ(editedObject, photosJob) << "the object a change is written to";
  CTarvik32Doc& doc = kit.Doc();
  EXPECT_EQ(doc.m_backupJobName, u"Photos");
  EXPECT_EQ(doc.m_description, u"kept twice");
  EXPECT_EQ(doc.m_revisionMode, 2u);
  EXPECT_EQ(doc.m_revisionCount, 3u);
  EXPECT_EQ(doc.m_options.scriptText[kScriptPreContinuous], u"C:\\before.cmd");
  EXPECT_EQ(doc.m_options.scriptSwitch[kScriptPreContinuous], 1u);
  EXPECT_EQ(doc.m_options.scriptSwitch[kScriptPostContinuous], 0u);
  EXPECT_EQ(doc.m_options.retainFullPath, 0u);
  EXPECT_EQ(doc.m_options.syncDeletion, 1u);
  EXPECT_EQ(doc.m_options.filterAction, 1u);
  EXPECT_EQ(doc.m_options.filterTypes, u"*.doc");
  EXPECT_EQ(doc.m_continuousDestination, u"c:\\p\\dst");
  CStringList& sources = doc.GetLoadedJobItems()->m_continuousSources;
  ASSERT_EQ(sources.GetCount(), 3);
  EXPECT_EQ(sources.GetAt(sources.FindIndex(0)), u"C:\\p\\src\\a.txt");
  EXPECT_EQ(sources.GetAt(sources.FindIndex(1)), u"C:\\p\\src\\b.txt");
  EXPECT_EQ(sources.GetAt(sources.FindIndex(2)), u"C:\\q\\");
  const JobSchedule& schedule = doc.m_backupSchedule;
  EXPECT_EQ(schedule.category, kScheduleContinuous);
  EXPECT_EQ(schedule.year, 2024u);
  EXPECT_EQ(schedule.month, 3u);
  EXPECT_EQ(schedule.day, 7u);
  EXPECT_EQ(schedule.hour, 9u);
  EXPECT_EQ(schedule.everyHour, 2u);
  EXPECT_EQ(schedule.everyMinute, 30u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(schedule.weekdays[i], i == 0 || i == 6 ? 1u : 0u) << i;
  EXPECT_EQ(kit.Ui().pagesShown, std::vector<UINT>{kCmdBackupPage});
  EXPECT_EQ(kit.backupView.reloadCalls, 1);
  client.Do(photosJob, "IDirectoryCollection", "Remove", int32_t{2});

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
  // A removed job is not read, nor one the service no longer answers for:
  // the page says what to do.
  const auto notRead = [&](IJob&, const std::string&) { ADD_FAILURE() << "read"; };
  EXPECT_NE(platform::ToUtf8(EditJob(CJobPaths(), jobs, *records[0], openFile, notRead).str()).find("refresh"),
            std::string::npos);
  JobRecordRef stray = JobRecordRef::Adopt(JobStatusRecord::Create());
  stray->Update([](JobRecordFields& f) {
    f.majorType = kRecordContinuous;
    f.jobObject = "/Twinsvc/Job/999";
  });
  EXPECT_NE(platform::ToUtf8(EditJob(CJobPaths(), jobs, *stray, openFile, notRead).str()).find("refresh"),
            std::string::npos);
  records = jobs.Load();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Snapshot().jobId, second);
}

// Stop from the page while a pass runs: the pass ends early (not every file
// copied), the status memory leaves "backing up", the row reads ready
// again, and the job stays enabled. Thousands of files keep the pass under
// way (listing them, then copying) long enough for the stop to find it
// running; its state is watched closely, so the stop follows at once.
TEST_F(ContinuousJobsTest, StopEndsARunningPassEarly) {
  StartService();
  Client client;
  constexpr int kFiles = 3000;
  const int32_t id = AddJob(client, "Big", "b");
  const std::string source = Root().OnC("b/src");
  for (int i = 0; i < kFiles; ++i) {
    const std::string folder = source + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    keepline::testing::WriteWholeFile(folder + "/f" + std::to_string(i) + ".dat", std::string(512, 'x'));
  }
  CTwinsvcJobs jobs;
  std::vector<JobRecordRef> records = jobs.Load();
  ASSERT_EQ(records.size(), 1u) << jobs.Error();
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return jobs.IsEnabled(*records[0]); }, 5)) << ServiceLog();
  NoScheduler scheduler;
  CJobCommands commands(CJobPaths(), scheduler, &jobs);
  ASSERT_TRUE(commands.Run(*records[0])) << jobs.Error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ContinuousJobState(id) != 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(PollContinuousStatus(*records[0]));
  ASSERT_EQ(records[0]->Snapshot().statusText, JobText(kTextRunning)) << ServiceLog();
  ASSERT_TRUE(commands.Stop(*records[0])) << "the pass had ended already: " << jobs.Error();
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] {
        return PollContinuousStatus(*records[0]) && records[0]->Snapshot().statusText == JobText(kTextReady);
      },
      5))
      << platform::ToUtf8(records[0]->Snapshot().statusText.str());
  EXPECT_FALSE(records[0]->Snapshot().disabled);
  EXPECT_TRUE(jobs.IsEnabled(*records[0]));
  // The pass's end is recorded once its copies under way have ended.
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] {
        std::vector<JobRecordRef> again = jobs.Load();
        return !again.empty() && !again[0]->Snapshot().endTime.IsEmpty();
      },
      10))
      << ServiceLog();
  EXPECT_EQ(ContinuousJobState(id), 2);
  size_t copied = 0;
  if (fs::exists(Root().OnC("b/dst")))
    for (const auto& entry : fs::recursive_directory_iterator(Root().OnC("b/dst")))
      if (entry.is_regular_file() && entry.path().extension() == ".dat") ++copied;
  EXPECT_LT(copied, static_cast<size_t>(kFiles)) << "the pass was not stopped";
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
  EXPECT_NE(notice.find("\nStart it with: sudo systemctl start twinsvc"), std::string::npos) << notice;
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
