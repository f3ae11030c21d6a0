// Whole-disk backup to folders and network places: the set file of a disk
// (its partition-table area, then the set tail with one entry per
// partition, then the trailer), the name of a partition's image, the boot
// indicator of a destination drive, and the job runner and partition driver
// (CFerrow32Doc::RunDiskBackup and CFerrow32Doc::ImagePartitionToFile,
// DiskBackup.cpp). The job's thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <vector>

namespace platform {
class FileHandle;
}

namespace imgcore {

#pragma pack(push, 1)
struct DiskSetHeader {
  char tag[4];              // "SSEH"
  WORD zero4[3];
  WORD magic;               // 8888h
  WORD zero12[3];
  WORD nameBytes;           // set name with its NUL
  WORD zero20;
  WORD passwordBytes;       // scrambled password with its NUL; 0 without
  WORD passwordOffset;      // with a password: nameBytes; else 0
  BYTE zero26[10];
  BYTE nameEncoding;        // 5
  BYTE formatLevel;         // 5
  BYTE one38;               // 1
  WORD partitionCount;
  WORD tableBlocks;         // blocks of the partition-table area
  ULONGLONG diskBytes;      // rounded down to whole GiB
  BYTE zero51[17];
};
struct DiskSetPartitionEntry {
  DWORD imaged;             // 1 when the partition was imaged
  WORD driveLetter;         // 'C'; 20h unknown type; 0 other partitions not imaged
  ULONGLONG volumeBytes;    // used + free of its image
  ULONGLONG usedBytes;
  DWORD fileSystem;         // 1 FAT16, 2 FAT32, 3 NTFS
};
struct DiskSetTrailer {
  char tag[4];              // "ESEH"
  DWORD zero4;
  DWORD headerOffsetLow;
  WORD segmentNumber;       // as the last partition image left it
  BYTE one14;               // 1
  WORD zero15;
  BYTE zero17;
  BYTE partitionCount;      // low 8 bits
  BYTE zero19;
  BYTE password;            // 1 with a password
  DWORD headerOffsetHigh;
  BYTE one25;               // 1
  BYTE multiSegment;        // as the last partition image left it
  BYTE zero27[25];
};
#pragma pack(pop)
static_assert(sizeof(DiskSetHeader) == 68);
static_assert(offsetof(DiskSetHeader, magic) == 10);
static_assert(offsetof(DiskSetHeader, nameBytes) == 18);
static_assert(offsetof(DiskSetHeader, passwordBytes) == 22);
static_assert(offsetof(DiskSetHeader, passwordOffset) == 24);
static_assert(offsetof(DiskSetHeader, nameEncoding) == 36);
static_assert(offsetof(DiskSetHeader, partitionCount) == 39);
static_assert(offsetof(DiskSetHeader, tableBlocks) == 41);
static_assert(offsetof(DiskSetHeader, diskBytes) == 43);
static_assert(sizeof(DiskSetPartitionEntry) == 26);
static_assert(offsetof(DiskSetPartitionEntry, driveLetter) == 4);
static_assert(offsetof(DiskSetPartitionEntry, volumeBytes) == 6);
static_assert(offsetof(DiskSetPartitionEntry, usedBytes) == 14);
static_assert(offsetof(DiskSetPartitionEntry, fileSystem) == 22);
static_assert(sizeof(DiskSetTrailer) == 52);
static_assert(offsetof(DiskSetTrailer, headerOffsetLow) == 8);
static_assert(offsetof(DiskSetTrailer, segmentNumber) == 12);
static_assert(offsetof(DiskSetTrailer, one14) == 14);
static_assert(offsetof(DiskSetTrailer, partitionCount) == 18);
static_assert(offsetof(DiskSetTrailer, password) == 20);
static_assert(offsetof(DiskSetTrailer, headerOffsetHigh) == 21);
static_assert(offsetof(DiskSetTrailer, one25) == 25);
static_assert(offsetof(DiskSetTrailer, multiSegment) == 26);

// What the set tail says of the set and of each partition.
struct DiskSetTail {
  CString setName;
  CString password;          // plain; only its scrambled form is written
  WORD tableBlocks = 0;
  ULONGLONG diskBytes = 0;
  WORD segmentNumber = 1;
  bool multiSegment = false;
  std::vector<DiskSetPartitionEntry> entries;  // one per partition, in record order
  std::vector<CString> imageNames;             // empty for a partition not imaged
};

// Appends the set tail and the trailer at the end of the open set file.
// 0, or 1133 when a write fails (the file then has no trailer, which every
// reader refuses).
DWORD WriteDiskSetTail(platform::FileHandle& file, const DiskSetTail& tail);

// "<set path without its extension>_<L>.QPF": the extension is cut only
// inside the last path component, so a dot in a folder name stays.
CString DiskImageName(const CString& setPath, char16_t driveLetter);

// A destination value the job may write to: an absolute Windows path
// ("X:\..." or "\\host\share\...") that the drive or UNC table maps.
bool IsMappedDestination(const CString& path);

// A destination value of an optical whole-disk job: "X:\<name>" with X an
// optical drive of the drive table and a plain file name (no '\', '/',
// NUL or "..").
bool IsOpticalSetPath(const CString& path);

// Makes `folder` (Windows form) a folder of this process's user alone
// (0700, no link), creating it with its parents: false when it cannot be
// had so. `made` gets the folder.
bool PrivateJobFolder(const CString& folder, CString& made);

// Writes `bootByte` as the boot indicator of the table entry that describes
// drive `drive`'s partition (1 = A). 1, or 0 when the drive is not found on
// a disk or the write fails.
int SetDriveBootByte(int drive, BYTE bootByte);

}  // namespace imgcore
