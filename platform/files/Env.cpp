/*
 * Carries out file operations through Linux system calls and turns their failures into errno
 * values as results. Callers reach an implementation through CurrentEnv, which answers the
 * installed replacement or else the one PosixEnv behind RealEnv. PosixEnv covers the calls by path
 * and by descriptor, while opening, renaming, removing and creating relative to an open folder
 * have their default bodies in Env itself. Two atomics are shared by the whole process: the
 * current Env and a flag that remembers whether getxattrat can be used.
 */
#include "platform/files/Env.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace platform {

namespace {

// Must be called right after the failed call, before another one changes errno. The EIO fallback
// keeps a failure from being answered as 0, which means success.
int Errno() { return errno ? errno : EIO; }

// The kernel reports in stx_mask which fields it filled in. Blocks and birth time are tested
// against it, since file systems may lack them; without a birth time, st->birthTime keeps its
// earlier value.
void FromStatx(const struct statx& sx, FileStat* st) {
  st->mode = sx.stx_mode;
  st->size = sx.stx_size;
  st->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->inode = sx.stx_ino;
  st->links = sx.stx_nlink;
  st->blocks = (sx.stx_mask & STATX_BLOCKS) != 0 ? sx.stx_blocks : 0;
  st->uid = sx.stx_uid;
  st->gid = sx.stx_gid;
  st->accessTime = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
  st->writeTime = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  st->changeTime = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
  st->hasBirthTime = (sx.stx_mask & STATX_BTIME) != 0;
  if (st->hasBirthTime)
    st->birthTime = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

// Serves both forms: a path with AT_FDCWD, or an open descriptor with an empty path and
// AT_EMPTY_PATH.
int DoStatx(int dirfd, const char* path, int flags, FileStat* st) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return Errno();
  FromStatx(sx, st);
  return 0;
}

// What a find record needs of an entry.
constexpr unsigned kFindFields =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME | STATX_INO | STATX_NLINK |
    STATX_BLOCKS;

// Adds no second slash: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string Join(const std::string& folder, const std::string& name) {
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

// getxattrat(2) (Linux 6.13): the attribute of a name in an open folder,
// one lookup rather than a walk of the whole path. Older kernels answer
// ENOSYS, and a seccomp filter that does not know it EPERM (never an answer
// of a read of a user attribute); either turns it off for the process.
#ifdef SYS_getxattrat
constexpr long kGetXattrAt = SYS_getxattrat;
#else
constexpr long kGetXattrAt = 464;  // the same number on every architecture
#endif
// Argument block read by the kernel, so the field order and widths are fixed: 8 + 4 + 4 = 16
// bytes, the size passed along with it. `value` carries the buffer's address as an integer.
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};
// Goes from true to false once and not back. Relaxed order is enough because no other data depends
// on it; a thread that still sees true just makes one more failing call.
std::atomic<bool> g_haveGetXattrAt{true};

// UTIME_OMIT in the nanoseconds tells the kernel to leave that time unchanged, which is how a null
// pointer is expressed to futimens and utimensat.
struct timespec OrOmit(const struct timespec* t) {
  if (t) return *t;
  struct timespec omit {};
  omit.tv_nsec = UTIME_OMIT;
  return omit;
}

class PosixEnv final : public Env {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    int r;
    // A signal can interrupt the call before it does anything, so EINTR means try again; Read,
    // Write and Truncate do the same. O_CLOEXEC keeps the descriptor from leaking into programs
    // started by exec.
    do r = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Errno();
    *fd = r;
    return 0;
  }
  // EINTR counts as closed: Linux has released the descriptor by then, and a retry could close one
  // that another thread has just been given.
  int Close(int fd) override { return ::close(fd) == 0 || errno == EINTR ? 0 : Errno(); }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    *done = 0;
    ssize_t r;
    do r = ::read(fd, buffer, count);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Errno();
    *done = static_cast<std::size_t>(r);
    return 0;
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    *done = 0;
    ssize_t r;
    do r = ::write(fd, buffer, count);
    while (r < 0 && errno == EINTR);
    if (r < 0) return Errno();
    *done = static_cast<std::size_t>(r);
    return 0;
  }
  int Seek(int fd, std::int64_t offset, int whence, std::int64_t* position) override {
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) return Errno();
    // `position` may be null when the caller does not need the new offset.
    if (position) *position = r;
    return 0;
  }
  int Truncate(int fd, std::int64_t size) override {
    int r;
    do r = ::ftruncate(fd, static_cast<off_t>(size));
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : Errno();
  }
  int Sync(int fd) override { return ::fsync(fd) == 0 ? 0 : Errno(); }
  int StatFd(int fd, FileStat* st) override { return DoStatx(fd, "", AT_EMPTY_PATH, st); }
  int FSetTimes(int fd, const struct timespec* a, const struct timespec* w) override {
    struct timespec times[2] = {OrOmit(a), OrOmit(w)};
    return ::futimens(fd, times) == 0 ? 0 : Errno();
  }
  int Stat(const std::string& path, FileStat* st) override { return DoStatx(AT_FDCWD, path.c_str(), 0, st); }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : Errno();
    // RENAME_NOREPLACE lets the kernel test for the target and rename in one step. EINVAL or
    // ENOSYS can mean that the flag is not supported and leads to the fallback; other errors are
    // final.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return Errno();
    // File systems without RENAME_NOREPLACE: check first, then rename.
    struct stat st;
    // lstat rather than stat, so that a symbolic link whose target is missing still counts as an
    // existing name.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : Errno();
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : Errno(); }
  int MakeDir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode) == 0 ? 0 : Errno(); }
  int RemoveDir(const std::string& path) override { return ::rmdir(path.c_str()) == 0 ? 0 : Errno(); }
  int ReadDir(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return Errno();
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared here and again after a name is stored, as the allocation may have changed it.
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      names->emplace_back(e->d_name);
      errno = 0;
    }
    // Saved before closedir can change it; 0 here means the end of the folder was reached. After
    // an error the names read so far remain in the list.
    int err = errno;
    ::closedir(dir);
    return err;
  }
  // Reads the entries with getdents64 and leaves the descriptor open, so later StatAt and
  // GetXattrAt calls can look names up from it. On failure nothing stays open, `entries` is empty
  // and *fd is not written.
  int OpenDir(const std::string& path, int* fd, std::vector<DirEntry>* entries) override {
    entries->clear();
    int dir;
    do dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return Errno();
    // Aligned because dirent64 records, which begin with 64-bit fields, are read in place from
    // this buffer.
    alignas(8) char buffer[32768];
    for (;;) {
      ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Taken before close, which may overwrite errno.
        int err = Errno();
        ::close(dir);
        entries->clear();
        return err;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
        // Records vary in length, so d_reclen leads to the next one. The step comes before the
        // test for "." and "..", whose continue would otherwise stay on the same record for ever.
        at += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        entries->push_back(DirEntry{name, e->d_type});
      }
    }
    *fd = dir;
    return 0;
  }
  int CloseDir(int fd) override { return ::close(fd) == 0 || errno == EINTR ? 0 : Errno(); }
  int StatAt(int dirFd, const std::string&, const std::string& name, bool follow, FileStat* st) override {
    struct statx sx {};
    // Asks for kFindFields, which leaves out owner and group, so uid and gid are not to be relied
    // on in the result. The folder path is not needed, as dirFd already identifies the folder.
    if (::statx(dirFd, name.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, kFindFields, &sx) != 0) return Errno();
    FromStatx(sx, st);
    return 0;
  }
  // Tries the lookup from the open folder first and falls back to GetXattr on the joined path when
  // the kernel call is unavailable. Both ways share the 256-byte limit: a longer value makes the
  // kernel answer ERANGE, which is passed on as E2BIG.
  int GetXattrAt(int dirFd, const std::string& folder, const std::string& name, const std::string& attr,
                 std::string* value) override {
    char buffer[256];
    if (g_haveGetXattrAt.load(std::memory_order_relaxed)) {
      XattrArgs args{reinterpret_cast<std::uintptr_t>(buffer), sizeof buffer, 0};
      long n = ::syscall(kGetXattrAt, dirFd, name.c_str(), 0, attr.c_str(), &args, sizeof args);
      if (n >= 0) {
        value->assign(buffer, static_cast<std::size_t>(n));
        return 0;
      }
      // ENOSYS and EPERM fall through to the path version; other errors, such as ENODATA for an
      // absent attribute, are the real answer.
      if (errno != ENOSYS && errno != EPERM) return errno == ERANGE ? E2BIG : Errno();
      g_haveGetXattrAt.store(false, std::memory_order_relaxed);
    }
    return GetXattr(Join(folder, name), attr, value);
  }
  int StatVfs(const std::string& path, VolumeSpace* space) override {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return Errno();
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0. With a unit of
    // 4096, 1000 blocks make 4,096,000 bytes. The counts are widened to 64 bits before
    // multiplying.
    std::uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    space->totalBytes = static_cast<std::uint64_t>(v.f_blocks) * unit;
    space->freeBytes = static_cast<std::uint64_t>(v.f_bfree) * unit;
    space->availableBytes = static_cast<std::uint64_t>(v.f_bavail) * unit;
    return 0;
  }
  int GetXattr(const std::string& path, const std::string& name, std::string* value) override {
    char buffer[256];
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    if (n < 0) return errno == ERANGE ? E2BIG : Errno();
    // Assigned with its length because attribute values are not NUL-terminated and may contain
    // zero bytes. On failure `value` is left as it was.
    value->assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }
  int GetXattrFd(int fd, const std::string&, const std::string& name, std::string* value) override {
    char buffer[256];
    ssize_t n = ::fgetxattr(fd, name.c_str(), buffer, sizeof buffer);
    if (n < 0) return errno == ERANGE ? E2BIG : Errno();
    value->assign(buffer, static_cast<std::size_t>(n));
    return 0;
  }
  int SetXattr(const std::string& path, const std::string& name, const std::string& value) override {
    // Flags of 0 create the attribute or replace an existing one.
    return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : Errno();
  }
  int Chmod(const std::string& path, mode_t mode) override { return ::chmod(path.c_str(), mode) == 0 ? 0 : Errno(); }
  int SetTimes(const std::string& path, const struct timespec* a, const struct timespec* w) override {
    struct timespec times[2] = {OrOmit(a), OrOmit(w)};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : Errno();
  }
};

// Null stands for RealEnv(), so nothing has to be installed at start-up.
std::atomic<Env*> g_current{nullptr};

}  // namespace

// PosixEnv does not override this or the three functions below, so these bodies serve the real
// implementation, as well as a direct subclass of Env that leaves them alone.
int Env::OpenAt(int dirFd, const std::string&, const std::string& name, int flags, mode_t mode, int* fd) {
  int r = ::openat(dirFd, name.c_str(), flags, mode);
  if (r < 0) return Errno();
  *fd = r;
  return 0;
}

int Env::RenameAt(int fromDirFd, const std::string&, const std::string& fromName, int toDirFd, const std::string&,
                  const std::string& toName, bool replace) {
  // Same scheme as PosixEnv::Rename, with both names resolved from their open folders. In the
  // fallback AT_SYMLINK_NOFOLLOW plays the part of lstat.
  if (replace) return ::renameat(fromDirFd, fromName.c_str(), toDirFd, toName.c_str()) == 0 ? 0 : Errno();
  if (::renameat2(fromDirFd, fromName.c_str(), toDirFd, toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return Errno();
  struct stat st;
  if (::fstatat(toDirFd, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(fromDirFd, fromName.c_str(), toDirFd, toName.c_str()) == 0 ? 0 : Errno();
}

int Env::UnlinkAt(int dirFd, const std::string&, const std::string& name, bool directory) {
  // Without AT_REMOVEDIR unlinkat refuses a folder, and with it anything else, so `directory` must
  // match what the name is.
  return ::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : Errno();
}

int Env::MakeDirAt(int dirFd, const std::string&, const std::string& name, mode_t mode) {
  return ::mkdirat(dirFd, name.c_str(), mode) == 0 ? 0 : Errno();
}

Env& RealEnv() {
  static PosixEnv* env = new PosixEnv;  // never destroyed: handles may close during exit
  return *env;
}

Env& CurrentEnv() {
  // The acquire pairs with the release in SetCurrentEnv: a thread that sees a new pointer also
  // sees the object as it was set up before the swap.
  Env* e = g_current.load(std::memory_order_acquire);
  return e ? *e : RealEnv();
}

Env* SetCurrentEnv(Env* env) {
  Env* previous = g_current.exchange(env, std::memory_order_acq_rel);
  // Answers RealEnv() instead of null, so ScopedEnv can hand the result straight back when it
  // ends. Nested scopes have to end in reverse order for the right Env to return.
  return previous ? previous : &RealEnv();
}

}  // namespace platform
