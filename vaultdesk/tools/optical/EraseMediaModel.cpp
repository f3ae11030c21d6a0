#include "vaultdesk/tools/optical/EraseMediaModel.h"

#include "imgcore/optical/DiscFormatDlg.h"
#include "imgcore/optical/ErasableMedium.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/optical/Drive.h"
#include "vaultdesk/tools/optical/OpticalInfo.h"

#include <algorithm>

namespace vaultdesk::tools {
namespace {

// One working erase dialog per process: the drive work of two at once
// would share the drive lock and the progress of neither would mean anything.
std::atomic<bool> g_eraseWorking{false};

}  // namespace

CEraseMediaModel::CEraseMediaModel(IDialogHost& host, const std::vector<platform::CDrive*>& writers,
                                   platform::CDrive* drive, bool keepTrayClosed, bool chooseDrive, Work work)
    : m_host(host), m_keepTrayClosed(keepTrayClosed), m_chooseDrive(chooseDrive), m_work(std::move(work)) {
  if (!m_work)
    m_work = [](platform::CDrive& d, bool quick, bool keep) { return EraseMedium(d, quick, keep, nullptr); };
  for (platform::CDrive* d : EraseDrives(writers)) m_drives.push_back({d, EraseDriveText(*d)});
  for (size_t i = 0; i < m_drives.size(); ++i)
    if (m_drives[i].drive == drive) m_selected = int(i);
  if (m_selected < 0 && !m_drives.empty()) m_selected = 0;
}

CEraseMediaModel::~CEraseMediaModel() { JoinWorker(); }

void CEraseMediaModel::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
  if (m_ownsWorkSlot) {
    g_eraseWorking = false;
    m_ownsWorkSlot = false;
  }
}

platform::CDrive* CEraseMediaModel::Drive() const {
  return m_selected >= 0 && size_t(m_selected) < m_drives.size() ? m_drives[size_t(m_selected)].drive : nullptr;
}

void CEraseMediaModel::OnInitDialog() {
  OnQuick();
  OnStatusTimer();
}

void CEraseMediaModel::OnSelectDrive(int index) {
  if (m_working) return;
  m_selected = index;
  OnQuick();
  OnStatusTimer();
}

void CEraseMediaModel::OnQuick() {
  if (m_asking) return;
  m_asking = true;
  platform::CDrive* d = Drive();
  m_quick = !d || QuickEraseChoice(*d, [&] {
    return m_host.MessageBox(::LoadDeskString(326), u"Qvr Keepline 5", msgbox::kYesNo | msgbox::kIconQuestion) ==
           msgbox::kIdYes;
  });
  m_asking = false;
}

void CEraseMediaModel::OnEject() {
  if (m_working) return;
  if (platform::CDrive* d = Drive()) d->OpenTray(1);
}

void CEraseMediaModel::OnStatusTimer() {
  if (m_working || m_readyTries > 0) return;
  if (platform::CDrive* d = Drive()) m_status = EraseStatusLine(*d);
}

void CEraseMediaModel::OnOk() {
  platform::CDrive* d = Drive();
  if (!d || m_working || m_readyTries > 0 || m_done) return;
  d->ModeSelectTestMode(0);
  m_readyTries = 1;
  ContinueStart();
}

// One step of the start: the drive is asked once; while it answers busy the
// next tick asks again, up to 100 times.
void CEraseMediaModel::ContinueStart() {
  platform::CDrive* d = Drive();
  if (!d) {
    m_readyTries = 0;
    return;
  }
  DWORD rc = d->TestUnitReady(0);
  if (rc == platform::kOptBusy && m_readyTries < kReadyTries) {
    ++m_readyTries;
    return;
  }
  m_readyTries = 0;
  if (rc != platform::kOptOk) {
    imgcore::ShowOpticalError(m_host, rc, FALSE);
    return;
  }
  platform::DISC_TOC_INFO toc{};
  rc = d->GetDiscTocInfo(&toc);
  if (rc == platform::kOptBusy || rc == platform::kOptNoDisc) {
    imgcore::ShowOpticalError(m_host, rc, FALSE);
    return;
  }
  if (m_chooseDrive) {
    m_chosen.Format(u"%c:", char16_t(d->GetDriveLetter()));
    End(msgbox::kIdOk);
    return;
  }
  if (rc != platform::kOptOk || !(toc.discStatus & platform::kDiscStatusErasable)) {
    const UINT id = rc != platform::kOptOk ? 293 : 282;
    m_status = ::LoadDeskString(id);
    m_host.MessageBox(m_status, u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconExclamation);
    return;
  }
  m_status = EraseStatusLine(*d);
  const bool formatMode = imgcore::IsFormatMedium(toc.mediumType);
  EraseEstimateInput in;
  in.formatMode = formatMode;
  in.quick = m_quick;
  in.mediumType = toc.mediumType;
  in.blocksToWrite = 333000;
  in.secondSize = toc.freeBlocks < 333000 ? toc.usedBlocks : 0;
  if (formatMode) {
    in.secondSize = toc.usedBlocks;
    in.blocksToWrite = m_quick ? 1024 : toc.freeBlocks + toc.usedBlocks;
  }
  BYTE speed = 1;
  d->GetMaxWriteSpeed(1, &speed);
  m_factor = in.factor = EraseSpeedFactor(formatMode, toc.mediumType, speed);
  platform::DRIVE_INFO info{};
  if (d->GetDriveInfo(&info) == platform::kOptOk) in.modelCode = info.modelCode;
  m_estimate = EraseEstimateSeconds(in);

  if (m_host.MessageBox(::LoadDeskString(283), u"Qvr Keepline 5", msgbox::kYesNo | msgbox::kIconQuestion) !=
      msgbox::kIdYes)
    return;
  bool expected = false;
  if (!g_eraseWorking.compare_exchange_strong(expected, true)) {
    m_host.MessageBox(OpticalText(kAnotherErase), u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconExclamation);
    return;
  }
  m_ownsWorkSlot = true;
  m_status = OpticalText(634);
  m_working = true;
  m_failed = false;
  m_percent = 0;
  m_start = m_host.Now();
  m_finished = false;
  const bool quick = m_quick, keep = m_keepTrayClosed;
  m_worker = std::thread([this, d, quick, keep] {
    m_outcome = m_work(*d, quick, keep);
    m_finished.store(true, std::memory_order_release);
  });
}

void CEraseMediaModel::OnTick() {
  if (m_readyTries > 0) {
    ContinueStart();
    return;
  }
  if (!m_working) return;
  const ULONGLONG now = m_host.Now();
  const DWORD elapsed = now > m_start ? DWORD(now - m_start) : 0;
  if (m_finished.load(std::memory_order_acquire)) {
    JoinWorker();
    m_working = false;
    Finish(m_outcome);
    return;
  }
  if (elapsed <= m_estimate) {
    const DWORD left = m_estimate - elapsed;
    m_remaining.Format(u"%02u:%02u:%02u", unsigned(left / 3600), unsigned(left / 60 % 60), unsigned(left % 60));
    m_percent = int(std::min(elapsed, m_estimate) * 100 / m_estimate);
  } else if (elapsed > 4 * m_estimate) {
    // The drive never finished: the dialog ends; the worker is waited for
    // when the dialog goes.
    m_failed = true;
    m_host.MessageBox(::LoadDeskString(281), u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconStop);
    End(msgbox::kIdOk);
  }
}

void CEraseMediaModel::Finish(const EraseOutcome& outcome) {
  if (outcome.message == 280) {
    m_percent = 100;
    m_remaining = u"00:00:00";
    m_status = ::LoadDeskString(280);
    m_host.MessageBox(m_status, u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconInformation);
    End(msgbox::kIdOk);
    return;
  }
  // A failure leaves the dialog open with Cancel usable, the drive already closed.
  m_failed = true;
  if (outcome.message == 0 && outcome.error != 0) {
    imgcore::ShowOpticalError(m_host, outcome.error, FALSE);
    m_status.Empty();
    return;
  }
  CString text = ::LoadDeskString(outcome.message ? outcome.message : 281);
  m_status = text;
  CString line;
  if (outcome.error != 0 && imgcore::FormatOpticalErrorText(outcome.error, line, FALSE)) {
    text += u"\r\n";
    text += line;
  }
  m_host.MessageBox(text, u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconStop);
}

bool CEraseMediaModel::OnCancel() {
  if (m_working) return false;
  m_readyTries = 0;
  End(msgbox::kIdCancel);
  return true;
}

void CEraseMediaModel::End(int result) {
  m_done = true;
  m_result = result;
}

}  // namespace vaultdesk::tools
