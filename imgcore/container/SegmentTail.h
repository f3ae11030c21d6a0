// The tail of an image segment: what the writer needs to know of the volume,
// the names of segment files, and the strict reader every image reader of
// the engine shares. The writer itself is CFerrow32Doc::WriteSegmentTail and
// CFerrow32Doc::WriteMapFile (SegmentTail.cpp, where the format is told).
// Stateless; any thread.
#pragma once

#include "imgcore/container/ImageRecords.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class FileHandle;
}

// What the tail records of the imaged volume. `readVolume` reads raw volume
// bytes (the boot sectors that follow the disk record).
struct ImageVolumeFacts {
  BYTE fileSystem = 0;            // 1 FAT16, 2 FAT32, 3 NTFS, 4 NTFS5
  BYTE drive = 0;                 // 1 = A
  DWORD clusterSize = 0;
  WORD rootDirectoryBytes = 0;    // FAT16
  ULONGLONG totalBytes = 0;
  ULONGLONG usedBytes = 0;
  ULONGLONG freeBytes = 0;
  DWORD ntfsClustersPerRecord = 0;  // boot sector 0x40
  DWORD ntfsClustersPerIndex = 0;   // boot sector 0x44
  bool located = false;           // the volume's disk was located
  std::array<BYTE, kDiskBootRecordBytes> diskRecord{};
  std::function<bool(ULONGLONG offset, BYTE* buffer, DWORD count)> readVolume;

  DWORD BootKind() const;
  // 512 FAT16, 16384 FAT32, 4608 NTFS, else 0.
  WORD BootSectorBytes() const;
};

// The name of segment `number` of a set written to `destination`:
// "<name>_00<n>.QPF" for a segment that is not the last, the destination's
// own file name for the last; on optical media the whole destination text.
CString SegmentFileName(const CString& destination, DWORD number, bool last, bool optical);

// The bytes of a segment-name list: each name as UTF-16 with its NUL, then
// one more NUL.
std::vector<BYTE> SegmentListBytes(const std::vector<CString>& names);

// The stored form of a set password: scrambled as every image header
// stores it, UTF-16 with its NUL.
std::vector<BYTE> ScrambledPasswordBytes(const CString& password);

// A segment's tail as read back. Offsets are from the start of the file.
struct SegmentTail {
  ImageSegmentTrailer trailer{};
  ImageSegmentHeader header{};
  ImageInfoRecord info{};
  ULONGLONG fileSize = 0;
  ULONGLONG headerOffset = 0;
  bool offsets32 = false;            // older layout: 32-bit offsets and records
  std::vector<BYTE> nameBytes;       // as stored, NUL included
  std::vector<BYTE> passwordBytes;   // as stored (scrambled)
  std::vector<CString> segmentNames;
  std::vector<BYTE> diskRecord;      // empty without one
  ULONGLONG infoOffset = 0;
  ULONGLONG tailDataStart = 0;       // behind the disk record and boot area
  ULONGLONG blockTableOffset = 0;
  ULONGLONG bitmapOffset = 0;
  ULONGLONG rankIndexOffset = 0;
  ULONGLONG md5Offset = 0;
  ULONGLONG changeBitmapOffset = 0;
  ULONGLONG bootDataOffset = 0;

  CString SetName() const;
  DWORD BlockRecordBytes() const { return offsets32 ? 32 : 60; }
  ULONGLONG BlockCount() const { return info.blockTableBytes / BlockRecordBytes(); }
  DWORD ClusterSize() const;
};

// How much of the tail to take: the trailer alone, up to the header, or
// everything with every table checked against the tail.
enum class TailDepth { Trailer, Header, Full };

// Reads and checks a segment's tail from the end of `file`. 0; 336 when the
// file ends in no trailer (too short, or no "ESEP"); 8106 when a record
// lacks its tag or a length or offset leaves the file (header past the end,
// name, password, list or tables past the tail, a segment number of 0 or
// above 255, an empty list or one of more than 255 names, a name that is no
// plain file name); 1132 when a read fails.
// The file position is left anywhere.
DWORD ReadSegmentTail(platform::FileHandle& file, SegmentTail& tail, TailDepth depth = TailDepth::Full);

// A stored segment name is used only when it is a plain file name (no "\",
// "/" or ":", not "." or "..", no control character), or such a name at a
// drive's root ("E:\name.QPF": optical sets list whole destination texts).
bool IsPlainSegmentName(const CString& name);
