// The restore page's own texts by string id (module "VaultdeskRestore"),
// and its message boxes: the services see each message's id.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::restore {

inline constexpr char kRestoreStringModule[] = "VaultdeskRestore";

CString RestoreString(UINT id);
int ShowRestoreMessage(IUiServices& ui, UINT id, UINT style = kMbOk | kMbIconWarning);
// The text of `id` with one "%s" filled.
int ShowRestoreMessageWith(IUiServices& ui, UINT id, const CString& argument, UINT style = kMbOk | kMbIconError);

}  // namespace vaultdesk::restore
