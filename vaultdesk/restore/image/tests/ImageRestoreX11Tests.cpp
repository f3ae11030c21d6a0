// The image restore pages as real windows on the shared test desktop, over
// disk images in a private machine root: a partition's mark clicked with
// xdotool and another disk's partition ticked with Space leave one target;
// the disk page lists the disks that may receive a whole-disk set and takes
// a click; the image set panel shows a whole-disk set from the stand-in
// engine library; a screen reader names the lists; a disk with no partition
// and a partition with no file system are shown as targets. Screenshots in
// <build>/artefacts/gui-image-restore-pages/.
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"
#include "vaultdesk/backup/image/tests/DiskImageMaker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

TEST(ImageRestoreX11Test, PartitionAndDiskTargetsByMouseAndKeyboardAndTheImageSetPanel) {
  keepline::testing::PrivateApp app("gui-image-restore-pages");
  const fs::path work = app.Root();
  const fs::path machine = work / "machine";
  fs::create_directories(machine / "etc/keepline");
  fs::create_directories(work / "c");
  const std::string disk0 = (work / "disk0.img").string(), disk1 = (work / "disk1.img").string(),
                    disk2 = (work / "disk2.img").string();
  imagetest::MakeSparseFile(disk0, 64u << 20);
  imagetest::Sfdisk(disk0, "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=40960, type=6\n");
  imagetest::MakeFat(disk0, 2048, 40960, "SYSTEM");
  imagetest::MakeFat(disk0, 43008, 40960, "DATA");
  imagetest::MakeSparseFile(disk1, 32u << 20);
  imagetest::Sfdisk(disk1, "label: dos\nstart=2048, type=6\n");
  imagetest::MakeFat(disk1, 2048, 63488, "BACKUPS");
  imagetest::MakeSparseFile(disk2, 48u << 20);
  imagetest::Sfdisk(disk2, "label: dos\nstart=2048, type=6\n");
  imagetest::MakeFat(disk2, 2048, 96256, "SPARE");
  keepline::testing::WriteWholeFile((machine / "etc/keepline/platform.ini").string(),
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\nD=;disk=0;partition=1\n"
                                    "E=;disk=0;partition=2\nF=;disk=1;partition=1\nG=;disk=2;partition=1\n"
                                    "[disks]\n0=" + disk0 + "\n1=" + disk1 + "\n2=" + disk2 + "\n"));
  // A whole-disk set as the stand-in engine library reads it.
  const std::string set = (work / "whole.QPS").string();
  keepline::testing::WriteWholeFile(
      set, "1 C 1048576000 52428800 2 C:\\img\\c.QPF\n1 D 2097152000 104857600 3 D:\\img\\d.QPF\n");

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(
      GALLERY_PROGRAM,
      {"IMAGE_RESTORE_GALLERY_HOOK=" + hook, "IMGCORE_FOLDER=" STUB_FULL_FOLDER, "GALLERY_IMAGE=F:\\sets\\whole.QPS"},
      "image-restore-gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line); };
  // A row is clicked once the list has laid it out (a page just shown may
  // not have yet).
  auto click = [&](const std::string& list, const std::string& row) {
    int x = 0, y = 0, w = 0, h = 0;
    const bool placed = WaitUntil([&] {
      std::istringstream rect(ask("BOX " + list + " " + row));
      rect >> x >> y >> w >> h;
      return h > 0;
    }, 10);
    if (!placed) return false;
    return desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode == 0 &&
           desktop.Run({"xdotool", "click", "1"}).exitCode == 0;
  };

  const std::string window = desktop.WaitForWindow("Image restore gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("MAPS").find('\n') != std::string::npos; }, 20)) << "the hook never answered";
  EXPECT_EQ(ask("PAGES"), "143 1412 FOUND") << "made by the registered makers, found by the document";
  const std::string maps = ask("MAPS");
  EXPECT_EQ(maps.substr(0, maps.find("Removable")), "Disk 1:111\nDisk 2:11\nDisk 3:11\n") << maps;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-restore-partition-page");

  // E: (disk 1, second partition) by a click on its mark.
  ASSERT_TRUE(click("0", "2"));
  ASSERT_TRUE(WaitUntil([&] { return ask("TARGET").rfind("partition E: ", 0) == 0; }, 20)) << ask("TARGET");
  // F: (another disk) by keyboard: the one target moves there.
  ASSERT_EQ(ask("FOCUS 1 1"), "OK");
  ASSERT_EQ(desktop.Run({"xdotool", "key", "space"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("TARGET").rfind("partition F: ", 0) == 0; }, 20)) << ask("TARGET");
  const std::string ticked = ask("MAPS");
  // Disk rows are not tickable, so their state stays 1.
  EXPECT_EQ(ticked.substr(0, ticked.find("Removable")), "Disk 1:111\nDisk 2:12\nDisk 3:11\n") << "only F: ticked";
  desktop.Run({"xdotool", "mousemove", "1040", "670"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-restore-partition-ticked");

  // The disk page: disk 1 holds the image (F:), so disks 0 and 2 are
  // listed; the list gives sizes in whole gigabytes, so these small disks
  // are 0 bytes.
  ASSERT_EQ(ask("SHOW 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("MAPS") == "All Hard Discs:111\n"; }, 20)) << ask("MAPS");
  ASSERT_TRUE(click("0", "2"));
  ASSERT_TRUE(WaitUntil([&] { return ask("TARGET").find(" disk 2 0") != std::string::npos && ask("MAPS") == "All Hard Discs:112\n"; }, 20)) << ask("TARGET") << ask("MAPS");
  desktop.Run({"xdotool", "mousemove", "1040", "670"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-restore-disk-page");

  // The image set panel with a whole-disk set of C and D.
  ASSERT_EQ(ask("SHOW 2"), "OK");
  ASSERT_EQ(ask("SET 1 " + set), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("MAPS") == "Hard Drive:111\n"; }, 20)) << ask("MAPS");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-restore-image-set-panel");

  const auto r = desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "ImageRestoreGallery",
                              "--expect", "Hard Drive"}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.output;

  // The keys a GTK tree takes on each page's disk map, the frame answering
  // after each.
  const auto answers = [&] {
    const std::string a = ask("MAPS");
    return !a.empty() && a != "BUSY";
  };
  for (const char* page : {"2", "1", "0"}) {
    ASSERT_EQ(ask(std::string("SHOW ") + page), "OK");
    ASSERT_TRUE(desktop.WaitDrawn(window, 20));
    ASSERT_EQ(ask("FOCUS 0 0"), "OK") << page;
    EXPECT_EQ(keepline::testing::PressKeysWhileAnswering(desktop, keepline::testing::GtkTreeKeys(), answers), "")
        << "the frame stopped answering on page " << page;
    ASSERT_TRUE(desktop.WaitDrawn(window, 20));
    desktop.Screenshot(std::string("keys-disk-map-") + page);
  }

  app.Stop();
  desktop.Stop();
}

// Disks that hold no volume yet: one with no partition table at all and one
// whose partition holds no file system. The partition page lists the first
// with its size and the second's partition as an unformatted target that
// takes the tick; the disk page offers both as whole-disk targets.
TEST(ImageRestoreX11Test, AnEmptyDiskAndAnUnformattedPartitionAreTargets) {
  keepline::testing::PrivateApp app("gui-image-restore-pages");
  const fs::path work = app.Root();
  const fs::path machine = work / "machine";
  fs::create_directories(machine / "etc/keepline");
  fs::create_directories(work / "c");
  const std::string disk0 = (work / "disk0.img").string(), empty = (work / "empty.img").string(),
                    raw = (work / "raw.img").string();
  imagetest::MakeSparseFile(disk0, 32u << 20);
  imagetest::Sfdisk(disk0, "label: dos\nstart=2048, type=6\n");
  imagetest::MakeFat(disk0, 2048, 63488, "SETS");
  imagetest::MakeSparseFile(empty, 48u << 20);
  imagetest::MakeSparseFile(raw, 40u << 20);
  imagetest::Sfdisk(raw, "label: dos\nstart=2048, size=61440, type=c\n");
  keepline::testing::WriteWholeFile(
      (machine / "etc/keepline/platform.ini").string(),
      keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() +
                                                 "\nD=;disk=0;partition=1\nH=;disk=2;partition=1\n[disks]\n0=" +
                                                 disk0 + "\n1=" + empty + "\n2=" + raw + "\n"));

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(
      GALLERY_PROGRAM,
      {"IMAGE_RESTORE_GALLERY_HOOK=" + hook, "IMGCORE_FOLDER=" STUB_FULL_FOLDER, "GALLERY_IMAGE=D:\\sets\\vol_f.QPF"},
      "image-restore-gallery.log"))
      << "the test frame could not be started";
  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line); };
  const std::string window = desktop.WaitForWindow("Image restore gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(app.LogPath());
  ASSERT_TRUE(WaitUntil([&] { return ask("MAPS").find('\n') != std::string::npos; }, 20)) << "the hook never answered";

  const std::string maps = ask("MAPS");
  EXPECT_EQ(maps.substr(0, maps.find("Removable")), "Disk 1:11\nDisk 2:1\nDisk 3:11\n") << maps;
  const std::string texts = ask("TEXTS");
  const std::string disks = texts.substr(0, texts.find("Removable"));
  EXPECT_NE(disks.find("Disk 2|No volume: 47.1 MB not partitioned;"), std::string::npos) << texts;
  EXPECT_NE(disks.find("Total: 30.0 MB  Used: 0 bytes|Disk (H:)  Unformatted;"), std::string::npos) << texts;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));

  // The unformatted partition takes the tick by keyboard.
  ASSERT_EQ(ask("FOCUS 2 1"), "OK");
  ASSERT_EQ(desktop.Run({"xdotool", "key", "space"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("TARGET").rfind("partition H: ", 0) == 0; }, 20)) << ask("TARGET");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-restore-empty-targets");
  const auto r = desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "ImageRestoreGallery",
                              "--expect", "Disk 2"}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.output;

  // The disk page: disk 0 holds the image, the two empty disks are listed.
  ASSERT_EQ(ask("SHOW 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("MAPS") == "All Hard Discs:111\n"; }, 20)) << ask("MAPS");
  const std::string listed = ask("TEXTS");
  EXPECT_NE(listed.find("Hard Disk 2"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Hard Disk 3"), std::string::npos) << listed;
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("image-restore-empty-disk-page");

  app.Stop();
  desktop.Stop();
}

}  // namespace
