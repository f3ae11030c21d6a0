// Archives on disk, through the file layer (and so through its Env seam):
// a stored archive goes to a temporary name beside the target, is flushed
// and renamed into place, so that a failed write never leaves a half
// archive under the target's name; loading reads the whole file. Both
// answer a Win32 code (ERROR_SUCCESS or the failing call's) and, on failure,
// a one-line reason. Stateless and thread-safe.
#pragma once

#include "platform/archive/Archive.h"
#include "platform/core/Win32Types.h"

#include <string>

namespace platform {

DWORD StoreArchiveFile(const std::string& linuxPath, const CArchive& ar, std::string* reason = nullptr);
DWORD StoreArchiveFileW(const char16_t* path, const CArchive& ar, std::string* reason = nullptr);
DWORD LoadArchiveFile(const std::string& linuxPath, std::string* bytes, std::string* reason = nullptr);
DWORD LoadArchiveFileW(const char16_t* path, std::string* bytes, std::string* reason = nullptr);

}  // namespace platform
