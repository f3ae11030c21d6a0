// A file restore made in the restore page of the real application and run
// by the real services: on a private machine root with the scheduler and
// the backup service started, the engine makes a password-protected set of
// a folder as a throw-away ordinary user at the console; that user runs
// Vaultdesk on the shared test desktop, ticks the set on the restore page,
// opens it with its password, marks one folder, chooses another folder as
// the target and starts the job now. The restored tree equals the source
// folder. Screenshots of the steps stay in <build>/artefacts/gui-restore-wizard/.
// Run as root (the service manager starts services as root).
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
#include <optional>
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

constexpr const char kPassword[] = "Restore-Key-9";

class RestoreFilesWindows : public ConsoleDesktopTest {
 protected:
  RestoreFilesWindows() : ConsoleDesktopTest("klres", "gui-restore-wizard", "vaultdesk-restore-files.log") {}
};

TEST_F(RestoreFilesWindows, APasswordSetIsOpenedAFolderMarkedAndRestoredIntoAnotherFolder) {
  // The set: the engine backs up the source with a password, as the user.
  RoadBackupJob backup;
  backup.id = 31;
  backup.name = "RestoreSource";
  backup.source = Source();
  backup.destination = Sets();
  backup.password = kPassword;
  ASSERT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
  const auto made = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", {}, 60);
  ASSERT_TRUE(made) << m_road->Failure();
  const auto madeReport = m_road->WaitForReport(*made, 120);
  ASSERT_TRUE(madeReport) << m_road->Failure();
  ASSERT_EQ(madeReport->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(madeReport->kplLines);
  ASSERT_TRUE(fs::exists(Sets() + "/" + backup.name + ".QBS"));

  // The target folder, the user's own.
  fs::create_directories(Root().OnC("restored"));
  GiveToUser(Root().OnC("restored"));
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-restore-files.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ASSERT_EQ("OK", Hook("COMMAND 32772"));

  // Step 1: the set listed, its row ticked by a click, its password typed.
  std::string list;
  ASSERT_TRUE(WaitUntil([&] {
    list = ShownLine("1455");
    return list.find("items=1|[ ]" + backup.name) != std::string::npos;
  }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Rect rows;
  {
    const size_t at = list.find(" rect=");
    ASSERT_NE(at, std::string::npos) << list;
    ASSERT_EQ(std::sscanf(list.c_str() + at + 6, "%d,%d,%d,%d", &rows.x, &rows.y, &rows.w, &rows.h), 4) << list;
  }
  bool asked = false;
  for (int dy = 12; dy < 80 && !asked; dy += 6) {
    ClickAt(Rect{rows.x + 14, rows.y + dy, 0, 0});
    asked = WaitUntil([&] { return !Line("dialog 1351 ").empty(); }, 1);
  }
  ASSERT_TRUE(asked) << Hook("TREE");
  const std::string dialog = m_desktop->WaitForWindow("^Backup set password$", 10);
  ASSERT_FALSE(dialog.empty());
  ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", dialog}).exitCode, 0);
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "20", kPassword}).exitCode, 0);
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");
  // The contents: the computer, its drive, the backed-up folder; the folder
  // "docs" marked from the keyboard.
  std::optional<Rect> tree;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string line = ShownLine("Backup contents");
    return line.find("items=1|") != std::string::npos && (tree = Shown("Backup contents")).has_value();
  }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
  for (const char* key : {"plus", "Down", "plus", "Down", "plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  m_desktop->Screenshot("restore-files-source");

  // Step 2: another folder, typed.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("1024").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Click("1024");
  ASSERT_TRUE(WaitUntil([&] { return Shown("1025").has_value(); }, 10)) << Hook("TREE");
  Click("1025");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", "C:\\restored"}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-files-target");

  // The options page as it comes, then the start page; started now.
  Click("step3");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-files-options");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5887").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-files-start");
  Click("5887");

  // The scheduler took a restore job; the engine ran it as the user.
  int id = 0;
  std::string jobName;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error)) {
          if (entry.path().extension() != ".bjf") continue;
          const std::string text = ReadWholeFile(entry.path().string());
          if (text.find("restore") == std::string::npos) continue;
          id = std::atoi(entry.path().stem().c_str());
          const size_t at = text.find(" name=\"");
          if (at != std::string::npos) jobName = text.substr(at + 7, text.find('"', at + 7) - at - 7);
        }
        return id > 0 && id != backup.id;
      },
      20))
      << Hook("TREE");
  const auto folder = m_road->WaitForEngineStart(id, jobName, "Restore", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure() << Hook("TREE");
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  const std::string restoredFolder = Root().OnC("restored");
  const TreeComparison same = CompareRestoredTree(Source() + "/docs", restoredFolder);
  EXPECT_TRUE(same.same) << same.difference << ::testing::PrintToString(report->kplLines);
  if (same.same) {
    const auto diff = keepline::testing::RunProgram({"diff", "-r", Source() + "/docs", same.restoredRoot});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }
  // Only the marked folder came back: no file beside it in the source.
  size_t restoredFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(restoredFolder)) {
    if (!entry.is_regular_file()) continue;
    ++restoredFiles;
    EXPECT_NE(entry.path().filename(), "top.txt") << entry.path();
  }
  EXPECT_EQ(restoredFiles, same.files);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-wizard");

  // Run by scripts/gui-e2e: what the flow made stays in the folder it names.
  if (const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER"); keep && *keep) {
    const fs::path out(keep);
    for (const char* name : {"source", "restored"}) fs::remove_all(out / name);
    fs::create_directories(out);
    fs::copy(Source(), out / "source", fs::copy_options::recursive);
    fs::copy(same.restoredRoot.empty() ? restoredFolder : same.restoredRoot, out / "restored",
             fs::copy_options::recursive);
    fs::copy_file(m_desktop->ArtefactFolder() + "/restore-wizard.png", out / "restore-wizard.png",
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace
