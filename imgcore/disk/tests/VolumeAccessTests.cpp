/*
 * Exercises volume reading, writing, locking, space accounting and partition lookup against disk
 * images built under a scratch root. A test lays out an image first, then writes a platform ini
 * that ties a drive letter or disk number to it, and only then opens the volume, because the
 * letter is resolved through that mapping. Drive numbers count from A: as 1, so F: is 6 and H: is
 * 8. Expected bytes are mostly read straight from the image, so a wrong offset in the volume code
 * cannot hide behind itself. The file system codes checked are 1 for FAT16, 2 for FAT32 and 3 for
 * NTFS.
 */
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/PartitionChain.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

using namespace imgcore;
using disktest::CountingEnv;

namespace {

class VolumeAccessTest : public keepline::testing::MachineRootTest {
 protected:
  // Drive F: over a whole FAT32 volume image of 64 MiB with some files.
  std::string MakeFatVolume() {
    std::string image = Root().Under("f.img");
    disktest::MakeSparseFile(image, 64ull << 20);
    // The size is passed in sectors: 64 MiB / 512 = 131072, starting at sector 0 because the image
    // is a bare volume without a partition table.
    disktest::MakeFat(image, 0, (64ull << 20) / 512, 32, "VOLF", {"-h", "0"});
    std::string data = Root().Under("data.bin");
    disktest::MakeSparseFile(data, 300000);
    disktest::WriteRange(data, 0, std::string(300000, 'x'));
    disktest::Run({"/usr/bin/mcopy", "-i", image, data, "::/DATA.BIN"});
    // This must precede the construction of CVolumeAccess(6), which finds the image through the F
    // entry.
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + image + "\n");
    return image;
  }
};

TEST_F(VolumeAccessTest, WindowCacheAndClipping) {
  std::string image = MakeFatVolume();
  // The counter is bound to this image path and declared before the scope and the volume, so it
  // outlives both when the test unwinds.
  CountingEnv counter(image);
  platform::ScopedEnv scope(counter);
  CVolumeAccess volume(6);
  ASSERT_EQ(volume.m_valid, 1u);
  EXPECT_EQ(volume.m_fileSystem, 2);
  volume.Initial(4096);
  const ULONGLONG limit = volume.m_sizeLimit;
  EXPECT_EQ(limit, volume.m_totalSectors * 512);
  std::string disk = disktest::ReadRange(image, 0, 16384);

  // A read inside one sector span loads a whole buffer; a second one inside it costs nothing.
  counter.Reset();
  char small[10];
  DWORD done = 0;
  // Offset 1000 lies in the sector that starts at 512, so the 4096-byte buffer is filled from
  // there and ends at 4608. The later read of 4000 to 4009 falls inside it and leaves the count at
  // 1.
  ASSERT_TRUE(volume.Seek(1000, 0));
  EXPECT_EQ(volume.Read(small, sizeof small, &done), 0u);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(std::string(small, 10), disk.substr(1000, 10));
  EXPECT_EQ(counter.reads(), 1);
  ASSERT_TRUE(volume.Seek(4000, 0));
  EXPECT_EQ(volume.Read(small, sizeof small, &done), 0u);
  EXPECT_EQ(std::string(small, 10), disk.substr(4000, 10));
  EXPECT_EQ(counter.reads(), 1) << "served from the window [512, 4608)";

  // An aligned read goes straight to the device and drops the window.
  BYTE aligned[1024];
  // Both the offset 8192 and the length 1024 are multiples of 512, which is what lets this read
  // bypass the buffer.
  ASSERT_TRUE(volume.Seek(8192, 0));
  EXPECT_EQ(volume.Read(aligned, sizeof aligned, &done), 0u);
  EXPECT_EQ(std::memcmp(aligned, disk.data() + 8192, sizeof aligned), 0);
  EXPECT_EQ(counter.reads(), 2);
  // The same offset was free of cost before the aligned read; a third device read here shows that
  // the old window is no longer used.
  ASSERT_TRUE(volume.Seek(4000, 0));
  EXPECT_EQ(volume.Read(small, sizeof small, &done), 0u);
  EXPECT_EQ(counter.reads(), 3) << "a fresh window after the aligned read";

  // An unaligned read larger than the buffer is cut into buffer-sized pieces.
  std::vector<BYTE> large(3 * 4096 + 700);
  ASSERT_TRUE(volume.Seek(77, 0));
  EXPECT_EQ(volume.Read(large.data(), static_cast<DWORD>(large.size()), &done), 0u);
  EXPECT_EQ(done, large.size());
  EXPECT_EQ(std::memcmp(large.data(), disk.data() + 77, large.size()), 0);
  EXPECT_EQ(volume.m_position, 77 + large.size());

  // Reads stop at the size limit; seeks never pass it.
  ASSERT_TRUE(volume.Seek(-100, 2));
  EXPECT_EQ(volume.Read(large.data(), 1000, &done), 0u);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(volume.m_position, limit);
  EXPECT_EQ(volume.Read(large.data(), 1000, &done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(volume.Seek(0, 2));
  EXPECT_EQ(volume.m_position, limit);
  // The limit itself is a valid position but one byte beyond it is not. Origin 3 is refused as
  // well, and the refused seeks leave the position where it was.
  EXPECT_FALSE(volume.Seek(1, 2));
  EXPECT_FALSE(volume.Seek(static_cast<LONGLONG>(limit) + 1, 0));
  EXPECT_FALSE(volume.Seek(-1, 0));
  EXPECT_FALSE(volume.Seek(0, 3));
  EXPECT_EQ(volume.m_position, limit);
}

TEST_F(VolumeAccessTest, WritesThroughTheBufferAndFaults) {
  std::string image = MakeFatVolume();
  CountingEnv counter(image);
  platform::ScopedEnv scope(counter);
  CVolumeAccess volume(6);
  ASSERT_EQ(volume.m_valid, 1u);
  volume.Initial(1024);
  const std::string text(3000, 'q');
  // Starting 13 bytes into a sector, 3000 bytes end at 3013, so the first and the sixth sector are
  // only partly covered and the data exceeds the 1024-byte buffer. The bytes around the range must
  // survive, hence the check of the one just before it.
  ASSERT_TRUE(volume.Seek(5 * 1024 * 1024 + 13, 0));
  EXPECT_EQ(volume.Write(text.data(), static_cast<DWORD>(text.size())), 3000);
  EXPECT_EQ(disktest::ReadRange(image, 5 * 1024 * 1024 + 13, 3000), text);
  EXPECT_EQ(disktest::ReadRange(image, 5 * 1024 * 1024 + 12, 1), std::string(1, '\0'));
  // With zero writes allowed, the next one fails. A whole sector and a 7-byte piece are both
  // tried, as the error must come back as -1 for either size.
  counter.FailWritesAfter(0);
  ASSERT_TRUE(volume.Seek(0, 0));
  BYTE sector[512] = {};
  EXPECT_EQ(volume.Write(sector, 512), -1);
  EXPECT_EQ(volume.Write(sector, 7), -1);
}

TEST_F(VolumeAccessTest, LocksAndSnapshotPaths) {
  std::string image = MakeFatVolume();
  CVolumeAccess first(6), second(6);
  ASSERT_EQ(first.m_valid, 1u);
  EXPECT_TRUE(first.LockNTVolume());
  EXPECT_FALSE(second.LockNTVolume()) << "one lock at a time";
  EXPECT_TRUE(first.UnlockNTVolume());
  EXPECT_TRUE(second.LockNTVolume());
  // The second object holds the lock when it is closed, so the refusal that follows comes from the
  // closed handle and not from a rival lock.
  second.Close();
  EXPECT_FALSE(second.LockNTVolume()) << "no handle";

  // A frozen copy read through its own path, the drive's file system kept.
  std::string copy = Root().Under("snapshot.img");
  // The copy has to be taken before the live image is changed; otherwise both would hold the new
  // text and the last check could not tell them apart.
  std::filesystem::copy_file(image, copy);
  disktest::WriteRange(image, 512 * 100, "changed after the snapshot");
  CVolumeAccess snapshot;
  // The path says where the bytes come from, while drive 6 is still passed along with it.
  ASSERT_EQ(snapshot.OpenPath(platform::FromUtf8(copy), 6), 1u);
  EXPECT_EQ(snapshot.m_fileSystem, 2);
  snapshot.Initial(512);
  char text[7] = {};
  DWORD done = 0;
  ASSERT_TRUE(snapshot.Seek(512 * 100, 0));
  ASSERT_EQ(snapshot.Read(text, 7, &done), 0u);
  EXPECT_EQ(std::string(text, 7), disktest::ReadRange(copy, 512 * 100, 7));
  EXPECT_NE(std::string(text, 7), "changed");
}

TEST_F(VolumeAccessTest, SmallFat16KeepsItsSixteenBitSize) {
  std::string image = Root().Under("small.img");
  disktest::MakeSparseFile(image, 16ull << 20);
  disktest::MakeFat(image, 0, (16ull << 20) / 512, 16, "", {"-h", "0"});
  // 16 MiB is 32768 sectors, which fits in 16 bits, so the FAT boot sector leaves its 32-bit count
  // at offset 32 zero. Without this precondition the test would not prove that the 16-bit field is
  // read.
  ASSERT_EQ(disktest::ReadRange(image, 32, 4), std::string(4, '\0')) << "the count must be in the 16-bit field";
  Root().WritePlatformIni("[drives]\nC=c\nG=;image=" + image + "\n");
  CVolumeAccess volume(7);
  ASSERT_EQ(volume.m_valid, 1u);
  EXPECT_EQ(volume.m_fileSystem, 1);
  EXPECT_EQ(volume.m_totalSectors, 32768u);
  EXPECT_EQ(volume.m_sizeLimit, 16ull << 20);
  volume.Initial(512);
  BYTE buffer[512];
  DWORD done = 0;
  // Reading the last sector in full shows that the limit reaches the end of the 16 MiB and not
  // short of it.
  ASSERT_TRUE(volume.Seek(-512, 2));
  EXPECT_EQ(volume.Read(buffer, 512, &done), 0u);
  EXPECT_EQ(done, 512u);
}

TEST_F(VolumeAccessTest, FreeAndUsedBytesComeFromTheFat) {
  std::string image = MakeFatVolume();
  CVolumeAccess volume(6);
  ASSERT_EQ(volume.m_valid, 1u);
  // fsck.fat: "N files, used/total clusters".
  auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", image});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(check.output, m, std::regex("(\\d+)/(\\d+) clusters"))) << check.output;
  const ULONGLONG used = std::stoull(m[1]), total = std::stoull(m[2]);
  // Byte 13 of a FAT boot sector holds the sectors per cluster; a value of 8 would make clusters
  // of 4096 bytes.
  const ULONGLONG cluster = 512ull * volume.BootField(13)[0];
  EXPECT_EQ(volume.m_freeBytes, (total - used) * cluster);
  EXPECT_EQ(volume.m_usedBytes, used * cluster);
}

TEST_F(VolumeAccessTest, PartitionWindowOfADisk) {
  std::string disk = Root().Under("disk0.img");
  disktest::MakeSparseFile(disk, 200ull << 20);
  // The NTFS partition covers sectors 2048 to 67583, the extended one begins at 67584, and the
  // logical one inside it starts 2048 sectors later at 69632. Logical partitions are numbered from
  // 5 whatever the number of primaries, which is why H: names partition 5.
  disktest::Sfdisk(disk, "label: dos\nstart=2048, size=65536, type=7\nstart=67584, type=5\nstart=69632, size=131072, type=c\n");
  disktest::MakeNtfs(Root().Path(), disk, 2048, 65536, "SYS");
  disktest::MakeFat(disk, 69632, 131072, 32, "LOGICAL");
  Root().WritePlatformIni("[drives]\nC=c\nH=;disk=0;partition=5\nI=;disk=0;partition=1\nJ=;disk=0;partition=2\n"
                          "[disks]\n0=" + disk + "\n");
  std::vector<DiskPartition> parts;
  ASSERT_TRUE(ListDiskPartitions(0, &parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].number, 5);
  // The entry for a logical partition sits in the table at the start of the extended partition,
  // not in sector 0.
  EXPECT_EQ(parts[1].tableSector, 67584u);

  CVolumeAccess logical(8);
  ASSERT_EQ(logical.m_valid, 1u);
  EXPECT_EQ(logical.m_fileSystem, 2);
  EXPECT_EQ(logical.m_partitionInfo.StartingOffset, 69632ll * 512);
  EXPECT_EQ(logical.m_partitionInfo.PartitionLength, 131072ll * 512);
  // Hidden sectors are counted from the table that describes the partition: 69632 - 67584 = 2048,
  // not the distance from the start of the disk.
  EXPECT_EQ(logical.m_partitionInfo.HiddenSectors, 2048u);
  EXPECT_EQ(logical.m_partitionInfo.PartitionNumber, 5u);
  EXPECT_EQ(logical.m_partitionInfo.PartitionType, 0x0C);
  logical.Initial(512);
  BYTE boot[512];
  DWORD done = 0;
  // No seek comes first: a freshly opened volume starts at position 0, here sector 69632 of the
  // disk.
  ASSERT_EQ(logical.Read(boot, 512, &done), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(boot), 512), disktest::ReadRange(disk, 69632ull * 512, 512));
  EXPECT_EQ(std::memcmp(logical.BootField(11), boot + 11, 73), 0);

  CVolumeAccess ntfs(9);
  ASSERT_EQ(ntfs.m_valid, 1u);
  EXPECT_EQ(ntfs.m_fileSystem, 3);
  EXPECT_EQ(ntfs.m_partitionInfo.HiddenSectors, 2048u);
  EXPECT_GT(ntfs.m_freeBytes, 0u);
  EXPECT_GT(ntfs.m_usedBytes, 0u);
  // Clusters are 8 sectors, or 4096 bytes. The division drops a tail too short for a cluster, so
  // 65535 sectors would count as 8191 clusters.
  EXPECT_EQ(ntfs.m_freeBytes + ntfs.m_usedBytes, (ntfs.m_totalSectors / 8) * 4096);

  // The extended partition is no volume.
  CVolumeAccess extended(10);
  EXPECT_EQ(extended.m_valid, 0u);

  BYTE sector[512];
  EXPECT_EQ(ReadVolumeBootSector(8, sector), 0);
  // A match needs the sector contents, the disk number and the start sector to agree; the next two
  // calls change one of the latter at a time.
  EXPECT_EQ(FindDriveOfBootSector(sector, 0, 69632), 8);
  EXPECT_EQ(FindDriveOfBootSector(sector, 0, 2048), -1) << "the right sector at the wrong place";
  EXPECT_EQ(FindDriveOfBootSector(sector, 1, 69632), -1);
}

// A mounted partition's letter names its block device, not a window: the
// engine still knows it as that partition of the machine's disk by its
// device and start, and a letter on another device is not it.
TEST_F(VolumeAccessTest, ALetterOnAPartitionsDeviceIsFoundByItsBootSector) {
  std::filesystem::create_directories(Root().Under("dev"));
  const std::string disk = Root().Under("dev/sdx");
  disktest::MakeSparseFile(disk, 32ull << 20);
  disktest::Sfdisk(disk, "label: dos\nstart=2048, size=20480, type=c\nstart=22528, size=20480, type=c\n");
  disktest::MakeFat(disk, 2048, 20480, 32, "MOUNTED", {"-s", "1"});
  // A plain file with just the partition's bytes plays the part of the block device, so its sector
  // 0 is sector 2048 of the disk.
  keepline::testing::WriteWholeFile(Root().Under("dev/sdx1"), disktest::ReadRange(disk, 2048ull * 512, 20480ull * 512));
  // A copy of the same bytes on a device that is no partition of a disk.
  keepline::testing::WriteWholeFile(Root().Under("copy.img"), disktest::ReadRange(disk, 2048ull * 512, 20480ull * 512));
  const std::string sys = Root().Under("sys/block/sdx");
  std::filesystem::create_directories(sys + "/sdx1");
  // The size is in 512-byte sectors: 32 MiB / 512 = 65536.
  keepline::testing::WriteWholeFile(sys + "/size", "65536\n");
  keepline::testing::WriteWholeFile(sys + "/sdx1/partition", "1\n");
  std::filesystem::create_directories(Root().Under("media/fat"));
  Root().WritePlatformIni("[drives]\nC=c\nD=" + Root().Under("media/fat") + ";device=" + Root().Under("dev/sdx1") +
                          "\nE=;device=" + Root().Under("copy.img") + "\n");
  // The ini has no [disks] section, so disk 0 can only come from the sys/block tree set up above.
  // The lookups below depend on it.
  ASSERT_TRUE(platform::FindDisk(0) && platform::FindDisk(0)->discovered);

  const std::string boot = disktest::ReadRange(disk, 2048ull * 512, 512);
  const auto* sector = reinterpret_cast<const BYTE*>(boot.data());
  EXPECT_EQ(FindDriveOfBootSector(sector, 0, 2048), 4) << "D: is sdx1; E: holds the same bytes elsewhere";
  EXPECT_EQ(FindDriveOfBootSector(sector, 0, 22528), -1) << "the right sector at the wrong place";
}

TEST_F(VolumeAccessTest, WithoutAHandleNothingIsRead) {
  Root().WritePlatformIni("[drives]\nC=c\n");
  CVolumeAccess volume(3);
  EXPECT_EQ(volume.m_valid, 0u);
  BYTE buffer[16];
  // The non-zero start value proves that the failing read itself sets done to 0.
  DWORD done = 99;
  // With a limit of 0 the read could end early for lack of data; this way the result 10 has to
  // come from the absent handle.
  volume.m_sizeLimit = 4096;  // as if the volume had been measured
  EXPECT_EQ(volume.ReadRaw(buffer, 16, &done), 10u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(volume.WriteRaw(buffer, 16), -1);
}

TEST_F(VolumeAccessTest, GeometryIsSynthesised) {
  std::string disk = Root().Under("disk0.img");
  disktest::MakeSparseFile(disk, 1ull << 30);
  Root().WritePlatformIni("[disks]\n0=" + disk + "\n");
  DISK_GEOMETRY g{};
  ASSERT_TRUE(GetPhysicalDriveGeometry(0, &g));
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_EQ(g.SectorsPerTrack, 63u);
  EXPECT_EQ(g.TracksPerCylinder, 255u);
  // A cylinder is 255 * 63 * 512 = 8225280 bytes, so 1 GiB gives 130 whole cylinders and the
  // remainder is dropped.
  EXPECT_EQ(g.Cylinders, (1ll << 30) / (255 * 63 * 512));
  EXPECT_FALSE(GetPhysicalDriveGeometry(1, &g)) << "no disk outside the table";
  EXPECT_TRUE(UpdateDiskProperties(0));
}

}  // namespace
