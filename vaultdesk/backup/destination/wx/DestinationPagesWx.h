// The thin wx views of the destination pages: native controls made from
// layout tables, the destination trees as wxDataViewCtrls over the page's
// location models, the chosen list and the usage bar of the properties
// panel. Every decision is the toolkit-free page's (WhereToPage.h,
// ShadowWherePage.h). Main thread only.
#pragma once

#include "vaultdesk/backup/destination/WhereToPage.h"
#include "vaultdesk/backup/wx/BackupPagesWx.h"
#include "platform/core/String.h"

class wxWindow;

namespace vaultdesk::backup {

// Registers the makers of the destination page (kWhereToId) and the
// continuous destination page (kShadowWhereId). `environment` gives the
// destination page the application's optical drives (looked for again each
// time the optical type is chosen).
void RegisterBackupDestinationPagesWx(WhereToEnvironment environment = {});

// The folder dialog as IUiServices::BrowseForFolder answers it: true and
// the folder in Windows form (its Linux path when no drive of the drive
// table holds it).
bool BrowseForFolderWx(wxWindow* owner, const CString& title, CString& path);

}  // namespace vaultdesk::backup
