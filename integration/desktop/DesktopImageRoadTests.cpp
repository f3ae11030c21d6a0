// The desktop road's image flow: a throw-away user at the console of a
// private machine root (the scheduler and the backup service run as root)
// defines an image backup in Vaultdesk's backup wizard (the image kind, the
// volume of the first disk of the disk table picked on the image source
// page, a folder of the user's as the destination, Start Now), then
// restores the set from the restore wizard onto the volume of the second
// disk (its image set panel, the partition page, the overwrite question).
// The second disk then holds a sound FAT volume (fsck.fat -n) with the
// first one's folders and files, byte for byte (mdir, mcopy), and its own
// file is gone. Step pictures stay in
// <build>/artefacts/desktop-road/image-<nn>-<step>.png. Run as root (the
// service manager starts services as root).
#include "integration/desktop/ImageAndContinuousRoad.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::ConsoleDesktopTest;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
namespace road = keepline::desktop_test;

class DesktopImageRoad : public ConsoleDesktopTest {
 protected:
  DesktopImageRoad() : ConsoleDesktopTest("klimg", "desktop-road", "vaultdesk-image.log") {}

  void BeforePrepare() override {
    char pattern[] = "/tmp/desktop-road-disksXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_disks = pattern;
    keepline::testing::RemoveFolderAtExit(m_disks);
    ::chmod(m_disks.c_str(), 0755);
    m_files = {{"/TOP.TXT", "a file at the volume's top\r\n"},
               {"/DOCS/NOTES.TXT", std::string(30000, 'n')},
               {"/DOCS/Long name of a file.txt", "a long name\n"},
               {"/DOCS/DEEP/NOISE.BIN", road::Noise(300000, 7)}};
    road::MakeFatDisk(Disk(0), 24, "SOURCE", m_files);
    // The target holds a volume of its own, which the restore replaces.
    road::MakeFatDisk(Disk(1), 24, "SPARE", {{"/OLD.TXT", "gone after the restore\n"}});
    for (int n : {0, 1}) ::chmod(Disk(n).c_str(), 0644);
    m_road->AddDisk(0, Disk(0));
    m_road->AddDisk(1, Disk(1));
    m_road->AddDrive('F', ";disk=0;partition=1");
    m_road->AddDrive('G', ";disk=1;partition=1");
  }
  void TearDown() override {
    ConsoleDesktopTest::TearDown();
    std::error_code ignored;
    if (!m_disks.empty()) fs::remove_all(m_disks, ignored);
  }
  std::string Disk(int n) const { return m_disks + "/disk" + std::to_string(n) + ".img"; }

  // Clicks down a list's first column from its top until `done` holds: the
  // first row a click lands on is the list's first.
  bool ClickFirstRow(const std::string& list, const std::function<bool()>& done) {
    std::optional<Rect> r;
    if (!WaitUntil([&] { return (r = Shown(list)) && r->h > 0; }, 10)) return false;
    for (int dy = 6; dy < 90; dy += 6) {
      ClickAt(Rect{r->x + 12, r->y + dy, 0, 0});
      if (WaitUntil(done, 1)) return true;
    }
    return false;
  }

  // A click on the mark of a list's row (0 the first, below the heading;
  // the lists' rows are 23 pixels high on the test desktop).
  void ClickMark(const std::string& list, int row) {
    std::optional<Rect> r;
    ASSERT_TRUE(WaitUntil([&] { return (r = Shown(list)) && r->h > 0; }, 10)) << list << Hook("TREE");
    ClickAt(Rect{r->x + 13, r->y + 37 + 23 * row, 0, 0});
  }

  std::string m_disks;
  std::map<std::string, std::string> m_files;
};

TEST_F(DesktopImageRoad, ADisksVolumeImagedInTheWizardIsRestoredOntoTheSecondDisksVolume) {
  const std::string name = "DiskRoad";
  road::StepPictures pictures(*m_desktop, "image");
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-image.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("started");

  // The image kind: the source page lists both disks of the table, each
  // with its volume.
  Click("5781");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5939") && Shown("Disk 1") && Shown("Disk 2"); }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("image-source");
  // The first disk's volume picked by a click on its mark (a mark on the
  // disk itself clears its volumes).
  ClickMark("Disk 1", 1);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("disk-picked");

  // The destination: the folder "sets" of C:, and the job's name.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6001").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  std::optional<Rect> places;
  ASSERT_TRUE(WaitUntil([&] { return (places = Shown("Local folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt(Rect{places->x + 60, places->y + 2, 40, 16});
  for (const char* key : {"Down", "plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  Click("1021");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", name}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("destination");

  // The start page; started now.
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("start");
  // The partition of the disk image is named by its label, not by the letter the job stores.
  EXPECT_NE(ShownLine("57727").find("SOURCE"), std::string::npos) << Hook("TREE");
  EXPECT_EQ(ShownLine("57727").find("F:"), std::string::npos) << Hook("TREE");
  Click("5887");

  int id = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error))
          if (entry.path().extension() == ".bjf") id = std::atoi(entry.path().stem().c_str());
        return id > 0;
      },
      20))
      << Hook("TREE");
  std::optional<std::string> folder;
  ASSERT_TRUE(WaitUntil([&] { return (folder = road::ReportOfJob(m_road->DataFolder(), name, id)).has_value(); }, 60))
      << ReadWholeFile(m_road->ServiceLog()) << Hook("TREE");
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  ASSERT_TRUE(fs::exists(Sets() + "/" + name + "_F.QPF")) << Hook("TREE");
  // The set is the user's, as a file set is: the service wrote it acting
  // for the user, not as itself.
  EXPECT_EQ(OwnerOf(Sets() + "/" + name + "_F.QPF"), m_uid);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("backed-up");

  // The restore page's image sets: the set made above, ticked.
  ASSERT_EQ("OK", Hook("COMMAND 32772"));
  Click("5781");
  std::string list;
  ASSERT_TRUE(WaitUntil([&] {
    list = ShownLine("1455");
    return list.find(name) != std::string::npos;
  }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("image-sets");
  ASSERT_TRUE(ClickFirstRow("1455", [&] { return ShownLine("1455").find("[x]" + name) != std::string::npos; }))
      << Hook("TREE");
  // Its volume marked in the image set panel.
  ASSERT_TRUE(WaitUntil([&] { return ShownLine("Image Backup Set").find("items=1|") != std::string::npos; }, 20))
      << Hook("TREE");
  ClickMark("Image Backup Set", 1);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("volume-marked");

  // The target: the volume of the second disk, marked on the partition
  // page.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("143") && Shown("Disk 2"); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("target-volumes");
  ClickMark("Disk 2", 1);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("target-volume-marked");

  // The start page; started now.
  Click("step4");
  const bool startShown = WaitUntil([&] { return Shown("5887").has_value(); }, 15);
  if (!startShown) pictures.Take("not-started");
  ASSERT_TRUE(startShown) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("restore-start");
  Click("5887");
  // Writing over a volume is asked first; the user agrees.
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("overwrite-asked");
  ClickMessageButton();

  // The scheduler took a second job; the engine wrote the image onto the
  // second disk.
  int restoreId = 0;
  std::string restoreName;
  ASSERT_TRUE(WaitForOtherJob(id, restoreId, restoreName)) << Hook("TREE");
  std::optional<std::string> restoreReport;
  ASSERT_TRUE(WaitUntil(
      [&] { return (restoreReport = road::ReportOfJob(m_road->DataFolder(), restoreName, restoreId)).has_value(); }, 60))
      << restoreName << " " << restoreId << Hook("TREE");
  const auto restored = m_road->WaitForReport(*restoreReport, 120);
  ASSERT_TRUE(restored) << m_road->Failure();
  EXPECT_EQ(restored->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(restored->kplLines);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  pictures.Take("restored");

  // The second disk holds a sound volume with the first one's folders and
  // files, byte for byte; the first disk is as it was.
  EXPECT_EQ(road::FatCheck(Disk(1)), "");
  EXPECT_EQ(road::FatCheck(Disk(0)), "");
  EXPECT_EQ(road::FatPaths(Disk(1)), road::FatPaths(Disk(0)));
  EXPECT_EQ(road::FatListing(Disk(1)), road::FatListing(Disk(0)));
  for (const auto& [path, bytes] : m_files) {
    EXPECT_EQ(road::FatFile(Disk(0), path), bytes) << path;
    EXPECT_EQ(road::FatFile(Disk(1), path), bytes) << path;
  }
  EXPECT_EQ(road::FatPaths(Disk(1)).find("OLD.TXT"), std::string::npos);
}

}  // namespace
