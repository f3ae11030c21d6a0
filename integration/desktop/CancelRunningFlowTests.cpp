// A running backup cancelled from the job manager's page: the job's set was
// made once; a large file joins the source and the job is run again from
// its row's menu; while the engine stores that file, Stop in the same menu
// ends it. The row says "Cancelled", the report ends with KPL121 (and no
// KPL040), and the set of the earlier run still restores whole.
#include "integration/desktop/JobRoadDesktop.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::JobRoadDesktop;
using keepline::testing::WaitUntil;

constexpr int kRunNow = 6005;
constexpr int kStop = 6026;

class CancelRunningFlow : public JobRoadDesktop {
 protected:
  CancelRunningFlow() : JobRoadDesktop("klstop", "cancel-running") {}
};

bool HasLine(const RoadReport& report, const std::string& code) {
  return std::any_of(report.kplLines.begin(), report.kplLines.end(),
                     [&](const std::string& line) { return line.rfind(code, 0) == 0; });
}

TEST_F(CancelRunningFlow, AStopFromTheJobsPageEndsTheRunCancelledAndTheEarlierSetStillRestores) {
  // The job's first run, as the scheduler runs it: its set and its row.
  RoadBackupJob backup;
  backup.id = 51;
  backup.name = "RoadCancel";
  backup.source = Source();
  backup.destination = Sets();
  ASSERT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
  const auto first = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", {}, 60);
  ASSERT_TRUE(first) << m_road->Failure();
  const auto firstReport = m_road->WaitForReport(*first, 120);
  ASSERT_TRUE(firstReport) << m_road->Failure();
  ASSERT_EQ(firstReport->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(firstReport->kplLines);
  // What the earlier set holds, kept aside to compare its restore with.
  const std::string earlier = Root().Under("earlier-source");
  fs::copy(Source(), earlier, fs::copy_options::recursive);

  // A file so large that the run is certainly still storing it when Stop
  // comes, however fast the build: 4 GiB allocated but never written (a
  // sparse file would travel as its data ranges alone).
  const std::string large = Source() + "/large.bin";
  {
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 4ll << 30), 0);
    ::close(fd);
  }
  GiveToUser(large);

  StartDrawn();
  OpenJobsPage();
  ASSERT_TRUE(WaitUntil([&] { return JobField(backup.id, "status") == "Finished"; }, 20)) << JobsState();
  Shot("jobs-finished");
  const auto known = m_road->ReportFolders(backup.id, backup.name, "Backup");
  RowCommand(backup.id, kRunNow, "6005+");
  const auto second = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", known, 60);
  ASSERT_TRUE(second) << m_road->Failure() << JobsState();
  // The engine is inside the large file (its name, then a percent line),
  // and the row shows the job running.
  auto insideLargeFile = [&] {
    const RoadReport now = CKeeplineRoad::ReadReport(*second);
    const auto name = std::find_if(now.kplLines.begin(), now.kplLines.end(), [](const std::string& line) {
      return line.find("KPL021") != std::string::npos && line.find("large.bin") != std::string::npos;
    });
    return name != now.kplLines.end() && std::any_of(name, now.kplLines.end(), [](const std::string& line) {
             return line.find("KPL027") != std::string::npos;
           });
  };
  ASSERT_TRUE(WaitUntil(insideLargeFile, 120)) << ::testing::PrintToString(CKeeplineRoad::ReadReport(*second).kplLines);
  ASSERT_TRUE(WaitUntil([&] { return JobField(backup.id, "status") == "Running"; }, 20)) << JobsState();
  // The row's bars move on while the job runs.
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame, 10, true));
  Shot("jobs-running");

  RowCommand(backup.id, kStop, "6026+");
  const auto report = m_road->WaitForReport(*second, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  EXPECT_EQ(report->endLine.substr(0, 6), "KPL121") << ::testing::PrintToString(report->kplLines);
  EXPECT_FALSE(HasLine(*report, "KPL040")) << ::testing::PrintToString(report->kplLines);
  // The row's status is the desktop's text 839.
  ASSERT_TRUE(WaitUntil([&] { return JobField(backup.id, "status") == "Cancelled"; }, 30)) << JobsState();
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  Shot("jobs-cancelled");
  fs::remove(large);

  // The earlier run's set restores whole.
  RoadRestoreJob restore;
  restore.id = 52;
  restore.name = "RoadCancelRestore";
  restore.set = Sets() + "/" + backup.name + ".QBS";
  restore.select = Source();
  restore.target = Root().OnC("restored");
  fs::create_directories(restore.target);
  GiveToUser(restore.target);
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(restore.id)) << m_road->Failure();
  const auto restoreFolder = m_road->WaitForEngineStart(restore.id, restore.name, "Restore", {}, 60);
  ASSERT_TRUE(restoreFolder) << m_road->Failure();
  const auto restored = m_road->WaitForReport(*restoreFolder, 120);
  ASSERT_TRUE(restored) << m_road->Failure();
  const TreeComparison same = CompareRestoredTree(earlier, restore.target);
  EXPECT_TRUE(same.same) << same.difference << ::testing::PrintToString(restored->kplLines);
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  Shot("earlier-restored");
  EXPECT_TRUE(Answers());
}

}  // namespace
