// The service program's side of the service manager, in the form of the
// Win32 calls: the dispatcher runs the service main on a thread of its own
// and serves the control socket on the calling thread, where the control
// handler runs, one control at a time. One service per process.
//
// A program started by StartService (or by the systemd unit the manager
// writes) connects; started any other way, from a console or a debugger, the
// dispatcher fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, so
// the program can run its body in the foreground. SIGTERM while dispatching
// becomes the shutdown control (or stop, when shutdown is not accepted).
#pragma once

#include "platform/services/ServiceTypes.h"

namespace platform {

// Returns TRUE once the service has reported SERVICE_STOPPED (its main may
// still be running then; it ends with the process). The service main gets
// argc 1 and argv { the service's name }.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table);

// Valid only inside a connected dispatcher's process, for its service name
// (ERROR_SERVICE_DOES_NOT_EXIST otherwise). Registering again replaces the
// handler. The handle stays valid for the life of the process.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                   LPVOID context);

// Records the status for every process to read. Fails with
// ERROR_INVALID_HANDLE for a foreign handle or after SERVICE_STOPPED was
// reported, ERROR_INVALID_DATA for a state outside 1 to 7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

}  // namespace platform
