// Helpers of the stream tests: whole streams through BackupRead and
// BackupWrite in small, odd-sized pieces, and the views of a file that the
// system's own tools give.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/files/FileHandle.h"

#include <string>
#include <vector>

namespace streamtest {

// The whole stream of `file`, read `piece` bytes at a time; the last error
// is kept when a read fails (*ok false).
std::vector<BYTE> ReadWholeStream(platform::FileHandle& file, bool security, DWORD piece, bool* ok);
// Feeds `stream` in `piece`-byte writes and ends it with abort; 0 or the
// first error.
DWORD WriteWholeStream(platform::FileHandle& file, const std::vector<BYTE>& stream, bool security, DWORD piece);

// getfacl, getfattr -d and stat of a Linux path, without the lines that
// name the file or hold the file layer's attribute word.
std::string AclView(const std::string& path);
std::string XattrView(const std::string& path);
std::string StatView(const std::string& path);

}  // namespace streamtest
