// CImageStreamReader: random access to the volume stored in an image set of
// the current layout. A caller seeks to a byte position of the imaged volume
// and reads from there; the reader finds the block that holds each cluster,
// decodes it (stored, LZ or imploded blocks) and copies the bytes out.
// Clusters the image does not hold read as zeros. Any segment of a set may
// be named: the tables come from the set's last segment (found beside it by
// its tail), and a block is read from the segment its record names, opened
// when first wanted. At open it also loads the imaged NTFS volume's $MFT
// (records and record bitmap) into scratch stores. The segments are outside
// input: every table length, record and run is checked against the file and
// the stores. One thread at a time.
#pragma once

#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <memory>
#include <vector>

// One run of an NTFS mapping-pairs list: `length` clusters from `lcn`
// (-1 for a sparse run that has no clusters on the volume).
struct NtfsRun {
  ULONGLONG vcn;
  ULONGLONG length;
  LONGLONG lcn;
};
// Decodes a mapping-pairs list of at most `size` bytes starting at `vcn`;
// false when the list is damaged (runs past `size`, a zero length).
bool DecodeNtfsRunList(const BYTE* list, std::size_t size, ULONGLONG vcn, std::vector<NtfsRun>& runs);

// The plain bytes of block record `r` of the segment open as `file`, whose
// tail is `tail`: stored, LZ chunks or imploded by the header's codec.
// `stored` holds the stored bytes (sized by StoredBlockBytes), `decoded` at
// least one block, `work` the codec's work area (CodecWorkBytes). The record
// is outside input: its offset and stored length must lie in the segment's
// block data and the plain length must be the record's raw length, at most
// one block. 0, 8106 (a record or a chunk that does not hold), 1132 (a read
// failed). *plain gets the plain length.
DWORD DecodeImageBlock(platform::FileHandle& file, const SegmentTail& tail, const ImageBlockRecord& r,
                       std::vector<BYTE>& stored, std::vector<BYTE>& decoded, std::vector<BYTE>& work,
                       std::size_t* plain);
std::size_t StoredBlockBytes(DWORD compression);
std::size_t CodecWorkBytes(DWORD compression);

class CImageStreamReader {
 public:
  // Opens the set's last segment and loads its tables and the $MFT;
  // Result() tells how it went: 0, 8106 (a bad signature or a table that
  // does not fit), 1102 (allocation), 1125 (not a full image of the current
  // layout), 1130 (a segment of the set not found), 1132 (a read failed) or
  // a system error code. Read gives 1130 too for a block whose segment is
  // not found.
  explicit CImageStreamReader(const CString& imagePath);
  ~CImageStreamReader();
  CImageStreamReader(const CImageStreamReader&) = delete;
  CImageStreamReader& operator=(const CImageStreamReader&) = delete;
  void Close();
  DWORD Result() const { return m_result; }

  // Positions the reader on a volume byte position (origin 0 from the
  // volume's start, 1 from the current position).
  DWORD Seek(ULONGLONG position, DWORD origin = 0);
  // Copies `count` bytes from the position and advances; 0, or the error.
  DWORD Read(void* buffer, DWORD count, DWORD* read);

  // The non-resident $DATA or $BITMAP attribute at `attributeOffset` of the
  // MFT record `record` (recordSize bytes) into its store, from `startVcn`.
  DWORD LoadAttributeIntoStore(const BYTE* record, DWORD attributeOffset, ULONGLONG startVcn);
  DWORD LoadMft();

  CMappedFile& MftRecords() { return m_mftRecords; }
  CMappedFile& MftBitmap() { return m_mftBitmap; }
  ULONGLONG MftRecordCount() const { return m_mftRecordCount; }
  DWORD ClusterSize() const { return m_clusterSize; }
  DWORD RecordSize() const { return m_recordSize; }
  const SegmentTail& Tail() const { return m_tail; }

 private:
  DWORD Open();
  DWORD LoadTable(CMappedFile& store, ULONGLONG offset, ULONGLONG length);
  // The decoded bytes of block `index` (0-based) into m_decoded.
  DWORD DecodeBlock(ULONGLONG index);
  // Where cluster `cluster` lies: its block and index there; false when the
  // image does not hold it.
  bool Locate(ULONGLONG cluster, ULONGLONG& block, DWORD& indexInBlock, DWORD& error);
  DWORD ReadRecord(ULONGLONG number, std::vector<BYTE>& record);
  // The open file and tail of segment `number`, which holds a block.
  DWORD SegmentOf(DWORD number, platform::FileHandle*& file, const SegmentTail*& tail);

  CString m_path;                 // the set's last segment
  platform::FileHandle m_file;
  // The set's other segments, by number - 1, open once a block of theirs
  // was read.
  struct Segment {
    platform::FileHandle file;
    SegmentTail tail;
  };
  std::vector<std::unique_ptr<Segment>> m_segments;
  DWORD m_result = 0;
  SegmentTail m_tail;
  CMappedFile m_mftBitmap, m_mftRecords, m_rankIndex, m_blockTable, m_usedBitmap;
  CMappedFile m_spare[2];  // the two stores this reader never fills
  std::vector<BYTE> m_io;
  std::vector<BYTE> m_stored;
  std::vector<BYTE> m_decoded;
  std::vector<BYTE> m_digests;    // the decoded block's digests, from the MD5 table
  std::vector<BYTE> m_made;       // the digests the decoded block's clusters give
  std::vector<BYTE> m_lzWork;
  ULONGLONG m_decodedBlock = ~0ull;
  ULONGLONG m_clusterCount = 0;   // clusters the bitmap describes
  DWORD m_bytesPerSector = 512;
  DWORD m_clusterSize = 0;
  ULONGLONG m_mftCluster = 0;
  DWORD m_clustersPerIndex = 0;
  DWORD m_recordSize = 1024;
  ULONGLONG m_mftRecordCount = 0;
  ULONGLONG m_position = 0;
  ImageBlockRecord m_current{};
  struct ListEntry {
    ULONGLONG startVcn;
    ULONGLONG record;
  };
  std::vector<ListEntry> m_dataEntries;
};
