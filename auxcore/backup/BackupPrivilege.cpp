/*
 * Requests rights from the platform layer and, separately, keeps a process-wide atomic flag that
 * starts out true.
 */
#include "auxcore/backup/BackupPrivilege.h"

#include "platform/core/Errors.h"
#include "platform/streams/BackupRights.h"

#include <atomic>

namespace {
std::atomic<bool> g_backupSemantics{true};
}

int EnableBackupPrivilege(BOOL backup) {
  // Cleared first, since a stale error would turn a successful call into 0.
  platform::SetLastError(ERROR_SUCCESS);
  const bool on = platform::EnableBackupRights(backup != FALSE);
  return on && platform::GetLastError() == ERROR_SUCCESS ? 1 : 0;
}

void SetBackupSemanticsFlag(bool set) { g_backupSemantics = set; }
bool BackupSemanticsFlag() { return g_backupSemantics; }
