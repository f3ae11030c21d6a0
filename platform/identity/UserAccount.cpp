#include "platform/identity/UserAccount.h"

#include "platform/core/Errors.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::optional<UserAccount> FromEntry(const passwd* pw) {
  UserAccount a;
  a.uid = pw->pw_uid;
  a.gid = pw->pw_gid;
  a.name = pw->pw_name ? pw->pw_name : "";
  a.home = pw->pw_dir ? pw->pw_dir : "";
  a.shell = pw->pw_shell ? pw->pw_shell : "";
  return a;
}

template <typename Lookup>
std::optional<UserAccount> LookUp(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) {
      SetLastError(ERROR_NOT_FOUND);
      return std::nullopt;
    }
    return FromEntry(found);
  }
}

}  // namespace

std::optional<UserAccount> LookUpUser(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return std::nullopt;
  }
  return LookUp([&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); });
}

std::optional<UserAccount> LookUpUser(uid_t uid) {
  return LookUp([&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); });
}

std::vector<gid_t> LoginGroups(const UserAccount& account) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size()) || count > 65536) {
      // The database answered nonsense; the primary group alone is still right.
      return {account.gid};
    }
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

}  // namespace platform
