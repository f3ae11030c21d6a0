// The backup options sheet's window: the skinned property sheet over the
// sheet controller, one thin page per controller drawing its native
// controls by id. Main thread only.
#pragma once

#include "vaultdesk/backup/options/OptionPageFactory.h"

class CFtpSiteNode;
class wxWindow;

namespace vaultdesk::options {

// Shows the sheet of a `jobKind` job modally over a copy of `options`;
// kIdOk with `options` replaced by the confirmed set, else kIdCancel with
// `options` untouched but for the speed text the media page selected (it
// goes there at once).
int RunBackupOptionsSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, BackupOptions& options,
                            DWORD jobKind, OptionPageHooks hooks);

// The sheet with the FTP server page alone over `options` (the sheet's
// FTP-only mode): OK writes the four FTP fields of `options` and nothing
// else; kIdOk or kIdCancel.
int RunFtpServerSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, BackupOptions& options);

// The FTP destination tree's site editor: the sheet with the FTP server
// page alone, filled from `site` unless it is a new one; OK writes the
// page into `site` (the caller saves the site file), the job's options
// untouched. kIdOk or kIdCancel.
int RunFtpSiteSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, CFtpSiteNode& site, bool newSite);

}  // namespace vaultdesk::options
