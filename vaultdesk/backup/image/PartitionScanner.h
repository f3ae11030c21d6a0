// Which drive letter lives on which partition of the physical disks: the
// disks are entries 0 to 14 of the disk table, the letters those of the
// drive table with a raw volume (an image, a device or a window onto a
// partition). Disks and volumes are opened read-only and only read; a disk
// of the machine that this user may not open is listed with the partitions
// the disk discovery read from sysfs and udev, matched to letters by
// window and device only. The
// partition tables are hostile input: they are walked through the engine's
// chain checks (no table sector twice, nothing past the disk's end), and at
// most 52 partitions are kept over all disks; every refusal goes to the disk
// log, never to the standard output. One scanner serves one thread.
#pragma once

#include "imgcore/disk/PartitionChain.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <vector>

namespace vaultdesk::backup {

inline constexpr int kScanMaxDisks = 15;
inline constexpr int kScanMaxPartitions = 52;
// Letter numbers of a partition: 1 = A ... 26 = Z, or these.
inline constexpr int kNoLetter = -1;
inline constexpr int kRemovableLetter = -2;
// Drive types of the letters.
inline constexpr BYTE kLetterNone = 0;
inline constexpr BYTE kLetterRemovable = 2;
inline constexpr BYTE kLetterFixed = 3;

// One data partition as the scan found it.
struct ScannedPartition {
  int drive = 0;               // physical drive number
  int number = 0;              // Linux numbering: 1..4 primary, 5.. logical
  ULONGLONG firstSector = 0;   // absolute
  ULONGLONG sectorCount = 0;
  int letter = kNoLetter;      // 1..26, kNoLetter or kRemovableLetter
  imgcore::PartitionTableEntry entry{};
};

class CPartitionScanner {
 public:
  CPartitionScanner() = default;
  virtual ~CPartitionScanner() = default;
  CPartitionScanner(const CPartitionScanner&) = delete;
  CPartitionScanner& operator=(const CPartitionScanner&) = delete;

  // 0 with the number of listed disks in *count; -1 when memory runs out.
  // A disk whose partition holds a removable drive is not listed.
  int Scan(int* count);
  // The listed disk's number of partitions with a drive letter.
  int GetLetterCount(int listed) const;
  // That many upper-case letters in alphabetical order, no terminator; -1
  // for a null buffer, else 0.
  int GetDriveLetters(int listed, char16_t* buffer) const;
  // The physical drive number of a listed disk; -1 outside the list.
  int GetPhysicalDrive(int listed) const;
  // The size of physical drive n in bytes, in whole cylinders of its
  // geometry; 0 when it cannot be read.
  static ULONGLONG GetDiskSizeBytes(int drive);
  // The same in whole GiB.
  static ULONGLONG GetDiskSizeGB(int drive);

  // What the last scan found, before disks were dropped (in disk order).
  const std::vector<ScannedPartition>& Partitions() const { return m_partitions; }
  BYTE LetterType(int letter) const { return letter >= 0 && letter <= 26 ? m_letterType[letter] : kLetterNone; }

 protected:
  // The letter of partition `number` of `drive`, starting at sector
  // `start`, whose first sector is `sector` (512 bytes): the letter that is
  // a window onto it or whose block device the disk table knows as it, else
  // the first letter in letter order of an image file or unknown device
  // whose boot sector equals it (none when `sector` is null: the disk
  // could not be read). A letter matches once.
  int MatchVolume(int drive, int number, ULONGLONG start, const BYTE* sector);

 private:
  struct LetterInfo {
    int windowDisk = -1, windowPartition = 0;
    int deviceDisk = -1;        // a device that is a partition of this disk
    ULONGLONG deviceStart = 0;  // at this sector
    std::array<BYTE, 512> bootSector{};
  };
  struct ListedDisk {
    int drive = 0;
    std::vector<char16_t> letters;
  };
  void ReadLetters();
  std::array<BYTE, 27> m_letterType{};
  std::array<LetterInfo, 27> m_letters{};
  std::array<bool, 27> m_removable{};
  std::vector<ScannedPartition> m_partitions;
  std::vector<ListedDisk> m_listed;
};

}  // namespace vaultdesk::backup
