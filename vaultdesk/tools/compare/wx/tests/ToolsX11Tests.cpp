// The migration start page and the compare page as real windows on the
// shared test desktop: the count-down runs while its page is shown and stops
// when it is hidden, Stop clicked with xdotool ends it; a set the real
// engine wrote is opened in the compare page, compared with its changed
// source, and the log names the change. Screenshots in
// <build>/artefacts/tools/.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "common/LogLock.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

int Bar(const std::string& countdown) { return std::atoi(countdown.substr(2).c_str()); }

TEST(ToolsX11, TheCountdownFollowsItsPageAndTheCompareLogNamesAChange) {
  keepline::testing::PrivateApp app("tools");
  const fs::path work = app.Root();
  const std::string machine = (work / "machine").string();
  backupjob_test::WriteTestPlatformIni(machine);
  backupjob_test::WriteAll(machine + "/src/notes.txt", "notes");
  backupjob_test::WriteAll(machine + "/src/plan.txt", "plan");
  backupjob_test::WriteAll(machine + "/src/deep/leaf.bin", std::string(70000, 'x'));
  ASSERT_EQ(0, keepline::testing::RunProgram({"/usr/bin/find", machine + "/src", "-exec", "/usr/bin/touch", "-d",
                                              "2024-03-05T10:20:00Z", "{}", "+"})
                   .exitCode);
  {
    keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", machine.c_str());
    void* engine = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(nullptr, engine) << dlerror();
    auto backup = reinterpret_cast<StartLocalBackupFn>(dlsym(engine, "StartLocalBackup"));
    ASSERT_NE(nullptr, backup);
    backupjob_test::JobSpec job;
    job.id = 43;
    job.name = "Tools";
    job.sources = {"C:\\src"};
    job.destination = "C:\\dest\\Tools.QBS";
    fs::create_directories(machine + "/dest");
    backupjob_test::WriteJob(machine, job);
    JobCommandWord word{0};
    CLogLock lock;
    JobRunControl control;
    control.commandWord = &word;
    control.logLock = &lock;
    ASSERT_EQ(0, backup(job.id, &control));
  }
  backupjob_test::WriteAll(machine + "/src/plan.txt", "a changed plan");

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM,
                         {"TZ=UTC", "TOOLS_GALLERY_HOOK=" + hook,
                          "TOOLS_GALLERY_AUXCORE=" + fs::path(AUXCORE_LIBRARY).parent_path().string()},
                         "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 20000); };
  const std::string window = desktop.WaitForWindow("Tools gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return !ask("COUNTDOWN").empty(); }, 20)) << "the hook never answered";

  // The count-down runs while the page is shown.
  ASSERT_TRUE(WaitUntil([&] { const std::string c = ask("COUNTDOWN"); return c[0] == '1' && Bar(c) < 98; }, 20))
      << ask("COUNTDOWN");
  EXPECT_NE(ask("TREE").find("5888 1 1\n"), std::string::npos) << ask("TREE");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20, true));
  desktop.Screenshot("migrate-countdown");
  // Hidden, it stops where it was and never starts the job.
  ASSERT_EQ(ask("SHOW compare"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("COUNTDOWN")[0] == '0'; }, 10)) << ask("COUNTDOWN");
  const int stoppedAt = Bar(ask("COUNTDOWN"));
  // Shown again, it starts over; Stop, clicked, is answered Yes by the frame.
  ASSERT_EQ(ask("SHOW migrate"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("COUNTDOWN")[0] == '1'; }, 10)) << ask("COUNTDOWN");
  EXPECT_GE(Bar(ask("COUNTDOWN")), stoppedAt);
  ASSERT_TRUE(desktop.WaitDrawn(window, 20, true));
  std::istringstream rect(ask("RECT 5888"));
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_GT(h, 0) << ask("RECT 5888");
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("COUNTDOWN").find("|Count-down stopped at ") != std::string::npos; }, 10))
      << ask("COUNTDOWN");
  EXPECT_EQ(ask("COUNTDOWN")[0], '0');
  EXPECT_NE(ask("TREE").find("5888 1 0\n"), std::string::npos) << ask("TREE");
  EXPECT_EQ(ask("MESSAGES"), "57721 ");
  EXPECT_EQ(keepline::testing::ReadWholeFile(log).find("started"), std::string::npos);
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("migrate-stopped");

  // The compare page: the set opened, its source folder checked, compared
  // with the changed source.
  ASSERT_EQ(ask("SHOW compare"), "OK");
  ASSERT_EQ(ask("OPEN C:\\dest\\Tools_PC1_C.QBF"), "1") << ask("MESSAGES");
  EXPECT_NE(ask("ITEMS").find("C:\\src\n"), std::string::npos) << ask("ITEMS");
  ASSERT_EQ(ask("CHECK C:\\src"), "C:\\src");
  ASSERT_EQ(ask("OTHER " + machine + "/src"), "OK");
  EXPECT_NE(ask("TREE").find("1025 1 1\n"), std::string::npos) << ask("TREE");
  const std::string logPath = ask("RUN");
  ASSERT_NE(logPath, "NONE") << ask("MESSAGES");
  EXPECT_EQ(logPath, (work / "runtime/vaultdesk/Compare.log").string());
  const auto text = keepline::testing::RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", logPath});
  EXPECT_NE(text.output.find("Changed:C:\\src\\plan.txt\r\n"), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("notes.txt"), std::string::npos) << text.output;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("compare-target");
  // Step 1 shows the set and its contents again, the target controls hidden.
  ASSERT_EQ(ask("STEP 1"), "OK");
  const std::string controls = ask("TREE");
  EXPECT_NE(controls.find("57704 1 1\n"), std::string::npos) << controls;
  EXPECT_NE(controls.find("1025 0 1\n"), std::string::npos) << controls;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("compare-contents");
}

}  // namespace
