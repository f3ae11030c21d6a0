/*
 * Runs the destination page of a continuous job, moving the folder, the revision rule, the name
 * and the description between the controls and the document. OnInitialUpdate loads the page,
 * OnShowWindow loads it again when the job kind has changed, and OnCommand and OnSpin write edits
 * straight into the document. A browsed folder must pass the checks in OnBrowseFolder before it is
 * stored. The revision count lives in the spin position, in m_revisionCount and in the document,
 * and an edit updates all three together.
 */
#include "vaultdesk/backup/destination/ShadowWherePage.h"

#include "platform/paths/ShownPaths.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/JobFileWriter.h"
#include "platform/files/FileSystem.h"
#include "vaultdesk/backup/destination/DestinationStrings.h"

#include <algorithm>

namespace vaultdesk::backup {

using options::kChecked;
using options::kNotifyChanged;
using options::kNotifyClicked;
using options::kUnchecked;

namespace {

CString ShadowTrimmed(CString text) {
  text.Trim();
  return text;
}

CString ShadowNumberText(int n) {
  CString text;
  text.Format(u"%d", n);
  return text;
}

// "C:\" of "C:\dir", "\\server\share\" of a share; empty otherwise.
CString ShadowRootOf(const CString& path) {
  if (path.GetLength() >= 2 && path[1] == u':') return path.Left(2) + u"\\";
  if (path.GetLength() > 2 && path[0] == u'\\' && path[1] == u'\\') {
    // "\\server" has no share part and only gains a closing backslash, while "\\server\share\dir"
    // is cut right after the share to "\\server\share\".
    const int share = path.Find(u'\\', 2);
    if (share < 0) return path + u"\\";
    const int end = path.Find(u'\\', share + 1);
    return end < 0 ? path + u"\\" : path.Left(end + 1);
  }
  // A path such as "/home/x" ends here; OnBrowseFolder takes the empty result as a folder on no
  // drive.
  return CString();
}

}  // namespace

// The context must carry a document, since it is dereferenced at once. The host may be null and is
// tested before each use; without own services the page uses the document's.
CBackupShadowWherePage::CBackupShadowWherePage(const BackupStepContext& context, IOptionPageControls& controls)
    : m_document(*context.document),
      m_host(context.host),
      m_ui(context.ui ? *context.ui : context.document->Ui()),
      m_controls(controls) {}

// Takes the page off the document's views, so that the document is not left with a pointer to a
// destroyed page.
CBackupShadowWherePage::~CBackupShadowWherePage() {
  if (GetDocument()) GetDocument()->RemoveView(this);
}

// Not a plain getter: it also writes the folder back into the document. Text that has no stored
// form is kept as shown.
CString CBackupShadowWherePage::GetDestinationFolder() {
  // The field shows the Linux path; the job keeps the Windows form.
  const CString shown = m_controls.GetText(kIdShadowFolder);
  const CString folder = platform::StoredPath(shown.str()).value_or(shown);
  m_document.m_continuousDestination = folder;
  return folder;
}

void CBackupShadowWherePage::OnInitDialog() { m_controls.SetLimitText(kIdRevisionCount, kRevisionCountTextLimit); }

// The flag is set before loading; until then OnShowWindow does nothing.
void CBackupShadowWherePage::OnInitialUpdate() {
  m_initialised = 1;
  LoadFromDocument();
}

// Clamps to 1 to 100 and rewrites the field, but leaves m_revisionCount and the document to the
// caller.
void CBackupShadowWherePage::SetSpinPosition(int position) {
  m_spinPosition = std::clamp(position, kRevisionCountMin, kRevisionCountMax);
  m_controls.SetText(kIdRevisionCount, ShadowNumberText(m_spinPosition));
}

void CBackupShadowWherePage::CheckOnly(int radio) {
  for (int id : {kIdKeepEvery, kIdKeepCount, kIdKeepNone}) m_controls.SetCheck(id, id == radio ? kChecked : kUnchecked);
}

// Fills the controls from the document. A new job first gets default values; a changed job keeps
// its name, description and folder and has its revision mode turned back into a radio button.
void CBackupShadowWherePage::LoadFromDocument() {
  // The narrower mode is written back to the host, so the other steps see a new continuous job as
  // well.
  if (m_host && m_host->wizardMode == kModeNewJob) m_host->wizardMode = kModeNewContinuous;
  const int mode = m_host ? m_host->wizardMode : kModeNewContinuous;
  if (mode == kModeNewContinuous) {
    m_document.m_description.Empty();
    m_document.m_backupJobName = m_document.MakeDefaultJobName();
    m_document.m_revisionMode = kRevisionNone;
    SetSpinPosition(1);
  }
  m_controls.SetText(kIdShadowJobName, m_document.m_backupJobName);
  m_controls.SetText(kIdShadowDescription, m_document.m_description);
  m_controls.Enable(kIdShadowFolder, false);
  if (mode == kModeNewContinuous) {
    CheckOnly(kIdKeepEvery);
    m_controls.Focus(kIdKeepEvery);
    // Ends with the mode "every" in the document, replacing the mode set further up, so a new job
    // starts by keeping every revision.
    OnKeepModeOne();
    m_document.m_continuousDestination.Empty();
  }
  m_controls.SetText(kIdShadowFolder, platform::ShownPath(m_document.m_continuousDestination.str()));
  if (mode == kModeChangeContinuous) {
    if (m_document.m_revisionMode == kRevisionEvery) {
      CheckOnly(kIdKeepEvery);
      m_controls.Focus(kIdKeepEvery);
      OnKeepModeOne();
    } else if (m_document.m_revisionMode == kRevisionCounted) {
      // The cap is applied while the value is still unsigned; a huge stored count would otherwise
      // turn negative in the cast and end up as 1 instead of 100.
      SetSpinPosition(static_cast<int>(std::min<DWORD>(m_document.m_revisionCount, kRevisionCountMax)));
      CheckOnly(kIdKeepCount);
      m_controls.Focus(kIdKeepCount);
      OnKeepModeCount();
    } else {
      CheckOnly(kIdKeepNone);
      OnKeepModeThree();
    }
  }
  m_revisionCount = m_spinPosition;
  m_controls.SetText(kIdRevisionCount, ShadowNumberText(m_spinPosition));
}

void CBackupShadowWherePage::OnKeepModeOne() {
  m_controls.Enable(kIdRevisionSpin, false);
  m_controls.Enable(kIdRevisionCount, false);
  m_document.m_revisionMode = kRevisionEvery;
}

void CBackupShadowWherePage::OnKeepModeThree() {
  m_controls.Enable(kIdRevisionSpin, false);
  m_controls.Enable(kIdRevisionCount, false);
  m_document.m_revisionMode = kRevisionNone;
}

// Unlike the other two mode handlers this one reads the radio button, so LoadFromDocument must
// check it first or the count field would stay disabled.
void CBackupShadowWherePage::OnKeepModeCount() {
  const bool on = m_controls.GetCheck(kIdKeepCount) == kChecked;
  m_controls.Enable(kIdRevisionSpin, on);
  m_controls.Enable(kIdRevisionCount, on);
  m_document.m_revisionMode = kRevisionCounted;
}

// Brings typed text into 1 to 100. Only an out-of-range number rewrites the field; a valid one
// leaves the text as typed, so a rewrite that is itself reported as a change settles on the second
// pass.
void CBackupShadowWherePage::OnCountChange() {
  CString text = m_controls.GetText(kIdRevisionCount).Left(kRevisionCountTextLimit);
  // The leading digits, as the spin's buddy reads them.
  auto numberOf = [](const CString& t) {
    long long n = 0;
    // Stops once n has passed 1000, so a long run of digits cannot overflow. "12x" gives 12, and
    // an empty text gives 0.
    for (int i = 0; i < t.GetLength() && t[i] >= u'0' && t[i] <= u'9' && n <= kRevisionCountMax * 10LL; ++i)
      n = n * 10 + (t[i] - u'0');
    return n;
  };
  const long long number = numberOf(text);
  // For example "250" becomes "25" and the position 25, while "99999" becomes "9999", which
  // SetSpinPosition clamps to 100.
  if (number > kRevisionCountMax) {
    // A digit too many (the user typed on past the limit): the last one goes.
    if (text.GetLength() > 1) SetSpinPosition(static_cast<int>(numberOf(text.Left(text.GetLength() - 1))));
    else SetSpinPosition(kRevisionCountMax);
  } else if (number < kRevisionCountMin) {
    SetSpinPosition(kRevisionCountMin);
  } else {
    m_spinPosition = static_cast<int>(number);
  }
  m_revisionCount = m_spinPosition;
  m_document.m_revisionCount = static_cast<DWORD>(m_revisionCount);
}

// Only the sign of `delta` counts, so a larger step still moves by one; at 100 a step up stays at
// 100.
void CBackupShadowWherePage::OnSpin(int delta) {
  SetSpinPosition(m_spinPosition + (delta > 0 ? 1 : delta < 0 ? -1 : 0));
  m_revisionCount = m_spinPosition;
  m_document.m_revisionCount = static_cast<DWORD>(m_revisionCount);
}

// Each refusal returns before anything is written, so the field and the document keep the former
// folder.
void CBackupShadowWherePage::OnBrowseFolder() {
  CString folder;
  if (!m_ui.BrowseForFolder(DestinationText(kTextBrowseTitle), folder)) return;
  folder.Trim();
  const CString root = ShadowRootOf(folder);
  if (root.IsEmpty()) {
    ShowDestinationMessage(m_ui, kMsgFolderOnNoDrive);
    return;
  }
  if (platform::GetDriveTypeW(root.GetString()) == DRIVE_CDROM) {
    ShowDestinationMessage(m_ui, kMsgFolderOnCdrom);
    return;
  }
  // The service would copy the destination into itself, or the sources
  // into a folder it also protects: refused either way round.
  if (CBackupShadowView* sources = m_document.GetBackupShadowView()) {
    // Compares with the sources checked in the job's source view; without such a view this check
    // is skipped.
    for (const CString& source : sources->CollectCheckedPaths()) {
      if (PathInside(folder, source) || PathInside(source, folder)) {
        SkinMessageBoxId(m_ui, kMsgDestinationInsideSource, kMbOk | kMbIconWarning);
        return;
      }
    }
  }
  m_controls.SetText(kIdShadowFolder, platform::ShownPath(folder.str()));
  m_document.m_continuousDestination = folder;
}

void CBackupShadowWherePage::OnShowWindow() {
  if (!m_initialised) return;
  // The host remembers the job kind last shown on a destination page, so switching kinds in an
  // earlier step makes the page load afresh.
  if (m_host && static_cast<int>(m_document.m_jobKind) != m_host->destinationKindSeen) LoadFromDocument();
  if (m_host) m_host->destinationKindSeen = static_cast<int>(m_document.m_jobKind);
}

void CBackupShadowWherePage::OnCommand(int id, int code) {
  switch (id) {
    case kIdKeepEvery:
      if (code == kNotifyClicked) OnKeepModeOne();
      break;
    case kIdKeepCount:
      if (code == kNotifyClicked) OnKeepModeCount();
      break;
    case kIdKeepNone:
      if (code == kNotifyClicked) OnKeepModeThree();
      break;
    case kIdRevisionCount:
      if (code == kNotifyChanged) OnCountChange();
      break;
    case kIdShadowJobName:
      // The name is stored without surrounding blanks, the description exactly as typed.
      if (code == kNotifyChanged) m_document.m_backupJobName = ShadowTrimmed(m_controls.GetText(kIdShadowJobName));
      break;
    case kIdShadowDescription:
      if (code == kNotifyChanged) m_document.m_description = m_controls.GetText(kIdShadowDescription);
      break;
    case kIdBrowseFolder:
      if (code == kNotifyClicked) OnBrowseFolder();
      break;
    case kIdShadowFileName:
      if (code == kNotifyClicked) {
        CString chosen;
        if (m_ui.RunBackupFileNameDialog(ShadowTrimmed(m_controls.GetText(kIdShadowJobName)), chosen) == kIdOk) {
          m_controls.SetText(kIdShadowJobName, chosen);
          m_document.m_backupJobName = ShadowTrimmed(chosen);
        }
      }
      break;
    default: break;
  }
}

}  // namespace vaultdesk::backup
