#include "promptbox/PromptEraseDlg.h"

#include "imgcore/optical/ErasableMedium.h"
#include "imgcore/optical/EraseEstimate.h"
#include "promptbox/OpticalRequests.h"
#include "resources/promptbox/PromptboxStrings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The blanking callback carries no context: the one erase of the process.
CPromptEraseDlg* g_receiver = nullptr;

constexpr DWORD kBusy = 1002;
constexpr DWORD kNoDisc = 1015;
constexpr DWORD kWrongWritingMethod = 1013;
constexpr DWORD kBufferBytes = 2u << 20;
constexpr DWORD kBlocksPerWrite = 1024;

}  // namespace

CPromptEraseDlg::CPromptEraseDlg(IDialogHost& host, platform::CDrive* drive)
    : m_host(host), m_drive(drive), m_initialDrive(drive), m_startTime(host.Now()) {}

CPromptEraseDlg::~CPromptEraseDlg() {
  if (g_receiver == this) g_receiver = nullptr;
}

CString CPromptEraseDlg::Text(UINT id) const { return LoadPromptboxString(id); }

void CPromptEraseDlg::ShowError(DWORD code) { ShowOpticalError(m_host, code); }

void CPromptEraseDlg::OnInitDialog() {
  m_drives.clear();
  if (m_drive) {
    platform::DRIVE_INFO info{};
    m_drive->GetDriveInfo(&info);
    const BYTE* raw = reinterpret_cast<const BYTE*>(&info);
    const WORD driveClass = static_cast<WORD>(raw[76] | raw[77] << 8);
    if (driveClass != 10 && raw[84] != 0) {
      CString entry;
      entry.Format(u"%s (%s) (%c:)", CString(info.name).GetString(), CString(info.revision).GetString(),
                   static_cast<char16_t>(static_cast<BYTE>(info.driveLetter)));
      m_drives.push_back({entry, m_drive});
      if (m_drive == m_initialDrive) m_selected = static_cast<int>(m_drives.size()) - 1;
    }
  }
  m_erasing = 0;
  m_failed = 0;
  m_remainingShown = false;
  ApplyEraseDefault();
  g_receiver = this;
  RefreshMediumLine();
}

void CPromptEraseDlg::ApplyEraseDefault() {
  m_quick = (m_drive && m_drive->NeedFullEraseForKPL()) ? 0 : 1;
}

void CPromptEraseDlg::RefreshMediumLine() {
  if (!m_drive) return;
  auto info = std::make_unique<platform::DISC_SESSION_TRACK_INFO>();
  DWORD rc = 0;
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
    freeBlocks = static_cast<DWORD>(bytes >> 11);
  }
  const double freeMb = double(freeBlocks) * 2048 / 1048576;
  const double usedMb = double(info->usedBlocks) * 2048 / 1048576;
  CString line = name + u", " + Text(statusId);
  CString size;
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

void CPromptEraseDlg::StopBeforeErasing(DWORD code) {
  // Unattended, nobody could press Start again: the request ends here.
  m_stopCode = code;
  m_failed = 1;
  if (m_unattended) m_done = true;
}

void CPromptEraseDlg::Start() {
  if (!m_drive || m_done) return;
  m_drive->ModeSelectTestMode(0);
  DWORD rc = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    rc = m_drive->TestUnitReady(0);
    if (rc != kBusy) break;
    m_host.Wait(500);
  }
  if (rc != 0) {
    ShowError(rc);
    StopBeforeErasing(rc);
    return;
  }
  platform::DISC_TOC_INFO toc{};
  rc = m_drive->GetDiscTocInfo(&toc);
  if (rc == kBusy || rc == kNoDisc) {
    ShowError(rc);
    StopBeforeErasing(rc);
    return;
  }
  if (!(toc.discStatus & platform::kDiscStatusErasable)) {
    m_mediumLine = Text(rc != 0 ? kPbIdsMediaUndetected : kPbIdsNotErasable);
    m_host.MessageBox(m_mediumLine, CString(kPromptboxCaption), msgbox::kOk | msgbox::kIconExclamation);
    StopBeforeErasing(rc != 0 ? rc : kResultFailed);
    return;
  }
  RefreshMediumLine();

  const DWORD a = toc.freeBlocks;
  const DWORD b = toc.usedBlocks;
  const BYTE type = toc.mediumType;
  m_blockCount = 333000;
  m_secondBlockCount = a < 333000 ? b : 0;
  m_writingMode = imgcore::IsFormatMedium(type) ? 1 : 0;
  if (m_writingMode) {
    m_secondBlockCount = b;
    m_blockCount = m_quick ? 1024 : a + b;
  }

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
  in.modelCode = static_cast<WORD>(raw[78] | raw[79] << 8);
  in.blocksToWrite = m_blockCount;
  in.secondSize = m_secondBlockCount;
  const imgcore::EraseEstimate estimate = imgcore::EstimateErase(in, imgcore::UnattendedEraseRule(type, m_speed));
  const BYTE minutes = estimate.minutes;
  m_estimate = estimate.seconds;

  rc = m_drive->GetDiscTocInfo(&toc);
  if (rc == kNoDisc) {
    ShowError(rc);
    StopBeforeErasing(rc);
    return;
  }

  m_failed = 0;
  m_mediumLine = Text(kPbIdsErasing);
  m_remainingShown = true;
  m_controlsEnabled = false;
  m_started = true;
  m_drive->OpenDevice();
  m_startTime = m_host.Now();

  if (m_writingMode) {
    EraseByWriting();
    return;
  }
  rc = m_drive->Blank(m_quick, 0, m_speed, minutes, &BlankProgressCallback);
  if (rc != 0) {
    m_failed = 1;
    if (m_stopCode == 0) m_stopCode = rc;
  }
  if (!m_done) StartPoll();
}

void CPromptEraseDlg::EraseByWriting() {
  StartPoll();
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kBufferBytes]());
  if (!buffer) {
    ShowError(1);
    m_failed = 1;
    m_stopCode = 1;
    m_done = true;
    StopErasePoll();
    return;
  }
  auto* ex = dynamic_cast<platform::CDriveEx*>(m_drive);
  DWORD rc = ex ? ex->CreateCD(0, m_speed, 0, 1, m_blockCount, 0, 1, nullptr, nullptr, reinterpret_cast<void*>(-1),
                               nullptr, 0, 0)
                : kWrongWritingMethod;
  if (rc == 0) rc = ex->CreateSession(10, 1, 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 1);
  if (rc == 0) rc = ex->CreateTrack(0, 1, 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0, 0);
  m_written = 0;
  if (rc != 0) {
    m_failed = 1;
    m_stopCode = rc;
    ShowError(rc);
  }
  // Any write error ends the empty blocks, not only 1013: a block that could
  // not be written leaves the disc unerased.
  while (rc == 0 && m_written < m_blockCount) {
    const DWORD n = std::min(m_blockCount - m_written, kBlocksPerWrite);
    const DWORD written = ex->WriteCDEmptySectors(buffer.get(), kBufferBytes, n, 2048, 0);
    if (written != 0) {
      m_failed = 1;
      m_stopCode = written;
      ShowError(written);
      break;
    }
    m_written += n;
  }
  if (ex) {
    ex->CloseTrack();
    ex->CloseSession();
    ex->CloseCD();
  }
  std::memset(buffer.get(), 0, 64 * 1024);
  BuildEmptyIsoFileSystem(buffer.get(), static_cast<std::time_t>(m_host.Now()));
  DWORD written = m_drive->RandomOpen(m_speed, reinterpret_cast<void*>(-1));
  if (written == 0) written = m_drive->RandomWrite(0, buffer.get(), 1024, 2048, 0, nullptr);
  const DWORD closed = m_drive->RandomClose();
  if (written == 0) written = closed;
  m_done = true;
  StopErasePoll();
  if (written != 0) {
    m_failed = 1;
    if (m_stopCode == 0) m_stopCode = written;
  }
}

void CPromptEraseDlg::BlankProgressCallback(platform::SRB_ExecSCSICmd* request) {
  if (g_receiver && request) g_receiver->OnBlankProgress(*request);
}

void CPromptEraseDlg::OnBlankProgress(const platform::SRB_ExecSCSICmd& request) {
  m_erasing = 1;
  m_failed = 0;
  if (request.status != platform::kSrbError) return;
  m_failed = 1;
  if (m_stopCode == 0) m_stopCode = request.errorCode ? request.errorCode : kResultFailed;
  StopErasePoll();
  m_drive->CloseDevice();
  m_host.MessageBox(Text(kPbIdsEraseFailed), CString(kPromptboxCaption), msgbox::kOk | msgbox::kIconStop);
  // Nothing is erasing any more: the request ends instead of waiting.
  m_erasing = 0;
  m_done = true;
}

void CPromptEraseDlg::StartPoll() {
  m_pollRunning = true;
  m_pollEndPending = false;
}

void CPromptEraseDlg::StopErasePoll() {
  if (m_pollRunning) m_pollEndPending = true;
  m_pollRunning = false;
}

void CPromptEraseDlg::OnPollTimer() {
  if (m_pollRunning) {
    OnPollTick();
  } else if (m_pollEndPending) {
    m_pollEndPending = false;
    OnPollEnd();
  }
}

void CPromptEraseDlg::OnPollTick() {
  const ULONGLONG now = m_host.Now();
  const DWORD elapsed = now >= m_startTime ? static_cast<DWORD>(now - m_startTime) : 0;
  if (m_estimate >= elapsed) {
    const DWORD remaining = m_estimate - elapsed;
    const DWORD h = remaining / 3600, m = remaining / 60 % 60, s = remaining % 60;
    if (h != m_shownHours || m != m_shownMinutes || s != m_shownSeconds) {
      m_shownHours = h;
      m_shownMinutes = m;
      m_shownSeconds = s;
      m_remainingText.Format(u"%02u:%02u:%02u", h, m, s);
    }
    if (m_estimate != 0) {
      const int p = static_cast<int>(uint64_t(std::min(elapsed, m_estimate)) * 100 / m_estimate);
      if (p != m_lastPercent) {
        m_lastPercent = p;
        if (elapsed != 0) m_progressPosition = p;
      }
    }
  }
  if (!m_writingMode && m_erasing) {
    platform::MMC_DISC_INFO disc{};
    if (m_drive->TestUnitReady(0) == 0 && m_drive->ReadDiscInfo(&disc) == 0) {
      m_erasing = 0;
      m_done = true;
      if ((disc.status & platform::kDiscStatusMask) != 0) {
        m_failed = 1;
        if (m_stopCode == 0) m_stopCode = kResultFailed;
      }
      StopErasePoll();
    }
  }
}

void CPromptEraseDlg::OnPollEnd() {
  if (m_drive) m_drive->CloseDevice();
  m_done = true;
}

void CPromptEraseDlg::OnEject() {
  if (m_drive) m_drive->OpenTray(1);
}

void CPromptEraseDlg::OnQuick() {
  m_quick = 1;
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
  m_drive = index >= 0 && static_cast<size_t>(index) < m_drives.size() ? m_drives[static_cast<size_t>(index)].drive
                                                                       : nullptr;
  ApplyEraseDefault();
  RefreshMediumLine();
}

void CPromptEraseDlg::OnClose() {
  if (!m_controlsEnabled && !m_done) return;  // Close is off while erasing
  if (!m_done) m_closed = true;
  m_done = true;
}

void CPromptEraseDlg::OnDestroy() {
  if (g_receiver == this) g_receiver = nullptr;
  if (m_erasing) StopErasePoll();
  m_done = true;
}

int CPromptEraseDlg::Answer() const {
  if (m_failed) return static_cast<int>(m_stopCode != 0 ? m_stopCode : kResultFailed);
  if (!m_started) return m_closed ? static_cast<int>(kResultClosed) : static_cast<int>(kResultFailed);
  return 0;
}
