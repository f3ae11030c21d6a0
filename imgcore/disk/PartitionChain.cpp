/*
 * Reads the master boot record, follows the chain of extended boot records from it and turns the
 * table entries into a flat list of partitions with absolute sectors. ListDiskPartitions drives
 * the walk: it has ChainCheck enter a table before going through its entries, and accept an entry
 * before listing it. ChainCheck remembers the extended partition's range, the data ranges claimed
 * and the tables entered, so its answers depend on call order: the extended partition must be
 * accepted at the top level before anything below it can be.
 */
#include "imgcore/disk/PartitionChain.h"

#include "platform/core/Errors.h"

#include <cstdio>
#include <cstring>

namespace imgcore {

namespace {

// Bit 6 is ignored only when bit 7 is set: C7h reduces to 07h and counts as NTFS, while 47h
// matches no class.
bool InClass(BYTE t, std::initializer_list<BYTE> values) {
  for (BYTE v : values) {
    if ((t & 0x7F) == v) return true;
    if ((t & 0x80) && (t & 0x3F) == v) return true;
  }
  return false;
}

// Both ranges exclude their end, so neighbours such as [63, 100) and [100, 200) do not overlap.
bool Overlaps(ULONGLONG a, ULONGLONG aEnd, ULONGLONG b, ULONGLONG bEnd) { return a < bEnd && b < aEnd; }

}  // namespace

PartitionClass ClassOfType(BYTE t) {
  // Tests the raw byte, so 80h, whose low seven bits are also 0, comes out as Unknown and not as
  // Empty.
  if (t == 0) return PartitionClass::Empty;
  if (InClass(t, {4, 6, 14})) return PartitionClass::Fat16;
  if (InClass(t, {11, 12})) return PartitionClass::Fat32;
  if (InClass(t, {7})) return PartitionClass::Ntfs;
  if (InClass(t, {5, 15})) return PartitionClass::Extended;
  return PartitionClass::Unknown;
}

PartitionTableEntry EntryOf(const BYTE* sector, int index) {
  PartitionTableEntry e;
  // The table starts at byte 446, which is not a multiple of 4, so the entry is copied out instead
  // of being read through a cast pointer. Entry 3 ends right before the signature at byte 510.
  std::memcpy(&e, sector + kTableOffset + 16 * index, sizeof e);
  return e;
}

void PutEntry(BYTE* sector, int index, const PartitionTableEntry& entry) {
  std::memcpy(sector + kTableOffset + 16 * index, &entry, sizeof entry);
}

void ChainCheck::Refuse(const std::string& why, ULONGLONG tableSector, const PartitionTableEntry& e) {
  char line[256];
  std::snprintf(line, sizeof line,
                "Disk %d: the entry of type %02Xh (start %u, %u sectors) in the table at sector %llu is left out: %s",
                m_disk, e.type, e.relativeStart, e.sectorCount, static_cast<unsigned long long>(tableSector),
                why.c_str());
  DiskLogLine(line);
  if (m_refusals) m_refusals->push_back(line);
}

const char* ChainCheck::TableRefusal(ULONGLONG sector, int depth) const {
  const char* why = nullptr;
  if (depth > kMaxChainDepth) why = "the chain of extended boot records runs deeper than 128";
  else if (m_visited.count(sector)) why = "the chain of extended boot records comes back to an earlier record";
  else if (sector >= m_diskSectors) why = "the extended boot record lies past the end of the disk";
  else if (depth > 0 && (sector < m_extStart || sector >= m_extEnd))
    why = "the extended boot record lies outside the extended partition";
  // The test of `why` keeps the first reason found above.
  for (const auto& [start, end] : m_data) {
    if (!why && sector >= start && sector < end) why = "the extended boot record lies inside a partition";
  }
  return why;
}

bool ChainCheck::RefuseLink(const PartitionTableEntry& e, ULONGLONG tableSector, ULONGLONG sector, int depth) {
  const char* why = TableRefusal(sector, depth);
  if (why) Refuse(why, tableSector, e);
  return why != nullptr;
}

bool ChainCheck::EnterTable(ULONGLONG sector, int depth) {
  const char* why = TableRefusal(sector, depth);
  if (why) {
    char line[200];
    std::snprintf(line, sizeof line, "Disk %d: the table at sector %llu is not read: %s", m_disk,
                  static_cast<unsigned long long>(sector), why);
    DiskLogLine(line);
    if (m_refusals) m_refusals->push_back(line);
    return false;
  }
  // From now on a link back to this sector is refused, and so is a data partition that covers it.
  m_visited.insert(sector);
  return true;
}

bool ChainCheck::AcceptEntry(const PartitionTableEntry& e, ULONGLONG tableSector, ULONGLONG absolute, bool topLevel) {
  // The sum is 64 bits wide, so a large 32-bit start and count cannot wrap round and slip under
  // the disk-end test.
  const ULONGLONG end = absolute + e.sectorCount;
  if (e.sectorCount == 0) return Refuse("it has no sectors", tableSector, e), false;
  if (end > m_diskSectors) return Refuse("it lies past the end of the disk", tableSector, e), false;
  if (ClassOfType(e.type) == PartitionClass::Extended) {
    if (topLevel) {
      if (m_haveExtended) return Refuse("the disk has a second extended partition", tableSector, e), false;
      if (e.relativeStart == 0) return Refuse("it starts inside its table sector", tableSector, e), false;
      // Compares with data partitions in earlier slots; those in later slots are compared with the
      // extended range further down, so slot order does not matter.
      for (const auto& [s, x] : m_data)
        if (Overlaps(absolute, end, s, x)) return Refuse("it overlaps an earlier partition", tableSector, e), false;
      m_haveExtended = true;
      m_extStart = absolute;
      m_extEnd = end;
      return true;
    }
    // A link claims no sectors and is not compared with the data ranges here; TableRefusal does
    // that when its target is entered.
    if (!m_haveExtended || absolute < m_extStart || end > m_extEnd)
      return Refuse("the link leaves the extended partition", tableSector, e), false;
    return true;
  }
  if (e.relativeStart == 0) return Refuse("it starts inside its table sector", tableSector, e), false;
  if (topLevel) {
    if (m_haveExtended && Overlaps(absolute, end, m_extStart, m_extEnd))
      return Refuse("it overlaps the extended partition", tableSector, e), false;
  } else if (!m_haveExtended || absolute < m_extStart || end > m_extEnd) {
    return Refuse("the logical drive leaves the extended partition", tableSector, e), false;
  }
  for (const auto& [s, x] : m_data)
    if (Overlaps(absolute, end, s, x)) return Refuse("it overlaps an earlier partition", tableSector, e), false;
  // Finds tables entered so far; one reached later inside this range is refused by TableRefusal
  // through m_data.
  for (ULONGLONG v : m_visited)
    if (v >= absolute && v < end) return Refuse("it covers a partition table", tableSector, e), false;
  m_data.emplace_back(absolute, end);
  return true;
}

bool ListDiskPartitions(int disk, std::vector<DiskPartition>* out) {
  out->clear();
  DeviceFile file;
  ULONGLONG size = 0;
  if (!OpenPhysicalDrive(disk, file, false) || !file.Size(&size)) return false;
  AlignedBuffer sector(kSectorBytes);
  if (!sector) return false;
  std::size_t got = 0;
  if (!file.ReadAt(0, sector.data(), kSectorBytes, &got) || got != kSectorBytes || !HasBootSignature(sector.data())) {
    platform::SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  ChainCheck check(disk, size / kSectorBytes);
  check.EnterTable(0, 0);
  bool haveExtended = false;
  for (int i = 0; i < 4; ++i) {
    PartitionTableEntry e = EntryOf(sector.data(), i);
    if (e.type == 0) continue;
    // A refusal ends this table, but entries accepted before it stay listed, and an extended
    // partition among them is still walked.
    if (!check.AcceptEntry(e, 0, e.relativeStart, true)) break;
    if (ClassOfType(e.type) == PartitionClass::Extended) {
      haveExtended = true;
      continue;
    }
    // Numbers follow the slot, so an empty slot leaves a gap: slots 0 and 2 give partitions 1 and
    // 3.
    out->push_back(DiskPartition{i + 1, e.relativeStart, e.sectorCount, 0, i, e});
  }
  if (!haveExtended) return true;
  int number = 5;
  ULONGLONG record = check.ExtendedStart();
  // Has no bound of its own: EnterTable ends it on a revisited record or at depth 129.
  for (int depth = 1;; ++depth) {
    if (!check.EnterTable(record, depth)) break;
    if (!file.ReadAt(record * kSectorBytes, sector.data(), kSectorBytes, &got) || got != kSectorBytes ||
        !HasBootSignature(sector.data()))
      break;
    ULONGLONG next = 0;
    bool stop = false;
    for (int j = 0; j < 4 && !stop; ++j) {
      PartitionTableEntry e = EntryOf(sector.data(), j);
      if (e.type == 0) continue;
      const bool link = ClassOfType(e.type) == PartitionClass::Extended;
      // Links count from the extended partition's start, logical drives from their own record.
      // With the extended partition at 1000 and the record at 3000, a link of 5000 leads to 6000
      // and a drive at 63 starts at 3063.
      const ULONGLONG absolute = (link ? check.ExtendedStart() : record) + e.relativeStart;
      if (!check.AcceptEntry(e, record, absolute, false)) {
        stop = true;
        break;
      }
      if (link) {
        // Only the first link is followed. 0 can stand for "none" because an accepted link lies at
        // or after the extended start, which is above 0.
        if (next == 0) next = absolute;
        continue;
      }
      out->push_back(DiskPartition{number++, absolute, e.sectorCount, record, j, e});
    }
    if (stop || next == 0) break;
    record = next;
  }
  // A chain cut short by a bad record still succeeds with the partitions found up to there.
  return true;
}

bool FindDiskPartition(int disk, int number, DiskPartition* partition) {
  std::vector<DiskPartition> all;
  if (ListDiskPartitions(disk, &all)) {
    for (const auto& p : all) {
      if (p.number == number) {
        *partition = p;
        return true;
      }
    }
  }
  // Also replaces the error left by a failed listing, such as a disk that could not be opened.
  platform::SetLastError(ERROR_NOT_FOUND);
  return false;
}

PARTITION_INFORMATION PartitionInformationOf(const DiskPartition& p) {
  PARTITION_INFORMATION info{};
  info.StartingOffset = static_cast<LONGLONG>(p.start * kSectorBytes);
  info.PartitionLength = static_cast<LONGLONG>(p.count * kSectorBytes);
  // Distance from the partition's own table: 63 for a drive at 3063 whose record is at 3000, but
  // the absolute start for a primary partition, whose table is sector 0.
  info.HiddenSectors = static_cast<DWORD>(p.start - p.tableSector);
  info.PartitionNumber = static_cast<DWORD>(p.number);
  info.PartitionType = p.entry.type;
  info.BootIndicator = p.entry.bootIndicator;
  info.RecognizedPartition = ClassOfType(p.entry.type) != PartitionClass::Unknown;
  return info;
}

}  // namespace imgcore
