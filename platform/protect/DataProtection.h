// Data protection for the current user, in place of CryptProtectData: data
// is sealed with AES-256-GCM under the user's own random 32-byte key, kept
// in "~/.config/keepline/protect.key" (mode 0600, folder 0700), made on
// first use. Only that user (and root) can unseal it; a copy of the sealed
// data on another account or machine does not open. Thread-safe; the key
// file is read on every call (it is 32 bytes).
//
// Sealed form: the byte 1, a 12-byte random nonce, the cipher text, the
// 16-byte tag. The version byte and the nonce are authenticated.
#pragma once

#include "platform/core/Win32Types.h"

#include <string>
#include <string_view>

namespace platform {

// "<home>/.config/keepline/protect.key"; empty without a home folder.
std::string DataProtectionKeyPath();

// Seals `plain`; ERROR_SUCCESS, or the Win32 code of what failed (the key
// file cannot be made or read). Nothing is written to `sealed` on failure.
DWORD ProtectData(std::string_view plain, std::string& sealed);
// Opens sealed data; ERROR_SUCCESS, or ERROR_INVALID_DATA when the data is
// damaged or was sealed under another key, or the code of a key-file
// failure. No key is made here: without a key nothing can be opened.
DWORD UnprotectData(std::string_view sealed, std::string& plain);

}  // namespace platform
