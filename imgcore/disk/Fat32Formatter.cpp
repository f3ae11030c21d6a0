/*
 * Turns a range of disk sectors into an empty FAT32 volume, and can also build the boot code file
 * that the formatting reads. Formatting loads the boot code, derives the sizes from the sector
 * count and checks the range against the disk before the first write. It then works upward through
 * the volume: boot code, patched boot sector, free-space sector, both tables, root directory. A
 * write that fails ends the work and leaves the earlier sectors as already written.
 */
#include "imgcore/disk/Fat32Formatter.h"

#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/PartitionChain.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "platform/files/FileSystem.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace imgcore {

namespace {

constexpr DWORD kSectorsPerCluster = 64;
constexpr DWORD kReserved = 32;

// Here at is a sector number, multiplied into a byte offset.
BOOL WriteSector(int disk, const BYTE* sector, ULONGLONG at) {
  return WritePhysicalDisk(disk, sector, at * kSectorBytes, 0, kSectorBytes);
}

// The hidden sectors of a volume at `start`: its start relative to the
// table sector that describes it, or the absolute start.
DWORD HiddenSectorsAt(int disk, ULONGLONG start) {
  std::vector<DiskPartition> partitions;
  if (ListDiskPartitions(disk, &partitions)) {
    // A volume starting at sector 1,000,063 whose table sector is 1,000,000 gets 63.
    for (const auto& p : partitions)
      if (p.start == start) return static_cast<DWORD>(p.start - p.tableSector);
  }
  return start > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(start);
}

}  // namespace

bool ComputeFat32Layout(ULONGLONG count, Fat32Layout* l) {
  if (count > 0xFFFFFFFFu) return false;
  // A table sector maps 128 clusters, or 8,192 sectors, so this is (count - 32) / 8,193 rounded
  // up. For 4,194,656 sectors it gives 512, then 65,525 clusters, the smallest count accepted.
  l->fatSectors = (count + 8160) / 8193;
  // Tiny ranges must stop here, as the unsigned subtraction below would wrap.
  if (count < 2 * l->fatSectors + kReserved) return false;
  l->clusters = (count - (2 * l->fatSectors + kReserved)) / kSectorsPerCluster;
  l->totalSectors = 2 * l->fatSectors + kSectorsPerCluster * l->clusters + kReserved;
  return l->clusters >= 65525;
}

std::string BootCodePath() {
  // The address of a function in this module selects the module whose folder is used.
  std::string module = platform::ModuleLinuxPath(reinterpret_cast<const void*>(&FormatFat32));
  const std::size_t slash = module.rfind('/');
  if (slash == std::string::npos) return kBootCodeFileName;
  return module.substr(0, slash + 1) + kBootCodeFileName;
}

BOOL FormatFat32(int disk, ULONGLONG start, ULONGLONG count) {
  return FormatFat32WithBootCode(disk, start, count, BootCodePath());
}

BOOL FormatFat32WithBootCode(int disk, ULONGLONG start, ULONGLONG count, const std::string& bootCodePath) {
  std::string code(kBootCodeBytes, '\0');
  {
    std::ifstream in(bootCodePath, std::ios::binary);
    // A file shorter than 1,536 bytes fails the read; bytes beyond that are ignored.
    if (!in || !in.read(code.data(), kBootCodeBytes)) return FALSE;
  }
  Fat32Layout layout;
  ULONGLONG diskBytes = 0;
  DISK_GEOMETRY geometry{};
  if (!ComputeFat32Layout(count, &layout) || !GetPhysicalDriveSize(disk, &diskBytes) ||
      start + count > diskBytes / kSectorBytes || !GetPhysicalDriveGeometry(disk, &geometry))
    return FALSE;
  const ULONGLONG F = layout.fatSectors;
  const auto* bytes = reinterpret_cast<const BYTE*>(code.data());
  // Sectors 2 and 8 keep this content; 0, 1, 6 and 7 are written again below.
  for (int i = 0; i < 3; ++i) {
    if (!WriteSector(disk, bytes + 512 * i, start + i) || !WriteSector(disk, bytes + 512 * i, start + 6 + i))
      return FALSE;
  }

  BYTE boot[512];
  // Bytes 0 to 89 are all replaced below, so only the code from byte 90 on survives from the file.
  if (!ReadPhysicalSectors(disk, boot, start, 1)) return FALSE;
  std::memcpy(boot, "\xEB\x58\x90" "MSWIN4.1", 11);
  Put16(boot + 11, 512);
  boot[13] = kSectorsPerCluster;
  Put16(boot + 14, kReserved);
  boot[16] = 2;
  // The 16-bit root entry count, sector count and table size must be zero on FAT32; the 32-bit
  // fields at 32 and 36 hold the sizes.
  Put16(boot + 17, 0);
  Put16(boot + 19, 0);
  boot[21] = 0xF8;
  Put16(boot + 22, 0);
  Put16(boot + 24, static_cast<WORD>(geometry.SectorsPerTrack));
  Put16(boot + 26, static_cast<WORD>(geometry.TracksPerCylinder));
  Put32(boot + 28, HiddenSectorsAt(disk, start));
  Put32(boot + 32, static_cast<DWORD>(layout.totalSectors));
  Put32(boot + 36, static_cast<DWORD>(F));
  Put16(boot + 40, 0);
  Put16(boot + 42, 0);
  Put32(boot + 44, 2);
  Put16(boot + 48, 1);
  // Must match the start + 6 used for the backup writes.
  Put16(boot + 50, 6);
  std::memset(boot + 52, 0, 12);
  boot[64] = 0x80;
  boot[65] = 0;
  boot[66] = 0x29;
  Put32(boot + 67, 0x162E1B0A);
  std::memcpy(boot + 71, "NO NAME    ", 11);
  std::memcpy(boot + 82, "FAT32   ", 8);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  if (!WriteSector(disk, boot, start) || !WriteSector(disk, boot, start + 6)) return FALSE;

  BYTE info[512] = {};
  Put32(info, 0x41615252);
  Put32(info + 484, 0x61417272);
  // The root directory already holds cluster 2.
  Put32(info + 488, static_cast<DWORD>(layout.clusters - 1));
  // This is only a hint where a search for free clusters begins, so naming the occupied cluster 2
  // does no harm.
  Put32(info + 492, 2);
  Put32(info + 508, 0xAA550000);
  if (!WriteSector(disk, info, start + 1) || !WriteSector(disk, info, start + 7)) return FALSE;

  // Zeros in large writes: the bytes on the disk are the same as sector by sector.
  if (!ZeroPhysicalSectors(disk, start + kReserved, 2 * F)) return FALSE;
  BYTE fat[512] = {};
  // Entries 0 and 1 are reserved; the third ends the root directory's chain at cluster 2.
  std::memcpy(fat, "\xF8\xFF\xFF\x0F\xFF\xFF\xFF\x0F\xFF\xFF\xFF\x0F", 12);
  if (!WriteSector(disk, fat, start + kReserved) || !WriteSector(disk, fat, start + kReserved + F)) return FALSE;

  const ULONGLONG data = start + kReserved + 2 * F;
  // A directory ends at an entry whose first byte is zero, so old data left in this cluster could
  // be read as files.
  if (!ZeroPhysicalSectors(disk, data, kSectorsPerCluster)) return FALSE;
  BYTE root[512] = {};
  std::memcpy(root, "NO NAME    ", 11);
  root[11] = 0x28;
  Put16(root + 18, 0x349B);
  Put16(root + 22, 0x5276);
  Put16(root + 24, 0x349B);
  return WriteSector(disk, root, data);
}

std::string MakeBootCodeFile() {
  std::string file(kBootCodeBytes, '\0');
  auto* s = reinterpret_cast<BYTE*>(file.data());
  std::memcpy(s, "\xEB\x58\x90" "MSWIN4.1", 11);
  // Real-mode code at 7C5Ah: print the text at 7C7Eh through the BIOS, wait
  // for a key, then ask the BIOS to boot from the next device.
  static const BYTE kCode[] = {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xBE, 0x7E, 0x7C,
                               0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,
                               0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0xEB, 0xFE};
  // The code loads at 7C00h, so offset 126 (7Eh) is the 7C7Eh it prints from; changing its length
  // means changing that address too.
  static_assert(90 + sizeof kCode == 126);
  std::memcpy(s + 90, kCode, sizeof kCode);
  const char kText[] = "\r\nThis is not a system disk.\r\nRemove it and press any key to restart.\r\n";
  // The size includes the closing zero, which stops the print loop.
  std::memcpy(s + 126, kText, sizeof kText);
  s[510] = 0x55;
  s[511] = 0xAA;
  s[1024 + 510] = 0x55;
  s[1024 + 511] = 0xAA;
  return file;
}

}  // namespace imgcore
