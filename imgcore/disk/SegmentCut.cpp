/*
 * Closes the open segment of a whole-disk image with a complete tail and carries the stream on in
 * the next file. SpanToNextFile drives the cut: it stores the interim record, has the tail
 * appended, renames the file, opens a new one and gives the stream a fresh budget. That budget is
 * the capacity less a predicted tail size, so the size functions must count what
 * WriteWholeDiskTailTo writes. The job and the stream context hold the shared state, and the name
 * list and the multi-segment flag must be up to date before the tail is built from them.
 */
#include "imgcore/disk/SegmentCut.h"

#include "common/JobLog.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageReport.h"
#include "imgcore/SegmentFiles.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"

#include <algorithm>
#include <cstring>

namespace imgcore {

namespace {

constexpr ULONGLONG kMiB = 1048576;
// Room kept free on a destination whose free space limits the segment: the
// file system's own blocks and what the tail needs besides the tables.
constexpr ULONGLONG kSegmentOverhead = 1400229;
// The SSEP, DIMG and ESEP records of every tail.
constexpr ULONGLONG kTailRecordBytes =
    sizeof(ImageSegmentHeader) + sizeof(ImageInfoRecord) + sizeof(ImageSegmentTrailer);
// A destination with this much free or less is full.
constexpr ULONGLONG kFullDestination = 10485760;

// The name's 16-bit units and a closing NUL. Only the characters are copied; the NUL is left over
// from the zero-filled vector, so "AB" gives 6 bytes and an empty name gives 2.
std::vector<BYTE> NameBytes(const CString& name) {
  std::vector<BYTE> bytes((static_cast<size_t>(name.GetLength()) + 1) * 2, 0);
  std::memcpy(bytes.data(), name.GetString(), static_cast<size_t>(name.GetLength()) * 2);
  return bytes;
}

// A short write counts as a failure even when the call itself succeeds. The count is passed on as
// 32 bits, so one block has to stay below 4 GiB.
bool WriteAll(platform::FileHandle& file, const void* bytes, size_t count) {
  DWORD written = 0;
  return count == 0 ||
         (platform::WriteFile(file, bytes, static_cast<DWORD>(count), &written) && written == count);
}

// A table from its start up to its readable length, one cluster at a time.
bool CopyTable(const TailSink& write, CMappedFile* table, std::vector<BYTE>& buffer) {
  // A missing or closed table is an empty one. TableBytes gives 0 in the same case, which keeps
  // the lengths in the DIMG record in step with the bytes that follow it.
  if (table == nullptr || !table->IsOpen()) return true;
  const ULONGLONG size = table->GetSize();
  table->SeekToBegin();
  for (ULONGLONG done = 0; done < size;) {
    // The last piece is shorter: 10,000 bytes through a 4,096-byte buffer go out as 4,096, 4,096
    // and 1,808.
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(buffer.size(), size - done));
    const DWORD got = table->Read(buffer.data(), n);
    if (got != n || !write(buffer.data(), n)) return false;
    done += n;
  }
  return true;
}

ULONGLONG TableBytes(CMappedFile* table) { return table != nullptr && table->IsOpen() ? table->GetSize() : 0; }

// A free-space query set in the job takes the place of the system's own.
ULONGLONG FreeSpace(ImageStreamJob& job, const CString& path) {
  return job.freeSpace ? job.freeSpace(path) : GetFreeSpaceForPath(path);
}

// The smaller of free space and span size, where a span size of 0 sets no limit. A span of 700 MiB
// with 300 MiB free gives 300 MiB.
ULONGLONG Capacity(ImageStreamJob& job) {
  ULONGLONG capacity = FreeSpace(job, job.destinationPath);
  if (job.spanSizeMiB != 0) capacity = std::min(capacity, job.spanSizeMiB * 1048576);
  return capacity;
}

platform::FileHandle CreateSegment(const CString& path) {
  return CreateSetFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL);
}

// Tells which of the two limits in Capacity won. A capacity that reaches the full span means the
// destination had at least that much free; a span of 100 MiB with 60 MiB free gives false.
// job.segmentCapacity must already be set for the segment in question.
bool LimitedBySpan(const ImageStreamJob& job) {
  return job.spanSizeMiB != 0 && job.segmentCapacity >= job.spanSizeMiB * kMiB;
}

// The tail of the open segment as it will be written, to the byte.
ULONGLONG ExactTailBytes(const ImageStreamJob& job, ULONGLONG records) {
  // The last tail holds a record for every file of a FAT volume.
  if (job.geometry.fileSystemCode != 3) records = std::max<ULONGLONG>(records, job.fileCount);
  // Sized from the plain password: two bytes a character and a NUL, so four characters count 10
  // bytes. The sum is exact only as long as ScrambledPasswordBytes returns that many.
  const ULONGLONG password = job.password.IsEmpty() ? 0 : (static_cast<ULONGLONG>(job.password.GetLength()) + 1) * 2;
  // The list once this segment is closed: the names so far and its own,
  // each with its NUL, and the closing NUL.
  const CString own = ClosedSegmentName(job.destinationPath, job.segmentNumber);
  // Counted even while the set has one segment, because the cut itself brings the list into the
  // tail. A closed name of 20 characters gives 2 + 42 = 44 bytes, and each earlier name of that
  // length adds 42.
  ULONGLONG list = 2 + (static_cast<ULONGLONG>(own.GetLength()) + 1) * 2;
  for (const CString& name : job.segmentNames) list += (static_cast<ULONGLONG>(name.GetLength()) + 1) * 2;
  return kTailRecordBytes + job.tailReserve + password + list + 60 * records + job.tableABytes + job.tableBBytes;
}

// The span size that holds `bytes`, in whole MiB.
ULONGLONG LeastSpanMiB(ULONGLONG bytes) { return (bytes + kMiB - 1) / kMiB; }

// The least span is rounded up to whole MiB: 5,000,000 needed bytes ask for 5 MiB. The log always
// gets the line, the report only when the job has one.
DWORD RefuseSpan(ImageStreamJob& job, ULONGLONG needed) {
  CString line;
  line.Format(u"The span size of %I64u MiB is too small: a segment of this partition needs %I64u bytes for its "
              u"tables and one piece of data. Set a span size of at least %I64u MiB.",
              job.spanSizeMiB, needed, LeastSpanMiB(needed));
  job.Log(line, ERROR_DISK_FULL);
  if (job.report != nullptr) SendStatusLine(job.report, line);
  return 1101;
}

}  // namespace

// A span-limited segment is calculated to the byte. With free space as the limit, the password and
// the name list have no term of their own, so the fixed margin must cover them: 1,000 records
// without tables or reserve take 60,000 + 1,400,229 = 1,460,229 bytes.
ULONGLONG SegmentOverhead(const ImageStreamJob& job, ULONGLONG records) {
  if (LimitedBySpan(job)) return ExactTailBytes(job, records);
  return 60 * records + job.tailReserve + job.tableABytes + job.tableBBytes + kSegmentOverhead;
}

DWORD RefuseSegment(ImageStreamJob& job, ULONGLONG overhead, DWORD piece) {
  if (LimitedBySpan(job)) return RefuseSpan(job, overhead + piece);
  job.Log(u"No free space on the destination!", ERROR_DISK_FULL);
  return 1101;
}

// Works from the span size itself, not from segmentCapacity, so the answer does not depend on free
// space. A tail and piece that fill the span exactly still pass.
DWORD CheckSpanHoldsTail(ImageStreamJob& job, ULONGLONG records, DWORD piece) {
  if (job.spanSizeMiB == 0) return 0;
  const ULONGLONG needed = ExactTailBytes(job, records) + piece;
  return needed <= job.spanSizeMiB * kMiB ? 0 : RefuseSpan(job, needed);
}

// The offsets count from the first byte after this header, where the name starts, followed by the
// password and the list. Blocks of 20, 10 and 44 bytes give a password offset of 20 and a list
// offset of 30. An absent block has length 0 and offset 0.
ImageSegmentHeader MakeWholeDiskHeader(const ImageStreamJob& job, WORD nameBytes, WORD passwordBytes,
                                       WORD listBytes) {
  ImageSegmentHeader h{};
  std::memcpy(h.tag, "SSEP", 4);
  h.compression = static_cast<WORD>(job.compression);
  h.magic = 0x8888;
  h.nameBytes = nameBytes;
  h.passwordBytes = passwordBytes;
  h.passwordOffset = passwordBytes != 0 ? nameBytes : 0;
  std::memcpy(h.jobTime, job.packedTime, 6);
  h.nameEncoding = 5;
  h.formatLevel = 5;
  h.one38 = 1;
  h.listBytes = listBytes;
  h.listOffset = listBytes != 0 ? static_cast<WORD>(nameBytes + passwordBytes) : 0;
  return h;
}

// Several fields carry something other than their names suggest: clusterCount takes the file
// count, bitmapBytes the length of table A, blockTableBytes that of the record table and
// rankIndexBytes that of table B. Change a field only together with the code that reads it back.
ImageInfoRecord MakeWholeDiskInfo(const ImageStreamJob& job, ULONGLONG tableABytes, ULONGLONG recordTableBytes,
                                  ULONGLONG tableBBytes) {
  const PartitionGeometry& g = job.geometry;
  ImageInfoRecord d{};
  std::memcpy(d.tag, "DIMG", 4);
  d.fileSystem = g.fileSystemCode;
  // A is 1 and C is 3; anything but a capital letter gives 0.
  d.drive = static_cast<BYTE>(job.driveLetter >= u'A' && job.driveLetter <= u'Z' ? job.driveLetter - u'A' + 1 : 0);
  // The cluster size is split into two 16-bit halves: 65,536 is stored as low 0 and high 1.
  d.clusterSizeLow = static_cast<WORD>(g.clusterBytes & 0xFFFF);
  d.clusterSizeHigh = static_cast<WORD>(g.clusterBytes >> 16);
  d.rootDirectoryBytes = g.fileSystemCode == 1 ? g.rootBytes : 0;
  d.highestCluster = g.serial;  // u32 serial number, then u32 0
  d.totalBytes = g.usedBytes + g.freeBytes;
  d.usedBytes = g.usedBytes;
  d.freeBytes = g.freeBytes;
  d.imageBytes = job.dataTotal;
  d.clusterCount = job.fileCount;
  d.bitmapBytes = static_cast<DWORD>(tableABytes);
  d.blockTableBytes = static_cast<DWORD>(recordTableBytes);
  d.rankIndexBytes = static_cast<DWORD>(tableBBytes);
  d.bootIndicator = 0xFF;  // no disk record in this tail
  if (g.fileSystemCode == 3) {
    d.ntfsClustersPerRecord = g.clustersPerRecord;
    d.ntfsClustersPerIndex = g.clustersPerIndex;
  }
  return d;
}

// The trailer is written last and points back at the SSEP header, so the tail can be found from
// the file's end. The offset is split into 32-bit halves: 0x120000000 becomes low 0x20000000 and
// high 1.
ImageSegmentTrailer MakeWholeDiskTrailer(const ImageStreamJob& job, ULONGLONG headerOffset, bool last) {
  ImageSegmentTrailer t{};
  std::memcpy(t.tag, "ESEP", 4);
  t.headerOffsetLow = static_cast<DWORD>(headerOffset);
  t.headerOffsetHigh = static_cast<DWORD>(headerOffset >> 32);
  t.segmentNumber = job.segmentNumber;
  t.last = last ? 1 : 0;
  t.one18 = 1;
  t.password = job.password.IsEmpty() ? 0 : 1;
  t.offsets64 = 1;
  t.segmentList = job.multiSegment ? 1 : 0;
  return t;
}

// Both the size estimate and the rename take the name from here, so the listed name and the real
// one agree.
CString ClosedSegmentName(const CString& destination, DWORD number) {
  return FolderOf(destination) + SegmentFileName(destination, number, false, false);
}

DWORD WriteWholeDiskTail(ImageStreamJob& job, platform::FileHandle& file, CMappedFile* recordTable,
                         CMappedFile* tableA, CMappedFile* tableB, bool last, const WholeDiskBootTail* boot) {
  // The tail is appended wherever the file ends now, and this offset becomes the header offset in
  // the trailer.
  const LONGLONG end = SeekFile64(file, 0, FILE_END);
  if (end < 0) {
    job.Log(u"Write file error!", platform::GetLastError());
    return 1133;
  }
  const TailSink write = [&file](const void* bytes, size_t count) { return WriteAll(file, bytes, count); };
  if (!WriteWholeDiskTailTo(job, write, static_cast<ULONGLONG>(end), recordTable, tableA, tableB, last, boot, false)) {
    job.Log(u"Write file error!", platform::GetLastError());
    return 1133;
  }
  return 0;
}

// Both numbers are stored low byte first, at bytes 74 and 78: 0x01020304 becomes 04 03 02 01. The
// tag is four bytes without a NUL.
std::array<BYTE, kDiscRecordBytes> MakeDiscRecord(const char tag[4], DWORD first, DWORD second) {
  std::array<BYTE, kDiscRecordBytes> r{};
  std::memcpy(r.data(), tag, 4);
  for (int i = 0; i < 4; ++i) {
    r[74 + i] = static_cast<BYTE>(first >> (8 * i));
    r[78 + i] = static_cast<BYTE>(second >> (8 * i));
  }
  return r;
}

bool WriteWholeDiskTailTo(ImageStreamJob& job, const TailSink& sink, ULONGLONG headerOffset,
                          CMappedFile* recordTable, CMappedFile* tableA, CMappedFile* tableB, bool last,
                          const WholeDiskBootTail* boot, bool optical, const DiscDataRecords* disc) {
  // What went out so far: the DLBA record's place in the tail's file.
  ULONGLONG written = 0;
  const TailSink write = [&](const void* bytes, size_t count) {
    if (!sink(bytes, count)) return false;
    written += count;
    return true;
  };
  // Links come in pairs and their count goes into a 16-bit field. The test stands before the first
  // write, so a refused tail leaves nothing in the file.
  const size_t linkValues = disc != nullptr && disc->links != nullptr ? disc->links->size() : 0;
  if (linkValues % 2 != 0 || linkValues >= 0xFFFF) {
    platform::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const std::vector<BYTE> name = NameBytes(job.setName);
  const std::vector<BYTE> password =
      job.password.IsEmpty() ? std::vector<BYTE>() : ScrambledPasswordBytes(job.password);
  const std::vector<BYTE> list = job.multiSegment ? SegmentListBytes(job.segmentNames) : std::vector<BYTE>();
  // The header keeps these lengths in 16 bits, so they are tested before the casts. The longest
  // set name has 32,766 characters, which is 65,534 bytes with its NUL.
  if (name.size() > 0xFFFF || password.size() > 0xFFFF || list.size() > 0xFFFF) {
    platform::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const ImageSegmentHeader header = MakeWholeDiskHeader(job, static_cast<WORD>(name.size()),
                                                        static_cast<WORD>(password.size()),
                                                        static_cast<WORD>(list.size()));
  ImageInfoRecord info = MakeWholeDiskInfo(job, TableBytes(tableA), TableBytes(recordTable), TableBytes(tableB));
  const BYTE* bootBytes = nullptr;
  size_t bootCount = 0;
  // Replaces the "no disk record" values set by MakeWholeDiskInfo. The boot bytes have to be 164
  // plus bootAreaBytes long for the two lengths in the record to match what follows it.
  if (boot != nullptr) {
    info.bootIndicator = boot->bootIndicator;
    info.diskRecordMark = 164;
    info.bootSectorBytes = boot->bootAreaBytes;
    info.diskRecordBytes = 164;
    bootBytes = boot->bytes.data();
    bootCount = boot->bytes.size();
  }
  ImageSegmentTrailer trailer = MakeWholeDiskTrailer(job, headerOffset, last);
  if (optical) trailer.optical = 1;
  // The floor of 512 also keeps CopyTable moving: with an empty buffer its loop would never
  // advance.
  std::vector<BYTE> buffer(std::max<DWORD>(job.geometry.clusterBytes, 512));
  // Empty blocks are skipped, so the null boot pointer of a tail without boot area never reaches
  // the sink.
  auto put = [&](const void* bytes, size_t count) { return count == 0 || write(bytes, count); };
  if (!(put(&header, sizeof header) && put(name.data(), name.size()) && put(password.data(), password.size()) &&
        put(list.data(), list.size()) && put(&info, sizeof info) && put(bootBytes, bootCount) &&
        CopyTable(write, recordTable, buffer) && CopyTable(write, tableA, buffer) &&
        CopyTable(write, tableB, buffer))) {
    return false;
  }
  if (disc != nullptr) {
    // Taken before the DLBA record goes out, so it is that record's own place: a header at
    // 1,000,000 and 5,000 bytes of tail so far give 1,005,000.
    trailer.discRecordOffset = static_cast<DWORD>(headerOffset + written);
    // Counts values, not records: three LINK records are stored as 6.
    trailer.zero15 = static_cast<WORD>(linkValues);
    trailer.hasDiscRecords = 1;
    const auto dlba = MakeDiscRecord("DLBA", disc->startBlock, disc->sizeLow);
    if (!put(dlba.data(), dlba.size())) return false;
    for (size_t i = 0; i < linkValues; i += 2) {
      const auto link = MakeDiscRecord("LINK", (*disc->links)[i], (*disc->links)[i + 1]);
      if (!put(link.data(), link.size())) return false;
    }
  }
  return put(&trailer, sizeof trailer);
}

// Fills the job's one working record in place, so the next call overwrites it. Fields not set
// here, earlierBytes among them, keep their value, and so does the kind of an NTFS stream.
ImageStreamRecord& FillInterimRecord(ImageStreamJob& job, const ImageStreamContext& c) {
  ImageStreamRecord& r = job.working;
  r.recordNumber = static_cast<DWORD>(c.recordNumber);
  r.streamSize = c.streamSize;
  r.segmentBytes = c.segmentBytes;
  r.segmentNumber = c.segmentNumber;
  r.pieceCount = c.pieceCount;
  r.spanned = 0;
  r.streamOffset = c.streamOffset;
  if (c.fileSystemKind != 3) r.kind = kFatFileKind;
  return r;
}

DWORD SpanToNextFile(ImageStreamJob& job, ImageStreamContext& c) {
  if (job.destinationPath.IsEmpty() || c.segmentFile == nullptr || !c.segmentFile->IsValid()) return 1101;
  // A set's segment numbers are 8 bits wide in its records.
  if (job.segmentNumber >= kMaxSegments) {
    job.Log(u"Write file error!", ERROR_INVALID_DATA);
    return 1133;
  }
  ImageStreamRecord& r = FillInterimRecord(job, c);
  // The tail copies the records written so far; the readable length comes
  // back afterwards (the store's capacity may be rounded past its size).
  const ULONGLONG tableSize = c.recordTable != nullptr ? c.recordTable->GetSize() : 0;
  if (c.recordTable != nullptr && c.recordTable->IsOpen()) {
    // Record numbers start at 1, so record 1 lies at offset 0. Setting the size at the new
    // position then ends the table right behind this record: a cut in record 7 puts exactly seven
    // records into the tail.
    c.recordTable->Seek((c.recordNumber - 1) * sizeof r, 0);
    c.recordTable->Write(&r, sizeof r);
    c.recordTable->SetSize(c.recordTable->GetPosition());
  }
  if (c.recordObject != nullptr) c.recordObject->Assign(r, c.recordObject->GetDisplayPath());

  platform::FileHandle& file = *c.segmentFile;
  LARGE_INTEGER size{};
  // Taken before the tail is appended, so writtenBytes grows by the segment's data without its
  // tail.
  platform::GetFileSizeEx(file, &size);
  const CString closed = ClosedSegmentName(job.destinationPath, job.segmentNumber);
  // Listed before the tail is written, so that the closing segment's own list names it too.
  job.segmentNames.push_back(closed);
  job.multiSegment = true;
  if (job.geometry.fileSystemCode == 3) job.dataTotal = job.geometry.clusterBytes * job.geometry.usedClusters;
  const DWORD tail = WriteWholeDiskTail(job, file, c.recordTable, c.metadataTableA, c.metadataTableB, false);
  // Put back before the result is tested, so a failed tail does not leave the table shortened.
  if (c.recordTable != nullptr && c.recordTable->IsOpen()) c.recordTable->SetSize(tableSize);
  if (tail != 0) return tail;
  job.writtenBytes += static_cast<ULONGLONG>(size.QuadPart);
  platform::SetEndOfFile(file);
  // On the disk before the set goes on without it.
  if (!SettleSyncsBehind(job) || !platform::FlushFileBuffers(file)) {
    SegmentSyncFailed(job, job.destinationPath);
    job.Log(u"Write file error!", platform::GetLastError());
    file.Close();
    return 1133;
  }
  file.Close();
  // The closed segment keeps its data only under its new name: when the
  // rename fails, nothing is created under the old name, which would
  // truncate it.
  const bool moved = MoveSetFile(job.destinationPath, closed, 0);
  if (!moved || !SyncFolderOf(closed)) {
    job.Log(u"Write file error!", platform::GetLastError());
    return 1133;
  }
  // Collects what the stream has in closed segments, so it must come before segmentBytes is
  // cleared below. Pieces of 300 and 200 bytes give 500 after the second cut; the record already
  // in the tail counts only the segments before its own.
  r.earlierBytes += c.segmentBytes;
  if (c.recordObject != nullptr) c.recordObject->Record().earlierBytes += c.segmentBytes;
  ++job.segmentNumber;
  job.reportCounter = 1;

  // The next destination when this one is full, and only one with room.
  while (FreeSpace(job, job.destinationPath) <= kFullDestination) {
    // nextDestination only moves forward, so each destination is tried once and the loop ends. An
    // empty entry also ends the list.
    if (job.nextDestination >= job.destinations.size() || job.destinations[job.nextDestination].IsEmpty()) {
      job.Log(u"No free space on the destination!", ERROR_DISK_FULL);
      return 1101;
    }
    CString next = job.destinations[job.nextDestination++];
    const int dot = next.ReverseFind(u'.');
    const int slash = next.ReverseFind(u'\\');
    // Only a dot behind the last backslash starts an extension. For drive C, D:\img\set.qpf
    // becomes D:\img\set_C.QPF, while the dot in D:\img.d\set stays.
    if (dot > slash) next = next.Left(dot);
    CString path;
    path.Format(u"%s_%c.QPF", next.GetString(), static_cast<int>(job.driveLetter));
    job.destinationPath = path;
  }
  platform::FileHandle created = CreateSegment(job.destinationPath);
  if (!created.IsValid()) {
    job.Log(u"Create file error!", platform::GetLastError());
    return 1131;
  }
  // `file` refers to the handle the context points at, so whoever writes the stream goes on in the
  // new segment.
  file = std::move(created);
  if (job.syncBehind != nullptr) job.syncBehind->Start(file.Fd());
  // Must be set before SegmentOverhead is asked, which chooses its formula by this capacity.
  job.segmentCapacity = Capacity(job);
  ++c.pieceCount;
  ++c.segmentNumber;
  c.streamOffset = 0;
  c.segmentBytes = 0;
  const ULONGLONG overhead = SegmentOverhead(job, c.recordNumber);
  if (job.segmentCapacity <= overhead) {
    // Not even an empty segment holds the tail: no piece would ever fit.
    return RefuseSegment(job, overhead, 1);
  }
  // What the stream may still write here: a capacity of 104,857,600 bytes with an overhead of
  // 2,000,000 leaves 102,857,600.
  c.segmentBudget = job.segmentCapacity - overhead;
  job.bytesInSegment = 0;
  return 0;
}

}  // namespace imgcore
