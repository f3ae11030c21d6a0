// Leaving the console user's identity for the service's around an operation
// that needs the service's rights, and coming back to that same user after.
// The switch acts on the calling thread only; one object per operation, on
// the thread that made it. The destructor comes back when Return was not
// called, so no exit path keeps the service's identity.
#pragma once

#include "platform/core/String.h"
#include "platform/files/FileHandle.h"
#include "platform/identity/UserAccount.h"

#include <optional>

// The thread works as a user rather than as the service (its user name is
// not "SYSTEM").
bool ThreadHasUserIdentity();

// Whether a file operation refused to the thread's user may be tried again
// with the service's rights: only for an administrator (root, or a member of
// the "sudo" or "wheel" group), so that naming a path never gives a plain
// user the service's rights over it.
bool MayRetryAsService();

// A status or report file of the service's own, made with its identity
// whoever the calling thread acts for, then shared (ShareReportFile) as the
// thread's user, and written through the handle afterwards. The creation's
// error stays the last error.
platform::FileHandle CreateServiceReportFile(const CString& path);

class CServiceIdentitySwitch {
 public:
  CServiceIdentitySwitch() = default;
  ~CServiceIdentitySwitch() { Return(); }
  CServiceIdentitySwitch(const CServiceIdentitySwitch&) = delete;
  CServiceIdentitySwitch& operator=(const CServiceIdentitySwitch&) = delete;

  // Leaves the user's identity when the thread has one; true when it did.
  bool Leave();
  // Takes the identity that Leave left again.
  void Return();
  bool Left() const { return m_user.has_value(); }

 private:
  std::optional<platform::UserAccount> m_user;
};
