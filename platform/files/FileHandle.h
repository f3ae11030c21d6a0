// Files opened in the manner of CreateFileW, and the handle calls on them
// (read, write, 64-bit seek, size, end of file, flush, the three times).
// A FileHandle owns its descriptor and closes it when destroyed; a
// default-constructed or moved-from handle is the invalid handle. One
// handle may be used by one thread at a time. Every call goes through
// CurrentEnv() and sets the last error on failure.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FileAttributes.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

// Access rights, dispositions and flags as CreateFileW takes them.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

namespace platform {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept { *this = std::move(other); }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool IsValid() const { return m_fd >= 0; }
  explicit operator bool() const { return IsValid(); }
  int Fd() const { return m_fd; }
  // The Linux path the handle was opened with (not updated by renames).
  const std::string& LinuxPath() const { return m_path; }
  bool IsDirectory() const { return m_directory; }
  // The caller made the file itself as a regular file (O_CREAT|O_EXCL):
  // readers of the handle need not ask the file system what it is.
  bool IsKnownRegular() const { return m_regular; }
  void MarkRegular() { m_regular = true; }
  // Owner, group and mode as the caller read them right after making the
  // file, for the stream's security record; whoever changes any of them
  // through another way forgets them here (null when not known).
  // noAcl: the file has no ACL beyond its mode (made in a folder without
  // a default ACL).
  void SetKnownOwner(uid_t uid, gid_t gid, mode_t mode, bool noAcl) {
    m_known = true;
    m_knownUid = uid;
    m_knownGid = gid;
    m_knownMode = mode;
    m_knownNoAcl = noAcl;
  }
  void ForgetKnownOwner() { m_known = false; }
  bool KnownOwner(uid_t* uid, gid_t* gid, mode_t* mode, bool* noAcl) const {
    if (!m_known) return false;
    *uid = m_knownUid;
    *gid = m_knownGid;
    *mode = m_knownMode;
    *noAcl = m_knownNoAcl;
    return true;
  }
  bool CanRead() const { return m_read; }
  bool CanWrite() const { return m_write; }

  // Closes through the current Env; FALSE (last error) when close fails.
  // The handle is invalid afterwards either way.
  BOOL Close();
  // Gives up ownership of the descriptor.
  int Release();
  // Takes ownership of a descriptor opened outside the layer (openat and
  // the like); `linuxPath` names the file for the calls that need a name.
  static FileHandle Adopt(int fd, std::string linuxPath, bool read, bool write, bool directory) {
    return FileHandle(fd, std::move(linuxPath), read, write, directory);
  }

 private:
  friend FileHandle CreateFileLinux(const std::string&, DWORD, DWORD, DWORD);
  FileHandle(int fd, std::string path, bool read, bool write, bool directory)
      : m_fd(fd), m_path(std::move(path)), m_read(read), m_write(write), m_directory(directory) {}

  int m_fd = -1;
  std::string m_path;
  bool m_read = false;
  bool m_write = false;
  bool m_directory = false;
  bool m_regular = false;
  bool m_known = false;
  uid_t m_knownUid = 0;
  gid_t m_knownGid = 0;
  mode_t m_knownMode = 0;
  bool m_knownNoAcl = false;
};

// CreateFileW: access GENERIC_READ/GENERIC_WRITE (GENERIC_ALL for both),
// dispositions CREATE_NEW (80 when the file exists), CREATE_ALWAYS and
// OPEN_ALWAYS (success with last error 183 when it existed, else 0),
// OPEN_EXISTING, TRUNCATE_EXISTING (needs GENERIC_WRITE). A directory opens
// only with FILE_FLAG_BACKUP_SEMANTICS, read-only. FILE_ATTRIBUTE_* bits
// in flagsAndAttributes apply to a file this call creates or replaces.
// The share mode is accepted and not enforced: Linux has no mandatory
// sharing locks. Security attributes, template, overlapped, buffering
// and caching hints are ignored.
FileHandle CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                       const void* securityAttributes, DWORD creationDisposition,
                       DWORD flagsAndAttributes, const void* templateFile = nullptr);
// The same on a Linux path, for callers inside the layer.
FileHandle CreateFileLinux(const std::string& path, DWORD desiredAccess, DWORD creationDisposition,
                           DWORD flagsAndAttributes = 0);

BOOL CloseHandle(FileHandle& handle);

// Reads until `toRead` bytes or the end of the file; fewer bytes with TRUE
// is the end of the file, as Windows gives it.
BOOL ReadFile(FileHandle& handle, void* buffer, DWORD toRead, DWORD* read, std::nullptr_t overlapped = nullptr);
// Writes all bytes or fails; on failure *written holds what did reach the file.
BOOL WriteFile(FileHandle& handle, const void* buffer, DWORD toWrite, DWORD* written,
               std::nullptr_t overlapped = nullptr);

BOOL SetFilePointerEx(FileHandle& handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);
// The 32-bit form: the low part of the new position, or
// INVALID_SET_FILE_POINTER with a last error other than 0.
DWORD SetFilePointer(FileHandle& handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod);
BOOL GetFileSizeEx(FileHandle& handle, LARGE_INTEGER* size);
// Cuts or extends the file at the current position.
BOOL SetEndOfFile(FileHandle& handle);
BOOL FlushFileBuffers(FileHandle& handle);

// Creation time is the statx birth time where the file system keeps one,
// else the status-change time. Setting the creation time is accepted and
// ignored: Linux offers no way to set a birth time. Null or zero times are
// left as they are.
BOOL GetFileTime(FileHandle& handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(FileHandle& handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
// The same for a file known to have no stored attribute bits (made new by
// the caller, none stored since): the times alone, with nothing to restamp.
BOOL SetFileTimeWithoutBits(FileHandle& handle, const FILETIME* lastAccess, const FILETIME* lastWrite);

}  // namespace platform
