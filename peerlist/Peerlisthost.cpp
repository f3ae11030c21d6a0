// Peerlisthost: the service host of the listing service. Loads
// libPeerlist.so by absolute path from its own folder, creates the service
// through `_make_List_Service`, calls init with the words of
// "etc/keepline/Peerlist.conf" and then its own options, and runs the
// reactor until it is stopped (the service's stop control, or SIGTERM in the
// foreground).
//
//   Peerlisthost -install | -start | -stop | -remove
//   Peerlisthost -foreground [options]
//   Peerlisthost            (as started by the service manager)
#include "peerlist/ListOptions.h"
#include "peerlist/RequestLine.h"
#include "platform/core/String.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/services/ServiceManager.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Service_Object.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char16_t kServiceName[] = u"Peerlist";
constexpr char16_t kDisplayName[] = u"Peerlist agent listing service";
constexpr char kUsage[] = "usage: Peerlisthost -install | -start | -stop | -remove | -foreground [options]\n";

using Factory = ACE_Service_Object* (*)(void (**)(void*));

// The words after -foreground. Empty under the service manager, so that only the configuration
// file counts there.
std::vector<std::string> g_ownOptions;
// Set by ServiceMain before the first Report; null in the foreground, where no status is reported.
SERVICE_STATUS_HANDLE g_status = nullptr;

std::string ProgramFolder() {
  std::string path = platform::ModuleLinuxPath(nullptr);
  // Cuts the file name off the program's own path, so the library is found whatever the working
  // directory is.
  return path.substr(0, path.rfind('/'));
}

// The words of the configuration file; "#" starts a comment line.
std::vector<std::string> ConfiguredOptions() {
  std::vector<std::string> words;
  std::ifstream in(platform::ConfigFolder() + "/Peerlist.conf");
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    // Only a "#" that is the first visible character makes a comment; later in a line it is part
    // of a word.
    if (first == std::string::npos || line[first] == '#') continue;
    // Split by the same rules as request lines, so a value with blanks can be quoted.
    for (std::string& word : peerlist::SplitWords(line)) words.push_back(std::move(word));
  }
  return words;
}

class StopOnSignal : public ACE_Event_Handler {
 public:
  int handle_signal(int, siginfo_t*, ucontext_t*) override {
    // Only makes the loop return; the teardown then runs in RunService, outside the signal
    // handler.
    ACE_Reactor::instance()->end_reactor_event_loop();
    return 0;
  }
};

// Loads the library, initialises the service and runs the reactor; 0 after a
// clean stop. `started` is called once the service listens.
int RunService(void (*started)()) {
  const std::string library = ProgramFolder() + "/libPeerlist.so";
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of at its first call
  // while serving.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "Peerlisthost: unable to load %s: %s\n", library.c_str(), ::dlerror());
    return 1;
  }
  auto factory = reinterpret_cast<Factory>(::dlsym(handle, "_make_List_Service"));
  void (*gobbler)(void*) = nullptr;
  ACE_Service_Object* service = factory ? factory(&gobbler) : nullptr;
  if (!service) {
    std::fprintf(stderr, "Peerlisthost: no service object from %s\n", library.c_str());
    return 1;
  }
  std::vector<std::string> words = ConfiguredOptions();
  words.insert(words.end(), g_ownOptions.begin(), g_ownOptions.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of words, which must not change or go away while argv is
  // in use.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (service->init(static_cast<int>(words.size()), argv.data()) != 0) {
    std::fprintf(stderr, "Peerlisthost: the service did not start\n");
    // A failed init may have left an acceptor, strategies or log routing behind; fini copes with
    // the parts that were never made.
    service->fini();
    if (gobbler) gobbler(service);
    return 1;
  }
  if (started) started();
  // Blocks until StopOnSignal or Control ends the loop.
  ACE_Reactor::instance()->run_reactor_event_loop();
  service->fini();
  // The object is deleted by the library's own function, matching the new that made it there.
  if (gobbler) gobbler(service);
  // The library stays loaded: the framework's singletons may still refer to it.
  return 0;
}

void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  platform::SetServiceStatus(g_status, &status);
}

// Answers the service manager. A stop only reports "pending" and ends the reactor loop; RunService
// then tears down and ServiceMain reports the final state.
DWORD Control(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Accepts no further controls, so a second stop is not offered during the teardown.
      Report(SERVICE_STOP_PENDING, 0);
      ACE_Reactor::instance()->end_reactor_event_loop();
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_INTERROGATE:
      return ERROR_SUCCESS;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(DWORD, LPWSTR* argv) {
  g_status = platform::RegisterServiceCtrlHandlerEx(argv[0], Control, nullptr);
  // Without a handle no status can be reported, so the service is not started at all.
  if (!g_status) return;
  Report(SERVICE_START_PENDING, 0);
  // RUNNING is reported only once init has succeeded, and stop is accepted only from then on, when
  // there is a loop to end.
  const int code = RunService([] { Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN); });
  // A failed start is told from an ordinary stop by the exit code 1.
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, code == 0 ? 0u : 1u, 0, 0, 0};
  platform::SetServiceStatus(g_status, &status);
}

platform::ScopedServiceHandle OpenPeerlist(const platform::ScopedServiceHandle& manager) {
  if (!manager) return platform::ScopedServiceHandle();
  return platform::ScopedServiceHandle(platform::OpenService(manager.Get(), kServiceName, SERVICE_ALL_ACCESS));
}

// Carries out one management option and returns the exit status of the program, 0 or 1. Anything
// that is not -install, -start or -stop falls through to removal, so main must pass only the four
// known words.
int Manage(const std::string& option) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return 1;
  if (option == "-install") {
    const CString program(platform::ModuleLinuxPath(nullptr).c_str());
    // Registers the program without arguments, which leads main to the dispatcher at every start
    // by the manager. Installing does not start it.
    platform::ScopedServiceHandle service(platform::CreateService(
        manager.Get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, {program}));
    return service ? 0 : 1;
  }
  platform::ScopedServiceHandle service = OpenPeerlist(manager);
  if (!service) return 1;
  if (option == "-start")
    return platform::StartService(service.Get()) &&
                   platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, 10000)
               ? 0
               : 1;
  if (option == "-stop") return platform::StopServiceWithin(service.Get(), 10000) ? 0 : 1;
  // The result is ignored on purpose of the removal: a service that is already stopped is deleted
  // all the same.
  platform::StopServiceWithin(service.Get(), 10000);
  return platform::DeleteService(service.Get()) ? 0 : 1;
}

}  // namespace

// Picks the mode from the first argument alone. The exit status is 0 for success, 1 for a failure
// at work and 2 for a wrong command line.
int main(int argc, char** argv) {
  // A peer that goes away mid-reply must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // The service's log texts follow the language of the environment.
  std::setlocale(LC_MESSAGES, "");
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "-install" || first == "-start" || first == "-stop" || first == "-remove") return Manage(first);
  if (first == "-foreground") {
    g_ownOptions.assign(argv + 2, argv + argc);
    {  // A wrong option is named here, before anything listens.
      std::vector<std::string> words = ConfiguredOptions();
      words.insert(words.end(), g_ownOptions.begin(), g_ownOptions.end());
      std::vector<char*> pointers;
      for (std::string& w : words) pointers.push_back(w.data());
      pointers.push_back(nullptr);
      // A trial parse into a separate object, of the same words RunService will pass. The service
      // reports a bad option to the event log; this puts it on the terminal, with the usage.
      peerlist::List_Options probe;
      std::string bad;
      bool unknown = false;
      if (!probe.Parse(static_cast<int>(words.size()), pointers.data(), bad, unknown)) {
        if (unknown) std::cerr << "Peerlisthost: unknown option " << bad << " (or one without its value)\n" << kUsage;
        else std::cerr << "Peerlisthost: bad value of option " << bad << "\n" << kUsage;
        return 2;
      }
    }
    StopOnSignal stop;
    // Registered before the service starts, so that a signal during the start no longer ends the
    // process by its default action.
    ACE_Reactor::instance()->register_handler(SIGTERM, &stop);
    ACE_Reactor::instance()->register_handler(SIGINT, &stop);
    const int code = RunService(nullptr);
    // _exit skips static destructors and the flushing of stdio, so buffered output has to be
    // written here.
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (first == "--help" || first == "-h" || first == "-help") {
    std::cerr << kUsage;
    return 0;
  }
  if (!first.empty()) {
    std::cerr << "Peerlisthost: unknown option " << first << "\n" << kUsage;
    return 2;
  }
  // The table ends with a null entry, as the dispatcher requires.
  static const SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  // Returns only after the service has stopped, or fails at once when the program was run by hand
  // without options.
  if (!platform::StartServiceCtrlDispatcher(table)) {
    std::cerr << "Peerlisthost: not started by the service manager; use -foreground\n" << kUsage;
    return 1;
  }
  std::fflush(nullptr);
  ::_exit(0);
}
