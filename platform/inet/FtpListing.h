// One entry of an FTP folder listing, as a find over the folder gives it:
// name, folder flag, size and time, read from a machine listing (MLSD) or,
// for servers without one, from a Unix-style LIST line parsed strictly.
// A line that does not parse, is longer than kMaxFtpListingLine, or names
// something that is no plain name (empty, ".", "..", or holding "/", "\" or
// a control character) gives no entry. Stateless functions.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr std::size_t kMaxFtpListingLine = 4096;
// A listing with more entries than this fails as a whole.
inline constexpr std::size_t kMaxFtpListingEntries = 200000;

struct FtpEntry {
  CString name;
  bool folder = false;
  std::uint64_t size = 0;
  // UTC; wYear 0 when the server gave no usable time.
  SYSTEMTIME time{};
};

// "type=file;size=12;modify=20240102030405; name".
std::optional<FtpEntry> ParseMlsdLine(std::string_view line);
// "-rw-r--r-- 1 owner group 12 Jan 02 03:04 name" (or a year in place of
// the time); a link's " -> target" is not part of its name. `thisYear`
// dates a line that gives a time and no year.
std::optional<FtpEntry> ParseListLine(std::string_view line, int thisYear);
// Whether the server's name can be one item of a folder.
bool IsPlainFtpName(std::u16string_view name);
