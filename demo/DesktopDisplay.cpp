/*
 * Runs a private desktop out of child processes: an X server, then on request a window manager and
 * a session bus, each waited for until it can be used. Start takes them in that order and stops at
 * the first failure, leaving the reason in m_failure; helpers already running stay up until Stop
 * or the destructor. StartServer's display number and authority file go into Environment, which
 * both Spawn and Run hand on, so the server has to come first.
 */
#include "demo/DesktopDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

void PauseBriefly(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The condition is looked at before the clock, so it is tried at least once. The limit is checked
// between looks, so a slow condition can run past it.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    PauseBriefly(20);
  }
}

void EndHelper(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // A hundred looks 20 ms apart give the helper about two seconds to end by itself before it is
  // killed. Either way the child is collected and the pid becomes -1, so a second call does
  // nothing.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    PauseBriefly(20);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool HasExited(pid_t pid) { return pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

CDesktopDisplay::CDesktopDisplay(std::string folder) : m_folder(std::move(folder)) {}

CDesktopDisplay::~CDesktopDisplay() { Stop(); }

pid_t CDesktopDisplay::Spawn(const std::vector<std::string>& argv, const std::string& log) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& entry : Environment()) env.push_back(entry);
  std::vector<char*> args, envp;
  // The spawn call wants writable char pointers. They point into copy and env, so neither vector
  // may change once the pointers are taken.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns its error number and does not report through errno; on failure the caller
  // gets -1, not whatever pid holds.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> CDesktopDisplay::Environment() const {
  std::vector<std::string> env;
  // The display number is 0 until the server answers, so the server itself is started without
  // these entries.
  if (m_display > 0) {
    env.push_back("DISPLAY=" + DisplayName());
    env.push_back("XAUTHORITY=" + m_auth);
  }
  env.push_back("GDK_BACKEND=x11");
  if (!m_bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
  return env;
}

RoadProgramResult CDesktopDisplay::Run(std::vector<std::string> argv, int timeoutSeconds) const {
  // RunRoadProgram is given only an argv here, so the entries go in front of the command as
  // arguments to env, which sets them and runs the rest.
  std::vector<std::string> full = {"/usr/bin/env"};
  for (const auto& entry : Environment()) full.push_back(entry);
  full.insert(full.end(), argv.begin(), argv.end());
  return RunRoadProgram(full, timeoutSeconds);
}

bool CDesktopDisplay::Start(bool windowManager, bool sessionBus) {
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  ::chmod(m_folder.c_str(), 0755);
  if (!StartServer()) return false;
  if (windowManager && !StartWindowManager()) return false;
  if (sessionBus && !StartBus()) return false;
  return true;
}

// A display number nobody holds: Xvfb refuses one that is taken, and the
// next is tried. The server must not reset when its last client leaves (a
// desktop's session keeps its display up).
bool CDesktopDisplay::StartServer() {
  m_auth = m_folder + "/Xauthority";
  // The start depends on the pid, so that runs side by side seldom try the same numbers: pid 1234
  // gives 400 + 34 * 2 = 468, and 468 to 507 are tried.
  const int base = 400 + static_cast<int>(::getpid() % 400) * 2;
  for (int n = base; n < base + 40 && m_xvfb <= 0; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    std::error_code ec;
    // Each try starts a new authority file, so it holds the cookie of the number being tried and
    // none from earlier tries.
    fs::remove(m_auth, ec);
    const RoadProgramResult cookie = RunRoadProgram({"/usr/bin/xauth", "-f", m_auth, "add", ":" + std::to_string(n),
                                                     "MIT-MAGIC-COOKIE-1", "0123456789abcdef0123456789abcdef"},
                                                    10);
    if (cookie.exitCode != 0) {
      m_failure = "xauth failed: " + cookie.output;
      return false;
    }
    ::chmod(m_auth.c_str(), 0644);
    pid_t pid = Spawn({"Xvfb", ":" + std::to_string(n), "-auth", m_auth, "-nolisten", "tcp", "-noreset", "-screen",
                       "0", "1024x768x24"},
                      m_folder + "/xvfb.log");
    // The display is ready once a client gets an answer from it.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const bool answers = pid > 0 &&
                         WaitFor(
                             [&] {
                               if (HasExited(pid)) {
                                 // HasExited has already collected the child, so the pid is
                                 // dropped. The wait ends at once, and the pid > 0 after it tells
                                 // a dead server from one that answered.
                                 pid = -1;
                                 return true;
                               }
                               return fs::exists(socket) &&
                                      RunRoadProgram({"/usr/bin/env", "DISPLAY=:" + std::to_string(n),
                                                      "XAUTHORITY=" + m_auth, "xdotool", "getdisplaygeometry"},
                                                     10)
                                              .exitCode == 0;
                             },
                             10) &&
                         pid > 0;
    if (answers) {
      m_xvfb = pid;
      m_display = n;
    } else if (pid > 0) {
      // This server runs but did not answer in time. Its pid is known only in this round of the
      // loop, so it is ended before the next number is tried.
      EndHelper(pid);
    }
  }
  if (m_xvfb <= 0) m_failure = "no display could be started";
  return m_xvfb > 0;
}

// Up once it has named itself on the root window.
bool CDesktopDisplay::StartWindowManager() {
  m_wm = Spawn({"openbox", "--sm-disable"}, m_folder + "/openbox.log");
  const bool up = m_wm > 0 &&
                  WaitFor(
                      [&] {
                        if (HasExited(m_wm)) return true;
                        const auto r = Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5);
                        // xprop can succeed for a property that is not set, so its output has to
                        // name a window as well.
                        return r.exitCode == 0 && r.output.find("window id") != std::string::npos;
                      },
                      10) &&
                  !HasExited(m_wm);
  if (!up) m_failure = "the window manager did not start";
  return up;
}

// A private session bus; GTK programs start the accessibility bus on it.
bool CDesktopDisplay::StartBus() {
  const std::string socket = m_folder + "/bus";
  std::error_code ec;
  // The socket's presence is the sign that the daemon is up, so one left from an earlier run must
  // go first.
  fs::remove(socket, ec);
  m_dbus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                 m_folder + "/dbus.log");
  const bool up = m_dbus > 0 && WaitFor([&] { return HasExited(m_dbus) || fs::exists(socket); }, 10) && !HasExited(m_dbus);
  if (!up) {
    m_failure = "the session bus did not start";
    return false;
  }
  // Set once the bus is up; from here on Environment offers the address to programs.
  m_bus = "unix:path=" + socket;
  return true;
}

void CDesktopDisplay::Stop() {
  // The server ends last, as the window manager is its client.
  EndHelper(m_dbus);
  EndHelper(m_wm);
  EndHelper(m_xvfb);
  m_bus.clear();
}
