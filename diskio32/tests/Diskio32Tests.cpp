// libDiskio32.so over volume images made by Debian's tools (mkfs.fat -F 16
// with its size only in the 16-bit field, mkfs.fat -F 32, mkntfs) and over
// a loop device: what the volume says of itself, reads at odd places
// compared with dd, the cache, the seek rules, writes that fsck.fat, mdir
// and ntfscat see, faults injected at the file layer, and crafted boot
// sectors. The class is linked into this program so that its transfers go
// through the test's Env; the library itself is loaded by path to check
// what it exports.
#include "diskio32/Diskio32.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>

#include <gtest/gtest.h>

using disktest::CountingEnv;
using disktest::ReadRange;


namespace {

struct Volume {
  const char* label;
  unsigned drive;     // 5 = E:
  DWORD fileSystem;   // 1 FAT16, 2 FAT32, 3 NTFS
  std::uint64_t sectors;
};

const Volume kVolumes[] = {
    {"fat16", 5, 1, 32768},   // 16 MiB: the count is only in the 16-bit field
    {"fat32", 6, 2, 81920},   // 40 MiB
    {"ntfs", 7, 3, 16384},    // 8 MiB
};

class Diskio32Test : public keepline::testing::MachineRootTest {
 protected:
  std::string Image(const Volume& v) { return Root().Under(std::string(v.label) + ".img"); }

  // Makes the three images and maps E:, F: and G: to them.
  void MakeVolumes() {
    for (const Volume& v : kVolumes) {
      const std::string image = Image(v);
      disktest::MakeSparseFile(image, v.sectors * 512);
      if (v.fileSystem == 3) disktest::MakeNtfs(Root().Path(), image, 0, v.sectors);
      else disktest::MakeFat(image, 0, v.sectors, v.fileSystem == 1 ? 16 : 32, "", {"-h", "0"});
    }
    Root().WritePlatformIni("[drives]\nC=c\nE=;image=" + Image(kVolumes[0]) + "\nF=;image=" + Image(kVolumes[1]) +
                            "\nG=;image=" + Image(kVolumes[2]) + "\n");
  }

  static std::uint64_t Digits(const std::string& text) {
    std::string d;
    for (char c : text) {
      if (c >= '0' && c <= '9') d += c;
    }
    return d.empty() ? 0 : std::stoull(d);
  }

  // Free bytes as the volume's own tools count them.
  std::uint64_t ToolFreeBytes(const Volume& v) {
    if (v.fileSystem == 3) {
      const std::string info = disktest::Run({"/usr/bin/ntfsinfo", "-m", Image(v)});
      std::smatch cluster, free;
      EXPECT_TRUE(std::regex_search(info, cluster, std::regex("Cluster Size: ([0-9]+)")));
      EXPECT_TRUE(std::regex_search(info, free, std::regex("Free Clusters: ([0-9]+)")));
      return std::stoull(cluster[1]) * std::stoull(free[1]);
    }
    const std::string listing = disktest::Run({"/usr/bin/mdir", "-i", Image(v), "::/"});
    const std::size_t end = listing.find("bytes free");
    const std::size_t start = listing.rfind('\n', end);
    return Digits(listing.substr(start + 1, end - start - 1));
  }
};

TEST_F(Diskio32Test, TheLibraryExportsTheClassAndItsTwoCNamesOnly) {
  void* library = dlopen(DISKIO32_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto fn = reinterpret_cast<int (*)()>(dlsym(library, "fnDiskio32"));
  auto n = static_cast<int*>(dlsym(library, "nDiskio32"));
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(fn(), 42);
  EXPECT_EQ(*n, 0);
  for (const char* member : {"_ZN9CDiskio32C1Ej", "_ZN9CDiskio32C1ERKS_", "_ZN9CDiskio32aSERKS_", "_ZN9CDiskio326ReadNTEPvmPm",
                             "_ZN9CDiskio326SeekNTEli", "_ZTV9CDiskio32"})
    EXPECT_NE(dlsym(library, member), nullptr) << member;
  // The engine's routines inside stay its own.
  EXPECT_EQ(dlsym(library, "_ZN7imgcore13CVolumeAccessC1Ev"), nullptr);
  dlclose(library);
}

TEST_F(Diskio32Test, EachVolumeIsMeasuredAsItsToolsSeeIt) {
  MakeVolumes();
  for (const Volume& v : kVolumes) {
    CDiskio32 disk(v.drive);
    ASSERT_EQ(disk.m_open, 1u) << v.label;
    EXPECT_EQ(disk.m_fileSystem, v.fileSystem) << v.label;
    EXPECT_EQ(disk.m_win9x, 0u);
    EXPECT_EQ(disk.Is9XOSVersion(), 0);
    const std::string boot = ReadRange(Image(v), 0, 512);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk.m_bootParameters), 73), boot.substr(11, 73)) << v.label;
    // NTFS keeps the count of all sectors but the backup boot sector.
    const std::uint64_t expected = v.fileSystem == 3 ? v.sectors - 1 : v.sectors;
    EXPECT_EQ(disk.m_totalSectors, expected) << v.label;
    EXPECT_EQ(disk.m_volumeSize, expected * 512) << v.label;
    EXPECT_EQ(disk.m_partitionStart, 0u);
    EXPECT_EQ(disk.m_freeBytes, ToolFreeBytes(v)) << v.label;
    EXPECT_LT(disk.m_freeBytes, disk.m_volumeSize) << v.label;
    _DISK_GEOMETRY geometry{};
    ASSERT_EQ(disk.GetGeometry(&geometry), 1);
    EXPECT_EQ(geometry.TracksPerCylinder, 255u);
    EXPECT_EQ(geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(geometry.BytesPerSector, 512u);
    EXPECT_EQ(geometry.Cylinders, static_cast<LONGLONG>(v.sectors * 512 / (255 * 63 * 512)));
    _PARTITION_INFORMATION_EX ex{};
    ASSERT_EQ(disk.GetPartitionInfoEx(&ex), 1);
    EXPECT_EQ(ex.StartingOffset, 0);
  }
  // The Windows 9x calls answer their failure values and touch nothing.
  CDiskio32 disk(5);
  _DEVIOCTL_REGISTERS registers{};
  _DISKIO io{};
  _MID mid{};
  EXPECT_EQ(disk.DoIOCTL(&registers), 0);
  EXPECT_EQ(disk.LockVolume(5, 1), 0);
  EXPECT_EQ(disk.GetCurrentLockState(5), -1);
  EXPECT_EQ(disk.NewReadSector(&io, 5), 0);
  EXPECT_EQ(disk.GetMediaID(&mid, 5), 0);
  unsigned long read = 77;
  char buffer[16];
  EXPECT_EQ(disk.ReadW(buffer, sizeof buffer, &read), 1ul);
  EXPECT_EQ(read, 0ul);
  EXPECT_EQ(disk.WriteDataW(buffer, sizeof buffer), 0xFFFFFFFFul);
  // A drive with no raw volume is not open.
  EXPECT_EQ(CDiskio32(3).m_open, 0u);
  EXPECT_EQ(CDiskio32(30).m_open, 0u);
}

TEST_F(Diskio32Test, OddReadsMatchDdAndTheSecondComesFromTheBuffer) {
  MakeVolumes();
  const std::string image = Image(kVolumes[1]);
  CountingEnv counter(image);
  platform::ScopedEnv scope(counter);
  CDiskio32 disk(6);
  ASSERT_EQ(disk.m_open, 1u);
  disk.Initial(64 * 1024);
  ASSERT_EQ(disk.SeekNT(510, 0), 1);
  counter.Reset();
  char got[100];
  unsigned long read = 0;
  ASSERT_EQ(disk.ReadNT(got, 100, &read), 0ul);
  EXPECT_EQ(read, 100ul);
  EXPECT_EQ(disk.m_position, 610u);
  EXPECT_EQ(counter.reads(), 1);
  const std::string out = Root().Under("read.bin");
  keepline::testing::WriteWholeFile(out, std::string(got, 100));
  const std::string dd = Root().Under("dd.bin");
  disktest::Run({"/usr/bin/dd", "if=" + image, "of=" + dd, "bs=1", "skip=510", "count=100", "status=none"});
  EXPECT_EQ(keepline::testing::RunProgram({"/usr/bin/cmp", out, dd}).exitCode, 0);
  // Inside what was read ahead: no device read.
  ASSERT_EQ(disk.ReadNT(got, 100, &read), 0ul);
  EXPECT_EQ(std::string(got, 100), ReadRange(image, 610, 100));
  EXPECT_EQ(counter.reads(), 1);
  // Larger than the buffer, at an odd place: split, never past the buffer.
  std::string big(200000, '\0');
  ASSERT_EQ(disk.SeekNT(333, 0), 1);
  ASSERT_EQ(disk.ReadNT(big.data(), big.size(), &read), 0ul);
  EXPECT_EQ(read, big.size());
  EXPECT_EQ(big, ReadRange(image, 333, big.size()));
  // In the buffer itself: only what fits.
  BYTE* inBuffer = nullptr;
  ASSERT_EQ(disk.SeekNT(700, 0), 1);
  ASSERT_EQ(disk.ReadNT(nullptr, 1000, &read, &inBuffer), 0ul);
  ASSERT_NE(inBuffer, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inBuffer), 1000), ReadRange(image, 700, 1000));
  EXPECT_EQ(disk.m_position, 1700u);
  EXPECT_EQ(disk.ReadNT(nullptr, 64 * 1024, &read, &inBuffer), 10ul);
  EXPECT_EQ(disk.m_position, 1700u);
}

TEST_F(Diskio32Test, SeeksFollowTheRulesAndNeverWrap) {
  MakeVolumes();
  CDiskio32 disk(5);
  ASSERT_EQ(disk.m_open, 1u);
  disk.Initial(4096);
  const LONGLONG size = static_cast<LONGLONG>(disk.m_volumeSize);
  struct Case {
    LONGLONG from;
    LONGLONG offset;
    int origin;
    int result;
    LONGLONG position;  // afterwards
  } cases[] = {
      {0, 1000, 0, 1, 1000},
      {0, size, 0, 1, size},
      {0, size + 1, 0, 0, 0},
      {0, -1, 0, 0, 0},
      {1000, 24, 1, 1, 1024},
      {1000, -1000, 1, 1, 0},
      {1000, -1001, 1, 0, 1000},
      {1000, INT64_MAX, 1, 0, 1000},
      {1000, INT64_MIN, 1, 0, 1000},
      {1000, 0, 2, 1, size},
      {1000, -size, 2, 1, 0},
      {1000, -size - 1, 2, 0, 1000},
      {1000, 1, 2, 0, 1000},
      {1000, 0, 3, 0, 1000},
      {1000, 0, -1, 0, 1000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(disk.SeekNT(c.from, 0), 1);
    EXPECT_EQ(disk.SeekNT(c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
    EXPECT_EQ(disk.m_position, static_cast<ULONGLONG>(c.position)) << c.offset << " from " << c.origin;
    EXPECT_EQ(disk.m_currentSector, static_cast<ULONGLONG>(c.position) / 512);
  }
  // At the end a read gives nothing, and succeeds.
  ASSERT_EQ(disk.SeekNT(0, 2), 1);
  char b[10];
  unsigned long read = 5;
  EXPECT_EQ(disk.ReadNT(b, sizeof b, &read), 0ul);
  EXPECT_EQ(read, 0ul);
  EXPECT_EQ(disk.WriteNT(b, sizeof b), 0ul);
  // A read over the end is cut to it.
  ASSERT_EQ(disk.SeekNT(-4, 2), 1);
  EXPECT_EQ(disk.ReadNT(b, sizeof b, &read), 0ul);
  EXPECT_EQ(read, 4ul);
}

TEST_F(Diskio32Test, WritesAreSeenByTheVolumesTools) {
  MakeVolumes();
  // The volume serial number, at an odd place of the boot sector.
  for (const Volume& v : {kVolumes[0], kVolumes[1]}) {
    CDiskio32 disk(v.drive);
    ASSERT_EQ(disk.m_open, 1u);
    disk.Initial(4096);
    ASSERT_EQ(disk.SeekNT(v.fileSystem == 1 ? 39 : 67, 0), 1);
    const BYTE serial[4] = {0x01, 0xEF, 0xCD, 0xAB};
    ASSERT_EQ(disk.WriteNT(serial, 4), 4ul) << v.label;
    EXPECT_EQ(disk.m_position, v.fileSystem == 1 ? 43u : 71u);
    EXPECT_NE(disktest::Run({"/usr/bin/mdir", "-i", Image(v), "::/"}).find("Volume Serial Number is ABCD-EF01"), std::string::npos)
        << v.label;
    EXPECT_EQ(keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", Image(v)}).exitCode, 0) << v.label;
  }
  // A file's data cluster of the NTFS volume, rewritten whole and in part.
  const std::string data = Root().Under("file.bin");
  disktest::MakeSparseFile(data, 8192);
  disktest::WriteRange(data, 0, std::string(8192, 'a'));
  disktest::Run({"/usr/sbin/ntfscp", "-f", Image(kVolumes[2]), data, "/file.bin"});
  const std::string info = disktest::Run({"/usr/bin/ntfsinfo", "-v", "-F", "/file.bin", Image(kVolumes[2])});
  std::smatch run;
  ASSERT_TRUE(std::regex_search(info, run, std::regex("Runlist:[^\\n]*\\n\\s*0x0\\s+0x([0-9a-f]+)")));
  const LONGLONG at = std::stoll(run[1], nullptr, 16) * 4096;
  {
    CDiskio32 disk(7);
    ASSERT_EQ(disk.m_open, 1u);
    disk.Initial(4096);
    const std::string whole(8192, 'b');
    ASSERT_EQ(disk.SeekNT(at, 0), 1);
    ASSERT_EQ(disk.WriteNT(whole.data(), 8192), 8192ul);
    ASSERT_EQ(disk.SeekNT(at + 100, 0), 1);
    ASSERT_EQ(disk.WriteNT("cccc", 4), 4ul);
    // A read after the write sees it, not what the buffer held before.
    char back[8];
    unsigned long read = 0;
    ASSERT_EQ(disk.SeekNT(at + 98, 0), 1);
    ASSERT_EQ(disk.ReadNT(back, 8, &read), 0ul);
    EXPECT_EQ(std::string(back, 8), "bbccccbb");
  }
  std::string expected(8192, 'b');
  expected.replace(100, 4, "cccc");
  EXPECT_EQ(disktest::Run({"/usr/bin/ntfscat", Image(kVolumes[2]), "/file.bin"}), expected);
}

// The partition type written into the volume's own table entry, of a
// primary partition in the master boot record and of a logical drive in
// its extended boot record, on a disk sfdisk made and read back by sfdisk;
// types that would change the table's shape, and volumes that are no
// partition, are refused with the table left as it was.
TEST_F(Diskio32Test, APartitionTypeIsWrittenIntoItsTableEntry) {
  const std::string image = Root().Under("disk.img");
  disktest::MakeSparseFile(image, 64ull << 20);
  disktest::Sfdisk(image,
                   "label: dos\n"
                   "start=2048, size=20480, type=83\n"
                   "start=22528, size=100352, type=5\n"
                   "start=24576, size=16384, type=83\n"
                   "start=43008, size=16384, type=7\n");
  disktest::MakeFat(image, 2048, 20480, 16);
  disktest::MakeFat(image, 24576, 16384, 12);
  const std::string fat = Root().Under("fat.img");
  disktest::MakeSparseFile(fat, 32768 * 512);
  disktest::MakeFat(fat, 0, 32768, 16);
  Root().WritePlatformIni("[drives]\nC=c\nE=;disk=0;partition=1\nF=;disk=0;partition=5\nG=;image=" + fat +
                          "\n[disks]\n0=" + image + "\n");
  auto types = [&] {
    // "<image>1 : start=..., size=..., type=83" per partition, by number.
    std::map<std::string, std::string> out;
    const std::string dump = disktest::Run({"/usr/sbin/sfdisk", "-d", image});
    const std::regex line(image + "([0-9]+) : .*type=([0-9a-f]+)");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
      out[(*it)[1]] = (*it)[2];
    return out;
  };
  std::map<std::string, std::string> want = {{"1", "83"}, {"2", "5"}, {"5", "83"}, {"6", "7"}};
  ASSERT_EQ(types(), want);

  struct Case {
    unsigned drive;
    BYTE type;
    int result;
    const char* partition;  // whose type changes
  } cases[] = {
      {5, 0x0E, 1, "1"},  // primary: the master boot record's entry
      {6, 0x06, 1, "5"},  // logical: its extended boot record's entry
      {5, 0x00, 0, nullptr},
      {6, 0x05, 0, nullptr},
      {5, 0x0F, 0, nullptr},
      {7, 0x0C, 0, nullptr},  // a whole image, no partition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.drive) + " " + std::to_string(c.type));
    CDiskio32 disk(c.drive);
    ASSERT_EQ(disk.m_open, 1u);
    _SET_PARTITION_INFORMATION set{c.type};
    EXPECT_EQ(disk.SetPartitionInfo(&set), c.result);
    if (c.partition) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%x", c.type);
      want[c.partition] = hex;
      _PARTITION_INFORMATION info{};
      ASSERT_EQ(disk.GetPartitionInfo(&info), 1);
      EXPECT_EQ(info.PartitionType, c.type);
    }
    EXPECT_EQ(types(), want);
    EXPECT_EQ(disk.SetPartitionInfo(nullptr), 0);
  }
  // The volumes themselves are untouched.
  EXPECT_EQ(keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", fat}).exitCode, 0);
  // Opened again, the drive reads its new type from the table.
  CDiskio32 again(6);
  _PARTITION_INFORMATION info{};
  ASSERT_EQ(again.GetPartitionInfo(&info), 1);
  EXPECT_EQ(info.PartitionType, 0x06);
}

TEST_F(Diskio32Test, FaultsGiveTheirFailureValuesWithThePositionUnchanged) {
  MakeVolumes();
  const std::string image = Image(kVolumes[0]);
  struct Case {
    const char* label;
    std::function<void(platform::FaultEnv&)> arm;
    bool write;
  } cases[] = {
      {"EIO on read", [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Read, image, EIO); }, false},
      {"short read before the end", [&](platform::FaultEnv& f) { f.EndReadsAt(image, 1000); }, false},
      {"EIO on write", [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Write, image, EIO); }, true},
      {"full disk", [&](platform::FaultEnv& f) { f.DiskFullAfter(0, image); }, true},
  };
  for (const Case& c : cases) {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    CDiskio32 disk(5);
    ASSERT_EQ(disk.m_open, 1u) << c.label;
    disk.Initial(8192);
    c.arm(faults);
    ASSERT_EQ(disk.SeekNT(2000, 0), 1);
    std::string buffer(3000, 'z');
    if (c.write) {
      EXPECT_EQ(disk.WriteNT(buffer.data(), 3000), 0xFFFFFFFFul) << c.label;
      EXPECT_EQ(disk.Write2K(buffer.data(), 512), 0xFFFFFFFFul) << c.label;
    } else {
      unsigned long read = 99;
      EXPECT_EQ(disk.ReadNT(buffer.data(), 3000, &read), 10ul) << c.label;
      EXPECT_EQ(read, 0ul) << c.label;
      EXPECT_EQ(disk.Read2K(buffer.data(), 512, &read), 10ul) << c.label;
    }
    EXPECT_EQ(disk.m_position, 2000u) << c.label;
  }
}

TEST_F(Diskio32Test, CraftedBootSectorsNeverReachPastTheImage) {
  MakeVolumes();
  // A FAT16 count far beyond the image, and an NTFS volume of no sectors:
  // whatever the boot sector claims, the volume ends where the image does.
  disktest::WriteRange(Image(kVolumes[0]), 19, std::string(2, '\0'));
  disktest::WriteRange(Image(kVolumes[0]), 32, std::string("\xff\xff\xff\x7f", 4));
  disktest::WriteRange(Image(kVolumes[2]), 40, std::string(8, '\0'));
  for (const Volume& v : {kVolumes[0], kVolumes[2]}) {
    CDiskio32 disk(v.drive);
    ASSERT_EQ(disk.m_open, 1u) << v.label;
    const ULONGLONG length = v.sectors * 512;
    EXPECT_LE(disk.m_volumeSize, length) << v.label;
    EXPECT_EQ(disk.SeekNT(static_cast<LONGLONG>(length) + 512, 0), 0) << v.label;
    disk.Initial(4096);
    ASSERT_EQ(disk.SeekNT(-10, 2), 1);
    char b[100];
    unsigned long read = 0;
    EXPECT_EQ(disk.ReadNT(b, sizeof b, &read), 0ul) << v.label;
    EXPECT_EQ(read, 10ul) << v.label;
    EXPECT_EQ(std::string(b, 10), ReadRange(Image(v), disk.m_volumeSize - 10, 10)) << v.label;
    EXPECT_EQ(disk.WriteNT(b, sizeof b), 0ul) << "nothing is written past the end";
  }
}

TEST_F(Diskio32Test, ACopyHasItsOwnDescriptorBufferAndPosition) {
  MakeVolumes();
  const std::string image = Image(kVolumes[1]);
  auto original = std::make_unique<CDiskio32>(6);
  original->Initial(4096);
  ASSERT_EQ(original->SeekNT(1000, 0), 1);
  char b[10];
  unsigned long read = 0;
  ASSERT_EQ(original->ReadNT(b, sizeof b, &read), 0ul);
  CDiskio32 copy(*original);
  EXPECT_EQ(copy.m_open, 1u);
  EXPECT_NE(copy.m_deviceHandle, original->m_deviceHandle);
  EXPECT_NE(copy.m_sectorBuffer, original->m_sectorBuffer);
  EXPECT_EQ(copy.m_position, 1010u);
  EXPECT_EQ(copy.m_cacheValid, 1u);
  original.reset();
  // The copy reads on after the original is gone.
  ASSERT_EQ(copy.ReadNT(b, sizeof b, &read), 0ul);
  EXPECT_EQ(std::string(b, 10), ReadRange(image, 1010, 10));
  ASSERT_EQ(copy.SeekNT(5000, 0), 1);
  ASSERT_EQ(copy.ReadNT(b, sizeof b, &read), 0ul);
  EXPECT_EQ(std::string(b, 10), ReadRange(image, 5000, 10));
  CDiskio32 assigned;
  assigned = copy;
  EXPECT_EQ(assigned.m_position, 5010u);
  EXPECT_NE(assigned.m_deviceHandle, copy.m_deviceHandle);
  CDiskio32 empty;
  CDiskio32 fromEmpty(empty);
  EXPECT_EQ(fromEmpty.m_open, 0u);
}

TEST_F(Diskio32Test, ALoopDeviceReadsLocksAndTellsItsPlace) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "loop devices need root";
  MakeVolumes();
  const std::string image = Image(kVolumes[0]);
  const auto attach = keepline::testing::RunProgram({"/sbin/losetup", "-f", "--show", image});
  ASSERT_EQ(attach.exitCode, 0) << attach.output;
  std::string device = attach.output;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  struct Detach {
    std::string device;
    ~Detach() { keepline::testing::RunProgram({"/sbin/losetup", "-d", device}); }
  } detach{device};
  Root().WritePlatformIni("[drives]\nC=c\nH=;device=" + device + "\n");
  CDiskio32 disk(8);
  ASSERT_EQ(disk.m_open, 1u);
  EXPECT_EQ(disk.m_fileSystem, 1u);
  EXPECT_EQ(disk.m_volumeSize, kVolumes[0].sectors * 512);
  EXPECT_EQ(disk.m_partitionStart, 0u);
  EXPECT_EQ(disk.m_freeBytes, ToolFreeBytes(kVolumes[0]));
  _DISK_GEOMETRY geometry{};
  ASSERT_EQ(disk.GetGeometry(&geometry), 1);
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  EXPECT_GT(geometry.Cylinders * geometry.TracksPerCylinder * geometry.SectorsPerTrack, 0);
  disk.Initial(4096);
  char got[100];
  unsigned long read = 0;
  ASSERT_EQ(disk.SeekNT(510, 0), 1);
  ASSERT_EQ(disk.ReadNT(got, 100, &read), 0ul);
  EXPECT_EQ(std::string(got, 100), ReadRange(image, 510, 100));
  ASSERT_EQ(disk.LockNTVolume(), 1);
  CDiskio32 other(8);
  EXPECT_EQ(other.LockNTVolume(), 0) << "the volume is held by the first";
  EXPECT_EQ(disk.UnlockNTVolume(), 1);
  EXPECT_EQ(other.LockNTVolume(), 1);
  EXPECT_EQ(other.UnlockNTVolume(), 1);
}

}  // namespace
