// The image source page as a real window on the shared test desktop, over
// disk images in a private machine root: a volume's mark clicked with
// xdotool and another's toggled with Space choose both; a whole disk then
// clears them; a screen reader names every list. Screenshots in
// <build>/artefacts/gui-backup-wizard/.
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/AppWindows.h"
#include "vaultdesk/backup/image/tests/DiskImageMaker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

TEST(ImageSourceX11Test, VolumesChosenByMouseAndKeyboardAndAWholeDiskClearsThem) {
  keepline::testing::PrivateApp app("gui-backup-wizard");
  const fs::path work = app.Root();
  const fs::path machine = work / "machine";
  fs::create_directories(machine / "etc/keepline");
  fs::create_directories(work / "c");
  fs::create_directories(work / "stick");
  const std::string disk0 = (work / "disk0.img").string(), disk1 = (work / "disk1.img").string();
  imagetest::MakeSparseFile(disk0, 64u << 20);
  imagetest::Sfdisk(disk0, "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=40960, type=6\n");
  imagetest::MakeFat(disk0, 2048, 40960, "SYSTEM");
  imagetest::MakeFat(disk0, 43008, 40960, "DATA");
  imagetest::MakeSparseFile(disk1, 32u << 20);
  imagetest::Sfdisk(disk1, "label: dos\nstart=2048, type=6\n");
  imagetest::MakeFat(disk1, 2048, 63488, "BACKUPS");
  keepline::testing::WriteWholeFile((machine / "etc/keepline/platform.ini").string(),
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\nD=;disk=0;partition=1\n"
                                    "E=;disk=0;partition=2\nF=;disk=1;partition=1\nR=" + (work / "stick").string() +
                                    ";removable\n[disks]\n0=" + disk0 + "\n1=" + disk1 + "\n"));
  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();

  const std::string hook = (work / "runtime/gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"IMAGE_GALLERY_HOOK=" + hook}, "image-gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };

  const std::string window = desktop.WaitForWindow("Image source gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("COLUMNS").find('\n') != std::string::npos; }, 20)) << "the hook never answered";
  EXPECT_EQ(ask("COLUMNS"), "Disk 1:000\nDisk 2:00\nRemovable Drives:00\n");
  EXPECT_EQ(ask("CHOSEN"), "disks volumes");
  EXPECT_EQ(ask("PAGE"), "5939 FOUND") << "made by its registered maker, found by the document";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-source-page");

  // E:'s mark (at the start of its cell), clicked as the user clicks it.
  const std::string box = ask("BOX 0 2");
  std::istringstream rect(box);
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_GT(h, 0) << box;
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + 10), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN") == "disks volumes E:"; }, 20)) << ask("CHOSEN") << " after a click in " << box;
  EXPECT_EQ(ask("COLUMNS"), "Disk 1:201\nDisk 2:00\nRemovable Drives:00\n") << "the disk partly checked";

  // F: by keyboard: its row selected, Space.
  ASSERT_EQ(ask("FOCUS 1 1"), "OK");
  ASSERT_EQ(desktop.Run({"xdotool", "key", "space"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN") == "disks volumes E: F:"; }, 20)) << ask("CHOSEN");

  desktop.Run({"xdotool", "mousemove", "1010", "760"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-source-volumes-checked");

  // The whole of disk 1 (as a changed image job checks it): the other
  // columns are cleared.
  ASSERT_EQ(ask("WHOLE 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN") == "disks 1 volumes"; }, 20)) << ask("CHOSEN");
  EXPECT_EQ(ask("COLUMNS"), "Disk 1:000\nDisk 2:11\nRemovable Drives:00\n");

  // The refresh command scans again and forgets the choice.
  ASSERT_EQ(ask("REFRESH"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN") == "disks volumes"; }, 20)) << ask("CHOSEN");
  EXPECT_EQ(ask("COLUMNS"), "Disk 1:000\nDisk 2:00\nRemovable Drives:00\n");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));

  // A screen reader names every list and control of the page.
  const auto r = desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "ImageSourceGallery",
                              "--expect", "Disk 1", "--expect", "Disk 2"}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.output;

  app.Stop();
}

}  // namespace
