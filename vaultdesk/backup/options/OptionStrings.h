// The texts of the backup options sheet by string id: captions, list
// entries and the pages' messages.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::options {

inline constexpr char kOptionStringModule[] = "VaultdeskOptions";

CString OptionString(UINT id);
// The warning box of message `id`; the services see the id.
int ShowOptionMessage(IUiServices& ui, UINT id);

}  // namespace vaultdesk::options
