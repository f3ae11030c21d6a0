// The image engine's first volume routines: which file system a drive holds
// and where its raw volume lies. A drive's raw volume is the image file or
// block device that the drive table names for its letter; a drive without
// one is known only by its mounted folder. Stateless; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <optional>
#include <string>

namespace imgcore {

// File-system codes of the volume routines.
inline constexpr DWORD kFileSystemOther = 0;
inline constexpr DWORD kFileSystemFat16 = 1;
inline constexpr DWORD kFileSystemFat32 = 2;
inline constexpr DWORD kFileSystemNtfs = 3;
inline constexpr DWORD kFileSystemNtfs5 = 4;

// The Linux path of the raw volume of drive number `drive` (1 = A): the
// drive table's image, else its device; nullopt when it names neither.
std::optional<std::string> RawVolumePath(int drive);

// The file-system code of a boot sector of 512 bytes, by the name a probe
// of it reports ("NTFS", "FAT32", "FAT"; imgcore/disk/VolumeProbe.h).
DWORD FileSystemCodeOfBootSector(const BYTE* sector);

// The disk tools' GetFileSystemCode (imgcore/disk/DiskTools.h) under the
// name the volume routines use.
DWORD GetVolumeFileSystemCode(const CString& rootPath);

}  // namespace imgcore
