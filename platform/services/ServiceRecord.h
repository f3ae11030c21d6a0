// Registration records of the service manager: one text file per service,
// "<root>/etc/keepline/services/<key>.service", where the key is the service
// name in lower case (names compare without regard to case, as on Windows).
// Values, no shared state; the files are replaced by rename, so a reader sees
// a whole record or none.
//
// Format (UTF-8, one "Key=value" per line, unknown keys are refused):
//
//   [Service]
//   Name=QvrVaultsvc
//   DisplayName=Qvr Keepline 5 Backup Service
//   Description=Qvr Keepline 5 Backup service for backup(restore).  \r\n
//   Type=272                   ; decimal service type flags
//   Start=auto|manual|disabled
//   ErrorControl=1
//   Program=/opt/keepline/bin/Vaultsvc
//   Argument=...               ; zero or more, in order
//   Dependency=...             ; zero or more
//
// Values escape "\" as "\\", CR as "\r", LF as "\n" and every other control
// character as "\xHH"; nothing else is escaped.
#pragma once

#include "platform/core/String.h"
#include "platform/services/ServiceTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ServiceConfig {
  CString name;
  CString displayName;
  CString description;
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  // The program's absolute path, then its arguments: an argument vector that
  // is exec'd as it stands, never handed to a shell.
  std::vector<CString> command;
  std::vector<CString> dependencies;
};

inline constexpr int kMaxServiceNameLength = 256;

// True for a name the manager accepts: 1 to 256 units, no "/", "\" or
// control characters, and short enough that its control socket path fits.
bool IsValidServiceName(std::u16string_view name);

// The lower-case UTF-8 file key of a (valid) name.
std::string ServiceKey(std::u16string_view name);

// "<root>/etc/keepline/services" and "<root>/run/keepline/services".
std::string ServiceRecordFolder();
std::string ServiceRuntimeFolder();
std::string ServiceRecordPath(std::u16string_view name);
std::string ServiceStatusPath(std::u16string_view name);
std::string ServiceControlPath(std::u16string_view name);
std::string ServiceLockPath(std::u16string_view name);
std::string ServiceLogPath(std::u16string_view name);
// "<root>/etc/systemd/system/<key>.service".
std::string ServiceSystemdUnitPath(std::u16string_view name);

// The record's text, and its strict reader (nullopt for a damaged record).
std::string FormatServiceRecord(const ServiceConfig& config);
std::optional<ServiceConfig> ParseServiceRecord(std::string_view text);

// Reads the record of `name`: ERROR_SERVICE_DOES_NOT_EXIST when there is
// none, ERROR_INVALID_DATA when it does not parse or names another service.
std::optional<ServiceConfig> ReadServiceRecord(std::u16string_view name, DWORD* error);

// Writes the record through a temporary file; with `exclusive` an existing
// record is left alone and the answer is ERROR_SERVICE_EXISTS. Answers 0 or
// the Win32 code of the failure.
DWORD WriteServiceRecord(const ServiceConfig& config, bool exclusive);

// A systemd unit that starts the program as this manager would (so its
// dispatcher connects) and, for automatic start, at boot.
std::string FormatSystemdUnit(const ServiceConfig& config);

}  // namespace platform
