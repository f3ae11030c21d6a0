// The optical views as real windows on the shared test desktop, over two
// simulated writers: E: with an appendable CD-R of two sessions, F: with a
// blank DVD+RW. The medium view lists both sessions, the speed view reads
// the drive, and the erase view's button, clicked with xdotool, formats
// F:'s disc while the window keeps answering. Screenshots in
// <build>/artefacts/optical/.
#include <unistd.h>

#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/TestSupport.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

TEST(OpticalX11Test, MediumSpeedsAndAFormatThroughTheRealWindows) {
  keepline::testing::PrivateApp app("optical");
  const fs::path work = app.Root();
  const fs::path machine = work / "machine";
  fs::create_directories(machine / "etc/keepline");
  WriteWholeFile((machine / "etc/keepline/platform.ini").string(),
                 keepline::testing::WithLoopbackAgentSearch("[drives]\nE=;optical=var/lib/optical/e\nF=;optical=var/lib/optical/f\n"));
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

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"OPTICAL_GALLERY_HOOK=" + hook}, "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();
  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line); };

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

  app.Stop();
  desktop.Stop();
}

}  // namespace
