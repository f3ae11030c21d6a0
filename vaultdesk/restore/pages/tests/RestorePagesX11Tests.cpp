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
#include "testing/X11Session.h"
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
  const fs::path work = fs::temp_directory_path() / ("restore-pages-x11-" + std::to_string(getpid()));
  fs::remove_all(work);
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remover{work};
  fs::create_directories(work / "c/home/u");
  fs::create_directories(work / "machine/etc/keepline");
  // The agent search's probe stays on loopback.
  WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(),
                 "[drives]\nC=" + (work / "c").string() + "\n[agent]\nBroadcastAddress=127.0.0.1\n");
  fs::create_directories(work / "runtime");
  ::chmod((work / "runtime").c_str(), 0700);

  keepline::testing::X11Session desktop((work / "desktop").string(), "restore-pages");
  ASSERT_TRUE(desktop.Start()) << desktop.Failure();
  pid_t gallery = -1;
  struct Reaper {
    pid_t& pid;
    ~Reaper() { Reap(); }
    void Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      if (!WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
  } reaper{gallery};

  const std::string hook = (work / "runtime/gallery.hook").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool kept = true;
    for (const char* drop : {"HOME=", "XDG_", "KEEPLINE_ROOT=", "ASAN_OPTIONS="})
      if (entry.rfind(drop, 0) == 0) kept = false;
    if (kept) env.push_back(entry);
  }
  for (const auto& entry : desktop.Environment()) env.push_back(entry);
  env.push_back("HOME=" + (work / "c/home/u").string());
  env.push_back("XDG_RUNTIME_DIR=" + (work / "runtime").string());
  env.push_back("KEEPLINE_ROOT=" + (work / "machine").string());
  env.push_back("RESTORE_GALLERY_HOOK=" + hook);
  // The toolkit's own allocations outlive the program; ours are checked by
  // the toolkit-free tests.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
  const std::string log = desktop.ArtefactFolder() + "/gallery.log";
  gallery = desktop.Launch(GALLERY_PROGRAM, env, log);
  ASSERT_GT(gallery, 0) << "the test frame could not be started";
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

  reaper.Reap();
  desktop.Stop();
}

}  // namespace
