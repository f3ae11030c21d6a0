/*
 * Opens files by Win32 access rights and dispositions and carries out the handle calls on the
 * resulting descriptor. A Windows name is translated first; then CreateFileLinux picks the open
 * flags and wraps the descriptor in a FileHandle together with the rights it was opened with.
 * Later calls check the handle, and those rights where they matter, before they reach
 * CurrentEnv(), and turn errno into the last error. The position lives in the kernel's open file,
 * so reads, writes, seeks and SetEndOfFile affect one another through the descriptor alone.
 */
#include "platform/files/FileHandle.h"

#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileInternal.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

using namespace filedetail;

namespace {

// The specific rights that CreateFileLinux takes as it takes GENERIC_READ and GENERIC_WRITE;
// either of the two write bits is enough to open for writing.
constexpr DWORD kFileReadData = 0x1;
constexpr DWORD kFileWriteData = 0x2;
constexpr DWORD kFileAppendData = 0x4;

// Sets the last error itself, so a caller only has to return FALSE.
bool Usable(const FileHandle& h) {
  if (h.IsValid()) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// Creates or opens with `flags`; answers 0 or errno.
int OpenWith(Env& env, const std::string& path, int flags, int* fd) { return env.Open(path, flags, 0666, fd); }

}  // namespace

// The move constructor runs through here too, on members that still have their defaults, so its
// Close() finds no descriptor and does nothing.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // A self-move would otherwise close the file and leave the handle invalid.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_path = std::move(other.m_path);
    m_read = other.m_read;
    m_write = other.m_write;
    m_directory = other.m_directory;
    m_regular = other.m_regular;
    m_known = other.m_known;
    m_knownUid = other.m_knownUid;
    m_knownGid = other.m_knownGid;
    m_knownMode = other.m_knownMode;
    m_knownNoAcl = other.m_knownNoAcl;
    // The source must lose the descriptor, or both destructors would close the same number, which
    // another open file may have been given by then.
    other.m_fd = -1;
    other.m_regular = false;
    other.m_known = false;
    other.m_path.clear();
  }
  return *this;
}

BOOL FileHandle::Close() {
  if (m_fd < 0) return TRUE;
  int fd = m_fd;
  // Marked invalid before the call, so that a failed close is not tried again by the destructor:
  // Linux frees the descriptor number even when close reports an error.
  m_fd = -1;
  m_path.clear();
  m_regular = false;
  m_known = false;
  if (int e = CurrentEnv().Close(fd)) return Fail(Win32FromErrno(e));
  return TRUE;
}

// Nothing is closed here: the caller has to close the returned descriptor, which is -1 when the
// handle was invalid already.
int FileHandle::Release() {
  int fd = m_fd;
  m_fd = -1;
  m_path.clear();
  m_regular = false;
  m_known = false;
  return fd;
}

// Close() answers TRUE for an invalid handle, this call fails on one, so closing the same handle
// twice is reported.
BOOL CloseHandle(FileHandle& handle) {
  if (!Usable(handle)) return FALSE;
  return handle.Close();
}

// Folders are settled first from a look-up; for anything else the open flags decide, since the
// file may come or go after that look-up. Each way out sets the last error, success included,
// because callers read it to learn whether the file existed.
FileHandle CreateFileLinux(const std::string& path, DWORD access, DWORD disposition, DWORD flagsAndAttributes) {
  Env& env = CurrentEnv();
  const bool read = access & (GENERIC_READ | GENERIC_ALL | kFileReadData);
  const bool write = access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData);
  // The dispositions run from 1 to 5 without a gap, so two comparisons cover them.
  // TRUNCATE_EXISTING without write access is refused before the file is touched.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING || (disposition == TRUNCATE_EXISTING && !write)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FileHandle();
  }

  FileStat st;
  const bool existed = env.Stat(path, &st) == 0;
  if (existed && S_ISDIR(st.mode)) {
    if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FileHandle();
    }
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return FileHandle();
    }
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FileHandle();
    }
    int fd = -1;
    if (int e = env.Open(path, O_RDONLY | O_DIRECTORY, 0, &fd)) {
      SetLastError(ErrorFor(e, path));
      return FileHandle();
    }
    // OPEN_ALWAYS on a folder reports 183 like any other existing target; a missing folder is
    // never created here.
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return FileHandle(fd, path, true, false, true);
  }

  const int rw = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  int fd = -1;
  int e = 0;
  bool created = false;
  bool replaced = false;
  switch (disposition) {
    case CREATE_NEW:
      e = OpenWith(env, path, rw | O_CREAT | O_EXCL, &fd);
      created = e == 0;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Exclusive first, so that the answer tells whether the file existed.
      for (int attempt = 0; attempt < 3; ++attempt) {
        e = OpenWith(env, path, rw | O_CREAT | O_EXCL, &fd);
        if (e == 0) {
          created = true;
          break;
        }
        // An error other than EEXIST is final. After EEXIST the existing file is opened; ENOENT
        // from that open means it was deleted between the two calls, so the next round tries to
        // create it again. Three rounds at most, then ENOENT is reported.
        if (e != EEXIST) break;
        e = OpenWith(env, path, rw | (disposition == CREATE_ALWAYS ? O_TRUNC : 0), &fd);
        if (e != ENOENT) {
          replaced = e == 0 && disposition == CREATE_ALWAYS;
          break;
        }
      }
      break;
    case OPEN_EXISTING:
      e = OpenWith(env, path, rw, &fd);
      break;
    case TRUNCATE_EXISTING:
      e = OpenWith(env, path, rw | O_TRUNC, &fd);
      break;
  }
  if (e) {
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(e, path));
    return FileHandle();
  }
  FileHandle handle(fd, path, read, write, false);
  if (created) NotePathAdded(path);

  // The mask 0xFFFF drops the FILE_FLAG_* bits, which all lie above it, and NORMAL stands for no
  // bits. HIDDEN with NORMAL, 0x82, becomes 0x02 and is stored with ARCHIVE as 0x22. A failure to
  // store them does not fail the open.
  if (created || replaced) {
    // Windows gives every file it creates or replaces the archive bit, plus
    // what the caller asked for.
    DWORD bits = (flagsAndAttributes & 0xFFFF & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_ARCHIVE;
    FileStat now;
    if (env.StatFd(fd, &now) == 0) {
      StoreAttributeBits(env, path, now, bits);
      // Runs after the bits are stored, as a mode without write bits would refuse the xattr. Mode
      // 0644 becomes 0444; the descriptor opened above keeps its write access. A replaced file
      // keeps the mode it had.
      if ((bits & FILE_ATTRIBUTE_READONLY) && created) env.Chmod(path, now.mode & 07777 & ~0222);
    }
  }
  // Set last, because the calls above may have changed the last error.
  SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && !created ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return handle;
}

FileHandle CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, const void* securityAttributes,
                       DWORD creationDisposition, DWORD flagsAndAttributes, const void* templateFile) {
  auto path = Translate(fileName);
  if (!path) return FileHandle();
  return CreateFileLinux(*path, desiredAccess, creationDisposition, flagsAndAttributes);
}

// A single read may return less than asked, so the loop goes on until the buffer is full or a read
// gives 0 bytes. On an error *read tells how many bytes did arrive.
BOOL ReadFile(FileHandle& handle, void* buffer, DWORD toRead, DWORD* read, std::nullptr_t) {
  if (read) *read = 0;
  if (!Usable(handle)) return FALSE;
  if (!handle.CanRead() || handle.IsDirectory()) return Fail(ERROR_ACCESS_DENIED);
  if (toRead && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  Env& env = CurrentEnv();
  auto* p = static_cast<unsigned char*>(buffer);
  DWORD total = 0;
  while (total < toRead) {
    std::size_t done = 0;
    if (int e = env.Read(handle.Fd(), p + total, toRead - total, &done)) {
      if (read) *read = total;
      return Fail(Win32FromErrno(e));
    }
    if (done == 0) break;
    total += static_cast<DWORD>(done);
  }
  if (read) *read = total;
  return TRUE;
}

BOOL WriteFile(FileHandle& handle, const void* buffer, DWORD toWrite, DWORD* written, std::nullptr_t) {
  if (written) *written = 0;
  if (!Usable(handle)) return FALSE;
  if (!handle.CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (toWrite && !buffer) return Fail(ERROR_INVALID_PARAMETER);
  Env& env = CurrentEnv();
  const auto* p = static_cast<const unsigned char*>(buffer);
  DWORD total = 0;
  while (total < toWrite) {
    std::size_t done = 0;
    int e = env.Write(handle.Fd(), p + total, toWrite - total, &done);
    // Added before the error is looked at, so that *written includes what this call put in the
    // file. A write of 0 bytes without an error is a failure too, or the loop would never end.
    total += static_cast<DWORD>(done);
    if (e || done == 0) {
      if (written) *written = total;
      return Fail(e ? Win32FromErrno(e) : ERROR_WRITE_FAULT);
    }
  }
  if (written) *written = total;
  return TRUE;
}

BOOL SetFilePointerEx(FileHandle& handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod) {
  if (!Usable(handle)) return FALSE;
  int whence;
  switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  std::int64_t position = 0;
  // The method was checked above, so EINVAL is taken to mean a target before the start of the
  // file.
  if (int e = CurrentEnv().Seek(handle.Fd(), distance.QuadPart, whence, &position))
    return Fail(e == EINVAL ? ERROR_NEGATIVE_SEEK : Win32FromErrno(e));
  if (newPosition) newPosition->QuadPart = position;
  return TRUE;
}

// Joins the two halves into one 64-bit distance. High -1 with low -10 gives 0xFFFFFFFF and
// 0xFFFFFFF6, which is -10; the low half goes through DWORD first, as its sign would otherwise
// overwrite the high half.
DWORD SetFilePointer(FileHandle& handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
  LARGE_INTEGER distance;
  // Without a high part the low part is a signed 32-bit distance.
  distance.QuadPart = distanceHigh ? static_cast<LONGLONG>((static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                          static_cast<DWORD>(distanceLow))
                                   : static_cast<LONGLONG>(distanceLow);
  LARGE_INTEGER position;
  if (!SetFilePointerEx(handle, distance, &position, moveMethod)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = position.u.HighPart;
  // A valid low part that looks like the failure value needs a clear last error.
  SetLastError(ERROR_SUCCESS);
  return position.u.LowPart;
}

BOOL GetFileSizeEx(FileHandle& handle, LARGE_INTEGER* size) {
  if (!Usable(handle)) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  FileStat st;
  if (int e = CurrentEnv().StatFd(handle.Fd(), &st)) return Fail(Win32FromErrno(e));
  size->QuadPart = static_cast<LONGLONG>(st.size);
  return TRUE;
}

// A seek by 0 from the current position reads the position without moving it, and the file is cut
// or extended there.
BOOL SetEndOfFile(FileHandle& handle) {
  if (!Usable(handle)) return FALSE;
  if (!handle.CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  Env& env = CurrentEnv();
  std::int64_t position = 0;
  if (int e = env.Seek(handle.Fd(), 0, SEEK_CUR, &position)) return Fail(Win32FromErrno(e));
  if (int e = env.Truncate(handle.Fd(), position)) return Fail(Win32FromErrno(e));
  return TRUE;
}

BOOL FlushFileBuffers(FileHandle& handle) {
  if (!Usable(handle)) return FALSE;
  if (int e = CurrentEnv().Sync(handle.Fd())) return Fail(Win32FromErrno(e));
  return TRUE;
}

BOOL GetFileTime(FileHandle& handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  if (!Usable(handle)) return FALSE;
  FileStat st;
  if (int e = CurrentEnv().StatFd(handle.Fd(), &st)) return Fail(Win32FromErrno(e));
  if (creation) *creation = TimespecToFileTime(st.hasBirthTime ? st.birthTime : st.changeTime);
  if (lastAccess) *lastAccess = TimespecToFileTime(st.accessTime);
  if (lastWrite) *lastWrite = TimespecToFileTime(st.writeTime);
  return TRUE;
}

namespace {

// A null or zero time counts as not given and is passed on as null, which leaves that time alone;
// with neither given the call succeeds without touching the file.
BOOL SetTimes(FileHandle& handle, const FILETIME* lastAccess, const FILETIME* lastWrite, bool restamp) {
  if (!Usable(handle)) return FALSE;
  auto given = [](const FILETIME* t) { return t && (t->dwLowDateTime || t->dwHighDateTime); };
  struct timespec access {}, write {};
  if (given(lastAccess)) access = FileTimeToTimespec(*lastAccess);
  if (given(lastWrite)) write = FileTimeToTimespec(*lastWrite);
  if (!given(lastAccess) && !given(lastWrite)) return TRUE;
  Env& env = CurrentEnv();
  FileStat before;
  if (restamp) {
    // The old write time has to be read before it is changed: the stored bits are tied to it, and
    // restamping needs both values.
    if (int e = env.StatFd(handle.Fd(), &before)) return Fail(Win32FromErrno(e));
  }
  if (int e = env.FSetTimes(handle.Fd(), given(lastAccess) ? &access : nullptr, given(lastWrite) ? &write : nullptr))
    return Fail(Win32FromErrno(e));
  // A new time is no change of contents: the stored bits keep their meaning.
  FileStat after;
  // A failure from here on does not fail the call, since the times are already set. An access time
  // alone needs no restamp.
  if (restamp && given(lastWrite) && !handle.LinuxPath().empty() && env.StatFd(handle.Fd(), &after) == 0)
    RestampAttributeBits(env, handle.LinuxPath(), before, after);
  return TRUE;
}

}  // namespace

BOOL SetFileTime(FileHandle& handle, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  (void)creation;  // no Linux call sets a birth time
  return SetTimes(handle, lastAccess, lastWrite, true);
}

BOOL SetFileTimeWithoutBits(FileHandle& handle, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  return SetTimes(handle, lastAccess, lastWrite, false);
}

}  // namespace platform
