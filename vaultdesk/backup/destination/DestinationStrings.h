// The texts of the destination pages by string id: combo entries, captions
// of the properties panel, labels and the pages' messages.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::backup {

inline constexpr char kDestinationStringModule[] = "VaultdeskDestination";

// Messages of the destination pages.
inline constexpr UINT kMsgFolderOnCdrom = 886;
inline constexpr UINT kMsgFolderOnNoDrive = 9120;
inline constexpr UINT kMsgDestinationInsideSource = 503;  // the desk table's
inline constexpr UINT kTextBrowseTitle = 57713;

CString DestinationText(UINT id);
// The warning box of message `id` of this table; the services see the id.
int ShowDestinationMessage(IUiServices& ui, UINT id);

}  // namespace vaultdesk::backup
