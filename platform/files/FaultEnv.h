// An Env for tests that fails chosen calls: a full disk (after a number of
// bytes, or a byte budget for a folder), short reads, an errno on chosen
// operations (EIO on read or write, a failing rename or open, ...), each
// limited to a path prefix. Install it with ScopedEnv; rules may be added
// and cleared while it is installed. Thread-safe (one lock).
//
//   platform::FaultEnv faults;
//   platform::ScopedEnv scope(faults);
//   faults.LimitFolder(u"D:\\Backup", 64 * 1024);      // the destination holds 64 KiB
//   faults.Fail(platform::FaultOp::Rename, "/srv/x", EIO);
#pragma once

#include "platform/files/Env.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace FaultOp {
enum : unsigned {
  Open = 1u << 0,
  Read = 1u << 1,
  Write = 1u << 2,
  Seek = 1u << 3,
  Truncate = 1u << 4,
  Sync = 1u << 5,
  Stat = 1u << 6,      // Stat, StatFd and StatAt
  Rename = 1u << 7,    // matches when either path is under the prefix
  Unlink = 1u << 8,
  MakeDir = 1u << 9,
  RemoveDir = 1u << 10,
  ReadDir = 1u << 11,  // ReadDir and OpenDir
  StatVfs = 1u << 12,
  Xattr = 1u << 13,    // GetXattr, GetXattrAt, GetXattrFd and SetXattr
  SetInfo = 1u << 14,  // Chmod, SetTimes, FSetTimes
  Close = 1u << 15,
  All = 0xFFFFu,
};
}

// A Linux path, or a Windows-form path translated through ToLinuxPath when
// the prefix is made. A prefix covers itself and everything beneath it;
// the empty prefix covers every path.
struct PathPrefix {
  PathPrefix() = default;
  PathPrefix(std::string linuxPath) : path(std::move(linuxPath)) {}
  PathPrefix(const char* linuxPath) : path(linuxPath ? linuxPath : "") {}
  PathPrefix(std::u16string_view windowsPath);
  PathPrefix(const char16_t* windowsPath) : PathPrefix(std::u16string_view(windowsPath ? windowsPath : u"")) {}
  std::string path;
};

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env* target = nullptr) : EnvWrapper(target) {}

  // Calls of the operations in `ops` on paths under `prefix` answer `error`
  // after `skip` matching calls have passed, `count` times (-1: for ever).
  // Answers a rule id for Hits().
  int Fail(unsigned ops, const PathPrefix& prefix, int error, int skip = 0, int count = -1);
  // Writes under `prefix` succeed for `bytes` bytes in total, then the
  // disk is full (a write that crosses the limit writes what fits).
  int DiskFullAfter(std::uint64_t bytes, const PathPrefix& prefix = {});
  // The files under `folder` may hold at most `bytes` bytes together (by
  // size); growing beyond answers ENOSPC, and StatVfs under the folder
  // reports the budget as the volume's size and what is left as free.
  int LimitFolder(const PathPrefix& folder, std::uint64_t bytes);
  // Each read under `prefix` returns at most `maxBytes` bytes.
  int ShortReads(const PathPrefix& prefix, std::size_t maxBytes);
  // Files under `prefix` read as if they ended at `length` bytes.
  int EndReadsAt(const PathPrefix& prefix, std::uint64_t length);

  // How many calls rule `id` has failed or shortened.
  int Hits(int id) const;
  void Clear();

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override;
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override;
  int Seek(int fd, std::int64_t offset, int whence, std::int64_t* position) override;
  int Truncate(int fd, std::int64_t size) override;
  int Sync(int fd) override;
  int StatFd(int fd, FileStat* st) override;
  int FSetTimes(int fd, const struct timespec* a, const struct timespec* w) override;
  int Stat(const std::string& path, FileStat* st) override;
  int Rename(const std::string& from, const std::string& to, bool replace) override;
  int Unlink(const std::string& path) override;
  int MakeDir(const std::string& path, mode_t mode) override;
  int RemoveDir(const std::string& path) override;
  int ReadDir(const std::string& path, std::vector<std::string>* names) override;
  int OpenDir(const std::string& path, int* fd, std::vector<DirEntry>* entries) override;
  int StatAt(int dirFd, const std::string& folder, const std::string& name, bool follow, FileStat* st) override;
  int GetXattrAt(int dirFd, const std::string& folder, const std::string& name, const std::string& attr,
                 std::string* value) override;
  int StatVfs(const std::string& path, VolumeSpace* space) override;
  int GetXattr(const std::string& path, const std::string& name, std::string* value) override;
  int GetXattrFd(int fd, const std::string& path, const std::string& name, std::string* value) override;
  int SetXattr(const std::string& path, const std::string& name, const std::string& value) override;
  int Chmod(const std::string& path, mode_t mode) override;
  int SetTimes(const std::string& path, const struct timespec* a, const struct timespec* w) override;
  // The *At calls match the rules by `folder`/`name`.
  int OpenAt(int dirFd, const std::string& folder, const std::string& name, int flags, mode_t mode, int* fd) override;
  int RenameAt(int fromDirFd, const std::string& fromFolder, const std::string& fromName, int toDirFd,
               const std::string& toFolder, const std::string& toName, bool replace) override;
  int UnlinkAt(int dirFd, const std::string& folder, const std::string& name, bool directory) override;
  int MakeDirAt(int dirFd, const std::string& folder, const std::string& name, mode_t mode) override;

  // For code whose I/O a library does itself (SQLite through its VFS):
  // whether an operation `op` (a FaultOp bit) on `path` may go ahead,
  // without doing it; 0 or the injected errno. The Fail rules apply, and
  // for a write of `bytes` the DiskFullAfter budgets (a write that does not
  // fit whole answers ENOSPC). LimitFolder, ShortReads and EndReadsAt need
  // the descriptor and do not apply here.
  int Admit(unsigned op, const std::string& path, std::uint64_t bytes);

 private:
  enum class Kind { Fail, DiskFull, Quota, ShortRead, EndRead };
  struct Rule {
    int id = 0;
    Kind kind = Kind::Fail;
    unsigned ops = 0;
    std::string prefix;
    int error = 0;
    int skip = 0;
    int count = -1;
    std::uint64_t limit = 0;     // DiskFull, Quota, EndRead: bytes; ShortRead: per call
    std::uint64_t written = 0;   // DiskFull: bytes let through so far
    std::uint64_t used = 0;      // Quota: bytes the folder holds
    bool usedKnown = false;
    int hits = 0;
  };

  int AddRule(Rule rule);
  // The injected errno for a call, or 0; under m_lock.
  int Check(unsigned op, const std::string& path, const std::string* other = nullptr);
  std::string PathOf(int fd);
  void ForgetUsage(const std::string& path);
  std::uint64_t Usage(Rule& rule);

  mutable std::mutex m_lock;
  std::vector<Rule> m_rules;
  std::map<int, std::string> m_paths;  // open descriptors and their paths
  int m_nextId = 1;
};

// True when `path` is `prefix` or lies beneath it (whole components).
bool PathUnder(std::string_view path, std::string_view prefix);

}  // namespace platform
