/*
 * Checks reading, saving, restoring and shrinking of MBR partition tables against sparse image
 * files that sfdisk, mkntfs, mkfs.fat and mtools fill, so the expected values come from
 * independent tools. A test builds an image, names it in the platform ini as a numbered disk with
 * drive letters, and then calls the partition table class or the volume functions, which find the
 * image through that ini. Results are compared with raw sectors read back from the image. Refusals
 * show up as return values and as lines in a log that the fixture collects through a hook. The ini
 * must be written before the first call that opens a disk, and a shrunk restore needs the geometry
 * and a computed layout in the same table object beforehand.
 */
#include "imgcore/disk/DiskBootRecord.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/PartitionTable.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "imgcore/EngineSupport.h"
#include "common/LzCodec.h"
#include "imgcore/container/MappedFile.h"
#include "platform/files/FaultEnv.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

using namespace imgcore;
namespace fs = std::filesystem;

namespace {

// Start sectors on the standard disk, which must agree with the sfdisk script in MakeStandardDisk.
// Each NTFS partition has 65536 sectors, so 2048 + 65536 = 67584 and 67584 + 65536 = 133120, where
// the extended partition begins. Each logical drive lies 2048 sectors behind its table sector, as
// in 133120 + 2048 = 135168.
constexpr DWORD kNtfs1 = 2048, kNtfs2 = 67584, kExtended = 133120, kLogical1 = 135168, kLogical2 = 342016;
// The second extended boot record follows the first logical drive directly: 135168 + 204800 =
// 339968. Another 2048 sectors on, at 342016, the second drive starts.
constexpr DWORD kEbr2 = 339968;

// Shared ground for the tests: a private machine root, a captured disk log and helpers that build
// images and register them as disks.
class PartitionTableTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The hook captures this fixture, so it must not outlive it. SetDiskLogHook hands back the
    // hook that was installed before, which is kept for TearDown.
    m_hook = SetDiskLogHook([this](const std::string& line) { m_log.push_back(line); });
  }
  void TearDown() override {
    // Puts the earlier hook back before the base class tears down, so that no later log line
    // reaches the m_log of a finished test.
    SetDiskLogHook(m_hook);
    MachineRootTest::TearDown();
  }

  // Two primary NTFS partitions (the first active), an extended partition
  // with two logical FAT32 drives; letters for the first NTFS and both FAT32.
  std::string MakeStandardDisk(const std::string& name = "disk0.img") {
    // The image needs 342016 + 204800 = 546816 sectors, and 300 MiB gives 614400. The tail left
    // over is why a restore of this layout fits another 300 MiB disk but not one of 150 MiB, which
    // has 307200.
    std::string disk = Root().Under(name);
    disktest::MakeSparseFile(disk, 300ull << 20);
    disktest::Sfdisk(disk, "label: dos\nlabel-id: 0x11223344\n"
                           "start=2048,size=65536,type=7,bootable\nstart=67584,size=65536,type=7\n"
                           "start=133120,type=5\nstart=135168,size=204800,type=c\nstart=342016,size=204800,type=c\n");
    disktest::MakeNtfs(Root().Path(), disk, kNtfs1, 65536, "SYSTEM");
    disktest::MakeNtfs(Root().Path(), disk, kNtfs2, 65536, "DATA");
    // One sector per cluster keeps the cluster count far above the 65525 that FAT32 needs. The
    // hidden-sector value 2048 is the distance from the drive's own table sector, not from the
    // start of the disk. The second drive gets a fixed serial that the scan test looks for.
    disktest::MakeFat(disk, kLogical1, 204800, 32, "", {"-s", "1", "-h", "2048"});
    disktest::MakeFat(disk, kLogical2, 204800, 32, "", {"-s", "1", "-h", "2048", "-i", "87654321"});
    // mtools takes the byte offset of a volume inside an image after "@@", hence the sector times
    // 512: 135168 * 512 = 69206016.
    disktest::Run({"/usr/bin/mlabel", "-i", disk + "@@" + std::to_string(kLogical1 * 512ull), "::LOGONE"});
    disktest::Run({"/usr/bin/mlabel", "-i", disk + "@@" + std::to_string(kLogical2 * 512ull), "::LOGTWO"});
    return disk;
  }
  // The position of a path in the vector is its disk number. The text in drives is pasted into the
  // [drives] section as it stands, so each of its lines must end with a newline or the [disks]
  // heading would be glued to it. A second call replaces the set of disks.
  void UseDisks(const std::vector<std::string>& disks, const std::string& drives = "") {
    std::string ini = "[drives]\nC=c\n" + drives + "[disks]\n";
    for (std::size_t i = 0; i < disks.size(); ++i) ini += std::to_string(i) + "=" + disks[i] + "\n";
    Root().WritePlatformIni(ini);
  }
  static std::string Dump(const std::string& disk) {
    std::string text = disktest::Run({"/usr/sbin/sfdisk", "-d", disk});
    // The dump names the image on its device and partition lines. With the path replaced by a
    // fixed word, the dumps of two images are equal when their tables are.
    return std::regex_replace(text, std::regex(disk), "DISK");
  }
  void SetPlatform(const char16_t* name, DWORD value) {
    platform::RegistryKey key;
    // A fatal assertion returns from this helper alone, so the calling test goes on after a
    // failure here.
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kPlatformChecksKey, key), 0u);
    key.SetDword(name, value);
  }

  // Lines logged since SetUp or since the last clear. Tests that look for the message of one step
  // clear it just before that step.
  std::vector<std::string> m_log;
  std::function<void(const std::string&)> m_hook;
};

// Scans a formatted disk and a blank one, then compares the records with sfdisk's own reading of
// the table.
TEST_F(PartitionTableTest, ScanMatchesSfdisk) {
  std::string disk = MakeStandardDisk();
  std::string empty = Root().Under("empty.img");
  disktest::MakeSparseFile(empty, 20ull << 20);
  // A valid signature over an empty table: the disk counts zero partitions yet still gets one raw
  // record, which makes the total 4 + 1 = 5 and puts its first record at index 4.
  disktest::WriteRange(empty, 510, "\x55\xAA");
  UseDisks({disk, empty}, "D=;disk=0;partition=1\nF=;disk=0;partition=5\nG=;disk=0;partition=6\n");
  CPartitionTable table;
  // Before a scan the count is -1, which tells "not scanned" apart from the 0 of a disk without
  // partitions.
  EXPECT_EQ(table.GetPartitionCount(0), -1);
  ASSERT_EQ(table.ScanDisks(), 0);
  ASSERT_EQ(table.GetPartitionCount(0), 4);
  EXPECT_EQ(table.GetPartitionCount(1), 0);
  EXPECT_EQ(table.m_recordCount, 5u);
  EXPECT_EQ(table.m_firstRecord[1], 4u);

  // Starts and types as sfdisk reads them, in depth-first order.
  std::string json = disktest::Run({"/usr/sbin/sfdisk", "-J", disk});
  std::regex part("\"start\": (\\d+),\\s*\"size\": (\\d+),\\s*\"type\": \"([0-9a-f]+)\"");
  std::vector<std::pair<DWORD, int>> expected;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), part); it != std::sregex_iterator(); ++it) {
    int type = std::stoi((*it)[3], nullptr, 16);
    // The extended partition is a container and gets no record, so its type 5 is dropped. Four of
    // sfdisk's five entries remain.
    if (type != 5) expected.emplace_back(static_cast<DWORD>(std::stoul((*it)[1])), type);
  }
  ASSERT_EQ(expected.size(), 4u);
  // Drive numbers count from A as 1, so D is 4, F is 6 and G is 7. The second NTFS partition was
  // given no letter and expects -1.
  struct Want {
    const char* name;
    const char* label;
    LONG drive;
  } want[] = {{"NTFS    ", "", 4}, {"NTFS    ", "", -1}, {"FAT32   ", "LOGONE     ", 6}, {"FAT32   ", "LOGTWO     ", 7}};
  for (int i = 0; i < 4; ++i) {
    const PartitionRecord& r = table.m_records[table.m_firstRecord[0] + i];
    // The unary plus turns the field into a temporary integer, so the assertion binds no reference
    // to the record's member and prints a byte as a number.
    EXPECT_EQ(+r.marker, 0xFF);
    EXPECT_EQ(+r.kind, 0xFF);
    EXPECT_EQ(+r.startSector, expected[i].first) << i;
    EXPECT_EQ(+r.entry.type, expected[i].second) << i;
    EXPECT_EQ(std::string(r.fileSystemName, 8), want[i].name) << i;
    EXPECT_EQ(+r.driveNumber, want[i].drive) << i;
    if (want[i].label[0] == 0) {
      EXPECT_EQ(std::string(r.label, 33), std::string(33, '\0')) << "NTFS labels stay empty";
    } else {
      // A FAT label is 11 characters padded with spaces, and the 33-byte field is filled up with
      // 22 more spaces rather than with zeros.
      EXPECT_EQ(std::string(r.label, 33), std::string(want[i].label) + std::string(22, ' ')) << i;
    }
    // The record keeps 73 bytes of the boot sector from offset 11 on, that is bytes 11 to 83, just
    // past the jump and the OEM name.
    EXPECT_EQ(std::memcmp(r.bootParameters, disktest::ReadRange(disk, expected[i].first * 512ull + 11, 73).data(), 73), 0);
  }
  EXPECT_EQ(+table.m_records[3].serial, 0x87654321u);
  const PartitionRecord& raw = table.m_records[4];
  EXPECT_EQ(+raw.kind, 0);
  EXPECT_EQ(std::string(raw.fileSystemName, 8), "Raw     ");
  EXPECT_EQ(std::string(raw.label, 11), "None       ");
  EXPECT_EQ(+raw.driveNumber, -1);
  // The size of a raw disk is rounded down to whole cylinders of 255 * 63 sectors. 20971520 /
  // 8225280 gives 2, so the record holds 2 * 16065 = 32130 sectors and not the full 40960.
  EXPECT_EQ(+raw.entry.sectorCount, (20u << 20) / (255 * 63 * 512) * 255 * 63);
  // Index 24 is also the record count at which the scan of thirty logical drives stops. After a
  // scan the 164 bytes there read as question marks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&table.m_records[24]), 164), std::string(164, '?'));
}

// A disk that cannot be opened must neither end the scan nor shift the numbers of the disks behind
// it.
TEST_F(PartitionTableTest, ADiskThatCannotBeReadIsSkippedAndTheDisksAfterItAreScanned) {
  // Disk 0 stands for a device the process may not open; disk 2 for one
  // that is gone.
  const std::string disk = MakeStandardDisk();
  // The same image serves as disks 1 and 3, so a letter has to be matched by disk number as well
  // as by partition number: D belongs to the first copy and F to the second.
  UseDisks({Root().Under("unreadable.img"), disk, Root().Under("gone.img"), disk},
           "D=;disk=1;partition=1\nF=;disk=3;partition=5\n");
  CPartitionTable table;
  ASSERT_EQ(table.ScanDisks(), 0);
  EXPECT_EQ(table.GetPartitionCount(0), 0);
  EXPECT_EQ(table.GetPartitionCount(1), 4);
  EXPECT_EQ(table.GetPartitionCount(2), 0);
  EXPECT_EQ(table.GetPartitionCount(3), 4);
  // Disks 0 and 2 add no record, unlike a readable blank disk, which adds a raw one. The four
  // records of disk 1 are therefore followed at once by those of disk 3.
  EXPECT_EQ(table.m_firstRecord[3], 4u);
  EXPECT_EQ(+table.m_records[table.m_firstRecord[1]].driveNumber, 4);
  // Partition 5 is the first logical drive and comes third in scan order, hence the offset of 2.
  EXPECT_EQ(+table.m_records[table.m_firstRecord[3] + 2].driveNumber, 6);
}

TEST_F(PartitionTableTest, TypesEmptyTablesAndSixteenDisks) {
  std::string disk = Root().Under("types.img");
  disktest::MakeSparseFile(disk, 64ull << 20);
  // sfdisk reads these types as hexadecimal. 87 is scanned as NTFS and the partition is formatted
  // to match, while de and 14 come out as unknown, with the label "None" and serial 0.
  disktest::Sfdisk(disk, "label: dos\nstart=2048,size=32768,type=87\nstart=34816,size=8192,type=de\n"
                         "start=43008,size=8192,type=14\n");
  disktest::MakeNtfs(Root().Path(), disk, 2048, 32768);
  std::vector<std::string> disks = {disk};
  for (int i = 1; i < 16; ++i) {
    disks.push_back(Root().Under("d" + std::to_string(i) + ".img"));
    disktest::MakeSparseFile(disks.back(), 1 << 20);
  }
  UseDisks(disks);
  CPartitionTable table;
  ASSERT_EQ(table.ScanDisks(), 0);
  EXPECT_EQ(table.GetPartitionCount(0), 3);
  EXPECT_EQ(std::string(table.m_records[0].fileSystemName, 8), "NTFS    ");
  EXPECT_EQ(std::string(table.m_records[1].fileSystemName, 8), "Unknown ");
  EXPECT_EQ(std::string(table.m_records[2].fileSystemName, 8), "Unknown ");
  EXPECT_EQ(std::string(table.m_records[2].label, 11), "None       ");
  EXPECT_EQ(+table.m_records[1].serial, 0u);
  // Disks 1 to 14 are raw; disk 15 is never read.
  EXPECT_EQ(table.m_recordCount, 3u + 14u);
  // Disk 0 takes records 0 to 2 and each raw disk after it takes one, so disk k starts at 2 + k
  // and disk 14 at 16. The entry of disk 15 stays 0, which is no valid start for it.
  EXPECT_EQ(table.m_firstRecord[14], 16u);
  EXPECT_EQ(table.m_firstRecord[15], 0u);
  EXPECT_EQ(table.GetPartitionCount(5), 0);
}

// Damages tables after sfdisk has written them and expects the scan to keep the records found up
// to the bad entry, log the refusal and still return 0.
TEST_F(PartitionTableTest, HostileTablesAreRefused) {
  struct Case {
    const char* name;
    std::string script;
    // Patches of the written tables: (byte offset, bytes).
    std::vector<std::pair<std::uint64_t, std::string>> patches;
    DWORD records;
  };
  // Builds the string from a list of characters, not from a C string, so zero bytes such as those
  // of le32(0) are kept.
  auto le32 = [](DWORD v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string logicals30;
  // With no start given, sfdisk places each logical drive itself. Together with the primary they
  // make 31 partitions, of which 24 are recorded.
  for (int i = 0; i < 30; ++i) logicals30 += "size=2048,type=c\n";
  const std::string twoLogical = "label: dos\nstart=2048,size=2048,type=c\nstart=8192,type=5\n"
                                 "start=10240,size=2048,type=c\nstart=14336,size=2048,type=c\n";
  // The second EBR sits 2048 sectors before the second logical drive.
  const std::uint64_t ebr1 = 8192ull * 512, ebr2 = (14336ull - 2048) * 512;
  // Table entries begin at 0x1BE and 0x1CE, with the type at +4, the start at +8 and the sector
  // count at +12. In an extended boot record the second entry is the link, counted from the start
  // of the extended partition, so a link of 0 leads back to the first of them. In the overlap case
  // the second entry is moved to sector 4096, inside the first, which covers 2048 to 6143. In the
  // last case start 0 puts the partition over the table sector, and not even a raw record is made.
  std::vector<Case> cases = {
      {"ebr-points-at-itself", twoLogical, {{ebr1 + 0x1CE + 8, le32(0)}}, 2},
      {"ebrs-point-at-each-other", twoLogical, {{ebr2 + 0x1CE + 8, le32(0)}, {ebr2 + 0x1CE + 4, "\x05"}}, 3},
      {"thirty-logical-drives", "label: dos\nstart=2048,size=2048,type=c\nstart=8192,type=5\n" + logicals30, {}, 24},
      {"entry-past-the-end", "label: dos\nstart=2048,size=2048,type=c\nstart=8192,size=2048,type=c\n",
       {{0x1CE + 12, le32(0x7FFFFFFF)}}, 1},
      {"overlapping-entries", "label: dos\nstart=2048,size=4096,type=c\nstart=8192,size=2048,type=c\n",
       {{0x1CE + 8, le32(4096)}}, 1},
      {"entry-inside-its-table-sector", "label: dos\nstart=2048,size=4096,type=c\n", {{0x1BE + 8, le32(0)}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string disk = Root().Under(std::string(c.name) + ".img");
    disktest::MakeSparseFile(disk, 256ull << 20);
    disktest::Sfdisk(disk, c.script);
    for (const auto& [offset, bytes] : c.patches) disktest::WriteRange(disk, offset, bytes);
    UseDisks({disk});
    // Each case reuses the fixture's log, so it is emptied to keep the refusal of one case from
    // satisfying the check of the next.
    m_log.clear();
    CPartitionTable table;
    ASSERT_EQ(table.ScanDisks(), 0);
    EXPECT_EQ(table.m_recordCount, c.records);
    EXPECT_FALSE(m_log.empty()) << "a refusal is logged";
    // Saving these tables ends at the refusal too, and never loops.
    fs::create_directories(Root().OnC());
    std::string saved = Root().OnC(std::string(c.name) + ".tables");
    EXPECT_EQ(table.SavePartitionTables(0, platform::FromUtf8("C:\\" + std::string(c.name) + ".tables").c_str()), 0);
    // The bound is one 512-byte MBR plus 2048 bytes for each of 31 partitions, 64000 in all. The
    // 2048 is a table sector of 512 and a FAT32 boot block of 1536. A save that followed a
    // circular link without end would exceed it.
    EXPECT_LE(fs::file_size(saved), 512u + 31u * 2048u);
  }
}

// Checks the layout of the saved file byte by byte. The save reads the disk itself: the table
// object has not been scanned before.
TEST_F(PartitionTableTest, SaveWritesTheSevenBlocks) {
  std::string disk = MakeStandardDisk();
  UseDisks({disk});
  CPartitionTable table;
  fs::create_directories(Root().OnC());
  std::string saved = Root().OnC("tables.bin");
  ASSERT_EQ(table.SavePartitionTables(0, u"C:\\tables.bin"), 0);
  EXPECT_EQ(table.m_savedBlocks, 7u);
  // Seven blocks: the MBR, a boot sector with 16384 bytes of MFT for each NTFS partition, then a
  // table sector and 1536 boot bytes for each logical drive. They add up to 38400 bytes.
  const std::uint64_t sizes[] = {512, 512 + 16384, 512 + 16384, 512, 1536, 512, 1536};
  std::uint64_t total = 0;
  for (auto s : sizes) total += s;
  ASSERT_EQ(fs::file_size(saved), total);
  std::string file = keepline::testing::ReadWholeFile(saved);
  // Block by block: the MBR, the NTFS boot sector and its MFT (cluster
  // number times sectors per cluster), the EBRs, the FAT32 sectors.
  std::uint64_t at = 0;
  // Compares the next piece of the file with the disk and moves on by its length. The calls below
  // must therefore stay in the order of the file, and a wrong length throws off the pieces after
  // it.
  auto expect = [&](std::uint64_t sector, std::size_t bytes) {
    EXPECT_EQ(file.substr(at, bytes), disktest::ReadRange(disk, sector * 512, bytes)) << "at " << at;
    at += bytes;
  };
  // The NTFS boot sector holds the MFT's cluster number at 0x30 and the sectors per cluster at
  // 0x0D. With cluster 4 and 8 sectors per cluster, for example, the MFT of a partition at 2048
  // would lie at 2048 + 32 = 2080.
  auto mftOf = [&](DWORD start) {
    std::string boot = disktest::ReadRange(disk, start * 512ull, 512);
    std::uint64_t lcn = 0;
    std::memcpy(&lcn, boot.data() + 0x30, 8);
    return start + lcn * static_cast<BYTE>(boot[0x0D]);
  };
  expect(0, 512);
  expect(kNtfs1, 512);
  expect(mftOf(kNtfs1), 16384);
  expect(kNtfs2, 512);
  expect(mftOf(kNtfs2), 16384);
  expect(kExtended, 512);
  expect(kLogical1, 1536);
  expect(kEbr2, 512);
  expect(kLogical2, 1536);
  // Offset 1024 is behind the MBR and the first NTFS boot sector. MFT records begin with "FILE",
  // so this fails if both the save and mftOf point at the wrong cluster in the same way.
  EXPECT_EQ(file.substr(512 + 512, 4), "FILE") << "the block is the MFT itself";
}

// Restores one saved file twice: unchanged onto a disk of equal size, then with a computed layout
// onto one of half the size.
TEST_F(PartitionTableTest, RestoreOntoAZeroedDiskAndShrunk) {
  std::string disk = MakeStandardDisk();
  std::string target = Root().Under("target.img");
  disktest::MakeSparseFile(target, 300ull << 20);
  UseDisks({disk, target});
  CPartitionTable table;
  fs::create_directories(Root().OnC());
  std::string saved = Root().OnC("tables.bin");
  ASSERT_EQ(table.SavePartitionTables(0, u"C:\\tables.bin"), 0);
  ASSERT_EQ(table.RestorePartitionTables(1, u"C:\\tables.bin", 0), 0);
  // The table sectors must come back bit for bit, boot code and signature included, which the
  // comparison of the sfdisk dumps would not show in full.
  for (DWORD sector : {0u, kExtended, kEbr2})
    EXPECT_EQ(disktest::ReadRange(target, sector * 512ull, 512), disktest::ReadRange(disk, sector * 512ull, 512));
  EXPECT_EQ(Dump(target), Dump(disk));
  EXPECT_EQ(table.GetPartitionCount(1), 4) << "the restore ends with a rescan";

  // Onto a disk of 150 MiB: the partitions keep their used space and share the rest.
  std::string small = Root().Under("small.img");
  disktest::MakeSparseFile(small, 150ull << 20);
  UseDisks({disk, small});
  CPartitionTable resized;
  // The layout needs the sector size of the target, so the geometry is loaded first; without it
  // ComputeShrunkLayout returns 0.
  ASSERT_EQ(resized.LoadDiskGeometry(1), 1);
  const ULONGLONG n = CPartitionTable::GetDiskSectorCount(1);
  // Used bytes and file system code, 3 for NTFS and 2 for FAT32, in the order in which the scan
  // lists the partitions. The 42 MiB in use leave more than 100 MiB to share out.
  const ShrinkPartition used[] = {{8ull << 20, 3}, {4ull << 20, 3}, {20ull << 20, 2}, {10ull << 20, 2}};
  ASSERT_EQ(resized.ComputeShrunkLayout(4, used, n), 1);
  // The last argument 1 asks for the new layout in place of the saved one. It is taken from this
  // object, so the computation and the restore must go through the same table.
  ASSERT_EQ(resized.RestorePartitionTables(1, u"C:\\tables.bin", 1), 0);
  auto verify = keepline::testing::RunProgram({"/usr/sbin/sfdisk", "-V", small});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_NE(verify.output.find("No errors detected"), std::string::npos) << verify.output;
  std::vector<DiskPartition> parts;
  ASSERT_TRUE(ListDiskPartitions(1, &parts));
  ASSERT_EQ(parts.size(), 4u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].start + parts[i].count, n) << i;
    if (i > 0) {
      EXPECT_GE(parts[i].start, parts[i - 1].start + parts[i - 1].count) << i;
    }
    EXPECT_GE(parts[i].count * 512, used[i].usedBytes) << i;
  }
  EXPECT_EQ(parts[0].start, 63u);
  EXPECT_EQ(parts[2].number, 5);
  // The layout gives a logical drive its whole slot, table sector included. The extended boot
  // record sits on the first sector of the slot and the volume starts 63 sectors later, so a
  // logical drive is 63 sectors smaller than its slot.
  EXPECT_EQ(parts[2].start, resized.m_newLayout[2].first + 63ull);
  EXPECT_EQ(parts[3].tableSector, resized.m_newLayout[3].first);
  // Nothing in the whole test may log a refusal. The streamed message is evaluated only on
  // failure, so front() is not called on an empty vector.
  EXPECT_TRUE(m_log.empty()) << m_log.front();
}

// An I/O error partway through must turn into -1 and must not pass for a shorter success.
TEST_F(PartitionTableTest, TransferFaultsFailTheSaveAndTheRestore) {
  std::string disk = MakeStandardDisk();
  std::string target = Root().Under("target.img");
  disktest::MakeSparseFile(target, 300ull << 20);
  UseDisks({disk, target});
  fs::create_directories(Root().OnC());
  std::string saved = Root().OnC("tables.bin");
  {
    // The block ends the life of the environment, so the injected fault is gone before the next
    // step runs.
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(platform::FaultOp::Write, saved, EIO, 3);
    CPartitionTable table;
    EXPECT_EQ(table.SavePartitionTables(0, u"C:\\tables.bin"), -1);
    ASSERT_FALSE(m_log.empty());
    EXPECT_NE(m_log.back().find("cannot be written"), std::string::npos) << m_log.back();
  }
  {
    disktest::CountingEnv reads(disk);
    platform::ScopedEnv scope(reads);
    reads.FailReadsAfter(4);
    CPartitionTable table;
    EXPECT_EQ(table.SavePartitionTables(0, u"C:\\tables.bin"), -1) << "a failed read is no success";
  }
  CPartitionTable table;
  // The failed saves above leave nothing to rely on, so a good file is written first. The restore
  // below can then fail through its target alone.
  ASSERT_EQ(table.SavePartitionTables(0, u"C:\\tables.bin"), 0);
  // Drops the lines of the failed saves, so that the check after the restore sees only what the
  // restore logged.
  m_log.clear();
  {
    disktest::CountingEnv writes(target);
    platform::ScopedEnv scope(writes);
    writes.FailWritesAfter(3);
    EXPECT_EQ(table.RestorePartitionTables(1, u"C:\\tables.bin", 0), -1);
  }
  EXPECT_FALSE(m_log.empty());
  // A file that is no saved table.
  keepline::testing::WriteWholeFile(Root().OnC("junk.bin"), std::string(4096, 'j'));
  // 4096 bytes of one letter hold neither a table signature nor entries, and a missing file gives
  // the same -1.
  EXPECT_EQ(table.RestorePartitionTables(1, u"C:\\junk.bin", 0), -1);
  EXPECT_EQ(table.RestorePartitionTables(1, u"C:\\missing.bin", 0), -1);
}

// Runs save and resizing restore through the command-line tool, which has to work out the used
// space and the layout without help from the test.
TEST_F(PartitionTableTest, DiskToolRestoresShrunk) {
  std::string disk = MakeStandardDisk();
  std::string small = Root().Under("small.img");
  disktest::MakeSparseFile(small, 150ull << 20);
  UseDisks({disk, small});
  fs::create_directories(Root().OnC());
  // The tool is a separate process and shares none of the fixture's state. The variable leads it
  // to the same root, and with it to the ini that names the disks.
  keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", Root().Path().c_str());
  auto save = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "save", "0", Root().OnC("t.bin")});
  ASSERT_EQ(save.exitCode, 0) << save.output;
  auto restore = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "restore", "1", Root().OnC("t.bin"), "--resize"});
  ASSERT_EQ(restore.exitCode, 0) << restore.output;
  auto verify = keepline::testing::RunProgram({"/usr/sbin/sfdisk", "-V", small});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  std::vector<DiskPartition> parts;
  ASSERT_TRUE(ListDiskPartitions(1, &parts));
  EXPECT_EQ(parts.size(), 4u);
  // The saved layout ends at sector 546816 and the small disk has 307200, so without --resize the
  // tool must report failure.
  auto plain = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "restore", "1", Root().OnC("t.bin")});
  EXPECT_NE(plain.exitCode, 0) << "the saved layout does not fit the smaller disk";
}

// The clusters mkfs.fat lays out on `sectors` with the given kind and
// cluster size, as its boot sector counts them; -1 when it refuses, and a
// warning of its own fails the case.
long long FormattedClusters(const std::string& scratch, std::uint64_t sectors, int bits, DWORD clusterBytes) {
  // Removes the image of the previous call, so neither its size nor its old boot sector can leak
  // into this one.
  fs::remove(scratch);
  disktest::MakeSparseFile(scratch, sectors * 512);
  // mkfs.fat takes the cluster size in sectors, so 65536 bytes become 128.
  const auto made = keepline::testing::RunProgram({"/usr/sbin/mkfs.fat", "-F", std::to_string(bits), "-s",
                                                   std::to_string(clusterBytes / 512), "-h", "63", scratch});
  if (made.exitCode != 0) return -1;
  EXPECT_EQ(made.output.find("WARNING"), std::string::npos) << made.output;
  const std::string boot = disktest::ReadRange(scratch, 0, 512);
  // Reads n little-endian bytes, the highest first: the bytes 00 02 give 2 and then 2 * 256 + 0 =
  // 512. The cast keeps bytes of 0x80 and above from being sign-extended.
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(boot[at + static_cast<std::size_t>(i)]);
    return v;
  };
  // FAT12 and FAT16 may use the 16-bit total. When it is zero the 32-bit field at 0x20 counts. The
  // FAT size works likewise: it is zero at 0x16 on FAT32, which keeps it at 0x24.
  const std::uint64_t total = le(0x13, 2) != 0 ? le(0x13, 2) : le(0x20, 4);
  const std::uint64_t fat = le(0x16, 2) != 0 ? le(0x16, 2) : le(0x24, 4);
  // The sectors in front of the data: reserved ones, the FAT copies and the root directory,
  // rounded up to full sectors. A root of 512 entries takes 32 sectors; on FAT32 the entry count
  // is zero and the term vanishes.
  const std::uint64_t meta = le(0x0E, 2) + boot[0x10] * fat + (le(0x11, 2) * 32 + 511) / 512;
  const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", scratch});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  // The division drops a partial cluster at the end, as the file system does. The cast matters for
  // 64 KiB clusters, where 128 in a signed char would be negative.
  return static_cast<long long>((total - meta) / static_cast<unsigned char>(boot[0x0D]));
}

// Planned layouts checked by mkfs.fat: every FAT partition, also as a
// logical drive 63 sectors short, formats to a cluster count of its kind,
// and what cannot be laid out is refused with the partition named.
TEST_F(PartitionTableTest, ShrunkLayoutsGiveEachFileSystemAValidSize) {
  struct Case {
    const char* name;
    std::vector<ShrinkPartition> parts;
    ULONGLONG target;
    int refused;  // 0: a layout; else the partition (from 1) named
  };
  // FAT12 and FAT16 share the file system code 1, so fatBits has to tell them apart; FAT32 has
  // code 2.
  auto fat = [](ULONGLONG used, DWORD bits, DWORD cluster) {
    ShrinkPartition p;
    p.usedBytes = used;
    p.fileSystemCode = bits == 32 ? 2 : 1;
    p.fatBits = bits;
    p.clusterBytes = cluster;
    return p;
  };
  auto ntfs = [](ULONGLONG used) {
    ShrinkPartition p;
    p.usedBytes = used;
    p.fileSystemCode = 3;
    p.ntfs = true;
    return p;
  };
  // A partition of no known file system: its kind stays at the defaults and only its used space
  // sets a lower bound.
  ShrinkPartition other;
  other.usedBytes = 4ull << 20;
  const std::vector<ShrinkPartition> issueDisk = {fat(3300000, 16, 2048), ntfs(7000000), fat(600000, 32, 512),
                                                  fat(1100000, 12, 2048)};
  // Targets are in sectors, 2048 to the MiB. FAT32 needs 65525 clusters, so at 4 KiB that is 65525
  // * 8 = 524200 sectors, too many for 409600 but not for 614400. On 40 MiB the least sizes alone,
  // 16340 for the FAT16, 21864 for the NTFS and 65525 for the FAT32, exceed 81920. A FAT12 of
  // 512-byte clusters ends at 4084 clusters or 2091008 bytes, less than the 3000000 in use.
  const Case cases[] = {
      {"four primaries onto 150 MiB", issueDisk, 307200, 0},
      {"four primaries onto 130 MiB", issueDisk, 266240, 0},
      {"four primaries onto 100 MiB", issueDisk, 204800, 0},
      {"four primaries onto 40 MiB: the FAT32 has no room", issueDisk, 81920, 3},
      {"FAT32 of 4 KiB clusters needs 256 MiB", {fat(5000000, 32, 4096), ntfs(1000000)}, 409600, 1},
      {"FAT32 of 4 KiB clusters onto 300 MiB", {fat(5000000, 32, 4096), ntfs(1000000)}, 614400, 0},
      {"a full FAT12 keeps below 4,085 clusters", {fat(1500000, 12, 512), other, ntfs(100000)}, 4194304, 0},
      {"a FAT16 of small clusters keeps below 65,525", {fat(20000000, 16, 512), ntfs(1000000)}, 2097152, 0},
      {"a FAT16 of 64 KiB clusters", {fat(100000000, 16, 65536), fat(1000000, 32, 1024)}, 16777216, 0},
      {"FAT32 of 32 KiB clusters at its least", {fat(50000000, 32, 32768), fat(2000000, 16, 1024)}, 4250000, 0},
      {"more data than a FAT12 holds", {fat(3000000, 12, 512)}, 1000000, 1},
      {"the FAT16 least before a large NTFS", {ntfs(90000000), fat(100000, 16, 4096)}, 262144, 0},
      {"used space past the disk", {ntfs(90000000), fat(100000, 16, 4096)}, 150000, 1},
  };
  const std::string scratch = Root().Under("format.img");
  CPartitionTable table;
  // Set by hand because no disk is involved: the layout is pure arithmetic once the sector size is
  // known.
  table.m_bytesPerSector = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int planned = table.ComputeShrunkLayout(static_cast<int>(c.parts.size()), c.parts.data(), c.target);
    if (c.refused != 0) {
      EXPECT_EQ(planned, 0);
      // One table serves the whole list, so an empty layout here also shows that a refusal
      // discards the layout of an earlier case.
      EXPECT_TRUE(table.m_newLayout.empty());
      // rfind with position 0 tests for a prefix. The space behind the number keeps "Partition 1"
      // from matching a number such as 10.
      EXPECT_EQ(table.m_layoutRefusal.rfind("Partition " + std::to_string(c.refused) + " ", 0), 0u)
          << table.m_layoutRefusal;
      continue;
    }
    ASSERT_EQ(planned, 1) << table.m_layoutRefusal;
    ASSERT_EQ(table.m_newLayout.size(), c.parts.size());
    // The first partition starts behind a track of 63 sectors, and each one after it must start
    // exactly where the one before ends.
    ULONGLONG at = 63;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE(i);
      const ShrinkPartition& p = c.parts[i];
      const auto [start, size] = table.m_newLayout[i];
      EXPECT_EQ(start, at) << "in the set's order, back to back";
      at += size;
      EXPECT_GE(size * 512ull, p.usedBytes);
      if (p.ntfs) {
        // NTFS gets at least 4 MiB, or 8192 sectors, on top of its used space.
        EXPECT_GE(size * 512ull, p.usedBytes + (4ull << 20));
      }
      if (p.fatBits == 0) continue;
      // The same slot may end up as a primary partition or as a logical drive 63 sectors shorter.
      // Both sizes must format to the wanted kind, so a size just on a limit is not good enough.
      for (const std::uint64_t sectors : {std::uint64_t{size}, std::uint64_t{size} - 63}) {
        const long long clusters = FormattedClusters(scratch, sectors, static_cast<int>(p.fatBits), p.clusterBytes);
        ASSERT_GT(clusters, 0) << "mkfs.fat refuses " << sectors << " sectors";
        EXPECT_GE(static_cast<ULONGLONG>(clusters) * p.clusterBytes, p.usedBytes) << sectors;
        // The cluster count alone decides how a FAT volume is read: below 4085 it is FAT12, up to
        // 65524 FAT16, from 65525 on FAT32. One cluster across a limit and the data would be read
        // with the wrong entry width.
        if (p.fatBits == 12) {
          EXPECT_LT(clusters, 4085) << sectors;
        }
        if (p.fatBits == 16) {
          EXPECT_TRUE(clusters >= 4085 && clusters <= 65524) << clusters << " of " << sectors;
        }
        if (p.fatBits == 32) {
          EXPECT_GE(clusters, 65525) << sectors;
        }
      }
    }
    EXPECT_LE(at, c.target);
  }
  fs::remove(scratch);
}

// What the layout learns of a partition from its first sector, for boot
// sectors made by mkfs.fat and mkntfs, also under a type of another kind.
TEST_F(PartitionTableTest, SavedFirstSectorsTellTheFileSystemTheRestoreMakes) {
  struct Case {
    int bits;  // 0: NTFS
    std::uint64_t sectors;
    std::vector<std::string> options;
    BYTE type;
    DWORD fatBits, clusterBytes;
    bool ntfs;
  };
  // The type byte can overrule the boot sector: a FAT16 volume under type 0x0C is described as
  // FAT32. In the other direction the sector decides, so a FAT32 volume is recognised under type
  // 0x83, and 2048 sectors of one-sector clusters are FAT12 even under type 0x06.
  const Case cases[] = {
      {12, 8192, {}, 0x01, 12, 2048, false},
      {12, 2048, {"-s", "1"}, 0x06, 12, 512, false},
      {16, 65536, {"-s", "4"}, 0x06, 16, 2048, false},
      {16, 65536, {"-s", "4"}, 0x0C, 32, 2048, false},
      {32, 163840, {"-s", "1"}, 0x0C, 32, 512, false},
      {32, 163840, {"-s", "8"}, 0x83, 32, 4096, false},
      {0, 32768, {}, 0x07, 0, 0, true},
  };
  const std::string image = Root().Under("volume.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " under type " + std::to_string(c.type));
    fs::remove(image);
    disktest::MakeSparseFile(image, c.sectors * 512);
    if (c.bits == 0) {
      disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", image});
    } else {
      std::vector<std::string> argv = {"/usr/sbin/mkfs.fat", "-F", std::to_string(c.bits)};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.push_back(image);
      disktest::Run(argv);
    }
    const std::string boot = disktest::ReadRange(image, 0, 512);
    ShrinkPartition p;
    DescribeSavedVolume(reinterpret_cast<const BYTE*>(boot.data()), c.type, &p);
    EXPECT_EQ(p.fatBits, c.fatBits);
    EXPECT_EQ(p.clusterBytes, c.clusterBytes);
    EXPECT_EQ(p.ntfs, c.ntfs);
  }
  // A sector that is no boot sector says nothing.
  const std::string noise(512, '\x5A');
  ShrinkPartition p;
  // The type 0x06 alone is not enough: without a boot sector to back it the description stays
  // empty.
  DescribeSavedVolume(reinterpret_cast<const BYTE*>(noise.data()), 0x06, &p);
  EXPECT_EQ(p.fatBits, 0u);
  EXPECT_FALSE(p.ntfs);
  fs::remove(image);
}

TEST_F(PartitionTableTest, ShrunkLayoutArithmetic) {
  CPartitionTable table;
  const ShrinkPartition parts[] = {{40ull << 20, 3}, {60ull << 20, 1}};
  EXPECT_EQ(table.ComputeShrunkLayout(2, parts, 1000000), 0) << "no geometry loaded";
  table.m_bytesPerSector = 512;
  const ULONGLONG target = 1000000;
  ASSERT_EQ(table.ComputeShrunkLayout(2, parts, target), 1);
  // Free space is shared in proportion to used space. 100 MiB are 204800 sectors, so 1000000 - 63
  // - 204800 = 795137 are free. The first partition gets 40 percent of them, 318054, plus its own
  // 81920, which makes 399974, and the second starts at 400037.
  const ULONGLONG usedTotal = (100ull << 20) / 512, free = target - 63 - usedTotal;
  EXPECT_EQ(table.m_newLayout[0].first, 63u);
  EXPECT_EQ(table.m_newLayout[0].second, 40 * free / 100 + (40ull << 20) / 512);
  EXPECT_EQ(table.m_newLayout[1].first, 63 + table.m_newLayout[0].second);
  EXPECT_LE(table.m_newLayout[1].first + table.m_newLayout[1].second, target);
  // FAT32 never passes 32 GiB less four sectors per byte of a sector.
  const ShrinkPartition fat32[] = {{1ull << 30, 2}};
  ASSERT_EQ(table.ComputeShrunkLayout(1, fat32, 200000000), 1);
  // 2^26 sectors of 512 bytes are 32 GiB. Less 2048 sectors that leaves 67106816, although the
  // target has 200000000 to offer.
  EXPECT_EQ(table.m_newLayout[0].second, (1u << 26) - 4 * 512);
  // More used space than the target holds, or none at all.
  EXPECT_EQ(table.ComputeShrunkLayout(2, parts, 1000), 0);
  // 100 bytes are less than one sector, so the used space comes to zero sectors and there is
  // nothing to share by.
  const ShrinkPartition none[] = {{100, 2}};
  EXPECT_EQ(table.ComputeShrunkLayout(1, none, target), 0);
  EXPECT_EQ(table.ComputeShrunkLayout(0, parts, target), 0);

  table.m_sectorsPerTrack = 63;
  table.m_tracksPerCylinder = 255;
  BYTE chs[3];
  table.LbaToChs(chs, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chs), 3), std::string("\x00\x00\x01", 3));
  table.LbaToChs(chs, 1024u * 255 * 63);
  // Cylinder 1024 no longer fits the ten bits of the field, so the address is pinned to cylinder
  // 1023, head 254, sector 63. The bytes are the low part of the cylinder, the head, and the
  // sector with the two high cylinder bits on top, here 63 + 0xC0 = 0xFF.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chs), 3), "\xFF\xFE\xFF");
  // 2048 = 32 * 63 + 32, which gives head 32 and, since sectors count from 1, sector 33.
  table.LbaToChs(chs, 2048);  // cylinder 0, head 32, sector 33
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chs), 3), std::string("\x00\x20\x21", 3));
}

TEST_F(PartitionTableTest, BootRecordsOfAPrimaryAndALogicalDrive) {
  std::string disk = MakeStandardDisk();
  UseDisks({disk}, "D=;disk=0;partition=1\nE=;disk=0;partition=2\nF=;disk=0;partition=5\n");
  std::vector<BYTE> buffer(676);
  BYTE* p = buffer.data();
  ASSERT_EQ(LocateVolumeOnDisk(4, &p, TRUE, nullptr, nullptr, nullptr, nullptr), 0);
  const auto* r = reinterpret_cast<const DiskBootRecord*>(p);
  std::string mbr = disktest::ReadRange(disk, 0, 512);
  std::string boot = disktest::ReadRange(disk, kNtfs1 * 512ull, 512);
  // The golden bytes of the active primary NTFS volume.
  std::vector<BYTE> golden(676, 0);
  golden[0] = 0xFF;
  golden[3] = 1;
  golden[13] = 5;
  std::memcpy(&golden[17], mbr.data() + 436, 8);
  golden[29] = 3;
  std::memcpy(&golden[66], mbr.data() + 446, 16);
  std::memcpy(&golden[91], boot.data() + 11, 73);
  std::memcpy(&golden[164], mbr.data(), 512);
  EXPECT_EQ(buffer, golden);
  EXPECT_EQ(+r->diskSignature, 0x11223344u);

  // The logical drive: its EBR is the table sector, with the entry in it.
  std::fill(buffer.begin(), buffer.end(), 0);
  ASSERT_EQ(LocateVolumeOnDisk(6, &p, TRUE, nullptr, nullptr, nullptr, nullptr), 0);
  std::string ebr = disktest::ReadRange(disk, kExtended * 512ull, 512);
  EXPECT_EQ(+r->partitionNumber, 5);
  EXPECT_EQ(+r->fileSystemCode, 2u);
  EXPECT_EQ(+r->bootKind, 5u);
  EXPECT_EQ(+r->tableBytes436, 0u) << "not active";
  EXPECT_EQ(std::memcmp(&r->entry, ebr.data() + 446, 16), 0);
  EXPECT_EQ(std::memcmp(r->tableSector, ebr.data(), 512), 0);
  // FindDiskOfVolume takes a drive number and returns a disk number, so 0 is a hit. Drive 20 has
  // no entry in the ini and yields -1.
  EXPECT_EQ(FindDiskOfVolume(6), 0);
  EXPECT_EQ(FindDiskOfVolume(20), -1);
}

TEST_F(PartitionTableTest, BootKinds) {
  std::string disk = MakeStandardDisk();
  // E is backed both by a folder and by partition 2, because its boot kind depends on files in the
  // volume as well as on its sectors.
  UseDisks({disk}, "D=;disk=0;partition=1\nE=c/e;disk=0;partition=2\nF=;disk=0;partition=5\n");
  disktest::WriteRange(disk, kNtfs1 * 512ull + 436, "BOOTMGR");
  disktest::WriteRange(disk, kLogical1 * 512ull + 430, "BOOTMGR");
  fs::create_directories(Root().OnC("e/windows"));
  // Uses a fresh buffer on each call, so a kind can only come from the settings in force at that
  // moment.
  auto kind = [&](int drive) {
    std::vector<BYTE> buffer(676);
    BYTE* p = buffer.data();
    EXPECT_EQ(LocateVolumeOnDisk(drive, &p, FALSE, nullptr, nullptr, nullptr, nullptr), 0);
    return reinterpret_cast<DiskBootRecord*>(p)->bootKind;
  };
  EXPECT_EQ(kind(4), 6u) << "BOOTMGR at 436 of an NTFS boot sector";
  EXPECT_EQ(kind(6), 6u) << "BOOTMGR at 430 of a FAT32 boot sector";
  EXPECT_EQ(kind(5), 5u);
  // Under Wow64 the kinds move up by two: 6 becomes 8 for volumes with BOOTMGR and 5 becomes 7 for
  // the one without.
  SetPlatform(u"Wow64", 1);
  EXPECT_EQ(kind(4), 8u);
  EXPECT_EQ(kind(6), 8u);
  EXPECT_EQ(kind(5), 7u);
  // Switched off again before the next setting, so that the result 4 comes from WindowsServer2003
  // alone.
  SetPlatform(u"Wow64", 0);
  SetPlatform(u"WindowsServer2003", 1);
  EXPECT_EQ(kind(5), 4u);
  // WindowsServer2003 is still set here, so the result 9 also shows that Windows7 takes precedence
  // over it.
  SetPlatform(u"Windows7", 1);
  std::vector<BYTE> buffer(676);
  BYTE* p = buffer.data();
  ASSERT_EQ(LocateVolumeOnDisk(5, &p, FALSE, nullptr, nullptr, nullptr, nullptr), 0);
  const auto* r = reinterpret_cast<DiskBootRecord*>(p);
  EXPECT_EQ(+r->bootKind, 9u) << "an inactive volume with a Windows folder on Windows 7";
  // The record asked for E but describes the partition the machine boots from: the entry at 446 is
  // that of partition 1, while E's own would be at 462.
  std::string mbr = disktest::ReadRange(disk, 0, 512);
  EXPECT_EQ(std::memcmp(&r->entry, mbr.data() + 446, 16), 0) << "the boot partition's entry";
  EXPECT_EQ(+r->diskSignature, 0x11223344u);

  // With a store, the boot partition is captured in 262,144-byte LZ chunks.
  std::fill(buffer.begin(), buffer.end(), 0);
  // The packing buffer is larger than a piece by the worst-case overhead, because data that does
  // not compress grows a little.
  CMappedFile store;
  std::vector<BYTE> readBuffer(kBootPartitionPiece), pack(kBootPartitionPiece + kLzWorstCaseOverhead),
      work(kLzWorkMemorySize);
  ASSERT_EQ(LocateVolumeOnDisk(5, &p, FALSE, &store, readBuffer.data(), pack.data(), work.data()), 0);
  ASSERT_GT(store.GetSize(), 0u);
  const std::string partition = disktest::ReadRange(disk, kNtfs1 * 512ull, 65536 * 512);
  std::vector<BYTE> stored(static_cast<std::size_t>(store.GetSize()));
  store.SeekToBegin();
  ASSERT_EQ(store.Read(stored.data(), static_cast<DWORD>(stored.size())), stored.size());
  std::size_t at = 0, pieces = 0;
  std::string plain;
  std::vector<BYTE> out(kBootPartitionPiece);
  // The chunks lie end to end without an index. Each tells its own packed length, which is the
  // step to the next one, while n is the unpacked size.
  while (at < stored.size()) {
    const std::size_t chunk = LzChunkLength(stored.data() + at);
    const std::size_t n = LzDecompressBlock(stored.data() + at, stored.size() - at, out.data(), out.size(), work.data());
    ASSERT_GT(n, 0u);
    plain.append(reinterpret_cast<char*>(out.data()), n);
    at += chunk;
    ++pieces;
  }
  // 65536 sectors are 33554432 bytes, which makes 128 pieces of 262144.
  EXPECT_EQ(pieces, 65536u * 512 / kBootPartitionPiece);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 32 MiB.
  EXPECT_TRUE(plain == partition);
}

// The third argument of WriteBootArea selects the area: 1 the boot code, 2 the active flag, 3 the
// track behind the MBR. Each case checks that the neighbouring bytes survive or that the right
// range was hit.
TEST_F(PartitionTableTest, WriteBootAreaTouchesOnlyItsBytes) {
  std::string disk = MakeStandardDisk();
  std::string other = Root().Under("other.img");
  disktest::MakeSparseFile(other, 1 << 20);
  UseDisks({disk, other}, "D=;disk=0;partition=1\nE=;disk=0;partition=2\nF=;disk=0;partition=6\n");
  const std::string before = disktest::ReadRange(disk, 0, 512);
  const BYTE active = 0x80;
  ASSERT_TRUE(WriteBootArea(&active, 0, 2, 5)) << "the second entry";
  std::string after = disktest::ReadRange(disk, 0, 512);
  int changed = 0;
  for (int i = 0; i < 512; ++i) changed += before[i] != after[i];
  // The flag is the first byte of the second entry, at 446 + 16 = 462. It was zero before, so
  // exactly one byte of the sector differs.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(static_cast<BYTE>(after[446 + 16]), 0x80);

  // The second logical drive: its table sector is the second EBR.
  const std::string ebr = disktest::ReadRange(disk, kEbr2 * 512ull, 512);
  std::vector<BYTE> code(446, 0xCC);
  ASSERT_TRUE(WriteBootArea(code.data(), 0, 1, 6));
  after = disktest::ReadRange(disk, kEbr2 * 512ull, 512);
  EXPECT_EQ(after.substr(0, 446), std::string(446, '\xCC'));
  // The code area ends at 446. The partition entries and the signature behind it must be kept, or
  // the drive could no longer be found.
  EXPECT_EQ(after.substr(446), ebr.substr(446));
  // 31744 bytes are 62 sectors. Written from sector 1 on, they end just before sector 63.
  std::vector<BYTE> track(31744, 0x5A);
  ASSERT_TRUE(WriteBootArea(track.data(), 0, 3, 4));
  EXPECT_EQ(disktest::ReadRange(disk, 512, 31744), std::string(31744, '\x5A'));
  // Area 4 does not exist and is refused, although the buffer and the volume are the same as in
  // the call that worked.
  EXPECT_FALSE(WriteBootArea(track.data(), 0, 4, 4));
  EXPECT_FALSE(WriteBootArea(&active, 1, 2, 5)) << "not the volume's disk";
}

TEST_F(PartitionTableTest, Win9xSearchBehindItsSeam) {
  std::string disk = MakeStandardDisk();
  UseDisks({disk}, "F=;disk=0;partition=6\n");
  // The switch is not part of the fixture, so it has to be turned off again below. While it is on,
  // the sector library is loaded before the search and freed after it.
  SetWin9xSearchForTests(true);
  EXPECT_TRUE(LoadSectorLibrary());
  std::vector<BYTE> buffer(676);
  BYTE* p = buffer.data();
  EXPECT_EQ(LocateVolumeOnDisk(6, &p, FALSE, nullptr, nullptr, nullptr, nullptr), 0);
  const auto* r = reinterpret_cast<DiskBootRecord*>(p);
  EXPECT_EQ(+r->disk, 0x80);
  // This search finds the volume by its contents and not through a table, so there is no partition
  // number to report and 0xFF stands in. The signature field holds the volume's own serial in
  // place of the disk signature.
  EXPECT_EQ(+r->partitionNumber, 0xFF);
  EXPECT_EQ(+r->startSector, kLogical2);
  EXPECT_EQ(+r->fileSystemCode, 2u);
  EXPECT_EQ(+r->diskSignature, 0x87654321u);
  FreeSectorLibrary();
  SetWin9xSearchForTests(false);
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(LocateVolumeOnDisk(6, &p, FALSE, nullptr, nullptr, nullptr, nullptr), 0);
  // With the switch off the same call goes through the partition table again and reports number 6.
  EXPECT_EQ(+reinterpret_cast<DiskBootRecord*>(p)->partitionNumber, 6);
}

}  // namespace
