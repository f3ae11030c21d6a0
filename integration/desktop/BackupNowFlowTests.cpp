// A file backup a person starts now from the backup wizard, followed on the
// job manager's page to its end, then restored from the restore wizard into
// a folder that does not exist yet: the restored tree equals the source,
// its files and folders keep their owner and permission bits, and the
// backup's report ends with its KPL040 line, whose time the job list shows
// as the job's end.
#include "integration/desktop/JobRoadDesktop.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::JobRoadDesktop;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;

class BackupNowFlow : public JobRoadDesktop {
 protected:
  BackupNowFlow() : JobRoadDesktop("klnow", "backup-now") {}
};

TEST_F(BackupNowFlow, AFileBackupStartedNowIsFollowedToItsEndAndRestoredIntoANewFolder) {
  // Permission bits a restore could lose: private, group-readable and
  // runnable files, a folder closed to others.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"top.txt", 0600}, {"docs/notes.txt", 0640}, {"docs/noise.bin", 0755}, {"docs/deep", 0750}})
    ASSERT_EQ(::chmod((Source() + "/" + path).c_str(), mode), 0) << path;
  const std::string name = "RoadNow";
  StartDrawn();
  const int id = BackupNowFromWizard(name);
  ASSERT_GT(id, 0);

  // The job manager shows the job, selected, to its end.
  ASSERT_TRUE(WaitUntil([&] { return JobsState().find(" selected=" + std::to_string(id)) != std::string::npos; }, 20))
      << JobsState();
  Shot("jobs-following");
  ASSERT_TRUE(WaitUntil([&] { return JobField(id, "status") == "Finished" && !JobField(id, "end").empty(); }, 120))
      << JobsState();
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  Shot("jobs-ended");
  // One row for the one job (the page loads its list again to show the
  // job handed over, and the first load's rows must not stay).
  EXPECT_NE(JobsState().find("mode=1 rows=1 "), std::string::npos) << JobsState();
  const std::vector<std::string> reports = m_road->ReportFolders(id, name, "Backup");
  ASSERT_EQ(reports.size(), 1u);
  const RoadReport report = CKeeplineRoad::ReadReport(reports.front());
  ASSERT_EQ(report.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report.kplLines);
  const std::string end = JobField(id, "end");
  EXPECT_NE(report.endLine.find(end), std::string::npos) << "the list's end " << end << " against " << report.endLine;

  // Restored into a new folder inside one of the user's.
  const std::string parent = Root().OnC("restored");
  fs::create_directories(parent);
  GiveToUser(parent);
  RestoreNowFromWizard(name, "", {"plus", "Down", "plus", "Down", "space"}, "C:\\restored\\copy");
  int restoreId = 0;
  std::string restoreName;
  ASSERT_TRUE(WaitForOtherJob(id, restoreId, restoreName)) << Hook("TREE");
  const auto folder = m_road->WaitForEngineStart(restoreId, restoreName, "Restore", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure() << Hook("TREE");
  const auto restored = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(restored) << m_road->Failure();
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  Shot("restore-ended");
  const TreeComparison same = CompareRestoredTree(Source(), parent + "/copy");
  ASSERT_TRUE(same.same) << same.difference << ::testing::PrintToString(restored->kplLines);
  const auto diff = keepline::testing::RunProgram({"diff", "-r", Source(), same.restoredRoot});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_EQ(Stats(same.restoredRoot), Stats(Source()));
  const auto top = keepline::testing::RunProgram({"stat", "-c", "%U %a", same.restoredRoot + "/top.txt"});
  EXPECT_EQ(top.output, m_user + " 600\n");
  EXPECT_TRUE(Answers());
}

}  // namespace
