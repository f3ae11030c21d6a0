/*
 * Rebuilds an NTFS volume on a target: walks saved MFT records in number order, gives their
 * non-resident attributes new clusters, copies the data there and rewrites the run lists. Both
 * image entry points first have LayOutNtfsTarget choose the cluster size and the places of $MFT
 * and its mirror, then hand RebuildNtfsVolume an attribute source that hides where the bytes come
 * from. PlaceNtfsAttribute decides the clusters through cursors in the shared job: dataCursor for
 * file data, lastAllocated for metadata behind the mirror. Placed clusters are marked in an
 * in-memory bitmap. FinishNtfsVolume must run last, since the mirror and that bitmap are complete
 * only after the walk.
 */
#include "imgcore/disk/NtfsRebuild.h"

#include "imgcore/EngineSupport.h"
#include "imgcore/ImageReport.h"
#include "imgcore/VolumeImageRestore.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/FatRebuild.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <cstring>

namespace imgcore {

namespace {

constexpr DWORD kSector = 512;
// The largest piece read from an image stream at once, and the size of the job's transfer buffer:
// 256 KiB.
constexpr DWORD kPiece = 262144;
// Results of the functions below. Zero is success, which is why callers can pass a failure on with
// "if (DWORD r = ...) return r".
constexpr DWORD kDamagedRecord = 10;
constexpr DWORD kNoRoom = 1101;
constexpr DWORD kNoMemory = 1102;
constexpr DWORD kNotNtfs = 1123;
constexpr DWORD kCancelled = 1121;
constexpr DWORD kWriteFailed = 1133;
// As a last VCN this is -1: the attribute starts at VCN 0 and has no clusters.
constexpr ULONGLONG kNone = ~0ull;

// NTFS attribute type codes, the first four bytes of an attribute header.
constexpr DWORD kAttrList = 0x20;
constexpr DWORD kAttrFileName = 0x30;
constexpr DWORD kAttrVolumeInformation = 0x70;
constexpr DWORD kAttrData = 0x80;
constexpr DWORD kAttrBitmap = 0xB0;

// Stores little-endian byte by byte, so p needs no alignment.
void Put64(BYTE* p, ULONGLONG v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
// Works for a unit that is no power of two as well; v + unit - 1 must not overflow. RoundUp(13, 8)
// is 20 / 8 * 8 = 16.
ULONGLONG RoundUp(ULONGLONG v, ULONGLONG unit) { return (v + unit - 1) / unit * unit; }

// Bytes a signed mapping-pair offset needs.
DWORD SignedFieldSize(LONGLONG v) {
  // RunFieldSize leaves the top bit clear, so a positive offset is not read back as a negative
  // one.
  if (v >= 0) return RunFieldSize(static_cast<ULONGLONG>(v));
  for (DWORD n = 1; n < 8; ++n) {
    // n bytes of two's complement reach down to -2^(8n-1): -128 takes one byte, -129 takes two.
    if (v >= -(1ll << (8 * n - 1))) return n;
  }
  return 8;
}

// The sector behind the last counted one, where NTFS keeps its boot
// sector's copy: inside the window, though past the counted size.
bool WriteBackupSector(CVolumeAccess& v, ULONGLONG totalSectors, const BYTE* sector) {
  // The count does not include the copy, so the count itself is the copy's sector number: with
  // 2047 sectors it lies at byte 2047 * 512.
  const ULONGLONG at = totalSectors * kSector;
  if (at + kSector <= v.m_sizeLimit) return WriteTarget(v, at, sector, kSector);
  if (v.Window().length < at + kSector) return false;
  // The limit is raised for this single write and put back whether or not it succeeds, so that
  // later writes stay inside the counted size.
  const ULONGLONG limit = v.m_sizeLimit;
  v.m_sizeLimit = at + kSector;
  const bool ok = WriteTarget(v, at, sector, kSector);
  v.m_sizeLimit = limit;
  return ok;
}

// One mapping pair: a length and an offset from the previous run's cluster
// (none: a sparse run).
struct Pair {
  ULONGLONG length;
  // Counted from the start of the previous allocated run, not its end. The first run counts from
  // 0, so its delta is its cluster number. Sparse runs do not move this base.
  LONGLONG delta;
  bool sparse;
};

// Writes `pairs` as the run list of the attribute at `at`, growing the
// attribute (and the record's bytes in use) when the list needs more room.
DWORD WritePairs(NtfsRebuildJob& job, BYTE* record, DWORD at, const std::vector<Pair>& pairs) {
  // The list is built apart first, because its size decides whether the attribute must grow before
  // anything in the record is overwritten.
  std::vector<BYTE> list;
  for (const Pair& p : pairs) {
    const DWORD lengthBytes = std::max<DWORD>(1, RunFieldSize(p.length));
    const DWORD offsetBytes = p.sparse ? 0 : std::max<DWORD>(1, SignedFieldSize(p.delta));
    // The header byte holds the offset's size in the high half and the length's size in the low
    // half. A run of 300 clusters at delta 1000 becomes 22 2C 01 E8 03; a sparse run has 0 in the
    // high half and no offset bytes.
    list.push_back(static_cast<BYTE>(offsetBytes << 4 | lengthBytes));
    for (DWORD i = 0; i < lengthBytes; ++i) list.push_back(static_cast<BYTE>(p.length >> (8 * i)));
    for (DWORD i = 0; i < offsetBytes; ++i)
      list.push_back(static_cast<BYTE>(static_cast<ULONGLONG>(p.delta) >> (8 * i)));
  }
  // A zero header byte ends the list.
  list.push_back(0);
  BYTE* a = record + at;
  const DWORD length = Le32(a + 4);
  const DWORD listAt = Le16(a + 32);
  // The bytes from the list's start to the end of the attribute, including padding behind the old
  // list.
  const DWORD room = length - listAt;
  if (list.size() > room) {
    // Growth goes in steps of 8 so the attributes behind keep their alignment: a list of 11 bytes
    // in a room of 8 grows the attribute by 8, not 3.
    const DWORD grow = static_cast<DWORD>(RoundUp(list.size() - room, 8));
    const DWORD inUse = Le32(record + 24);
    // The smaller of the size the record states and the real record size, since the tail is moved
    // inside a buffer of that real size.
    const DWORD allocated = std::min<DWORD>(Le32(record + 28), job.stream.mftRecordSize);
    if (inUse > allocated || grow > allocated - inUse) return kNoMemory;  // the list outgrows its record
    const DWORD tail = at + length;
    // Moves the attributes behind this one, end marker included. This attribute stays where it is,
    // so a caller's pointer to it remains valid, but offsets of later attributes do not.
    std::memmove(record + tail + grow, record + tail, inUse - tail);
    std::memset(record + tail, 0, grow);
    Put32(record + 24, inUse + grow);
    Put32(a + 4, length + grow);
  }
  // Read again after a possible growth. The whole field is cleared first, so that a shorter new
  // list leaves no bytes of the old one behind it; the attribute itself is not shrunk.
  const DWORD now = Le32(a + 4) - listAt;
  std::memset(a + listAt, 0, now);
  std::memcpy(a + listAt, list.data(), list.size());
  return 0;
}

// The attribute's runs from its starting VCN up to its last VCN; false
// when the list is damaged or an allocated run leaves the imaged volume.
bool SourceRuns(const NtfsRebuildJob& job, const BYTE* a, std::vector<NtfsRun>& runs) {
  // Runs are handed out whole: one that starts at or before the last VCN is taken in full, even if
  // it reaches past it.
  runs.clear();
  const DWORD length = Le32(a + 4);
  const DWORD listAt = Le16(a + 32);
  if (listAt >= length) return false;
  const ULONGLONG first = Le64(a + 16), last = Le64(a + 24);
  std::vector<NtfsRun> all;
  if (!DecodeNtfsRunList(a + listAt, length - listAt, first, all)) return false;
  for (const NtfsRun& run : all) {
    if (run.vcn > last) break;
    // An LCN of -1 marks a hole, which has no place in the image to check.
    if (run.lcn == -1) {
      runs.push_back(run);  // sparse
      continue;
    }
    // The start is checked before the length, so the subtraction cannot wrap and no sum can
    // overflow.
    if (run.lcn < 0 || static_cast<ULONGLONG>(run.lcn) >= job.imageClusterCount ||
        run.length > job.imageClusterCount - static_cast<ULONGLONG>(run.lcn)) {
      return false;
    }
    runs.push_back(run);
  }
  return true;
}

// Compares with what is left instead of adding, so a huge count cannot overflow. A count of 0 fits
// even at the very end.
bool Fits(const NtfsRebuildJob& job, ULONGLONG cluster, ULONGLONG count) {
  return cluster <= job.clusterCount && count <= job.clusterCount - cluster;
}

void Progress(NtfsRebuildJob& job) {
  if (job.stream.report != nullptr) SendPercent(job.stream.report, 0, job.restoredBytes, job.totalBytes);
}

// Copies the data through the source into consecutive target runs.
DWORD CopyInto(NtfsRebuildJob& job, INtfsAttributeSource& source, const std::vector<NtfsRun>& runs, ULONGLONG bytes,
               CVolumeAccess& target, std::initializer_list<std::pair<ULONGLONG, ULONGLONG>> to) {
  // The writer joins the target runs into one stretch, so the source feeds its pieces in order
  // without knowing where one run ends and the next begins.
  CNtfsTargetWriter out(target, job.clusterSize);
  for (const auto& [cluster, count] : to) out.AddRun(cluster, count);
  // The sources use this buffer for their pieces and rely on its having at least kPiece bytes.
  if (job.transfer.size() < kPiece) job.transfer.assign(kPiece, 0);
  return source.Feed(job, runs, bytes, out);
}

}  // namespace

// An attribute list entry keeps the first VCN of the extent it describes at byte 8.
ULONGLONG NtfsListEntry::StartVcn() const { return Le64(raw + 8); }

// Continues where the last call stopped: m_run and m_done keep the run and the bytes already
// written in it. With runs of 2 and 3 clusters of 4096 bytes, a write of 10000 puts 8192 bytes in
// the first and 1808 in the second. Returns false when the runs are used up or the target refuses;
// earlier bytes of the call may then already be written.
bool CNtfsTargetWriter::Write(const BYTE* bytes, DWORD count) {
  while (count > 0) {
    if (m_run >= m_runs.size()) return false;
    const Run& run = m_runs[m_run];
    const ULONGLONG runBytes = run.count * m_clusterSize;
    // Moves on only when there are more bytes to write, so filling the last run exactly is no
    // failure. A run of no clusters is passed over here too.
    if (m_done == runBytes) {
      ++m_run;
      m_done = 0;
      continue;
    }
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(count, runBytes - m_done));
    if (!WriteTarget(m_volume, run.cluster * m_clusterSize + m_done, bytes, n)) return false;
    m_done += n;
    bytes += n;
    count -= n;
  }
  return true;
}

// The fewest bytes that hold the value with the top bit clear, as run list fields are signed: 127
// takes one byte, 128 takes two. Zero gives 0, so WritePairs raises the size to 1 where a field
// must be present.
DWORD RunFieldSize(ULONGLONG value) {
  if (value == 0) return 0;
  for (DWORD n = 1; n < 8; ++n) {
    if (value < (1ull << (8 * n - 1))) return n;
  }
  return 8;
}

// The reverse of the fixups applied on reading: the last two bytes of every sector go into the
// update sequence array and the sequence number takes their place. It must follow the last change
// to the record, since attributes may cover those bytes. Records of other sizes are left as they
// are.
void ProtectNtfsRecord(BYTE* record, DWORD recordSize) {
  if (recordSize != 1024 && recordSize != 2048 && recordSize != 4096) return;
  const DWORD sectors = recordSize / kSector;
  const DWORD usa = Le16(record + 4);
  // The array, one word for the number and one for each sector, must lie in the first sector. For
  // 1024 bytes with the array at 48 it ends at 48 + 2 * 3 = 54.
  if (usa + 2 * (sectors + 1) > kSector) return;
  const WORD sequence = Le16(record + usa);
  for (DWORD i = 0; i < sectors; ++i) {
    BYTE* end = record + (i + 1) * kSector - 2;
    // The real bytes are saved before the sequence number replaces them.
    std::memcpy(record + usa + 2 * (i + 1), end, 2);
    Put16(end, sequence);
  }
}

// Maps the VCN range with runs of equal length, each runOffset clusters from the start of the one
// before. VCNs 0 to 9 with length 5 and offset 100 give runs at clusters 100 and 200. Most calls
// pass the full count and get a single run. An offset of 0 stands for a hole, and a length of 0
// writes an empty list.
DWORD WriteUniformRuns(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG startVcn,
                       ULONGLONG lastVcn, ULONGLONG runLength, ULONGLONG runOffset) {
  std::vector<Pair> pairs;
  if (runLength > 0) {
    for (ULONGLONG vcn = startVcn; vcn <= lastVcn; vcn += runLength) {
      pairs.push_back({runLength, static_cast<LONGLONG>(runOffset), runOffset == 0});
      // Leaves before the step could carry vcn past the last VCN, or wrap it near the top of its
      // range.
      if (lastVcn - vcn < runLength) break;
    }
  }
  return WritePairs(job, record, attributeOffset, pairs);
}

DWORD WriteTwoRunMapping(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG firstCluster,
                         ULONGLONG totalClusters, ULONGLONG firstRunLength) {
  // The second run starts at lastAllocated, stored as the distance from the first run's start:
  // first cluster 1000, lastAllocated 5000, 50 clusters with 20 in the first run give {20, +1000}
  // and {30, +4000}. Call it before lastAllocated moves.
  const std::vector<Pair> pairs = {
      {firstRunLength, static_cast<LONGLONG>(firstCluster), false},
      {totalClusters - firstRunLength, static_cast<LONGLONG>(job.lastAllocated - firstCluster), false}};
  return WritePairs(job, record, attributeOffset, pairs);
}

// Packs the allocated runs one behind the other from newFirstCluster and keeps the lengths and the
// holes between them. Runs of 4 clusters at 900, a hole of 12 and 6 at 300, moved to 5000, get the
// deltas +5000, none and +4, so the data lies at 5000 and 5004.
DWORD RebaseRunList(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG startVcn,
                    ULONGLONG lastVcn, ULONGLONG newFirstCluster) {
  const BYTE* a = record + attributeOffset;
  const DWORD length = Le32(a + 4), listAt = Le16(a + 32);
  std::vector<NtfsRun> runs;
  if (listAt >= length || !DecodeNtfsRunList(a + listAt, length - listAt, startVcn, runs)) return kDamagedRecord;
  std::vector<Pair> pairs;
  bool first = true;
  ULONGLONG previousLength = 0;
  for (const NtfsRun& run : runs) {
    if (run.vcn > lastVcn) break;
    if (run.lcn == -1) {
      pairs.push_back({run.length, 0, true});
      continue;
    }
    // The distance from one run's start to the next is the length of the earlier one, as the new
    // runs touch.
    pairs.push_back({run.length, first ? static_cast<LONGLONG>(newFirstCluster) : static_cast<LONGLONG>(previousLength),
                     false});
    first = false;
    previousLength = run.length;
  }
  return WritePairs(job, record, attributeOffset, pairs);
}

// Fills job.list with the $DATA entries of the record's attribute list. Returns 1 when there is a
// list, 0 when there is none and -1 when it cannot be read. The record must have its fixups
// applied already.
int CollectAttributeList(NtfsRebuildJob& job, const BYTE* record, INtfsAttributeSource& source) {
  job.list.clear();
  job.listCursor = 0;
  job.listPresent = false;
  std::vector<DWORD> attributes;
  if (!ListNtfsAttributes(record, job.stream.mftRecordSize, attributes)) return -1;
  for (const DWORD at : attributes) {
    const BYTE* a = record + at;
    if (Le32(a) != kAttrList) continue;
    std::vector<BYTE> value;
    // A resident list is taken from the record itself; a non-resident one comes from the source,
    // with its real size at byte 48.
    if (a[8] == 0) {
      value.assign(a + Le16(a + 20), a + Le16(a + 20) + Le32(a + 16));
    } else if (source.ListContent(job, a, Le64(a + 48), value) != 0) {
      return -1;
    }
    for (std::size_t e = 0; e < value.size();) {
      // An entry's fixed part is 26 bytes; a shorter rest is taken as padding and ends the list.
      if (value.size() - e < 26) break;
      const DWORD type = Le32(value.data() + e);
      const WORD entryLength = Le16(value.data() + e + 4);
      // A zero length would never move on: the list is damaged.
      if (entryLength < 26 || entryLength > value.size() - e) return -1;
      if (type == kAttrData) {
        NtfsListEntry entry;
        std::memcpy(entry.raw, value.data() + e, 26);
        job.list.push_back(entry);
      }
      e += entryLength;
    }
    job.listPresent = true;
    return 1;
  }
  return 0;
}

// Compares with the entry at the cursor alone, so extension records are matched in list order.
// Only the low 32 bits of the record number are compared.
BOOL CurrentListEntryIs(const NtfsRebuildJob& job, ULONGLONG recordNumber) {
  if (!job.listPresent || job.listCursor >= job.list.size()) return FALSE;
  const NtfsListEntry& e = job.list[job.listCursor];
  if (e.Type() == 0) return FALSE;
  return e.RecordLow() == static_cast<DWORD>(recordNumber) ? TRUE : FALSE;
}

BYTE TestFileBit(ULONGLONG bit, CMemoryFile& file) {
  // Bit 0 counts as set without a look at the file, and a bit past the end counts as clear. Bit 13
  // is bit 5 of byte 1.
  if (bit == 0) return 1;
  BYTE b = 0;
  file.Seek(static_cast<LONGLONG>(bit / 8), 0);
  if (file.Read(&b, 1) != 1) return 0;
  return (b >> (bit % 8)) & 1;
}

// Sets bits one at a time by reading, changing and writing back a byte. Past the end the read
// leaves b at 0 and the write grows the file.
void SetFileBits(CMemoryFile& file, ULONGLONG first, DWORD count) {
  for (ULONGLONG bit = first; bit < first + count; ++bit) {
    BYTE b = 0;
    file.Seek(static_cast<LONGLONG>(bit / 8), 0);
    file.Read(&b, 1);
    b = static_cast<BYTE>(b | (1u << (bit % 8)));
    // The read moved the position on, so it is set back to the same byte.
    file.Seek(static_cast<LONGLONG>(bit / 8), 0);
    file.Write(&b, 1);
  }
}

// Splits the range into single bits up to a byte boundary, whole bytes, and the bits left over.
// First 5 with count 20 sets bits 5 to 7, then bytes 1 and 2, then bit 24.
void SetFileBitRange(CMemoryFile& file, ULONGLONG first, ULONGLONG count) {
  const ULONGLONG end = first + count;
  // The limit at end covers a range that stops inside its first byte: first 1 with count 3 gives
  // 4, not 8.
  const ULONGLONG head = std::min(end, RoundUp(first, 8));
  if (head > first) SetFileBits(file, first, static_cast<DWORD>(head - first));
  ULONGLONG bit = head;
  if (end - bit >= 8) {
    // Whole bytes go out in blocks of at most 64 KiB, which keeps the buffer small for a range of
    // any size.
    const std::vector<BYTE> full(static_cast<std::size_t>(std::min<ULONGLONG>((end - bit) / 8, 65536)), 0xFF);
    while (end - bit >= 8) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>((end - bit) / 8, full.size()));
      file.Seek(static_cast<LONGLONG>(bit / 8), 0);
      file.Write(full.data(), n);
      bit += 8ull * n;
    }
  }
  if (end > bit) SetFileBits(file, bit, static_cast<DWORD>(end - bit));
}

// Chooses the target clusters of one non-resident attribute, rewrites its header and run list in
// the record buffer and marks the clusters in the bitmap. Branches for particular records come
// first, and what they do not take falls through to the general copy. The caller writes the record
// itself afterwards. A result other than 0 ends the rebuild, so a half-done placement is not
// undone.
DWORD PlaceNtfsAttribute(NtfsRebuildJob& job, BYTE* record, DWORD attributeOffset, ULONGLONG recordNumber,
                         INtfsAttributeSource& source, CMemoryFile& bitmap, CVolumeAccess& target) {
  BYTE* a = record + attributeOffset;
  job.itemDone = 0;
  const ULONGLONG startVcn = Le64(a + 16), lastVcn = Le64(a + 24);
  if (lastVcn == kNone) return 0;  // no clusters
  const DWORD cs = job.clusterSize;
  const DWORD type = Le32(a);
  const bool unnamed = a[9] == 0;
  const ULONGLONG allocatedSize = Le64(a + 40);
  auto oneRun = [&](ULONGLONG cluster, ULONGLONG count) {
    return WriteUniformRuns(job, record, attributeOffset, startVcn, Le64(a + 24), count, cluster);
  };

  if (recordNumber == 0) {
    // Record 0 holds the start of its attributes; later extents of $MFT are in extension records,
    // handled further down.
    if (startVcn != 0) return kDamagedRecord;
    const ULONGLONG count = lastVcn + 1;
    ULONGLONG cluster = 0;
    if (type == kAttrData && unnamed) {
      // The whole $MFT lies from its cluster on, in front of the mirror.
      const ULONGLONG whole = allocatedSize / cs;
      // Count is the extent mapped by record 0, whole the allocated size of all of $MFT. They
      // differ when $MFT continues in extension records, and room is needed for the whole.
      if (count > whole || job.mftCluster + whole > job.mftMirrorCluster) return kNoRoom;
      cluster = job.mftCluster;
      job.mftClusters = whole;
      // File data starts behind the room left for $MFT to grow (see
      // mftZone): on a target about the source's size the data needs the
      // clusters in front of the mirror.
      job.dataCursor = job.mftCluster + whole + job.mftZone;
      // Steps over record 0's own entry, so the cursor names the first extension record when the
      // walk reaches it.
      if (job.listPresent && job.listCursor + 1 < job.list.size()) ++job.listCursor;
    } else if (type == kAttrBitmap && unnamed) {
      // A small MFT bitmap fits between byte 8192 and $MFT at byte 16384: with clusters of 4096 up
      // to two of them go to cluster 2, and $MFT starts at 4. With clusters of 16384 the division
      // gives 0 and the bitmap goes behind the mirror.
      if (count <= 8192 / cs) {
        cluster = 8192 / cs;
      } else {
        cluster = job.lastAllocated;
        job.lastAllocated += count;
      }
      // FinishNtfsVolume writes the saved MFT bitmap here; at this point the place is only
      // reserved.
      job.mftBitmapCluster = cluster;
    } else if (type == kAttrList) {
      // Its content is copied as the source holds it (its clusters, or the
      // end of a saved MFT): the list names where $MFT's extents lie.
      const ULONGLONG realSize = Le64(a + 48);
      // A list is held whole in memory: more than 16 MiB is a damaged one.
      if (count > ((16ull << 20) + cs - 1) / cs || realSize > count * cs) return kDamagedRecord;
      cluster = job.lastAllocated;
      if (!Fits(job, cluster, count)) return kNoRoom;
      std::vector<BYTE> content;
      if (DWORD r = source.ListContent(job, a, realSize, content)) return r;
      // Padded with zeros to whole clusters, so nothing the target held before stays behind the
      // list's end.
      content.resize(static_cast<std::size_t>(count * cs), 0);
      CNtfsTargetWriter out(target, cs);
      out.AddRun(cluster, count);
      if (!out.Write(content.data(), static_cast<DWORD>(content.size()))) return kWriteFailed;
      job.lastAllocated += count;
    } else {
      return kDamagedRecord;
    }
    if (!Fits(job, cluster, count)) return kNoRoom;
    if (DWORD r = oneRun(cluster, count)) return r;
    SetFileBitRange(bitmap, cluster, count);
    // The whole of $MFT counts as restored here, as its records are not fed through a source,
    // which would count them.
    job.restoredBytes += allocatedSize;
    return 0;
  }

  if (recordNumber == 6 && type == kAttrData && unnamed) {
    const ULONGLONG cluster = job.lastAllocated;
    // The bitmap describes the target, so its allocated, real and initialized sizes follow the
    // target's cluster count and not the image's.
    Put64(a + 40, job.newBitmapAllocated);
    Put64(a + 48, job.newBitmapBytes);
    Put64(a + 56, job.newBitmapBytes);
    const ULONGLONG count = job.newBitmapAllocated / cs;
    Put64(a + 24, count - 1);
    if (!Fits(job, cluster, count)) return kNoRoom;
    if (DWORD r = WriteUniformRuns(job, record, attributeOffset, 0, count - 1, count, cluster)) return r;
    // The content waits for FinishNtfsVolume, because later attributes are still setting bits in
    // it.
    job.bitmapCluster = cluster;
    job.lastAllocated += count;
    SetFileBitRange(bitmap, cluster, count);
    job.restoredBytes += job.newBitmapAllocated;
    return 0;
  }

  if (recordNumber == 8 && type == kAttrData && !unnamed) {
    // $Bad: one hole over the whole target.
    Put64(a + 16, 0);
    // Start, last VCN and allocated size span the target while the real and initialized sizes are
    // 0. The offset of 0 passed below makes the run a hole, so no cluster is taken or marked.
    Put64(a + 24, job.clusterCount - 1);
    Put64(a + 40, job.clusterCount * cs);
    Put64(a + 48, 0);
    Put64(a + 56, 0);
    return WriteUniformRuns(job, record, attributeOffset, 0, job.clusterCount - 1, job.clusterCount, 0);
  }

  if (recordNumber == 2 && type == kAttrData && unnamed) {
    // $LogFile starts empty.
    Put64(a + 16, 0);
    Put64(a + 24, kNone);
    // Clears the allocated, real and initialized sizes, to agree with a last VCN that says there
    // are no clusters.
    std::memset(a + 40, 0, 24);
    return WritePairs(job, record, attributeOffset, {});
  }

  // An extension record of $MFT: its extent lies at its VCN's place in the
  // $MFT area, whatever order the list gives.
  const NtfsListEntry* extent = nullptr;
  // Both the record and the starting VCN must match, as the list may name several extents.
  for (const NtfsListEntry& e : job.list) {
    if (e.RecordLow() == static_cast<DWORD>(recordNumber) && e.StartVcn() == startVcn) extent = &e;
  }
  if (type == kAttrData && unnamed && extent != nullptr) {
    if (lastVcn < startVcn) return kDamagedRecord;
    const ULONGLONG count = lastVcn - startVcn + 1;
    const ULONGLONG cluster = extent->cluster;
    // The extent must lie inside the area reserved with record 0, which the walk has placed by
    // now. Nothing is copied here: RebuildNtfsVolume writes the records to this area one by one.
    if (startVcn > job.mftClusters || count > job.mftClusters - startVcn) return kDamagedRecord;
    if (DWORD r = oneRun(cluster, count)) return r;
    SetFileBitRange(bitmap, cluster, count);
    return 0;
  }

  std::vector<NtfsRun> runs;
  if (!SourceRuns(job, a, runs)) return kDamagedRecord;
  ULONGLONG allocated = 0;
  for (const NtfsRun& run : runs) {
    if (run.lcn != -1) allocated += run.length;
  }
  // The runs that hold data. A source is given these without the holes, as the target runs have no
  // gaps for them.
  std::vector<NtfsRun> held;
  for (const NtfsRun& run : runs) {
    if (run.lcn != -1) held.push_back(run);
  }
  // Whole clusters are copied, including what lies behind the end of the file in its last cluster.
  const ULONGLONG bytes = allocated * cs;

  if (recordNumber < 16) {
    if (recordNumber == 1 && type == kAttrData && unnamed) {
      // The mirror's clusters were kept for it before the walk.
      const ULONGLONG count = allocatedSize / cs;
      // The mirror must stay inside the clusters set aside before the walk, since lastAllocated
      // already points behind them. Its content is copied at the end by FinishNtfsVolume.
      if (!Fits(job, job.mftMirrorCluster, count) || job.mftMirrorCluster + count > job.lastAllocated) return kNoRoom;
      if (DWORD r = oneRun(job.mftMirrorCluster, count)) return r;
      SetFileBitRange(bitmap, job.mftMirrorCluster, count);
      job.restoredBytes += count * cs;
      return 0;
    }
    if (recordNumber == 7 && type == kAttrData && unnamed) {
      const ULONGLONG count = allocatedSize / cs;
      // $Boot stays at cluster 0 and keeps its own run list: WriteUniformRuns would take an offset
      // of 0 for a hole. It must end in front of $MFT.
      if (!Fits(job, 0, count) || count > job.mftCluster) return kNoRoom;
      SetFileBitRange(bitmap, 0, count);
      job.restoredBytes += count * cs;
      return 0;
    }
    // Other system files go behind the mirror, out of the region where file data starts.
    const ULONGLONG cluster = job.lastAllocated;
    if (!Fits(job, cluster, allocated)) return kNoRoom;
    if (DWORD r = CopyInto(job, source, held, bytes, target, {{cluster, allocated}})) return r;
    job.lastAllocated += allocated;
    if (DWORD r = oneRun(cluster, allocated)) return r;
    SetFileBitRange(bitmap, cluster, allocated);
    return 0;
  }

  // File data. The page and hibernation files and data never written
  // (initialized size 0) get their clusters but no copy.
  const DWORD flags = Le16(a + 12);
  const bool special = recordNumber == job.stream.pagefileRecord || recordNumber == job.stream.hiberfilRecord ||
                       (Le64(a + 56) == 0 && Le64(a + 48) != 0);
  auto placeholder = [&](ULONGLONG cluster) -> DWORD {
    if (!Fits(job, cluster, allocated)) return kNoRoom;
    // These bytes will not be copied, so they leave the total; otherwise the percentage would stop
    // short of the end.
    job.totalBytes = job.totalBytes > bytes ? job.totalBytes - bytes : 0;
    if (DWORD r = flags != 0 ? RebaseRunList(job, record, attributeOffset, startVcn, lastVcn, cluster)
                             : oneRun(cluster, allocated)) {
      return r;
    }
    SetFileBitRange(bitmap, cluster, allocated);
    return 0;
  };
  // While firstDataRegion is set, file data fills the gap between $MFT and the mirror. This
  // attribute would run into the mirror.
  if (job.firstDataRegion != 0 && job.dataCursor + allocated > job.mftMirrorCluster) {
    if (special) {
      // A placeholder is not split. It goes behind the mirror in one piece, and the rest of the
      // gap stays open for later files.
      const ULONGLONG cluster = job.lastAllocated;
      if (DWORD r = placeholder(cluster)) return r;
      job.lastAllocated += allocated;
      return 0;
    }
    // The whole gap is taken, to the cluster: a target of the image's own
    // size has no room for what a coarser split would leave unused.
    const ULONGLONG first = job.mftMirrorCluster > job.dataCursor ? job.mftMirrorCluster - job.dataCursor : 0;
    // Data with flags keeps its own pattern of runs, which the two-run mapping cannot express. The
    // gap is closed and the attribute goes behind the mirror as a whole.
    if (flags != 0 || first == 0) {
      job.firstDataRegion = 0;
      job.dataCursor = job.lastAllocated;
    } else {
      // With the cursor at 900, the mirror at 1000 and 250 clusters to place, 100 go to 900 and
      // 150 to lastAllocated.
      const ULONGLONG second = allocated - first;
      if (!Fits(job, job.lastAllocated, second)) return kNoRoom;
      if (DWORD r = WriteTwoRunMapping(job, record, attributeOffset, job.dataCursor, allocated, first)) return r;
      if (DWORD r = CopyInto(job, source, held, bytes, target, {{job.dataCursor, first}, {job.lastAllocated, second}}))
        return r;
      SetFileBitRange(bitmap, job.dataCursor, first);
      SetFileBitRange(bitmap, job.lastAllocated, second);
      // From here on file data continues behind everything placed so far, and the gap is not used
      // again.
      job.dataCursor = job.lastAllocated + second;
      job.firstDataRegion = 0;
      return 0;
    }
  }
  const ULONGLONG cluster = job.dataCursor;
  if (!Fits(job, cluster, allocated) ||
      (job.firstDataRegion != 0 && cluster + allocated > job.mftMirrorCluster)) {
    return kNoRoom;
  }
  if (special) {
    if (DWORD r = placeholder(cluster)) return r;
    job.dataCursor += allocated;
    return 0;
  }
  // Compressed, sparse or encrypted data keeps its runs and holes; plain data becomes one run.
  if (flags != 0) {
    if (DWORD r = RebaseRunList(job, record, attributeOffset, startVcn, lastVcn, cluster)) return r;
  } else if (DWORD r = oneRun(cluster, allocated)) {
    return r;
  }
  if (DWORD r = CopyInto(job, source, held, bytes, target, {{cluster, allocated}})) return r;
  // The cursor moves on only after the copy has succeeded.
  job.dataCursor += allocated;
  SetFileBitRange(bitmap, cluster, allocated);
  return 0;
}

namespace {

// The first four records at the mirror, the two bitmaps at their
// clusters, and the boot sector with the new layout.
DWORD FinishNtfsVolume(NtfsRebuildJob& job, const NtfsSavedMft& mft, CMemoryFile& bitmap, CVolumeAccess& target) {
  // Needs the finished walk: the mirror is read back from the new $MFT on the target, and the
  // bitmap must contain every placed cluster.
  const DWORD cs = job.clusterSize;
  // Four records, cut to the space between the mirror's first cluster and lastAllocated.
  const DWORD mirrorBytes = static_cast<DWORD>(std::min<ULONGLONG>(4ull * mft.recordSize,
                                                                   (job.lastAllocated - job.mftMirrorCluster) * cs));
  std::vector<BYTE> buffer(mirrorBytes);
  if (!ReadTarget(target, job.mftCluster * cs, buffer.data(), mirrorBytes) ||
      !WriteTarget(target, job.mftMirrorCluster * cs, buffer.data(), mirrorBytes)) {
    return kWriteFailed;
  }
  if (job.mftBitmapCluster != 0 && mft.bitmap != nullptr) {
    std::vector<BYTE> bits(static_cast<std::size_t>(mft.bitmap->GetCapacity()));
    mft.bitmap->SeekToBegin();
    mft.bitmap->Read(bits.data(), static_cast<DWORD>(bits.size()));
    if (!WriteTarget(target, job.mftBitmapCluster * cs, bits.data(), static_cast<DWORD>(bits.size())))
      return kWriteFailed;
  }
  if (job.bitmapCluster != 0) {
    const std::vector<BYTE>& bits = bitmap.Bytes();
    // Only as many bytes as $Bitmap has clusters for, so the write stays inside its run.
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(bits.size(), job.newBitmapAllocated));
    if (!WriteTarget(target, job.bitmapCluster * cs, bits.data(), n)) return kWriteFailed;
  }
  BYTE boot[kSector];
  if (!ReadTarget(target, 0, boot, kSector)) return kWriteFailed;
  if (boot[510] == 0x55 && boot[511] == 0xAA) {
    // Sectors per cluster: 4096 / 512 = 8. The cluster numbers of $MFT and its mirror follow at
    // bytes 48 and 56.
    boot[13] = static_cast<BYTE>(cs / kSector);
    Put64(boot + 48, job.mftCluster);
    Put64(boot + 56, job.mftMirrorCluster);
    // The records and index blocks keep the image's sizes.
    if (job.stream.geometry.clustersPerRecord != 0) boot[64] = static_cast<BYTE>(job.stream.geometry.clustersPerRecord);
    if (job.stream.geometry.clustersPerIndex != 0) boot[68] = static_cast<BYTE>(job.stream.geometry.clustersPerIndex);
    // The backup gets the same changed sector, so both copies name the same layout.
    if (!WriteTarget(target, 0, boot, kSector) || !WriteBackupSector(target, job.totalSectors, boot))
      return kWriteFailed;
  }
  return 0;
}

// Reads one record by its number into a buffer of the record size; false when it does not lie
// wholly inside the saved records. Record 5 of 1024 bytes needs 6144 bytes of them. The fixups are
// still in place.
bool ReadSavedRecord(const NtfsSavedMft& mft, ULONGLONG number, std::vector<BYTE>& record) {
  record.assign(mft.recordSize, 0);
  const ULONGLONG at = number * mft.recordSize;
  if (mft.records == nullptr || at + mft.recordSize > mft.records->GetCapacity()) return false;
  mft.records->Seek(at, 0);
  return mft.records->Read(record.data(), mft.recordSize) == mft.recordSize;
}

// The MFT bitmap has one bit for each record, so the test for a used cluster serves here with a
// record number.
bool InUse(const NtfsSavedMft& mft, ULONGLONG number) { return IsClusterUsed(number, mft.bitmap) != 0; }

// The mirror's clusters, from record 1's $DATA (four records when it
// cannot be read).
ULONGLONG MirrorClusters(const NtfsRebuildJob& job, const NtfsSavedMft& mft) {
  std::vector<BYTE> record;
  std::vector<DWORD> attributes;
  // Four records of 1024 bytes take one cluster of 4096 or eight of 512.
  const ULONGLONG fallback = std::max<ULONGLONG>(1, RoundUp(4ull * mft.recordSize, job.clusterSize) / job.clusterSize);
  if (!ReadSavedRecord(mft, 1, record) || std::memcmp(record.data(), "FILE", 4) != 0 ||
      !ApplyNtfsFixups(job.stream, record.data()) ||
      !ListNtfsAttributes(record.data(), mft.recordSize, attributes)) {
    return fallback;
  }
  for (const DWORD at : attributes) {
    const BYTE* a = record.data() + at;
    if (Le32(a) == kAttrData && a[8] != 0 && a[9] == 0) {
      const ULONGLONG clusters = Le64(a + 40) / job.clusterSize;
      // A count of 0 or above 64 is not believed, and the four-record size is used instead.
      if (clusters > 0 && clusters <= 64) return clusters;
    }
  }
  return fallback;
}

// The clusters the walk will place, counted from the saved records: every
// allocated run of a non-resident attribute, the target's own bitmap for
// the image's, nothing for $LogFile (it starts empty) and $BadClus (a hole),
// and the clusters in front of $MFT, which hold no data. A count that errs
// errs high, so that the zone behind $MFT only ever takes spare clusters.
ULONGLONG PlacedClusters(NtfsRebuildJob& job, const NtfsSavedMft& mft) {
  const DWORD size = mft.recordSize;
  const ULONGLONG count = std::min<ULONGLONG>(mft.count, mft.records->GetCapacity() / size);
  // Starts with the clusters in front of $MFT and those of the target's own bitmap, which stands
  // in for the image's skipped below.
  ULONGLONG placed = job.mftCluster + job.newBitmapAllocated / job.clusterSize;
  std::vector<BYTE> record;
  std::vector<DWORD> attributes;
  std::vector<NtfsRun> runs;
  for (ULONGLONG number = 0; number < count; ++number) {
    // Skips what the walk will skip as well, so both passes count the same records. The fixups
    // change only this function's copy.
    if (!InUse(mft, number) || !ReadSavedRecord(mft, number, record) || std::memcmp(record.data(), "FILE", 4) != 0 ||
        !ApplyNtfsFixups(job.stream, record.data()) || !ListNtfsAttributes(record.data(), size, attributes)) {
      continue;
    }
    for (const DWORD at : attributes) {
      const BYTE* a = record.data() + at;
      const DWORD type = Le32(a);
      if (a[8] == 0 || (number == 2 && type == kAttrData) || (number == 8 && type == kAttrData) ||
          (number == 6 && type == kAttrData && a[9] == 0)) {
        continue;
      }
      const DWORD length = Le32(a + 4), listAt = Le16(a + 32);
      runs.clear();
      if (listAt >= length || !DecodeNtfsRunList(a + listAt, length - listAt, Le64(a + 16), runs)) continue;
      for (const NtfsRun& run : runs) {
        if (run.lcn != -1) placed += run.length;
      }
    }
  }
  return placed;
}

}  // namespace

// LayOutNtfsTarget must have filled the job and the bitmap. Record 0 is read ahead because its
// attribute list tells which records hold further extents of $MFT, and the walk has to recognise
// them.
DWORD RebuildNtfsVolume(NtfsRebuildJob& job, const NtfsSavedMft& mft, INtfsAttributeSource& source,
                        CMemoryFile& bitmap, CVolumeAccess& target) {
  const DWORD size = mft.recordSize;
  job.stream.mftRecordSize = size;
  job.stream.pagefileRecord = job.stream.hiberfilRecord = 0;
  std::vector<BYTE> record;
  if (!ReadSavedRecord(mft, 0, record) || std::memcmp(record.data(), "FILE", 4) != 0 ||
      !ApplyNtfsFixups(job.stream, record.data())) {
    return kDamagedRecord;
  }
  if (CollectAttributeList(job, record.data(), source) < 0) return kDamagedRecord;
  // Every extent of $MFT lies at its VCN's place from the $MFT cluster on.
  for (NtfsListEntry& e : job.list) e.cluster = job.mftCluster + e.StartVcn();

  // The mirror's clusters are kept before anything else is placed at the
  // start of the metadata area.
  const ULONGLONG mirror = MirrorClusters(job, mft);
  if (!Fits(job, job.mftMirrorCluster, mirror)) return kNoRoom;
  // Metadata is placed from here on upwards; SetFileBitRange marks the mirror now, before the walk
  // reaches record 1.
  job.lastAllocated = job.mftMirrorCluster + mirror;
  SetFileBitRange(bitmap, job.mftMirrorCluster, mirror);
  job.firstDataRegion = 1;
  // Provisional: placing record 0's $DATA moves the cursor behind $MFT and its zone.
  job.dataCursor = job.mftCluster;
  const ULONGLONG placed = PlacedClusters(job, mft);
  // With 1000 clusters and 600 to be placed, 400 are spare and the zone gets at most 100. When the
  // count reaches the volume's size there is no spare and no zone.
  const ULONGLONG spare = job.clusterCount > placed ? job.clusterCount - placed : 0;
  // A quarter of the spare clusters at most: behind the mirror alone a
  // well-filled volume does not fit.
  job.mftZone = std::min<ULONGLONG>(job.mftZone, spare / 4);

  const DWORD cs = job.clusterSize;
  // The smaller of the records the bitmap covers and those actually saved.
  const ULONGLONG count = std::min<ULONGLONG>(mft.count, mft.records->GetCapacity() / size);
  std::vector<BYTE> zeros(size, 0);
  std::vector<DWORD> attributes;
  for (ULONGLONG number = 0; number < count; ++number) {
    if (job.stream.IsCancelled()) return kCancelled;
    // The checks stop at the first that fails, so attributes are listed only from a record whose
    // fixups were applied.
    bool walk = InUse(mft, number) && ReadSavedRecord(mft, number, record) &&
                std::memcmp(record.data(), "FILE", 4) == 0 && ApplyNtfsFixups(job.stream, record.data()) &&
                ListNtfsAttributes(record.data(), size, attributes);
    // Taken before the attributes are placed; the cursor moves on only when the record is done.
    const bool mftExtension = number != 0 && walk && CurrentListEntryIs(job, number);
    // The extents of $MFT travel in its saved copy, never as streams.
    const bool listed = number != 0 && std::any_of(job.list.begin(), job.list.end(), [&](const NtfsListEntry& e) {
      return e.RecordLow() == static_cast<DWORD>(number);
    });
    if (walk) {
      job.stream.currentPath = CString();
      for (std::size_t i = 0;; ++i) {
        // Run lists may have grown: the attributes are listed again.
        if (!ListNtfsAttributes(record.data(), size, attributes)) return kDamagedRecord;
        if (i >= attributes.size()) break;
        const DWORD at = attributes[i];
        BYTE* a = record.data() + at;
        const DWORD type = Le32(a);
        if (a[8] == 0) {
          BYTE* value = a + Le16(a + 20);
          const DWORD valueLength = Le32(a + 16);
          if (type == kAttrFileName) {
            ReadNtfsFileName(job.stream, number, record.data(), at + Le16(a + 20), valueLength);
            if (number == 6 && valueLength >= 56) {
              // The file name attribute repeats the file's allocated and real size, so $Bitmap's
              // must follow the new values too.
              Put64(value + 40, job.newBitmapAllocated);
              Put64(value + 48, job.newBitmapBytes);
            }
          } else if (type == kAttrVolumeInformation && number == 3 && valueLength >= 12) {
            value[10] = 1;  // checked at the next mount
          }
          continue;
        }
        ++job.itemCounter;
        if (job.stream.report != nullptr)
          SendFileNumberAndName(job.stream.report, job.itemCounter, job.stream.currentPath);
        // Called even for an attribute that PlaceNtfsAttribute then does not copy, such as
        // $LogFile: a source that numbers its streams would otherwise fall out of step.
        if (!listed) source.BeginAttribute(number, a);
        if (DWORD r = PlaceNtfsAttribute(job, record.data(), at, number, source, bitmap, target)) return r;
        ++job.stream.fileCount;
        Progress(job);
      }
      if (mftExtension) ++job.listCursor;
      // Comes after the last attribute, as run lists and sizes are edited with the sectors' real
      // end bytes in place.
      ProtectNtfsRecord(record.data(), size);
    }
    // A record that is not walked leaves an empty slot: nothing of the
    // target's former contents stays in the new $MFT.
    const ULONGLONG where = job.mftCluster * cs + number * size;
    // Record 0's $DATA set mftClusters in the first pass. A used record behind that area has no
    // place, while an unused one needs none.
    if (number * size >= job.mftClusters * cs) {
      if (walk) return kNoRoom;
      continue;
    }
    // With $MFT at cluster 4 and clusters of 4096, record 5 of 1024 bytes goes to byte 16384 +
    // 5120 = 21504.
    if (!WriteTarget(target, where, walk ? record.data() : zeros.data(), size)) return kWriteFailed;
  }
  return FinishNtfsVolume(job, mft, bitmap, target);
}

// Takes the sector count from the boot sector already on the target, but the cluster size from the
// image, because the copied data comes in whole clusters of that size. Sets the job's places and
// sizes and leaves the bitmap with just its padding bits set.
DWORD LayOutNtfsTarget(NtfsRebuildJob& job, CVolumeAccess& target, DWORD imageClusterSize, CMemoryFile& bitmap) {
  BYTE boot[kSector];
  if (!ReadTarget(target, 0, boot, kSector) || std::memcmp(boot + 3, "NTFS    ", 8) != 0 || boot[510] != 0x55 ||
      boot[511] != 0xAA) {
    return kNotNtfs;
  }
  // A power of two from 512 to 65536.
  if (imageClusterSize < kSector || (imageClusterSize & (imageClusterSize - 1)) != 0 || imageClusterSize > 65536)
    return kNotNtfs;
  job.totalSectors = Le64(boot + 40);
  job.clusterSize = imageClusterSize;
  // The clusters the volume's own count gives: the backup boot sector
  // behind them is no cluster to place data in.
  job.clusterCount = job.totalSectors / (imageClusterSize / kSector);
  if (job.totalSectors * kSector > target.Window().length) return kNoRoom;
  // $MFT starts at byte 16384, which is cluster 4 for clusters of 4096. Clusters larger than that
  // would give 0, where the boot sector lies, so the least is 1.
  job.mftCluster = std::max<ULONGLONG>(1, 16384 / imageClusterSize);
  // The mirror lies in the middle and divides the volume: file data in front of it first, metadata
  // behind it.
  job.mftMirrorCluster = job.clusterCount / 2;
  if (job.clusterCount < 64 || job.mftMirrorCluster <= job.mftCluster) return kNoRoom;
  job.lastAllocated = job.mftMirrorCluster;
  // One bit for each cluster: 100001 clusters take 12501 bytes, a real size of 12504 and, with
  // clusters of 4096, an allocated size of 16384.
  const ULONGLONG bytes = (job.clusterCount + 7) / 8;
  job.newBitmapBytes = static_cast<DWORD>(RoundUp(bytes, 8));
  job.newBitmapAllocated = static_cast<DWORD>(RoundUp(bytes, imageClusterSize));
  // Emptied first, so that growing it again fills it with zeros whatever it held.
  bitmap.SetLength(0);
  bitmap.SetLength(job.newBitmapAllocated);
  const ULONGLONG padEnd = RoundUp(job.clusterCount, 8);
  // Bits of the last byte that stand for no cluster are set, so they do not pass for free ones:
  // for 100001 clusters the bits 100001 to 100007.
  if (padEnd > job.clusterCount) SetFileBitRange(bitmap, job.clusterCount, padEnd - job.clusterCount);
  return 0;
}

namespace {

// Attribute data read at its place in the imaged volume.
class StreamReaderSource : public INtfsAttributeSource {
 public:
  // Keeps a reference, so the reader must outlive the source.
  explicit StreamReaderSource(CImageStreamReader& reader) : m_reader(reader) {}
  // Copies run by run from the image to the writer, passing over holes. Both sides count in the
  // same cluster size, so bytes can be copied as they lie.
  DWORD Feed(NtfsRebuildJob& job, const std::vector<NtfsRun>& runs, ULONGLONG bytes, CNtfsTargetWriter& out) override {
    const DWORD cs = job.clusterSize;
    ULONGLONG left = bytes;
    for (const NtfsRun& run : runs) {
      if (run.lcn < 0) continue;
      const ULONGLONG runBytes = run.length * cs;
      for (ULONGLONG taken = 0; taken < runBytes && left > 0;) {
        // Limited by the transfer buffer, the rest of the run and the rest of the attribute.
        const DWORD n = static_cast<DWORD>(std::min({static_cast<ULONGLONG>(kPiece), runBytes - taken, left}));
        m_reader.Seek(static_cast<ULONGLONG>(run.lcn) * cs + taken);
        DWORD got = 0;
        if (DWORD r = m_reader.Read(job.transfer.data(), n, &got)) {
          job.stream.Log(u"Read file error!", r);
          return 1132;
        }
        if (!out.Write(job.transfer.data(), n)) return kWriteFailed;
        taken += n;
        left -= n;
        job.restoredBytes += n;
        job.itemDone += n;
      }
    }
    return 0;
  }
  DWORD ListContent(NtfsRebuildJob& job, const BYTE* attribute, ULONGLONG realSize,
                    std::vector<BYTE>& out) override {
    std::vector<NtfsRun> runs;
    // Refuses more than 16 MiB before any memory is taken, and runs that leave the imaged volume.
    if (realSize > (16u << 20) || !SourceRuns(job, attribute, runs)) return kDamagedRecord;
    out.clear();
    for (const NtfsRun& run : runs) {
      if (run.lcn < 0 || out.size() >= realSize) continue;
      // The last run is cut to the real size, so the slack of its cluster does not become part of
      // the list.
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(run.length * job.clusterSize, realSize - out.size()));
      const std::size_t old = out.size();
      out.resize(old + n);
      m_reader.Seek(static_cast<ULONGLONG>(run.lcn) * job.clusterSize);
      DWORD got = 0;
      if (m_reader.Read(out.data() + old, n, &got) != 0) return 1132;
    }
    // Runs that hold less than the stated size mean a damaged list.
    return out.size() == realSize ? 0 : kDamagedRecord;
  }

 private:
  CImageStreamReader& m_reader;
};

}  // namespace

DWORD RebuildNtfsFromImageStream(NtfsRebuildJob& job, const CString& imagePath, CVolumeAccess& target) {
  CImageStreamReader reader(imagePath);
  if (DWORD r = reader.Result()) return r;
  const SegmentTail& tail = reader.Tail();
  if (tail.info.fileSystem != 3 && tail.info.fileSystem != 4) return kNotNtfs;
  CMemoryFile bitmap;
  // Comes before the records are used, as it settles the cluster size the walk counts in.
  if (DWORD r = LayOutNtfsTarget(job, target, reader.ClusterSize(), bitmap)) return r;
  // The bound SourceRuns checks the image's runs against; it may differ from the target's cluster
  // count.
  job.imageClusterCount = tail.info.totalBytes / reader.ClusterSize();
  job.stream.geometry.clustersPerRecord = tail.info.ntfsClustersPerRecord;
  job.stream.geometry.clustersPerIndex = tail.info.ntfsClustersPerIndex;
  // A total the caller has set is kept.
  if (job.totalBytes == 0) job.totalBytes = tail.info.usedBytes;
  job.transfer.assign(kPiece, 0);
  NtfsSavedMft mft;
  // The saved MFT is borrowed from the reader, which lives until the walk below has returned.
  mft.records = &reader.MftRecords();
  mft.bitmap = &reader.MftBitmap();
  mft.count = reader.MftRecordCount();
  mft.recordSize = reader.RecordSize();
  if (mft.recordSize != 1024 && mft.recordSize != 2048 && mft.recordSize != 4096) return kDamagedRecord;
  StreamReaderSource source(reader);
  return RebuildNtfsVolume(job, mft, source, bitmap, target);
}

namespace {

// Attribute data from the stream records of a partition image, numbered
// in the order the walk meets the attributes ($MFT, $Bitmap and $BadClus
// have none).
class SegmentSource : public INtfsAttributeSource {
 public:
  SegmentSource(const NtfsStreamRecords& records, const std::vector<BYTE>& mftArea)
      : m_records(records), m_mftArea(mftArea) {}
  void BeginAttribute(ULONGLONG recordNumber, const BYTE*) override {
    // Counted up before the attribute is placed, so the first stream has number 1 and Feed finds
    // the current one in m_stream.
    if (recordNumber != 0 && recordNumber != 6 && recordNumber != 8) ++m_stream;
  }
  // The runs are not needed: the stream's records hold the data in order, so only the byte count
  // matters.
  DWORD Feed(NtfsRebuildJob& job, const std::vector<NtfsRun>&, ULONGLONG bytes, CNtfsTargetWriter& out) override {
    ULONGLONG done = 0;
    const std::function<DWORD(const BYTE*, DWORD)> sink = [&](const BYTE* piece, DWORD n) -> DWORD {
      // What a stream holds beyond the attribute's clusters is dropped without an error.
      n = static_cast<DWORD>(std::min<ULONGLONG>(n, bytes - done));
      if (n == 0) return 0;
      if (!out.Write(piece, n)) return kWriteFailed;
      done += n;
      job.restoredBytes += n;
      job.itemDone += n;
      return 0;
    };
    if (DWORD r = m_records(m_stream, sink)) return r;
    // A stream that ends short leaves zeros, never the target's old bytes.
    std::fill(job.transfer.begin(), job.transfer.end(), 0);
    // This padding is not added to restoredBytes.
    while (done < bytes) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(job.transfer.size(), bytes - done));
      if (!out.Write(job.transfer.data(), n)) return kWriteFailed;
      done += n;
    }
    return 0;
  }
  // The saved MFT area of such an image ends with the list.
  DWORD ListContent(NtfsRebuildJob&, const BYTE*, ULONGLONG realSize, std::vector<BYTE>& out) override {
    if (realSize > m_mftArea.size()) return kDamagedRecord;
    // The list is the last realSize bytes of the area, directly up to its end.
    out.assign(m_mftArea.end() - static_cast<std::ptrdiff_t>(realSize), m_mftArea.end());
    return 0;
  }

 private:
  const NtfsStreamRecords& m_records;
  const std::vector<BYTE>& m_mftArea;
  DWORD m_stream = 0;
};

// False for empty input, a store that cannot be made or a short write.
bool StoreOf(const std::vector<BYTE>& bytes, CMappedFile& store) {
  if (bytes.empty() || !store.Create(bytes.size())) return false;
  return store.Write(bytes.data(), static_cast<DWORD>(bytes.size())) == bytes.size();
}

}  // namespace

DWORD RebuildNtfsFromSegments(NtfsRebuildJob& job, FatRebuild& image, const SegmentTail& first,
                              const std::vector<BYTE>& mftArea, const std::vector<BYTE>& mftBitmap,
                              CVolumeAccess& target) {
  // Hides the image behind a function from stream number to data. It refers to image, which
  // outlives the call below.
  const NtfsStreamRecords records = [&](DWORD number, const std::function<DWORD(const BYTE*, DWORD)>& sink) {
    return ReadStreamRecordData(image, number, sink);
  };
  return RebuildNtfsFromSavedMft(job, first, mftArea, mftBitmap, records, target);
}

DWORD RebuildNtfsFromSavedMft(NtfsRebuildJob& job, const SegmentTail& first, const std::vector<BYTE>& mftArea,
                              const std::vector<BYTE>& mftBitmap, const NtfsStreamRecords& streams,
                              CVolumeAccess& target) {
  const DWORD cs = first.ClusterSize();
  CMemoryFile bitmap;
  if (DWORD r = LayOutNtfsTarget(job, target, cs, bitmap)) return r;
  job.imageClusterCount = first.info.totalBytes / cs;
  job.stream.geometry.clustersPerRecord = first.info.ntfsClustersPerRecord;
  job.stream.geometry.clustersPerIndex = first.info.ntfsClustersPerIndex;
  job.transfer.assign(kPiece, 0);
  // The record size as record 0 gives it.
  const DWORD size = mftArea.size() >= 32 ? Le32(mftArea.data() + 28) : 0;
  // An area too short to hold the field gives 0 and is refused here as well.
  if (size != 1024 && size != 2048 && size != 4096) return kDamagedRecord;
  // NTFS states the record size in clusters or, when a record is smaller than a cluster, as a
  // negative power of two. Records of 1024 bytes are 2 with clusters of 512 and -10, stored as F6,
  // with clusters of 4096.
  if (job.stream.geometry.clustersPerRecord == 0)
    job.stream.geometry.clustersPerRecord = size >= cs ? size / cs : static_cast<BYTE>(-std::countr_zero(size));
  CMappedFile records, bits;
  // The saved MFT is read through mapped files, so both buffers are copied into such stores, which
  // live until the walk is done.
  if (!StoreOf(mftArea, records) || !StoreOf(mftBitmap, bits)) return kDamagedRecord;
  NtfsSavedMft mft;
  mft.records = &records;
  mft.bitmap = &bits;
  // The bitmap's bits set the upper limit; RebuildNtfsVolume cuts it to the records actually held.
  mft.count = static_cast<ULONGLONG>(mftBitmap.size()) * 8;
  mft.recordSize = size;
  SegmentSource source(streams, mftArea);
  return RebuildNtfsVolume(job, mft, source, bitmap, target);
}

// Copies the target's boot sector to the place its own sector count gives. Without the 55 AA
// signature nothing is written and the result is false.
bool CopyNtfsBootToBackup(CVolumeAccess& target) {
  BYTE boot[kSector];
  if (!ReadTarget(target, 0, boot, kSector) || boot[510] != 0x55 || boot[511] != 0xAA) return false;
  return WriteBackupSector(target, Le64(boot + 40), boot);
}

}  // namespace imgcore
