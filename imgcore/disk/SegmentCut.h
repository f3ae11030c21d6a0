// The tails of a whole-disk partition image and the cut between its
// segments. Every segment file ends with a tail of its own (the SSEP
// header, the set name, the scrambled password, the segment-name list, the
// DIMG record, the record table and metadata tables A and B, the ESEP
// trailer), so each closed segment is a readable image container. The
// records are the container's own layouts (container/ImageRecords.h) with
// the values whole-disk images put into them. The job's thread.
#pragma once

#include "imgcore/container/ImageRecords.h"
#include "imgcore/disk/ImageStreams.h"

#include <array>
#include <functional>
#include <vector>

namespace imgcore {

// The three records as a whole-disk segment carries them. `listBytes` is
// the serialised segment-name list (0 for a set of one segment).
ImageSegmentHeader MakeWholeDiskHeader(const ImageStreamJob& job, WORD nameBytes, WORD passwordBytes,
                                       WORD listBytes);
ImageInfoRecord MakeWholeDiskInfo(const ImageStreamJob& job, ULONGLONG tableABytes, ULONGLONG recordTableBytes,
                                  ULONGLONG tableBBytes);
ImageSegmentTrailer MakeWholeDiskTrailer(const ImageStreamJob& job, ULONGLONG headerOffset, bool last);

// What the last segment of a partition found on its disk carries after
// DIMG: the first 164 bytes of the disk record, then the partition's boot
// area (`bytes` holds both), and its table entry's boot indicator.
struct WholeDiskBootTail {
  BYTE bootIndicator = 0;
  WORD bootAreaBytes = 0;
  std::vector<BYTE> bytes;
};

// Appends the tail at the end of `file`: the record table, table A and
// table B each from its start up to its readable length, after the disk
// record and boot area when `boot` is given. 0, or 1133 with "Write file
// error!" in the job log (the file keeps what was written).
DWORD WriteWholeDiskTail(ImageStreamJob& job, platform::FileHandle& file, CMappedFile* recordTable,
                         CMappedFile* tableA, CMappedFile* tableB, bool last,
                         const WholeDiskBootTail* boot = nullptr);

// Where the data of a segment written in random-write mode lie on the disc:
// its virtual file's start block and size, and the link ranges its data
// skip (first, second, ...), each pair one LINK record of the tail.
struct DiscDataRecords {
  DWORD startBlock = 0;
  DWORD sizeLow = 0;
  const std::vector<DWORD>* links = nullptr;
};
inline constexpr size_t kDiscRecordBytes = 82;
// The DLBA and LINK records: the tag, 70 zero bytes, then two u32.
std::array<BYTE, kDiscRecordBytes> MakeDiscRecord(const char tag[4], DWORD first, DWORD second);

// The same tail through `write` (false on a failed write), the SSEP header
// at `headerOffset` of its file; an optical segment marks its trailer so.
// With `disc`, the DLBA record and the LINK records follow table B, and the
// trailer points at them and counts the link values (at most 65,534: more
// fail the tail with ERROR_INVALID_DATA).
using TailSink = std::function<bool(const void* bytes, size_t count)>;
bool WriteWholeDiskTailTo(ImageStreamJob& job, const TailSink& write, ULONGLONG headerOffset,
                          CMappedFile* recordTable, CMappedFile* tableA, CMappedFile* tableB, bool last,
                          const WholeDiskBootTail* boot, bool optical, const DiscDataRecords* disc = nullptr);

// The closed name of segment `number` of the set written at `destination`:
// its folder and file name with "_00<n>.QPF".
CString ClosedSegmentName(const CString& destination, DWORD number);

// The interim record of a cut: the stream's piece in the closing segment,
// in the job's working record.
ImageStreamRecord& FillInterimRecord(ImageStreamJob& job, const ImageStreamContext& context);

// What a segment holds besides its stream data once its tail is written:
// the SSEP, DIMG and ESEP records, the tail reserve (set name, disk record
// and boot area), the scrambled password, the segment-name list as it
// stands once this segment is cut, `records` stream records (on FAT at
// least one per file, as the last tail holds them all) and tables A and B.
// A segment whose capacity is its destination's free space, not the span
// size, keeps the destination's margin on top.
ULONGLONG SegmentOverhead(const ImageStreamJob& job, ULONGLONG records);

// A fresh segment that cannot take a piece of `piece` bytes besides its
// `overhead`: 1101, with the span size's line when the span limits the
// segment, else "No free space on the destination!" in the job log.
DWORD RefuseSegment(ImageStreamJob& job, ULONGLONG overhead, DWORD piece);

// 0 when a segment of the job's span size holds its tail with `records`
// records and one piece of `piece` bytes (no span size: always). Otherwise
// 1101, with a line in the job log and the report that names the span size
// and the least span size that holds the partition's segments.
DWORD CheckSpanHoldsTail(ImageStreamJob& job, ULONGLONG records, DWORD piece);

// Closes the stream's current segment with a complete tail, moves it to its
// numbered name and opens the next segment (at the next destination when
// the current one has 10 MiB or less free), with a fresh budget for the
// stream. 0; 1101 (no destination with room, or a segment too small for
// the tail's own overhead); 1131 (the next segment cannot be created);
// 1133 (a tail write failed, or the closed segment could not be renamed:
// its name is then never reused, so nothing overwrites it).
DWORD SpanToNextFile(ImageStreamJob& job, ImageStreamContext& context);

}  // namespace imgcore
