/*
 * Backs up one disk as a set: a set file with the disk's partition tables and a closing tail, and
 * an image for each partition whose file system can be imaged. RunDiskBackup reads the job into
 * members, saves the tables, then settles letter, name and geometry partition by partition and
 * hands the open volume to the file or disc writer. The tail, with one entry per partition, is
 * appended once the images have succeeded. The state of the partition in work lies in m_diskImage,
 * which BeginPartitionImage resets and the report's last lines still read.
 */
#include "imgcore/disk/DiskBackup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/JobLog.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/ImageReport.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/disk/DiskBootRecord.h"
#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/ImageVerify.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/PartitionTable.h"
#include "imgcore/disk/PhysicalDisk.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "jobdef/JobFileSettings.h"
#include "jobdef/JobPassword.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/files/FileSystem.h"
#include "platform/optical/IsoImageFile.h"
#include "platform/optical/SimulatedDrive.h"
#include "platform/paths/PathMap.h"
#include "resources/imgcore/ImgcoreStrings.h"

namespace imgcore {

namespace {

// Writes the text with its terminator, as the resize zero-fills two bytes more than the copy
// covers. "AB" takes 6 bytes and an empty text 2, so a caller that wants nothing for an empty text
// must skip the call.
void AppendUtf16(std::vector<BYTE>& out, const CString& text) {
  const size_t at = out.size();
  out.resize(at + (static_cast<size_t>(text.GetLength()) + 1) * 2, 0);
  std::memcpy(out.data() + at, text.GetString(), static_cast<size_t>(text.GetLength()) * 2);
}

// Copies the record's memory as it stands, so the layout of T is the layout in the file.
template <typename T>
void AppendRecord(std::vector<BYTE>& out, const T& record) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof record);
}

}  // namespace

// Appends header, name, password, partition entries and trailer at the end of the file, behind the
// partition tables. The bytes are gathered in memory first, so the limits are checked before the
// file changes. Answers 0 or 1133.
DWORD WriteDiskSetTail(platform::FileHandle& file, const DiskSetTail& tail) {
  const LONGLONG headerAt = SeekFile64(file, 0, FILE_END);
  if (headerAt < 0) return 1133;
  std::vector<BYTE> name;
  AppendUtf16(name, tail.setName);
  const std::vector<BYTE> password =
      tail.password.IsEmpty() ? std::vector<BYTE>() : ScrambledPasswordBytes(tail.password);
  // The header stores these values in 16 bits, and the loop below takes a name for every entry;
  // larger values or lists of different length would give a tail that contradicts itself.
  if (name.size() > 0xFFFF || password.size() > 0xFFFF || tail.entries.size() > 0xFFFF ||
      tail.imageNames.size() != tail.entries.size()) {
    return 1133;
  }
  DiskSetHeader h{};
  std::memcpy(h.tag, "SSEH", 4);
  h.magic = 0x8888;
  h.nameBytes = static_cast<WORD>(name.size());
  h.passwordBytes = static_cast<WORD>(password.size());
  // Counted from the first byte of the name: a name of 9 characters takes 20 bytes, so the
  // password starts at 20.
  h.passwordOffset = password.empty() ? 0 : h.nameBytes;
  h.nameEncoding = 5;
  h.formatLevel = 5;
  h.one38 = 1;
  h.partitionCount = static_cast<WORD>(tail.entries.size());
  h.tableBlocks = tail.tableBlocks;
  h.diskBytes = tail.diskBytes;

  // The whole tail in one write: a failure leaves no trailer behind.
  std::vector<BYTE> bytes;
  AppendRecord(bytes, h);
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), password.begin(), password.end());
  for (size_t i = 0; i < tail.entries.size(); ++i) {
    AppendRecord(bytes, tail.entries[i]);
    std::vector<BYTE> image;
    // A partition without an image gets length 0 and no bytes; AppendUtf16 would have added a
    // terminator.
    if (!tail.imageNames[i].IsEmpty()) AppendUtf16(image, tail.imageNames[i]);
    const DWORD length = static_cast<DWORD>(image.size());
    AppendRecord(bytes, length);
    bytes.insert(bytes.end(), image.begin(), image.end());
  }
  DiskSetTrailer t{};
  std::memcpy(t.tag, "ESEH", 4);
  // The position where the header begins, in two halves: 0x100000200 gives low 0x200 and high 1.
  // With it the header can be found from the end of the file.
  t.headerOffsetLow = static_cast<DWORD>(headerAt);
  t.headerOffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(headerAt) >> 32);
  t.segmentNumber = tail.segmentNumber;
  t.one14 = 1;
  t.partitionCount = static_cast<BYTE>(tail.entries.size());
  t.password = password.empty() ? 0 : 1;
  t.one25 = 1;
  t.multiSegment = tail.multiSegment ? 1 : 0;
  AppendRecord(bytes, t);
  DWORD written = 0;
  if (!platform::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written) || written != bytes.size()) {
    return 1133;
  }
  return 0;
}

// Replaces the extension by the drive letter and .QPF, so that partitions of one set get different
// names: D:\sets\disk.QPS with C gives D:\sets\disk_C.QPF. A dot counts when it follows the last
// separator, so D:\a.b\disk keeps its folder name and gives D:\a.b\disk_C.QPF.
CString DiskImageName(const CString& setPath, char16_t driveLetter) {
  const int dot = setPath.ReverseFind(u'.');
  const int separator = std::max(setPath.ReverseFind(u'\\'), setPath.ReverseFind(u'/'));
  const CString base = dot > separator ? setPath.Left(dot) : setPath;
  CString name;
  name.Format(u"%s_%c.QPF", base.GetString(), static_cast<int>(driveLetter));
  return name;
}

bool IsMappedDestination(const CString& path) {
  const bool lettered = path.GetLength() >= 3 && path[1] == u':' && path[2] == u'\\' &&
                        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  const bool share = path.GetLength() > 2 && path[0] == u'\\' && path[1] == u'\\' && path[2] != u'?' && path[2] != u'.';
  if (!lettered && !share) return false;
  // A name that steps out of its folder is no destination.
  const std::u16string& text = path.str();
  for (size_t at = text.find(u".."); at != std::u16string::npos; at = text.find(u"..", at + 1)) {
    const bool starts = at == 0 || text[at - 1] == u'\\' || text[at - 1] == u'/';
    const bool ends = at + 2 == text.size() || text[at + 2] == u'\\' || text[at + 2] == u'/';
    if (starts && ends) return false;
  }
  return platform::ToLinuxPath(text).has_value();
}

// Needs a letter of the drive table, colon, backslash and at least one character of name. The name
// must be a plain file name, so separators are refused, and so are two dots in a row wherever they
// stand: a..b fails here though IsMappedDestination lets it pass.
bool IsOpticalSetPath(const CString& path) {
  if (path.GetLength() < 4 || path[1] != u':' || path[2] != u'\\') return false;
  const char16_t letter = platform::UpcaseUnit(path[0]);
  if (letter < u'A' || letter > u'Z' || !platform::FindOpticalDrive(letter)) return false;
  const std::u16string name = path.Mid(3).str();
  // The explicit length 3 keeps the NUL among the refused characters; without it the string would
  // end after the slash.
  if (name.find_first_of(std::u16string(u"\\/\0", 3)) != std::u16string::npos) return false;
  return name.find(u"..") == std::u16string::npos && name != u".";
}

// Creates the folder with rights for its owner alone, or takes an existing one that is a real
// directory of the effective user. made is assigned on success alone, so a failure leaves the
// caller's value as it was.
bool PrivateJobFolder(const CString& folder, CString& made) {
  const auto linux = platform::ToLinuxPath(folder.str());
  if (!linux) return false;
  const std::string parent = linux->substr(0, linux->find_last_of('/'));
  if (!parent.empty() && !platform::CreateDirectoryTreeLinux(parent)) return false;
  // An existing folder is no error yet; the checks that follow decide whether it may be used.
  if (::mkdir(linux->c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat describes a symbolic link itself, so a link under this name fails the directory test
  // instead of being followed.
  if (::lstat(linux->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // The umask can narrow what mkdir sets, and an existing folder may have other rights. The mask
  // 07777 brings the set-user, set-group and sticky bits into the comparison.
  if ((st.st_mode & 07777) != 0700 && ::chmod(linux->c_str(), 0700) != 0) return false;
  made = folder;
  return true;
}

// Drives count from 1 for A. The volume is located first because the write needs its disk number;
// the answer is 1, or 0 when either step fails.
int SetDriveBootByte(int drive, BYTE bootByte) {
  std::vector<BYTE> buffer(32353, 0);
  BYTE* record = buffer.data();
  const int disk = LocateVolumeOnDisk(drive, &record, FALSE, nullptr, nullptr, nullptr, nullptr);
  if (disk < 0) return 0;
  return WriteBootArea(&bootByte, disk, 2, drive) ? 1 : 0;
}

}  // namespace imgcore

namespace {

using imgcore::CVolumeAccess;
using imgcore::ImageStreamJob;

constexpr DWORD kDiskRecordBufferBytes = 32353;
constexpr DWORD kDiskRecordTailBytes = 164;

CString XmlAttribute(const CJobXmlElement& element, const char16_t* name) {
  CString value;
  GetAttributeString(element, name, value);
  return value;
}

void NowTexts(CString& date, CString& time) {
  FILETIME now = platform::Now();
  imgcore::FormatDateText(date, now);
  imgcore::FormatTimeText(time, now);
}

CString FileNameOf(const CString& path) {
  const int at = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
  return at >= 0 ? path.Mid(at + 1) : path;
}

// The sizes are whole sectors (1, 32 and 9 of 512 bytes). The sector loop in ImagePartitionToFile
// relies on that: another size would make its last read run past the buffer.
DWORD BootAreaBytes(BYTE fileSystemCode) {
  switch (fileSystemCode) {
    case 1:
      return 512;
    case 2:
      return 16384;
    default:
      return 4608;
  }
}

platform::FileHandle CreateImageFile(const CString& path) {
  return imgcore::CreateSetFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                                0);
}

// The set file: in the destination as the job's user; an optical job's is
// built in the service's private folder first, with the service's rights.
platform::FileHandle OpenTableFile(const CString& path, DWORD disposition, bool optical) {
  if (optical) {
    return platform::CreateFileW(path.GetString(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, disposition, FILE_ATTRIBUTE_NORMAL);
  }
  return imgcore::CreateSetFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                                FILE_ATTRIBUTE_NORMAL);
}

// Every disk up to `disk` answers its first sector, as the scan reads them
// in order and stops at the first that does not.
bool DiskWasScanned(int disk) {
  // RunDiskBackup starts from disk number -1, which this test refuses before a sector is read.
  if (disk < 0 || disk >= imgcore::CPartitionTable::kScannedDisks) return false;
  // Only the disk itself: one before it that cannot be read was skipped.
  BYTE sector[512];
  return imgcore::ReadDiskSectors(disk, sector, 0, 1) != 0;
}

void IsoProgress(void* data, ULONGLONG done, ULONGLONG total) {
  // data carries the function pointer that CopyBootMedia cast; null means that nobody follows the
  // progress.
  auto progress = reinterpret_cast<CFerrow32Doc::DiskProgress>(data);
  if (progress != nullptr) progress(done, total, 0);
}

}  // namespace

// Puts the boot image's contents on the destination drive before the partition image is created.
// It answers nothing: a failure goes to the job log and the report, and the backup goes on.
// BeginPartitionImage must have run, since the report pointer comes from m_diskImage.
void CFerrow32Doc::CopyBootMedia(const CString& imageFileName, ULONGLONG& budget) {
  imgcore::ImageStreamJob& j = m_diskImage;
  const CString iso = m_bootFolder + u"Winpex86.iso";
  auto failed = [&](const char16_t* what, DWORD error) {
    m_jobLog.WriteLine(CString(what) + iso, error);
    imgcore::SendStatusLine(j.report, LoadImgcoreString(1134) + u" " + iso);
  };
  // The boot media go onto a lettered drive; a network place has none.
  const bool lettered = imageFileName.GetLength() >= 2 && imageFileName[1] == u':';
  if (!lettered) {
    failed(u"Bootable media need a drive letter for the destination: ", ERROR_INVALID_DRIVE);
    return;
  }
  const char16_t letter = platform::UpcaseUnit(imageFileName[0]);
  // The letter's code less 64 is the drive number counted from 1: C is 67 and gives 3.
  const int drive = letter - 64;
  {
    platform::FileHandle file = platform::CreateFileW(iso.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    LARGE_INTEGER size{};
    if (file.IsValid() && platform::GetFileSizeEx(file, &size)) {
      const auto bytes = static_cast<ULONGLONG>(size.QuadPart);
      // The free space was measured before this copy, so the file's size is taken off here. The
      // comparison stops at 0, where an unsigned subtraction would wrap to a huge budget.
      budget = budget > bytes ? budget - bytes : 0;
    }
  }
  // A boot flag that cannot be set is reported, and the files are copied all the same.
  if (imgcore::SetDriveBootByte(drive, 0x80) == 0) {
    failed(u"The boot flag of the destination drive could not be set: ", platform::GetLastError());
  }
  platform::CISOImageFile image;
  const char16_t driveText[3] = {letter, u':', 0};
  DWORD result = image.OpenIsoImageFile(iso.GetString());
  // Each step runs when the one before gave 0, so result keeps the first failure; the close below
  // runs in either case.
  if (result == 0) result = image.CopyIsoToDir(driveText);
  if (result == 0) {
    result = image.CopyIsoToFile(driveText, IsoProgress, reinterpret_cast<void*>(m_diskProgress));
  }
  image.CloseIsoImageFile(1);
  if (result != 0) failed(u"Copy boot image failed: ", result);
}

// Starts a partition with a fresh job state, so nothing of the previous partition's counters,
// segment names or failure text remains. Geometry, letter, set name and password are copied from
// members, which must be set before the call.
void CFerrow32Doc::BeginPartitionImage(const CString& imageFileName, DiskProgress progress) {
  m_diskImage = ImageStreamJob{};
  ImageStreamJob& j = m_diskImage;
  m_diskProgress = progress;
  j.cancelWord = m_commandWord;
  j.jobLog = &m_jobLog;
  j.report = &m_progressReport;
  j.geometry = m_geometry;
  j.driveLetter = m_sourceLetter;
  j.compression = m_compression;
  j.setName = m_setName;
  j.password = m_passwordPresent ? m_password : CString();
  std::memcpy(j.packedTime, m_imageJob.packedTime, sizeof j.packedTime);
  j.destinationPath = imageFileName;
}

// Images one partition into one file or several segments. A FAT volume is walked to measure it,
// again to build the tables and again to copy; NTFS is handed to one call. The tail, the syncs,
// the close and the optional verification follow in that order. Answers 0 or a failure code, and
// every exit goes through finish, which closes the tables and clears the in-progress flag.
int CFerrow32Doc::ImagePartitionToFile(void* /*mainWindow*/, const CString& imageFileName, int /*jobId*/,
                                       imgcore::CVolumeAccess* sourceVolume, DiskProgress progress) {
  imgcore::SetInProgressFlag(1);
  BeginPartitionImage(imageFileName, progress);
  ImageStreamJob& j = m_diskImage;
  j.destinations = m_destinationPaths;
  // Path 0 has already given the first segment its name, so the next destination is path 1.
  j.nextDestination = 1;
  j.spanSizeMiB = m_spanSizeMiB;

  std::unique_ptr<CMappedFile> tableA = std::make_unique<CMappedFile>();
  std::unique_ptr<CMappedFile> tableB = std::make_unique<CMappedFile>();
  std::unique_ptr<CMappedFile> records = std::make_unique<CMappedFile>();
  std::unique_ptr<CVolumeAccess> fatVolume;
  platform::FileHandle image;
  // Each segment is synced behind its writer as it grows, and at its close;
  // declared after the file, it ends before the file closes.
  imgcore::CFlushBehind behind;
  auto finish = [&](int result) {
    // m_diskImage outlives this call and behind does not, so the pointer is cleared before behind
    // goes away.
    j.syncBehind = nullptr;
    tableA->Close();
    tableB->Close();
    records->Close();
    fatVolume.reset();
    // The allocation further down tests for an empty vector, so the next partition gets a zeroed
    // record buffer.
    m_diskRecord.clear();
    m_diskRecord.shrink_to_fit();
    imgcore::SetInProgressFlag(0);
    return result;
  };
  if (sourceVolume == nullptr || sourceVolume->m_valid != 1) return finish(1107);

  // Free space of the destination folder is the first segment's budget.
  ULONGLONG budget = imgcore::GetFreeSpaceForPath(imageFileName);
  if (budget == 0) {
    m_jobLog.WriteLine(u"No free space on the destination!", ERROR_DISK_FULL);
    return finish(1101);
  }
  if (m_bootableDisc) CopyBootMedia(imageFileName, budget);
  if (m_spanSizeMiB != 0) {
    m_imageJob.splitFlag = 1;
    // A segment gets the smaller of free space and span size. A span of 700 MiB is 734003200
    // bytes; the ull constant makes the product 64 bits wide, since 4096 MiB already need 33 bits.
    budget = std::min<ULONGLONG>(budget, m_spanSizeMiB * 1048576ull);
  }
  j.segmentCapacity = budget;
  j.segmentNumber = 1;

  const BYTE code = m_geometry.fileSystemCode;
  const bool ntfs = code == 3;
  try {
    // The FAT buffer holds at least one whole cluster: 65536-byte clusters give 65536, smaller
    // ones such as 4096 give 36312. For NTFS the size depends on the compression value alone.
    j.workBuffer.assign(ntfs ? (m_compression == 1 ? 32768 : 36312) : std::max<size_t>(m_geometry.clusterBytes, 36312),
                        0);
    if (m_diskRecord.empty()) m_diskRecord.assign(kDiskRecordBufferBytes, 0);
  } catch (const std::bad_alloc&) {
    m_jobLog.WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    imgcore::SendStatusLine(j.report, LoadImgcoreString(kImgIdsMemoryFailed));
    return finish(1102);
  }
  std::vector<BYTE> cluster(std::max<DWORD>(m_geometry.clusterBytes, 512));

  // Where the partition lies on its disk, and its table entry.
  BYTE* recordBuffer = m_diskRecord.data();
  // A volume that is not found on a disk is no failure: the tail then goes without disk record and
  // boot area, and the reserve below leaves them out.
  m_diskRecordFound = imgcore::LocateVolumeOnDisk(static_cast<int>(m_sourceDrive), &recordBuffer, FALSE, nullptr,
                                                  nullptr, nullptr, nullptr) == -1
                          ? 0
                          : 1;
  const DWORD bootBytes = BootAreaBytes(code);
  // Counts the name with its terminator, then record and boot area: a 20-character name takes 42
  // bytes, and NTFS with a disk record adds 164 + 4608, which makes 4814.
  j.tailReserve =
      static_cast<DWORD>((j.setName.GetLength() + 1) * 2) + (m_diskRecordFound ? kDiskRecordTailBytes + bootBytes : 0);

  DWORD result = 0;
  if (!ntfs) {
    imgcore::FatMeasure measured;
    // The first walk of the volume. Three of its totals are copied to locals, and the counters
    // that the mapping walk leaves in j are compared with them.
    result = imgcore::MeasureFatVolume(j, code, *sourceVolume, *tableA, *tableB, *records, measured);
    if (result != 0) return finish(static_cast<int>(result));
    const DWORD files = measured.files;
    const ULONGLONG streamBytes = measured.streamBytes, newTableBytes = measured.tableBytes;
    auto map = code == 2 ? imgcore::MapFat32Directory : imgcore::MapFat16Directory;
    result = map(j, 0, tableA.get(), tableB.get(), sourceVolume);
    if (result != 0) return finish(static_cast<int>(result));
    // The walks read the live volume: a second walk that finds another tree
    // would put streams and tables out of step.
    if (j.fileOrdinal != files || j.directoryStreamBytes != streamBytes || j.tableBytes != newTableBytes ||
        j.fileBytes != j.dataTotal) {
      m_jobLog.WriteLine(u"The volume changed while it was imaged!", ERROR_INVALID_DATA);
      return finish(29);
    }
    j.tableABytes = static_cast<DWORD>(tableA->GetSize());
    j.tableBBytes = static_cast<DWORD>(tableB->GetSize());
    // A span too small for the tables is refused before the image exists.
    result = imgcore::CheckSpanHoldsTail(j, files, std::max<DWORD>(m_geometry.clusterBytes, 2048));
    if (result != 0) return finish(static_cast<int>(result));
    j.entries.reserve(files);
    j.progressTotal = j.dataTotal;
  } else {
    // NTFS is not measured beforehand; its total comes from the geometry, so 1000 used clusters of
    // 4096 bytes give 4096000.
    j.dataTotal = m_geometry.usedClusters * m_geometry.clusterBytes;
    j.progressTotal = j.dataTotal;
  }

  image = CreateImageFile(imageFileName);
  if (!image.IsValid()) {
    m_jobLog.WriteLine(u"Create file error!", platform::GetLastError());
    return finish(1131);
  }
  behind.Start(image.Fd());
  j.syncBehind = &behind;
  auto closeImage = [&] {
    // The syncs work on the file's descriptor, so they are settled before the handle closes.
    // SetEndOfFile then ends the file at the current position.
    behind.Settle();
    if (image.IsValid()) {
      platform::SetEndOfFile(image);
      image.Close();
    }
  };

  // Copying begins with the three files at position 0, wherever the mapping walk left them.
  tableA->SeekToBegin();
  tableB->SeekToBegin();
  records->SeekToBegin();
  imgcore::ImageStreamOutput output{&image, tableA.get(), records.get(), tableB.get()};
  if (!ntfs) {
    // A second access object for the same volume. If it is not valid, the walker gets null in its
    // place and the backup goes on with sourceVolume.
    fatVolume = std::make_unique<CVolumeAccess>(m_sourceDrive);
    if (fatVolume->m_valid == 1) {
      fatVolume->Initial(512);
    } else {
      fatVolume.reset();
    }
    j.ResetWalk();
    auto backup = code == 2 ? imgcore::BackupFat32Directory : imgcore::BackupFat16Directory;
    result = backup(j, CString(), 0, output, fatVolume.get(), sourceVolume);
    // The copying walk must meet as many files as j.fileCount holds, or the records would not
    // match the streams; the volume is live and can change between the walks.
    if (result == 0 && j.fileOrdinal != j.fileCount) {
      m_jobLog.WriteLine(u"The volume changed while it was imaged!", ERROR_INVALID_DATA);
      result = 29;
    }
  } else {
    result = imgcore::BackupNtfsVolume(j, output, sourceVolume);
  }
  if (result != 0) {
    closeImage();
    return finish(static_cast<int>(result));
  }
  if (ntfs) j.dataTotal = m_geometry.usedClusters * m_geometry.clusterBytes;
  // Sets the length to 60 bytes per file, so 1000 files make 60000 bytes.
  if (!ntfs) records->SetSize(60ull * j.fileCount);
  const LONGLONG position = imgcore::GetFilePosition64(image);
  // Taken before the tail is written, so the tail's bytes are not in the total. A negative
  // position, the sign of a failed query, counts as 0 and not as a huge unsigned number.
  m_imageJob.runningTotal += j.writtenBytes + static_cast<ULONGLONG>(std::max<LONGLONG>(position, 0));

  // The last segment's tail, with the disk record and the boot area.
  std::vector<BYTE> diskRecordTail;
  if (m_diskRecordFound) {
    diskRecordTail.assign(m_diskRecord.begin(), m_diskRecord.begin() + kDiskRecordTailBytes);
    // Behind the 164 record bytes comes the boot area, read from the start of the volume. For NTFS
    // the whole is 4772 bytes, the last 4608 filled by 9 reads; a short read ends the image with
    // 1132.
    diskRecordTail.resize(kDiskRecordTailBytes + bootBytes, 0);
    DWORD done = 0;
    bool read = sourceVolume->Seek(0, FILE_BEGIN) != FALSE;
    for (DWORD at = 0; read && at < bootBytes; at += 512) {
      read = sourceVolume->Read(diskRecordTail.data() + kDiskRecordTailBytes + at, 512, &done) == 0 && done == 512;
    }
    if (!read) {
      m_jobLog.WriteLine(u"Read file error!", platform::GetLastError());
      closeImage();
      return finish(1132);
    }
  }
  // The last segment's list ends with its own name.
  if (j.multiSegment) j.segmentNames.push_back(j.destinationPath);
  imgcore::WholeDiskBootTail boot;
  if (m_diskRecordFound) {
    const auto* record = reinterpret_cast<const imgcore::DiskBootRecord*>(m_diskRecord.data());
    boot.bootIndicator = record->entry.bootIndicator;
    boot.bootAreaBytes = static_cast<WORD>(bootBytes);
    boot.bytes = diskRecordTail;
  }
  result = imgcore::WriteWholeDiskTail(j, image, records.get(), tableA.get(), tableB.get(), true,
                                       m_diskRecordFound ? &boot : nullptr);
  // The partition's last segment on the disk, under its name, before the
  // set names it.
  if (result == 0) {
    platform::SetEndOfFile(image);
    // The syncs behind the writer are settled first, then the file is flushed and after it the
    // folder, so that the name reaches the disk as well as the contents.
    const bool synced = imgcore::SettleSyncsBehind(j) && platform::FlushFileBuffers(image);
    if (!synced) imgcore::SegmentSyncFailed(j, j.destinationPath);
    if (!synced || !imgcore::SyncFolderOf(j.destinationPath)) {
      m_jobLog.WriteLine(u"Write file error!", platform::GetLastError());
      result = kImgIdsCannotWriteFile;
    }
  }
  closeImage();
  if (result != 0) return finish(static_cast<int>(result));

  // Verification comes after the flush and the close, and is given the image by its path.
  if (m_verification) {
    CString path = j.destinationPath;
    result = imgcore::VerifyPartitionImage(j, path, ntfs ? tableA.get() : nullptr, j.segmentNumber);
  }
  return finish(static_cast<int>(result));
}

// Runs the job from its definition to the report's end line. Until the report file is open a
// failure just answers -1; from then on earlyEnd or the closing block writes the reason into the
// report. The tables are saved before the images and the tail after them, so a failed partition
// leaves a set file without a tail.
int CFerrow32Doc::RunDiskBackup(int jobId) {
  imgcore::CPartitionTable table;
  if (table.ScanDisks() != 0) return -1;
  CJobDefXml job;
  if (!job.Load(imgcore::JobFilePath(static_cast<DWORD>(jobId)))) return -1;
  CJobXmlElement root = job.GetRoot();
  m_jobName = XmlAttribute(root, kAttrName);
  char16_t folder[MAX_PATH + 1] = {};
  if (imgcore::MakeImageReportPath(static_cast<DWORD>(jobId), m_jobName, folder, false) < 0) return -1;
  m_reportPath = folder;
  CString reportFile;
  reportFile.Format(u"%s\\%s.txt", m_reportPath.GetString(), imgcore::ReportComputerName().GetString());
  if (imgcore::CreateDirectoryTree(m_reportPath) != 0) return -1;

  m_compression = GetCompression(job) ? 3 : 1;
  m_password = DecodePassword(GetPassword(job));
  m_passwordPresent = m_password.IsEmpty() ? 0 : 1;
  m_passwordPresentByte = m_passwordPresentCopy = static_cast<BYTE>(m_passwordPresent);
  m_spanSizeMiB = GetSpanSize(job);
  LONG verification = 0;
  GetAttributeInt(root, kAttrVerification, verification);
  m_verification = verification != 0 ? 1 : 0;
  m_bootableDisc = XmlAttribute(root, kAttrImageType).CompareNoCase(u"emergency") == 0 ? 1 : 0;
  const bool optical = m_opticalDestination != 0;
  // The optical set file is built in a private folder first, under the job's id.
  CString tempSet;
  // Deletes the temporary set file at whichever return ends the run. For a destination that is not
  // optical the path stays empty and nothing is deleted.
  struct TempSetGuard {
    CString path;
    ~TempSetGuard() {
      if (!path.IsEmpty()) platform::DeleteFileW(path.GetString());
    }
  } tempGuard;
  if (optical) {
    if (!imgcore::PrivateJobFolder(imgcore::GetAppDataFolder() + u"\\HDTEMP", m_hdTempFolder)) return -1;
    tempSet.Format(u"%s\\%d.QPS", m_hdTempFolder.GetString(), jobId);
    platform::DeleteFileW(tempSet.GetString());  // a crashed run's
    tempGuard.path = tempSet;
    ReadOpticalOptions(job);
    if (m_bootableDisc) {
      // Every disc of the job gets the recovery environment's boot image,
      // so a disc with data is overwritten rather than appended to.
      m_disc.bootable = true;
      m_disc.bootImage = m_bootFolder + u"Winpex86.iso";
      m_disc.writeMode = m_discWriteMode = 'f';
      if (platform::GetFileAttributesW(m_disc.bootImage) == INVALID_FILE_ATTRIBUTES) {
        m_jobLog.WriteLine(u"Boot image not found, the discs will not boot: " + m_disc.bootImage,
                           ERROR_FILE_NOT_FOUND);
      }
    }
  }

  m_progressReport = platform::CreateFileW(reportFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!m_progressReport.IsValid()) return -1;
  imgcore::ShareImageReport(m_progressReport);
  platform::FileHandle* report = &m_progressReport;
  CString startDate, startTime;
  NowTexts(startDate, startTime);
  platform::GetSystemTime(&m_imageJob.time);
  // One time stamp serves the whole run: BeginPartitionImage copies the packed form into each
  // partition's job.
  imgcore::PackSystemTime(m_imageJob.time, m_imageJob.packedTime);
  m_imageJob.runningTotal = 0;
  imgcore::WriteUnicodeMark(report);
  imgcore::WriteReportOpening(report, m_jobName, startDate, startTime);
  imgcore::SendStatusLine(
      report, LoadImgcoreString(kImgIdsCompression) + LoadImgcoreString(m_compression == 3 ? kImgIdsYes : kImgIdsNo));
  imgcore::SendStatusLine(
      report, LoadImgcoreString(kImgIdsEncryption) + LoadImgcoreString(m_passwordPresent ? kImgIdsYes : kImgIdsNo));

  // For failures after the report is open but before the set file is created: writes the text of
  // the code and an end line, closes the report and hands the code back.
  auto earlyEnd = [&](int code) {
    imgcore::SendStatusLine(report, LoadImgcoreString(static_cast<UINT>(code)));
    imgcore::SendStatusLine(report, LoadImgcoreString(kImgIdsErrorEnd) + startDate + u" " + startTime);
    report->Close();
    return code;
  };

  CJobXmlElement destination = job.GetDestination();
  m_destinationHost = XmlAttribute(destination, kAttrHost);
  m_destinationPaths.clear();
  CJobXmlNodeList paths = destination.GetPathList();
  for (LONG i = 0; i < paths.GetCount(); ++i) m_destinationPaths.push_back(XmlAttribute(paths.GetItem(i), kAttrValue));
  if (optical) {
    // "X:\<name>" on an optical drive of the drive table, or nothing.
    if (m_destinationPaths.empty() || !imgcore::IsOpticalSetPath(m_destinationPaths.front())) {
      m_jobLog.WriteLine(u"Destination is empty!", ERROR_BAD_PATHNAME);
      return earlyEnd(kImgIdsNoSource);
    }
    m_disc.letter = platform::UpcaseUnit(m_destinationPaths.front()[0]);
    m_destinationLetter = m_disc.letter;
    // An optical job uses its first path alone.
    m_destinationPaths.resize(1);
  } else {
    // Every destination must be a folder the tables map: nothing is written
    // anywhere else.
    bool mapped = !m_destinationPaths.empty();
    for (const CString& path : m_destinationPaths)
      mapped = mapped && (path.IsEmpty() || imgcore::IsMappedDestination(path));
    // Empty paths further down the list are let through, but the first becomes the set path and
    // may not be empty.
    if (!mapped || m_destinationPaths.front().IsEmpty()) {
      m_jobLog.WriteLine(u"Destination is empty!", ERROR_BAD_PATHNAME);
      return earlyEnd(kImgIdsNoSource);
    }
  }
  const CString setPath = m_destinationPaths.front();
  const CString tablePath = optical ? tempSet : setPath;

  CJobXmlNodeList hosts = job.GetSource().GetHostList();
  LONG disk = -1;
  bool haveNode = false;
  // The first node of the first host decides, so one run backs up one disk.
  if (hosts.GetCount() > 0) {
    CJobXmlNodeList nodes = hosts.GetItem(0).GetFilesystem().GetNodeList();
    if (nodes.GetCount() > 0) {
      haveNode = true;
      GetAttributeInt(nodes.GetItem(0), kAttrHdNumber, disk);
    }
  }
  // A disk number the scan did not find indexes nothing.
  if (!haveNode || !DiskWasScanned(disk) || table.GetPartitionCount(disk) < 0) {
    m_jobLog.WriteLine(u"Source is empty!", ERROR_INVALID_DRIVE);
    return earlyEnd(kImgIdsWrongImageFile);
  }

  // Partitions the scan refused (overlapping entries, a broken chain) are
  // not in the set: the report names each and why, and the job does not
  // end as a success.
  for (const std::string& line : table.m_leftOut[disk]) {
    m_jobLog.WriteLine(platform::FromUtf8(line), ERROR_INVALID_DATA);
    imgcore::SendStatusLine(report, platform::FromUtf8(line));
  }
  int result = 0;
  platform::FileHandle setFile;
  imgcore::DiskSetTail tail;
  std::vector<imgcore::PartitionRecord> partitions;
  // The disk's records lie side by side in the table: with a first record of 4 and a count of 2,
  // records 4 and 5 are copied.
  for (int i = 0; i < table.GetPartitionCount(disk); ++i)
    partitions.push_back(table.m_records[table.m_firstRecord[disk] + i]);
  std::vector<BYTE> sector;
  try {
    sector.assign(512, 0);
  } catch (const std::bad_alloc&) {
    result = kImgIdsMemoryFailed;
  }
  if (result == 0) {
    // The set file is the job's user's; the disk's sectors are read with
    // the service's rights.
    platform::FileHandle tableFile = OpenTableFile(tablePath, CREATE_ALWAYS, optical);
    // The file was just created with CREATE_ALWAYS, so the tables replace an older set's contents.
    if (table.SavePartitionTables(disk, tableFile) != 0) {
      m_jobLog.WriteLine(u"Create file error!", platform::GetLastError());
      result = -1;
    }
  }
  // The tail holds this count in 16 bits, so larger values stop at 65535.
  tail.tableBlocks = static_cast<WORD>(std::min<DWORD>(table.m_savedBlocks, 0xFFFF));
  tail.diskBytes = imgcore::CPartitionTable::GetDiskSizeRounded(disk);
  CString failedPartition;

  // Ends at the first failure. Wherever the loop can go on, entry and image name are pushed as a
  // pair, because WriteDiskSetTail refuses lists of different length.
  for (size_t i = 0; result == 0 && i < partitions.size(); ++i) {
    const imgcore::PartitionRecord& record = partitions[i];
    imgcore::DiskSetPartitionEntry entry{};
    CString imageName;
    const imgcore::PartitionClass type = imgcore::ClassOfType(record.entry.type);
    // FAT12 (type 1, hidden 11h) is imaged like any FAT partition: the
    // walkers read its 12-bit table.
    const bool fat12 = (record.entry.type & 0xEF) == 0x01;
    // The mask clears bit 0x10, so 0x11 becomes 0x01 and both forms match. Types outside this list
    // stay in the set as an entry with a blank for the letter and no image.
    if (type != imgcore::PartitionClass::Fat16 && type != imgcore::PartitionClass::Fat32 &&
        type != imgcore::PartitionClass::Ntfs && !fat12) {
      entry.driveLetter = 0x20;
      tail.entries.push_back(entry);
      tail.imageNames.push_back(imageName);
      continue;
    }
    if (!imgcore::ReadDiskSectors(disk, sector.data(), record.startSector, 1)) {
      m_jobLog.WriteLine(u"Read file error!", platform::GetLastError());
      result = kImgIdsCannotReadFile;
      break;
    }
    const int drive = imgcore::FindDriveOfBootSector(sector.data(), disk, record.startSector);
    const char16_t letter = drive > 0 ? static_cast<char16_t>(drive + 64) : 0;
    CString rootPath;
    if (letter != 0) rootPath.Format(u"%c:\\", static_cast<int>(letter));
    // A partition without a drive letter, or whose file system code is 0, is kept as a zeroed
    // entry without an image, and the job goes on.
    if (letter == 0 || imgcore::GetFileSystemCode(rootPath) == 0) {
      tail.entries.push_back(entry);
      tail.imageNames.push_back(imageName);
      continue;
    }
    // BeginPartitionImage and ImagePartitionToFile read these members, so they are set before the
    // writer is called.
    m_sourceDrive = static_cast<DWORD>(drive);
    m_sourceLetter = letter;
    imageName = imgcore::DiskImageName(setPath, letter);
    m_imagePath = imageName;
    // Each partition's images carry a name of their own, so that no
    // search for a segment takes another partition's or an older run's.
    m_setName = FileNameOf(imageName) + u" on " + startDate + u" at " + startTime;
    // A partition that a restore is writing is not imaged.
    imgcore::CVolumeShareLock hold;
    // hold is declared in the loop body, so it outlives the volume access and the imaging and ends
    // with this partition.
    if (!hold.Take(static_cast<UINT>(drive))) {
      m_jobLog.WriteLine(u"Lock volume error!", platform::GetLastError());
      result = kImgIdsCannotLockVolume;
      failedPartition.Format(u"%c:", static_cast<int>(letter));
      break;
    }
    auto volume = std::make_unique<CVolumeAccess>(static_cast<UINT>(drive));
    // The geometry is filled first, as the writer and the entry below take their figures from it.
    // A volume that is not valid gives 1107, and neither writer runs.
    int partitionResult = volume->m_valid == 1 ? SetVolumeGeometry(volume.get()) : 1107;
    if (partitionResult == 0 && optical) {
      // On the disc the image is named without the drive.
      partitionResult = ImagePartitionToDisc(nullptr, imageName.Mid(3), jobId, volume.get(), nullptr);
      if (partitionResult == 0) m_disc.firstPartitionDone = true;
    } else if (partitionResult == 0) {
      partitionResult = ImagePartitionToFile(nullptr, imageName, jobId, volume.get(), nullptr);
    }
    volume.reset();
    entry.imaged = 1;
    entry.driveLetter = letter;
    entry.volumeBytes = m_geometry.usedBytes + m_geometry.freeBytes;
    entry.usedBytes = m_geometry.usedBytes;
    entry.fileSystem = m_geometry.fileSystemCode;
    tail.entries.push_back(entry);
    tail.imageNames.push_back(imageName);
    // Set anew after each imaged partition, so the tail carries the values of the last one.
    tail.segmentNumber = m_diskImage.segmentNumber;
    tail.multiSegment = m_diskImage.multiSegment;
    if (partitionResult != 0) {
      result = partitionResult;
      failedPartition.Format(u"%c:", static_cast<int>(letter));
    }
  }

  if (result == 0) {
    tail.setName = FileNameOf(setPath) + u" on " + startDate + u" at " + startTime;
    tail.password = m_passwordPresent ? m_password : CString();
    // OPEN_ALWAYS keeps the tables already in the file, and WriteDiskSetTail appends behind them.
    setFile = OpenTableFile(tablePath, OPEN_ALWAYS, optical);
    if (!setFile.IsValid()) {
      m_jobLog.WriteLine(u"Open file error!", platform::GetLastError());
      result = 1135;
    } else if (imgcore::WriteDiskSetTail(setFile, tail) != 0 || !platform::FlushFileBuffers(setFile) ||
               !imgcore::SyncFolderOf(tablePath)) {
      // The set file is on the disk, under its name, before the end line.
      m_jobLog.WriteLine(u"Write file error!", platform::GetLastError());
      result = kImgIdsCannotWriteFile;
    }
    setFile.Close();
    // Burned after the flush and the close, when the temporary file is complete; on the disc it
    // takes the name from the job's path.
    if (result == 0 && optical) result = static_cast<int>(BurnSetFile(tempSet, FileNameOf(setPath)));
  }
  // Reached after a failed partition as well, so the disc state is released in both cases.
  if (optical) {
    if (m_disc.eject && m_disc.drive != nullptr) m_disc.drive->OpenTray(1);
    m_disc.Release();
  }

  CString endDate, endTime;
  NowTexts(endDate, endTime);
  const CString end = endDate + u" " + endTime;
  // The images and the tail are already written and stay; partitions that the scan refused just
  // turn the success into this code.
  if (result == 0 && !table.m_leftOut[disk].empty()) result = kImgIdsSomeNotBackedUp;
  if (result == 0) {
    imgcore::WriteReportResult(report, 0, m_imageJob.runningTotal, end, 0, {});
  } else if (result == static_cast<int>(kImgIdsUserCancelled)) {
    imgcore::WriteReportResult(report, result, 0, end, 0, {});
  } else {
    // Which partition failed, then the failure's own text (none for a set
    // file whose partition tables could not be saved: an empty line).
    if (!failedPartition.IsEmpty()) imgcore::SendStatusLine(report, u"Partition " + failedPartition);
    if (result == -1) imgcore::SendStatusLine(report, CString());
    // A segment whose sync failed is named with the system's reason.
    const CString& failure = m_diskImage.failureText;
    // The segment's own reason is added for 1133 alone. failureText is that of the last partition
    // begun, as the job state is reset for each.
    imgcore::WriteReportResult(report, result, 0, end, 0, {},
                               result == 1133 && !failure.IsEmpty() ? u" " + failure : CString());
  }
  report->Close();
  return result;
}
