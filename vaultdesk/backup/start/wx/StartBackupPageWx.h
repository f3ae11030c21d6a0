// The start page's window: native controls made from the page's layout
// table, the count-down bar drawn from the page's model, a wx timer for the
// count-down, and the page's logic (CStartBackupPage) attached to the
// document. RegisterBackupStartPageWx() gives the backup page its maker for
// window id kStartId. Main thread only.
#pragma once

#include "vaultdesk/backup/start/StartBackupPage.h"

#include <functional>

namespace vaultdesk::backup {

// Registers the start page's maker with the backup page's window.
void RegisterBackupStartPageWx();
// The same, each page made with the services `services` answers (a test
// frame's stand-ins for the scheduler and the service).
void RegisterBackupStartPageWx(std::function<StartPageServices()> services);

}  // namespace vaultdesk::backup
