/*
 * Turns a Windows-style target path into a held folder descriptor plus a name, then makes items
 * there with the *at calls. Locate splits and checks the path, HoldBase opens its starting folder
 * and Descend goes down one component at a time, keeping in m_levels what the next target can
 * share. The Examine, create, commit and discard calls then work on the RestorePlace that Locate
 * filled, so Locate has to come first. Replacing goes through a random sibling name that Commit
 * renames over the final one. Failures leave as Win32 codes also set as the last error, and
 * successful changes of names are mostly reported to the path layer through its Note functions.
 */
#include "auxcore/restore/RestoreFolderChain.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace {

// The root is the one folder whose path already ends in a slash: "/" and "etc" give "/etc", not
// "//etc".
std::string JoinLinux(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

DWORD Failed(DWORD error) {
  platform::SetLastError(error);
  return error;
}

// Components the chain takes: a name, never a way up or across.
bool IsPlainName(std::u16string_view part) {
  // A '/' inside a component would make a single *at call walk several folders, and a zero
  // character would cut the name short at c_str(). An empty part comes from a doubled backslash in
  // the path.
  if (part.empty() || part == u"." || part == u"..") return false;
  for (const char16_t ch : part) {
    if (ch == u'/' || ch == 0) return false;
  }
  return true;
}

// One trailing backslash is tolerated: "a\b\" splits into "a", "b" and "", and the last is
// dropped. Inner empty parts stay, so "a\\b" gives "a", "", "b" and IsPlainName turns it down in
// Locate.
std::vector<std::u16string> SplitComponents(std::u16string_view s) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  // The bound includes s.size() so that the text after the last backslash, even when empty,
  // becomes a part.
  while (start <= s.size()) {
    const size_t end = std::min(s.find(u'\\', start), s.size());
    parts.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ProcFdUsable() {
  // Asked once per process; later calls reuse the first answer.
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

// Used for the base folder only. Without O_NOFOLLOW, links in the base path are followed, unlike
// the components that Descend opens. O_PATH needs no read permission on the folder and is enough
// as the starting point of the *at calls.
int OpenFolderBy(const char* path) {
  int fd;
  do fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// mkdir -p of a Linux path, each component exactly as written (a sibling
// that differs only in case is another folder).
bool MakeFoldersExact(const std::string& path) {
  // For "/a/b" the first pass yields an empty prefix, which is skipped, and the next two make "/a"
  // and "/a/b". EEXIST passes even if the name is not a folder; the caller's open with O_DIRECTORY
  // finds that out.
  std::string at;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    at = path.substr(0, end);
    if (!at.empty() && ::mkdir(at.c_str(), 0777) == 0) platform::NotePathAdded(at);
    else if (!at.empty() && errno != EEXIST) {
      platform::SetLastError(platform::Win32FromErrno(errno));
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

CHeldFolder::~CHeldFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

// The size 0 call asks only whether the attribute is there. Just ENODATA and ENOTSUP count as a
// no; any other error, such as a missing /proc, counts as a yes. The answer is kept for the
// object's life, so a default ACL set later goes unnoticed.
bool CHeldFolder::MayGiveAcl() {
  if (m_givesAcl < 0) {
    // An O_PATH descriptor answers no xattr calls of its own; its /proc name does.
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    const bool none = ::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0) < 0 &&
                      (errno == ENODATA || errno == ENOTSUP);
    m_givesAcl = none ? 0 : 1;
  }
  return m_givesAcl == 1;
}

// A missing name is no failure: the answer is 0 with *exists false, and *st then holds nothing
// usable.
DWORD CRestoreFolderChain::Find(const CHeldFolder& folder, const std::u16string& component, std::string* name,
                                bool* exists, struct stat* st) {
  *name = platform::FileNameToBytes(component);
  *exists = false;
  if (::fstatat(folder.Fd(), name->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
    *exists = true;
    return 0;
  }
  if (errno != ENOENT) return Failed(platform::Win32FromErrno(errno));
  return 0;
}

DWORD CRestoreFolderChain::HoldBase(const CString& base, bool makeFolders) {
  if (!m_levels.empty() && m_baseKey == base) return 0;
  // The levels and the key are dropped before the new base is tried, so that a failure leaves no
  // key that a later call could match.
  m_levels.clear();
  m_baseKey.Empty();
  // A chosen target folder is a name a person gave; a recorded folder is
  // the set's own name, exact.
  const bool recorded = m_targetFolder.IsEmpty();
  const auto linux = recorded ? platform::ToLinuxPathExact(base.str()) : platform::ToLinuxPath(base.str());
  if (!linux) return Failed(ERROR_PATH_NOT_FOUND);
  int fd = OpenFolderBy(linux->c_str());
  // Only a missing folder is made; other failures, such as a file standing in the way, go straight
  // to the error below.
  if (fd < 0 && errno == ENOENT && makeFolders) {
    if (!(recorded ? MakeFoldersExact(*linux) : platform::CreateDirectoryTree(base))) return platform::GetLastError();
    fd = OpenFolderBy(linux->c_str());
  }
  if (fd < 0) return Failed(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
  // From here the CHeldFolder owns the descriptor. Level 0 has an empty component, as its identity
  // is m_baseKey.
  m_levels.push_back(Level{std::u16string(), std::make_shared<CHeldFolder>(fd, *linux)});
  m_baseKey = base;
  return 0;
}

DWORD CRestoreFolderChain::Descend(const CHeldFolder& parent, const std::u16string& component, bool makeFolders,
                                   std::shared_ptr<CHeldFolder>* out) {
  std::string name;
  bool exists = false;
  struct stat st {};
  if (DWORD e = Find(parent, component, &name, &exists, &st)) return e;
  if (exists && S_ISLNK(st.st_mode)) return Refuse();
  if (exists && !S_ISDIR(st.st_mode)) return Failed(ERROR_PATH_NOT_FOUND);
  if (!exists) {
    if (!makeFolders) return Failed(ERROR_PATH_NOT_FOUND);
    // EEXIST means the name appeared after Find looked; the open below decides whether it is a
    // usable folder.
    if (::mkdirat(parent.Fd(), name.c_str(), 0777) == 0) platform::NoteNameAdded(parent.Path(), name);
    else if (errno != EEXIST) return Failed(platform::Win32FromErrno(errno));
  }
  int fd;
  // The open repeats the link and folder checks in the kernel, because the name may have changed
  // since Find.
  do fd = ::openat(parent.Fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Whatever took the name meanwhile: a link is refused, anything else is no folder.
    const bool link = ::fstatat(parent.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link || errno == ELOOP ? Refuse() : Failed(ERROR_PATH_NOT_FOUND);
  }
  // Checks the object actually opened, not the name, before it joins the chain.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Refuse();
  }
  *out = std::make_shared<CHeldFolder>(fd, JoinLinux(parent.Path(), name));
  return 0;
}

// The flag sets a refusal apart from an ERROR_ACCESS_DENIED of another origin, such as the one
// Commit gives for a folder in the way.
DWORD CRestoreFolderChain::Refuse() {
  m_refused = true;
  return Failed(ERROR_ACCESS_DENIED);
}

DWORD CRestoreFolderChain::Locate(const CString& target, bool makeFolders, RestorePlace* place, bool itemMayBeLink,
                                  bool findItem) {
  *place = RestorePlace{};
  m_refused = false;
  const std::u16string& t = target.str();
  CString base;
  std::vector<std::u16string> parts;
  if (!m_targetFolder.IsEmpty()) {
    base = m_targetFolder;
    // The closing backslash makes the prefix test end at a component: "D:\out" must not match
    // "D:\output\x". The comparison is exact in case, and a target equal to the folder itself is
    // refused too.
    if (base[base.GetLength() - 1] != u'\\') base += u'\\';
    const std::u16string& b = base.str();
    if (t.size() <= b.size() || t.compare(0, b.size(), b) != 0) return Refuse();
    // With the folder "D:\out", the target "D:\out\a\b.txt" leaves the parts "a" and "b.txt".
    parts = SplitComponents(std::u16string_view(t).substr(b.size()));
  } else {
    // Without a target folder the base is the whole path up to the last backslash, and the item is
    // the only part, so Descend is not needed.
    const size_t slash = t.rfind(u'\\');
    if (slash == std::u16string::npos) return Failed(ERROR_PATH_NOT_FOUND);
    base = CString(t.substr(0, slash + 1));
    parts = {t.substr(slash + 1)};
  }
  if (parts.empty()) return Refuse();
  // All parts are checked before the disk is touched, so a target refused here leaves no folders
  // behind.
  for (const auto& part : parts) {
    if (!IsPlainName(part)) return Refuse();
  }
  if (DWORD e = HoldBase(base, makeFolders)) return e;

  // The folders below the base that the previous entry shares stay held.
  const size_t folders = parts.size() - 1;
  // Part i belongs to level i + 1. With base, "a", "b" held and the target "a\c\f.txt", "a" is
  // kept, "b" is cut off by the resize and "c" is opened in its place. If Descend fails, the
  // levels up to the parent remain valid for the next target.
  for (size_t i = 0; i < folders; ++i) {
    if (m_levels.size() > i + 1 && m_levels[i + 1].component == parts[i]) continue;
    m_levels.resize(i + 1);
    std::shared_ptr<CHeldFolder> next;
    if (DWORD e = Descend(*m_levels[i].folder, parts[i], makeFolders, &next)) return e;
    m_levels.push_back(Level{parts[i], std::move(next)});
  }
  // Drops deeper levels left by the previous target when this one ends higher up.
  m_levels.resize(folders + 1);

  // The place shares ownership, so its folder stays open even after the chain moves on to another.
  place->folder = m_levels.back().folder;
  place->name = platform::FileNameToBytes(parts.back());
  return findItem ? Examine(place, itemMayBeLink) : 0;
}

DWORD CRestoreFolderChain::Examine(RestorePlace* place, bool itemMayBeLink) {
  // Reset here as well as in Locate, since a caller may come straight to Examine after a Locate
  // that skipped the lookup.
  m_refused = false;
  place->exists = false;
  if (::fstatat(place->folder->Fd(), place->name.c_str(), &place->st, AT_SYMLINK_NOFOLLOW) == 0) place->exists = true;
  else if (errno != ENOENT) return Failed(platform::Win32FromErrno(errno));
  if (place->exists && S_ISLNK(place->st.st_mode) && !itemMayBeLink) return Refuse();
  return 0;
}

DWORD CRestoreFolderChain::CreateInPlace(const RestorePlace& place, platform::FileHandle* file) {
  int fd;
  // O_EXCL makes the lookup and the creation one step: whatever holds the name, a link included,
  // gives EEXIST and stays untouched.
  do fd = ::openat(place.folder->Fd(), place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return Failed(ERROR_FILE_EXISTS);
    return Failed(errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
  }
  platform::NoteNameAdded(place.folder->Path(), place.name, place.folder->Fd());
  // The /proc name leads to the open file itself whatever happens to its name; the joined path
  // serves where /proc cannot be used.
  const std::string path =
      ProcFdUsable() ? "/proc/self/fd/" + std::to_string(fd) : JoinLinux(place.folder->Path(), place.name);
  *file = platform::FileHandle::Adopt(fd, path, false, true, false);
  file->MarkRegular();
  return 0;
}

// Removes by name, so it is meant only for a place where CreateInPlace succeeded.
void CRestoreFolderChain::DiscardInPlace(const RestorePlace& place) {
  if (::unlinkat(place.folder->Fd(), place.name.c_str(), 0) == 0)
    platform::NoteNameRemoved(place.folder->Path(), place.name);
}

DWORD CRestoreFolderChain::CreateTemporary(const RestorePlace& place, platform::FileHandle* file,
                                           std::string* temporaryName) {
  // Seeded once per thread, so threads share no generator state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Only a name clash earns another try; after 16 clashes the answer is ERROR_FILE_EXISTS.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".kl%016llx.tmp", static_cast<unsigned long long>(random()));
    int fd;
    do fd = ::openat(place.folder->Fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Failed(errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
    *temporaryName = name;
    // The /proc name still reaches the file after Commit has renamed it.
    const std::string path =
        ProcFdUsable() ? "/proc/self/fd/" + std::to_string(fd) : JoinLinux(place.folder->Path(), name);
    *file = platform::FileHandle::Adopt(fd, path, false, true, false);
    file->MarkRegular();
    return 0;
  }
  return Failed(ERROR_FILE_EXISTS);
}

// Both names lie in the same folder, so the rename replaces a file or a link in one step and never
// follows the link. On failure the temporary item remains, and the caller has to remove it.
DWORD CRestoreFolderChain::Commit(const RestorePlace& place, const std::string& temporaryName) {
  if (::renameat(place.folder->Fd(), temporaryName.c_str(), place.folder->Fd(), place.name.c_str()) != 0) {
    // A folder in the file's place is not replaced, as on Windows.
    const int e = errno;
    return Failed(e == EISDIR || e == ENOTEMPTY || e == EEXIST ? ERROR_ACCESS_DENIED : platform::Win32FromErrno(e));
  }
  platform::NoteNameAdded(place.folder->Path(), place.name);
  return 0;
}

// The link is finished under a temporary name, first owner, then times, and only then renamed into
// place, so an earlier failure leaves the old item standing.
DWORD CRestoreFolderChain::CommitLink(const RestorePlace& place, const std::string& text, const FILETIME& lastAccess,
                                      const FILETIME& lastWrite, const std::optional<std::pair<uid_t, gid_t>>& owner,
                                      bool* ownershipKept) {
  if (ownershipKept) *ownershipKept = false;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".kl%016llx.lnk", static_cast<unsigned long long>(random()));
    if (::symlinkat(text.c_str(), place.folder->Fd(), name) != 0) {
      if (errno == EEXIST) continue;
      return Failed(platform::Win32FromErrno(errno));
    }
    // The link's own times; what it names is never touched.
    struct timespec times[2] = {platform::FileTimeToTimespec(lastAccess), platform::FileTimeToTimespec(lastWrite)};
    // A zero FILETIME means no time to set: UTIME_OMIT leaves that one as it is. A failure to set
    // the times does not fail the call.
    if (platform::FileTimeToU64(lastAccess) == 0) times[0].tv_nsec = UTIME_OMIT;
    if (platform::FileTimeToU64(lastWrite) == 0) times[1].tv_nsec = UTIME_OMIT;
    // The link's own owner, never what it names. A user who may not give
    // it away keeps the link as their own, as they keep their files.
    if (owner && ::fchownat(place.folder->Fd(), name, owner->first, owner->second, AT_SYMLINK_NOFOLLOW) != 0) {
      // EPERM alone is tolerated. Any other error removes the temporary link; errno is saved first
      // because unlinkat may overwrite it.
      if (errno != EPERM) {
        const int e = errno;
        ::unlinkat(place.folder->Fd(), name, 0);
        return Failed(platform::Win32FromErrno(e));
      }
      if (ownershipKept) *ownershipKept = true;
    }
    ::utimensat(place.folder->Fd(), name, times, AT_SYMLINK_NOFOLLOW);
    if (DWORD e = Commit(place, name)) {
      ::unlinkat(place.folder->Fd(), name, 0);
      return e;
    }
    return 0;
  }
  return Failed(ERROR_FILE_EXISTS);
}

DWORD CRestoreFolderChain::CommitHardLink(const RestorePlace& place, const RestorePlace& existing) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".kl%016llx.lnk", static_cast<unsigned long long>(random()));
    // With flags 0, linkat does not follow `existing` if it is a symbolic link; the new name is
    // then for the link itself.
    if (::linkat(existing.folder->Fd(), existing.name.c_str(), place.folder->Fd(), name, 0) != 0) {
      if (errno == EEXIST) continue;
      return Failed(errno == ENOENT ? ERROR_FILE_NOT_FOUND : platform::Win32FromErrno(errno));
    }
    // The result is held back because the unlink below runs in every case: after an ordinary
    // rename it finds nothing, after a failed one it clears the temporary name.
    DWORD e = Commit(place, name);
    // A rename onto another name of the same file changes nothing and
    // leaves the new name: it goes.
    ::unlinkat(place.folder->Fd(), name, 0);
    return e;
  }
  return Failed(ERROR_FILE_EXISTS);
}

DWORD CRestoreFolderChain::CommitSpecial(const RestorePlace& place, const platform::SpecialFile& special,
                                         const FILETIME& lastAccess, const FILETIME& lastWrite) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".kl%016llx.nod", static_cast<unsigned long long>(random()));
    const dev_t device = special.kind == S_IFIFO ? 0 : makedev(special.major, special.minor);
    // Created with owner access at most, so others cannot open the node before its owner and mode
    // are set.
    if (::mknodat(place.folder->Fd(), name, special.kind | 0600, device) != 0) {
      if (errno == EEXIST) continue;
      return Failed(platform::Win32FromErrno(errno));
    }
    // The owner where this identity may give it away; the mode after it,
    // as a change of owner clears the set-id bits.
    if (::fchownat(place.folder->Fd(), name, special.uid, special.gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
      const int e = errno;
      ::unlinkat(place.folder->Fd(), name, 0);
      return Failed(platform::Win32FromErrno(e));
    }
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 010644
    // becomes 0644. Unlike the mode given to mknodat, this one is not cut by the umask.
    if (::fchmodat(place.folder->Fd(), name, special.mode & 07777, 0) != 0 && errno != EPERM) {
      const int e = errno;
      ::unlinkat(place.folder->Fd(), name, 0);
      return Failed(platform::Win32FromErrno(e));
    }
    struct timespec times[2] = {platform::FileTimeToTimespec(lastAccess), platform::FileTimeToTimespec(lastWrite)};
    if (platform::FileTimeToU64(lastAccess) == 0) times[0].tv_nsec = UTIME_OMIT;
    if (platform::FileTimeToU64(lastWrite) == 0) times[1].tv_nsec = UTIME_OMIT;
    ::utimensat(place.folder->Fd(), name, times, AT_SYMLINK_NOFOLLOW);
    if (DWORD e = Commit(place, name)) {
      ::unlinkat(place.folder->Fd(), name, 0);
      return e;
    }
    return 0;
  }
  return Failed(ERROR_FILE_EXISTS);
}

// The path layer is told only when the unlink succeeded, so its index keeps a name that is still
// on disk.
void CRestoreFolderChain::Discard(const RestorePlace& place, const std::string& temporaryName) {
  if (::unlinkat(place.folder->Fd(), temporaryName.c_str(), 0) == 0)
    platform::NoteNameRemoved(place.folder->Path(), temporaryName);
}

DWORD CRestoreFolderChain::OpenFolder(const RestorePlace& place, platform::FileHandle* folder, bool* created) {
  *created = false;
  if (!place.exists) {
    // EEXIST is accepted, as the folder may have appeared since the lookup or the lookup may have
    // been skipped; *created then stays false. It is set before the open, so a folder made here is
    // reported even if opening it fails.
    if (::mkdirat(place.folder->Fd(), place.name.c_str(), 0777) == 0) {
      *created = true;
      platform::NoteNameAdded(place.folder->Path(), place.name);
    } else if (errno != EEXIST) {
      return Failed(errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32FromErrno(errno));
    }
  }
  int fd;
  // Opened for reading, not with O_PATH, since an O_PATH descriptor would refuse calls such as
  // reading the folder or its attributes.
  do fd = ::openat(place.folder->Fd(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ELOOP ? Refuse() : Failed(platform::Win32FromErrno(errno));
  const std::string path =
      ProcFdUsable() ? "/proc/self/fd/" + std::to_string(fd) : JoinLinux(place.folder->Path(), place.name);
  *folder = platform::FileHandle::Adopt(fd, path, true, false, true);
  return 0;
}

std::string CRestoreFolderChain::NameOfHandle(const platform::FileHandle& handle) { return handle.LinuxPath(); }
