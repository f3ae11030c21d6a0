/*
 * Turns a boot sector into a FAT or NTFS layout, then uses that layout to find the directory,
 * allocation table or MFT record that holds the answer. Callers pass the 512-byte boot sector and
 * a callback that reads sectors; no state is kept, so a function that needs a layout parses the
 * boot sector again. The range checks made while parsing are what the later divisions and offsets
 * rely on. For NTFS the path runs from an MFT record through update-sequence repair to an
 * attribute, and for the space count on through its cluster runs to the bitmap.
 */
#include "imgcore/disk/VolumeProbe.h"

#include "imgcore/EngineSupport.h"
#include "imgcore/disk/DiskDevice.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace imgcore {

namespace {

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, 6 & 5 is 4. Zero would pass that test, so v
// >= 1 keeps it out; the layout functions divide by this value.
bool IsPowerOfTwoUpTo128(DWORD v) { return v >= 1 && v <= 128 && (v & (v - 1)) == 0; }

// FAT layout values of a checked boot sector.
struct FatLayout {
  DWORD sectorsPerCluster = 0;
  DWORD reserved = 0;
  DWORD fats = 0;
  DWORD fatSectors = 0;
  DWORD rootSectors = 0;     // FAT12/16 fixed root directory
  ULONGLONG totalSectors = 0;
  ULONGLONG dataStart = 0;   // sector of cluster 2
  ULONGLONG clusters = 0;
  DWORD rootCluster = 0;     // FAT32
  int bits = 0;              // 12, 16 or 32
};

// Fills *f and answers whether it is usable; after false the fields may be half set. Example: 1
// reserved sector, 2 FATs of 9 sectors, 224 root entries and 2880 sectors in all give 14 root
// sectors, dataStart 33 and, at one sector per cluster, 2847 clusters, hence 12 bits.
bool FatLayoutOf(const BYTE* s, FatLayout* f) {
  if (Le16(s + 11) != 512 || !IsPowerOfTwoUpTo128(s[13]) || Le16(s + 14) == 0 || s[16] < 1 || s[16] > 2) return false;
  f->sectorsPerCluster = s[13];
  f->reserved = Le16(s + 14);
  f->fats = s[16];
  // A zero 16-bit FAT size marks FAT32, whose size is the 32-bit field at 36. The cluster count
  // only decides between 12 and 16 bits.
  const bool fat32 = Le16(s + 22) == 0;
  f->fatSectors = fat32 ? Le32(s + 36) : Le16(s + 22);
  if (f->fatSectors == 0) return false;
  f->rootSectors = fat32 ? 0 : (Le16(s + 17) * 32u + 511) / 512;
  f->totalSectors = Le16(s + 19) != 0 ? Le16(s + 19) : Le32(s + 32);
  f->dataStart = f->reserved + static_cast<ULONGLONG>(f->fats) * f->fatSectors + f->rootSectors;
  // Checked before the unsigned subtraction below, which would otherwise wrap to a huge cluster
  // count.
  if (f->totalSectors <= f->dataStart) return false;
  f->clusters = (f->totalSectors - f->dataStart) / f->sectorsPerCluster;
  if (fat32) {
    f->rootCluster = Le32(s + 44);
    // Cluster numbers start at 2, so the highest valid one is clusters + 1.
    if (f->rootCluster < 2 || f->rootCluster >= f->clusters + 2) return false;
    f->bits = 32;
  } else {
    if (Le16(s + 17) == 0) return false;
    f->bits = f->clusters < 4085 ? 12 : 16;
  }
  // The table must have room for every cluster's entry.
  return static_cast<ULONGLONG>(f->fatSectors) * 512 * 8 / f->bits >= f->clusters + 2;
}

// NTFS sizes of a file record or index block from their signed byte.
ULONGLONG NtfsUnitBytes(BYTE value, ULONGLONG clusterBytes) {
  const auto v = static_cast<signed char>(value);
  if (v > 0) return static_cast<ULONGLONG>(v) * clusterBytes;
  if (v < -16 || v > -8) return 0;
  return 1ull << -v;
}

struct NtfsLayout {
  ULONGLONG clusterBytes = 0;
  ULONGLONG totalSectors = 0;
  ULONGLONG clusters = 0;
  ULONGLONG mftCluster = 0;
  ULONGLONG recordBytes = 0;
};

bool NtfsLayoutOf(const BYTE* s, NtfsLayout* n) {
  if (Le16(s + 11) != 512 || !IsPowerOfTwoUpTo128(s[13])) return false;
  n->clusterBytes = 512ull * s[13];
  n->totalSectors = Le64(s + 40);
  n->clusters = n->totalSectors / s[13];
  n->mftCluster = Le64(s + 48);
  n->recordBytes = NtfsUnitBytes(s[64], n->clusterBytes);
  const ULONGLONG index = NtfsUnitBytes(s[68], n->clusterBytes);
  if (n->recordBytes < 256 || n->recordBytes > 65536 || index < 256 || index > 65536) return false;
  // Both cluster numbers, at 48 and 56, must lie inside the volume. The cluster count is rounded
  // down, so a partial cluster at the end is not counted.
  return n->clusters != 0 && n->mftCluster < n->clusters && Le64(s + 56) < n->clusters;
}

// Widens a byte range to whole sectors and copies the wanted part out. Offset 1000 with count 100
// reads sectors 1 and 2 and copies from byte 488 of them.
bool ReadBytes(const VolumeSectorReader& read, ULONGLONG offset, BYTE* out, std::size_t count) {
  const ULONGLONG first = offset / 512;
  const ULONGLONG last = (offset + count + 511) / 512;
  std::vector<BYTE> sectors(static_cast<std::size_t>((last - first) * 512));
  if (!read(first, static_cast<DWORD>(last - first), sectors.data())) return false;
  std::memcpy(out, sectors.data() + offset % 512, count);
  return true;
}

// MFT record `number` with its update sequence applied; the first records
// of the MFT lie in its first run.
bool ReadMftRecord(const BYTE* boot, const NtfsLayout& n, ULONGLONG number, const VolumeSectorReader& read,
                   std::vector<BYTE>* record) {
  record->assign(static_cast<std::size_t>(n.recordBytes), 0);
  const ULONGLONG offset = n.mftCluster * n.clusterBytes + number * n.recordBytes;
  if (!ReadBytes(read, offset, record->data(), record->size())) return false;
  BYTE* r = record->data();
  if (std::memcmp(r, "FILE", 4) != 0) return false;
  return FixUpdateSequence(static_cast<DWORD>(n.recordBytes), Le16(r + 4), r) == 1 || n.recordBytes > 4096;
}

// The attribute of `type` in a record: its offset, or 0.
std::size_t FindAttribute(const std::vector<BYTE>& record, DWORD type) {
  std::size_t at = Le16(record.data() + 20);
  while (at + 16 <= record.size()) {
    const DWORD t = Le32(record.data() + at);
    const DWORD length = Le32(record.data() + at + 4);
    if (t == 0xFFFFFFFF || length < 16 || at + length > record.size()) return 0;
    if (t == type) return at;
    at += length;
  }
  return 0;
}

// The cluster runs of a non-resident attribute: (first cluster, count) pairs.
bool DecodeRuns(const std::vector<BYTE>& record, std::size_t attribute,
                std::vector<std::pair<ULONGLONG, ULONGLONG>>* runs) {
  const BYTE* a = record.data() + attribute;
  const DWORD length = Le32(a + 4);
  // A resident attribute has no run list, and a non-resident header takes at least 0x40 bytes.
  if (a[8] == 0 || length < 0x40) return false;
  std::size_t at = Le16(a + 32);
  LONGLONG lcn = 0;
  while (at < length) {
    const BYTE header = a[at++];
    if (header == 0) return true;
    // The low nibble is the size of the count, the high nibble the size of the offset: header 0x21
    // is followed by one count byte and two offset bytes, both little-endian.
    const int lengthBytes = header & 0x0F, offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + lengthBytes + offsetBytes > length) return false;
    ULONGLONG count = 0;
    for (int i = 0; i < lengthBytes; ++i) count |= static_cast<ULONGLONG>(a[at + i]) << (8 * i);
    at += lengthBytes;
    if (offsetBytes == 0) continue;  // a sparse run holds no clusters
    LONGLONG delta = 0;
    for (int i = 0; i < offsetBytes; ++i) delta |= static_cast<LONGLONG>(a[at + i]) << (8 * i);
    // Offsets are signed and relative to the previous run's first cluster. A one-byte 0xE0 reads
    // as 224, and subtracting 256 makes it -32, a run that lies 32 clusters earlier.
    if (offsetBytes < 8 && (a[at + offsetBytes - 1] & 0x80)) delta -= static_cast<LONGLONG>(1) << (8 * offsetBytes);
    at += offsetBytes;
    lcn += delta;
    if (lcn < 0) return false;
    runs->emplace_back(static_cast<ULONGLONG>(lcn), count);
  }
  return true;
}

}  // namespace

const char* FileSystemNameOfBootSector(const BYTE* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return "";
  // A sector that carries the NTFS name but fails the NTFS checks is not tried as FAT.
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return CheckBootParameters(s, 3) ? "NTFS" : "";
  FatLayout f;
  if (!FatLayoutOf(s, &f)) return "";
  return f.bits == 32 ? "FAT32" : "FAT";
}

DWORD FileSystemCodeOfName(const std::u16string& name) {
  std::u16string upper = name;
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  if (upper == u"NTFS") return 3;
  if (upper == u"FAT32") return 2;
  if (upper == u"FAT16") return 1;
  if (upper == u"NTFS5") return 4;
  if (upper == u"FAT") return 1;
  return 0;
}

bool CheckBootParameters(const BYTE* s, DWORD code) {
  if (code == 3 || code == 4) {
    NtfsLayout n;
    return NtfsLayoutOf(s, &n);
  }
  FatLayout f;
  if (code != 1 && code != 2) return false;
  // The layout's width must agree with the code: 2 takes 32-bit tables only, 1 takes 12 and 16.
  return FatLayoutOf(s, &f) && (f.bits == 32) == (code == 2);
}

int FatEntryBitsOfBootSector(const BYTE* s) {
  FatLayout f;
  return FatLayoutOf(s, &f) ? f.bits : 0;
}

bool FindFatDirectoryLabel(const BYTE* boot, const VolumeSectorReader& read, BYTE label[11]) {
  FatLayout f;
  if (!FatLayoutOf(boot, &f)) return false;
  BYTE sector[512];
  // One directory sector: 1 found, 0 go on, -1 the directory ends.
  auto scan = [&](ULONGLONG at) {
    if (!read(at, 1, sector)) return -1;
    for (int e = 0; e < 16; ++e) {
      const BYTE* d = sector + 32 * e;
      if (d[0] == 0) return -1;
      if (d[0] == 0xE5) continue;
      // Long-name entries have attribute 0x0F, which includes the volume-label bit 0x08, so they
      // must be excluded before that bit is tested.
      if (d[11] != 0x0F && (d[11] & 0x08)) {
        std::memcpy(label, d, 11);
        return 1;
      }
    }
    return 0;
  };
  if (f.bits != 32) {
    const ULONGLONG root = f.reserved + static_cast<ULONGLONG>(f.fats) * f.fatSectors;
    for (DWORD i = 0; i < f.rootSectors; ++i) {
      int r = scan(root + i);
      if (r != 0) return r == 1;
    }
    return false;
  }
  std::unordered_set<DWORD> seen;
  DWORD cluster = f.rootCluster;
  // An end-of-chain mark such as 0x0FFFFFFF fails the range test on a volume with fewer clusters,
  // and a cluster already in the set ends a looping chain.
  while (cluster >= 2 && cluster < f.clusters + 2 && seen.insert(cluster).second) {
    const ULONGLONG first = f.dataStart + static_cast<ULONGLONG>(cluster - 2) * f.sectorsPerCluster;
    for (DWORD i = 0; i < f.sectorsPerCluster; ++i) {
      int r = scan(first + i);
      if (r != 0) return r == 1;
    }
    // A sector holds 128 four-byte entries: cluster 300 is entry 44 of FAT sector 2. This
    // overwrites the directory sector, which has been scanned by then. The layout check ensures
    // that the entry lies within the first FAT.
    if (!read(f.reserved + cluster / 128, 1, sector)) return false;
    cluster = Le32(sector + 4 * (cluster % 128)) & 0x0FFFFFFF;
  }
  return false;
}

std::u16string VolumeLabelOf(const BYTE* boot, const VolumeSectorReader& read) {
  std::u16string label;
  const std::string name = FileSystemNameOfBootSector(boot);
  if (name == "FAT" || name == "FAT32") {
    BYTE raw[11];
    if (!FindFatDirectoryLabel(boot, read, raw)) return label;
    int n = 11;
    while (n > 0 && raw[n - 1] == ' ') --n;
    // Each stored byte becomes one UTF-16 unit; no code page is applied.
    for (int i = 0; i < n; ++i) label.push_back(static_cast<char16_t>(raw[i]));
    return label;
  }
  if (name != "NTFS") return label;
  NtfsLayout n;
  std::vector<BYTE> record;
  // Record 3 is $Volume, and attribute 0x60 in it holds the volume name as UTF-16 text.
  if (!NtfsLayoutOf(boot, &n) || !ReadMftRecord(boot, n, 3, read, &record)) return label;
  const std::size_t a = FindAttribute(record, 0x60);
  if (a == 0 || record[a + 8] != 0) return label;
  const DWORD length = Le32(record.data() + a + 16);
  const std::size_t offset = a + Le16(record.data() + a + 20);
  if (offset + length > record.size()) return label;
  for (DWORD i = 0; i + 1 < length; i += 2) label.push_back(static_cast<char16_t>(Le16(record.data() + offset + i)));
  return label;
}

bool VolumeSpaceOf(const BYTE* boot, const VolumeSectorReader& read, ULONGLONG* total, ULONGLONG* freeBytes) {
  const std::string name = FileSystemNameOfBootSector(boot);
  if (name == "FAT" || name == "FAT32") {
    FatLayout f;
    // The name test above has already passed this layout; the call is here to fill f.
    FatLayoutOf(boot, &f);
    // A table holds at most 2^28 entries (FAT32's 28 bits): a boot sector
    // that claims more is no volume to count, and must not size the buffer.
    if (f.bits == 0 || f.clusters + 2 > (1ull << 28)) return false;
    const ULONGLONG clusterBytes = 512ull * f.sectorsPerCluster;
    ULONGLONG freeClusters = 0;
    std::vector<BYTE> sectors;
    // The 2 extra bytes cover the rounding down of 12-bit entries and the two-byte read of the
    // last one. 2847 clusters at 12 bits give 4275 bytes, hence 9 sectors.
    const ULONGLONG tableBytes = (f.clusters + 2) * f.bits / 8 + 2;
    const ULONGLONG tableSectors = std::min<ULONGLONG>(f.fatSectors, (tableBytes + 511) / 512);
    sectors.resize(static_cast<std::size_t>(tableSectors * 512));
    // Reads at most 2048 sectors, 1 MiB, per call.
    for (ULONGLONG i = 0; i < tableSectors; i += 2048)
      if (!read(f.reserved + i, static_cast<DWORD>(std::min<ULONGLONG>(2048, tableSectors - i)), sectors.data() + i * 512))
        return false;
    const BYTE* t = sectors.data();
    for (ULONGLONG c = 2; c < f.clusters + 2; ++c) {
      // A table shorter than its volume's clusters ends the count.
      const ULONGLONG at = f.bits == 32 ? 4 * c : f.bits == 16 ? 2 * c : c * 3 / 2;
      if (at + (f.bits == 32 ? 4 : 2) > sectors.size()) break;
      DWORD v;
      // The top four bits of a FAT32 entry are reserved and must not make a free cluster look
      // used. Two FAT12 entries share three bytes: cluster 4 is the low 12 bits of the word at
      // byte 6, cluster 5 the high 12 bits of the word at byte 7.
      if (f.bits == 32) v = Le32(t + 4 * c) & 0x0FFFFFFF;
      else if (f.bits == 16) v = Le16(t + 2 * c);
      else v = (c & 1) ? Le16(t + c * 3 / 2) >> 4 : Le16(t + c * 3 / 2) & 0x0FFF;
      if (v == 0) ++freeClusters;
    }
    *total = f.clusters * clusterBytes;
    *freeBytes = freeClusters * clusterBytes;
    return true;
  }
  if (name != "NTFS") return false;
  NtfsLayout n;
  std::vector<BYTE> record;
  // Record 6 is $Bitmap; its data attribute, 0x80, has one bit per cluster, lowest bit first, set
  // when the cluster is in use.
  if (!NtfsLayoutOf(boot, &n) || !ReadMftRecord(boot, n, 6, read, &record)) return false;
  const std::size_t a = FindAttribute(record, 0x80);
  std::vector<std::pair<ULONGLONG, ULONGLONG>> runs;
  if (a == 0 || !DecodeRuns(record, a, &runs)) return false;
  ULONGLONG bit = 0, used = 0;
  // About 1 MiB is read at a time: 256 clusters of 4 KiB.
  const ULONGLONG chunkClusters = std::max<ULONGLONG>(1, (1u << 20) / n.clusterBytes);
  std::vector<BYTE> chunk;
  for (const auto& [lcn, count] : runs) {
    for (ULONGLONG c = 0; c < count && bit < n.clusters; c += chunkClusters) {
      const ULONGLONG take = std::min(chunkClusters, count - c);
      // A run that reaches past the volume fails the whole count before anything is read from
      // there.
      if (lcn + c + take > n.clusters) return false;
      chunk.resize(static_cast<std::size_t>(take * n.clusterBytes));
      if (!ReadBytes(read, (lcn + c) * n.clusterBytes, chunk.data(), chunk.size())) return false;
      // The bitmap can be longer than the volume needs, so counting stops at the last cluster,
      // even in the middle of a byte.
      for (std::size_t i = 0; i < chunk.size() && bit < n.clusters; ++i) {
        for (int b = 0; b < 8 && bit < n.clusters; ++b, ++bit)
          if (chunk[i] & (1u << b)) ++used;
      }
    }
  }
  // Runs that cover too few bits give no answer, as the missing clusters would otherwise be
  // reported as free.
  if (bit < n.clusters) return false;
  *total = n.clusters * n.clusterBytes;
  *freeBytes = (n.clusters - used) * n.clusterBytes;
  return true;
}

// Declared with the engine's support routines; kept here, as the probe
// also serves callers without the engine.
int FixUpdateSequence(DWORD recordSize, DWORD sequenceOffset, BYTE* record) {
  if (record == nullptr) return 0;
  if (recordSize != 1024 && recordSize != 2048 && recordSize != 4096) return 1;
  const DWORD sectors = recordSize / 512;
  // The number and its array must end before the first sector's last word. A 1024-byte record
  // needs 6 bytes, so an offset of 48 ends at 54.
  if (sequenceOffset + 2 * (sectors + 1) > 510) return 0;
  auto word = [record](DWORD offset) { return static_cast<WORD>(record[offset] | (record[offset + 1] << 8)); };
  const WORD sequence = word(sequenceOffset);
  // All sectors are compared before any word is put back, so a record that fails stays as it was
  // read.
  for (DWORD k = 0; k < sectors; ++k) {
    if (word(512 * k + 510) != sequence) return 0;
  }
  for (DWORD k = 0; k < sectors; ++k) {
    record[512 * k + 510] = record[sequenceOffset + 2 + 2 * k];
    record[512 * k + 511] = record[sequenceOffset + 3 + 2 * k];
  }
  return 1;
}

bool ProbeDriveVolume(int drive, std::u16string* fileSystemName, ULONGLONG* totalBytes) {
  const std::optional<VolumeWindow> window = DriveVolumeWindow(drive);
  if (!window) return false;
  DeviceFile file;
  BYTE boot[kSectorBytes];
  if (!file.Open(window->path, false, true) || !ReadWindowSectors(*window, file, 0, 1, boot)) return false;
  const std::string name = FileSystemNameOfBootSector(boot);
  if (name.empty()) return false;
  // The callback refers to the local window and file, so it must not outlive this call.
  const VolumeSectorReader read = [&](ULONGLONG sector, DWORD count, BYTE* out) {
    return ReadWindowSectors(*window, file, sector, count, out);
  };
  ULONGLONG total = 0, free = 0;
  // A volume with a recognised name but unreadable allocation data still succeeds, with a total of
  // 0.
  if (!VolumeSpaceOf(boot, read, &total, &free)) total = 0;
  *fileSystemName = std::u16string(name.begin(), name.end());
  *totalBytes = total;
  return true;
}

}  // namespace imgcore
