// The image source page as a real window on the shared test desktop, over
// disk images in a private machine root: a volume's mark clicked with
// xdotool and another's toggled with Space choose both; a whole disk then
// clears them; a screen reader names every list. A loop device the disk
// discovery finds, with no [disks] entry, is listed with its FAT32 and NTFS
// volumes. Screenshots in <build>/artefacts/gui-backup-wizard/.
#include <unistd.h>

#include "testing/TestSupport.h"
#include "platform/paths/PathMap.h"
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

// One attached loop device, detached again with the object.
struct LoopDevice {
  std::string path;
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    if (!path.empty()) keepline::testing::RunProgram({"/usr/sbin/losetup", "--detach", path});
  }
};

TEST(ImageSourceX11Test, ALoopDiskTheMachineHasIsListedWithItsVolumes) {
  if (::geteuid() != 0 || !fs::exists("/dev/loop-control"))
    GTEST_SKIP() << "loop devices can only be attached by root on a kernel that offers them";
  keepline::testing::PrivateApp app("gui-backup-wizard");
  const fs::path work = app.Root();
  const fs::path machine = work / "machine";
  fs::create_directories(machine / "etc/keepline");
  fs::create_directories(work / "c");
  const std::string disk = (work / "loopdisk.img").string();
  imagetest::MakeSparseFile(disk, 64u << 20);
  imagetest::Sfdisk(disk, "label: dos\nstart=2048, size=81920, type=c\nstart=83968, size=16384, type=7\n");
  auto run = [](const std::vector<std::string>& argv) {
    const auto r = keepline::testing::RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  };
  run({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "1", "--offset", "2048", "-n", "LOOPFAT", disk, "40960"});
  const std::string ntfs = (work / "ntfs.part").string();
  imagetest::MakeSparseFile(ntfs, 16384u * 512);
  run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-p", "83968", "-H", "255", "-S", "63", "-L", "LOOPNTFS", ntfs});
  run({"/usr/bin/dd", "if=" + ntfs, "of=" + disk, "bs=1M", "oflag=seek_bytes", "seek=" + std::to_string(83968u * 512),
       "conv=notrunc", "status=none"});

  LoopDevice loop;
  const auto attached = keepline::testing::RunProgram({"/usr/sbin/losetup", "--find", "--show", "--partscan", disk});
  if (attached.exitCode != 0) GTEST_SKIP() << "losetup could not attach a loop device: " << attached.output;
  loop.path = attached.output.substr(0, attached.output.find('\n'));
  // The machine as it is, seen from the private root: the disk comes from
  // the kernel alone, its volumes' letters are windows onto its partitions
  // that no file names: they are mounted nowhere.
  fs::create_directory_symlink("/sys", machine / "sys");
  fs::create_directory_symlink("/dev", machine / "dev");
  const std::string ini = (machine / "etc/keepline/platform.ini").string();
  const std::string drives = "[drives]\nC=" + (work / "c").string() + "\n";
  keepline::testing::WriteWholeFile(ini, keepline::testing::WithLoopbackAgentSearch(drives));
  int number = -1;
  {
    keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", machine.c_str());
    platform::ReloadPathTables();
    for (const auto& d : platform::DiskTable())
      if (fs::path(d.path).filename() == fs::path(loop.path).filename()) number = d.number;
    platform::ReloadPathTables();
  }
  ASSERT_GE(number, 0) << "the loop device is not in the disk table";

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (work / "runtime/gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"IMAGE_GALLERY_HOOK=" + hook}, "image-gallery.log"))
      << "the test frame could not be started";
  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };
  const std::string window = desktop.WaitForWindow("Image source gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(app.LogPath());
  ASSERT_TRUE(WaitUntil([&] { return ask("COLUMNS").find('\n') != std::string::npos; }, 20)) << "the hook never answered";
  // Its column: the disk and its two volumes, nothing chosen.
  const std::string columns = ask("COLUMNS");
  EXPECT_NE(columns.find("Disk " + std::to_string(number + 1) + ":000\n"), std::string::npos) << columns;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-source-loop-disk");
  const auto r = desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "ImageSourceGallery",
                              "--expect", "Disk " + std::to_string(number + 1)}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  app.Stop();
}

}  // namespace
