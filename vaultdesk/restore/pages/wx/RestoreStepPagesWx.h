// The thin wx views of the restore wizard's target, options and start
// pages, and the windows of the restore and migration option sheets. The
// views draw their native controls from layout tables and forward events
// to the page logic (vaultdesk/restore/pages/); the target tree is a
// wxDataViewCtrl over the target tree's nodes. Main thread only.
#pragma once

#include "vaultdesk/restore/wx/RestorePagesWx.h"

#include "jobdef/document/DocumentTypes.h"
#include "jobdef/document/UiServices.h"
#include "vaultdesk/restore/pages/RestoreStartPage.h"

#include <functional>

class wxWindow;
namespace platform {
class CDrive;
}

namespace vaultdesk::restore {

// Registers the makers of the target (file sets), options and start pages.
void RegisterRestorePagesWx();

// The start services a maker gives its start page (null: the real ones
// from the context's program folder). For test frames.
void SetRestoreStartServicesMaker(std::function<RestoreStartServices(const RestoreStepContext&)> maker);

// The restore options sheet (its report page) over `choice`: kIdOk with
// the confirmed values, else kIdCancel and `choice` untouched.
int RunRestoreOptionsSheetWx(wxWindow* owner, UINT captionId, RestoreOptionChoice& choice);
// The migration options sheet (the migration and media pages) over
// `choice`; `documentOptions` takes the media page's speed text at once.
int RunMigrationOptionsSheetWx(wxWindow* owner, IUiServices& ui, UINT captionId, MigrationOptionChoice& choice,
                               BackupOptions* documentOptions, platform::CDrive* drive);

}  // namespace vaultdesk::restore
