// Formats a volume of the drive table with a new, empty file system, as the
// whole-disk restore does for each partition it writes: mkfs.fat or mkntfs
// runs on the drive's image file or device, or on a scratch file for a
// partition of a disk, with an argument vector, never through a shell or a
// command file. One call at a time per volume; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>
#include <vector>

namespace imgcore {

// What the formatter needs of a volume; `fileSystemName` receives the
// eight-character name of the file system written ("FAT16   ", "FAT32   ",
// "NTFS    ").
struct VolumeFormatRecord {
  int driveNumber = 0;  // 1 = A
  CString label;        // empty: no label
  char fileSystemName[8] = {};
};

// Where a volume lies on its disk, for the geometry fields of its boot
// sector: a volume formatted apart from its disk otherwise claims to start
// at sector 0. The FAT formatter takes the hidden sectors only.
struct VolumePlacement {
  ULONGLONG hiddenSectors = 0;  // the partition's first sector on its disk
  DWORD heads = 255;
  DWORD sectorsPerTrack = 63;
};

// A FAT12 volume, for the formatter alone: images and the volume queries
// know FAT12 and FAT16 by one code (1, "FAT"), only a format tells them
// apart. Never stored.
inline constexpr DWORD kFormatFat12 = 12;

// The formatter program and its arguments for a volume at `volumePath`:
// code 1 FAT16, kFormatFat12 FAT12, 3 NTFS, 2 and any other code FAT32.
// `clusterSize` is in bytes (0: the formatter's default). Empty when no
// formatter is installed or the path is not absolute. `fatCount` (FAT only;
// 0: the formatter's default of two) is the number of allocation tables.
// `fatBits` 12 makes a code 1 volume FAT12 (an image of a FAT12 volume keeps
// its 12-bit table). `rootEntries` (FAT12 and FAT16; 0: the formatter's
// default) is the least number of root directory entries.
std::vector<std::string> FormatterCommand(const std::string& volumePath, DWORD fileSystemCode, DWORD clusterSize,
                                          const CString& label, const VolumePlacement* placement = nullptr,
                                          DWORD fatCount = 0, DWORD fatBits = 0, DWORD rootEntries = 0);

// Runs a formatter's argument vector with standard input and output on
// /dev/null: its exit status, -1 when it did not run to an end.
int RunFormatterProgram(const std::vector<std::string>& argv);

// Lays a new, empty file system (code 1 FAT16, kFormatFat12, 2 FAT32, 3
// NTFS) onto the `count` sectors from `start` of disk `disk`, with `clusterBytes` per
// cluster (0 or a value the formatter refuses: its default) and `label`
// (empty: none), with `fatCount` tables (FAT only; 0: two): the formatter
// writes a scratch file of the partition's size in a private folder, whose
// written extents then go onto the disk,
// every write inside the range;
// what the formatter did not write keeps its old bytes, as with a quick
// format. 0, or 1102, 1107 (the formatter failed), 1131 (no scratch file),
// 1133 (a disk write failed).
DWORD FormatPartitionRange(int disk, ULONGLONG start, ULONGLONG count, DWORD fileSystemCode, DWORD clusterBytes,
                           const CString& label, DWORD fatCount = 0, DWORD fatBits = 0, DWORD rootEntries = 0);

// 1 when the formatter ran and succeeded, 0 when the drive has no raw
// volume, no formatter is installed, the cluster size is not a power of two
// between 512 bytes and 64 KiB, or the formatter failed. A drive that is a
// partition of a disk of the disk table is formatted as FormatPartitionRange
// does: nothing of the disk outside the partition is written, and nothing at
// all when the formatter fails. `fatCount`, `fatBits` and `rootEntries` as
// for FormatterCommand.
int FormatVolume(VolumeFormatRecord& volume, DWORD fileSystemCode, DWORD clusterSize, DWORD fatCount = 0,
                 DWORD fatBits = 0, DWORD rootEntries = 0);

// The report line of a restore that must format its target (or a
// partition of it) with file system `fileSystemCode` while that file
// system's formatter is not installed: it names the program and the Debian
// package that brings it. Empty when the formatter is installed.
std::string MissingFormatterLine(DWORD fileSystemCode);

// The folders the formatters are looked for in, in order: /usr/sbin, /sbin,
// /usr/bin and /bin unless a test sets others (empty: those again).
void SetFormatterFolders(std::vector<std::string> folders);

}  // namespace imgcore
