// The wx views of the continuous source, filter and schedule step pages:
// thin panels of native controls (made from layout tables, the sources in
// the tri-state tree and list of wxDataViewCtrl) that forward their events
// to the pages' logic. Each panel owns its page, attached to the document.
// Main thread only.
#pragma once

#include "vaultdesk/backup/wx/BackupPagesWx.h"

#include <string>

namespace vaultdesk::backup {

// Registers the three pages' makers (kShadowSourceId, kFilterId, kScheduleId).
void RegisterBackupStepPagesWx();

BackupStepWindow MakeShadowSourcePageWx(wxWindow* parent, const BackupStepContext& context);
BackupStepWindow MakeFilterPageWx(wxWindow* parent, const BackupStepContext& context);
BackupStepWindow MakeSchedulePageWx(wxWindow* parent, const BackupStepContext& context);

// For test frames: a page window's state as lines ("id shown enabled
// checked text" of each control, the checked sources as "path ..."), and
// its commands ("CLICK <id>", "APPLY" answering the schedule's result,
// "FILTER" answering the filter text, "LOAD" reloading the page). Empty
// when the window is none of these pages.
std::string StepPageHook(wxWindow* page, const std::string& request);

}  // namespace vaultdesk::backup
