// A file backup made in the backup page of the real application and run by
// the real services: on a private machine root with the scheduler and the
// backup service installed and started, a throw-away ordinary user at the
// console runs Vaultdesk on the shared test desktop, opens a job of a
// folder to a local folder, turns on LZ compression and a 256-bit password
// in the options sheet (step 6), goes to the start page and starts it now.
// The set appears, owned by that user; the independent set reader reads it
// as compressed and encrypted; its restore with the password equals the
// source. Screenshots of the steps stay in
// <build>/artefacts/gui-backup-wizard/, each compared over its page with
// the reference image beside this file. Run as root (the service manager
// starts services as root).
#include "integration/desktop/ConsoleDesktopTest.h"

#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "testing/TestSupport.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::ConsoleDesktopTest;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;
using keepline::testing::X11Session;

const std::string kReferences = KEEPLINE_SOURCE_DIR "/vaultdesk/backup/wizard/wx/tests/reference";
constexpr const char kPassword[] = "Wizard-Key-7";

class BackupFilesWindows : public ConsoleDesktopTest {
 protected:
  BackupFilesWindows() : ConsoleDesktopTest("klwiz", "gui-backup-wizard", "vaultdesk-files.log") {}

  void ShotOfArea(const std::string& name, const Rect& area, const std::vector<std::string>& masks = {},
                  std::vector<Rect> blanks = {}) {
    CompareShotOfArea(kReferences, name, area, masks, std::move(blanks));
  }
  void ShotOfPage(const std::string& name, const std::string& page, const std::vector<std::string>& masks = {},
                  std::vector<Rect> blanks = {}) {
    CompareShotOfPage(kReferences, name, page, masks, std::move(blanks));
  }

};

TEST_F(BackupFilesWindows, AFileJobWithLzAndAes256StartedNowLeavesTheUsersEncryptedSet) {
  const std::string name = "WizardFiles";
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-files.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));

  // Step 1: a file backup; its source page.
  Click("5776");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // The folder checked in the live tree from the keyboard: the machine,
  // its drive C:, then the folders of C: in name order ("sets", "source").
  std::optional<Rect> tree;
  ASSERT_TRUE(WaitUntil([&] { return (tree = Shown("Folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
  for (const char* key : {"plus", "Down", "plus", "Down", "Down"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  Key("space");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // The tree's overlay scroll bar shows for a while after a move.
  ShotOfPage("files-source", "821", {"Files"}, {Rect{tree->x, tree->y + tree->h - 12, tree->w, 12}});

  // Step 2: the folder "sets" of C: checked in the destination tree from
  // the keyboard, and the job's name typed.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6001").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  std::optional<Rect> places;
  ASSERT_TRUE(WaitUntil([&] { return (places = Shown("Local folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt(Rect{places->x + 60, places->y + 2, 40, 16});
  for (const char* key : {"Down", "plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  Click("1021");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", name}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // The chosen list names the private machine root's folder, which differs
  // from run to run.
  ShotOfPage("files-destination", "6001", {"1378", "1379", "1380", "1381", "1392", "1021", "1476"},
             {Rect{places->x, places->y + places->h - 12, places->w, 12}});
  // The computer selected: the panel tells of the computer in its wide
  // layout, and the values, the usage bar and its legend stay inside the
  // page (they once ran past its right edge). The folder stays checked.
  ClickAt(Rect{places->x + 60, places->y + 2, 40, 16});
  ASSERT_TRUE(WaitUntil([&] { return ShownLine("1373").find(" text=Computer name") != std::string::npos; }, 10))
      << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("files-destination-computer");
  {
    const std::optional<Rect> page = Shown("6001");
    ASSERT_TRUE(page) << Hook("TREE");
    for (const char* control : {"1378", "1379", "1380", "1381", "1382", "1392", "1383", "1384"}) {
      const std::optional<Rect> r = Shown(control);
      ASSERT_TRUE(r) << control << Hook("TREE");
      EXPECT_TRUE(r->x >= page->x && r->y >= page->y && r->x + r->w <= page->x + page->w &&
                  r->y + r->h <= page->y + page->h)
          << control << " at " << r->x << "," << r->y << " " << r->w << "x" << r->h << " beyond the page at " << page->x
          << "," << page->y << " " << page->w << "x" << page->h;
    }
  }

  // Step 6: LZ compression and a 256-bit password in the options sheet.
  Click("step6");
  const std::string sheet = m_desktop->WaitForWindow("^Backup Options$", 20);
  ASSERT_FALSE(sheet.empty()) << Hook("TREE");
  ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", sheet}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(sheet));
  EXPECT_EQ(Hook("SET 1449 1"), "OK");
  // The security page, two to the right of the general one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m_desktop->Run({"xdotool", "key", "Right"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Hook("SET 1195 1") == "OK"; }, 10)) << Hook("TREE");
  for (const auto& [id, value] : std::vector<std::pair<int, std::string>>{
           {1129, kPassword}, {1130, kPassword}, {1196, "1"}, {1185, "256 bits"}})
    EXPECT_EQ(Hook("SET " + std::to_string(id) + " " + value), "OK") << id;
  ASSERT_TRUE(m_desktop->WaitDrawn(sheet));
  {
    // Under load the toolkit can miss where the window manager put the
    // sheet and go on saying 0,0: the sheet is moved to a known place, so
    // the toolkit hears where it is.
    EXPECT_EQ(m_desktop->Run({"xdotool", "windowmove", "--sync", sheet, "160", "120"}).exitCode, 0);
    ASSERT_TRUE(m_desktop->WaitDrawn(sheet));
    const std::optional<Rect> area = PlacedDialogRect("backupoptions");
    ASSERT_TRUE(area) << Hook("TREE");
    ShotOfArea("files-security", *area);
  }
  ClickSheetControl("1");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10)) << Hook("TREE");

  // Step 4: the start page, counting down; started now.
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("files-start");
  // The whole page inside the backup page's area: the count-down, Start
  // Now and Stop can be reached.
  {
    const std::optional<Rect> page = Shown("5890");
    for (const char* control : {"5887", "5888", "57728"}) {
      const std::optional<Rect> r = Shown(control);
      ASSERT_TRUE(r) << control << Hook("TREE");
      EXPECT_TRUE(r->x >= page->x && r->y >= page->y && r->x + r->w <= page->x + page->w &&
                  r->y + r->h <= page->y + page->h)
          << control << " at " << r->x << "," << r->y << " " << r->w << "x" << r->h << " beyond the page at " << page->x
          << "," << page->y << " " << page->w << "x" << page->h;
    }
  }
  Click("5887");

  // The scheduler took the job into its folder; the engine ran it as the
  // console user.
  int id = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error))
          if (entry.path().extension() == ".bjf") id = std::atoi(entry.path().stem().c_str());
        return id > 0;
      },
      20))
      << Hook("TREE");
  const auto folder = m_road->WaitForEngineStart(id, name, "Backup", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure() << Hook("TREE");
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  const std::string descriptor = Sets() + "/" + name + ".QBS";
  ASSERT_TRUE(fs::exists(descriptor));
  EXPECT_EQ(OwnerOf(descriptor), m_uid);
  std::string volume;
  for (const auto& entry : fs::directory_iterator(Sets())) {
    EXPECT_EQ(OwnerOf(entry.path()), m_uid) << entry.path();
    if (entry.path().extension() == ".QBF") volume = entry.path().string();
  }
  ASSERT_FALSE(volume.empty());
  const auto parsed = keepline::testing::RunProgram({"/usr/bin/python3", SETFORMAT_PARSER, "volume", volume});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_EQ(parsed.output.find("sset.compression=0\n"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("sset.compression="), std::string::npos) << parsed.output;
  EXPECT_EQ(parsed.output.find("sset.encryption=0\n"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("sset.encryption="), std::string::npos) << parsed.output;

  // Its restore with the password equals the source.
  RoadRestoreJob restore;
  restore.id = 42;
  restore.name = "WizardRestore";
  restore.set = descriptor;
  restore.select = Source();
  restore.target = Root().OnC("restored");
  restore.password = kPassword;
  fs::create_directories(restore.target);
  GiveToUser(restore.target);
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  const auto before = m_road->ReportFolders(restore.id, restore.name, "Restore");
  ASSERT_TRUE(m_road->HandOver(restore.id)) << m_road->Failure();
  const auto restoreReport = m_road->WaitForEngineStart(restore.id, restore.name, "Restore", before, 60);
  ASSERT_TRUE(restoreReport) << m_road->Failure();
  const auto restored = m_road->WaitForReport(*restoreReport, 120);
  ASSERT_TRUE(restored) << m_road->Failure();
  const TreeComparison same = CompareRestoredTree(Source(), restore.target);
  EXPECT_TRUE(same.same) << same.difference << ::testing::PrintToString(restored->kplLines);
  if (same.same) {
    const auto diff = keepline::testing::RunProgram({"diff", "-r", Source(), same.restoredRoot});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }

  // The job's file opened again: the page puts its sources and destination
  // back, so the start page takes it (not "Choose at least one file, folder
  // or volume to back up") and shows its summary.
  const std::string saved = Root().OnC("saved.bjf");
  fs::copy_file(m_road->JobsFolder() + "/" + std::to_string(id) + ".bjf", saved, fs::copy_options::overwrite_existing);
  GiveToUser(saved);
  ASSERT_EQ(Hook("OPEN " + saved), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Line("lastbox ") == "1"; }, 10)) << Hook("TREE");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
  EXPECT_EQ(Line("dialog "), "") << Hook("TREE");
  // By the Linux folders the job's C: paths name.
  EXPECT_NE(ShownLine("57727").find(" items=1|" + Source()), std::string::npos) << Hook("TREE");
  EXPECT_NE(ShownLine("57728").find(" items=1|" + Sets()), std::string::npos) << Hook("TREE");
  Click("5888");

  // Run by scripts/gui-e2e: what the flow made stays in the folder it names.
  if (const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER"); keep && *keep) {
    const fs::path out(keep);
    for (const char* name : {"source", "sets", "restored"}) fs::remove_all(out / name);
    fs::create_directories(out);
    fs::copy(Source(), out / "source", fs::copy_options::recursive);
    fs::copy(Sets(), out / "sets", fs::copy_options::recursive);
    fs::copy(same.restoredRoot.empty() ? restore.target : same.restoredRoot, out / "restored",
             fs::copy_options::recursive);
    fs::copy_file(m_desktop->ArtefactFolder() + "/files-start.png", out / "backup-wizard.png",
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace
