// A file restore made in the restore page of the real application and run
// by the real services: on a private machine root with the scheduler and
// the backup service started, the engine makes a password-protected set of
// a folder as a throw-away ordinary user at the console; that user runs
// Vaultdesk on the shared test desktop, ticks the set on the restore page,
// opens it with its password, marks one folder, chooses another folder as
// the target and starts the job now. The restored tree equals the source
// folder. Screenshots of the steps stay in <build>/artefacts/gui-restore-wizard/.
// Run as root (the service manager starts services as root).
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

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;
using keepline::testing::X11Session;

const std::string kVaultdesk = KEEPLINE_BIN_DIR "/Vaultdesk";
constexpr const char kPassword[] = "Restore-Key-9";
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class RestoreFilesWindows : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
    m_user = "klres" + std::to_string(::getpid());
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
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    const std::string ini = Root().Under("etc/keepline/platform.ini");
    WriteWholeFile(ini, ReadWholeFile(ini) + "[scheduler]\nchannel_group=" + m_group + "\n");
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
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
    m_desktop = std::make_unique<X11Session>(Root().Under("desktop"), "gui-restore-wizard");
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
    m_desktop.reset();
    EndRoad(m_road, Root().Path());
    if (!m_user.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", m_user});
    if (!m_group.empty()) keepline::testing::RunProgram({"/usr/sbin/groupdel", m_group});
    MachineRootTest::TearDown();
  }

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
    for (const auto& entry : m_desktop->Environment()) env.push_back(entry);
    env.push_back("HOME=" + Home());
    env.push_back("USER=" + m_user);
    env.push_back("LOGNAME=" + m_user);
    env.push_back("XDG_RUNTIME_DIR=" + Runtime());
    env.push_back("KEEPLINE_ROOT=" + Root().Path());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + Root().Under("no-bus"));
    env.push_back("VAULTDESK_TEST_HOOK=1");
    // The toolkit's own allocations outlive the program.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
    const std::string uid = std::to_string(m_uid), gid = std::to_string(m_gid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--init-groups",
                                     "--", kVaultdesk};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = m_desktop->ArtefactFolder() + "/vaultdesk-restore-files.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The hook answers only its own user: asked from a child that is that
  // user.
  std::string Hook(const std::string& request) {
    const std::string socket = Runtime() + "/keepline/QVR_KEEPLINE.hook";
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
  std::string m_user, m_group;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::unique_ptr<CKeeplineRoad> m_road;
  std::unique_ptr<X11Session> m_desktop;
  pid_t m_pid = -1;
};

TEST_F(RestoreFilesWindows, APasswordSetIsOpenedAFolderMarkedAndRestoredIntoAnotherFolder) {
  // The set: the engine backs up the source with a password, as the user.
  RoadBackupJob backup;
  backup.id = 31;
  backup.name = "RestoreSource";
  backup.source = Source();
  backup.destination = Sets();
  backup.password = kPassword;
  ASSERT_TRUE(m_road->WriteBackupJob(backup)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(backup.id)) << m_road->Failure();
  const auto made = m_road->WaitForEngineStart(backup.id, backup.name, "Backup", {}, 60);
  ASSERT_TRUE(made) << m_road->Failure();
  const auto madeReport = m_road->WaitForReport(*made, 120);
  ASSERT_TRUE(madeReport) << m_road->Failure();
  ASSERT_EQ(madeReport->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(madeReport->kplLines);
  ASSERT_TRUE(fs::exists(Sets() + "/" + backup.name + ".QBS"));

  // The target folder, the user's own.
  fs::create_directories(Root().OnC("restored"));
  GiveToUser(Root().OnC("restored"));
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-restore-files.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ASSERT_EQ("OK", Hook("COMMAND 32772"));

  // Step 1: the set listed, its row ticked by a click, its password typed.
  std::string list;
  ASSERT_TRUE(WaitUntil([&] {
    list = ShownLine("1455");
    return list.find("items=1|[ ]" + backup.name) != std::string::npos;
  }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Rect rows;
  {
    const size_t at = list.find(" rect=");
    ASSERT_NE(at, std::string::npos) << list;
    ASSERT_EQ(std::sscanf(list.c_str() + at + 6, "%d,%d,%d,%d", &rows.x, &rows.y, &rows.w, &rows.h), 4) << list;
  }
  bool asked = false;
  for (int dy = 12; dy < 80 && !asked; dy += 6) {
    ClickAt(Rect{rows.x + 14, rows.y + dy, 0, 0});
    asked = WaitUntil([&] { return !Line("dialog 1351 ").empty(); }, 1);
  }
  ASSERT_TRUE(asked) << Hook("TREE");
  const std::string dialog = m_desktop->WaitForWindow("^Backup set password$", 10);
  ASSERT_FALSE(dialog.empty());
  ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", dialog}).exitCode, 0);
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "20", kPassword}).exitCode, 0);
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");
  // The contents: the computer, its drive, the backed-up folder; the folder
  // "docs" marked from the keyboard.
  std::optional<Rect> tree;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string line = ShownLine("Backup contents");
    return line.find("items=1|") != std::string::npos && (tree = Shown("Backup contents")).has_value();
  }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
  for (const char* key : {"plus", "Down", "plus", "Down", "plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  m_desktop->Screenshot("restore-files-source");

  // Step 2: another folder, typed.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("1024").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  Click("1024");
  ASSERT_TRUE(WaitUntil([&] { return Shown("1025").has_value(); }, 10)) << Hook("TREE");
  Click("1025");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", "C:\\restored"}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-files-target");

  // The options page as it comes, then the start page; started now.
  Click("step3");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-files-options");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5887").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-files-start");
  Click("5887");

  // The scheduler took a restore job; the engine ran it as the user.
  int id = 0;
  std::string jobName;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error)) {
          if (entry.path().extension() != ".bjf") continue;
          const std::string text = ReadWholeFile(entry.path().string());
          if (text.find("restore") == std::string::npos) continue;
          id = std::atoi(entry.path().stem().c_str());
          const size_t at = text.find(" name=\"");
          if (at != std::string::npos) jobName = text.substr(at + 7, text.find('"', at + 7) - at - 7);
        }
        return id > 0 && id != backup.id;
      },
      20))
      << Hook("TREE");
  const auto folder = m_road->WaitForEngineStart(id, jobName, "Restore", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure() << Hook("TREE");
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  const std::string restoredFolder = Root().OnC("restored");
  const TreeComparison same = CompareRestoredTree(Source() + "/docs", restoredFolder);
  EXPECT_TRUE(same.same) << same.difference << ::testing::PrintToString(report->kplLines);
  if (same.same) {
    const auto diff = keepline::testing::RunProgram({"diff", "-r", Source() + "/docs", same.restoredRoot});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }
  // Only the marked folder came back: no file beside it in the source.
  size_t restoredFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(restoredFolder)) {
    if (!entry.is_regular_file()) continue;
    ++restoredFiles;
    EXPECT_NE(entry.path().filename(), "top.txt") << entry.path();
  }
  EXPECT_EQ(restoredFiles, same.files);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("restore-wizard");

  // Run by scripts/gui-e2e: what the flow made stays in the folder it names.
  if (const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER"); keep && *keep) {
    const fs::path out(keep);
    for (const char* name : {"source", "restored"}) fs::remove_all(out / name);
    fs::create_directories(out);
    fs::copy(Source(), out / "source", fs::copy_options::recursive);
    fs::copy(same.restoredRoot.empty() ? restoredFolder : same.restoredRoot, out / "restored",
             fs::copy_options::recursive);
    fs::copy_file(m_desktop->ArtefactFolder() + "/restore-wizard.png", out / "restore-wizard.png",
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace
