// The private-profile routines over IniFile, with the Win32 argument rules:
// a null section or key asks for the list of names, a null value removes a
// key, a null key removes a section. The file is named by its Linux path.
// Every call reads the file afresh; writes hold an exclusive lock on the
// file's folder around their read-modify-write, so processes and threads
// may share a file. Results follow the Win32 routines, last error included.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>

namespace platform {

// Copies the value (or the default, trailing blanks removed) into `buffer`
// and answers its length; cut to size - 1 when it does not fit. With a null
// section: the section names, with a null key: the section's key names, each
// ended by NUL and the list by a second NUL (size - 2 when cut).
DWORD GetPrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                               char16_t* buffer, DWORD size, const std::string& file);

// Leading decimal digits of the value (optional sign); the default for a
// missing key or an empty value.
UINT GetPrivateProfileIntW(const char16_t* section, const char16_t* key, INT defaultValue, const std::string& file);

// TRUE on success. A null value removes the key, a null key the section.
// Texts with a line break are refused (ERROR_INVALID_PARAMETER), as they
// would add lines of their own to the file.
BOOL WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const std::string& file);

// "key=value\0...\0\0" for the section's entries; size - 2 when cut.
DWORD GetPrivateProfileSectionW(const char16_t* section, char16_t* buffer, DWORD size, const std::string& file);
// "name\0...\0\0" for every section; size - 2 when cut.
DWORD GetPrivateProfileSectionNamesW(char16_t* buffer, DWORD size, const std::string& file);

// The value without a length limit, or the default.
CString ReadProfileString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                          const std::string& file);

}  // namespace platform
