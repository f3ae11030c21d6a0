// The optical views as real windows on the shared test desktop, over two
// simulated writers: E: with an appendable CD-R of two sessions, F: with a
// blank DVD+RW. The medium view lists both sessions, the speed view reads
// the drive, and the erase view's button, clicked with xdotool, formats
// F:'s disc while the window keeps answering. Screenshots in
// <build>/artefacts/optical/.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"
#include "testing/X11Session.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

TEST(OpticalX11Test, MediumSpeedsAndAFormatThroughTheRealWindows) {
  const fs::path work = fs::temp_directory_path() / ("optical-x11-" + std::to_string(getpid()));
  fs::remove_all(work);
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remover{work};
  const fs::path machine = work / "machine";
  fs::create_directories(machine / "etc/keepline");
  WriteWholeFile((machine / "etc/keepline/platform.ini").string(),
                 "[drives]\nE=;optical=var/lib/optical/e\nF=;optical=var/lib/optical/f\n");
  platform::SimulatedDrive e((machine / "var/lib/optical/e").string());
  platform::SimulatedDrive f((machine / "var/lib/optical/f").string());
  ASSERT_EQ(e.Create(), platform::kOptOk);
  ASSERT_EQ(f.Create(), platform::kOptOk);
  ASSERT_EQ(e.CreateDisc("cd", platform::MediumKind::CdR, 300000), platform::kOptOk);
  platform::DiscInfo cd;
  ASSERT_EQ(e.ReadDisc("cd", cd), platform::kOptOk);
  cd.state = platform::DiscState::Appendable;
  cd.sessions = {{32, 1000}, {1056, 4500}};
  ASSERT_EQ(e.WriteDisc(cd), platform::kOptOk);
  ASSERT_EQ(e.InsertDisc("cd"), platform::kOptOk);
  ASSERT_EQ(f.CreateDisc("dvd", platform::MediumKind::DvdPlusRw, 100000), platform::kOptOk);
  ASSERT_EQ(f.InsertDisc("dvd"), platform::kOptOk);
  fs::create_directories(work / "runtime");
  ::chmod((work / "runtime").c_str(), 0700);

  keepline::testing::X11Session desktop((work / "desktop").string(), "optical");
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
  for (char** p = environ; *p; ++p) {
    const std::string entry = *p;
    bool kept = true;
    for (const char* drop : {"XDG_RUNTIME_DIR=", "KEEPLINE_ROOT=", "ASAN_OPTIONS="})
      if (entry.rfind(drop, 0) == 0) kept = false;
    if (kept) env.push_back(entry);
  }
  for (const auto& entry : desktop.Environment()) env.push_back(entry);
  env.push_back("XDG_RUNTIME_DIR=" + (work / "runtime").string());
  env.push_back("KEEPLINE_ROOT=" + machine.string());
  env.push_back("OPTICAL_GALLERY_HOOK=" + hook);
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
  const std::string log = desktop.ArtefactFolder() + "/gallery.log";
  gallery = desktop.Launch(GALLERY_PROGRAM, env, log);
  ASSERT_GT(gallery, 0);
  auto ask = [&](const std::string& line) {
    std::string answer = vaultdesk::AskLocalServer(hook, line, 10000);
    for (char& c : answer)
      if (c == '\x1e') c = '\n';
    return answer;
  };

  const std::string window = desktop.WaitForWindow("Optical gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS").find('\n') != std::string::npos; }, 20)) << ask("ROWS");
  // Both sessions, each with its number; the second track's length in megabytes.
  const std::string rows = ask("ROWS");
  EXPECT_NE(rows.find("1|1|"), std::string::npos) << rows;
  EXPECT_NE(rows.find("2|2|"), std::string::npos) << rows;
  EXPECT_NE(rows.find("|1056|8.79 MB (4500)\n"), std::string::npos) << rows;
  EXPECT_EQ(ask("TEXT 1149"), "CD-R");
  EXPECT_EQ(ask("TEXT 1213"), "48x(CD)");
  EXPECT_NE(ask("TEXT 1185").find("DVD+RW"), std::string::npos) << ask("TEXT 1185");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("optical-idle");

  // The erase button, clicked as a user clicks it: the format runs on the
  // dialog's worker and the window answers meanwhile.
  std::istringstream rect(ask("RECT 1"));
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_GT(h, 0) << ask("RECT 1");
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("TEXT 1185") == "The medium was erased."; }, 30))
      << ask("TEXT 1185") << keepline::testing::ReadWholeFile(log);
  EXPECT_EQ(ask("TEXT 1094"), "00:00:00");
  EXPECT_EQ(ask("ENABLED 1"), "0");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("optical-erased");
  platform::DriveState state;
  ASSERT_EQ(f.ReadState(state), platform::kOptOk);
  EXPECT_TRUE(state.trayOpen);  // ejected after success

  reaper.Reap();
  desktop.Stop();
}

}  // namespace
