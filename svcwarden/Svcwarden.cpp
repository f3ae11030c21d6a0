/*
 * Turns the switch into one of two actions and applies it to the services in the order given. One
 * manager handle serves the whole run; a service handle lives for one turn of the loop, so it is
 * closed before the next name. A name that fails is reported and skipped, and the later ones still
 * get their turn.
 */
#include "svcwarden/Svcwarden.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/services/ServiceManager.h"

#include <cstdio>
#include <cstring>

namespace {

int Usage() {
  std::fputs("usage: Svcwarden -s|-k SERVICE...   start (-s) or stop (-k) the named services\n", stderr);
  return 1;
}

}  // namespace

int RunSvcwarden(int argc, char** argv) {
  // Program name, switch and one service make 3, so "-s" alone gives argc 2 and the usage line.
  if (argc < 3) return Usage();
  const bool start = std::strcmp(argv[1], "-s") == 0;
  const bool stop = std::strcmp(argv[1], "-k") == 0;
  if (!start && !stop) return Usage();
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    std::fprintf(stderr, "Svcwarden: the service manager cannot be opened: %s\n",
                 platform::ToUtf8(platform::Win32ErrorText(platform::GetLastError())).c_str());
    return 1;
  }
  // The exit code stays 0 whatever became of each service; what went wrong is said on standard error.
  for (int i = 2; i < argc; ++i) {
    const CString name(argv[i]);
    platform::ScopedServiceHandle service(
        platform::OpenService(manager.Get(), name, SERVICE_START | SERVICE_STOP));
    if (!service) {
      // Read at once and kept, since later calls may replace the last error before it is printed.
      const DWORD error = platform::GetLastError();
      if (error == ERROR_SERVICE_DOES_NOT_EXIST)
        std::fprintf(stderr, "Svcwarden: no service is named %s\n", argv[i]);
      else
        std::fprintf(stderr, "Svcwarden: the service %s cannot be opened: %s\n", argv[i],
                     platform::ToUtf8(platform::Win32ErrorText(error)).c_str());
      continue;
    }
    if (start) {
      // A service that runs already is what was asked for, so it is not reported; the stop branch
      // treats one that is not active the same way.
      if (!platform::StartService(service.Get()) && platform::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        std::fprintf(stderr, "Svcwarden: the service %s did not start: %s\n", argv[i],
                     platform::ToUtf8(platform::Win32ErrorText(platform::GetLastError())).c_str());
    } else {
      SERVICE_STATUS status{};
      if (!platform::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status) &&
          platform::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        std::fprintf(stderr, "Svcwarden: the service %s did not take the stop: %s\n", argv[i],
                     platform::ToUtf8(platform::Win32ErrorText(platform::GetLastError())).c_str());
    }
  }
  return 0;
}
