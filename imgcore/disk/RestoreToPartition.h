// Restore of one image set onto one partition by rebuilding the partition's
// file system instead of putting clusters back at their old places: the
// whole-disk restore calls it once per partition, the volume restore for an
// image set that does not fit its target or is of the older file-based
// layout. Directories and files are read straight from the image segments
// and written into fresh, consecutive clusters of the target. Runs on the
// caller's thread, on that job's document; everything it opens is closed
// before it returns.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>

class CFerrow32Doc;
struct SegmentTail;

namespace imgcore {

class CVolumeAccess;
struct FatRebuild;
struct NtfsRebuildJob;

// Walks an NTFS partition image of the file-based layout onto `target`:
// `image` has its first segment `first` open and holds its saved MFT
// (image.directories) and record bitmap (image.table). 0 or a code.
using NtfsPartitionWalk =
    std::function<DWORD(NtfsRebuildJob& job, FatRebuild& image, const SegmentTail& first, CVolumeAccess& target)>;

// Restores the image set whose segment `imagePath` names onto drive
// doc.m_sourceDrive (1 = A), which already carries an empty file system of
// the kind the image is rebuilt onto (FAT16 or FAT32 for a FAT16 image,
// FAT32 for a FAT32 image, NTFS for an NTFS image). When the caller holds
// the target open and locked in doc.m_restoreTarget that volume is used;
// otherwise the drive is opened and locked here. `jobId` names the job in
// its log; `flag` is passed on by the caller and has no meaning here yet.
// Result 0, or: 29 (the image's directory tree is damaged: a loop, a chain
// longer than the volume), 1101 (the files do not fit the target), 1102,
// 1107 (the target cannot be opened), 1121 (cancelled), 1123 (an image and
// target file system that cannot be rebuilt one onto the other; nothing is
// written), 1126 (the target cannot be locked), 1130, 1132, 8106, or a
// system error of a target write. After a failure a FAT target is left as
// an empty file system.
int RestoreToPartition(CFerrow32Doc& doc, const CString& imagePath, DWORD jobId, DWORD flag);

// The same onto `target`, which the caller holds open and locked. An NTFS
// partition image of the file-based layout is walked by `ntfsWalk` when
// given, else by reading each attribute's stream record on this thread.
int RestoreToPartitionOn(CFerrow32Doc& doc, CVolumeAccess& target, const CString& imagePath, DWORD jobId,
                         DWORD flag, const NtfsPartitionWalk& ntfsWalk = {});

}  // namespace imgcore
