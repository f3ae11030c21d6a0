// The registry store: typed values under keys of two hives, kept in text
// files under "<root>/etc/keepline/registry/" (machine) and
// "~/.config/keepline/registry/" (current user). Every call opens, reads or
// writes the store file of its key under a file lock, so processes share it.
//
// Store file: one per hive, "hive.reg" in the hive's folder, UTF-8 text,
// replaced through a temporary file and a rename under an flock on the
// folder's ".hive.lock". A key is a line "[path]" followed by its values:
//   "name"=sz:"text"            REG_SZ ("\\", "\"", "\uXXXX" escapes)
//   "name"=expand_sz:"text"     REG_EXPAND_SZ, kept unexpanded
//   "name"=dword:0000002a       REG_DWORD
//   "name"=qword:000000000000002a
//   "name"=multi_sz:"a","b"     REG_MULTI_SZ
//   "name"=hex:01,02            REG_BINARY; hex(N): for any other type N
// The name "" is the key's default value. Lines that do not parse are kept
// as they are on rewrite and are invisible to reads.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

enum : DWORD { REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7, REG_QWORD = 11 };

struct RegistryValue {
  DWORD type = REG_NONE;
  CString text;                 // REG_SZ, REG_EXPAND_SZ
  DWORD number = 0;             // REG_DWORD
  std::vector<BYTE> bytes;      // REG_BINARY and types without a form of their own
  QWORD number64 = 0;           // REG_QWORD
  std::vector<CString> strings; // REG_MULTI_SZ
};

// The folder of a hive's store: "<root>/etc/keepline/registry" or
// "$HOME/.config/keepline/registry"; empty when no home folder is known.
std::string RegistryStoreFolder(Hive hive);
// The current user's own configuration folder, "$HOME/.config/keepline"
// (the registry store and the user's option files lie in it); empty when
// no home folder is known.
std::string UserConfigFolder();

// Not in the core's table: a key handle whose key was deleted meanwhile, and
// a typed query of a value of another type.
inline constexpr DWORD kErrorKeyDeleted = 1018;        // ERROR_KEY_DELETED
inline constexpr DWORD kErrorUnsupportedType = 1630;   // ERROR_UNSUPPORTED_TYPE

// A key path as Windows writes it: "SOFTWARE\Morvane Holdwerks\Qvr Keepline 5".
// Key names compare without regard to case.
class RegistryKey {
 public:
  // Opens an existing key; ERROR_FILE_NOT_FOUND when it is missing.
  static DWORD Open(Hive hive, const CString& path, RegistryKey& out);
  // Opens or creates the key with its parents; *createdNew says which. A
  // key name with a control character is refused (ERROR_INVALID_PARAMETER).
  static DWORD Create(Hive hive, const CString& path, RegistryKey& out, bool* createdNew = nullptr);
  // Removes the key with all its subkeys; ERROR_FILE_NOT_FOUND when missing.
  static DWORD DeleteKey(Hive hive, const CString& path);

  // Query results: ERROR_FILE_NOT_FOUND for a missing value or key,
  // kErrorUnsupportedType when QueryString/QueryDword meet another type
  // (QueryString takes REG_SZ and REG_EXPAND_SZ). Setters answer
  // kErrorKeyDeleted when the key is gone.

  DWORD QueryValue(const CString& name, RegistryValue& out) const;
  DWORD QueryString(const CString& name, CString& out) const;
  DWORD QueryDword(const CString& name, DWORD& out) const;
  DWORD SetString(const CString& name, const CString& value, DWORD type = REG_SZ);
  DWORD SetDword(const CString& name, DWORD value);
  DWORD SetBinary(const CString& name, const std::vector<BYTE>& value);
  DWORD SetQword(const CString& name, QWORD value);
  DWORD SetMultiString(const CString& name, const std::vector<CString>& value);
  // Stores the value in the form its type selects.
  DWORD SetValue(const CString& name, const RegistryValue& value);
  DWORD DeleteValue(const CString& name);
  std::vector<CString> ValueNames() const;
  std::vector<CString> SubKeyNames() const;

  Hive hive() const { return m_hive; }
  const CString& path() const { return m_path; }

 private:
  Hive m_hive = Hive::LocalMachine;
  CString m_path;
};

// Convenience for settings with defaults: the string value, or `fallback`
// when the key or the value is missing or of another type.
CString ReadRegistryString(Hive hive, const CString& path, const CString& name, const CString& fallback);
DWORD ReadRegistryDword(Hive hive, const CString& path, const CString& name, DWORD fallback);

}  // namespace platform
