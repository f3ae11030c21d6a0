// File attributes as GetFileAttributesW/SetFileAttributesW give them on
// Linux: DIRECTORY from the file type, READONLY from the mode (no write
// bit), and the bits Linux lacks (hidden, system, archive, ...) in the
// user xattr "user.keepline.attrib" where the file system has xattrs;
// without xattrs those bits are silently absent. Stateless, thread-safe.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"

#include <string>
#include <string_view>

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x4000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

namespace platform {

// INVALID_FILE_ATTRIBUTES with last error 2 (no such file) or 3 (no such
// folder on the way) on failure. A file that never had its bits stored
// reports ARCHIVE, as every file Windows creates or writes has it; a
// file whose archive bit was cleared reports it again once its contents
// change (its write time moves), as Windows sets it on every write.
DWORD GetFileAttributesW(const char16_t* fileName);
DWORD GetFileAttributesLinux(const std::string& path);
struct FileStat;
// The same for a file whose record the caller has just read (`st`, of the
// file `path` names, e.g. by its open descriptor): one look-up fewer.
DWORD GetFileAttributesLinux(const std::string& path, const FileStat& st);
// The same for the file open as `fd` (opened from `path`): its stored bits
// read through the descriptor, without a walk of the path.
DWORD GetFileAttributesLinux(int fd, const std::string& path, const FileStat& st);
// The same where the caller has listed the open file's xattr names just now
// (`names`, each ended by a NUL, as flistxattr gives them): the stored bits
// are read only when the list holds them, so that a file without them
// costs no call.
DWORD GetFileAttributesFromNames(int fd, const std::string& path, const FileStat& st, std::string_view names);
// The bits of the entry `name` of a folder as its listing gives them (`st`:
// the listing's record of it), looked up from the folder's descriptor
// `dirFd` (any descriptor of the folder, O_PATH too), or by the path
// `folder`/`name` when it is -1.
DWORD GetFileAttributesAt(int dirFd, const std::string& folder, const std::string& name, const FileStat& st);

// READONLY on a file clears every write bit of the mode; clearing it gives
// the owner write access back. A folder's READONLY bit is kept in the
// xattr only, since on Linux it would forbid creating files in it.
// NORMAL alone clears everything; DIRECTORY is ignored.
BOOL SetFileAttributesW(const char16_t* fileName, DWORD attributes);
BOOL SetFileAttributesLinux(const std::string& path, DWORD attributes);
// The same for a file the caller has just made and holds open as `fd`
// (reached by `path`): it has no stored bits yet, so none are read.
// *stored: bits were stored, the file has the xattr now.
BOOL SetNewFileAttributesLinux(int fd, const std::string& path, DWORD attributes, bool* stored);
// The same with the record the caller read of `fd` just now: no look-up.
BOOL SetNewFileAttributesLinux(const std::string& path, const FileStat& st, DWORD attributes, bool* stored);

}  // namespace platform
