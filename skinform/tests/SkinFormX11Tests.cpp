// Real skinned windows on the shared test desktop: SkinFormDemo shows a
// dialog, a three-page sheet and the controls; xdotool drives the mouse and
// keyboard, the demo's test hook and AT-SPI tell what happened, and the
// screenshots are kept in <build>/artefacts/skinform/. One desktop for the
// whole program.
#include "skinform/core/SkinFiles.h"
#include "testing/X11Session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::testing::X11Session;

X11Session* g_desktop = nullptr;

class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    g_desktop = new X11Session((fs::temp_directory_path() / ("skinform-x11-" + std::to_string(getpid()))).string(),
                               "skinform");
    ASSERT_TRUE(g_desktop->Start()) << g_desktop->Failure();
  }
  void TearDown() override {
    delete g_desktop;
    g_desktop = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Desktop);

const std::string kDemo = KEEPLINE_BIN_DIR "/SkinFormDemo";
const std::string kSkin = KEEPLINE_BIN_DIR "/../share/keepline/skin";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

// One run of the demo with its hook file (`program` another copy of it,
// `desktop` another desktop).
class Demo {
 public:
  explicit Demo(const std::string& mode, const std::string& program = kDemo, const X11Session* desktop = nullptr) {
    if (!desktop) desktop = g_desktop;
    m_hook = (fs::temp_directory_path() / ("skinform-hook-" + std::to_string(getpid()) + "-" + mode)).string();
    fs::remove(m_hook);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& entry : desktop->Environment()) env.push_back(entry);
    env.push_back("SKINFORM_TEST_HOOK=" + m_hook);
    std::vector<std::string> argv = {program, mode};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = g_desktop->ArtefactFolder() + "/demo-" + mode + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    m_log = log;
    EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Demo() {
    if (m_pid > 0 && !Ended(0)) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    fs::remove(m_hook);
  }
  std::string Text() const { return fs::exists(m_hook) ? keepline::testing::ReadWholeFile(m_hook) : std::string(); }
  // Waits for a hook line that starts with `prefix`; its rest.
  std::optional<std::string> WaitLine(const std::string& prefix, int seconds = 20) const {
    std::optional<std::string> found;
    keepline::testing::WaitUntil(
        [&] {
          std::istringstream in(Text());
          for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
          return found.has_value();
        },
        seconds);
    return found;
  }
  Box Rect(const std::string& prefix) const {
    Box b;
    if (auto rest = WaitLine(prefix, 5)) std::istringstream(*rest) >> b.x >> b.y >> b.w >> b.h;
    return b;
  }
  // True once the demo ended within `seconds`; its exit code in Code().
  bool Ended(int seconds) {
    if (m_code >= 0) return true;
    return keepline::testing::WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
          m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        seconds);
  }
  int Code() const { return m_code; }
  std::string Log() const { return keepline::testing::ReadWholeFile(m_log); }

 private:
  std::string m_hook, m_log;
  pid_t m_pid = -1;
  int m_code = -1;
};

struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

Window Shown(Demo& demo, const std::string& title) {
  Window window;
  EXPECT_TRUE(demo.WaitLine("drawn")) << demo.Text();
  window.id = g_desktop->WaitForWindow("^" + title + "$", 20);
  EXPECT_FALSE(window.id.empty()) << title;
  if (window.id.empty()) return window;
  EXPECT_TRUE(g_desktop->WaitDrawn(window.id));
  EXPECT_TRUE(keepline::testing::WindowGeometry(*g_desktop, window.id, &window.x, &window.y, &window.w, &window.h));
  return window;
}

void Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  const auto r = g_desktop->Run(args);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// Not --sync: that waits for a motion, and none comes when the pointer
// is already there.
void Click(const Window& w, int x, int y) {
  Xdo({"mousemove", std::to_string(w.x + x), std::to_string(w.y + y)});
  Xdo({"click", "1"});
}

// The screenshot's pixels of a rectangle as a PNG of its own.
std::string Crop(const std::string& shot, int x, int y, int w, int h, const std::string& name) {
  const std::string out = g_desktop->ArtefactFolder() + "/" + name + ".png";
  const auto r = keepline::testing::RunProgram({"convert", shot, "-crop",
                                                std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) +
                                                    "+" + std::to_string(y),
                                                "+repage", out});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return out;
}

int Difference(const std::string& a, const std::string& b) {
  const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", a, b, "null:"});
  return r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
}

std::string PixelAt(const std::string& shot, int x, int y) {
  return keepline::testing::RunProgram(
             {"convert", shot, "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"})
      .output;
}

// The demo's accessible objects, role and name a line, through AT-SPI.
std::string AccessibleTree() {
  const std::string script =
      "import pyatspi\n"
      "d = pyatspi.Registry.getDesktop(0)\n"
      "def walk(n, depth):\n"
      "    if n is None or depth > 12: return\n"
      "    print(n.getRoleName() + '|' + n.name)\n"
      "    for i in range(n.childCount): walk(n.getChildAtIndex(i), depth + 1)\n"
      "for i in range(d.childCount):\n"
      "    a = d.getChildAtIndex(i)\n"
      "    if a is not None and a.name == 'SkinFormDemo': walk(a, 0)\n";
  return g_desktop->Run({"/usr/bin/python3", "-c", script}, 30).output;
}

TEST(SkinFormWindows, TheDialogIsSkinnedSizedShapedDraggedAndClosedByItsExitButton) {
  Demo demo("dialog");
  Window w = Shown(demo, "Skinned dialog");
  ASSERT_FALSE(w.id.empty());
  // The drawn waits of every window test read a window's pixels over the
  // protocol: they must be the very bytes `import` gives.
  const auto imported = g_desktop->Run({"import", "-window", w.id, "-depth", "8", "rgb:-"}, 10);
  const std::string read = g_desktop->ServerPixels(w.id);
  EXPECT_EQ(read.size(), static_cast<size_t>(w.w) * w.h * 3);
  EXPECT_TRUE(read == imported.output) << read.size() << " bytes read, " << imported.output.size() << " imported";
  const Box content = demo.Rect("content ");
  EXPECT_EQ(w.w, content.x + 11) << "the template and the frame's 5 + 6";
  EXPECT_EQ(w.h, content.y + 40) << "the template and the frame's 33 + 7";
  const std::string shot = g_desktop->Screenshot("dialog");

  // The frame's bitmap parts, where nothing is drawn over them: the top
  // head below the title and the bottom head, as in the skin image.
  const std::string frame = kSkin + "/DLG_BASEFRAME.bmp";
  struct Part {
    const char* name;
    int x, y, w, h;  // in the window
    int sx, sy;      // in the image
  };
  const Part parts[] = {{"top-head", 9, 22, 121, 11, 9, 22}, {"bottom-head", 6, w.h - 51, 124, 45, 6, 178},
                        {"left-head", 0, 10, 5, 60, 0, 10}};
  for (const auto& p : parts) {
    const std::string mine = Crop(shot, w.x + p.x, w.y + p.y, p.w, p.h, std::string("dialog-") + p.name);
    const std::string theirs = Crop(frame, p.sx, p.sy, p.w, p.h, std::string("skin-") + p.name);
    EXPECT_EQ(Difference(mine, theirs), 0) << p.name;
  }
  // The cut corners show the desktop behind (black), the frame's own
  // corner pixel is not black.
  EXPECT_EQ(demo.WaitLine("shaped "), "1");
  EXPECT_EQ(PixelAt(shot, w.x, w.y), "srgb(0,0,0)");
  EXPECT_EQ(PixelAt(shot, w.x + w.w - 1, w.y + w.h - 1), "srgb(0,0,0)");
  EXPECT_NE(PixelAt(frame, 0, 0), "srgb(0,0,0)");
  EXPECT_NE(PixelAt(shot, w.x + w.w / 2, w.y + 1), "srgb(0,0,0)");

  // The caption band drags the window, with no help from the window manager.
  Xdo({"mousemove", "--sync", std::to_string(w.x + 60), std::to_string(w.y + 16)});
  Xdo({"mousedown", "1"});
  for (int step = 1; step <= 5; ++step)
    Xdo({"mousemove", "--sync", std::to_string(w.x + 60 + step * 20), std::to_string(w.y + 16 + step * 10)});
  Xdo({"mouseup", "1"});
  int x = 0, y = 0, width = 0, height = 0;
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] {
        return keepline::testing::WindowGeometry(*g_desktop, w.id, &x, &y, &width, &height) && x == w.x + 100 &&
               y == w.y + 50;
      },
      5))
      << x << "," << y << " from " << w.x << "," << w.y;
  w.x = x;
  w.y = y;
  g_desktop->Screenshot("dialog-dragged");

  // Pressing the exit button and releasing elsewhere leaves it open; a
  // click on it gives Cancel (2).
  std::istringstream exitLine(*demo.WaitLine("button exit "));
  int state = 0;
  Box exitBox;
  exitLine >> state >> exitBox.x >> exitBox.y >> exitBox.w >> exitBox.h;
  EXPECT_EQ(state, 0);
  Xdo({"mousemove", "--sync", std::to_string(w.x + exitBox.cx()), std::to_string(w.y + exitBox.cy())});
  Xdo({"mousedown", "1"});
  Xdo({"mousemove", "--sync", std::to_string(w.x + exitBox.cx() - 60), std::to_string(w.y + 60)});
  Xdo({"mouseup", "1"});
  EXPECT_FALSE(demo.Ended(1));
  Click(w, exitBox.cx(), exitBox.cy());
  ASSERT_TRUE(demo.Ended(10));
  EXPECT_EQ(demo.Code(), 2);
  EXPECT_EQ(demo.WaitLine("result "), "2");
}

// A dialog with the minimize box shows the skin's minimise button, and a
// click on it minimises the window (the window manager unmaps it).
TEST(SkinFormWindows, TheMinimizeBoxMinimises) {
  Demo demo("minimizable");
  Window w = Shown(demo, "Minimizable dialog");
  ASSERT_FALSE(w.id.empty());
  std::istringstream line(*demo.WaitLine("button minimize "));
  int state = 0;
  Box box;
  line >> state >> box.x >> box.y >> box.w >> box.h;
  EXPECT_EQ(state, 0) << "shown";
  EXPECT_EQ(demo.WaitLine("button help "), "4 323 5 19 19") << "never shown";
  g_desktop->Screenshot("minimizable");
  Click(w, box.cx(), box.cy());
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return g_desktop->Run({"xwininfo", "-id", w.id}).output.find("IsUnMapped") != std::string::npos; }, 5));
  EXPECT_FALSE(demo.Ended(0)) << "minimised, not closed";
}

TEST(SkinFormWindows, TheSheetsTabsSwitchItsPages) {
  Demo demo("sheet");
  Window w = Shown(demo, "Skinned sheet");
  ASSERT_FALSE(w.id.empty());
  g_desktop->Screenshot("sheet-page-1");
  const Box tab1 = demo.Rect("tab 1 "), tab2 = demo.Rect("tab 2 ");
  EXPECT_EQ(demo.WaitLine("caption "), std::to_string(792)) << "the sheet's buttons lie outside: the band drags";
  Click(w, tab1.cx(), tab1.cy());
  EXPECT_EQ(demo.WaitLine("page "), "1");
  EXPECT_TRUE(g_desktop->WaitDrawn(w.id));
  g_desktop->Screenshot("sheet-page-2");
  Click(w, tab2.cx(), tab2.cy());
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return demo.WaitLine("page ", 0) == "2"; }, 5)) << demo.Text();
  EXPECT_TRUE(g_desktop->WaitDrawn(w.id));
  g_desktop->Screenshot("sheet-page-3");
  // Screen readers see the strip as page tabs named after the page.
  const std::string tree = AccessibleTree();
  EXPECT_NE(tree.find("page tab list|Advanced"), std::string::npos) << tree;
  // The keyboard: Left on the focused strip goes back a page.
  Xdo({"key", "Left"});
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return demo.WaitLine("page ", 0) == "1"; }, 5)) << demo.Text();
  Xdo({"key", "Escape"});
  ASSERT_TRUE(demo.Ended(10));
  EXPECT_EQ(demo.Code(), 2);
}

TEST(SkinFormWindows, TheControlsTakeFocusKeysAndHover) {
  Demo demo("controls");
  Window w = Shown(demo, "Skinned controls");
  ASSERT_FALSE(w.id.empty());
  g_desktop->Screenshot("controls");
  EXPECT_TRUE(demo.WaitLine("focus 3")) << "Apply has the focus first";

  // Hovering a skinned button changes its face (the inner border).
  const Box apply = demo.Rect("control 3 ");
  const std::string before = Crop(g_desktop->Screenshot("controls-before-hover"), w.x + apply.x, w.y + apply.y,
                                  apply.w, apply.h, "apply-before-hover");
  Xdo({"mousemove", "--sync", std::to_string(w.x + apply.cx()), std::to_string(w.y + apply.cy())});
  std::string after;
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] {
        after = Crop(g_desktop->Screenshot("controls-hover"), w.x + apply.x, w.y + apply.y, apply.w, apply.h,
                     "apply-hover");
        return Difference(before, after) > 0;
      },
      5));
  Xdo({"mousemove", "--sync", std::to_string(w.x + 5), std::to_string(w.y + w.h - 3)});

  // Tab reaches every control that takes focus.
  std::map<std::string, bool> seen;
  for (const char* name : {"3", "bitmap", "link", "1", "2"}) seen[name] = false;
  for (int press = 0; press < 8; ++press) {
    const size_t lines = demo.Text().size();
    Xdo({"key", "Tab"});
    keepline::testing::WaitUntil([&] { return demo.Text().size() > lines; }, 3);
    if (auto focus = demo.WaitLine("focus ", 0)) seen[*focus] = true;
  }
  for (const auto& [name, reached] : seen) EXPECT_TRUE(reached) << name << "\n" << demo.Text();

  // Space presses the focused button: Tab round to Apply, then Space.
  for (int press = 0; press < 8 && demo.WaitLine("focus ", 0) != "3"; ++press) {
    const size_t lines = demo.Text().size();
    Xdo({"key", "Tab"});
    keepline::testing::WaitUntil([&] { return demo.Text().size() > lines; }, 3);
  }
  Xdo({"key", "space"});
  EXPECT_TRUE(demo.WaitLine("pressed 3", 5)) << demo.Text();

  const std::string tree = AccessibleTree();
  for (const char* name : {"push button|Apply", "push button|OK", "push button|Cancel", "push button|Open the help pages",
                           "progress bar|25%"})
    EXPECT_NE(tree.find(name), std::string::npos) << name << "\n" << tree;

  // Enter on OK ends the dialog with 1.
  for (int press = 0; press < 8 && demo.WaitLine("focus ", 0) != "1"; ++press) {
    const size_t lines = demo.Text().size();
    Xdo({"key", "Tab"});
    keepline::testing::WaitUntil([&] { return demo.Text().size() > lines; }, 3);
  }
  Xdo({"key", "Return"});
  ASSERT_TRUE(demo.Ended(10));
  EXPECT_EQ(demo.Code(), 1);
}

// A launcher beside a copy of the demo that runs it in a mount namespace of
// its own, in which each folder the copy searches for its skin and finds
// (an installed package's, under the install prefix) is an empty one: the
// world without a skin, whatever this machine has installed.
std::string WithoutSkinLauncher(const std::string& bin) {
  std::string hide;
  for (const auto& folder : skinform::SkinFolders(bin + "/SkinFormDemo", KEEPLINE_INSTALL_PREFIX)) {
    EXPECT_EQ(folder.find('\''), std::string::npos) << folder;
    hide += "[ ! -d '" + folder + "' ] || mount -t tmpfs -o ro,mode=0555 skinform-no-skin '" + folder + "'\n";
  }
  const std::string launcher = bin + "/without-skin";
  std::ofstream(launcher) << "#!/bin/sh\n"
                             "set -e\n"
                             "if [ \"$1\" != --hidden ]; then\n"
                             "  exec unshare --mount"
                          << (geteuid() == 0 ? "" : " --map-root-user")
                          << " /bin/sh \"$0\" --hidden \"$@\"\n"
                             "fi\n"
                             "shift\n"
                          << hide << "exec \"$(dirname \"$0\")/SkinFormDemo\" \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  return launcher;
}

// A copy of the program with no skin beside it nor under the install
// prefix: each image is reported once through the message box and the
// log, and the dialog still comes up, drawing nothing from them.
TEST(SkinFormWindows, MissingSkinImagesAreReportedAndTheDialogStillWorks) {
  const std::string bin = (fs::temp_directory_path() / ("skinform-noskin-" + std::to_string(getpid())) / "bin").string();
  fs::create_directories(bin);
  fs::copy_file(kDemo, bin + "/SkinFormDemo", fs::copy_options::overwrite_existing);
  Demo demo("dialog", WithoutSkinLauncher(bin));
  for (int box = 0; box < 6; ++box) {
    const std::string message = g_desktop->WaitForWindow("^Error$", 20, [&] { return demo.Ended(0); });
    ASSERT_FALSE(message.empty()) << "message " << box << "\n" << demo.Log();
    EXPECT_TRUE(g_desktop->WaitDrawn(message));
    if (box == 0) g_desktop->Screenshot("missing-skin-message");
    g_desktop->Run({"xdotool", "windowfocus", "--sync", message, "key", "Return"});
    EXPECT_TRUE(keepline::testing::WaitUntil([&] { return g_desktop->Run({"xdotool", "search", "--onlyvisible",
                                                                              "--name", "^Error$"}).output.find(message) ==
                                                              std::string::npos; },
                                             10));
  }
  Window w = Shown(demo, "Skinned dialog");
  ASSERT_FALSE(w.id.empty());
  g_desktop->Screenshot("missing-skin-dialog");
  const std::string log = demo.Log();
  for (const char* image : {"DLG_BASEFRAME", "DLG_BUTTON", "DLEFTTOP", "DRIGHTBOTTOM"})
    EXPECT_NE(log.find(std::string("skin image ") + image + " not found"), std::string::npos) << image << "\n" << log;
  Click(w, w.w / 2, w.h / 2);
  g_desktop->Run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(demo.Ended(10));
  EXPECT_EQ(demo.Code(), 2);
  fs::remove_all(fs::path(bin).parent_path());
}

// With no window manager at all the caption band still moves the window:
// the drag is the window's own.
TEST(SkinFormWindows, TheCaptionDragNeedsNoWindowManager) {
  X11Session bare((fs::temp_directory_path() / ("skinform-nowm-" + std::to_string(getpid()))).string(), "skinform");
  X11Session::Options options;
  options.windowManager = false;
  options.accessibility = false;
  ASSERT_TRUE(bare.Start(options)) << bare.Failure();
  Demo demo("dialog", kDemo, &bare);
  EXPECT_TRUE(demo.WaitLine("drawn")) << demo.Log();
  const std::string id = bare.WaitForWindow("^Skinned dialog$", 20);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(bare.WaitDrawn(id));
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(keepline::testing::WindowGeometry(bare, id, &x, &y, &width, &height));
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(bare.Run(args).exitCode, 0);
  };
  xdo({"mousemove", "--sync", std::to_string(x + 60), std::to_string(y + 16)});
  xdo({"mousedown", "1"});
  for (int step = 1; step <= 4; ++step)
    xdo({"mousemove", "--sync", std::to_string(x + 60 - step * 10), std::to_string(y + 16 + step * 20)});
  xdo({"mouseup", "1"});
  int nx = 0, ny = 0;
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return keepline::testing::WindowGeometry(bare, id, &nx, &ny, &width, &height) && nx == x - 40 && ny == y + 80; },
      5))
      << nx << "," << ny << " from " << x << "," << y;
  bare.Screenshot("no-window-manager-dragged");
}

}  // namespace
