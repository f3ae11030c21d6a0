// How the desktop shows sizes, dates and times: one unit style for every
// size ("512 bytes", "7.5 MB", "120 GB") and the user's locale for every
// date and time, whatever page shows them. Files keep their own forms;
// these texts are only shown. Any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdint>
#include <ctime>
#include <optional>

namespace vaultdesk {

// "0 bytes", "1 byte", "1023 bytes", then KB, MB, GB, TB and PB of 1024
// each: one decimal below 100 ("1.0 KB", "7.5 MB", "99.9 GB"), none from
// 100 on ("100 MB", "1023 MB"); the decimal sign is the locale's.
CString FormatSize(std::uint64_t bytes);

// The local date and time of `local` in the locale's own forms (its date,
// then its time with seconds); empty for a date that is not valid.
CString FormatDateTime(const std::tm& local);
// The same of an instant, in this machine's time zone.
CString FormatDateTime(std::time_t when);

// A file time (UTC) as this machine's local date and time; nullopt when it
// cannot be converted.
std::optional<std::tm> LocalTimeOf(const FILETIME& utc);

}  // namespace vaultdesk
