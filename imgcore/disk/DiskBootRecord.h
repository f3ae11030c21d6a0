// The record of where a volume lies on its physical disk and how the
// machine boots from it (DiskBootRecord, 676 bytes; image tails carry its
// first 164), the search for a volume's disk, and the writes of boot code,
// a boot indicator and the boot track back into the partition-table sector
// that describes a volume. Volumes are matched by their first sector at the
// partition's own place; a match on more than one disk is no match. Any
// thread; nothing stays open between calls.
#pragma once

#include "imgcore/disk/PartitionChain.h"
#include "platform/core/Win32Types.h"

#include <cstddef>

class CMappedFile;

namespace imgcore {

#pragma pack(push, 1)
struct DiskBootRecord {
  BYTE valid;                  // FFh
  WORD disk;                   // the disk-table number (the BIOS number on Windows 9x)
  WORD partitionNumber;        // FFh on Windows 9x
  WORD firstEntryType;         // an active partition number 2: the first entry's type
  BYTE reserved1[2];
  DWORD startSector;           // Windows 9x only
  DWORD bootKind;
  DWORD tableBytes436;         // bytes 436..439 of the table sector
  DWORD diskSignature;         // bytes 440..443 (Windows 9x: the volume serial)
  DWORD reserved2;
  DWORD fileSystemCode;        // 1 FAT, 2 FAT32, 3 NTFS, 4 NTFS5, 0 other
  char label[11];              // Windows 9x only
  BYTE reserved3[22];
  PartitionTableEntry entry;   // the entry that describes the volume's partition
  BYTE reserved4[9];
  BYTE bootParameters[73];     // boot-sector bytes 11.. (32 for FAT, 73 otherwise)
  BYTE tableSector[512];       // only when asked for
};
#pragma pack(pop)
static_assert(sizeof(DiskBootRecord) == 676);
static_assert(offsetof(DiskBootRecord, bootKind) == 13);
static_assert(offsetof(DiskBootRecord, fileSystemCode) == 29);
static_assert(offsetof(DiskBootRecord, label) == 33);
static_assert(offsetof(DiskBootRecord, entry) == 66);
static_assert(offsetof(DiskBootRecord, bootParameters) == 91);
static_assert(offsetof(DiskBootRecord, tableSector) == 164);

inline constexpr int kLocatedDisks = 12;
inline constexpr DWORD kBootPartitionPiece = 262144;

// Fills the caller's zeroed record (at least 676 bytes) for drive `drive`
// (1 = A); the disk number, or -1. `hiddenStore` and its buffers serve the
// capture of a separate boot partition (boot kind 9) and may be null: the
// read buffer holds 262,144 bytes, the pack buffer that and the codec's
// worst-case overhead, the work memory 32,784 bytes; the store then holds
// one LZ chunk per 262,144-byte piece, its size set to the end of the last.
int LocateVolumeOnDisk(int drive, BYTE** record, BOOL copyTableSector, CMappedFile* hiddenStore, BYTE* readBuffer,
                       BYTE* packBuffer, BYTE* packWork);
// The disk (0..11) whose sector at the volume's place equals its first
// sector, or -1.
int FindDiskOfVolume(int drive);
// Kind 1: 446 bytes of boot code; kind 2: the boot indicator of the
// volume's own entry (one byte); kind 3: 31,744 bytes (62 sectors) after the
// table sector. Into the table sector of drive `drive`'s partition on disk
// `disk`; FALSE for other kinds, another disk or a failed transfer.
BOOL WriteBootArea(const BYTE* data, int disk, BYTE kind, int drive);

// The master boot code for a disk whose restored partition boots, by the
// image's boot kind: its length (8 and 7: 384 bytes, 6: 433, any other:
// 384) and bytes, written at the start of the table sector. Every template
// is the same small loader of our own, zero-padded: it boots the first
// active entry's partition (LBA read of its first sector, checked for 55AAh)
// and hands the BIOS boot drive on in DL.
std::size_t MasterBootCode(DWORD bootKind, const BYTE** code);

// Windows 9x: this system is none, and its sector library does not exist.
// Tests switch the search on; its sector reads then go to the disk table
// (BIOS drive 80h + n is disk n).
void SetWin9xSearchForTests(bool on);
BOOL LoadSectorLibrary();
void FreeSectorLibrary();
BOOL CallReadPhysicalSector(BYTE* buffer, int biosDrive, DWORD sector, DWORD offset, DWORD count);
BOOL CallWritePhysicalSector(const BYTE* buffer, int biosDrive, DWORD sector, DWORD offset, DWORD count);

}  // namespace imgcore
