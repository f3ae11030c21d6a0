// The texts of the backup wizard's start page by string id: the summary's
// words, the count-down's lines and the hand-over's messages.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

namespace vaultdesk::backup {

// The key shared by the table's registration and StartString's lookup; both use this constant so
// that they cannot drift apart.
inline constexpr char kStartStringModule[] = "VaultdeskBackupStart";

inline constexpr UINT kTextYes = 226;
inline constexpr UINT kTextNo = 271;
// Reads the same as kTextYes today but has its own id, so either wording can change alone.
inline constexpr UINT kTextCompressionReset = 33;
inline constexpr UINT kTextAllTypes = 227;
inline constexpr UINT kTextInclude = 930;
inline constexpr UINT kTextExclude = 931;
inline constexpr UINT kTextKindFile = 902;
inline constexpr UINT kTextKindContinuous = 900;
inline constexpr UINT kTextKindImage = 901;
// The seven ids must stay consecutive, so that adding a day counted from Sunday as 0 gives its
// name: Friday is 181 + 5 = 186.
inline constexpr UINT kTextSunday = 181;  // to 187, Saturday
inline constexpr UINT kTextCounting = 822;
inline constexpr UINT kMsgSeconds = 884;
// Takes five integers: three date parts, the third padded to four digits, then hour and minute.
inline constexpr UINT kMsgStoppedAt = 495;
inline constexpr UINT kMsgStopCountdown = 57721;
inline constexpr UINT kMsgNoDestination = 57722;
inline constexpr UINT kMsgNoContinuousName = 57724;
inline constexpr UINT kMsgContinuousFailed = 57720;
inline constexpr UINT kMsgChangedJobNotDeleted = 890;
inline constexpr UINT kMsgJobNameUsed = 1429;
inline constexpr UINT kMsgJobNameInvalid = 1435;
inline constexpr UINT kMsgSchedulerRefused = 484;
inline constexpr UINT kMsgSourceInDestination = 503;
inline constexpr UINT kMsgStartPassNow = 852;
// Takes the count as an integer; the next two texts have no placeholder.
inline constexpr UINT kMsgRevisionCount = 936;
inline constexpr UINT kTextAllRevisions = 937;
inline constexpr UINT kTextNoRevisions = 938;
inline constexpr UINT kTextScheduleNow = 940;
inline constexpr UINT kMsgScheduleOnce = 941;
// Hours come before minutes: 2 and 30 give "Every 2 hours and 30 minutes".
inline constexpr UINT kMsgScheduleHourly = 942;
inline constexpr UINT kMsgScheduleDaily = 943;
inline constexpr UINT kMsgScheduleWeekly = 944;
inline constexpr UINT kMsgScheduleMonthly = 945;
inline constexpr UINT kTextScheduleContinuous = 946;
inline constexpr UINT kMsgJobFileLate = 57725;
inline constexpr UINT kMsgChangedJobOff = 57726;

CString StartString(UINT id);

}  // namespace vaultdesk::backup
