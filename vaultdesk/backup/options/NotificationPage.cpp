/*
 * Moves three address fields between the option set and their controls, and holds the user on the
 * page while a field has text that is not a valid list. Filling copies the set's texts unchecked;
 * applying checks each field again by itself.
 */
#include "vaultdesk/backup/options/NotificationPage.h"

#include "vaultdesk/backup/options/OptionPatterns.h"
#include "vaultdesk/backup/options/OptionStrings.h"

namespace vaultdesk::options {

CPageBkOptNotifi::CPageBkOptNotifi(OptionPageContext& context) : COptionPage(9001, 848, 134, context.options, context.ui) {}

void CPageBkOptNotifi::OnInitDialog(IOptionPageControls& controls) {
  const BackupOptions& o = Options();
  controls.SetText(ids::kMailFrom, o.sender);
  controls.SetText(ids::kMailTo, o.recipients1);
  controls.SetText(ids::kMailCc, o.recipients2);
}

bool CPageBkOptNotifi::OnKillActive(IOptionPageControls& controls) {
  for (int id : {ids::kMailFrom, ids::kMailTo, ids::kMailCc}) {
    const CString text = controls.GetText(id);
    // Empty must be tested first, because IsValidAddressList rejects empty text. The loop stops at
    // the first bad field, so a second one is reported only on the next try.
    if (text.IsEmpty() || IsValidAddressList(text)) continue;
    ShowOptionMessage(Ui(), 477);
    controls.Focus(id);
    return false;
  }
  return true;
}

void CPageBkOptNotifi::OnApply(IOptionPageControls& controls) {
  BackupOptions& o = Options();
  // Only what passed the check reaches the job (and the mail program's
  // command line); the check ran when the page was left.
  auto take = [&](int id, CString& member) {
    const CString text = controls.GetText(id);
    // An empty field clears the member; a text that fails leaves the member's old value.
    if (text.IsEmpty() || IsValidAddressList(text)) member = text;
  };
  take(ids::kMailFrom, o.sender);
  take(ids::kMailTo, o.recipients1);
  take(ids::kMailCc, o.recipients2);
}

}  // namespace vaultdesk::options
