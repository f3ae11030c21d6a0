/*
 * Decides which users administer the jobs, remembers which user owns each job, and tests file
 * access on a user's behalf. The group name comes from the settings file or falls back to a
 * built-in default, and both the membership test and the group id lookup start from it. Ownership
 * is one small file per job, replaced through a temporary file and checked strictly when read
 * back. The path tests map a Windows path to a Linux one, refuse what cannot be mapped, and ask
 * the kernel while impersonating the user.
 */
#include "twinsvc/CallerRights.h"

#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "twinsvc/JobDefinition.h"
#include "twinsvc/Logger.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace twinsvc {

namespace {

constexpr char kDefaultGroup[] = "sudo";

// A file the service acts on must be one only root may have written.
bool TrustedFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // A service not running as root cannot expect root-owned files, so there it is enough that the
  // file exists.
  if (::geteuid() != 0) return true;
  // For a root-owned file, mode 0644 passes and 0664 fails on the group write bit.
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// faccessat with AT_EACCESS through the system call itself: the kernel then
// checks with the thread's file-system ids and groups, which is what
// impersonation sets (glibc's emulation would use the effective uid).
bool AccessAs(const platform::UserAccount& user, const std::string& path, int mode) {
  platform::ImpersonationGuard as(user);
  // Going on without impersonation would test the service's own rights instead of the user's, so
  // the answer is no.
  if (!as.ok()) return false;
  return ::syscall(SYS_faccessat2, AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace

std::string TwinsvcSettingsPath() { return platform::ConfigFolder() + "/twinsvc.ini"; }

std::string AdministratorsGroup() {
  const std::string path = TwinsvcSettingsPath();
  if (::access(path.c_str(), F_OK) != 0) return kDefaultGroup;
  if (!TrustedFile(path)) {
    TWINSVC_LOG(service_logger(), LM_WARNING, u"Ignore the settings file '%s': others than root may change it.\n",
                CString(platform::FromUtf8(path)).GetString());
    return kDefaultGroup;
  }
  CString name = platform::ReadProfileString(u"security", u"admin_group", u"", path);
  name.Trim();
  // A missing key and one holding only blanks both count as unset.
  return name.IsEmpty() ? std::string(kDefaultGroup) : platform::ToUtf8(name.str());
}

bool IsJobAdministrator(uid_t uid) {
  // Decided before any lookup, so root stays an administrator even when the group does not exist.
  if (uid == 0) return true;
  const std::string group = AdministratorsGroup();
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  const gid_t gid = found->gr_gid;
  std::optional<platform::UserAccount> account = platform::LookUpUser(uid);
  if (!account) return false;
  // The primary group is compared by itself first; a match spares fetching the whole group list.
  if (account->gid == gid) return true;
  const std::vector<gid_t> groups = platform::LoginGroups(*account);
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

gid_t AdministratorsGroupId() {
  const std::string group = AdministratorsGroup();
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  // A caller cannot tell a failed lookup from a group whose id really is 0.
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return 0;
  return found->gr_gid;
}

std::string OwnerRecordPath(INT id) {
  auto folder = platform::ToLinuxPath(JobFolder().str());
  // The longest name, "/-2147483648.owner", has 18 characters and fits.
  char name[32];
  std::snprintf(name, sizeof name, "/%d.owner", id);
  return (folder ? *folder : std::string()) + name;
}

std::optional<uid_t> ReadJobOwner(INT id) {
  const std::string path = OwnerRecordPath(id);
  // O_NOFOLLOW refuses a symbolic link in the record's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char text[32] = {};
  // The checks use the open descriptor, so they apply to the very file that is then read, even if
  // the path is replaced meanwhile.
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (::geteuid() != 0 || (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0));
  const ssize_t n = trusted ? ::read(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (!trusted) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Ignore the owner record of job(id=%d): others than root may change it.\n",
                id);
    return std::nullopt;
  }
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // "1000\n" gives 1000, while "1000x" and text without digits are refused. 4294967295 is refused
  // too, because as a uid_t it is -1, which system calls take as "no id".
  if (errno || end == text || (*end && *end != '\n') || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

bool WriteJobOwner(INT id, uid_t owner) {
  if (EnsureJobFolder() != 0) return false;
  const std::string path = OwnerRecordPath(id);
  // The new record is completed and synced under another name, then renamed over the old one, so a
  // reader finds the old record or the new one, not a partial one.
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    platform::SetLastError(platform::Win32FromErrno(errno));
    return false;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(owner));
  const bool ok = ::write(fd, text, length) == length && ::fsync(fd) == 0;
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    platform::SetLastError(platform::Win32FromErrno(ok ? errno : error));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RemoveJobOwner(INT id) { ::unlink(OwnerRecordPath(id).c_str()); }

bool UserMayRead(const platform::UserAccount& user, const CString& windowsPath) {
  auto linux = platform::ToLinuxPath(windowsPath.str());
  if (!linux) return false;
  struct stat st {};
  // Listing a folder needs read permission and reaching its files needs execute permission, so a
  // folder is tested for both.
  const int mode = ::stat(linux->c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
  return AccessAs(user, *linux, mode);
}

bool UserMayWrite(const platform::UserAccount& user, const CString& windowsPath) {
  auto linux = platform::ToLinuxPath(windowsPath.str());
  if (!linux) return false;
  std::string path = *linux;
  // The destination is made when the job runs: its nearest existing folder
  // decides.
  for (;;) {
    struct stat st {};
    // With only /a existing, /a/b/c climbs to /a/b and then /a, and /a decides. If the first
    // existing path is not a folder, nothing can be created below it and the answer is no.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && AccessAs(user, path, W_OK | X_OK);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return false;
    // The parent of "/x" is the root itself; cutting at the slash would leave an empty path.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace twinsvc
