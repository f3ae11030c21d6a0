#include "vaultsvc/CommandLine.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/eventlog/EventLog.h"
#include "platform/files/FileSystem.h"
#include "platform/services/ServiceCapabilities.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/services/ServiceManager.h"
#include "vaultsvc/CommandPort.h"
#include "vaultsvc/ServiceSettings.h"
#include "vaultsvc/VaultService.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr DWORD kControlWaitMs = 5000;
constexpr DWORD kControlPollMs = 1000;

using platform::ScopedServiceHandle;

// The one line on standard error that names why an option failed.
int Failed(const std::string& why) {
  std::fprintf(stderr, "Vaultsvc: %s\n", why.c_str());
  return 1;
}

// Checks every second for up to five seconds; a service that reports
// stopped while it is expected to run will not run.
bool WaitFor(SC_HANDLE service, DWORD state) {
  for (DWORD waited = 0;; waited += kControlPollMs) {
    SERVICE_STATUS status{};
    if (!platform::QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == state) return true;
    if (state == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED) return false;
    if (waited >= kControlWaitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kControlPollMs));
  }
}

ScopedServiceHandle OpenManager() {
  return ScopedServiceHandle(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

ScopedServiceHandle OpenVaultsvc(const ScopedServiceHandle& manager) {
  if (!manager) return ScopedServiceHandle();
  return ScopedServiceHandle(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_ALL_ACCESS));
}

// Sends the stop control and, when it was taken, waits for the stopped state.
bool StopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (platform::ControlService(service, SERVICE_CONTROL_STOP, &status)) return WaitFor(service, SERVICE_STOPPED);
  // A service that is not running is as stopped as it gets.
  return platform::GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
}

// Whether the running service listens on its command port: a service that
// found the port taken runs without it (it binds the port once it is free).
bool HoldsItsPort(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  if (!platform::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &status) || status.dwProcessId == 0) return true;
  const std::optional<PortHolder> holder = FindPortHolder(CServiceSettings::Read(ServiceIniPath()).port);
  return !holder || (holder->pid && static_cast<DWORD>(*holder->pid) == status.dwProcessId);
}

// An automatic service also gets its systemd unit beside the scheduler's and
// the continuous protection service's, so that it starts at boot.
int Install(bool automatic) {
  ScopedServiceHandle manager = OpenManager();
  if (!manager) return Failed("the service manager cannot be opened");
  const CString program(platform::ModuleLinuxPath(nullptr).c_str());
  ScopedServiceHandle service(platform::CreateService(
      manager.Get(), kVaultsvcServiceName, kVaultsvcDisplayName, SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, {program}, {}, automatic ? platform::kCreateSystemdUnit : 0));
  if (!service) {
    return Failed(platform::GetLastError() == ERROR_SERVICE_EXISTS ? "the service QvrVaultsvc is already installed"
                                                                  : "the service QvrVaultsvc cannot be created");
  }
  SERVICE_DESCRIPTIONW description{kVaultsvcDescription};
  platform::ChangeServiceConfig2(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
  if (HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, kVaultsvcDisplayName)) {
    const char16_t* strings[1] = {u" service installed! "};
    platform::ReportEventW(source, EVENTLOG_SUCCESS, 0, 0, nullptr, 1, 0, strings, nullptr);
    platform::DeregisterEventSource(source);
  }
  return 0;
}

int Remove() {
  ScopedServiceHandle manager = OpenManager();
  ScopedServiceHandle service = OpenVaultsvc(manager);
  if (!service) return Failed(manager ? "the service QvrVaultsvc is not installed" : "the service manager cannot be opened");
  SERVICE_STATUS status{};
  if (platform::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) WaitFor(service.Get(), SERVICE_STOPPED);
  return platform::DeleteService(service.Get()) ? 0 : Failed("the service QvrVaultsvc cannot be deleted");
}

int Start(std::ostream& out) {
  ScopedServiceHandle manager = OpenManager();
  ScopedServiceHandle service = OpenVaultsvc(manager);
  const bool running = service && platform::StartService(service.Get()) && WaitFor(service.Get(), SERVICE_RUNNING);
  if (running && !HoldsItsPort(service.Get())) {
    out << "Vaultsvc started with no error. Its command port is taken; it is tried again every few seconds.\n";
    return 0;
  }
  out << (running ? "Vaultsvc started with no error.\n" : "Vaultsvc started failed.\n");
  if (!running) {
    out.flush();
    return Failed(!manager   ? "the service manager cannot be opened"
                  : !service ? "the service QvrVaultsvc is not installed (use -install)"
                             : "it did not reach the running state within 5 seconds (see Logs/Vaultsvc.log)");
  }
  return 0;
}

int Stop(std::ostream& out) {
  ScopedServiceHandle manager = OpenManager();
  ScopedServiceHandle service = OpenVaultsvc(manager);
  const bool stopped = service && StopAndWait(service.Get());
  out << (stopped ? "Vaultsvc stoped with no error.\n" : "Vaultsvc stoped failed.\n");
  if (!stopped) {
    out.flush();
    return Failed(!manager   ? "the service manager cannot be opened"
                  : !service ? "the service QvrVaultsvc is not installed"
                             : "it had not stopped within 5 seconds");
  }
  return 0;
}

int WriteSetting(const char16_t* key, const std::vector<std::string>& args) {
  const CString value = args.size() > 1 ? CString(args[1].c_str()) : CString();
  if (WriteServiceSetting(ServiceIniPath(), key, args.size() > 1 ? value.GetString() : nullptr)) return 0;
  std::string why = platform::ToUtf8(platform::Win32ErrorText(platform::GetLastError()));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return Failed("cannot write " + SettingsFileBehind(ServiceIniPath()) + (why.empty() ? "" : ": " + why));
}

void Usage(std::ostream& out) {
  out << "vaultsvc   [option]\n"
      << "option:\n"
      << "-?                      ----------help\n"
      << "-install [-auto]        ----------install it as a service\n"
      << "-start                  ----------start service\n"
      << "-stop                   ----------stop service\n"
      << "-remove                 ----------remove the service\n"
      << "-loglevel [0|1|2]       ----------set log level for service\n"
      << "-port n                 ----------set listening port\n"
      << "-logsize n              ----------set log file size\n";
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out) {
  const std::string& option = args.at(0);
  if (option == "-install") return Install(args.size() > 1 && args[1] == "-auto");
  if (option == "-remove") return Remove();
  if (option == "-start") return Start(out);
  if (option == "-stop") return Stop(out);
  if (option == "-port") return WriteSetting(u"port", args);
  if (option == "-logsize") return WriteSetting(u"LogSize", args);
  // The service has no log levels: every line is written.
  if (option == "-loglevel") return 0;
  Usage(out);
  // The usage text is the answer to any other word; one that is no option is
  // also named and exits 2, as the scheduler's does, so that a script's typing
  // error does not pass as done.
  if (option == "-?" || option == "--help" || option == "-h") return 0;
  out.flush();
  std::fprintf(stderr, "Vaultsvc: unknown option %s\n", option.c_str());
  return 2;
}

int RunAsService() {
  // Before the dispatcher's first thread, so that every thread of the
  // service and every program it starts holds no more than its jobs need.
  if (const DWORD error = platform::LimitProcessCapabilities(platform::kBackupServiceCapabilities))
    std::fprintf(stderr, "Vaultsvc: the capabilities its jobs do not need cannot be dropped: %s\n",
                 platform::ToUtf8(platform::Win32ErrorText(error)).c_str());
  static const SERVICE_TABLE_ENTRYW table[] = {{kVaultsvcServiceName, VaultsvcServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcher(table)) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      std::fprintf(stderr, "Vaultsvc: not started by the service manager; install and start the service with "
                           "-install and -start, or see -? for the options\n");
    else
      std::fprintf(stderr, "Vaultsvc: the service cannot run: %s\n", platform::ToUtf8(platform::Win32ErrorText(error)).c_str());
    return 1;
  }
  // Engine calls still running are cut off with the process; nothing may
  // tear down what they use while they run.
  std::fflush(nullptr);
  ::_exit(0);
}
