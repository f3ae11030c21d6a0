// The step pages' wx views as the backup page's window makes them: each
// maker puts its page's window on `parent` (the backup page), attaches its
// view to the document and hands both back. Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"

#include <functional>

class wxWindow;

namespace vaultdesk::backup {

struct BackupStepWindow {
  wxWindow* window = nullptr;  // owned by `parent`
  CView* view = nullptr;       // the page's logic, owned with the window
};

using BackupStepMaker = std::function<BackupStepWindow(wxWindow* parent, const BackupStepContext& context)>;

// The makers, by window id (kScheduleId, ...); the backup page asks for a
// page's maker when it first shows that page.
void RegisterBackupStepMaker(int windowId, BackupStepMaker maker);
const BackupStepMaker* FindBackupStepMaker(int windowId);

}  // namespace vaultdesk::backup
