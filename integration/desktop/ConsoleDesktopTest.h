// The fixture of the desktop's end-to-end window tests: a private machine
// root with the real scheduler and backup service installed and started
// (CKeeplineRoad), a throw-away ordinary user in a throw-away scheduler
// channel group at the console, owning a source folder ("source" on C:, a
// few files, a name beyond ASCII and incompressible bytes), a destination
// folder ("sets" on C:), a home and a runtime folder; the shared test
// desktop; Vaultdesk run as that user, and its test hook asked from a child
// that is that user (the hook answers only its own user). Everything goes
// at the end: Vaultdesk by its pid, the services, the user and the group.
// Run as root (the service manager starts services as root).
#pragma once

#include "vaultdesk/shell/SingleInstance.h"

#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "testing/TestSupport.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace keepline::desktop_test {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;
using keepline::testing::X11Session;

inline const std::string kVaultdesk = KEEPLINE_BIN_DIR "/Vaultdesk";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class ConsoleDesktopTest : public keepline::testing::MachineRootTest {
 protected:
  // `userPrefix` names the throw-away user (with the pid), `label` the
  // screenshots' folder, `log` Vaultdesk's output there.
  ConsoleDesktopTest(std::string userPrefix, std::string label, std::string log)
      : m_userPrefix(std::move(userPrefix)), m_label(std::move(label)), m_log(std::move(log)) {}

  void SetUp() override {
    MachineRootTest::SetUp();
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
    m_user = m_userPrefix + std::to_string(::getpid());
    // Vaultdesk runs for those who may speak to the scheduler: the members
    // of its channel's group.
    m_group = m_user + "g";
    ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/groupadd", m_group}).exitCode, 0);
    ASSERT_EQ(keepline::testing::RunProgram(
                  {"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-G", m_group, m_user})
                  .exitCode,
              0);
    const passwd* account = ::getpwnam(m_user.c_str());
    ASSERT_NE(account, nullptr);
    m_uid = account->pw_uid;
    m_gid = account->pw_gid;
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_BIN_DIR);
    m_road->SetConsoleUser(m_user);
    if (m_shadowService) m_road->EnableShadowService();
    BeforePrepare();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    const std::string ini = Root().Under("etc/keepline/platform.ini");
    WriteWholeFile(ini, keepline::testing::WithLoopbackAgentSearch(ReadWholeFile(ini) + "[scheduler]\nchannel_group=" + m_group + "\n"));
    // The user's own: the source, the destination, the home and the
    // runtime folder of the desktop session.
    WriteWholeFile(Source() + "/top.txt", "a file directly in the chosen folder\n");
    WriteWholeFile(Source() + "/docs/notes.txt", std::string(20000, 'n'));
    WriteWholeFile(Source() + "/docs/deep/Grüße.txt", "a name beyond ASCII\n");
    std::string noise(200000, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    WriteWholeFile(Source() + "/docs/noise.bin", noise);
    fs::create_directories(Sets());
    fs::create_directories(Home());
    fs::create_directories(Runtime());
    ::chmod(Runtime().c_str(), 0700);
    for (const std::string& tree : {Source(), Sets(), Home(), Runtime()}) GiveToUser(tree);
    // The machine's temporary folder (T:), where the desktop writes a job
    // before the scheduler takes it, is everyone's as /tmp is.
    ASSERT_EQ(::chmod(Root().Under("tmp").c_str(), 01777), 0);
    BeforeServices();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
    m_desktop = std::make_unique<X11Session>(Root().Under("desktop"), m_label);
    ASSERT_TRUE(m_desktop->Start()) << m_desktop->Failure();
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!WaitUntil([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 5)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    StopUserSessionBus();
    m_desktop.reset();
    EndRoad(m_road, Root().Path());
    if (!m_user.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", m_user});
    if (!m_group.empty()) keepline::testing::RunProgram({"/usr/sbin/groupdel", m_group});
    MachineRootTest::TearDown();
  }

  // What a flow adds to the road before its machine root is made (disks
  // of the disk table, the continuous protection service).
  virtual void BeforePrepare() {}
  // What a fixture settles on the machine once it is prepared, before its
  // services start.
  virtual void BeforeServices() {}

  std::string Source() { return Root().OnC("source"); }
  std::string Sets() { return Root().OnC("sets"); }
  std::string Home() { return Root().Under("home"); }
  std::string Runtime() { return Root().Under("runtime"); }

  void GiveToUser(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), m_uid, m_gid), 0) << path;
    if (!fs::is_directory(path)) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
      ASSERT_EQ(::lchown(entry.path().c_str(), m_uid, m_gid), 0) << entry.path();
  }
  static uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  // Vaultdesk as the console user, on the test desktop.
  void Start() {
    m_pid = LaunchAsUser({kVaultdesk}, m_log);
    ASSERT_GT(m_pid, 0);
  }
  // A program of the desktop (its path and arguments) as the console user,
  // in the session Vaultdesk gets, its output in the artefact file
  // `logName`; its pid, or -1 when it could not be started.
  pid_t LaunchAsUser(const std::vector<std::string>& program, const std::string& logName) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
          entry.rfind("KEEPLINE_ROOT=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0 ||
          entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0 || entry.rfind("USER=", 0) == 0 ||
          entry.rfind("LOGNAME=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    for (const auto& entry : m_desktop->Environment())
      if (m_sessionBus.empty() || entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.push_back(entry);
    if (!m_sessionBus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_sessionBus);
    env.push_back("HOME=" + Home());
    env.push_back("USER=" + m_user);
    env.push_back("LOGNAME=" + m_user);
    env.push_back("XDG_RUNTIME_DIR=" + Runtime());
    env.push_back("KEEPLINE_ROOT=" + Root().Path());
    // The road's private system bus when it runs the continuous protection
    // service, else none: the desktop must not reach the machine's own.
    const std::string bus = m_road->SystemBusAddress();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + (bus.empty() ? "unix:path=" + Root().Under("no-bus") : bus));
    env.push_back("VAULTDESK_TEST_HOOK=1");
    // The toolkit's own allocations outlive the program.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
    const std::string uid = std::to_string(m_uid), gid = std::to_string(m_gid);
    std::vector<std::string> args = {"--reuid=" + uid, "--regid=" + gid, "--init-groups", "--"};
    args.insert(args.end(), program.begin(), program.end());
    return m_desktop->Launch("/usr/bin/setpriv", env, m_desktop->ArtefactFolder() + "/" + logName, args);
  }
  // The hook answers only its own user: asked from a child that is that
  // user.
  std::string Hook(const std::string& request) { return AskAsUser(Runtime() + "/keepline/QVR_KEEPLINE.hook", request); }
  // A request to the local socket of a program the user runs.
  std::string AskAsUser(const std::string& socket, const std::string& request) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      if (::initgroups(m_user.c_str(), m_gid) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0) ::_exit(1);
      const std::string reply = vaultdesk::AskLocalServer(socket, request, 5000);
      for (size_t at = 0; at < reply.size();) {
        const ssize_t n = ::write(pipeEnds[1], reply.data() + at, reply.size() - at);
        if (n <= 0) ::_exit(1);
        at += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; child > 0 && (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(pipeEnds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    for (char& c : answer)
      if (c == '\x1e') c = '\n';
    return answer;
  }
  std::string Line(const std::string& prefix) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  // The TREE line of the shown window of the name.
  std::string ShownLine(const std::string& name) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + name + " ", 0) == 0 && line.find(" shown=1 ") != std::string::npos) return line;
    return {};
  }
  // The shown window of the name (its rect), or none.
  std::optional<Rect> Shown(const std::string& name) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window " + name + " ", 0) != 0 || line.find(" shown=1 ") == std::string::npos) continue;
      Rect r;
      const size_t at = line.find(" rect=");
      if (at != std::string::npos && std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) == 4)
        return r;
    }
    return std::nullopt;
  }
  void Key(const std::string& key) { EXPECT_EQ(m_desktop->Run({"xdotool", "key", key}).exitCode, 0) << key; }
  void ClickAt(const Rect& r) {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)},
          std::vector<std::string>{"xdotool", "click", "1"}})
      EXPECT_EQ(m_desktop->Run(step).exitCode, 0);
  }
  // The screen's picture over `area`, compared with the reference
  // `<references>/<name>.png`. The windows named in `masks` and the
  // rectangles in `blanks` (what the host, the day or the clock changes) are
  // blanked first. The cut stays beside the shot: copied over the reference
  // when the page changes on purpose, after a look at it.
  void CompareShotOfArea(const std::string& references, const std::string& name, const Rect& area,
                         const std::vector<std::string>& masks = {}, std::vector<Rect> blanks = {}) {
    for (const std::string& mask : masks) {
      const std::optional<Rect> r = Shown(mask);
      ASSERT_TRUE(r) << mask << Hook("TREE");
      blanks.push_back(*r);
    }
    // The pointer leaves the window, so that no tip of the control it last
    // clicked lies over the picture; the picture is taken once it has
    // stopped changing (the tip gone, the page drawn).
    EXPECT_EQ(m_desktop->Run({"xdotool", "mousemove", "0", "0"}).exitCode, 0);
    const std::string crop = std::to_string(area.w) + "x" + std::to_string(area.h) + "+" + std::to_string(area.x) + "+" +
                             std::to_string(area.y);
    const std::string cut = m_desktop->ArtefactFolder() + "/" + name + "-page.png";
    const std::string before = m_desktop->ArtefactFolder() + "/" + name + "-page-before.png";
    const auto takeCut = [&] {
      const std::string shot = m_desktop->Screenshot(name);
      std::vector<std::string> convert = {"convert", shot, "-crop", crop, "+repage", "-fill", "black"};
      for (const Rect& r : blanks)
        convert.insert(convert.end(), {"-draw", "rectangle " + std::to_string(r.x - area.x) + "," + std::to_string(r.y - area.y) +
                                                    " " + std::to_string(r.x - area.x + r.w) + "," +
                                                    std::to_string(r.y - area.y + r.h)});
      convert.push_back(cut);
      return keepline::testing::RunProgram(convert).exitCode == 0;
    };
    ASSERT_TRUE(takeCut());
    for (int tries = 0; tries < 20; ++tries) {
      fs::copy_file(cut, before, fs::copy_options::overwrite_existing);
      ASSERT_TRUE(takeCut());
      if (keepline::testing::RunProgram({"compare", "-metric", "AE", before, cut, "null:"}).exitCode == 0) break;
    }
    fs::remove(before);
    const std::string reference = references + "/" + name + ".png";
    ASSERT_TRUE(fs::exists(reference)) << "no reference " << reference << "; the cut is " << cut;
    const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "10%", reference, cut, "null:"});
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << name << ": " << r.output;
    // A blinking caret or antialiasing moves some pixels; a control drawn
    // otherwise moves about a thousand.
    EXPECT_LE(std::strtod(r.output.c_str(), nullptr), 400) << name << " differs from " << reference << " in pixels: " << r.output;
  }
  // The same over the shown window `page`.
  void CompareShotOfPage(const std::string& references, const std::string& name, const std::string& page,
                         const std::vector<std::string>& masks = {}, std::vector<Rect> blanks = {}) {
    const std::optional<Rect> area = Shown(page);
    ASSERT_TRUE(area) << page << Hook("TREE");
    CompareShotOfArea(references, name, *area, masks, std::move(blanks));
  }
  // The message box's button `control` ("1": its first) clicked where it
  // is drawn, and the box waited for to go.
  void ClickMessageButton(const std::string& control = "1") {
    Rect r;
    ASSERT_EQ(std::sscanf(Line("controlrect message860 " + control + " ").c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h), 4)
        << Hook("TREE");
    ClickAt(r);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog message860 ").empty(); }, 10)) << Hook("TREE");
  }
  // The job the scheduler holds besides `skipId` (the one a wizard handed
  // over last), its id and name; waited for.
  bool WaitForOtherJob(int skipId, int& id, std::string& name, int seconds = 20) {
    id = 0;
    return WaitUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error)) {
            if (entry.path().extension() != ".bjf" || std::atoi(entry.path().stem().c_str()) == skipId) continue;
            const std::string text = ReadWholeFile(entry.path().string());
            const size_t at = text.find(" name=\"");
            if (at == std::string::npos) continue;
            name = text.substr(at + 7, text.find('"', at + 7) - at - 7);
            id = std::atoi(entry.path().stem().c_str());
          }
          return id > 0;
        },
        seconds);
  }
  // A dialog's rect as the hook reads it once the window manager has placed
  // it: the same in three reads running and off the screen's corner, where
  // the toolkit has it until the manager's answer arrives (a picture cut
  // there under load shows the page behind).
  std::optional<Rect> PlacedDialogRect(const std::string& dialog, int seconds = 10) {
    std::optional<Rect> last, placed;
    int same = 0;
    WaitUntil(
        [&] {
          Rect r;
          if (std::sscanf(Line("dialog " + dialog + " ").c_str(), "rect=%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) != 4 ||
              (r.x == 0 && r.y == 0)) {
            last.reset();
            return false;
          }
          same = last && last->x == r.x && last->y == r.y && last->w == r.w && last->h == r.h ? same + 1 : 1;
          last = r;
          if (same < 3) return false;
          placed = r;
          return true;
        },
        seconds);
    return placed;
  }
  void Click(const std::string& name) {
    std::optional<Rect> r;
    ASSERT_TRUE(WaitUntil([&] { return (r = Shown(name)) && r->w > 0 && r->h > 0; }, 10)) << name << Hook("TREE");
    ClickAt(*r);
  }
  void ClickSheetControl(const std::string& name) {
    const std::string line = Line("controlrect backupoptions " + name + " ");
    Rect r;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h), 4) << line;
    ClickAt(r);
  }

  // A session bus of the console user's own, which Vaultdesk gets when it
  // is started after this (root's bus takes no other user): the toolkit
  // starts the accessibility bus on it, which WaitForFocus reads as that
  // user, as the user's screen reader would.
  bool StartUserSessionBus() {
    // What the bus starts on demand (the accessibility bus and its
    // registry) reaches the display through the bus's own environment.
    std::vector<std::string> argv = UserArgv({"/usr/bin/dbus-daemon", "--session", "--fork", "--nopidfile",
                                              "--address=unix:path=" + Runtime() + "/bus", "--print-address=1",
                                              "--print-pid=1"});
    const keepline::testing::ProgramResult started = keepline::testing::RunProgram(argv);
    std::istringstream lines(started.output);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    m_userBusPid = std::atoi(pid.c_str());
    EXPECT_EQ(started.exitCode, 0) << started.output;
    if (started.exitCode != 0 || m_userBusPid <= 0 || address.empty()) return false;
    m_sessionBus = address;
    return true;
  }
  // The object in focus as testing/atspi_check.py --focus --text reads it
  // through AT-SPI as the console user: "role: name | text: TEXT | in:
  // WINDOW" (TEXT what a field holds, WINDOW the title of its top-level
  // window), once it matches the regular expression `pattern` (a search);
  // false, the last line read in `line`, after `seconds`. Needs
  // StartUserSessionBus before Start.
  bool WaitForFocus(const std::string& pattern, int seconds, std::string* line = nullptr) {
    const keepline::testing::ProgramResult r = keepline::testing::RunProgram(
        UserArgv({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus", "--text",
                  "--until", pattern, "--seconds", std::to_string(seconds)}),
        seconds + 40);
    if (line) *line = r.output.substr(0, r.output.find('\n'));
    return r.exitCode == 0;
  }
  // `folder` chosen in the shown folder dialog titled `title` by its path
  // typed into the dialog's location field, each key sent once the state
  // it needs is there: the dialog has the keyboard, then the field, which
  // holds the whole path before Return (keys come in late under load).
  // Return is pressed once: a second press after the dialog has gone would
  // reach the window the dialog came from, and the button that opened it.
  // `shot` names the screenshot of the dialog with the path typed. Then
  // the keyboard is back in the window titled `back`. Needs
  // StartUserSessionBus before Start.
  void ChooseFolderInDialog(const std::string& title, const std::string& folder, const std::string& back,
                            const std::string& shot) {
    const std::string dialog = m_desktop->WaitForWindow("^" + RegexOf(title) + "$", 20);
    ASSERT_FALSE(dialog.empty()) << title << Hook("TREE");
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", dialog}).exitCode, 0);
    ASSERT_TRUE(m_desktop->WaitDrawn(dialog));
    const std::string inDialog = " \\| in: " + RegexOf(title) + "$";
    std::string focus;
    ASSERT_TRUE(WaitForFocus(inDialog, 20, &focus)) << focus;
    Key("ctrl+l");
    ASSERT_TRUE(WaitForFocus("^(text|entry): .*" + inDialog, 20, &focus)) << focus;
    ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", folder + "/"}).exitCode, 0);
    ASSERT_TRUE(WaitForFocus(" \\| text: " + RegexOf(folder + "/") + inDialog, 20, &focus)) << focus;
    ASSERT_TRUE(m_desktop->WaitDrawn(dialog));
    m_desktop->Screenshot(shot);
    const auto open = [&] { return m_desktop->Run({"xdotool", "getwindowname", dialog}).exitCode == 0; };
    Key("Return");
    if (!WaitUntil([&] { return !open(); }, 20)) m_desktop->Screenshot(shot + "-after");
    ASSERT_FALSE(open()) << title << " stayed open";
    ASSERT_TRUE(WaitForFocus(" \\| in: " + RegexOf(back) + "$", 20, &focus)) << focus;
  }
  // `text` as a regular expression that matches it alone.
  static std::string RegexOf(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
      if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
      pattern += c;
    }
    return pattern;
  }

  // Set by a fixture before SetUp: the road runs the continuous protection
  // service on a private system bus as well, and Vaultdesk speaks to it.
  bool m_shadowService = false;
  // Set by a fixture before Start: the session bus of the user's own that
  // the user's programs get instead of the desktop's (root's bus takes no
  // other user, so a screen reader's bus needs one).
  std::string m_sessionBus;
  std::string m_user, m_group;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::unique_ptr<CKeeplineRoad> m_road;
  std::unique_ptr<X11Session> m_desktop;
  pid_t m_pid = -1;

 private:
  // argv run as the console user with the user's own session bus, if any.
  std::vector<std::string> UserArgv(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                     "--regid=" + std::to_string(m_gid), "--init-groups", "--", "/usr/bin/env", "-i",
                                     "HOME=" + Home(), "XDG_RUNTIME_DIR=" + Runtime(), "PATH=/usr/bin:/bin",
                                     "USER=" + m_user, "LOGNAME=" + m_user};
    for (const std::string& entry : m_desktop->Environment())
      if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) full.push_back(entry);
    if (!m_sessionBus.empty()) full.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_sessionBus);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  // The user's bus ends after Vaultdesk; then what it started for the user
  // (the accessibility bus and its registry), each by its pid.
  void StopUserSessionBus() {
    if (m_userBusPid <= 0) return;
    ::kill(m_userBusPid, SIGTERM);
    WaitUntil([&] { return ::kill(m_userBusPid, 0) != 0; }, 5);
    m_userBusPid = -1;
    const auto processes = [&] {
      std::vector<pid_t> pids;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == m_uid) pids.push_back(std::atoi(name.c_str()));
      }
      return pids;
    };
    if (!WaitUntil([&] { return processes().empty(); }, 10))
      for (const pid_t pid : processes()) ::kill(pid, SIGKILL);
  }

  pid_t m_userBusPid = -1;
  std::string m_userPrefix, m_label, m_log;
};

}  // namespace keepline::desktop_test
