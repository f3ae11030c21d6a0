/*
 * Turns a click on one of three radios into a job kind and schedule category in the document, then
 * has the page host show the matching source page. The first showing and a real click both go
 * through OnCommand to Choose, which acts only when the radio is already checked. OnInitialUpdate
 * has to run first: it stores the controls pointer, and until then the other methods that touch
 * the radios return without effect.
 */
#include "vaultdesk/backup/wizard/BackupKindStrip.h"

#include "jobdef/document/Tarvik32Doc.h"

namespace vaultdesk::backup {

// The radios stand edge to edge after an 82 wide label: with w = 100 they start at 82, 182 and
// 282, and the right-hand control at 382.
KindStripLayout LayKindStrip(int w, int h, int labelHeight, int rightWidth, int rightHeight) {
  KindStripLayout l{};
  l.continuous = {82, 10, w, h};
  l.file = {82 + w, 10, w, h};
  l.image = {82 + 2 * w, 10, w, h};
  l.label = {0, 47, 82, labelHeight};
  l.right = {3 * w + 82, 47, rightWidth, rightHeight};
  return l;
}

IBackupPageHost* CBackupKindStrip::Host() const {
  if (m_host) return m_host;
  return dynamic_cast<IBackupPageHost*>(m_doc.GetBackupView());
}

int CBackupKindStrip::RadioOfKind() const {
  switch (m_doc.m_jobKind) {
    case kJobKindContinuous: return kContinuousKindRadio;
    case kJobKindFileBackup: return kFileKindRadio;
    default: return kImageKindRadio;
  }
}

void CBackupKindStrip::ShowNote() {
  if (!m_controls) return;
  IBackupPageHost* host = Host();
  const CString note = host ? host->ContinuousUnavailableNote() : CString();
  m_controls->SetText(kKindStripNote, note);
  m_controls->Show(kKindStripNote, !note.IsEmpty());
}

void CBackupKindStrip::OnInitialUpdate(options::IOptionPageControls& controls) {
  m_controls = &controls;
  ShowNote();
  const int radio = RadioOfKind();
  controls.SetCheck(radio, options::kChecked);
  OnCommand(radio, options::kNotifyClicked);
}

void CBackupKindStrip::OnCommand(int id, int code) {
  if (code != options::kNotifyClicked) return;
  switch (id) {
    case kFileKindRadio: OnFileBackup(); break;
    case kContinuousKindRadio: OnContinuous(); break;
    case kImageKindRadio: OnImageBackup(); break;
    default: break;
  }
}

void CBackupKindStrip::Choose(int radio, DWORD kind, DWORD category, bool clearEmergency) {
  if (!m_controls || m_controls->GetCheck(radio) != options::kChecked) return;
  m_doc.m_jobKind = kind;
  m_doc.m_backupSchedule.category = category;
  if (clearEmergency) m_doc.m_imageType = 0;
  // Must follow the writes above, as the backup page picks the source page from m_jobKind.
  if (IBackupPageHost* host = Host()) host->ShowSourceTypePage();
  m_doc.SetModifiedFlag();
}

void CBackupKindStrip::OnFileBackup() { Choose(kFileKindRadio, kJobKindFileBackup, 1, true); }
void CBackupKindStrip::OnContinuous() { Choose(kContinuousKindRadio, kJobKindContinuous, 7, true); }
void CBackupKindStrip::OnImageBackup() { Choose(kImageKindRadio, kJobKindImage, 1, false); }

void CBackupKindStrip::ShowJobKind() {
  if (!m_controls) return;
  ShowNote();
  // All three are cleared first, so a kind outside the switch leaves no radio checked, whereas
  // RadioOfKind would fall back to the image radio.
  for (int radio : {kFileKindRadio, kContinuousKindRadio, kImageKindRadio}) m_controls->SetCheck(radio, options::kUnchecked);
  switch (m_doc.m_jobKind) {
    case kJobKindContinuous: m_controls->SetCheck(kContinuousKindRadio, options::kChecked); break;
    case kJobKindFileBackup: m_controls->SetCheck(kFileKindRadio, options::kChecked); break;
    case kJobKindImage: m_controls->SetCheck(kImageKindRadio, options::kChecked); break;
    default: break;
  }
}

void CBackupKindStrip::CheckKindRadio() {
  if (m_controls) m_controls->SetCheck(RadioOfKind(), options::kChecked);
}

}  // namespace vaultdesk::backup
