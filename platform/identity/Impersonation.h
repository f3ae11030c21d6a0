// Per-thread impersonation: the calling thread's file-system uid, gid and
// supplementary groups become a user's, so files it opens or creates are
// checked and owned as that user while the other threads keep the process's
// identity. Uses the raw system calls (the glibc wrappers of setgroups apply
// to every thread). State is thread-local; a guard reverts on every exit path.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/identity/UserAccount.h"

#include <sys/types.h>

#include <vector>

namespace platform {

// The thread's file-system ids and groups, as the kernel holds them now.
struct ThreadIdentity {
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  std::vector<gid_t> groups;
};
ThreadIdentity CurrentThreadIdentity();

// Makes the calling thread act as `account` (its login groups) for file
// access. The identity the thread had before its first impersonation is kept
// for RevertToSelf. FALSE with last error ERROR_PRIVILEGE_NOT_HELD when the
// process may not switch (not root), ERROR_ACCESS_DENIED when the kernel refused.
BOOL ImpersonateUser(const UserAccount& account);
// Back to the identity before the first ImpersonateUser of this thread; TRUE
// also when the thread was not impersonating.
BOOL RevertToSelf();
bool IsImpersonating();

// Impersonates for the guard's lifetime and puts back, on destruction, the
// identity the thread had at construction (so guards nest).
class ImpersonationGuard {
 public:
  explicit ImpersonationGuard(const UserAccount& account);
  ~ImpersonationGuard();
  ImpersonationGuard(const ImpersonationGuard&) = delete;
  ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;

  // False when the switch failed; the thread's identity is then unchanged.
  bool ok() const { return m_ok; }

 private:
  ThreadIdentity m_before;
  bool m_wasImpersonating = false;
  bool m_ok = false;
};

}  // namespace platform
