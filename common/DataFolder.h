// The data folder, the report date and time texts and the 64-bit file seek
// that every deliverable compiles in. Stateless; any thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>

namespace platform {
class FileHandle;
}

// The data folder "<common data root>\Morvane Holdwerks\Qvr Keepline 5" in
// Windows form (the common data root is "<machine root>/var/lib", named
// through the drive table), created with its missing parents. Empty, with
// the last error set, when it cannot be created or no drive covers it.
CString GetAppDataFolder();

// The time is a UTC FILETIME; both texts show it in local time. An invalid
// time (not convertible, or before 1900) gives an empty text.
// "mm/dd/yy".
void FormatDateText(CString& text, const FILETIME& time);
// "h:mm:ss AM" / "h:mm:ss PM": 0:xx is 12 AM, 12:xx is 12 PM.
void FormatTimeText(CString& text, const FILETIME& time);
// The same into a caller's buffer of `chars` characters, cut to fit and
// always terminated.
void FormatDateText(char16_t* buffer, size_t chars, const FILETIME& time);
void FormatTimeText(char16_t* buffer, size_t chars, const FILETIME& time);

// Moves the file position by `distance` from FILE_BEGIN, FILE_CURRENT or
// FILE_END and answers the new position; -1 on failure (last error set).
LONGLONG SeekFile64(platform::FileHandle& handle, LONGLONG distance, DWORD method);
