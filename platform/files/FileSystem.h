// Folder and file operations by name: create and remove folders, delete,
// move (copy and delete across file systems), copy, temporary folder and
// names, the program's own file, and the free space of a volume. All
// through CurrentEnv(); stateless and thread-safe; failures set the last
// error to the Win32 code the callers test.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <string>
#include <string_view>

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// What a cancelled CopyFileExW answers.
inline constexpr DWORD ERROR_REQUEST_ABORTED = 1235;
inline constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x1;
inline constexpr DWORD COPY_FILE_ALLOW_DECRYPTED_DESTINATION = 0x8;
inline constexpr DWORD PROGRESS_CONTINUE = 0;
inline constexpr DWORD PROGRESS_CANCEL = 1;
inline constexpr DWORD PROGRESS_STOP = 2;
inline constexpr DWORD PROGRESS_QUIET = 3;
inline constexpr DWORD CALLBACK_CHUNK_FINISHED = 0;
inline constexpr DWORD CALLBACK_STREAM_SWITCH = 1;

// GetDriveType codes.
inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;

namespace platform {

// 183 when the folder exists (as a folder or a file), 3 when its parent is missing.
BOOL CreateDirectoryW(const char16_t* path, const void* securityAttributes = nullptr);
// Creates the folder and every missing parent; TRUE when the folder exists
// afterwards, also when it existed before. 3 when a component is a file.
BOOL CreateDirectoryTree(const char16_t* path);
BOOL CreateDirectoryTreeLinux(const std::string& path);
// 145 when the folder is not empty, 267 when the path is a file.
BOOL RemoveDirectoryW(const char16_t* path);
// 5 for a folder or a read-only file, as Windows refuses both.
BOOL DeleteFileW(const char16_t* path);
BOOL DeleteFileLinux(const std::string& path);

// Without MOVEFILE_REPLACE_EXISTING an existing target answers 183. Across
// file systems the move needs MOVEFILE_COPY_ALLOWED (else 17) and works for
// files only: the data goes to a temporary name beside the target, is
// flushed, gets the source's mode, times and attributes, is renamed into
// place, and then the source is deleted (when that fails the move still
// succeeds, as on Windows).
BOOL MoveFileExW(const char16_t* existing, const char16_t* target, DWORD flags);
BOOL MoveFileLinux(const std::string& existing, const std::string& target, DWORD flags);
// Copies data, mode, last-write time and attributes through a temporary
// name beside the target, so that a failed copy never leaves a partial
// target. failIfExists: 80 when the target exists. A read-only target
// answers 5, as on Windows.
BOOL CopyFileW(const char16_t* existing, const char16_t* target, BOOL failIfExists);
BOOL CopyFileLinux(const std::string& existing, const std::string& target, BOOL failIfExists);

// The copy of CopyFileW with a progress routine and a cancel word. The data
// goes to a temporary name in the target's folder, created new and never
// through a link, is flushed and renamed into place, so that a target is
// either whole or absent; with COPY_FILE_FAIL_IF_EXISTS an existing target
// answers 80 and is never replaced, also when it appears during the copy.
// The routine is called once before the data (bytes 0) and after every
// chunk of at most 1 MiB; PROGRESS_CANCEL or PROGRESS_STOP from it, or a
// non-zero `*cancel` (read before every chunk), ends the copy with 1235 and
// removes the temporary file. Errors come back as Win32 codes (112 disk
// full). The handle arguments of the routine are always null.
using LPPROGRESS_ROUTINE = DWORD (*)(LARGE_INTEGER totalFileSize, LARGE_INTEGER totalBytesTransferred,
                                     LARGE_INTEGER streamSize, LARGE_INTEGER streamBytesTransferred,
                                     DWORD streamNumber, DWORD callbackReason, void* sourceFile,
                                     void* destinationFile, void* data);
BOOL CopyFileExW(const char16_t* existing, const char16_t* target, LPPROGRESS_ROUTINE progress, void* data,
                 BOOL* cancel, DWORD copyFlags);
BOOL CopyFileExLinux(const std::string& existing, const std::string& target, LPPROGRESS_ROUTINE progress,
                     void* data, BOOL* cancel, DWORD copyFlags);

// Replaces a whole file as ReplaceFileContents (platform/core/FileReplace.h)
// does, but through CurrentEnv(), so that tests can fail each step: the
// bytes go to a temporary name in the file's folder, get `mode`, are
// synced and renamed over `linuxPath`; the temporary file is removed on
// every failure and the old file stays whole. ERROR_PATH_NOT_FOUND when the
// folder is missing, else the Win32 code of the failing call.
DWORD ReplaceFileLinux(const std::string& linuxPath, std::string_view bytes, mode_t mode);

// The temporary folder is "<machine root>/tmp" (plain /tmp for the real
// machine), so that a test's private root keeps its temporary files; it is
// created (mode 1777) when missing. The Windows form ends with '\'.
// Answers the length without the terminator, or the size needed with it
// when the buffer is too small, or 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, char16_t* buffer);
std::string TempFolderLinux();
// "<path>\<up to 3 chars of prefix><hex>.TMP"; unique == 0 picks a free
// number and creates the empty file, else only the name is made. The
// buffer holds MAX_PATH characters. 0 on failure (267 for a missing folder).
UINT GetTempFileNameW(const char16_t* pathName, const char16_t* prefix, UINT unique, char16_t* tempFileName);

// The executable (module == nullptr, through /proc/self/exe) or the shared
// library that contains the address `module`, in Windows form. Answers the
// length, or `size` with ERROR_INSUFFICIENT_BUFFER when the name was cut.
DWORD GetModuleFileNameW(const void* module, char16_t* fileName, DWORD size);
std::string ModuleLinuxPath(const void* module);

// Whether the file of `fd` (a regular file open for reading only) is open
// for writing through some other open: "held", as Windows would refuse a
// reader that does not share writing. A read lease (F_SETLEASE) is refused
// exactly then; the lease is given back at once. False when it cannot be
// told (a file system without leases, or a caller that neither owns the
// file nor may take leases).
bool IsOpenForWritingElsewhere(int fd);
// The folder of that module, Windows form, without a trailing '\'.
CString GetModuleFolder(const void* module = nullptr);

// The kind of drive a root ("C:\\", "C:", "\\\\host\\share\\") names, from the
// drive table: 5 for an optical drive, 2 for one marked removable; for any
// other mapped letter the file system of its folder decides (statfs): 6 for
// tmpfs and ramfs, 4 for NFS, CIFS/SMB and FUSE, else 3; 4 for a UNC path, 1
// for an unmapped letter or a text that names no root. Null is the drive of
// the current folder (C:).
UINT GetDriveTypeW(const char16_t* rootPathName);

// statvfs of the volume that holds `directory` (C:\ when null).
BOOL GetDiskFreeSpaceExW(const char16_t* directory, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes);

}  // namespace platform
