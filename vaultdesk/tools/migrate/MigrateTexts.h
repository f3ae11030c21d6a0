// The migration wizard's texts by string id.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::migrate {

inline constexpr char kMigrateStringModule[] = "VaultdeskMigrate";

CString MigrateText(UINT id);

}  // namespace vaultdesk::migrate
