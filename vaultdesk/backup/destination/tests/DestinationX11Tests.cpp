// The destination pages as real windows on the shared test desktop: a
// drive's box in the destination tree clicked with xdotool becomes the
// chosen destination; on the continuous destination page the browse button
// takes the folder the dialog answers and "150" typed into the count
// leaves 15 (the pages' rules are proved without a display); the reports
// page lays out its caption, note and panes. Screenshots in
// <build>/artefacts/destination/.
#include <sys/stat.h>
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

Rect ParseRect(const std::string& text) {
  Rect r;
  std::istringstream in(text);
  in >> r.x >> r.y >> r.w >> r.h;
  return r;
}

TEST(DestinationX11Test, ADriveCheckedInTheTreeAndTheContinuousFolderAndCountSetThroughTheControls) {
  keepline::testing::PrivateApp app("destination");
  const fs::path work = app.Root();
  for (const char* dir : {"c/home/u", "d/Backup", "runtime"}) fs::create_directories(work / dir);
  ::chmod((work / "runtime").c_str(), 0700);
  fs::create_directories(work / "machine/etc/keepline");
  WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(),
                 keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\nD=" + (work / "d").string() + "\n"));
  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();

  const std::string hook = (work / "runtime/gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"HOME=" + (work / "c/home/u").string(), "DESTINATION_GALLERY_HOOK=" + hook}, "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };
  auto click = [&](const Rect& r, int dx) {
    ASSERT_GT(r.h, 0);
    ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(r.x + dx), std::to_string(r.y + r.h / 2)}).exitCode, 0);
    ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  };

  const std::string window = desktop.WaitForWindow("Destination pages gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("WHERE").rfind("type=0\n", 0) == 0; }, 20)) << ask("WHERE");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));

  // The D: drive's box (the start of its row) clicked as the user clicks it.
  const Rect d = ParseRect(ask("RECT d:"));
  ASSERT_GT(d.h, 0) << ask("RECT d:");
  click(d, d.h / 2 + 2);
  // The chosen row names the drive's Linux folder, not its letter.
  ASSERT_TRUE(WaitUntil([&] { return ask("WHERE").rfind("type=0\nTarget 1 /", 0) == 0; }, 20)) << ask("WHERE");
  desktop.Run({"xdotool", "mousemove", "5", "5"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("destination-page");

  // The continuous destination page: the browse button takes the folder
  // the dialog answers.
  ASSERT_EQ(ask("SHOW shadow"), "OK");
  const std::string continuous = desktop.WaitForWindow("Continuous destination gallery", 30);
  ASSERT_FALSE(continuous.empty());
  ASSERT_TRUE(WaitUntil([&] { return ask("SHADOW").find("mode=1\n") != std::string::npos; }, 20)) << ask("SHADOW");
  ASSERT_TRUE(desktop.WaitDrawn(continuous, 20));
  ASSERT_EQ(ask("FOLDER D:\\Backup"), "OK");
  const Rect browse = ParseRect(ask("CTRL 1031"));
  click(browse, browse.w / 2);
  ASSERT_TRUE(WaitUntil([&] { return ask("SHADOW").rfind("folder=D:\\Backup\n", 0) == 0; }, 20)) << ask("SHADOW");

  // The count: its radio first, then "150" typed over the field's text.
  click(ParseRect(ask("CTRL 5850")), 8);
  ASSERT_TRUE(WaitUntil([&] { return ask("SHADOW").find("mode=2\n") != std::string::npos; }, 20)) << ask("SHADOW");
  const Rect count = ParseRect(ask("CTRL 5853"));
  click(count, count.w / 2);
  desktop.Run({"xdotool", "key", "ctrl+a"});
  desktop.Run({"xdotool", "type", "--delay", "50", "150"});
  ASSERT_TRUE(WaitUntil([&] { return ask("SHADOW").find("count=15\n") != std::string::npos; }, 20)) << ask("SHADOW");
  desktop.Run({"xdotool", "mousemove", "5", "5"});
  ASSERT_TRUE(desktop.WaitDrawn(continuous, 20));
  desktop.Screenshot("continuous-destination-page");
  EXPECT_EQ(ask("MESSAGES"), "NONE");

  // Step 5's page: the caption and note above the report tree and the
  // report lines, the panes from y = 75 (less one pixel) at 96 dots per inch.
  ASSERT_EQ(ask("REPORTS"), "OPENED");
  const std::string reports = desktop.WaitForWindow("Reports page gallery", 30);
  ASSERT_FALSE(reports.empty());
  std::string parts;
  ASSERT_TRUE(WaitUntil([&] { return (parts = ask("REPORTS")).find("ppi ") == 0; }, 20)) << parts;
  const int ppi = std::atoi(parts.c_str() + 4);
  const std::string top = std::to_string((75 * ppi + 48) / 96 - 1);
  ASSERT_TRUE(WaitUntil([&] { return (parts = ask("REPORTS")).find("report-tree -1 " + top + " 300 ") != std::string::npos; }, 20))
      << parts;
  EXPECT_NE(parts.find("reports-caption 15 5 "), std::string::npos) << parts;
  EXPECT_NE(parts.find("report-lines 304 " + top + " "), std::string::npos) << parts;
  ASSERT_TRUE(desktop.WaitDrawn(reports, 20));
  desktop.Screenshot("reports-page");

  app.Stop();
}

}  // namespace
