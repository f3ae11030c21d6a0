// The program Twinsvc: its start-up (service log, logger settings, string
// resources), its switches "RegServer", "Service" and "UnregServer" (after
// "-" or "/", any case), the registration it writes (the class, AppID,
// type library and event-log keys under the machine hive, the bus policy
// file and the interface file under the machine root) and the run as a
// service or, when the AppID has no "LocalService", as a local server in
// the foreground. The run's thread is the service's main thread: it owns
// the bus connection, serves every call and stops on the stop control.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>
#include <vector>

namespace twinsvc {

inline constexpr char16_t kAppId[] = u"{0B640D55-556E-40ED-A752-34B9A9D1133E}";
inline constexpr char16_t kServiceName[] = u"Twinsvc";

// "<root>/etc/dbus-1/system.d/Keepline.Twinsvc.conf" and
// "<root>/usr/share/dbus-1/interfaces/Keepline.Twinsvc.xml".
std::string PolicyFilePath();
std::string InterfaceFilePath();
// The contract as built into the program.
const char* InterfaceDocument();

enum class HostSwitch { None, RegServer, Service, UnregServer, Unknown };
HostSwitch ParseSwitch(const std::vector<std::string>& args);

// 0 or a Win32 error; each failure also reaches standard error and the
// event log.
DWORD RegisterServer(bool asService);
DWORD UnregisterServer();

// The whole program: start-up, then the switch's work or the run.
int TwinsvcMain(int argc, char** argv);

}  // namespace twinsvc
