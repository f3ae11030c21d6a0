/*
 * Drives Vaultdesk on a private display with real mouse and key events and reads its state back
 * through a test socket. Walk opens the desktop, launches the program, finds its frame, fills in
 * the backup wizard and then follows the job through the road's job folder and reports.
 * WalkDesktop does this once with screenshots, then restores the set and compares the trees;
 * BenchDesktop repeats the backup part and times it. A step that fails stores its cause in
 * m_result and returns false up the chain. The frame's window id must be known before any step
 * that waits for drawing.
 */
#include "demo/DesktopWalk.h"

#include "demo/DesktopDisplay.h"
#include "platform/core/String.h"
#include "platform/ini/Profile.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Area {
  int x = 0, y = 0, w = 0, h = 0;
};

// A file that cannot be opened reads as empty, so callers treat a missing file and an empty one
// alike.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `stepMs` between looks: a timed wait looks often.
bool WaitOn(const std::function<bool()>& done, int seconds, int stepMs = 50) {
  // The condition is tested before the clock, so it is looked at once even with no time given, and
  // once more after the last sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's user and system time in seconds, from /proc.
std::optional<double> CpuSeconds(pid_t pid) {
  const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last closing one. The + 2 steps over it and the blank behind it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (at == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The stream fails when the line ends before field 15, and half-read times are not given out.
  if (!fields) return std::nullopt;
  // The times are in clock ticks: 250 ticks at 100 a second make 2.5 seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One request line to the hook's socket and its answer line; the hook
// answers only a client of its own user.
std::string AskHook(const std::string& socket, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero, so one that just fills sun_path is refused too.
  if (socket.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  // A socket nobody listens on yet gives an empty answer. The waiting loops rely on this, since
  // they begin to ask while the program is still starting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = request + "\n";
    bool sent = true;
    // A write may take only part of the line, so the rest is sent from where it stopped.
    for (size_t at = 0; at < line.size() && sent;) {
      const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
      sent = n > 0;
      if (sent) at += static_cast<size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Polling in steps of 50 ms brings the loop back to its five-second limit even when the hook
      // stays silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
      // The answer ends at the first line end. If the hook closes or the time runs out before
      // that, the caller gets what had arrived.
      const size_t end = answer.find('\n');
      if (end != std::string::npos) {
        answer.resize(end);
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

class Walk {
 public:
  // `runs` rounds, each a fresh start of Vaultdesk: start-up, page
  // switches, a backup defined and started, followed to its end.
  DesktopBenchFigures Bench(int runs) {
    DesktopBenchFigures figures;
    if (!OpenDesktop()) {
      figures.failure = m_result.failure;
      return figures;
    }
    for (int run = 1; run <= runs; ++run) {
      if (!BenchRound(run, figures)) {
        // The cause is the one the failing step left in m_result. Figures the broken round had
        // already added stay in their lists, so they count only when ok is set.
        figures.failure = "round " + std::to_string(run) + ": " + m_result.failure;
        StopVaultdesk();
        return figures;
      }
      // A new process for every round makes each start-up time that of a fresh start; the display
      // stays up between rounds.
      StopVaultdesk();
    }
    // One more round, not counted: the jobs page is asked while the job
    // runs, until it shows the job's progress, and photographed; the
    // asking costs Vaultdesk time the counted rounds do not spend.
    DesktopBenchFigures scratch;
    m_looking = true;
    // The number after the last counted round gives this job a name of its own: with three rounds
    // it is DesktopBench4. Its figures go into scratch and are dropped.
    const bool looked = BenchRound(runs + 1, scratch);
    m_looking = false;
    StopVaultdesk();
    if (!looked) {
      figures.failure = "the round with a look at the jobs page: " + m_result.failure;
      return figures;
    }
    figures.followedRow = m_followedRow;
    figures.ok = true;
    return figures;
  }

  Walk(CKeeplineRoad& road, const DesktopWalkSetup& setup)
      : m_road(road), m_setup(setup), m_display(road.Root() + "/desktop") {}
  ~Walk() { End(); }

  DesktopWalkResult Run() {
    // Success is read from the failure text alone, so a stop without a stated cause is given one
    // here.
    if (!Steps() && m_result.failure.empty()) m_result.failure = "the desktop walk stopped";
    m_result.ok = m_result.failure.empty();
    return m_result;
  }

 private:
  bool Fail(const std::string& step, const std::string& cause) {
    // The first cause is kept, because later failures usually follow from it.
    if (m_result.failure.empty()) m_result.failure = step + ": " + cause;
    return false;
  }
  std::string Home() const { return m_road.Root() + "/desktop-home"; }
  std::string Runtime() const { return m_road.Root() + "/desktop-runtime"; }
  // True only when a user is named whose id is not ours. It decides on the change of owner, on
  // setpriv in Launch and on the forked child in Hook.
  bool OtherUser() const { return !m_setup.user.empty() && m_setup.uid != ::getuid(); }

  bool GiveToUser(const std::string& path) {
    if (!OtherUser()) return true;
    std::error_code ec;
    // lchown changes a link itself and not what it points to, so nothing outside the folder
    // changes hands.
    if (::lchown(path.c_str(), m_setup.uid, m_setup.gid) != 0) return false;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (::lchown(it->path().c_str(), m_setup.uid, m_setup.gid) != 0) return false;
    return !ec;
  }

  bool Launch() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      // Entries set anew below are left out of the inherited ones, so no name appears twice. The
      // equals sign belongs to the comparison: USER= does not match USERNAME=.
      for (const char* name : {"HOME=", "XDG_RUNTIME_DIR=", "KEEPLINE_ROOT=", "DBUS_SYSTEM_BUS_ADDRESS=", "USER=",
                               "LOGNAME=", "DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS=", "GDK_BACKEND="})
        replaced = replaced || entry.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    for (const auto& entry : m_display.Environment()) env.push_back(entry);
    env.push_back("HOME=" + Home());
    if (!m_setup.user.empty()) {
      env.push_back("USER=" + m_setup.user);
      env.push_back("LOGNAME=" + m_setup.user);
    }
    env.push_back("XDG_RUNTIME_DIR=" + Runtime());
    env.push_back("KEEPLINE_ROOT=" + m_road.Root());
    // Continuous protection is not part of this walk: no system bus.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + m_road.Root() + "/no-bus");
    env.push_back("VAULTDESK_TEST_HOOK=1");
    std::vector<std::string> argv;
    // setpriv replaces itself with the program, so the pid kept in m_vaultdesk is the program's
    // own; the signals, the waits and the CPU times all depend on that.
    if (OtherUser())
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_setup.uid), "--regid=" + std::to_string(m_setup.gid),
              "--init-groups", "--"};
    argv.push_back(m_setup.programs + "/Vaultdesk");
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The log is opened before setpriv changes the user, so that user needs no right to the
    // artefacts folder. Each start empties it, so a failure text quotes the latest start only.
    posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&m_vaultdesk, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      // After a failed spawn the pid holds nothing to rely on; -1 keeps End and StopVaultdesk from
      // signalling it.
      m_vaultdesk = -1;
      return Fail("Vaultdesk", std::string("cannot start ") + argv.back() + ": " + std::strerror(rc));
    }
    return true;
  }

  // The program goes before its display does. It has five seconds to end on SIGTERM and is then
  // killed, and it is collected either way.
  void End() {
    if (m_vaultdesk > 0) {
      ::kill(m_vaultdesk, SIGTERM);
      if (!WaitOn([&] { return ::waitpid(m_vaultdesk, nullptr, WNOHANG) == m_vaultdesk; }, 5)) {
        ::kill(m_vaultdesk, SIGKILL);
        ::waitpid(m_vaultdesk, nullptr, 0);
      }
      m_vaultdesk = -1;
    }
    m_display.Stop();
  }
  bool VaultdeskGone() { return m_vaultdesk > 0 && ::waitpid(m_vaultdesk, nullptr, WNOHANG) == m_vaultdesk; }

  // Asked from a child that is the console user.
  std::string Hook(const std::string& request) {
    const std::string socket = Runtime() + "/keepline/QVR_KEEPLINE.hook";
    std::string answer;
    if (!OtherUser()) {
      answer = AskHook(socket, request);
    } else {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return {};
      const pid_t child = ::fork();
      // The child takes on the user, asks the hook and passes the answer back through the pipe. It
      // leaves by _exit on every path, so the copied Walk is not destroyed there and the parent's
      // display and program are left alone.
      if (child == 0) {
        ::close(ends[0]);
        // The groups are set first and the user id last, since after setuid the process has no
        // right left to change its groups.
        if (::initgroups(m_setup.user.c_str(), m_setup.gid) != 0 || ::setgid(m_setup.gid) != 0 ||
            ::setuid(m_setup.uid) != 0)
          ::_exit(1);
        const std::string reply = AskHook(socket, request);
        for (size_t at = 0; at < reply.size();) {
          const ssize_t n = ::write(ends[1], reply.data() + at, reply.size() - at);
          if (n <= 0) ::_exit(1);
          at += static_cast<size_t>(n);
        }
        ::_exit(0);
      }
      ::close(ends[1]);
      char buffer[65536];
      // Read to the end before waiting for the child: an answer larger than the pipe holds would
      // block the child while the parent waited for it. The loop ends because the parent has
      // closed its own writing end. A failed fork gives an empty answer.
      for (ssize_t n; child > 0 && (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
      ::close(ends[0]);
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
    // The hook's answer is a single line whose records are parted by the character 1e; they become
    // lines here, so that callers can use getline.
    for (char& c : answer)
      if (c == '\x1e') c = '\n';
    return answer;
  }
  std::string TreeLine(const std::string& prefix) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  std::string ShownLine(const std::string& name) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + name + " ", 0) == 0 && line.find(" shown=1 ") != std::string::npos) return line;
    return {};
  }
  static std::optional<Area> AreaOf(const std::string& line) {
    Area r;
    const size_t at = line.find(" rect=");
    // The 6 is the length of " rect=". From " rect=10,20,300,40" come x 10, y 20, width 300 and
    // height 40; fewer than four numbers give no area.
    if (at == std::string::npos || std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) != 4)
      return std::nullopt;
    return r;
  }
  std::optional<Area> Shown(const std::string& name) {
    const std::string line = ShownLine(name);
    if (line.empty()) return std::nullopt;
    return AreaOf(line);
  }
  bool WaitShown(const std::string& name, const std::string& step, int seconds = 15) {
    if (WaitOn([&] { return Shown(name).has_value(); }, seconds)) return true;
    return Fail(step, "the window " + name + " did not show");
  }
  bool X(const std::vector<std::string>& argv, const std::string& step) {
    std::vector<std::string> full = {"xdotool"};
    full.insert(full.end(), argv.begin(), argv.end());
    const RoadProgramResult r = m_display.Run(full, 20);
    return r.exitCode == 0 || Fail(step, "xdotool failed: " + r.output);
  }
  bool ClickAt(const Area& r, const std::string& step) {
    // The click goes to the middle: x 100 with a width of 40 is clicked at 120. An area of no size
    // is clicked at its own corner, which the restore step uses to hit an exact point.
    return X({"mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)}, step) &&
           X({"click", "1"}, step);
  }
  bool Click(const std::string& name, const std::string& step) {
    std::optional<Area> r;
    // A control may be listed as shown and still have an empty area, so the wait goes on until
    // there is something to hit.
    if (!WaitOn([&] { return (r = Shown(name)) && r->w > 0 && r->h > 0; }, 10))
      return Fail(step, "the control " + name + " is not on show");
    return ClickAt(*r, step);
  }
  bool Keys(const std::vector<const char*>& keys, const std::string& step) {
    // The next key waits until the frame has settled, so a branch opened by one key is on show
    // before the following keys count rows in it.
    for (const char* key : keys)
      if (!X({"key", key}, step) || !Drawn(step)) return false;
    return true;
  }
  bool Type(const std::string& text, const std::string& step) {
    // The old text is selected first, so that typing replaces it. The field must already have the
    // focus, which is why callers click it beforehand.
    return X({"key", "ctrl+a"}, step) && X({"type", "--delay", "10", text}, step) && Drawn(step);
  }
  std::string Pixels() {
    const RoadProgramResult r = m_display.Run({"import", "-window", m_frame, "-depth", "8", "rgb:-"}, 10);
    return r.exitCode == 0 ? r.output : std::string();
  }
  // Viewable, and two looks at its pixels agree: its drawing has settled.
  bool Drawn(const std::string& step) {
    std::string previous;
    const bool settled = WaitOn(
        [&] {
          if (m_display.Run({"xwininfo", "-id", m_frame}, 5).output.find("IsViewable") == std::string::npos) return false;
          std::string now = Pixels();
          // The first look has nothing to compare with, so at least two are needed. A failed
          // capture gives an empty string and never counts as settled.
          const bool same = !now.empty() && now == previous;
          previous = std::move(now);
          return same;
        },
        10);
    return settled || Fail(step, "the main frame did not finish drawing");
  }
  bool Shot(const std::string& step) {
    char number[16];
    // The counter has two digits, so the files sort in the order they were taken: the third
    // picture starts with files-03-.
    std::snprintf(number, sizeof number, "%02d", ++m_shots);
    const std::string file = m_setup.artefacts + "/files-" + number + "-" + step + ".png";
    const RoadProgramResult r = m_display.Run({"import", "-window", "root", file}, 20);
    if (r.exitCode != 0 || !fs::exists(file)) return Fail("screenshot " + step, r.output);
    m_result.screenshots.push_back(file);
    return true;
  }
  // The id and name of a job file the scheduler took that is none of `known`.
  std::optional<std::pair<int, std::string>> NewJob(const std::vector<int>& known, const std::string& kind) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_road.JobsFolder(), ec)) {
      if (entry.path().extension() != ".bjf") continue;
      // The job's number is the file's name: 12.bjf gives 12. A name that is no number gives 0 and
      // is passed over.
      const int id = std::atoi(entry.path().stem().c_str());
      if (id <= 0 || std::find(known.begin(), known.end(), id) != known.end()) continue;
      const std::string text = FileText(entry.path().string());
      if (!kind.empty() && text.find(kind) == std::string::npos) continue;
      const size_t at = text.find(" name=\"");
      // A file without the name attribute, such as one not fully written yet, is skipped, and the
      // caller's next look reads it again.
      if (at == std::string::npos) continue;
      // The 7 is the length of the searched text, so the name runs from behind the opening quote
      // to the next quote.
      return std::make_pair(id, text.substr(at + 7, text.find('"', at + 7) - at - 7));
    }
    return std::nullopt;
  }
  // To be taken before the start button is pressed; NewJob treats whatever is not in this list as
  // the new job.
  std::vector<int> KnownJobs() {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_road.JobsFolder(), ec))
      if (entry.path().extension() == ".bjf") ids.push_back(std::atoi(entry.path().stem().c_str()));
    return ids;
  }
  // The engine's report of the job, ended with KPL040.
  bool RanToItsEnd(int id, const std::string& name, const std::string& kind, std::string& folderOut) {
    const auto folder = m_road.WaitForEngineStart(id, name, kind, {}, 60);
    if (!folder) return Fail(kind + " job " + std::to_string(id), m_road.Failure());
    const auto report = m_road.WaitForReport(*folder, 120);
    if (!report) return Fail(kind + " job " + std::to_string(id), m_road.Failure());
    // A report alone is not enough, since a job that failed may have one too; the last line must
    // begin with this code. The folder is handed out only after that check.
    if (report->endLine.rfind("KPL040", 0) != 0)
      return Fail(kind + " job " + std::to_string(id), "ended with " + report->endLine);
    folderOut = *folder;
    return true;
  }

  // The folders of the session, the display; once.
  bool OpenDesktop() {
    std::error_code ec;
    fs::create_directories(m_setup.artefacts, ec);
    // Launch and the failure texts use this path, so the desktop has to be opened before the
    // program is started.
    m_log = m_setup.artefacts + "/vaultdesk.log";
    for (const std::string& folder : {Home(), Runtime()}) {
      fs::create_directories(folder, ec);
      if (!GiveToUser(folder)) return Fail("desktop session", "cannot give " + folder + " to " + m_setup.user);
    }
    ::chmod(Runtime().c_str(), 0700);
    // Where the desktop writes a job before the scheduler takes it: everyone's, as /tmp is.
    if (::chmod((m_road.Root() + "/tmp").c_str(), 01777) != 0) return Fail("desktop session", "cannot open T: to the user");
    return m_display.Start(true, true) || Fail("desktop", m_display.Failure());
  }

  // Vaultdesk started; true once its main frame is on show and painted.
  bool StartVaultdesk() {
    // A window id from an earlier process means nothing for the new one; FindFrame fills it in
    // again.
    m_frame.clear();
    if (!Launch()) return false;
    if (!WaitOn(
            [&] {
              if (VaultdeskGone()) return true;
              const std::string frame = TreeLine("frame ");
              return frame.find(" shown=1 ") != std::string::npos && frame.find(" painted=0") == std::string::npos;
            },
            30) ||
        VaultdeskGone())
      return Fail("Vaultdesk", "its main frame did not show; its output:\n" + FileText(m_log));
    return true;
  }
  // Its frame's window, drawn.
  bool FindFrame() {
    if (!WaitOn(
            [&] {
              const RoadProgramResult found =
                  m_display.Run({"xdotool", "search", "--onlyvisible", "--name", "^Keepline 5$"}, 10);
              // The search may list several windows, one id to a line; the first is taken.
              if (found.exitCode == 0 && !found.output.empty()) m_frame = found.output.substr(0, found.output.find('\n'));
              return !m_frame.empty();
            },
            20))
      return Fail("Vaultdesk", "no window of its main frame");
    return Drawn("Vaultdesk");
  }
  // Ends the program as End does but leaves the display running, so that another round can start
  // on it.
  void StopVaultdesk() {
    if (m_vaultdesk <= 0) return;
    ::kill(m_vaultdesk, SIGTERM);
    if (!WaitOn([&] { return ::waitpid(m_vaultdesk, nullptr, WNOHANG) == m_vaultdesk; }, 5)) {
      ::kill(m_vaultdesk, SIGKILL);
      ::waitpid(m_vaultdesk, nullptr, 0);
    }
    m_vaultdesk = -1;
  }

  // The backup wizard from the main frame to its start page: a file
  // backup, its source folder checked in the live tree from the keyboard
  // (the machine, drive C:, the folder), the destination folder checked in
  // the destination tree, the job's name typed. Both folders lie directly
  // on C:, which both trees list in name order.
  bool DefineBackup(const std::string& jobName, bool shots) {
    std::error_code ec;
    const std::string sourceName = fs::path(m_setup.source).filename().string();
    const std::string setsName = fs::path(m_setup.destination).filename().string();
    // The trees are worked by keys alone, so each folder's row is reckoned from the disk: the
    // directories beside the source, sorted by name. With alpha, sets and source on C:, sourceAt
    // is 2 and setsAt is 1. Both folders must share this parent for the count to be right.
    std::vector<std::string> onC;
    for (const auto& entry : fs::directory_iterator(fs::path(m_setup.source).parent_path(), ec))
      if (entry.is_directory()) onC.push_back(entry.path().filename().string());
    std::sort(onC.begin(), onC.end());
    const auto sourceAt = std::find(onC.begin(), onC.end(), sourceName) - onC.begin();
    const auto setsAt = std::find(onC.begin(), onC.end(), setsName) - onC.begin();

    if (!Click("5776", "backup wizard") || !WaitShown("821", "backup wizard") || !Drawn("backup wizard")) return false;
    std::optional<Area> tree;
    if (!WaitOn([&] { return (tree = Shown("Folders")).has_value(); }, 10))
      return Fail("backup source", "the folder tree did not show");
    // The click gives the tree the keyboard focus and lands on its first row, 60 to the right of
    // the tree's corner and 10 below it.
    if (!ClickAt(Area{tree->x + 40, tree->y + 2, 40, 16}, "backup source")) return false;
    std::vector<const char*> keys = {"plus", "Down", "plus"};
    // The loop includes sourceAt itself, so an index of 2 gives three Downs: the first leaves the
    // drive for its first folder, the third reaches the source. The space then ticks it.
    for (long i = 0; i <= sourceAt; ++i) keys.push_back("Down");
    keys.push_back("space");
    if (!Keys(keys, "backup source") || (shots && !Shot("backup-source"))) return false;

    if (!Click("step2", "backup destination") || !WaitShown("6001", "backup destination") ||
        !Drawn("backup destination"))
      return false;
    std::optional<Area> places;
    if (!WaitOn([&] { return (places = Shown("Local folders")).has_value(); }, 10))
      return Fail("backup destination", "the destination tree did not show");
    if (!ClickAt(Area{places->x + 60, places->y + 2, 40, 16}, "backup destination")) return false;
    // This tree takes one step down to the drive and opens it; the setsAt + 1 Downs after that
    // work as in the source tree.
    keys = {"Down", "plus"};
    for (long i = 0; i <= setsAt; ++i) keys.push_back("Down");
    keys.push_back("space");
    if (!Keys(keys, "backup destination") || !Click("1021", "backup destination") ||
        !Type(jobName, "backup destination") || (shots && !Shot("backup-destination")))
      return false;

    // The start page sums the job up.
    if (!Click("step4", "backup start") || !WaitShown("5890", "backup start") || !Drawn("backup start")) return false;
    // Both lists must hold a single item that begins with the expected path. A miscounted key
    // press would have ticked another folder, and this stops it before a job is started.
    const std::string wantSource = " items=1|C:\\" + sourceName, wantSets = " items=1|C:\\" + setsName;
    if (ShownLine("57727").find(wantSource) == std::string::npos ||
        ShownLine("57728").find(wantSets) == std::string::npos)
      return Fail("backup start", "the start page does not name C:\\" + sourceName + " and C:\\" + setsName + ":\n" +
                                      ShownLine("57727") + "\n" + ShownLine("57728"));
    return !shots || Shot("backup-start");
  }
  // "Start Now" pressed; the job the scheduler took, and when the button was pressed.
  std::optional<std::pair<int, std::string>> StartBackup(std::chrono::steady_clock::time_point* pressed) {
    // Taken before the press, so that a job the scheduler takes quickly is not counted among the
    // known ones.
    const std::vector<int> before = KnownJobs();
    const std::optional<Area> button = Shown("5887");
    if (!button) {
      Fail("backup start", "Start Now is not on show");
      return std::nullopt;
    }
    // The pointer is moved before the time is taken, so that the measured span begins with the
    // click and not with the way to the button.
    if (!X({"mousemove", std::to_string(button->x + button->w / 2), std::to_string(button->y + button->h / 2)},
           "backup start"))
      return std::nullopt;
    if (pressed) *pressed = std::chrono::steady_clock::now();
    if (!X({"click", "1"}, "backup start")) return std::nullopt;
    std::optional<std::pair<int, std::string>> backup;
    if (!WaitOn([&] { return (backup = NewJob(before, "")).has_value(); }, 20)) {
      Fail("backup start", "the scheduler took no job from Vaultdesk");
      return std::nullopt;
    }
    return backup;
  }

  // The page on show and the frame's paints, as the hook tells them.
  std::pair<std::string, long> PageAndPaints() {
    std::istringstream in(Hook("TREE"));
    std::string page;
    // The count stays -1 while the frame is not on show, which never passes for a newer paint.
    // Page and count come from a single answer, so they belong to the same moment.
    long paints = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("page ", 0) == 0) page = line.substr(5);
      if (line.rfind("frame ", 0) == 0 && line.find(" shown=1 ") != std::string::npos) {
        const size_t at = line.find(" painted=");
        if (at != std::string::npos) paints = std::atol(line.c_str() + at + 9);
      }
    }
    return {page, paints};
  }
  // The seconds from the command until the frame painted with `page` on show.
  std::optional<double> SwitchPage(const std::string& command, const std::string& page) {
    // The count is read before the command; the page may be named in the answer before it is
    // painted, so a higher count is needed as well.
    const long before = PageAndPaints().second;
    const auto asked = std::chrono::steady_clock::now();
    if (Hook("COMMAND " + command) != "OK") {
      Fail("page switch", "the hook refused command " + command);
      return std::nullopt;
    }
    std::chrono::steady_clock::time_point at;
    if (!WaitOn(
            [&] {
              const auto [shown, paints] = PageAndPaints();
              // Stamped after each answer, so the last stamp belongs to the look that succeeded.
              // The time includes that one question to the hook.
              at = std::chrono::steady_clock::now();
              return shown == page && paints > before;
            },
            10, 1)) {
      Fail("page switch", "page " + page + " was not painted after command " + command);
      return std::nullopt;
    }
    return Seconds(at - asked);
  }

  bool BenchRound(int run, DesktopBenchFigures& figures) {
    // The clock starts before the launch, so the start-up time includes creating the process.
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point painted;
    m_frame.clear();
    if (!Launch()) return false;
    if (!WaitOn(
            [&] {
              if (VaultdeskGone()) return true;
              const std::string frame = TreeLine("frame ");
              painted = std::chrono::steady_clock::now();
              return frame.find(" shown=1 ") != std::string::npos && frame.find(" painted=0") == std::string::npos;
            },
            30, 1) ||
        VaultdeskGone())
      return Fail("Vaultdesk", "its main frame did not show; its output:\n" + FileText(m_log));
    figures.startup.push_back(Seconds(painted - started));
    // Finding the window and waiting for it to settle come after the start-up time is stored and
    // do not add to it.
    if (!FindFrame()) return false;
    // To the jobs page and back to the backup page.
    for (const auto& [command, page, into] :
         {std::make_tuple("32769", "4", &figures.toJobsPage), std::make_tuple("32771", "0", &figures.toBackupPage)}) {
      const std::optional<double> took = SwitchPage(command, page);
      if (!took) return false;
      into->push_back(*took);
      // Settling is left out of the figure, but it must end before the next step, or late drawing
      // would count as that step's paint.
      if (!Drawn("page switch")) return false;
    }
    const std::string name = "DesktopBench" + std::to_string(run);
    if (!DefineBackup(name, false)) return false;
    std::chrono::steady_clock::time_point pressed;
    const auto job = StartBackup(&pressed);
    if (!job) return false;
    const auto folder = m_road.WaitForEngineStart(job->first, job->second, "Backup", {}, 60);
    if (!folder) return Fail("backup job " + std::to_string(job->first), m_road.Failure());
    const auto engine = std::chrono::steady_clock::now();
    figures.startToEngine.push_back(Seconds(engine - pressed));
    // Followed on the jobs page, as a person follows it.
    if (Hook("COMMAND 32769") != "OK") return Fail("jobs page", "the hook refused the jobs page");
    // Read after the jobs page was asked for and again when the report is in, so the difference is
    // mainly what following the job costs.
    const std::optional<double> cpuBefore = CpuSeconds(m_vaultdesk);
    if (m_looking) {
      // The job's row with a percentage between its start and its end.
      const std::string row = " name=" + name + " status=";
      WaitOn(
          [&] {
            const std::string tree = Hook("TREE");
            const size_t at = tree.find(row);
            const size_t percent = at == std::string::npos ? at : tree.find(" percent=", at);
            if (percent == std::string::npos) return false;
            const int value = std::atoi(tree.c_str() + percent + 9);
            // Only a value between the two ends shows a job under way; 0 and 100 may be seen
            // without any progress having been displayed.
            if (value <= 0 || value >= 100) return false;
            // Kept from name= up to the part before filepercent=. The wait's own result is not
            // used, since an empty row says afterwards that nothing was seen.
            m_followedRow = tree.substr(at + 1, tree.find(" filepercent=", at) - at - 1);
            return true;
          },
          60, 20);
      if (m_followedRow.empty()) return Fail("jobs page", "the running job's row never showed its progress");
      if (!Shot("bench-following")) return false;
    }
    const auto report = m_road.WaitForReport(*folder, 600);
    // The end time and the CPU time are taken before the report is examined, so the checks do not
    // lengthen the measured span.
    const auto ended = std::chrono::steady_clock::now();
    const std::optional<double> cpuAfter = CpuSeconds(m_vaultdesk);
    if (!report) return Fail("backup job " + std::to_string(job->first), m_road.Failure());
    if (report->endLine.rfind("KPL040", 0) != 0)
      return Fail("backup job " + std::to_string(job->first), "ended with " + report->endLine);
    if (!cpuBefore || !cpuAfter) return Fail("backup job", "Vaultdesk's times cannot be read");
    figures.jobSeconds.push_back(Seconds(ended - engine));
    // The share of one processor used while following: 1.5 seconds of CPU time over a job of 30
    // seconds gives 0.05.
    figures.followCpu.push_back((*cpuAfter - *cpuBefore) / Seconds(ended - engine));
    // The set goes again: rounds do not fill the disk.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_setup.destination, ec))
      if (const std::string file = entry.path().filename().string();
          file.rfind(name + ".", 0) == 0 || file.rfind(name + "_", 0) == 0)
        fs::remove(entry.path(), ec);
    return true;
  }

  bool Steps() {
    std::error_code ec;
    if (!OpenDesktop() || !StartVaultdesk() || !FindFrame()) return false;
    // The frame was found through X and the hook; this makes sure the hook still answers before
    // the steps that depend on it.
    if (!WaitOn([&] { return !Hook("TREE").empty(); }, 10)) return Fail("Vaultdesk", "its test hook does not answer");
    if (!Shot("main-frame")) return false;

    if (!DefineBackup(m_setup.jobName, true)) return false;
    const auto backup = StartBackup(nullptr);
    if (!backup) return false;
    // Followed on the jobs page.
    if (Hook("COMMAND 32769") != "OK") return Fail("jobs page", "the hook refused the jobs page");
    if (!RanToItsEnd(backup->first, backup->second, "Backup", m_result.backupReport)) return false;
    const std::string descriptor = m_setup.destination + "/" + m_setup.jobName + ".QBS";
    if (!fs::exists(descriptor)) return Fail("backup", descriptor + " is missing");
    // The jobs page, shown again once the start page has let go of the job.
    if (!WaitOn(
            [&] {
              if (PageAndPaints().first == "4") return true;
              Hook("COMMAND 32769");
              // Each request gets a second to take effect before it is sent again, within ten
              // seconds in all.
              return WaitOn([&] { return PageAndPaints().first == "4"; }, 1);
            },
            10))
      return Fail("jobs page", "the jobs page did not show");
    if (!Drawn("backup end") || !Shot("backup-ended-jobs-page")) return false;
    // The restore wizard: the set ticked in the list, the whole folder
    // marked, another folder typed as the target, started now.
    const std::string target = m_road.Root() + "/c/desktop-restored";
    fs::create_directories(target, ec);
    if (!GiveToUser(target)) return Fail("restore", "cannot give " + target + " to " + m_setup.user);
    if (Hook("COMMAND 32772") != "OK") return Fail("restore wizard", "the hook refused the restore page");
    std::string list;
    if (!WaitOn(
            [&] {
              list = ShownLine("1455");
              // A list entry reads as a bar, its box and its name; the empty box shows that the
              // set is listed and not ticked yet.
              return list.find("|[ ]" + m_setup.jobName) != std::string::npos;
            },
            20))
      return Fail("restore source", "the set list does not show " + m_setup.jobName + ": " + list);
    if (!Drawn("restore source")) return false;
    const std::optional<Area> rows = AreaOf(list);
    if (!rows) return Fail("restore source", "the set list has no place: " + list);
    // Down the rows' check boxes until the set's own is ticked; another
    // set's box ticked on the way is unticked again.
    bool ticked = false;
    const std::string ours = "|[x]" + m_setup.jobName;
    // The height of a row is not known here, so the clicks go down the list in steps of 5 from 12
    // below its top. A click that changes nothing costs at most the one-second wait, and the loop
    // ends at the list's lower edge.
    for (int dy = 12; dy < rows->h && !ticked; dy += 5) {
      const std::string before = ShownLine("1455");
      if (!ClickAt(Area{rows->x + 14, rows->y + dy, 0, 0}, "restore source")) return false;
      std::string after;
      WaitOn([&] { return (after = ShownLine("1455")) != before; }, 1);
      ticked = after.find(ours) != std::string::npos;
      // Another set was ticked. A second click on the same point takes that off, and the wait
      // makes sure it is gone before the next row is tried.
      if (!ticked && after.find("|[x]") != std::string::npos) {
        if (!ClickAt(Area{rows->x + 14, rows->y + dy, 0, 0}, "restore source")) return false;
        WaitOn([&] { return ShownLine("1455").find("|[x]") == std::string::npos; }, 2);
      }
    }
    if (!ticked) return Fail("restore source", "the set's row could not be ticked: " + ShownLine("1455"));
    std::optional<Area> contents;
    if (!WaitOn(
            [&] {
              // The contents follow from the ticked set, so the tree counts as ready once it has
              // its one top item and an area to click.
              return ShownLine("Backup contents").find("items=1|") != std::string::npos &&
                     (contents = Shown("Backup contents")).has_value();
            },
            20))
      return Fail("restore source", "the set's contents did not show: " + ShownLine("Backup contents"));
    // The click focuses the first row; the keys then open two levels and tick the entry below
    // them, which is the whole folder that was backed up.
    if (!Drawn("restore source") || !ClickAt(Area{contents->x + 40, contents->y + 2, 40, 16}, "restore source") ||
        !Keys({"plus", "Down", "plus", "Down", "space"}, "restore source") || !Shot("restore-source"))
      return false;
    // The field 1025 is waited for only after 1024 has been clicked, and it is clicked itself so
    // that the typed path goes into it.
    if (!Click("step2", "restore target") || !WaitShown("1024", "restore target") || !Drawn("restore target") ||
        !Click("1024", "restore target") || !WaitShown("1025", "restore target", 10) ||
        !Click("1025", "restore target") || !Type("C:\\desktop-restored", "restore target") || !Shot("restore-target"))
      return false;
    if (!Click("step3", "restore options") || !Drawn("restore options") || !Shot("restore-options")) return false;
    if (!Click("step4", "restore start") || !WaitShown("5887", "restore start") || !Drawn("restore start") ||
        !Shot("restore-start"))
      return false;
    // The list now holds the finished backup job as well, so that cannot be mistaken for the
    // restore. NewJob also wants the word restore in the job file.
    const std::vector<int> beforeRestore = KnownJobs();
    if (!Click("5887", "restore start")) return false;
    std::optional<std::pair<int, std::string>> restore;
    if (!WaitOn([&] { return (restore = NewJob(beforeRestore, "restore")).has_value(); }, 20))
      return Fail("restore start", "the scheduler took no restore job from Vaultdesk");
    if (!RanToItsEnd(restore->first, restore->second, "Restore", m_result.restoreReport)) return false;
    // A good end line only says that the engine finished; this comparison checks the files
    // themselves against the source.
    const TreeComparison same = CompareRestoredTree(m_setup.source, target);
    if (!same.same) return Fail("restore", "the restored tree differs from the source: " + same.difference);
    m_result.restored = same.restoredRoot;
    if (!Drawn("restore end") || !Shot("restore-ended")) return false;
    return true;
  }

  // Both references are kept and not copied, so the road and the setup must outlive the Walk.
  CKeeplineRoad& m_road;
  const DesktopWalkSetup& m_setup;
  CDesktopDisplay m_display;
  DesktopWalkResult m_result;
  // -1 stands for no running process; the ending routines and VaultdeskGone look at this before
  // they wait or signal.
  pid_t m_vaultdesk = -1;
  // The frame's X window id, as the text xdotool printed it, and the path of the program's log.
  std::string m_frame, m_log;
  int m_shots = 0;
  bool m_looking = false;     // the bench's uncounted round
  std::string m_followedRow;  // what that round's jobs page showed of the running job
};

}  // namespace

bool AllowDesktopUser(const CKeeplineRoad& road, gid_t primaryGroup, std::string& failure) {
  const group* entry = ::getgrgid(primaryGroup);
  if (!entry) {
    failure = "the group " + std::to_string(primaryGroup) + " has no name";
    return false;
  }
  const std::string ini = road.Root() + "/etc/keepline/platform.ini";
  // The section is added at the end and what the file holds stays; a second call would add it once
  // more.
  std::ofstream out(ini, std::ios::app);
  out << "[scheduler]\nchannel_group=" << entry->gr_name << "\n";
  // Closing writes out what is still buffered, so the test after it also catches a write that
  // failed late.
  out.close();
  if (!out) {
    failure = "cannot write " + ini;
    return false;
  }
  // The jobs page asks the backup service whether a job still runs; the
  // service answers root and the members of its operator group only.
  const std::string service = road.Bin() + "/Vaultsvc.ini";
  if (!platform::WritePrivateProfileStringW(u"Vaultsvc", u"OperatorGroup", platform::FromUtf8(entry->gr_name).c_str(),
                                            service)) {
    failure = "cannot write " + service;
    return false;
  }
  return true;
}

DesktopBenchFigures BenchDesktop(CKeeplineRoad& road, const DesktopWalkSetup& setup, int runs) {
  // The Walk lives only for this call; its destructor ends the program and the display on every
  // way out, also after a failed round.
  Walk walk(road, setup);
  return walk.Bench(runs);
}

DesktopWalkResult WalkDesktop(CKeeplineRoad& road, const DesktopWalkSetup& setup) {
  Walk walk(road, setup);
  // The result is copied out before the destructor runs, so the report folders and pictures it
  // names can be used after the desktop has gone.
  return walk.Run();
}
