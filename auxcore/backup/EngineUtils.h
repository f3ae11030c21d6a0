// The file backup engine's small path, file and folder routines, shared by
// its jobs, set readers, restore and compare. Paths are in Windows form and
// reach the file system through the platform path map, so drive letters and
// "\\host\share" names resolve through the drive and UNC tables. Stateless;
// safe from any thread (results that fail set the thread's last error).
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <memory>
#include <vector>

namespace platform {
class FileHandle;
}

// This system always behaves as the NT family (platform id 2).
bool IsWindowsNT();

// The handle's current 64-bit position; -1 on failure.
LONGLONG GetFilePosition64(platform::FileHandle& handle);

// 1 when the last-write time of the file (kind 101: the folder) equals
// `time`, else 0; also 0 when it cannot be opened.
int FileTimeMatches(const CString& path, const FILETIME& time, DWORD kind);

// The folder of the process's program file in Windows form, without the
// trailing backslash. The buffer form answers the length, or 0 (buffer
// untouched) when the folder cannot be named or does not fit with its
// terminator.
CString GetModuleDirectory();
DWORD GetModuleDirectory(char16_t* buffer, DWORD size);

// Clears the archive attribute and keeps every other one (read-only stays
// read-only). 0 when the file has no attributes (it is missing), else 1.
int ClearArchiveAttribute(const CString& path);

// 1 when the path exists (file or folder).
int FileExists(const CString& path);

// Appends the parts between backslashes; empty parts are dropped, and a
// backslash at index 0 or 1 does not end a part, so "\\server\share\x"
// gives "\\server", "share", "x".
void SplitPathComponents(const CString& path, std::vector<CString>& parts);

// For each component of `newParts` from the first one that differs from
// `oldParts` on, its full path: prefix, the components up to it joined by
// backslashes, and a trailing backslash. Appended to `paths`.
void DiffPathComponents(const std::vector<CString>& oldParts, const std::vector<CString>& newParts,
                        const CString& prefix, std::vector<CString>& paths);

// A folder entry (kind 101, flags 3, that volume number, sizes and offsets
// 0) for each path without its trailing backslash, appended to `list`. The
// list's owner frees them (DeleteAll).
void AddPathEntries(CCatalogEntryList& list, const std::vector<CString>& paths, BYTE volumeNumber);
// One such entry, for a reader that hands entries on one at a time.
std::unique_ptr<CCatalogEntry> MakePathEntry(const CString& path, BYTE volumeNumber);

// The file a stored volume name stands for, next to the set's descriptor
// (`referencePath`). The stored name is taken as it is only when it names an
// existing regular file with the volume extension ".QBF"; anything else
// (a missing file, a folder, a device, some other kind of file) is looked for
// under its own file name in the descriptor's folder, so names read from a
// set never lead the engine to arbitrary files. Answers 0.
int ResolveSiblingPath(const CString& referencePath, const CString& name, CString& result);

// 0 when `path` is `folder` or lies inside it (both compared with a trailing
// backslash, case-sensitive), -1 when the folder is empty, else 1.
int ComparePathPrefix(const CString& folder, const CString& path);

// 1 for "\\server" or "\\server\share", each optionally with one trailing
// backslash; else 0.
int IsUncShareRoot(const CString& path);

CString AppendChar(const CString& text, char16_t ch);
// A file entry's full path: its folder's path, "\" and the name, without a
// second backslash after a folder that ends with one (a drive or share root).
CString JoinEntryPath(const CString& folder, const CString& name);
// True when `text` equals the 8-bit text in the ANSI code page.
bool CompareWithNarrow(const char* narrow, const CString& text);

// Creates the folder and, when its parent is missing, every missing
// component from the root down. 0 when the folder exists afterwards (also
// when it existed before), -1 with the last error when it cannot be created
// or the path names a file.
int CreateDirectoryTree(const CString& path);

// Creates the folder; when that fails for another reason than "exists" (183)
// or "access denied" (5), creates its parents first and tries once more.
void CreateDirectoryRecursive(const CString& path);

// The root of a Windows path: "X:\" for a drive path, "\\host\share\" for a
// network path; empty when the path has neither.
CString GetPathRoot(const CString& path);
