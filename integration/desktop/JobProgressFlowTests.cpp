// A file backup of many small files followed on the job manager's page:
// while the engine works, the row's percent and current file move on from
// pass to pass (the engine keeps its status file the size of the job, not
// of its entries), and a left click on the row's "Job menu" banner opens
// the row's menu.
#include "integration/desktop/JobRoadDesktop.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::JobRoadDesktop;
using keepline::testing::WaitUntil;

class JobProgressFlow : public JobRoadDesktop {
 protected:
  JobProgressFlow() : JobRoadDesktop("klprog", "job-progress") {}
};

TEST_F(JobProgressFlow, ThePercentAndFileOfAJobOfManyFilesMoveOnAndTheBannerOpensTheMenu) {
  // 150,000 small files in 150 folders: the run takes seconds, not one
  // pass of the page.
  const std::string many = Source() + "/many";
  for (int folder = 0; folder < 150; ++folder) {
    const std::string dir = many + "/f" + std::to_string(folder);
    fs::create_directories(dir);
    for (int file = 0; file < 1000; ++file)
      keepline::testing::WriteWholeFile(dir + "/n" + std::to_string(file) + ".txt", std::string(64, 'x'));
  }
  GiveToUser(Source());

  // The page open before the run: the job handed over to the scheduler,
  // which runs it at once, and the category listed again once it runs.
  StartDrawn();
  OpenJobsPage();
  RoadBackupJob backup;
  backup.id = 61;
  backup.name = "RoadMany";
  backup.source = Source();
  backup.destination = Sets();
  ASSERT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
  const auto folder = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure();
  const std::optional<Rect> categories = Shown("job-categories");
  ASSERT_TRUE(categories) << Hook("TREE");
  auto choose = [&](const std::string& category) {
    const std::string state = JobsState();
    const size_t item = state.find(category + "@");
    ASSERT_NE(item, std::string::npos) << state;
    EXPECT_EQ(m_desktop->Run({"xdotool", "mousemove", std::to_string(categories->x + 60),
                              std::to_string(categories->y + std::atoi(state.c_str() + item + category.size() + 1))})
                  .exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "click", "1"}).exitCode, 0);
  };
  choose("Image jobs");
  ASSERT_TRUE(WaitUntil([&] { return JobsState().find("treeselected=Image jobs") != std::string::npos; }, 10))
      << JobsState();
  choose("File backup jobs");
  ASSERT_TRUE(WaitUntil([&] { return !JobRow(backup.id).empty(); }, 10)) << JobsState();

  // Read as the row shows them while it runs: the percent and the file
  // move on (a page that read the status file's first state only would
  // show one of each), the percent never going back.
  std::set<int> percents;
  std::set<std::string> files;
  int last = 0;
  bool fellBack = false;
  bool ended = false;
  WaitUntil([&] {
    const std::string status = JobField(backup.id, "status");
    ended = ended || status == "Finished";
    if (status == "Running") {
      const int percent = std::atoi(JobField(backup.id, "percent").c_str());
      fellBack = fellBack || percent < last;
      last = percent;
      if (percent > 0) percents.insert(percent);
      const std::string file = JobField(backup.id, "file");
      if (!file.empty()) files.insert(file);
    }
    return ended || (percents.size() >= 3 && files.size() >= 3);
  }, 120);
  std::string seen;
  for (const int percent : percents) seen += std::to_string(percent) + " ";
  Shot("running");
  EXPECT_GE(percents.size(), 2u) << "the percent stayed: " << seen << JobsState();
  EXPECT_GE(files.size(), 2u) << "the file stayed: " << JobsState();
  EXPECT_FALSE(fellBack);
  const auto report = m_road->WaitForReport(*folder, 180);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  ASSERT_TRUE(WaitUntil([&] { return JobField(backup.id, "status") == "Finished"; }, 30)) << JobsState();
  EXPECT_TRUE(WaitUntil([&] { return JobField(backup.id, "percent") == "100"; }, 10)) << JobsState();

  // A left click on the banner of the row: its menu, the job not running.
  const std::optional<Rect> list = Shown("job-list");
  ASSERT_TRUE(list) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_frame));
  EXPECT_EQ(m_desktop->Run({"xdotool", "mousemove", std::to_string(list->x + 55), std::to_string(list->y + 26 + 35)})
                .exitCode, 0);
  EXPECT_EQ(m_desktop->Run({"xdotool", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return JobsState().find("menu=open:row[6005+") != std::string::npos; }, 10))
      << JobsState();
  Shot("banner-menu");
  Key("Escape");
  EXPECT_TRUE(WaitUntil([&] { return JobsState().find("menu=closed") != std::string::npos; }, 10)) << JobsState();
  EXPECT_TRUE(Answers());
}

}  // namespace
