#include "vaultdesk/backup/image/PartitionScanner.h"

#include "imgcore/disk/DiskDevice.h"
#include "platform/paths/DiskDiscovery.h"
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

namespace vaultdesk::backup {
namespace {

// Boot sectors compare with the word at byte 130 read as 0 where it is 1:
// the system sets it on a volume it has open.
void NormaliseBootWord(BYTE* sector) {
  if (imgcore::Le16(sector + 130) == 1) imgcore::Put16(sector + 130, 0);
}

bool ReadFirstSector(imgcore::DeviceFile& file, ULONGLONG byteOffset, BYTE* out) {
  imgcore::AlignedBuffer block(imgcore::kSectorBytes);
  std::size_t done = 0;
  if (!block || !file.ReadAt(byteOffset, block.data(), imgcore::kSectorBytes, &done) || done != imgcore::kSectorBytes)
    return false;
  std::memcpy(out, block.data(), imgcore::kSectorBytes);
  return true;
}

// A disk of the machine that this process may not open (an ordinary user:
// the disks are root's and the disk group's), as the discovery read it
// from what the kernel shows everyone; nullopt for any other disk.
std::optional<platform::DiskEntry> ShownDisk(int drive) {
  auto disk = platform::FindDisk(drive);
  if (!disk || !disk->discovered) return std::nullopt;
  if (::access(disk->path.c_str(), R_OK) == 0 || (errno != EACCES && errno != EPERM)) return std::nullopt;
  return disk;
}

}  // namespace

void CPartitionScanner::ReadLetters() {
  m_letterType.fill(kLetterNone);
  m_removable.fill(false);
  for (auto& l : m_letters) l = LetterInfo{};
  const std::vector<platform::DiskEntry> disks = platform::DiskTable();
  for (const auto& entry : platform::DriveTable()) {
    const int letter = entry.letter - u'A' + 1;
    if (letter < 1 || letter > 26 || !entry.optical.empty()) continue;
    LetterInfo& info = m_letters[letter];
    const BYTE type = entry.removable ? kLetterRemovable : kLetterFixed;
    if (entry.disk >= 0) {
      // A window onto a partition is that partition, whatever its bytes.
      info.windowDisk = entry.disk;
      info.windowPartition = entry.partition;
    } else if (int disk = -1; const auto* partition = platform::FindPartitionOfDevice(disks, entry.device, &disk)) {
      // A device the disk table knows is its partition, whatever its bytes:
      // many file systems leave their first sector blank.
      info.deviceDisk = disk;
      info.deviceStart = partition->start / imgcore::kSectorBytes;
    } else if (!entry.device.empty() &&
               std::any_of(disks.begin(), disks.end(),
                           [&](const platform::DiskEntry& d) { return platform::SameDevice(d.path, entry.device); })) {
      // A file system on a whole disk is no partition of any disk: its first
      // sector, often blank, would match a blank partition of another one.
      continue;
    } else {
      if (entry.image.empty() && entry.device.empty()) continue;  // a folder only: no boot sector
      auto window = imgcore::DriveVolumeWindow(letter);
      imgcore::DeviceFile file;
      if (!window || !file.Open(window->path, false, false) ||
          !ReadFirstSector(file, window->offset, info.bootSector.data()))
        continue;
      NormaliseBootWord(info.bootSector.data());
    }
    m_letterType[letter] = type;
    m_removable[letter] = entry.removable;
  }
}

int CPartitionScanner::MatchVolume(int drive, int number, ULONGLONG start, const BYTE* sector) {
  for (int letter = 1; letter <= 26; ++letter) {
    const LetterInfo& info = m_letters[letter];
    if (m_letterType[letter] == kLetterNone) continue;
    const bool window = info.windowDisk == drive && info.windowPartition == number;
    const bool device = info.deviceDisk == drive && info.deviceStart == start;
    if (!window && !device) continue;
    m_letterType[letter] = kLetterNone;
    return m_removable[letter] ? kRemovableLetter : letter;
  }
  if (!sector) return kNoLetter;  // a disk that could not be read
  BYTE copy[imgcore::kSectorBytes];
  std::memcpy(copy, sector, sizeof copy);
  NormaliseBootWord(copy);
  for (int letter = 1; letter <= 26; ++letter) {
    const LetterInfo& info = m_letters[letter];
    if (m_letterType[letter] == kLetterNone || info.windowDisk >= 0 || info.deviceDisk >= 0) continue;
    if (std::memcmp(copy, info.bootSector.data(), sizeof copy) != 0) continue;
    m_letterType[letter] = kLetterNone;
    return m_removable[letter] ? kRemovableLetter : letter;
  }
  return kNoLetter;
}

int CPartitionScanner::Scan(int* count) {
  if (count) *count = 0;
  m_partitions.clear();
  m_listed.clear();
  try {
    ReadLetters();
    m_partitions.reserve(kScanMaxPartitions);
    BYTE sector[imgcore::kSectorBytes];
    std::vector<std::pair<int, std::size_t>> disks;  // drive, first partition index
    for (int drive = 0; drive < kScanMaxDisks; ++drive) {
      imgcore::DeviceFile file;
      // A disk that cannot be read is not listed; the ones after it still
      // are. One this user may not open is listed as the kernel shows it.
      if (!imgcore::OpenPhysicalDrive(drive, file, false) || !ReadFirstSector(file, 0, sector)) {
        if (const auto shown = ShownDisk(drive)) {
          disks.emplace_back(drive, m_partitions.size());
          for (const auto& p : shown->partitions) {
            if (m_partitions.size() >= static_cast<std::size_t>(kScanMaxPartitions)) break;
            ScannedPartition record;
            record.drive = drive;
            record.number = p.number;
            record.firstSector = p.start / imgcore::kSectorBytes;
            record.sectorCount = p.size / imgcore::kSectorBytes;
            record.entry.type = static_cast<BYTE>(p.tableType);
            record.letter = MatchVolume(drive, p.number, record.firstSector, nullptr);
            m_partitions.push_back(record);
          }
        }
        continue;
      }
      disks.emplace_back(drive, m_partitions.size());
      std::vector<imgcore::DiskPartition> found;
      if (!imgcore::ListDiskPartitions(drive, &found)) continue;  // no table: a disk without partitions
      for (const auto& p : found) {
        if (m_partitions.size() >= static_cast<std::size_t>(kScanMaxPartitions)) {
          char line[160];
          std::snprintf(line, sizeof line,
                        "Disk %d: partition %d and those after it are not listed: the disks hold more than %d", drive,
                        p.number, kScanMaxPartitions);
          imgcore::DiskLogLine(line);
          break;
        }
        if (!ReadFirstSector(file, p.start * imgcore::kSectorBytes, sector)) break;
        ScannedPartition record;
        record.drive = drive;
        record.number = p.number;
        record.firstSector = p.start;
        record.sectorCount = p.count;
        record.entry = p.entry;
        record.letter = MatchVolume(drive, p.number, p.start, sector);
        m_partitions.push_back(record);
      }
    }
    for (std::size_t d = 0; d < disks.size(); ++d) {
      const std::size_t end = d + 1 < disks.size() ? disks[d + 1].second : m_partitions.size();
      ListedDisk listed;
      listed.drive = disks[d].first;
      bool removable = false;
      for (std::size_t i = disks[d].second; i < end; ++i) {
        const int letter = m_partitions[i].letter;
        if (letter == kRemovableLetter) removable = true;
        if (letter >= 1) listed.letters.push_back(static_cast<char16_t>(u'A' + letter - 1));
      }
      if (removable) continue;  // its volume is a removable drive: not a hard disk
      std::sort(listed.letters.begin(), listed.letters.end());
      m_listed.push_back(std::move(listed));
    }
  } catch (const std::bad_alloc&) {
    m_partitions.clear();
    m_listed.clear();
    return -1;
  }
  if (count) *count = static_cast<int>(m_listed.size());
  return 0;
}

int CPartitionScanner::GetLetterCount(int listed) const {
  if (listed < 0 || listed >= static_cast<int>(m_listed.size())) return 0;
  return static_cast<int>(m_listed[listed].letters.size());
}

int CPartitionScanner::GetDriveLetters(int listed, char16_t* buffer) const {
  if (!buffer) return -1;
  if (listed < 0 || listed >= static_cast<int>(m_listed.size())) return 0;
  std::copy(m_listed[listed].letters.begin(), m_listed[listed].letters.end(), buffer);
  return 0;
}

int CPartitionScanner::GetPhysicalDrive(int listed) const {
  if (listed < 0 || listed >= static_cast<int>(m_listed.size())) return -1;
  return m_listed[listed].drive;
}

ULONGLONG CPartitionScanner::GetDiskSizeBytes(int drive) {
  ULONGLONG bytes = 0;
  if (!imgcore::GetPhysicalDriveSize(drive, &bytes)) {
    const auto shown = ShownDisk(drive);
    if (!shown) return 0;
    bytes = shown->size;  // sysfs's size
  }
  constexpr ULONGLONG kCylinder =
      ULONGLONG{imgcore::kGeometryHeads} * imgcore::kGeometrySectorsPerTrack * imgcore::kSectorBytes;
  return (bytes / kCylinder) * kCylinder;
}

ULONGLONG CPartitionScanner::GetDiskSizeGB(int drive) { return GetDiskSizeBytes(drive) >> 30; }

}  // namespace vaultdesk::backup
