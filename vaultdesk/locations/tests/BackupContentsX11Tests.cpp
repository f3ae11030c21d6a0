// The contents views as real windows on the shared test desktop: a set the
// real engine wrote from a small tree, opened in the test frame through
// libAuxcore.so, a folder opened and selected, a file's box clicked with
// xdotool, the marks read back through the frame's test hook. Screenshots
// in <build>/artefacts/browse-views/.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

TEST(BrowseViewsX11, TheContentsOfARealSetAreOpenedSelectedAndChecked) {
  keepline::testing::PrivateApp app("browse-views");
  const fs::path work = app.Root();
  const std::string machine = (work / "machine").string();
  backupjob_test::WriteTestPlatformIni(machine);
  backupjob_test::WriteAll(machine + "/src/notes.txt", "notes");
  backupjob_test::WriteAll(machine + "/src/Grüße/Brief an Anna.txt", std::string(3000, 'b'));
  backupjob_test::WriteAll(machine + "/src/Grüße/empty", "");
  backupjob_test::WriteAll(machine + "/src/Grüße/tief/leaf.bin", std::string(70000, 'x'));
  backupjob_test::WriteAll(machine + "/src/Archive/old.log", "old");
  fs::create_directories(machine + "/dest");
  // One date for everything, so that the picture is the same every run.
  ASSERT_EQ(0, keepline::testing::RunProgram({"/usr/bin/find", machine + "/src", "-exec", "/usr/bin/touch", "-d",
                                              "2024-03-05T10:20:00Z", "{}", "+"})
                   .exitCode);

  {
    // The set, written by the engine the service runs.
    keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", machine.c_str());
    void* engine = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(nullptr, engine) << dlerror();
    auto backup = reinterpret_cast<StartLocalBackupFn>(dlsym(engine, "StartLocalBackup"));
    ASSERT_NE(nullptr, backup);
    backupjob_test::JobSpec job;
    job.id = 41;
    job.name = "Gallery";
    job.sources = {"C:\\src"};
    job.destination = "C:\\dest\\Gallery.QBS";
    backupjob_test::WriteJob(machine, job);
    JobCommandWord word{0};
    CLogLock lock;
    JobRunControl control;
    control.commandWord = &word;
    control.logLock = &lock;
    ASSERT_EQ(0, backup(job.id, &control));
    ASSERT_TRUE(fs::exists(machine + "/dest/Gallery.QBS"));
  }

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(
      app.Launch(GALLERY_PROGRAM,
                 {"TZ=UTC", "BROWSE_GALLERY_HOOK=" + hook, std::string("BROWSE_GALLERY_AUXCORE=") + AUXCORE_LIBRARY,
                  "BROWSE_GALLERY_SET=C:\\dest\\Gallery.QBS"},
                 "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line); };
  const std::string window = desktop.WaitForWindow("Backup contents gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { const std::string a = ask("LOADED"); return !a.empty() && a != "PENDING"; }, 30))
      << keepline::testing::ReadWholeFile(log);
  ASSERT_EQ("0", ask("LOADED")) << keepline::testing::ReadWholeFile(log);

  // The source folder's folders, sorted, no files.
  EXPECT_EQ("C:\\src\\Archive\nC:\\src\\Grüße\n", ask("ITEMS C:\\src"));
  EXPECT_EQ("OK", ask("EXPAND C:\\src"));
  EXPECT_EQ("OK", ask("SELECT C:\\src\\Grüße"));
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS").find("Brief an Anna.txt") != std::string::npos; }, 10));
  const std::string rows = ask("ROWS");
  EXPECT_NE(std::string::npos, rows.find("3|Brief an Anna.txt|2.9 KB|TXT File|03/05/24 10:20:00")) << rows;
  EXPECT_NE(std::string::npos, rows.find("3|empty|0 bytes|File|")) << rows;
  EXPECT_NE(std::string::npos, rows.find("3|tief||Folder|")) << rows;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("contents-opened");

  // The first row's box, clicked as the user clicks it.
  std::istringstream rect(ask("ROWRECT 0"));
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_GT(h, 0) << ask("ROWRECT 0");
  ASSERT_EQ(0, desktop.Run({"xdotool", "mousemove", std::to_string(x + 10), std::to_string(y + h / 2)}).exitCode);
  ASSERT_EQ(0, desktop.Run({"xdotool", "click", "1"}).exitCode);
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS").rfind("4|", 0) == 0; }, 10)) << ask("ROWS");
  // The folder is now partly checked, and the tree shows it.
  EXPECT_EQ("4", ask("STATE C:\\src\\Grüße"));
  EXPECT_EQ("4", ask("STATE C:\\src"));
  // Away from the rows, so that no hover shade differs from the reference.
  ASSERT_EQ(0, desktop.Run({"xdotool", "mousemove", "1000", "740"}).exitCode);
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string shot = desktop.Screenshot("contents-checked");
  const std::string reference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/locations/tests/backup-contents-reference.png";
  if (!fs::exists(reference)) {
    fs::copy_file(shot, desktop.ArtefactFolder() + "/backup-contents-reference-new.png", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "no reference picture yet: look at " << shot << " and keep it as " << reference;
  } else {
    // Anti-aliased text may differ by a shade: a fuzz, then a count of the
    // pixels that still differ.
    const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", shot, reference, "null:"});
    ASSERT_NE(2, r.exitCode) << r.output;
    EXPECT_LT(std::atoi(r.output.c_str()), 3000) << "the screen differs from the reference picture: " << shot;
  }

  // The list's menu (check, uncheck, refresh) by a right click on a row,
  // then closed: the toolkit finds nothing wrong with its items (a command
  // above the toolkit's highest menu id is an assertion).
  std::istringstream second(ask("ROWRECT 1"));
  second >> x >> y >> w >> h;
  ASSERT_GT(h, 0) << ask("ROWRECT 1");
  ASSERT_EQ(0, desktop.Run({"xdotool", "mousemove", std::to_string(x + 80), std::to_string(y + h / 2)}).exitCode);
  ASSERT_EQ(0, desktop.Run({"xdotool", "click", "3"}).exitCode);
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("contents-list-menu");
  ASSERT_EQ(0, desktop.Run({"xdotool", "key", "Escape"}).exitCode);
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS").rfind("4|", 0) == 0; }, 10)) << "the frame stopped answering";
  EXPECT_EQ(keepline::testing::ReadWholeFile(log).find("failed in wxMenuItemBase"), std::string::npos)
      << keepline::testing::ReadWholeFile(log);

  // The keys a GTK tree takes on the contents tree, from its computer
  // down, the frame answering after each.
  int ix = 0, iy = 0, iw = 0, ih = 0;
  std::istringstream item(ask("ITEMRECT C:\\src"));
  item >> ix >> iy >> iw >> ih;
  ASSERT_GT(ih, 0) << ask("ITEMRECT C:\\src");
  ASSERT_EQ(0, desktop.Run({"xdotool", "mousemove", std::to_string(ix + iw / 2), std::to_string(iy + ih / 2)}).exitCode);
  ASSERT_EQ(0, desktop.Run({"xdotool", "click", "1"}).exitCode);
  const auto answers = [&] {
    const std::string a = ask("LOADED");
    return !a.empty() && a != "BUSY";
  };
  EXPECT_EQ(keepline::testing::PressKeysWhileAnswering(desktop, keepline::testing::GtkTreeKeys(), answers), "")
      << "the frame stopped answering";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("keys-contents-tree");
}

}  // namespace
