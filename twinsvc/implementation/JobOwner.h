// The rights a job's file work is done with. A job an ordinary user added
// reads its sources and writes its destination with that user's
// file-system identity: the thread that touches a file takes the user's
// ids and login groups for that call only (per thread, through the
// identity layer), so the kernel checks every open, folder, rename and
// delete as it would for the user, at every pass and every copy, whatever
// links, names or swapped folders the user has put in the way. An
// administrators' job has no owner here and works with the service's
// rights. The ids and groups are looked up when the owner is set, never
// per file.
#pragma once

#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"

#include <memory>
#include <optional>

namespace twinsvc {

struct Job_Owner {
  platform::UserAccount account;
  platform::ThreadIdentity identity;
};

// The owner with the account's login groups taken now.
std::shared_ptr<const Job_Owner> make_job_owner(const platform::UserAccount& account);

// For the scope the calling thread acts as `owner` (nothing changes for
// nullptr). When the switch fails the thread stays the service's and ok()
// is false with ERROR_ACCESS_DENIED as the last error: the caller then
// touches nothing.
class Owner_Scope {
 public:
  explicit Owner_Scope(const Job_Owner* owner);
  explicit Owner_Scope(const std::shared_ptr<const Job_Owner>& owner) : Owner_Scope(owner.get()) {}
  Owner_Scope(const Owner_Scope&) = delete;
  Owner_Scope& operator=(const Owner_Scope&) = delete;
  bool ok() const { return m_ok; }

 private:
  std::optional<platform::ImpersonationGuard> m_guard;
  bool m_ok = true;
};

}  // namespace twinsvc
