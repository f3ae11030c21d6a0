// Vaultdesk as a user meets it: a throw-away user sits at the console of a
// private machine root whose scheduler, backup service and continuous
// protection service (on a system bus of the root's own) run as root; the
// application runs as that user on the test desktop, with a home, a
// runtime folder and a session bus of the user's own. Screenshots and the
// application's standard error stay in <build>/artefacts/desktop-road/.
#include "demo/Road.h"
#include "testing/AppWindows.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"
#include "testing/X11Session.h"
#include "vaultdesk/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;
using keepline::testing::WaitUntil;
using keepline::testing::X11Session;

const std::string kVaultdesk = KEEPLINE_PROGRAMS "/Vaultdesk";

// The folder of this program's machine, removed at its end however it
// ends (a failed assertion, a fixture left half made).
std::string g_folder;
void RemoveFolder() {
  if (!g_folder.empty()) {
    std::error_code ec;
    fs::remove_all(g_folder, ec);
  }
}

using keepline::testing::ToolkitComplaints;

class DesktopRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!keepline::testing::RunningAsRoot())
      GTEST_SKIP() << "the console user is a throw-away user and the services run as root: run as root";
    g_folder = (fs::temp_directory_path() / ("desktop-road-" + std::to_string(::getpid()))).string();
    std::atexit(RemoveFolder);
    fs::remove_all(g_folder);
    fs::create_directories(g_folder);
    ::chmod(g_folder.c_str(), 0755);
    m_root = g_folder + "/machine";

    // The user: a name of its own, a home and a runtime folder only it enters.
    m_user = "kldesk" + std::to_string(::getpid());
    m_home = g_folder + "/home";
    m_runtime = g_folder + "/runtime";
    // An administrator of the suite: a member of the scheduler's channel
    // group (one of the test's own), as the desktop asks of its user.
    m_group = m_user + "g";
    ASSERT_EQ(RunProgram({"/usr/sbin/groupadd", m_group}).exitCode, 0) << "groupadd " << m_group;
    ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-d", m_home, "-s", "/bin/sh", "-G", m_group, m_user}).exitCode,
              0)
        << "useradd " << m_user;
    const passwd* account = ::getpwnam(m_user.c_str());
    ASSERT_NE(account, nullptr);
    m_uid = account->pw_uid;
    m_gid = account->pw_gid;
    for (const std::string& folder : {m_home, m_runtime}) {
      fs::create_directories(folder);
      ASSERT_EQ(::chown(folder.c_str(), m_uid, m_gid), 0);
      ::chmod(folder.c_str(), 0700);
    }

    m_desktop = std::make_unique<X11Session>(g_folder + "/desktop", "desktop-road");
    // The accessibility bus comes from the user's own session bus below:
    // a session bus of root's takes no other user.
    ASSERT_TRUE(m_desktop->Start({.windowManager = true, .accessibility = false})) << m_desktop->Failure();

    m_road = std::make_unique<CKeeplineRoad>(m_root, KEEPLINE_PROGRAMS);
    m_road->SetConsoleUser(m_user);
    m_road->EnableShadowService();
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    const std::string ini = m_root + "/etc/keepline/platform.ini";
    keepline::testing::WriteWholeFile(
        ini, keepline::testing::WithLoopbackAgentSearch(keepline::testing::ReadWholeFile(ini) + "[scheduler]\nchannel_group=" +
                                                         m_group + "\n"));
    LogOnWithDisplay();
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
    ASSERT_TRUE(StartUserBus());
  }

  void TearDown() override {
    StopVaultdesk();
    if (m_userBus > 0) {
      ::kill(m_userBus, SIGTERM);
      WaitUntil([&] { return ::kill(m_userBus, 0) != 0; }, 5);
      m_userBus = -1;
    }
    if (m_road) {
      EXPECT_TRUE(m_road->StopAndRemoveServices()) << m_road->Failure();
      services_test::KillServicesUnder(m_root);
      m_road.reset();
    }
    if (m_desktop) {
      m_desktop->Stop();
      m_desktop.reset();
    }
    if (!m_user.empty()) {
      // What the user's session started on demand (the accessibility bus,
      // dconf) belongs to this throw-away user alone.
      RunProgram({"/usr/bin/pkill", "-KILL", "-U", std::to_string(m_uid)});
      EXPECT_EQ(RunProgram({"/usr/sbin/userdel", m_user}).exitCode, 0) << "userdel " << m_user;
    }
    if (!m_group.empty()) {
      EXPECT_EQ(RunProgram({"/usr/sbin/groupdel", m_group}).exitCode, 0) << "groupdel " << m_group;
    }
    RemoveFolder();
  }

  // The user's seat session names the display; its leader's environment
  // carries the display and the authority file, as a desktop session's
  // does: what prompts the user finds the screen through it.
  void LogOnWithDisplay() {
    const std::string sessions = m_root + "/identity/logind/sessions/c1";
    const std::string leader = "4242";
    keepline::testing::WriteWholeFile(sessions, keepline::testing::ReadWholeFile(sessions) + "DISPLAY=" +
                                                    m_desktop->DisplayName() + "\nLEADER=" + leader + "\n");
    const std::string proc = m_root + "/identity/proc/" + leader;
    fs::create_directories(proc);
    keepline::testing::WriteWholeFile(proc + "/status", "Name:\tgdm-session-wor\nUid:\t0\t0\t0\t0\n");
    std::string environment = "HOME=/root";
    environment += '\0';
    environment += "DISPLAY=" + m_desktop->DisplayName();
    environment += '\0';
    environment += "XAUTHORITY=" + m_desktop->Authority();
    environment += '\0';
    keepline::testing::WriteWholeFile(proc + "/environ", environment);
  }

  std::vector<std::string> AsUser(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                               "--regid=" + std::to_string(m_gid), "--init-groups", "--"});
    return argv;
  }

  bool StartUserBus() {
    // What the bus starts on demand (the accessibility bus and its
    // registry) reaches the display through the bus's own environment.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + m_home, "XDG_RUNTIME_DIR=" + m_runtime,
                                     "PATH=/usr/bin:/bin", "USER=" + m_user, "LOGNAME=" + m_user};
    for (const std::string& entry : m_desktop->Environment())
      if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) argv.push_back(entry);
    argv.insert(argv.end(), {"/usr/bin/dbus-daemon", "--session", "--fork", "--nopidfile",
                             "--address=unix:path=" + m_runtime + "/bus", "--print-address=1", "--print-pid=1"});
    const auto started = RunProgram(AsUser(argv));
    std::istringstream lines(started.output);
    std::string pid;
    std::getline(lines, m_sessionBus);
    std::getline(lines, pid);
    m_userBus = std::atoi(pid.c_str());
    EXPECT_EQ(started.exitCode, 0) << started.output;
    return started.exitCode == 0 && m_userBus > 0;
  }

  // Everything the user's programs see: the desktop, the user's own
  // folders and session bus, the machine root and its system bus.
  std::vector<std::string> UserEnvironment() const {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "USER=" + m_user, "LOGNAME=" + m_user,
                                    "HOME=" + m_home, "XDG_RUNTIME_DIR=" + m_runtime,
                                    "KEEPLINE_ROOT=" + m_root, "DBUS_SYSTEM_BUS_ADDRESS=" + m_road->SystemBusAddress(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + m_sessionBus};
    for (const std::string& entry : m_desktop->Environment())
      if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.push_back(entry);
    if (const char* lang = std::getenv("LANG")) env.push_back(std::string("LANG=") + lang);
    return env;
  }

  void StartVaultdesk() {
    std::vector<std::string> env = UserEnvironment();
    env.push_back("VAULTDESK_TEST_HOOK=1");
    // The toolkit's own allocations outlive the program; ours are checked
    // by the toolkit-free tests.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
    std::vector<std::string> argv = AsUser({kVaultdesk});
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_stderr = m_desktop->ArtefactFolder() + "/vaultdesk-stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(::posix_spawn(&m_app, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  void StopVaultdesk() {
    if (m_app <= 0) return;
    ::kill(m_app, SIGTERM);
    const bool ended = WaitUntil([&] { return ::waitpid(m_app, nullptr, WNOHANG) == m_app; }, 10);
    if (!ended) {
      ::kill(m_app, SIGKILL);
      ::waitpid(m_app, nullptr, 0);
    }
    m_app = -1;
  }

  // The hook answers its own user alone: asked from a child that has
  // become the user.
  std::string Hook(const std::string& request) const {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (::setgid(m_gid) != 0 || ::setuid(m_uid) != 0) ::_exit(1);
      const std::string said = vaultdesk::AskLocalServer(m_runtime + "/keepline/QVR_KEEPLINE.hook", request, 5000);
      size_t done = 0;
      while (done < said.size()) {
        const ssize_t n = ::write(fds[1], said.data() + done, said.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; child > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    for (char& c : answer)
      if (c == '\x1e') c = '\n';
    return answer;
  }
  // The rest of the first TREE line that starts with `prefix`.
  std::string Line(const std::string& prefix) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  // The first dialog on show: its name and the rest of its line.
  std::pair<std::string, std::string> ShownDialog() const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("dialog ", 0) == 0) {
        const size_t space = line.find(' ', 7);
        return {line.substr(7, space - 7), space == std::string::npos ? std::string() : line.substr(space + 1)};
      }
    return {};
  }

  static std::string Escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
  }

  // The colours of the screenshot's part where the window is.
  int ColoursIn(const std::string& shot, const std::string& rect, const std::string& name) const {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(rect.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w <= 0 || h <= 0) return 0;
    const std::string crop = m_desktop->ArtefactFolder() + "/" + name + "-window.png";
    const auto cut = RunProgram({"convert", shot, "-crop",
                                 std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                                     std::to_string(y),
                                 "+repage", crop});
    if (cut.exitCode != 0) return 0;
    return std::atoi(RunProgram({"identify", "-format", "%k", crop}).output.c_str());
  }

  // The AT-SPI check over the application, or over one of its windows
  // by title, run in the user's session; the faults it found.
  std::string AccessibilityFaults(const std::string& title) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const std::string& entry : UserEnvironment()) argv.push_back(entry);
    argv.insert(argv.end(), {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk"});
    if (!title.empty()) argv.insert(argv.end(), {"--window", title});
    const auto r = RunProgram(AsUser(argv), 60);
    return r.exitCode == 0 ? std::string() : r.output.empty() ? "the check failed to run" : r.output;
  }

  // The faults of the check not yet mended, by window (none now). Any
  // other fault fails; so does one of these once it is gone (take it off
  // the table then).
  static std::string UnknownFaults(const std::string& window, const std::string& faults) {
    static const std::map<std::string, std::set<std::string>> kOpen = {};
    const auto open = kOpen.find(window);
    std::set<std::string> seen;
    std::string unknown;
    std::istringstream in(faults);
    for (std::string line; std::getline(in, line);) {
      if (open != kOpen.end() && open->second.count(line)) seen.insert(line);
      else unknown += line + "\n";
    }
    if (open != kOpen.end())
      for (const std::string& line : open->second)
        if (!seen.count(line)) unknown += "mended, take off the table: " + line + "\n";
    return unknown;
  }

  // Drawn, not blank, every focusable control named: the window on show
  // now, by its X window id, title and rect.
  void CheckWindow(const std::string& name, const std::string& window, const std::string& title,
                   const std::string& rect) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(m_desktop->WaitDrawn(window, 15)) << name << " was not drawn";
    const std::string shot = m_desktop->Screenshot(name);
    EXPECT_GT(ColoursIn(shot, rect, name), 8) << name << " is blank: " << shot;
    EXPECT_EQ(UnknownFaults(name, AccessibilityFaults(title)), "") << name;
    m_checked.push_back(name);
  }

  std::string m_root, m_user, m_group, m_home, m_runtime, m_sessionBus, m_stderr;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  pid_t m_userBus = -1;
  pid_t m_app = -1;
  std::unique_ptr<X11Session> m_desktop;
  std::unique_ptr<CKeeplineRoad> m_road;
  std::vector<std::string> m_checked;
};

TEST_F(DesktopRoad, EveryWindowTheUserReachesDrawsAndNamesItsControls) {
  StartVaultdesk();
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 40))
      << "no frame (screen: " << m_desktop->Screenshot("no-frame") << "): hook says \"" << Hook("TREE") << "\"\n"
      << keepline::testing::ReadWholeFile(m_stderr);
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty()) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame, 15));
  // Every service the desktop needs answers: the notice names none.
  const std::string notice = Line("window notice ");
  for (const char* service : {"QvrAgendasvc", "QvrVaultsvc", "Keepline.Twinsvc"})
    EXPECT_EQ(notice.find(service), std::string::npos) << notice;

  const keepline::testing::WindowsList windows = keepline::testing::ReadWindowsList(Hook("WINDOWS"));
  const auto& pages = windows.pages;  // toolbar command, page type
  const auto& dialogs = windows.dialogs;
  ASSERT_FALSE(pages.empty()) << Hook("WINDOWS");
  ASSERT_FALSE(dialogs.empty()) << Hook("WINDOWS");

  // Each page by its toolbar button, as a person clicks it.
  for (const auto& page : pages) {
    const std::string& command = page.first;
    const std::string& pageType = page.second;
    const std::string name = "page-" + command;
    int x = 0, y = 0, w = 0, h = 0;
    const std::string tool = Line("window tool" + command + " ");
    const size_t at = tool.find("rect=");
    ASSERT_NE(at, std::string::npos) << "no toolbar button " << command << "\n" << Hook("TREE");
    std::sscanf(tool.c_str() + at, "rect=%d,%d,%d,%d", &x, &y, &w, &h);
    ASSERT_EQ(m_desktop->Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2), "click",
                              "1"}).exitCode,
              0);
    ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == pageType; }, 10))
        << "the button " << command << " shows no page\n" << Hook("TREE");
    int fx = 0, fy = 0, fw = 0, fh = 0;
    std::istringstream(Line("frame ")) >> fx >> fy >> fw >> fh;
    CheckWindow(name, frame, "",
                std::to_string(fx) + "," + std::to_string(fy) + "," + std::to_string(fw) + "," + std::to_string(fh));
  }

  // Each dialog and property sheet, then closed from the keyboard.
  for (const std::string& request : dialogs) {
    std::string name = "dialog-" + request;
    for (char& c : name)
      if (c == ' ') c = '-';
    ASSERT_EQ(Hook("DIALOG " + request), "OK");
    std::pair<std::string, std::string> shown;
    ASSERT_TRUE(WaitUntil([&] { return !(shown = ShownDialog()).first.empty(); }, 20))
        << request << " opened no dialog\n" << Hook("TREE");
    const std::string& rest = shown.second;
    const size_t titleAt = rest.find(" title=");
    const std::string title = titleAt == std::string::npos ? std::string() : rest.substr(titleAt + 7);
    const std::string window = m_desktop->WaitForWindow("^" + Escaped(title) + "$", 10);
    ASSERT_FALSE(window.empty()) << request << ": no window titled \"" << title << "\"";
    ASSERT_TRUE(WaitUntil([&] {
      return m_desktop->Run({"xdotool", "windowactivate", "--sync", window}).exitCode == 0;
    }, 10));
    // Where the dialog stands, from the server once its size holds: the
    // toolkit's first rect can be the window before its layout (4x26 seen
    // under load) or before the window manager placed it.
    std::string rect, last;
    WaitUntil(
        [&] {
          int x = 0, y = 0, w = 0, h = 0;
          if (!keepline::testing::WindowGeometry(*m_desktop, window, &x, &y, &w, &h) || w < 40 || h < 40) return false;
          const std::string now = std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                                  std::to_string(h);
          const bool held = now == last;
          last = now;
          if (held) rect = now;
          return held;
        },
        10);
    ASSERT_FALSE(rect.empty()) << request << ": its window's size did not settle (" << last << ")\n"
                               << Hook("TREE");
    CheckWindow(name, window, title, rect);
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (ShownDialog().first.empty()) return true;
          m_desktop->Run({"xdotool", "windowactivate", "--sync", window, "key", "Escape"});
          return ShownDialog().first.empty();
        },
        10))
        << request << " did not close on Escape\n" << Hook("TREE");
  }

  // The application answers still, then ends on request.
  EXPECT_FALSE(Line("frame ").empty());
  StopVaultdesk();
  const std::string complaints = ToolkitComplaints(keepline::testing::ReadWholeFile(m_stderr));
  EXPECT_EQ(complaints, "") << "standard error: " << m_stderr;
  std::string checked;
  for (const std::string& n : m_checked) checked += n + " ";
  std::printf("windows drawn and checked: %s\n", checked.c_str());
  EXPECT_EQ(m_checked.size(), pages.size() + dialogs.size());
}

}  // namespace
