// Volume image restore: an image container set (or a chain of them) written
// back onto a drive of the drive table, cluster by cluster, through a reader
// thread that decodes the set's blocks (with a second decoder for every
// other block) into the job's page ring in block order and a writer thread
// that takes exactly the bytes of each run of the cluster map and writes
// them at their place on the target. NTFS targets then get the fix-up of
// the files the image does not hold; a bootable image on a partition of a
// disk of the disk table makes that partition the disk's boot partition. The target is locked (flock on
// an image file, an exclusive open on a block device) before anything on it
// is changed, for the whole chain. Segments are outside input: every record,
// run and write is checked against the segment and the target. The job's
// thread runs the runner; the two threads share only the ring and a few
// counters of the run.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class CFerrow32Doc;

namespace imgcore {

class CVolumeAccess;

// The restore runner on a job document whose image path, target drive and
// report files are set: 0 or a result code (1101, 1102, 1107, 1121, 1123,
// 1125, 1126, 1130, 1132, 336, 8106, or a system error of a target write).
int RunRestoreRunner(CFerrow32Doc& doc);

// A FAT16/FAT32 target as an empty file system: first table zeroed but for
// its first entries, the other tables copied from it, the root directory
// zeroed. `rootBytes` is the FAT16 root area to clear (FAT32: one cluster).
bool EmptyFatFileSystem(CVolumeAccess& volume);

}  // namespace imgcore
