// Volume image restore: an image container set (or a chain of them) written
// back onto a drive of the drive table, cluster by cluster, through a reader
// thread that hands the set's blocks, decoded and checked on a pool of
// workers, to the job's page ring in block order and a writer thread
// that takes exactly the bytes of each run of the cluster map and writes
// them at their place on the target. NTFS targets then get the fix-up of
// the files the image does not hold; a bootable image on a partition of a
// disk of the disk table makes that partition the disk's boot partition. The target is locked (flock on
// an image file, an exclusive open on a block device) before anything on it
// is changed, for the whole chain. An image of the older, file-based layout
// (the whole-disk backup's partition images) and an NTFS image larger than
// its target go to the restore to partition instead, which rebuilds the
// target's file system file by file (disk/RestoreToPartition.h). Segments
// are outside input: every record, run and write is checked against the
// segment and the target. The job's thread runs the runner; the two threads
// share only the ring and a few counters of the run.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>

class CFerrow32Doc;
struct SegmentTail;

namespace imgcore {

class CVolumeAccess;

// The layout of a FAT12, FAT16, FAT32 or NTFS target, from its own boot sector.
struct TargetLayout {
  DWORD fileSystem = 0;  // 1, 2, 3
  DWORD clusterSize = 0;
  ULONGLONG fatStart = 0;
  DWORD fatBytes = 0;
  DWORD fatCount = 0;
  ULONGLONG rootOffset = 0;
  DWORD rootBytes = 0;
  ULONGLONG dataStart = 0;
  ULONGLONG clusterCount = 0;
  ULONGLONG totalSectors = 0;
  DWORD rootCluster = 0;
  DWORD fatBits = 0;     // FAT: 12, 16 or 32 bits an entry, by the cluster count
};

// The text of report message `id` as a line of both report files.
void ReportRestoreLine(CFerrow32Doc& doc, DWORD id);

// The end of every restore that wrote `volume`: what it wrote is flushed
// onto the medium before the job may report it. 0, or the system error of a
// flush that failed (29, a write fault; both report files name the target's
// path and the system error).
DWORD FlushRestoreTarget(CFerrow32Doc& doc, CVolumeAccess& volume);
// That report line.
std::string FlushFailureLine(const std::string& path, DWORD error);

// False when the boot sector cannot be read or its parameters are not sound.
bool ReadTargetLayout(CVolumeAccess& volume, TargetLayout& layout);

// Reads and writes of the target that stay inside its volume: false for a
// range past its size limit or a failed transfer.
bool ReadTarget(CVolumeAccess& volume, ULONGLONG at, void* buffer, DWORD count);
bool WriteTarget(CVolumeAccess& volume, ULONGLONG at, const void* buffer, DWORD count);

// A FAT target after a restore or a failed one: the other tables made copies
// of the first; the boot sector's label set to the root directory's and the
// FAT32 free-count hints cleared; the whole target left as an empty file
// system (each false when a read or write of the target failed).
bool CopyFirstFat(CVolumeAccess& volume, const TargetLayout& layout);
bool RefreshFatHints(CVolumeAccess& volume, const TargetLayout& layout);
bool ClearFsInfoHints(CVolumeAccess& volume, const TargetLayout& layout);
bool EmptyFatLayout(CVolumeAccess& volume, const TargetLayout& layout);

// An image of a boot partition (info record +66 = 0x80, with its disk
// record) restored onto a partition of a disk of the disk table: that
// partition's entry becomes the boot entry and the table sector gets the
// master boot code of the image's boot kind and its disk bytes 436 to 443.
void MarkBootPartition(const SegmentTail& image, const CVolumeAccess& volume);

// The restore runner on a job document whose image path, target drive and
// report files are set: 0 or a result code (1101, 1102, 1107, 1121, 1123,
// 1125, 1126, 1130, 1132, 336, 8106, or a system error of a target write).
int RunRestoreRunner(CFerrow32Doc& doc);

// A FAT16/FAT32 target as an empty file system: first table zeroed but for
// its first entries, the other tables copied from it, the root directory
// zeroed. `rootBytes` is the FAT16 root area to clear (FAT32: one cluster).
bool EmptyFatFileSystem(CVolumeAccess& volume);

}  // namespace imgcore
