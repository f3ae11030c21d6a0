// The restore wizard's target, options and start pages as real windows on
// the shared test desktop, made by their registered makers: the controls
// show the document, the start page counts down on its real timer with the
// step buttons held, and the pickers of a restore that runs now are hidden.
// Screenshot in <build>/artefacts/restore-pages/.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/PrivateApp.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

int SecondsLeft(const std::string& text) {
  int seconds = -1;
  return std::sscanf(text.c_str(), "The restore starts in %d", &seconds) == 1 ? seconds : -1;
}

TEST(RestorePagesX11Test, ThePagesShowTheDocumentAndTheStartPageCountsDown) {
  keepline::testing::PrivateApp app("restore-pages");
  const fs::path work = app.Root();
  fs::create_directories(work / "c/home/u");
  fs::create_directories(work / "machine/etc/keepline");
  // The agent search's probe stays on loopback.
  WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(),
                 keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\n[agent]\nBroadcastAddress=127.0.0.1\n"));
  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();

  const std::string hook = (work / "runtime/gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"HOME=" + (work / "c/home/u").string(), "RESTORE_GALLERY_HOOK=" + hook}, "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();
  auto ask = [&](const std::string& line) { return vaultdesk::AskLocalServer(hook, line, 10000); };

  const std::string window = desktop.WaitForWindow("Restore pages gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("TEXT 1025") == "D:\\Restored\\"; }, 20)) << ask("TEXT 1025");
  EXPECT_EQ(ask("SHOWN 6002"), "1") << "the target tree";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("restore-target");
  ASSERT_EQ(ask("STEP 1"), "OK");
  EXPECT_EQ(ask("SHOWN 6009"), "0") << "a restore that runs now hides the date";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("restore-options");
  EXPECT_EQ(ask("BUSY"), "0");
  ASSERT_EQ(ask("STEP 2"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("BUSY") == "1"; }, 20)) << "the count-down never began";

  const std::pair<const char*, const char*> shown[] = {
      {"5829", "Restore Letters"},          {"5870", "(THISPC) D:\\Restored\\"}, {"5887", "Start now"},
      {"5872", "Now"},
  };
  for (const auto& [name, text] : shown) EXPECT_EQ(ask(std::string("TEXT ") + name), text) << name;

  // The real timer: the seconds go down.
  int first = -1;
  ASSERT_TRUE(WaitUntil([&] { return (first = SecondsLeft(ask("TEXT 5883"))) >= 0; }, 20)) << ask("TEXT 5883");
  EXPECT_GE(first, 50);
  ASSERT_TRUE(WaitUntil([&] { return SecondsLeft(ask("TEXT 5883")) < first; }, 20)) << ask("TEXT 5883");
  EXPECT_EQ(ask("BUSY"), "1");

  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string shot = desktop.Screenshot("restore-start");
  EXPECT_TRUE(fs::exists(shot));
  // Leaving the step stops the count-down: nothing starts behind the user.
  ASSERT_EQ(ask("STEP 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("BUSY") == "0"; }, 20));

  app.Stop();
}

}  // namespace
