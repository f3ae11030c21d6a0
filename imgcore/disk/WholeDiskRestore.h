// The whole-disk restore's own steps around CFerrow32Doc::RunWholeDiskRestore
// (WholeDiskRestore.cpp): whether a path lies on the disk being rewritten,
// the drive letter the drive table gives a partition found by its place on
// its disk, and the quick format of a partition's sector range. The set
// file and its images are outside input; nothing here trusts them. The
// job's thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace imgcore {

// True when both formatters the restore needs (FAT and NTFS) are installed.
bool WholeDiskFormattersInstalled();

// True when the Windows path names a file that lies on disk `disk` of the
// disk table: under a drive letter that the drive table maps onto one of
// the disk's partitions or onto the disk itself, on a file system of the
// disk's block device or of one of its partitions, inside a loop device of
// the disk's image file, or the disk's image file itself.
bool PathLiesOnDisk(const CString& path, int disk);

// The drive (1 = A) of the partition that starts at `startSector` of disk
// `disk`: the first letter whose drive-table entry names that disk and the
// partition's number; when none does, the first letter from D on that the
// table leaves free, written into the table as ";disk=<n>;partition=<p>".
// -1 when the disk has no partition there, no letter is free or the table
// cannot be written.
int GiveDriveLetter(int disk, ULONGLONG startSector);

// Lays a new, empty file system (code 1 FAT16, 2 FAT32, 3 NTFS) onto the
// `count` sectors from `start` of disk `disk`, with `clusterBytes` per
// cluster (0 or a value the formatter refuses: its default) and `label`
// (empty: none): the formatter
// writes a scratch file of the partition's size in a private folder, whose
// written extents then go onto the disk, every write inside the range;
// what the formatter did not write keeps its old bytes, as with a quick
// format. 0, or 1102, 1107 (the formatter failed), 1131 (no scratch file),
// 1133 (a disk write failed).
DWORD FormatPartitionRange(int disk, ULONGLONG start, ULONGLONG count, DWORD fileSystemCode, DWORD clusterBytes,
                           const CString& label);

}  // namespace imgcore
