/*
 * Finds the administrators' group named in the platform ini and uses it to decide who is an
 * administrator and to give open files root as owner, that group and mode 0640. The name is asked
 * for again on each use; nothing is kept between calls. ShareAsService wraps
 * ShareWithAdministrators for threads that may be impersonating a user, while
 * KeepForAdministrators takes the group from its caller.
 */
#include "common/AdminAccess.h"

#include "platform/core/String.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

CString AdministratorsGroupName() {
  return platform::ReadProfileString(u"scheduler", u"channel_group", kDefaultAdministratorsGroup,
                                     platform::PlatformIniPath());
}

std::optional<gid_t> AdministratorsGroup() { return GroupNamed(AdministratorsGroupName()); }

std::optional<gid_t> GroupNamed(const CString& name) {
  if (name.IsEmpty()) return std::nullopt;
  const std::string utf8 = platform::ToUtf8(name.str());
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // A name that does not exist is no error to getgrnam_r: it returns 0 and leaves found null, so
  // both have to be tested.
  if (::getgrnam_r(utf8.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

bool IsAdministrator(uid_t uid) {
  // Root passes without any lookup, so it still counts when the group does not exist.
  if (uid == 0) return true;
  const std::optional<gid_t> admins = AdministratorsGroup();
  if (!admins) return false;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->pw_gid == *admins) return true;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // When the array is too small the call returns -1 and sets count to the number needed: a user in
  // 70 groups fails with 64 slots and fits the second time.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts off the unused slots, whose zeros would otherwise pass for membership of group 0.
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), *admins) != groups.end();
}

namespace {

// user::rw- group::r-- other::--- plus user:<reader>:r-- and its mask.
bool SetReaderEntry(int fd, uid_t reader) {
  acl_t acl = ::acl_from_mode(0640);
  if (acl == nullptr) return false;
  bool done = false;
  acl_entry_t entry = nullptr;
  acl_permset_t permissions = nullptr;
  // A named user's entry is valid only with a mask, so the mask is worked out before the check.
  if (::acl_create_entry(&acl, &entry) == 0 && ::acl_set_tag_type(entry, ACL_USER) == 0 &&
      ::acl_set_qualifier(entry, &reader) == 0 && ::acl_get_permset(entry, &permissions) == 0 &&
      ::acl_clear_perms(permissions) == 0 && ::acl_add_perm(permissions, ACL_READ) == 0 &&
      ::acl_calc_mask(&acl) == 0 && ::acl_valid(acl) == 0)
    done = ::acl_set_fd(fd, acl) == 0;
  ::acl_free(acl);
  return done;
}

}  // namespace

bool ShareWithAdministrators(int fd, std::optional<uid_t> reader) {
  if (fd < 0) return false;
  bool done = ::fchmod(fd, 0640) == 0;
  const std::optional<gid_t> admins = AdministratorsGroup();
  // Without the group only root reads beside the named user.
  done = ::fchown(fd, 0, admins ? *admins : 0) == 0 && done;
  // A file without its own user entry carries no list beyond the mode; an
  // old entry of another user must not survive a rewrite.
  if (reader && *reader != 0) {
    done = SetReaderEntry(fd, *reader) && done;
  } else {
    acl_t plain = ::acl_from_mode(0640);
    if (plain != nullptr) {
      ::acl_set_fd(fd, plain);
      ::acl_free(plain);
    }
  }
  return done;
}

void KeepForAdministrators(int fd, std::optional<gid_t> group) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  const gid_t readers = group ? *group : 0;
  // The mask takes in the setuid, setgid and sticky bits, so a file with one of them set is not
  // skipped.
  if ((st.st_mode & 07777) == 0640 && st.st_uid == 0 && st.st_gid == readers) return;
  ::fchmod(fd, 0640);
  // Best effort, as before: a file root cannot take keeps its owner.
  if (::fchown(fd, 0, readers) != 0) return;
}

bool ShareAsService(int fd, std::optional<uid_t> reader) {
  std::optional<platform::UserAccount> back;
  if (platform::IsImpersonating()) {
    // Looked up before reverting, while the thread still has the user's identity; if that user is
    // not found, the file is left untouched.
    back = platform::LookUpUser(platform::CurrentThreadIdentity().fsuid);
    if (!back || !platform::RevertToSelf()) return false;
  }
  const bool done = ShareWithAdministrators(fd, reader);
  if (back) platform::ImpersonateUser(*back);
  return done;
}
