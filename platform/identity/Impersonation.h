// Per-thread impersonation: the calling thread's file-system uid, gid and
// supplementary groups become a user's, so files it opens or creates are
// checked and owned as that user while the other threads keep the process's
// identity. Uses the raw system calls (the glibc wrappers of setgroups apply
// to every thread). A thread's own identity is always the process's (the
// service's): the kernel lets a new thread inherit its creator's file-system
// ids, so that inheritance is never taken for the thread's self, and worker
// threads call BeginServiceThread first. A guard reverts on every exit path.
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
// Its file-system user id alone, for a check made on every file.
uid_t CurrentThreadFsUid();

// The process's own identity: its effective uid and gid and the groups it
// had when this layer was loaded (before any thread impersonated).
ThreadIdentity ServiceIdentity();

// Makes the calling thread act as `account` (its login groups) for file
// access. FALSE with last error ERROR_PRIVILEGE_NOT_HELD when the process
// may not switch (not root), ERROR_ACCESS_DENIED when the kernel refused.
BOOL ImpersonateUser(const UserAccount& account);
// The same with the ids and groups given (looked up once by the caller), so
// that a switch made for every file costs no account lookup.
BOOL ImpersonateIdentity(const ThreadIdentity& identity);
// Back to ServiceIdentity(), whatever the thread acted as before and
// whichever thread created it; TRUE also when it was not impersonating.
BOOL RevertToSelf();
// True while the thread acts as anyone but the service: after an
// ImpersonateUser, or with file-system ids inherited from its creator.
bool IsImpersonating();
// The first call of every worker thread: drops whatever identity the
// creating thread lent it, so the thread starts as the service and takes a
// user's identity only by asking for it. TRUE when the thread is the service.
BOOL BeginServiceThread();

// Impersonates for the guard's lifetime and puts back, on destruction, the
// identity the thread had at construction (so guards nest).
class ImpersonationGuard {
 public:
  explicit ImpersonationGuard(const UserAccount& account);
  explicit ImpersonationGuard(const ThreadIdentity& identity);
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
