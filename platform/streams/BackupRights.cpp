/*
 * Both public calls hold the thread's libcap capability sets against one list of rights, and only
 * EnableBackupRights changes the thread.
 */
#include "platform/streams/BackupRights.h"

#include "platform/core/Errors.h"

#include <sys/capability.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

std::vector<cap_value_t> RightsOf(bool backup) {
  if (backup) return {CAP_DAC_READ_SEARCH};
  return {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER, CAP_FSETID};
}

// A capability that cannot be queried counts as not held.
bool AllSet(cap_t caps, const std::vector<cap_value_t>& rights, cap_flag_t which) {
  for (cap_value_t c : rights) {
    cap_flag_value_t v = CAP_CLEAR;
    if (cap_get_flag(caps, c, which, &v) != 0 || v != CAP_SET) return false;
  }
  return true;
}

// The thread works with another user's file-system identity.
bool Impersonating() {
  // No user has the id -1, so this call changes nothing and only returns the current file-system
  // uid.
  const uid_t fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  return fsuid != geteuid();
}

}  // namespace

bool HasBackupRights(bool backup) {
  cap_t caps = cap_get_proc();
  if (!caps) return false;
  const bool ok = AllSet(caps, RightsOf(backup), CAP_EFFECTIVE);
  cap_free(caps);
  return ok;
}

bool EnableBackupRights(bool backup) {
  const std::vector<cap_value_t> rights = RightsOf(backup);
  cap_t caps = cap_get_proc();
  if (!caps) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  bool ok = AllSet(caps, rights, CAP_EFFECTIVE);
  // Rights already in force need no change. Otherwise the flags are raised in the copy first, and
  // cap_set_proc puts them in force together, so a failure leaves the thread as it was.
  if (!ok && !Impersonating() && AllSet(caps, rights, CAP_PERMITTED)) {
    ok = cap_set_flag(caps, CAP_EFFECTIVE, static_cast<int>(rights.size()), rights.data(), CAP_SET) == 0 &&
         cap_set_proc(caps) == 0;
  }
  cap_free(caps);
  SetLastError(ok ? ERROR_SUCCESS : ERROR_PRIVILEGE_NOT_HELD);
  return ok;
}

}  // namespace platform
