// Many jobs through the installed system in a private machine root: copies of
// the built services started through their own command lines, job files
// handed to the scheduler with libJobkick.so, the backup service running
// them in libAuxcore.so. A burst handed over at once loses no job and runs
// none twice; a long row handed over one after another runs in order and
// leaves the services holding no more descriptors than before. Every wait is
// bounded.
#include "common/DataFolder.h"
#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "platform/paths/PathMap.h"
#include "platform/services/ServiceFiles.h"
#include "platform/services/ServiceRecord.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"
#include "vaultsvc/VaultService.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

using keepline::testing::WaitUntil;

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

std::string StartLine(int id) { return "Get a backup local job. Job id is: " + std::to_string(id) + "\r\n"; }
std::string EndLine(int id) { return "Backup local job end. Job id is: " + std::to_string(id) + " \r\n"; }

class LoadTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
    m_jobkick = ::dlopen((m_road->Bin() + "/libJobkick.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_jobkick, nullptr) << ::dlerror();
    m_sendJobId = reinterpret_cast<IdFn>(::dlsym(m_jobkick, "sendJobId"));
    m_moveJobFile = reinterpret_cast<MoveFn>(::dlsym(m_jobkick, "moveJobFileToW"));
    ASSERT_TRUE(m_sendJobId && m_moveJobFile);
    m_temp = *platform::ToWindowsPath(Root().Path() + "/tmp");
    m_jobs = GetAppDataFolder() + u"\\Jobs";

    fs::create_directories(Root().OnC("sample/docs"));
    WriteWholeFile(Root().OnC("sample/top.txt"), "a file of the burst\n");
    WriteWholeFile(Root().OnC("sample/docs/notes.txt"), std::string(3000, 'n'));
  }
  void TearDown() override {
    EndRoad(m_road, Root().Path());
    MachineRootTest::TearDown();
  }

  std::string Name(int id) const { return "Load" + std::to_string(id); }
  std::string SetFile(int id) { return Root().OnC("sets/" + std::to_string(id)) + "/" + Name(id) + ".QBS"; }

  void WriteJob(int id) {
    RoadBackupJob job;
    job.id = id;
    job.name = Name(id);
    job.source = Root().OnC("sample");
    job.destination = Root().OnC("sets/" + std::to_string(id));
    ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
  }

  // The desktop's two commands, callable from any thread: the client
  // library serialises them.
  bool HandOver(int id) {
    const std::int32_t jobId = id;
    return m_moveJobFile(&jobId, m_temp.GetString(), m_jobs.GetString()) == 0 && m_sendJobId(&jobId) == 0;
  }

  std::string ServiceLog() { return ReadUtf16File(m_road->ServiceLog()); }

  // Open descriptors of a service's process.
  size_t Descriptors(const char16_t* service) {
    auto record = platform::svc::ReadStatusRecord(platform::ServiceStatusPath(service));
    if (!record || record->processId == 0) return 0;
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(record->processId) + "/fd", ec);
         it != fs::directory_iterator(); it.increment(ec))
      ++count;
    return count;
  }

  // Every job's report ended with KPL040, its set is there, and the
  // scheduler's table gives it the status of a job handed over.
  void ExpectEachRanOnce(int first, int last) {
    const std::string log = ServiceLog();
    for (int id = first; id <= last; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Count(log, StartLine(id)), 1u);
      EXPECT_EQ(Count(log, EndLine(id)), 1u);
      EXPECT_TRUE(fs::exists(SetFile(id)));
      const auto folders = m_road->ReportFolders(id, Name(id), "Backup");
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(CKeeplineRoad::ReadReport(folders[0]).endLine.substr(0, 6), "KPL040");
    }
    // The table is written when the tick reaps a job thread, one per tick.
    const int jobs = last - first + 1;
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadWholeFile(m_road->JobTable()), "nStatus[2]") ==
                                       static_cast<size_t>(jobs); },
                          jobs + 60))
        << ReadWholeFile(m_road->JobTable());
    EXPECT_EQ(Count(ReadWholeFile(m_road->JobTable()), "nStatus[5]"), 0u);
    EXPECT_EQ(ReadWholeFile(m_road->SchedulerLog()).find("serious error!"), std::string::npos);
  }

  using IdFn = std::int32_t (*)(const std::int32_t*);
  using MoveFn = std::int32_t (*)(const std::int32_t*, const char16_t*, const char16_t*);
  std::unique_ptr<CKeeplineRoad> m_road;
  void* m_jobkick = nullptr;
  IdFn m_sendJobId = nullptr;
  MoveFn m_moveJobFile = nullptr;
  CString m_temp;
  CString m_jobs;
};

TEST_F(LoadTest, AHundredNowJobsHandedOverAtOnceEachRunExactlyOnce) {
  constexpr int kJobs = 100;
  for (int id = 1; id <= kJobs; ++id) WriteJob(id);
  std::mutex lock;
  std::condition_variable changed;
  bool go = false;
  std::atomic<int> refused{0};
  std::vector<std::thread> desktops;
  for (int id = 1; id <= kJobs; ++id) {
    desktops.emplace_back([&, id] {
      {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return go; });
      }
      if (!HandOver(id)) ++refused;
    });
  }
  {
    std::lock_guard hold(lock);
    go = true;
  }
  changed.notify_all();
  for (std::thread& desktop : desktops) desktop.join();
  EXPECT_EQ(refused.load(), 0);

  ASSERT_TRUE(WaitUntil([&] { return Count(ServiceLog(), "Backup local job end. Job id is: ") == kJobs; }, 900))
      << ServiceLog();
  ExpectEachRanOnce(1, kJobs);
}

TEST_F(LoadTest, ThreeHundredJobsOneAfterAnotherRunInOrderAndHoldNoMoreDescriptors) {
  constexpr int kJobs = 300;
  constexpr int kWarmUp = 20;
  size_t schedulerBefore = 0;
  size_t serviceBefore = 0;
  for (int id = 1; id <= kJobs; ++id) {
    WriteJob(id);
    ASSERT_TRUE(HandOver(id)) << id;
    // One after another: the next is handed over once the service took this one.
    ASSERT_TRUE(WaitUntil([&] { return ServiceLog().find(StartLine(id)) != std::string::npos; }, 60))
        << id << ServiceLog();
    if (id == kWarmUp) {
      ASSERT_TRUE(WaitUntil([&] { return Count(ServiceLog(), "Backup local job end. Job id is: ") == kWarmUp; },
                            300));
      schedulerBefore = Descriptors(kRoadSchedulerService);
      serviceBefore = Descriptors(kVaultsvcServiceName);
      ASSERT_GT(schedulerBefore, 0u);
      ASSERT_GT(serviceBefore, 0u);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(ServiceLog(), "Backup local job end. Job id is: ") == kJobs; }, 900))
      << ServiceLog();
  const std::string log = ServiceLog();
  for (int id = 2; id <= kJobs; ++id) EXPECT_LT(log.find(StartLine(id - 1)), log.find(StartLine(id))) << id;
  ExpectEachRanOnce(1, kJobs);
  // A job thread that is just ending may hold one for a moment.
  EXPECT_TRUE(WaitUntil([&] { return Descriptors(kRoadSchedulerService) <= schedulerBefore; }, 30))
      << Descriptors(kRoadSchedulerService) << " > " << schedulerBefore;
  EXPECT_TRUE(WaitUntil([&] { return Descriptors(kVaultsvcServiceName) <= serviceBefore; }, 30))
      << Descriptors(kVaultsvcServiceName) << " > " << serviceBefore;
}

}  // namespace
