// The controller's side of the service manager, in the form of the Win32
// service control calls: registrations under the machine root's
// "etc/keepline/services", programs started detached with a status record
// and a control socket under "run/keepline/services" (ServiceRecord.h and
// ServiceDispatcher.h tell the files and the program's side). Calls answer
// FALSE or a null handle with the last error set, as on Windows.
// Thread-safe; a handle may be used from any thread until it is closed.
#pragma once

#include "platform/core/String.h"
#include "platform/services/ServiceRecord.h"
#include "platform/services/ServiceTypes.h"

#include <vector>

namespace platform {

// How long StartService waits for the program's dispatcher to connect, and
// ControlService for the handler's answer, as the Windows manager does.
inline constexpr DWORD kServiceStartTimeoutMs = 30000;
inline constexpr DWORD kServiceControlTimeoutMs = 30000;

// createFlags of CreateService.
inline constexpr DWORD kCreateSystemdUnit = 0x1;  // also write <root>/etc/systemd/system/<key>.service

// Only the local machine: `machineName` null, empty, "." or this host's name
// (else ERROR_NOT_SUPPORTED); `databaseName` is ignored.
SC_HANDLE OpenSCManager(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// `command` is the program's absolute path followed by its arguments
// (ERROR_INVALID_PARAMETER when empty or relative). Fails with
// ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME for a name the manager cannot
// keep, ERROR_ACCESS_DENIED without SC_MANAGER_CREATE_SERVICE or when the
// record folder may not be written.
SC_HANDLE CreateService(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                        DWORD serviceType, DWORD startType, DWORD errorControl,
                        const std::vector<CString>& command, const std::vector<CString>& dependencies = {},
                        DWORD createFlags = 0);

// ERROR_SERVICE_DOES_NOT_EXIST when there is no record, ERROR_INVALID_DATA
// when the record is damaged.
SC_HANDLE OpenService(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Removes the registration at once; a running instance keeps running and can
// still be controlled through handles opened before.
BOOL DeleteService(SC_HANDLE service);

// SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTIONW (null text clears it).
BOOL ChangeServiceConfig2(SC_HANDLE service, DWORD infoLevel, const void* info);
BOOL QueryServiceConfig(SC_HANDLE service, ServiceConfig* config);

// Starts the program detached (own session, stdin /dev/null, stdout and
// stderr to "run/keepline/services/<key>.log", working folder "/") and waits
// until its dispatcher connects. Start arguments for the service main are
// not supported (ERROR_NOT_SUPPORTED when numArgs > 0). Fails with
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, the exec's error
// (ERROR_FILE_NOT_FOUND for a missing program), ERROR_SERVICE_REQUEST_TIMEOUT
// when the program ends or does not connect in time (it is killed then).
BOOL StartService(SC_HANDLE service, DWORD numArgs = 0, LPCWSTR* args = nullptr);

// Delivers STOP, PAUSE, CONTINUE, INTERROGATE, SHUTDOWN or a code 128-255 and
// answers the status after it. Fails with ERROR_SERVICE_NOT_ACTIVE,
// ERROR_INVALID_SERVICE_CONTROL (not accepted now),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (no handler yet, or stop pending),
// ERROR_INVALID_PARAMETER (other codes), ERROR_ACCESS_DENIED (the caller is
// neither root nor the service's user), ERROR_SERVICE_REQUEST_TIMEOUT, or the
// code the handler answered.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Any process may ask. A record whose process is gone reads as stopped (with
// ERROR_PROCESS_ABORTED unless the service reported stopped itself).
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, SERVICE_STATUS_PROCESS* status);

// Polls the status every `pollMs` until it is `state`; FALSE with
// ERROR_SERVICE_REQUEST_TIMEOUT when `timeoutMs` passed first. `last`
// receives the last status seen.
BOOL WaitForServiceState(SC_HANDLE service, DWORD state, DWORD timeoutMs, DWORD pollMs = 100,
                         SERVICE_STATUS* last = nullptr);

// Sends the stop control (unless it is stopped already) and waits up to
// `timeoutMs` for the stopped state.
BOOL StopServiceWithin(SC_HANDLE service, DWORD timeoutMs);

// True when the named service is registered and reports running.
bool IsServiceRunning(LPCWSTR serviceName);

// Owns one manager or service handle.
class ScopedServiceHandle {
 public:
  ScopedServiceHandle() = default;
  explicit ScopedServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
  ~ScopedServiceHandle() { Reset(); }
  ScopedServiceHandle(ScopedServiceHandle&& other) noexcept : m_handle(other.Release()) {}
  ScopedServiceHandle& operator=(ScopedServiceHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;

  SC_HANDLE Get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  SC_HANDLE Release() {
    SC_HANDLE handle = m_handle;
    m_handle = nullptr;
    return handle;
  }
  void Reset(SC_HANDLE handle = nullptr) {
    if (m_handle) CloseServiceHandle(m_handle);
    m_handle = handle;
  }

 private:
  SC_HANDLE m_handle = nullptr;
};

}  // namespace platform
