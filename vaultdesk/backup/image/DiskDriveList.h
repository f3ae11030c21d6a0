// The hard disks and their volumes as the image pages show them, from a
// partition scan: one record per listed disk (name, summary, disk number,
// size) with a record per volume on it (name with label, drive and file
// system; total and used size; the drive), and one record of the removable
// drives. The list only grows; callers use a fresh one. The image backup
// source page and the image restore pages share it. One thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <vector>

namespace vaultdesk::backup {

struct VolumeRecord {
  CString name;  // "Label(D:)  FAT32"; removable: "Label(R:)"
  CString info;  // total and used size
  CString path;  // "D:"; removable: "R:\"
  CString shown;  // what the disk's summary lists: the drive's folder, else its name
};

struct DiskRecord {
  CString name;  // "Disk 1"
  CString info;  // summary of the volumes, or the size for a disk alone
  CString path;  // the physical drive number as decimal text
  ULONGLONG size = 0;  // bytes; filled for hard disks alone
  std::vector<VolumeRecord> volumes;
};

// Fill kinds.
inline constexpr int kFillDisksWithVolumes = 0;
inline constexpr int kFillDisksOnly = 1;

// What the list knows of a drive's volume.
struct VolumeFacts {
  CString label;
  CString fileSystem;  // "FAT32", "NTFS", "FAT", or the mounted file system's name
  ULONGLONG totalBytes = 0;
  ULONGLONG freeBytes = 0;
};
// From the drive's raw volume when its boot sector names a file system the
// engine reads, else from the folder the drive table maps it to. False when
// neither answers.
bool ReadVolumeFacts(int letter, VolumeFacts* facts);

// The file-system name of the volume of a drive path ("D:", "d:\\x"): the
// name of ReadVolumeFacts, empty for a path that names no drive or a drive
// whose volume cannot be read. For the backup page's checks of a source.
CString VolumeFileSystemOf(const CString& path);

class CDiskDriveList {
 public:
  CDiskDriveList() = default;
  CDiskDriveList(const CDiskDriveList&) = delete;
  CDiskDriveList& operator=(const CDiskDriveList&) = delete;

  // Scans and appends the listed hard disks, with their volumes (kind 0)
  // or alone (kind 1); `out` gets every record of the list; answers their
  // number.
  int Fill(std::vector<DiskRecord*>& out, int kind);
  // The record of the removable drives (made each call, kept by the list);
  // a record without volumes when there is none.
  DiskRecord* AddRemovableDrives();
  // The number of the first disk with a volume whose drive equals the
  // path's first two characters (no regard to case); -1 when none.
  int FindDiskOfDrive(const CString& path);
  void Clear();
  // For the restore's target page: the volumes listed also include the
  // partitions with no file system (a volume image formats them), and a disk
  // with no partition at all tells its size.
  void ListRestoreTargets(bool on) { m_restoreTargets = on; }

  const std::vector<std::unique_ptr<DiskRecord>>& Disks() const { return m_disks; }

 private:
  void AddHardDisks();
  void AddHardDisksWithVolumes();
  void AddVolumesOfDisk(DiskRecord& disk, const std::vector<char16_t>& letters);

  bool m_restoreTargets = false;

  std::vector<std::unique_ptr<DiskRecord>> m_disks;
  std::unique_ptr<DiskRecord> m_removable;
};

}  // namespace vaultdesk::backup
