// The engines' prompt client: one question to the console user, handed to
// the prompt program (Promptbox, beside the running program) through the
// named shared block below, answered there and read back. One exchange at a
// time per machine: a named mutex serialises the callers of every process,
// and every wait is bounded. Blocking; any thread may call.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>

// The shared block, byte-exact and little-endian. Strings are zero-terminated
// UTF-16; result holds signed answers (-1) in two's complement.
struct PromptRequestBlock {
  DWORD requestType;
  DWORD answered;      // 1 once the prompt program has served the request
  DWORD flags;         // message-box style; kPromptNoConsoleUser
  DWORD result;
  char16_t text[520];  // caption or title
  char16_t inOut[520]; // message, proposed or chosen path, drive letter
};
static_assert(sizeof(PromptRequestBlock) == 2096);
static_assert(offsetof(PromptRequestBlock, requestType) == 0);
static_assert(offsetof(PromptRequestBlock, answered) == 4);
static_assert(offsetof(PromptRequestBlock, flags) == 8);
static_assert(offsetof(PromptRequestBlock, result) == 12);
static_assert(offsetof(PromptRequestBlock, text) == 16);
static_assert(offsetof(PromptRequestBlock, inOut) == 1056);

inline constexpr char16_t kPromptBlockName[] = u"Global\\VEVIDAD5UDIRODUDIDOVIZ";
inline constexpr char kPromptProgramName[] = "Promptbox";
// Set in the flags when no process of the console user was found.
inline constexpr DWORD kPromptNoConsoleUser = 0x200000;

enum PromptRequestType : DWORD {
  kPromptRequestMessage = 1,
  kPromptRequestFileName = 2,
  kPromptRequestCountDown = 3,
  kPromptRequestOverwriteChoice = 4,
  kPromptRequestEraseDialog = 5,
  kPromptRequestOverwriteWarning = 6,
  kPromptRequestPrintCover = 7,
  kPromptRequestEraseDisc = 8,
  kPromptRequestInsertDisc = 9,
  kPromptRequestMediumCheck = 10,
};

// How long an exchange may take: the wait for another exchange to end and
// the wait for the prompt program each. Thirty minutes unless the host
// program sets another limit; a prompt program still running then is ended.
inline constexpr DWORD kDefaultPromptWaitLimitMs = 30 * 60 * 1000;
void SetPromptWaitLimit(DWORD milliseconds);
DWORD PromptWaitLimit();

// Fills the block with the text, the in/out string (none: empty), the flags
// and the request type, starts the prompt program as the console user and
// waits for it; gives back the in/out string and answers the result when the
// request was answered, else 1 when the result field holds 1 and -1
// otherwise. -1 without waiting when nobody is at the console (the process
// runs as root) or the prompt program cannot be started (also: is missing).
int SendPromptRequest(const CString& text, DWORD flags, DWORD requestType, CString* inOut);

// Request 1: the button pressed (1 OK, 2 Cancel, 4 Retry ...).
int PromptMessage(const CString& text, const CString& caption, DWORD flags);
// Request 4: 102 overwrite, 2 cancel, anything else append.
int PromptOverwriteChoice();
// Request 5: -1 when the drive is no writer drive, else 0 once the dialog ended.
int PromptEraseDialog(char16_t driveLetter);
// Request 8: 0, -1 for no writer drive, else the drive library's error.
int PromptEraseDisc(char16_t driveLetter);
// Request 10: -1 no writer drive, 1 blank or full, 0 holds data and has room.
int PromptMediumCheck(char16_t driveLetter);

// Writes "QvrCoverforge.ini" for the cover-printing program in a folder of
// its own made in the temporary folder (given to the console user) and gives
// its Windows path; 0, or -1 when the file cannot be written. `kind` is the
// engine the cover is for ("Backup", "Migrate").
int WriteCoverIni(const CString& title, const CString& author, int discNumber, const CString& description,
                  CString& path, const char16_t* kind = u"Backup");
// Removes a settings file WriteCoverIni made, with its folder.
void RemoveCoverIni(const CString& path);
// The settings file, then request 7; the request is never answered, so -1.
int PromptPrintCover(CString jobName, CString label, int volumeNumber, CString description,
                     const char16_t* kind = u"Backup");
