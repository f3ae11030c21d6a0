// The records of an image container, byte-exact and little-endian, packed
// without gaps. The layout of a whole segment file and the meaning of every
// field are told once, at the tail writer (SegmentTail.cpp); these are only
// the shapes. Plain data; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <bit>
#include <cstddef>

static_assert(std::endian::native == std::endian::little, "image records are stored little-endian");

#pragma pack(push, 1)

struct ImageSegmentHeader {
  char tag[4];              // "SSEP"
  WORD compression;         // 1 stored, 5 LZ block codec, other: implode
  WORD zero6;
  WORD zero8;
  WORD magic;               // 0x8888
  WORD chainPosition;
  WORD zero14;
  WORD zero16;
  WORD nameBytes;           // terminating NUL included
  WORD zero20;
  WORD passwordBytes;       // terminating NUL included; 0 without password
  WORD passwordOffset;      // from the header's end; 0 without password
  WORD zero26;
  WORD zero28;
  BYTE jobTime[6];          // packed job time; zero in volume images
  BYTE nameEncoding;        // 5 or more: UTF-16 name
  BYTE formatLevel;         // 5: per-block compression flag
  BYTE one38;
  WORD listBytes;
  WORD listOffset;          // from the header's end; 0 without list
  BYTE backupType;          // 0/1 full, 2 differential, 3 incremental
  ULONGLONG creationTime;   // FILETIME, UTC
  BYTE zero52[18];
};
static_assert(sizeof(ImageSegmentHeader) == 70);
static_assert(offsetof(ImageSegmentHeader, compression) == 4);
static_assert(offsetof(ImageSegmentHeader, magic) == 10);
static_assert(offsetof(ImageSegmentHeader, chainPosition) == 12);
static_assert(offsetof(ImageSegmentHeader, nameBytes) == 18);
static_assert(offsetof(ImageSegmentHeader, passwordBytes) == 22);
static_assert(offsetof(ImageSegmentHeader, passwordOffset) == 24);
static_assert(offsetof(ImageSegmentHeader, jobTime) == 30);
static_assert(offsetof(ImageSegmentHeader, nameEncoding) == 36);
static_assert(offsetof(ImageSegmentHeader, formatLevel) == 37);
static_assert(offsetof(ImageSegmentHeader, one38) == 38);
static_assert(offsetof(ImageSegmentHeader, listBytes) == 39);
static_assert(offsetof(ImageSegmentHeader, listOffset) == 41);
static_assert(offsetof(ImageSegmentHeader, backupType) == 43);
static_assert(offsetof(ImageSegmentHeader, creationTime) == 44);
static_assert(offsetof(ImageSegmentHeader, zero52) == 52);

struct ImageInfoRecord {
  char tag[4];                   // "DIMG"
  BYTE fileSystem;               // 1 FAT16, 2 FAT32, 3 NTFS, 4 NTFS5
  BYTE drive;                    // 1 = A
  WORD clusterSizeLow;
  WORD rootDirectoryBytes;       // FAT16 only
  ULONGLONG highestCluster;
  ULONGLONG totalBytes;
  ULONGLONG usedBytes;
  ULONGLONG freeBytes;
  ULONGLONG imageBytes;
  DWORD clusterCount;
  DWORD bitmapBytes;
  DWORD blockTableBytes;
  DWORD rankIndexBytes;
  BYTE bootIndicator;            // 0xFF without disk record
  WORD diskRecordMark;           // 676 with disk record
  WORD zero69;
  WORD bootSectorBytes;
  WORD diskRecordBytes;
  WORD clusterSizeHigh;
  DWORD ntfsClustersPerRecord;
  DWORD ntfsClustersPerIndex;
  BYTE hasBlockTable;            // 1: current layout
  DWORD md5Bytes;
  DWORD changeBitmapBytes;
  BYTE backupType;
  ULONGLONG creationTime;
  DWORD bootDataBytes;
};
static_assert(sizeof(ImageInfoRecord) == 107);
static_assert(offsetof(ImageInfoRecord, fileSystem) == 4);
static_assert(offsetof(ImageInfoRecord, clusterSizeLow) == 6);
static_assert(offsetof(ImageInfoRecord, rootDirectoryBytes) == 8);
static_assert(offsetof(ImageInfoRecord, highestCluster) == 10);
static_assert(offsetof(ImageInfoRecord, totalBytes) == 18);
static_assert(offsetof(ImageInfoRecord, imageBytes) == 42);
static_assert(offsetof(ImageInfoRecord, clusterCount) == 50);
static_assert(offsetof(ImageInfoRecord, bitmapBytes) == 54);
static_assert(offsetof(ImageInfoRecord, blockTableBytes) == 58);
static_assert(offsetof(ImageInfoRecord, rankIndexBytes) == 62);
static_assert(offsetof(ImageInfoRecord, bootIndicator) == 66);
static_assert(offsetof(ImageInfoRecord, diskRecordMark) == 67);
static_assert(offsetof(ImageInfoRecord, bootSectorBytes) == 71);
static_assert(offsetof(ImageInfoRecord, diskRecordBytes) == 73);
static_assert(offsetof(ImageInfoRecord, clusterSizeHigh) == 75);
static_assert(offsetof(ImageInfoRecord, ntfsClustersPerRecord) == 77);
static_assert(offsetof(ImageInfoRecord, ntfsClustersPerIndex) == 81);
static_assert(offsetof(ImageInfoRecord, hasBlockTable) == 85);
static_assert(offsetof(ImageInfoRecord, md5Bytes) == 86);
static_assert(offsetof(ImageInfoRecord, changeBitmapBytes) == 90);
static_assert(offsetof(ImageInfoRecord, backupType) == 94);
static_assert(offsetof(ImageInfoRecord, creationTime) == 95);
static_assert(offsetof(ImageInfoRecord, bootDataBytes) == 103);

struct ImageBlockRecord {
  DWORD number;             // from 1, over the whole image
  DWORD zero4;
  ULONGLONG firstOrdinal;   // used clusters before the block's first
  BYTE segment;
  BYTE continues;           // whole-disk images: data goes on in the next segment
  BYTE flags;               // bit 0: passed through the header's codec
  BYTE zero19;
  ULONGLONG rawLength;
  ULONGLONG zero28;
  ULONGLONG storedLength;
  ULONGLONG finalPiece;     // whole-disk continuation record: the last piece
  ULONGLONG offset;         // from the start of its segment file
};
static_assert(sizeof(ImageBlockRecord) == 60);
static_assert(offsetof(ImageBlockRecord, firstOrdinal) == 8);
static_assert(offsetof(ImageBlockRecord, segment) == 16);
static_assert(offsetof(ImageBlockRecord, continues) == 17);
static_assert(offsetof(ImageBlockRecord, flags) == 18);
static_assert(offsetof(ImageBlockRecord, rawLength) == 20);
static_assert(offsetof(ImageBlockRecord, storedLength) == 36);
static_assert(offsetof(ImageBlockRecord, finalPiece) == 44);
static_assert(offsetof(ImageBlockRecord, offset) == 52);

// Images whose trailer +25 is not 1.
struct ImageBlockRecord32 {
  DWORD number;
  DWORD zero4;
  BYTE segment;
  BYTE continues;
  BYTE zero10[10];
  DWORD storedLength;
  DWORD finalPiece;
  DWORD offset;
};
static_assert(sizeof(ImageBlockRecord32) == 32);
static_assert(offsetof(ImageBlockRecord32, segment) == 8);
static_assert(offsetof(ImageBlockRecord32, continues) == 9);
static_assert(offsetof(ImageBlockRecord32, storedLength) == 20);
static_assert(offsetof(ImageBlockRecord32, finalPiece) == 24);
static_assert(offsetof(ImageBlockRecord32, offset) == 28);

struct ImageSegmentTrailer {
  char tag[4];              // "ESEP"
  DWORD discRecordOffset;   // whole-disk optical: "DLBA" record
  DWORD headerOffsetLow;
  WORD segmentNumber;       // from 1
  BYTE last;
  WORD zero15;
  BYTE optical;
  BYTE one18;
  BYTE hasDiscRecords;
  BYTE password;
  DWORD headerOffsetHigh;
  BYTE offsets64;           // 1: current layout
  BYTE segmentList;
  ULONGLONG chainStamp;     // FILETIME of the chain's full image
  DWORD chainPosition;
  BYTE drive;
  BYTE zero40[12];
};
static_assert(sizeof(ImageSegmentTrailer) == 52);
static_assert(offsetof(ImageSegmentTrailer, discRecordOffset) == 4);
static_assert(offsetof(ImageSegmentTrailer, headerOffsetLow) == 8);
static_assert(offsetof(ImageSegmentTrailer, segmentNumber) == 12);
static_assert(offsetof(ImageSegmentTrailer, last) == 14);
static_assert(offsetof(ImageSegmentTrailer, optical) == 17);
static_assert(offsetof(ImageSegmentTrailer, one18) == 18);
static_assert(offsetof(ImageSegmentTrailer, hasDiscRecords) == 19);
static_assert(offsetof(ImageSegmentTrailer, password) == 20);
static_assert(offsetof(ImageSegmentTrailer, headerOffsetHigh) == 21);
static_assert(offsetof(ImageSegmentTrailer, offsets64) == 25);
static_assert(offsetof(ImageSegmentTrailer, segmentList) == 26);
static_assert(offsetof(ImageSegmentTrailer, chainStamp) == 27);
static_assert(offsetof(ImageSegmentTrailer, chainPosition) == 35);
static_assert(offsetof(ImageSegmentTrailer, drive) == 39);

#pragma pack(pop)

// The disk record of the volume locator, stored unchanged; this format reads
// only its boot kind (u32 at 13) and the partition entry's boot indicator (66).
inline constexpr std::size_t kDiskBootRecordBytes = 676;
inline constexpr DWORD kBootKindHiddenPartition = 9;

inline constexpr DWORD kImageBlockBytes = 262144;
inline constexpr DWORD kTailPieceBytes = 65536;
// The segment number is 8 bits in the block records.
inline constexpr DWORD kMaxSegments = 255;
