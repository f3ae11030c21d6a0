/*
 * Offers the drives that can erase, describes the medium in one, and runs the erase. EraseMedium
 * waits for the drive, has the medium checked, asks for confirmation, and only then builds a job
 * with DesktopEraseJob and runs it; DesktopEraseOutcome turns the result into a desk string id and
 * an error code. Id 0 with an error code stands for a failure the drive reported. The drives are
 * passed in and stay the caller's.
 */
#include "vaultdesk/shell/EraseMedia.h"

#include "imgcore/optical/ErasableMedium.h"
#include "imgcore/optical/EraseRun.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/optical/Drive.h"
#include "platform/optical/EmptyIsoVolume.h"
#include "platform/optical/OpticalTypes.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>

namespace vaultdesk {

using platform::CDrive;
using platform::DRIVE_INFO;

platform::CDrive* FirstErasableWriter(const std::vector<CDrive*>& writers) {
  for (CDrive* drive : writers) {
    DRIVE_INFO info{};
    // Null pointers and drives that do not answer the query are passed over.
    if (drive && drive->GetDriveInfo(&info) == platform::kOptOk && info.canErase) return drive;
  }
  return nullptr;
}

std::vector<CDrive*> EraseDrives(const std::vector<CDrive*>& writers) {
  std::vector<CDrive*> out;
  for (CDrive* drive : writers) {
    DRIVE_INFO info{};
    // Stricter than FirstErasableWriter: drives of class 10 are left out even when they can erase.
    if (drive && drive->GetDriveInfo(&info) == platform::kOptOk && info.driveClass != 10 && info.canErase)
      out.push_back(drive);
  }
  return out;
}

CString EraseDriveText(CDrive& drive) {
  DRIVE_INFO info{};
  drive.GetDriveInfo(&info);
  // strnlen bounds the read, so a name that fills its whole field without a terminating zero is
  // still read correctly.
  const std::string name(info.name, strnlen(info.name, sizeof info.name));
  const std::string revision(info.revision, strnlen(info.revision, sizeof info.revision));
  CString text;
  text.Format(u"%s (%s) (%c:)", CString(name.c_str()).GetString(), CString(revision.c_str()).GetString(),
              static_cast<char16_t>(drive.GetDriveLetter()));
  return text;
}

CString EraseMediumName(BYTE type, BYTE discStatus, bool hasFreeBlocks) {
  // A medium without a name gets the same string, 361, as an unknown disc state.
  if (const char16_t* name = imgcore::ErasableMediumName(type, discStatus, hasFreeBlocks)) return name;
  return LoadDeskString(361);
}

UINT EraseDiscStateId(BYTE discStatus, BYTE type) {
  switch (imgcore::ErasableDiscStateOf(discStatus, type)) {
    case imgcore::ErasableDiscState::Blank: return 362;
    case imgcore::ErasableDiscState::Recordable: return 363;
    case imgcore::ErasableDiscState::Unrecordable: return 364;
    case imgcore::ErasableDiscState::Unknown: break;
  }
  return 361;
}

bool IsFormatMedium(BYTE type) { return imgcore::IsFormatMedium(type); }

namespace {

CString ErrorText(DWORD error) {
  CString text;
  text.Format(u"The drive reports error %u.", static_cast<unsigned>(error));
  return text;
}

bool UsesFreeBlockQuery(BYTE type) { return type == 3 || type == 6 || type == 4 || type == 33 || type == 1 || type == 2; }

}  // namespace

// Joins medium name, disc state, used and free megabytes. Only a failed session query ends it
// early, with the error text; failed free space queries leave the count at what was known before.
CString EraseStatusLine(CDrive& drive) {
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  int count = 0;
  const DWORD rc = drive.GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 1);
  if (rc != platform::kOptOk) return ErrorText(rc);
  const BYTE type = info->mediumType, status = info->discStatus;
  ULONGLONG freeBytes = 0;
  DWORD freeBlocks = 0;
  if (static_cast<platform::CDriveEx&>(drive).GetFreeSpaceForKPL(freeBytes) == platform::kOptOk)
    freeBlocks = static_cast<DWORD>(freeBytes / 2048);
  DWORD queried = 0;
  // For these types a successful direct count replaces the one worked out from bytes at 2048 per
  // block.
  if (UsesFreeBlockQuery(type) && drive.GetFreeBlockCount(&queried) == platform::kOptOk) freeBlocks = queried;
  DWORD usedBlocks = info->usedBlocks;
  // For type 2 the free blocks are taken off the used count: 1000 used and 300 free leave 700. The
  // comparison keeps the unsigned value from wrapping.
  if (type == 2 && usedBlocks >= freeBlocks) usedBlocks -= freeBlocks;
  // Blocks of 2048 bytes to megabytes: 358400 blocks are 700.00 MB.
  const double freeMb = freeBlocks * 2048.0 / 1048576.0, usedMb = usedBlocks * 2048.0 / 1048576.0;
  CString text = EraseMediumName(type, status, freeBlocks > 0);
  text += u", ";
  text += LoadDeskString(EraseDiscStateId(status, type));
  CString part;
  if (usedMb > 0) {
    part.Format(u", %.2f MB %s", usedMb, LoadDeskString(40).GetString());
    // With nothing used, string 362 takes the place of the used size, unless the state text
    // already says it.
    text += part;
  } else if (text.Find(LoadDeskString(362)) < 0) {
    text += u", ";
    text += LoadDeskString(362);
  }
  part.Format(u", %.2f MB %s", freeMb, LoadDeskString(41).GetString());
  text += part;
  return text;
}

// True means a quick erase. The question is put only when the drive needs a full one, and without
// a callback the answer stays quick.
bool QuickEraseChoice(CDrive& drive, const std::function<bool()>& askFull) {
  if (drive.NeedFullEraseForKPL() && askFull && askFull()) return false;
  return true;
}

std::vector<BYTE> EmptyVolumeImage(const std::tm& utc) {
  // 64 KB is 32 blocks of 2048 bytes, matching volumeBlocks in DesktopEraseJob; the two must
  // change together.
  std::vector<BYTE> image(64 * 1024, 0);
  // timegm takes a pointer it may write through, so it gets a copy.
  std::tm when = utc;
  BuildEmptyIsoFileSystem(image.data(), ::timegm(&when));
  return image;
}

EraseOutcome EraseMedium(CDrive& drive, bool quick, bool keepTrayClosed, const std::function<bool()>& confirm) {
  drive.ModeSelectTestMode(0);
  // A drive that is still busy (a disc just inserted) is asked again, half
  // a second apart, for at most fifty seconds.
  DWORD rc = drive.TestUnitReady(0);
  // The first query counts as a try, so there are at most 99 pauses. Any answer other than busy
  // ends the wait.
  for (int tries = 1; rc == platform::kOptBusy && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rc = drive.TestUnitReady(0);
  }
  if (rc != platform::kOptOk) return {0, rc};
  // Checked before confirm, so the user is not asked about a medium that cannot be erased.
  const imgcore::EraseMediumCheck check = imgcore::CheckEraseMedium(drive);
  switch (check.verdict) {
    case imgcore::EraseMediumVerdict::DriveError: return {0, check.rc};
    case imgcore::EraseMediumVerdict::NoTableOfContents: return {293, check.rc};
    case imgcore::EraseMediumVerdict::NotErasable: return {282, 0};
    case imgcore::EraseMediumVerdict::Erasable: break;
  }
  // Starts at 1, which stays in force if the query sets nothing.
  BYTE speed = 1;
  drive.GetMaxWriteSpeed(1, &speed);
  // Last point to back out: refusing returns an empty outcome before the erase job starts. Without
  // a callback the erase goes ahead.
  if (confirm && !confirm()) return {};
  return DesktopEraseOutcome(imgcore::RunEraseJob(drive, DesktopEraseJob(check.toc, quick, speed, keepTrayClosed)));
}

// The order counts: a message from the run wins, then a failure to open gives just its error, and
// only then does the erased flag choose between 281 and 280.
EraseOutcome DesktopEraseOutcome(const imgcore::EraseResult& result) {
  if (result.message != 0) return {result.message, result.error};
  if (result.stage == imgcore::EraseStage::Open) return {0, result.error};
  if (!result.erased) return {281, result.error};
  return {280, 0};
}

imgcore::EraseJob DesktopEraseJob(const platform::DISC_TOC_INFO& toc, bool quick, BYTE maxSpeed, bool keepTrayClosed) {
  // The table of contents and the quick choice together decide the format mode and how many blocks
  // get written.
  const imgcore::ErasePlan plan = imgcore::PlanErase(toc, quick);
  imgcore::EraseJob job;
  job.formatMode = plan.formatMode;
  job.quick = quick;
  job.blankSpeed = maxSpeed;
  job.blocksToWrite = plan.blocksToWrite;
  job.writeSpeed = 255;
  job.volumeBlocks = 32;
  job.ejectAfter = !keepTrayClosed;
  return job;
}

}  // namespace vaultdesk
