#include "testing/X11Session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace keepline::testing {

namespace fs = std::filesystem;

namespace {

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    Pause(20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool Exited(pid_t pid) { return pid <= 0 || waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

X11Session::X11Session(std::string folder, std::string label) : m_folder(std::move(folder)), m_label(std::move(label)) {}

X11Session::~X11Session() {
  Stop();
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (m_madeFolder && !(unit && unit->Failed())) {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }
}

pid_t X11Session::Spawn(const std::vector<std::string>& argv, const std::string& log) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& entry : Environment()) env.push_back(entry);
  std::vector<char*> args, envp;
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
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t X11Session::Launch(const std::string& program, const std::vector<std::string>& environment,
                         const std::string& log) const {
  std::vector<std::string> env = environment;
  std::string path = program;
  std::vector<char*> args = {path.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> X11Session::Environment() const {
  std::vector<std::string> env;
  if (m_display > 0) {
    env.push_back("DISPLAY=" + DisplayName());
    env.push_back("XAUTHORITY=" + m_auth);
  }
  env.push_back("GDK_BACKEND=x11");
  if (!m_bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
  return env;
}

void X11Session::ApplyToProcess() {
  m_vars.clear();
  for (const auto& entry : Environment()) {
    const size_t eq = entry.find('=');
    m_vars.push_back(std::make_unique<ScopedEnvVar>(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str()));
  }
}

ProgramResult X11Session::Run(std::vector<std::string> argv, int timeoutSeconds) const {
  std::vector<std::string> full = {"env"};
  for (const auto& entry : Environment()) full.push_back(entry);
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, timeoutSeconds);
}

bool X11Session::Start(const Options& options) {
  std::error_code ec;
  if (!fs::exists(m_folder, ec)) m_madeFolder = true;
  fs::create_directories(m_folder);
  chmod(m_folder.c_str(), 0755);
  if (!StartDisplay()) return false;
  if (options.windowManager && !StartWindowManager()) return false;
  if (options.accessibility && !StartBus()) return false;
  return true;
}

// A display number nobody holds: Xvfb refuses one that is taken, and the
// next is tried. The server must not reset when its last client leaves (a
// desktop's session keeps its display up).
bool X11Session::StartDisplay() {
  m_auth = m_folder + "/Xauthority";
  const int base = 400 + static_cast<int>(getpid() % 400) * 2;
  for (int n = base; n < base + 40 && m_xvfb <= 0; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    fs::remove(m_auth);
    if (RunProgram({"xauth", "-f", m_auth, "add", ":" + std::to_string(n), "MIT-MAGIC-COOKIE-1",
                    "0123456789abcdef0123456789abcdef"}).exitCode != 0) {
      m_failure = "xauth failed";
      return false;
    }
    chmod(m_auth.c_str(), 0644);
    pid_t pid = Spawn({"Xvfb", ":" + std::to_string(n), "-auth", m_auth, "-nolisten", "tcp", "-noreset", "-screen",
                       "0", "1024x768x24"},
                      m_folder + "/xvfb.log");
    // The display is ready once a client gets an answer from it.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const bool answers = pid > 0 && WaitUntil(
                                        [&] {
                                          if (Exited(pid)) {
                                            pid = -1;
                                            return true;
                                          }
                                          return fs::exists(socket) &&
                                                 RunProgram({"env", "DISPLAY=:" + std::to_string(n),
                                                             "XAUTHORITY=" + m_auth, "xdotool", "getdisplaygeometry"},
                                                            10).exitCode == 0;
                                        },
                                        10) && pid > 0;
    if (answers) {
      m_xvfb = pid;
      m_display = n;
    } else if (pid > 0) {
      Reap(pid);
    }
  }
  if (m_xvfb <= 0) m_failure = "no display could be started";
  return m_xvfb > 0;
}

// Up once it has named itself on the root window.
bool X11Session::StartWindowManager() {
  m_wm = Spawn({"openbox", "--sm-disable"}, m_folder + "/openbox.log");
  const bool up = m_wm > 0 && WaitUntil(
                                  [&] {
                                    if (Exited(m_wm)) return true;
                                    const auto r = Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5);
                                    return r.exitCode == 0 && r.output.find("window id") != std::string::npos;
                                  },
                                  10) && !Exited(m_wm);
  if (!up) m_failure = "the window manager did not start";
  return up;
}

// A private session bus; GTK programs start the accessibility bus on it.
bool X11Session::StartBus() {
  const std::string socket = m_folder + "/bus";
  fs::remove(socket);
  m_dbus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                 m_folder + "/dbus.log");
  const bool up = m_dbus > 0 && WaitUntil([&] { return Exited(m_dbus) || fs::exists(socket); }, 10) && !Exited(m_dbus);
  if (!up) {
    m_failure = "the session bus did not start";
    return false;
  }
  m_bus = "unix:path=" + socket;
  return true;
}

void X11Session::Stop() {
  m_vars.clear();
  Reap(m_dbus);
  Reap(m_wm);
  Reap(m_xvfb);
  m_bus.clear();
}

std::string X11Session::WaitForWindow(const std::string& namePattern, int seconds,
                                      const std::function<bool()>& giveUp) const {
  std::string id;
  WaitUntil(
      [&] {
        if (giveUp && giveUp()) return true;
        const auto found = Run({"xdotool", "search", "--onlyvisible", "--name", namePattern}, 10);
        if (found.exitCode == 0 && !found.output.empty()) id = found.output.substr(0, found.output.find('\n'));
        return !id.empty();
      },
      seconds);
  return id;
}

std::string X11Session::Pixels(const std::string& window) const {
  const auto r = Run({"import", "-window", window, "-depth", "8", "rgb:-"}, 10);
  return r.exitCode == 0 ? r.output : std::string();
}

bool X11Session::WaitDrawn(const std::string& window, int seconds, bool animated) const {
  std::string previous;
  return WaitUntil(
      [&] {
        const auto info = Run({"xwininfo", "-id", window}, 5);
        if (info.output.find("IsViewable") == std::string::npos) return false;
        std::string now = Pixels(window);
        if (animated)
          return now.size() > 3 && now.find_first_not_of(now.substr(0, 3)) != std::string::npos &&
                 now.find_first_not_of(now[0]) != std::string::npos;
        const bool settled = !now.empty() && now == previous;
        previous = std::move(now);
        return settled;
      },
      seconds);
}

std::string X11Session::ArtefactFolder() const {
  const std::string folder = (fs::current_path() / "artefacts" / m_label).string();
  fs::create_directories(folder);
  return folder;
}

std::string X11Session::Screenshot(const std::string& name) const {
  const std::string file = ArtefactFolder() + "/" + name + ".png";
  Run({"import", "-window", "root", file}, 20);
  return file;
}

bool WindowGeometry(const X11Session& session, const std::string& window, int* x, int* y, int* width, int* height) {
  // From the server, in root coordinates: xdotool's position of a window
  // inside a window manager's frame counts the frame twice.
  const auto r = session.Run({"xwininfo", "-id", window}, 10);
  auto field = [&](const char* name, int* value) {
    const size_t at = r.output.find(name);
    return at != std::string::npos && std::sscanf(r.output.c_str() + at + std::strlen(name), "%d", value) == 1;
  };
  return r.exitCode == 0 && field("Absolute upper-left X:", x) && field("Absolute upper-left Y:", y) &&
         field("Width:", width) && field("Height:", height);
}

}  // namespace keepline::testing
