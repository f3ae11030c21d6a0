// What the engine asks of a destination volume: its file-system name, the
// free bytes for a set's next volume (with the FAT32 file-size cap), and the
// re-connection of network drives. Roots and paths are in Windows form
// ("D:\", "\\host\share\"); drive letters and shares resolve through the
// drive and UNC tables. Stateless; safe from any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

// The file-system codes of GetFileSystemType.
enum : int {
  kFileSystemOther = 0,
  kFileSystemFat16 = 1,
  kFileSystemFat32 = 2,
  kFileSystemNtfs = 3,
  kFileSystemNtfs5 = 4,
};

// The answer of GetFreeSpaceForPath when the space cannot be read (-1).
inline constexpr ULONGLONG kFreeSpaceUnknown = ~0ULL;
// The largest file a FAT32 volume can hold.
inline constexpr ULONGLONG kFat32FileLimit = 0xFFFFFFFFULL;

// The volume's file-system name as Windows names them ("NTFS", "FAT32",
// "FAT", "exFAT", "CDFS", "UDF"; other Linux file systems by their own
// name); empty when the root gives no volume information. A drive whose
// table entry names a volume image or device is identified by that
// volume's boot sector; other roots by the file system mounted there.
CString GetVolumeFileSystemName(const CString& rootPath);

// True when the root lies on a network file system (NFS, SMB, ...).
bool IsNetworkVolume(const CString& rootPath);

// From the file-system name, without regard to case: "NTFS" 3, "FAT32" 2,
// "FAT16" 1, "NTFS5" 4, anything else or no answer 0.
int GetFileSystemType(const CString& rootPath);

// Free bytes available to the caller in the folder of `path` (the path up to
// and including its last backslash, or the path and a backslash). On a FAT32
// volume the figure is at most kFat32FileLimit. kFreeSpaceUnknown when the
// query fails.
ULONGLONG GetFreeSpaceForPath(const CString& path);

// The same free bytes without the FAT32 cap; 0 when the query fails.
ULONGLONG GetDiskFreeBytes(const CString& path);

// For each drive letter c to z (skipping those whose mask entry is 0 when a
// mask is given: 27 entries, a = 1 .. z = 26) whose root gives no volume
// information or is a network drive, restores the drive's connection.
void ReconnectNetworkDrives(const BYTE* mask = nullptr);
