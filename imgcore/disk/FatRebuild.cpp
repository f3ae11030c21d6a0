#include "imgcore/disk/FatRebuild.h"

#include "common/DclCodec.h"
#include "common/JobLog.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageReport.h"
#include "imgcore/SegmentFiles.h"
#include "imgcore/container/SegmentTail.h"
#include "resources/imgcore/ImgcoreStrings.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "platform/files/Files.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <unordered_set>

namespace imgcore {

namespace {

constexpr DWORD kEntryBytes = 32;
constexpr DWORD kDamagedTree = 29;
constexpr DWORD kNoRoom = 1101;
constexpr DWORD kCancelled = 1121;
constexpr DWORD kReadFailed = 1132;
constexpr DWORD kPieceBytes = 65536;

bool TargetIsFat32(const FatRebuild& r) { return r.target.fileSystem == 2; }
// A FAT12 target (fewer than 4,085 clusters): its entries are 12 bits, two
// in three bytes.
bool TargetIsFat12(const FatRebuild& r) { return !TargetIsFat32(r) && r.target.fatBits == 12; }

DWORD WriteFailure() {
  const DWORD e = platform::GetLastError();
  return e != 0 ? e : ERROR_WRITE_FAULT;
}

// The highest cluster number the target's first table can describe and its
// data area holds.
DWORD LastTargetCluster(const FatRebuild& r) {
  const TargetLayout& t = r.target;
  const ULONGLONG bits = TargetIsFat32(r) ? 32 : TargetIsFat12(r) ? 12 : 16;
  ULONGLONG last = std::min<ULONGLONG>(t.clusterCount + 1, static_cast<ULONGLONG>(t.fatBytes) * 8 / bits - 1);
  last = std::min<ULONGLONG>(last, TargetIsFat32(r) ? 0x0FFFFFF6 : TargetIsFat12(r) ? 0xFF6 : 0xFFF6);
  return static_cast<DWORD>(last);
}

// The clusters of one item: at most two runs, as the FAT32 root
// directory's own cluster may fall between them.
struct Runs {
  DWORD first[2] = {};
  DWORD count[2] = {};
  int used = 0;
  DWORD Start() const { return used > 0 ? first[0] : 0; }
};

// Hands out the next `clusters` clusters after the last one handed out.
// False, with nothing handed out, when they pass the target's end.
bool Allocate(FatRebuild& r, ULONGLONG clusters, Runs& runs) {
  runs = Runs{};
  if (clusters == 0) return true;
  const DWORD skip = TargetIsFat32(r) ? r.target.rootCluster : 0;
  ULONGLONG start = static_cast<ULONGLONG>(r.lastAllocated) + 1;
  if (start == skip) ++start;
  ULONGLONG end = start + clusters - 1;
  if (skip != 0 && start < skip && skip <= end) {
    ++end;
    runs.first[0] = static_cast<DWORD>(start);
    runs.count[0] = static_cast<DWORD>(skip - start);
    runs.first[1] = skip + 1;
    runs.count[1] = static_cast<DWORD>(end - skip);
    runs.used = 2;
  } else {
    runs.first[0] = static_cast<DWORD>(start);
    runs.count[0] = static_cast<DWORD>(clusters);
    runs.used = 1;
  }
  if (end > LastTargetCluster(r)) return false;
  r.lastAllocated = static_cast<DWORD>(end);
  return true;
}

bool AllocateOne(FatRebuild& r, DWORD& cluster) {
  Runs runs;
  if (!Allocate(r, 1, runs)) return false;
  cluster = runs.first[0];
  return true;
}

ULONGLONG ClusterOffset(const FatRebuild& r, DWORD cluster) {
  return r.target.dataStart + (static_cast<ULONGLONG>(cluster) - 2) * r.target.clusterSize;
}

// Entries [first, first + count) of a FAT12 target's first table, entry k
// of them set to value(k): the bytes they share with their neighbours are
// read first, so that those keep their values.
DWORD WriteFat12Entries(FatRebuild& r, DWORD first, DWORD count, const std::function<DWORD(DWORD)>& value) {
  if (count == 0) return 0;
  const ULONGLONG from = static_cast<ULONGLONG>(first) * 3 / 2;
  const ULONGLONG to = (static_cast<ULONGLONG>(first) + count - 1) * 3 / 2 + 2;
  std::vector<BYTE> bytes(static_cast<std::size_t>(to - from));
  if (!ReadTarget(*r.volume, r.target.fatStart + from, bytes.data(), static_cast<DWORD>(bytes.size())))
    return WriteFailure();
  for (DWORD k = 0; k < count; ++k) {
    const DWORD cluster = first + k;
    const DWORD v = value(k) & 0xFFF;
    BYTE* at = bytes.data() + (static_cast<ULONGLONG>(cluster) * 3 / 2 - from);
    if (cluster & 1) {
      at[0] = static_cast<BYTE>((at[0] & 0x0F) | (v << 4 & 0xF0));
      at[1] = static_cast<BYTE>(v >> 4);
    } else {
      at[0] = static_cast<BYTE>(v);
      at[1] = static_cast<BYTE>((at[1] & 0xF0) | (v >> 8));
    }
  }
  return WriteTarget(*r.volume, r.target.fatStart + from, bytes.data(), static_cast<DWORD>(bytes.size()))
             ? 0
             : WriteFailure();
}

// Table entries [first, first + count) of the target's first table, each
// pointing at the next and the last at `last`.
DWORD WriteChainRun(FatRebuild& r, DWORD first, DWORD count, DWORD last) {
  if (TargetIsFat12(r))
    return WriteFat12Entries(r, first, count, [&](DWORD k) { return k + 1 == count ? last : first + k + 1; });
  const bool wide = TargetIsFat32(r);
  const DWORD width = wide ? 4 : 2;
  BYTE piece[512];
  const DWORD perPiece = sizeof piece / width;
  for (DWORD done = 0; done < count;) {
    const DWORD n = std::min(perPiece, count - done);
    for (DWORD k = 0; k < n; ++k) {
      const DWORD cluster = first + done + k;
      const DWORD value = done + k + 1 == count ? last : cluster + 1;
      if (wide) Put32(piece + 4 * k, value); else Put16(piece + 2 * k, static_cast<WORD>(value));
    }
    const ULONGLONG at = r.target.fatStart + static_cast<ULONGLONG>(first + done) * width;
    if (!WriteTarget(*r.volume, at, piece, n * width)) return WriteFailure();
    done += n;
  }
  return 0;
}

DWORD EndMark(const FatRebuild& r) { return TargetIsFat32(r) ? 0x0FFFFFFF : TargetIsFat12(r) ? 0xFFF : 0xFFFF; }

DWORD WriteChain(FatRebuild& r, const Runs& runs) {
  for (int i = 0; i < runs.used; ++i) {
    const DWORD last = i + 1 < runs.used ? runs.first[i + 1] : EndMark(r);
    if (DWORD e = WriteChainRun(r, runs.first[i], runs.count[i], last)) return e;
  }
  return 0;
}

DWORD WriteEntry(FatRebuild& r, DWORD cluster, DWORD value) {
  if (TargetIsFat12(r)) return WriteFat12Entries(r, cluster, 1, [value](DWORD) { return value; });
  BYTE raw[4];
  const bool wide = TargetIsFat32(r);
  if (wide) Put32(raw, value); else Put16(raw, static_cast<WORD>(value));
  const ULONGLONG at = r.target.fatStart + static_cast<ULONGLONG>(cluster) * (wide ? 4 : 2);
  return WriteTarget(*r.volume, at, raw, wide ? 4 : 2) ? 0 : WriteFailure();
}

// ---------------------------------------------------------------------------
// One file's data: its pieces from the segments, decoded, into its clusters.

struct FileCopy {
  FatRebuild* r = nullptr;
  // The source: stored bytes left in the pieces seen, and whether the
  // piece being read is the last.
  ULONGLONG remaining = 0;
  DWORD lastPiece = 1;
  DWORD recordNumber = 0;
  DWORD spanResult = 0;   // a spanning step that failed: the data ends
  DWORD result = 0;       // a failure that ends the file at once
  // The target: the file's clusters and the bytes put into them.
  Runs runs;
  ULONGLONG size = 0;
  ULONGLONG written = 0;
  ULONGLONG itemPercent = 0;
  // When set, the decoded bytes go here instead of into clusters.
  const std::function<DWORD(const BYTE*, DWORD)>* sink = nullptr;
};

// The record table entry of the open segment, in the 60-byte form.
struct FileRecord {
  BYTE segment = 0;
  BYTE continues = 0;
  BYTE flags = 0;
  ULONGLONG stored = 0;
  ULONGLONG final = 0;
  ULONGLONG offset = 0;
};

DWORD ReadFileRecord(FatRebuild& r, DWORD number, FileRecord& out) {
  FatRebuildImage& image = r.image;
  const DWORD size = image.shortRecords ? 32 : 60;
  if (number == 0 || number > image.records) return kReadFailed;
  BYTE raw[60] = {};
  const ULONGLONG at = image.recordTableAt + static_cast<ULONGLONG>(number - 1) * size;
  DWORD got = 0;
  if (SeekFile64(image.segment, static_cast<LONGLONG>(at), FILE_BEGIN) < 0 ||
      !platform::ReadFile(image.segment, raw, size, &got)) {
    r.doc->JobLog().WriteLine(u"Read file error!", platform::GetLastError());
    return kReadFailed;
  }
  r.readPosition = at + got;
  if (got != size || Le32(raw) != number) return kReadFailed;
  if (image.shortRecords) {
    out.segment = raw[8];
    out.continues = raw[9];
    out.stored = Le32(raw + 20);
    out.final = Le32(raw + 24);
    out.offset = Le32(raw + 28);
  } else {
    out.segment = raw[16];
    out.continues = raw[17];
    out.flags = raw[18];
    out.stored = Le64(raw + 36);
    out.final = Le64(raw + 44);
    out.offset = Le64(raw + 52);
  }
  return 0;
}

// The set's next segment, found by its tail in the folder of the one being
// read (the user is asked for it when it is not there), made the open one.
DWORD OpenFollowingSegment(FatRebuild& r) {
  CFerrow32Doc& doc = *r.doc;
  FatRebuildImage& image = r.image;
  if (image.segmentNumber >= kMaxSegments) return 8106;
  const DWORD number = image.segmentNumber + 1u;
  // The name the whole-disk backup gives the segment, for the question.
  CString base = FileNameOf(image.segmentPath);
  if (base.ReverseFind(u'.') > 0) base = base.Left(base.ReverseFind(u'.'));
  const int underscore = base.ReverseFind(u'_');
  if (underscore > 0 && base.Mid(underscore).Left(3).Compare(u"_00") == 0) base = base.Left(underscore);
  CString name;
  name.Format(u"%s_00%u.QPF", base.GetString(), number);
  CString message;
  message.Format(LoadImgcoreString(162).GetString(), name.GetString());
  CString path = FolderOf(image.segmentPath) + name;
  if (LocateSegmentFile(path, image.setName, number, message) != 1) return kCancelled;
  image.segment.Close();
  image.segment = OpenSetFileForReading(path);
  if (!image.segment.IsValid()) {
    doc.JobLog().WriteLine(u"Open file error!", platform::GetLastError());
    return 1130;
  }
  SegmentTail tail;
  const DWORD read = ReadRebuildTail(image.segment, tail);
  if (read == kReadFailed) doc.JobLog().WriteLine(u"Read file error!", platform::GetLastError());
  if (read != 0) return read == kReadFailed ? read : 8106;
  if (tail.trailer.segmentNumber != number || tail.nameBytes != image.setName) return 8106;
  image.segmentPath = path;
  UseRebuildSegment(image, tail);
  return 0;
}

// The spanning step: the next segment, positioned at the next piece of the
// record being copied.
DWORD NextSegment(FatRebuild& r, FileCopy& c) {
  FatRebuildImage& image = r.image;
  if (DWORD e = OpenFollowingSegment(r)) return e;
  const DWORD number = image.segmentNumber;
  FileRecord record;
  if (DWORD e = ReadFileRecord(r, c.recordNumber, record)) return e;
  if (record.segment != number || record.offset > image.dataEnd || record.stored > image.dataEnd - record.offset ||
      SeekFile64(image.segment, static_cast<LONGLONG>(record.offset), FILE_BEGIN) < 0) {
    return kReadFailed;
  }
  r.readPosition = record.offset;
  c.remaining += record.stored;
  c.lastPiece = record.final != 0 ? 1 : 0;
  return 0;
}

// The decoders' input: the piece being read, then the next segment's piece
// of the same record while the record goes on.
unsigned ReadFileBytes(char* buffer, unsigned* size, void* context) {
  auto& c = *static_cast<FileCopy*>(context);
  FatRebuild& r = *c.r;
  CFerrow32Doc& doc = *r.doc;
  if (c.result != 0 || c.spanResult != 0) return 0;
  while (c.remaining == 0 && c.lastPiece == 0) {
    const DWORD step = NextSegment(r, c);
    if (step != 0) {
      if (step == kCancelled) c.result = step; else c.spanResult = step;
      return 0;
    }
  }
  const DWORD count = static_cast<DWORD>(std::min<ULONGLONG>(*size, c.remaining));
  if (count == 0) return 0;
  DWORD got = 0;
  if (!platform::ReadFile(r.image.segment, buffer, count, &got)) {
    doc.JobLog().WriteLine(u"Read file error!", platform::GetLastError());
    doc.m_ioFailed = 1;
    c.result = kReadFailed;
    return 0;
  }
  r.readPosition += got;
  c.remaining -= got;
  // A segment that ends inside the piece its record gives is damaged.
  if (got < count) {
    c.result = kReadFailed;
    return 0;
  }
  return got;
}

// Bytes of the file at its place in its clusters; what lies past its size
// is not written.
DWORD PutFileBytes(FileCopy& c, const BYTE* bytes, ULONGLONG count) {
  FatRebuild& r = *c.r;
  const DWORD cs = r.target.clusterSize;
  count = std::min(count, c.size - c.written);
  while (count > 0) {
    // The run and cluster that hold file offset c.written.
    ULONGLONG cluster = c.written / cs;
    int run = 0;
    while (run + 1 < c.runs.used && cluster >= c.runs.count[run]) cluster -= c.runs.count[run++];
    const ULONGLONG runLeft = (c.runs.count[run] - cluster) * cs - c.written % cs;
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>({count, runLeft, kPieceBytes}));
    const ULONGLONG at = ClusterOffset(r, static_cast<DWORD>(c.runs.first[run] + cluster)) + c.written % cs;
    if (!WriteTarget(*r.volume, at, bytes, n)) return WriteFailure();
    c.written += n;
    bytes += n;
    count -= n;
    r.doc->m_restoredBytes += n;
    SendFilePercent(&r.doc->m_progressReport, c.size, c.written, r.image.totalBytes, r.doc->m_restoredBytes,
                    &c.itemPercent, &r.jobPercent);
  }
  return 0;
}

DWORD TakeFileBytes(FileCopy& c, const BYTE* bytes, ULONGLONG count) {
  return c.sink != nullptr ? (*c.sink)(bytes, static_cast<DWORD>(count)) : PutFileBytes(c, bytes, count);
}

void WriteFileBytes(char* buffer, unsigned* size, void* context) {
  auto& c = *static_cast<FileCopy*>(context);
  if (c.result != 0) return;
  c.result = TakeFileBytes(c, reinterpret_cast<const BYTE*>(buffer), *size);
}

// The record's pieces from the open segment on, decoded into the copy's
// clusters or its sink.
DWORD DecodeRecordData(FatRebuild& r, FileCopy& c, const FileRecord& record) {
  CFerrow32Doc& doc = *r.doc;
  FatRebuildImage& image = r.image;
  const bool compressed = image.perRecordCompression && !image.shortRecords ? (record.flags & 0x0F) != 0
                                                                            : image.compression != 1;
  if (SeekFile64(image.segment, static_cast<LONGLONG>(record.offset), FILE_BEGIN) < 0) {
    doc.JobLog().WriteLine(u"Read file error!", platform::GetLastError());
    return kReadFailed;
  }
  r.readPosition = record.offset;
  if (r.work.size() < std::max<std::size_t>(dcl::kExplodeWorkSize, kPieceBytes)) {
    r.work.assign(std::max<std::size_t>(dcl::kExplodeWorkSize, kPieceBytes), 0);
  }
  if (compressed) {
    const unsigned exploded = dcl::explode(ReadFileBytes, WriteFileBytes, reinterpret_cast<char*>(r.work.data()), &c);
    // Imploded data that does not decode to its end is a read failure.
    if (exploded != dcl::kOk && c.result == 0 && c.spanResult == 0) {
      doc.JobLog().WriteLine(u"Read file error!", ERROR_INVALID_DATA);
      c.result = kReadFailed;
    }
  } else {
    for (;;) {
      unsigned n = static_cast<unsigned>(r.work.size());
      const unsigned got = ReadFileBytes(reinterpret_cast<char*>(r.work.data()), &n, &c);
      if (got == 0) break;
      if ((c.result = TakeFileBytes(c, r.work.data(), got)) != 0) break;
    }
  }
  return c.result;
}

// The record that starts a stream's data. A segment's table ends with the
// stream that was cut there, so a later stream's record lies in a later
// segment's table: when the streams in between are not read (a restore
// leaves some out), the reader moves on to the segment whose table holds
// the record and reads the record there.
DWORD ReadFirstRecord(FatRebuild& r, DWORD number, FileRecord& out) {
  while (number > r.image.records && !r.image.lastSegment) {
    if (DWORD e = OpenFollowingSegment(r)) return e;
  }
  return ReadFileRecord(r, number, out);
}

// A copy from the first piece of a record's data, once the piece is known
// to lie inside the open segment.
DWORD StartRecordCopy(FatRebuild& r, DWORD recordNumber, const FileRecord& record, FileCopy& c) {
  const FatRebuildImage& image = r.image;
  if (record.segment != image.segmentNumber || record.offset > image.dataEnd ||
      record.stored > image.dataEnd - record.offset) {
    return kReadFailed;
  }
  c.r = &r;
  c.recordNumber = recordNumber;
  c.remaining = record.stored;
  c.lastPiece = record.continues == 1 ? 0 : 1;
  return 0;
}

DWORD CopyFileData(FatRebuild& r, DWORD recordNumber, DWORD fileSize, DWORD* firstCluster) {
  *firstCluster = 0;
  FileRecord record;
  if (DWORD e = ReadFirstRecord(r, recordNumber, record)) return e;
  if (fileSize == 0) return 0;
  FileCopy c;
  if (DWORD e = StartRecordCopy(r, recordNumber, record, c)) return e;
  c.size = fileSize;
  const DWORD cs = r.target.clusterSize;
  if (!Allocate(r, (c.size + cs - 1) / cs, c.runs)) return kNoRoom;
  *firstCluster = c.runs.Start();
  DecodeRecordData(r, c, record);
  if (c.result != 0) return c.result;
  // A file whose stream ended short keeps zeros, never the target's old
  // bytes, in the rest of its clusters.
  if (c.written < c.size) {
    std::fill(r.work.begin(), r.work.end(), 0);
    while (c.written < c.size) {
      if (DWORD e = PutFileBytes(c, r.work.data(), std::min<ULONGLONG>(r.work.size(), c.size - c.written))) return e;
    }
  }
  if (DWORD e = WriteChain(r, c.runs)) return e;
  return c.spanResult;
}

// ---------------------------------------------------------------------------
// The directory walk.

// The 8.3 name part cut at its first blank, bytes widened as the ANSI code
// page's first half maps them.
CString NamePart(const BYTE* bytes, int length) {
  CString text;
  for (int i = 0; i < length && bytes[i] != ' '; ++i) text.AppendChar(static_cast<char16_t>(bytes[i]));
  return text;
}

void SetFirstCluster(BYTE* entry, DWORD cluster, bool wide) {
  Put16(entry + 26, static_cast<WORD>(cluster));
  Put16(entry + 20, wide ? static_cast<WORD>(cluster >> 16) : 0);
}

class Walk {
 public:
  Walk(FatRebuild& r, bool imageWide, bool targetWide)
      : m_r(r), m_imageWide(imageWide), m_targetWide(targetWide) {}

  DWORD Root() {
    const TargetLayout& t = m_r.target;
    if (t.clusterSize < 512 || m_r.image.clusterSize < 512) return kDamagedTree;
    // The first two entries, and for a FAT32 target the root directory's
    // own cluster, which no allocation hands out.
    if (DWORD e = WriteEntry(m_r, 0, m_targetWide ? 0x0FFFFFF8 : 0xFFF8)) return e;
    if (DWORD e = WriteEntry(m_r, 1, m_targetWide ? 0x0FFFFFFF : 0xFFFF)) return e;
    if (m_targetWide && (t.rootCluster < 2 || t.rootCluster > LastTargetCluster(m_r))) return kDamagedTree;
    return Directory(CString(), 0, m_targetWide ? t.rootCluster : 0, 0, 0);
  }

 private:
  // The image's directory stream: the FAT16 root area, then its clusters
  // from cluster 2 on.
  ULONGLONG ImageBase() const { return m_imageWide ? 0 : m_r.image.rootBytes; }
  ULONGLONG ImageClusters() const {
    const ULONGLONG bytes = m_r.image.directories.size();
    return bytes > ImageBase() ? (bytes - ImageBase()) / m_r.image.clusterSize : 0;
  }
  bool InImage(DWORD cluster) const { return cluster >= 2 && cluster - 2 < ImageClusters(); }
  ULONGLONG ImageOffset(DWORD cluster) const {
    return ImageBase() + (static_cast<ULONGLONG>(cluster) - 2) * m_r.image.clusterSize;
  }
  // The next cluster of an image directory's chain; 0 at its end, or
  // false for a chain the stream does not hold.
  bool NextImageCluster(DWORD cluster, DWORD& next) const {
    const std::vector<BYTE>& table = m_r.image.table;
    const ULONGLONG width = m_imageWide ? 4 : 2;
    const ULONGLONG at = static_cast<ULONGLONG>(cluster) * width;
    if (at + width > table.size()) return false;
    DWORD value = m_imageWide ? Le32(table.data() + at) & 0x0FFFFFFF : Le16(table.data() + at);
    const bool end = m_imageWide ? value >= 0x0FFFFFF7 || value == 0 : value >= 0xFFF7 || value == 0;
    next = end ? 0 : value;
    return end || InImage(value);
  }

  // One directory: `imageFirst` 0 for the root; `newFirst` its first
  // target cluster (0 for a FAT16 root area).
  DWORD Directory(const CString& path, DWORD imageFirst, DWORD newFirst, DWORD parentNew, int depth) {
    CFerrow32Doc& doc = *m_r.doc;
    const TargetLayout& t = m_r.target;
    if (depth > kFatRebuildMaxDepth) return kDamagedTree;
    const bool root = imageFirst == 0;
    const bool fixedTarget = root && !m_targetWide;
    const bool fixedImage = root && !m_imageWide;
    DWORD source = root ? (m_imageWide ? 2 : 0) : imageFirst;
    if (!fixedImage && !InImage(source)) return kDamagedTree;
    m_ancestors.push_back(root ? (m_imageWide ? 2 : 0) : imageFirst);
    struct Pop {
      std::vector<DWORD>& v;
      ~Pop() { v.pop_back(); }
    } pop{m_ancestors};

    const DWORD capacity = fixedTarget ? t.rootBytes / kEntryBytes : t.clusterSize / kEntryBytes;
    std::vector<BYTE> buffer(static_cast<std::size_t>(capacity) * kEntryBytes, 0);
    DWORD current = newFirst;  // the target cluster being filled
    DWORD written = 0;
    auto flush = [&]() -> DWORD {
      const ULONGLONG at = fixedTarget ? t.rootOffset : ClusterOffset(m_r, current);
      return WriteTarget(*m_r.volume, at, buffer.data(), static_cast<DWORD>(buffer.size())) ? 0 : WriteFailure();
    };
    auto put = [&](const BYTE* entry) -> DWORD {
      if (written == capacity) {
        // The fixed root area holds no more entries; a directory in
        // clusters goes on in the next free one.
        DWORD next = 0;
        if (fixedTarget || !AllocateOne(m_r, next)) return kNoRoom;
        if (DWORD e = flush()) return e;
        if (DWORD e = WriteEntry(m_r, current, next)) return e;
        std::fill(buffer.begin(), buffer.end(), 0);
        current = next;
        written = 0;
      }
      std::memcpy(buffer.data() + static_cast<std::size_t>(written) * kEntryBytes, entry, kEntryBytes);
      ++written;
      return 0;
    };

    if (doc.IsCancelled()) return kCancelled;
    const DWORD perImageCluster = m_r.image.clusterSize / kEntryBytes;
    const DWORD rootEntries = m_r.image.rootBytes / kEntryBytes;
    DWORD read = 0;
    ULONGLONG steps = 0;
    std::unordered_set<DWORD> visited{source};
    for (;;) {
      if (doc.IsCancelled()) return kCancelled;
      if (fixedImage ? read == rootEntries : read == perImageCluster) {
        if (fixedImage) break;
        DWORD next = 0;
        if (!NextImageCluster(source, next)) return kDamagedTree;
        if (next == 0) break;
        // A chain longer than the stream's clusters, or one that comes
        // back to a cluster, loops.
        if (++steps > ImageClusters() || !visited.insert(next).second) return kDamagedTree;
        source = next;
        read = 0;
      }
      const ULONGLONG at = (fixedImage ? 0 : ImageOffset(source)) + static_cast<ULONGLONG>(read) * kEntryBytes;
      if (at + kEntryBytes > m_r.image.directories.size()) return kDamagedTree;
      BYTE entry[kEntryBytes];
      std::memcpy(entry, m_r.image.directories.data() + at, kEntryBytes);
      ++read;
      if (entry[0] == 0) break;
      if (entry[0] == 0xE5) continue;
      const BYTE attribute = entry[11];
      if ((attribute & 0x08) != 0) {
        // Long-name entries and the volume label stay as they are.
        if (DWORD e = put(entry)) return e;
      } else if ((attribute & 0x10) != 0) {
        if (std::memcmp(entry, ".          ", 11) == 0) {
          SetFirstCluster(entry, current == 0 ? 0 : newFirst, m_targetWide);
          if (DWORD e = put(entry)) return e;
          continue;
        }
        if (std::memcmp(entry, "..         ", 11) == 0) {
          SetFirstCluster(entry, parentNew, m_targetWide);
          if (DWORD e = put(entry)) return e;
          continue;
        }
        const DWORD old = (m_imageWide ? static_cast<DWORD>(Le16(entry + 20)) << 16 : 0) | Le16(entry + 26);
        if (!InImage(old) || std::find(m_ancestors.begin(), m_ancestors.end(), old) != m_ancestors.end()) {
          return kDamagedTree;
        }
        DWORD childNew = 0;
        if (!AllocateOne(m_r, childNew)) return kNoRoom;
        SetFirstCluster(entry, childNew, m_targetWide);
        if (DWORD e = put(entry)) return e;
        CString child = path;
        child += u"\\";
        child += NamePart(entry, 8);
        // The child's ".." names the root as cluster 0.
        const DWORD self = root ? 0 : newFirst;
        if (DWORD e = Directory(child, old, childNew, self, depth + 1)) return e;
      } else {
        const DWORD record = static_cast<DWORD>(Le16(entry + 20)) << 16 | Le16(entry + 26);
        const DWORD size = Le32(entry + 28);
        ++m_r.files;
        CString name = path;
        name += u"\\";
        name += NamePart(entry, 8);
        name += u".";
        name += NamePart(entry + 8, 3);
        SendFileNumberAndName(&doc.m_progressReport, m_r.files, name);
        DWORD first = 0;
        const DWORD copied = m_targetWide ? RestoreFat32FileData(m_r, record, size, &first)
                                          : RestoreFat16FileData(m_r, record, size, &first);
        if (copied != 0) return copied;
        SetFirstCluster(entry, first, m_targetWide);
        if (DWORD e = put(entry)) return e;
        SendPercent(&doc.m_progressReport, 0, doc.m_restoredBytes, m_r.image.totalBytes);
      }
    }
    if (DWORD e = flush()) return e;
    return fixedTarget ? 0 : WriteEntry(m_r, current, EndMark(m_r));
  }

  FatRebuild& m_r;
  bool m_imageWide;
  bool m_targetWide;
  std::vector<DWORD> m_ancestors;  // image first clusters of the directories being walked
};

}  // namespace

DWORD ReadRebuildTail(platform::FileHandle& file, SegmentTail& tail) {
  if (DWORD r = ReadSegmentTail(file, tail, TailDepth::Header)) return r;
  const ULONGLONG trailerAt = tail.fileSize - sizeof(ImageSegmentTrailer);
  ULONGLONG at = tail.headerOffset + sizeof(ImageSegmentHeader) + tail.header.nameBytes;
  if (tail.trailer.password == 1) at += tail.header.passwordBytes;
  if (tail.trailer.segmentList != 0) at += tail.header.listBytes;
  if (at > trailerAt || trailerAt - at < sizeof(ImageInfoRecord)) return 8106;
  tail.infoOffset = at;
  DWORD got = 0;
  if (SeekFile64(file, static_cast<LONGLONG>(at), FILE_BEGIN) < 0 ||
      !platform::ReadFile(file, &tail.info, sizeof tail.info, &got) || got != sizeof tail.info) {
    return kReadFailed;
  }
  if (std::memcmp(tail.info.tag, "DIMG", 4) != 0) return 8106;
  at += sizeof(ImageInfoRecord);
  const ULONGLONG area = static_cast<ULONGLONG>(tail.info.bootSectorBytes) + tail.info.diskRecordBytes;
  if (area > trailerAt - at) return 8106;
  const DWORD record = std::min<DWORD>(tail.info.diskRecordBytes, kDiskBootRecordBytes);
  if (record != 0) {
    tail.diskRecord.assign(record, 0);
    if (!platform::ReadFile(file, tail.diskRecord.data(), record, &got) || got != record) return kReadFailed;
  }
  at += area;
  tail.tailDataStart = at;
  const ULONGLONG lengths[] = {tail.info.blockTableBytes, tail.info.bitmapBytes, tail.info.rankIndexBytes};
  ULONGLONG* places[] = {&tail.blockTableOffset, &tail.bitmapOffset, &tail.rankIndexOffset};
  for (std::size_t i = 0; i < 3; ++i) {
    *places[i] = at;
    if (lengths[i] > trailerAt - at) return 8106;
    at += lengths[i];
  }
  if (tail.info.blockTableBytes % tail.BlockRecordBytes() != 0) return 8106;
  return 0;
}

void UseRebuildSegment(FatRebuildImage& image, const SegmentTail& tail) {
  image.shortRecords = tail.offsets32;
  image.recordTableAt = tail.blockTableOffset;
  image.records = tail.BlockCount();
  image.dataEnd = tail.headerOffset;
  image.segmentNumber = static_cast<BYTE>(tail.trailer.segmentNumber);
  image.lastSegment = tail.trailer.last == 1;
}

bool RebuildPairSupported(DWORD imageCode, DWORD targetCode) {
  if (imageCode == 4) imageCode = 3;
  if (targetCode == 4) targetCode = 3;
  return (imageCode == 1 && (targetCode == 1 || targetCode == 2)) || (imageCode == 2 && targetCode == 2) ||
         (imageCode == 3 && targetCode == 3);
}

DWORD RestoreFat16FileData(FatRebuild& rebuild, DWORD recordNumber, DWORD fileSize, DWORD* firstCluster) {
  return CopyFileData(rebuild, recordNumber, fileSize, firstCluster);
}

DWORD RestoreFat32FileData(FatRebuild& rebuild, DWORD recordNumber, DWORD fileSize, DWORD* firstCluster) {
  return CopyFileData(rebuild, recordNumber, fileSize, firstCluster);
}

DWORD ReadStreamRecordData(FatRebuild& r, DWORD recordNumber, const std::function<DWORD(const BYTE*, DWORD)>& sink) {
  FileRecord record;
  if (DWORD e = ReadFirstRecord(r, recordNumber, record)) return e;
  if (record.stored == 0 && record.continues != 1) return 0;
  FileCopy c;
  if (DWORD e = StartRecordCopy(r, recordNumber, record, c)) return e;
  c.sink = &sink;
  if (DWORD e = DecodeRecordData(r, c, record)) return e;
  return c.spanResult;
}

DWORD RebuildFat16Volume(FatRebuild& rebuild) { return Walk(rebuild, false, false).Root(); }

DWORD RebuildFat32Volume(FatRebuild& rebuild) { return Walk(rebuild, true, true).Root(); }

DWORD RebuildFat16OntoFat32Volume(FatRebuild& rebuild) { return Walk(rebuild, false, true).Root(); }

}  // namespace imgcore
