// The seam through which every file-system call of the file layer goes, as
// LevelDB's Env: a real implementation over the Linux system calls, and a
// process-wide current Env that tests replace (ScopedEnv) with a wrapper
// that injects faults (FaultEnv.h). Paths here are Linux paths; the Win32
// functions translate before they call in. Every method answers 0 or an
// errno value and never touches the last error. Implementations must be
// thread-safe; swapping the current Env is meant for tests, while no other
// thread is inside the layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

struct FileStat {
  mode_t mode = 0;             // type and permission bits
  std::uint64_t size = 0;
  std::uint64_t device = 0;    // st_dev, to tell file systems apart
  std::uint64_t inode = 0;
  std::uint32_t links = 0;
  std::uint64_t blocks = 0;    // 512-byte blocks allocated (0 where not known)
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec accessTime {};
  struct timespec writeTime {};
  struct timespec changeTime {};
  struct timespec birthTime {};
  bool hasBirthTime = false;   // the file system reports a creation time
};

// An entry of a folder as the folder lists it.
struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_* of <dirent.h>; DT_UNKNOWN when the file system does not say
};

struct VolumeSpace {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;       // free on the volume
  std::uint64_t availableBytes = 0;  // free to an unprivileged caller
};

class Env {
 public:
  virtual ~Env() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode, int* fd) = 0;
  virtual int Close(int fd) = 0;
  // A read or write may do less than asked (*done); 0 with *done == 0 on a
  // read is the end of the file.
  virtual int Read(int fd, void* buffer, std::size_t count, std::size_t* done) = 0;
  virtual int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) = 0;
  virtual int Seek(int fd, std::int64_t offset, int whence, std::int64_t* position) = 0;
  virtual int Truncate(int fd, std::int64_t size) = 0;
  virtual int Sync(int fd) = 0;
  virtual int StatFd(int fd, FileStat* st) = 0;
  virtual int FSetTimes(int fd, const struct timespec* accessTime, const struct timespec* writeTime) = 0;

  // Stat follows symbolic links.
  virtual int Stat(const std::string& path, FileStat* st) = 0;
  // replace == false fails with EEXIST when `to` exists.
  virtual int Rename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int MakeDir(const std::string& path, mode_t mode) = 0;
  virtual int RemoveDir(const std::string& path) = 0;
  // The names in a folder without "." and "..", in directory order.
  virtual int ReadDir(const std::string& path, std::vector<std::string>* names) = 0;
  // A folder opened for looking at its entries by name: *fd (closed with
  // CloseDir) and the entries without "." and "..", in directory order.
  // ENOTDIR when `path` is no folder.
  virtual int OpenDir(const std::string& path, int* fd, std::vector<DirEntry>* entries) = 0;
  virtual int CloseDir(int fd) = 0;
  // `name` in the folder open as `dirFd` (opened from the Linux path
  // `folder`), a single lookup from the folder rather than a walk from the
  // root. follow == false looks at a symbolic link itself. Only the type,
  // the mode, the size and the times are sure to be filled in.
  virtual int StatAt(int dirFd, const std::string& folder, const std::string& name, bool follow, FileStat* st) = 0;
  // GetXattr of `name` in the open folder, following a symbolic link.
  virtual int GetXattrAt(int dirFd, const std::string& folder, const std::string& name, const std::string& attr,
                         std::string* value) = 0;
  virtual int StatVfs(const std::string& path, VolumeSpace* space) = 0;
  // ENODATA when the attribute is absent, ENOTSUP when the file system has none.
  virtual int GetXattr(const std::string& path, const std::string& name, std::string* value) = 0;
  // The same for the file open as `fd` (opened from the Linux path `path`):
  // no walk of the path.
  virtual int GetXattrFd(int fd, const std::string& path, const std::string& name, std::string* value) = 0;
  virtual int SetXattr(const std::string& path, const std::string& name, const std::string& value) = 0;
  virtual int Chmod(const std::string& path, mode_t mode) = 0;
  // A null time is left as it is.
  virtual int SetTimes(const std::string& path, const struct timespec* accessTime,
                       const struct timespec* writeTime) = 0;

  // `name` in the folder open as `dirFd` (opened from the Linux path
  // `folder`, which names it for rules and messages only): one lookup from
  // the folder, so a link swapped in above it cannot move the call
  // elsewhere. By default the system calls themselves.
  virtual int OpenAt(int dirFd, const std::string& folder, const std::string& name, int flags, mode_t mode, int* fd);
  // replace == false fails with EEXIST when the target exists.
  virtual int RenameAt(int fromDirFd, const std::string& fromFolder, const std::string& fromName, int toDirFd,
                       const std::string& toFolder, const std::string& toName, bool replace);
  // A file, or with directory == true an empty folder; a link itself.
  virtual int UnlinkAt(int dirFd, const std::string& folder, const std::string& name, bool directory);
  virtual int MakeDirAt(int dirFd, const std::string& folder, const std::string& name, mode_t mode);
};

// The implementation over the system calls; lives for the whole process.
Env& RealEnv();

// The Env the layer uses now (RealEnv() unless a test replaced it).
Env& CurrentEnv();
// Installs `env` (nullptr: the real one) and answers the previous one.
Env* SetCurrentEnv(Env* env);

// Installs an Env for the scope's lifetime; the Env must outlive the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env) : m_previous(SetCurrentEnv(&env)) {}
  ~ScopedEnv() { SetCurrentEnv(m_previous); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* m_previous;
};

// Forwards every call to another Env; a base for wrappers that change a few.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : m_target(target ? target : &RealEnv()) {}
  Env* Target() const { return m_target; }

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override { return m_target->Open(path, flags, mode, fd); }
  int Close(int fd) override { return m_target->Close(fd); }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override { return m_target->Read(fd, buffer, count, done); }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override { return m_target->Write(fd, buffer, count, done); }
  int Seek(int fd, std::int64_t offset, int whence, std::int64_t* position) override { return m_target->Seek(fd, offset, whence, position); }
  int Truncate(int fd, std::int64_t size) override { return m_target->Truncate(fd, size); }
  int Sync(int fd) override { return m_target->Sync(fd); }
  int StatFd(int fd, FileStat* st) override { return m_target->StatFd(fd, st); }
  int FSetTimes(int fd, const struct timespec* a, const struct timespec* w) override { return m_target->FSetTimes(fd, a, w); }
  int Stat(const std::string& path, FileStat* st) override { return m_target->Stat(path, st); }
  int Rename(const std::string& from, const std::string& to, bool replace) override { return m_target->Rename(from, to, replace); }
  int Unlink(const std::string& path) override { return m_target->Unlink(path); }
  int MakeDir(const std::string& path, mode_t mode) override { return m_target->MakeDir(path, mode); }
  int RemoveDir(const std::string& path) override { return m_target->RemoveDir(path); }
  int ReadDir(const std::string& path, std::vector<std::string>* names) override { return m_target->ReadDir(path, names); }
  int OpenDir(const std::string& path, int* fd, std::vector<DirEntry>* entries) override { return m_target->OpenDir(path, fd, entries); }
  int CloseDir(int fd) override { return m_target->CloseDir(fd); }
  int StatAt(int dirFd, const std::string& folder, const std::string& name, bool follow, FileStat* st) override {
    return m_target->StatAt(dirFd, folder, name, follow, st);
  }
  int GetXattrAt(int dirFd, const std::string& folder, const std::string& name, const std::string& attr,
                 std::string* value) override {
    return m_target->GetXattrAt(dirFd, folder, name, attr, value);
  }
  int StatVfs(const std::string& path, VolumeSpace* space) override { return m_target->StatVfs(path, space); }
  int GetXattr(const std::string& path, const std::string& name, std::string* value) override { return m_target->GetXattr(path, name, value); }
  int GetXattrFd(int fd, const std::string& path, const std::string& name, std::string* value) override {
    return m_target->GetXattrFd(fd, path, name, value);
  }
  int SetXattr(const std::string& path, const std::string& name, const std::string& value) override { return m_target->SetXattr(path, name, value); }
  int Chmod(const std::string& path, mode_t mode) override { return m_target->Chmod(path, mode); }
  int SetTimes(const std::string& path, const struct timespec* a, const struct timespec* w) override { return m_target->SetTimes(path, a, w); }
  int OpenAt(int dirFd, const std::string& folder, const std::string& name, int flags, mode_t mode, int* fd) override {
    return m_target->OpenAt(dirFd, folder, name, flags, mode, fd);
  }
  int RenameAt(int fromDirFd, const std::string& fromFolder, const std::string& fromName, int toDirFd,
               const std::string& toFolder, const std::string& toName, bool replace) override {
    return m_target->RenameAt(fromDirFd, fromFolder, fromName, toDirFd, toFolder, toName, replace);
  }
  int UnlinkAt(int dirFd, const std::string& folder, const std::string& name, bool directory) override {
    return m_target->UnlinkAt(dirFd, folder, name, directory);
  }
  int MakeDirAt(int dirFd, const std::string& folder, const std::string& name, mode_t mode) override {
    return m_target->MakeDirAt(dirFd, folder, name, mode);
  }

 private:
  Env* m_target;
};

}  // namespace platform
