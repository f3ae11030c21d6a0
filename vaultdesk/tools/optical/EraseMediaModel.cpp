/*
 * Drives the erasing of an optical disc as a state machine that knows its dialog only through a
 * host interface. OnOk begins a wait for the drive, and ContinueStart, called at once and then
 * from OnTick, asks until the drive is ready, checks the medium, gets the user's consent and
 * starts the run. From then on OnTick polls the run, and Finish turns its outcome into texts and a
 * result. m_waitingForDrive decides which of the two phases a tick belongs to.
 */
#include "vaultdesk/tools/optical/EraseMediaModel.h"

#include "imgcore/optical/DiscFormatDlg.h"
#include "imgcore/optical/ErasableMedium.h"
#include "jobdef/document/DeskStrings.h"
#include "platform/optical/Drive.h"
#include "vaultdesk/tools/optical/OpticalInfo.h"

#include <algorithm>

namespace vaultdesk::tools {
namespace {

// Adapts the model's work function to the signature the run expects. The third argument is
// inverted, since the job says whether to eject and the work function whether to keep the tray
// closed. Message 280 is the one that counts as erased, as in Finish. An empty function is passed
// on as empty, because wrapped in the lambda it would look callable and throw when called.
imgcore::CEraseRun::Work DesktopWork(const CEraseMediaModel::Work& work) {
  if (!work) return {};
  return [work](platform::CDrive& drive, const imgcore::EraseJob& job, const std::atomic<bool>&) {
    const EraseOutcome outcome = work(drive, job.quick, !job.ejectAfter);
    imgcore::EraseResult result;
    result.erased = outcome.message == 280;
    result.error = outcome.error;
    result.message = outcome.message;
    return result;
  };
}

}  // namespace

CEraseMediaModel::CEraseMediaModel(IDialogHost& host, const std::vector<platform::CDrive*>& writers,
                                   platform::CDrive* drive, bool keepTrayClosed, bool chooseDrive, Work work)
    : m_host(host),
      m_keepTrayClosed(keepTrayClosed),
      m_chooseDrive(chooseDrive),
      m_work(std::move(work)),
      m_run({kReadyTries, kTimeoutFactor}, DesktopWork(m_work)) {
  for (platform::CDrive* d : EraseDrives(writers)) m_drives.push_back({d, EraseDriveText(*d)});
  for (size_t i = 0; i < m_drives.size(); ++i)
    if (m_drives[i].drive == drive) m_selected = int(i);
  // If the requested drive is not in the list, the first one is selected; with an empty list
  // nothing is selected and Drive() returns null.
  if (m_selected < 0 && !m_drives.empty()) m_selected = 0;
}

CEraseMediaModel::~CEraseMediaModel() = default;

// The range check belongs here because OnSelectDrive stores its index unchecked: -1 or an index
// past the end gives null, which the callers take as no drive.
platform::CDrive* CEraseMediaModel::Drive() const {
  return m_selected >= 0 && size_t(m_selected) < m_drives.size() ? m_drives[size_t(m_selected)].drive : nullptr;
}

void CEraseMediaModel::OnInitDialog() {
  OnQuick();
  OnStatusTimer();
}

void CEraseMediaModel::OnSelectDrive(int index) {
  if (Working()) return;
  m_selected = index;
  OnQuick();
  OnStatusTimer();
}

// The question box can let further events in while it is open, so m_asking turns away a nested
// call that would ask a second time. Without a drive, quick is chosen and nothing is asked.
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
  if (Working()) return;
  if (platform::CDrive* d = Drive()) d->OpenTray(1);
}

// Skipped during an erase or a ready wait, so the periodic refresh neither replaces the running
// erase's status text nor queries the drive in between.
void CEraseMediaModel::OnStatusTimer() {
  if (Working() || m_waitingForDrive) return;
  if (platform::CDrive* d = Drive()) m_status = EraseStatusLine(*d);
}

void CEraseMediaModel::OnOk() {
  platform::CDrive* d = Drive();
  if (!d || Working() || m_waitingForDrive || m_done) return;
  d->ModeSelectTestMode(0);
  // Set before the first ask, because ContinueStart clears it on any answer but busy. While it
  // stays set, OnTick repeats the ask and another OK is ignored.
  m_waitingForDrive = true;
  m_run.BeginReadyWait();
  ContinueStart();
}

// One step of the start: the drive is asked once; while it answers busy the
// next tick asks again, up to 100 times.
void CEraseMediaModel::ContinueStart() {
  platform::CDrive* d = Drive();
  if (!d) {
    m_waitingForDrive = false;
    m_run.EndReadyWait();
    return;
  }
  DWORD rc = 0;
  const imgcore::CEraseRun::Ready ready = m_run.AskReady(*d, &rc);
  if (ready == imgcore::CEraseRun::Ready::Busy) return;
  m_waitingForDrive = false;
  if (ready == imgcore::CEraseRun::Ready::Failed) {
    imgcore::ShowOpticalError(m_host, rc, FALSE);
    return;
  }
  const imgcore::EraseMediumCheck check = imgcore::CheckEraseMedium(*d);
  if (check.verdict == imgcore::EraseMediumVerdict::DriveError) {
    imgcore::ShowOpticalError(m_host, check.rc, FALSE);
    return;
  }
  // When the dialog only picks a drive, it ends here with the letter, such as "E:", and nothing is
  // erased. The medium need not be erasable for this, but a drive error has already returned
  // above.
  if (m_chooseDrive) {
    m_chosen.Format(u"%c:", char16_t(d->GetDriveLetter()));
    End(msgbox::kIdOk);
    return;
  }
  if (check.verdict != imgcore::EraseMediumVerdict::Erasable) {
    const UINT id = check.verdict == imgcore::EraseMediumVerdict::NoTableOfContents ? 293 : 282;
    m_status = ::LoadDeskString(id);
    m_host.MessageBox(m_status, u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconExclamation);
    return;
  }
  m_status = EraseStatusLine(*d);
  const imgcore::ErasePlan plan = imgcore::PlanErase(check.toc, m_quick);
  EraseEstimateInput in;
  in.formatMode = plan.formatMode;
  in.quick = m_quick;
  in.mediumType = check.toc.mediumType;
  in.blocksToWrite = plan.blocksToWrite;
  in.secondSize = plan.secondSize;
  // Preset to 1 so that the speed has a value even if the drive does not supply one.
  BYTE speed = 1;
  d->GetMaxWriteSpeed(1, &speed);
  m_factor = in.factor = EraseSpeedFactor(plan.formatMode, check.toc.mediumType, speed);
  platform::DRIVE_INFO info{};
  if (d->GetDriveInfo(&info) == platform::kOptOk) in.modelCode = info.modelCode;
  m_estimate = EraseEstimateSeconds(in);

  // Nothing has been started up to this point. Answering No leaves the dialog open without a
  // result, so OK can be pressed again.
  if (m_host.MessageBox(::LoadDeskString(283), u"Qvr Keepline 5", msgbox::kYesNo | msgbox::kIconQuestion) !=
      msgbox::kIdYes)
    return;
  const imgcore::EraseJob job = DesktopEraseJob(check.toc, m_quick, speed, m_keepTrayClosed);
  if (m_run.Start(*d, job, m_estimate, m_host.Now()) != imgcore::CEraseRun::StartResult::Started) {
    m_host.MessageBox(OpticalText(kAnotherErase), u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconExclamation);
    return;
  }
  m_status = OpticalText(634);
  // Reset only once the run has started, which clears the mark of an earlier failed try; a refused
  // start leaves these values as they were.
  m_failed = false;
  m_percent = 0;
}

void CEraseMediaModel::OnTick() {
  if (m_waitingForDrive) {
    ContinueStart();
    return;
  }
  switch (m_run.OnTick(m_host.Now())) {
    case imgcore::CEraseRun::Tick::Nothing: return;
    case imgcore::CEraseRun::Tick::Progress:
      m_remaining = m_run.RemainingText();
      m_percent = m_run.Percent();
      return;
    case imgcore::CEraseRun::Tick::Finished: Finish(DesktopEraseOutcome(m_run.Result())); return;
    case imgcore::CEraseRun::Tick::TimedOut:
      // The drive never finished: the dialog ends; the worker is waited for
      // when the dialog goes.
      m_failed = true;
      // This path also ends with kIdOk, so m_failed is what tells a timeout from a success.
      m_host.MessageBox(::LoadDeskString(281), u"Qvr Keepline 5", msgbox::kOk | msgbox::kIconStop);
      End(msgbox::kIdOk);
      return;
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
  // Reached with a message id, or with neither id nor error, in which case text 281 is used. The
  // status line takes the text before the error's description is appended, so only the box shows
  // both lines.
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
  if (!m_run.CanClose()) return false;
  // The wait must end together with the dialog: with the flag still set, a late tick would go on
  // with the start after the user cancelled.
  m_waitingForDrive = false;
  m_run.EndReadyWait();
  End(msgbox::kIdCancel);
  return true;
}

// Only records the result and closes no window; m_done makes OnOk ignore further presses.
void CEraseMediaModel::End(int result) {
  m_done = true;
  m_result = result;
}

}  // namespace vaultdesk::tools
