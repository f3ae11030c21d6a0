/*
 * Puts a rule table between file code and a target Env. An override takes m_lock, works out the
 * path the call concerns, asks Check for an injected errno and otherwise passes the call to
 * Target(). Calls on a descriptor find their path in m_paths, which Open and OpenAt fill and Close
 * trims. Read, Write, Truncate and StatVfs also apply the size rules, which shorten or cap a call.
 * Quota rules cache the folder's total: Write adjusts it, and other size changes drop it so that
 * Usage counts again. The lock is not recursive, so code holding it uses Target() and the private
 * helpers, not the public overrides.
 */
#include "platform/files/FaultEnv.h"

#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

PathPrefix::PathPrefix(std::u16string_view windowsPath) {
  // An empty prefix leaves `path` empty, which PathUnder treats as covering every path.
  if (windowsPath.empty()) return;
  auto linux = ToLinuxPath(windowsPath);
  // An unmappable prefix must cover nothing rather than everything.
  path = linux ? *linux : std::string("\n(unmapped)");
}

// Compares whole components after trimming trailing slashes: "/srv/x/" covers "/srv/x" and
// "/srv/x/a" but not "/srv/xy". The trim stops at one character, so "/" stays "/".
bool PathUnder(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  // The size test must come first, because the index is valid only when `path` is longer than
  // `prefix`. Root needs its own test: in "/a" the character after the prefix is 'a', not a slash.
  return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

int FaultEnv::AddRule(Rule rule) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Clear does not reset m_nextId, so an id from before a Clear cannot come to mean a newer rule.
  rule.id = m_nextId++;
  m_rules.push_back(std::move(rule));
  return m_rules.back().id;
}

// Only Check acts on these rules. With skip 2 and count 1, two matching calls pass, the third
// answers `error` and later ones pass again.
int FaultEnv::Fail(unsigned ops, const PathPrefix& prefix, int error, int skip, int count) {
  Rule r;
  r.kind = Kind::Fail;
  r.ops = ops;
  r.prefix = prefix.path;
  r.error = error;
  r.skip = skip;
  r.count = count;
  return AddRule(std::move(r));
}

// The budget counts bytes written, not file growth, so overwriting the same 10 bytes twice uses up
// 20.
int FaultEnv::DiskFullAfter(std::uint64_t bytes, const PathPrefix& prefix) {
  Rule r;
  r.kind = Kind::DiskFull;
  r.prefix = prefix.path;
  r.limit = bytes;
  return AddRule(std::move(r));
}

// What the folder already holds counts towards the limit, because Usage measures it the first time
// a call needs the total.
int FaultEnv::LimitFolder(const PathPrefix& folder, std::uint64_t bytes) {
  Rule r;
  r.kind = Kind::Quota;
  r.prefix = folder.path;
  r.limit = bytes;
  return AddRule(std::move(r));
}

int FaultEnv::ShortReads(const PathPrefix& prefix, std::size_t maxBytes) {
  Rule r;
  r.kind = Kind::ShortRead;
  r.prefix = prefix.path;
  // At least one byte must stay readable: a limit of 0 would make Read answer success with no
  // bytes, which callers take as the end of the file.
  r.limit = std::max<std::size_t>(maxBytes, 1);
  return AddRule(std::move(r));
}

int FaultEnv::EndReadsAt(const PathPrefix& prefix, std::uint64_t length) {
  Rule r;
  r.kind = Kind::EndRead;
  r.prefix = prefix.path;
  r.limit = length;
  return AddRule(std::move(r));
}

int FaultEnv::Hits(int id) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const Rule& r : m_rules)
    if (r.id == id) return r.hits;
  // An unknown id, or one whose rule Clear has removed, answers 0.
  return 0;
}

void FaultEnv::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  // m_paths stays, so descriptors that are still open keep their paths for rules added later.
  m_rules.clear();
}

// Tries the rules in the order they were added and stops at the first that fails the call. Rules
// after that one do not see the call, so their `skip` does not count down for it.
int FaultEnv::Check(unsigned op, const std::string& path, const std::string* other) {
  for (Rule& r : m_rules) {
    if (r.kind != Kind::Fail || !(r.ops & op) || r.count == 0) continue;
    // `other` is the second path of a rename; one match on either side is enough, and a rename
    // with both paths under the prefix still counts once.
    if (!PathUnder(path, r.prefix) && !(other && PathUnder(*other, r.prefix))) continue;
    if (r.skip > 0) {
      --r.skip;
      // A skipped call goes on to the next rule, which may still fail it.
      continue;
    }
    // A negative count is left alone and so never reaches the 0 that switches a rule off.
    if (r.count > 0) --r.count;
    ++r.hits;
    return r.error;
  }
  return 0;
}

// Answers an empty path when the link cannot be read; then only rules with an empty prefix match.
std::string FaultEnv::PathOf(int fd) {
  auto it = m_paths.find(fd);
  if (it != m_paths.end()) return it->second;
  // A descriptor opened before this Env was installed.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Marks the totals of the folders that hold `path` as unknown; the walk itself waits until Usage
// is next called.
void FaultEnv::ForgetUsage(const std::string& path) {
  for (Rule& r : m_rules)
    if (r.kind == Kind::Quota && PathUnder(path, r.prefix)) r.usedKnown = false;
}

// Adds up the sizes of the regular files under the prefix, walking the tree with a list of pending
// folders instead of recursion. Folders and files that cannot be read add nothing. The total is
// kept until ForgetUsage drops it.
std::uint64_t FaultEnv::Usage(Rule& rule) {
  if (rule.usedKnown) return rule.used;
  std::uint64_t total = 0;
  std::vector<std::string> pending{rule.prefix};
  std::vector<std::string> names;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // Going to Target() keeps the walk clear of injected faults and of m_lock, which the caller
    // already holds.
    if (Target()->ReadDir(dir, &names) != 0) continue;
    for (const std::string& name : names) {
      std::string child = dir + (dir.back() == '/' ? "" : "/") + name;
      FileStat st;
      if (Target()->Stat(child, &st) != 0) continue;
      if (S_ISDIR(st.mode)) pending.push_back(child);
      else if (S_ISREG(st.mode)) total += st.size;
    }
  }
  rule.used = total;
  rule.usedKnown = true;
  return total;
}

int FaultEnv::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Checked before the real open, so an injected failure creates or truncates no file and leaves
  // no descriptor to close.
  if (int e = Check(FaultOp::Open, path)) return e;
  int e = Target()->Open(path, flags, mode, fd);
  if (e) return e;
  // Assignment rather than insert, because the system reuses descriptor numbers and an older path
  // must be replaced.
  m_paths[*fd] = path;
  if (flags & O_TRUNC) ForgetUsage(path);
  return 0;
}

int FaultEnv::Close(int fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  // The path has to be looked up before the erase and the real close, since both sources PathOf
  // uses are gone afterwards. Holding the lock throughout keeps an Open on another thread from
  // getting the same number and losing its new entry to the erase.
  std::string path = PathOf(fd);
  m_paths.erase(fd);
  int injected = Check(FaultOp::Close, path);
  int e = Target()->Close(fd);  // the descriptor is gone either way, as close(2) leaves it
  return injected ? injected : e;
}

// Each matching size rule can only lower `count`, so with several rules the smallest limit wins.
int FaultEnv::Read(int fd, void* buffer, std::size_t count, std::size_t* done) {
  std::lock_guard<std::mutex> lock(m_lock);
  *done = 0;
  std::string path = PathOf(fd);
  if (int e = Check(FaultOp::Read, path)) return e;
  for (Rule& r : m_rules) {
    if (!PathUnder(path, r.prefix)) continue;
    if (r.kind == Kind::ShortRead && count > r.limit) {
      count = static_cast<std::size_t>(r.limit);
      ++r.hits;
    } else if (r.kind == Kind::EndRead) {
      std::int64_t pos = 0;
      // A descriptor without a position, such as a pipe, is left out of this rule.
      if (Target()->Seek(fd, 0, SEEK_CUR, &pos) != 0) continue;
      // With a limit of 100, a read of 50 at position 90 is cut to 10, and one at position 100 or
      // beyond gets 0.
      std::uint64_t left = static_cast<std::uint64_t>(pos) >= r.limit ? 0 : r.limit - static_cast<std::uint64_t>(pos);
      if (count > left) {
        count = static_cast<std::size_t>(left);
        ++r.hits;
      }
    }
  }
  // Success with `*done` at 0 is how the end of a file looks to the caller.
  if (count == 0) return 0;
  return Target()->Read(fd, buffer, count, done);
}

// Works in three steps: the rules shrink `count` to what fits, the target writes, and the budgets
// are charged with what was really written. With a limit of 100 and 90 bytes written, a write of
// 30 becomes 10, and the next one answers ENOSPC.
int FaultEnv::Write(int fd, const void* buffer, std::size_t count, std::size_t* done) {
  std::lock_guard<std::mutex> lock(m_lock);
  *done = 0;
  std::string path = PathOf(fd);
  if (int e = Check(FaultOp::Write, path)) return e;

  std::int64_t pos = -1;
  std::uint64_t size = 0;
  bool full = false;
  for (Rule& r : m_rules) {
    if (!PathUnder(path, r.prefix)) continue;
    if (r.kind == Kind::DiskFull) {
      std::uint64_t left = r.limit - std::min(r.limit, r.written);
      if (count > left) {
        count = static_cast<std::size_t>(left);
        ++r.hits;
        full = count == 0;
      }
    } else if (r.kind == Kind::Quota) {
      // Position and size are fetched once, when the first quota rule needs them, and must be read
      // before the write changes them.
      if (pos < 0) {
        FileStat st;
        if (Target()->Seek(fd, 0, SEEK_CUR, &pos) != 0 || Target()->StatFd(fd, &st) != 0) continue;
        size = st.size;
      }
      std::uint64_t used = Usage(r);
      // The folder may already hold more than the limit; min() then makes the room 0 instead of
      // letting the unsigned subtraction wrap.
      std::uint64_t room = r.limit - std::min(r.limit, used);
      std::uint64_t end = static_cast<std::uint64_t>(pos) + count;
      // Only bytes past the present end count, so overwriting inside a file passes even in a full
      // folder.
      std::uint64_t growth = end > size ? end - size : 0;
      if (growth > room) {
        // The write may reach as far as the file can grow. With size 100, room 50 and position
        // 120, a write of 100 would grow the file by 120; maxEnd is 150, so `count` becomes 30.
        std::uint64_t maxEnd = size + room;
        count = maxEnd > static_cast<std::uint64_t>(pos) ? static_cast<std::size_t>(maxEnd - pos) : 0;
        ++r.hits;
        full = count == 0;
      }
    }
  }
  // ENOSPC is for a write of which nothing fits; a partial one succeeds with a smaller `*done`, as
  // write(2) does.
  if (full) return ENOSPC;
  int e = Target()->Write(fd, buffer, count, done);
  for (Rule& r : m_rules) {
    if (!PathUnder(path, r.prefix)) continue;
    if (r.kind == Kind::DiskFull) r.written += *done;
    // The cached total is moved on by the real growth, which saves a new walk of the folder after
    // each write.
    if (r.kind == Kind::Quota && r.usedKnown && pos >= 0) {
      std::uint64_t end = static_cast<std::uint64_t>(pos) + *done;
      if (end > size) r.used += end - size;
    }
  }
  return e;
}

int FaultEnv::Seek(int fd, std::int64_t offset, int whence, std::int64_t* position) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Seek, PathOf(fd))) return e;
  return Target()->Seek(fd, offset, whence, position);
}

int FaultEnv::Truncate(int fd, std::int64_t newSize) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string path = PathOf(fd);
  if (int e = Check(FaultOp::Truncate, path)) return e;
  for (Rule& r : m_rules) {
    if (r.kind != Kind::Quota || !PathUnder(path, r.prefix)) continue;
    FileStat st;
    if (Target()->StatFd(fd, &st) != 0) continue;
    // A negative size counts as 0 for the quota check only; the target still gets the caller's
    // value.
    std::uint64_t wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(newSize, 0));
    std::uint64_t used = Usage(r);
    if (wanted > st.size && wanted - st.size > r.limit - std::min(r.limit, used)) {
      ++r.hits;
      // Refused before the real call, so the file keeps its size.
      return ENOSPC;
    }
  }
  int e = Target()->Truncate(fd, newSize);
  ForgetUsage(path);
  return e;
}

int FaultEnv::Sync(int fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Sync, PathOf(fd))) return e;
  return Target()->Sync(fd);
}

int FaultEnv::StatFd(int fd, FileStat* st) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Stat, PathOf(fd))) return e;
  return Target()->StatFd(fd, st);
}

int FaultEnv::FSetTimes(int fd, const struct timespec* a, const struct timespec* w) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::SetInfo, PathOf(fd))) return e;
  return Target()->FSetTimes(fd, a, w);
}

int FaultEnv::Stat(const std::string& path, FileStat* st) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Stat, path)) return e;
  return Target()->Stat(path, st);
}

namespace {
// Joins without doubling the slash after "/", and leaves the name as it is when the folder is
// empty.
std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}
}  // namespace

int FaultEnv::OpenAt(int dirFd, const std::string& folder, const std::string& name, int flags, mode_t mode, int* fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  const std::string path = InFolder(folder, name);
  if (int e = Check(FaultOp::Open, path)) return e;
  int e = Target()->OpenAt(dirFd, folder, name, flags, mode, fd);
  if (e) return e;
  m_paths[*fd] = path;
  if (flags & O_TRUNC) ForgetUsage(path);
  return 0;
}

int FaultEnv::RenameAt(int fromDirFd, const std::string& fromFolder, const std::string& fromName, int toDirFd,
                       const std::string& toFolder, const std::string& toName, bool replace) {
  std::lock_guard<std::mutex> lock(m_lock);
  const std::string from = InFolder(fromFolder, fromName), to = InFolder(toFolder, toName);
  if (int e = Check(FaultOp::Rename, from, &to)) return e;
  int e = Target()->RenameAt(fromDirFd, fromFolder, fromName, toDirFd, toFolder, toName, replace);
  // A move can take bytes out of one limited folder and into another, or replace a file, so both
  // ends are counted again.
  ForgetUsage(from);
  ForgetUsage(to);
  return e;
}

int FaultEnv::UnlinkAt(int dirFd, const std::string& folder, const std::string& name, bool directory) {
  std::lock_guard<std::mutex> lock(m_lock);
  const std::string path = InFolder(folder, name);
  if (int e = Check(directory ? FaultOp::RemoveDir : FaultOp::Unlink, path)) return e;
  int e = Target()->UnlinkAt(dirFd, folder, name, directory);
  ForgetUsage(path);
  return e;
}

int FaultEnv::MakeDirAt(int dirFd, const std::string& folder, const std::string& name, mode_t mode) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::MakeDir, InFolder(folder, name))) return e;
  return Target()->MakeDirAt(dirFd, folder, name, mode);
}

int FaultEnv::Rename(const std::string& from, const std::string& to, bool replace) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Rename, from, &to)) return e;
  int e = Target()->Rename(from, to, replace);
  ForgetUsage(from);
  ForgetUsage(to);
  return e;
}

int FaultEnv::Unlink(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Unlink, path)) return e;
  int e = Target()->Unlink(path);
  ForgetUsage(path);
  return e;
}

int FaultEnv::MakeDir(const std::string& path, mode_t mode) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::MakeDir, path)) return e;
  return Target()->MakeDir(path, mode);
}

int FaultEnv::RemoveDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::RemoveDir, path)) return e;
  // No ForgetUsage is needed, because Usage counts regular files and not folders.
  return Target()->RemoveDir(path);
}

int FaultEnv::ReadDir(const std::string& path, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::ReadDir, path)) return e;
  return Target()->ReadDir(path, names);
}

int FaultEnv::OpenDir(const std::string& path, int* fd, std::vector<DirEntry>* entries) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::ReadDir, path)) return e;
  // This descriptor is not entered in m_paths; PathOf finds its path through /proc.
  return Target()->OpenDir(path, fd, entries);
}

namespace {

// An empty folder and "a" give "/a" here, where InFolder gives "a".
std::string Beneath(const std::string& folder, const std::string& name) {
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

}  // namespace

int FaultEnv::StatAt(int dirFd, const std::string& folder, const std::string& name, bool follow, FileStat* st) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Stat, Beneath(folder, name))) return e;
  return Target()->StatAt(dirFd, folder, name, follow, st);
}

int FaultEnv::GetXattrAt(int dirFd, const std::string& folder, const std::string& name, const std::string& attr,
                         std::string* value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Xattr, Beneath(folder, name))) return e;
  return Target()->GetXattrAt(dirFd, folder, name, attr, value);
}

int FaultEnv::StatVfs(const std::string& path, VolumeSpace* space) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::StatVfs, path)) return e;
  // The real figures come first, and the rules then only lower the free space. A folder limited to
  // 64 KiB that holds 40 KiB reports a 64 KiB volume with at most 24 KiB free. These adjustments
  // do not count as hits.
  if (int e = Target()->StatVfs(path, space)) return e;
  for (Rule& r : m_rules) {
    if (!PathUnder(path, r.prefix)) continue;
    if (r.kind == Kind::Quota) {
      std::uint64_t left = r.limit - std::min(r.limit, Usage(r));
      space->totalBytes = r.limit;
      space->freeBytes = std::min(space->freeBytes, left);
      space->availableBytes = std::min(space->availableBytes, left);
    } else if (r.kind == Kind::DiskFull) {
      std::uint64_t left = r.limit - std::min(r.limit, r.written);
      space->freeBytes = std::min(space->freeBytes, left);
      space->availableBytes = std::min(space->availableBytes, left);
    }
  }
  return 0;
}

int FaultEnv::GetXattr(const std::string& path, const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Xattr, path)) return e;
  return Target()->GetXattr(path, name, value);
}

int FaultEnv::GetXattrFd(int fd, const std::string& path, const std::string& name, std::string* value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Xattr, path)) return e;
  return Target()->GetXattrFd(fd, path, name, value);
}

int FaultEnv::SetXattr(const std::string& path, const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::Xattr, path)) return e;
  return Target()->SetXattr(path, name, value);
}

int FaultEnv::Chmod(const std::string& path, mode_t mode) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::SetInfo, path)) return e;
  return Target()->Chmod(path, mode);
}

int FaultEnv::SetTimes(const std::string& path, const struct timespec* a, const struct timespec* w) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(FaultOp::SetInfo, path)) return e;
  return Target()->SetTimes(path, a, w);
}

int FaultEnv::Admit(unsigned op, const std::string& path, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (int e = Check(op, path)) return e;
  if (!(op & FaultOp::Write)) return 0;
  // All budgets are tested before any is charged, so a write that one rule refuses uses up nothing
  // in the others.
  for (Rule& r : m_rules) {
    if (r.kind != Kind::DiskFull || !PathUnder(path, r.prefix)) continue;
    if (bytes > r.limit - std::min(r.limit, r.written)) {
      ++r.hits;
      return ENOSPC;
    }
  }
  // Charged in advance, since the caller does the write itself and does not report back how much
  // was written.
  for (Rule& r : m_rules)
    if (r.kind == Kind::DiskFull && PathUnder(path, r.prefix)) r.written += bytes;
  return 0;
}

}  // namespace platform
