/*
 * Drives the erasing of a disc from a dialog, attended or not. OnInitDialog offers the drive and
 * describes its medium; Start waits for the drive, checks and plans, then hands a job to m_run.
 * From there the poll timer asks m_run for progress until it finishes, and OnEraseEnded records
 * how it went. The flags m_started, m_failed, m_done and m_closed together with m_stopCode carry
 * the outcome to Answer.
 */
#include "promptbox/PromptEraseDlg.h"

#include "imgcore/optical/ErasableMedium.h"
#include "imgcore/optical/EraseEstimate.h"
#include "promptbox/OpticalRequests.h"
#include "resources/promptbox/PromptboxStrings.h"

#include <cstring>
#include <memory>

namespace {

constexpr DWORD kBusy = 1002;
constexpr DWORD kNoDisc = 1015;
constexpr DWORD kReadyRetryMs = 500;

}  // namespace

// The host is kept by reference and must outlive the dialog; the drive is used but not freed here.
CPromptEraseDlg::CPromptEraseDlg(IDialogHost& host, platform::CDrive* drive)
    : m_host(host), m_drive(drive), m_initialDrive(drive), m_startTime(host.Now()) {}

CPromptEraseDlg::~CPromptEraseDlg() { m_run.RequestStop(); }

CString CPromptEraseDlg::Text(UINT id) const { return LoadPromptboxString(id); }

void CPromptEraseDlg::ShowError(DWORD code) { ShowOpticalError(m_host, code); }

void CPromptEraseDlg::OnInitDialog() {
  m_drives.clear();
  if (m_drive) {
    platform::DRIVE_INFO info{};
    m_drive->GetDriveInfo(&info);
    const BYTE* raw = reinterpret_cast<const BYTE*>(&info);
    // Two bytes, the low one first: 0x0A, 0x00 give 10. A drive kept out of the list by this test
    // still stays in m_drive, so the medium line and Start go on using it.
    const WORD driveClass = static_cast<WORD>(raw[76] | raw[77] << 8);
    if (driveClass != 10 && raw[84] != 0) {
      CString entry;
      entry.Format(u"%s (%s) (%c:)", CString(info.name).GetString(), CString(info.revision).GetString(),
                   static_cast<char16_t>(static_cast<BYTE>(info.driveLetter)));
      m_drives.push_back({entry, m_drive});
      if (m_drive == m_initialDrive) m_selected = static_cast<int>(m_drives.size()) - 1;
    }
  }
  m_failed = 0;
  m_remainingShown = false;
  ApplyEraseDefault();
  RefreshMediumLine();
}

void CPromptEraseDlg::ApplyEraseDefault() {
  // Quick is the default, also without a drive; only a drive that asks for a full erase changes
  // it.
  m_quick = (m_drive && m_drive->NeedFullEraseForKPL()) ? 0 : 1;
}

void CPromptEraseDlg::RefreshMediumLine() {
  if (!m_drive) return;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  DWORD rc = 0;
  // A busy drive is asked up to 50 times with a second's wait after each, so this can take about
  // 50 seconds. If it is still busy then, the error branch below ends the refresh.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::memset(info.get(), 0, sizeof *info);
    int count = 0;
    rc = m_drive->GetDiscSessionTrackInfo(info.get(), nullptr, nullptr, &count, 1);
    if (rc != kBusy) break;
    m_mediumLine = Text(kBusy);
    m_host.Wait(1000);
  }
  if (rc != 0) {
    m_mediumLine = Text(rc);
    return;
  }
  const BYTE type = info->mediumType;
  const BYTE status = info->discStatus;
  CString name;
  DWORD freeBlocks = 0;
  bool hasFreeBlocks = false;
  if (imgcore::IsCdMedium(type) && !(status & platform::kDiscStatusErasable)) {
    // Only a CD that cannot be erased is named by its free blocks.
    DWORD blocks = 0;
    m_drive->GetFreeBlockCount(&blocks);
    hasFreeBlocks = blocks != 0;
  }
  if (const char16_t* known = imgcore::ErasableMediumName(type, status, hasFreeBlocks)) {
    name = known;
    // 13,000,000 blocks of 2048 bytes are about 26.6 GB. The cast comes before the addition, so
    // the sum is made in 64 bits.
    if ((type == 31 || type == 32 || type == 33) &&
        uint64_t(info->usedBlocks) + info->freeBlocks > 13000000u)
      name += u" DL";
  } else {
    name = Text(kPbIdsUnknown);
  }
  UINT statusId = kPbIdsUnknown;
  switch (imgcore::ErasableDiscStateOf(status, type)) {
    case imgcore::ErasableDiscState::Blank: statusId = kPbIdsBlank; break;
    case imgcore::ErasableDiscState::Recordable: statusId = kPbIdsRecordable; break;
    case imgcore::ErasableDiscState::Unrecordable: statusId = kPbIdsUnrecordable; break;
    case imgcore::ErasableDiscState::Unknown: break;
  }
  if (type == 3 || type == 4 || type == 6 || type == 31 || type == 32 || type == 33) {
    m_drive->GetFreeBlockCount(&freeBlocks);
  } else if (auto* ex = dynamic_cast<platform::CDriveEx*>(m_drive)) {
    ULONGLONG bytes = 0;
    ex->GetFreeSpaceForKPL(bytes);
    // Bytes to blocks of 2048: 4194304 bytes give 2048 blocks. A drive that is no CDriveEx leaves
    // the count at 0, and the line then says 0.00 MB free.
    freeBlocks = static_cast<DWORD>(bytes >> 11);
  }
  const double freeMb = double(freeBlocks) * 2048 / 1048576;
  const double usedMb = double(info->usedBlocks) * 2048 / 1048576;
  CString line = name + u", " + Text(statusId);
  CString size;
  // With nothing used, the word for blank takes the place of the used size, unless the status has
  // already put it into the line.
  if (usedMb > 0) {
    size.Format(u"%.2f MB", usedMb);
    line += u", " + size + u" " + Text(kPbIdsUsedSpace);
  } else if (line.Find(Text(kPbIdsBlank).GetString()) < 0) {
    line += u", " + Text(kPbIdsBlank);
  }
  size.Format(u"%.2f MB", freeMb);
  line += u", " + size + u" " + Text(kPbIdsFreeSpace);
  m_mediumLine = line;
}

// Attended, m_done stays false, so the user can change the disc and press Start again; until then
// Answer gives this code.
void CPromptEraseDlg::StopBeforeErasing(DWORD code) {
  // Unattended, nobody could press Start again: the request ends here.
  m_stopCode = code;
  m_failed = 1;
  if (m_unattended) m_done = true;
}

void CPromptEraseDlg::Start() {
  // m_started is never taken back, so one dialog starts at most one erase, though it may make
  // several attempts that stop before it.
  if (!m_drive || m_done || m_started) return;
  m_drive->ModeSelectTestMode(0);
  // The prompt program's own wait for a busy drive: half a second apart,
  // the window drawing meanwhile.
  DWORD rc = 0;
  m_run.BeginReadyWait();
  imgcore::CEraseRun::Ready ready;
  while ((ready = m_run.AskReady(*m_drive, &rc)) == imgcore::CEraseRun::Ready::Busy) m_host.Wait(kReadyRetryMs);
  if (ready == imgcore::CEraseRun::Ready::Failed) {
    ShowError(rc);
    StopBeforeErasing(rc);
    return;
  }
  const imgcore::EraseMediumCheck check = imgcore::CheckEraseMedium(*m_drive);
  rc = check.rc;
  if (check.verdict == imgcore::EraseMediumVerdict::DriveError) {
    ShowError(rc);
    StopBeforeErasing(rc);
    return;
  }
  if (check.verdict != imgcore::EraseMediumVerdict::Erasable) {
    // A code means the medium could not be read, none that it was read but cannot be erased. In
    // the second case rc is 0, so kResultFailed stands in as the stop code.
    m_mediumLine = Text(rc != 0 ? kPbIdsMediaUndetected : kPbIdsNotErasable);
    m_host.MessageBox(m_mediumLine, CString(kPromptboxCaption), msgbox::kOk | msgbox::kIconExclamation);
    StopBeforeErasing(rc != 0 ? rc : kResultFailed);
    return;
  }
  // The disc may have been changed since the dialog opened, so the line is made anew from what is
  // in the drive now.
  RefreshMediumLine();

  const BYTE type = check.toc.mediumType;
  const imgcore::ErasePlan plan = imgcore::PlanErase(check.toc, m_quick != 0);
  m_blockCount = plan.blocksToWrite;
  m_secondBlockCount = plan.secondSize;
  m_writingMode = plan.formatMode ? 1 : 0;

  BYTE maximum = 0, current = 0;
  m_drive->GetWriteSpeed(&maximum, &current);
  // A drive that reports no speed writes at the slowest one.
  m_speed = current == 0 ? 1 : current;
  m_rate = imgcore::UnattendedEraseRate(type, m_speed);

  platform::DRIVE_INFO info{};
  m_drive->GetDriveInfo(&info);
  const BYTE* raw = reinterpret_cast<const BYTE*>(&info);
  imgcore::EraseEstimateInput in;
  in.formatMode = m_writingMode != 0;
  in.quick = m_quick != 0;
  in.mediumType = type;
  in.factor = m_speed;
  // Low byte first again: 0x34, 0x12 give 0x1234.
  in.modelCode = static_cast<WORD>(raw[78] | raw[79] << 8);
  in.blocksToWrite = m_blockCount;
  in.secondSize = m_secondBlockCount;
  const imgcore::EraseEstimate estimate = imgcore::EstimateErase(in, imgcore::UnattendedEraseRule(type, m_speed));
  m_estimate = estimate.seconds;

  platform::DISC_TOC_INFO toc{};
  rc = m_drive->GetDiscTocInfo(&toc);
  // Only this code stops the erase here; the contents of `toc` are not used.
  if (rc == kNoDisc) {
    ShowError(rc);
    StopBeforeErasing(rc);
    return;
  }

  imgcore::EraseJob job;
  job.formatMode = m_writingMode != 0;
  job.quick = m_quick != 0;
  job.blankSpeed = m_speed;
  job.blankMinutes = estimate.minutes;
  job.blocksToWrite = m_blockCount;
  job.writeSpeed = m_speed;
  job.volumeBlocks = 1024;
  job.volumeAfterWriteFailure = true;
  job.askUntilReady = true;
  job.readyPollMs = kPollPeriodMs;
  job.volumeTime = static_cast<std::time_t>(m_host.Now());
  // Read once, so that the dialog and m_run count from the same moment.
  m_startTime = m_host.Now();
  if (m_run.Start(*m_drive, job, m_estimate, m_startTime) != imgcore::CEraseRun::StartResult::Started) {
    // Another erase of this process works on a drive: nobody could wait here.
    StopBeforeErasing(kResultFailed);
    return;
  }
  // Clears the mark of an earlier attempt that stopped, but only now that the run has really
  // started.
  m_failed = 0;
  m_mediumLine = Text(kPbIdsErasing);
  m_remainingShown = true;
  // From here OnClose does nothing until m_done is set.
  m_controlsEnabled = false;
  m_started = true;
  m_pollRunning = true;
}

void CPromptEraseDlg::OnPollTimer() {
  // A tick that arrives after polling has stopped is dropped here; OnPollTick does not check for
  // itself.
  if (m_pollRunning) OnPollTick();
}

void CPromptEraseDlg::OnPollTick() {
  const ULONGLONG now = m_host.Now();
  // Must come first: the text and the percentage read below are those of this update.
  m_run.UpdateProgress(now);
  m_remainingText = m_run.RemainingText();
  if (m_run.ProgressMoved()) m_progressPosition = m_run.Percent();
  if (m_run.OnTick(now) == imgcore::CEraseRun::Tick::Finished) {
    // Stopped before the end is handled, so a tick that comes in while a message box is open
    // cannot handle the end a second time.
    m_pollRunning = false;
    OnEraseEnded(m_run.Result());
  }
}

void CPromptEraseDlg::OnEraseEnded(const imgcore::EraseResult& result) {
  m_done = true;
  // On success m_failed is still 0 from Start, which makes Answer return 0.
  if (result.erased) return;
  m_failed = 1;
  if (m_stopCode == 0) m_stopCode = result.error != 0 ? result.error : kResultFailed;
  // The first three stages show the drive's code and a blanking that broke off shows a fixed text.
  // Other stages show nothing and are told through Answer alone.
  switch (result.stage) {
    case imgcore::EraseStage::Memory:
    case imgcore::EraseStage::Start:
    case imgcore::EraseStage::Write: ShowError(result.error); break;
    case imgcore::EraseStage::BlankProgress:
      m_host.MessageBox(Text(kPbIdsEraseFailed), CString(kPromptboxCaption), msgbox::kOk | msgbox::kIconStop);
      break;
    default: break;
  }
}

void CPromptEraseDlg::OnEject() {
  if (m_drive) m_drive->OpenTray(1);
}

void CPromptEraseDlg::OnQuick() {
  m_quick = 1;
  // Quick is already set and stays unless the user accepts the full erase. m_asking keeps a second
  // click from opening another question while the first is open.
  if (m_drive && m_drive->NeedFullEraseForKPL() && !m_asking) {
    m_asking = true;
    if (m_host.MessageBox(Text(kPbIdsRecommendFullErase), CString(kPromptboxCaption),
                          msgbox::kYesNo | msgbox::kIconQuestion) == msgbox::kIdYes)
      m_quick = 0;
    m_asking = false;
  }
}

void CPromptEraseDlg::OnFull() { m_quick = 0; }

void CPromptEraseDlg::OnSelectDrive(int index) {
  m_selected = index;
  // An index outside the list, such as -1, leaves no drive: the choice goes back to quick, the old
  // medium line stays, and Start returns at once.
  m_drive = index >= 0 && static_cast<size_t>(index) < m_drives.size() ? m_drives[static_cast<size_t>(index)].drive
                                                                       : nullptr;
  ApplyEraseDefault();
  RefreshMediumLine();
}

void CPromptEraseDlg::OnClose() {
  if (!m_controlsEnabled && !m_done) return;  // Close is off while erasing
  // Only a close before the end counts as closed; closing after a finished erase leaves its result
  // alone.
  if (!m_done) m_closed = true;
  m_done = true;
}

void CPromptEraseDlg::OnDestroy() {
  // A blanking whose end is still awaited stops being asked; the run waits
  // for its worker when the dialog goes.
  m_run.RequestStop();
  m_pollRunning = false;
  m_done = true;
}

int CPromptEraseDlg::Answer() const {
  // A failure comes before a close: an attended attempt stopped by kNoDisc and then closed answers
  // 1015, not kResultClosed.
  if (m_failed) return static_cast<int>(m_stopCode != 0 ? m_stopCode : kResultFailed);
  if (!m_started) return m_closed ? static_cast<int>(kResultClosed) : static_cast<int>(kResultFailed);
  return 0;
}
