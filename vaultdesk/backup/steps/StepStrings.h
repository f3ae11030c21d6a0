// The texts of the continuous source, filter and schedule step pages by
// string id: captions, labels, list entries and the pages' messages.
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::backup {

inline constexpr char kStepStringModule[] = "VaultdeskBackupSteps";

// Ids of the texts.
inline constexpr UINT kTextSourceCaption = 803;
inline constexpr UINT kTextScheduleCaption = 805;
inline constexpr UINT kMsgStartInPast = 29;
inline constexpr UINT kMsgNoInterval = 933;
inline constexpr UINT kMsgNoWeekday = 199;
inline constexpr UINT kTextSunday = 181;   // to 187, Saturday
inline constexpr UINT kTextJanuary = 169;  // to 180, December
inline constexpr UINT kTextFullLabel = 1469;
inline constexpr UINT kTextIncrementalLabel = 1468;

CString StepString(UINT id);
// The warning box of message `id` with an OK button; the services see the id.
int ShowStepMessage(IUiServices& ui, UINT id);

}  // namespace vaultdesk::backup
