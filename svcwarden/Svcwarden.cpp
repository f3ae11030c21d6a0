#include "svcwarden/Svcwarden.h"

#include "platform/core/String.h"
#include "platform/services/ServiceManager.h"

#include <cstring>

int RunSvcwarden(int argc, char** argv) {
  if (argc < 3) return 1;
  const bool start = std::strcmp(argv[1], "-s") == 0;
  const bool stop = std::strcmp(argv[1], "-k") == 0;
  if (!start && !stop) return 1;
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 1;
  for (int i = 2; i < argc; ++i) {
    const CString name(argv[i]);
    platform::ScopedServiceHandle service(
        platform::OpenService(manager.Get(), name, SERVICE_START | SERVICE_STOP));
    if (!service) continue;
    if (start) {
      platform::StartService(service.Get());
    } else {
      SERVICE_STATUS status{};
      platform::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    }
  }
  return 0;
}
