/*
 * Lays out a throwaway machine folder and runs one program at a time on an X11 desktop against it.
 * The constructors make the folder, Environment composes the variables that point a program at it,
 * and Launch hands both to the desktop. m_pid links the rest: it is positive only while a started
 * child is still unreaped, and WaitExit and Stop set it back to -1.
 */
#include "testing/PrivateApp.h"

#include "testing/TestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

extern char** environ;

namespace keepline::testing {

namespace fs = std::filesystem;

namespace {

// The pid keeps test processes running side by side apart: "demo" in process 412 gives demo-412. A
// leftover of that name is cleared first, so two live objects in one process need different names.
fs::path MakeRoot(const std::string& name, const std::string& drives) {
  const fs::path root = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  for (const char* folder : {"home", "runtime", "machine/etc/keepline"}) fs::create_directories(root / folder);
  ::chmod((root / "runtime").c_str(), 0700);
  WriteWholeFile((root / "machine/etc/keepline/platform.ini").string(),
                 WithLoopbackAgentSearch("[drives]\n" + (drives.empty() ? std::string("C=/\n") : drives)));
  return root;
}

}  // namespace

PrivateApp::PrivateApp(const std::string& name, const std::string& drives) : m_root(MakeRoot(name, drives)) {
  m_ownDesktop = std::make_unique<X11Session>((m_root / "desktop").string(), name);
  m_desktop = m_ownDesktop.get();
}

PrivateApp::PrivateApp(const std::string& name, X11Session& desktop, const std::string& drives)
    : m_root(MakeRoot(name, drives)), m_desktop(&desktop) {}

// The program goes before the desktop it draws on, and the desktop before the folder that holds
// its files.
PrivateApp::~PrivateApp() {
  Stop();
  m_ownDesktop.reset();
  std::error_code ignored;
  fs::remove_all(m_root, ignored);
}

bool PrivateApp::StartDesktop() { return m_ownDesktop == nullptr || m_desktop->Start(); }

const std::string& PrivateApp::Failure() const { return m_desktop->Failure(); }

std::vector<std::string> PrivateApp::Environment(const std::vector<std::string>& extra) const {
  // By name, so that a later entry replaces an earlier one.
  std::vector<std::string> order;
  // `order` keeps the place where a name first came, `values` its latest entry: A=1, B=2, A=3
  // comes out as A=3, B=2.
  std::map<std::string, std::string> values;
  const auto put = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!values.count(name)) order.push_back(name);
    values[name] = entry;
  };
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool kept = true;
    // "HOME=" drops that one variable, while "XDG_" without the equals sign drops the whole
    // family.
    for (const char* drop : {"HOME=", "XDG_", "KEEPLINE_ROOT=", "ASAN_OPTIONS=", "DBUS_SYSTEM_BUS_ADDRESS="})
      if (entry.rfind(drop, 0) == 0) kept = false;
    for (const std::string& drop : m_leftOut)
      if (entry.rfind(drop, 0) == 0) kept = false;
    if (kept) put(entry);
  }
  for (const std::string& entry : m_desktop->Environment()) put(entry);
  put("HOME=" + Home().string());
  put("XDG_RUNTIME_DIR=" + Runtime().string());
  put("KEEPLINE_ROOT=" + Machine().string());
  // MakeRoot creates nothing at this path, so a program looking for the system bus does not reach
  // the real one.
  put("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (m_root / "no-bus").string());
  put("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
  for (const std::string& entry : extra) put(entry);
  std::vector<std::string> env;
  for (const std::string& name : order) env.push_back(values[name]);
  return env;
}

bool PrivateApp::Launch(const std::string& program, const std::vector<std::string>& extra, const std::string& log,
                        const std::vector<std::string>& args) {
  // m_pid has room for one child; overwriting it would leave the earlier one running and unreaped.
  Stop();
  m_log = m_desktop->ArtefactFolder() + "/" + log;
  m_pid = m_desktop->Launch(program, Environment(extra), m_log, args);
  return m_pid > 0;
}

bool PrivateApp::WaitExit(int seconds, int* status) {
  if (m_pid <= 0) return false;
  int got = 0;
  // With WNOHANG waitpid gives 0 while the child runs, so the condition holds on the very call
  // that reaps it and fills `got`.
  if (!WaitUntil([&] { return ::waitpid(m_pid, &got, WNOHANG) == m_pid; }, seconds)) return false;
  if (status != nullptr) *status = got;
  m_pid = -1;
  return true;
}

void PrivateApp::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  if (!WaitUntil([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 10)) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  m_pid = -1;
}

}  // namespace keepline::testing
