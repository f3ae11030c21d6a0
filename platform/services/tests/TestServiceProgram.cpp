// A small service program for the service manager's tests.
//   <program> normal <folder>         reports start pending, then running;
//                                      stop and shutdown end it, code 200
//                                      leaves "control-200" in <folder>,
//                                      code 201 is refused by the handler
//   <program> never-running <folder>  reports start pending and nothing more
// Started outside the manager it writes the dispatcher's error to
// "<folder>/console" and exits with 3.
#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/services/ServiceDispatcher.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace {

std::string g_mode;
std::string g_folder;
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::mutex g_lock;
std::condition_variable g_changed;
bool g_stop = false;

void Mark(const std::string& name, const std::string& text = {}) {
  std::ofstream(g_folder + "/" + name) << text;
}

void Report(DWORD state, DWORD accepted, DWORD checkPoint = 0, DWORD waitHint = 0) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, checkPoint, waitHint};
  platform::SetServiceStatus(g_handle, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Mark("control-" + std::to_string(control));
      Report(SERVICE_STOP_PENDING, 0, 1, 3000);
      std::lock_guard<std::mutex> lock(g_lock);
      g_stop = true;
      g_changed.notify_all();
      return ERROR_SUCCESS;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return ERROR_SUCCESS;
    case 200:
      Mark("control-200");
      return ERROR_SUCCESS;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  g_handle = platform::RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (!g_handle) {
    Mark("register-failed");
    return;
  }
  const char* inherited = std::getenv("KEEPLINE_SERVICE_NAME");
  Mark("started", platform::ToUtf8(argv[0]) + "\n" + std::to_string(argc) + "\n" + std::to_string(getsid(0)) +
                      "\n" + (inherited ? "inherited" : "clean") + "\n");
  Report(SERVICE_START_PENDING, 0, 1, 3000);
  if (g_mode == "never-running") return;
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  std::unique_lock<std::mutex> lock(g_lock);
  g_changed.wait(lock, [] { return g_stop; });
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_mode = argv[1];
  g_folder = argv[2];
  static const SERVICE_TABLE_ENTRYW table[] = {{u"KeeplineTestService", ServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcher(table)) {
    Mark("console", std::to_string(platform::GetLastError()));
    return 3;
  }
  return 0;
}
