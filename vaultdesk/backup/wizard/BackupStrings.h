// The backup page's texts by string id (module "VaultdeskBackup").
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::backup {

inline constexpr char kBackupStringModule[] = "VaultdeskBackup";

// The kind strip's note while the continuous protection service is not running.
inline constexpr UINT kTextContinuousNotRunning = 6105;

// The text of `id`; empty for an id the table lacks.
CString BackupString(UINT id);

}  // namespace vaultdesk::backup
