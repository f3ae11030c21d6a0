/*
 * Gathers disks and their volumes into records with names, paths and size texts, ready to be
 * listed. The facts of a volume come from its own boot sector if that can be read, else from the
 * mounted folder; when restore targets are wanted, a partition without a file system counts too.
 * MakeVolumeRecord turns the facts into a record, and the CDiskDriveList methods put the records
 * under their disk and add up the sizes. The list object owns the disk records and gives out plain
 * pointers, which are good at most until Clear.
 */
#include "vaultdesk/backup/image/DiskDriveList.h"

#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/VolumeProbe.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Volume.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"
#include "vaultdesk/backup/image/ImageStrings.h"
#include "vaultdesk/backup/image/PartitionScanner.h"
#include "vaultdesk/shell/DriveNames.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vaultdesk::backup {
namespace {

// Reads name, label and sizes from the volume's sectors, so the volume need not be mounted. The
// facts are written only after every check has passed, so on false they are untouched and
// ReadFolderFacts can fill them.
bool ReadRawFacts(int letter, VolumeFacts* facts) {
  auto window = imgcore::DriveVolumeWindow(letter);
  if (!window) return false;
  imgcore::DeviceFile file;
  BYTE boot[imgcore::kSectorBytes];
  if (!file.Open(window->path, false, false) || !imgcore::ReadWindowSectors(*window, file, 0, 1, boot)) return false;
  const char* name = imgcore::FileSystemNameOfBootSector(boot);
  if (!name || !*name) return false;
  // Refers to the window and file of this function, so it must not be kept beyond the call.
  const imgcore::VolumeSectorReader read = [&](ULONGLONG sector, DWORD count, BYTE* out) {
    return imgcore::ReadWindowSectors(*window, file, sector, count, out);
  };
  ULONGLONG total = 0, free = 0;
  if (!imgcore::VolumeSpaceOf(boot, read, &total, &free)) return false;
  facts->fileSystem = CString(platform::FromUtf8(name).c_str());
  facts->label = CString(imgcore::VolumeLabelOf(boot, read).c_str());
  facts->totalBytes = total;
  facts->freeBytes = free;
  return true;
}

bool ReadFolderFacts(const char16_t* root, VolumeFacts* facts) {
  char16_t label[261] = {};
  char16_t fileSystem[261] = {};
  if (!platform::GetVolumeInformationW(root, label, 261, nullptr, nullptr, nullptr, fileSystem, 261)) return false;
  DWORD perCluster = 0, perSector = 0, freeClusters = 0, clusters = 0;
  if (!platform::GetDiskFreeSpaceW(root, &perCluster, &perSector, &freeClusters, &clusters)) return false;
  // Widened before multiplying, and so are the products below: 8 sectors of 512 bytes make 4096,
  // and 268435456 such clusters are 1 TiB, far beyond 32 bits.
  const ULONGLONG cluster = ULONGLONG{perCluster} * perSector;
  facts->label = label;
  facts->fileSystem = fileSystem;
  facts->totalBytes = clusters * cluster;
  facts->freeBytes = freeClusters * cluster;
  return true;
}

CString DriveRoot(char16_t letter) {
  CString root;
  root.Format(u"%c:\\", static_cast<int>(letter));
  return root;
}

// The drives as the summary lists them ("/, /media/ann/USB").
CString DriveListText(const std::vector<VolumeRecord>& volumes) {
  CString list;
  for (const auto& v : volumes) {
    if (!list.IsEmpty()) list += u", ";
    list += v.shown;
  }
  return list;
}

CString Summary(ULONGLONG total, const std::vector<VolumeRecord>& volumes) {
  CString text;
  // The string's placeholders must stand in this order: total size, number of volumes, list of
  // drives. The count is cast because a variadic Format cannot convert it.
  text.Format(ImageString(kIdsDiskSummary).GetString(), FormatSizeString(total).GetString(),
              static_cast<int>(volumes.size()), DriveListText(volumes).GetString());
  return text;
}

// The facts of a drive that is a window onto a partition whose first sector
// names no file system: its size, all of it free; false for any other drive.
bool ReadUnformattedFacts(int letter, VolumeFacts* facts) {
  auto window = imgcore::DriveVolumeWindow(letter);
  // A window without a disk number or a length is no partition that could be offered as empty.
  if (!window || window->disk < 0 || window->length == 0) return false;
  imgcore::DeviceFile file;
  BYTE boot[imgcore::kSectorBytes];
  if (!file.Open(window->path, false, false) || !imgcore::ReadWindowSectors(*window, file, 0, 1, boot)) return false;
  // The reverse of the test in ReadRawFacts: a name found here means the volume is formatted and
  // reading it failed for another reason, so it must not be shown as unformatted.
  if (const char* name = imgcore::FileSystemNameOfBootSector(boot); name && *name) return false;
  facts->label = CString();
  facts->fileSystem = ImageString(kIdsUnformatted);
  facts->totalBytes = window->length;
  facts->freeBytes = window->length;
  return true;
}

// The volume record of drive `letter`, or false when its facts cannot be
// read; `unformatted` lets a partition with no file system answer too.
bool MakeVolumeRecord(char16_t letter, bool removable, VolumeRecord* record, ULONGLONG* total,
                      bool unformatted = false) {
  VolumeFacts facts;
  // The letter must be upper case: D becomes 68 - 65 + 1 = 4. The second reading is tried only
  // when the caller allows it and the first has failed.
  if (!ReadVolumeFacts(letter - u'A' + 1, &facts) &&
      !(unformatted && ReadUnformattedFacts(letter - u'A' + 1, &facts)))
    return false;
  // Shown as a file manager shows the mounted file system: its label, else
  // its folder.
  const CString name = LocalDriveName(CString(std::u16string(1, letter)), facts.label);
  CString drive;
  drive.Format(u"%c:", static_cast<int>(letter));
  if (removable) {
    record->name = name;
    record->path = drive + u"\\";
  } else {
    record->name.Format(u"%s  %s", name.GetString(), facts.fileSystem.GetString());
    record->path = drive;
  }
  // The summary names the drive's folder as a person opens it, a drive of
  // raw access only its partition or file; one that neither names is
  // named as the list names it.
  const CString root = drive + u"\\";
  record->shown = platform::ShownPath(root.str());
  if (record->shown == root) record->shown = name;
  // The sizes are unsigned, so more free than total space would wrap round to a huge number; it
  // counts as 0 used instead.
  const ULONGLONG used = facts.totalBytes >= facts.freeBytes ? facts.totalBytes - facts.freeBytes : 0;
  record->info.Format(ImageString(kIdsVolumeSizes).GetString(), FormatSizeString(facts.totalBytes).GetString(),
                      FormatSizeString(used).GetString());
  *total = facts.totalBytes;
  return true;
}

}  // namespace

// Letters are numbered from 1 for A to 26 for Z; other numbers give false. The raw reading goes
// first, and the mounted folder is asked only when it fails.
bool ReadVolumeFacts(int letter, VolumeFacts* facts) {
  if (letter < 1 || letter > 26) return false;
  if (ReadRawFacts(letter, facts)) return true;
  const CString root = DriveRoot(static_cast<char16_t>(u'A' + letter - 1));
  return ReadFolderFacts(root.GetString(), facts);
}

// Needs a path that starts with a drive letter and a colon. A network or Linux path gives an empty
// string, and so does a volume whose facts cannot be read.
CString VolumeFileSystemOf(const CString& path) {
  if (path.GetLength() < 2 || path[1] != u':') return {};
  // Raises a lower-case ASCII letter: c is 99, and 99 - 32 = 67 is C.
  const char16_t letter = path[0] >= u'a' && path[0] <= u'z' ? static_cast<char16_t>(path[0] - 32) : path[0];
  if (letter < u'A' || letter > u'Z') return {};
  VolumeFacts facts;
  return ReadVolumeFacts(letter - u'A' + 1, &facts) ? facts.fileSystem : CString();
}

void CDiskDriveList::AddHardDisks() {
  CPartitionScanner scanner;
  int count = 0;
  // A failed scan adds nothing and is not reported; the list just stays as it was.
  if (scanner.Scan(&count) != 0) return;
  for (int n = 0; n < count; ++n) {
    // The physical number: a disk left out before it must not shift it.
    const int drive = scanner.GetPhysicalDrive(n);
    auto record = std::make_unique<DiskRecord>();
    const ULONGLONG bytes = CPartitionScanner::GetDiskSizeBytes(drive);
    // The name counts from 1 and the path from 0: physical drive 0 is named with 1 and has the
    // path "0".
    record->name.Format(ImageString(kIdsHardDisk).GetString(), drive + 1);
    // The one size style: a disk under 1 GiB reads as its MB, not "0 GB".
    record->info = FormatSizeString(bytes);
    record->path.Format(u"%d", drive);
    // Rounded down to whole GiB but kept in bytes: 500107862016 shifted by 30 is 465, stored as
    // 499289948160. A disk under 1 GiB gets 0.
    record->size = (bytes >> 30) << 30;
    m_disks.push_back(std::move(record));
  }
}

void CDiskDriveList::AddHardDisksWithVolumes() {
  CPartitionScanner scanner;
  int count = 0;
  if (scanner.Scan(&count) != 0) return;
  for (int n = 0; n < count; ++n) {
    const int drive = scanner.GetPhysicalDrive(n);
    auto record = std::make_unique<DiskRecord>();
    record->name.Format(ImageString(kIdsDiskWithVolumes).GetString(), drive + 1);
    record->path.Format(u"%d", drive);
    // Sized by the scanner's own count, so GetDriveLetters has room for every letter it writes.
    std::vector<char16_t> letters(static_cast<std::size_t>(scanner.GetLetterCount(n)));
    if (!letters.empty()) scanner.GetDriveLetters(n, letters.data());
    // Stays valid after the move below, because only the owning pointer moves and the record keeps
    // its address, even when m_disks grows.
    DiskRecord& disk = *record;
    m_disks.push_back(std::move(record));
    AddVolumesOfDisk(disk, letters);
    const bool partitioned = std::any_of(scanner.Partitions().begin(), scanner.Partitions().end(),
                                         [drive](const ScannedPartition& p) { return p.drive == drive; });
    // Must come after AddVolumesOfDisk, which sets info itself. A disk that has partitions but no
    // readable volume keeps the "no volume" text; only one without any partition is called
    // unpartitioned.
    if (m_restoreTargets && disk.volumes.empty() && !partitioned)
      disk.info.Format(ImageString(kIdsUnpartitioned).GetString(),
                       FormatSizeString(CPartitionScanner::GetDiskSizeBytes(drive)).GetString());
  }
}

void CDiskDriveList::AddVolumesOfDisk(DiskRecord& disk, const std::vector<char16_t>& letters) {
  ULONGLONG total = 0;
  for (char16_t letter : letters) {
    VolumeRecord volume;
    ULONGLONG bytes = 0;
    // A volume that cannot be read is left out of the list, the count and the total alike, so the
    // total covers the listed volumes and not the whole disk.
    if (!MakeVolumeRecord(letter, false, &volume, &bytes, m_restoreTargets)) continue;
    total += bytes;
    disk.volumes.push_back(std::move(volume));
  }
  disk.info = disk.volumes.empty() ? ImageString(kIdsNoVolume) : Summary(total, disk.volumes);
}

int CDiskDriveList::Fill(std::vector<DiskRecord*>& out, int kind) {
  if (kind == kFillDisksOnly)
    AddHardDisks();
  else
    AddHardDisksWithVolumes();
  // Replaces what the caller had in the vector. It then gets every record in m_disks, including
  // those of earlier calls, until Clear empties the list.
  out.clear();
  for (const auto& d : m_disks) out.push_back(d.get());
  return static_cast<int>(out.size());
}

DiskRecord* CDiskDriveList::AddRemovableDrives() {
  auto record = std::make_unique<DiskRecord>();
  record->name = ImageString(kIdsRemovableDrives);
  ULONGLONG total = 0;
  // Starts at C, so A and B, by custom the floppy letters, are not asked.
  for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
    const CString root = DriveRoot(letter);
    if (platform::GetDriveTypeW(root.GetString()) != DRIVE_REMOVABLE) continue;
    VolumeRecord volume;
    ULONGLONG bytes = 0;
    if (!MakeVolumeRecord(letter, true, &volume, &bytes)) continue;
    total += bytes;
    record->volumes.push_back(std::move(volume));
  }
  record->info = record->volumes.empty() ? ImageString(kIdsNoRemovable) : Summary(total, record->volumes);
  m_removable = std::move(record);
  // Never null: with no removable drive the record has no volumes and its info says so. A further
  // call replaces the record, which ends the pointer given out before.
  return m_removable.get();
}

// Answers with the physical drive number, or -1 when no listed volume has that letter. It fills
// the list itself, so it needs no Fill before it.
int CDiskDriveList::FindDiskOfDrive(const CString& path) {
  std::vector<DiskRecord*> disks;
  Fill(disks, kFillDisksWithVolumes);
  // Only the letter and colon count, in either case, so c:\data finds the volume with the path C:.
  const CString drive = path.Left(2);
  for (const DiskRecord* d : disks) {
    for (const auto& v : d->volumes) {
      // The disk's path is the number AddHardDisksWithVolumes wrote as text, so "1" comes back as
      // 1.
      if (v.path.Left(2).CompareNoCase(drive.GetString()) == 0) return std::atoi(platform::ToUtf8(d->path.GetString()).c_str());
    }
  }
  return -1;
}

// Ends every record pointer handed out by Fill and AddRemovableDrives, so callers must drop theirs
// first.
void CDiskDriveList::Clear() {
  m_disks.clear();
  m_removable.reset();
}

}  // namespace vaultdesk::backup
