#include "imgcore/disk/DiskBootRecord.h"

#include "common/LzCodec.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>

namespace imgcore {

namespace {

std::atomic<bool> g_win9xSearch{false};
std::atomic<bool> g_libraryLoaded{false};

// The drive's root holds a "Windows" folder.
bool HoldsWindowsFolder(int drive) {
  CString path;
  path.Format(u"%c:\\Windows", static_cast<char16_t>(u'A' + drive - 1));
  auto entry = platform::FindDrive(static_cast<char16_t>(u'A' + drive - 1));
  if (!entry || entry->folder.empty()) return false;
  auto linux = platform::ToLinuxPath(path.str());
  struct stat st {};
  return linux && ::stat(linux->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The disk that holds the volume: the window's own disk, else the only disk
// whose sector at the volume's offset equals its first sector.
int MatchDisk(const CVolumeAccess& volume, const BYTE* boot) {
  const LONGLONG offset = volume.m_partitionInfo.StartingOffset;
  if (offset < 0 || offset % 512 != 0) return -1;
  int found = -1;
  for (int disk = 0; disk < kLocatedDisks; ++disk) {
    if (volume.Window().disk >= 0 && disk != volume.Window().disk) continue;
    BYTE sector[512];
    if (!ReadPhysicalDisk(disk, sector, static_cast<ULONGLONG>(offset), 0, 512)) continue;
    if (std::memcmp(sector, boot, 512) != 0) continue;
    if (found != -1) {
      DiskLogLine("Drive " + std::string(1, static_cast<char>('A' + volume.m_drive - 1)) +
                  ": its first sector stands on more than one disk; no disk is chosen");
      return -1;
    }
    found = disk;
  }
  return found;
}

bool ReadBootSector(CVolumeAccess& volume, BYTE* boot) {
  DWORD done = 0;
  return volume.Seek(0, 0) && volume.Read(boot, 512, &done) == 0 && done == 512;
}

// The Windows 9x search through one table of the BIOS drive's chain.
bool SearchPartitionChain(const BYTE* table, int biosDrive, DWORD base, DWORD& extendedBase, const BYTE* boot,
                          DiskBootRecord* record, ChainCheck& check, int depth) {
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(table, i);
    if (e.type == 0) continue;
    const bool extended = IsLinkType(e.type);
    const DWORD first = extended && extendedBase != 0 ? e.relativeStart + extendedBase : e.relativeStart + base;
    if (!check.AcceptEntry(e, base, first, depth == 0)) return false;
    BYTE sector[512];
    if (!CallReadPhysicalSector(sector, biosDrive, first, 0, 512)) return false;
    const bool fat16 = e.type == 0x06 || e.type == 0x0E, fat32 = e.type == 0x0B || e.type == 0x0C;
    if ((fat16 || fat32) && std::memcmp(sector, boot, 512) == 0) {
      record->valid = 0xFF;
      record->disk = static_cast<WORD>(biosDrive);
      record->partitionNumber = 0xFF;
      record->startSector = e.relativeStart + base;
      record->entry = e;
      record->diskSignature = Le32(boot + (fat16 ? 39 : 67));
      std::memcpy(record->label, boot + (fat16 ? 43 : 71), 11);
      record->fileSystemCode = fat16 ? 1 : 2;
      return true;
    }
    if (!extended) continue;
    if (!check.EnterTable(first, depth + 1) || sector[510] != 0x55 || sector[511] != 0xAA) return false;
    if (depth == 0) extendedBase = e.relativeStart;
    if (SearchPartitionChain(sector, biosDrive, depth == 0 ? e.relativeStart : first, extendedBase, boot, record,
                             check, depth + 1))
      return true;
  }
  return false;
}

int LocateOnWin9x(const BYTE* boot, DiskBootRecord* record) {
  if (!g_libraryLoaded) return -1;
  for (int bios = 0x80; bios < 0x80 + kLocatedDisks; ++bios) {
    BYTE mbr[512];
    if (!CallReadPhysicalSector(mbr, bios, 0, 0, 512)) return -1;
    ULONGLONG size = 0;
    GetPhysicalDriveSize(bios - 0x80, &size);
    ChainCheck check(bios - 0x80, size / 512);
    check.EnterTable(0, 0);
    DWORD extendedBase = 0;
    if (SearchPartitionChain(mbr, bios, 0, extendedBase, boot, record, check, 0)) return bios - 0x80;
  }
  return -1;
}

// The separate boot partition that precedes a Windows 7 system volume, into
// the store as LZ chunks of 262,144-byte pieces (`packBuffer` holds a piece
// and the codec's overhead). The store has room for chunks that do not shrink.
bool CaptureBootPartition(int disk, const PartitionTableEntry& boot, CMappedFile& store, BYTE* readBuffer,
                          BYTE* packBuffer, BYTE* packWork) {
  ULONGLONG diskBytes = 0;
  const ULONGLONG start = boot.relativeStart, bytes = static_cast<ULONGLONG>(boot.sectorCount) * 512;
  if (boot.type == 0 || bytes == 0 || start == 0 || !GetPhysicalDriveSize(disk, &diskBytes) ||
      start * 512 + bytes > diskBytes) {
    DiskLogLine("Disk " + std::to_string(disk) + ": the boot partition's entry does not describe a partition");
    return false;
  }
  const ULONGLONG pieces = (bytes + kBootPartitionPiece - 1) / kBootPartitionPiece;
  if (!store.Create(bytes + pieces * kLzWorstCaseOverhead)) return false;
  ULONGLONG offset = start * 512;
  for (ULONGLONG left = bytes; left > 0;) {
    const DWORD piece = static_cast<DWORD>(left < kBootPartitionPiece ? left : kBootPartitionPiece);
    if (!ReadPhysicalDisk(disk, readBuffer, offset, 0, piece)) return false;
    std::memset(packWork, 0, kLzWorkMemorySize);
    const std::size_t packed = LzCompressBlock(readBuffer, packBuffer, piece, packWork);
    if (packed == 0 || store.Write(packBuffer, static_cast<DWORD>(packed)) != packed) return false;
    offset += piece;
    left -= piece;
  }
  store.SetSize(store.GetPosition());
  return !store.Failed();
}

}  // namespace

void SetWin9xSearchForTests(bool on) { g_win9xSearch = on; }

BOOL LoadSectorLibrary() {
  // No such library exists here; the test seam stands in for it.
  g_libraryLoaded = g_win9xSearch.load();
  return g_libraryLoaded ? TRUE : FALSE;
}

void FreeSectorLibrary() { g_libraryLoaded = false; }

BOOL CallReadPhysicalSector(BYTE* buffer, int biosDrive, DWORD sector, DWORD offset, DWORD count) {
  if (!g_libraryLoaded || biosDrive < 0x80 || offset + count > 512) return FALSE;
  BYTE whole[512];
  if (!ReadDiskSectors(biosDrive - 0x80, whole, sector, 1)) return FALSE;
  std::memcpy(buffer, whole + offset, count);
  return TRUE;
}

BOOL CallWritePhysicalSector(const BYTE* buffer, int biosDrive, DWORD sector, DWORD offset, DWORD count) {
  if (!g_libraryLoaded || biosDrive < 0x80 || offset + count > 512) return FALSE;
  return WritePhysicalDisk(biosDrive - 0x80, buffer, static_cast<ULONGLONG>(sector) * 512, offset, count);
}

int LocateVolumeOnDisk(int drive, BYTE** recordBuffer, BOOL copyTableSector, CMappedFile* hiddenStore,
                       BYTE* readBuffer, BYTE* packBuffer, BYTE* packWork) {
  if (recordBuffer == nullptr || *recordBuffer == nullptr) return -1;
  auto* record = reinterpret_cast<DiskBootRecord*>(*recordBuffer);
  CVolumeAccess volume(static_cast<UINT>(drive));
  volume.Initial(512);
  if (!volume.m_valid) return -1;
  BYTE boot[512];
  if (!ReadBootSector(volume, boot)) return -1;

  if (IsWin9x() || g_win9xSearch) return LocateOnWin9x(boot, record);

  const int disk = MatchDisk(volume, boot);
  if (disk < 0) return -1;
  const PARTITION_INFORMATION& info = volume.m_partitionInfo;
  const bool active = info.BootIndicator == 0x80;
  record->valid = 0xFF;
  record->disk = static_cast<WORD>(disk);
  record->partitionNumber = static_cast<WORD>(info.PartitionNumber);
  record->fileSystemCode = volume.m_fileSystem;
  std::memcpy(record->bootParameters, boot + 11, volume.m_fileSystem == 1 ? 32 : 73);

  const DWORD managerAt = volume.m_fileSystem == 2 ? 430 : 436;
  const bool bootManager = (volume.m_fileSystem >= 2) && std::memcmp(boot + managerAt, "BOOTMGR", 7) == 0;
  if (bootManager) record->bootKind = IsWow64() ? 8 : 6;
  else if (!active && HoldsWindowsFolder(drive) && IsWindows7()) record->bootKind = 9;
  else if (IsWindowsServer2003()) record->bootKind = 4;
  else if (IsWow64()) record->bootKind = 7;
  else record->bootKind = 5;

  const LONGLONG tableOffset = info.StartingOffset - static_cast<LONGLONG>(info.HiddenSectors) * 512;
  BYTE table[512];
  if (tableOffset < 0 || !ReadPhysicalDisk(disk, table, static_cast<ULONGLONG>(tableOffset), 0, 512)) return -1;
  if (active || record->bootKind == 9) {
    record->tableBytes436 = Le32(table + 436);
    record->diskSignature = Le32(table + 440);
  }
  for (int i = 0; i < 4; ++i) {
    const PartitionTableEntry e = EntryOf(table, i);
    if (i == 0 && active && info.PartitionNumber == 2) record->firstEntryType = e.type;
    if (record->bootKind != 9) {
      // The entry that starts where the volume does, counted from its table sector.
      if (e.type != 0 && e.relativeStart == info.HiddenSectors) {
        record->entry = e;
        break;
      }
    } else if (info.PartitionNumber == 2) {
      record->entry = EntryOf(table, 0);
      if (hiddenStore && readBuffer && packBuffer && packWork &&
          !CaptureBootPartition(disk, record->entry, *hiddenStore, readBuffer, packBuffer, packWork))
        return -1;
      break;
    }
  }
  if (copyTableSector) std::memcpy(record->tableSector, table, 512);
  return disk;
}

namespace {

// 16-bit real-mode code at 0000:7C00: relocates itself to 0000:0600, finds
// the first entry marked 80h, reads that partition's first sector by
// INT 13h AH=42h to 7C00h, checks its 55AAh and jumps to it; INT 18h when
// there is no active entry or the read fails.
//   cli; xor ax,ax; mov ss,ax; mov sp,7C00h; mov ds,ax; mov es,ax; sti; cld
//   mov si,7C00h; mov di,0600h; mov cx,100h; rep movsw; jmp 0:061Eh
//   mov si,07BEh; mov cx,4
//   l: cmp byte [si],80h; je f; add si,16; loop l; int 18h
//   f: mov bp,si; push dword 0; push dword [si+8]; push 0; push 7C00h;
//      push 1; push 10h; mov si,sp; mov ah,42h; int 13h; add sp,16;
//      mov si,bp; jc e; cmp word [7DFEh],0AA55h; jne e; jmp 0:7C00h
//   e: int 18h
constexpr BYTE kLoader[] = {
    0xfa, 0x31, 0xc0, 0x8e, 0xd0, 0xbc, 0x00, 0x7c, 0x8e, 0xd8, 0x8e, 0xc0, 0xfb, 0xfc, 0xbe, 0x00, 0x7c, 0xbf,
    0x00, 0x06, 0xb9, 0x00, 0x01, 0xf3, 0xa5, 0xea, 0x1e, 0x06, 0x00, 0x00, 0xbe, 0xbe, 0x07, 0xb9, 0x04, 0x00,
    0x80, 0x3c, 0x80, 0x74, 0x07, 0x83, 0xc6, 0x10, 0xe2, 0xf6, 0xcd, 0x18, 0x89, 0xf5, 0x66, 0x6a, 0x00, 0x66,
    0xff, 0x74, 0x08, 0x6a, 0x00, 0x68, 0x00, 0x7c, 0x6a, 0x01, 0x6a, 0x10, 0x89, 0xe6, 0xb4, 0x42, 0xcd, 0x13,
    0x83, 0xc4, 0x10, 0x89, 0xee, 0x72, 0x0d, 0x81, 0x3e, 0xfe, 0x7d, 0x55, 0xaa, 0x75, 0x05, 0xea, 0x00, 0x7c,
    0x00, 0x00, 0xcd, 0x18};

struct BootCodeTemplate {
  BYTE bytes[433] = {};
  constexpr BootCodeTemplate() {
    for (std::size_t i = 0; i < sizeof kLoader; ++i) bytes[i] = kLoader[i];
  }
};
constexpr BootCodeTemplate kBootCode;

}  // namespace

std::size_t MasterBootCode(DWORD bootKind, const BYTE** code) {
  *code = kBootCode.bytes;
  return bootKind == 6 ? 433 : 384;
}

int FindDiskOfVolume(int drive) {
  CVolumeAccess volume(static_cast<UINT>(drive));
  volume.Initial(512);
  BYTE boot[512];
  if (!volume.m_valid || !ReadBootSector(volume, boot)) return -1;
  return MatchDisk(volume, boot);
}

BOOL WriteBootArea(const BYTE* data, int disk, BYTE kind, int drive) {
  if (kind < 1 || kind > 3 || data == nullptr) return FALSE;
  PARTITION_INFORMATION info{};
  {
    CVolumeAccess volume(static_cast<UINT>(drive));
    volume.Initial(512);
    BYTE boot[512];
    if (!volume.m_valid || !ReadBootSector(volume, boot)) return FALSE;
    // Only the disk the volume lies on.
    if (MatchDisk(volume, boot) != disk) {
      DiskLogLine("Drive " + std::string(1, static_cast<char>('A' + drive - 1)) + " does not lie on disk " +
                  std::to_string(disk) + "; its boot area is not written");
      return FALSE;
    }
    info = volume.m_partitionInfo;
  }
  const LONGLONG tableOffset = info.StartingOffset - static_cast<LONGLONG>(info.HiddenSectors) * 512;
  if (tableOffset < 0) return FALSE;
  const auto table = static_cast<ULONGLONG>(tableOffset);
  switch (kind) {
    case 1:
      return WritePhysicalDisk(disk, data, table, 0, 446);
    case 2: {
      // The boot indicator of the volume's own entry, not always the first.
      BYTE sector[512];
      if (!ReadPhysicalDisk(disk, sector, table, 0, 512)) return FALSE;
      for (int i = 0; i < 4; ++i) {
        const PartitionTableEntry e = EntryOf(sector, i);
        if (e.type != 0 && e.relativeStart == info.HiddenSectors)
          return WritePhysicalDisk(disk, data, table, static_cast<DWORD>(kTableOffset + 16 * i), 1);
      }
      return FALSE;
    }
    default:
      return WritePhysicalDisk(disk, data, table + 512, 0, 31744);
  }
}

}  // namespace imgcore
