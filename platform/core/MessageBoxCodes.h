// Message-box styles and answers, one set for every window of the suite:
// the optical dialogs' hosts, the desktop's services and the prompt program.
// They keep the Windows values, which cross the prompt block and the job
// files' callers.
#pragma once

#include "platform/core/Win32Types.h"

namespace msgbox {
inline constexpr UINT kOk = 0x0;
inline constexpr UINT kOkCancel = 0x1;
inline constexpr UINT kAbortRetryIgnore = 0x2;
inline constexpr UINT kYesNoCancel = 0x3;
inline constexpr UINT kYesNo = 0x4;
inline constexpr UINT kRetryCancel = 0x5;
inline constexpr UINT kCancelTryContinue = 0x6;
inline constexpr UINT kTypeMask = 0xF;
inline constexpr UINT kIconStop = 0x10;
inline constexpr UINT kIconQuestion = 0x20;
inline constexpr UINT kIconExclamation = 0x30;
inline constexpr UINT kIconInformation = 0x40;
inline constexpr UINT kIconMask = 0xF0;
inline constexpr UINT kDefButton2 = 0x100;
inline constexpr UINT kDefButton3 = 0x200;
inline constexpr UINT kDefButtonMask = 0xF00;
inline constexpr UINT kSetForeground = 0x10000;
inline constexpr UINT kTopmost = 0x40000;

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdTryAgain = 10;
inline constexpr int kIdContinue = 11;
}  // namespace msgbox
