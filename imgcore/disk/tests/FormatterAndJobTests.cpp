/*
 * Checks a FAT32 formatter, the geometry read from FAT and NTFS volumes, two text helpers and the
 * report files of an image job. The disks and volumes are image files: a test makes one, names it
 * in the platform ini file as a disk or a drive letter, and the code under test then opens it by
 * number, so the ini file has to be written first. Results are judged from outside, by raw bytes
 * of the image and by fsck.fat and mtools.
 */
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/Fat32Formatter.h"
#include "imgcore/disk/ImageJobSetup.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

using namespace imgcore;
namespace fs = std::filesystem;

namespace {

class FormatterTest : public keepline::testing::MachineRootTest {
 protected:
  // The file is sparse, so a disk of many gigabytes takes little space and reads as zeros until it
  // is written. The tests use those zeros to show that a refused format left the disk alone. The
  // ini file makes it disk 0, the only one.
  std::string MakeDisk(std::uint64_t bytes) {
    std::string disk = Root().Under("disk0.img");
    disktest::MakeSparseFile(disk, bytes);
    Root().WritePlatformIni("[drives]\nC=c\n[disks]\n0=" + disk + "\n");
    return disk;
  }
};

// Reads four bytes in the host's order, which matches the little-endian disk fields on a
// little-endian machine. at + 4 must not pass the end of s.
std::uint32_t U32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST_F(FormatterTest, EightGibRange) {
  std::string disk = MakeDisk(8ull << 30);
  Fat32Layout layout;
  // 16,777,216 sectors are 8 GiB. At 64 sectors per cluster, 262,079 clusters take 16,773,056
  // sectors; two FATs of 2,048 and 32 reserved sectors bring that to 16,777,184, the total
  // expected here, 32 less than the range.
  ASSERT_TRUE(ComputeFat32Layout(16777216, &layout));
  EXPECT_EQ(layout.fatSectors, 2048u);
  EXPECT_EQ(layout.clusters, 262079u);
  EXPECT_EQ(layout.totalSectors, 16777184u);
  ASSERT_TRUE(FormatFat32WithBootCode(0, 0, 16777216, KEEPLINE_BOOT_CODE));
  std::string boot = disktest::ReadRange(disk, 0, 512);
  EXPECT_EQ(U32(boot, 32), 16777184u);
  EXPECT_EQ(U32(boot, 36), 2048u);
  EXPECT_EQ(U32(boot, 28), 0u) << "no partition: the absolute start";
  EXPECT_EQ(boot.substr(82, 8), "FAT32   ");
  // Sector 6 holds the copy of the boot sector, and sector 7 the copy of sector 1.
  EXPECT_EQ(disktest::ReadRange(disk, 6 * 512, 512), boot);
  EXPECT_EQ(disktest::ReadRange(disk, 7 * 512, 512), disktest::ReadRange(disk, 512, 512));
  // The FAT32 parameters end at byte 90. From there on the sector must still hold what the boot
  // code file has.
  EXPECT_EQ(disktest::ReadRange(disk, 90, 36), MakeBootCodeFile().substr(90, 36)) << "the boot code stays";
  auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", "-v", disk});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output.find("wrong"), std::string::npos) << check.output;
  auto info = keepline::testing::RunProgram({"/usr/bin/minfo", "-i", disk, "::"});
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("cluster size: 64 sectors"), std::string::npos) << info.output;
}

TEST_F(FormatterTest, PartitionBeyondFourGibGetsItsHiddenSectors) {
  std::string disk = MakeDisk(12ull << 30);
  // In sectors the start fits 32 bits (18,874,368), but in bytes it lies past 4 GiB, so an offset
  // worked out in 32 bits would write to the wrong place.
  const std::uint64_t start = 9ull << 21;  // 9 GiB
  const std::uint64_t count = 3ull << 21;  // 3 GiB
  disktest::Sfdisk(disk, "label: dos\nstart=" + std::to_string(start) + ",size=" + std::to_string(count) + ",type=c\n");
  ASSERT_TRUE(FormatFat32WithBootCode(0, start, count, KEEPLINE_BOOT_CODE));
  std::string boot = disktest::ReadRange(disk, start * 512, 512);
  EXPECT_EQ(U32(boot, 28), start);
  // Stops at 440 because sfdisk has written the disk signature and the partition table behind it.
  EXPECT_EQ(disktest::ReadRange(disk, 0, 440), std::string(440, '\0')) << "nothing outside the range";
  auto info = keepline::testing::RunProgram({"/usr/bin/minfo", "-i", disk + "@@" + std::to_string(start * 512), "::"});
  EXPECT_EQ(info.exitCode, 0) << info.output;
  disktest::Run({"/usr/bin/mmd", "-i", disk + "@@" + std::to_string(start * 512), "::/folder"});
}

TEST_F(FormatterTest, RefusalsAndFaults) {
  std::string disk = MakeDisk(8ull << 30);
  // The boot code file is missing, and the checks that follow show that this is found out before
  // the first write.
  EXPECT_FALSE(FormatFat32WithBootCode(0, 0, 16777216, Root().Under("missing.cod")));
  EXPECT_EQ(fs::file_size(disk), 8ull << 30);
  EXPECT_EQ(disktest::ReadRange(disk, 0, 8192), std::string(8192, '\0')) << "nothing written";
  // 65,525 * 64 sectors would just do if all of them held data. The FATs and reserved sectors come
  // out of the same range, so fewer clusters are left.
  EXPECT_FALSE(FormatFat32WithBootCode(0, 0, 65525ull * 64, KEEPLINE_BOOT_CODE)) << "under 65,525 clusters";
  EXPECT_FALSE(FormatFat32WithBootCode(0, 1, 16777216, KEEPLINE_BOOT_CODE)) << "past the disk's end";
  EXPECT_FALSE(FormatFat32WithBootCode(1, 0, 16777216, KEEPLINE_BOOT_CODE)) << "no such disk";
  EXPECT_EQ(disktest::ReadRange(disk, 0, 8192), std::string(8192, '\0'));

  // Every write that fails fails the format.
  int writes = 0;
  {
    // A run without faults counts the writes. Each later round lets k of them pass and fails the
    // next, so each write takes its turn. A fresh counter per round starts the count at zero
    // again.
    disktest::CountingEnv counter(disk);
    platform::ScopedEnv scope(counter);
    ASSERT_TRUE(FormatFat32WithBootCode(0, 0, 16777216, KEEPLINE_BOOT_CODE));
    writes = counter.writes();
  }
  ASSERT_GT(writes, 10);
  for (int k = 0; k < writes; ++k) {
    disktest::CountingEnv counter(disk);
    platform::ScopedEnv scope(counter);
    counter.FailWritesAfter(k);
    EXPECT_FALSE(FormatFat32WithBootCode(0, 0, 16777216, KEEPLINE_BOOT_CODE)) << "write " << k;
  }
}

TEST_F(FormatterTest, DiskToolFindsItsBootCodeAndScans) {
  std::string disk = MakeDisk(12ull << 30);
  disktest::Sfdisk(disk, "label: dos\nstart=2048,size=16777216,type=c\n");
  // The tool runs as a process of its own and learns from this variable which root to use. No path
  // to the boot code is passed to it.
  keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", Root().Path().c_str());
  auto format = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "format-fat32", "0", "2048", "16777216"});
  EXPECT_EQ(format.exitCode, 0) << format.output;
  disktest::Run({"/usr/bin/mlabel", "-i", disk + "@@" + std::to_string(2048 * 512), "::TOOLTEST"});
  // The ini file is written again with E as partition 1 of disk 0, so that the scan can name the
  // drive in its line.
  Root().WritePlatformIni("[drives]\nC=c\nE=;disk=0;partition=1\n[disks]\n0=" + disk + "\n");
  auto scan = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "scan"});
  EXPECT_EQ(scan.exitCode, 0) << scan.output;
  EXPECT_EQ(scan.output, "disk=0 start=2048 count=16777216 type=0c fs=FAT32 drive=E\n");
  fs::create_directories(Root().OnC());
  auto save = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "save", "0", Root().OnC("t.bin")});
  EXPECT_EQ(save.exitCode, 0) << save.output;
  EXPECT_EQ(fs::file_size(Root().OnC("t.bin")), 512u + 1536u);
  // Failures must reach the exit code: disk 7 is not in the ini file, "x" is not a number, and
  // none.bin was not saved before.
  EXPECT_NE(keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "save", "7", Root().OnC("u.bin")}).exitCode, 0);
  EXPECT_NE(keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "format-fat32", "0", "x", "1"}).exitCode, 0);
  EXPECT_NE(keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "restore", "0", Root().OnC("none.bin")}).exitCode, 0);
}

TEST(ImageJobTexts, SizesAndBackslashes) {
  struct {
    ULONGLONG bytes;
    const char16_t* text;
  } sizes[] = {{1048576, u"1024.00 Kb"}, {1024, u"1024 Bytes"}, {1025, u"1.00 Kb"}, {3u << 20, u"3.00 Mb"}, {0, u"0 Bytes"}};
  // The unit changes past the limit and not at it: 1,024 is still given in bytes and 1,025 as Kb,
  // and 1,048,576 is still 1024.00 Kb.
  for (const auto& s : sizes) EXPECT_EQ(SizeText(s.bytes), CString(s.text)) << s.bytes;
  // An empty path becomes a single backslash, and a path that already ends in one is not given a
  // second.
  EXPECT_EQ(AppendBackslash(u""), CString(u"\\"));
  EXPECT_EQ(AppendBackslash(u"C:\\"), CString(u"C:\\"));
  EXPECT_EQ(AppendBackslash(u"C:"), CString(u"C:\\"));
}

class ImageJobTest : public keepline::testing::MachineRootTest {};

TEST_F(ImageJobTest, GeometryOfRealVolumes) {
  std::string fat16 = Root().Under("fat16.img"), fat32 = Root().Under("fat32.img");
  std::string ntfs512 = Root().Under("ntfs512.img"), ntfs4k = Root().Under("ntfs4k.img"), bad = Root().Under("bad.img");
  for (const auto& f : {fat16, fat32, bad}) disktest::MakeSparseFile(f, 64ull << 20);
  disktest::MakeFat(fat16, 0, 131072, 16, "", {"-r", "512", "-s", "4", "-h", "0"});
  disktest::MakeFat(fat32, 0, 131072, 32, "", {"-s", "1", "-h", "0"});
  disktest::MakeFat(bad, 0, 131072, 16, "", {"-h", "0"});
  // Byte 13 of the boot sector is the sectors per cluster. Zero makes the volume unusable for the
  // geometry, which has to divide by it.
  disktest::WriteRange(bad, 13, std::string(1, '\0'));
  disktest::MakeSparseFile(ntfs512, 32ull << 20);
  disktest::MakeSparseFile(ntfs4k, 32ull << 20);
  disktest::MakeNtfs(Root().Path(), ntfs512, 0, 65536, "", 512);
  disktest::MakeNtfs(Root().Path(), ntfs4k, 0, 65536, "", 4096);
  Root().WritePlatformIni("[drives]\nC=c\nE=;image=" + fat16 + "\nF=;image=" + fat32 + "\nG=;image=" + ntfs512 +
                          "\nH=;image=" + ntfs4k + "\nI=;image=" + bad + "\n");
  // One document takes all the volumes in turn, so a value left over from the volume before would
  // show: rootBytes, 16,384 after the FAT16 volume, must be 0 after the FAT32 one.
  CFerrow32Doc doc;
  {
    CVolumeAccess v(5);
    ASSERT_EQ(doc.SetVolumeGeometry(&v), 0);
    const auto& g = doc.m_geometry;
    EXPECT_EQ(g.fileSystemCode, 1);
    // 512 root entries of 32 bytes.
    EXPECT_EQ(g.rootBytes, 16384);
    EXPECT_EQ(g.dataStart, g.rootOffset + 16384);
    EXPECT_EQ(g.clusterBytes, 2048u);
    EXPECT_EQ(g.serial, 0x12345678u);
    EXPECT_EQ(g.fatStart, 512ull * v.BootField(14)[0]);
    EXPECT_EQ(g.rootOffset, g.fatStart + 2ull * g.fatBytes);
    // Four sectors make a cluster, and the division rounds down, so a remainder too short for a
    // cluster is not counted.
    EXPECT_EQ(g.clusterCount, (v.m_totalSectors - g.dataStart / 512 + 1) / 4);
    EXPECT_EQ(g.usedClusters, g.usedBytes / 2048);
    EXPECT_EQ(v.m_bufferSize, 262144u);
  }
  {
    CVolumeAccess v(6);
    ASSERT_EQ(doc.SetVolumeGeometry(&v), 0);
    const auto& g = doc.m_geometry;
    EXPECT_EQ(g.fileSystemCode, 2);
    EXPECT_EQ(g.rootCluster, 2u);
    EXPECT_EQ(g.rootOffset, g.dataStart) << "root cluster 2 is the data start";
    EXPECT_EQ(g.rootBytes, 0);
    EXPECT_EQ(g.newClusterCounter, 1u);
  }
  for (int drive : {7, 8}) {
    CVolumeAccess v(drive);
    ASSERT_EQ(doc.SetVolumeGeometry(&v), 0);
    const auto& g = doc.m_geometry;
    const DWORD cluster = drive == 7 ? 512 : 4096;
    EXPECT_EQ(g.fileSystemCode, 3);
    EXPECT_EQ(g.clusterBytes, cluster);
    EXPECT_EQ(g.clusterCount, (v.m_totalSectors + 1) / (cluster / 512));
    EXPECT_EQ(g.dataStart, 0u);
    EXPECT_EQ(g.newClusterCounter, 0u);
    // The expected values are read from the image itself, apart from CVolumeAccess: the MFT's
    // first cluster at byte 48 and the clusters per record at byte 64.
    std::string boot = disktest::ReadRange(drive == 7 ? ntfs512 : ntfs4k, 0, 512);
    std::uint64_t mft;
    std::memcpy(&mft, boot.data() + 48, 8);
    EXPECT_EQ(g.mftCluster, mft);
    EXPECT_EQ(g.clustersPerRecord, U32(boot, 64));
  }
  const auto before = doc.m_geometry.clusterBytes;
  CVolumeAccess v(9);
  EXPECT_EQ(doc.SetVolumeGeometry(&v), 1107) << "sectors per cluster 0";
  // A refused volume must leave the geometry as it was, here that of the NTFS volume with
  // 4,096-byte clusters.
  EXPECT_EQ(doc.m_geometry.clusterBytes, before);
}

TEST_F(ImageJobTest, ReportFilesOpenAndClose) {
  std::string fat = Root().Under("fat.img");
  disktest::MakeSparseFile(fat, 32ull << 20);
  disktest::MakeFat(fat, 0, 65536, 16, "", {"-h", "0"});
  Root().WritePlatformIni("[drives]\nC=c\nE=;image=" + fat + "\n");
  fs::create_directories(Root().OnC("reports"));
  CFerrow32Doc doc;
  doc.m_reportPath = u"C:\\reports";
  CVolumeAccess volume(5);
  // An empty title or image name is refused before a report is created. These calls come first,
  // while the folder is still empty, so the check below can show it.
  EXPECT_EQ(doc.InitImageJob(u"job", u"", u"image", &volume), 1107);
  EXPECT_EQ(doc.InitImageJob(u"job", u"Title", u"", &volume), 1107);
  EXPECT_TRUE(fs::is_empty(Root().OnC("reports"))) << "nothing is created";
  doc.m_sourceLetter = u'E';
  ASSERT_EQ(doc.InitImageJob(u"job", u"Title", u"image", &volume), 0);
  EXPECT_EQ(doc.m_geometry.fileSystemCode, 1);
  EXPECT_NE(doc.m_imageJob.description.Find(u"image on "), -1);
  // A number that is easy to find: it must turn up in both reports, as UTF-16 text behind the FF
  // FE mark at the start of the file.
  doc.m_imageJob.writtenBytes = 12345;
  doc.CloseReport(0, FALSE);
  EXPECT_FALSE(doc.m_progressReport.IsValid());
  int files = 0;
  for (const auto& entry : fs::directory_iterator(Root().OnC("reports"))) {
    ++files;
    std::string text = keepline::testing::ReadWholeFile(entry.path().string());
    EXPECT_EQ(text.substr(0, 2), "\xFF\xFE");
    EXPECT_NE(text.find(keepline::testing::Utf16LeFromAscii("12345")), std::string::npos) << entry.path();
  }
  EXPECT_EQ(files, 2);
}

}  // namespace
