#include "imgcore/disk/PartitionTable.h"

#include "common/ConsoleUser.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/core/Errors.h"
#include "platform/files/FileHandle.h"
#include "platform/identity/Impersonation.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// Saved partition tables (the first area of a whole-disk set file): the
// disk's master boot record (512 bytes), then for every non-empty entry in
// table order one block: 512 bytes for raw types 5, 7 and 15 (an extended
// boot record, or an NTFS boot sector), 1,536 bytes (three sectors) for the
// others, and after an NTFS entry's sectors 16,384 bytes of its MFT. The
// block of an extended entry is followed at once by the blocks of its own
// table (depth first). Positions are not stored: the restore walks the
// saved tables the way the save walked the disk's.

namespace imgcore {

namespace {

constexpr int kUpdateTries = 20;

bool ReadExactly(platform::FileHandle& file, void* buffer, DWORD count, bool* endOfFile) {
  DWORD got = 0;
  *endOfFile = false;
  if (!platform::ReadFile(file, buffer, count, &got)) return false;
  if (got == 0) *endOfFile = true;
  return got == count;
}

bool WriteExactly(platform::FileHandle& file, const void* buffer, DWORD count) {
  DWORD written = 0;
  return platform::WriteFile(file, buffer, count, &written) && written == count;
}

LONGLONG FilePosition(platform::FileHandle& file) { return SeekFile64(file, 0, FILE_CURRENT); }

// Where a whole-disk set file's saved blocks end: at its tail's header,
// which its trailer (the file's last 52 bytes, tag "ESEH") names; -1 when
// the file has no such trailer. The file position is kept.
LONGLONG SavedBlocksEnd(platform::FileHandle& file) {
  constexpr LONGLONG kTrailerBytes = 52;
  const LONGLONG at = FilePosition(file);
  const LONGLONG end = SeekFile64(file, 0, FILE_END);
  LONGLONG header = -1;
  BYTE trailer[kTrailerBytes];
  bool eof = false;
  if (at >= 0 && end >= kTrailerBytes && SeekFile64(file, end - kTrailerBytes, FILE_BEGIN) >= 0 &&
      ReadExactly(file, trailer, kTrailerBytes, &eof) && std::memcmp(trailer, "ESEH", 4) == 0) {
    const ULONGLONG offset = Le32(trailer + 8) | static_cast<ULONGLONG>(Le32(trailer + 21)) << 32;
    if (offset <= static_cast<ULONGLONG>(end - kTrailerBytes)) header = static_cast<LONGLONG>(offset);
  }
  SeekFile64(file, at, FILE_BEGIN);
  return header;
}

DWORD BlockBytes(BYTE type) { return type == 5 || type == 7 || type == 15 ? 512 : 1536; }

// The sector of an NTFS volume's MFT, from its boot sector; 0 when the
// parameter block is not sound or the block would leave the partition.
ULONGLONG MftSector(const BYTE* boot, ULONGLONG start, ULONGLONG count) {
  if (!CheckBootParameters(boot, 3)) return 0;
  const ULONGLONG sector = start + Le64(boot + 0x30) * boot[0x0D];
  if (sector + CPartitionTable::kNtfsBlockBytes / 512 > start + count) return 0;
  return sector;
}

void SetText(char* field, std::size_t size, const char* text) {
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

void RefreshDisk(int disk, int times) {
  for (int t = 0; t < times; ++t) {
    int tries = 0;
    while (!UpdateDiskProperties(disk) && ++tries < kUpdateTries) ::usleep(100 * 1000);
    if (tries == kUpdateTries) {
      DiskLogLine("Disk " + std::to_string(disk) + ": the kernel did not reread the partition tables");
      return;
    }
  }
}

}  // namespace

CPartitionTable::~CPartitionTable() { delete[] m_records; }

int CPartitionTable::GetPartitionCount(int disk) const {
  if (!m_loaded || disk < 0 || disk >= kMaxDisks) return -1;
  return static_cast<int>(m_partitionCount[disk]);
}

int CPartitionTable::LoadDiskGeometry(int disk) {
  DISK_GEOMETRY g{};
  if (!GetPhysicalDriveGeometry(disk, &g)) return 0;
  m_sectorsPerTrack = g.SectorsPerTrack;
  m_bytesPerSector = g.BytesPerSector;
  m_tracksPerCylinder = g.TracksPerCylinder;
  m_cylinders = static_cast<ULONGLONG>(g.Cylinders);
  m_geometryDisk = static_cast<DWORD>(disk);
  return 1;
}

ULONGLONG CPartitionTable::GetDiskSectorCount(int disk) {
  DISK_GEOMETRY g{};
  if (!GetPhysicalDriveGeometry(disk, &g)) return 0;
  return static_cast<ULONGLONG>(g.Cylinders) * g.TracksPerCylinder * g.SectorsPerTrack;
}

ULONGLONG CPartitionTable::GetDiskSizeRounded(int disk) {
  DISK_GEOMETRY g{};
  if (!GetPhysicalDriveGeometry(disk, &g)) return 0;
  const ULONGLONG bytes = static_cast<ULONGLONG>(g.TracksPerCylinder) * g.SectorsPerTrack * g.BytesPerSector *
                          static_cast<ULONGLONG>(g.Cylinders);
  return bytes >> 30 << 30;
}

DWORD CPartitionTable::SectorOfEntry(const PartitionTableEntry& e, DWORD base, int depth) const {
  // Below the master boot record every extended entry is a link, relative to
  // the extended partition's start.
  if (ClassOfType(e.type) == PartitionClass::Extended && depth > 0) return e.relativeStart + m_extendedBase;
  if (m_extendedBase != 0 && IsLinkType(e.type)) return e.relativeStart + m_extendedBase;
  return e.relativeStart + base;
}

bool CPartitionTable::StoreRecord(const PartitionRecord& record, int disk) {
  if (m_recordCount >= kMaxRecords) {
    DiskLogLine("Disk " + std::to_string(disk) + ": more than 24 partitions and disks; the rest is left out");
    return false;
  }
  m_records[m_recordCount++] = record;
  return true;
}

int CPartitionTable::ScanDisks() {
  std::memset(m_firstRecord, 0, sizeof m_firstRecord);
  std::memset(m_partitionCount, 0, sizeof m_partitionCount);
  m_savedBlocks = 0;
  if (!m_records) {
    m_records = new (std::nothrow) PartitionRecord[kRecordSlots];
    if (!m_records) return -1;
  }
  std::memset(m_records, 0, sizeof(PartitionRecord) * kRecordSlots);
  std::memset(&m_records[kRecordSlots - 1], '?', sizeof(PartitionRecord));
  m_recordCount = 0;
  m_extendedBase = 0;
  for (auto& lines : m_leftOut) lines.clear();
  for (int disk = 0; disk < kScannedDisks; ++disk) {
    BYTE sector[512];
    // A disk that cannot be read (no entry, or one the process may not open)
    // holds no records, and the disks after it are still scanned.
    if (!ReadDiskSectors(disk, sector, 0, 1)) continue;
    m_firstRecord[disk] = m_recordCount;
    const bool hasTable = Le16(sector + 510) == m_bootSignature &&
                          (sector[0x1C2] || sector[0x1D2] || sector[0x1E2] || sector[0x1F2]);
    if (hasTable) {
      ULONGLONG size = 0;
      GetPhysicalDriveSize(disk, &size);
      ChainCheck check(disk, size / 512);
      check.CollectRefusals(&m_leftOut[disk]);
      check.EnterTable(0, 0);
      BYTE table[512];
      std::memcpy(table, sector, 512);
      WalkPartitionTable(table, 0, disk, check, 0);
      m_extendedBase = 0;
      continue;
    }
    DISK_GEOMETRY g{};
    if (!GetPhysicalDriveGeometry(disk, &g)) continue;
    PartitionRecord raw{};
    raw.marker = 0xFF;
    raw.disk = static_cast<WORD>(disk);
    raw.kind = 0;
    raw.driveNumber = -1;
    SetText(raw.label, sizeof raw.label, "None       ");
    SetText(raw.fileSystemName, sizeof raw.fileSystemName, "Raw     ");
    raw.entry.sectorCount = static_cast<DWORD>(
        std::min<ULONGLONG>(static_cast<ULONGLONG>(g.Cylinders) * g.TracksPerCylinder * g.SectorsPerTrack, 0xFFFFFFFFu));
    StoreRecord(raw, disk);
  }
  m_loaded = 1;
  return 0;
}

CPartitionTable::Walk CPartitionTable::WalkPartitionTable(const BYTE* table, DWORD base, int disk, ChainCheck& check,
                                                          int depth) {
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(table, i);
    const PartitionClass cls = ClassOfType(e.type);
    if (cls == PartitionClass::Empty) continue;
    const DWORD at = SectorOfEntry(e, base, depth);
    if (!check.AcceptEntry(e, base, at, depth == 0)) return Walk::Stop;
    BYTE sector[512];
    if (!ReadDiskSectors(disk, sector, at, 1)) return Walk::Stop;
    if (cls == PartitionClass::Extended) {
      if (!check.EnterTable(at, depth + 1) || !HasBootSignature(sector)) return Walk::Stop;
      if (depth == 0) m_extendedBase = e.relativeStart;
      WalkPartitionTable(sector, at, disk, check, depth + 1);
      continue;
    }
    PartitionRecord r{};
    r.marker = 0xFF;
    r.disk = static_cast<WORD>(disk);
    r.kind = 0xFF;
    r.entry = e;
    r.startSector = at;
    r.driveNumber = cls == PartitionClass::Unknown ? -1 : FindDriveOfBootSector(sector, disk, at);
    if (cls != PartitionClass::Unknown) std::memcpy(r.bootParameters, sector + 0x0B, sizeof r.bootParameters);
    const char* name = nullptr;
    DWORD nameOffset = 0, serialOffset = 0;
    if (cls == PartitionClass::Fat16) name = "FAT16   ", nameOffset = 0x36, serialOffset = 0x27;
    if (cls == PartitionClass::Fat32) name = "FAT32   ", nameOffset = 0x52, serialOffset = 0x43;
    if (cls == PartitionClass::Ntfs) name = "NTFS    ", nameOffset = 0x03, serialOffset = 0x53;
    if (name) r.serial = Le32(sector + serialOffset);
    if (name && std::memcmp(sector + nameOffset, name, 8) == 0) {
      SetText(r.fileSystemName, sizeof r.fileSystemName, name);
      if (cls != PartitionClass::Ntfs) ReadVolumeLabel(cls == PartitionClass::Fat16 ? 1 : 2, &r);
    } else {
      SetText(r.label, sizeof r.label, "None       ");
      SetText(r.fileSystemName, sizeof r.fileSystemName, "Unknown ");
    }
    if (!StoreRecord(r, disk)) return Walk::Stop;
    ++m_partitionCount[disk];
  }
  return Walk::Ok;
}

int ReadVolumeLabel(int kind, PartitionRecord* record) {
  std::memset(record->label, ' ', sizeof record->label);
  BYTE boot[512] = {};
  std::memcpy(boot + 0x0B, record->bootParameters, sizeof record->bootParameters);
  boot[510] = 0x55;
  boot[511] = 0xAA;
  const int disk = record->disk;
  const ULONGLONG start = record->startSector;
  const ULONGLONG count = record->entry.sectorCount;
  VolumeSectorReader reader = [&](ULONGLONG sector, DWORD n, BYTE* out) {
    return sector + n <= count && start + sector + n <= 0xFFFFFFFFu &&
           ReadDiskSectors(disk, out, static_cast<DWORD>(start + sector), n) != 0;
  };
  BYTE label[11];
  if ((kind == 1 || kind == 2) && FindFatDirectoryLabel(boot, reader, label)) {
    std::memcpy(record->label, label, sizeof label);
    return 1;
  }
  std::memcpy(record->label, "None", 4);
  return 0;
}

int CPartitionTable::SavePartitionTables(int disk, const char16_t* fileName) {
  if (fileName == nullptr) return -1;
  platform::FileHandle file = platform::CreateFileW(fileName, GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  if (!file.IsValid()) return -1;
  return SavePartitionTables(disk, file);
}

int CPartitionTable::SavePartitionTables(int disk, platform::FileHandle& file) {
  if (!file.IsValid()) return -1;
  m_recordCount = 0;
  m_extendedBase = 0;
  m_savedBlocks = 0;
  BYTE sector[512];
  if (!ReadDiskSectors(disk, sector, 0, 1)) {
    DiskLogLine("Disk " + std::to_string(disk) + ": its master boot record cannot be read");
    return -1;
  }
  if (!WriteExactly(file, sector, 512)) {
    DiskLogLine("Disk " + std::to_string(disk) + ": the saved partition tables cannot be written");
    return -1;
  }
  m_savedBlocks = 1;
  Walk walk = Walk::Ok;
  if (HasBootSignature(sector)) {
    ULONGLONG size = 0;
    GetPhysicalDriveSize(disk, &size);
    ChainCheck check(disk, size / 512);
    check.EnterTable(0, 0);
    walk = SaveTableChain(file, sector, 0, disk, check, 0);
  }
  m_extendedBase = 0;
  return walk == Walk::Fail ? -1 : 0;
}

CPartitionTable::Walk CPartitionTable::SaveTableChain(platform::FileHandle& file, const BYTE* table, DWORD base,
                                                      int disk, ChainCheck& check, int depth) {
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(table, i);
    if (e.type == 0) continue;
    const PartitionClass cls = ClassOfType(e.type);
    const DWORD at = SectorOfEntry(e, base, depth);
    // A refused entry ends the whole save, so that the saved blocks stay in
    // the order a restore of these tables expects them.
    if (!check.AcceptEntry(e, base, at, depth == 0)) return Walk::Stop;
    const DWORD bytes = BlockBytes(e.type);
    BYTE block[1536] = {};
    if (!ReadDiskSectors(disk, block, at, bytes / 512)) {
      DiskLogLine("Disk " + std::to_string(disk) + ": sector " + std::to_string(at) + " cannot be read");
      return Walk::Fail;
    }
    std::vector<BYTE> mft;
    if (cls == PartitionClass::Ntfs) {
      mft.assign(kNtfsBlockBytes, 0);
      const ULONGLONG sector = MftSector(block, at, e.sectorCount);
      if (sector != 0 && (sector > 0xFFFFFFFFu || !ReadDiskSectors(disk, mft.data(), static_cast<DWORD>(sector),
                                                                    kNtfsBlockBytes / 512))) {
        DiskLogLine("Disk " + std::to_string(disk) + ": the MFT at sector " + std::to_string(sector) +
                    " cannot be read");
        return Walk::Fail;
      }
    }
    if (!WriteExactly(file, block, bytes) || (!mft.empty() && !WriteExactly(file, mft.data(), kNtfsBlockBytes))) {
      DiskLogLine("Disk " + std::to_string(disk) + ": the saved partition tables cannot be written");
      return Walk::Fail;
    }
    ++m_savedBlocks;
    if (cls != PartitionClass::Extended) continue;
    if (!check.EnterTable(at, depth + 1) || !HasBootSignature(block)) return Walk::Stop;
    if (depth == 0) m_extendedBase = e.relativeStart;
    Walk inner = SaveTableChain(file, block, at, disk, check, depth + 1);
    if (inner != Walk::Ok) return inner;
  }
  return Walk::Ok;
}

void CPartitionTable::LbaToChs(BYTE out[3], DWORD sector) const {
  const DWORD s = m_sectorsPerTrack, h = m_tracksPerCylinder;
  if (s == 0 || h == 0) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  DWORD cylinder = sector / (s * h);
  DWORD head = (sector / s) % h;
  DWORD index = sector % s;
  if (cylinder > 1023) {
    cylinder = 1023;
    head = h - 1;
    index = s - 1;
  }
  out[0] = static_cast<BYTE>(cylinder & 0xFF);
  out[1] = static_cast<BYTE>(head);
  out[2] = static_cast<BYTE>((index + 1) | ((cylinder >> 8) & 3) << 6);
}

void CPartitionTable::FillEntryChs(PartitionTableEntry& e, DWORD start, DWORD count) const {
  BYTE chs[3];
  LbaToChs(chs, start);
  e.startChs[0] = chs[1], e.startChs[1] = chs[2], e.startChs[2] = chs[0];
  LbaToChs(chs, start + count - 1);
  e.endChs[0] = chs[1], e.endChs[1] = chs[2], e.endChs[2] = chs[0];
}

namespace {

// The cluster counts the planner gives each FAT kind, a few clusters inside
// the kind's limits (4,084 at most for FAT12; 4,085 to 65,524 for FAT16;
// from 65,525 for FAT32, where mkfs.fat itself warns below 65,529) so that
// the formatter's own estimate of the count stays inside them as well.
constexpr ULONGLONG kFatMargin = 16;
constexpr ULONGLONG kFat12Most = 4084 - kFatMargin;
constexpr ULONGLONG kFat16Least = 4085 + kFatMargin;
constexpr ULONGLONG kFat16Most = 65524 - kFatMargin;
constexpr ULONGLONG kFat32Least = 65529 + kFatMargin;
constexpr ULONGLONG kFat32Most = 0x0FFFFFF5;

ULONGLONG FatTableSectors(DWORD bits, ULONGLONG clusters) {
  return ((clusters + 2) * bits + 8 * 512 - 1) / (8 * 512);
}

std::string Grouped(ULONGLONG n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// What one partition of a layout needs: at least `least` sectors, at most
// `most`, and in words what makes the least.
struct LayoutNeed {
  ULONGLONG least = 0, most = ~0ull;
  std::string what;
  bool possible = true;
};

LayoutNeed NeedOf(const ShrinkPartition& p, ULONGLONG b) {
  LayoutNeed need;
  const ULONGLONG used = p.usedBytes / b;
  need.least = used;
  need.what = Grouped(p.usedBytes) + " bytes used";
  if (p.fileSystemCode == 2) {
    const ULONGLONG cap = (1ull << 35) / b;
    if (cap <= 0xFFFFFFFFu) need.most = cap - 4 * b;
  }
  const DWORD c = p.clusterBytes;
  if (p.fatBits != 0 && b == 512 && c >= 512 && c <= 65536 && (c & (c - 1)) == 0) {
    const DWORD perCluster = c / 512;
    const ULONGLONG dataClusters = (p.usedBytes + c - 1) / c;
    const ULONGLONG least = p.fatBits == 12 ? 1 : p.fatBits == 16 ? kFat16Least : kFat32Least;
    const ULONGLONG most = p.fatBits == 12 ? kFat12Most : p.fatBits == 16 ? kFat16Most : kFat32Most;
    const std::string kind = "FAT" + std::to_string(p.fatBits) + " of " + Grouped(c) + "-byte clusters";
    if (dataClusters > most) {
      need.possible = false;
      need.what = kind + " holds at most " + Grouped(most) + " clusters, and its " + need.what + " take " +
                  Grouped(dataClusters);
      return need;
    }
    const ULONGLONG clusters = std::max(least, dataClusters);
    need.least = std::max(need.least, FatSectorsAtLeast(p.fatBits, clusters, perCluster));
    need.most = std::min(need.most, FatSectorsAtMost(p.fatBits, most, perCluster));
    need.what = kind + ", " + need.what + ": " + Grouped(clusters) + " clusters" +
                (clusters > dataClusters ? " (the least of a valid FAT" + std::to_string(p.fatBits) + ")" : "");
  } else if (p.ntfs && b == 512) {
    // A fresh NTFS brings its own $LogFile (2 MiB on volumes up to 200 MiB,
    // a hundredth above), $MFT, $MFTMirr and bitmaps before the files of the
    // image come back.
    need.least = used + (4ull << 20) / b + used / 32;
    need.what = "NTFS, " + need.what + " and room for its metadata";
  }
  // A logical drive's slot also holds the track of its extended boot record.
  if (p.fatBits != 0 || p.ntfs) need.least += 63;
  if (need.least > need.most) {
    need.possible = false;
    need.what += ", more than " + Grouped(need.most) + " sectors";
  }
  return need;
}

}  // namespace

ULONGLONG FatSectorsAtLeast(DWORD bits, ULONGLONG clusters, DWORD c) {
  if (c == 0) return ~0ull;
  // Reserved sectors, the root folder (512 entries for FAT12/16) and the
  // alignment of the data area to whole clusters, two tables big enough
  // for every cluster the partition could hold, and a track mkfs.fat may
  // leave off the end.
  const ULONGLONG reserved = bits == 32 ? 32 : 1;
  const ULONGLONG root = bits == 32 ? 0 : (32 + c - 1) / c * c;
  ULONGLONG fat = FatTableSectors(bits, clusters);
  ULONGLONG sectors = 0;
  for (int round = 0; round < 32; ++round) {
    sectors = reserved + (c - 1) + root + 2 * fat + clusters * c + 63;
    const ULONGLONG wider = FatTableSectors(bits, sectors / c);
    if (wider == fat) break;
    fat = wider;
  }
  return sectors;
}

ULONGLONG FatSectorsAtMost(DWORD bits, ULONGLONG clusters, DWORD c) {
  if (c == 0) return 0;
  // Whatever mkfs.fat reserves beyond one sector only takes clusters away.
  return 1 + 2 * FatTableSectors(bits, clusters) + clusters * c;
}

void DescribeSavedVolume(const BYTE* boot, BYTE type, ShrinkPartition* p) {
  if (!HasBootSignature(boot)) return;
  const PartitionClass cls = ClassOfType(type);
  if (cls == PartitionClass::Ntfs || std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
    p->ntfs = true;
    return;
  }
  const DWORD bytesPerSector = Le16(boot + 0x0B), perCluster = boot[0x0D], reserved = Le16(boot + 0x0E);
  const DWORD fats = boot[0x10], rootEntries = Le16(boot + 0x11), fat16Size = Le16(boot + 0x16);
  const ULONGLONG total = Le16(boot + 0x13) != 0 ? Le16(boot + 0x13) : Le32(boot + 0x20);
  const ULONGLONG fatSize = fat16Size != 0 ? fat16Size : Le32(boot + 0x24);
  if (bytesPerSector != 512 || perCluster == 0 || (perCluster & (perCluster - 1)) != 0 || fats == 0 ||
      reserved == 0 || fatSize == 0)
    return;
  const ULONGLONG meta = reserved + fats * fatSize + (rootEntries * 32ull + 511) / 512;
  if (meta >= total) return;
  const ULONGLONG clusters = (total - meta) / perCluster;
  p->clusterBytes = bytesPerSector * perCluster;
  // The restore formats a partition of a FAT32 type as FAT32 (a FAT16
  // image goes back onto it too); otherwise the volume's own kind comes
  // back: FAT32 by its table's form, FAT12 or FAT16 by its cluster count.
  p->fatBits = cls == PartitionClass::Fat32 || fat16Size == 0 ? 32 : clusters < 4085 ? 12 : 16;
}

int CPartitionTable::ComputeShrunkLayout(int partitionCount, const ShrinkPartition* partitions,
                                         ULONGLONG targetSectors) {
  m_newLayout.clear();
  m_layoutRefusal.clear();
  const ULONGLONG b = m_bytesPerSector;
  if (b == 0 || partitionCount <= 0 || partitions == nullptr) return 0;
  ULONGLONG usedTotal = 0;
  for (int i = 0; i < partitionCount; ++i) usedTotal += partitions[i].usedBytes / b;
  if (usedTotal == 0) return 0;
  std::vector<LayoutNeed> needs;
  for (int i = 0; i < partitionCount; ++i) {
    needs.push_back(NeedOf(partitions[i], b));
    if (!needs.back().possible) {
      m_layoutRefusal = "Partition " + std::to_string(i + 1) + " cannot be laid out: a " + needs.back().what;
      return 0;
    }
  }
  // The partitions start at sector 63, in their order; a partition that
  // would end past the disk is named.
  auto refuse = [&](const std::vector<ULONGLONG>& least) {
    m_newLayout.clear();
    ULONGLONG whole = 63;
    for (ULONGLONG sectors : least) whole += sectors;
    ULONGLONG end = 63;
    for (int i = 0; i < partitionCount; ++i) {
      if (end + least[static_cast<std::size_t>(i)] > targetSectors) {
        const ULONGLONG left = targetSectors > end ? targetSectors - end : 0;
        m_layoutRefusal = "Partition " + std::to_string(i + 1) + " does not fit the target disk: " +
                          needs[static_cast<std::size_t>(i)].what + " need " +
                          Grouped(least[static_cast<std::size_t>(i)]) + " sectors, and " + Grouped(left) +
                          " are left behind the partitions before it; the target disk offers " +
                          Grouped(targetSectors) + " sectors, and the set needs at least " + Grouped(whole) + " (" +
                          Grouped((whole * b + (1 << 20) - 1) >> 20) + " MiB)";
        break;
      }
      end += least[static_cast<std::size_t>(i)];
    }
  };
  // Each partition's used sectors and a share of the free ones in
  // proportion to its whole percent of the used space; kept when every
  // size holds what its file system needs.
  auto share = [&](const std::vector<ULONGLONG>& base) {
    ULONGLONG total = 63;
    for (ULONGLONG sectors : base) total += sectors;
    if (total > targetSectors) return false;
    const ULONGLONG free = targetSectors - total;
    ULONGLONG start = 63;
    m_newLayout.clear();
    for (int i = 0; i < partitionCount; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const ULONGLONG percent = (partitions[i].usedBytes * 100 / b) / usedTotal;
      ULONGLONG size = percent * free / 100 + base[k];
      if (partitions[i].fileSystemCode == 2) {
        const ULONGLONG cap = (1ull << 35) / b;
        if (cap <= 0xFFFFFFFFu && cap < size) size = cap - 4 * b;
      }
      size = std::min(size, needs[k].most);
      if (size < needs[k].least || start + size > 0xFFFFFFFFu || start + size > targetSectors) return false;
      m_newLayout.emplace_back(static_cast<DWORD>(start), static_cast<DWORD>(size));
      start += size;
    }
    return true;
  };
  std::vector<ULONGLONG> used, least;
  for (int i = 0; i < partitionCount; ++i) {
    used.push_back(partitions[i].usedBytes / b);
    least.push_back(needs[static_cast<std::size_t>(i)].least);
  }
  if (share(used) || share(least)) return 1;
  refuse(least);
  if (m_layoutRefusal.empty()) m_layoutRefusal = "The partitions need more sectors than a partition table entry holds";
  return 0;
}

bool CPartitionTable::RewriteExtendedRecord(BYTE* table) {
  // One logical drive per record: it starts 63 sectors into its slot; the
  // link points at the next slot, relative to the extended partition.
  bool haveLogical = false;
  for (int i = 0; i < 4; ++i) {
    PartitionTableEntry e = EntryOf(table, i);
    if (e.type == 0) continue;
    const DWORD k = m_nextLayout;
    if (ClassOfType(e.type) == PartitionClass::Extended) {
      if (!haveLogical || k >= m_logicalEnd) return false;
      e.relativeStart = m_newLayout[k].first - m_extendedBase;
      e.sectorCount = m_newLayout[k].second;
      FillEntryChs(e, m_newLayout[k].first, m_newLayout[k].second);
    } else {
      if (haveLogical || k >= m_logicalEnd || m_newLayout[k].second <= 63) return false;
      e.relativeStart = 63;
      e.sectorCount = m_newLayout[k].second - 63;
      FillEntryChs(e, m_newLayout[k].first + 63, e.sectorCount);
      haveLogical = true;
      ++m_nextLayout;
    }
    PutEntry(table, i, e);
  }
  return true;
}

int CPartitionTable::RestorePartitionTables(int disk, const char16_t* setFileName, int resize) {
  if (setFileName == nullptr) return -1;
  auto open = [setFileName] {
    return platform::CreateFileW(setFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL);
  };
  platform::FileHandle file = open();
  if (!file.IsValid() && !m_dryRun && ImpersonateConsoleUser() == 0) {
    file = open();
    platform::RevertToSelf();
  }
  return RestorePartitionTables(disk, file, resize);
}

int CPartitionTable::RestorePartitionTables(int disk, platform::FileHandle& file, int resize) {
  if (!file.IsValid()) return -1;
  BYTE sector[512];
  bool eof = false;
  if (!ReadExactly(file, sector, 512, &eof) || !HasBootSignature(sector)) return -1;
  m_savedEnd = SavedBlocksEnd(file);
  m_nextLayout = 0;
  m_extendedBase = 0;
  if (!m_dryRun) m_savedBlocks = 0;
  if (!m_dryRun) {
    // An entry the backup's scan refused (one overlapping another, say)
    // was left out of the set, and so was every entry after it: they are
    // left out of the restored table too, and named.
    m_tableLeftOut.clear();
    ChainCheck saved(disk, ~0ull);
    saved.CollectRefusals(&m_tableLeftOut);
    saved.EnterTable(0, 0);
    for (int i = 0, refused = 0; i < 4; ++i) {
      const PartitionTableEntry e = EntryOf(sector, i);
      if (e.type == 0) continue;
      if (refused == 0 && saved.AcceptEntry(e, 0, e.relativeStart, true)) continue;
      if (refused++ > 0) {
        char line[160];
        std::snprintf(line, sizeof line, "Disk %d: the entry of type %02Xh (start %u, %u sectors) behind it is left out",
                      disk, e.type, e.relativeStart, e.sectorCount);
        DiskLogLine(line);
        m_tableLeftOut.push_back(line);
      }
      PutEntry(sector, i, PartitionTableEntry{});
    }
  }
  const ULONGLONG n = GetDiskSectorCount(disk);
  if (resize && !m_dryRun) {
    // The primaries take their slots in table order; the extended partition
    // spans the slots of its logical drives, which follow in chain order.
    DWORD primaries = 0;
    for (int i = 0; i < 4; ++i) {
      const PartitionTableEntry e = EntryOf(sector, i);
      if (e.type != 0 && ClassOfType(e.type) != PartitionClass::Extended) ++primaries;
    }
    if (m_newLayout.size() < primaries || n == 0) return -1;
    const DWORD logicals = static_cast<DWORD>(m_newLayout.size()) - primaries;
    DWORD k = 0;
    for (int i = 0; i < 4; ++i) {
      PartitionTableEntry e = EntryOf(sector, i);
      if (e.type == 0) continue;
      if (ClassOfType(e.type) == PartitionClass::Extended) {
        if (logicals == 0 || k + logicals > m_newLayout.size()) return -1;
        // From its first logical drive's slot to the end of the disk.
        const auto& last = m_newLayout[k + logicals - 1];
        if (last.first + static_cast<ULONGLONG>(last.second) > n) return -1;
        e.relativeStart = m_newLayout[k].first;
        e.sectorCount = static_cast<DWORD>(std::min<ULONGLONG>(n - m_newLayout[k].first, 0xFFFFFFFFu));
        FillEntryChs(e, e.relativeStart, e.sectorCount);
        m_nextLayout = k;
        m_logicalEnd = k + logicals;
        k += logicals;
      } else {
        if (k >= m_newLayout.size()) return -1;
        e.relativeStart = m_newLayout[k].first;
        e.sectorCount = m_newLayout[k].second;
        FillEntryChs(e, e.relativeStart, e.sectorCount);
        ++k;
      }
      PutEntry(sector, i, e);
    }
  }
  if (!m_dryRun) {
    // The master boot record goes out only when its entries fit the disk.
    ULONGLONG bytes = 0;
    GetPhysicalDriveSize(disk, &bytes);
    ChainCheck first(disk, bytes / 512);
    first.EnterTable(0, 0);
    for (int i = 0; i < 4; ++i) {
      const PartitionTableEntry e = EntryOf(sector, i);
      if (e.type != 0 && !first.AcceptEntry(e, 0, e.relativeStart, true)) return -1;
    }
  }
  if (!m_dryRun && !WriteDiskSectors(disk, sector, 0, 1)) {
    DiskLogLine("Disk " + std::to_string(disk) + ": its master boot record cannot be written");
    return -1;
  }
  if (!m_dryRun) ++m_savedBlocks;
  ULONGLONG size = 0;
  if (!m_dryRun) GetPhysicalDriveSize(disk, &size);
  ChainCheck check(disk, m_dryRun ? ~0ull : size / 512);
  if (!m_dryRun) check.CollectRefusals(&m_tableLeftOut);
  check.EnterTable(0, 0);
  const Walk walk = RestoreTableChain(file, sector, 0, disk, check, 0, resize != 0);
  m_extendedBase = 0;
  if (m_dryRun) return walk == Walk::Fail ? -1 : 0;
  file.Close();
  // The refresh and the rescan run after a failed write too.
  RefreshDisk(disk, 2);
  RunDiskpartAutomount();
  RefreshDisk(disk, 1);
  if (ScanDisks() != 0) return -1;
  // The end of the file, or a link left out, ends the walk as a success
  // (Stop); any other refused entry or a failed transfer is a failure.
  return walk == Walk::Fail ? -1 : 0;
}

CPartitionTable::Walk CPartitionTable::RestoreTableChain(platform::FileHandle& file, BYTE* table, DWORD base,
                                                         int disk, ChainCheck& check, int depth, bool resize) {
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(table, i);
    const PartitionClass cls = ClassOfType(e.type);
    const LONGLONG mark = FilePosition(file);
    if (e.type == 0) return Walk::Ok;
    const DWORD bytes = BlockBytes(e.type);
    BYTE block[1536] = {};
    std::vector<BYTE> mft;
    bool eof = false;
    if (!ReadExactly(file, block, bytes, &eof)) return eof ? Walk::Stop : Walk::Fail;
    if (cls == PartitionClass::Ntfs) {
      mft.assign(kNtfsBlockBytes, 0);
      if (!ReadExactly(file, mft.data(), kNtfsBlockBytes, &eof)) return eof ? Walk::Stop : Walk::Fail;
    }
    // The save keeps the sectors of every entry, a partition that holds no
    // file system with a boot sector too (a Linux one, say): inside the
    // saved blocks such a block is that partition's, and the walk goes on
    // behind it. Elsewhere a block without the signature is no saved block
    // (the end of the tables, in a file without a tail).
    const bool savedBlock = m_savedEnd >= 0 && FilePosition(file) <= m_savedEnd;
    const bool noSignature = !HasBootSignature(block);
    if (noSignature && (!savedBlock || cls == PartitionClass::Extended)) {
      SeekFile64(file, mark, FILE_BEGIN);
      return Walk::Ok;
    }
    const DWORD at = SectorOfEntry(e, base, depth);
    if (!check.AcceptEntry(e, base, at, depth == 0)) return m_dryRun ? Walk::Stop : Walk::Fail;
    if (cls == PartitionClass::Extended && depth == 0) m_extendedBase = e.relativeStart;
    // An extended boot record is checked before it is written, and so are
    // its links: one to a record the checks refuse (one walked before, so
    // that the chain loops) is left out of it.
    bool linkLeftOut = false;
    if (cls == PartitionClass::Extended) {
      if (!check.EnterTable(at, depth + 1)) return m_dryRun ? Walk::Stop : Walk::Fail;
      // A planned chain's link is rewritten to the next logical drive's
      // slot when the plan has one: its saved place, which may lie past the
      // smaller disk's end, says nothing then.
      const bool plannedLink = resize && m_nextLayout + 1 < m_logicalEnd;
      if (!m_dryRun && !plannedLink) linkLeftOut = LeaveOutRefusedLinks(block, at, depth + 1, disk, check);
    }
    if (resize && cls == PartitionClass::Extended && !RewriteExtendedRecord(block)) {
      DiskLogLine("Disk " + std::to_string(disk) + ": the saved chain does not match the new layout");
      return Walk::Fail;
    }
    if (m_dryRun) {
      if (cls != PartitionClass::Extended) {
        m_dryRun->push_back(e);
        if (m_dryRunBoots) m_dryRunBoots->emplace_back(block, block + 512);
      }
    } else if (noSignature) {
      // Its table entry comes back; its sectors are no file system the
      // restore brings back, and stay as the target has them.
    } else {
      if (!WriteDiskSectors(disk, block, at, bytes / 512)) {
        DiskLogLine("Disk " + std::to_string(disk) + ": sector " + std::to_string(at) + " cannot be written");
        return Walk::Fail;
      }
      if (cls == PartitionClass::Ntfs) {
        const ULONGLONG sector = MftSector(block, at, e.sectorCount);
        if (sector != 0 && (sector > 0xFFFFFFFFu ||
                            !WriteDiskSectors(disk, mft.data(), static_cast<DWORD>(sector), kNtfsBlockBytes / 512))) {
          DiskLogLine("Disk " + std::to_string(disk) + ": the MFT at sector " + std::to_string(sector) +
                      " cannot be written");
          return Walk::Fail;
        }
      }
      ++m_savedBlocks;
    }
    if (cls != PartitionClass::Extended) continue;
    Walk inner = RestoreTableChain(file, block, at, disk, check, depth + 1, resize);
    if (inner != Walk::Ok) return inner;
    // The save ended at the link left out: what follows in the file is the
    // record it led back to, no block of this disk's.
    if (linkLeftOut) return Walk::Stop;
  }
  return Walk::Ok;
}

bool CPartitionTable::LeaveOutRefusedLinks(BYTE* record, DWORD sector, int depth, int disk, ChainCheck& check) {
  // The entries behind a refused link were neither recorded by the backup's
  // scan nor saved: they are left out too.
  bool leftOut = false;
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(record, i);
    if (e.type == 0) continue;
    if (leftOut) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "Disk %d: the entry of type %02Xh (start %u, %u sectors) in the table at sector %u behind it is "
                    "left out",
                    disk, e.type, e.relativeStart, e.sectorCount, sector);
      DiskLogLine(line);
      m_tableLeftOut.push_back(line);
    } else if (ClassOfType(e.type) != PartitionClass::Extended ||
               !check.RefuseLink(e, sector, SectorOfEntry(e, sector, depth), depth + 1)) {
      continue;
    }
    leftOut = true;
    PutEntry(record, i, PartitionTableEntry{});
  }
  return leftOut;
}

bool CPartitionTable::ReadSavedPartitions(const char16_t* setFileName, std::vector<PartitionTableEntry>* entries) {
  entries->clear();
  m_dryRun = entries;
  const int r = RestorePartitionTables(-1, setFileName, 0);
  m_dryRun = nullptr;
  return r == 0;
}

bool CPartitionTable::ReadSavedPartitions(platform::FileHandle& file, std::vector<PartitionTableEntry>* entries,
                                          std::vector<std::vector<BYTE>>* firstSectors) {
  entries->clear();
  if (firstSectors) firstSectors->clear();
  m_dryRun = entries;
  m_dryRunBoots = firstSectors;
  const int r = RestorePartitionTables(-1, file, 0);
  m_dryRun = nullptr;
  m_dryRunBoots = nullptr;
  return r == 0;
}

}  // namespace imgcore
