// The service manager's run-time files: the status record that the service
// program writes and every process reads, the start lock, and the small file
// helpers behind them. Internal to platform_services. Stateless functions;
// a FileLock belongs to one thread.
//
// Status record "<root>/run/keepline/services/<key>.status", 64 bytes,
// little-endian, replaced by rename:
//   0  magic "KSST"        4  version 1
//   8  process id          12 flags (bit 0: the program's dispatcher connected)
//   16 process start time in clock ticks after boot (/proc/<pid>/stat field
//      22), so that a reused pid is not taken for the service
//   24 SERVICE_STATUS (28 bytes)
//   52 12 reserved bytes, zero
// A record whose process is gone (or is another process now) reads as
// stopped with ERROR_PROCESS_ABORTED unless it already said stopped.
#pragma once

#include "platform/core/Errors.h"
#include "platform/services/ServiceTypes.h"

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <optional>
#include <string>

namespace platform::svc {

// Set by StartService in the program's environment: the name it was started as.
inline constexpr const char* kServiceNameVariable = "KEEPLINE_SERVICE_NAME";

inline constexpr DWORD kStatusMagic = 0x5453534B;  // "KSST"
inline constexpr DWORD kStatusVersion = 1;
inline constexpr DWORD kStatusDispatcherConnected = 0x1;

struct ServiceStatusRecord {
  DWORD magic;
  DWORD version;
  DWORD processId;
  DWORD flags;
  QWORD processStart;
  SERVICE_STATUS status;
  BYTE reserved[12];
};
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(ServiceStatusRecord) == 64);
static_assert(offsetof(ServiceStatusRecord, processId) == 8);
static_assert(offsetof(ServiceStatusRecord, flags) == 12);
static_assert(offsetof(ServiceStatusRecord, processStart) == 16);
static_assert(offsetof(ServiceStatusRecord, status) == 24);
static_assert(offsetof(ServiceStatusRecord, reserved) == 52);

// The start time of a live (not zombie) process, nullopt when it is gone.
std::optional<QWORD> ProcessStartTicks(pid_t pid);
bool IsSameProcessAlive(pid_t pid, QWORD startTicks);

// The stored record, nullopt when absent or not a whole record of ours.
std::optional<ServiceStatusRecord> ReadStatusRecord(const std::string& path);
DWORD WriteStatusRecord(const std::string& path, const ServiceStatusRecord& record);

// The status as the manager answers it, with the live process id (0 unless
// the process runs and has not reported stopped).
SERVICE_STATUS_PROCESS EffectiveStatus(const std::optional<ServiceStatusRecord>& record);

// File helpers; they answer 0 or a Win32 code.
DWORD MakeFolders(const std::string& path, mode_t mode);
DWORD ReadSmallFile(const std::string& path, size_t limit, std::string* text);
// Writes `data` to a temporary file beside `path` and renames it into place;
// with `exclusive`, links it instead and answers `existsError` when `path`
// is there already.
DWORD ReplaceFile(const std::string& path, const std::string& data, mode_t mode, bool exclusive = false,
                  DWORD existsError = ERROR_ALREADY_EXISTS);

// An exclusive flock on a lock file, released when it goes out of scope.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // 0 when the lock is held, else the Win32 code of the failure.
  DWORD Error() const { return m_error; }

 private:
  int m_fd = -1;
  DWORD m_error = 0;
};

}  // namespace platform::svc
