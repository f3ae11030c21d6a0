// The common controls in real windows on the shared test desktop: the
// gallery's first frame against a reference picture, a splitter bar
// dragged (and stopped at its neighbour's minimum), a rest over a button
// that shows the tip and a key that hides it, a checked list's box
// clicked, the title widened and the chart moved, read through the test
// hook; accessible names through AT-SPI. Screenshots and the first-frame
// figure in <build>/artefacts/gui-controls/.
#include "testing/AppWindows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::X11Session;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class Gallery {
 public:
  explicit Gallery(X11Session& desktop) : m_app("controls-gallery", desktop) {}
  void Start() {
    ASSERT_TRUE(m_app.Launch(KEEPLINE_BIN_DIR "/ControlsGallery", {"VAULTDESK_TEST_HOOK=1"}, "gallery.log"));
  }
  std::string Ask(const std::string& request) const {
    return keepline::testing::AskHook((m_app.Runtime() / "keepline/ControlsGallery.hook").string(), request, 5000);
  }
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> lines;
    std::istringstream in(Ask("STATE"));
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
    }
    return lines;
  }
  std::string Line(const std::string& name) const { return State()[name]; }
  Box Place(const std::string& name) const {
    Box b;
    std::istringstream(Line(name)) >> b.x >> b.y >> b.w >> b.h;
    return b;
  }
  std::vector<int> Numbers(const std::string& name) const {
    std::vector<int> out;
    std::istringstream in(Line(name));
    for (int v; in >> v;) out.push_back(v);
    return out;
  }

 private:
  keepline::testing::PrivateApp m_app;
};

class GalleryWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    m_desktop = std::make_unique<X11Session>(
        (fs::temp_directory_path() / ("gui-controls-x11-" + std::to_string(getpid()))).string(), "gui-controls");
    ASSERT_TRUE(m_desktop->Start()) << m_desktop->Failure();
  }
  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto r = m_desktop->Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  void MoveTo(int x, int y) { Xdo({"mousemove", std::to_string(x), std::to_string(y)}); }
  std::unique_ptr<X11Session> m_desktop;
};

std::string PixelAt(const std::string& shot, int x, int y) {
  const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return keepline::testing::RunProgram({"convert", shot, "-format",
                                        "%[fx:int(255*" + p + ".r+0.5)],%[fx:int(255*" + p + ".g+0.5)],%[fx:int(255*" +
                                            p + ".b+0.5)]",
                                        "info:"})
      .output;
}

int Sum(const std::vector<int>& v) {
  int s = 0;
  for (int x : v) s += x;
  return s;
}

TEST_F(GalleryWindows, FirstFrameDragTipAndCheckedList) {
  // Nothing under the pointer is hovered in the first frame.
  MoveTo(1020, 760);
  Gallery gallery(*m_desktop);
  const auto started = std::chrono::steady_clock::now();
  gallery.Start();
  const std::string window = m_desktop->WaitForWindow("^ControlsGallery$", 20);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(m_desktop->WaitDrawn(window));
  const double firstFrameMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::ofstream(m_desktop->ArtefactFolder() + "/first-frame.txt") << "first frame " << firstFrameMs << " ms\n";
  std::printf("gallery first frame: %.0f ms\n", firstFrameMs);
  ASSERT_TRUE(WaitUntil([&] { return !gallery.Line("splitter").empty(); }, 10)) << gallery.Ask("STATE");

  // The first frame against the reference (fonts and theme of this
  // desktop; a little antialiasing may differ).
  const std::string shot = m_desktop->ArtefactFolder() + "/gallery-first.png";
  ASSERT_TRUE(m_desktop->SaveWindow(window, shot));
  const auto compared = keepline::testing::RunProgram(
      {"compare", "-metric", "AE", "-fuzz", "8%", GALLERY_REFERENCE, shot, m_desktop->ArtefactFolder() + "/gallery-diff.png"});
  ASSERT_NE(compared.exitCode, 2) << compared.output;
  EXPECT_LT(std::atoi(compared.output.c_str()), 3000) << "pixels differing from the reference; see gallery-diff.png";

  // The banner's magenta lets the page through; the title line fades
  // from blue to almost white.
  const std::string screen = m_desktop->Screenshot("banner-and-title");
  const Box banner = gallery.Place("banner");
  EXPECT_EQ(PixelAt(screen, banner.x + 130, banner.y + 18), "251,251,251") << "the notch";
  EXPECT_EQ(PixelAt(screen, banner.x + 1, banner.y + 1), "251,251,251") << "a corner";
  EXPECT_NE(PixelAt(screen, banner.x + 60, banner.y + 18), "251,251,251");
  const Box line = gallery.Place("titleline");
  EXPECT_EQ(line.h, 3);
  EXPECT_EQ(PixelAt(screen, line.x, line.y + 1), "86,153,229");
  EXPECT_EQ(PixelAt(screen, line.x + line.w - 1, line.y + 1), "233,240,250");

  // The shown states: the list from (Documents, Music, Documents,
  // Pictures) with Pictures checked, equal shares, the chart at 40.
  auto state = gallery.State();
  EXPECT_EQ(state["shares"], "10923 10923 10922");
  EXPECT_EQ(state["item"], "2 Pictures checked selected");
  EXPECT_EQ(state.count("box3"), 0u);
  EXPECT_EQ(state["chart"], "40 9");

  // Drag bar 1 sixty pixels right: the first pane grows, the second
  // shrinks, the third keeps its size.
  const std::vector<int> before = gallery.Numbers("panes");
  const Box bar = gallery.Place("bar1");
  MoveTo(bar.cx(), bar.cy());
  Xdo({"mousedown", "1"});
  ASSERT_TRUE(WaitUntil([&] { return gallery.Numbers("drag").at(0) == 1; }, 5)) << gallery.Ask("STATE");
  const int pressedAt = gallery.Numbers("drag").at(1);
  MoveTo(bar.cx() + 30, bar.cy());
  MoveTo(bar.cx() + 60, bar.cy());
  ASSERT_TRUE(WaitUntil([&] { return gallery.Numbers("drag").at(1) == pressedAt + 60; }, 5)) << gallery.Ask("STATE");
  m_desktop->Screenshot("drag-bar");
  Xdo({"mouseup", "1"});
  ASSERT_TRUE(WaitUntil([&] { return gallery.Numbers("drag").at(0) == 0; }, 5));
  const std::vector<int> after = gallery.Numbers("panes");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0] + 60);
  EXPECT_EQ(after[1], before[1] - 60);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(Sum(gallery.Numbers("shares")), 32768);

  // Rest over the button: the tip shows below right of the pointer, with
  // the text; a key hides it.
  const Box target = gallery.Place("tiptarget");
  MoveTo(target.cx(), target.cy());
  MoveTo(target.cx() + 1, target.cy() + 1);
  ASSERT_TRUE(WaitUntil([&] { return gallery.Line("tip").rfind("shown", 0) == 0; }, 5)) << gallery.Ask("STATE");
  EXPECT_EQ(gallery.Line("tip"), "shown The share of the medium in use");
  const Box tip = gallery.Place("tiprect");
  EXPECT_EQ(tip.x, target.cx() + 1 - 4 + 15 - 6);
  EXPECT_EQ(tip.y, target.cy() + 1 - 2 + 20 - 1);
  m_desktop->Screenshot("tip-shown");
  // A click goes on to the button under the tip's pointer and hides it.
  Xdo({"click", "1"});
  EXPECT_TRUE(WaitUntil([&] { return gallery.Line("chart") == "65 9"; }, 5)) << gallery.Ask("STATE");
  EXPECT_EQ(gallery.Line("tip").rfind("hidden", 0), 0u);
  // A rest again, then any key hides it.
  MoveTo(target.cx() + 3, target.cy() + 1);
  ASSERT_TRUE(WaitUntil([&] { return gallery.Line("tip").rfind("shown", 0) == 0; }, 5)) << gallery.Ask("STATE");
  Xdo({"key", "a"});
  EXPECT_TRUE(WaitUntil([&] { return gallery.Line("tip").rfind("hidden", 0) == 0; }, 5)) << gallery.Ask("STATE");

  // Past the neighbour: it stops at the middle pane's minimum, 40.
  const Box bar2 = gallery.Place("bar1");
  MoveTo(bar2.cx(), bar2.cy());
  Xdo({"mousedown", "1"});
  ASSERT_TRUE(WaitUntil([&] { return gallery.Numbers("drag").at(0) == 1; }, 5));
  MoveTo(bar2.cx() + 400, bar2.cy());
  const int limit = gallery.Place("bar2").x - gallery.Place("splitter").x - 40;
  ASSERT_TRUE(WaitUntil([&] { return gallery.Numbers("drag").at(1) == limit; }, 5)) << gallery.Ask("STATE");
  Xdo({"mouseup", "1"});
  ASSERT_TRUE(WaitUntil([&] { return gallery.Numbers("drag").at(0) == 0; }, 5));
  EXPECT_EQ(gallery.Numbers("panes").at(1), 40);
  EXPECT_EQ(Sum(gallery.Numbers("shares")), 32768);

  // Click Music's box: checked, and the only selected entry.
  const Box box = gallery.Place("box1");
  MoveTo(box.cx(), box.cy());
  Xdo({"click", "1"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::istringstream in(gallery.Ask("STATE"));
        std::string items;
        for (std::string line; std::getline(in, line);)
          if (line.rfind("item ", 0) == 0) items += line + ";";
        return items == "item 0 Documents unchecked -;item 1 Music checked selected;item 2 Pictures checked -;";
      },
      5))
      << gallery.Ask("STATE");

  // A longer title widens the control; the chart follows its position.
  EXPECT_EQ(gallery.Ask("TITLE A title rather longer than the control it sits in"), "OK");
  EXPECT_TRUE(WaitUntil([&] { return gallery.Numbers("title").at(0) > 200; }, 5)) << gallery.Ask("STATE");
  EXPECT_EQ(gallery.Ask("CHART 100"), "OK");
  EXPECT_TRUE(WaitUntil([&] { return gallery.Line("chart") == "100 7"; }, 5));
  EXPECT_EQ(gallery.Ask("CHART 101"), "OK");
  EXPECT_TRUE(WaitUntil([&] { return gallery.Line("chart") == "-1 0"; }, 5));
  m_desktop->Screenshot("after");

  // Every control a person reaches has a name for screen readers.
  const auto r = m_desktop->Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "ControlsGallery"}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The tip's text reaches screen readers as its button's description.
  static const char* const kDescription = R"(
import pyatspi
def find(node, depth=0):
    if node is None or depth > 30:
        return None
    if node.getRoleName() == "push button" and node.name == "Capacity":
        return node
    for i in range(node.childCount):
        found = find(node.getChildAtIndex(i), depth + 1)
        if found:
            return found
desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.name == "ControlsGallery":
        button = find(app)
        print(button.description if button else "no button")
)";
  const auto described = m_desktop->Run({"/usr/bin/python3", "-c", kDescription}, 60);
  EXPECT_EQ(described.output, "The share of the medium in use\n");
}

}  // namespace
