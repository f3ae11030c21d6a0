// A local account as the identity layer needs it: ids, name, home, shell and
// the supplementary groups it gets at login, looked up in the account
// database (NSS). Plain values; lookups are thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;              // primary group
  std::string name;
  std::string home;
  std::string shell;
};

// The account of a name or uid; nullopt with last error ERROR_NOT_FOUND when
// the database has none.
std::optional<UserAccount> LookUpUser(const std::string& name);
std::optional<UserAccount> LookUpUser(uid_t uid);

// The groups the account gets at login (its primary group first, then the
// groups that list it), as initgroups would set them.
std::vector<gid_t> LoginGroups(const UserAccount& account);

}  // namespace platform
