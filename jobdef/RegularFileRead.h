// Reading a whole file that a user names or that sits in a user's folder
// (job files, the desktop's option files): only a regular file is read. The
// file is opened O_NONBLOCK, so a FIFO or a device in its place cannot hold
// the caller, is checked on the open descriptor (a link to /dev/zero is a
// character device and is refused) and is read to at most `limit` bytes,
// so nothing placed there can fill the memory.
#pragma once

#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <string>

namespace jobdef {

// Real job files hold a few thousand selected paths at most.
inline constexpr off_t kMaxJobFileBytes = 64 * 1024 * 1024;

// S_OK with the bytes in `out`; else the open's or read's error,
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) for a folder,
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for anything else that is not a
// regular file and E_OUTOFMEMORY for a file larger than `limit`. `reason`,
// when given, gets a sentence that names the path and what to do.
HRESULT ReadRegularFile(const std::string& path, std::string& out, off_t limit = kMaxJobFileBytes,
                        std::string* reason = nullptr);

// What a file of this mode is, in words ("a FIFO", "a character device").
const char* FileKindWords(mode_t mode);

}  // namespace jobdef
