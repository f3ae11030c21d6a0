#include "twinsvc/implementation/JobOwner.h"

#include "platform/core/Errors.h"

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
  // Already acting as the owner (an outer scope): nothing to switch.
  if (platform::IsImpersonating() && platform::CurrentThreadFsUid() == owner->identity.fsuid) return;
  m_guard.emplace(owner->identity);
  m_ok = m_guard->ok();
  if (!m_ok) {
    m_guard.reset();
    platform::SetLastError(ERROR_ACCESS_DENIED);
  }
}

}  // namespace twinsvc
