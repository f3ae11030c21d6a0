// What the job file writers, reader and store ask of the user: message
// boxes by text or by string id of the desktop application's texts, in the
// styles of the skinned message box. The desktop application answers
// through its skin; tests and the job file tool through fakes. One thread
// (the user-interface thread).
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

// Styles and answers of the message boxes.
inline constexpr UINT kMessageOk = 0;
inline constexpr UINT kMessageYesNo = 4;
inline constexpr UINT kMessageError = 16;
inline constexpr UINT kMessageWarning = 48;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

class IJobFileUi {
 public:
  virtual ~IJobFileUi() = default;
  // The text shown as it is; answers the button pressed.
  virtual int ShowMessage(const CString& text, UINT style) = 0;
  // The text of string id `id`; answers the button pressed.
  virtual int ShowMessageId(UINT id, UINT style) = 0;
  // The text of string id `id` (a format for the formatted messages).
  virtual CString LoadText(UINT id) = 0;
};
