// CPartitionTable: the image engine's picture of the machine's disks (disks
// 0 to 14 of the disk table, one PartitionRecord per partition, depth first
// through the extended chain), and the saving and restoring of a disk's
// partition tables and the first sectors behind them, also rewritten onto a
// smaller disk. Every table sector is hostile: the walks refuse what
// ChainCheck refuses (PartitionChain.h) and store at most 24 records. One
// object per runner or restore call; one thread.
#pragma once

#include "imgcore/disk/PartitionChain.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class FileHandle;
}

namespace imgcore {

#pragma pack(push, 1)
// One partition (or a raw disk) as the scan records it; 164 bytes, the
// layout the image tails carry.
struct PartitionRecord {
  BYTE marker;                  // FFh
  WORD disk;                    // n of "\\.\PHYSICALDRIVE<n>"
  WORD kind;                    // FFh a partition, 0 a raw disk
  BYTE reserved1[4];
  DWORD startSector;            // absolute
  BYTE reserved2[8];
  DWORD serial;
  LONG driveNumber;             // 1 = A, -1 without a letter
  BYTE reserved3[4];
  char label[33];               // ANSI, space-padded; "None" when there is none
  PartitionTableEntry entry;    // as it stands in its table
  char fileSystemName[8];       // "FAT16   ", "FAT32   ", "NTFS    ", "Unknown ", "Raw     "
  BYTE reserved4;
  BYTE bootParameters[73];      // bytes 0Bh..53h of the partition's first sector
};
#pragma pack(pop)
static_assert(sizeof(PartitionRecord) == 164);
static_assert(offsetof(PartitionRecord, startSector) == 9);
static_assert(offsetof(PartitionRecord, serial) == 21);
static_assert(offsetof(PartitionRecord, driveNumber) == 25);
static_assert(offsetof(PartitionRecord, label) == 33);
static_assert(offsetof(PartitionRecord, entry) == 66);
static_assert(offsetof(PartitionRecord, fileSystemName) == 82);
static_assert(offsetof(PartitionRecord, bootParameters) == 91);

// A partition of a set as the shrunk layout needs it.
struct ShrinkPartition {
  ULONGLONG usedBytes = 0;
  DWORD fileSystemCode = 0;  // 2: FAT32, capped at 32 GiB
  // The fresh file system the partition receives (DescribeSavedVolume):
  // a FAT of 12, 16 or 32 bits with clusters of `clusterBytes`, or NTFS.
  // Without either only the used sectors count.
  DWORD fatBits = 0;
  DWORD clusterBytes = 0;
  bool ntfs = false;
};

// The FAT kind and cluster size, or NTFS, that the restore gives a
// partition of table type `type` from its saved first sector; `partition`
// stays as it is for any other sector.
void DescribeSavedVolume(const BYTE* bootSector, BYTE type, ShrinkPartition* partition);

// The sectors (512 bytes) a partition needs for a FAT of `bits` with
// `clusters` clusters of `sectorsPerCluster`, as mkfs.fat lays it out at
// most (two tables, aligned areas, its size rounded down to whole tracks).
ULONGLONG FatSectorsAtLeast(DWORD bits, ULONGLONG clusters, DWORD sectorsPerCluster);
// The most sectors a partition may have for a FAT of `bits` to keep at
// most `clusters` clusters of `sectorsPerCluster`.
ULONGLONG FatSectorsAtMost(DWORD bits, ULONGLONG clusters, DWORD sectorsPerCluster);

class CPartitionTable {
 public:
  static constexpr int kMaxDisks = 64;
  static constexpr int kScannedDisks = 15;
  static constexpr DWORD kRecordSlots = 25;
  static constexpr DWORD kMaxRecords = 24;
  static constexpr DWORD kNtfsBlockBytes = 16384;

  CPartitionTable() = default;
  ~CPartitionTable();
  CPartitionTable(const CPartitionTable&) = delete;
  CPartitionTable& operator=(const CPartitionTable&) = delete;

  // 0, or -1 when a buffer cannot be had (the loaded flag then stays).
  int ScanDisks();
  // The partition count of the disk, -1 before the first scan.
  int GetPartitionCount(int disk) const;
  // 1 after the disk's geometry was stored in the object, 0 otherwise.
  int LoadDiskGeometry(int disk);
  // Cylinders x heads x sectors per track; 0 without geometry.
  static ULONGLONG GetDiskSectorCount(int disk);
  // The disk's size rounded down to whole GiB; 0 without geometry.
  static ULONGLONG GetDiskSizeRounded(int disk);

  // The master boot record and the blocks behind its entries into a new
  // file (Windows path); 0, or -1 when a read or write fails.
  int SavePartitionTables(int disk, const char16_t* fileName);
  // The same into a file the caller created (a job's set file, created as
  // the job's user), written from its current position.
  int SavePartitionTables(int disk, platform::FileHandle& file);
  // Writes a saved file's tables and blocks back to the disk, the layout
  // rewritten from the new layout when `resize` is set; 0, or -1.
  int RestorePartitionTables(int disk, const char16_t* setFileName, int resize);
  // The same from a set file the caller opened (a job's, opened as the
  // job's user) at its start.
  int RestorePartitionTables(int disk, platform::FileHandle& file, int resize);
  // The new layout of a set's partitions on a disk of `targetSectors`, in
  // their order: every partition gets its used sectors and the least its
  // file system needs (a FAT's cluster count within the limits of its kind,
  // NTFS room for its metadata) before the free sectors are shared; 1, or 0
  // without geometry, without partitions, without used space or when that
  // does not fit (m_layoutRefusal then names the partition and why).
  int ComputeShrunkLayout(int partitionCount, const ShrinkPartition* partitions, ULONGLONG targetSectors);
  // The data entries of a saved file in the order a restore meets them.
  bool ReadSavedPartitions(const char16_t* setFileName, std::vector<PartitionTableEntry>* entries);
  // With `firstSectors`, also each entry's saved first sector (512 bytes).
  bool ReadSavedPartitions(platform::FileHandle& file, std::vector<PartitionTableEntry>* entries,
                           std::vector<std::vector<BYTE>>* firstSectors = nullptr);
  // Cylinder low 8 bits, head, sector with cylinder bits 8-9 in bits 6-7.
  void LbaToChs(BYTE out[3], DWORD sector) const;

  BYTE m_loaded = 0;
  DWORD m_firstRecord[kMaxDisks] = {};
  PartitionRecord* m_records = nullptr;
  DWORD m_savedBlocks = 0;
  DWORD m_partitionCount[kMaxDisks] = {};
  // What the last scan left out of each disk's picture, and why (the disk
  // log's lines), for the job's report.
  std::vector<std::string> m_leftOut[kMaxDisks];
  // The saved entries the last restore of tables left out, and why.
  std::vector<std::string> m_tableLeftOut;
  WORD m_bootSignature = 0xAA55;
  DWORD m_recordCount = 0;
  DWORD m_extendedBase = 0;
  DWORD m_sectorsPerTrack = 0;
  DWORD m_bytesPerSector = 0;
  DWORD m_tracksPerCylinder = 0;
  ULONGLONG m_cylinders = 0;
  DWORD m_geometryDisk = 0;
  std::vector<std::pair<DWORD, DWORD>> m_newLayout;  // (start sector, sector count) per partition
  std::string m_layoutRefusal;  // why the last ComputeShrunkLayout made no layout
  DWORD m_nextLayout = 0;

 private:
  enum class Walk { Ok, Stop, Fail };
  Walk WalkPartitionTable(const BYTE* table, DWORD base, int disk, ChainCheck& check, int depth);
  Walk SaveTableChain(platform::FileHandle& file, const BYTE* table, DWORD base, int disk, ChainCheck& check,
                      int depth);
  Walk RestoreTableChain(platform::FileHandle& file, BYTE* table, DWORD base, int disk, ChainCheck& check, int depth,
                         bool resize);
  bool StoreRecord(const PartitionRecord& record, int disk);
  void FillEntryChs(PartitionTableEntry& entry, DWORD start, DWORD count) const;
  bool RewriteExtendedRecord(BYTE* table);
  // Clears the links of the extended boot record at `sector` (entered at
  // `depth`) that lead to a record the checks refuse, and every entry behind
  // one, each named in the left-out lines; true when one was cleared.
  bool LeaveOutRefusedLinks(BYTE* record, DWORD sector, int depth, int disk, ChainCheck& check);
  // Where an entry's first sector lies in the walk's addressing.
  DWORD SectorOfEntry(const PartitionTableEntry& entry, DWORD base, int depth) const;

  DWORD m_logicalEnd = 0;            // layout index after the last logical drive
  // Where the saved blocks of the set file being read end (its tail's
  // header), or -1 when the file has no tail to say so.
  LONGLONG m_savedEnd = -1;
  std::vector<PartitionTableEntry>* m_dryRun = nullptr;
  std::vector<std::vector<BYTE>>* m_dryRunBoots = nullptr;
};

// ReadVolumeLabel (kind 1 FAT16, 2 FAT32): the record's label from its root
// directory; 1 when a label was found, 0 otherwise ("None").
int ReadVolumeLabel(int kind, PartitionRecord* record);

}  // namespace imgcore
