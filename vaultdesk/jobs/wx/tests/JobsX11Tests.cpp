// The job manager's real windows on the shared test desktop: a running
// backup's row shows its current file and both bars moving, then its end
// time and result; a right click opens the job menu with only "Stop" while
// it runs; the tree's category and job menus; a report row saved as a copy
// through the save dialog; the protection service's outage told by one
// message box, then by the notice line; the splitter bar stops at its limit; a job file replaced
// many times in a row, also while the job is chosen in the tree, leaves one row; the Menu key, Shift+F10 and
// Enter open the menu of the row in focus, at that row. The engine is played by
// this program, which writes the report and answers the backup service's
// job-state channel. Screenshots in <build>/artefacts/jobs/.
#include "vaultsvc/JobStateChannel.h"
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"

#include "platform/paths/PathMap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

class JobsWindowTest : public keepline::testing::VaultdeskWindowTest {
 protected:
  JobsWindowTest() : VaultdeskWindowTest("jobs") {}
  void SetUp() override {
    VaultdeskWindowTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Root() / "machine/run/keepline");
    m_data = Root() / "machine/var/lib/Morvane Holdwerks/Qvr Keepline 5";
    fs::create_directories(m_data / "Jobs");
  }
  void TearDown() override {
    m_app.Stop();
    m_stopAnswering = true;
    if (m_answerer.joinable()) m_answerer.join();
    m_channel.reset();
    // No toolkit warning, critical or wx assertion on Vaultdesk's standard
    // error: each is a fault, and the assertion's box would hold the page.
    if (!m_app.LogPath().empty()) {
      EXPECT_EQ(keepline::testing::ToolkitComplaints(keepline::testing::ReadWholeFile(m_app.LogPath())), "");
    }
    VaultdeskWindowTest::TearDown();
  }

  // The backup service's side of the job-state channel, answering whether
  // the job still runs.
  void AnswerJobState() {
    setenv("KEEPLINE_ROOT", (Root() / "machine").c_str(), 1);
    platform::ReloadPathTables();
    m_channel = std::make_unique<CJobStateChannel>();
    ASSERT_EQ(m_channel->CreateJobStateChannel(std::nullopt), 0u);
    m_answerer = std::thread([this] {
      while (!m_stopAnswering) {
        if (auto request = m_channel->TakePostedRequest()) {
          m_channel->Answer(*request, m_running ? 1 : 0);
          ++m_queries;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }

  std::string Tree() const { return Hook("TREE"); }
  std::string WindowLine(const std::string& name) const {
    std::istringstream in(Tree());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + name + " ", 0) == 0) return line;
    return {};
  }
  Box Rect(const std::string& name) const {
    Box b;
    const std::string line = WindowLine(name);
    const size_t at = line.find("rect=");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "rect=%d,%d,%d,%d", &b.x, &b.y, &b.w, &b.h);
    return b;
  }
  // The job list as the page drew it last.
  std::string JobsState() const {
    const std::string line = WindowLine("jobs-state");
    const size_t at = line.find(" text=");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
  }
  bool WaitState(const std::string& part, int seconds = 10) const {
    return WaitUntil([&] { return JobsState().find(part) != std::string::npos; }, seconds);
  }
  void Xdo(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    const auto r = Desktop().Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }

  // Job 1, "Nightly": a finished file backup of C:\data.
  void WriteNightlyJob() const {
    keepline::testing::WriteWholeFile(
        (m_data / "Jobs/1.bjf").string(),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Nightly\" state=\"1\" "
        "major_type=\"standard\" minor_type=\"completed_backup\" description=\"Every night\">"
        "<source><host name=\"PC1\"><filesystem><node path=\"C:\\data\"/></filesystem></host></source><destination><path "
        "value=\"C:\\sets\\Nightly.QBS\"/></destination></job_def>\n");
  }

  // The engine's progress file and its permanent copy, rewritten as they
  // grow.
  void Report(const std::vector<std::string>& lines) const {
    std::string text = "\xFF\xFE";
    for (const auto& line : lines) text += Utf16(line + "\r\n");
    const fs::path folder = m_data / "Reports/Backup/Standard/Nightly_1_report";
    fs::create_directories(folder);
    for (const char* name : {"PC1_C.txt", "PC1_C_Report.txt"}) {
      std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
    }
  }

  // Where the popup menu on show is on the screen, as the X server has its
  // window (a window of the program's beside `frame`); w 0 while none
  // shows. Not read through AT-SPI: a reader's look at the program's
  // windows while a popup menu is open draws GTK complaints (the toolkit's,
  // with the menu at the pointer as well).
  Box MenuOnShow(const std::string& frame) const {
    Box found;
    std::istringstream ids(Desktop().Run({"xdotool", "search", "--onlyvisible", "--class", "Vaultdesk"}).output);
    for (std::string id; ids >> id;) {
      if (id == frame) continue;
      const std::string geometry = Desktop().Run({"xdotool", "getwindowgeometry", id}).output;
      Box b;
      const size_t at = geometry.find("Position: "), size = geometry.find("Geometry: ");
      if (at == std::string::npos || size == std::string::npos) continue;
      std::sscanf(geometry.c_str() + at, "Position: %d,%d", &b.x, &b.y);
      std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &b.w, &b.h);
      // The frame's own inner windows lie inside it; a menu is a window of
      // its own, smaller than the screen.
      if (b.w > 1 && b.h > 1 && b.w < 600 && b.h < 600) found = b;
    }
    return found;
  }
  Box WaitMenuOnShow(const std::string& frame) const {
    Box b;
    WaitUntil([&] {
      b = MenuOnShow(frame);
      return b.w > 0;
    }, 20);
    return b;
  }
  // The job list's rows as the list lays them out ("listrows=y+h|...", in
  // the list).
  std::vector<std::pair<int, int>> ListRows() const {
    std::vector<std::pair<int, int>> rows;
    const std::string state = JobsState();
    const size_t at = state.find(" listrows=");
    if (at == std::string::npos) return rows;
    std::istringstream in(state.substr(at + 10, state.find(' ', at + 10) - at - 10));
    int y = 0, h = 0;
    char plus = 0, bar = 0;
    while (in >> y >> plus >> h) {
      rows.emplace_back(y, h);
      in >> bar;
    }
    return rows;
  }

  fs::path m_data;
  std::unique_ptr<CJobStateChannel> m_channel;
  std::thread m_answerer;
  std::atomic<bool> m_stopAnswering{false}, m_running{true};
  std::atomic<int> m_queries{0};
};

int Difference(const std::string& a, const std::string& b, const Box& area) {
  const std::string crop = std::to_string(area.w) + "x" + std::to_string(area.h) + "+" + std::to_string(area.x) + "+" +
                           std::to_string(area.y);
  const auto r = keepline::testing::RunProgram(
      {"compare", "-metric", "AE", "-extract", crop, a, b, "null:"});
  return r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
}

// The first row's banner and kind picture cut from a screenshot, its
// banner text (drawn by the host's fonts) blanked, against the reference
// image kept beside this file; the pixels that differ by more than the
// fuzz. The cut is left in the artefacts as "<name>-cut.png": copy it over
// the reference when the pictures change on purpose, after looking at it.
int DifferenceFromReference(const std::string& shot, const Box& area, const std::string& reference) {
  const std::string cut = shot.substr(0, shot.size() - 4) + "-cut.png";
  const std::string crop = std::to_string(area.w) + "x" + std::to_string(area.h) + "+" + std::to_string(area.x) + "+" +
                           std::to_string(area.y);
  // The banner's text: 5 + 14 to 5 + 84 across, 10 + 12 to 10 + 38 down.
  const std::string blank = "rectangle 19,22 89,48";
  auto r = keepline::testing::RunProgram(
      {"convert", shot, "-crop", crop, "+repage", "-fill", "black", "-draw", blank, cut});
  if (r.exitCode != 0) return -1;
  r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", cut, reference, "null:"});
  return r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
}

TEST_F(JobsWindowTest, ARunningBackupMovesItsBarsThenShowsItsEndTheMenuAndTheSplitter) {
  WriteNightlyJob();
  std::vector<std::string> lines = {"KPL001; Start Job Report ", "KPL002; Qvr Keepline 5 for Linux",
                                    "KPL003; Backup Format: Binary ", "KPL004; Backup Type: full",
                                    "KPL005; Job Name: Nightly",
                                    "KPL006; Backup Job Started: 12/19/26 2:00:00 PM"};
  lines.push_back("KPL021; The File name: C:\\data\\first-document.txt");
  lines.push_back("KPL024; Percent: 20");
  lines.push_back("KPL027; Percent: 50");
  Report(lines);
  AnswerJobState();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !WindowLine("tool32769").empty(); }, 30)) << "[" << Tree() << "]";
  // The frame drawn before the click, so that the click reaches the button.
  const std::string window = Desktop().WaitForWindow("^Keepline 5$", 10);
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const Box jobs = Rect("tool32769");
  Xdo({"mousemove", std::to_string(jobs.x + jobs.w / 2), std::to_string(jobs.y + jobs.h / 2)});
  Xdo({"click", "1"});
  // A click the frame took before it could open the page is given again.
  if (!WaitState("percent=", 5)) Xdo({"click", "1"});

  ASSERT_TRUE(WaitState("percent=20 filepercent=50 file=C:\\data\\first-document.txt")) << JobsState();
  EXPECT_NE(JobsState().find("status=Running"), std::string::npos) << JobsState();
  const std::string first = Desktop().Screenshot("running-20");

  lines.push_back("KPL021; The File name: C:\\data\\second-picture.png");
  lines.push_back("KPL024; Percent: 70");
  lines.push_back("KPL027; Percent: 90");
  Report(lines);
  ASSERT_TRUE(WaitState("percent=70 filepercent=90 file=C:\\data\\second-picture.png")) << JobsState();
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const std::string second = Desktop().Screenshot("running-70");
  const Box list = Rect("job-list");
  ASSERT_GT(list.w, 0);
  // The first row: its bars and current file moved.
  const Box row{list.x, list.y + 26, list.w, 26};
  EXPECT_GT(Difference(first, second, row), 50) << "the bars and the file line moved";
  EXPECT_GT(m_queries.load(), 0) << "the page asked the service whether the job runs";

  // A right click on the running row: the job menu, only "Stop" enabled.
  Xdo({"mousemove", std::to_string(list.x + 150), std::to_string(list.y + 38)});
  Xdo({"click", "3"});
  ASSERT_TRUE(WaitState("menu=open:row[6005-,6026+,6004-,1428-,894-,]")) << JobsState();
  Desktop().Screenshot("menu");
  Xdo({"key", "Escape"});
  ASSERT_TRUE(WaitState("menu=closed")) << JobsState();

  // The run ends.
  lines.push_back("KPL040; Backup Job Ended: 12/19/26 2:05:09 PM");
  Report(lines);
  m_running = false;
  ASSERT_TRUE(WaitState("status=Finished", 15)) << JobsState();
  EXPECT_NE(JobsState().find("end=12/19/26 2:05:09 PM"), std::string::npos) << JobsState();
  // The next pass reads the finished report afresh: the whole job done.
  EXPECT_TRUE(WaitState("percent=100")) << JobsState();
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const std::string finished = Desktop().Screenshot("finished");

  // The row's banner and kind picture as the reference shows them, the
  // enabled job's icon in the tree.
  EXPECT_TRUE(WaitState("icon=JOBKIND949#0 banner=1")) << JobsState();
  EXPECT_NE(JobsState().find("Nightly@"), std::string::npos) << JobsState();
  const std::string reference = KEEPLINE_SOURCE_DIR "/vaultdesk/jobs/wx/tests/reference/job-row.png";
  const Box firstRow{list.x + 1, list.y + 27, 153, 68};
  const int fromReference = DifferenceFromReference(finished, firstRow, reference);
  EXPECT_GE(fromReference, 0) << "the screenshot could not be compared";
  EXPECT_LE(fromReference, firstRow.w * firstRow.h / 50) << "the first row's banner and picture changed";

  // Disabling from the row's menu needs the scheduler, which this desktop
  // lacks: the page says so and the job keeps its enabled pictures and file.
  auto shownWindows = [&](const std::string& option, const std::string& value) {
    const auto r = Desktop().Run({"xdotool", "search", "--onlyvisible", option, value});
    return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
  };
  const int popups = shownWindows("--classname", ".");
  Xdo({"mousemove", std::to_string(list.x + 150), std::to_string(list.y + 38)});
  Xdo({"click", "3"});
  ASSERT_TRUE(WaitState("menu=open:row[6005+,6026-,6004+,1428+,894+,]")) << JobsState();
  // Keys reach the menu only once its window is on the screen.
  ASSERT_TRUE(WaitUntil([&] { return shownWindows("--classname", ".") > popups; }, 5)) << "no menu window";
  const int boxes = shownWindows("--name", "^Keepline 5$");
  Xdo({"key", "Up"});  // from nothing chosen to the last item: Disable
  Xdo({"key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return shownWindows("--name", "^Keepline 5$") > boxes; }, 10)) << "no message box";
  Desktop().Screenshot("disable-without-scheduler");
  Xdo({"key", "Return"});
  ASSERT_TRUE(WaitState("menu=closed")) << JobsState();
  EXPECT_NE(JobsState().find("icon=JOBKIND949#0"), std::string::npos) << JobsState();
  const fs::path jobFile = m_data / "Jobs/1.bjf";
  const std::string enabledJob = keepline::testing::ReadWholeFile(jobFile.string());
  EXPECT_NE(enabledJob.find("state=\"1\""), std::string::npos);

  // The scheduler's toggle as it leaves the file (`state` 0), read by the
  // category's Refresh: the row's picture greys and the tree's job icon
  // turns to the disabled one.
  const Box categoryTree = Rect("job-categories");
  auto refreshFiles = [&] {
    const std::string state = JobsState();
    const size_t item = state.find("File backup jobs@");
    ASSERT_NE(item, std::string::npos) << state;
    const int y = std::atoi(state.c_str() + item + 17);
    const int shown = shownWindows("--classname", ".");
    Xdo({"mousemove", std::to_string(categoryTree.x + 60), std::to_string(categoryTree.y + y)});
    Xdo({"click", "3"});
    ASSERT_TRUE(WaitState("menu=open:category[")) << JobsState();
    ASSERT_TRUE(WaitUntil([&] { return shownWindows("--classname", ".") > shown; }, 5)) << "no menu window";
    Xdo({"key", "f"});  // Refresh
    ASSERT_TRUE(WaitState("menu=closed")) << JobsState();
  };
  std::string disabledJob = enabledJob;
  disabledJob.replace(disabledJob.find("state=\"1\""), 9, "state=\"0\"");
  keepline::testing::WriteWholeFile(jobFile.string(), disabledJob);
  refreshFiles();
  ASSERT_TRUE(WaitState("icon=JOBKIND949#1 banner=1")) << JobsState();
  EXPECT_TRUE(WaitState("Nightly@", 5)) << JobsState();
  EXPECT_NE(JobsState().find("#5|"), std::string::npos) << "the tree's disabled job icon: " << JobsState();
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const std::string disabled = Desktop().Screenshot("disabled");
  EXPECT_GT(Difference(finished, disabled, Box{list.x + 120, list.y + 40, 45, 45}), 300) << "the row's picture greyed";
  EXPECT_GT(Difference(finished, disabled, Box{categoryTree.x, categoryTree.y, 24, 70}), 20)
      << "the tree's job icon changed";
  // Enabled again: both pictures as before.
  keepline::testing::WriteWholeFile(jobFile.string(), enabledJob);
  refreshFiles();
  ASSERT_TRUE(WaitState("icon=JOBKIND949#0")) << JobsState();
  EXPECT_TRUE(WaitState("Nightly@", 5)) << JobsState();
  EXPECT_EQ(JobsState().find("#5|"), std::string::npos) << JobsState();

  // The tree's menus. A category's: enable and disable all while it lists
  // a job, and refresh, which lists a job file written since.
  const Box categories = Rect("job-categories");
  auto treeRow = [&](const std::string& text) {
    const std::string state = JobsState();
    const size_t at = state.find("treerows=");
    const size_t item = at == std::string::npos ? at : state.find(text + "@", at);
    return item == std::string::npos ? -1 : std::atoi(state.c_str() + item + text.size() + 1);
  };
  auto clickTree = [&](const std::string& text, const char* button) {
    const int y = treeRow(text);
    ASSERT_GT(y, 0) << text << " not drawn: " << JobsState();
    Xdo({"mousemove", std::to_string(categories.x + 60), std::to_string(categories.y + y)});
    Xdo({"click", button});
  };
  keepline::testing::WriteWholeFile(
      (m_data / "Jobs/2.bjf").string(),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"2\" name=\"Weekly\" state=\"1\" "
      "major_type=\"standard\" minor_type=\"completed_backup\"><source><host name=\"PC1\"><filesystem><node "
      "path=\"C:\\data\"/></filesystem></host></source></job_def>\n");
  clickTree("File backup jobs", "3");
  ASSERT_TRUE(WaitState("menu=open:category[895+,899+,6023+,]")) << JobsState();
  Desktop().Screenshot("category-menu");
  Xdo({"key", "f"});  // Refresh
  ASSERT_TRUE(WaitState("rows=2 menu=closed")) << JobsState();
  EXPECT_TRUE(WaitUntil([&] { return treeRow("Weekly") > 0; }, 5)) << JobsState();
  // A job's: the job menu of its record, not running now.
  clickTree("Nightly", "3");
  ASSERT_TRUE(WaitState("menu=open:job[6005+,6026-,6004+,1428+,894+,]")) << JobsState();
  Xdo({"key", "Escape"});
  ASSERT_TRUE(WaitState("menu=closed")) << JobsState();

  // The job chosen: its report row, whose menu saves the report as a copy
  // where the save dialog says.
  clickTree("Nightly", "1");
  ASSERT_TRUE(WaitState("mode=0 rows=1")) << JobsState();
  ASSERT_TRUE(WaitState("status=Finished")) << JobsState();
  Xdo({"mousemove", std::to_string(list.x + 150), std::to_string(list.y + 38)});
  Xdo({"click", "3"});
  ASSERT_TRUE(WaitState("menu=open:report-row[")) << JobsState();
  EXPECT_NE(JobsState().find("6022+,6023+,]"), std::string::npos) << "save report and refresh: " << JobsState();
  Xdo({"key", "s"});  // Save report...
  const std::string dialog = Desktop().WaitForWindow("^Save report$", 15);
  ASSERT_FALSE(dialog.empty()) << "no save dialog";
  ASSERT_TRUE(Desktop().WaitDrawn(dialog));
  Desktop().Screenshot("save-report");
  const fs::path copy = Root() / "home/saved report.txt";
  // xdotool gives up (exit 1) while the window manager has not let the
  // dialog take the focus yet: it is asked again.
  auto focused = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"xdotool", "windowfocus", "--sync", dialog});
    return WaitUntil([&] { return Desktop().Run(args).exitCode == 0; }, 10);
  };
  ASSERT_TRUE(focused({"key", "--clearmodifiers", "ctrl+a"}));
  ASSERT_TRUE(focused({"type", "--delay", "5", copy.string()}));
  Desktop().Screenshot("save-report-typed");
  ASSERT_TRUE(focused({"key", "--clearmodifiers", "Return"}));
  const bool saved = WaitUntil([&] { return fs::exists(copy); }, 10);
  if (!saved) Desktop().Screenshot("save-report-failed");
  ASSERT_TRUE(saved) << JobsState();
  const fs::path reports = m_data / "Reports/Backup/Standard/Nightly_1_report";
  EXPECT_EQ(keepline::testing::ReadWholeFile(copy.string()),
            keepline::testing::ReadWholeFile((reports / "PC1_C_Report.txt").string()));
  EXPECT_TRUE(fs::exists(reports / "PC1_C_Report.txt")) << "the report itself stays";
  clickTree("File backup jobs", "1");
  ASSERT_TRUE(WaitState("mode=1 rows=2")) << JobsState();

  // The protection service is down (no bus): its category tells so once by
  // a message box, then only by the notice line while the outage lasts. The
  // box is modal, so the page's state follows only once it is closed.
  auto windowsNamed = [&](const std::string& title) {
    const auto r = Desktop().Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
  };
  const int frames = windowsNamed("Keepline 5");
  clickTree("Continuous jobs", "1");
  ASSERT_TRUE(WaitUntil([&] { return windowsNamed("Keepline 5") == frames + 1; }, 10)) << "no message box";
  Desktop().Screenshot("service-down");
  Xdo({"key", "Return"});
  ASSERT_TRUE(WaitState("mode=1 rows=0 menu=closed notice=The continuous protection service is not running"))
      << JobsState();
  EXPECT_NE(JobsState().find(" Start it with: sudo systemctl start twinsvc"), std::string::npos) << JobsState();
  EXPECT_EQ(windowsNamed("Keepline 5"), frames);
  clickTree("File backup jobs", "1");
  ASSERT_TRUE(WaitState("mode=1 rows=2")) << JobsState();
  clickTree("Continuous jobs", "1");
  EXPECT_TRUE(WaitState("mode=1 rows=0 menu=closed notice=The continuous protection service is not running", 5))
      << "a second box: " << JobsState();
  EXPECT_EQ(windowsNamed("Keepline 5"), frames);
  clickTree("File backup jobs", "1");
  ASSERT_TRUE(WaitState("mode=1 rows=2")) << JobsState();

  // A job file handed over, as the backup wizard's start page does: the
  // page turns to the job's category and selects its row.
  clickTree("Image jobs", "1");
  ASSERT_TRUE(WaitState("mode=1 rows=0")) << JobsState();
  std::string windowsFile = "C:" + (m_data / "Jobs/2.bjf").string();  // drive C is the machine's "/"
  std::replace(windowsFile.begin(), windowsFile.end(), '/', '\\');
  ASSERT_EQ(Hook("SHOWJOB " + windowsFile), "OK");
  ASSERT_TRUE(WaitUntil([&] { return JobsState().find("mode=1 rows=2") != std::string::npos &&
                                     JobsState().find(" selected=2") != std::string::npos; }, 10))
      << JobsState();
  Desktop().Screenshot("handed-over-job");

  // The splitter: a drag of 150 pixels moves the tree's edge and the
  // list's by as much; a drag far past the limit stops there (600 pixels
  // on, or where the list keeps its last 60 pixels of this page).
  const Box tree = Rect("job-categories");
  auto drag = [&](int to) {
    const Box bar = Rect("job-splitter");
    ASSERT_GT(bar.h, 0);
    Xdo({"mousemove", std::to_string(bar.x + 2), std::to_string(bar.y + 100)});
    Xdo({"mousedown", "1"});
    Xdo({"mousemove", std::to_string(bar.x + 2 + to / 2), std::to_string(bar.y + 100)});
    Xdo({"mousemove", std::to_string(bar.x + 2 + to), std::to_string(bar.y + 100)});
    Xdo({"mouseup", "1"});
  };
  drag(150);
  ASSERT_TRUE(WaitUntil([&] { return Rect("job-categories").w == tree.w + 150; }, 5)) << WindowLine("job-categories");
  EXPECT_EQ(Rect("job-list").x, Rect("job-splitter").x + 5);
  drag(1020 - Rect("job-splitter").x);  // to the screen's right edge, past the limit
  const Box page = Rect("jobs-page");
  const int stop = std::min(tree.w + 600, page.w - 60);
  ASSERT_TRUE(WaitUntil([&] { return Rect("job-categories").w == stop; }, 5))
      << WindowLine("job-categories") << " stop " << stop;
  EXPECT_EQ(Rect("job-list").x, Rect("job-splitter").x + 5);
  Desktop().Screenshot("splitter");
}

// The job menus from the keyboard: with a row in focus, the Menu key and
// Shift+F10 open its job menu and Enter opens it too; in the tree, the
// Menu key opens a category's menu; Escape closes each. Each opens at the
// row in focus, read through AT-SPI, with the pointer far from it; a right
// click's menu opens at the pointer. The page itself is reached by Alt+1,
// the job manager's key.
TEST_F(JobsWindowTest, TheMenuKeyShiftF10AndEnterOpenTheMenuOfTheRowInFocus) {
  keepline::testing::WriteWholeFile(
      (m_data / "Jobs/1.bjf").string(),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Nightly\" state=\"1\" "
      "major_type=\"standard\" minor_type=\"completed_backup\"><source><host name=\"PC1\"><filesystem><node "
      "path=\"C:\\data\"/></filesystem></host></source></job_def>\n");
  AnswerJobState();
  m_running = false;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !WindowLine("tool32769").empty(); }, 30)) << "[" << Tree() << "]";
  const std::string window = Desktop().WaitForWindow("^Keepline 5$", 10);
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  Xdo({"windowactivate", "--sync", window});
  Xdo({"key", "alt+1"});
  ASSERT_TRUE(WaitState("mode=1 rows=1")) << JobsState();
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  // The row taken into focus by a click; from there on only keys.
  const Box list = Rect("job-list");
  ASSERT_GT(list.w, 0) << Tree();
  Xdo({"mousemove", std::to_string(list.x + 150), std::to_string(list.y + 38)});
  Xdo({"click", "1"});
  ASSERT_TRUE(WaitState(" selected=1")) << JobsState();
  // The pointer goes far from the row: a menu opened by key opens at the
  // row, its corner at the row's lower edge, on its left.
  const int awayX = list.x + list.w - 30, awayY = list.y + list.h - 20;
  Xdo({"mousemove", std::to_string(awayX), std::to_string(awayY)});
  auto near = [](int a, int b, int slack) { return a >= b - slack && a <= b + slack; };
  for (const char* key : {"Menu", "shift+F10", "Return"}) {
    Xdo({"key", key});
    ASSERT_TRUE(WaitState("menu=open:row[6005+,6026-,6004+,1428+,894+,]")) << key << ": " << JobsState();
    const Box menu = WaitMenuOnShow(window);
    Desktop().Screenshot(std::string("keys-row-menu-") + key);
    ASSERT_GT(menu.w, 0) << key << ": no menu on show";
    // The row the click chose holds the click's place.
    const auto rows = ListRows();
    ASSERT_EQ(rows.size(), 1u) << JobsState();
    const int rowTop = list.y + rows[0].first, rowBottom = rowTop + rows[0].second;
    ASSERT_TRUE(rowTop <= list.y + 38 && list.y + 38 < rowBottom) << rowTop << ".." << rowBottom;
    EXPECT_TRUE(near(menu.x, list.x, 12)) << key << ": menu at x " << menu.x << ", list at " << list.x;
    EXPECT_TRUE(near(menu.y, rowBottom, 8)) << key << ": menu at y " << menu.y << ", row ends at " << rowBottom;
    EXPECT_GT(awayY - menu.y, 60) << key << ": the menu is at the pointer";
    Xdo({"key", "Escape"});
    ASSERT_TRUE(WaitState("menu=closed")) << key << ": " << JobsState();
  }
  // Opened by the mouse it stays at the pointer.
  Xdo({"mousemove", std::to_string(list.x + 150), std::to_string(list.y + 38)});
  Xdo({"click", "3"});
  ASSERT_TRUE(WaitState("menu=open:row[")) << JobsState();
  {
    const Box menu = WaitMenuOnShow(window);
    Desktop().Screenshot("mouse-row-menu");
    EXPECT_TRUE(near(menu.x, list.x + 150, 8) && near(menu.y, list.y + 38, 8))
        << "menu at " << menu.x << "," << menu.y << ", pointer at " << list.x + 150 << "," << list.y + 38;
  }
  Xdo({"key", "Escape"});
  ASSERT_TRUE(WaitState("menu=closed")) << JobsState();
  // The category tree: its first row in focus, then the Menu key.
  const Box tree = Rect("job-categories");
  const std::string state = JobsState();
  const size_t item = state.find("File backup jobs@");
  ASSERT_NE(item, std::string::npos) << state;
  Xdo({"mousemove", std::to_string(tree.x + 60), std::to_string(tree.y + std::atoi(state.c_str() + item + 17))});
  Xdo({"click", "1"});
  Xdo({"mousemove", std::to_string(awayX), std::to_string(awayY)});
  for (const char* key : {"Menu", "shift+F10"}) {
    Xdo({"key", key});
    ASSERT_TRUE(WaitState("menu=open:category[")) << key << ": " << JobsState();
    const Box menu = WaitMenuOnShow(window);
    Desktop().Screenshot(std::string("keys-category-menu-") + key);
    ASSERT_GT(menu.w, 0) << key << ": no menu on show";
    // Below the middle of the row, by less than a row.
    const int middle = tree.y + std::atoi(state.c_str() + item + 17);
    EXPECT_TRUE(near(menu.x, tree.x, 40)) << key << ": menu at x " << menu.x << ", tree at " << tree.x;
    EXPECT_TRUE(menu.y > middle && menu.y < middle + 24) << key << ": menu at y " << menu.y << ", row's middle at " << middle;
    Xdo({"key", "Escape"});
    ASSERT_TRUE(WaitState("menu=closed")) << key << ": " << JobsState();
  }
}

// A job saved again from the backup wizard replaces its file: the new file
// (a new id) comes, the old one goes, and the job manager is asked to show
// the new one while its category's monitors see the old file gone. Done
// many times in a row, from the wizard's page and on the jobs page itself,
// the page shows the one job each time and Vaultdesk says nothing on its
// standard error (a toolkit warning or a wx assertion there is a fault: the
// assertion's box would hold the application).
TEST_F(JobsWindowTest, AJobFileReplacedManyTimesInARowLeavesOneRowAndNoComplaint) {
  auto job = [](int id) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
           "\" name=\"Daily\" state=\"1\" major_type=\"standard\" minor_type=\"completed_backup\"><source><host "
           "name=\"PC1\"><filesystem><node path=\"C:\\data\"/></filesystem></host></source></job_def>\n";
  };
  keepline::testing::WriteWholeFile((m_data / "Jobs/1.bjf").string(), job(1));
  AnswerJobState();
  m_running = false;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !WindowLine("tool32769").empty(); }, 30)) << "[" << Tree() << "]";
  const std::string window = Desktop().WaitForWindow("^Keepline 5$", 10);
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  auto windowsFile = [&](int id) {
    std::string file = "C:" + (m_data / ("Jobs/" + std::to_string(id) + ".bjf")).string();
    std::replace(file.begin(), file.end(), '/', '\\');
    return file;
  };
  ASSERT_EQ(Hook("SHOWJOB " + windowsFile(1)), "OK");
  ASSERT_TRUE(WaitState(" selected=1")) << JobsState();
  // The category's list holds the job of `id` alone, its row selected.
  auto ShowsOnly = [&](int id) {
    const std::string state = JobsState();
    return state.find("mode=1 rows=1 ") != std::string::npos &&
           state.find(" selected=" + std::to_string(id)) != std::string::npos;
  };
  for (int id = 1; id < 41; ++id) {
    // Every other time from the wizard's page, as the start page saves.
    if (id % 2) {
      ASSERT_EQ(Hook("COMMAND 32771"), "OK");
    }
    keepline::testing::WriteWholeFile((m_data / ("Jobs/" + std::to_string(id + 1) + ".bjf")).string(), job(id + 1));
    fs::remove(m_data / ("Jobs/" + std::to_string(id) + ".bjf"));
    ASSERT_EQ(Hook("SHOWJOB " + windowsFile(id + 1)), "OK");
    ASSERT_TRUE(WaitUntil([&] { return ShowsOnly(id + 1); }, 10)) << id << ": " << JobsState();
  }
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  Desktop().Screenshot("replaced-job");

  // The job chosen in the tree (its reports listed, the tree's cursor on
  // it), then replaced: the page lists its category again, and the row
  // the toolkit moves its cursor to when the job's item goes (the next
  // category) is not taken for a choice of the user's.
  const Box categories = Rect("job-categories");
  auto treeRow = [&](const std::string& text) {
    const std::string state = JobsState();
    const size_t at = state.find("treerows=");
    const size_t item = at == std::string::npos ? at : state.find(text + "@", at);
    return item == std::string::npos ? -1 : std::atoi(state.c_str() + item + text.size() + 1);
  };
  auto windowsNamed = [&](const std::string& title) {
    const auto r = Desktop().Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    return static_cast<int>(std::count(r.output.begin(), r.output.end(), '\n'));
  };
  const int frames = windowsNamed("Keepline 5");
  for (int id = 41; id < 45; ++id) {
    ASSERT_TRUE(WaitUntil([&] { return treeRow("Daily") > 0; }, 10)) << JobsState();
    ASSERT_TRUE(Desktop().WaitDrawn(window));
    // Clicks apart, so that two are no double click.
    Xdo({"mousemove", std::to_string(categories.x + 40 + id % 2 * 30),
         std::to_string(categories.y + treeRow("Daily"))});
    Xdo({"click", "1"});
    ASSERT_TRUE(WaitState("mode=0 rows=1")) << id << JobsState();
    keepline::testing::WriteWholeFile((m_data / ("Jobs/" + std::to_string(id + 1) + ".bjf")).string(), job(id + 1));
    fs::remove(m_data / ("Jobs/" + std::to_string(id) + ".bjf"));
    const std::string shown = Hook("SHOWJOB " + windowsFile(id + 1));
    if (shown != "OK") Desktop().Screenshot("replaced-chosen-job-held");
    ASSERT_EQ(shown, "OK");
    ASSERT_TRUE(WaitUntil([&] { return ShowsOnly(id + 1); }, 10)) << id << ": " << JobsState();
    EXPECT_EQ(windowsNamed("Keepline 5"), frames) << "a message box over the page";
    EXPECT_EQ(JobsState().find("notice=The continuous"), std::string::npos) << JobsState();
    EXPECT_NE(JobsState().find(" treeselected=File backup jobs ~ "), std::string::npos) << JobsState();
  }
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  Desktop().Screenshot("replaced-chosen-job");
  EXPECT_NE(JobsState().find("Daily@"), std::string::npos) << "the tree lists the job: " << JobsState();
}

// The keys a GTK tree takes on the job manager's category tree and on the
// reports page's folder tree, the program answering after each.
TEST_F(JobsWindowTest, EveryTreeKeyOnTheJobAndReportTreesLeavesTheProgramAnswering) {
  WriteNightlyJob();
  Report({"KPL001; Start Job Report ", "KPL005; Job Name: Nightly", "KPL006; Backup Job Started: 12/19/26 2:00:00 PM",
          "KPL040; Backup Job Ended: 12/19/26 2:05:09 PM"});
  m_running = false;
  AnswerJobState();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !WindowLine("tool32769").empty(); }, 30)) << "[" << Tree() << "]";
  const std::string window = Desktop().WaitForWindow("^Keepline 5$", 10);
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const auto answers = [&] {
    const std::string a = Hook("TREE");
    return !a.empty() && a != "BUSY";
  };
  const auto clickIn = [&](const std::string& name) {
    Box b;
    EXPECT_TRUE(WaitUntil([&] {
      b = Rect(name);
      return b.w > 0 && b.h > 0;
    }, 20)) << name << " in [" << Tree() << "]";
    Xdo({"mousemove", std::to_string(b.x + 30), std::to_string(b.y + 12)});
    Xdo({"click", "1"});
  };
  // The job tree, then the reports page as the job manager's last step
  // shows it.
  struct TreePage {
    const char* command;
    const char* tree;
    const char* shot;
  };
  for (const TreePage& page : {TreePage{"COMMAND 32769", "job-categories", "keys-job-tree"},
                               TreePage{"COMMAND 32791", "report-tree", "keys-report-tree"}}) {
    SCOPED_TRACE(page.tree);
    ASSERT_EQ(Hook(page.command), "OK");
    ASSERT_TRUE(WaitUntil([&] { return Rect(page.tree).w > 0; }, 20)) << "[" << Tree() << "]";
    ASSERT_TRUE(Desktop().WaitDrawn(window));
    clickIn(page.tree);
    EXPECT_EQ(keepline::testing::PressKeysWhileAnswering(Desktop(), keepline::testing::GtkTreeKeys(), answers), "")
        << "the program stopped answering on the tree";
    // A menu a key opened is closed again.
    Xdo({"key", "Escape"});
    ASSERT_TRUE(Desktop().WaitDrawn(window));
    Desktop().Screenshot(page.shot);
  }
}

// The reports page lists a run's report under the job's name and its
// date, and shows each line's time, message and code, read through AT-SPI
// as a screen reader reads them; an error line carries the error picture.
TEST_F(JobsWindowTest, TheReportsPageListsRunsByJobAndReadsEachLinesTimeMessageAndCode) {
  WriteNightlyJob();
  Report({"KPL001; Start Job Report ", "KPL005; Job Name: Nightly", "KPL006; Backup Job Started: 12/19/26 2:00:00 PM",
          "KPL021; The File name: C:\\data\\locked.txt", "KPL022; Status: KPL135; File check failed :",
          "KPL100; Error end: 12/19/26 2:05:09 PM"});
  m_running = false;
  AnswerJobState();
  Start({"LC_ALL=C.UTF-8"});
  ASSERT_TRUE(WaitUntil([&] { return !WindowLine("tool32769").empty(); }, 30)) << "[" << Tree() << "]";
  const std::string window = Desktop().WaitForWindow("^Keepline 5$", 10);
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  ASSERT_EQ(Hook("COMMAND 32791"), "OK");
  auto state = [&] {
    const std::string line = WindowLine("reports-state");
    const size_t at = line.find(" text=");
    return at == std::string::npos ? std::string() : line.substr(at + 6);
  };
  auto rowOf = [&](const std::string& text) {
    const std::string now = state();
    const size_t at = now.find(text);
    const size_t y = at == std::string::npos ? at : now.find('@', at);
    return y == std::string::npos ? -1 : std::atoi(now.c_str() + y + 1);
  };
  ASSERT_TRUE(WaitUntil([&] { return rowOf("Reports@") > 0; }, 20)) << state();
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const Box tree = Rect("report-tree");
  // Every folder open: a click on "Reports", then the tree's own key.
  Xdo({"mousemove", std::to_string(tree.x + 60), std::to_string(tree.y + rowOf("Reports@"))});
  Xdo({"click", "1"});
  Xdo({"key", "asterisk"});
  ASSERT_TRUE(WaitUntil([&] { return rowOf("PC1_C_Report.txt \xE2\x80\x94 ") > 0; }, 10)) << state();
  // The run's folder by its job's name, not "Nightly_1_report".
  EXPECT_GT(rowOf("|Nightly@"), 0) << state();
  EXPECT_EQ(state().find("Nightly_1_report"), std::string::npos) << state();
  Xdo({"mousemove", std::to_string(tree.x + 80), std::to_string(tree.y + rowOf("PC1_C_Report.txt \xE2\x80\x94 "))});
  Xdo({"click", "1"});
  ASSERT_TRUE(WaitUntil([&] { return state().find("lines=6 ") != std::string::npos; }, 10)) << state();
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  const std::string shot = Desktop().Screenshot("report-lines");

  const auto read = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                   "--showing", "--rows"},
                                  120);
  std::vector<std::string> cells;
  std::istringstream lines(read.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("cell Report lines\t", 0) == 0) cells.push_back(line.substr(line.rfind('\t') + 1));
  auto has = [&](const std::string& text) { return std::find(cells.begin(), cells.end(), text) != cells.end(); };
  for (const char* text : {"Backup Job Started: 12/19/26 2:00:00 PM", "KPL006", "12/19/26 14:00:00",
                           "Status: File check failed :", "KPL022", "Error end: 12/19/26 2:05:09 PM", "KPL100",
                           "12/19/26 14:05:09", "Job Name: Nightly"}) {
    EXPECT_TRUE(has(text)) << text << " in " << read.output;
  }
  EXPECT_FALSE(has("KPL006; Backup Job Started: 12/19/26 2:00:00 PM")) << "the code is a column of its own";
  // The file keeps the stored path; the page shows the Linux path it names (C: is "/").
  EXPECT_TRUE(has("The File name: /data/locked.txt")) << read.output;
  for (const std::string& cell : cells) EXPECT_EQ(cell.find(":\\"), std::string::npos) << cell;
  // The error lines' pictures: the picture column of the list is not one
  // flat colour where they are.
  const Box list = Rect("report-lines");
  ASSERT_GT(list.w, 0);
  const std::string pictures = Desktop().ArtefactFolder() + "/report-pictures.png";
  const auto crop = keepline::testing::RunProgram({"convert", shot, "-crop",
      "24x" + std::to_string(std::min(list.h, 200)) + "+" + std::to_string(list.x) + "+" + std::to_string(list.y),
      "+repage", pictures});
  ASSERT_EQ(crop.exitCode, 0) << crop.output;
  const auto colours = keepline::testing::RunProgram({"identify", "-format", "%k", pictures});
  EXPECT_GT(std::atoi(colours.output.c_str()), 4) << "no picture beside the error lines";
}

}  // namespace
