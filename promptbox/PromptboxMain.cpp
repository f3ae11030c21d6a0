// Promptbox: serves the one request an engine left in the prompt block, in
// the console user's session, and ends. No arguments. Exit 0 after serving
// (also when there was no acceptable block), 1 when the toolkit cannot start
// (with "no display: ..." on standard error), 2 with any argument.
#include "promptbox/PromptServer.h"
#include "promptbox/PromptboxWx.h"
#include "resources/promptbox/PromptboxStrings.h"

#include <wx/app.h>
#include <wx/init.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The toolkit keeps its caches to the end of the process by design.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
#endif

namespace {

constexpr char kStartFailed[] = "Fatal Error: MFC initialization failed\n";
// A display that takes the connection and never answers must not keep the
// engine waiting: the toolkit gets this long to start. On a machine busy with
// a backup the toolkit's start alone can take several seconds, and a limit
// near that left the question unanswered with nobody having seen it.
constexpr auto kStartLimit = std::chrono::seconds(30);

class CPromptboxApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

std::string ProgramFolder() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

// What the toolkit was pointed at, for the line that says why no dialog can show.
std::string DisplaysTried() {
  std::string tried;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (!tried.empty()) tried += ", ";
    tried += std::string(name) + (value && *value ? "=" + std::string(value) : " unset");
  }
  return tried;
}

int StartFailed(const char* why) {
  std::fputs(kStartFailed, stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "Promptbox: no display: %s (%s)\n", DisplaysTried().c_str(), why);
  return 1;
}

}  // namespace



int main(int argc, char** argv) {
  // The engine starts it without arguments; anything else is a person asking.
  if (argc > 1) {
    std::fputs("usage: Promptbox   (no arguments) answers the one question an engine left in the prompt block, "
               "in the console user's session\n",
               stderr);
    return 2;
  }
  std::mutex mutex;
  std::condition_variable started;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!started.wait_for(lock, kStartLimit, [&] { return done; })) {
      StartFailed("it took the connection but did not answer in time");
      _exit(1);
    }
  });
  wxApp::SetInstance(new CPromptboxApp);
  const bool up = wxEntryStart(argc, argv) && wxTheApp && wxTheApp->CallOnInit();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  started.notify_one();
  watchdog.join();
  if (!up) return StartFailed("the toolkit could not open it");

  RegisterPromptboxStrings();
  {
    CWxPromptViews views;
    CPromptServer server(views, ProgramFolder());
    server.Serve();
    server.CloseMapping();
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return 0;
}
