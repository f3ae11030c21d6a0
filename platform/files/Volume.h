// The volumes behind drive roots, for drive listings: their label, serial
// number, flags and file system, and their size in clusters, from statfs and
// statvfs of the folder the drive or UNC table maps a root to. Also the
// drive type as the file system of a mapped folder decides it (see
// GetDriveTypeW). Stateless; any thread; one statfs per call.
#pragma once

#include "platform/files/FileSystem.h"

inline constexpr UINT DRIVE_RAMDISK = 6;

// File-system flags of GetVolumeInformation.
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x80000;

namespace platform {

// The volume behind a root ("C:\\", "C:" or a UNC share root), from statfs of
// the folder the drive or UNC table maps it to: label (FS_IOC_GETFSLABEL, empty
// when the file system keeps none), serial number (from the file-system id),
// longest name, flags and file-system name ("ext4", "tmpfs", "nfs", ...).
// ERROR_NOT_READY for an optical drive or a drive whose folder is missing
// (no medium), ERROR_UNRECOGNIZED_VOLUME for a drive of raw access only,
// ERROR_PATH_NOT_FOUND for an unmapped root. Any output may be null; texts
// are cut to their sizes (in characters, with the terminator).
BOOL GetVolumeInformationW(const char16_t* rootPathName, char16_t* volumeName, DWORD volumeNameSize,
                           DWORD* serialNumber, DWORD* maximumComponentLength, DWORD* fileSystemFlags,
                           char16_t* fileSystemName, DWORD fileSystemNameSize);

// statvfs of the volume behind a root, in clusters of its fragment size (bytes
// per sector at most 512); cluster counts beyond 32 bits are capped.
BOOL GetDiskFreeSpaceW(const char16_t* rootPathName, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* numberOfFreeClusters, DWORD* totalNumberOfClusters);

}  // namespace platform
