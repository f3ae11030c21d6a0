// The restore's fallback for a file-system call that fails with the job
// user's identity: one more try with the service's, only where the identity
// layer allows it (the user is an administrator), and the user's identity
// always comes back afterwards. Acts on the calling thread.
#pragma once

#include "auxcore/backup/ServiceIdentity.h"
#include "platform/core/Errors.h"

template <class Op>
bool WithServiceFallback(Op op) {
  if (op()) return true;
  if (!MayRetryAsService()) return false;
  CServiceIdentitySwitch identity;
  if (!identity.Leave()) return false;
  const bool ok = op();
  const DWORD error = platform::GetLastError();
  identity.Return();
  platform::SetLastError(error);
  return ok;
}
