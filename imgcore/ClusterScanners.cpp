#include "imgcore/ClusterScanners.h"

#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/ImageStreams.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/FileTime.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace imgcore {

ULONGLONG RankInByte(BYTE value, DWORD k, ULONGLONG base) {
  if (k > 7) return base - 1;
  const unsigned mask = (2u << k) - 1;
  return base - 1 + static_cast<ULONGLONG>(std::popcount(static_cast<unsigned>(value) & mask));
}

namespace {

BYTE ReadByteAt(CMappedFile* store, ULONGLONG at) {
  BYTE b = 0;
  store->Seek(at, 0);
  store->Read(&b, 1);
  return b;
}

void WriteByteAt(CMappedFile* store, ULONGLONG at, BYTE b) {
  store->Seek(at, 0);
  store->Write(&b, 1);
}

void ChangeBitsInByte(CMappedFile* store, ULONGLONG firstBit, DWORD count, bool set) {
  const unsigned shift = static_cast<unsigned>(firstBit % 8);
  const unsigned mask = ((1u << count) - 1u) << shift;
  const BYTE b = ReadByteAt(store, firstBit / 8);
  WriteByteAt(store, firstBit / 8, static_cast<BYTE>(set ? (b | mask) : (b & ~mask)));
}

void ChangeBitRange(CMappedFile* store, ULONGLONG first, ULONGLONG count, bool set) {
  if (count == 0) return;
  if (first % 8 != 0) {
    const ULONGLONG head = std::min<ULONGLONG>(count, 8 - first % 8);
    ChangeBitsInByte(store, first, static_cast<DWORD>(head), set);
    first += head;
    count -= head;
  }
  if (count >= 8) {
    std::vector<BYTE> fill(std::min<ULONGLONG>(count / 8, 65536), set ? 0xFF : 0x00);
    store->Seek(first / 8, 0);
    for (ULONGLONG bytes = count / 8; bytes > 0;) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(bytes, fill.size()));
      if (store->Write(fill.data(), n) != n) return;
      bytes -= n;
    }
    first += count / 8 * 8;
    count %= 8;
  }
  if (count > 0) ChangeBitsInByte(store, first, static_cast<DWORD>(count), set);
}

}  // namespace

void ClearBitsInByte(CMappedFile* store, ULONGLONG firstBit, DWORD count) {
  ChangeBitsInByte(store, firstBit, count, false);
}
void ClearBitRange(CMappedFile* store, ULONGLONG firstBit, ULONGLONG count) {
  ChangeBitRange(store, firstBit, count, false);
}
void SetBitRange(CMappedFile* store, ULONGLONG firstBit, ULONGLONG count) {
  ChangeBitRange(store, firstBit, count, true);
}
bool TestBit(CMappedFile* store, ULONGLONG bit) {
  return (ReadByteAt(store, bit / 8) >> (bit % 8) & 1) != 0;
}

ULONGLONG FatBitmapAreaBytes(const PartitionGeometry& geometry) {
  const ULONGLONG bytes = (geometry.clusterCount + 7) / 8;
  const ULONGLONG cluster = geometry.clusterBytes == 0 ? 1 : geometry.clusterBytes;
  return (bytes + cluster - 1) / cluster * cluster;
}

namespace {

// Local DOS date and time as a UTC FILETIME; 0 when the fields are no time.
ULONGLONG DosTimeToFileTime(DWORD date, DWORD time) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(1980 + (date >> 9));
  st.wMonth = static_cast<WORD>(date >> 5 & 15);
  st.wDay = static_cast<WORD>(date & 31);
  st.wHour = static_cast<WORD>(time >> 11);
  st.wMinute = static_cast<WORD>(time >> 5 & 63);
  st.wSecond = static_cast<WORD>((time & 31) * 2);
  FILETIME local{}, utc{};
  if (!platform::SystemTimeToFileTime(&st, &local) || !platform::LocalFileTimeToFileTime(&local, &utc)) return 0;
  return static_cast<ULONGLONG>(utc.dwHighDateTime) << 32 | utc.dwLowDateTime;
}

class FatScan {
 public:
  FatScan(ClusterScan& scan, bool wide, CMappedFile* bitmap, CMappedFile* fat, CVolumeAccess* volume,
          CMappedFile* change)
      : m_scan(scan), m_wide(wide), m_bitmap(bitmap), m_fat(fat), m_volume(volume), m_change(change) {
    m_count = scan.geometry.clusterCount;
    const DWORD dataClusters = FatDataClusters(scan.geometry, *volume);
    m_bits = wide ? 32 : FatEntryBits(scan.geometry, dataClusters);
    const ULONGLONG entries = m_bits == 12 ? fat->GetSize() * 2 / 3 : fat->GetSize() / (m_bits / 8);
    // Valid cluster numbers: 2 .. count + 1, and inside the table copy.
    m_last = std::min<ULONGLONG>(m_count + 1, entries == 0 ? 0 : entries - 1);
    m_last = std::min<ULONGLONG>(m_last, dataClusters + 1ull);
    m_end = wide ? 0x0FFFFFF8 : 0xFFF8;
    m_bad = wide ? 0x0FFFFFF7 : 0xFFF7;
  }

  DWORD Directory(ULONGLONG offset, int depth);

 private:
  bool Cancelled() const { return IsJobCancelled(m_scan.cancelWord); }
  DWORD Next(DWORD cluster) {
    BYTE raw[4] = {};
    if (m_bits == 12) {
      // Two entries share three bytes; the end and bad values widen to FAT16's.
      m_fat->Seek(static_cast<ULONGLONG>(cluster) * 3 / 2, 0);
      m_fat->Read(raw, 2);
      const DWORD v = (cluster & 1) != 0 ? Le16(raw) >> 4 : Le16(raw) & 0xFFF;
      return v >= 0xFF7 ? v | 0xF000 : v;
    }
    m_fat->Seek(static_cast<ULONGLONG>(cluster) * (m_wide ? 4 : 2), 0);
    m_fat->Read(raw, m_wide ? 4 : 2);
    return m_wide ? Le32(raw) & 0x0FFFFFFF : Le16(raw);
  }
  bool InRange(ULONGLONG cluster) const { return cluster >= 2 && cluster <= m_last; }
  // Takes one cluster; false when it was taken already (a cycle or a cross-link).
  bool Take(DWORD cluster, bool changed) {
    const ULONGLONG index = cluster - 2ull;
    if (TestBit(m_bitmap, index)) return false;
    SetBitRange(m_bitmap, index, 1);
    if (changed && m_change != nullptr) SetBitRange(m_change, index, 1);
    ++m_scan.usedClusters;
    return true;
  }
  DWORD File(const BYTE* entry, DWORD first);

  ClusterScan& m_scan;
  bool m_wide;
  int m_bits = 16;
  CMappedFile* m_bitmap;
  CMappedFile* m_fat;
  CVolumeAccess* m_volume;
  CMappedFile* m_change;
  ULONGLONG m_count = 0, m_last = 0;
  DWORD m_end = 0, m_bad = 0;
};

DWORD FatScan::File(const BYTE* entry, DWORD first) {
  ++m_scan.files;
  const DWORD size = Le32(entry + 28);
  bool changed = false;
  if (m_scan.incremental) changed = DosTimeToFileTime(Le16(entry + 24), Le16(entry + 22)) > m_scan.referenceTime;
  if (size == 0) return 0;
  const ULONGLONG cluster = m_scan.geometry.clusterBytes;
  DWORD at = first;
  for (ULONGLONG steps = 0;; ++steps) {
    if (!InRange(at) || steps >= m_count || !Take(at, changed)) return kScanDamaged;
    const DWORD next = Next(at);
    if (next >= m_end) break;
    if (next == 0 || next == m_bad) return kScanDamaged;
    at = next;
  }
  m_scan.fileBytes += size;
  m_scan.clusters += (size + cluster - 1) / cluster;
  return 0;
}

DWORD FatScan::Directory(ULONGLONG offset, int depth) {
  if (depth > kScanMaxDepth) return kScanDamaged;
  const PartitionGeometry& g = m_scan.geometry;
  const ULONGLONG clusterBytes = g.clusterBytes;
  const bool fixedRoot = offset == 0 && !m_wide;
  DWORD cluster = 0;
  if (offset == 0 && m_wide) {
    cluster = g.rootCluster;
    if (!InRange(cluster)) return kScanDamaged;
  } else if (offset != 0) {
    if (offset < g.dataStart || (offset - g.dataStart) % clusterBytes != 0) return kScanDamaged;
    const ULONGLONG number = (offset - g.dataStart) / clusterBytes + 2;
    if (!InRange(number)) return kScanDamaged;
    cluster = static_cast<DWORD>(number);
  }
  if (!fixedRoot && !Take(cluster, true)) return kScanDamaged;  // a directory met twice
  if (!fixedRoot) ++m_scan.clusters;
  std::vector<BYTE> buffer(fixedRoot ? g.rootBytes : clusterBytes);
  ULONGLONG chainSteps = 0;
  for (;;) {
    if (Cancelled()) return 1121;
    const ULONGLONG at = fixedRoot ? g.rootOffset : g.dataStart + (cluster - 2ull) * clusterBytes;
    DWORD done = 0;
    if (!m_volume->Seek(static_cast<LONGLONG>(at), 0) ||
        m_volume->Read(buffer.data(), static_cast<DWORD>(buffer.size()), &done) != 0)
      return 1132;
    if (done != buffer.size()) return kScanDamaged;  // the directory lies past the volume's end
    for (size_t e = 0; e + 32 <= buffer.size(); e += 32) {
      if (Cancelled()) return 1121;
      const BYTE* entry = buffer.data() + e;
      if (entry[0] == 0) return 0;
      if (entry[0] == 0xE5) continue;
      if (entry[0] == '.' && (entry[1] == ' ' || (entry[1] == '.' && entry[2] == ' '))) continue;
      const BYTE attribute = entry[11];
      DWORD first = Le16(entry + 26);
      if (m_wide) first |= static_cast<DWORD>(Le16(entry + 20)) << 16;
      if ((attribute & 0x10) != 0 && attribute != 8 && attribute != 15) {
        if (!InRange(first)) return kScanDamaged;
        const DWORD r = Directory(g.dataStart + (first - 2ull) * clusterBytes, depth + 1);
        if (r != 0) return r;
        continue;
      }
      if ((attribute & 0x08) != 0) continue;
      const DWORD r = File(entry, first);
      if (r != 0) return r;
    }
    if (fixedRoot) return 0;
    const DWORD next = Next(cluster);
    if (next >= m_end) return 0;
    if (next == 0 || next == m_bad || !InRange(next) || ++chainSteps >= m_count) return kScanDamaged;
    cluster = next;
    if (!Take(cluster, true)) return kScanDamaged;
    ++m_scan.clusters;
  }
}

}  // namespace

DWORD ScanFat16Directory(ClusterScan& scan, ULONGLONG offset, CMappedFile* bitmap, CMappedFile* fat,
                         CVolumeAccess* volume, CMappedFile* change) {
  return FatScan(scan, false, bitmap, fat, volume, change).Directory(offset, 0);
}

DWORD ScanFat32Directory(ClusterScan& scan, ULONGLONG offset, CMappedFile* bitmap, CMappedFile* fat,
                         CVolumeAccess* volume, CMappedFile* change) {
  return FatScan(scan, true, bitmap, fat, volume, change).Directory(offset, 0);
}

DWORD BuildFatBitmap(ClusterScan& scan, CVolumeAccess* volume, CMappedFile* bitmap, CMappedFile* change) {
  PartitionGeometry& g = scan.geometry;
  const bool wide = g.fileSystemCode == 2;
  if ((g.fileSystemCode != 1 && g.fileSystemCode != 2) || g.clusterBytes == 0 || g.fatBytes == 0 ||
      g.clusterCount == 0)
    return kScanDamaged;
  // The boot sector's figures must fit the volume before a store is sized from them.
  const ULONGLONG volumeBytes = volume->m_sizeLimit;
  const ULONGLONG rootBytes = wide ? 0 : g.rootBytes;
  if (g.fatStart + g.fatBytes > volumeBytes || (!wide && g.rootOffset + rootBytes > volumeBytes) ||
      g.dataStart > volumeBytes || g.clusterCount > volumeBytes / 512)
    return kScanDamaged;
  CMappedFile fat;
  if (!fat.Create(g.fatBytes)) return 1102;
  std::vector<BYTE> piece(g.clusterBytes);
  for (ULONGLONG at = 0; at < g.fatBytes; at += piece.size()) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(piece.size(), g.fatBytes - at));
    DWORD done = 0;
    if (!volume->Seek(static_cast<LONGLONG>(g.fatStart + at), 0) || volume->Read(piece.data(), n, &done) != 0 ||
        done != n)
      return 1132;
    fat.Write(piece.data(), n);
  }
  const ULONGLONG area = FatBitmapAreaBytes(g);
  const ULONGLONG b8 = ((g.clusterCount + 7) / 8 + 7) / 8 * 8;
  if (!bitmap->Create(area + g.fatBytes + rootBytes)) return 1102;
  if (change != nullptr && scan.incremental && !change->Create(area)) return 1102;
  CMappedFile* changeStore = scan.incremental ? change : nullptr;
  // Bits past the last cluster count as used, so no pass looks at them.
  SetBitRange(bitmap, g.clusterCount, b8 * 8 - g.clusterCount);
  scan.usedClusters = 0;
  const DWORD r = wide ? ScanFat32Directory(scan, 0, bitmap, &fat, volume, changeStore)
                       : ScanFat16Directory(scan, 0, bitmap, &fat, volume, changeStore);
  if (r != 0) return r;
  fat.SeekToBegin();
  bitmap->Seek(area, 0);
  for (ULONGLONG at = 0; at < g.fatBytes; at += piece.size()) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(piece.size(), g.fatBytes - at));
    fat.Read(piece.data(), n);
    bitmap->Write(piece.data(), n);
  }
  if (rootBytes > 0) {
    std::vector<BYTE> root(rootBytes);
    DWORD done = 0;
    if (!volume->Seek(static_cast<LONGLONG>(g.rootOffset), 0) ||
        volume->Read(root.data(), static_cast<DWORD>(rootBytes), &done) != 0 || done != rootBytes)
      return 1132;
    bitmap->Write(root.data(), static_cast<DWORD>(rootBytes));
  }
  if (bitmap->Failed() || fat.Failed() || (changeStore != nullptr && changeStore->Failed())) return 1102;
  g.usedClusters = scan.usedClusters;
  return 0;
}

namespace {

// What the disk walkers' run and record helpers read of a job.
ImageStreamJob NtfsJobOf(const ClusterScan& scan) {
  ImageStreamJob job;
  job.cancelWord = scan.cancelWord;
  job.jobLog = scan.jobLog;
  job.geometry = scan.geometry;
  job.mftRecordSize = scan.mftRecordSize;
  return job;
}

// Set bits among first .. first + count - 1 of the store.
ULONGLONG CountBitRange(CMappedFile* store, ULONGLONG first, ULONGLONG count) {
  ULONGLONG set = 0;
  while (count > 0 && first % 8 != 0) {
    set += TestBit(store, first) ? 1 : 0;
    ++first;
    --count;
  }
  std::vector<BYTE> bytes(static_cast<size_t>(std::min<ULONGLONG>(count / 8, 65536)));
  store->Seek(first / 8, 0);
  for (ULONGLONG left = count / 8; left > 0;) {
    const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(left, bytes.size()));
    const DWORD got = store->Read(bytes.data(), n);
    for (DWORD i = 0; i < got; ++i) set += static_cast<ULONGLONG>(std::popcount(static_cast<unsigned>(bytes[i])));
    if (got != n) return set;
    left -= n;
  }
  first += count / 8 * 8;
  for (ULONGLONG i = 0; i < count % 8; ++i) set += TestBit(store, first + i) ? 1 : 0;
  return set;
}

constexpr DWORD kNtfsPieceBytes = 262144;
constexpr ULONGLONG kRootRecord = 5;

}  // namespace

DWORD ReadNtfsAttributeRuns(ClusterScan& scan, CVolumeAccess* volume, CMappedFile* store, const BYTE* record,
                            DWORD attributeOffset) {
  const PartitionGeometry& g = scan.geometry;
  const BYTE* a = record + attributeOffset;
  const ULONGLONG allocated = Le64(a + 40), data = Le64(a + 48);
  if (allocated == 0 || allocated > g.clusterCount * g.clusterBytes || data > allocated) return kScanDamagedMft;
  std::vector<NtfsRun> runs;
  if (!NtfsAttributeRunList(NtfsJobOf(scan), a, runs)) return kScanDamagedMft;
  // Every cluster's bit has a byte, whatever the attribute holds.
  const ULONGLONG size = std::max<ULONGLONG>(allocated, (g.clusterCount + 7) / 8);
  store->Close();
  if (store->Create(size) != 1) return 1102;
  scan.bitmapAllocatedBytes = allocated;
  scan.bitmapDataBytes = data;
  std::vector<BYTE> piece(kNtfsPieceBytes);
  for (const NtfsRun& run : runs) {
    const ULONGLONG bytes = run.length * g.clusterBytes;
    const ULONGLONG place = run.vcn * g.clusterBytes;
    for (ULONGLONG done = 0; done < bytes && place + done < size;) {
      const DWORD n = static_cast<DWORD>(std::min<ULONGLONG>({kNtfsPieceBytes, bytes - done, size - place - done}));
      DWORD got = 0;
      if (!volume->Seek(static_cast<LONGLONG>(static_cast<ULONGLONG>(run.lcn) * g.clusterBytes + done), 0) ||
          volume->Read(piece.data(), n, &got) != 0)
        return 1132;
      if (got != n) return kScanDamagedMft;  // a run past the volume's end
      store->Seek(place + done, 0);
      store->Write(piece.data(), n);
      done += n;
    }
  }
  return store->Failed() ? 1102 : 0;
}

void ExcludeNtfsAttributeRuns(ClusterScan& scan, CMappedFile* bitmap, const BYTE* record, DWORD attributeOffset,
                              ULONGLONG recordNumber, bool adjust) {
  if (bitmap == nullptr || !bitmap->IsOpen()) return;
  std::vector<NtfsRun> runs;
  if (!NtfsAttributeRunList(NtfsJobOf(scan), record + attributeOffset, runs)) return;
  PartitionGeometry& g = scan.geometry;
  const bool swapFile =
      recordNumber != 0 && (recordNumber == scan.pagefileRecord || recordNumber == scan.hiberfilRecord);
  for (const NtfsRun& run : runs) {
    const ULONGLONG first = static_cast<ULONGLONG>(run.lcn);
    if (adjust) {
      // Only what was set leaves the count: a run over free clusters lowers nothing.
      const ULONGLONG cleared = CountBitRange(bitmap, first, run.length);
      scan.usedClusters -= std::min(cleared, scan.usedClusters);
      if (!swapFile) {
        const ULONGLONG bytes = std::min(cleared * g.clusterBytes, g.usedBytes);
        g.usedBytes -= bytes;
        g.freeBytes += bytes;
      }
    }
    ClearBitRange(bitmap, first, run.length);
  }
}

DWORD ScanNtfsVolume(ClusterScan& scan, CVolumeAccess* volume, CMappedFile* bitmap, CMappedFile* change) {
  PartitionGeometry& g = scan.geometry;
  scan.pagefileRecord = 0;
  scan.hiberfilRecord = 0;
  scan.usedClusters = 0;
  scan.mftRecordSize = 0;
  scan.mftRecordCount = 0;
  // The boot sector's figures must fit the volume before anything is sized
  // from them (the last cluster may be a partial one).
  if (g.clusterBytes < 512 || g.clusterBytes > 65536 || g.clusterCount == 0 ||
      g.clusterCount - 1 > volume->m_sizeLimit / g.clusterBytes)
    return kScanDamagedMft;
  ImageStreamJob job = NtfsJobOf(scan);
  CMappedFile mft, mftBitmap;
  if (const DWORD r = ReadMftRecord(job, &mft, &mftBitmap, nullptr, volume)) return r;
  scan.mftRecordSize = job.mftRecordSize;
  scan.mftRecordCount = job.mftRecordCount;
  CMappedFile* changeStore = scan.incremental ? change : nullptr;
  std::vector<BYTE> record(job.mftRecordSize);
  std::vector<DWORD> attributes;
  bool bitmapRead = false;
  size_t extension = 0;
  for (ULONGLONG number = 1; number < job.mftRecordCount; ++number) {
    if (IsJobCancelled(scan.cancelWord)) return 1121;
    if (!IsClusterUsed(number, &mftBitmap)) continue;
    // The MFT's own extension records hold only the MFT's runs.
    while (extension < job.mftExtensionRecords.size() && job.mftExtensionRecords[extension] < number) ++extension;
    if (extension < job.mftExtensionRecords.size() && job.mftExtensionRecords[extension] == number) continue;
    if (!LoadCopiedRecord(job, &mft, number, record)) continue;
    if (!ListNtfsAttributes(record.data(), job.mftRecordSize, attributes)) continue;
    bool seen = false, changed = false;
    for (const DWORD at : attributes) {
      const BYTE* a = record.data() + at;
      const DWORD type = Le32(a);
      if (a[8] == 0) {
        const DWORD valueAt = at + Le16(a + 20), valueLength = Le32(a + 16);
        if (type == 0x10 && scan.incremental && valueLength >= 24) {
          seen = true;
          changed = scan.referenceTime < Le64(record.data() + valueAt + 16);
        } else if (type == 0x30 && valueLength >= 66 &&
                   (Le64(record.data() + valueAt) & 0x0000FFFFFFFFFFFFull) == kRootRecord) {
          // Only the root's entries: a file of that name in a folder is data.
          ReadNtfsFileName(job, number, record.data(), valueAt, valueLength);
          scan.pagefileRecord = job.pagefileRecord;
          scan.hiberfilRecord = job.hiberfilRecord;
        }
        continue;
      }
      if (number == 6) {
        // $Bitmap: its unnamed $DATA, once.
        if (type != 0x80 || a[9] != 0 || bitmapRead) continue;
        if (const DWORD r = ReadNtfsAttributeRuns(scan, volume, bitmap, record.data(), at)) return r;
        if (changeStore != nullptr) {
          if (const DWORD r = ReadNtfsAttributeRuns(scan, volume, changeStore, record.data(), at)) return r;
        }
        bitmapRead = true;
        scan.usedClusters = CountBitRange(bitmap, 0, g.clusterCount);
        continue;
      }
      if (!bitmapRead) continue;
      const bool swapFile = number == scan.pagefileRecord || number == scan.hiberfilRecord;
      const bool badClusters = number == 8 && Le64(a + 48) > 0 && Le64(a + 56) == 0;
      if (swapFile || badClusters) {
        ExcludeNtfsAttributeRuns(scan, bitmap, record.data(), at, number, true);
        ExcludeNtfsAttributeRuns(scan, changeStore, record.data(), at, number, false);
      } else if (changeStore != nullptr && number > 16 && seen && !changed) {
        ExcludeNtfsAttributeRuns(scan, changeStore, record.data(), at, number, false);
      }
    }
  }
  if (!bitmapRead) return kScanDamagedMft;
  if (bitmap->Failed() || (changeStore != nullptr && changeStore->Failed())) return 1102;
  g.usedClusters = scan.usedClusters;
  return 0;
}

}  // namespace imgcore
