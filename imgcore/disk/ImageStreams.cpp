#include "imgcore/disk/ImageStreams.h"

#include "common/DclCodec.h"
#include "common/JobLog.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageReport.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace imgcore {

namespace {

constexpr DWORD kEnd16 = 0xFFFF;
constexpr DWORD kEnd32 = 0x0FFFFFFF;
// What a stream gathers for its segment file before it writes: large
// enough that the writes cost little beside the codec.
constexpr std::size_t kGatheredWriteBytes = std::size_t{1} << 20;
// How far a stream reads ahead of the codec at most.
constexpr ULONGLONG kReadAheadBytes = 512 * 1024;

bool IsEndOfChain(DWORD value, int bits) { return bits == 32 ? value >= 0x0FFFFFF8 : value >= 0xFFF8; }

}  // namespace

void ImageStreamJob::Log(const char16_t* text, DWORD error) {
  if (jobLog != nullptr) jobLog->WriteLine(CString(text), error);
}

std::unique_ptr<CImageFileEntry>& ImageStreamJob::EntrySlot(ULONGLONG recordNumber) {
  if (entries.size() < recordNumber) entries.resize(recordNumber);
  return entries[recordNumber - 1];
}

DWORD FatDataClusters(const PartitionGeometry& geometry, const CVolumeAccess& volume) {
  const ULONGLONG bytes = volume.m_totalSectors * 512;
  if (geometry.clusterBytes == 0 || bytes <= geometry.dataStart) return 0;
  const ULONGLONG count = (bytes - geometry.dataStart) / geometry.clusterBytes;
  return static_cast<DWORD>(std::min<ULONGLONG>(count, 0x0FFFFFF5));
}

int FatEntryBits(const PartitionGeometry& geometry, DWORD dataClusters) {
  if (geometry.fileSystemCode == 2) return 32;
  return dataClusters < 4085 ? 12 : 16;
}

bool ReadFatEntry(CVolumeAccess& volume, ULONGLONG fatOffset, int bits, DWORD cluster, DWORD* next) {
  BYTE raw[4] = {};
  DWORD done = 0;
  const ULONGLONG at = bits == 32 ? fatOffset + static_cast<ULONGLONG>(cluster) * 4
                       : bits == 16 ? fatOffset + static_cast<ULONGLONG>(cluster) * 2
                                    : fatOffset + static_cast<ULONGLONG>(cluster) * 3 / 2;
  const DWORD width = bits == 32 ? 4 : 2;
  if (!volume.Seek(static_cast<LONGLONG>(at), 0) || volume.Read(raw, width, &done) != 0 || done != width) {
    return false;
  }
  DWORD value = bits == 32 ? (raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<DWORD>(raw[3]) << 24) & 0x0FFFFFFF
                           : static_cast<DWORD>(raw[0] | raw[1] << 8);
  if (bits == 12) {
    value = (cluster & 1) != 0 ? value >> 4 : value & 0x0FFF;
    if (value >= 0x0FF8) value = kEnd16;
    else if (value == 0x0FF7) value = 0xFFF7;
  }
  *next = value;
  return true;
}

namespace {

// Moves the context to the cluster after the current one: true with the
// volume positioned on it, false at the end of the chain or on a fault
// (then errorCode or shortTransfer tells which).
bool NextStreamCluster(ImageStreamContext& c) {
  const bool wide = c.fileSystemKind == 2;
  const DWORD current = wide ? c.currentCluster32 : c.currentCluster16;
  DWORD next = 0;
  CVolumeAccess* table = c.fatVolume != nullptr ? c.fatVolume : c.volume;
  if (!ReadFatEntry(*table, c.fatOffset, c.fatBits, current, &next)) {
    c.document->Log(u"Read file error!", platform::GetLastError());
    c.errorCode = 1132;
    c.shortTransfer = 1;
    return false;
  }
  if (IsEndOfChain(next, wide ? 32 : 16)) {
    if (wide) c.currentCluster32 = kEnd32; else c.currentCluster16 = static_cast<WORD>(kEnd16);
    return false;
  }
  // A hostile table: a free, bad or out-of-range next cluster, or a chain
  // longer than the volume, ends the stream short.
  if (next < 2 || next > c.dataClusters + 1 || ++c.chainSteps > c.dataClusters) {
    c.document->Log(u"Allocation table error!", 0);
    c.shortTransfer = 1;
    if (wide) c.currentCluster32 = kEnd32; else c.currentCluster16 = static_cast<WORD>(kEnd16);
    return false;
  }
  if (wide) c.currentCluster32 = next; else c.currentCluster16 = static_cast<WORD>(next);
  c.volume->Seek(static_cast<LONGLONG>(c.dataAreaOffset + static_cast<ULONGLONG>(next - 2) * c.clusterSize), 0);
  c.clusterBytes = 0;
  return true;
}

// The bytes of the stream from where the volume stands that one read can
// fetch: to the end of its current NTFS run, or of the clusters its FAT
// chain takes in order from the current one (the table is only looked at:
// an entry that cannot be read or is no next cluster ends the reach, and
// the chain's own walk meets it at its turn), at most what the stream still
// needs and kReadAheadBytes.
ULONGLONG ReadAheadReach(ImageStreamContext& c, ULONGLONG wanted) {
  ULONGLONG reach = std::min(wanted, kReadAheadBytes);
  if (c.fileSystemKind == 3) return std::min(reach, c.runBytesLeft + (wanted - c.bytesLeft));
  const ULONGLONG position = c.volume->m_position;
  const bool wide = c.fileSystemKind == 2;
  DWORD cluster = wide ? c.currentCluster32 : c.currentCluster16;
  ULONGLONG inOrder = c.clusterSize - std::min<ULONGLONG>(c.clusterBytes, c.clusterSize);
  CVolumeAccess* table = c.fatVolume != nullptr ? c.fatVolume : c.volume;
  while (inOrder < reach) {
    DWORD next = 0;
    if (!ReadFatEntry(*table, c.fatOffset, c.fatBits, cluster, &next) || IsEndOfChain(next, wide ? 32 : 16) ||
        next != cluster + 1 || next > c.dataClusters + 1)
      break;
    cluster = next;
    inOrder += c.clusterSize;
  }
  c.volume->Seek(static_cast<LONGLONG>(position), 0);
  return std::min(reach, inOrder);
}

// `n` bytes of the stream at the volume's position into `buffer`, from the
// bytes read ahead, reading the next reach first when they do not hold
// them. False when the read ahead cannot serve them (the caller then reads
// them as they are, so that a fault shows where it lies).
bool ReadAhead(ImageStreamContext& c, char* buffer, ULONGLONG n) {
  const ULONGLONG position = c.volume->m_position;
  if (position < c.aheadStart || position + n > c.aheadStart + c.aheadLength) {
    c.aheadLength = 0;
    // What the stream still needs: this read and the bytes after it.
    const ULONGLONG reach = ReadAheadReach(c, n + c.bytesLeft);
    if (reach <= n) return false;
    // Whole sectors: the reach ends on a cluster's sector or the stream's end.
    const ULONGLONG bytes = std::min<ULONGLONG>((reach + kSectorBytes - 1) / kSectorBytes * kSectorBytes,
                                                c.volume->m_sizeLimit - position);
    std::vector<BYTE>& ahead = c.document->readAhead;
    if (ahead.size() < kReadAheadBytes + kSectorBytes) ahead.resize(kReadAheadBytes + kSectorBytes);
    DWORD done = 0;
    if (bytes < n || c.volume->Read(ahead.data(), static_cast<DWORD>(bytes), &done) != 0 || done != bytes) {
      c.volume->Seek(static_cast<LONGLONG>(position), 0);
      return false;
    }
    c.aheadStart = position;
    c.aheadLength = bytes;
  }
  std::memcpy(buffer, c.document->readAhead.data() + (position - c.aheadStart), static_cast<std::size_t>(n));
  c.volume->Seek(static_cast<LONGLONG>(position + n), 0);
  return true;
}

}  // namespace

unsigned ReadVolumeDataCallback(char* buffer, unsigned* size, void* context) {
  auto& c = *static_cast<ImageStreamContext*>(context);
  if (c.errorCode != 0) return 0;
  if (c.document->IsCancelled()) {
    c.errorCode = 1121;
    return 0;
  }
  ULONGLONG n = *size;
  if (c.fileSystemKind != 3) {
    if (c.clusterBytes >= c.clusterSize && c.bytesLeft > 0) {
      const bool more = c.fileSystemKind == 2 ? c.currentCluster32 != kEnd32 : c.currentCluster16 != kEnd16;
      if (!more || !NextStreamCluster(c)) {
        // The chain ended before the file's size.
        if (c.errorCode == 0) c.shortTransfer = 1;
        return 0;
      }
    }
    n = std::min<ULONGLONG>(n, c.clusterSize - c.clusterBytes);
  } else {
    n = std::min(n, c.runBytesLeft);
    c.runBytesLeft -= n;
  }
  n = std::min(n, c.bytesLeft);
  c.bytesLeft -= n;
  if (n == 0) return 0;
  DWORD done = 0;
  if (ReadAhead(c, buffer, n)) {
    done = static_cast<DWORD>(n);
  } else if (c.volume->Read(buffer, static_cast<DWORD>(n), &done) != 0) {
    c.document->Log(u"Read file error!", platform::GetLastError());
    c.errorCode = 1132;
    c.shortTransfer = 1;
    return 0;
  }
  if (done == n) c.clusterBytes += n;
  c.progressDone += done;
  c.document->streamDone += done;
  if (c.document->report != nullptr) {
    SendFilePercent(c.document->report, c.streamSize, c.document->streamDone, c.progressTotal, c.progressDone,
                    &c.document->lastFilePercent, &c.lastOverallPercent);
  }
  if (done < n) {
    c.shortTransfer = 1;
    return 0;
  }
  if (c.fileSystemKind == 3 && c.runBytesLeft == 0 && c.runCount > 1) {
    c.currentRun += 2;
    --c.runCount;
    if (c.currentRun[0] == 0 && c.currentRun[1] == 0 && c.runCount > 1) {
      c.currentRun += 2;
      --c.runCount;
    }
    c.volume->Seek(static_cast<LONGLONG>(c.currentRun[0] * c.clusterSize), 0);
    c.runBytesLeft = c.currentRun[1] * c.clusterSize;
  }
  return static_cast<unsigned>(done);
}

unsigned ReadImageDataCallback(char* buffer, unsigned* size, void* context) {
  auto& c = *static_cast<ImageStreamContext*>(context);
  if (c.errorCode != 0) return 0;
  if (c.document->IsCancelled()) {
    c.errorCode = 1121;
    return 0;
  }
  // A piece may hold no bytes (the stream's first piece went over the budget).
  while (c.bytesLeft == 0 && c.pieceCount != 0) {
    c.errorCode = OpenNextStreamPiece(c);
    if (c.errorCode != 0) return 0;
  }
  const ULONGLONG n = std::min<ULONGLONG>(*size, c.bytesLeft);
  if (n == 0) return 0;
  DWORD done = 0;
  if (!ReadPieceBytes(c, buffer, static_cast<DWORD>(n), &done)) {
    c.document->Log(u"Read file error!", platform::GetLastError());
    c.errorCode = 1132;
    return 0;
  }
  c.bytesLeft -= done;
  // A segment that ends inside the piece it claims to hold is damaged.
  if (done < n) c.shortTransfer = 1;
  return done;
}

void CompareVolumeDataCallback(char* buffer, unsigned* size, void* context) {
  auto& c = *static_cast<ImageStreamContext*>(context);
  if (c.errorCode != 0 || c.shortTransfer != 0) return;
  ULONGLONG at = 0;
  const ULONGLONG n = *size;
  while (at < n) {
    ULONGLONG section = n - at;
    if (c.fileSystemKind != 3) {
      if (c.clusterBytes >= c.clusterSize) {
        const bool more = c.fileSystemKind == 2 ? c.currentCluster32 != kEnd32 : c.currentCluster16 != kEnd16;
        // Output past the chain's end differs from the partition.
        if (!more || !NextStreamCluster(c)) {
          if (c.errorCode == 0) c.shortTransfer = 1;
          return;
        }
      }
      section = std::min<ULONGLONG>(section, c.clusterSize - c.clusterBytes);
    } else {
      if (c.compared >= c.runEnd) {
        if (c.runCount <= 1) {
          c.shortTransfer = 1;
          return;
        }
        c.currentRun += 2;
        --c.runCount;
        if (c.currentRun[0] == 0 && c.currentRun[1] == 0 && c.runCount > 1) {
          c.currentRun += 2;
          --c.runCount;
        }
        c.volume->Seek(static_cast<LONGLONG>(c.currentRun[0] * c.clusterSize), 0);
        c.runEnd += c.currentRun[1] * c.clusterSize;
      }
      section = std::min<ULONGLONG>(section, c.runEnd - c.compared);
    }
    section = std::min<ULONGLONG>(section, c.compareBufferBytes);
    DWORD done = 0;
    if (c.volume->Read(c.compareBuffer, static_cast<DWORD>(section), &done) != 0) {
      c.document->Log(u"Read file error!", platform::GetLastError());
      c.errorCode = 1132;
      return;
    }
    if (done != section || std::memcmp(c.compareBuffer, buffer + at, section) != 0) {
      c.shortTransfer = 1;
      return;
    }
    at += section;
    c.compared += section;
    if (c.fileSystemKind != 3) c.clusterBytes += section;
  }
}

void SpanningFileWriteCallback(char* buffer, unsigned* size, void* context) {
  auto& c = *static_cast<ImageStreamContext*>(context);
  if (c.errorCode != 0) return;
  DWORD n = *size;
  // A resumed stream: what earlier segments hold is produced again and dropped.
  if (c.resumeStart > 0) {
    const DWORD drop = static_cast<DWORD>(std::min<ULONGLONG>(n, c.resumeStart));
    c.resumeStart -= drop;
    buffer += drop;
    n -= drop;
    if (n == 0) return;
  }
  if (c.enforceBudget == 1 && c.segmentBytes + n > c.segmentBudget) {
    // The cut closes the segment with what it holds so far.
    FlushStreamWrites(c);
    if (c.errorCode != 0) return;
    c.segmentCut = 1;
    const DWORD result = c.document->spanToNextFile ? c.document->spanToNextFile(c) : SpanToNextFile(*c.document, c);
    if (result != 0) {
      c.errorCode = result;
      return;
    }
    // A fresh segment too small for the piece: another cut would not help.
    if (!c.document->spanToNextFile && n > c.segmentBudget) {
      c.errorCode = RefuseSegment(*c.document, c.document->segmentCapacity - c.segmentBudget, n);
      return;
    }
  }
  if (c.document->writeSegment) {
    if (const DWORD result = c.document->writeSegment(buffer, n)) {
      c.errorCode = result;
      return;
    }
    if (c.enforceBudget == 1) c.segmentBytes += n;
    return;
  }
  if (c.segmentFile == nullptr) {
    c.document->Log(u"Write file error!", ERROR_INVALID_HANDLE);
    c.errorCode = 1133;
    return;
  }
  ImageStreamJob& job = *c.document;
  if (job.pendingWrites.size() < kGatheredWriteBytes) job.pendingWrites.resize(kGatheredWriteBytes);
  while (n > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, kGatheredWriteBytes - job.pendingBytes));
    std::memcpy(job.pendingWrites.data() + job.pendingBytes, buffer, piece);
    job.pendingBytes += piece;
    buffer += piece;
    n -= piece;
    if (c.enforceBudget == 1) c.segmentBytes += piece;
    if (job.pendingBytes == kGatheredWriteBytes) {
      FlushStreamWrites(c);
      if (c.errorCode != 0) return;
    }
  }
}

void FlushStreamWrites(ImageStreamContext& c) {
  ImageStreamJob& job = *c.document;
  const std::size_t bytes = job.pendingBytes;
  if (bytes == 0) return;
  job.pendingBytes = 0;
  DWORD written = 0;
  if (c.segmentFile == nullptr ||
      !platform::WriteFile(*c.segmentFile, job.pendingWrites.data(), static_cast<DWORD>(bytes), &written) ||
      written != bytes) {
    job.Log(u"Write file error!", platform::GetLastError());
    c.errorCode = 1133;
    return;
  }
  // The segment's data starts on its way to the disk as it is written, so
  // that the sync at its close waits for little (a hint; the sync counts).
  c.unhintedBytes += bytes;
  if (c.unhintedBytes >= kWriteBehindBytes) {
    ::sync_file_range(c.segmentFile->Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    c.unhintedBytes = 0;
  }
  if (job.syncBehind != nullptr) job.syncBehind->Wrote(bytes);
}

bool SettleSyncsBehind(ImageStreamJob& job) {
  if (job.syncBehind == nullptr) return true;
  const int error = job.syncBehind->Settle();
  if (error == 0) return true;
  platform::SetLastError(platform::Win32FromErrno(error));
  return false;
}

void SegmentSyncFailed(ImageStreamJob& job, const CString& path) {
  if (job.failureText.IsEmpty()) job.failureText = path + u": " + CString(platform::LastErrorReason());
}

void TakeResume(ImageStreamJob& job, ImageStreamContext& c) {
  if (!job.resume.active) return;
  job.resume.active = false;
  c.resumeStart = job.resume.skip;
  c.pieceCount = job.resume.pieceCount;
  c.segmentCut = 1;
  job.working.earlierBytes = job.resume.skip;
}

namespace {

DWORD StoreFatFile(ImageStreamJob& job, DWORD recordNumber, platform::FileHandle*& segmentFile, CMappedFile* tableA,
                   CMappedFile* recordTable, CMappedFile* tableB, CVolumeAccess* fatVolume, CVolumeAccess* volume,
                   DWORD firstCluster, DWORD fileSize, BYTE kind) {
  auto entry = std::make_unique<CImageFileEntry>();
  job.streamDone = 0;
  job.lastFilePercent = 0;
  if (job.IsCancelled()) return 1121;
  ImageStreamRecord& r = job.working;
  if (firstCluster == 0 || fileSize == 0) {
    // Nothing of the previous stream's record stays in an empty file's.
    r = ImageStreamRecord{};
    r.recordNumber = recordNumber;
    r.streamSize = 0;
    r.segmentBytes = 0;
    r.segmentNumber = 1;
    r.pieceCount = 0;
    r.spanned = 0;
    r.kind = kFatFileKind;
    // The record goes to its own slot, not to wherever the table stands.
    if (recordTable != nullptr) {
      recordTable->Seek(static_cast<ULONGLONG>(recordNumber - 1) * sizeof r, 0);
      recordTable->Write(&r, sizeof r);
    }
    entry->Assign(r, job.displayPath);
    job.EntrySlot(recordNumber) = std::move(entry);
    return 0;
  }
  r = ImageStreamRecord{};
  r.recordNumber = recordNumber;
  r.origin = firstCluster;
  r.segmentNumber = 1;
  r.kind = kFatFileKind;
  r.streamSize = fileSize;
  entry->Assign(r, job.displayPath);
  CImageFileEntry* entryPointer = entry.get();
  job.EntrySlot(recordNumber) = std::move(entry);

  ImageStreamContext c{};
  c.enforceBudget = 1;
  c.compressType = dcl::kBinary;
  c.dictionarySize = job.compression == 3 ? 1024 : 0;
  c.segmentFile = segmentFile;
  c.metadataTableA = tableA;
  c.recordTable = recordTable;
  c.metadataTableB = tableB;
  c.volume = volume;
  c.fatVolume = fatVolume;
  c.document = &job;
  c.recordObject = entryPointer;
  c.fileSystemKind = kind;
  c.clusterSize = job.geometry.clusterBytes;
  c.fatOffset = job.geometry.fatStart;
  c.dataAreaOffset = job.geometry.dataStart;
  c.fatBits = job.fatBits;
  c.dataClusters = job.dataClusters;
  if (kind == 2) c.currentCluster32 = firstCluster; else c.currentCluster16 = static_cast<WORD>(firstCluster);
  c.progressDone = job.progressDone;
  c.lastOverallPercent = job.lastOverallPercent;
  c.progressTotal = job.progressTotal;
  c.bytesLeft = c.streamSize = fileSize;
  c.pieceCount = 1;
  c.segmentNumber = static_cast<BYTE>(job.segmentNumber);
  c.streamOffset = job.bytesInSegment;
  c.recordNumber = recordNumber;
  // The budget, clamped at 0 where the overhead passes the capacity: the
  // first piece then moves on to the next segment instead of wrapping into
  // a huge budget.
  const ULONGLONG overhead = SegmentOverhead(job, recordNumber) + job.bytesInSegment;
  c.segmentBudget = job.segmentCapacity > overhead ? job.segmentCapacity - overhead : 0;
  TakeResume(job, c);

  const bool stored = job.compression == 1 || IsCompressedFileType(job.currentPath);
  // A first cluster outside the volume delivers nothing: the record shows it short.
  if (firstCluster < 2 || firstCluster > job.dataClusters + 1) {
    c.bytesLeft = 0;
    c.shortTransfer = 1;
  } else {
    volume->Seek(static_cast<LONGLONG>(static_cast<ULONGLONG>(firstCluster - 2) * c.clusterSize + c.dataAreaOffset), 0);
  }
  if (job.workBuffer.size() < std::max<size_t>(36312, c.clusterSize)) {
    job.workBuffer.assign(std::max<size_t>(36312, c.clusterSize), 0);
  }
  if (!stored) {
    r.flags = static_cast<BYTE>((r.flags & 0xF0) | 1);
    const unsigned type = dcl::kBinary, dict = 1024;
    dcl::implode(ReadVolumeDataCallback, SpanningFileWriteCallback, &c, &type, &dict);
  } else {
    r.flags &= 0xF0;
    // The engine's stored copy, one cluster per read.
    const BlockReader read = [](BYTE* buffer, DWORD* size, void* context) -> DWORD {
      unsigned n = *size;
      return ReadVolumeDataCallback(reinterpret_cast<char*>(buffer), &n, context);
    };
    const BlockWriter write = [](const BYTE* buffer, DWORD count, void* context) {
      unsigned n = count;
      SpanningFileWriteCallback(reinterpret_cast<char*>(const_cast<BYTE*>(buffer)), &n, context);
    };
    CopyStoredBlocks(read, write, job.workBuffer.data(), &c, c.clusterSize);
  }
  FlushStreamWrites(c);
  segmentFile = c.segmentFile;
  if (c.errorCode != 0) return c.errorCode;
  job.progressDone = c.progressDone;
  job.lastOverallPercent = c.lastOverallPercent;
  if (job.IsCancelled()) return 1121;
  r.recordNumber = recordNumber;
  r.streamSize = fileSize;
  r.segmentNumber = c.segmentNumber;
  r.segmentBytes = c.segmentBytes;
  r.spanned = c.segmentCut != 0 ? 1 : 0;
  r.pieceCount = c.segmentCut != 0 ? c.pieceCount : 0;
  r.streamOffset = c.streamOffset;
  r.kind = c.shortTransfer != 0 ? kFatShortFileKind : kFatFileKind;
  if (recordTable != nullptr) {
    recordTable->Seek(static_cast<ULONGLONG>(recordNumber - 1) * sizeof r, 0);
    recordTable->Write(&r, sizeof r);
  }
  entryPointer->Assign(r, job.displayPath);
  job.bytesInSegment = c.streamOffset + c.segmentBytes;
  return 0;
}

}  // namespace

DWORD StoreFat32File(ImageStreamJob& job, DWORD recordNumber, platform::FileHandle*& segmentFile,
                     CMappedFile* tableA, CMappedFile* recordTable, CMappedFile* tableB, CVolumeAccess* fatVolume,
                     CVolumeAccess* volume, DWORD firstCluster, DWORD fileSize) {
  return StoreFatFile(job, recordNumber, segmentFile, tableA, recordTable, tableB, fatVolume, volume,
                      firstCluster & 0x0FFFFFFF, fileSize, 2);
}

DWORD StoreFat16File(ImageStreamJob& job, DWORD recordNumber, platform::FileHandle*& segmentFile,
                     CMappedFile* tableA, CMappedFile* recordTable, CMappedFile* tableB, CVolumeAccess* fatVolume,
                     CVolumeAccess* volume, WORD firstCluster, DWORD fileSize) {
  return StoreFatFile(job, recordNumber, segmentFile, tableA, recordTable, tableB, fatVolume, volume, firstCluster,
                      fileSize, 1);
}

}  // namespace imgcore
