#include "platform/identity/Impersonation.h"

#include "platform/core/Errors.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

namespace platform {
namespace {

// What the thread was before its first impersonation; empty while it is itself.
thread_local std::optional<ThreadIdentity> t_self;

uid_t RawSetFsUid(uid_t uid) { return static_cast<uid_t>(syscall(SYS_setfsuid, uid)); }
gid_t RawSetFsGid(gid_t gid) { return static_cast<gid_t>(syscall(SYS_setfsgid, gid)); }

bool RawSetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// The kernel answers the previous value and never an error, so each switch is
// checked by reading the value back (an invalid id changes nothing).
bool SetFsUid(uid_t uid) {
  RawSetFsUid(uid);
  return RawSetFsUid(static_cast<uid_t>(-1)) == uid;
}
bool SetFsGid(gid_t gid) {
  RawSetFsGid(gid);
  return RawSetFsGid(static_cast<gid_t>(-1)) == gid;
}

void RestoreQuietly(const ThreadIdentity& id) {
  SetFsUid(id.fsuid);
  SetFsGid(id.fsgid);
  RawSetGroups(id.groups);
}

bool Apply(const ThreadIdentity& from, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (RawSetGroups(groups) && SetFsGid(gid) && SetFsUid(uid)) return true;
  RestoreQuietly(from);
  return false;
}

}  // namespace

ThreadIdentity CurrentThreadIdentity() {
  ThreadIdentity id;
  id.fsuid = RawSetFsUid(static_cast<uid_t>(-1));
  id.fsgid = RawSetFsGid(static_cast<gid_t>(-1));
  long count = syscall(SYS_getgroups, 0, nullptr);
  if (count > 0) {
    id.groups.resize(static_cast<size_t>(count));
    count = syscall(SYS_getgroups, count, id.groups.data());
    id.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  return id;
}

BOOL ImpersonateUser(const UserAccount& account) {
  // Only the file-system capabilities leave with a non-zero fsuid; the right
  // to switch ids stays, so one user can follow another directly.
  ThreadIdentity now = CurrentThreadIdentity();
  if (!Apply(now, account.uid, account.gid, LoginGroups(account))) {
    SetLastError(geteuid() != 0 ? ERROR_PRIVILEGE_NOT_HELD : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!t_self) t_self = std::move(now);
  return TRUE;
}

BOOL RevertToSelf() {
  if (!t_self) return TRUE;
  ThreadIdentity self = std::move(*t_self);
  t_self.reset();
  if (!SetFsUid(self.fsuid) || !SetFsGid(self.fsgid) || !RawSetGroups(self.groups)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

bool IsImpersonating() { return t_self.has_value(); }

ImpersonationGuard::ImpersonationGuard(const UserAccount& account)
    : m_before(CurrentThreadIdentity()), m_wasImpersonating(IsImpersonating()) {
  m_ok = ImpersonateUser(account) != FALSE;
}

ImpersonationGuard::~ImpersonationGuard() {
  if (!m_ok) return;
  if (!m_wasImpersonating) {
    RevertToSelf();
    return;
  }
  // A nested guard returns to the outer impersonation, which stays in force.
  Apply(CurrentThreadIdentity(), m_before.fsuid, m_before.fsgid, m_before.groups);
}

}  // namespace platform
