// The start of the report mail program: Mailnote, beside the engine's host
// program, run as the job's user (the console user, else the user the
// machine setting names for the job) with the recipient list and the
// attachment list as its two arguments. The arguments travel as an argument
// vector and never through a shell or a command-line string, so no text of
// a job file can add arguments or change the program. The password of the
// mail server's login is read from the root-only "mail.secret" and handed on
// the program's standard input, never in an argument, the environment or a
// file the user can read; it is read with the service's rights whatever
// identity the calling thread has. A mail that did not go out is said in the job log;
// the job's result does not change. Safe from any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

class CJobLog;

inline constexpr char kReportMailProgram[] = "Mailnote";
// How long a start waits for the mail program; after that it keeps running
// on its own (and is reaped when it ends).
inline constexpr DWORD kDefaultMailWaitLimitMs = 10 * 60 * 1000;

void SetMailWaitLimit(DWORD milliseconds);
DWORD MailWaitLimit();

// The job log's line for a mail that found no user to run as.
inline constexpr char16_t kNoMailUserLine[] =
    u"No user is logged on, and no job user is set: the report mail was not sent! ";

// The job log's line, and the report's, for a secret that exists but could
// not be read.
inline constexpr char16_t kMailSecretUnreadableLine[] =
    u"mail.secret could not be read: the report mail goes without the mail server's password! ";

// Starts "<program folder>/Mailnote" with argv[1] = recipients (";"-separated)
// and argv[2] = attachments (";"-separated paths) and waits for it within
// the limit. 0 when the mail went out or the program still runs at the
// limit; -1 when no mail went out: nobody to run it as, the program cannot
// be started, the recipient text carries control characters that no mail
// address has, or the program said it failed. Each such case writes its
// line to `log` when given.
int LaunchMailNotifier(const CString& recipients, const CString& attachments, CJobLog* log = nullptr);
// The jobs' form: the sender text is not passed on, the mail program has its
// own sender name.
int LaunchMailNotifier(const CString& recipients, const CString& sender, const CString& attachment,
                       CJobLog* log = nullptr);
