// What the prompt program's drive requests share: finding the writer drive of
// a letter and turning drive library codes into the messages of its own
// string table. The drive objects belong to the drive library, which
// FindOpticalDrive initialises and ReleaseOpticalDrives releases. One thread.
#pragma once

#include "imgcore/optical/DialogHost.h"
#include "platform/core/String.h"
#include "platform/optical/Drive.h"

// The writer drive whose drive information names `letter` (an exact byte
// comparison), or nullptr. The drive objects live until ReleaseOpticalDrives.
platform::CDrive* FindOpticalDrive(BYTE letter);
void ReleaseOpticalDrives();

// The string id of a drive error code's message (1120 for a code without one).
UINT OpticalErrorStringId(DWORD code);

// "<text>(<code>)\r\n" from the string table; with `system`, the system's
// own text. 0 for the codes 2, 201, 204, 1002 and 1015, else 1.
BOOL FormatOpticalErrorText(DWORD code, CString& text, BOOL system);
void ShowOpticalError(IDialogHost& host, DWORD code, BOOL system = FALSE);

// The caption of the prompt program's own message boxes.
inline constexpr char16_t kPromptboxCaption[] = u"Qvr Keepline 5";
