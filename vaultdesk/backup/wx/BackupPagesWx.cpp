/*
 * Keeps one process-wide table of step makers by window id, created on first use; registering an
 * id again replaces its maker, and an unknown id yields null.
 */
#include "vaultdesk/backup/wx/BackupPagesWx.h"

#include <map>

namespace vaultdesk::backup {

namespace {

std::map<int, BackupStepMaker>& Makers() {
  static std::map<int, BackupStepMaker> makers;
  return makers;
}

}  // namespace

void RegisterBackupStepMaker(int windowId, BackupStepMaker maker) { Makers()[windowId] = std::move(maker); }

const BackupStepMaker* FindBackupStepMaker(int windowId) {
  auto it = Makers().find(windowId);
  return it == Makers().end() ? nullptr : &it->second;
}

}  // namespace vaultdesk::backup
