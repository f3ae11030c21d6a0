// The backup and restore rights as Linux capabilities: backup is
// CAP_DAC_READ_SEARCH (read every file and folder), restore is
// CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER and CAP_FSETID (create anywhere,
// give files away, set modes, ACLs and set-id bits on any file).
// Capabilities belong to the calling thread; a thread that impersonates a
// user (another file-system uid) loses them until it reverts, and is never
// given them here.
#pragma once

#include "platform/core/Win32Types.h"

namespace platform {

// Raises the rights from the permitted into the effective set. True when
// they are all in force afterwards; otherwise false with the last error
// ERROR_PRIVILEGE_NOT_HELD (1314) and the thread's set unchanged.
bool EnableBackupRights(bool backup);
// Whether the thread holds them in force now.
bool HasBackupRights(bool backup);

}  // namespace platform
