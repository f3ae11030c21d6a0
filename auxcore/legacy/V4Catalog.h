// The listing of a version-4 set file for the desktop application: its
// folder and file records as the catalog entry list that version-5 listings
// give (computer, roots, folders each followed by their files), built with
// a folder index that lives for one call. One thread per call.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/legacy/V4Records.h"
#include "platform/core/String.h"

#include <functional>
#include <string>

// Shows the notice that a file is not its set's last (text 1154).
using V4NoticeFunction = std::function<void(const CString& message, const CString& caption)>;

// Walks the records of one set file: onFolder gets each folder name with
// its backslash appended, onFile each file's name. 0, or -1 when the file
// does not open, has no trailer, its header is no "SSET", or a record
// cannot be read whole (the walk stops there).
int ReadVersion4Catalog(const CString& path,
                        const std::function<void(const V4FolderRecord&, const std::string&)>& onFolder,
                        const std::function<void(const V4FileRecord&, const std::string&)>& onFile,
                        const V4NoticeFunction& notice);

// Appends the listing of the set file to the list: 0 when the catalog was
// read, -1 when it was not (the list then holds what was gathered and the
// computer entry). `notice` null: through the prompt program.
int BuildVersion4CatalogWith(CCatalogEntryList& list, const CString& setFile, const V4NoticeFunction& notice);

// Trailing backslashes removed, the text behind the last backslash.
CString FileNameFromPath(const CString& path);
// Trailing backslashes removed, the text up to and including the last
// backslash; empty without one or when that is exactly "\\".
CString ParentFolderOf(const CString& path);
// The folder index's hash: 0xDEADBEEF plus at most 16 sampled code units.
DWORD V4FolderHash(const CString& path);
