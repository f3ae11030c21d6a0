// The utilities page in real windows on the shared test desktop: shown by
// its page command through the test hook, its tools drawn with the two
// missing outside programs greyed, and every dialog of the page opened by a
// click on its tool, drawn, read by a screen reader and closed; the erase
// tool formats a simulated DVD+RW while its window keeps answering; then
// the file search by its command on the restore page and the file versions
// from the About box (screenshots in <build>/artefacts/tools/).
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "vaultdesk/shell/SingleInstance.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::X11Session;

const std::string kProgram = KEEPLINE_BIN_DIR "/Vaultdesk";

class UtilitiesWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("tools-x11-" + std::to_string(getpid()));
    fs::remove_all(m_root);
    for (const char* folder : {"home", "runtime", "machine/etc/keepline"}) fs::create_directories(m_root / folder);
    ::chmod((m_root / "runtime").c_str(), 0700);
    // F: a simulated writer with a blank DVD+RW.
    keepline::testing::WriteWholeFile((m_root / "machine/etc/keepline/platform.ini").string(),
                                      "[drives]\nC=/\nF=;optical=var/lib/optical/f\n");
    m_writer = std::make_unique<platform::SimulatedDrive>((m_root / "machine/var/lib/optical/f").string());
    ASSERT_EQ(m_writer->Create(), platform::kOptOk);
    ASSERT_EQ(m_writer->CreateDisc("dvd", platform::MediumKind::DvdPlusRw, 100000), platform::kOptOk);
    ASSERT_EQ(m_writer->InsertDisc("dvd"), platform::kOptOk);
    m_desktop = std::make_unique<X11Session>((m_root / "desktop").string(), "tools");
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
    fs::remove_all(m_root);
  }
  void Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
          entry.rfind("KEEPLINE_ROOT=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0 ||
          entry.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    for (const auto& entry : m_desktop->Environment()) env.push_back(entry);
    env.push_back("HOME=" + (m_root / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (m_root / "runtime").string());
    env.push_back("KEEPLINE_ROOT=" + (m_root / "machine").string());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (m_root / "no-bus").string());
    env.push_back("VAULTDESK_TEST_HOOK=1");
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
    std::vector<char*> args{const_cast<char*>(kProgram.c_str()), nullptr}, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = m_desktop->ArtefactFolder() + "/vaultdesk.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&m_pid, kProgram.c_str(), &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::string Hook(const std::string& request) const {
    std::string answer =
        vaultdesk::AskLocalServer((m_root / "runtime/keepline/QVR_KEEPLINE.hook").string(), request, 5000);
    for (char& c : answer)
      if (c == '\x1e') c = '\n';
    return answer;
  }
  std::string Line(const std::string& prefix) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  // The page's tool control of that id: "shown=1 enabled=1 rect=..."
  std::string Tool(int id) const { return Line("window " + std::to_string(id) + " "); }
  void ClickTool(int id) {
    const std::string line = Tool(id);
    const size_t at = line.find("rect=");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at + 5, "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    EXPECT_EQ(m_desktop->Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 3)}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "click", "1"}).exitCode, 0);
  }
  // A control line of a dialog on show: "shown=1 ... text=..."
  std::string Control(const std::string& dialog, const std::string& control) const {
    return Line("control " + dialog + " " + control + " ");
  }
  // Opens a tool's dialog as a person does and waits for it drawn: its
  // window id, after its picture (which must hold more than a few colours)
  // and a screen reader's look at every control in it.
  std::string Open(int tool, const std::string& dialog, const std::string& title, const std::string& control,
                   std::string shotName = {}) {
    if (shotName.empty()) shotName = dialog;
    ClickTool(tool);
    EXPECT_TRUE(WaitUntil([&] { return !Line("dialog " + dialog + " ").empty(); }, 20)) << Hook("TREE");
    const std::string window = m_desktop->WaitForWindow("^" + title + "$", 10);
    if (window.empty()) return window;
    EXPECT_TRUE(m_desktop->WaitDrawn(window));
    EXPECT_FALSE(Line("controlrect " + dialog + " " + control + " ").empty()) << Hook("TREE");
    m_desktop->Screenshot(shotName);
    const std::string shot = m_desktop->ArtefactFolder() + "/" + shotName + "-window.png";
    EXPECT_EQ(m_desktop->Run({"import", "-window", window, shot}).exitCode, 0);
    const auto colours = m_desktop->Run({"identify", "-format", "%k", shot});
    EXPECT_GT(std::atoi(colours.output.c_str()), 8) << shot << " looks blank";
    const auto reader = m_desktop->Run(
        {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--window", title}, 60);
    EXPECT_EQ(reader.exitCode, 0) << reader.output;
    return window;
  }
  void Close(const std::string& dialog, const std::string& window) {
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "key", "Escape"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog " + dialog + " ").empty(); }, 10)) << Hook("TREE");
  }
  void OpenAndClose(int tool, const std::string& dialog, const std::string& title, const std::string& control) {
    SCOPED_TRACE(dialog);
    const std::string window = Open(tool, dialog, title, control);
    ASSERT_FALSE(window.empty()) << title;
    Close(dialog, window);
  }
  // A key to the window that has the focus (a message box over the dialog).
  void Press(const std::string& key) { EXPECT_EQ(m_desktop->Run({"xdotool", "key", key}).exitCode, 0); }
  void Key(const std::string& window, const std::string& key) {
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "key", key}).exitCode, 0);
  }

  // The top window of that title other than the frame (the About box has
  // the frame's title).
  std::string DialogWindow(const std::string& title) {
    std::string found;
    WaitUntil([&] {
      std::istringstream in(m_desktop->Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).output);
      for (std::string id; std::getline(in, id);)
        if (!id.empty() && id != m_frame) found = id;
      return !found.empty();
    }, 10);
    return found;
  }
  // A dialog opened by a command: shown, drawn, its picture taken.
  bool WaitForDialog(const std::string& dialog, const std::string& title, const std::string& control) {
    if (!WaitUntil([&] { return !Line("dialog " + dialog + " ").empty(); }, 20)) {
      ADD_FAILURE() << dialog << " not shown\n" << Hook("TREE");
      return false;
    }
    const std::string window = DialogWindow(title);
    if (window.empty() || !m_desktop->WaitDrawn(window)) {
      ADD_FAILURE() << title << " not drawn";
      return false;
    }
    EXPECT_FALSE(Line("controlrect " + dialog + " " + control + " ").empty()) << Hook("TREE");
    m_desktop->Screenshot(dialog);
    return true;
  }
  void CloseDialog(const std::string& dialog, const std::string& title) {
    const std::string window = DialogWindow(title);
    ASSERT_FALSE(window.empty()) << title;
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "key", "Escape"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog " + dialog + " ").empty(); }, 10)) << Hook("TREE");
  }

  fs::path m_root;
  std::unique_ptr<platform::SimulatedDrive> m_writer;
  std::string m_frame;
  std::unique_ptr<X11Session> m_desktop;
  pid_t m_pid = -1;
};

TEST_F(UtilitiesWindows, ThePageShowsItsToolsAndTheToolsOpenTheirDialogs) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  const std::string frame = m_desktop->WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  m_frame = frame;
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ASSERT_EQ(Hook("COMMAND 32767"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Tool(5954).find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  m_desktop->Screenshot("utilities-page");
  // Every tool has its control; the two outside programs are not installed.
  for (int id : {5953, 5954, 1442, 1443, 1444, 5956, 5957, 5958, 6021, 5959, 5960}) {
    const std::string tool = Tool(id);
    EXPECT_NE(tool.find("shown=1"), std::string::npos) << id << ": " << tool;
    const bool outside = id == 1443 || id == 1444;
    EXPECT_NE(tool.find(outside ? "enabled=0" : "enabled=1"), std::string::npos) << id << ": " << tool;
  }
  EXPECT_NE(Line("window group84 ").find("Optical media and folders"), std::string::npos);

  OpenAndClose(5954, "template164", "Drive Information", "1336");
  OpenAndClose(5953, "systeminfo", "System Information", "5953");
  OpenAndClose(5959, "template132", "Network Adapters", "1329");
  OpenAndClose(5960, "template163", "Network Connections", "exclusions");
  OpenAndClose(6021, "template207", "Compare Folders", "1028");
  OpenAndClose(5956, "template276", "Drive Capabilities", "1205");
  OpenAndClose(5957, "template244", "Medium Information", "1141");

  // The erase tool on F:'s DVD+RW.
  const std::string erase = Open(5958, "template180", "Erase media", "1411");
  ASSERT_FALSE(erase.empty());
  EXPECT_NE(Control("template180", "1185").find("DVD+RW"), std::string::npos) << Control("template180", "1185");
  Key(erase, "Return");  // Erase
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 10)) << "question 283: " << Hook("TREE");
  EXPECT_NE(Control("message860", "861").find("now?"), std::string::npos) << Control("message860", "861");
  // The drive is held busy from here (the simulator's drive lock), so the
  // format that Yes starts cannot end while the test looks at the window.
  const std::string lockPath = (m_root / "machine/var/lib/optical/f/drive.lock").string();
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Press("Return");  // Yes
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog message860 ").empty(); }, 10)) << Hook("TREE");
  // The drive works on the dialog's worker: the window answers, counts
  // the estimate down and keeps its buttons off; Escape does not end it.
  ASSERT_TRUE(WaitUntil([&] { return Control("template180", "1185").find("Erasing the medium") != std::string::npos; },
                        10))
      << Hook("TREE");
  const auto remaining = [&] {
    const std::string line = Control("template180", "1094");
    const size_t at = line.find("text=");
    return at == std::string::npos ? std::string() : line.substr(at + 5);
  };
  ASSERT_TRUE(WaitUntil([&] { return remaining().size() == 8 && remaining() != "00:00:00"; }, 10)) << remaining();
  const std::string first = remaining();
  ASSERT_TRUE(WaitUntil([&] { return remaining() != first && !remaining().empty(); }, 10)) << first;
  EXPECT_LT(remaining(), first);
  EXPECT_NE(Control("template180", "1").find("enabled=0"), std::string::npos) << Control("template180", "1");
  EXPECT_NE(Control("template180", "2").find("enabled=0"), std::string::npos) << Control("template180", "2");
  Key(erase, "Escape");
  ASSERT_TRUE(m_desktop->WaitDrawn(erase, 10, true));
  m_desktop->Screenshot("erase-working");
  EXPECT_FALSE(Line("dialog template180 ").empty()) << "Escape ended a working erase";

  // The drive is free again: the format ends, the window shows the end
  // text and a full bar under the closing message.
  ::flock(lock, LOCK_UN);
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 30)) << "message 280: " << Hook("TREE");
  EXPECT_NE(Control("message860", "861").find("The medium was erased."), std::string::npos);
  EXPECT_NE(Control("template180", "1185").find("text=The medium was erased."), std::string::npos)
      << Control("template180", "1185");
  EXPECT_NE(Control("template180", "1411").find("value=100"), std::string::npos) << Control("template180", "1411");
  EXPECT_NE(Control("template180", "1094").find("text=00:00:00"), std::string::npos) << Control("template180", "1094");
  m_desktop->Screenshot("erase-done");
  Press("Return");  // OK
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog template180 ").empty(); }, 10)) << Hook("TREE");
  // The formatted disc holds the empty volume's descriptor.
  const std::string image = keepline::testing::ReadWholeFile(m_writer->ImagePath("dvd"));
  ASSERT_GE(image.size(), 17u * 2048);
  EXPECT_EQ(image.substr(16 * 2048 + 1, 5), "CD001");
  platform::DriveState tray;
  ASSERT_EQ(m_writer->ReadState(tray), platform::kOptOk);
  EXPECT_TRUE(tray.trayOpen);  // ejected after success

  // The boot disc tool asks for its drive with the erase dialog's compact
  // form (no erase kinds, no progress); Cancel makes no job.
  {
    SCOPED_TRACE("boot disc");
    const std::string choose = Open(1442, "template180", "Erase media", "1006", "boot-disc-drive");
    ASSERT_FALSE(choose.empty());
    EXPECT_NE(Control("template180", "1411").find("shown=0"), std::string::npos) << Control("template180", "1411");
    EXPECT_NE(Control("template180", "1091").find("shown=0"), std::string::npos) << Control("template180", "1091");
    Close("template180", choose);
  }
  const fs::path jobs = m_root / "machine/var/lib/keepline/Jobs";
  EXPECT_TRUE(!fs::exists(jobs) || fs::is_empty(jobs)) << "a cancelled boot disc wrote a job";

  // The file search of the restore page's Tools menu (the disc file list)
  // looks through the set the restore page opened: with none open, its
  // command says so instead of showing a list nothing fills. (The dialog
  // over an opened set: the restore wizard's window test.)
  ASSERT_EQ(Hook("COMMAND 32772"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "2"; }, 20)) << Hook("TREE");
  ASSERT_EQ(Hook("COMMAND 32798"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 10)) << "no set open: " << Hook("TREE");
  EXPECT_NE(Control("message860", "861").find("No backup set is open."), std::string::npos) << Control("message860", "861");
  EXPECT_TRUE(Line("dialog filesearch ").empty()) << Hook("TREE");
  m_desktop->Screenshot("filesearch-no-set");
  Press("Return");  // OK
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog message860 ").empty(); }, 10)) << Hook("TREE");
  // The file versions, from the About box's button: the program's own
  // files listed with their versions.
  ASSERT_EQ(Hook("COMMAND 57664"), "OK");
  ASSERT_TRUE(WaitForDialog("template100", "Keepline 5", "1084"));
  {
    const std::string line = Line("controlrect template100 1084 ");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    EXPECT_EQ(m_desktop->Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "click", "1"}).exitCode, 0);
  }
  ASSERT_TRUE(WaitForDialog("fileversions", "File Versions", "1183"));
  {
    const std::string rows = Line("control fileversions 1183 ");
    const size_t at = rows.find(" rows=");
    ASSERT_NE(at, std::string::npos) << rows;
    EXPECT_GT(std::atoi(rows.c_str() + at + 6), 10) << rows;
  }
  CloseDialog("fileversions", "File Versions");
  EXPECT_FALSE(Line("dialog template100 ").empty()) << "the About box stays";
  CloseDialog("template100", "Keepline 5");
}

}  // namespace
