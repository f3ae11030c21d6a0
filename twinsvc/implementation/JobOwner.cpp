#include "twinsvc/implementation/JobOwner.h"

#include "common/AdminAccess.h"
#include "platform/core/Errors.h"

#include <fcntl.h>
#include <unistd.h>

namespace twinsvc {

std::shared_ptr<const Job_Owner> make_job_owner(const platform::UserAccount& account) {
  auto owner = std::make_shared<Job_Owner>();
  owner->account = account;
  owner->identity.fsuid = account.uid;
  owner->identity.fsgid = account.gid;
  // An account the database no longer knows keeps its primary group only.
  owner->identity.groups = account.name.empty() ? std::vector<gid_t>{account.gid} : platform::LoginGroups(account);
  return owner;
}

Owner_Scope::Owner_Scope(const Job_Owner* owner) {
  if (!owner) return;
  if (platform::IsImpersonating()) {
    // Already acting as the owner (an outer scope): nothing to switch.
    if (platform::CurrentThreadFsUid() == owner->identity.fsuid) return;
    m_guard.emplace(owner->identity);
    m_ok = m_guard->ok();
    if (!m_ok) m_guard.reset();
  } else {
    // The common case, a switch from the service and back: no identity to
    // read or keep.
    m_ok = m_revert = platform::ImpersonateIdentity(owner->identity) != FALSE;
  }
  if (!m_ok) platform::SetLastError(ERROR_ACCESS_DENIED);
}

Owner_Scope::~Owner_Scope() {
  if (m_revert) platform::RevertToSelf();
}

bool share_job_file(int fd, const Job_Readers& readers) {
  if (fd < 0) return false;
  // Made with the service's rights; a thread acting as a user gets that
  // identity back.
  std::optional<platform::ThreadIdentity> back;
  if (platform::IsImpersonating()) {
    back = platform::CurrentThreadIdentity();
    if (!platform::RevertToSelf()) return false;
  }
  bool done = ShareWithAdministrators(fd, readers.owner);
  // The service's administrators, not the platform's, read its files.
  done = ::fchown(fd, 0, readers.group) == 0 && done;
  if (back) platform::ImpersonateIdentity(*back);
  return done;
}

bool share_job_path(const std::string& linuxPath, const Job_Readers& readers) {
  const int fd = ::open(linuxPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = share_job_file(fd, readers);
  ::close(fd);
  return done;
}

}  // namespace twinsvc
