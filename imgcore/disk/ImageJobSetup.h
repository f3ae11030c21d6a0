// The geometry of the partition an image job images, and the clock and
// counters of the job's report files, as the job document keeps them
// (CFerrow32Doc::m_geometry, m_imageJob); filled by InitImageJob,
// SetVolumeGeometry and CloseReport (Ferrow32Doc.h). Owned by the job
// document; its job thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace imgcore {

struct PartitionGeometry {
  BYTE fileSystemCode = 0;       // 1 FAT12/16, 2 FAT32, 3 NTFS
  DWORD serial = 0;
  DWORD clusterBytes = 0;
  ULONGLONG fatStart = 0;        // bytes
  DWORD fatBytes = 0;
  ULONGLONG rootOffset = 0;      // bytes
  WORD rootBytes = 0;
  ULONGLONG dataStart = 0;       // bytes
  DWORD rootCluster = 0;
  DWORD newClusterCounter = 1;   // the walkers' start value
  ULONGLONG clusterCount = 0;
  ULONGLONG mftCluster = 0;
  ULONGLONG mftMirrorCluster = 0;
  DWORD clustersPerRecord = 0;
  DWORD clustersPerIndex = 0;
  ULONGLONG usedClusters = 0;
  ULONGLONG usedBytes = 0;
  ULONGLONG freeBytes = 0;
};

struct ImageJobState {
  LONGLONG startTime = 0;        // seconds since 1970
  SYSTEMTIME time{};             // start, then end of the job
  FILETIME fileTime{};
  BYTE packedTime[6] = {};
  CString description;           // "<image> on <date> at <time>"
  BYTE splitFlag = 0;
  ULONGLONG dataTotal = 0;
  DWORD fileCount = 0;
  ULONGLONG runningTotal = 0;
  ULONGLONG writtenBytes = 0;
  ULONGLONG processedBytes = 0;
  bool toOptical = false;
};

// The text with one trailing backslash ("" gives "\").
CString AppendBackslash(CString text);
// "%.2f Mb" above 1,048,576 bytes, "%.2f Kb" above 1,024, else "%I64d Bytes".
CString SizeText(ULONGLONG bytes);

}  // namespace imgcore
