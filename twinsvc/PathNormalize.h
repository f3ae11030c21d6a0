// The path forms that jobs store: a normalised path keeps its segments
// joined by single backslashes, without "." and ".." and without a
// trailing backslash, and must keep its root (a drive "X:" or a network
// root "\\server"), so that no stored path resolves against the service's
// working folder. Pure functions; any thread.
#pragma once

#include "platform/core/String.h"

#include <optional>

namespace twinsvc {

// true with `out` set when at least one segment remains and the result
// starts with a drive ("X:") or a network root ("\\server"); false (out
// untouched) otherwise.
bool NormalizePath(const CString& path, CString& out);
// The position just behind "X:\" or "\\server\share\"; nullopt for any
// other path.
std::optional<int> SkipPathRoot(const CString& path);
// The root of `path` (see SkipPathRoot), the whole path when it has none;
// false only for an empty path.
bool GetPathRoot(const CString& path, CString& out);
// A file name of a source folder as an entry stores it: one name, or names
// joined by single backslashes, that stays inside the folder. "." and "..",
// an empty name, a drive ("X:") or network root, a leading, trailing or
// doubled backslash, "/" and NUL are refused.
bool IsEntryFileName(const CString& name);

}  // namespace twinsvc
