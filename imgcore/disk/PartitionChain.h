// The master boot record and the chain of extended boot records of a disk,
// read as hostile input: the 16-byte table entry, the classes of partition
// types, the checks that every walk of the tables makes (entries that
// overlap, lie past the disk's end or start inside their table sector, links
// that leave the extended partition, revisited records, chains deeper than
// 128), and the list of a disk's partitions in Linux numbering. Stateless
// apart from a ChainCheck, which serves one walk.
#pragma once

#include "imgcore/disk/DiskDevice.h"
#include "platform/core/Win32Types.h"

#include <set>
#include <string>
#include <vector>

namespace imgcore {

#pragma pack(push, 1)
struct PartitionTableEntry {
  BYTE bootIndicator;
  BYTE startChs[3];  // head, sector with cylinder bits 8-9, cylinder low
  BYTE type;
  BYTE endChs[3];
  DWORD relativeStart;
  DWORD sectorCount;
};
#pragma pack(pop)
static_assert(sizeof(PartitionTableEntry) == 16);

inline constexpr DWORD kTableOffset = 0x1BE;
inline constexpr int kMaxChainDepth = 128;

enum class PartitionClass { Empty, Fat16, Fat32, Ntfs, Extended, Unknown };

// (t AND 7Fh) in the class's values, or bit 7 set and (t AND 3Fh) in them.
PartitionClass ClassOfType(BYTE type);
// The raw type is 5 or 15: a link to the next extended boot record.
inline bool IsLinkType(BYTE type) { return type == 0x05 || type == 0x0F; }
// The sector ends with 55h AAh.
inline bool HasBootSignature(const BYTE* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }
// Entry i (0..3) of the table in `sector`.
PartitionTableEntry EntryOf(const BYTE* sector, int index);
void PutEntry(BYTE* sector, int index, const PartitionTableEntry& entry);

// The checks of one walk over one disk's tables. Every refusal writes a log
// line; the walk then ends the table it is in.
class ChainCheck {
 public:
  ChainCheck(int disk, ULONGLONG diskSectors) : m_disk(disk), m_diskSectors(diskSectors) {}
  // A table sector about to be walked at `depth` (0: the master boot
  // record): refused when it was walked before, lies outside the extended
  // partition (below the top) or the chain runs deeper than 128.
  bool EnterTable(ULONGLONG sector, int depth);
  // What EnterTable would refuse the table at `sector` at `depth` for,
  // without entering it; null when it would enter it.
  const char* TableRefusal(ULONGLONG sector, int depth) const;
  // The link `entry` of the table at `tableSector` leads to the table at
  // `sector`, which a walk would enter at `depth`: true, with the refusal
  // logged as a left-out entry, when that table would be refused (the chain
  // comes back to a record walked before, or runs too deep).
  bool RefuseLink(const PartitionTableEntry& entry, ULONGLONG tableSector, ULONGLONG sector, int depth);
  // A non-empty entry of the table at `tableSector` whose first sector is
  // `absoluteStart`; `topLevel` for the master boot record. Accepted entries
  // claim their sectors.
  bool AcceptEntry(const PartitionTableEntry& entry, ULONGLONG tableSector, ULONGLONG absoluteStart, bool topLevel);
  // Every refusal's text also goes to `lines` (none: the disk log only).
  void CollectRefusals(std::vector<std::string>* lines) { m_refusals = lines; }
  ULONGLONG ExtendedStart() const { return m_extStart; }
  ULONGLONG ExtendedEnd() const { return m_extEnd; }

 private:
  void Refuse(const std::string& why, ULONGLONG tableSector, const PartitionTableEntry& entry);
  int m_disk;
  ULONGLONG m_diskSectors;
  ULONGLONG m_extStart = 0, m_extEnd = 0;  // [start, end) of the primary extended partition
  bool m_haveExtended = false;
  std::set<ULONGLONG> m_visited;
  std::vector<std::pair<ULONGLONG, ULONGLONG>> m_data;  // [start, end) of the data partitions
  std::vector<std::string>* m_refusals = nullptr;
};

// One partition of a disk as the kernel would number it.
struct DiskPartition {
  int number = 0;               // 1..4 primary, 5.. logical in chain order
  ULONGLONG start = 0;          // absolute first sector
  ULONGLONG count = 0;          // sectors
  ULONGLONG tableSector = 0;    // the sector of the table that holds its entry
  int entryIndex = 0;           // 0..3 in that table
  PartitionTableEntry entry{};
};

// The data partitions of disk n (no extended entries), read through the
// checks above; false when sector 0 cannot be read or holds no table.
bool ListDiskPartitions(int disk, std::vector<DiskPartition>* partitions);
// Partition `number` of disk n; false (last error 1168) when there is none.
bool FindDiskPartition(int disk, int number, DiskPartition* partition);
// The partition-information record of a partition.
PARTITION_INFORMATION PartitionInformationOf(const DiskPartition& partition);

}  // namespace imgcore
