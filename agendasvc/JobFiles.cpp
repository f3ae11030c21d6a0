/*
 * Moves a client's job file into place, and deletes or finds files by a name prefix. The move
 * checks the source through an open descriptor, copies from that same descriptor to a partial
 * file, then renames it. DeleteMatchingFiles and FindNewestMatch both start from OpenMatches,
 * which gives an open folder and its matching names. Entries are reached relative to open folder
 * descriptors, so a folder renamed meanwhile does not redirect the work.
 */
#include "agendasvc/JobFiles.h"

#include "common/AdminAccess.h"
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

// Bounds the recursion of RemoveEntryAt, where every level keeps a folder descriptor open.
constexpr int kMaxRemoveDepth = 64;

// A descriptor closed on every path out.
class CFd {
 public:
  explicit CFd(int fd = -1) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  void Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Gives up ownership: the caller must close the descriptor, and the destructor no longer does.
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Must be called right after the failing call, before another one overwrites errno.
DWORD Errno() { return platform::Win32FromErrno(errno); }

// Needs a path with a slash. "/a/7.bjf" gives "/a" and "7.bjf", "/7.bjf" gives "/" as folder, and
// "/a/" gives an empty name, which the move refuses.
void SplitLinuxPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = path.substr(slash + 1);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The prefix "<name>_<id>" ends where the job's names end: at the end of the
// name, or before the "_" or "." that the report names put after the id, so
// the reports of job 42 are no match for job 4.
bool IsMatch(std::u16string_view name, std::u16string_view prefix) {
  if (name.size() < prefix.size() || !platform::EqualsNoCase(name.substr(0, prefix.size()), prefix)) return false;
  return name.size() == prefix.size() || name[prefix.size()] == u'_' || name[prefix.size()] == u'.';
}

// The names of a folder's entries, "." and ".." left out.
bool ListFolder(int dirFd, std::vector<std::string>& names) {
  // closedir also closes the descriptor given to fdopendir, so a copy is used and the caller's
  // stays open. The copy shares its read position with the original, hence the rewind.
  const int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

// Removes a file, or a folder with its contents. A symbolic link is removed itself, not what it
// points to, and an entry already gone counts as success.
DWORD RemoveEntryAt(int dirFd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : Errno();
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : Errno();
  if (depth >= kMaxRemoveDepth) return ERROR_FILENAME_EXCED_RANGE;
  CFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) return Errno();
  // The names are collected first, so the folder is not changed while it is being read.
  std::vector<std::string> names;
  if (!ListFolder(child.Get(), names)) return Errno();
  DWORD first = 0;
  for (const std::string& entry : names) {
    const DWORD result = RemoveEntryAt(child.Get(), entry, depth + 1);
    // One failure does not stop the others; the first error is kept, and the folder then stays.
    if (result && !first) first = result;
  }
  if (first) return first;
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : Errno();
}

// The folder opened as a directory, with its entries that begin with the prefix.
bool OpenMatches(const CString& folder, const CString& prefix, CFd& dirFd, std::vector<std::string>& matches) {
  auto linux = platform::ToLinuxPath(folder.str());
  if (!linux) return false;
  CFd fd(::open(linux->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::vector<std::string> names;
  if (!ListFolder(fd.Get(), names)) return false;
  for (const std::string& name : names)
    if (IsMatch(platform::FromUtf8(name), prefix.str())) matches.push_back(name);
  // Ownership passes to the caller only on success; on failure the caller's descriptor is
  // untouched.
  dirFd.Reset(fd.Release());
  return true;
}

// "docs_4.120.log" gives 120; no dot, or no digit after it, gives 0. The cap inside the loop stops
// long digit runs before 64 bits overflow.
unsigned long long NumberAfterFirstDot(std::u16string_view name) {
  const size_t dot = name.find(u'.');
  if (dot == std::u16string_view::npos) return 0;
  unsigned long long value = 0;
  for (size_t i = dot + 1; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i) {
    if (value > 0xFFFFFFFFFFFFull) break;
    value = value * 10 + static_cast<unsigned>(name[i] - u'0');
  }
  return value;
}

}  // namespace

DWORD MoveJobFileChecked(const CString& sourcePath, const CString& targetPath, const std::string& tempFolder,
                         std::optional<uid_t> requester) {
  auto source = platform::ToLinuxPath(sourcePath.str());
  auto target = platform::ToLinuxPath(targetPath.str());
  if (!source || !target) return ERROR_PATH_NOT_FOUND;
  std::string sourceFolder, sourceName, targetFolder, targetName;
  SplitLinuxPath(*source, sourceFolder, sourceName);
  SplitLinuxPath(*target, targetFolder, targetName);
  if (sourceName.empty() || targetName.empty()) return ERROR_INVALID_NAME;

  CFd temp(::open(tempFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat tempStat {};
  struct stat folderStat {};
  if (!temp || ::fstat(temp.Get(), &tempStat) != 0) return ERROR_PATH_NOT_FOUND;
  if (::stat(sourceFolder.c_str(), &folderStat) != 0) return ERROR_PATH_NOT_FOUND;
  // Only the clients' own temporary folder, whatever name reaches it.
  if (!SameFile(tempStat, folderStat)) return ERROR_ACCESS_DENIED;
  // Without a known requester the owner check below could not be made.
  if (!requester) return ERROR_ACCESS_DENIED;

  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // on a named pipe. The checks that follow use this descriptor, so they concern the very file
  // that is copied.
  CFd in(::openat(temp.Get(), sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno == ELOOP ? ERROR_ACCESS_DENIED : Errno();
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Errno();
  // More than one link means the file also has another name, perhaps outside this folder.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return ERROR_ACCESS_DENIED;
  if (st.st_uid != *requester && st.st_uid != 0) return ERROR_ACCESS_DENIED;
  if (st.st_size > kMaxJobFileBytes) return ERROR_INVALID_DATA;

  CFd outFolder(::open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!outFolder) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Errno();
  // For target "7.bjf" and process 1234 this is "#7.bjf.1234", which the folder scan's "*.bjf"
  // does not match. It lies in the target folder so that the rename stays on one file system. A
  // leftover of that name is removed first, or O_EXCL would fail.
  const std::string partial = "#" + targetName + "." + std::to_string(::getpid());
  ::unlinkat(outFolder.Get(), partial.c_str(), 0);
  CFd out(::openat(outFolder.Get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Errno();
  auto discard = [&](DWORD error) {
    ::unlinkat(outFolder.Get(), partial.c_str(), 0);
    return error;
  };
  // A job file carries its passwords: only root and the administrators read it.
  if (!ShareWithAdministrators(out.Get())) return discard(Errno());
  char buffer[65536];
  long long total = 0;
  while (true) {
    const ssize_t got = ::read(in.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return discard(Errno());
    }
    if (got == 0) break;
    total += got;
    // Counted again because the file can grow after its size was checked.
    if (total > kMaxJobFileBytes) return discard(ERROR_INVALID_DATA);
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.Get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return discard(Errno());
      }
      done += put;
    }
  }
  // The data is flushed before the rename, so the final name does not come to stand for unwritten
  // contents. The rename replaces an existing target in one step.
  if (::fsync(out.Get()) != 0) return discard(Errno());
  if (::renameat(outFolder.Get(), partial.c_str(), outFolder.Get(), targetName.c_str()) != 0) return discard(Errno());
  ::fsync(outFolder.Get());

  // The source goes only while its name still means the file that was moved.
  struct stat now {};
  if (::fstatat(temp.Get(), sourceName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st))
    ::unlinkat(temp.Get(), sourceName.c_str(), 0);
  return 0;
}

DWORD DeleteMatchingFiles(const CString& folder, const CString& prefix) {
  CFd dir;
  std::vector<std::string> matches;
  // A missing folder has nothing to delete and counts as success.
  if (!OpenMatches(folder, prefix, dir, matches)) return errno == ENOENT ? DWORD{0} : DWORD{ERROR_PATH_NOT_FOUND};
  DWORD first = 0;
  for (const std::string& name : matches) {
    const DWORD result = RemoveEntryAt(dir.Get(), name, 0);
    if (result && !first) first = result;
  }
  return first;
}

CString FindNewestMatch(const CString& folder, const CString& prefix) {
  CFd dir;
  std::vector<std::string> matches;
  if (!OpenMatches(folder, prefix, dir, matches)) return CString();
  CString best;
  unsigned long long bestNumber = 0;
  bool found = false;
  for (const std::string& name : matches) {
    const std::u16string wide = platform::FromUtf8(name);
    const unsigned long long number = NumberAfterFirstDot(wide);
    // Numbers are compared as values, so "docs_4.12.log" beats "docs_4.9.log". On a tie the first
    // one listed stays; with no match the result is empty.
    if (!found || number > bestNumber) {
      best = CString(wide);
      bestNumber = number;
      found = true;
    }
  }
  return best;
}
