// Replacing a whole file by writing a temporary file next to it and renaming
// it over the old one, so that readers see one whole version or the other.
// Stateless; safe from any thread.
#pragma once

#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// Writes `bytes` to ".<name>.XXXXXX" in the file's folder, gives it `mode`
// (whatever the umask), syncs it and renames it over `linuxPath`. The
// temporary file is removed on every failure. Answers ERROR_SUCCESS, or
// ERROR_PATH_NOT_FOUND when the folder is missing, or the Win32 code of the
// failing call.
DWORD ReplaceFileContents(const std::string& linuxPath, std::string_view bytes, mode_t mode);

}  // namespace platform
