// Vaultdesk's frame made larger on the shared test desktop: maximised by the
// window manager, every page's lists and trees are measured wider through
// the test hook than at the default 800 x 600; the pages at 800 x 600,
// maximised and at 120 dots per inch are left as screenshots in
// <build>/artefacts/vaultdesk-grows/; the options sheet opens centred on the
// frame, start after start; the options sheet, the migration's sheet and
// the two file tools' list dialogs grow through the window manager, their
// lists and fields with them, their buttons kept to the lower right, and
// never go below their layout's size.
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using keepline::testing::WaitUntil;

// Split panes sit a pixel or two past the page's edge, so that their own
// borders are not drawn beside the page's.
constexpr int kPaneOverhang = 2;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A hook line's rectangle ("rect=x,y,w,h").
Rect RectOf(const std::string& line) {
  Rect r;
  const size_t at = line.find(" rect=");
  if (at != std::string::npos) std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
  return r;
}

// A page of the walk: the toolbar command that shows it, the page type the
// frame then reports, and the control of that page to press after it (an
// image job, the reports step) when it is one the toolbar does not show.
struct PageStop {
  std::string name, command, type;
  std::vector<std::string> press;
};

class GrowingFrame : public keepline::testing::VaultdeskWindowTest {
 protected:
  GrowingFrame() : VaultdeskWindowTest("vaultdesk-grows") {}

  // The frame up and drawn; its window id.
  std::string Frame() {
    if (!WaitUntil([&] { return Line("frame ").find(" painted=") != std::string::npos; }, 30)) return {};
    const std::string id = Desktop().WaitForWindow("^Keepline 5$", 20);
    if (!id.empty() && !Desktop().WaitDrawn(id)) return {};
    return id;
  }
  // Every page the toolbar shows, then the image backup's source page and
  // the backup page's reports step.
  std::vector<PageStop> Pages() {
    std::vector<PageStop> pages;
    // The backup page from its first step each time (a walk leaves it on
    // its reports step).
    for (const auto& [command, type] : keepline::testing::ReadWindowsList(Hook("WINDOWS")).pages)
      pages.push_back({"page" + command, command, type, command == "32771" ? std::vector<std::string>{"step1", "5776"}
                                                                           : std::vector<std::string>{}});
    pages.push_back({"image-source", "32771", "1", {"step1", "5781"}});
    pages.push_back({"reports-step", "32771", "1", {"step5"}});
    return pages;
  }
  // The hook's lines of the shown windows.
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window ", 0) == 0 && line.find(" shown=1 ") != std::string::npos) out.push_back(line);
    return out;
  }
  // The lists and trees on show, by name.
  std::map<std::string, Rect> Lists() const {
    std::map<std::string, Rect> lists;
    for (const std::string& line : Shown()) {
      if (line.find(" class=wxDataView") == std::string::npos && line.find(" class=CDiskColumnWx") == std::string::npos)
        continue;
      const size_t end = line.find(" class=");
      lists[line.substr(7, end - 7)] = RectOf(line);
    }
    return lists;
  }
  bool Press(const std::string& name) {
    Rect r;
    if (!WaitUntil([&] {
          for (const std::string& line : Shown())
            if (line.rfind("window " + name + " ", 0) == 0) r = RectOf(line);
          return r.w > 0;
        }, 10))
      return false;
    return Desktop().Run({"xdotool", "mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2), "click",
                          "1"}).exitCode == 0;
  }
  // Shows `page`; true once it is on show with its lists settled.
  bool Show(const PageStop& page) {
    if (Hook("COMMAND " + page.command) != "OK") return false;
    if (!WaitUntil([&] { return Line("pagetype ") == page.type; }, 10)) return false;
    for (const std::string& control : page.press)
      if (!Press(control)) return false;
    if (page.name == "image-source")
      return WaitUntil([&] { return Lists().count("Removable Drives") == 1; }, 10);
    return true;
  }
  // The frame's size as the hook reports it.
  Rect FrameRect() const {
    Rect r;
    std::sscanf(Line("frame ").c_str(), "%d %d %d %d", &r.x, &r.y, &r.w, &r.h);
    return r;
  }
};

TEST_F(GrowingFrame, AMaximisedFramesListsAndTreesAreWiderOnEveryPage) {
  Start();
  const std::string id = Frame();
  ASSERT_FALSE(id.empty()) << Hook("TREE");
  ASSERT_EQ(FrameRect().w, 800) << Line("frame ");
  const std::vector<PageStop> pages = Pages();
  ASSERT_GE(pages.size(), 8u) << Hook("WINDOWS");
  std::map<std::string, std::map<std::string, Rect>> before;
  for (const PageStop& page : pages) {
    ASSERT_TRUE(Show(page)) << page.name << "\n" << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    Desktop().Screenshot(page.name + "-800x600");
    before[page.name] = Lists();
  }

  // Maximised by the window manager, as the caption button asks it.
  ASSERT_EQ(Hook("COMMAND 57683"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return FrameRect().w == 1024 && FrameRect().h == 768; }, 10)) << Line("frame ");
  const Rect container = RectOf(Line("window container "));
  int pagesWithLists = 0;
  for (const PageStop& page : pages) {
    ASSERT_TRUE(Show(page)) << page.name << "\n" << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    Desktop().Screenshot(page.name + "-maximised");
    const std::map<std::string, Rect> after = Lists();
    bool wider = false;
    for (const auto& [name, small] : before[page.name]) {
      const auto grown = after.find(name);
      ASSERT_NE(grown, after.end()) << page.name << ": " << name << " is gone";
      // Each takes room: a pane beside a splitter keeps the width a person
      // gave it and grows down.
      EXPECT_TRUE(grown->second.w > small.w || grown->second.h > small.h) << page.name << ": " << name << " takes no room";
      wider = wider || grown->second.w > small.w;
      EXPECT_LE(grown->second.x + grown->second.w, container.x + container.w + kPaneOverhang) << page.name << ": " << name;
    }
    if (before[page.name].empty()) continue;
    ++pagesWithLists;
    EXPECT_TRUE(wider) << page.name << ": no list or tree is wider";
  }
  EXPECT_GE(pagesWithLists, 6) << "too few pages with lists and trees were measured";
}

TEST_F(GrowingFrame, At120DotsPerInchThePagesAreDrawnInTheLargerLetters) {
  // The toolkit's fonts a quarter larger (96 x 1.25 dots per inch), and the
  // frame's unsaved placement at 120.
  Start({"GDK_DPI_SCALE=1.25", "VAULTDESK_DPI=120"});
  const std::string id = Frame();
  ASSERT_FALSE(id.empty()) << Hook("TREE");
  ASSERT_EQ(FrameRect().w, 1000) << Line("frame ");
  const Rect container = RectOf(Line("window container "));
  for (const PageStop& page : Pages()) {
    ASSERT_TRUE(Show(page)) << page.name << "\n" << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    Desktop().Screenshot(page.name + "-120dpi");
    for (const auto& [name, list] : Lists())
      EXPECT_LE(list.x + list.w, container.x + container.w + kPaneOverhang) << page.name << ": " << name << " past the page";
  }
}

TEST_F(GrowingFrame, TheOptionsSheetOpensCentredOnTheFrameStartAfterStart) {
  // The frame's place as the toolkit cached it was (0, 0) in about every
  // other start; three starts catch that nearly always.
  for (int run = 0; run < 3; ++run) {
    Start();
    const std::string frame = Frame();
    ASSERT_FALSE(frame.empty()) << Hook("TREE");
    ASSERT_EQ(Hook("DIALOG options 1"), "OK");
    const std::string sheet = Desktop().WaitForWindow("^Backup Options$", 10);
    ASSERT_FALSE(sheet.empty());
    ASSERT_TRUE(Desktop().WaitDrawn(sheet));
    int fx = 0, fy = 0, fw = 0, fh = 0, sx = 0, sy = 0, sw = 0, sh = 0;
    ASSERT_TRUE(keepline::testing::WindowGeometry(Desktop(), frame, &fx, &fy, &fw, &fh));
    ASSERT_TRUE(keepline::testing::WindowGeometry(Desktop(), sheet, &sx, &sy, &sw, &sh));
    EXPECT_NEAR(sx + sw / 2, fx + fw / 2, 2) << "start " << run << ": frame " << fx << "," << fy << " sheet " << sx << "," << sy;
    EXPECT_NEAR(sy + sh / 2, fy + fh / 2, 2) << "start " << run << ": frame " << fx << "," << fy << " sheet " << sx << "," << sy;
    if (run == 0) Desktop().Screenshot("options-sheet-centred");
    m_app.Stop();
  }
}

TEST_F(GrowingFrame, TheOptionsSheetAndTheListDialogsGrowWithTheirListsAndNotBelowTheirLayout) {
  Start();
  const std::string frame = Frame();
  ASSERT_FALSE(frame.empty()) << Hook("TREE");
  // `list`: the control measured, which grows in height too when `tall`;
  // `corner`: a button that keeps to the lower right.
  const struct {
    std::string request, title, top, list;
    bool tall;
    std::string corner;
  } dialogs[] = {
      {"options 1", "^Backup Options$", "backupoptions", "Profile items", true, "1"},
      {"fileversions", "^File Versions$", "fileversions", "1183", true, ""},
      {"filesearch", "^Find Files$", "filesearch", "1011", true, "2"},
      // The migration's sheet, on its media page: its fields widen.
      {"migrationoptions", "^Migration Options$", "migrationoptions", "5829", false, "1"},
  };
  const auto listRect = [&](const std::string& top, const std::string& list) {
    Rect r;
    std::sscanf(Line("controlrect " + top + " " + list + " ").c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
    return r;
  };
  const auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return Desktop().Run(args).exitCode == 0;
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.request);
    ASSERT_EQ(Hook("DIALOG " + d.request), "OK");
    const std::string id = Desktop().WaitForWindow(d.title, 10);
    ASSERT_FALSE(id.empty()) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    ASSERT_TRUE(xdo({"windowactivate", "--sync", id}));
    // A sheet's page that holds the control, by Right on its tabs.
    for (int page = 0; page < 12 && listRect(d.top, d.list).w == 0; ++page) {
      ASSERT_TRUE(xdo({"key", "Right"}));
      WaitUntil([&] { return listRect(d.top, d.list).w > 0; }, 2);
    }
    const Rect list = listRect(d.top, d.list);
    ASSERT_GT(list.w, 0) << Hook("TREE");
    if (d.top == "filesearch") {
      // Every column at least as wide as its header asks to show its title
      // whole ("Restore" was cut).
      const std::string line = Line("control filesearch " + d.list + " ");
      const auto numbers = [&](const std::string& key) {
        std::vector<int> out;
        const size_t at = line.find(" " + key + "=");
        std::istringstream in(at == std::string::npos ? "" : line.substr(at + key.size() + 2, line.find(' ', at + 1) - at - key.size() - 2));
        for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
        return out;
      };
      const std::vector<int> widths = numbers("widths"), headers = numbers("headers");
      ASSERT_EQ(widths.size(), 7u) << line;
      ASSERT_EQ(headers.size(), widths.size()) << line;
      for (size_t i = 0; i < widths.size(); ++i) {
        EXPECT_GT(headers[i], 0) << line;
        EXPECT_GE(widths[i], headers[i]) << "column " << i << " shows its title cut: " << line;
      }
    }
    // To the screen's corner, so that the larger dialog is on the screen whole.
    ASSERT_TRUE(xdo({"windowmove", "--sync", id, "8", "8"}));
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(WaitUntil([&] {
      return keepline::testing::WindowGeometry(Desktop(), id, &x, &y, &w, &h) && x < 40 && y < 40;
    }, 10)) << x << "," << y;
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    Desktop().Screenshot(d.top + "-layout");
    // At its layout's size the control is inside the window whole (the
    // migration sheet's media page ran past its bottom).
    const Rect laid = listRect(d.top, d.list);
    EXPECT_LE(laid.x + laid.w, x + w) << "past the layout's right: " << laid.x << "+" << laid.w;
    EXPECT_LE(laid.y + laid.h, y + h) << "past the layout's bottom: " << laid.y << "+" << laid.h;

    const Rect corner = listRect(d.top, d.corner);
    // Larger: the list takes the room, the dialog is drawn whole.
    ASSERT_TRUE(xdo({"windowsize", id, std::to_string(w + 150), std::to_string(h + 100)}));
    EXPECT_TRUE(WaitUntil([&] { return listRect(d.top, d.list).w >= list.w + 140; }, 10))
        << listRect(d.top, d.list).w << " from " << list.w << "\n" << Hook("TREE");
    if (d.tall) {
      EXPECT_TRUE(WaitUntil([&] { return listRect(d.top, d.list).h >= list.h + 90; }, 10))
          << listRect(d.top, d.list).h << " from " << list.h;
    } else {
      EXPECT_EQ(listRect(d.top, d.list).h, list.h);
    }
    if (!d.corner.empty()) {
      // The button keeps its place from the lower right corner.
      EXPECT_TRUE(WaitUntil([&] {
        const Rect moved = listRect(d.top, d.corner);
        return moved.x - corner.x == 150 && moved.y - corner.y == 100;
      }, 10)) << d.corner << " at " << listRect(d.top, d.corner).x << "," << listRect(d.top, d.corner).y << " from "
              << corner.x << "," << corner.y;
    }
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(keepline::testing::WindowGeometry(Desktop(), id, &gx, &gy, &gw, &gh));
    EXPECT_EQ(gw, w + 150);
    EXPECT_EQ(gh, h + 100);
    // The list stays inside the dialog.
    const Rect grown = listRect(d.top, d.list);
    EXPECT_LE(grown.x + grown.w, gx + gw) << "the list runs out of the dialog";
    EXPECT_LE(grown.y + grown.h, gy + gh) << "the list runs out of the dialog";
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    Desktop().Screenshot(d.top + "-larger");

    // Smaller than the layout: the window manager keeps it at its layout's
    // size, the list at its own.
    ASSERT_TRUE(xdo({"windowsize", id, std::to_string(w - 120), std::to_string(h - 100)}));
    EXPECT_TRUE(WaitUntil([&] {
      return keepline::testing::WindowGeometry(Desktop(), id, &gx, &gy, &gw, &gh) && gw <= w && gh <= h;
    }, 10)) << gw << " x " << gh;
    EXPECT_EQ(gw, w);
    EXPECT_EQ(gh, h);
    EXPECT_TRUE(WaitUntil([&] { return listRect(d.top, d.list).w == list.w; }, 10)) << listRect(d.top, d.list).w;
    EXPECT_EQ(listRect(d.top, d.list).h, list.h);
    ASSERT_TRUE(Desktop().WaitDrawn(id));
    Desktop().Screenshot(d.top + "-smallest");

    ASSERT_TRUE(xdo({"windowactivate", "--sync", id}));
    ASSERT_TRUE(xdo({"key", "Escape"}));
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog " + d.top + " ").empty(); }, 10)) << Hook("TREE");
  }
}

}  // namespace
