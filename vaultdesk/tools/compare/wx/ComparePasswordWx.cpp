/*
 * Asks once for a set's password and reduces the outcome to match, mismatch or cancel.
 */
#include "vaultdesk/tools/compare/wx/ComparePasswordWx.h"

#include "jobdef/document/UiServices.h"
#include "vaultdesk/restore/wizard/SetOpening.h"
#include "vaultdesk/restore/wizard/wx/RestorePageWx.h"

namespace vaultdesk::compare {

int RunComparePasswordDialogWx(wxWindow* parent, int version, const CString& storedPassword,
                               const std::string& programFolder) {
  SetPasswordRequest request;
  request.storedPassword = storedPassword;
  request.setVersion = static_cast<DWORD>(version);
  bool matched = false;
  // The check's own message would repeat the page's: it stays quiet here.
  NullUiServices quiet;
  // Returning true even for a wrong password ends the dialog after one try, so the verdict has to
  // travel out through `matched`.
  request.accept = [&](const CString& typed) {
    matched = restore::CheckSetPassword(quiet, programFolder, storedPassword, request.setVersion, typed);
    return true;
  };
  // Cancel is tested first; `matched` counts only after OK.
  if (restore::RunSetPasswordDialogWx(parent, request) != kIdOk) return kIdCancel;
  return matched ? kIdOk : kIdNo;
}

}  // namespace vaultdesk::compare
