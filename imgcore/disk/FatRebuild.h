// The rebuild of a FAT file system from a partition image of the file-based
// layout (the whole-disk backup's): the image's directory stream is walked
// from its root, every directory and file is written into fresh clusters of
// an empty FAT16 or FAT32 target, handed out in order from cluster 2 on (the
// FAT32 root directory's own cluster left out), and every cluster number
// met is rewritten on the way. File data comes from the numbered file
// records of the segments, imploded or stored, and may go on in later
// segments of the set. The image is outside input: directory chains are
// bounded by the stream's clusters, a directory that names itself or an
// ancestor is refused (29), recursion stops at 128 levels, and no write
// leaves the clusters the target's table can describe. One thread, the
// caller's, on that job's document.
#pragma once

#include "imgcore/VolumeImageRestore.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <functional>
#include <vector>

class CFerrow32Doc;
struct SegmentTail;

namespace imgcore {

class CVolumeAccess;

inline constexpr int kFatRebuildMaxDepth = 128;

// The image side: the segment being read (replaced when a file's data goes
// on in the next segment), where its record table lies, and the set's
// directory stream and the stream's allocation table, read once.
struct FatRebuildImage {
  platform::FileHandle segment;
  CString segmentPath;
  std::vector<BYTE> setName;      // as the tails store it, NUL included
  BYTE segmentNumber = 1;
  ULONGLONG recordTableAt = 0;
  ULONGLONG records = 0;          // records the open segment's table holds
  ULONGLONG dataEnd = 0;          // its header offset: stream data lies before it
  bool lastSegment = false;       // the open segment is the set's last
  bool shortRecords = false;      // 32-byte records of the older trailers
  bool perRecordCompression = false;
  DWORD compression = 1;          // the header's: 1 stored, else imploded
  DWORD fileSystem = 1;           // 1 FAT16, 2 FAT32
  DWORD clusterSize = 0;
  DWORD rootBytes = 0;            // FAT16: the root area that opens the stream
  std::vector<BYTE> directories;  // the directory stream
  std::vector<BYTE> table;        // its chains: 16- or 32-bit entries
  ULONGLONG totalBytes = 0;       // the files' bytes, for the percent lines
};

// One rebuild: the document (cancel word, log, report, counters), the image,
// the target and its allocation counter.
struct FatRebuild {
  CFerrow32Doc* doc = nullptr;
  FatRebuildImage image;
  CVolumeAccess* volume = nullptr;
  TargetLayout target;
  DWORD lastAllocated = 1;
  ULONGLONG readPosition = 0;     // follows the segment file's position
  DWORD files = 0;                // the report's file counter
  ULONGLONG jobPercent = 0;
  std::vector<BYTE> work;         // the copy buffer and the decoder's work area
};

// A segment's tail as the rebuild reads it: trailer, header and name as
// the strict reader checks them, then the info record, the disk record's
// first bytes and the table positions, each checked against the tail. The
// segment list is skipped unread (a whole-disk set lists whole paths,
// which no reader may take as names). 0, 336, 1132 or 8106.
DWORD ReadRebuildTail(platform::FileHandle& file, SegmentTail& tail);

// Makes `tail` the open segment of `image` (record table, data end, number).
void UseRebuildSegment(FatRebuildImage& image, const SegmentTail& tail);

// Whether an image of file system `imageCode` can be rebuilt onto a target
// of `targetCode` (1 FAT16, 2 FAT32, 3 NTFS): FAT16 onto FAT16 or FAT32,
// FAT32 onto FAT32, NTFS onto NTFS.
bool RebuildPairSupported(DWORD imageCode, DWORD targetCode);

// The FAT copiers: the data of file record `recordNumber` (`fileSize`
// bytes) into the next free clusters of a FAT16 or a FAT32 target and its
// chain into the first table; *firstCluster gets its first cluster (0 for
// an empty file, which takes none). 0, 1101 (it does not fit), 1121, 1130,
// 1132 (a record or a read that fails, or data that cannot be decoded),
// 8106, or the system error of a target write.
DWORD RestoreFat16FileData(FatRebuild& rebuild, DWORD recordNumber, DWORD fileSize, DWORD* firstCluster);
DWORD RestoreFat32FileData(FatRebuild& rebuild, DWORD recordNumber, DWORD fileSize, DWORD* firstCluster);

// The decoded data of stream record `recordNumber` (its pieces in this and
// later segments), handed to `sink` piece by piece: 0, 1121, 1130, 1132,
// 8106, or the sink's code.
DWORD ReadStreamRecordData(FatRebuild& rebuild, DWORD recordNumber,
                           const std::function<DWORD(const BYTE*, DWORD)>& sink);

// The walkers, from the root directory (the target's first table zeroed
// before): 0, 29, 1101, 1121, a copier's code, or the system error of a
// target write.
DWORD RebuildFat16Volume(FatRebuild& rebuild);
DWORD RebuildFat32Volume(FatRebuild& rebuild);
DWORD RebuildFat16OntoFat32Volume(FatRebuild& rebuild);

}  // namespace imgcore
