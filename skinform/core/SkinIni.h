// The skin ini path the host hands over, and the readers every geometry
// class uses. The path is one per process; each read takes a copy of it, so
// a window reads the file that is current when it is laid out. While no path
// is set every read answers the caller's default. Thread-safe.
#pragma once

#include "platform/core/String.h"

#include <string>

// The host's skin ini file (a UTF-16 path); null or empty returns to the
// compiled-in defaults.
extern "C" void SetSkinIniFile(const char16_t* path);

namespace skinform {

// The current path (UTF-8), empty when none is set.
std::string SkinIniPath();

// An integer key, the default for a missing key or no ini.
int ReadSkinInt(const char16_t* section, const char16_t* key, int defaultValue);
// A text key, at most 255 characters (the readers' buffer holds 256).
CString ReadSkinText(const char16_t* section, const char16_t* key, const char16_t* defaultValue);

inline constexpr int kSkinTextBuffer = 256;

}  // namespace skinform
