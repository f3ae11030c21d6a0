// A migration job made in the migration wizard of the real application and
// run by the real scheduler and migration engine: a throw-away ordinary user
// at the console owns a backup set the real backup service made; the user
// opens the wizard from its toolbar button, checks the set's folder in the
// source tree, checks a folder of a network drive (a FUSE mount, as a
// mapped share is) in the destination tree, names the job and starts it
// now. The sets at the destination equal the set the service made, byte
// for byte. The job is then opened again from its row's Edit command on
// the jobs page: the wizard shows its folder and destination chosen again,
// and saving the changed job leaves exactly one migration job, the new one.
// Screenshots of each step stay in
// <build>/artefacts/desktop-road/migrate-<nn>-<step>.png. Run as root (the
// service manager starts services as root, and the mount is root's).
#include "integration/desktop/JobRoadDesktop.h"

#include "demo/Road.h"
#include "testing/TestSupport.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::JobRoadDesktop;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WaitUntil;

constexpr int kEditJob = 1428;

class MigrationDesktop : public JobRoadDesktop {
 protected:
  MigrationDesktop() : JobRoadDesktop("klmig", "migrate") {}

  // The network drive N: the share's folder seen through a FUSE mount,
  // which the drive layer takes for a remote file system.
  void BeforePrepare() override {
    m_bindfs = keepline::testing::FindProgram("bindfs");
    if (m_bindfs.empty()) GTEST_SKIP() << "bindfs makes the network drive: install it (scripts/setup)";
    // Beside the machine root, which its preparation makes anew.
    m_outside = Root().Path() + "-network";
    m_share = m_outside + "/share";
    m_mounted = m_outside + "/drive";
    fs::create_directories(m_share + "/archive");
    fs::create_directories(m_mounted);
    const auto mounted = RunProgram({m_bindfs, "-o", "allow_other", m_share, m_mounted});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.output;
    m_mountedNow = true;
    m_road->AddDrive('N', m_mounted);
  }
  void TearDown() override {
    // Let go at once, also while the program still has it open; the
    // program ends below.
    if (m_mountedNow) RunProgram({"fusermount", "-u", "-z", m_mounted});
    JobRoadDesktop::TearDown();
    if (!m_outside.empty()) {
      std::error_code ec;
      fs::remove_all(m_outside, ec);
    }
  }

  using JobRoadDesktop::Shot;
  std::string Shot(int step, const std::string& what) {
    char name[64];
    std::snprintf(name, sizeof name, "migrate-%02d-%s", step, what.c_str());
    return m_desktop->Screenshot(name);
  }
  // The first rows of the shown list or tree of the name.
  std::string Items(const std::string& name) {
    const std::string line = ShownLine(name);
    const size_t at = line.find(" items=");
    return at == std::string::npos ? std::string() : line.substr(at + 7);
  }

  std::string m_bindfs, m_outside, m_share, m_mounted;
  bool m_mountedNow = false;
};

TEST_F(MigrationDesktop, AJobFromTheWizardTakesTheUsersSetToTheNetworkDrive) {
  // The user's set, made by the real backup service.
  RoadBackupJob backup;
  backup.id = 1;
  backup.name = "Weekly";
  backup.source = Source();
  backup.destination = Sets();
  ASSERT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
  const auto started = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", {}, 60);
  ASSERT_TRUE(started) << m_road->Failure();
  const auto report = m_road->WaitForReport(*started, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  // What the set was, kept aside: a move leaves nothing at the source.
  const std::string kept = Root().Under("kept");
  fs::create_directories(kept);
  std::vector<std::string> setFiles;
  for (const auto& entry : fs::directory_iterator(Sets())) {
    setFiles.push_back(entry.path().filename().string());
    fs::copy_file(entry.path(), kept + "/" + entry.path().filename().string());
  }
  ASSERT_FALSE(setFiles.empty());
  GiveToUser(m_share);

  StartDrawn();
  const std::string frame = m_frame;

  // The wizard from its toolbar button: its schedule page (now, standard).
  Click("tool32766");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "15" && Shown("5975").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  EXPECT_NE(ShownLine("5775").find(" text=Now"), std::string::npos) << Hook("TREE");
  Shot(1, "schedule");

  // Step 2: the computer's drives; C: opened, then down its folders until
  // the list shows the set's files ("sets" holds them), and checked.
  Click("step2");
  std::optional<Rect> tree;
  ASSERT_TRUE(WaitUntil([&] { return (tree = Shown("Source folders")).has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
  for (const char* key : {"Down", "plus"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  bool listed = false;
  for (int i = 0; i < 8 && !listed; ++i) {
    Key("Down");
    listed = WaitUntil([&] { return Items("Backup set files").find("Weekly.QBS") != std::string::npos; }, 2);
  }
  ASSERT_TRUE(listed) << Hook("TREE");
  Key("space");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(2, "source");

  // Step 3: the network drives at the top, each by its folder's name; N:
  // ("drive") opened, its folder checked.
  Click("step3");
  std::optional<Rect> places;
  ASSERT_TRUE(WaitUntil([&] { return (places = Shown("Network folders")).has_value(); }, 15)) << Hook("TREE");
  EXPECT_NE(Items("Network folders").find("|drive"), std::string::npos) << Items("Network folders");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ClickAt(Rect{places->x + 60, places->y + 2, 40, 16});
  for (const char* key : {"plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(3, "destination");

  // Step 4: the checks pass (no message names a missing folder or
  // destination); the summary names both; the job named; started now.
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6011").has_value(); }, 15)) << Hook("TREE");
  EXPECT_EQ(Line("dialog "), "") << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  EXPECT_NE(ShownLine("57726").find("text=" + Sets()), std::string::npos) << ShownLine("57726");
  EXPECT_NE(ShownLine("5870").find("text=" + m_mounted + "/archive"), std::string::npos) << ShownLine("5870");
  EXPECT_NE(ShownLine("5876").find("text=N/A"), std::string::npos) << "no optical destination: no estimate";
  Click("5829");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", "Archive Weekly"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ShownLine("5883").find("seconds left") != std::string::npos; }, 10))
      << "the count-down runs" << Hook("TREE");
  Shot(4, "start");
  Click("5887");

  // The jobs page shows the job the scheduler took; the engine moved the set.
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "14"; }, 20)) << Hook("TREE");
  int id = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error))
          if (entry.path().extension() == ".bjf" && std::atoi(entry.path().stem().c_str()) != backup.id)
            id = std::atoi(entry.path().stem().c_str());
        return id > 0;
      },
      20))
      << Hook("TREE");
  const std::string log = m_road->DataFolder() + "/Reports/Migrate/Archive Weekly_" + std::to_string(id) + "_report.txt";
  ASSERT_TRUE(WaitUntil([&] { return ReadUtf16File(log).find("End Job Report") != std::string::npos; }, 120))
      << ReadUtf16File(log) << ReadWholeFile(m_road->SchedulerLog());
  EXPECT_NE(ReadUtf16File(log).find("KPL040"), std::string::npos) << ReadUtf16File(log);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(5, "jobs");
  for (const std::string& name : setFiles) {
    const auto cmp = RunProgram({"/usr/bin/cmp", kept + "/" + name, m_share + "/archive/" + name});
    EXPECT_EQ(cmp.exitCode, 0) << name << ": " << cmp.output;
  }

  // The wizard again starts from nothing: the start page is refused until
  // a folder is checked, with the message that says so.
  Click("tool32766");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "15" && Shown("5975").has_value(); }, 15)) << Hook("TREE");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog ").empty(); }, 15)) << Hook("TREE");
  EXPECT_FALSE(Shown("6011").has_value()) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(6, "again-no-folder");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog ").empty(); }, 10)) << Hook("TREE");
  EXPECT_TRUE(Shown("5976").has_value()) << "the source page is shown instead" << Hook("TREE");

  // The job opened again from its row on the jobs page (Edit): the wizard
  // shows it with its folder checked and its destination chosen again.
  OpenJobsPage();
  RowCommand(id, kEditJob, "1428+");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "15" && Shown("5975").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  EXPECT_EQ(Line("dialog "), "") << "the stored folder and destination are found" << Hook("TREE");
  Shot(7, "edit-schedule");
  Click(std::to_string(1012));  // low priority: the edited job waits for an idle machine
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("Source folders").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  EXPECT_NE(Hook("TREE").find("list=Source folders at=0.0.0 "), std::string::npos)
      << "the stored folder's drive is opened" << Hook("TREE");
  Shot(8, "edit-source");
  Click("step3");
  ASSERT_TRUE(WaitUntil([&] { return Shown("Network folders").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(9, "edit-destination");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6011").has_value(); }, 15)) << Hook("TREE");
  EXPECT_EQ(Line("dialog "), "") << Hook("TREE");
  EXPECT_NE(ShownLine("57726").find("text=" + Sets()), std::string::npos) << ShownLine("57726");
  EXPECT_NE(ShownLine("5870").find("text=" + m_mounted + "/archive"), std::string::npos) << ShownLine("5870");
  EXPECT_NE(ShownLine("5868").find("Low"), std::string::npos) << ShownLine("5868");
  Click("5829");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", "Archive Edited"}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(10, "edit-start");
  Click("5887");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "14"; }, 20)) << Hook("TREE");
  // Exactly one migration job remains, under a new id, with the new values;
  // the backup job is untouched.
  std::map<int, std::string> jobs;
  auto jobFiles = [&] {
    jobs.clear();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error))
      if (entry.path().extension() == ".bjf") jobs[std::atoi(entry.path().stem().c_str())] = ReadWholeFile(entry.path());
    return jobs.size() == 2 && !jobs.count(id);
  };
  ASSERT_TRUE(WaitUntil(jobFiles, 20)) << ::testing::PrintToString(jobs) << ReadWholeFile(m_road->SchedulerLog());
  ASSERT_TRUE(jobs.count(backup.id));
  const int editedId = jobs.begin()->first == backup.id ? std::prev(jobs.end())->first : jobs.begin()->first;
  const std::string edited = jobs[editedId];
  EXPECT_NE(edited.find("name=\"Archive Edited\""), std::string::npos) << edited;
  EXPECT_NE(edited.find("mode=\"low\""), std::string::npos) << edited;
  EXPECT_NE(edited.find("C:\\sets"), std::string::npos) << edited;
  EXPECT_NE(edited.find("archive"), std::string::npos) << edited;
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(11, "edit-jobs");

  // Opened for editing once more, then a new task of the File menu: the
  // wizard lets the opened job go (nothing is chosen; the start page is
  // refused) and the job stays.
  RowCommand(editedId, kEditJob, "1428+");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "15" && Shown("5975").has_value(); }, 15)) << Hook("TREE");
  ASSERT_EQ("OK", Hook("COMMAND 922"));
  ASSERT_TRUE(PlacedDialogRect("template5945").has_value()) << Hook("TREE");
  for (const char* control : {"5944", "1"}) {
    Rect r;
    ASSERT_EQ(std::sscanf(Line("controlrect template5945 " + std::string(control) + " ").c_str(), "%d,%d,%d,%d", &r.x,
                          &r.y, &r.w, &r.h),
              4)
        << Hook("TREE");
    ClickAt(r);
  }
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog template5945 ").empty() && Shown("5975").has_value(); }, 15))
      << Hook("TREE");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog ").empty(); }, 15)) << Hook("TREE");
  EXPECT_FALSE(Shown("6011").has_value()) << "no folder is chosen in a new job" << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Shot(12, "new-task-no-folder");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog ").empty(); }, 10)) << Hook("TREE");
  ASSERT_TRUE(jobFiles()) << ::testing::PrintToString(jobs);
  EXPECT_TRUE(jobs.count(editedId)) << ::testing::PrintToString(jobs);
}

}  // namespace
