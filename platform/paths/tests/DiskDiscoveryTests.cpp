// The disks of the machine, found over a copy of sysfs and /dev made in a
// private machine root: every kind of block device the kernel names, a
// removable stick, an optical drive, and a disk image whose partitions
// libblkid reads.
#include "platform/paths/DiskDiscovery.h"
#include "platform/paths/MountDiscovery.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace platform;
namespace fs = std::filesystem;
using keepline::testing::WriteWholeFile;

namespace {

struct SysDisk {
  const char* name;
  std::uint64_t sectors;
  const char* removable;  // nullptr: no such file
  const char* model;      // device/model
  bool attachedLoop = false;
  const char* hidden = nullptr;
  const char* mmcName = nullptr;  // device/name of an MMC card
};

// What sysfs shows on a machine with one of everything. The listed ones in
// the order the table gives them.
const SysDisk kMachine[] = {
    {"loop10", 2048, "0", nullptr, true},
    {"sdaa", 4096, "0", "Disk 27"},
    {"sda", 32768, "0", "QEMU HARDDISK  "},
    {"sdb", 8192, "1", "Cruzer Blade"},  // the stick
    {"sdc", 0, "1", "Card Reader"},      // no medium
    {"sr0", 2097152, "1", "DVD-RAM"},    // optical: not a disk
    {"vda", 4096, "0", nullptr},
    {"xvda", 4096, "0", nullptr},
    {"nvme10n1", 4096, "0", "Ten"},
    {"nvme0n1", 4096, "0", "Samsung SSD 980"},
    {"nvme0c0n1", 4096, "0", "Samsung SSD 980", false, "1"},  // the multipath disk's hidden path
    {"mmcblk0", 4096, "0", nullptr, false, nullptr, "SD16G"},
    {"mmcblk0boot0", 1024, "0", nullptr},
    {"mmcblk0rpmb", 256, "0", nullptr},
    {"loop2", 2048, "0", nullptr, true},
    {"loop1", 0, "0", nullptr},     // unattached
    {"loop3", 2048, "0", nullptr},  // a size but no backing file: not attached
    {"ram0", 8192, "0", nullptr},
    {"zram0", 8192, "0", nullptr},
    {"dm-0", 8192, "0", nullptr},
    {"md0", 8192, "0", nullptr},
};
const char* const kListed[] = {"nvme0n1", "nvme10n1", "sda", "sdaa", "vda", "xvda", "mmcblk0",
                               "sdb", "loop2", "loop10"};

class DiskDiscoveryTest : public keepline::testing::MachineRootTest {
 protected:
  DiskDiscoveryTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const SysDisk& d : kMachine) AddSysDisk(d);
    MakeDiskImage(Dev("sda"));
    // sysfs lists the first partition only: the second has no device of its own.
    fs::create_directories(Sys("sda") + "/sda1");
    WriteWholeFile(Sys("sda") + "/sda1/partition", "1\n");
    ReloadPathTables();
  }

  std::string Sys(const std::string& name) { return Root().Under("sys/block/" + name); }
  std::string Dev(const std::string& name) { return Root().Under("dev/" + name); }

  void AddSysDisk(const SysDisk& d) {
    const std::string folder = Sys(d.name);
    fs::create_directories(folder + "/device");
    WriteWholeFile(folder + "/size", std::to_string(d.sectors) + "\n");
    if (d.removable) WriteWholeFile(folder + "/removable", std::string(d.removable) + "\n");
    if (d.model) WriteWholeFile(folder + "/device/model", std::string(d.model) + "\n");
    if (d.mmcName) WriteWholeFile(folder + "/device/name", std::string(d.mmcName) + "\n");
    if (d.hidden) WriteWholeFile(folder + "/hidden", std::string(d.hidden) + "\n");
    if (d.attachedLoop) {
      fs::create_directories(folder + "/loop");
      WriteWholeFile(folder + "/loop/backing_file", "/var/tmp/" + std::string(d.name) + ".img\n");
    }
    fs::create_directories(Root().Under("dev"));
    if (!fs::exists(Dev(d.name))) WriteWholeFile(Dev(d.name), "");
  }

  // 16 MiB: a master boot record with FAT at 2048 (4 MiB), NTFS at 10240
  // (2 MiB), and an extended partition at 16384 holding one logical drive
  // of nothing at 18432.
  static void PutEntry(std::string& sector, int slot, unsigned char type, std::uint32_t start, std::uint32_t count) {
    char* e = &sector[446 + 16 * slot];
    e[4] = static_cast<char>(type);
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &count, 4);
  }
  void MakeDiskImage(const std::string& image) {
    fs::resize_file(image, 0);
    fs::resize_file(image, 16ull << 20);
    auto run = [](const std::vector<std::string>& argv) {
      const auto r = keepline::testing::RunProgram(argv);
      ASSERT_EQ(r.exitCode, 0) << r.output;
    };
    run({"/usr/sbin/mkfs.fat", "-F", "12", "--offset", "2048", "-n", "STICK", image, "4096"});
    const std::string part = Root().Under("ntfs.part");
    fs::resize_file((std::ofstream(part), part), 2ull << 20);
    run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-L", "WIN", part});
    run({"/usr/bin/dd", "if=" + part, "of=" + image, "bs=512", "seek=10240", "conv=notrunc", "status=none"});
    fs::remove(part);
    std::string mbr(512, '\0');
    PutEntry(mbr, 0, 0x0c, 2048, 8192);
    PutEntry(mbr, 1, 0x07, 10240, 4096);
    PutEntry(mbr, 2, 0x05, 16384, 8192);
    mbr[510] = '\x55';
    mbr[511] = '\xaa';
    std::string ebr(512, '\0');
    PutEntry(ebr, 0, 0x83, 2048, 4096);
    ebr[510] = '\x55';
    ebr[511] = '\xaa';
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    out.write(mbr.data(), 512);
    out.seekp(16384 * 512);
    out.write(ebr.data(), 512);
  }
};

TEST_F(DiskDiscoveryTest, EveryKindOfWholeDiskIsListedInAStableOrderAndNothingElse) {
  const auto disks = DiskTable();
  std::vector<std::string> paths;
  for (const auto& d : disks) paths.push_back(d.path);
  std::vector<std::string> expected;
  for (const char* name : kListed) expected.push_back(Dev(name));
  EXPECT_EQ(paths, expected);
  for (std::size_t i = 0; i < disks.size(); ++i) {
    EXPECT_EQ(disks[i].number, static_cast<int>(i));
    EXPECT_TRUE(disks[i].discovered);
  }

  struct Facts {
    const char* name;
    std::uint64_t bytes;
    const char* model;
    bool removable;
  };
  const Facts facts[] = {{"sda", 32768ull * 512, "QEMU HARDDISK", false},
                         {"nvme0n1", 4096ull * 512, "Samsung SSD 980", false},
                         {"mmcblk0", 4096ull * 512, "SD16G", false},
                         {"vda", 4096ull * 512, "", false},
                         {"sdb", 8192ull * 512, "Cruzer Blade", true},
                         {"loop10", 2048ull * 512, "", false}};
  for (const Facts& f : facts) {
    SCOPED_TRACE(f.name);
    const auto it = std::find_if(disks.begin(), disks.end(), [&](const DiskEntry& d) { return d.path == Dev(f.name); });
    ASSERT_NE(it, disks.end());
    EXPECT_EQ(it->size, f.bytes);
    EXPECT_EQ(it->model, f.model);
    EXPECT_EQ(it->removable, f.removable);
  }
}

TEST_F(DiskDiscoveryTest, PartitionsAndTheirFileSystemsComeFromTheDisksTable) {
  const auto sda = FindDisk(2);
  ASSERT_TRUE(sda);
  ASSERT_EQ(sda->path, Dev("sda"));
  ASSERT_EQ(sda->partitions.size(), 3u) << "the extended container is left out";
  const auto& p = sda->partitions;
  EXPECT_EQ(p[0].number, 1);
  EXPECT_EQ(p[0].start, 2048u * 512);
  EXPECT_EQ(p[0].size, 8192u * 512);
  EXPECT_EQ(p[0].fileSystem, "vfat");
  EXPECT_EQ(p[0].device, Dev("sda1"));
  EXPECT_EQ(p[1].number, 2);
  EXPECT_EQ(p[1].fileSystem, "ntfs");
  EXPECT_EQ(p[1].device, "") << "sysfs lists no second partition";
  EXPECT_EQ(p[2].number, 5);
  EXPECT_EQ(p[2].start, (16384u + 2048u) * 512);
  EXPECT_EQ(p[2].fileSystem, "");
  // A device without a table, or one that cannot be read, has none.
  EXPECT_TRUE(FindDisk(0)->partitions.empty());
}

// A drive reached raw has no folder: its root is shown as the partition or
// file Linux names, with the file system's label, whether its disk was
// found on the machine or named by [disks]; only the stored form keeps the
// letter.
TEST_F(DiskDiscoveryTest, ARawDrivesRootIsShownAsItsPartitionsDeviceAndLabel) {
  const std::string image = Root().Under("img/copy.img");
  fs::create_directories(Root().Under("img"));
  fs::copy_file(Dev("sda"), image);
  const std::string whole = Root().Under("img/whole.img");
  fs::resize_file((std::ofstream(whole), whole), 1u << 20);
  ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", "12", "-n", "WHOLE", whole}).exitCode, 0);
  Root().WritePlatformIni("[drives]\nC=/\nP=;disk=2;partition=1\nQ=;disk=2;partition=2\nR=;disk=2;partition=5\n"
                          "S=;disk=9;partition=1\nT=;disk=9;partition=2\nU=;disk=9;partition=5\n"
                          "V=;image=" + whole + "\nW=;device=" + Dev("sdb") + "\nX=;disk=2;partition=7\n"
                          "[disks]\n9=" + image + "\n");
  ReloadPathTables();
  ASSERT_EQ(FindDisk(2)->path, Dev("sda"));
  const struct {
    const char16_t* stored;
    std::string shown;
  } cases[] = {
      // A found disk's partitions: the device sysfs names, the label libblkid reads.
      {u"P:", Dev("sda1") + " (STICK)"},
      {u"P:\\", Dev("sda1") + " (STICK)"},
      {u"p:\\", Dev("sda1") + " (STICK)"},
      {u"Q:", "WIN"},
      {u"R:\\", "partition 5 of " + Dev("sda")},
      // A disk image of [disks]: its partitions have no device, only their labels.
      {u"S:\\", "STICK"},
      {u"T:", "WIN"},
      {u"U:", "partition 5 of " + image},
      // A whole image or device: the file, with the label where it has one.
      {u"V:\\", whole + " (WHOLE)"},
      {u"W:", Dev("sdb")},
      // Nothing lies below a raw drive's root, and a partition that is not
      // there is named by its number.
      {u"P:\\x", "P:\\x"},
      {u"X:", "partition 7 of " + Dev("sda")},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(ShownPath(c.stored).str()), c.shown) << ToUtf8(c.stored);
  const auto sda = FindDisk(2);
  EXPECT_EQ(sda->partitions[0].label, "STICK");
  EXPECT_EQ(sda->partitions[1].label, "WIN");
  EXPECT_EQ(sda->partitions[2].label, "");
}

TEST_F(DiskDiscoveryTest, DisksEntriesKeepTheirNumbersAndTheMachinesDisksTakeTheFreeOnes) {
  Root().WritePlatformIni("[disks]\n1=img/one.img\n3=" + Dev("sda") + "\n");
  const auto disks = DiskTable();
  ASSERT_EQ(disks.size(), std::size(kListed) + 1) << "sda is named by an entry and not listed twice";
  EXPECT_EQ(disks[1].path, Root().Under("img/one.img"));
  EXPECT_FALSE(disks[1].discovered);
  EXPECT_EQ(disks[3].path, Dev("sda"));
  EXPECT_FALSE(disks[3].discovered) << "the entry wins";
  EXPECT_EQ(disks[0].path, Dev("nvme0n1"));
  EXPECT_EQ(disks[2].path, Dev("nvme10n1"));
  EXPECT_EQ(disks[4].path, Dev("sdaa"));
  for (std::size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(disks[i].number, static_cast<int>(i));
}

TEST_F(DiskDiscoveryTest, TheMachineIsReadOncePerProcessAndAgainOnReload) {
  const std::size_t before = DiskTable().size();
  AddSysDisk({"sdd", 4096, "0", "Late"});
  EXPECT_EQ(DiskTable().size(), before);
  ReloadPathTables();
  ASSERT_EQ(DiskTable().size(), before + 1);
  EXPECT_EQ(FindDisk(3)->path, Dev("sdaa")) << "a disk keeps its number when one before it comes";
  EXPECT_EQ(FindDisk(10)->path, Dev("sdd")) << "a new disk takes the lowest free number";
  fs::remove_all(Root().Under("sys"));
  ReloadPathTables();
  EXPECT_TRUE(DiskTable().empty()) << "a root without sysfs sees no disk";
}

// A job's disk keeps its number on its device while disks before it come
// and go and the tables are reloaded, and no other disk takes that number;
// the hold ended, the disks keep the numbers they had.
TEST_F(DiskDiscoveryTest, AHeldDiskKeepsItsNumberWhileDisksBeforeItComeAndGo) {
  ASSERT_EQ(FindDisk(3)->path, Dev("sdaa"));
  auto numbersAreOnePerDisk = [] {
    std::set<int> numbers;
    std::set<std::string> paths;
    for (const auto& d : DiskTable()) EXPECT_TRUE(numbers.insert(d.number).second && paths.insert(d.path).second);
  };
  {
    const DiskHold hold(3);
    EXPECT_EQ(hold.path(), Dev("sdaa"));
    AddSysDisk({"sdd", 4096, "0", "Late"});  // comes before sdaa
    ReloadPathTables();
    EXPECT_EQ(FindDisk(3)->path, Dev("sdaa"));
    EXPECT_TRUE(FindDisk(3)->discovered) << "the held disk is still the one found on the machine";
    numbersAreOnePerDisk();
    fs::remove_all(Sys("nvme10n1"));
    fs::remove_all(Sys("sdd"));
    ReloadPathTables();
    EXPECT_EQ(FindDisk(3)->path, Dev("sdaa"));
    numbersAreOnePerDisk();
    Root().WritePlatformIni("[disks]\n3=img/other.img\n");
    EXPECT_EQ(FindDisk(3)->path, Dev("sdaa")) << "an entry under a held number gives way";
    numbersAreOnePerDisk();
    // Gone from the machine: still that device, whose opening fails.
    fs::remove_all(Sys("sdaa"));
    ReloadPathTables();
    EXPECT_EQ(FindDisk(3)->path, Dev("sdaa"));
    EXPECT_FALSE(FindDisk(3)->discovered);
    numbersAreOnePerDisk();
    EXPECT_EQ(DiskHold(40).path(), "") << "no disk 40 to hold";
  }
  ReloadPathTables();
  EXPECT_EQ(FindDisk(3)->path, Root().Under("img/other.img"));
  EXPECT_EQ(FindDisk(4)->path, Dev("vda")) << "vda keeps the number it had";
  EXPECT_FALSE(FindDisk(1)) << "the number of the gone nvme10n1 stays free for it";
}

// Disks come and go in seeded orders (KEEPLINE_SEED replays one): a
// present disk's number never moves, a disk that comes back takes its own
// number again while the numbers are not all needed, no number names two
// disks, and every present disk is listed under a number the engine's
// walks reach. The numbers are the same in a process that starts afresh
// and in one that may not write the state.
TEST_F(DiskDiscoveryTest, ADiskKeepsItsNumberWhileOthersComeAndGoAndNoDiskIsHidden) {
  for (const SysDisk& d : kMachine) fs::remove_all(Sys(d.name));
  struct Pool {
    const char* what;
    int disks;  // candidates; at most kKeptDiskNumbers of them never reuse a number
  };
  const char* replay = std::getenv("KEEPLINE_SEED");
  const unsigned seed0 = replay ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10)) : 1;
  for (const Pool pool : {Pool{"twelve disks", kKeptDiskNumbers}, Pool{"more disks than kept numbers", 20}}) {
    for (unsigned seed = seed0; seed < seed0 + 6; ++seed) {
      SCOPED_TRACE(std::string(pool.what) + ", seed " + std::to_string(seed));
      for (int i = 0; i < 20; ++i) fs::remove_all(Sys("loop" + std::to_string(i)));
      for (int i = 0; i < 20; ++i) fs::remove_all(Sys("sd" + std::string(1, static_cast<char>('a' + i))));
      fs::remove(DiskNumberStatePath());
      std::mt19937 rng(seed);
      // Even candidates are loop devices (a backing file each), odd ones SATA disks.
      auto name = [](int i) {
        return i % 2 ? "sd" + std::string(1, static_cast<char>('a' + i / 2)) : "loop" + std::to_string(i / 2);
      };
      std::map<int, int> present;  // candidate -> its number
      std::map<int, int> ever;     // candidate -> the number it had last
      for (int step = 0; step < 60; ++step) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(pool.disks));
        if (present.count(i)) {
          fs::remove_all(Sys(name(i)));
          present.erase(i);
        } else if (present.size() < 9) {
          AddSysDisk({name(i).c_str(), 2048, "0", nullptr, i % 2 == 0});
          present[i] = -1;
        }
        ReloadPathTables();
        const auto disks = DiskTable();
        std::set<int> numbers;
        for (const auto& d : disks) EXPECT_TRUE(numbers.insert(d.number).second) << "two disks under " << d.number;
        ASSERT_EQ(disks.size(), present.size()) << "step " << step;
        for (auto& entry : present) {
          const int candidate = entry.first;
          int& number = entry.second;
          const auto it = std::find_if(disks.begin(), disks.end(),
                                       [&](const DiskEntry& d) { return d.path == Dev(name(candidate)); });
          ASSERT_NE(it, disks.end()) << name(candidate) << " is hidden at step " << step;
          EXPECT_LT(it->number, kKeptDiskNumbers) << name(candidate) << " out of the walks' reach";
          if (number >= 0) {
            EXPECT_EQ(it->number, number) << name(candidate) << " moved at step " << step;
          } else if (pool.disks <= kKeptDiskNumbers && ever.count(candidate)) {
            EXPECT_EQ(it->number, ever[candidate]) << name(candidate) << " came back under another number";
          }
          number = it->number;
          ever[candidate] = number;
        }
      }
      // Another process, and one that may not write the state, answer the same.
      std::string expected;
      for (const auto& d : DiskTable()) expected += std::to_string(d.number) + "=" + d.path + "\n";
      const auto numbersNow = [] {
        ReloadPathTables();
        std::string out;
        for (const auto& d : DiskTable()) out += std::to_string(d.number) + "=" + d.path + "\n";
        return out;
      };
      EXPECT_EQ(keepline::testing::AnswerInChild(numbersNow), expected);
      if (keepline::testing::RunningAsRoot()) {
        keepline::testing::OpenToOthersButDevices(Root().Path(), Root().Under("dev"));
        EXPECT_EQ(keepline::testing::AnswerAsNobody(numbersNow), expected);
      }
    }
  }
}

// What a disk is known by: udev's strongest name, else its by-path link,
// else its kernel name; a loop device by its backing file and offset.
TEST_F(DiskDiscoveryTest, ADiskIsKnownByTheStrongestNameUdevOrTheKernelGives) {
  struct Case {
    const char* name;
    const char* udev;  // udev's lines for its device, nullptr for none
    const char* byPath;
    const char* identity;
  };
  const Case cases[] = {
      {"sdd", "E:ID_WWN=0x5000c500a1b2c3d4\nE:ID_SERIAL=ST1000_Z1\nE:ID_PATH=pci-0000:00:1f.2-ata-1\n", nullptr,
       "wwn:0x5000c500a1b2c3d4"},
      {"sde", "E:ID_SERIAL=SanDisk_Cruzer_4C53\nE:ID_PATH=pci-0000:00:14.0-usb-0:2:1.0-scsi-0:0:0:0\n", nullptr,
       "serial:SanDisk_Cruzer_4C53"},
      {"vdb", "E:ID_PATH=pci-0000:00:05.0\n", nullptr, "path:pci-0000:00:05.0"},
      {"vdc", nullptr, "virtio-pci-0000:00:06.0", "by-path:virtio-pci-0000:00:06.0"},
      {"vdd", nullptr, nullptr, "name:vdd"},
  };
  int minor = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddSysDisk({c.name, 4096, "0", nullptr});
    const std::string dev = "252:" + std::to_string(++minor);
    WriteWholeFile(Sys(c.name) + "/dev", dev + "\n");
    if (c.udev) {
      fs::create_directories(Root().Under("run/udev/data"));
      WriteWholeFile(Root().Under("run/udev/data/b" + dev), c.udev);
    }
    if (c.byPath) {
      fs::create_directories(Root().Under("dev/disk/by-path"));
      fs::create_symlink("../../" + std::string(c.name), Root().Under("dev/disk/by-path/" + std::string(c.byPath)));
    }
    EXPECT_EQ(DiskIdentity(KernelViewOfRoot(Root().Path()), c.name), c.identity);
  }
  WriteWholeFile(Sys("loop2") + "/loop/offset", "1048576\n");
  EXPECT_EQ(DiskIdentity(KernelViewOfRoot(Root().Path()), "loop2"), "loop:/var/tmp/loop2.img@1048576");
}

TEST(DiskNumberRecordsTest, TheStateFileReadsBackWhatWasWrittenAndSkipsWhatDoesNotParse) {
  const std::vector<DiskNumberRecord> records = {
      {0, "serial:WDC_WD10 1234"}, {3, "loop:/var/tmp/a b\\c\t.img@0"}, {11, "path:pci-0000:00:1f.2-ata-1"}};
  const auto back = ParseDiskNumberRecords(FormatDiskNumberRecords(records));
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(back[i].number, records[i].number);
    EXPECT_EQ(back[i].identity, records[i].identity);
  }
  const auto odd = ParseDiskNumberRecords("x\tname:sda\n2\n\t3\n4\t\n5\tname:sdb\n5\tname:sdc\n6\tname:sdb\n");
  ASSERT_EQ(odd.size(), 1u) << "a number or an identity given twice is kept once";
  EXPECT_EQ(odd[0].number, 5);
}

TEST(DiskDiscoveryViewTest, TheMachineRootChoosesWhereTheKernelIsRead) {
  EXPECT_EQ(KernelViewOfRoot("/").sys, "/sys");
  EXPECT_EQ(KernelViewOfRoot("/").dev, "/dev");
  EXPECT_EQ(KernelViewOfRoot("/tmp/r").sys, "/tmp/r/sys");
  EXPECT_EQ(KernelViewOfRoot("/tmp/r").dev, "/tmp/r/dev");
}

}  // namespace

namespace {

// The partitions of the fixture's sda as drive letters: unmounted, then
// mounted, then pinned, over one state file.
class DiskVolumeTest : public DiskDiscoveryTest {
 protected:
  // sda1 mounted at `point` (its device node holds the partition's bytes,
  // where its UUID is read).
  void MountSda1(const std::string& point) {
    std::ifstream disk(Dev("sda"), std::ios::binary);
    std::string bytes(8192u * 512, '\0');
    disk.seekg(2048 * 512);
    disk.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    WriteWholeFile(Dev("sda1"), bytes);
    fs::create_directories(Root().Under("sys/dev/block"));
    fs::remove(Root().Under("sys/dev/block/8:1"));
    fs::create_symlink("../../block/sda/sda1", Root().Under("sys/dev/block/8:1"));
    fs::create_directories(Root().Under("proc/self"));
    fs::create_directories(Root().Under(point.substr(1)));
    WriteWholeFile(Root().Under("proc/self/mountinfo"),
                   "20 1 0:20 / /proc rw - proc proc rw\n"
                   "30 1 8:1 / " + point + " rw,relatime shared:1 - vfat /dev/sda1 rw\n");
    ReloadPathTables();
  }
  static std::vector<DriveEntry> Letters() {
    std::vector<DriveEntry> out;
    for (const DriveEntry& d : DriveTable())
      if (d.letter != u'C') out.push_back(d);
    return out;
  }
  static std::string Describe(const std::vector<DriveEntry>& drives) {
    std::string s;
    for (const DriveEntry& d : drives)
      s += std::string(1, static_cast<char>(d.letter)) + "=" + d.folder + ";disk=" + std::to_string(d.disk) +
           ";partition=" + std::to_string(d.partition) + ";device=" + d.device + " ";
    return s;
  }
};

TEST_F(DiskVolumeTest, PartitionsThatAreNotMountedAreWindowsThatKeepTheirLettersByUuid) {
  const auto sda = FindDisk(2);
  ASSERT_TRUE(sda && sda->partitions.size() == 3u);
  EXPECT_FALSE(sda->partitions[0].uuid.empty()) << "the FAT serial number";
  EXPECT_FALSE(sda->partitions[1].uuid.empty()) << "the NTFS serial number";

  // Nothing mounted: FAT and NTFS are windows onto their partitions, and so
  // is the logical drive that holds no file system, a place to restore to.
  auto drives = Letters();
  ASSERT_EQ(drives.size(), 3u) << Describe(drives);
  EXPECT_EQ(drives[0].letter, u'D');
  EXPECT_EQ(std::pair(drives[0].disk, drives[0].partition), std::pair(2, 1));
  EXPECT_EQ(drives[0].folder, "");
  EXPECT_EQ(drives[1].letter, u'E');
  EXPECT_EQ(std::pair(drives[1].disk, drives[1].partition), std::pair(2, 2));
  EXPECT_EQ(std::tuple(drives[2].letter, drives[2].disk, drives[2].partition), std::tuple(u'F', 2, 5));
  const std::string state = keepline::testing::ReadWholeFile(DriveLetterStatePath());
  EXPECT_NE(state.find("D\t" + sda->partitions[0].uuid + "\t"), std::string::npos) << state;
  EXPECT_NE(state.find("E\t" + sda->partitions[1].uuid + "\t"), std::string::npos) << state;

  // A new disk before sda in the kernel's order leaves it number 2; when
  // sda's number moves all the same (its state removed), the windows
  // follow, under the same letters.
  AddSysDisk({"nvme5n1", 4096, "0", "Five"});
  ReloadPathTables();
  drives = Letters();
  ASSERT_EQ(drives.size(), 3u) << Describe(drives);
  EXPECT_EQ(std::tuple(drives[0].letter, drives[0].disk, drives[0].partition), std::tuple(u'D', 2, 1));
  fs::remove(DiskNumberStatePath());
  ReloadPathTables();
  drives = Letters();
  ASSERT_EQ(drives.size(), 3u) << Describe(drives);
  EXPECT_EQ(std::tuple(drives[0].letter, drives[0].disk, drives[0].partition), std::tuple(u'D', 3, 1));
  EXPECT_EQ(std::tuple(drives[1].letter, drives[1].disk, drives[1].partition), std::tuple(u'E', 3, 2));
  EXPECT_EQ(std::tuple(drives[2].letter, drives[2].disk, drives[2].partition), std::tuple(u'F', 3, 5));

  // Mounted, the FAT volume is the same volume: its letter, now with its
  // mount point, and no window beside it.
  MountSda1("/media/stick");
  drives = Letters();
  ASSERT_EQ(drives.size(), 3u) << Describe(drives);
  EXPECT_EQ(drives[0].letter, u'D');
  EXPECT_EQ(drives[0].folder, Root().Under("media/stick"));
  EXPECT_EQ(drives[0].device, Dev("sda1"));
  EXPECT_EQ(drives[0].disk, -1);
  EXPECT_EQ(std::tuple(drives[1].letter, drives[1].disk, drives[1].partition), std::tuple(u'E', 3, 2));
}

TEST_F(DiskVolumeTest, APinnedWindowOrDeviceIsThatPartitionMountedOrNot) {
  // Pinned while not mounted: no second letter.
  Root().WritePlatformIni("[drives]\nR=;disk=2;partition=1\nS=;device=" + Dev("sda2") + "\n");
  fs::create_directories(Sys("sda") + "/sda2");
  WriteWholeFile(Sys("sda") + "/sda2/partition", "2\n");
  ReloadPathTables();
  // The logical drive with no file system is the one found beside them.
  auto drives = Letters();
  ASSERT_EQ(drives.size(), 3u) << Describe(drives);
  EXPECT_EQ(std::tuple(drives[0].letter, drives[0].disk, drives[0].partition), std::tuple(u'D', 2, 5));
  EXPECT_EQ(drives[1].letter, u'R');
  EXPECT_EQ(drives[2].letter, u'S');

  // Pinned and mounted: the window is that volume, with its folder.
  MountSda1("/mnt/fat");
  drives = Letters();
  ASSERT_EQ(drives.size(), 3u) << Describe(drives);
  EXPECT_EQ(drives[1].letter, u'R');
  EXPECT_EQ(std::pair(drives[1].disk, drives[1].partition), std::pair(2, 1));
  EXPECT_EQ(drives[1].folder, Root().Under("mnt/fat"));
  EXPECT_EQ(ToLinuxPath(u"R:\\a.txt").value_or(""), Root().Under("mnt/fat/a.txt"));
}

// A partition with no file system is a window only for a process that may
// read its disk: to an ordinary user, who reads sysfs alone, an ext2 volume
// without udev's type looks empty too, and a letter given there would be
// one the services do not give.
TEST_F(DiskVolumeTest, APartitionAUserCannotReadIsNoUnformattedWindowOfThatUser) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to become another user";
  const auto r = keepline::testing::RunProgram(
      {"/usr/sbin/mkfs.ext2", "-q", "-F", "-E", "offset=" + std::to_string(18432u * 512), Dev("sda"), "2048"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string sda5 = Sys("sda") + "/sda5";
  fs::create_directories(sda5);
  WriteWholeFile(sda5 + "/partition", "5\n");
  WriteWholeFile(sda5 + "/start", "18432\n");
  WriteWholeFile(sda5 + "/size", "4096\n");
  ReloadPathTables();
  const auto asRoot = Letters();
  ASSERT_EQ(asRoot.size(), 2u) << "the ext2 logical drive is no window: " << Describe(asRoot);

  // Everything readable by everyone but the devices, which are root's.
  keepline::testing::OpenToOthersButDevices(Root().Path(), Root().Under("dev"));
  const std::string answer = keepline::testing::AnswerAsNobody([&] {
    ReloadPathTables();
    const auto disk = FindDisk(2);
    const bool seen = disk && std::any_of(disk->partitions.begin(), disk->partitions.end(),
                                          [](const DiskPartitionEntry& p) { return p.number == 5 && p.fileSystem.empty(); });
    std::string answer = seen ? "" : "the user does not see the logical drive, typeless ";
    for (const DriveEntry& d : Letters())
      if (d.disk == 2 && d.partition == 5) answer += "a window onto the ext2 drive: " + Describe({d});
    return answer;
  });
  EXPECT_EQ(answer, "");
}

}  // namespace
