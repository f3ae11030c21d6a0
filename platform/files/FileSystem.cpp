/*
 * Carries out the Win32 calls on whole files, folders, modules and volumes. The forms that take
 * Windows names translate them and hand over to the Linux forms, where there are any; these work
 * through CurrentEnv() and turn errno into Win32 codes. New contents are written to a temporary
 * file beside the target and renamed over it, so a failure on the way leaves the target as it was.
 * Names that appear or vanish are reported through NotePathAdded and NotePathRemoved once the
 * change has succeeded. The volume calls look up a root's folder first and then ask the kernel
 * about its file system.
 */
#include "platform/files/FileSystem.h"
#include "platform/files/Volume.h"

#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileInternal.h"
#include "platform/paths/PathMap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace platform {

using namespace filedetail;

namespace {

// "/a/b/" gives "b", while "/" gives an empty name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// An empty folder adds no slash, so the name stays relative.
std::string Join(const std::string& folder, const std::string& name) {
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
}

// One engine per thread, so no lock is needed. The numbers only make clashes of temporary names
// unlikely; it is O_EXCL at the open that rules them out.
std::uint32_t RandomNumber() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  return engine();
}

// Copies the text and its terminator when it fits; answers what the
// Win32 buffer calls answer (length, or the size needed).
DWORD CopyOut(const std::u16string& text, char16_t* buffer, DWORD bufferLength) {
  // The terminator needs a place too: "C:\tmp\" has 7 characters, so a buffer of 8 takes it and 7
  // is returned, while a buffer of 7 is left untouched and 8 is returned.
  if (buffer && bufferLength > text.size()) {
    CopyString16(buffer, bufferLength, text);
    return static_cast<DWORD>(text.size());
  }
  return static_cast<DWORD>(text.size() + 1);
}

// A temporary file beside a target that is removed unless committed.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : m_path(std::move(path)) {}
  // An empty path means there is nothing to remove. The removal is noted only when the unlink
  // worked.
  ~PendingFile() {
    if (!m_path.empty() && CurrentEnv().Unlink(m_path) == 0) NotePathRemoved(m_path);
  }
  const std::string& Path() const { return m_path; }
  void Commit() { m_path.clear(); }

 private:
  std::string m_path;
};

// Told the file's size and the bytes copied so far, before the data and
// after each chunk; false cancels the copy.
using CopyProgress = std::function<bool(std::uint64_t size, std::uint64_t done)>;

// Copies `from` to `to` through a temporary name in the target's folder;
// errno (EEXIST when !replace and the target exists, ECANCELED when the
// progress cancelled) or 0.
int CopyData(const std::string& from, const std::string& to, bool replace, bool flush,
             const CopyProgress* progress = nullptr) {
  // Members are destroyed in reverse order: on an early return the output is closed first, then
  // the temporary file is unlinked, and the input is closed last.
  Env& env = CurrentEnv();
  int in = -1;
  if (int e = env.Open(from, O_RDONLY, 0, &in)) return e;
  // Holds the descriptor by reference, so setting the variable to -1 after a close by hand keeps
  // it from being closed again.
  struct Closer {
    Env& env;
    int& fd;
    ~Closer() {
      if (fd >= 0) env.Close(fd);
    }
  } closeIn{env, in};
  FileStat st;
  if (int e = env.StatFd(in, &st)) return e;
  if (S_ISDIR(st.mode)) return EISDIR;

  char suffix[16];
  snprintf(suffix, sizeof suffix, "%08x", RandomNumber());
  PendingFile pending(Join(ParentOf(to), "." + BaseName(to) + ".kltmp" + suffix));
  int out = -1;
  // Mode 0600 keeps other users out of the half-written copy; the source's mode is set once the
  // contents are complete.
  if (int e = env.Open(pending.Path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &out)) {
    // A name that is already taken belongs to someone else, so it must not be unlinked by the
    // destructor.
    pending.Commit();  // nothing was created
    return e;
  }
  Closer closeOut{env, out};

  constexpr std::size_t kChunk = 1 << 20;
  // Page-aligned: the kernel copies from the page cache into such a buffer
  // faster than into one that starts inside a page.
  struct FreeBuffer {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  // aligned_alloc wants a size that is a multiple of the alignment: 1048576 is 256 times 4096. Its
  // memory goes back through free, hence the deleter of its own.
  std::unique_ptr<unsigned char[], FreeBuffer> buffer(
      static_cast<unsigned char*>(std::aligned_alloc(4096, kChunk)));
  if (!buffer) return ENOMEM;
  const std::uint64_t size = static_cast<std::uint64_t>(st.size);
  std::uint64_t copied = 0;
  // With full reads, a source of 2.5 MiB is reported at 0, 1, 2 and 2.5 MiB; an empty one is
  // reported just this once.
  if (progress && !(*progress)(size, 0)) return ECANCELED;
  for (;;) {
    std::size_t got = 0;
    if (int e = env.Read(in, buffer.get(), kChunk, &got)) return e;
    if (got == 0) break;
    // A write may take only part of the chunk, so the rest is offered again. No progress without
    // an error becomes EIO, which keeps the loop from running forever.
    for (std::size_t put = 0; put < got;) {
      std::size_t done = 0;
      if (int e = env.Write(out, buffer.get() + put, got - put, &done)) return e;
      if (done == 0) return EIO;
      put += done;
    }
    // A copy that is flushed at its end starts the write-back of each chunk
    // at once, so that the disk writes while the next chunks are read and
    // the final flush has little left to wait for. Only a hint: a failure
    // here is met again by the flush.
    if (flush) ::sync_file_range(out, static_cast<off64_t>(copied), static_cast<off64_t>(got), SYNC_FILE_RANGE_WRITE);
    copied += got;
    if (progress && !(*progress)(size, copied)) return ECANCELED;
  }
  if (flush)
    if (int e = env.Sync(out)) return e;
  // Comes after the last write, which would move the write time again. The attribute bits are tied
  // to that time, so the raw value copied below stays valid only if the time is the source's.
  if (int e = env.FSetTimes(out, &st.accessTime, &st.writeTime)) return e;
  std::string attributes = RawAttributeXattr(env, from);
  // The result is not looked at: on a file system without xattrs the copy goes through without the
  // bits.
  if (!attributes.empty()) env.SetXattr(pending.Path(), kAttribXattr, attributes);
  // The mode last: a read-only mode would refuse the xattr.
  if (int e = env.Chmod(pending.Path(), st.mode & 07777)) return e;
  // Closed by hand before the rename, so that an error reported only at close still stops the copy
  // from taking the target's name.
  int e = env.Close(out);
  out = -1;
  if (e) return e;
  if (int e2 = env.Rename(pending.Path(), to, replace)) return e2;
  // The notes come before Commit(), which clears the path they need.
  NotePathRemoved(pending.Path());
  NotePathAdded(to);
  pending.Commit();
  return 0;
}

}  // namespace

BOOL CreateDirectoryW(const char16_t* path, const void*) {
  auto linux = Translate(path);
  if (!linux) return FALSE;
  int e = CurrentEnv().MakeDir(*linux, 0777);
  if (e == 0) {
    NotePathAdded(*linux);
    return TRUE;
  }
  // ENOENT and ENOTDIR both mean that the folder to create in is not there, which Windows reports
  // as 3.
  return Fail(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(e));
}

// Climbs from the path to the nearest folder that exists, collecting the missing ones, then
// creates them from the top down. For "/a/b/c" with only "/a" present the list is "/a/b/c", "/a/b"
// and is worked through backwards. Folders already made stay when a later one fails.
BOOL CreateDirectoryTreeLinux(const std::string& path) {
  Env& env = CurrentEnv();
  FileStat st;
  if (env.Stat(path, &st) == 0) return S_ISDIR(st.mode) ? TRUE : Fail(ERROR_ALREADY_EXISTS);
  std::vector<std::string> missing;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (;;) {
    int e = env.Stat(p, &st);
    if (e == 0) {
      if (!S_ISDIR(st.mode)) return Fail(ERROR_PATH_NOT_FOUND);
      break;
    }
    if (e != ENOENT) return Fail(ErrorFor(e, p));
    missing.push_back(p);
    std::string parent = ParentOf(p);
    // "/" and "." are their own parents, so the climb has to stop here.
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int e = env.MakeDir(*it, 0777);
    // EEXIST is accepted because another process may have made the same folder since the look-up.
    if (e && e != EEXIST) return Fail(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(e));
    if (e == 0) NotePathAdded(*it);
  }
  return TRUE;
}

BOOL CreateDirectoryTree(const char16_t* path) {
  auto linux = Translate(path);
  if (!linux) return FALSE;
  return CreateDirectoryTreeLinux(*linux);
}

BOOL RemoveDirectoryW(const char16_t* path) {
  auto linux = Translate(path);
  if (!linux) return FALSE;
  Env& env = CurrentEnv();
  int e = env.RemoveDir(*linux);
  if (e == 0) {
    NotePathRemoved(*linux);
    return TRUE;
  }
  // POSIX lets rmdir report a folder with contents by either code.
  if (e == ENOTEMPTY || e == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
  // ENOTDIR comes both when the path names a file and when something on the way is one; the
  // look-up tells 267 from 3.
  if (e == ENOTDIR) {
    FileStat st;
    if (env.Stat(*linux, &st) == 0 && !S_ISDIR(st.mode)) return Fail(ERROR_DIRECTORY);
    return Fail(ERROR_PATH_NOT_FOUND);
  }
  return Fail(ErrorFor(e, *linux));
}

BOOL DeleteFileLinux(const std::string& path) {
  Env& env = CurrentEnv();
  FileStat st;
  if (int e = env.Stat(path, &st)) {
    // A dangling symbolic link is still a name to delete.
    if (e == ENOENT && env.Unlink(path) == 0) {
      NotePathRemoved(path);
      return TRUE;
    }
    return Fail(ErrorFor(e, path));
  }
  // Linux checks the folder's permissions for an unlink, not the file's, so the read-only rule of
  // Windows has to be applied here: mode 0444 is refused, 0644 goes on.
  if (S_ISDIR(st.mode) || (st.mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (int e = env.Unlink(path)) return Fail(ErrorFor(e, path));
  NotePathRemoved(path);
  return TRUE;
}

BOOL DeleteFileW(const char16_t* path) {
  auto linux = Translate(path);
  if (!linux) return FALSE;
  return DeleteFileLinux(*linux);
}

// Tries a rename first and falls back to copy and delete only when the two names lie on different
// file systems and the caller allowed it. Folders are not moved that way.
BOOL MoveFileLinux(const std::string& from, const std::string& to, DWORD flags) {
  Env& env = CurrentEnv();
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  FileStat source;
  if (int e = env.Stat(from, &source)) return Fail(ErrorFor(e, from));
  FileStat target;
  const bool targetExists = env.Stat(to, &target) == 0;
  // The same device and inode mean that both names lead to one file, as when only the case of a
  // name changes on a file system that ignores case; that is no clash with an existing target.
  if (targetExists && !(source.device == target.device && source.inode == target.inode)) {
    if (!replace) return Fail(ERROR_ALREADY_EXISTS);
    // Windows replaces files only, never a folder.
    if (S_ISDIR(source.mode) || S_ISDIR(target.mode)) return Fail(ERROR_ACCESS_DENIED);
  }
  int e = env.Rename(from, to, replace);
  if (e == 0) {
    NotePathRemoved(from);
    NotePathAdded(to);
    return TRUE;
  }
  if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  // The source was found a moment ago, so ENOENT is read as a missing folder on the target's side.
  if (e != EXDEV) return Fail(e == ENOENT ? ErrorFor(e, to) : Win32FromErrno(e));
  if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(source.mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  // Flushed, because the source is deleted next and the copy is then the only one.
  e = CopyData(from, to, replace, true);
  if (e == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (e) return Fail(e == ENOENT ? ErrorFor(e, to) : Win32FromErrno(e));
  if (env.Unlink(from) == 0) NotePathRemoved(from);  // a copy that stays behind is no failure of the move
  return TRUE;
}

BOOL MoveFileExW(const char16_t* existing, const char16_t* target, DWORD flags) {
  auto from = Translate(existing);
  if (!from) return FALSE;
  auto to = Translate(target);
  if (!to) return FALSE;
  return MoveFileLinux(*from, *to, flags);
}

// The checks up front give the Windows codes for folders, read-only targets and a file copied onto
// itself. A target that appears after them is still caught, as the final rename does not replace
// when failIfExists is set.
BOOL CopyFileLinux(const std::string& from, const std::string& to, BOOL failIfExists) {
  Env& env = CurrentEnv();
  FileStat source;
  if (int e = env.Stat(from, &source)) return Fail(ErrorFor(e, from));
  if (S_ISDIR(source.mode)) return Fail(ERROR_ACCESS_DENIED);
  FileStat target;
  if (env.Stat(to, &target) == 0) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(target.mode) || (target.mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (source.device == target.device && source.inode == target.inode) return Fail(ERROR_SHARING_VIOLATION);
  }
  int e = CopyData(from, to, !failIfExists, false);
  if (e == EEXIST) return Fail(ERROR_FILE_EXISTS);
  if (e == EISDIR) return Fail(ERROR_ACCESS_DENIED);
  if (e) return Fail(e == ENOENT ? ErrorFor(e, to) : Win32FromErrno(e));
  return TRUE;
}

// Adds progress and cancelling to the checks of CopyFileLinux. A cancelled copy fails with
// ERROR_REQUEST_ABORTED, its temporary file is removed and an existing target stays as it was.
BOOL CopyFileExLinux(const std::string& from, const std::string& to, LPPROGRESS_ROUTINE routine, void* data,
                     BOOL* cancel, DWORD copyFlags) {
  Env& env = CurrentEnv();
  const bool failIfExists = (copyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0;
  FileStat source;
  if (int e = env.Stat(from, &source)) return Fail(ErrorFor(e, from));
  if (S_ISDIR(source.mode)) return Fail(ERROR_ACCESS_DENIED);
  FileStat target;
  if (env.Stat(to, &target) == 0) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(target.mode) || (target.mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (source.device == target.device && source.inode == target.inode) return Fail(ERROR_SHARING_VIOLATION);
  }
  // Read atomically, since another thread may set the flag while the copy runs.
  auto cancelled = [cancel] { return cancel != nullptr && std::atomic_ref<BOOL>(*cancel).load() != 0; };
  bool quiet = false;
  const CopyProgress progress = [&](std::uint64_t size, std::uint64_t done) {
    // Tested before `quiet`, so the flag still works after the routine has asked not to be called
    // again.
    if (cancelled()) return false;
    if (!routine || quiet) return true;
    LARGE_INTEGER total{}, transferred{};
    total.QuadPart = static_cast<LONGLONG>(size);
    transferred.QuadPart = static_cast<LONGLONG>(done);
    // The file counts as a single stream with number 1, so the stream's size and progress repeat
    // those of the file. The call made before any data is the stream switch.
    const DWORD answer = routine(total, transferred, total, transferred, 1,
                                 done == 0 ? CALLBACK_STREAM_SWITCH : CALLBACK_CHUNK_FINISHED, nullptr, nullptr, data);
    if (answer == PROGRESS_QUIET) quiet = true;
    // STOP and CANCEL end the copy alike; no partial file is kept for either.
    return answer != PROGRESS_CANCEL && answer != PROGRESS_STOP;
  };
  const int e = CopyData(from, to, !failIfExists, true, &progress);
  if (e == ECANCELED) return Fail(ERROR_REQUEST_ABORTED);
  if (e == EEXIST) return Fail(ERROR_FILE_EXISTS);
  if (e == EISDIR) return Fail(ERROR_ACCESS_DENIED);
  if (e) return Fail(e == ENOENT ? ErrorFor(e, to) : Win32FromErrno(e));
  return TRUE;
}

BOOL CopyFileExW(const char16_t* existing, const char16_t* target, LPPROGRESS_ROUTINE progress, void* data,
                 BOOL* cancel, DWORD copyFlags) {
  auto from = Translate(existing);
  if (!from) return FALSE;
  auto to = Translate(target);
  if (!to) return FALSE;
  return CopyFileExLinux(*from, *to, progress, data, cancel, copyFlags);
}

BOOL CopyFileW(const char16_t* existing, const char16_t* target, BOOL failIfExists) {
  auto from = Translate(existing);
  if (!from) return FALSE;
  auto to = Translate(target);
  if (!to) return FALSE;
  return CopyFileLinux(*from, *to, failIfExists);
}

// Writes the whole contents under a temporary name, flushes them and only then renames, so that a
// crash leaves the old contents or the new ones under the name, not a part. The Win32 code is the
// return value; the last error is not set here.
DWORD ReplaceFileLinux(const std::string& linuxPath, std::string_view bytes, mode_t mode) {
  Env& env = CurrentEnv();
  char suffix[16];
  snprintf(suffix, sizeof suffix, "%08x", RandomNumber());
  PendingFile pending(Join(ParentOf(linuxPath), "." + BaseName(linuxPath) + ".kltmp" + suffix));
  int fd = -1;
  if (int e = env.Open(pending.Path(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777, &fd)) {
    pending.Commit();  // nothing was created
    return e == ENOENT || e == ENOTDIR ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : Win32FromErrno(e);
  }
  // For failures while the descriptor is open. Once Close has been called, errors return directly,
  // as the descriptor must not be closed twice.
  auto fail = [&](int e) {
    env.Close(fd);
    return Win32FromErrno(e);
  };
  for (std::size_t put = 0; put < bytes.size();) {
    std::size_t done = 0;
    if (int e = env.Write(fd, bytes.data() + put, bytes.size() - put, &done)) return fail(e);
    if (done == 0) return fail(EIO);
    put += done;
  }
  // The mode is set whatever the umask made of it.
  if (int e = env.Chmod(pending.Path(), mode & 07777)) return fail(e);
  if (int e = env.Sync(fd)) return fail(e);
  if (int e = env.Close(fd)) return Win32FromErrno(e);
  if (int e = env.Rename(pending.Path(), linuxPath, true)) return Win32FromErrno(e);
  NotePathRemoved(pending.Path());
  NotePathAdded(linuxPath);
  pending.Commit();
  return ERROR_SUCCESS;
}

std::string TempFolderLinux() { return UnderMachineRoot("tmp"); }

// Creates the folder on first use. The answer follows CopyOut: the length without the terminator,
// or the size needed when the buffer is too small.
DWORD GetTempPathW(DWORD bufferLength, char16_t* buffer) {
  std::string folder = TempFolderLinux();
  Env& env = CurrentEnv();
  FileStat st;
  if (env.Stat(folder, &st) != 0) {
    if (!CreateDirectoryTreeLinux(folder)) return 0;
    // A separate step because the umask trims the mode at creation. It is done only for a folder
    // made here, so a mode changed later stays.
    env.Chmod(folder, 01777);  // shared by every user of the machine, as /tmp
  }
  auto windows = ToWindowsPath(folder);
  if (!windows) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::u16string text = windows->str();
  if (text.empty() || text.back() != u'\\') text += u'\\';
  return CopyOut(text, buffer, bufferLength);
}

// With a number given, the name is only put together and no file is made. With 0, numbers are
// tried from a random start until a new file can be created, which stays behind empty and so
// reserves the name.
UINT GetTempFileNameW(const char16_t* pathName, const char16_t* prefix, UINT unique, char16_t* tempFileName) {
  if (!pathName || !tempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string folder(pathName);
  if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
  // At most three characters of the prefix are used, as on Windows.
  std::u16string pre = prefix ? std::u16string(prefix).substr(0, 3) : std::u16string();

  auto makeName = [&](UINT number) {
    char hex[8];
    // Cut to 16 bits, so at most four hex digits: 0x12345 gives "2345" and 0xA gives "A".
    snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
    return folder + pre + FromUtf8(hex) + u".TMP";
  };
  // The 8 stands for four digits and ".TMP"; >= leaves room for the terminator within MAX_PATH.
  if (folder.size() + pre.size() + 8 >= MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  if (unique != 0) {
    CopyString16(tempFileName, MAX_PATH, makeName(unique));
    return unique & 0xFFFFu;
  }

  auto linuxFolder = Translate(folder.c_str());
  if (!linuxFolder) return 0;
  Env& env = CurrentEnv();
  FileStat st;
  if (env.Stat(*linuxFolder, &st) != 0 || !S_ISDIR(st.mode)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  UINT start = RandomNumber() & 0xFFFFu;
  for (UINT i = 0; i < 0xFFFFu; ++i) {
    // Each number from 1 to 0xFFFF comes up exactly once, and 0 never does, as it is the failure
    // value. A start of 0xFFFE gives 0xFFFF first and 1 next.
    UINT number = (start + i) % 0xFFFFu + 1;  // 1..FFFF
    std::u16string name = makeName(number);
    // Only the part after the folder is converted, since the folder was translated once before the
    // loop.
    std::string linuxName = Join(*linuxFolder, FileNameToBytes(std::u16string_view(name).substr(folder.size())));
    int fd = -1;
    int e = env.Open(linuxName, O_WRONLY | O_CREAT | O_EXCL, 0666, &fd);
    // O_EXCL makes the test and the creation one step, so two processes cannot both get the same
    // name.
    if (e == EEXIST) continue;
    if (e) {
      SetLastError(ErrorFor(e, linuxName));
      return 0;
    }
    env.Close(fd);
    NotePathAdded(linuxName);
    CopyString16(tempFileName, MAX_PATH, name);
    return number;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

// `module` is any address inside a loaded module; null means the running program. An address that
// belongs to no module gives an empty string.
std::string ModuleLinuxPath(const void* module) {
  if (module) {
    Dl_info info{};
    if (dladdr(module, &info) && info.dli_fname && info.dli_fname[0] == '/') {
      char resolved[PATH_MAX];
      if (realpath(info.dli_fname, resolved)) return resolved;
      return info.dli_fname;
    }
    // The main program answers with its bare name: fall back to the executable.
    if (!dladdr(module, &info)) return std::string();
  }
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminator, so the length has to come from its return value.
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Asks the kernel for a read lease, which it refuses with EAGAIN while the file is open for
// writing. A lease that is granted is given back at once. Other errors, as from file systems
// without leases, answer false, so false does not prove that there is no writer.
bool IsOpenForWritingElsewhere(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

DWORD GetModuleFileNameW(const void* module, char16_t* fileName, DWORD size) {
  std::string path = ModuleLinuxPath(module);
  std::optional<CString> windows;
  if (!path.empty()) windows = ToWindowsPath(path);
  if (!windows) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string& text = windows->str();
  // A missing buffer is an error here; the size needed is not returned.
  if (!fileName || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path of 10 characters fits a size of 11 and returns 10. With a size of 10 it is cut to 9 and
  // 10 is returned, so a result equal to the size tells the caller that it was cut.
  if (text.size() < size) {
    CopyString16(fileName, size, text);
    return static_cast<DWORD>(text.size());
  }
  CopyString16(fileName, size, text);  // cut to size - 1 characters and terminated
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

CString GetModuleFolder(const void* module) {
  std::string path = ModuleLinuxPath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return CString();
  }
  auto windows = ToWindowsPath(ParentOf(path));
  if (!windows) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return CString();
  }
  // A root such as "C:\" is 3 characters long and keeps its backslash, without which it would no
  // longer name the root.
  CString folder = *windows;
  while (folder.GetLength() > 3 && folder[folder.GetLength() - 1] == u'\\') folder = folder.Left(folder.GetLength() - 1);
  return folder;
}

BOOL GetDiskFreeSpaceExW(const char16_t* directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFree) {
  auto linux = Translate(directory ? directory : u"C:\\");
  if (!linux) return FALSE;
  VolumeSpace space;
  if (int e = CurrentEnv().StatVfs(*linux, &space))
    return Fail(e == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(e));
  // The first figure is what the caller may use, the last one all free space, which can be larger
  // as file systems may hold back a reserve.
  if (freeToCaller) freeToCaller->QuadPart = space.availableBytes;
  if (totalBytes) totalBytes->QuadPart = space.totalBytes;
  if (totalFree) totalFree->QuadPart = space.freeBytes;
  return TRUE;
}

namespace {

// The folder a root names: a mapped letter's folder (empty for a drive of
// raw access or an optical drive without a mounted medium) or a UNC share's.
struct RootFolder {
  bool found = false;
  bool optical = false;
  bool removable = false;
  std::string folder;
};

// Null stands for "C:\". Two leading slashes of either kind make a UNC path, translated as a
// whole. Otherwise "D:", "D:\" and "D:\x" all give the folder of drive D, while "D:x" is not
// found. A drive can be found with an empty folder, so callers have to test both.
RootFolder FolderOfRoot(const char16_t* root) {
  std::u16string_view r = root ? std::u16string_view(root) : std::u16string_view(u"C:\\");
  RootFolder result;
  if (r.size() >= 2 && (r[0] == u'\\' || r[0] == u'/') && (r[1] == u'\\' || r[1] == u'/')) {
    if (auto linux = ToLinuxPath(r)) {
      result.found = true;
      result.folder = *linux;
    }
    return result;
  }
  if (r.size() < 2 || r[1] != u':' || (r.size() > 2 && r[2] != u'\\' && r[2] != u'/')) return result;
  auto drive = FindDrive(r[0]);
  if (!drive) return result;
  result.found = true;
  result.optical = !drive->optical.empty() || !drive->burn.empty();
  result.removable = drive->removable;
  result.folder = drive->folder;
  return result;
}

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = static_cast<long>(0x858458f6);

// The cut to 32 bits lets numbers with the top bit set match where `long` is 32 bits wide and
// would make them negative. FUSE counts as remote as a whole, since its number does not tell a
// network mount from a local one.
bool IsRemoteFileSystem(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969:      // nfs
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x517B:      // smb
    case 0x65735546:  // fuse
      return true;
    default:
      return false;
  }
}

// One number can cover several relatives: ext2 and ext3 share 0xEF53 and are called ext4 here too.
const char16_t* FileSystemName(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0xEF53: return u"ext4";
    case 0x9123683E: return u"btrfs";
    case 0x58465342: return u"xfs";
    case 0x01021994: return u"tmpfs";
    case 0x858458f6: return u"ramfs";
    case 0x6969: return u"nfs";
    case 0xFF534D42: return u"cifs";
    case 0xFE534D42: return u"smb2";
    case 0x517B: return u"smb";
    case 0x65735546: return u"fuse";
    case 0x794C7630: return u"overlay";
    case 0x4D44: return u"vfat";
    case 0x5346544E: return u"ntfs";
    case 0x2011BAB0: return u"exfat";
    case 0x9660: return u"iso9660";
    case 0x15013346: return u"udf";
    case 0x73717368: return u"squashfs";
    case 0xF2F52010: return u"f2fs";
    case 0x2FC12FC1: return u"zfs";
    case 0x3153464A: return u"jfs";
    default: return u"unknown";
  }
}

// Cuts where CopyOut would refuse: with a size of 4, "label" becomes "lab" and the terminator.
void CopyCut(char16_t* target, DWORD size, std::u16string_view text) {
  if (!target || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), target);
  target[n] = 0;
}

// ERROR_NOT_READY when nothing is mounted where the root points.
DWORD StatFsError(int e) { return (e == ENOENT || e == ENOTDIR) ? ERROR_NOT_READY : Win32FromErrno(e); }

}  // namespace

// The order of the tests matters: a UNC root is remote even if its share cannot be found, and the
// drive's own entry decides on optical and removable before the file system is asked. A drive
// without a folder counts as fixed.
UINT GetDriveTypeW(const char16_t* root) {
  RootFolder target = FolderOfRoot(root);
  std::u16string_view r = root ? std::u16string_view(root) : std::u16string_view(u"C:\\");
  if (r.size() >= 2 && (r[0] == u'\\' || r[0] == u'/') && (r[1] == u'\\' || r[1] == u'/')) return DRIVE_REMOTE;
  if (!target.found) return DRIVE_NO_ROOT_DIR;
  if (target.optical) return DRIVE_CDROM;
  if (target.removable) return DRIVE_REMOVABLE;
  if (target.folder.empty()) return DRIVE_FIXED;
  // Callers ask once per file of a tree they build (every node records its
  // drive's type), nearly always for the same drive: the file-system type of
  // a drive's folder is kept per thread for a second, which a mount or an
  // unmount under that folder may take to show.
  struct Last {
    std::string folder;
    UINT type = DRIVE_FIXED;
    struct timespec at {};
  };
  thread_local Last last;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Whole seconds are compared: an answer kept at 10.1 serves until 10.9 and is asked anew at
  // 11.0, so it lives for a second at most. Only the last folder is kept, so switching between two
  // drives asks each time.
  if (!last.folder.empty() && last.folder == target.folder && now.tv_sec - last.at.tv_sec < 1) return last.type;
  UINT type = DRIVE_FIXED;
  struct statfs fs {};
  if (::statfs(target.folder.c_str(), &fs) == 0) {
    if (fs.f_type == kTmpfsMagic || fs.f_type == kRamfsMagic) type = DRIVE_RAMDISK;
    else if (IsRemoteFileSystem(fs.f_type)) type = DRIVE_REMOTE;
  } else {
    return DRIVE_FIXED;  // not kept: the folder may be mounted a moment later
  }
  last.folder = target.folder;
  last.type = type;
  last.at = now;
  return type;
}

// Each output may be null and is then skipped. A drive that is known but has no folder is either
// an optical drive without a medium, which is not ready, or a volume that cannot be read as files.
BOOL GetVolumeInformationW(const char16_t* root, char16_t* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, char16_t* fileSystemName,
                           DWORD fileSystemNameSize) {
  RootFolder target = FolderOfRoot(root);
  if (!target.found) return Fail(ERROR_PATH_NOT_FOUND);
  if (target.folder.empty()) return Fail(target.optical ? ERROR_NOT_READY : ERROR_UNRECOGNIZED_VOLUME);
  struct statfs fs {};
  if (::statfs(target.folder.c_str(), &fs) != 0) return Fail(StatFsError(errno));
  std::string label;
  const int fd = ::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  // The label is optional: when the folder cannot be opened or the file system does not know the
  // request, the name stays empty and the call still succeeds.
  if (fd >= 0) {
    char buffer[FSLABEL_MAX + 1] = {};
    if (::ioctl(fd, FS_IOC_GETFSLABEL, buffer) == 0) label.assign(buffer, ::strnlen(buffer, FSLABEL_MAX));
    ::close(fd);
  }
  int id[2];
  static_assert(sizeof(id) == sizeof(fs.f_fsid));
  // The id's fields are not open to programs, so its bytes are copied; the assertion above keeps
  // the sizes equal. Both halves are folded by XOR into the 32 bits of a serial number.
  std::memcpy(id, &fs.f_fsid, sizeof(id));
  if (serialNumber) *serialNumber = static_cast<DWORD>(id[0]) ^ static_cast<DWORD>(id[1]);
  if (maximumComponentLength) *maximumComponentLength = static_cast<DWORD>(fs.f_namelen);
  if (fileSystemFlags) {
    DWORD flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
    if (fs.f_flags & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;
    *fileSystemFlags = flags;
  }
  CopyCut(volumeName, volumeNameSize, FromUtf8(label));
  CopyCut(fileSystemName, fileSystemNameSize, FileSystemName(fs.f_type));
  return TRUE;
}

// Linux reports blocks only, so the sector size is made up to fit: a block of 4096 gives 8 sectors
// of 512, and a block that is no multiple of 512 becomes a single sector of its own size. The
// product of both values is the block size either way.
BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters) {
  RootFolder target = FolderOfRoot(root);
  if (!target.found) return Fail(ERROR_PATH_NOT_FOUND);
  if (target.folder.empty()) return Fail(target.optical ? ERROR_NOT_READY : ERROR_UNRECOGNIZED_VOLUME);
  struct statvfs vfs {};
  if (::statvfs(target.folder.c_str(), &vfs) != 0) return Fail(StatFsError(errno));
  const std::uint64_t cluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const DWORD sector = cluster >= 512 && cluster % 512 == 0 ? 512 : static_cast<DWORD>(cluster);
  // The counts are 32 bits wide, so larger ones stop at 0xFFFFFFFF instead of wrapping round; with
  // blocks of 4096 that is reached just below 16 TiB.
  auto cap = [](std::uint64_t n) { return static_cast<DWORD>(std::min<std::uint64_t>(n, 0xFFFFFFFFu)); };
  if (sectorsPerCluster) *sectorsPerCluster = static_cast<DWORD>(cluster / sector);
  if (bytesPerSector) *bytesPerSector = sector;
  if (freeClusters) *freeClusters = cap(vfs.f_bavail);
  if (totalClusters) *totalClusters = cap(vfs.f_blocks);
  return TRUE;
}

}  // namespace platform
