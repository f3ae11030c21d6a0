// What the image engine learns of a volume from its own sectors, as the
// system's volume queries would answer for a mounted one: the file-system
// name of a boot sector ("NTFS", "FAT32", "FAT" for FAT12 and FAT16), the
// checks of a boot parameter block, the directory label of a FAT volume and
// the volume name of an NTFS one, and the total and free bytes from the FAT
// (its free entries) or the NTFS $Bitmap. Every sector is hostile input.
// Stateless; any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <functional>
#include <string>

namespace imgcore {

// Reads `count` sectors from sector `sector` of the volume (0 = its boot
// sector) into count x 512 bytes.
using VolumeSectorReader = std::function<bool(ULONGLONG sector, DWORD count, BYTE* buffer)>;

// "NTFS", "FAT32", "FAT" or "" for a 512-byte boot sector whose parameter
// block passes the checks below.
const char* FileSystemNameOfBootSector(const BYTE* sector);
// The code of a name as the volume-information query reports it: "NTFS" 3,
// "FAT32" 2, "FAT16" 1, "NTFS5" 4, "FAT" 1, anything else 0 (no regard to case).
DWORD FileSystemCodeOfName(const std::u16string& name);

// The boot parameter block of a FAT (code 1 or 2) or NTFS (3) volume: 512
// bytes per sector, sectors per cluster a power of two up to 128, for FAT
// reserved sectors above 0, one or two FATs, a FAT size, and for FAT32 a
// root cluster from 2; for NTFS a file-record and index-block size between
// 256 bytes and 64 KiB and an MFT inside the volume.
bool CheckBootParameters(const BYTE* sector, DWORD fileSystemCode);
// The width of a FAT boot sector's table entries by its cluster count: 12,
// 16 or 32; 0 when its parameter block does not pass the checks above.
int FatEntryBitsOfBootSector(const BYTE* sector);

// The label entry of a FAT volume's root directory (11 bytes, as stored),
// following a FAT32 root chain for at most the volume's cluster count and
// never round a loop. False when there is none or the directory cannot be read.
bool FindFatDirectoryLabel(const BYTE* bootSector, const VolumeSectorReader& read, BYTE label[11]);

// The volume label the way the system reports it: the FAT directory label
// without its trailing blanks, or the NTFS volume name; empty when there is none.
std::u16string VolumeLabelOf(const BYTE* bootSector, const VolumeSectorReader& read);

// Total and free bytes of a FAT or NTFS volume from its allocation data.
bool VolumeSpaceOf(const BYTE* bootSector, const VolumeSectorReader& read, ULONGLONG* totalBytes,
                   ULONGLONG* freeBytes);

// What the system's volume queries answer of drive `drive` (1 = A) whose raw
// volume the drive table names: the file-system name of its boot sector and
// its total bytes from its allocation data (0 when they cannot be read).
// False, nothing set, when the drive has no raw volume, its boot sector
// cannot be read or names none of the three file systems.
bool ProbeDriveVolume(int drive, std::u16string* fileSystemName, ULONGLONG* totalBytes);

}  // namespace imgcore
