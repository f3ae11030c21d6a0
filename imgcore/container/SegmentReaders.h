// Moving a reader from one segment of an image set to the next, and feeding
// stored data to the decoders: the decode context and its three callbacks
// (one segment, spanning into the next, and the output into the page ring
// or onto the clusters of a target volume). Segments are found by their
// tails, on disk folders or, for optical sets, read from the disc through
// the disc image reader. Members of the job document live in
// SegmentReaders.cpp. The job's or the restore reader's thread.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <array>
#include <memory>

class CFerrow32Doc;

namespace platform {
class CDrive;
}
namespace imgcore {
class CVolumeAccess;
}

// Where decoded data goes when it goes onto a volume: the target volume's
// raw positions. False from either call is a failed volume write.
class CRestoreTarget {
 public:
  virtual ~CRestoreTarget() = default;
  virtual bool Seek(ULONGLONG offset) = 0;
  virtual bool Write(const BYTE* bytes, DWORD count) = 0;
};

// The restore target over an open volume: positions within its window, and
// writes that the volume turns into whole-sector writes (a piece that ends
// inside a sector is merged into that sector's bytes). A write cut short at
// the volume's end is a failed write, never a partial success.
class CVolumeRestoreTarget : public CRestoreTarget {
 public:
  explicit CVolumeRestoreTarget(imgcore::CVolumeAccess& volume) : m_volume(volume) {}
  bool Seek(ULONGLONG offset) override;
  bool Write(const BYTE* bytes, DWORD count) override;

 private:
  imgcore::CVolumeAccess& m_volume;
};

// Reads the data of one segment file that lies on an optical disc, block by
// block through the drive's reading calls. The location record ("DLBA", 82
// bytes) gives the file's first block (u32 at 4) and its length (u64 at 8);
// the link record that follows it is kept for the readers of whole-disk
// images.
class CDiscImageReader {
 public:
  explicit CDiscImageReader(char16_t driveLetter) : m_letter(driveLetter) {}
  ~CDiscImageReader();
  // 0, or 8106 without the "DLBA" tag.
  DWORD SetLocation(const BYTE* location, const BYTE* link);
  DWORD Seek(ULONGLONG offset);
  // 0 with *read bytes (fewer at the file's end), or the drive's error.
  DWORD Read(BYTE* buffer, DWORD count, DWORD* read);

 private:
  platform::CDrive* Drive();
  char16_t m_letter;
  bool m_initialised = false;
  platform::CDrive* m_drive = nullptr;
  DWORD m_firstBlock = 0;
  ULONGLONG m_length = 0;
  ULONGLONG m_position = 0;
};

// One decoded item's state, zero-filled before use; fields in the order the
// decoders and the spanning step know them.
struct DecodeContext {
  DWORD mode = 0;                    // 2: count bytes per cluster and run
  DWORD reserved1 = 0;
  DWORD readLimit = 0;               // per read after a segment switch; 0: none
  DWORD shortRead = 0;               // 1132 once a read came back short
  platform::FileHandle* segment = nullptr;
  CRestoreTarget* target = nullptr;  // none: into the page ring
  DWORD reserved2[2] = {};
  CFerrow32Doc* doc = nullptr;
  DWORD passThrough = 0;
  ULONGLONG* readPosition = nullptr; // follows the segment file's position
  BYTE targetFileSystem = 0;         // 1 FAT16, 2 FAT32, 3 NTFS
  DWORD targetClusterSize = 0;
  ULONGLONG targetDataOffset = 0;
  ULONGLONG jobTotalBytes = 0;
  ULONGLONG bytesWritten = 0;
  DWORD skipCluster = 0;             // FAT32 root directory's first cluster
  DWORD currentCluster = 0;
  DWORD reserved3 = 0xFFFFFFFF;
  ULONGLONG remaining = 0;           // stored bytes left in the pieces seen
  DWORD lastPiece = 0;               // 1: no further segment switch
  ULONGLONG pieceEnd = 0;            // end of the pieces seen so far
  ULONGLONG itemSize = 0;
  ULONGLONG runBytes = 0;            // NTFS run length in bytes
  ULONGLONG runWritten = 0;
  DWORD nextRunCluster = 0;          // 0: none
  BYTE continues = 0;
  BYTE segmentNumber = 0;
  ULONGLONG recordNumber = 0;
  ULONGLONG clusterBytes = 0;
  ULONGLONG delivered = 0;
  ULONGLONG itemPercent = 0;
  DWORD result = 0;
};

// Decoder callbacks (the DCL explode and the block copier call them):
// bytes delivered, 0 to end the stream; the write callback records errors
// in the context's result code.
unsigned ReadSegmentCallback(char* buffer, unsigned* size, void* context);
unsigned ReadSpannedCallback(char* buffer, unsigned* size, void* context);
void WriteRestoredDataCallback(char* buffer, unsigned* size, void* context);
