// Where a restored entry goes, and the checks that keep it there. The paths
// come from the set, which may be damaged or made up to harm: a stored path
// is taken only in the form the backup writes ("X:\..." or "\\host\share\..."
// with plain components), a target inside a chosen folder must stay inside
// it, and nothing is written through a symbolic link. Stateless; the disk
// checks act with the calling thread's identity.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

// Longest target path a restore writes, in characters.
inline constexpr int kMaxRestorePath = 260;

enum class RestorePathResult {
  kOk,
  kTooLong,   // longer than kMaxRestorePath, or a component longer than a file name may be
  kRefused,   // not a stored path of the backup's form, or it would leave the target
};

// True for "X:\..." and "\\host\share\..." whose components are neither
// empty, "." nor "..", and hold no "/" and no control character.
bool IsPlainStoredPath(const CString& path);

// The entry's target: with a target folder, the folder (a backslash added
// when it lacks one) followed by the entry's path after its first backslash,
// doubled backslashes of that part made single; without one, the stored
// path itself.
RestorePathResult MakeRestoreTarget(const CString& targetFolder, const CString& entryPath, CString* target);

// Checks a target on disk before anything is created: with a target folder,
// the target's Linux path must lie below the folder's and no existing
// component below the folder may be a symbolic link; without one, the
// target itself must not be one. 0, or a Win32 code for the report line
// (ERROR_ACCESS_DENIED for a link or a path that leaves the folder,
// ERROR_PATH_NOT_FOUND when the path does not map).
DWORD CheckRestoreTargetOnDisk(const CString& targetFolder, const CString& target);

// True when the target folder is set and `path` lies inside it or is it.
bool LiesInsideTarget(const CString& targetFolder, const CString& path);
