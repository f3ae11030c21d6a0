// A file backup made in the backup page of the real application and run by
// the real services: on a private machine root with the scheduler and the
// backup service installed and started, a throw-away ordinary user at the
// console runs Vaultdesk on the shared test desktop, opens a job of a
// folder to a local folder, turns on LZ compression and a 256-bit password
// in the options sheet (step 6), goes to the start page and starts it now.
// The set appears, owned by that user; the independent set reader reads it
// as compressed and encrypted; its restore with the password equals the
// source. Screenshots of the steps stay in
// <build>/artefacts/gui-backup-wizard/, each compared over its page with
// the reference image beside this file. Run as root (the service manager
// starts services as root).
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
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;
using keepline::testing::X11Session;

const std::string kVaultdesk = KEEPLINE_BIN_DIR "/Vaultdesk";
const std::string kReferences = KEEPLINE_SOURCE_DIR "/vaultdesk/backup/wizard/wx/tests/reference/";
constexpr const char kPassword[] = "Wizard-Key-7";
// A blinking caret or antialiasing moves some pixels; a control drawn
// otherwise moves about a thousand.
constexpr double kDifferingPixels = 400;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class BackupFilesWindows : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the service manager starts services as root";
    m_user = "klwiz" + std::to_string(::getpid());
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
    m_desktop = std::make_unique<X11Session>(Root().Under("desktop"), "gui-backup-wizard");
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
    const std::string log = m_desktop->ArtefactFolder() + "/vaultdesk-files.log";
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
  // The screen's picture over `area`, compared with its reference. The
  // windows named in `masks` (what the host or the day changes: sizes of
  // its disk, dates) are blanked in both first.
  void ShotOfArea(const std::string& name, const Rect& area, const std::vector<std::string>& masks = {},
                  std::vector<Rect> blanks = {}) {
    std::vector<std::string> draw;
    for (const std::string& mask : masks) {
      const std::optional<Rect> r = Shown(mask);
      ASSERT_TRUE(r) << mask << Hook("TREE");
      blanks.push_back(*r);
    }
    for (const Rect* r = blanks.data(); r != blanks.data() + blanks.size(); ++r) {
      draw.push_back("rectangle " + std::to_string(r->x - area.x) + "," + std::to_string(r->y - area.y) + " " +
                     std::to_string(r->x - area.x + r->w) + "," + std::to_string(r->y - area.y + r->h));
    }
    const std::string shot = m_desktop->Screenshot(name);
    const std::string crop = std::to_string(area.w) + "x" + std::to_string(area.h) + "+" + std::to_string(area.x) + "+" +
                             std::to_string(area.y);
    // The cut beside the shot: copied over the reference when the page
    // changes on purpose, after a look at it.
    const std::string cut = m_desktop->ArtefactFolder() + "/" + name + "-page.png";
    std::vector<std::string> convert = {"convert", shot, "-crop", crop, "+repage", "-fill", "black"};
    for (const std::string& d : draw) convert.insert(convert.end(), {"-draw", d});
    convert.push_back(cut);
    ASSERT_EQ(keepline::testing::RunProgram(convert).exitCode, 0);
    const std::string reference = kReferences + name + ".png";
    const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "10%", reference, cut, "null:"});
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << name << ": " << r.output;
    EXPECT_LE(std::strtod(r.output.c_str(), nullptr), kDifferingPixels)
        << name << " differs from " << reference << " in pixels: " << r.output;
  }
  void ShotOfPage(const std::string& name, const std::string& page, const std::vector<std::string>& masks = {},
                  std::vector<Rect> blanks = {}) {
    const std::optional<Rect> area = Shown(page);
    ASSERT_TRUE(area) << page << Hook("TREE");
    ShotOfArea(name, *area, masks, std::move(blanks));
  }

  std::string m_user, m_group;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::unique_ptr<CKeeplineRoad> m_road;
  std::unique_ptr<X11Session> m_desktop;
  pid_t m_pid = -1;
};

TEST_F(BackupFilesWindows, AFileJobWithLzAndAes256StartedNowLeavesTheUsersEncryptedSet) {
  const std::string name = "WizardFiles";
  Start();
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty()) << ReadWholeFile(m_desktop->ArtefactFolder() + "/vaultdesk-files.log");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));

  // Step 1: a file backup; its source page.
  Click("5776");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // The folder checked in the live tree from the keyboard: the machine,
  // its drive C:, then the folders of C: in name order ("sets", "source").
  std::optional<Rect> tree;
  ASSERT_TRUE(WaitUntil([&] { return (tree = Shown("Folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt(Rect{tree->x + 40, tree->y + 2, 40, 16});
  for (const char* key : {"plus", "Down", "plus", "Down", "Down"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  Key("space");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // The tree's overlay scroll bar shows for a while after a move.
  ShotOfPage("files-source", "821", {"Files"}, {Rect{tree->x, tree->y + tree->h - 12, tree->w, 12}});

  // Step 2: the folder "sets" of C: checked in the destination tree from
  // the keyboard, and the job's name typed.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6001").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  std::optional<Rect> places;
  ASSERT_TRUE(WaitUntil([&] { return (places = Shown("Local folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt(Rect{places->x + 60, places->y + 2, 40, 16});
  for (const char* key : {"Down", "plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  }
  Click("1021");
  Key("ctrl+a");
  ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "10", name}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ShotOfPage("files-destination", "6001", {"1378", "1379", "1380", "1381", "1392", "1021"},
             {Rect{places->x, places->y + places->h - 12, places->w, 12}});

  // Step 6: LZ compression and a 256-bit password in the options sheet.
  Click("step6");
  const std::string sheet = m_desktop->WaitForWindow("^Backup Options$", 20);
  ASSERT_FALSE(sheet.empty()) << Hook("TREE");
  ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", sheet}).exitCode, 0);
  ASSERT_TRUE(m_desktop->WaitDrawn(sheet));
  EXPECT_EQ(Hook("SET 1449 1"), "OK");
  // The security page, two to the right of the general one.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m_desktop->Run({"xdotool", "key", "Right"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Hook("SET 1195 1") == "OK"; }, 10)) << Hook("TREE");
  for (const auto& [id, value] : std::vector<std::pair<int, std::string>>{
           {1129, kPassword}, {1130, kPassword}, {1196, "1"}, {1185, "256 bits"}})
    EXPECT_EQ(Hook("SET " + std::to_string(id) + " " + value), "OK") << id;
  ASSERT_TRUE(m_desktop->WaitDrawn(sheet));
  {
    Rect area;
    ASSERT_EQ(std::sscanf(Line("dialog backupoptions ").c_str(), "rect=%d,%d,%d,%d", &area.x, &area.y, &area.w, &area.h),
              4)
        << Hook("TREE");
    ShotOfArea("files-security", area);
  }
  ClickSheetControl("1");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10)) << Hook("TREE");

  // Step 4: the start page, counting down; started now.
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("files-start");
  // The whole page inside the backup page's area: the count-down, Start
  // Now and Stop can be reached.
  {
    const std::optional<Rect> page = Shown("5890");
    for (const char* control : {"5887", "5888", "57728"}) {
      const std::optional<Rect> r = Shown(control);
      ASSERT_TRUE(r) << control << Hook("TREE");
      EXPECT_TRUE(r->x >= page->x && r->y >= page->y && r->x + r->w <= page->x + page->w &&
                  r->y + r->h <= page->y + page->h)
          << control << " at " << r->x << "," << r->y << " " << r->w << "x" << r->h << " beyond the page at " << page->x
          << "," << page->y << " " << page->w << "x" << page->h;
    }
  }
  Click("5887");

  // The scheduler took the job into its folder; the engine ran it as the
  // console user.
  int id = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_road->JobsFolder(), error))
          if (entry.path().extension() == ".bjf") id = std::atoi(entry.path().stem().c_str());
        return id > 0;
      },
      20))
      << Hook("TREE");
  const auto folder = m_road->WaitForEngineStart(id, name, "Backup", {}, 60);
  ASSERT_TRUE(folder) << m_road->Failure() << Hook("TREE");
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  const std::string descriptor = Sets() + "/" + name + ".QBS";
  ASSERT_TRUE(fs::exists(descriptor));
  EXPECT_EQ(OwnerOf(descriptor), m_uid);
  std::string volume;
  for (const auto& entry : fs::directory_iterator(Sets())) {
    EXPECT_EQ(OwnerOf(entry.path()), m_uid) << entry.path();
    if (entry.path().extension() == ".QBF") volume = entry.path().string();
  }
  ASSERT_FALSE(volume.empty());
  const auto parsed = keepline::testing::RunProgram({"/usr/bin/python3", SETFORMAT_PARSER, "volume", volume});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
  EXPECT_EQ(parsed.output.find("sset.compression=0\n"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("sset.compression="), std::string::npos) << parsed.output;
  EXPECT_EQ(parsed.output.find("sset.encryption=0\n"), std::string::npos) << parsed.output;
  EXPECT_NE(parsed.output.find("sset.encryption="), std::string::npos) << parsed.output;

  // Its restore with the password equals the source.
  RoadRestoreJob restore;
  restore.id = 42;
  restore.name = "WizardRestore";
  restore.set = descriptor;
  restore.select = Source();
  restore.target = Root().OnC("restored");
  restore.password = kPassword;
  fs::create_directories(restore.target);
  GiveToUser(restore.target);
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  const auto before = m_road->ReportFolders(restore.id, restore.name, "Restore");
  ASSERT_TRUE(m_road->HandOver(restore.id)) << m_road->Failure();
  const auto restoreReport = m_road->WaitForEngineStart(restore.id, restore.name, "Restore", before, 60);
  ASSERT_TRUE(restoreReport) << m_road->Failure();
  const auto restored = m_road->WaitForReport(*restoreReport, 120);
  ASSERT_TRUE(restored) << m_road->Failure();
  const TreeComparison same = CompareRestoredTree(Source(), restore.target);
  EXPECT_TRUE(same.same) << same.difference << ::testing::PrintToString(restored->kplLines);
  if (same.same) {
    const auto diff = keepline::testing::RunProgram({"diff", "-r", Source(), same.restoredRoot});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }

  // The job's file opened again: the page puts its sources and destination
  // back, so the start page takes it (not "Choose at least one file, folder
  // or volume to back up") and shows its summary.
  const std::string saved = Root().OnC("saved.bjf");
  fs::copy_file(m_road->JobsFolder() + "/" + std::to_string(id) + ".bjf", saved, fs::copy_options::overwrite_existing);
  GiveToUser(saved);
  ASSERT_EQ(Hook("OPEN " + saved), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Line("lastbox ") == "1"; }, 10)) << Hook("TREE");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890").has_value(); }, 15)) << Hook("TREE");
  EXPECT_EQ(Line("dialog "), "") << Hook("TREE");
  EXPECT_NE(ShownLine("57727").find(" items=1|C:\\source"), std::string::npos) << Hook("TREE");
  EXPECT_NE(ShownLine("57728").find(" items=1|C:\\sets"), std::string::npos) << Hook("TREE");
  Click("5888");

  // Run by scripts/gui-e2e: what the flow made stays in the folder it names.
  if (const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER"); keep && *keep) {
    const fs::path out(keep);
    for (const char* name : {"source", "sets", "restored"}) fs::remove_all(out / name);
    fs::create_directories(out);
    fs::copy(Source(), out / "source", fs::copy_options::recursive);
    fs::copy(Sets(), out / "sets", fs::copy_options::recursive);
    fs::copy(same.restoredRoot.empty() ? restore.target : same.restoredRoot, out / "restored",
             fs::copy_options::recursive);
    fs::copy_file(m_desktop->ArtefactFolder() + "/files-start.png", out / "backup-wizard.png",
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace
