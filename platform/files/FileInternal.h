// Helpers shared by the sources of the file layer; not for other callers.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"
#include "platform/files/Env.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace platform::filedetail {

inline constexpr char kAttribXattr[] = "user.keepline.attrib";

// Windows form to Linux path; on failure the last error is set.
std::optional<std::string> Translate(const char16_t* path);

// The folder part of a Linux path ("/" for "/x").
std::string ParentOf(const std::string& path);

// The Win32 code for errno `err` from a call on `path`: ENOENT means 2 when
// the folder holding `path` exists and 3 when it does not, as Windows
// tells a missing file from a missing path.
DWORD ErrorFor(int err, const std::string& path);

inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The attribute word of `path` whose stat is `st`.
DWORD AttributesOf(Env& env, const std::string& path, const FileStat& st);
// The same from the attribute xattr's value (null: the file has none).
DWORD AttributesFrom(const FileStat& st, const std::string* rawXattr);
// Whether a file of mode `mode` can carry the attribute xattr at all: user
// xattrs exist on files and folders only (any other kind reads as having none).
inline bool CanHoldAttributeXattr(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }
// Stores the xattr-kept bits of `attributes` for `path` (stat `st`); 0 or
// errno. A file system without xattrs is not an error.
// `fresh`: the file was just made and has no stored bits, so none are read.
// *stored (when given): the file has the xattr now.
int StoreAttributeBits(Env& env, const std::string& path, const FileStat& st, DWORD attributes, bool fresh = false,
                       bool* stored = nullptr);
// After the write time of `path` moved from `before` to `after` without a
// change of contents, stores the bits again against the new time.
void RestampAttributeBits(Env& env, const std::string& path, const FileStat& before, const FileStat& after);
// The raw attribute xattr of a file, to carry along on copies ("" when absent).
std::string RawAttributeXattr(Env& env, const std::string& path);

}  // namespace platform::filedetail
