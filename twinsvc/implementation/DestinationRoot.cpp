/*
 * Keeps a job's destination folder open and carries out opens, removals and renames below it from
 * that descriptor, so that a link put in the way does not lead them elsewhere. Paths arrive as
 * text, are checked to lie under the destination and are then walked down to the folder concerned;
 * the last step acts on a name within that open folder. The work runs under the owner's identity
 * for as long as a method's scope object lives. Failures come back as errno values, which
 * destination_error turns into Windows codes, and successful changes of names are reported to the
 * platform layer.
 */
#include "twinsvc/implementation/DestinationRoot.h"

#include "platform/core/Errors.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace twinsvc {

namespace {

// Goes from true to false once, at the first ENOSYS. Relaxed order is enough, since a thread that
// reads the old value only makes one more failing call.
std::atomic<bool> g_haveOpenat2{true};

// Drops trailing slashes but leaves "/" whole, so that path comparisons and splits see a single
// form.
std::string Trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// "/a/b" gives "/a" and "b"; "/b" gives "/" and "b", as an empty folder would not name the root.
void SplitLast(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// One component from `dirFd`, never through a link.
int Step(int dirFd, const std::string& name, int* fd) {
  // A ".." would climb out of the folder held, so it is refused before the kernel sees it.
  if (name.empty() || name == "." || name == "..") return EXDEV;
  int r = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (r < 0) return errno;
  struct stat st {};
  // O_PATH | O_NOFOLLOW would hold a link itself: that is no way down.
  if (::fstat(r, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(r);
    return ELOOP;
  }
  *fd = r;
  return 0;
}

// Empty parts are skipped, so "a//b/" gives "a" and "b".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The folder `name` of `parentFd`, just made, given the owner, group and
// mode of `source` (read with the caller's rights); when that cannot be
// done it is kept 0700.
void TakeSourceMode(int parentFd, const std::string& name, const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The owner changes first: fchown can clear the set-id bits, and the wider mode should not apply
  // while the folder still has its maker as owner. The mask keeps the permission, set-id and
  // sticky bits and drops the file type.
  if (::fchown(fd, st.st_uid, st.st_gid) == 0) ::fchmod(fd, st.st_mode & 07777);
  ::close(fd);
}

// Removes depth first, since a directory must be empty before it can go. It stops at the first
// failure and answers its errno, which leaves the rest of the tree in place.
int RemoveTree(int parentFd, const std::string& parentPath, const std::string& name) {
  platform::Env& env = platform::CurrentEnv();
  struct stat st {};
  // A link is seen as itself here and is unlinked below, never entered.
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return env.UnlinkAt(parentFd, parentPath, name, false);
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns fd, and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  const std::string path = Join(parentPath, name);
  // The names are collected before anything is deleted, so the removals do not disturb the
  // listing.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  int result = 0;
  for (const std::string& n : names) {
    if ((result = RemoveTree(::dirfd(dir), path, n)) != 0) break;
    platform::NoteNameRemoved(path, n);
  }
  ::closedir(dir);
  if (result) return result;
  return env.UnlinkAt(parentFd, parentPath, name, true);
}

}  // namespace

// A link in the way or a path outside the destination is reported as denied access, and a
// non-folder in the path as a path not found.
unsigned long destination_error(int e) {
  if (e == ELOOP || e == EXDEV) return ERROR_ACCESS_DENIED;
  if (e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return platform::Win32FromErrno(e);
}

std::shared_ptr<const Destination_Root> Destination_Root::open(const std::string& linuxPath,
                                                               std::shared_ptr<const Job_Owner> owner,
                                                               CString windowsPath) {
  const std::string path = Trimmed(linuxPath);
  Owner_Scope as(owner);
  if (!as.ok()) return nullptr;
  // An owner's destination that has become a link is not followed.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (owner ? O_NOFOLLOW : 0));
  if (fd < 0) {
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail as ENOTDIR. The lstat tells a link
    // from an ordinary file, so that a link is reported as denied access rather than as a missing
    // path.
    if (owner && (errno == ENOTDIR || errno == ELOOP)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    }
    // errno is saved at once, as later calls may change it.
    const int e = errno;
    platform::SetLastError(destination_error(e));
    return nullptr;
  }
  // The owner must be able to write into the folder itself, as it is now;
  // the kernel checks it on the descriptor with the owner's identity.
  if (owner && ::syscall(SYS_faccessat2, fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
    ::close(fd);
    platform::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The descriptor now belongs to the object, whose destructor closes it.
  return std::shared_ptr<const Destination_Root>(
      new Destination_Root(fd, path, std::move(owner), std::move(windowsPath)));
}

Destination_Root::~Destination_Root() { ::close(m_fd); }

// Replaces the destination's Windows prefix by its Linux path. With "D:\Backup" held at "/srv/b",
// "D:\Backup\x\y.txt" becomes "/srv/b/x/y.txt". The names below the prefix are converted one by
// one; a path that is not below it goes through the general mapping.
std::optional<std::string> Destination_Root::map(const CString& windowsPath) const {
  std::u16string_view top = m_windows.str();
  while (!top.empty() && (top.back() == u'\\' || top.back() == u'/')) top.remove_suffix(1);
  const std::u16string_view path = windowsPath.str();
  // The prefix must end at a separator or at the end of the path, so "D:\Backup2" does not count
  // as below "D:\Backup".
  const bool below = !top.empty() && path.size() >= top.size() && platform::EqualsNoCase(path.substr(0, top.size()), top) &&
                     (path.size() == top.size() || path[top.size()] == u'\\' || path[top.size()] == u'/');
  if (!below) return platform::ToLinuxPath(path);
  std::string out = m_path;
  std::u16string_view rest = path.substr(top.size());
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == u'\\' || rest.front() == u'/')) rest.remove_prefix(1);
    const size_t cut = rest.find_first_of(u"\\/");
    const std::u16string_view name = rest.substr(0, cut);
    rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut);
    if (name.empty()) continue;
    // Nothing climbs out by name.
    if (name == u"." || name == u"..") return std::nullopt;
    if (out.empty() || out.back() != '/') out += '/';
    out += platform::FileNameToBytes(name);
  }
  return out;
}

// Asks the kernel anew at each call, so a change of rights since the folder was opened shows.
bool Destination_Root::writable() const {
  Owner_Scope as(m_owner);
  return as.ok() && ::syscall(SYS_faccessat2, m_fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

// Compares text only and touches no file. Under "/srv/b", "/srv/b/x" gives "x" and the folder
// itself gives an empty string, while "/srv/bc" is outside. `relative` is written only when the
// answer is true.
bool Destination_Root::contains(const std::string& linuxPath, std::string* relative) const {
  const std::string p = Trimmed(linuxPath);
  std::string rel;
  if (p == m_path) {
    rel.clear();
  } else if (m_path == "/") {
    if (p.empty() || p[0] != '/') return false;
    rel = p.substr(1);
  } else if (p.size() > m_path.size() && p.compare(0, m_path.size(), m_path) == 0 && p[m_path.size()] == '/') {
    rel = p.substr(m_path.size() + 1);
  } else {
    return false;
  }
  if (relative) *relative = std::move(rel);
  return true;
}

// On success `*fd` is an O_PATH descriptor which the caller closes. The kernel is first asked to
// resolve the whole path in one call; the walk by components serves kernels without that call and
// folders still to be made.
int Destination_Root::open_folder(const std::string& linuxFolder, bool create, int* fd,
                                  const std::string* sourceFolder) const {
  Owner_Scope as(m_owner);
  if (!as.ok()) return EACCES;
  std::string rel;
  if (!contains(linuxFolder, &rel)) return EXDEV;
  if (rel.empty()) {
    // A duplicate, so that the caller can close it without closing the destination itself.
    int r = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }
  if (g_haveOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // The kernel refuses a path that leaves m_fd or meets a link anywhere on the way, not just in
    // its last part.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long r = ::syscall(SYS_openat2, m_fd, rel.c_str(), &how, sizeof how);
    if (r >= 0) {
      *fd = static_cast<int>(r);
      return 0;
    }
    int e = errno;
    if (e == ENOSYS) g_haveOpenat2 = false;
    else if (e != ENOENT || !create) return e;
  }
  // Component by component, making what is missing.
  int current = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return errno;
  std::string walked = m_path;
  const std::vector<std::string> names = Components(rel);
  const std::vector<std::string> sources = sourceFolder ? Components(*sourceFolder) : std::vector<std::string>();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    int next = -1;
    int e = Step(current, name, &next);
    if (e == ENOENT && create) {
      // Source and destination are lined up from their ends. For names a, b, c and the source
      // "/home/u/b/c", c and b meet their namesakes, while a meets u and so takes no source's
      // mode.
      const size_t up = names.size() - 1 - i;
      const bool sourced = up < sources.size() && sources[sources.size() - 1 - up] == name;
      // Only the maker may look into it until it has its source's mode.
      e = platform::CurrentEnv().MakeDirAt(current, walked, name, m_owner || sourced ? 0700 : 0777);
      if (e == 0) {
        platform::NoteNameAdded(walked, name);
        if (sourced) {
          std::string source;
          // Rebuilds the source path down to the matching level; for b in that example it is
          // "/home/u/b".
          for (size_t k = 0; k + up < sources.size(); ++k) source += "/" + sources[k];
          TakeSourceMode(current, name, source);
        }
      }
      // EEXIST means that someone else made it in the meantime. Either way it is opened through
      // Step, which refuses anything but a real folder.
      if (e == 0 || e == EEXIST) e = Step(current, name, &next);
    }
    ::close(current);
    if (e) return e;
    // The parent has been closed by now, so the walk holds one descriptor between steps however
    // deep it goes.
    current = next;
    walked = Join(walked, name);
  }
  *fd = current;
  return 0;
}

// Gives the copy its source's owner, group and mode. Other kinds than regular files are left as
// they are with 0, and so is a copy that already matches.
int Destination_Root::match_source(const std::string& linuxCopy, const std::string& linuxSource) const {
  Owner_Scope as(m_owner);
  if (!as.ok()) return EACCES;
  struct stat source {}, copy {};
  if (::lstat(linuxSource.c_str(), &source) != 0) return errno;
  if (::lstat(linuxCopy.c_str(), &copy) != 0) return errno;
  if (!S_ISREG(source.st_mode) || !S_ISREG(copy.st_mode)) return 0;
  const auto same = [&](const struct stat& c) {
    return c.st_uid == source.st_uid && c.st_gid == source.st_gid && (c.st_mode & 07777) == (source.st_mode & 07777);
  };
  if (same(copy)) return 0;
  std::string folder, name;
  SplitLast(Trimmed(linuxCopy), folder, name);
  int dirFd = -1;
  if (int e = open_folder(folder, false, &dirFd)) return e;
  // O_NONBLOCK keeps the open from hanging if the name has become a pipe.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int openError = errno;
  ::close(dirFd);
  if (fd < 0) return openError;
  int e = 0;
  // The copy is looked at again through the descriptor, since the name may have come to mean
  // another file after the lstat above.
  if (::fstat(fd, &copy) != 0 || !S_ISREG(copy.st_mode)) {
    e = EINVAL;
  } else if (!same(copy)) {
    if (::fchown(fd, source.st_uid, source.st_gid) == 0) {
      if (::fchmod(fd, source.st_mode & 07777) != 0) e = errno;
    } else if (::fchmod(fd, copy.st_mode & source.st_mode & 07777) != 0) {
      e = errno;
    }
  }
  ::close(fd);
  return e;
}

// Removes a file, a link or a whole folder tree. The parent is opened without being created, so a
// missing one answers ENOENT.
int Destination_Root::remove(const std::string& linuxPath) const {
  Owner_Scope as(m_owner);
  if (!as.ok()) return EACCES;
  std::string folder, name;
  SplitLast(Trimmed(linuxPath), folder, name);
  int fd = -1;
  if (int e = open_folder(folder, false, &fd)) return e;
  int e = RemoveTree(fd, folder, name);
  ::close(fd);
  if (e == 0) platform::NoteNameRemoved(folder, name);
  return e;
}

// Opens both parent folders before anything moves, so a failure to reach either leaves the names
// as they were. `createTarget` makes missing folders on the target side only, and those may remain
// if the rename then fails.
int Destination_Root::rename(const std::string& from, const std::string& to, bool replace, bool createTarget) const {
  Owner_Scope as(m_owner);
  if (!as.ok()) return EACCES;
  std::string fromFolder, fromName, toFolder, toName;
  SplitLast(Trimmed(from), fromFolder, fromName);
  SplitLast(Trimmed(to), toFolder, toName);
  int a = -1, b = -1;
  if (int e = open_folder(fromFolder, false, &a)) return e;
  if (int e = open_folder(toFolder, createTarget, &b)) {
    ::close(a);
    return e;
  }
  int e = platform::CurrentEnv().RenameAt(a, fromFolder, fromName, b, toFolder, toName, replace);
  ::close(a);
  ::close(b);
  if (e == 0) {
    platform::NoteNameRemoved(fromFolder, fromName);
    platform::NoteNameAdded(toFolder, toName);
  }
  return e;
}

}  // namespace twinsvc
