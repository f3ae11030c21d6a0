/*
 * Moves the password and encryption settings between the sheet's options and the page's controls.
 * The job kind taken at construction decides which members OnInitDialog reads and OnApply writes,
 * so the two must keep making the same choice. The check boxes decide which fields are enabled,
 * both at opening and on a click. OnKillActive checks the password but stores nothing, while
 * OnApply stores it unchecked and so relies on OnKillActive having passed.
 */
#include "vaultdesk/backup/options/SecurityPage.h"

#include "vaultdesk/backup/options/OptionStrings.h"

namespace vaultdesk::options {


CPageBkOptSecurity::CPageBkOptSecurity(OptionPageContext& context)
    : COptionPage(5825, 394, 24, context.options, context.ui), m_jobKind(context.jobKind) {}

void CPageBkOptSecurity::OnProtectCheck(IOptionPageControls& controls) {
  // The state is read back from the control, so OnInitDialog has to set the check before calling
  // this.
  const bool on = controls.GetCheck(ids::kProtect) == kChecked;
  for (int id : {ids::kPasswordLabel, ids::kPassword, ids::kPasswordAgainLabel, ids::kPasswordAgain}) controls.Enable(id, on);
}

void CPageBkOptSecurity::OnEncryptCheck(IOptionPageControls& controls) {
  const bool on = controls.GetCheck(ids::kEncrypt) == kChecked;
  controls.Enable(ids::kKeySize, on);
  controls.Enable(ids::kKeySizeLabel, on);
}

void CPageBkOptSecurity::OnInitDialog(IOptionPageControls& controls) {
  const BackupOptions& o = Options();
  const bool file = m_jobKind == kJobKindFileBackup;
  const bool protect = file ? o.usePassword != 0 : o.imagePasswordFlag != 0;
  const bool encrypt = file ? o.encrypt != 0 : o.imageEncrypt != 0;
  // The image job's own code, not the file job's.
  const DWORD code = file ? o.keySizeCode : o.imageKeySizeCode;
  // The limits go in before the texts, since controls such as the fake ones cut only text that is
  // set after the limit.
  controls.SetLimitText(ids::kPassword, kMaxPasswordChars);
  controls.SetLimitText(ids::kPasswordAgain, kMaxPasswordChars);
  controls.SetCheck(ids::kProtect, protect ? kChecked : kUnchecked);
  OnProtectCheck(controls);
  controls.SetCheck(ids::kEncrypt, encrypt ? kChecked : kUnchecked);
  OnEncryptCheck(controls);
  if (protect) {
    const CString& password = file ? o.password : o.imagePassword;
    controls.SetText(ids::kPassword, password);
    controls.SetText(ids::kPasswordAgain, password);
  }
  controls.SetItems(ids::kKeySize, {CString(u"128 bits"), CString(u"192 bits"), CString(u"256 bits")});
  // A code is the row's position in the list. Any other code, say 7, shows the first row, and
  // OnApply then stores 0 unless another row is picked.
  controls.SetSelection(ids::kKeySize, code == 1 ? 1 : code == 2 ? 2 : 0);
  const bool image = m_jobKind == kJobKindImage;
  // For an image job these controls are hidden but still filled above, because OnApply reads them
  // for that kind too and writes their values back.
  for (int id : {ids::kKeySize, ids::kEncrypt, ids::kKeySizeLabel}) controls.Show(id, !image);
}

bool CPageBkOptSecurity::OnKillActive(IOptionPageControls& controls) {
  if (controls.GetCheck(ids::kProtect) != kChecked) return true;
  const CString password = controls.GetText(ids::kPassword), again = controls.GetText(ids::kPasswordAgain);
  // Length is tested before equality, so two equal entries of 5 characters get message 466, while
  // lengths 6 and 34 both pass.
  if (password.GetLength() < kMinPasswordChars || password.GetLength() > kMaxPasswordChars) {
    ShowOptionMessage(Ui(), 466);
    controls.Focus(ids::kPassword);
    return false;
  }
  if (password != again) {
    ShowOptionMessage(Ui(), 357);
    controls.Focus(ids::kPasswordAgain);
    return false;
  }
  return true;
}

void CPageBkOptSecurity::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  const bool protect = controls.GetCheck(ids::kProtect) == kChecked;
  const bool encrypt = controls.GetCheck(ids::kEncrypt) == kChecked;
  const int selected = controls.GetSelection(ids::kKeySize);
  const CString password = controls.GetText(ids::kPassword);
  if (m_jobKind == kJobKindFileBackup) {
    o.usePassword = protect ? 1 : 0;
    o.password = password;
    o.encrypt = encrypt ? 1 : 0;
    // A selection outside 0 to 2, such as -1 when no row is chosen, leaves the stored code as it
    // was.
    if (selected >= 0 && selected <= 2) o.keySizeCode = static_cast<DWORD>(selected);
  } else {
    o.imagePasswordFlag = protect ? 1 : 0;
    o.imagePassword = password;
    o.imageEncrypt = encrypt ? 1 : 0;
    if (selected >= 0 && selected <= 2) o.imageKeySizeCode = static_cast<DWORD>(selected);
  }
}

void CPageBkOptSecurity::OnCommand(IOptionPageControls& controls, int id, int code) {
  if (code != kNotifyClicked) return;
  if (id == ids::kProtect) OnProtectCheck(controls);
  if (id == ids::kEncrypt) OnEncryptCheck(controls);
}

}  // namespace vaultdesk::options
