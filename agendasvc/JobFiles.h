// What the scheduler does to job files and report files on a client's
// command, as root: the move of a job file from the clients' temporary
// folder into the jobs folder, and the removal of a deleted job's file and
// reports. Both act only inside the folders they are given, compare names
// literally and never follow a symbolic link. Stateless; any thread.
#pragma once

#include "common/ReportName.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <optional>
#include <string>

// Largest job file that is moved; job definitions are a few KiB.
inline constexpr long long kMaxJobFileBytes = 16ll << 20;

// Moves the regular file `sourcePath` (Windows form) to `targetPath`,
// replacing it. The source must lie directly in `tempFolder` (a Linux
// folder), must not be a link, must have one name only, and must belong to
// `requester` or root; the target is written by the scheduler through a
// temporary name and renamed into place, then the source is removed. Answers
// 0 or the Win32 code: ERROR_ACCESS_DENIED for a source that breaks a rule
// or an unknown requester, ERROR_FILE_NOT_FOUND, or the file error.
DWORD MoveJobFileChecked(const CString& sourcePath, const CString& targetPath, const std::string& tempFolder,
                         std::optional<uid_t> requester);


// Removes every entry of `folder` (Windows form) whose name begins with
// `prefix` (without regard to case; no pattern characters) followed by the
// name's end, "_" or ".": files, links themselves, and folders with their
// contents. Answers 0 when all went, else
// the first failure's Win32 code.
DWORD DeleteMatchingFiles(const CString& folder, const CString& prefix);
// Among the entries of `folder` that match `prefix` so, the one
// whose digits after its first "." form the highest number (0 without); the
// first found on a tie; empty when none.
CString FindNewestMatch(const CString& folder, const CString& prefix);
