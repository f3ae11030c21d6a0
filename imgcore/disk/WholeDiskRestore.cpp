#include "imgcore/disk/WholeDiskRestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/ImageReport.h"
#include "imgcore/SegmentFiles.h"
#include "imgcore/SetLocation.h"
#include "imgcore/VolumeAccess.h"
#include "imgcore/VolumeFormatter.h"
#include "imgcore/VolumeImageRestore.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/PartitionChain.h"
#include "imgcore/disk/PartitionTable.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/RestoreToPartition.h"
#include "imgcore/disk/VolumeProbe.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/Files.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "resources/imgcore/ImgcoreStrings.h"

namespace imgcore {

namespace {

// How often the table is written before the job gives up on a disk that
// never shows the set's partitions.
constexpr int kTableTries = 3;

// The stat of a Linux path, or of the nearest folder above it that exists
// (a file about to be looked for beside the set need not exist yet).
bool StatNearest(std::string path, struct stat* st) {
  while (!path.empty()) {
    if (::stat(path.c_str(), st) == 0) return true;
    const std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return false;
    path = cut == 0 ? std::string("/") : path.substr(0, cut);
    if (path == "/") return ::stat("/", st) == 0;
  }
  return false;
}

// The device number of the whole disk a block device number belongs to:
// itself, or the parent of a partition.
dev_t WholeDiskOf(dev_t device) {
  const std::string sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code ec;
  if (!std::filesystem::exists(sys + "/partition", ec)) return device;
  const std::filesystem::path parent = std::filesystem::canonical(sys, ec).parent_path();
  if (ec) return device;
  FILE* f = std::fopen((parent / "dev").c_str(), "r");
  if (!f) return device;
  unsigned maj = 0, min = 0;
  const bool read = std::fscanf(f, "%u:%u", &maj, &min) == 2;
  std::fclose(f);
  return read ? makedev(maj, min) : device;
}

// The file behind the loop device that carries `device` (itself or as a
// partition of it); empty when it is no loop device.
std::string LoopBackingFile(dev_t device) {
  const dev_t whole = WholeDiskOf(device);
  const std::string sys =
      "/sys/dev/block/" + std::to_string(major(whole)) + ":" + std::to_string(minor(whole)) + "/loop/backing_file";
  FILE* f = std::fopen(sys.c_str(), "r");
  if (!f) return {};
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return {};
  std::string path(line);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A drive-table entry whose raw volume is the disk itself or lies on it.
bool DriveEntryOnDisk(const platform::DriveEntry& entry, int disk, const struct stat& diskStat) {
  if (entry.disk == disk) return true;
  const std::string& raw = !entry.image.empty() ? entry.image : entry.device;
  if (raw.empty()) return false;
  struct stat st{};
  const std::string path = raw.front() == '/' ? raw : platform::UnderMachineRoot(raw);
  if (::stat(path.c_str(), &st) != 0) return false;
  if (SameFile(st, diskStat)) return true;
  return S_ISBLK(diskStat.st_mode) && S_ISBLK(st.st_mode) && WholeDiskOf(st.st_rdev) == diskStat.st_rdev;
}

// Whether two boot sectors place the file system's structures alike: their
// parameter blocks up to the serial number agree, the disk geometry fields
// (heads, sectors per track) aside. Only then does a saved first sector go
// back over a fresh format.
bool SameVolumeLayout(const BYTE* a, const BYTE* b, PartitionClass cls) {
  const std::size_t end = cls == PartitionClass::Fat16 ? 0x24 : cls == PartitionClass::Fat32 ? 0x40 : 0x48;
  return std::memcmp(a + 0x0B, b + 0x0B, 0x18 - 0x0B) == 0 && std::memcmp(a + 0x1C, b + 0x1C, end - 0x1C) == 0;
}

// The data entries of the set's saved tables in set order: those of the
// master boot record when it holds no extended partition (the walk of the
// saved blocks stops at a partition whose first sector has no boot
// signature, the record does not), else those the walk meets. `top`
// receives the master boot record's own entries, the extended one among
// them: their starts are the disk's sectors, and every logical drive lies
// inside the extended entry.
std::vector<PartitionTableEntry> SavedDataEntries(CPartitionTable& table, const CString& setPath,
                                                  std::vector<PartitionTableEntry>* top) {
  std::vector<PartitionTableEntry> entries;
  top->clear();
  platform::FileHandle file = OpenSetFileForReading(setPath);
  BYTE sector[kSectorBytes];
  DWORD got = 0;
  bool extended = true;
  if (file.IsValid() && platform::ReadFile(file, sector, kSectorBytes, &got) && got == kSectorBytes &&
      HasBootSignature(sector)) {
    extended = false;
    for (int i = 0; i < 4; ++i) {
      const PartitionTableEntry e = EntryOf(sector, i);
      if (ClassOfType(e.type) == PartitionClass::Extended) extended = true;
      if (e.type != 0) entries.push_back(e);
      if (e.type != 0) top->push_back(e);
    }
  }
  if (extended) {
    platform::FileHandle again = OpenSetFileForReading(setPath);
    table.ReadSavedPartitions(again, &entries);
  }
  return entries;
}

// The label a FAT boot sector names (none for "NO NAME" or NTFS, whose
// label lives in its volume file), so the fresh root directory holds the
// label the saved first sector brings back.
CString BootSectorLabel(const BYTE* boot, PartitionClass cls) {
  if (!HasBootSignature(boot) || (cls != PartitionClass::Fat16 && cls != PartitionClass::Fat32)) return CString();
  const char* at = reinterpret_cast<const char*>(boot + (cls == PartitionClass::Fat16 ? 0x2B : 0x47));
  std::string label(at, 11);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  for (char ch : label)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E || ch == '"') return CString();
  return label.empty() || label == "NO NAME" ? CString() : platform::FromUtf8(label);
}

// The formats to try for a FAT12 or FAT16 partition of `sectors` with
// `clusterBytes` per cluster, best first. Which of the two a volume is
// follows from its cluster count, not from the type byte (a FAT12 volume
// may lie under type 06h): the saved boot sector's width first, else the
// one its size suggests; the other width after it, for a partition whose
// new size only that one takes (the formatter refuses a count of clusters
// outside its width's range and writes nothing then).
std::vector<DWORD> FatFormatsToTry(const BYTE* saved, ULONGLONG sectors, DWORD clusterBytes) {
  int bits = FatEntryBitsOfBootSector(saved);
  if (bits != 12 && bits != 16) {
    const ULONGLONG perCluster = clusterBytes >= kSectorBytes ? clusterBytes / kSectorBytes : 4;
    bits = sectors / perCluster < 4085 ? 12 : 16;
  }
  return bits == 12 ? std::vector<DWORD>{kFormatFat12, kFileSystemFat16}
                    : std::vector<DWORD>{kFileSystemFat16, kFormatFat12};
}

void NowTexts(CString& date, CString& time) {
  const FILETIME now = platform::Now();
  FormatDateText(date, now);
  FormatTimeText(time, now);
}

}  // namespace

bool WholeDiskFormattersInstalled() {
  return !FormatterCommand("/volume", kFileSystemFat16, 0, CString()).empty() &&
         !FormatterCommand("/volume", kFileSystemNtfs, 0, CString()).empty();
}

bool PathLiesOnDisk(const CString& path, int disk) {
  const auto diskPath = PhysicalDrivePath(disk);
  if (!diskPath) return false;
  struct stat diskStat{};
  if (::stat(diskPath->c_str(), &diskStat) != 0) return false;
  if (path.GetLength() >= 2 && path[1] == u':') {
    auto entry = platform::FindDrive(platform::UpcaseUnit(path[0]));
    if (entry && DriveEntryOnDisk(*entry, disk, diskStat)) return true;
  }
  const auto linux = platform::ToLinuxPath(path.str());
  struct stat st{};
  if (!linux || !StatNearest(*linux, &st)) return false;
  if (SameFile(st, diskStat)) return true;
  if (S_ISBLK(diskStat.st_mode)) return WholeDiskOf(st.st_dev) == diskStat.st_rdev;
  // A file system mounted from a loop device over the disk's image file.
  const std::string backing = LoopBackingFile(st.st_dev);
  struct stat backingStat{};
  return !backing.empty() && ::stat(backing.c_str(), &backingStat) == 0 && SameFile(backingStat, diskStat);
}

int GiveDriveLetter(int disk, ULONGLONG startSector) {
  std::vector<DiskPartition> partitions;
  if (!ListDiskPartitions(disk, &partitions)) return -1;
  const auto found = std::find_if(partitions.begin(), partitions.end(),
                                  [&](const DiskPartition& p) { return p.start == startSector; });
  if (found == partitions.end()) return -1;
  const auto table = platform::DriveTable();
  for (const auto& entry : table) {
    if (entry.disk == disk && entry.partition == found->number && entry.letter > u'B') return entry.letter - u'A' + 1;
  }
  for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
    if (std::any_of(table.begin(), table.end(), [&](const platform::DriveEntry& e) { return e.letter == letter; }))
      continue;
    const std::u16string key(1, letter);
    const CString value = platform::FromUtf8(";disk=" + std::to_string(disk) +
                                             ";partition=" + std::to_string(found->number));
    if (!platform::WritePrivateProfileStringW(u"drives", key.c_str(), value.GetString(), platform::PlatformIniPath()))
      return -1;
    platform::ReloadPathTables();
    auto entry = platform::FindDrive(letter);
    return entry && entry->disk == disk && entry->partition == found->number ? letter - u'A' + 1 : -1;
  }
  return -1;
}

}  // namespace imgcore

// ---------------------------------------------------------------------------

int CFerrow32Doc::RunWholeDiskRestore(int jobId) {
  using namespace imgcore;
  if (!WholeDiskFormattersInstalled()) {
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
    m_jobLog.WriteLine(u"No formatter is installed!", platform::GetLastError());
    // Which program is missing, and the package that brings it.
    for (const DWORD code : {kFileSystemFat32, kFileSystemNtfs}) {
      const std::string missing = MissingFormatterLine(code);
      if (!missing.empty()) m_jobLog.WriteLine(CString(platform::FromUtf8(missing).c_str()), ERROR_FILE_NOT_FOUND);
    }
    return -1;
  }
  CJobDefXml job;
  if (!job.Load(JobFilePath(static_cast<DWORD>(jobId)))) return -1;
  CJobXmlElement root = job.GetRoot();
  GetAttributeString(root, kAttrName, m_jobName);

  char16_t folder[MAX_PATH + 1] = {};
  if (MakeImageReportPath(static_cast<DWORD>(jobId), m_jobName, folder, true) < 0) return -1;
  m_reportPath = folder;
  if (CreateDirectoryTree(m_reportPath) != 0) return -1;
  CString reportFile;
  reportFile.Format(u"%s\\%s.txt", m_reportPath.GetString(), ReportComputerName().GetString());
  m_progressReport =
      platform::CreateFileW(reportFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!m_progressReport.IsValid()) return -1;
  ShareImageReport(m_progressReport);
  platform::FileHandle* report = &m_progressReport;
  WriteUnicodeMark(report);
  CString date, time;
  NowTexts(date, time);
  WriteReportOpening(report, m_jobName, date, time);

  // The source: the first node of the first host names the set file.
  CString setPath;
  CJobXmlNodeList hosts = job.GetSource().GetHostList();
  if (hosts.GetCount() > 0) {
    CJobXmlNodeList nodes = hosts.GetItem(0).GetFilesystem().GetNodeList();
    if (nodes.GetCount() > 0) GetAttributeString(nodes.GetItem(0), kAttrPath, setPath);
  }
  if (hosts.GetCount() <= 0 || setPath.IsEmpty()) {
    m_jobLog.WriteLine(u"Source is empty!", ERROR_SUCCESS);
    NowTexts(date, time);
    SendStatusLine(report, LoadImgcoreString(kImgIdsWrongImageFile));
    SendStatusLine(report, LoadImgcoreString(kImgIdsErrorEnd) + date + u" " + time);
    report->Close();
    return kImgIdsWrongImageFile;
  }
  m_imagePath = setPath;

  int result = 0;
  CJobXmlElement destination = job.GetDestination();
  GetAttributeString(destination, kAttrHost, m_destinationHost);
  CJobXmlNodeList paths = destination.GetPathList();
  LONG target = -1;
  if (paths.GetCount() <= 0) {
    result = kImgIdsNoSource;
  } else if (FAILED(GetAttributeInt(paths.GetItem(0), kAttrHdNumber, target))) {
    target = -1;
  }
  // The target is the device its number names now, to the job's end: giving
  // the new partitions letters reloads the tables, and a disk found before
  // it that came or went meanwhile would renumber it.
  const platform::DiskHold targetHold(static_cast<int>(target));
  const std::string targetPath = PhysicalDrivePath(static_cast<int>(target)).value_or(std::string());

  std::vector<BYTE> sector;
  std::unique_ptr<DiskSetInfo> set;
  CPartitionTable table;
  std::vector<CString> imagePaths;
  std::vector<CString> driveNames;
  if (result == 0) {
    try {
      sector.assign(kSectorBytes, 0);
    } catch (const std::bad_alloc&) {
      result = kImgIdsMemoryFailed;
    }
  }
  // A job cancelled before it began writes nothing.
  if (result == 0 && IsCancelled()) result = kImgIdsUserCancelled;
  if (result == 0) {
    DiskSetInfo* info = nullptr;
    result = static_cast<int>(ReadDiskSetInfo(setPath, &info));
    set.reset(info);
    if (result != 0) m_jobLog.WriteLine(result == kImgIdsCannotCreateFile ? u"Open file error!" : u"Read file error!",
                                        platform::GetLastError());
  }
  if (result == 0 && table.ScanDisks() != 0) result = kImgIdsInitializeFailed;
  ULONGLONG targetSectors = 0, targetRounded = 0, targetEnd = 0;
  if (result == 0) {
    targetSectors = CPartitionTable::GetDiskSectorCount(target);
    targetRounded = CPartitionTable::GetDiskSizeRounded(target);
    // The disk's own end, not its last whole cylinder's: a partition may
    // end on the last sector, which lies behind it.
    ULONGLONG targetBytes = 0;
    if (GetPhysicalDriveSize(target, &targetBytes)) targetEnd = targetBytes / kSectorBytes;
    if (target < 0 || target >= CPartitionTable::kScannedDisks || table.LoadDiskGeometry(target) != 1) {
      m_jobLog.WriteLine(u"Target disk is not found!", ERROR_INVALID_DRIVE);
      result = kImgIdsInitializeFailed;
    }
  }

  // The set is outside input: everything it names is checked before the
  // first byte of the target changes.
  if (result == 0) {
    const DWORD capacity = CPartitionTable::kMaxRecords - std::min(CPartitionTable::kMaxRecords,
                                                                     table.m_firstRecord[target]);
    if (set->partitionCount != set->partitions.size() || set->partitionCount == 0 || set->partitionCount > capacity) {
      m_jobLog.WriteLine(u"The set names more partitions than the target disk's table holds!", ERROR_INVALID_DATA);
      result = kImgIdsCannotReadFile;
    }
  }
  if (result == 0) {
    for (const PartitionImageInfo* p : set->partitions) {
      // A stored path of more than 259 characters is refused by the reader.
      imagePaths.push_back(CString(p->path));
      if (imagePaths.back() != u" " && PathLiesOnDisk(imagePaths.back(), target)) result = kImgIdsImageOnTarget;
    }
    if (PathLiesOnDisk(setPath, target)) result = kImgIdsImageOnTarget;
    if (result != 0) m_jobLog.WriteLine(u"An image of the set lies on the target disk!", ERROR_INVALID_DRIVE);
  }

  // The partition tables, until the target shows the set's partitions.
  // From here on the target is written, and the job's end flushes it.
  const bool writes = result == 0;
  if (result == 0) {
    std::vector<PartitionTableEntry> top;
    const std::vector<PartitionTableEntry> saved = SavedDataEntries(table, setPath, &top);
    int tries = 0;
    for (;;) {
      if (IsCancelled()) {
        result = kImgIdsUserCancelled;
        break;
      }
      if (++tries > kTableTries) {
        m_jobLog.WriteLine(u"The target disk does not show the partitions of the set!", ERROR_INVALID_DATA);
        result = kImgIdsInitializeFailed;
        break;
      }
      // A source layout that ends past the target's last sector is planned
      // anew too, also when both disks round down to the same whole GiB.
      // The master boot record's entries say where it ends: a logical
      // drive's start counts from its own table, inside the extended
      // partition, which must fit as well.
      bool fits = !top.empty();
      for (const auto& e : top)
        fits = fits && static_cast<ULONGLONG>(e.relativeStart) + e.sectorCount <= targetEnd;
      int mode = 0;
      if (set->diskBytes > targetRounded || !fits) {
        // The saved first sectors say which file system each partition gets
        // back, and so what the layout must leave it.
        std::vector<PartitionTableEntry> walked;
        std::vector<std::vector<BYTE>> firstSectors;
        {
          platform::FileHandle again = OpenSetFileForReading(setPath);
          table.ReadSavedPartitions(again, &walked, &firstSectors);
        }
        std::vector<ShrinkPartition> plan;
        std::size_t i = 0;
        for (const PartitionImageInfo* p : set->partitions) {
          ShrinkPartition s;
          s.fileSystemCode = p->fileSystem;
          s.usedBytes = p->usedBytes;
          // A partition without an image keeps its whole size: nothing says
          // what of it is used.
          if (p->imaged != 1 && i < saved.size()) s.usedBytes = static_cast<ULONGLONG>(saved[i].sectorCount) * 512;
          if (p->imaged == 1 && i < saved.size() && i < walked.size() && i < firstSectors.size() &&
              walked[i].relativeStart == saved[i].relativeStart && walked[i].type == saved[i].type)
            DescribeSavedVolume(firstSectors[i].data(), saved[i].type, &s);
          plan.push_back(s);
          ++i;
        }
        if (table.ComputeShrunkLayout(static_cast<int>(plan.size()), plan.data(), targetSectors) != 1) {
          if (!table.m_layoutRefusal.empty()) SendStatusLine(report, platform::FromUtf8(table.m_layoutRefusal));
          result = kImgIdsNotEnoughSpace;
          break;
        }
        mode = 1;
      }
      // The set file as the job's user; the disk's sectors as the service.
      platform::FileHandle tables = OpenSetFileForReading(setPath);
      if (table.RestorePartitionTables(target, tables, mode) != 0) {
        m_jobLog.WriteLine(u"Write partition table failed!", platform::GetLastError());
        result = kImgIdsCannotWriteFile;
        break;
      }
      if (table.GetPartitionCount(target) == static_cast<int>(set->partitionCount)) break;
    }
    // Entries of the saved table that its backup left out stay out: named
    // here, and the job does not end as a complete restore.
    if (result == 0)
      for (const std::string& line : table.m_tableLeftOut) SendStatusLine(report, platform::FromUtf8(line));
  }

  // The drive of each new partition, by its disk and its first sector.
  if (result == 0) {
    int found = 0;
    for (std::size_t i = 0; i < imagePaths.size(); ++i) {
      CString name(u" ");
      if (imagePaths[i] != u" ") {
        const PartitionRecord& record = table.m_records[table.m_firstRecord[target] + i];
        const int drive = GiveDriveLetter(target, record.startSector);
        if (drive > 0) {
          name.Format(u"%c:", static_cast<int>(u'A' + drive - 1));
          CString k;
          k.Format(u"%d", ++found);
          SendStatusLine(report, LoadImgcoreString(kImgIdsPartitionNumber) + k);
          SendStatusLine(report, LoadImgcoreString(kImgIdsPartitionImage) + imagePaths[i]);
          SendStatusLine(report, LoadImgcoreString(kImgIdsPartitionDrive) + name);
        }
      }
      driveNames.push_back(name);
    }
  }

  // An imaged partition that cannot be restored is named, and the job does
  // not end as a complete restore.
  std::size_t notRestored = 0;
  auto leaveOut = [&](std::size_t i, const char* why) {
    CString line;
    line.Format(u"Partition %d (%s) is not restored: ", static_cast<int>(i + 1), imagePaths[i].GetString());
    SendStatusLine(report, line + platform::FromUtf8(why));
    ++notRestored;
  };
  // The file system code of a partition of the target by its type, FAT12
  // (type 1, hidden 11h) imaged as FAT16 is and coming back so; its class.
  auto codeOf = [&](std::size_t i, PartitionClass* cls) {
    const PartitionRecord& record = table.m_records[table.m_firstRecord[target] + i];
    const bool fat12Type = (record.entry.type & 0xEF) == 0x01;
    *cls = fat12Type ? PartitionClass::Fat16 : ClassOfType(record.entry.type);
    return *cls == PartitionClass::Fat16   ? kFileSystemFat16
           : *cls == PartitionClass::Fat32 ? kFileSystemFat32
           : *cls == PartitionClass::Ntfs  ? kFileSystemNtfs
                                           : kFileSystemOther;
  };
  // A new, empty file system on partition i, of its saved first sector's
  // cluster size and, for FAT, its number of tables: a one-table volume
  // formatted with two would hold fewer clusters than its image uses.
  auto formatPartition = [&](std::size_t i, const BYTE* saved) -> DWORD {
    const PartitionRecord& record = table.m_records[table.m_firstRecord[target] + i];
    PartitionClass cls = PartitionClass::Unknown;
    const DWORD code = codeOf(i, &cls);
    DWORD clusterBytes = static_cast<DWORD>(Le16(record.bootParameters)) * record.bootParameters[2];
    // The scan keeps no parameters of a type it does not know (01h): the
    // saved first sector has them.
    if (clusterBytes == 0 && HasBootSignature(saved))
      clusterBytes = static_cast<DWORD>(Le16(saved + 0x0B)) * saved[0x0D];
    const DWORD fatCount = code != kFileSystemNtfs && HasBootSignature(saved) &&
                                   std::memcmp(saved + 3, "NTFS    ", 8) != 0 && (saved[0x10] == 1 || saved[0x10] == 2)
                               ? saved[0x10]
                               : 0;
    const std::vector<DWORD> formats = code == kFileSystemFat16
                                           ? FatFormatsToTry(saved, record.entry.sectorCount, clusterBytes)
                                           : std::vector<DWORD>{code};
    DWORD formatted = 0;
    for (const DWORD format : formats) {
      formatted = FormatPartitionRange(target, record.startSector, record.entry.sectorCount, format, clusterBytes,
                                       BootSectorLabel(saved, cls), fatCount);
      if (formatted != kImgIdsInitializeFailed) break;
    }
    return formatted;
  };
  // The partition whose restore ended the job, when one did.
  std::size_t failedAt = imagePaths.size();
  // The partition whose saved first sector the buffer holds.
  std::size_t sectorOf = imagePaths.size();
  for (std::size_t i = 0; result == 0 && i < imagePaths.size(); ++i) {
    if (imagePaths[i] == u" ") continue;
    if (driveNames[i] == u" ") {
      leaveOut(i, "no drive letter can be given to it");
      continue;
    }
    if (IsCancelled()) {
      result = kImgIdsUserCancelled;
      failedAt = i;
      break;
    }
    const PartitionRecord& record = table.m_records[table.m_firstRecord[target] + i];
    PartitionClass cls = PartitionClass::Unknown;
    const DWORD code = codeOf(i, &cls);
    if (code == kFileSystemOther) {
      leaveOut(i, "its partition type is not one of FAT16, FAT32 or NTFS");
      continue;
    }
    failedAt = i;
    if (!ReadDiskSectors(target, sector.data(), record.startSector, 1)) {
      m_jobLog.WriteLine(u"Read file error!", platform::GetLastError());
      result = kImgIdsCannotReadFile;
      break;
    }
    sectorOf = i;
    const char16_t letter = driveNames[i][0];
    m_sourceLetter = letter;
    m_sourceDrive = static_cast<DWORD>(letter - 64);
    m_imagePath = imagePaths[i];
    const DWORD formatted = formatPartition(i, sector.data());
    if (formatted != 0) {
      m_jobLog.WriteLine(u"Format volume failed!", platform::GetLastError());
      result = static_cast<int>(formatted);
      break;
    }
    // The saved first sector keeps the volume's serial and boot code, but
    // only where it describes the same layout as the fresh one.
    BYTE fresh[kSectorBytes];
    if (!ReadDiskSectors(target, fresh, record.startSector, 1)) {
      result = kImgIdsCannotReadFile;
      break;
    }
    if (HasBootSignature(sector.data()) && SameVolumeLayout(fresh, sector.data(), cls)) {
      // The backup boot sector says the same: a FAT32 volume's where its
      // boot sector names it, an NTFS volume's right behind the volume.
      const ULONGLONG backup = cls == PartitionClass::Fat32  ? Le16(sector.data() + 0x32)
                               : cls == PartitionClass::Ntfs ? Le64(sector.data() + 0x28)
                                                             : 0;
      const bool written =
          WriteDiskSectors(target, sector.data(), record.startSector, 1) &&
          (backup == 0 || backup >= record.entry.sectorCount ||
           WriteDiskSectors(target, sector.data(), static_cast<DWORD>(record.startSector + backup), 1));
      if (!written) {
        m_jobLog.WriteLine(u"Write file error!", platform::GetLastError());
        result = kImgIdsCannotReadFile;
        break;
      }
    }
    result = RestoreToPartition(*this, imagePaths[i], static_cast<DWORD>(jobId), 0);
    if (result == 0) failedAt = imagePaths.size();
  }
  // A restore that ended part way leaves no half-made file system behind:
  // the partition it ended in and every imaged one after it (which holds
  // only the saved first sectors the table restore wrote) get a new, empty
  // file system, each named in the report. A cancel ends the job at once:
  // only the partition at hand is made empty.
  for (std::size_t i = failedAt; result != 0 && i < imagePaths.size(); ++i) {
    if (result == kImgIdsUserCancelled && i != failedAt) break;
    PartitionClass cls = PartitionClass::Unknown;
    if (imagePaths[i] == u" " || codeOf(i, &cls) == kFileSystemOther) continue;
    const PartitionRecord& record = table.m_records[table.m_firstRecord[target] + i];
    BYTE saved[kSectorBytes] = {};
    // The partition the restore ended in has its saved first sector in the
    // buffer; the others still on the disk.
    if (i == sectorOf) std::memcpy(saved, sector.data(), kSectorBytes);
    const bool known = i == sectorOf || ReadDiskSectors(target, saved, record.startSector, 1);
    const bool emptied = known && formatPartition(i, saved) == 0;
    CString line;
    line.Format(u"Partition %d (%s) is not restored: ", static_cast<int>(i + 1), imagePaths[i].GetString());
    SendStatusLine(report, line + (emptied ? CString(u"it is left an empty file system")
                                           : CString(u"a new, empty file system could not be made on it")));
  }

  // Tables, boot sectors and fresh file systems went to the disk in direct
  // writes that the drive may still hold in its cache: the job is not done
  // until they are on the medium.
  std::string diskPath;
  if (writes && !FlushPhysicalDrive(target, &diskPath)) {
    const DWORD e = platform::GetLastError();
    m_jobLog.WriteLine(u"Flush disk failed!", e);
    if (diskPath.empty()) diskPath = targetPath;
    SendStatusLine(report, CString(platform::FromUtf8(FlushFailureLine(diskPath, e)).c_str()));
    if (result == 0) result = static_cast<int>(ERROR_WRITE_FAULT);
  }
  if (result == 0 && (!table.m_tableLeftOut.empty() || notRestored != 0)) result = kImgIdsSomeNotRestored;
  NowTexts(date, time);
  platform::GetSystemTime(&m_imageJob.time);
  PackSystemTime(m_imageJob.time, m_imageJob.packedTime);
  WriteReportResult(report, result, m_restoredBytes, date + u" " + time, 0, {});
  report->Close();
  return 0;
}
