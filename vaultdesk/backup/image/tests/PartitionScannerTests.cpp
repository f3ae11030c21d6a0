// The partition scanner and the disk list over disk images made by sfdisk
// and mkfs.fat, placed in a private machine root's disk and drive tables.
#include "imgcore/disk/DiskDevice.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"
#include "vaultdesk/backup/image/DiskDriveList.h"
#include "vaultdesk/backup/image/PartitionScanner.h"
#include "vaultdesk/backup/image/WhatToBackupImgPage.h"
#include "vaultdesk/backup/image/tests/DiskImageMaker.h"
#include "vaultdesk/locations/LocationNode.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vaultdesk::backup {
namespace {

namespace fs = std::filesystem;
using imagetest::TableEntry;

// An ext2 file system, whose first sector is blank, on the sectors of a
// partition of a disk image (a partition holding none would be a restore
// target of its own).
void MakeExt2(const std::string& disk, std::uint64_t start, std::uint64_t sectors) {
  const auto r = keepline::testing::RunProgram({"/usr/sbin/mkfs.ext2", "-q", "-F", "-E",
                                                "offset=" + std::to_string(start * 512), disk,
                                                std::to_string(sectors / 2)});
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::vector<imagetest::SfdiskPartition> ScannedAsSfdisk(const CPartitionScanner& scanner, int drive) {
  std::vector<imagetest::SfdiskPartition> out;
  for (const auto& p : scanner.Partitions())
    if (p.drive == drive) out.push_back({p.number, p.firstSector, p.sectorCount, p.entry.type});
  return out;
}

std::vector<imagetest::SfdiskPartition> DataPartitions(std::vector<imagetest::SfdiskPartition> all) {
  std::erase_if(all, [](const auto& p) { return p.type == 0x05 || p.type == 0x0F || p.type == 0x85; });
  return all;
}

std::string Letters(const CPartitionScanner& scanner, int listed) {
  std::u16string letters(static_cast<std::size_t>(scanner.GetLetterCount(listed)), u'?');
  EXPECT_EQ(scanner.GetDriveLetters(listed, letters.data()), 0);
  return platform::ToUtf8(letters);
}

// Collects the disk log while it lives.
class LogLines {
 public:
  LogLines() {
    m_old = imgcore::SetDiskLogHook([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogLines() { imgcore::SetDiskLogHook(m_old); }
  bool Has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  std::function<void(const std::string&)> m_old;
};

class PartitionScannerTest : public keepline::testing::MachineRootTest {
 protected:
  std::string Disk(const std::string& name) const { return const_cast<PartitionScannerTest*>(this)->Root().Under(name); }

  // Disk 0: two primaries (a FAT volume, a blank one), an extended one with
  // a FAT logical drive and a blank one. Disk 1: one FAT volume, the drive
  // R: of removable media. Disk 2 (3 GiB, sparse): one FAT volume.
  void MakeStandardDisks() {
    imagetest::MakeSparseFile(Disk("disk0.img"), 64u << 20);
    imagetest::Sfdisk(Disk("disk0.img"),
                      "label: dos\n"
                      "start=2048, size=20480, type=c\n"
                      "start=22528, size=20480, type=83\n"
                      "start=43008, size=88064, type=5\n"
                      "start=45056, size=20480, type=6\n"
                      "start=67584, size=20480, type=7\n");
    imagetest::MakeFat(Disk("disk0.img"), 2048, 20480, "SYSTEM");
    imagetest::MakeFat(Disk("disk0.img"), 45056, 20480, "DATA");
    // D: is a copy of the first volume: matched by its boot sector.
    imagetest::CopyRange(Disk("disk0.img"), 2048ull * 512, 20480ull * 512, Disk("vol-d.img"));
    // G: and H: hold blank first sectors, as both blank partitions do.
    imagetest::MakeSparseFile(Disk("blank-g.img"), 1 << 20);
    imagetest::MakeSparseFile(Disk("blank-h.img"), 1 << 20);
    // F: a FAT volume on no listed disk.
    imagetest::MakeSparseFile(Disk("vol-f.img"), 16u << 20);
    imagetest::MakeFat(Disk("vol-f.img"), 0, 32768, "LOOSE");

    imagetest::MakeSparseFile(Disk("disk1.img"), 16u << 20);
    imagetest::Sfdisk(Disk("disk1.img"), "label: dos\nstart=2048, type=c\n");
    imagetest::MakeFat(Disk("disk1.img"), 2048, 30720, "STICK");

    imagetest::MakeSparseFile(Disk("disk2.img"), 3ull << 30);
    imagetest::Sfdisk(Disk("disk2.img"), "label: dos\nstart=2048, size=65536, type=c\n");
    imagetest::MakeFat(Disk("disk2.img"), 2048, 65536, "THIRD");

    Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\nD=;image=" + Disk("vol-d.img") +
                            "\nE=;disk=0;partition=5\nF=;image=" + Disk("vol-f.img") + "\nG=;image=" +
                            Disk("blank-g.img") + "\nH=;image=" + Disk("blank-h.img") +
                            "\nR=;disk=1;partition=1;removable\nS=;disk=2;partition=1\n"
                            "[disks]\n0=" + Disk("disk0.img") + "\n1=" + Disk("disk1.img") + "\n2=" +
                            Disk("disk2.img") + "\n");
  }
};

TEST_F(PartitionScannerTest, RecordsEqualSfdiskAndLettersMatchWindowsAndBootSectors) {
  MakeStandardDisks();
  CPartitionScanner scanner;
  int count = -1;
  ASSERT_EQ(scanner.Scan(&count), 0);
  for (int drive = 0; drive < 3; ++drive) {
    EXPECT_EQ(ScannedAsSfdisk(scanner, drive), DataPartitions(imagetest::SfdiskJson(Disk("disk" + std::to_string(drive) + ".img"))))
        << "disk " << drive;
  }
  // Disk 1 holds the removable drive R: only: not a hard disk.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(scanner.GetPhysicalDrive(0), 0);
  EXPECT_EQ(scanner.GetPhysicalDrive(1), 2);
  EXPECT_EQ(scanner.GetPhysicalDrive(2), -1);

  struct Expected {
    int drive, number, letter;
  };
  const Expected expected[] = {
      {0, 1, 4},                  // D: by boot sector
      {0, 2, 7},                  // G: the first of two blank letters, in letter order
      {0, 5, 5},                  // E: the window onto partition 5
      {0, 6, 8},                  // H: the second blank letter, each letter once
      {1, 1, kRemovableLetter},   // R:
      {2, 1, 19},                 // S:
  };
  ASSERT_EQ(scanner.Partitions().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& p = scanner.Partitions()[i];
    EXPECT_EQ(p.drive, expected[i].drive) << i;
    EXPECT_EQ(p.number, expected[i].number) << i;
    EXPECT_EQ(p.letter, expected[i].letter) << i;
  }
  EXPECT_EQ(scanner.Partitions()[2].firstSector, 45056u) << "a logical drive's start is absolute";
  EXPECT_EQ(Letters(scanner, 0), "DEGH");
  EXPECT_EQ(Letters(scanner, 1), "S");
  EXPECT_EQ(scanner.GetDriveLetters(0, nullptr), -1);
  EXPECT_EQ(CPartitionScanner::GetDiskSizeGB(2), 2u) << "3 GiB less the part cylinder, rounded down";
  EXPECT_EQ(CPartitionScanner::GetDiskSizeGB(9), 0u);
  // Whole cylinders of 255 heads x 63 sectors x 512 bytes.
  EXPECT_EQ(CPartitionScanner::GetDiskSizeBytes(2), 391ull * 8225280);
  EXPECT_EQ(CPartitionScanner::GetDiskSizeBytes(0), 8ull * 8225280);
  EXPECT_EQ(CPartitionScanner::GetDiskSizeBytes(9), 0u);
}

// Linux file systems often leave their first sector blank: a letter with a
// block device that the disk table knows is matched to that partition by
// its disk and start, never to the first blank partition; an image file
// still goes by its boot sector.
TEST_F(PartitionScannerTest, ALetterWithAPartitionsDeviceIsThatPartitionWhateverItsFirstSector) {
  const std::string sys = Disk("sys/block/sdx");
  fs::create_directories(sys);
  fs::create_directories(Disk("dev"));
  keepline::testing::WriteWholeFile(sys + "/size", std::to_string((64u << 20) / 512) + "\n");
  for (const char* part : {"1", "2", "3"}) {
    fs::create_directories(sys + "/sdx" + part);
    keepline::testing::WriteWholeFile(sys + "/sdx" + part + "/partition", std::string(part) + "\n");
    imagetest::MakeSparseFile(Disk("dev/sdx" + std::string(part)), 1 << 20);
  }
  imagetest::MakeSparseFile(Disk("dev/sdx"), 64u << 20);
  imagetest::Sfdisk(Disk("dev/sdx"), "label: dos\n"
                                     "start=2048, size=20480, type=83\n"
                                     "start=22528, size=20480, type=83\n"
                                     "start=43008, size=20480, type=83\n");
  for (const std::uint64_t start : {2048u, 22528u, 43008u}) MakeExt2(Disk("dev/sdx"), start, 20480);
  imagetest::MakeSparseFile(Disk("blank.img"), 1 << 20);
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\nD=" + Disk("mnt/second") + ";device=" +
                          Disk("dev/sdx2") + "\nE=" + Disk("mnt/first") + ";device=" + Disk("dev/sdx1") +
                          "\nF=;image=" + Disk("blank.img") + "\n");
  ASSERT_EQ(platform::DiskTable().size(), 1u);
  ASSERT_EQ(platform::DiskTable()[0].partitions.size(), 3u);

  CPartitionScanner scanner;
  int count = -1;
  ASSERT_EQ(scanner.Scan(&count), 0);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(scanner.Partitions().size(), 3u);
  EXPECT_EQ(scanner.Partitions()[0].letter, 5) << "E: is sdx1";
  EXPECT_EQ(scanner.Partitions()[1].letter, 4) << "D: is sdx2";
  EXPECT_EQ(scanner.Partitions()[2].letter, 6) << "F: by its blank boot sector";
  EXPECT_EQ(Letters(scanner, 0), "DEF");
}

// A file system made on a whole disk (no partition table) has a letter with
// that disk's device; its blank first sector must not make it a volume of
// another disk's blank partition.
TEST_F(PartitionScannerTest, AWholeDiskFileSystemIsNoVolumeOfAnotherDisksBlankPartition) {
  for (const char* name : {"sdx", "sdy"}) {
    fs::create_directories(Disk("sys/block/" + std::string(name)));
    keepline::testing::WriteWholeFile(Disk("sys/block/" + std::string(name) + "/size"),
                                      std::to_string((16u << 20) / 512) + "\n");
  }
  fs::create_directories(Disk("sys/block/sdx/sdx1"));
  keepline::testing::WriteWholeFile(Disk("sys/block/sdx/sdx1/partition"), "1\n");
  fs::create_directories(Disk("dev"));
  imagetest::MakeSparseFile(Disk("dev/sdx"), 16u << 20);
  imagetest::MakeSparseFile(Disk("dev/sdx1"), 1 << 20);
  imagetest::Sfdisk(Disk("dev/sdx"), "label: dos\nstart=2048, size=20480, type=83\n");
  MakeExt2(Disk("dev/sdx"), 2048, 20480);
  imagetest::MakeSparseFile(Disk("dev/sdy"), 16u << 20);
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\nG=" + Disk("mnt/whole") + ";device=" + Disk("dev/sdy") +
                          "\n");
  ASSERT_EQ(platform::DiskTable().size(), 2u);

  CPartitionScanner scanner;
  int count = -1;
  ASSERT_EQ(scanner.Scan(&count), 0);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(scanner.Partitions().size(), 1u);
  EXPECT_NE(scanner.Partitions()[0].letter, 7) << "G: is on sdy, not sdx's blank partition";
  EXPECT_EQ(Letters(scanner, 0), "");
}

TEST_F(PartitionScannerTest, DiskListShowsVolumesOfTheHardDisksAndTheRemovableDrives) {
  MakeStandardDisks();
  CDiskDriveList list;
  std::vector<DiskRecord*> disks;
  ASSERT_EQ(list.Fill(disks, kFillDisksWithVolumes), 2);
  EXPECT_EQ(platform::ToUtf8(disks[0]->name.GetString()), "Disk 1");
  EXPECT_EQ(platform::ToUtf8(disks[0]->path.GetString()), "0");
  // G: and H: name no file system and map no folder: left out.
  ASSERT_EQ(disks[0]->volumes.size(), 2u);
  EXPECT_EQ(platform::ToUtf8(disks[0]->volumes[0].name.GetString()), "SYSTEM  FAT");
  EXPECT_EQ(platform::ToUtf8(disks[0]->volumes[0].path.GetString()), "D:");
  EXPECT_EQ(platform::ToUtf8(disks[0]->volumes[1].name.GetString()), "DATA  FAT");
  EXPECT_NE(platform::ToUtf8(disks[0]->volumes[1].info.GetString()).find("Total: "), std::string::npos);
  // Drives of raw access only have no folder: the summary names them as
  // Linux does, the image file with its label, a partition of a disk image
  // by its label.
  EXPECT_NE(platform::ToUtf8(disks[0]->info.GetString()).find("2 volume(s): " + Disk("vol-d.img") + " (SYSTEM), DATA"),
            std::string::npos)
      << platform::ToUtf8(disks[0]->info.GetString());
  // The third physical disk keeps its own number though the second was left out.
  EXPECT_EQ(platform::ToUtf8(disks[1]->name.GetString()), "Disk 3");
  EXPECT_EQ(platform::ToUtf8(disks[1]->path.GetString()), "2");
  ASSERT_EQ(disks[1]->volumes.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(disks[1]->volumes[0].name.GetString()), "THIRD  FAT");

  const DiskRecord* removable = list.AddRemovableDrives();
  ASSERT_NE(removable, nullptr);
  EXPECT_EQ(platform::ToUtf8(removable->name.GetString()), "Removable Drives");
  ASSERT_EQ(removable->volumes.size(), 1u);
  EXPECT_EQ(platform::ToUtf8(removable->volumes[0].name.GetString()), "STICK");
  EXPECT_EQ(platform::ToUtf8(removable->volumes[0].path.GetString()), "R:\\");

  CDiskDriveList sizes;
  ASSERT_EQ(sizes.Fill(disks, kFillDisksOnly), 2);
  EXPECT_EQ(platform::ToUtf8(disks[0]->name.GetString()), "Hard Disk 1");
  // The one size style; a disk under 1 GiB reads as its MB, not "0 GB".
  EXPECT_EQ(platform::ToUtf8(disks[0]->info.GetString()), "62.8 MB");
  EXPECT_EQ(platform::ToUtf8(disks[1]->info.GetString()), "3.0 GB");
  EXPECT_EQ(disks[0]->size, 0u);
  EXPECT_EQ(disks[1]->size, 2ull << 30);
  EXPECT_TRUE(disks[1]->volumes.empty());

  const struct {
    const char16_t* path;
    const char* fileSystem;
  } systems[] = {{u"D:", "FAT"}, {u"s:\\Data", "FAT"}, {u"G:", ""}, {u"Q:\\", ""}, {u"\\\\host\\share", ""}, {u"", ""}};
  for (const auto& f : systems)
    EXPECT_EQ(platform::ToUtf8(VolumeFileSystemOf(f.path).GetString()), f.fileSystem) << platform::ToUtf8(f.path);

  const struct {
    const char16_t* path;
    int disk;
  } finds[] = {{u"e:\\Windows\\System32", 0}, {u"S:", 2}, {u"s:\\x", 2}, {u"R:\\", -1}, {u"Z:\\", -1}, {u"", -1}};
  for (const auto& f : finds) {
    CDiskDriveList fresh;
    EXPECT_EQ(fresh.FindDiskOfDrive(f.path), f.disk) << platform::ToUtf8(f.path);
  }
}

TEST_F(PartitionScannerTest, AnOrdinaryUserScansDisksItMayOnlyRead) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to become another user";
  MakeStandardDisks();
  // Everything readable by everyone, writable by root alone.
  keepline::testing::OpenToOthersButDevices(Root().Path(), "");
  const std::string answer = keepline::testing::AnswerAsNobody([] {
    CPartitionScanner scanner;
    int count = -1;
    std::string answer = scanner.Scan(&count) == 0 ? std::to_string(count) : "failed";
    for (int i = 0; i < count; ++i) answer += " " + Letters(scanner, i);
    CDiskDriveList list;
    std::vector<DiskRecord*> disks;
    list.Fill(disks, kFillDisksWithVolumes);
    for (const DiskRecord* d : disks) answer += " " + std::to_string(d->volumes.size());
    return answer;
  });
  EXPECT_EQ(answer, "2 DEGH S 2 1") << "disks and volumes opened for reading only";
}

// An ordinary user may not open the machine's disks (/dev/sd* is root's and
// the disk group's): the scan lists the disk with the partitions the
// kernel shows everyone (sysfs, udev's database), the same as root's.
TEST_F(PartitionScannerTest, AnOrdinaryUserSeesTheMachinesDiskItMayNotOpen) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to become another user";
  fs::create_directories(Disk("dev"));
  imagetest::MakeSparseFile(Disk("dev/sdz"), 64u << 20);
  imagetest::Sfdisk(Disk("dev/sdz"), "label: dos\n"
                                     "start=2048, size=20480, type=c\n"
                                     "start=22528, size=43008, type=5\n"
                                     "start=24576, size=20480, type=83\n");
  imagetest::MakeFat(Disk("dev/sdz"), 2048, 20480, "USERS");
  const std::string sys = Disk("sys/block/sdz");
  fs::create_directories(sys);
  keepline::testing::WriteWholeFile(sys + "/size", "131072\n");
  struct Part {
    const char* name;
    const char* number;
    const char* start;
    const char* size;
    const char* udev;
  };
  const Part parts[] = {
      {"sdz1", "1", "2048", "20480", "E:ID_FS_TYPE=vfat\nE:ID_PART_ENTRY_TYPE=0xc\n"},
      {"sdz2", "2", "22528", "2", "E:ID_PART_ENTRY_TYPE=0x5\n"},
      {"sdz5", "5", "24576", "20480", "E:ID_FS_TYPE=ext4\nE:ID_PART_ENTRY_TYPE=0x83\n"},
  };
  fs::create_directories(Disk("run/udev/data"));
  for (const Part& p : parts) {
    const std::string folder = sys + "/" + p.name;
    fs::create_directories(folder);
    keepline::testing::WriteWholeFile(folder + "/partition", std::string(p.number) + "\n");
    keepline::testing::WriteWholeFile(folder + "/start", std::string(p.start) + "\n");
    keepline::testing::WriteWholeFile(folder + "/size", std::string(p.size) + "\n");
    keepline::testing::WriteWholeFile(folder + "/dev", "8:" + std::string(p.number) + "\n");
    keepline::testing::WriteWholeFile(Disk("run/udev/data/b8:") + p.number, std::string("I:1\n") + p.udev);
    imagetest::CopyRange(Disk("dev/sdz"), std::stoull(p.start) * 512, std::stoull(p.size) * 512,
                         Disk("dev/") + p.name);
  }
  fs::create_directories(Disk("home"));
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\nH=" + Disk("home") + ";device=" + Disk("dev/sdz5") + "\n");
  auto scan = []() {
    CPartitionScanner scanner;
    int count = -1;
    std::string answer = scanner.Scan(&count) == 0 ? std::to_string(count) : "failed";
    for (const auto& p : scanner.Partitions())
      answer += " " + std::to_string(p.drive) + ":" + std::to_string(p.number) + "@" + std::to_string(p.firstSector) +
                "+" + std::to_string(p.sectorCount) + "/" + std::to_string(p.entry.type) + "=" +
                std::to_string(p.letter);
    for (int i = 0; i < count; ++i) answer += " " + Letters(scanner, i);
    answer += " " + std::to_string(CPartitionScanner::GetDiskSizeBytes(0));
    return answer;
  };
  platform::ReloadPathTables();
  const std::string asRoot = scan();
  EXPECT_EQ(asRoot, "1 0:1@2048+20480/12=4 0:5@24576+20480/131=8 DH " + std::to_string(8ull * 8225280));
  // udev read the same FAT serial number that keys the letter.
  const std::string uuid = platform::FindDisk(0)->partitions[0].uuid;
  ASSERT_FALSE(uuid.empty());
  keepline::testing::WriteWholeFile(Disk("run/udev/data/b8:1"), keepline::testing::ReadWholeFile(Disk("run/udev/data/b8:1")) + "E:ID_FS_UUID=" + uuid + "\n");
  // Everything readable by everyone but the devices, which are root's.
  keepline::testing::OpenToOthersButDevices(Root().Path(), Disk("dev"));
  const std::string answer = keepline::testing::AnswerAsNobody([&] {
    platform::ReloadPathTables();
    std::string answer = scan();
    CDiskDriveList list;
    std::vector<DiskRecord*> disks;
    list.Fill(disks, kFillDisksWithVolumes);
    for (const DiskRecord* d : disks) answer += " " + std::to_string(d->volumes.size());
    return answer;
  });
  EXPECT_EQ(answer, asRoot + " 1") << "the disk as root sees it, with its mounted volume H:";
}

TEST_F(PartitionScannerTest, TheImageSourcePageShowsTheScannedDisks) {
  MakeStandardDisks();
  CWhatToBackupImgPage page(BackupStepContext{});
  page.OnInitDialog();
  ASSERT_EQ(page.Columns().size(), 3u);
  const struct {
    const char* disk;
    int number;
    std::vector<std::string> volumes;
  } columns[] = {{"Disk 1", 0, {"SYSTEM  FAT", "DATA  FAT"}},
                 {"Disk 3", 2, {"THIRD  FAT"}},
                 {"Removable Drives", -1, {"STICK"}}};
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    const CDiskLayoutCtrl& c = *page.Columns()[i];
    ASSERT_EQ(c.Root().children.size(), 1u);
    const CDiskLayoutItem& disk = *c.Root().children[0];
    EXPECT_EQ(platform::ToUtf8(disk.text1.GetString()), columns[i].disk);
    EXPECT_EQ(c.diskNumber, columns[i].number);
    std::vector<std::string> volumes;
    for (const auto& v : disk.children) volumes.push_back(platform::ToUtf8(v->text2.GetString()));
    EXPECT_EQ(volumes, columns[i].volumes) << i;
  }
  EXPECT_TRUE(page.SelectVolumeByPath(u"E:"));
  std::vector<CLocationNode*> chosen;
  ASSERT_EQ(page.GetSelectedVolumes(chosen), 1);
}

TEST_F(PartitionScannerTest, ADiskThatCannotBeReadIsLeftOutAndTheDisksAfterItAreListed) {
  MakeStandardDisks();
  // Disk 0 stands for a device this process may not open.
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\nS=;disk=1;partition=1\n[disks]\n0=" +
                          Disk("unreadable.img") + "\n1=" + Disk("disk2.img") + "\n");
  CPartitionScanner scanner;
  int count = -1;
  ASSERT_EQ(scanner.Scan(&count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(scanner.GetPhysicalDrive(0), 1);
  ASSERT_EQ(scanner.GetLetterCount(0), 1);
  char16_t letter = 0;
  scanner.GetDriveLetters(0, &letter);
  EXPECT_EQ(letter, u'S');
}

TEST_F(PartitionScannerTest, DiskSummaryNamesTheDrivesByTheirLinuxFolders) {
  MakeStandardDisks();
  const std::string usb = Root().Under("media/ann/USB");
  const std::string data = Root().Under("mnt/data");
  std::filesystem::create_directories(usb);
  std::filesystem::create_directories(data);
  // D: stays raw only; E: and the stick are mounted on folders.
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\nD=;image=" + Disk("vol-d.img") + "\nE=" + data +
                          ";disk=0;partition=5\nR=" + usb + ";disk=1;partition=1;removable\n[disks]\n0=" +
                          Disk("disk0.img") + "\n1=" + Disk("disk1.img") + "\n");
  CDiskDriveList list;
  std::vector<DiskRecord*> disks;
  ASSERT_GE(list.Fill(disks, kFillDisksWithVolumes), 1);
  const std::string summary = platform::ToUtf8(disks[0]->info.GetString());
  // The raw volume by its image file and label, as every page shows a raw drive.
  EXPECT_NE(summary.find("2 volume(s): " + Disk("vol-d.img") + " (SYSTEM), " + data), std::string::npos) << summary;
  const DiskRecord* removable = list.AddRemovableDrives();
  ASSERT_NE(removable, nullptr);
  const std::string sticks = platform::ToUtf8(removable->info.GetString());
  EXPECT_NE(sticks.find("1 volume(s): " + usb), std::string::npos) << sticks;
  for (const std::string& text : {summary, sticks}) EXPECT_EQ(text.find(":\\"), std::string::npos) << text;
}

TEST_F(PartitionScannerTest, WithoutRemovableDrivesTheRecordIsEmptyWithItsText) {
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\n");
  CDiskDriveList list;
  std::vector<DiskRecord*> disks;
  EXPECT_EQ(list.Fill(disks, kFillDisksWithVolumes), 0);
  const DiskRecord* removable = list.AddRemovableDrives();
  ASSERT_NE(removable, nullptr);
  EXPECT_TRUE(removable->volumes.empty());
  EXPECT_EQ(platform::ToUtf8(removable->info.GetString()), "No removable drive");
}

TEST_F(PartitionScannerTest, HostileTablesEndCleanlyWithLogLinesNotOutput) {
  // Disk 0 (32768 sectors): a FAT16 entry, an extended partition whose
  // second boot record links back to the first, and an entry past the end.
  imagetest::MakeSparseFile(Disk("loop.img"), 32768ull * 512);
  imagetest::WriteAt(Disk("loop.img"), 0,
                     imagetest::TableSector({{0x06, 2048, 2048}, {0x05, 8192, 16384}, {0x83, 30000, 5000}}));
  imagetest::WriteAt(Disk("loop.img"), 8192ull * 512, imagetest::TableSector({{0x83, 2048, 1024}, {0x05, 4096, 4096}}));
  imagetest::WriteAt(Disk("loop.img"), 12288ull * 512, imagetest::TableSector({{0x83, 2048, 1024}, {0x05, 0, 4096}}));
  // Disk 1: 60 logical drives in one chain.
  constexpr std::uint32_t kStep = 64;
  imagetest::MakeSparseFile(Disk("many.img"), (2048ull + 61 * kStep) * 512);
  imagetest::WriteAt(Disk("many.img"), 0, imagetest::TableSector({{0x0F, 2048, 60 * kStep}}));
  for (std::uint32_t i = 0; i < 60; ++i) {
    std::vector<TableEntry> ebr = {{0x83, 8, kStep - 8}};
    if (i + 1 < 60) ebr.push_back({0x05, (i + 1) * kStep, kStep});
    imagetest::WriteAt(Disk("many.img"), (2048ull + i * kStep) * 512, imagetest::TableSector(ebr));
  }
  Root().WritePlatformIni("[drives]\nC=" + Root().OnC() + "\n[disks]\n0=" + Disk("loop.img") + "\n1=" +
                          Disk("many.img") + "\n");

  LogLines log;
  ::testing::internal::CaptureStdout();
  CPartitionScanner scanner;
  int count = -1;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(scanner.Scan(&count), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "a loop must end, not time out";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(count, 2);

  const auto loop = ScannedAsSfdisk(scanner, 0);
  const std::vector<imagetest::SfdiskPartition> expectedLoop = {{1, 2048, 2048, 0x06}, {5, 10240, 1024, 0x83},
                                                                {6, 14336, 1024, 0x83}};
  EXPECT_EQ(loop, expectedLoop) << "each boot record once, the entry past the end dropped";
  EXPECT_TRUE(log.Has("past the end")) << "the dropped entry is logged";

  const auto many = ScannedAsSfdisk(scanner, 1);
  EXPECT_EQ(scanner.Partitions().size(), static_cast<std::size_t>(kScanMaxPartitions));
  ASSERT_EQ(many.size(), static_cast<std::size_t>(kScanMaxPartitions) - loop.size());
  EXPECT_EQ(many.back().number, 4 + static_cast<int>(many.size()));
  EXPECT_TRUE(log.Has("more than 52")) << "the partitions left out are logged";
}

}  // namespace
}  // namespace vaultdesk::backup
