// What an image set is and where its pieces lie, without restoring
// anything: the whole-disk set reader, the image chain collector and the
// drive letters; the readers that work on a job document are members of
// CFerrow32Doc (ReadImageInfo, FindFirstSegment, IsDiscOfCurrentSet).
// Stored files are outside input: every length is checked against the file.
// The caller's thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <list>
#include <vector>

struct PartitionImageInfo {
  DWORD imaged = 0;
  char16_t driveLetter = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG usedBytes = 0;
  char16_t path[260] = {};
  DWORD fileSystem = 0;
};

// The record GetQpsInfo hands out. The receiver takes the elements off the
// front of the list and deletes each, then the record; elements still in
// the list are deleted with the record.
struct DiskSetInfo {
  DWORD partitionCount = 0;
  ULONGLONG diskBytes = 0;
  std::list<PartitionImageInfo*> partitions;
  DiskSetInfo() = default;
  DiskSetInfo(const DiskSetInfo&) = delete;
  DiskSetInfo& operator=(const DiskSetInfo&) = delete;
  ~DiskSetInfo() {
    for (PartitionImageInfo* p : partitions) delete p;
  }
};

namespace imgcore {

// 0, 1131 (the set file cannot be opened), 1132 (a read failed or a tag is
// wrong). *record is set before the file is opened, so the caller gets the
// partitions read so far also on failure.
DWORD ReadDiskSetInfo(const CString& path, DiskSetInfo** record);

// The image files to apply for restoring `image`, in order: 1 (list
// filled), 0 (an NTFS full image too large for the target: restore it file
// by file), -1 (not usable: no trailer, a chain's full image missing, a gap
// in an incremental chain, a chain position above 128), -2 (target too
// small).
int CollectImageChain(const CString& image, ULONGLONG targetClusters, std::vector<CString>& paths,
                      ULONGLONG& totalBytes);

inline char16_t DriveLetterOf(DWORD drive) { return static_cast<char16_t>(drive + 64); }

}  // namespace imgcore
