// The whole-disk restore's own steps around CFerrow32Doc::RunWholeDiskRestore
// (WholeDiskRestore.cpp): whether a path lies on the disk being rewritten
// and the drive letter the drive table gives a partition found by its place
// on its disk (its quick format: imgcore/VolumeFormatter.h). The set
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

}  // namespace imgcore
