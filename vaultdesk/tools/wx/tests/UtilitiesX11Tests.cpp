// The utilities page in real windows on the shared test desktop: shown by
// its page command through the test hook, its tools drawn with the two
// missing outside programs greyed, and the drive information, system
// information, adapters, connections and folder compare dialogs opened by
// clicks on their tools; then the file search by its command on the restore
// page and the file versions from the About box (screenshots in
// <build>/artefacts/tools/).
#include "vaultdesk/shell/SingleInstance.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
    keepline::testing::WriteWholeFile((m_root / "machine/etc/keepline/platform.ini").string(), "[drives]\nC=/\n");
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
  // Opens a tool's dialog, waits for it drawn, takes its picture, closes it.
  void OpenAndClose(int tool, const std::string& dialog, const std::string& title, const std::string& control) {
    SCOPED_TRACE(dialog);
    ClickTool(tool);
    ASSERT_TRUE(WaitUntil([&] { return !Line("dialog " + dialog + " ").empty(); }, 20)) << Hook("TREE");
    const std::string window = m_desktop->WaitForWindow("^" + title + "$", 10);
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(m_desktop->WaitDrawn(window));
    EXPECT_FALSE(Line("controlrect " + dialog + " " + control + " ").empty()) << Hook("TREE");
    m_desktop->Screenshot(dialog);
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(m_desktop->Run({"xdotool", "key", "Escape"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog " + dialog + " ").empty(); }, 10)) << Hook("TREE");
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

  // The file search of the restore page's Tools menu (the disc file list):
  // its command opens it, Escape closes it.
  ASSERT_EQ(Hook("COMMAND 32772"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "2"; }, 20)) << Hook("TREE");
  ASSERT_EQ(Hook("COMMAND 32798"), "OK");
  ASSERT_TRUE(WaitForDialog("filesearch", "Find Files", "1099"));
  EXPECT_EQ(Line("control filesearch 1011 ").rfind("shown=1", 0), 0u) << Hook("TREE");
  CloseDialog("filesearch", "Find Files");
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
