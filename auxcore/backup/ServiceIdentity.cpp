#include "auxcore/backup/ServiceIdentity.h"

#include "auxcore/backup/ReportFile.h"
#include "common/ConsoleUser.h"
#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

bool ThreadHasUserIdentity() { return platform::CurrentThreadIdentity().fsuid != 0; }

bool MayRetryAsService() {
  const platform::ThreadIdentity self = platform::CurrentThreadIdentity();
  if (self.fsuid == 0) return true;
  // The reentrant look-up: the restore's and the backup's workers ask at the same time.
  std::vector<char> buffer(16384);
  for (const char* name : {"sudo", "wheel"}) {
    group entry {};
    group* g = nullptr;
    int rc;
    while ((rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &g)) == ERANGE && buffer.size() < (1u << 24))
      buffer.resize(buffer.size() * 2);
    if (rc != 0 || !g) continue;
    if (self.fsgid == g->gr_gid || std::find(self.groups.begin(), self.groups.end(), g->gr_gid) != self.groups.end())
      return true;
  }
  return false;
}

bool CServiceIdentitySwitch::Leave() {
  if (m_user || !ThreadHasUserIdentity() || !platform::IsImpersonating()) return false;
  const platform::ThreadIdentity self = platform::CurrentThreadIdentity();
  platform::UserAccount account;
  if (auto known = platform::LookUpUser(self.fsuid)) account = *known;
  account.uid = self.fsuid;
  account.gid = self.fsgid;
  if (!platform::RevertToSelf()) return false;
  m_user = account;
  return true;
}

void CServiceIdentitySwitch::Return() {
  if (!m_user) return;
  const DWORD error = platform::GetLastError();
  // The user the thread left, not whoever is at the console by now; the
  // console user only when that user can no longer be taken on.
  if (!platform::ImpersonateUser(*m_user)) ImpersonateConsoleUser(nullptr);
  m_user.reset();
  platform::SetLastError(error);
}

platform::FileHandle CreateServiceReportFile(const CString& path) {
  CServiceIdentitySwitch identity;
  identity.Leave();
  platform::FileHandle file = platform::CreateFileW(path.GetString(), GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  const DWORD error = platform::GetLastError();
  identity.Return();
  // Shared once the thread is the job's user again, so that user may read it.
  ShareReportFile(file);
  platform::SetLastError(error);
  return file;
}
