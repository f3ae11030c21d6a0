// A daily job saved from the backup wizard with its start a few seconds
// ahead: the scheduler runs it once at that time, the job manager's row
// shows its end (the time of the report's KPL040 line), and the job then
// waits for the next day. Opened again from its row on the jobs page and
// saved unchanged, then renamed, it is replaced each time by one job;
// opened once more and left by a new task, it stays beside the next job.
#include "integration/desktop/JobRoadDesktop.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

using keepline::desktop_test::JobRoadDesktop;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;

class DailyJobFlow : public JobRoadDesktop {
 protected:
  DailyJobFlow() : JobRoadDesktop("klday", "daily-job") {}

  // How often the service took the job, by its log.
  int Takes(int id) {
    const std::string log = ReadUtf16File(m_road->ServiceLog());
    const std::string line = "Get a backup local job. Job id is: " + std::to_string(id) + "\r\n";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  size_t JobFiles() {
    size_t n = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_road->JobsFolder(), error))
      n += entry.path().extension() == ".bjf" ? 1 : 0;
    return n;
  }
  // The job of `id` opened from its row on the jobs page and saved from
  // the start page, renamed to `newName` unless that is empty: the new
  // job's id, once the old file is gone and the saved one is the only job
  // file (0 when that never came).
  int SaveEdited(int id, const std::string& name, const std::string& newName) {
    OpenJobsPage();
    RowCommand(id, 1428, "1428+");
    EXPECT_TRUE(WaitUntil([&] { return Line("pagetype ") == "1"; }, 15)) << Hook("TREE");
    if (!newName.empty()) {
      Click("step2");
      EXPECT_TRUE(WaitUntil([&] { return Shown("1021").has_value(); }, 15)) << Hook("TREE");
      EXPECT_TRUE(m_desktop->WaitDrawn(m_frame));
      Click("1021");
      Key("ctrl+a");
      EXPECT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", newName}).exitCode, 0);
      EXPECT_TRUE(m_desktop->WaitDrawn(m_frame));
    }
    Click("step4");
    EXPECT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
    EXPECT_TRUE(m_desktop->WaitDrawn(m_frame));
    Click("5887");
    const std::string saved = newName.empty() ? name : newName;
    const std::string old = m_road->JobsFolder() + "/" + std::to_string(id) + ".bjf";
    int next = 0;
    const bool replaced = WaitUntil(
        [&] {
          next = JobIdOfName(saved);
          return next > 0 && next != id && !std::filesystem::exists(old) && JobFiles() == 1;
        },
        20);
    EXPECT_TRUE(replaced) << "message: " << MessageText() << "\n" << Hook("TREE")
                          << ReadWholeFile(m_road->SchedulerLog());
    EXPECT_TRUE(WaitUntil([&] { return Line("pagetype ") == "14"; }, 10)) << Hook("TREE");
    EXPECT_TRUE(m_desktop->WaitDrawn(m_frame));
    return replaced ? next : 0;
  }
};

TEST_F(DailyJobFlow, ADailyJobDueSecondsAfterItWasSavedRunsOnceAndItsRowShowsItsEnd) {
  const std::string name = "RoadDaily";
  StartDrawn();
  std::time_t due = 0;
  const int id = BackupNowFromWizard(name, [&] {
    Click("1148");  // daily
    std::optional<Rect> start;
    ASSERT_TRUE(WaitUntil([&] { return (start = Shown("1205")).has_value(); }, 10)) << Hook("TREE");
    // Its start typed into the time field, hours first: far enough ahead
    // for the rest of the wizard.
    due = std::time(nullptr) + 20;
    std::tm local{};
    ::localtime_r(&due, &local);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
    ClickAt(Rect{start->x + 4, start->y + start->h / 2, 0, 0});
    ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "30", digits}).exitCode, 0);
    ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  });
  ASSERT_GT(id, 0);
  const std::string job = ReadWholeFile(m_road->JobsFolder() + "/" + std::to_string(id) + ".bjf");
  ASSERT_TRUE(WaitUntil([&] { return JobsState().find(" selected=" + std::to_string(id)) != std::string::npos; }, 20))
      << JobsState();
  Shot("jobs-waiting");
  EXPECT_EQ(Takes(id), 0) << "run before it was due";

  const auto folder = m_road->WaitForEngineStart(id, name, "Backup", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure() << job;
  EXPECT_GE(std::time(nullptr), due) << "run before its time";
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  ASSERT_TRUE(WaitUntil([&] { return JobField(id, "status") == "Finished" && !JobField(id, "end").empty(); }, 30))
      << JobsState();
  const std::string end = JobField(id, "end");
  EXPECT_NE(report->endLine.find(end), std::string::npos) << "the list's end " << end << " against " << report->endLine;
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  Shot("jobs-ended");
  EXPECT_EQ(m_road->ReportFolders(id, name, "Backup").size(), 1u);
  EXPECT_EQ(Takes(id), 1);
  EXPECT_TRUE(Answers());

  // Opened again from its row (Edit) and saved from the start page, first
  // under its own name, then under a new one: each time exactly one job
  // remains, under a new id, and the one it replaced is gone.
  const int edited = SaveEdited(id, name, "");
  ASSERT_GT(edited, 0);
  Shot("edit-same-name");
  const int renamed = SaveEdited(edited, name, "RoadDailyEdited");
  ASSERT_GT(renamed, 0);
  Shot("edit-renamed");
  EXPECT_EQ(JobIdOfName(name), 0) << "no job keeps the old name";
  EXPECT_EQ(JobFiles(), 1u);

  // Opened once more, then a new task of the File menu: the job saved from
  // the wizard next is a job of its own, and the opened one stays.
  OpenJobsPage();
  RowCommand(renamed, 1428, "1428+");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "1"; }, 15)) << Hook("TREE");
  ASSERT_EQ("OK", Hook("COMMAND 922"));
  ASSERT_TRUE(PlacedDialogRect("template5945").has_value()) << Hook("TREE");
  for (const char* control : {"5942", "1"}) {
    Rect r;
    ASSERT_EQ(std::sscanf(Line("controlrect template5945 " + std::string(control) + " ").c_str(), "%d,%d,%d,%d", &r.x,
                          &r.y, &r.w, &r.h),
              4)
        << Hook("TREE");
    ClickAt(r);
  }
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog template5945 ").empty(); }, 15)) << Hook("TREE");
  const int next = BackupNowFromWizard("RoadDailyNext");
  ASSERT_GT(next, 0);
  EXPECT_NE(next, renamed);
  ASSERT_TRUE(WaitUntil([&] { return JobFiles() == 2; }, 20));
  EXPECT_EQ(JobIdOfName("RoadDailyEdited"), renamed) << "the job opened before the new task stays";
  Shot("new-task-job");
  EXPECT_TRUE(Answers());
}

}  // namespace
