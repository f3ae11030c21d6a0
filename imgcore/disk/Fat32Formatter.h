// Lays an empty FAT32 file system straight onto a range of sectors of a
// physical disk of the disk table, without the system's format tools: boot
// sector with the boot code of "formatfat32.cod" (shipped beside the engine),
// FSInfo, their backups at sector 6, two FATs and a root directory that holds
// only the volume label entry. 64 sectors per cluster, 32 reserved sectors.
// Every write is checked. One call per disk at a time; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <string>

namespace imgcore {

inline constexpr char kBootCodeFileName[] = "formatfat32.cod";
inline constexpr DWORD kBootCodeBytes = 1536;

// The derived values of a range of `count` sectors.
struct Fat32Layout {
  ULONGLONG fatSectors = 0;   // F = (S + 8,160) / 8,193
  ULONGLONG clusters = 0;     // K = (S - (2F + 32)) / 64
  ULONGLONG totalSectors = 0; // T = 2F + 64K + 32
};
// False when the range is too small for 65,525 clusters or too large for
// a 32-bit sector count.
bool ComputeFat32Layout(ULONGLONG count, Fat32Layout* layout);

// 1 when the file system was written, 0 when the boot code file cannot be
// read, the range does not fit the disk or FAT32, or a write fails (nothing
// is written before the boot code and the range are known to be good).
BOOL FormatFat32(int disk, ULONGLONG start, ULONGLONG count);
// The same with the boot code file named.
BOOL FormatFat32WithBootCode(int disk, ULONGLONG start, ULONGLONG count, const std::string& bootCodePath);
// "<folder of the module that holds the engine>/formatfat32.cod".
std::string BootCodePath();

// The three sectors of our boot code file: a boot sector whose code says
// that the disk is not a system disk, an empty second sector, and a third
// that ends with 55h AAh.
std::string MakeBootCodeFile();

}  // namespace imgcore
