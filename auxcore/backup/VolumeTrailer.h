// A data volume's trailer as a whole: building its bytes (SSET, strings,
// FILE records, ESET) and reading it back from the end of a volume. The
// reader trusts nothing it reads: every length, distance and position is
// checked against the volume's size before anything is read or allocated.
// Plain values; no shared state.
#pragma once

#include "auxcore/backup/SetBlocks.h"
#include "platform/core/String.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// Result codes of the readers.
inline constexpr int kSetResultOk = 0;
inline constexpr int kSetResultReadError = 1132;
inline constexpr int kSetResultNotVolume = 8106;

// Random access to the bytes of a volume.
class ISetByteSource {
 public:
  virtual ~ISetByteSource() = default;
  virtual QWORD Size() const = 0;
  // Reads exactly `count` bytes at `offset`; false on a failure or a short read.
  virtual bool ReadAt(QWORD offset, void* buffer, size_t count) = 0;
};

// A source over bytes in memory (map catalogs, tests).
class CMemoryByteSource : public ISetByteSource {
 public:
  CMemoryByteSource(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
  explicit CMemoryByteSource(const std::vector<BYTE>& bytes) : m_data(bytes.data()), m_size(bytes.size()) {}
  QWORD Size() const override { return m_size; }
  bool ReadAt(QWORD offset, void* buffer, size_t count) override;

 private:
  const BYTE* m_data;
  size_t m_size;
};

// One FILE record to write: the entry's fields, its path and the piece values.
struct TrailerEntry {
  FileBlockFields fields;
  CString path;
  QWORD fileSize = 0;
  QWORD volumePosition = 0;
  QWORD storedSize = 0;
  QWORD dataOffset = 0;
};

// Everything a trailer holds, for the builder.
struct TrailerContent {
  WORD compression = kCompressionNone;
  WORD encryptionKind = kEncryptionNone;
  WORD encryptionCopy = kEncryptionNone;
  WORD volumeNumber = 1;
  LONG bias = 0;
  BYTE setTime[6]{};
  bool lastVolume = true;
  CString volumePath;
  CString label;
  CString password;                // empty: the set stores none
  std::vector<CString> volumeNames;  // empty: no list
  std::vector<TrailerEntry> entries;  // already filtered by the caller
  DWORD fileCounter = 0;
  QWORD totalStored = 0;
};

// Builds the trailer that starts at `ssetPosition` (the end of the data
// area; 0 for a map catalog). FILE positions are absolute. False when a
// string or the string area does not fit its 16-bit length.
bool BuildTrailer(const TrailerContent& content, QWORD ssetPosition, std::vector<BYTE>* out);

// Where a streamed trailer's FILE records come from: hands every record to
// the visitor in stored order; false when the visitor stops or the records
// cannot be read.
using TrailerRecordVisitor = std::function<bool(const TrailerEntry&)>;
using TrailerRecordSource = std::function<bool(const TrailerRecordVisitor&)>;
// Takes the next piece of a streamed trailer; false when it cannot.
using TrailerByteSink = std::function<bool(const BYTE*, size_t)>;

// The trailer BuildTrailer builds, with the FILE records taken one at a
// time from `records` (content.entries is not used) and written in pieces
// of a few hundred KiB: a large catalog is never whole in memory. False
// when a string does not fit (last error ERROR_BUFFER_OVERFLOW), or when
// `records` or `write` fails.
bool WriteTrailerStreamed(const TrailerContent& content, QWORD ssetPosition, const TrailerRecordSource& records,
                          const TrailerByteSink& write);

// The encoded form of one SSET string and of a volume-name list.
std::vector<BYTE> EncodeSetString(const CString& text);
std::vector<BYTE> EncodeVolumeNameList(const std::vector<CString>& names);

// One FILE record as read.
struct TrailerRecord {
  FileBlock block;
  CString path;
};

// A trailer as read from a volume.
struct VolumeTrailer {
  EsetBlock eset{};
  SsetBlock sset{};
  QWORD esetPosition = 0;          // size - 142
  CString volumePath;
  CString label;
  bool hasPassword = false;
  std::vector<BYTE> passwordBytes;  // as stored, terminator included
  std::vector<CString> volumeNames;  // read when ESET offset 119 is 1
  QWORD recordsPosition = 0;       // first FILE record
  std::vector<TrailerRecord> records;

  bool IsLastVolume() const { return eset.lastVolume == 1; }
  CString Password() const;
};

// Reads and checks the ESET and the SSET it points to. 0, 1132 (read
// failure) or 8106 (no ESET at the end, or a trailer that does not fit).
int ReadTrailerBlocks(ISetByteSource& source, EsetBlock* eset, SsetBlock* sset);

// Reads the whole trailer; with withRecords false the FILE records are only
// located. 0, 1132 or 8106; a FILE record that does not fit before the ESET
// or a block of another type among them answers 8106.
int ReadVolumeTrailer(ISetByteSource& source, VolumeTrailer* trailer, bool withRecords = true);

// Reads a trailer's FILE records one at a time, in stored order, from its
// first record to the ESET, through one window of the source: a reader of
// a large catalog holds one record, never the whole list. The trailer's
// blocks must have been read (ReadVolumeTrailer with or without records).
class CTrailerRecordReader {
 public:
  CTrailerRecordReader(ISetByteSource& source, const VolumeTrailer& trailer);
  ~CTrailerRecordReader();
  CTrailerRecordReader(const CTrailerRecordReader&) = delete;
  CTrailerRecordReader& operator=(const CTrailerRecordReader&) = delete;

  // True once every record has been read.
  bool AtEnd() const { return m_position >= m_end; }
  // The next record: 0, 1132 or 8106 (a record that does not fit before the
  // ESET or a block of another type). Without `record`, the record is only
  // checked and its path left undecoded.
  int Next(TrailerRecord* record);

 private:
  class Window;
  std::unique_ptr<Window> m_window;
  std::vector<BYTE> m_path;
  QWORD m_position;
  QWORD m_end;
};

// Checks every FILE record of a trailer read without them, keeping none:
// 0 or the code ReadVolumeTrailer would give for its records.
int CheckTrailerRecords(ISetByteSource& source, const VolumeTrailer& trailer);
// ReadVolumeTrailer without keeping the records, with every one checked:
// the same answer as reading them all, for a reader that then goes through
// them with CTrailerRecordReader.
int ReadCheckedTrailer(ISetByteSource& source, VolumeTrailer* trailer);

// Splits a stored volume-name list into its names.
std::vector<CString> DecodeVolumeNameList(const BYTE* data, size_t size);
// A stored UTF-16LE string up to its first zero character.
CString DecodeSetString(const BYTE* data, size_t size);
