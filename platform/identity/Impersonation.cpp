#include "platform/identity/Impersonation.h"

#include "platform/core/Errors.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// Whether the thread asked for another identity since it last reverted; the
// kernel's ids tell the rest (an identity inherited from the creating thread).
thread_local bool t_impersonating = false;

uid_t RawSetFsUid(uid_t uid) { return static_cast<uid_t>(syscall(SYS_setfsuid, uid)); }
gid_t RawSetFsGid(gid_t gid) { return static_cast<gid_t>(syscall(SYS_setfsgid, gid)); }

bool RawSetGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::vector<gid_t> RawGetGroups() {
  std::vector<gid_t> groups;
  long count = syscall(SYS_getgroups, 0, nullptr);
  if (count > 0) {
    groups.resize(static_cast<size_t>(count));
    count = syscall(SYS_getgroups, count, groups.data());
    groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  return groups;
}

// The groups of the process as it started. Taken at load time, on the main
// thread before any impersonation; the first ImpersonateUser of any thread
// also asks for them before it changes anything, so a later load cannot read
// a user's groups either.
const std::vector<gid_t>& ProcessGroups() {
  static const std::vector<gid_t> groups = RawGetGroups();
  return groups;
}
[[maybe_unused]] const bool g_processGroupsTaken = (static_cast<void>(ProcessGroups()), true);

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

bool HasServiceIds() {
  return RawSetFsUid(static_cast<uid_t>(-1)) == geteuid() && RawSetFsGid(static_cast<gid_t>(-1)) == getegid();
}

}  // namespace

ThreadIdentity CurrentThreadIdentity() {
  ThreadIdentity id;
  id.fsuid = RawSetFsUid(static_cast<uid_t>(-1));
  id.fsgid = RawSetFsGid(static_cast<gid_t>(-1));
  id.groups = RawGetGroups();
  return id;
}

uid_t CurrentThreadFsUid() { return RawSetFsUid(static_cast<uid_t>(-1)); }

ThreadIdentity ServiceIdentity() {
  ThreadIdentity id;
  id.fsuid = geteuid();
  id.fsgid = getegid();
  id.groups = ProcessGroups();
  return id;
}

BOOL ImpersonateUser(const UserAccount& account) {
  ProcessGroups();
  // Only the file-system capabilities leave with a non-zero fsuid; the right
  // to switch ids stays, so one user can follow another directly.
  ThreadIdentity now = CurrentThreadIdentity();
  if (!Apply(now, account.uid, account.gid, LoginGroups(account))) {
    SetLastError(geteuid() != 0 ? ERROR_PRIVILEGE_NOT_HELD : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  t_impersonating = true;
  return TRUE;
}

BOOL ImpersonateIdentity(const ThreadIdentity& identity) {
  ProcessGroups();
  // A thread that has not switched goes back to the service on a failure
  // (whatever it inherited): no need to read what it holds now.
  const ThreadIdentity now = t_impersonating ? CurrentThreadIdentity() : ServiceIdentity();
  if (!Apply(now, identity.fsuid, identity.fsgid, identity.groups)) {
    SetLastError(geteuid() != 0 ? ERROR_PRIVILEGE_NOT_HELD : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  t_impersonating = true;
  return TRUE;
}

BOOL RevertToSelf() {
  if (!t_impersonating && HasServiceIds() && RawGetGroups() == ProcessGroups()) return TRUE;
  const ThreadIdentity self = ServiceIdentity();
  // The uid first: with it the thread has the service's file rights back
  // whatever happens to the rest.
  const bool done = SetFsUid(self.fsuid) && SetFsGid(self.fsgid) && RawSetGroups(self.groups);
  if (!done) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  t_impersonating = false;
  return TRUE;
}

bool IsImpersonating() { return t_impersonating || !HasServiceIds(); }

BOOL BeginServiceThread() {
  t_impersonating = true;  // whatever it inherited is put right, groups included
  return RevertToSelf();
}

ImpersonationGuard::ImpersonationGuard(const UserAccount& account)
    : m_before(CurrentThreadIdentity()), m_wasImpersonating(IsImpersonating()) {
  m_ok = ImpersonateUser(account) != FALSE;
}

ImpersonationGuard::ImpersonationGuard(const ThreadIdentity& identity)
    : m_before(CurrentThreadIdentity()), m_wasImpersonating(IsImpersonating()) {
  m_ok = ImpersonateIdentity(identity) != FALSE;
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
