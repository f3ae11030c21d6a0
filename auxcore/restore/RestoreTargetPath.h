// Where a restored entry goes, and the checks that keep it there. The paths
// come from the set, which may be damaged or made up to harm: a stored path
// is taken only in the form the backup writes ("X:\..." or "\\host\share\..."
// with plain components), a target inside a chosen folder must stay inside
// it, and nothing is written through a symbolic link. Stateless; the disk
// checks act with the calling thread's identity.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <climits>
#include <cstddef>

// The system's limits of what a restore writes, in UTF-8 bytes as the kernel
// counts them: a name of a path, and the whole Linux path without its NUL.
// (Windows' 260 characters are no rule here: a tree that Linux holds comes
// back whole.)
inline constexpr std::size_t kMaxRestoreNameBytes = NAME_MAX;
inline constexpr std::size_t kMaxRestorePathBytes = PATH_MAX - 1;

enum class RestorePathResult {
  kOk,
  kTooLong,   // a name over kMaxRestoreNameBytes, or a Linux path over kMaxRestorePathBytes
  kRefused,   // not a stored path of the backup's form, or it would leave the target
};

// True for "X:\..." and "\\host\share\..." whose components are neither
// empty, "." nor "..", and hold no "/" and no control character.
bool IsPlainStoredPath(const CString& path);

// The entry's target: with a target folder, the folder (a backslash added
// when it lacks one) followed by the entry's path after its first backslash,
// doubled backslashes of that part made single; without one, the stored
// path itself. The lengths are those of the target's Linux path as the path
// tables map it; a target on no mapped drive or share is left to the open,
// which reports it.
RestorePathResult MakeRestoreTarget(const CString& targetFolder, const CString& entryPath, CString* target);

// True when `target` (a Windows-form path) fits the system's limits: every
// name at most kMaxRestoreNameBytes, its Linux path at most
// kMaxRestorePathBytes. A path that maps to nothing fits (its open fails).
bool FitsRestoreLimits(const CString& target);

// Checks a target on disk before anything is created: with a target folder,
// the target's Linux path must lie below the folder's and no existing
// component below the folder may be a symbolic link; without one, the
// target itself must not be one. 0, or a Win32 code for the report line
// (ERROR_ACCESS_DENIED for a link or a path that leaves the folder,
// ERROR_PATH_NOT_FOUND when the path does not map).
DWORD CheckRestoreTargetOnDisk(const CString& targetFolder, const CString& target);

// True when the target folder is set and `path` lies inside it or is it.
bool LiesInsideTarget(const CString& targetFolder, const CString& path);
