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
#include <string>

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
  ~Owner_Scope();
  Owner_Scope(const Owner_Scope&) = delete;
  Owner_Scope& operator=(const Owner_Scope&) = delete;
  bool ok() const { return m_ok; }

 private:
  std::optional<platform::ImpersonationGuard> m_guard;  // inside another identity
  bool m_revert = false;  // from the service's own identity: back to it
  bool m_ok = true;
};

// Who reads a job's log, history and status block beside root: the
// administrators' group and, for an ordinary user's job, that user (a
// POSIX access-list entry); nobody else. The service's own log has no
// owner.
struct Job_Readers {
  gid_t group = 0;
  std::optional<uid_t> owner;
};

// The open file (or the file at `linuxPath`, not through a link) made
// root's, of the readers' group, 0640, with the owner's entry; made with
// the service's rights whatever the thread acts as. False when a step
// failed (the mode goes first, so the file is never left wider).
bool share_job_file(int fd, const Job_Readers& readers);
bool share_job_path(const std::string& linuxPath, const Job_Readers& readers);

}  // namespace twinsvc
