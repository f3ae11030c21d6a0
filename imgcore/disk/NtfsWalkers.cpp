/*
 * Walks the MFT of a live NTFS volume and turns non-resident attributes of records in use into
 * numbered streams of the image, or only into numbered entries when a listing is wanted.
 * ReadMftRecord comes first: it proves record 0, sets the record size that the record loaders
 * depend on, and copies the MFT's data and record bitmap into mapped files. WalkNtfs then loads
 * records from that copy, lists their attributes and passes non-resident ones to
 * StoreNtfsAttribute. ImageStreamJob carries the state between these steps: current file name,
 * stream counter, segment position and progress.
 */
#include "imgcore/disk/NtfsWalkers.h"

#include "common/DclCodec.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/ImageReport.h"
#include "imgcore/container/ImageStreamReader.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>

namespace imgcore {

namespace {

// ReadMftRecord sizes its read buffer by this value and CopyNtfsAttributeRuns reads at most this
// much at once, so the two must stay tied together.
constexpr DWORD kPieceBytes = 32768;
// An attribute list names at most a few thousand extension records; more
// than this is a damaged disk, not a volume.
constexpr ULONGLONG kMaxAttributeListBytes = 4u << 20;

// Upper limit for the allocated size that record 0 claims, so that a damaged size cannot ask for a
// store larger than the volume.
ULONGLONG VolumeBytes(const ImageStreamJob& job) {
  return job.geometry.clusterCount * job.geometry.clusterBytes;
}

// The record size the boot sector gives: clusters per record, or 2^-n bytes
// for a negative count.
ULONGLONG BootRecordBytes(const PartitionGeometry& g) {
  // Only the low byte counts, and it is signed: 0xF6 is -10 and gives 1 << 10 = 1024 bytes, while
  // 1 with 4096-byte clusters gives 4096.
  const auto v = static_cast<signed char>(g.clustersPerRecord & 0xFF);
  if (v > 0) return static_cast<ULONGLONG>(v) * g.clusterBytes;
  // The result 0 equals none of the record sizes ReadMftRecord accepts, so such a boot sector ends
  // there with 164.
  if (v < -31 || v == 0) return 0;
  return 1ull << -v;
}

// The runs of a non-resident attribute up to its last VCN, without sparse
// runs (they hold no clusters and add nothing to the stream). False when the
// list is damaged: a field over 8 bytes, a run outside the attribute or the
// volume, a negative cluster.
bool AttributeRuns(const ImageStreamJob& job, const BYTE* a, std::vector<NtfsRun>& runs) {
  // These header reads are unchecked. The attribute must have passed ListNtfsAttributes, which
  // refuses a non-resident one shorter than 64 bytes.
  const DWORD length = Le32(a + 4);
  const DWORD listAt = Le16(a + 32);
  // Without this test the unsigned length - listAt below would wrap to a huge byte count.
  if (listAt >= length) return false;
  const ULONGLONG firstVcn = Le64(a + 16), lastVcn = Le64(a + 24);
  std::vector<NtfsRun> all;
  if (!DecodeNtfsRunList(a + listAt, length - listAt, firstVcn, all)) return false;
  runs.clear();
  const ULONGLONG clusters = job.geometry.clusterCount;
  for (const NtfsRun& run : all) {
    // A run that starts at or before the last VCN is kept whole; the first one behind it ends the
    // list.
    if (run.vcn > lastVcn) break;
    if (run.lcn == -1 && run.length > 0) {
      // A run without an offset field: a hole.
      continue;
    }
    // The order matters: the sign is tested before the cast, and the start before the subtraction,
    // so nothing wraps as lcn + length could. On a volume of 1000 clusters a run at 990 may hold
    // 10 clusters but not 11. A hole of length 0 is not skipped above and fails here.
    if (run.lcn < 0 || static_cast<ULONGLONG>(run.lcn) > clusters || run.length > clusters - run.lcn) return false;
    runs.push_back(run);
  }
  return true;
}

bool IsNonResident(const BYTE* a) { return a[8] != 0; }

// Reads `count` bytes at `offset` of the volume: false on a failure or a
// short read (the error is the system's).
bool ReadVolume(CVolumeAccess& volume, ULONGLONG offset, BYTE* buffer, DWORD count) {
  DWORD done = 0;
  return volume.Seek(static_cast<LONGLONG>(offset), 0) && volume.Read(buffer, count, &done) == 0 && done == count;
}

// Copies the clusters of a non-resident $DATA (into `mft`) or $BITMAP (into
// `bitmap`) attribute of an MFT record, each run at its VCN's place. Other
// types are not kept and not read. MFT record 0's first piece creates the
// store from its allocated size, checked against the volume first, and
// `listRoom` more bytes behind the $DATA copy.
DWORD CopyNtfsAttributeRuns(ImageStreamJob& job, const BYTE* a, ULONGLONG recordNumber, CMappedFile* mft,
                            CMappedFile* bitmap, CVolumeAccess* volume, std::vector<BYTE>& buffer,
                            ULONGLONG* bitmapBits, ULONGLONG listRoom = 0) {
  const DWORD type = Le32(a);
  if (type != 0x80 && type != 0xB0) return 0;
  const bool named = a[9] != 0;  // the MFT's own streams are unnamed
  if (named) return 0;
  CMappedFile* store = type == 0x80 ? mft : bitmap;
  const ULONGLONG firstVcn = Le64(a + 16);
  // Only the piece of record 0 that starts at VCN 0 carries the sizes for the whole stream. Pieces
  // from extension records have a later VCN and write into the store made here.
  if (recordNumber == 0 && firstVcn == 0) {
    const ULONGLONG allocated = Le64(a + 40), real = Le64(a + 48);
    if (allocated == 0 || allocated > VolumeBytes(job) || real > allocated) return 164;
    // One bit per MFT record, counted from the real size and not the allocated one: 100 bytes
    // stand for 800 records.
    if (type == 0xB0) *bitmapBits = real * 8;
    store->Close();
    if (store->Create(allocated + (type == 0x80 ? listRoom : 0)) != 1) {
      job.Log(u"Memory locate error!", platform::GetLastError());
      return 1102;
    }
  }
  // A piece that comes before the one at VCN 0 has no store to go to, so the MFT is taken as
  // damaged.
  if (!store->IsOpen()) return 164;
  std::vector<NtfsRun> runs;
  if (!AttributeRuns(job, a, runs)) return 164;
  const DWORD cluster = job.geometry.clusterBytes;
  for (const NtfsRun& run : runs) {
    const ULONGLONG bytes = run.length * cluster;
    for (ULONGLONG done = 0; done < bytes;) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kPieceBytes, bytes - done));
      if (!ReadVolume(*volume, static_cast<ULONGLONG>(run.lcn) * cluster + done, buffer.data(), n)) {
        job.Log(u"Read file error!", platform::GetLastError());
        return 1132;
      }
      // The place comes from the VCN and not from a running total, so skipped holes and pieces
      // arriving from other records do not shift later data. With 4096-byte clusters, VCN 16 goes
      // to byte 65536.
      store->Seek(run.vcn * cluster + done, 0);
      store->Write(buffer.data(), n);
      done += n;
    }
    job.progressDone += bytes;
  }
  return 0;
}

// The $DATA entries of an attribute list: the records they name besides 0.
void CollectExtensionRecords(ImageStreamJob& job, const BYTE* list, ULONGLONG bytes) {
  // Each entry has a fixed part of 26 bytes. A smaller length, 0 included, stops the loop, which
  // could otherwise stay on one entry forever; the entries read before a damaged one are still
  // used.
  for (ULONGLONG at = 0; at + 26 <= bytes;) {
    const DWORD type = Le32(list + at);
    const DWORD length = Le16(list + at + 4);
    if (type == 0 || type == 0xFFFFFFFF || length < 26 || at + length > bytes) break;
    // The low 48 bits are the record number and the upper 16 a sequence number: 0x0005000000000018
    // names record 24.
    const ULONGLONG record = Le64(list + at + 16) & 0x0000FFFFFFFFFFFFull;
    if (type == 0x80 && record != 0) job.mftExtensionRecords.push_back(record);
    at += length;
  }
  // Several entries may name the same record. Ascending order without duplicates lets WalkNtfs
  // follow the vector with a single cursor, and keeps ReadMftRecord from copying one record's
  // pieces twice.
  std::sort(job.mftExtensionRecords.begin(), job.mftExtensionRecords.end());
  job.mftExtensionRecords.erase(std::unique(job.mftExtensionRecords.begin(), job.mftExtensionRecords.end()),
                                job.mftExtensionRecords.end());
}

}  // namespace

// Fetches one record from the MFT copy; with 1024-byte records, number 24 lies at byte 24576. The
// fixups change only the caller's buffer, and the copy keeps the record as it was read from disk.
// The result is false for a buffer that is too small, a number past the copy, a missing FILE
// signature or failed fixups.
bool LoadCopiedRecord(const ImageStreamJob& job, CMappedFile* mft, ULONGLONG number, std::vector<BYTE>& record) {
  const ULONGLONG at = number * job.mftRecordSize;
  if (record.size() < job.mftRecordSize || at + job.mftRecordSize > mft->GetCapacity()) return false;
  mft->Seek(at, 0);
  if (mft->Read(record.data(), job.mftRecordSize) != job.mftRecordSize) return false;
  if (std::memcmp(record.data(), "FILE", 4) != 0) return false;
  return ApplyNtfsFixups(job, record.data()) != 0;
}

bool NtfsAttributeRunList(const ImageStreamJob& job, const BYTE* attribute, std::vector<NtfsRun>& runs) {
  runs.clear();
  // An empty attribute stores -1 as its last VCN. That is success with no runs, which callers must
  // tell apart from the false of a damaged list.
  if (Le64(attribute + 24) == ~0ull) return true;
  return AttributeRuns(job, attribute, runs);
}

// The same runs flattened to start cluster and length in turn: runs of 8 clusters at 100 and 4 at
// 300 become 100, 8, 300, 4. After a false result the vector is empty.
bool NtfsAttributeRunPairs(const ImageStreamJob& job, const BYTE* attribute, std::vector<ULONGLONG>& pairs) {
  pairs.clear();
  if (Le64(attribute + 24) == ~0ull) return true;
  std::vector<NtfsRun> runs;
  if (!AttributeRuns(job, attribute, runs)) return false;
  for (const NtfsRun& run : runs) {
    pairs.push_back(static_cast<ULONGLONG>(run.lcn));
    pairs.push_back(run.length);
  }
  return true;
}

// Restores the sector ends of a record in place. The word at offset 6 counts the check value
// itself plus one word per sector, so a 1024-byte record must have 3 and a 4096-byte one 9. The
// job's record size has to be set before the call.
BOOL ApplyNtfsFixups(const ImageStreamJob& job, BYTE* record) {
  const DWORD size = job.mftRecordSize;
  if (size != 1024 && size != 2048 && size != 4096) return FALSE;
  // One check word per sector, and the array inside the first sector.
  if (Le16(record + 6) != size / 512 + 1) return FALSE;
  return FixUpdateSequence(size, Le16(record + 4), record) == 1 ? TRUE : FALSE;
}

// Tests one bit, lowest bit first: number 13 is bit 5 of byte 1. WalkNtfs calls it with MFT record
// numbers and the MFT's own bitmap. Number 0 counts as used even without a bitmap, and a number
// past the bitmap's end counts as free.
BOOL IsClusterUsed(ULONGLONG number, CMappedFile* bitmap) {
  if (number == 0) return TRUE;
  if (bitmap == nullptr || number / 8 >= bitmap->GetCapacity()) return FALSE;
  BYTE b = 0;
  bitmap->Seek(number / 8, 0);
  if (bitmap->Read(&b, 1) != 1) return FALSE;
  return (b >> (number % 8)) & 1;
}

// Collects the offsets of a record's attributes and proves their headers on the way, so that later
// code can read sizes, VCNs and value offsets without checks of its own. The record must be fixed
// up already. After a false result the vector may hold the offsets found so far, and callers drop
// the whole record.
bool ListNtfsAttributes(const BYTE* r, DWORD recordSize, std::vector<DWORD>& offsets) {
  offsets.clear();
  const DWORD inUse = Le32(r + 24);
  DWORD at = Le16(r + 20);
  if (inUse > recordSize || at < kNtfsRecordHeaderBytes || at % 8 != 0) return false;
  for (;;) {
    // The list has to end with its marker inside the bytes in use; running out of bytes first
    // means damage.
    if (at + 4 > inUse) return false;
    const DWORD type = Le32(r + at);
    if (type == 0xFFFFFFFF) return true;
    if (at + 16 > inUse) return false;
    const DWORD length = Le32(r + at + 4);
    // The least length of 16 guarantees progress, and comparing with inUse - at cannot wrap
    // because the 16 header bytes were just found to fit.
    if (length < 16 || length % 8 != 0 || length > inUse - at) return false;
    const BYTE* a = r + at;
    if (IsNonResident(a)) {
      if (length < 64 || Le16(a + 32) < 64 || Le16(a + 32) >= length) return false;
      // A last VCN of -1 is an empty attribute and is let through; any other value below the first
      // VCN is damage.
      if (Le64(a + 24) != ~0ull && Le64(a + 24) < Le64(a + 16)) return false;
    } else {
      // The value offset is tested before it is subtracted, so the room left for the value cannot
      // wrap.
      if (length < 24 || Le16(a + 20) > length || Le32(a + 16) > length - Le16(a + 20)) return false;
    }
    offsets.push_back(at);
    at += length;
  }
}

// Takes the file name from a $FILE_NAME value into the job, where it serves the attributes that
// follow in the walk. A value too short for its name is ignored: 12 characters need 66 + 24 = 90
// bytes.
void ReadNtfsFileName(ImageStreamJob& job, ULONGLONG recordNumber, const BYTE* record, DWORD valueOffset,
                      DWORD valueLength) {
  if (valueLength < 66) return;
  const BYTE* v = record + valueOffset;
  const DWORD characters = v[64];
  if (66 + characters * 2 > valueLength) return;
  // Namespace 2 is the short DOS name and the flag marks a directory. Both leave the job's current
  // name as it was.
  if (v[65] == 2 || (Le32(v + 56) & 0x10000000) != 0) return;
  std::u16string name(characters, u'\0');
  for (DWORD i = 0; i < characters; ++i) name[i] = static_cast<char16_t>(Le16(v + 66 + 2 * i));
  job.currentPath = CString(name);
  // The record number is kept because StoreNtfsAttribute recognises the page file by it; 0 means
  // none was found.
  if (job.currentPath.CompareNoCase(u"pagefile.sys") == 0) job.pagefileRecord = recordNumber;
  if (job.currentPath.CompareNoCase(u"hiberfil.sys") == 0) job.hiberfilRecord = recordNumber;
}

// Reads record 0 from the volume, copies the MFT's data and bitmap, then follows the attribute
// list to the pieces held in extension records. It gives 0, 164 for a structure it cannot accept,
// 1121 on cancel, 1132 for a failed read or 1102 for a failed store. Afterwards the job holds the
// record size, the record count and the sorted extension records.
DWORD ReadMftRecord(ImageStreamJob& job, CMappedFile* mft, CMappedFile* bitmap, CMappedFile* table,
                    CVolumeAccess* volume) {
  job.mftExtensionRecords.clear();
  job.mftHasAttributeList = false;
  job.mftRecordCount = 0;
  const PartitionGeometry& g = job.geometry;
  if (g.clusterBytes < 512 || g.clusterCount == 0 || g.mftCluster >= g.clusterCount) return 164;
  // The fixed header is read first because it holds the record size, which decides how much to
  // read for the whole record.
  BYTE header[kNtfsRecordHeaderBytes] = {};
  const ULONGLONG start = g.mftCluster * g.clusterBytes;
  if (!volume->Seek(static_cast<LONGLONG>(start), 0)) {
    job.Log(u"Seek file error!", platform::GetLastError());
    return 1132;
  }
  DWORD done = 0;
  if (volume->Read(header, sizeof header, &done) != 0 || done != sizeof header) {
    job.Log(u"Read file error!", platform::GetLastError());
    return 1132;
  }
  if (std::memcmp(header, "FILE", 4) != 0) return 164;
  // The record size must be one NTFS uses and the one the boot sector gives.
  const DWORD size = Le32(header + 28);
  if ((size != 1024 && size != 2048 && size != 4096) || size != BootRecordBytes(g)) return 164;
  job.mftRecordSize = size;
  std::vector<BYTE> record(size);
  std::vector<BYTE> buffer(kPieceBytes);
  if (!ReadVolume(*volume, start, record.data(), size)) {
    job.Log(u"Read file error!", platform::GetLastError());
    return 1132;
  }
  std::vector<DWORD> attributes;
  if (!ApplyNtfsFixups(job, record.data()) || !ListNtfsAttributes(record.data(), size, attributes)) return 164;
  mft->Close();
  bitmap->Close();
  ULONGLONG bitmapBits = 0;
  std::vector<BYTE> list;
  // A list held outside record 0 travels at the end of the MFT copy, where
  // the restore takes it from.
  ULONGLONG listRoom = 0, madeRoom = 0;
  for (const DWORD at : attributes) {
    if (job.IsCancelled()) return 1121;
    const BYTE* a = record.data() + at;
    const DWORD type = Le32(a);
    if (type == 0x20) {
      job.mftHasAttributeList = true;
      if (!IsNonResident(a)) {
        // A list inside record 0 travels with that record, so listRoom stays 0 and nothing is
        // added behind the MFT copy.
        list.assign(a + Le16(a + 20), a + Le16(a + 20) + Le32(a + 16));
        continue;
      }
      // A list held outside the record: its runs, read one after another.
      const ULONGLONG real = Le64(a + 48);
      std::vector<NtfsRun> runs;
      if (real > kMaxAttributeListBytes || !AttributeRuns(job, a, runs)) return 164;
      for (const NtfsRun& run : runs) {
        const ULONGLONG bytes = run.length * g.clusterBytes;
        // Runs are whole clusters, so their sum may pass the limit by up to one cluster even when
        // the real size is within it.
        if (list.size() + bytes > kMaxAttributeListBytes + g.clusterBytes) return 164;
        const size_t old = list.size();
        list.resize(old + bytes);
        if (!ReadVolume(*volume, static_cast<ULONGLONG>(run.lcn) * g.clusterBytes, list.data() + old,
                        static_cast<DWORD>(bytes))) {
          job.Log(u"Read file error!", platform::GetLastError());
          return 1132;
        }
      }
      // Cuts off the unused rest of the last cluster: a 200-byte list read from one 4096-byte
      // cluster keeps 200 bytes.
      if (list.size() > real) list.resize(real);
      // The room has to be known before $DATA creates the store. That holds because type 0x20
      // sorts ahead of 0x80.
      listRoom = list.size();
    } else if (type == 0x30 && !IsNonResident(a)) {
      ReadNtfsFileName(job, 0, record.data(), at + Le16(a + 20), Le32(a + 16));
    } else if (IsNonResident(a)) {
      if (const DWORD r = CopyNtfsAttributeRuns(job, a, 0, mft, bitmap, volume, buffer, &bitmapBits, listRoom))
        return r;
      if (type == 0x80) madeRoom = listRoom;
    }
  }
  if (!mft->IsOpen() || !bitmap->IsOpen()) return 164;
  if (job.mftHasAttributeList) {
    // The rest of the MFT's $DATA lies in the extension records the list
    // names; the first run has brought them into the copy already.
    CollectExtensionRecords(job, list.data(), list.size());
    std::vector<BYTE> extension(size);
    for (const ULONGLONG number : job.mftExtensionRecords) {
      if (job.IsCancelled()) return 1121;
      std::vector<DWORD> extensionAttributes;
      // Extension records come from the copy and not from the volume, so one that lies in a piece
      // not yet copied fails here and is passed over.
      if (!LoadCopiedRecord(job, mft, number, extension) ||
          !ListNtfsAttributes(extension.data(), size, extensionAttributes)) {
        continue;
      }
      for (const DWORD at : extensionAttributes) {
        const BYTE* a = extension.data() + at;
        if (!IsNonResident(a) || Le32(a) != 0x80) continue;
        // The number is never 0 here, so the call cannot create the store anew; it only fills in
        // this piece at its VCN.
        if (const DWORD r = CopyNtfsAttributeRuns(job, a, number, mft, bitmap, volume, buffer, &bitmapBits)) {
          return r;
        }
      }
    }
  }
  if (listRoom != 0) {
    // Attributes come in type order: a list met after $DATA found no room.
    if (madeRoom != listRoom || mft->GetSize() < listRoom) return 164;
    mft->Seek(mft->GetSize() - listRoom, 0);
    if (mft->Write(list.data(), static_cast<DWORD>(listRoom)) != listRoom) {
      job.Log(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
      return 1102;
    }
  }
  // No more records than the bitmap has bits and the copy has room for.
  job.mftRecordCount = std::min(bitmapBits, (mft->GetSize() - listRoom) / size);
  job.mftStoreBytes = mft->GetCapacity();
  job.mftBitmapBytes = bitmap->GetCapacity();
  if (table != nullptr) {
    table->Close();
    // Room for three 60-byte stream records per MFT record; WalkNtfs cuts the table to the number
    // really used. At least one record is counted, so the size is not 0.
    if (table->Create(std::max<ULONGLONG>(job.mftRecordCount, 1) * 180) != 1) {
      job.Log(u"Memory locate error!", platform::GetLastError());
      return 1102;
    }
  }
  return 0;
}

namespace {

// Writes the stream's record at its own slot and copies it into its entry.
DWORD WriteNtfsRecord(ImageStreamJob& job, CMappedFile* recordTable, CImageFileEntry* entry,
                      const ImageStreamRecord& r) {
  // Stream numbers start at 1, so number 1 takes the slot at offset 0. The table is optional, and
  // the entry is filled without it too.
  if (recordTable != nullptr) {
    recordTable->Seek(static_cast<ULONGLONG>(r.recordNumber - 1) * sizeof r, 0);
    if (recordTable->Write(&r, sizeof r) != sizeof r) {
      job.Log(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
      return 1102;
    }
  }
  entry->Assign(r, job.currentPath);
  return 0;
}

}  // namespace

// Stores one non-resident attribute as a stream of the segment: it resolves the runs, takes a
// stream number, copies the clusters imploded or as they are, and writes the stream's record. The
// attribute must come from ListNtfsAttributes. 0 and 202 let the walk go on; other codes end it.
DWORD StoreNtfsAttribute(ImageStreamJob& job, const BYTE* record, DWORD attributeOffset, ULONGLONG recordNumber,
                         platform::FileHandle*& segmentFile, CMappedFile* tableA, CMappedFile* tableB,
                         CMappedFile* recordTable, CVolumeAccess* volume) {
  const BYTE* a = record + attributeOffset;
  const DWORD type = Le32(a);
  const DWORD flags = Le16(a + 12);
  ImageStreamRecord& r = job.working;
  r = ImageStreamRecord{};
  job.streamDone = 0;
  job.lastFilePercent = 0;
  // The stream's own record counts: it is numbered below.
  const ULONGLONG overhead = SegmentOverhead(job, job.attributeCounter + 1ull) + job.bytesInSegment;
  // The budget is what the segment still holds after its tail and the streams before this one; a
  // full segment gives 0 instead of wrapping.
  const ULONGLONG budget = job.segmentCapacity > overhead ? job.segmentCapacity - overhead : 0;
  if (recordNumber == 8) return 0;  // $BadClus: nothing of it is imaged
  if (job.IsCancelled()) return 1121;

  // The runs first: sizes of an unnumbered stream count in the progress.
  std::vector<NtfsRun> runs;
  const bool empty = Le64(a + 24) == ~0ull;
  const bool damaged = !empty && !AttributeRuns(job, a, runs);
  ULONGLONG clusters = 0;
  // The size counts allocated clusters without holes, not the file's real length: runs of 8 and 4
  // clusters of 4096 bytes make 49152.
  for (const NtfsRun& run : runs) clusters += run.length;
  const ULONGLONG streamSize = clusters * job.geometry.clusterBytes;

  // $MFT and $Bitmap travel in the tables or not at all: no number, no
  // record and nothing in the segment.
  if (recordNumber == 0 || recordNumber == 6) {
    if (!damaged) job.progressDone += streamSize;
    return 0;
  }

  auto entry = std::make_unique<CImageFileEntry>();
  // The number is taken before the run list's state is acted on, so a damaged or empty attribute
  // has its record as well.
  const DWORD number = ++job.attributeCounter;
  r.recordNumber = number;
  r.segmentNumber = static_cast<BYTE>(job.segmentNumber);
  r.origin = recordNumber;
  r.kind = static_cast<BYTE>(type);
  r.streamOffset = job.bytesInSegment;
  entry->Assign(r, job.currentPath);
  // Cannot wrap: ListNtfsAttributes refuses a first attribute that lies inside the record header.
  entry->m_attributeOffset = static_cast<WORD>(attributeOffset - kNtfsRecordHeaderBytes);
  CImageFileEntry* item = entry.get();
  // Ownership passes to the job here; item stays valid as a plain pointer because the entry itself
  // does not move.
  job.EntrySlot(number) = std::move(entry);
  if (segmentFile != nullptr) SeekFile64(*segmentFile, static_cast<LONGLONG>(job.bytesInSegment), 0);

  // Closes the stream: takes the progress back from the context, fills in the record and writes
  // it. A null context means that nothing was copied. A failed record write takes precedence over
  // the result passed in.
  auto finish = [&](ULONGLONG size, const ImageStreamContext* c, DWORD result) -> DWORD {
    if (c != nullptr) {
      job.lastOverallPercent = c->lastOverallPercent;
      job.progressDone = c->progressDone;
    }
    r.recordNumber = number;
    r.streamSize = size;
    r.segmentNumber = c != nullptr ? c->segmentNumber : static_cast<BYTE>(job.segmentNumber);
    r.origin = recordNumber & 0xFFFFFFFF;
    r.kind = static_cast<BYTE>(type);
    r.segmentBytes = c != nullptr ? c->segmentBytes : 0;
    r.spanned = c != nullptr && c->segmentCut != 0 ? 1 : 0;
    r.pieceCount = c != nullptr && c->segmentCut != 0 ? c->pieceCount : 0;
    r.streamOffset = c != nullptr ? c->streamOffset : job.bytesInSegment;
    // The next stream starts where this one ended: offset 10000 with 2500 stored bytes gives
    // 12500. The offset comes from the context, since a stream that crossed into another segment
    // has its position there.
    job.bytesInSegment = r.streamOffset + r.segmentBytes;
    if (const DWORD w = WriteNtfsRecord(job, recordTable, item, r)) return w;
    return result;
  };

  // A damaged run list still leaves its record, so that every later
  // stream keeps its own slot.
  if (damaged) {
    job.Log(u"Read file error!", ERROR_INVALID_DATA);
    return finish(0, nullptr, 1132);
  }
  // An attribute made only of holes has no runs left and gets a record of size 0. Returning here
  // also guarantees the first pair that runArray[0] and runArray[1] read below.
  if (empty || runs.empty()) return finish(0, nullptr, 0);

  ImageStreamContext c{};
  c.enforceBudget = 1;
  c.compressType = dcl::kBinary;
  c.dictionarySize = job.compression == 3 ? 1024 : 0;
  c.segmentFile = segmentFile;
  c.metadataTableA = tableA;
  c.recordTable = recordTable;
  c.metadataTableB = tableB;
  c.volume = volume;
  c.document = &job;
  std::vector<ULONGLONG> runArray;
  runArray.reserve(runs.size() * 2);
  for (const NtfsRun& run : runs) {
    runArray.push_back(static_cast<ULONGLONG>(run.lcn));
    runArray.push_back(run.length);
  }
  c.runCount = static_cast<DWORD>(runs.size());
  c.currentRun = runArray.data();
  c.recordObject = item;
  c.fileSystemKind = 3;
  c.clusterSize = job.geometry.clusterBytes;
  c.currentCluster32 = static_cast<DWORD>(recordNumber);
  c.progressDone = job.progressDone;
  c.progressTotal = job.progressTotal;
  c.lastOverallPercent = job.lastOverallPercent;
  c.bytesLeft = c.streamSize = streamSize;
  c.segmentBudget = budget;
  c.pieceCount = 1;
  c.segmentNumber = static_cast<BYTE>(job.segmentNumber);
  c.streamOffset = job.bytesInSegment;
  c.recordNumber = number;
  c.runBytesLeft = runArray[1] * c.clusterSize;
  // The volume is placed at the first run before any copying, matching runBytesLeft, which holds
  // that run's size.
  volume->Seek(static_cast<LONGLONG>(runArray[0] * c.clusterSize), 0);
  TakeResume(job, c);

  if (recordNumber == job.pagefileRecord && job.pagefileRecord != 0 && type == 0x80) {
    // The page file's data is left out; its record keeps the size.
    job.progressTotal = job.progressTotal > streamSize ? job.progressTotal - streamSize : 0;
    c.progressTotal = job.progressTotal;
    return finish(streamSize, &c, 0);
  }
  // Only plain $DATA is imploded: a nonzero flags word marks NTFS compression, encryption or
  // sparseness, and already compressed file types gain little.
  bool implode = type == 0x80 && flags == 0 && job.compression != 1 && !IsCompressedFileType(job.currentPath);
  // The codec's reads must not cross a run that starts off a 4 KiB boundary.
  for (size_t i = 0; implode && i + 1 < runs.size(); ++i) {
    if ((static_cast<ULONGLONG>(runs[i].lcn) * c.clusterSize) % 4096 != 0) implode = false;
  }
  if (job.workBuffer.size() < std::max<size_t>(36312, kPieceBytes)) job.workBuffer.assign(36312, 0);
  if (implode) {
    // Tells the two stored forms apart in the stream's record; finish leaves this field alone.
    r.flags = 1;
    const unsigned mode = dcl::kBinary, dictionary = 1024;
    dcl::implode(ReadVolumeDataCallback, SpanningFileWriteCallback, &c, &mode, &dictionary);
  } else {
    r.flags = 0;
    // Adapts the codec's callbacks to the block copier's types, so both forms read and write
    // through the same two functions and the same context.
    const BlockReader read = [](BYTE* buffer, DWORD* size, void* context) -> DWORD {
      unsigned n = *size;
      return ReadVolumeDataCallback(reinterpret_cast<char*>(buffer), &n, context);
    };
    const BlockWriter write = [](const BYTE* buffer, DWORD count, void* context) {
      unsigned n = count;
      SpanningFileWriteCallback(reinterpret_cast<char*>(const_cast<BYTE*>(buffer)), &n, context);
    };
    CopyStoredBlocks(read, write, job.workBuffer.data(), &c, kPieceBytes);
  }
  FlushStreamWrites(c);
  // The context may end with another segment file than it began with. The reference parameter
  // hands it back, so the caller's next stream goes to the right one.
  segmentFile = c.segmentFile;
  // After other errors the stream's record is not completed; a read error, 1132, still gets its
  // record written before the code goes back.
  if (c.errorCode != 0 && c.errorCode != 1132) return c.errorCode;
  if (c.errorCode == 1132) return finish(streamSize, &c, 1132);
  return finish(streamSize, &c, c.shortTransfer != 0 ? 202 : 0);
}

namespace {

enum class NtfsMode { kBackup, kList };

// One walk serves both modes, so that streams are numbered alike in a backup and in a listing.
// Damaged records are passed over without an error.
DWORD WalkNtfs(ImageStreamJob& job, NtfsMode mode, ImageStreamOutput* output, CMappedFile* mft, CMappedFile* table,
               CMappedFile* bitmap, CVolumeAccess* volume) {
  // ReadNtfsFileName only ever sets these two, so they are cleared before ReadMftRecord, which may
  // already call it for record 0.
  job.pagefileRecord = 0;
  job.hiberfilRecord = 0;
  job.attributeCounter = 0;
  job.fileOrdinal = 0;
  if (const DWORD r = ReadMftRecord(job, mft, bitmap, table, volume)) return r;
  job.fileCount = static_cast<DWORD>(std::min<ULONGLONG>(job.mftRecordCount, 0xFFFFFFFF));
  if (mode == NtfsMode::kBackup) {
    // The MFT copy and its bitmap travel in every segment's tail: the
    // budgets count them, and a span too small for them is refused before
    // any stream is written.
    job.tableABytes = static_cast<DWORD>(std::min<ULONGLONG>(mft->GetSize(), 0xFFFFFFFF));
    job.tableBBytes = static_cast<DWORD>(std::min<ULONGLONG>(bitmap->GetSize(), 0xFFFFFFFF));
    if (const DWORD r = CheckSpanHoldsTail(job, 1, kPieceBytes)) return r;
  }
  job.entries.clear();
  job.entries.reserve(static_cast<size_t>(std::min<ULONGLONG>(job.mftRecordCount * (mode == NtfsMode::kList ? 1 : 3),
                                                              1u << 20)));
  // Copying the MFT has moved the progress already; the count starts again for the streams.
  if (mode == NtfsMode::kBackup) job.progressDone = 0;
  std::vector<BYTE> record(job.mftRecordSize);
  std::vector<DWORD> attributes;
  size_t extension = 0;
  // Starts at 1 because ReadMftRecord has dealt with record 0.
  for (ULONGLONG number = 1; number < job.mftRecordCount; ++number) {
    if (mode == NtfsMode::kBackup) {
      if (job.IsCancelled()) return 1121;
      job.displayPath = CString();
    }
    if (!IsClusterUsed(number, bitmap)) continue;
    while (extension < job.mftExtensionRecords.size() && job.mftExtensionRecords[extension] < number) ++extension;
    // These records only continue $MFT, whose data is in the copy already. Both sequences ascend,
    // so the cursor never has to go back.
    if (extension < job.mftExtensionRecords.size() && job.mftExtensionRecords[extension] == number) continue;
    if (!LoadCopiedRecord(job, mft, number, record)) continue;
    if (!ListNtfsAttributes(record.data(), job.mftRecordSize, attributes)) continue;
    for (const DWORD at : attributes) {
      const BYTE* a = record.data() + at;
      if (!IsNonResident(a)) {
        // The name attribute sorts ahead of $DATA, so the current name is in place when the file's
        // data stream is reached.
        if (Le32(a) == 0x30) ReadNtfsFileName(job, number, record.data(), at + Le16(a + 20), Le32(a + 16));
        continue;
      }
      if (mode == NtfsMode::kList) {
        // StoreNtfsAttribute gives no number to records 6 and 8 either; leaving them out here
        // keeps the numbering of both modes equal.
        if (number == 6 || number == 8) continue;
        auto entry = std::make_unique<CImageFileEntry>();
        ImageStreamRecord r{};
        r.recordNumber = ++job.attributeCounter;
        r.origin = number;
        r.kind = static_cast<BYTE>(Le32(a));
        entry->Assign(r, job.currentPath);
        entry->m_attributeOffset = static_cast<WORD>(at - kNtfsRecordHeaderBytes);
        job.EntrySlot(r.recordNumber) = std::move(entry);
        continue;
      }
      ++job.reportCounter;
      if (job.report != nullptr) SendFileNumberAndName(job.report, job.reportCounter, job.currentPath);
      const DWORD result = StoreNtfsAttribute(job, record.data(), at, number, output->segmentFile, output->tableA,
                                              output->tableB, output->recordTable, volume);
      if (job.report != nullptr) SendPercent(job.report, 0, job.progressDone, job.progressTotal);
      // 202, a short transfer, does not stop the backup; every other nonzero code does.
      if (result != 0 && result != 202) return result;
    }
  }
  if (mode == NtfsMode::kList) {
    job.entries.resize(job.attributeCounter);
  } else if (output->recordTable != nullptr) {
    // Drops the unused part of the table made for three records per file: 5 streams leave 300
    // bytes.
    output->recordTable->SetSize(60ull * job.attributeCounter);
  }
  return 0;
}

}  // namespace

// Table A receives the MFT copy and table B its record bitmap; both are required, while the stream
// record table may be null.
DWORD BackupNtfsVolume(ImageStreamJob& job, ImageStreamOutput& output, CVolumeAccess* volume) {
  if (output.tableA == nullptr || output.tableB == nullptr) return 1102;
  output.tableA->SeekToBegin();
  output.tableB->SeekToBegin();
  return WalkNtfs(job, NtfsMode::kBackup, &output, output.tableA, output.recordTable, output.tableB, volume);
}

// Fills the job's entries with numbers, origins and types without storing a stream. The null
// output is never used in this mode.
DWORD ListNtfsVolumeForDisc(ImageStreamJob& job, CMappedFile* mft, CMappedFile* table, CMappedFile* bitmap,
                            CVolumeAccess* volume) {
  if (mft == nullptr || bitmap == nullptr) return 1102;
  return WalkNtfs(job, NtfsMode::kList, nullptr, mft, table, bitmap, volume);
}

}  // namespace imgcore
