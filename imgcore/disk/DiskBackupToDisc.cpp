// The optical partition driver: the job's writer drive, the medium check
// and the overwrite question (once per job), the partition's tables and
// stream list from the walkers, the disc session and the burn.
#include "common/JobLog.h"
#include "common/PromptClient.h"
#include "imgcore/ConsolePrompts.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobOptions.h"
#include "imgcore/ImageReport.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/DiskBootRecord.h"
#include "jobdef/JobDefFormat.h"
#include "jobdef/JobDefXml.h"
#include "platform/files/Files.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/VolumeAccess.h"
#include "platform/core/Errors.h"
#include "resources/imgcore/ImgcoreStrings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr DWORD kDiskRecordBufferBytes = 32353;
// Base of the disc header reserve when the disk record of the source was found; the bytes of the
// saved boot sectors are added to it in ImagePartitionToDisc.
constexpr DWORD kReserveWithDiskRecord = 1432190;

// Number of leading volume sectors to keep for a file system code: 1 for FAT16, 32 for FAT32, and
// 9 for NTFS or any other value.
DWORD BootSectors(BYTE code) { return code == 1 ? 1 : code == 2 ? 32 : 9; }

// The disc is erased before use, on the console user's answer; 0 once it
// is, `refused` when the answer was no. Unanswered, the disc is kept as it
// is and the job asks for a blank one.
DWORD EraseBeforeUse(CJobLog& log, char16_t letter, DWORD refused) {
  const int erased = ::PromptEraseDisc(letter);
  if (erased == -1) {
    log.WriteLine(imgcore::kEraseUnansweredLine, ERROR_SUCCESS);
    return kImgIdsInsertBlankDisc;
  }
  // Any answer other than 0 and -1 counts as a no. The caller picks the code for it: BurnSetFile
  // passes 1107, ImagePartitionToDisc 1137.
  return erased == 0 ? 0 : refused;
}

}  // namespace

int CFerrow32Doc::RunDiskBackupToDisc(int jobId) {
  // The folder runner's steps, with the partitions burnt onto discs and the
  // set file built in the job's private folder and burnt last.
  m_opticalDestination = 1;
  return RunDiskBackup(jobId);
}

// Finds the writer whose drive letter is the job's and leaves it in the shared disc state. Returns
// 0, or 1107 after telling the user that none matched. Callers repeat the search while an erase is
// pending, so the library start-up is guarded to run once.
DWORD CFerrow32Doc::FindDiscWriter() {
  imgcore::DiscJobState& d = m_disc;
  // The writer is held from the first partition to the end of the job.
  if (!d.libraryHeld) {
    platform::CDReader_Init(0x80, nullptr);
    platform::CDWriterEx_Init(0x80, 0);
    d.libraryHeld = true;
  }
  // Cleared first, so a failed search leaves null and the next caller searches again instead of
  // using an old pointer.
  d.drive = nullptr;
  for (int i = 0; i < platform::CDWriter_GetNumDevices() && d.drive == nullptr; ++i) {
    platform::CDrive* drive = platform::CDWriter_GetDrive(i);
    platform::DRIVE_INFO info{};
    if (drive != nullptr && drive->GetDriveInfo(&info) == 0 && static_cast<char16_t>(info.driveLetter) == d.letter) {
      d.drive = drive;
    }
  }
  if (d.drive == nullptr) {
    imgcore::PromptMessage(LoadImgcoreString(308), imgcore::kMbTopmost, LoadImgcoreString(kImgIdsCaption));
    return 1107;
  }
  d.drive->BlockCommand(static_cast<char>(d.letter), true);
  return 0;
}

void CFerrow32Doc::ReadOpticalOptions(CJobDefXml& job) {
  const imgcore::OpticalDiscOptions options = imgcore::ReadOpticalDiscOptions(job);
  imgcore::DiscJobState& d = m_disc;
  d.eject = options.eject;
  d.writeMethod = options.trackAtOnce ? 0 : 1;
  d.discName = options.discName;
  // The option is kept as a letter: ImagePartitionToDisc asks the user on 'g' and checks the disc
  // against the current set on 'f'. An answer there replaces only this copy; m_discWriteMode keeps
  // the value as read here.
  d.writeMode = static_cast<BYTE>(options.containData);
  m_discWriteMode = d.writeMode;
}

// Copies the finished set file from its temporary place into a disc session and closes the
// session. Returns 0, 1121 when the request for another disc ends so, 1132 for a failed read, 1133
// for a failed write or close, or the code of the writer search or erase question.
DWORD CFerrow32Doc::BurnSetFile(const CString& tempSet, const CString& discName) {
  imgcore::DiscJobState& d = m_disc;
  if (d.drive == nullptr || d.eraseNeeded) {
    if (const DWORD rc = FindDiscWriter()) return rc;
  }
  if (d.eraseNeeded) {
    if (const DWORD rc = EraseBeforeUse(m_jobLog, d.letter, 1107)) return rc;
  }
  // The set file is a plain file of the disc on every medium.
  struct PlainFile {
    // Holds the flag up for the rest of the function and drops it on every return path, so a later
    // partition image is not taken for a plain file.
    bool& flag;
    explicit PlainFile(bool& f) : flag(f) { flag = true; }
    ~PlainFile() { flag = false; }
  } plain(d.plainFile);
  // The failed session is abandoned and its flags cleared before another disc is requested. Only
  // 1121 stops the job here.
  if (const DWORD opened = OpenDiscSession(discName, true)) {
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    if (RequestNextDisc(opened, true, discName) == 1121) return 1121;
  }
  platform::FileHandle file = platform::CreateFileW(tempSet.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  DWORD result = file.IsValid() ? 0 : 1132;
  // The copy goes in pieces of up to 512 bytes: a file of 1300 bytes is written as 512, 512 and
  // 276, and the next read, returning 0 bytes, ends the loop.
  BYTE piece[512];
  while (result == 0) {
    DWORD read = 0;
    if (!platform::ReadFile(file, piece, sizeof piece, &read)) {
      m_jobLog.WriteLine(u"Read file error!", platform::GetLastError());
      result = 1132;
      break;
    }
    if (read == 0) break;
    if (const DWORD rc = d.Write(piece, read)) {
      m_jobLog.WriteLine(u"Write file error!", rc);
      result = 1133;
    }
  }
  if (result == 0) {
    // Runs only after the whole file was copied; a failure here counts as a failed write.
    if (const DWORD rc = d.Flush()) {
      m_jobLog.WriteLine(u"Write file error!", rc);
      result = 1133;
    }
  }
  if (result != 0) {
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    return result;
  }
  // The session is closed even when closing the file failed, and the flags drop before either
  // result is looked at. If both fail, the file's code is the one logged.
  const DWORD closed = d.session.VP_CloseFile(nullptr);
  const DWORD burnt = d.session.CloseSession(0, 0, 1);
  d.sessionOpen = d.fileOpen = false;
  if (closed != 0 || burnt != 0) {
    m_jobLog.WriteLine(u"Write file error!", closed != 0 ? closed : burnt);
    return 1133;
  }
  return 0;
}

// Images one partition onto disc: settles writer and medium, measures the volume and lists its
// streams, then opens the session and burns. Measuring comes first so that the totals and table
// sizes are known before the session for the image is opened. An empty image name asks for a disc
// with the boot image alone.
int CFerrow32Doc::ImagePartitionToDisc(void* /*mainWindow*/, const CString& imageFileName, int /*jobId*/,
                                       imgcore::CVolumeAccess* sourceVolume, DiskProgress progress) {
  imgcore::DiscJobState& d = m_disc;
  BeginPartitionImage(imageFileName, progress);
  imgcore::ImageStreamJob& j = m_diskImage;
  j.segmentNumber = 1;
  m_diskRecord.clear();
  m_discBootArea.clear();

  if (d.drive == nullptr || d.eraseNeeded) {
    if (const DWORD rc = FindDiscWriter()) return static_cast<int>(rc);
  }

  // The medium check and the overwrite question, once per job.
  if (!d.firstPartitionDone && imgcore::IsMediumBlank(d.drive, [&d](DWORD ms) { d.Wait(ms); }) == 0) {
    if (d.writeMode == 'g') {
      // Choice 2 cancels the job, 102 selects 'f' and anything else 'e'. The answer is stored
      // before the next test, so a fresh 'f' gets its disc check at once.
      const int choice = imgcore::PromptOverwriteChoice();
      if (choice == 2) return 1121;
      d.writeMode = choice == 102 ? 'f' : 'e';
    }
    if (d.writeMode == 'f') {
      // Results 0 and 3 let the job go on; any other becomes the result of the partition.
      const int check = IsDiscOfCurrentSet(1);
      if (check != 0 && check != 3) return check;
    }
  }
  imgcore::SendStatusLine(j.report, LoadImgcoreString(1021) + LoadImgcoreString(633));
  if (d.eraseNeeded) {
    if (const DWORD rc = EraseBeforeUse(m_jobLog, d.letter, 1137)) return rc;
  }
  // The job's first disc, as every later one, is prepared before use (a
  // blank DVD-RW is formatted).
  if (!d.firstPartitionDone) {
    const DWORD prepared = PrepareRewritableDisc(d.drive);
    // A cancelled job or code 201 is reported as 1121, any other failure as a write error, 1133.
    if (prepared != 0) return j.IsCancelled() || prepared == 201 ? 1121 : 1133;
  }
  // Placed after the medium steps, which this disc needs too, and before the source check, so
  // sourceVolume may be null here.
  if (imageFileName.IsEmpty()) return BurnBootOnlyDisc();

  auto tableA = std::make_unique<CMappedFile>();
  auto tableB = std::make_unique<CMappedFile>();
  auto records = std::make_unique<CMappedFile>();
  std::unique_ptr<imgcore::CVolumeAccess> fatVolume;
  // Every return from here on must pass through this. The job record is a member and outlives the
  // tables and volume of this call, so its two callbacks are cleared along with them.
  auto finish = [&](int result) {
    tableA->Close();
    tableB->Close();
    records->Close();
    fatVolume.reset();
    m_diskRecord.clear();
    // A segment left open by a failure has nothing whole in it.
    if (d.sessionOpen) {
      d.AbandonSession();
      d.sessionOpen = d.fileOpen = false;
    }
    j.writeSegment = nullptr;
    j.spanToNextFile = nullptr;
    return result;
  };
  if (sourceVolume == nullptr || sourceVolume->m_valid != 1) return finish(1107);

  const BYTE code = m_geometry.fileSystemCode;
  const bool ntfs = code == 3;
  try {
    j.workBuffer.assign(36312, 0);
    m_diskRecord.assign(kDiskRecordBufferBytes, 0);
  } catch (const std::bad_alloc&) {
    m_jobLog.WriteLine(u"Memory locate error!", ERROR_NOT_ENOUGH_MEMORY);
    return finish(1102);
  }
  // The vector stays the owner of the buffer; only a local pointer is handed over by address.
  BYTE* recordBuffer = m_diskRecord.data();
  m_diskRecordFound = imgcore::LocateVolumeOnDisk(static_cast<int>(m_sourceDrive), &recordBuffer, FALSE, nullptr,
                                                  nullptr, nullptr, nullptr) == -1
                          ? 0
                          : 1;
  d.headerReserve = imgcore::kDiscHeaderReserve;
  if (m_diskRecordFound) {
    const DWORD sectors = BootSectors(code);
    // For NTFS, 9 sectors give 4608 bytes, so the reserve is 1432190 + 4608 = 1436798.
    d.headerReserve = kReserveWithDiskRecord + sectors * 512;
    m_discBootArea.assign(sectors * 512, 0);
    DWORD done = 0;
    bool read = sourceVolume->Seek(0, FILE_BEGIN) != FALSE;
    // The boot sectors are read one by one from the start of the volume; a short read fails the
    // partition just as an error does.
    for (DWORD s = 0; read && s < sectors; ++s) {
      read = sourceVolume->Read(m_discBootArea.data() + s * 512, 512, &done) == 0 && done == 512;
    }
    if (!read) {
      m_jobLog.WriteLine(u"Read file error!", platform::GetLastError());
      return finish(1132);
    }
  }
  // Zero without a disk record, since both reserves are then equal.
  j.tailReserve = d.headerReserve - imgcore::kDiscHeaderReserve;

  // The tables and the list of streams, without data.
  DWORD result = 0;
  // FAT volumes are walked twice, first to measure and then to list; NTFS takes a single listing
  // call, with its data total computed from the used clusters.
  if (!ntfs) {
    imgcore::FatMeasure measured;
    result = imgcore::MeasureFatVolume(j, code, *sourceVolume, *tableA, *tableB, *records, measured);
    if (result != 0) return finish(static_cast<int>(result));
    const DWORD files = measured.files;
    fatVolume = std::make_unique<imgcore::CVolumeAccess>(m_sourceDrive);
    if (fatVolume->m_valid == 1) fatVolume->Initial(512); else fatVolume.reset();
    auto list = code == 2 ? imgcore::ListFat32DirectoryForDisc : imgcore::ListFat16DirectoryForDisc;
    result = list(j, CString(), 0, tableA.get(), tableB.get(), fatVolume.get(), sourceVolume);
    if (result != 0) return finish(static_cast<int>(result));
    // Both walks must agree in file count and bytes. If 120 files were measured and 121 listed,
    // the partition ends with 29 before any session is opened for it.
    if (j.fileOrdinal != files || j.fileBytes != j.dataTotal) {
      m_jobLog.WriteLine(u"The volume changed while it was imaged!", ERROR_INVALID_DATA);
      return finish(29);
    }
    j.entries.resize(files);
  } else {
    result = imgcore::ListNtfsVolumeForDisc(j, tableA.get(), records.get(), tableB.get(), sourceVolume);
    if (result != 0) return finish(static_cast<int>(result));
    j.dataTotal = m_geometry.usedClusters * m_geometry.clusterBytes;
  }
  // A table that was never opened counts as 0 bytes.
  j.tableABytes = static_cast<DWORD>(tableA->IsOpen() ? tableA->GetSize() : 0);
  j.tableBBytes = static_cast<DWORD>(tableB->IsOpen() ? tableB->GetSize() : 0);
  j.progressTotal = j.dataTotal;

  // The segment's session and file.
  DWORD opened = OpenDiscSession(imageFileName, true);
  if (opened != 0) {
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    if (RequestNextDisc(opened, true, imageFileName) == 1121) return finish(1121);
  } else {
    d.drive->BlockCommand(static_cast<char>(d.letter), true);
  }
  // Taken only after the open or the disc request, so it reflects the disc now in use.
  j.segmentCapacity = d.freeBytes;
  d.segmentsOnDisc.clear();

  // The burn reads the tables from their start, so they are rewound after the passes above.
  tableA->SeekToBegin();
  tableB->SeekToBegin();
  records->SeekToBegin();
  const DWORD burnt =
      BurnPartitionToDisc(imageFileName, tableA.get(), records.get(), tableB.get(), fatVolume.get(), sourceVolume);
  return finish(static_cast<int>(burnt));
}

// Burns a disc that carries no partition image: the session is opened with an empty name and
// closed without writing a file.
DWORD CFerrow32Doc::BurnBootOnlyDisc() {
  imgcore::DiscJobState& d = m_disc;
  imgcore::ImageStreamJob& j = m_diskImage;
  const char letter = static_cast<char>(d.letter);
  if (const DWORD opened = OpenDiscSession(CString(), true)) {
    d.AbandonSession();
    d.sessionOpen = d.fileOpen = false;
    if (RequestNextDisc(opened, true, CString()) == 1121) return 1121;
  } else {
    d.drive->BlockCommand(letter, true);
  }
  imgcore::SendStatusLine(j.report, u"Create bootable CD/DVD...");
  // These steps only move the progress display. The burn happens when the session is closed, and
  // 100 is sent only after that succeeds.
  for (ULONGLONG percent = 1; percent <= 99; ++percent) imgcore::SendPercent(j.report, 0, percent, 100);
  // The session holds the boot image alone; it is burnt like a segment's.
  DWORD closed = 0;
  if (d.sessionOpen) {
    closed = d.session.CloseSession(0, 0, 1);
    d.sessionOpen = d.fileOpen = false;
    d.drive->BlockCommand(letter, false);
  }
  // The session's own code is returned here, not mapped to 1133 as in BurnSetFile.
  if (closed != 0) {
    CString line;
    line.Format(u"[5]Burn CD failed(%u)", closed);
    m_jobLog.WriteLine(line, closed);
    return closed;
  }
  imgcore::SendStatusLine(j.report, u"Create bootable CD/DVD successfull.");
  imgcore::SendPercent(j.report, 0, 100, 100);
  return 0;
}
