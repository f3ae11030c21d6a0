// The volume image backup pipeline of one volume: what the runner, the
// producer thread and the segment writer thread share over the job
// document's page ring. The runner owns this state on its stack while both
// threads run; the producer alone writes the stores, the writer alone owns
// the segment file.
#pragma once

#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <atomic>
#include <string>
#include <vector>

class CFerrow32Doc;

namespace imgcore {

class CVolumeAccess;

inline constexpr DWORD kOutputBufferBytes = 266240;
inline constexpr DWORD kRunListHeaderBytes = 20;
// Header, info record and trailer of every tail.
inline constexpr ULONGLONG kTailRecordBytes = 229;
inline constexpr ULONGLONG kRollOverFloorBytes = 10485760;

struct VolumeImagePass {
  CVolumeAccess* volume = nullptr;
  ImageVolumeFacts facts;
  CMappedFile bitmap, rankIndex, blockTable, md5Table, change, bootData;
  CMappedFile previousBitmap, previousRank, previousMd5;
  std::vector<BYTE> readBuffer, chunkBuffer, outputBuffer, codecWork;
  platform::FileHandle segmentFile;
  CString destination;             // Windows path of the set's last segment
  std::vector<CString> closedSegments;  // Windows paths, in order
  bool destinationCreated = false; // the writer made the current segment
  DWORD producerResult = 0;
  DWORD writerResult = 0;
  ULONGLONG bitmapLength = 0;      // the whole bitmap store (FAT: with its table copy and root)
  ULONGLONG rankLength = 0;
  ULONGLONG changeLength = 0;
  ULONGLONG usedSoFar = 0;         // clusters gathered (the MD5 table's count)
  ULONGLONG storedClusters = 0;
  ULONGLONG blocks = 0;
};

// Finds the chain that the image at `imageName` continues (the file there
// ends the last segment of an image of drive `drive`): the new image's name
// (the base name and the next position), backup type 3, its position, the
// previous image's path and the chain's reference time. 1 when a chain was
// found, else 0 (only a requested type of 1 may have become 3). Reads as the
// job's user, and finds no chain when there is no user to act for;
// `asService`: the files are the service's own (the default map file beside
// its reports) and are read with its rights. `fullImageElsewhere`: the
// chain's full image is not beside the named file (an optical set's map
// file stands for its discs).
int FindImageChain(CString& imageName, DWORD drive, DWORD& backupType, DWORD& chainPosition, CString& previousImage,
                   ULONGLONG& chainStamp, bool fullImageElsewhere = false, bool asService = false);

}  // namespace imgcore
