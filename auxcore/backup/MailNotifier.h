// The start of the report mail program: Mailnote, beside the engine's host
// program, run as the console user with the recipient list and the
// attachment list as its two arguments. The arguments travel as an argument
// vector and never through a shell or a command-line string, so no text of
// a job file can add arguments or change the program. Safe from any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

inline constexpr char kMailProgramName[] = "Mailnote";
// How long a start waits for the mail program; after that it keeps running
// on its own (and is reaped when it ends).
inline constexpr DWORD kDefaultMailWaitLimitMs = 10 * 60 * 1000;

void SetMailWaitLimit(DWORD milliseconds);
DWORD MailWaitLimit();

// Starts "<program folder>/Mailnote" with argv[1] = recipients (";"-separated)
// and argv[2] = attachments (";"-separated paths) as the console user and
// waits for it within the limit. 0 when the program was started; -1 when no
// mail goes out: nobody at the console, the program cannot be started, or
// the recipient text carries control characters that no mail address has.
int LaunchMailNotifier(const CString& recipients, const CString& attachments);
// The jobs' form: the sender text is not passed on, the mail program has its
// own sender name.
int LaunchMailNotifier(const CString& recipients, const CString& sender, const CString& attachment);
