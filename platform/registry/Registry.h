// The registry store: typed values under keys of two hives, kept in text
// files under "<root>/etc/keepline/registry/" (machine) and
// "~/.config/keepline/registry/" (current user). Every call opens, reads or
// writes the store file of its key under a file lock, so processes share it.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <optional>
#include <vector>

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

enum : DWORD { REG_NONE = 0, REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7, REG_QWORD = 11 };

struct RegistryValue {
  DWORD type = REG_NONE;
  CString text;                 // REG_SZ, REG_EXPAND_SZ
  DWORD number = 0;             // REG_DWORD
  std::vector<BYTE> bytes;      // REG_BINARY
};

// A key path as Windows writes it: "SOFTWARE\Morvane Holdwerks\Qvr Keepline 5".
// Key names compare without regard to case.
class RegistryKey {
 public:
  // Opens an existing key; ERROR_FILE_NOT_FOUND when it is missing.
  static DWORD Open(Hive hive, const CString& path, RegistryKey& out);
  // Opens or creates the key with its parents; *createdNew says which.
  static DWORD Create(Hive hive, const CString& path, RegistryKey& out, bool* createdNew = nullptr);
  static DWORD DeleteKey(Hive hive, const CString& path);

  DWORD QueryValue(const CString& name, RegistryValue& out) const;
  DWORD QueryString(const CString& name, CString& out) const;
  DWORD QueryDword(const CString& name, DWORD& out) const;
  DWORD SetString(const CString& name, const CString& value, DWORD type = REG_SZ);
  DWORD SetDword(const CString& name, DWORD value);
  DWORD SetBinary(const CString& name, const std::vector<BYTE>& value);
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
