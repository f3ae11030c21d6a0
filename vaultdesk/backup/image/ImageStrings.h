// The texts of the image source page, its disk list and its columns by
// string id.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::backup {

inline constexpr char kImageStringModule[] = "VaultdeskBackupImage";

inline constexpr UINT kIdsNoVolume = 99;
inline constexpr UINT kIdsNoRemovable = 116;
inline constexpr UINT kIdsRemovableDrives = 117;
inline constexpr UINT kIdsDiskWithVolumes = 346;
inline constexpr UINT kIdsHardDisksHeader = 348;
inline constexpr UINT kIdsRemovableHeader = 349;
inline constexpr UINT kIdsImageCaption = 803;
inline constexpr UINT kIdsHardDisk = 962;
inline constexpr UINT kIdsVolumeSizes = 964;
inline constexpr UINT kIdsDiskSummary = 965;
inline constexpr UINT kIdsNoLabel = 57710;
// A restore target's texts: a partition with no file system, a disk with no partitions.
inline constexpr UINT kIdsUnformatted = 57711;
inline constexpr UINT kIdsUnpartitioned = 57712;

CString ImageString(UINT id);

}  // namespace vaultdesk::backup
