// Vaultdesk's real windows on the shared test desktop, on a private machine
// where no service is installed: the frame drawn, the notice read through
// the test hook, page switching by the toolbar, a menu of the menu bar, the
// caption drag, a second start that raises the first, message boxes, the
// unsaved placement at 120 DPI, AT-SPI names and roles, and the menus and
// commands by the keyboard alone. One desktop for the
// whole program; screenshots in <build>/artefacts/vaultdesk/.
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::X11Session;

X11Session* g_desktop = nullptr;
std::string g_empty;  // the empty screen's screenshot

class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    g_desktop = new X11Session((fs::temp_directory_path() / ("vaultdesk-x11-" + std::to_string(getpid()))).string(),
                               "vaultdesk");
    ASSERT_TRUE(g_desktop->Start()) << g_desktop->Failure();
    g_empty = g_desktop->Screenshot("empty-screen");
  }
  void TearDown() override {
    delete g_desktop;
    g_desktop = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Desktop);

const std::string kProgram = KEEPLINE_BIN_DIR "/Vaultdesk";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

// One user's Vaultdesk: a home, a runtime folder and a machine of its own.
class App {
 public:
  App(const std::string& tag, std::vector<std::string> extraEnv = {})
      : m_tag(tag), m_app("vaultdesk-app-" + tag, *g_desktop), m_extra(std::move(extraEnv)) {}
  ~App() { Stop(); }
  // `args` follow the program's name; without `display` the program gets
  // no desktop at all (no DISPLAY, no WAYLAND_DISPLAY, none of the test
  // desktop's entries).
  pid_t Start(const std::string& log, const std::vector<std::string>& args = {}, bool display = true) {
    std::vector<std::string> extra = {"VAULTDESK_TEST_HOOK=1"};
    extra.insert(extra.end(), m_extra.begin(), m_extra.end());
    std::vector<std::string> env = m_app.Environment(extra);
    if (!display) {
      std::vector<std::string> names = {"DISPLAY=", "WAYLAND_DISPLAY="};
      for (const auto& entry : g_desktop->Environment()) names.push_back(entry.substr(0, entry.find('=') + 1));
      std::erase_if(env, [&](const std::string& entry) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return entry.rfind(n, 0) == 0; });
      });
    }
    const pid_t pid =
        g_desktop->Launch(kProgram, env, g_desktop->ArtefactFolder() + "/" + m_tag + "-" + log + ".log", args);
    EXPECT_GT(pid, 0);
    if (m_pid < 0) m_pid = pid;
    return pid;
  }
  // Waits for a started process to end; false, with the process killed,
  // when it is still running after `seconds` (a hang fails, never holds).
  bool Finish(pid_t pid, int seconds, int* code) {
    const bool ended = Ended(pid, seconds, code);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pid == m_pid) m_pid = -1;
    return ended;
  }
  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!Ended(m_pid, 5)) kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  static bool Ended(pid_t pid, int seconds, int* code = nullptr) {
    return WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        seconds);
  }
  std::string Hook(const std::string& request) const {
    return keepline::testing::AskHook((m_app.Runtime() / "keepline/QVR_KEEPLINE.hook").string(), request, 5000);
  }
  // The first hook line that starts with `prefix`: its rest.
  std::string Line(const std::string& prefix) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  bool WaitLine(const std::string& prefix, const std::string& value, int seconds = 10) const {
    return WaitUntil([&] { return Line(prefix) == value; }, seconds);
  }
  Box Control(const std::string& name) const {
    Box b;
    const std::string rest = Line("window " + name + " ");
    const size_t at = rest.find("rect=");
    if (at != std::string::npos) std::sscanf(rest.c_str() + at, "rect=%d,%d,%d,%d", &b.x, &b.y, &b.w, &b.h);
    return b;
  }
  // A title of the menu bar.
  Box MenuTitle(const std::string& title) const {
    Box b;
    const std::string rest = Line("menu " + title + " ");
    std::sscanf(rest.c_str(), "rect=%d,%d,%d,%d", &b.x, &b.y, &b.w, &b.h);
    return b;
  }
  // The title of the menu on show, empty when none is.
  std::string OpenMenu() const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("menu ", 0) == 0 && line.find(" open=1 ") != std::string::npos)
        return line.substr(5, line.find(' ', 5) - 5);
    return {};
  }
  Box Frame() const {
    Box b;
    std::istringstream(Line("frame ")) >> b.x >> b.y >> b.w >> b.h;
    return b;
  }
  std::string Window() const {
    std::string id;
    WaitUntil(
        [&] {
          if (Line("frame ").empty()) return false;
          id = g_desktop->WaitForWindow("^Keepline 5$", 1);
          return !id.empty();
        },
        20);
    return id;
  }
  std::string Env(const std::string& name) const { return name; }
  pid_t Pid() const { return m_pid; }
  // What the start called `log` wrote to its output and errors.
  std::string LogText(const std::string& log) const {
    return keepline::testing::ReadWholeFile(g_desktop->ArtefactFolder() + "/" + m_tag + "-" + log + ".log");
  }
  std::string OptionFile() const { return (m_app.Home() / ".config/keepline/Option/BackupOption.BOF").string(); }
  std::string Root() const { return m_app.Root().string(); }

 private:
  std::string m_tag;
  // Its home, runtime folder and machine; the program itself is ended here.
  keepline::testing::PrivateApp m_app;
  std::vector<std::string> m_extra;
  pid_t m_pid = -1;
};

void Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  const auto r = g_desktop->Run(args);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

void ClickAt(int x, int y) {
  Xdo({"mousemove", std::to_string(x), std::to_string(y)});
  Xdo({"click", "1"});
}

int Difference(const std::string& a, const std::string& b) {
  const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", a, b, "null:"});
  return r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
}

std::string PixelAt(const std::string& shot, int x, int y) {
  const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return keepline::testing::RunProgram({"convert", shot, "-format",
                                        "%[fx:int(255*" + p + ".r)],%[fx:int(255*" + p + ".g)],%[fx:int(255*" + p +
                                            ".b)]",
                                        "info:"})
      .output;
}

int Colours(const std::string& shot) {
  const auto r = keepline::testing::RunProgram({"convert", shot, "-format", "%k", "info:"});
  return std::atoi(r.output.c_str());
}

// The application's accessible objects that a person can reach but a
// screen reader cannot name; empty when there are none.
std::string AccessibilityFaults(const std::string& what) {
  const auto r = g_desktop->Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk"}, 60);
  const std::string shot = g_desktop->Screenshot("atspi-" + what);
  (void)shot;
  return r.exitCode == 0 ? std::string() : r.output;
}

TEST(VaultdeskWindows, FrameNoticePagesPopupDragSecondStartAndAccessibility) {
  App app("main");
  app.Start("first");
  const std::string window = app.Window();
  ASSERT_FALSE(window.empty()) << app.Hook("TREE");
  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  const std::string shot = g_desktop->Screenshot("frame");
  EXPECT_GT(Colours(shot), 20) << "a drawn frame has more than a few colours";
  EXPECT_GT(Difference(shot, g_empty), 100000) << "the frame changes the screen";
  // The corners are cut: the desktop shows at the frame's top-left pixel,
  // the frame a few pixels in.
  const Box placed = app.Frame();
  EXPECT_EQ(PixelAt(shot, placed.x, placed.y), PixelAt(g_empty, placed.x, placed.y));
  EXPECT_NE(PixelAt(shot, placed.x + 20, placed.y + 20), PixelAt(g_empty, placed.x + 20, placed.y + 20));

  // No service on this machine: each one named in the notice.
  const std::string notice = app.Line("window notice ");
  for (const char* name : {"QvrAgendasvc", "QvrVaultsvc", "Keepline.Twinsvc"})
    EXPECT_NE(notice.find(name), std::string::npos) << notice;
  EXPECT_NE(notice.find("Start with: sudo systemctl start qvragendasvc qvrvaultsvc twinsvc"), std::string::npos) << notice;
  EXPECT_EQ(app.Line("pagetype "), "1");
  EXPECT_EQ(app.Line("step 1 "), "state=3");

  // Restore, Jobs and Reports by the mouse; the step buttons follow.
  const Box restore = app.Control("tool32772");
  ASSERT_GT(restore.w, 0);
  ClickAt(restore.cx(), restore.cy());
  ASSERT_TRUE(app.WaitLine("pagetype ", "2")) << app.Hook("TREE");
  EXPECT_EQ(app.Line("step 6 "), "state=1");
  EXPECT_EQ(app.Line("tool 32772 "), "checked=1");
  const Box jobs = app.Control("tool32769");
  ClickAt(jobs.cx(), jobs.cy());
  ASSERT_TRUE(app.WaitLine("pagetype ", "14"));
  for (int b = 1; b <= 6; ++b) EXPECT_EQ(app.Line("step " + std::to_string(b) + " "), "state=4");
  // The job manager's left frame part comes from its own image.
  const Box onJobs = app.Frame();
  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  const std::string jobsShot = g_desktop->Screenshot("jobs");
  EXPECT_NE(PixelAt(jobsShot, onJobs.x + 6, onJobs.y + 300), PixelAt(shot, placed.x + 6, placed.y + 300));
  const Box backup = app.Control("tool32771");
  ClickAt(backup.cx(), backup.cy());
  ASSERT_TRUE(app.WaitLine("pagetype ", "1"));
  const Box reports = app.Control("step5");
  ClickAt(reports.cx(), reports.cy());
  ASSERT_TRUE(app.WaitLine("page ", "2"));
  EXPECT_EQ(app.Line("step 5 "), "state=3");
  EXPECT_EQ(app.Line("step 3 "), "state=0");
  g_desktop->Screenshot("reports");

  // The compare page: the set's field and contents on step 1, the original
  // or other location on step 2; the third step button is not the page's.
  ASSERT_TRUE(app.Hook("COMMAND 32773") == "OK" && app.WaitLine("pagetype ", "3")) << app.Hook("TREE");
  auto shownControl = [&](const std::string& id) { return app.Line("window " + id + " ").find("shown=1") != std::string::npos; };
  EXPECT_TRUE(WaitUntil([&] { return shownControl("57704"); }, 10)) << app.Hook("TREE");
  EXPECT_EQ(app.Line("step 3 "), "state=1");
  const Box where = app.Control("step2");
  ASSERT_GT(where.w, 0);
  ClickAt(where.cx(), where.cy());
  EXPECT_TRUE(WaitUntil([&] { return shownControl("1023") && shownControl("1024"); }, 10)) << app.Hook("TREE");
  EXPECT_FALSE(shownControl("57704"));
  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  g_desktop->Screenshot("compare");
  ASSERT_TRUE(app.Hook("COMMAND 32771") == "OK" && app.WaitLine("pagetype ", "1"));

  // The caption buttons' tips are the frame's own: a rest shows one, a key
  // hides it.
  const Box minimize = app.Control("caption-minimize");
  Xdo({"mousemove", std::to_string(minimize.cx()), std::to_string(minimize.cy())});
  Xdo({"mousemove", std::to_string(minimize.cx() + 1), std::to_string(minimize.cy())});
  EXPECT_TRUE(app.WaitLine("tip ", "shown Minimize")) << app.Hook("TREE");
  g_desktop->Screenshot("tip");
  Xdo({"key", "shift"});
  EXPECT_TRUE(app.WaitLine("tip ", "hidden Minimize")) << app.Hook("TREE");
  // The skin buttons are native buttons named by their captions.
  EXPECT_NE(app.Line("window step1 ").find("class=wxBitmapButton"), std::string::npos) << app.Line("window step1 ");
  EXPECT_NE(app.Line("window step1 ").find("text=Source"), std::string::npos) << app.Line("window step1 ");
  // A restore job file opens the restore page; a file that is not a job
  // leaves the page as it is.
  const std::string job = app.Root() + "/restore.bjf";
  keepline::testing::WriteWholeFile(job,
                                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def major_type=\"standard\" "
                                    "minor_type=\"restore\" name=\"R\"><source><host name=\"L\" ip=\"L\"><filesystem>"
                                    "<node path=\"G:\\D.QBS\"/></filesystem></host></source><destination ip=\"\" "
                                    "host=\"\"/></job_def>\n");
  ASSERT_EQ(app.Hook("OPEN " + job), "OK");
  EXPECT_TRUE(app.WaitLine("pagetype ", "2")) << app.Hook("TREE");
  // The job names no set: the restore page, handed the job, says it cannot
  // read one; the load ends once that is answered.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string list = g_desktop->Run({"xdotool", "search", "--onlyvisible", "--name", "^Keepline 5$"}).output;
    return std::count(list.begin(), list.end(), '\n') >= 2;
  }, 10)) << app.Hook("TREE");
  Xdo({"key", "Return"});
  EXPECT_TRUE(app.WaitLine("lastbox ", "1"));
  ASSERT_TRUE(app.Hook("COMMAND 32771") == "OK" && app.WaitLine("pagetype ", "1"));
  // The About box: the software title, the version line and the home page.
  ASSERT_EQ(app.Hook("COMMAND 57664"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !app.Line("dialog template100 ").empty(); }, 10)) << app.Hook("TREE");
  g_desktop->Screenshot("about");
  EXPECT_EQ(AccessibilityFaults("about"), "");
  Xdo({"key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return app.Line("dialog template100 ").empty(); }, 10));

  // A menu opens under its title in the bar and closes with Escape.
  const Box view = app.MenuTitle("View");
  ASSERT_GT(view.w, 0) << app.Hook("TREE");
  ClickAt(view.cx(), view.cy());
  std::string popup;
  WaitUntil(
      [&] {
        popup = g_desktop->Run({"xdotool", "search", "--onlyvisible", "--class", "Vaultdesk"}).output;
        return std::count(popup.begin(), popup.end(), '\n') >= 2;
      },
      10);
  g_desktop->Screenshot("popup");
  EXPECT_EQ(AccessibilityFaults("popup"), "");
  Xdo({"key", "Escape"});
  ASSERT_TRUE(WaitUntil([&] {
    const std::string list = g_desktop->Run({"xdotool", "search", "--onlyvisible", "--class", "Vaultdesk"}).output;
    return std::count(list.begin(), list.end(), '\n') < 2;
  }, 10));

  // The caption band drags the frame.
  const Box before = app.Frame();
  ASSERT_GT(before.w, 0) << app.Hook("TREE");
  Xdo({"mousemove", std::to_string(before.x + 300), std::to_string(before.y + 12)});
  Xdo({"mousedown", "1"});
  Xdo({"mousemove", std::to_string(before.x + 340), std::to_string(before.y + 42)});
  Xdo({"mousemove", std::to_string(before.x + 360), std::to_string(before.y + 52)});
  Xdo({"mouseup", "1"});
  ASSERT_TRUE(WaitUntil([&] {
    const Box after = app.Frame();
    return after.x == before.x + 60 && after.y == before.y + 40;
  }, 10)) << before.x << "," << before.y << " then " << app.Line("frame ");

  // The Maximize button maximises and gives its place to RestoreDown, which
  // restores.
  const Box moved = app.Frame();
  for (const char* button : {"caption-maximize", "caption-restore"}) {
    const Box b = app.Control(button);
    ASSERT_GT(b.w, 0) << button << "\n" << app.Hook("TREE");
    ClickAt(b.cx(), b.cy());
    const bool maximised = std::string(button) == "caption-maximize";
    EXPECT_TRUE(WaitUntil([&] {
      return app.Line("window caption-restore ").find(maximised ? " shown=1 " : " shown=0 ") != std::string::npos &&
             app.Line("window caption-maximize ").find(maximised ? " shown=0 " : " shown=1 ") != std::string::npos;
    }, 10)) << app.Line("window caption-restore ") << " / " << app.Line("window caption-maximize ");
    if (maximised) {
      ASSERT_TRUE(WaitUntil([&] { return app.Frame().w > moved.w; }, 10)) << app.Line("frame ");
      ASSERT_TRUE(g_desktop->WaitDrawn(window));
      g_desktop->Screenshot("maximised");
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return app.Frame().w == moved.w; }, 10)) << app.Line("frame ");

  EXPECT_EQ(AccessibilityFaults("frame"), "");

  // Minimised, then started again: the second start ends within a second
  // with no window, and the first is restored.
  Xdo({"windowminimize", window});
  ASSERT_TRUE(WaitUntil([&] { return app.Line("frame ").find("iconized=1") != std::string::npos; }, 10));
  const auto started = std::chrono::steady_clock::now();
  const pid_t second = app.Start("second");
  int code = -1;
  ASSERT_TRUE(App::Ended(second, 5, &code));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(WaitUntil([&] { return app.Line("frame ").find("iconized=0") != std::string::npos; }, 10))
      << app.Line("frame ");

  // Message boxes: Yes/No answers 6 by Enter and 7 by Escape; a warning icon
  // bit gives the OK box.
  struct Case {
    const char* type;
    const char* key;
    const char* answer;
  } cases[] = {{"4", "Return", "6"}, {"4", "Escape", "7"}, {"48", "Return", "1"}};
  for (const Case& c : cases) {
    ASSERT_EQ(app.Hook(std::string("MESSAGE ") + c.type + " Line one\\nline two of a longer question"), "OK");
    ASSERT_TRUE(WaitUntil([&] {
      const std::string list = g_desktop->Run({"xdotool", "search", "--onlyvisible", "--name", "^Keepline 5$"}).output;
      return std::count(list.begin(), list.end(), '\n') >= 2;
    }, 10));
    if (std::string(c.type) == "4") {
      g_desktop->Screenshot("message-yes-no");
      EXPECT_EQ(AccessibilityFaults("message"), "");
    }
    Xdo({"key", c.key});
    EXPECT_TRUE(app.WaitLine("lastbox ", c.answer)) << c.type << " " << c.key;
  }
}

TEST(VaultdeskWindows, SmallDialogsMaskThePasswordAndTheReportShowsEveryLine) {
  App app("dialogs");
  // A simulated writer E: with a written CD-RW in it, for the erase dialog.
  keepline::testing::WriteWholeFile(app.Root() + "/machine/etc/keepline/platform.ini",
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=/\nE=;optical=var/lib/optical/e\n"));
  platform::SimulatedDrive writer(app.Root() + "/machine/var/lib/optical/e");
  ASSERT_EQ(writer.Create(), platform::kOptOk);
  ASSERT_EQ(writer.CreateDisc("cdrw", platform::MediumKind::CdRw, 100000), platform::kOptOk);
  platform::DiscInfo disc;
  ASSERT_EQ(writer.ReadDisc("cdrw", disc), platform::kOptOk);
  disc.state = platform::DiscState::Closed;
  disc.sessions = {{32, 500}};
  ASSERT_EQ(writer.WriteDisc(disc), platform::kOptOk);
  ASSERT_EQ(writer.InsertDisc("cdrw"), platform::kOptOk);
  app.Start("first");
  ASSERT_FALSE(app.Window().empty());
  auto waitDialog = [&](const std::string& name) {
    return WaitUntil([&] { return !app.Line("dialog " + name + " ").empty(); }, 10);
  };
  ASSERT_EQ(app.Hook("DIALOG infopair"), "OK");
  ASSERT_TRUE(waitDialog("template1401")) << app.Hook("TREE");
  EXPECT_EQ(app.Line("control template1401 1403 "), "shown=1 password=1");
  EXPECT_EQ(app.Line("control template1401 1402 "), "shown=1 password=0");
  g_desktop->Screenshot("logon");
  EXPECT_EQ(AccessibilityFaults("logon"), "");
  Xdo({"key", "Escape"});
  ASSERT_TRUE(app.WaitLine("lastbox ", "2"));

  ASSERT_EQ(app.Hook("DIALOG filename"), "OK");
  ASSERT_TRUE(waitDialog("template5931"));
  g_desktop->Screenshot("file-name");
  Xdo({"key", "Return"});
  ASSERT_TRUE(app.WaitLine("lastbox ", "1"));

  // The erase dialog on the writer: Erase, Yes, then OK on the result; the
  // disc is blank, and the menu's erase ejects it after success.
  ASSERT_EQ(app.Hook("COMMAND 32797"), "OK");
  ASSERT_TRUE(waitDialog("template180")) << app.Hook("TREE");
  g_desktop->Screenshot("erase");
  EXPECT_EQ(AccessibilityFaults("erase"), "");
  Xdo({"key", "Return"});
  auto boxes = [&] {
    const std::string list = g_desktop->Run({"xdotool", "search", "--onlyvisible", "--name", "^Keepline 5$"}).output;
    return std::count(list.begin(), list.end(), '\n');
  };
  ASSERT_TRUE(WaitUntil([&] { return boxes() >= 2; }, 10)) << "question 283";
  Xdo({"key", "Return"});
  ASSERT_TRUE(WaitUntil([&] {
    platform::DiscInfo now;
    return writer.ReadDisc("cdrw", now) == platform::kOptOk && now.state == platform::DiscState::Blank;
  }, 20));
  ASSERT_TRUE(WaitUntil([&] { return boxes() >= 2; }, 10)) << "message 280";
  g_desktop->Screenshot("erased");
  Xdo({"key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return app.Line("dialog template180 ").empty(); }, 10)) << app.Hook("TREE");
  platform::DriveState tray;
  ASSERT_EQ(writer.ReadState(tray), platform::kOptOk);
  EXPECT_TRUE(tray.trayOpen);

  // The skinned tabs: native toggle buttons; Right moves the selection, a
  // click on the third selects it, and each change is told once.
  ASSERT_EQ(app.Hook("DIALOG tabs"), "OK");
  ASSERT_TRUE(waitDialog("tabs"));
  ASSERT_TRUE(WaitUntil([&] { return app.Line("control tabs skintabs ").find("selection=0") != std::string::npos; }, 10));
  EXPECT_EQ(app.Line("tab tab0 ").substr(app.Line("tab tab0 ").find(" on=")), " on=1");
  const std::string tabsBox = g_desktop->WaitForWindow("^Tabs$", 10);
  ASSERT_FALSE(tabsBox.empty());
  ASSERT_TRUE(g_desktop->WaitDrawn(tabsBox));
  Xdo({"key", "Right"});
  EXPECT_TRUE(WaitUntil([&] { return app.Line("control tabs skintabs ").find("selection=1") != std::string::npos; }, 10))
      << app.Line("control tabs skintabs ");
  Box third;
  std::sscanf(app.Line("tab tab2 ").c_str(), "rect=%d,%d,%d,%d", &third.x, &third.y, &third.w, &third.h);
  ASSERT_GT(third.w, 0) << app.Hook("TREE");
  ClickAt(third.cx(), third.cy());
  EXPECT_TRUE(WaitUntil([&] { return app.Line("control tabs skintabs ").find("selection=2") != std::string::npos; }, 10))
      << app.Line("control tabs skintabs ");
  EXPECT_EQ(app.Line("tab tab1 ").substr(app.Line("tab tab1 ").find(" on=")), " on=0");
  g_desktop->Screenshot("tabs");
  EXPECT_EQ(AccessibilityFaults("tabs"), "");
  Xdo({"key", "Escape"});
  ASSERT_TRUE(app.WaitLine("lastbox ", "102"));

  // 100,000 report lines, all shown; the time is the benchmark's figure.
  const std::string report = g_desktop->ArtefactFolder() + "/big-report.txt";
  std::string text = "\xFF\xFE";
  for (int i = 0; i < 100000; ++i) {
    const std::string line = "Backed up file number " + std::to_string(i) + "\r\n";
    for (char c : line) text += std::string{c, '\0'};
  }
  keepline::testing::WriteWholeFile(report, text);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(app.Hook("DIALOG report " + report), "OK");
  // The list's line goes on with its columns' widths.
  ASSERT_TRUE(WaitUntil([&] { return (app.Line("control template840 6025 ") + " ").rfind("shown=1 rows=100000 ", 0) == 0; },
                        30))
      << app.Line("control template840 6025 ");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("report of 100000 lines shown in %lld ms\n", static_cast<long long>(ms.count()));
  const std::string box = g_desktop->WaitForWindow("^Report$", 10);
  ASSERT_FALSE(box.empty());
  ASSERT_TRUE(g_desktop->WaitDrawn(box));
  const std::string shot = g_desktop->Screenshot("report");
  // The list draws its lines: its area holds text, not one flat colour.
  const std::string dialogRect = app.Line("dialog template840 ");
  Box d;
  std::sscanf(dialogRect.c_str(), "rect=%d,%d,%d,%d", &d.x, &d.y, &d.w, &d.h);
  const auto crop = keepline::testing::RunProgram({"convert", shot, "-crop",
      std::to_string(d.w / 2) + "x" + std::to_string(d.h / 3) + "+" + std::to_string(d.x + 30) + "+" +
      std::to_string(d.y + 90), "+repage", g_desktop->ArtefactFolder() + "/report-lines.png"});
  EXPECT_EQ(crop.exitCode, 0) << crop.output;
  EXPECT_GT(Colours(g_desktop->ArtefactFolder() + "/report-lines.png"), 8);
  Xdo({"key", "Escape"});
  ASSERT_TRUE(app.WaitLine("lastbox ", "2"));
  std::filesystem::remove(report);
}

TEST(VaultdeskWindows, UnsavedPlacementAt120DotsPerInch) {
  App app("dpi", {"VAULTDESK_DPI=120"});
  app.Start("first");
  ASSERT_FALSE(app.Window().empty());
  EXPECT_TRUE(WaitUntil([&] {
    const Box f = app.Frame();
    return f.w == 1000 && f.h == 750;
  }, 10)) << app.Line("frame ");
}

// The screen over `area` once it has stopped changing (a tip shown, a look
// drawn), cut into the artefacts as <name>.png.
std::string SteadyCut(const std::string& name, const Box& area) {
  const std::string cut = g_desktop->ArtefactFolder() + "/" + name + ".png";
  const std::string next = g_desktop->ArtefactFolder() + "/" + name + "-next.png";
  const std::string crop = std::to_string(area.w) + "x" + std::to_string(area.h) + "+" + std::to_string(area.x) + "+" +
                           std::to_string(area.y);
  fs::remove(cut);
  for (int tries = 0; tries < 20; ++tries) {
    const std::string shot = g_desktop->Screenshot(name + "-screen");
    EXPECT_EQ(keepline::testing::RunProgram({"convert", shot, "-crop", crop, "+repage", next}).exitCode, 0);
    const bool steady = fs::exists(cut) && Difference(cut, next) == 0;
    fs::rename(next, cut);
    if (steady) break;
  }
  return cut;
}

// A cut against its reference in tests/reference/, looked at when it was
// made: copy the cut over it when the look changes on purpose, after a
// look at the cut.
void ExpectLikeReference(const std::string& cut, const std::string& name) {
  const std::string reference = KEEPLINE_SOURCE_DIR "/vaultdesk/app/tests/reference/" + name + ".png";
  ASSERT_TRUE(fs::exists(reference)) << "no reference " << reference << "; the cut is " << cut;
  const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "10%", reference, cut, "null:"});
  ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << name << ": " << r.output;
  // Antialiasing moves a few pixels; a picture or a label drawn otherwise
  // moves hundreds.
  EXPECT_LE(std::strtod(r.output.c_str(), nullptr), 120) << name << " differs from " << reference << ": " << r.output;
}

// The toolbar's buttons show the icon theme's picture of their page and
// their label in each look the mouse reaches (normal with the backup page's
// button down, hover, pressed), and the step buttons theirs above their
// captions; each look is compared with its reference and differs from the
// others. No toolbar button is ever disabled.
TEST(VaultdeskWindows, ToolbarAndStepButtonsShowPicturesAndLabelsInEachLook) {
  App app("toolbar");
  app.Start("first");
  const std::string window = app.Window();
  ASSERT_FALSE(window.empty()) << app.Hook("TREE");
  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  ASSERT_EQ(app.Line("pagetype "), "1");
  const Box first = app.Control("tool32769"), last = app.Control("tool57670"), restore = app.Control("tool32772");
  ASSERT_GT(first.w, 0) << app.Hook("TREE");
  ASSERT_GT(last.w, 0) << app.Hook("TREE");
  const Box toolbar{first.x, first.y, last.x + last.w - first.x, first.h};
  // The step column: Source to Start, Reports and Options side by side.
  const Box step1 = app.Control("step1"), step5 = app.Control("step5"), step6 = app.Control("step6");
  ASSERT_GT(step1.w, 0) << app.Hook("TREE");
  ASSERT_GT(step5.w, 0) << app.Hook("TREE");
  const int left = std::min(step1.x, step5.x);
  const Box steps{left, step1.y, std::max(step1.x + step1.w, step6.x + step6.w) - left,
                  std::max(step5.y + step5.h, step6.y + step6.h) - step1.y};

  Xdo({"mousemove", "0", "0"});
  const std::string normal = SteadyCut("toolbar-normal", toolbar);
  ExpectLikeReference(normal, "toolbar-normal");
  ExpectLikeReference(SteadyCut("steps-backup", steps), "steps-backup");

  // Hover: the pointer rests low on the restore button, its tip shown
  // below the toolbar.
  Xdo({"mousemove", std::to_string(restore.cx()), std::to_string(restore.y + restore.h - 3)});
  EXPECT_TRUE(WaitUntil([&] { return app.Line("tip ").rfind("shown ", 0) == 0; }, 10)) << app.Hook("TREE");
  const std::string hover = SteadyCut("toolbar-hover", toolbar);
  ExpectLikeReference(hover, "toolbar-hover");

  // Pressed: the button held down, then let go away from it (no click).
  Xdo({"mousedown", "1"});
  const std::string pressed = SteadyCut("toolbar-pressed", toolbar);
  ExpectLikeReference(pressed, "toolbar-pressed");
  Xdo({"mousemove", "0", "0"});
  Xdo({"mouseup", "1"});
  EXPECT_EQ(app.Line("pagetype "), "1");

  for (const auto& [a, b] : {std::pair{normal, hover}, std::pair{hover, pressed}, std::pair{normal, pressed}})
    EXPECT_GT(Difference(a, b), 100) << a << " and " << b << " look alike";
}

// A person who moves onto a tool button at once after the start sees its
// tip, also when the pointer last clicked in another window where the
// frame comes up: the frame is drawn before the agents' host search ends,
// and the tip does not wait for a move the toolkit may never report.
TEST(VaultdeskWindows, AToolButtonHoveredAtOnceAfterTheStartShowsItsTip) {
  App app("early-tip");
  // A click on the third of the skinned tabs, a box over the frame.
  app.Start("before");
  ASSERT_FALSE(app.Window().empty()) << app.Hook("TREE");
  ASSERT_EQ(app.Hook("DIALOG tabs"), "OK");
  const std::string tabsBox = g_desktop->WaitForWindow("^Tabs$", 10);
  ASSERT_FALSE(tabsBox.empty());
  ASSERT_TRUE(g_desktop->WaitDrawn(tabsBox));
  Box third;
  std::sscanf(app.Line("tab tab2 ").c_str(), "rect=%d,%d,%d,%d", &third.x, &third.y, &third.w, &third.h);
  ASSERT_GT(third.w, 0) << app.Hook("TREE");
  ClickAt(third.cx(), third.cy());
  EXPECT_TRUE(WaitUntil([&] { return app.Line("control tabs skintabs ").find("selection=2") != std::string::npos; }, 10));
  app.Stop();

  // The next start: the pointer goes away and comes to rest low on the
  // restore button as soon as the frame is drawn.
  app.Start("after");
  const std::string window = app.Window();
  ASSERT_FALSE(window.empty()) << app.Hook("TREE");
  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  const Box restore = app.Control("tool32772");
  ASSERT_GT(restore.w, 0) << app.Hook("TREE");
  Xdo({"mousemove", "0", "0"});
  Xdo({"mousemove", std::to_string(restore.cx()), std::to_string(restore.y + restore.h - 3)});
  EXPECT_TRUE(WaitUntil([&] { return app.Line("tip ").rfind("shown ", 0) == 0; }, 10)) << app.Line("tip ");
  EXPECT_NE(app.Line("tip ").find("Restore"), std::string::npos) << app.Line("tip ");
  g_desktop->Screenshot("early-tip");
  Xdo({"mousemove", "0", "0"});
}

// ------------------------------------------------------- the program's inputs

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without a display the "i" import refuses with log lines and exit 1, and
// never reaches the toolkit: a file that is no job, a FIFO as the job file
// (at once: nobody ever writes to it), and a FIFO or a link to /dev/zero as
// the option file, which the import names and passes over.
TEST(VaultdeskInputs, TheHeadlessImportRefusesWithLogLinesAndExitOne) {
  App app("import");
  const std::string jobs = app.Root() + "/jobs";
  fs::create_directories(jobs);
  const std::string broken = jobs + "/broken.bjf", fifo = jobs + "/waiting.bjf";
  keepline::testing::WriteWholeFile(broken, "<job_def");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(fs::path(app.OptionFile()).parent_path());
  struct Case {
    const char* name;
    std::string file;
    std::function<void()> optionFile;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"fifo-job", fifo, [] {}, {fifo + " is a FIFO, not a job file"}},
      {"fifo-options", broken, [&] { ASSERT_EQ(::mkfifo(app.OptionFile().c_str(), 0600), 0); },
       {"The backup option file " + app.OptionFile() + " is a FIFO", "import: " + broken + " could not be opened"}},
      {"refused-job", broken, [&] { fs::remove(app.OptionFile()); },
       {broken, "import: " + broken + " could not be opened"}},
      {"zero-options", broken, [&] { ASSERT_EQ(::symlink("/dev/zero", app.OptionFile().c_str()), 0); },
       {"The backup option file " + app.OptionFile() + " is a character device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.optionFile();
    const pid_t pid = app.Start(c.name, {"/i", c.file}, false);
    int code = -1;
    // The first failure ends the test: a read that never ends must not go on.
    ASSERT_TRUE(app.Finish(pid, 30, &code)) << "still running after 30 s; it said:\n" << app.LogText(c.name);
    const std::string log = app.LogText(c.name);
    EXPECT_EQ(code, 1) << log;
    EXPECT_FALSE(Contains(log, "GtkStyleContext")) << log;
    for (const std::string& line : c.said) EXPECT_TRUE(Contains(log, "Vaultdesk: ") && Contains(log, line)) << line << "\n" << log;
  }
}

// The role and children of the frame's menu bar as a screen reader reads
// them: "menu bar:File|View|Tools|Help", the menus on show ("menu View
// showing"), and the buttons whose description names a key ("button
// Destination: Destination (Ctrl+2)").
std::string MenuBarAsRead() {
  static const char* const script = R"(
import sys, time, pyatspi
def walk(node, depth, out):
    if node is None or depth > 30:
        return
    try:
        role = node.getRoleName()
        if role == "menu bar":
            out.append("menu bar:" + "|".join(node.getChildAtIndex(i).name for i in range(node.childCount)))
        if role == "menu" and node.getState().contains(pyatspi.STATE_SHOWING) and depth > 0:
            out.append("menu %s showing" % node.name)
        if role == "push button" and "+" in (node.description or ""):
            out.append("button %s: %s" % (node.name, node.description))
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), depth + 1, out)
    except Exception:
        pass
desktop = pyatspi.Registry.getDesktop(0)
out = []
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.name == "Vaultdesk":
        walk(app, 0, out)
print("\n".join(out))
)";
  return g_desktop->Run({"/usr/bin/python3", "-c", script}, 60).output;
}

// The menus and the frame's commands by the keyboard alone: F10 opens the
// first menu, Alt and a title's letter each menu, an item's letter runs it;
// the items' keys, Alt and a digit for the toolbar's pages and Ctrl and a
// digit for the step buttons run their commands; Escape closes a menu and
// each dialog the keys open.
TEST(VaultdeskWindows, MenusAndCommandsFromTheKeyboard) {
  App app("keys");
  app.Start("first");
  const std::string window = app.Window();
  ASSERT_FALSE(window.empty()) << app.Hook("TREE");
  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  Xdo({"windowactivate", "--sync", window});
  ASSERT_TRUE(app.WaitLine("pagetype ", "1"));
  auto opened = [&](const std::string& title) { return WaitUntil([&] { return app.OpenMenu() == title; }, 10); };

  // The bar a screen reader reads, and the keys of the buttons in their
  // descriptions (their tips): the toolbar's by Alt, the steps' by Ctrl.
  const std::string read = MenuBarAsRead();
  EXPECT_NE(read.find("menu bar:File|View|Tools|Help"), std::string::npos) << read;
  EXPECT_NE(read.find("button Destination: Destination (Ctrl+2)"), std::string::npos) << read;
  for (const char* key : {"(Alt+1)", "(Alt+2)", "(Alt+6)", "(Ctrl+N)"})
    EXPECT_NE(read.find(key), std::string::npos) << key << "\n" << read;

  ASSERT_TRUE(g_desktop->WaitDrawn(window));
  Xdo({"key", "F10"});
  ASSERT_TRUE(opened("File")) << app.Hook("TREE");
  g_desktop->Screenshot("keys-f10-file");
  // The items of File, New task, Open job, Save, Save as and Exit enabled
  // (Save on the backup page of a job that is not continuous).
  EXPECT_NE(app.Line("menu File ").find("items=922+,57601+,57603+,57604+,57665+,"), std::string::npos)
      << app.Line("menu File ");
  Xdo({"key", "Escape"});
  ASSERT_TRUE(opened("")) << app.Hook("TREE");

  const std::pair<const char*, const char*> titles[] = {
      {"alt+f", "File"}, {"alt+v", "View"}, {"alt+t", "Tools"}, {"alt+h", "Help"}};
  for (const auto& [key, title] : titles) {
    Xdo({"key", key});
    ASSERT_TRUE(opened(title)) << key << "\n" << app.Hook("TREE");
    g_desktop->Screenshot(std::string("keys-menu-") + title);
    if (std::string(title) == "View") {
      // The page shown is checked.
      EXPECT_NE(app.Line("menu View ").find("items=32771+*,32772+,"), std::string::npos) << app.Line("menu View ");
      const std::string showing = MenuBarAsRead();
      EXPECT_NE(showing.find("menu View showing"), std::string::npos) << showing;
    }
    Xdo({"key", "Escape"});
    ASSERT_TRUE(opened("")) << title << "\n" << app.Hook("TREE");
  }

  // An item by its letter: View, Job manager.
  Xdo({"key", "alt+v"});
  ASSERT_TRUE(opened("View"));
  Xdo({"key", "j"});
  EXPECT_TRUE(app.WaitLine("pagetype ", "14")) << app.Hook("TREE");
  EXPECT_TRUE(opened(""));

  // Alt and the toolbar button's place: backup (2), restore (3), job
  // manager (1); the step buttons by Ctrl and their number.
  const std::pair<const char*, const char*> pages[] = {{"alt+2", "1"}, {"alt+3", "2"}, {"alt+1", "14"}, {"alt+2", "1"}};
  for (const auto& [key, type] : pages) {
    Xdo({"key", key});
    EXPECT_TRUE(app.WaitLine("pagetype ", type)) << key << "\n" << app.Hook("TREE");
  }
  ASSERT_TRUE(app.WaitLine("step 1 ", "state=3"));
  Xdo({"key", "ctrl+2"});
  EXPECT_TRUE(app.WaitLine("step 2 ", "state=3")) << app.Hook("TREE");
  Xdo({"key", "ctrl+1"});
  EXPECT_TRUE(app.WaitLine("step 1 ", "state=3")) << app.Hook("TREE");

  // The dialogs the keys open, each closed by Escape: New task (Ctrl+N),
  // About (Help, About), the message that no writer can erase (Tools,
  // Erase media), the open-job file dialog (Ctrl+O).
  const struct {
    std::vector<std::string> keys;
    const char* dialog;
  } dialogs[] = {{{"ctrl+n"}, "dialog template5945 "},
                 {{"alt+h", "a"}, "dialog template100 "},
                 {{"alt+t", "e"}, "dialog message860 "}};
  for (const auto& d : dialogs) {
    for (const std::string& key : d.keys) {
      Xdo({"key", key});
      if (key == "alt+h" || key == "alt+t") {
        ASSERT_TRUE(opened(key == "alt+h" ? "Help" : "Tools"));
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return !app.Line(d.dialog).empty(); }, 10)) << d.dialog << app.Hook("TREE");
    ASSERT_TRUE(g_desktop->WaitDrawn(window));
    g_desktop->Screenshot(std::string("keys-") + d.dialog);
    Xdo({"key", "Escape"});
    EXPECT_TRUE(WaitUntil([&] { return app.Line(d.dialog).empty(); }, 10)) << d.dialog << " stays after Escape";
  }
  EXPECT_TRUE(app.WaitLine("pagetype ", "1")) << "Escape from New task changes nothing";
  Xdo({"key", "ctrl+o"});
  ASSERT_FALSE(g_desktop->WaitForWindow("^Open job$", 10).empty()) << "no open dialog";
  g_desktop->Screenshot("keys-open-job");
  Xdo({"key", "Escape"});
  EXPECT_TRUE(WaitUntil([&] {
    return g_desktop->Run({"xdotool", "search", "--onlyvisible", "--name", "^Open job$"}).output.empty();
  }, 10)) << "the open dialog stays after Escape";

  // Exit by its key ends the program.
  Xdo({"key", "ctrl+q"});
  int code = -1;
  EXPECT_TRUE(app.Finish(app.Pid(), 20, &code));
  EXPECT_EQ(code, 0);
}

// With windows a FIFO as the job file is refused at once: its box names
// it, and the program ends with an error once it is answered. A FIFO as the
// option file gets its box too, and the frame then shows with the defaults.
TEST(VaultdeskInputs, AFifoAsTheJobFileOrTheOptionFileIsRefusedAtOnce) {
  App app("fifo");
  const std::string fifo = app.Root() + "/waiting.bjf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = app.Start("job", {fifo});
  ASSERT_TRUE(WaitUntil([&] { return Contains(app.LogText("job"), fifo + " is a FIFO, not a job file"); }, 30))
      << app.LogText("job");
  ASSERT_FALSE(g_desktop->WaitForWindow("^Keepline 5$", 20).empty()) << "the box that names it";
  g_desktop->Screenshot("fifo-job-file");
  Xdo({"key", "Return"});
  int code = -1;
  ASSERT_TRUE(app.Finish(pid, 20, &code)) << app.LogText("job");
  EXPECT_NE(code, 0);

  fs::create_directories(fs::path(app.OptionFile()).parent_path());
  ASSERT_EQ(::mkfifo(app.OptionFile().c_str(), 0600), 0);
  app.Start("options");
  const std::string said = "message: The backup option file " + app.OptionFile() + " is a FIFO";
  ASSERT_TRUE(WaitUntil([&] { return Contains(app.LogText("options"), said); }, 30)) << app.LogText("options");
  // Its box answered, the frame comes up.
  ASSERT_FALSE(g_desktop->WaitForWindow("^Keepline 5$", 20).empty()) << "the box that names it";
  g_desktop->Screenshot("fifo-option-file");
  Xdo({"key", "Return"});
  EXPECT_FALSE(app.Window().empty()) << app.LogText("options");
  const std::string log = app.LogText("options");
  EXPECT_EQ(log.find(said), log.rfind(said)) << "one box at the start:\n" << log;
  EXPECT_EQ(fs::symlink_status(app.OptionFile()).type(), fs::file_type::fifo) << "left as it was";
}

}  // namespace
