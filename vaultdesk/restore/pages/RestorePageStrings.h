// The texts of the restore wizard's target, options and start pages and of
// the restore and migration option sheets, by string id (module
// "VaultdeskRestorePages").
#pragma once

#include "jobdef/document/UiServices.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::restore {

inline constexpr char kRestorePageStringModule[] = "VaultdeskRestorePages";

// Message and text ids of these pages.
inline constexpr UINT kMsgChooseSource = 57722;
inline constexpr UINT kMsgChooseTarget = 57723;
inline constexpr UINT kMsgStopCountDown = 57721;
inline constexpr UINT kMsgOldJobNotDeleted = 890;
inline constexpr UINT kMsgJobNameTaken = 1429;
inline constexpr UINT kMsgJobNameInvalid = 1435;
inline constexpr UINT kMsgSchedulerRefused = 118;
inline constexpr UINT kMsgConfirmImageRestore = 855;
inline constexpr UINT kTextOriginalPlace = 57717;
inline constexpr UINT kTextScheduleNow = 496;
inline constexpr UINT kTextScheduleOnce = 497;
inline constexpr UINT kTextImageSet = 559;
inline constexpr UINT kTextCountDownHint = 822;
inline constexpr UINT kTextSecondsLeft = 884;
inline constexpr UINT kTextStopped = 495;
inline constexpr UINT kTextTargetCaption = 808;
inline constexpr UINT kTextOptionsCaption = 809;
inline constexpr UINT kTextRestoreSheetCaption = 156;
inline constexpr UINT kTextMigrationSheetCaption = 472;
inline constexpr UINT kTextGeneralPage = 390;
inline constexpr UINT kTextReportPage = 395;
inline constexpr UINT kTextAdvancedPage = 397;
inline constexpr UINT kTextLogOnAgain = 57731;
inline constexpr UINT kTextLogOff = 1416;

CString RestorePageString(UINT id);
// The message box of text `id`; the services see the id.
int ShowRestorePageMessage(IUiServices& ui, UINT id, UINT style = kMbOk | kMbIconWarning);

}  // namespace vaultdesk::restore
