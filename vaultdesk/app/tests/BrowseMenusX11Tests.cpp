// The context menus of the backup page's browse panes in the real
// Vaultdesk on the shared test desktop: the file list of the file source
// page (check, uncheck, refresh) and the My Profile tree and list (check,
// uncheck, refresh, up, back, forward), each opened by a right click, the
// Menu key and Shift+F10, its items chosen from the keyboard. The marks,
// the rows and the menu on show are read through the test hook; a file
// made or removed on disk after a folder was shown shows after Refresh,
// and the View menu's Refresh builds the page on show anew (a disk image
// made after the image source page was shown appears as its disk). A
// file list column dragged by its header's edge keeps its width.
// Drive C: is the test's own folder, which holds the home folder too.
// Screenshots in <build>/artefacts/browse-menus/.
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// One row of a list or tree as the hook describes it.
struct RowLine {
  int depth = 0;  // 0 for a top row
  Box rect;       // of its first column
  std::string box;    // 0 unchecked, 1 checked, 2 partly
  std::string cells;  // every column's text, joined by "|"
};

class BrowseMenusTest : public keepline::testing::VaultdeskWindowTest {
 protected:
  BrowseMenusTest() : VaultdeskWindowTest("browse-menus") {
    fs::create_directories(Root() / "machine/etc/keepline");
    keepline::testing::WriteWholeFile((Root() / "machine/etc/keepline/platform.ini").string(),
                                      keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + Root().string() + "\n"));
  }
  void TearDown() override {
    m_app.Stop();
    // No toolkit warning, critical or wx assertion on Vaultdesk's standard
    // error.
    if (!m_app.LogPath().empty()) {
      EXPECT_EQ(keepline::testing::ToolkitComplaints(keepline::testing::ReadWholeFile(m_app.LogPath()), false), "");
    }
    VaultdeskWindowTest::TearDown();
  }

  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    const auto r = Desktop().Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  void Key(const std::string& key) { Xdo({"key", key}); }
  void ClickAt(int x, int y, const char* button = "1") {
    Xdo({"mousemove", std::to_string(x), std::to_string(y)});
    Xdo({"click", button});
  }

  std::optional<Box> Shown(const std::string& name) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window " + name + " ", 0) != 0 || line.find(" shown=1 ") == std::string::npos) continue;
      Box b;
      const size_t at = line.find(" rect=");
      if (at != std::string::npos && std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &b.x, &b.y, &b.w, &b.h) == 4)
        return b;
    }
    return std::nullopt;
  }
  // The rows of the list or tree `list` on show.
  std::vector<RowLine> Rows(const std::string& list) const {
    std::vector<RowLine> rows;
    std::istringstream in(Hook("TREE"));
    const std::string prefix = "row list=" + list + " at=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      RowLine row;
      const std::string at = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
      row.depth = static_cast<int>(std::count(at.begin(), at.end(), '.'));
      const size_t rect = line.find(" rect="), box = line.find(" box="), cells = line.find(" cells=");
      if (rect == std::string::npos || box == std::string::npos || cells == std::string::npos) continue;
      std::sscanf(line.c_str() + rect + 6, "%d,%d,%d,%d", &row.rect.x, &row.rect.y, &row.rect.w, &row.rect.h);
      row.box = line.substr(box + 5, line.find(' ', box + 5) - box - 5);
      row.cells = line.substr(cells + 7);
      rows.push_back(row);
    }
    return rows;
  }
  // The row of `list` whose name (its first text) is `name`, laid out.
  std::optional<RowLine> Row(const std::string& list, const std::string& name) const {
    for (const RowLine& row : Rows(list)) {
      std::string first = row.cells;
      if (!first.empty() && first[0] == '|') first.erase(0, 1);  // a box column without text
      first = first.substr(0, first.find('|'));
      if (first == name && row.rect.w > 0 && row.rect.h > 0) return row;
    }
    return std::nullopt;
  }
  std::optional<RowLine> WaitRow(const std::string& list, const std::string& name, int seconds = 10) const {
    std::optional<RowLine> row;
    WaitUntil([&] { return (row = Row(list, name)).has_value(); }, seconds);
    return row;
  }
  // The names of the rows of a list, in order.
  std::string Names(const std::string& list) const {
    std::string names;
    for (const RowLine& row : Rows(list)) {
      std::string first = row.cells;
      if (!first.empty() && first[0] == '|') first.erase(0, 1);
      names += first.substr(0, first.find('|')) + ";";
    }
    return names;
  }
  bool WaitNames(const std::string& list, const std::string& names, int seconds = 10) const {
    return WaitUntil([&] { return Names(list) == names; }, seconds);
  }
  // Where a click hits the row's name: past the box column of the My
  // Profile tree, its expander and icon, which move right a level deeper.
  static int NameX(const std::string& list, const RowLine& row) {
    if (list == "My Profile folders") return row.rect.x + row.rect.w + 18 * row.depth + 57;
    return row.rect.x + 60;
  }
  // A left click on the row's name, which selects it and gives its list
  // the keyboard.
  void ClickRow(const std::string& list, const std::string& name) {
    const std::optional<RowLine> row = WaitRow(list, name);
    ASSERT_TRUE(row) << list << " has no row " << name << ": " << Hook("TREE");
    ClickAt(NameX(list, *row), row->rect.y + row->rect.h / 2);
  }
  // The tree row's children shown (the key that opens it, on the row in
  // focus) and the child waited for.
  void OpenRow(const std::string& list, const std::string& name, const std::string& child) {
    ClickRow(list, name);
    if (::testing::Test::HasFatalFailure()) return;
    Key("plus");
    ASSERT_TRUE(WaitRow(list, child)) << child << " under " << name << ": " << Hook("TREE");
  }

  // The row menu on show ("window=... items=..."), empty while none is.
  std::string MenuState() const { return Line("rowmenu "); }
  // The row menu of `window` waited for with exactly `items` (the hook
  // answers from inside the menu's own loop), and drawn on the screen.
  void WaitMenu(const std::string& window, const std::string& items, const std::string& shot) {
    const std::string want = "window=" + window + " items=" + items;
    ASSERT_TRUE(WaitUntil([&] { return MenuState() == want; }, 10)) << "want " << want << ", on show: " << MenuState();
    ASSERT_TRUE(WaitUntil([&] { return MenuWindowShown(); }, 10)) << "no menu window on the screen";
    Desktop().Screenshot(shot);
  }
  // A window of the program's other than the frame, smaller than the
  // screen: the popup menu (the X server's view, not AT-SPI's, as a
  // reader's look at an open popup draws toolkit complaints).
  bool MenuWindowShown() {
    std::istringstream ids(Desktop().Run({"xdotool", "search", "--onlyvisible", "--class", "Vaultdesk"}).output);
    for (std::string id; ids >> id;) {
      if (id == m_frame) continue;
      const std::string geometry = Desktop().Run({"xdotool", "getwindowgeometry", id}).output;
      int w = 0, h = 0;
      const size_t size = geometry.find("Geometry: ");
      if (size == std::string::npos || std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &w, &h) != 2) continue;
      if (w > 1 && h > 1 && w < 600 && h < 600) return true;
    }
    return false;
  }
  // The item `command` of the menu on show chosen from the keyboard: Down
  // from nothing chosen walks the enabled items in order.
  void Choose(int command) {
    const std::string state = MenuState();
    const size_t at = state.find("items=");
    ASSERT_NE(at, std::string::npos) << state;
    std::istringstream items(state.substr(at + 6));
    int downs = 0;
    bool found = false;
    for (std::string item; std::getline(items, item, ',');) {
      if (item.empty() || item == "0" || item.back() != '+') continue;
      ++downs;
      if (std::atoi(item.c_str()) == command) {
        found = true;
        break;
      }
    }
    ASSERT_TRUE(found) << command << " is not enabled in " << state;
    for (int i = 0; i < downs; ++i) Key("Down");
    Key("Return");
    ASSERT_TRUE(WaitUntil([&] { return MenuState().empty(); }, 10)) << MenuState();
  }
  void Escape() {
    Key("Escape");
    ASSERT_TRUE(WaitUntil([&] { return MenuState().empty(); }, 10)) << MenuState();
  }
  // The menu of the row `name` of `list` by a right click on it.
  void RightClick(const std::string& list, const std::string& name) {
    const std::optional<RowLine> row = WaitRow(list, name);
    ASSERT_TRUE(row) << list << " has no row " << name;
    ClickAt(NameX(list, *row), row->rect.y + row->rect.h / 2, "3");
  }

  // The frame's Refresh from the View menu, by its letters.
  void ViewRefresh(const std::string& shot) {
    Key("alt+v");
    ASSERT_TRUE(WaitUntil([&] { return Line("menu View ").find("open=1") != std::string::npos; }, 10)) << Hook("TREE");
    EXPECT_NE(Line("menu View ").find("32791+,32786+,"), std::string::npos) << Line("menu View ");
    Desktop().Screenshot(shot);
    Key("e");
    ASSERT_TRUE(WaitUntil([&] { return Line("menu View ").find("open=0") != std::string::npos; }, 10)) << Hook("TREE");
  }

  void StartOnFileSources() {
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
    m_frame = Desktop().WaitForWindow("^Keepline 5$", 20);
    ASSERT_FALSE(m_frame.empty());
    ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
    ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "1"; }, 10)) << Hook("TREE");
    // The file backup kind, a person's click on its radio button.
    std::optional<Box> kind;
    ASSERT_TRUE(WaitUntil([&] { return (kind = Shown("5776")).has_value(); }, 15)) << Hook("TREE");
    ClickAt(kind->x + kind->w / 2, kind->y + kind->h / 2);
    ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value() && Shown("Folders").has_value(); }, 15)) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  }

  std::string m_frame;
};

constexpr int kCheck = 32712, kUncheck = 32713, kRefresh = 32786, kUp = 32782, kBack = 32780, kForward = 32781;

// The file list's menu: its three items by a right click, the Menu key and
// Shift+F10; check and uncheck change no mark there; refresh builds the
// folder tree anew, after which the folder lists what is on disk now.
TEST_F(BrowseMenusTest, TheFileListMenuOpensByMouseAndKeysAndItsRefreshReadsTheDiskAgain) {
  fs::create_directories(Root() / "source");
  std::ofstream(Root() / "source/a.txt") << "a";
  StartOnFileSources();
  if (HasFatalFailure()) return;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  OpenRow("Folders", host, Root().filename().string());
  OpenRow("Folders", Root().filename().string(), "source");
  ClickRow("Folders", "source");
  ASSERT_TRUE(WaitNames("Files", "a.txt;")) << Names("Files");
  const std::string items = "32712+,32713+,0,32786+,";
  // Each way in; check and uncheck leave the row's mark alone.
  RightClick("Files", "a.txt");
  WaitMenu("Files", items, "file-list-menu-right-click");
  if (HasFatalFailure()) return;
  Choose(kCheck);
  EXPECT_EQ(WaitRow("Files", "a.txt")->box, "0");
  ClickRow("Files", "a.txt");
  for (const char* key : {"Menu", "shift+F10"}) {
    Key(key);
    WaitMenu("Files", items, std::string("file-list-menu-") + key);
    if (HasFatalFailure()) return;
    Choose(kUncheck);
    EXPECT_EQ(WaitRow("Files", "a.txt")->box, "0") << key;
  }
  // What changes on disk now is not seen while the folder's list is kept.
  std::ofstream(Root() / "source/b.txt") << "b";
  fs::remove(Root() / "source/a.txt");
  ClickRow("Folders", Root().filename().string());
  ClickRow("Folders", "source");
  ASSERT_TRUE(WaitNames("Files", "a.txt;")) << Names("Files");
  // Refresh: the tree built anew and the list emptied; the folder opened
  // again lists the disk.
  ClickRow("Files", "a.txt");
  Key("Menu");
  WaitMenu("Files", items, "file-list-menu-before-refresh");
  if (HasFatalFailure()) return;
  Choose(kRefresh);
  ASSERT_TRUE(WaitUntil([&] { return Rows("Files").empty() && !Row("Folders", "source"); }, 10)) << Hook("TREE");
  OpenRow("Folders", host, Root().filename().string());
  OpenRow("Folders", Root().filename().string(), "source");
  ClickRow("Folders", "source");
  EXPECT_TRUE(WaitNames("Files", "b.txt;")) << Names("Files");
  Desktop().Screenshot("file-list-refreshed");
  // The View menu's Refresh does the same for the page on show.
  std::ofstream(Root() / "source/c.txt") << "c";
  ViewRefresh("file-page-view-refresh");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Rows("Files").empty() && !Row("Folders", "source"); }, 10)) << Hook("TREE");
  OpenRow("Folders", host, Root().filename().string());
  OpenRow("Folders", Root().filename().string(), "source");
  ClickRow("Folders", "source");
  EXPECT_TRUE(WaitNames("Files", "b.txt;c.txt;")) << Names("Files");
}

// The My Profile tree's and list's menu: check and uncheck mark the item
// and its rows, up moves to the parent and records it, back and forward
// walk what up recorded (back only after two ups, forward after back),
// each changing the folder the list shows; refresh rebuilds the tree, so a
// folder made since shows under its parent and the list reads the disk.
TEST_F(BrowseMenusTest, TheMyProfileMenusCheckNavigateTheirHistoryAndRefresh) {
  const fs::path desk = Root() / "home/Desktop";
  fs::create_directories(desk / "Letters/Old");
  std::ofstream(desk / "note.txt") << "n";
  std::ofstream(desk / "Letters/letter.txt") << "l";
  std::ofstream(desk / "Letters/Old/old.txt") << "o";
  StartOnFileSources();
  if (HasFatalFailure()) return;
  // The My Profile tab, from the keyboard on the tab strip.
  const std::optional<Box> tabs = Shown("Source tabs");
  ASSERT_TRUE(tabs) << Hook("TREE");
  ClickAt(tabs->x + 30, tabs->y + tabs->h / 2);
  Key("Right");
  ASSERT_TRUE(WaitUntil([&] { return Shown("My Profile folders").has_value(); }, 10)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  const std::string tree = "My Profile folders", list = "My Profile files";
  Desktop().Screenshot("profile-page");
  OpenRow(tree, "Desktop", "Letters");
  ASSERT_TRUE(WaitNames(list, "Letters;note.txt;")) << Names(list) << Hook("TREE");
  OpenRow(tree, "Letters", "Old");
  ClickRow(tree, "Old");
  ASSERT_TRUE(WaitNames(list, "old.txt;")) << Names(list);

  // Check and uncheck the selected item, from each way in.
  RightClick(tree, "Old");
  WaitMenu(tree, "32712+,32713-,0,32786+,0,32782+,32780-,32781-,", "profile-tree-menu-right-click");
  if (HasFatalFailure()) return;
  Choose(kCheck);
  EXPECT_TRUE(WaitUntil([&] { return Row(tree, "Old")->box == "1"; }, 5)) << Hook("TREE");
  EXPECT_EQ(WaitRow(tree, "Letters")->box, "2");
  EXPECT_TRUE(WaitUntil([&] { return Row(list, "old.txt") && Row(list, "old.txt")->box == "1"; }, 5)) << Hook("TREE");
  Key("Menu");
  WaitMenu(tree, "32712-,32713+,0,32786+,0,32782+,32780-,32781-,", "profile-tree-menu-Menu");
  if (HasFatalFailure()) return;
  Choose(kUncheck);
  EXPECT_TRUE(WaitUntil([&] { return Row(tree, "Old")->box == "0"; }, 5)) << Hook("TREE");
  EXPECT_EQ(WaitRow(tree, "Letters")->box, "0");

  // Up twice; only then back; forward after back.
  Key("shift+F10");
  WaitMenu(tree, "32712+,32713-,0,32786+,0,32782+,32780-,32781-,", "profile-tree-menu-shift+F10");
  if (HasFatalFailure()) return;
  Choose(kUp);
  ASSERT_TRUE(WaitNames(list, "Old;letter.txt;")) << Names(list);
  Key("Menu");
  WaitMenu(tree, "32712+,32713-,0,32786+,0,32782+,32780-,32781-,", "profile-tree-menu-after-one-up");
  if (HasFatalFailure()) return;
  Choose(kUp);
  ASSERT_TRUE(WaitNames(list, "Letters;note.txt;")) << Names(list);
  Key("Menu");
  WaitMenu(tree, "32712+,32713-,0,32786+,0,32782+,32780+,32781-,", "profile-tree-menu-after-two-ups");
  if (HasFatalFailure()) return;
  Choose(kBack);
  ASSERT_TRUE(WaitNames(list, "Old;letter.txt;")) << Names(list);
  Key("Menu");
  WaitMenu(tree, "32712+,32713-,0,32786+,0,32782+,32780-,32781+,", "profile-tree-menu-after-back");
  if (HasFatalFailure()) return;
  Choose(kForward);
  ASSERT_TRUE(WaitNames(list, "Letters;note.txt;")) << Names(list);

  // The list's menu: check all and uncheck all over its rows, from a right
  // click and from the keys.
  RightClick(list, "note.txt");
  WaitMenu(list, "32712+,32713-,0,32786+,0,32782+,32780+,32781-,", "profile-list-menu-right-click");
  if (HasFatalFailure()) return;
  Choose(kCheck);
  EXPECT_TRUE(WaitUntil([&] { return Row(list, "note.txt")->box == "1" && Row(list, "Letters")->box == "1"; }, 5))
      << Hook("TREE");
  EXPECT_EQ(WaitRow(tree, "Desktop")->box, "1");
  ClickRow(list, "note.txt");
  Key("shift+F10");
  WaitMenu(list, "32712-,32713+,0,32786+,0,32782+,32780+,32781-,", "profile-list-menu-shift+F10");
  if (HasFatalFailure()) return;
  Choose(kUncheck);
  EXPECT_TRUE(WaitUntil([&] { return Row(list, "note.txt")->box == "0" && Row(list, "Letters")->box == "0"; }, 5))
      << Hook("TREE");
  // The list's up moves the tree to the root item (whose selection leaves
  // the list as it was) without a history entry: back then goes where the
  // tree's last up went from.
  Key("Menu");
  WaitMenu(list, "32712+,32713-,0,32786+,0,32782+,32780+,32781-,", "profile-list-menu-Menu");
  if (HasFatalFailure()) return;
  Choose(kUp);
  const std::vector<RowLine> rows = Rows(tree);
  ASSERT_FALSE(rows.empty()) << Hook("TREE");
  ClickAt(NameX(tree, rows[0]), rows[0].rect.y + rows[0].rect.h / 2);
  Key("Menu");
  WaitMenu(tree, "32712-,32713-,0,32786+,0,32782-,32780+,32781-,", "profile-tree-menu-root");
  if (HasFatalFailure()) return;
  Choose(kBack);
  ASSERT_TRUE(WaitNames(list, "Old;letter.txt;")) << Names(list);

  // Made and removed on disk since: the tree keeps what it listed until
  // the refresh.
  ClickRow(list, "letter.txt");
  fs::create_directories(desk / "Letters/New");
  std::ofstream(desk / "Letters/new.txt") << "n";
  fs::remove(desk / "Letters/letter.txt");
  EXPECT_FALSE(Row(tree, "New")) << "listed before the refresh";
  Key("Menu");
  WaitMenu(list, "32712+,32713-,0,32786+,0,32782+,32780-,32781+,", "profile-list-menu-before-refresh");
  if (HasFatalFailure()) return;
  Choose(kRefresh);
  // Built anew: the history is gone, the list empty.
  ASSERT_TRUE(WaitUntil([&] { return Rows(list).empty() && !Row(tree, "Old"); }, 10)) << Hook("TREE");
  OpenRow(tree, "Desktop", "Letters");
  OpenRow(tree, "Letters", "New");
  ClickRow(tree, "Letters");
  EXPECT_TRUE(WaitNames(list, "New;Old;new.txt;")) << Names(list);
  Key("Menu");
  WaitMenu(tree, "32712+,32713-,0,32786+,0,32782+,32780-,32781-,", "profile-tree-menu-refreshed");
  if (HasFatalFailure()) return;
  Escape();
  Desktop().Screenshot("profile-refreshed");
  // The View menu's Refresh rebuilds the tree of the page on show too.
  ViewRefresh("profile-page-view-refresh");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil([&] { return Rows(list).empty() && !Row(tree, "New"); }, 10)) << Hook("TREE");
}

// The frame's Refresh (View menu, by its letters) on the image source
// page: the disk table's second disk, whose image is made after the page
// listed the disks, shows once the page is refreshed, and goes again once
// its image is removed and the page refreshed again.
TEST_F(BrowseMenusTest, TheViewMenusRefreshListsTheImageSourcePagesDisksAgain) {
  const auto image = [&](int n) { return Root() / ("disk" + std::to_string(n) + ".img"); };
  keepline::testing::WriteWholeFile(
      (Root() / "machine/etc/keepline/platform.ini").string(),
      keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + Root().string() + "\n[disks]\n0=" + image(0).string() +
                                                 "\n1=" + image(1).string() + "\n"));
  fs::resize_file((std::ofstream(image(0)), image(0)), 16u << 20);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  m_frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(m_frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  std::optional<Box> kind;
  ASSERT_TRUE(WaitUntil([&] { return (kind = Shown("5781")).has_value(); }, 15)) << Hook("TREE");
  ClickAt(kind->x + kind->w / 2, kind->y + kind->h / 2);
  ASSERT_TRUE(WaitUntil([&] { return Shown("5939").has_value() && Shown("Disk 1").has_value(); }, 20)) << Hook("TREE");
  EXPECT_FALSE(Shown("Disk 2")) << Hook("TREE");
  fs::resize_file((std::ofstream(image(1)), image(1)), 16u << 20);
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  EXPECT_FALSE(Shown("Disk 2")) << "listed before the refresh";
  ViewRefresh("view-menu-refresh");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Shown("Disk 1").has_value() && Shown("Disk 2").has_value(); }, 20)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  Desktop().Screenshot("image-source-refreshed");
  fs::remove(image(1));
  ViewRefresh("view-menu-refresh-again");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Shown("Disk 1").has_value() && !Shown("Disk 2").has_value(); }, 20)) << Hook("TREE");
}

// The file list's column a person drags narrower by its header's edge
// keeps that width when the list shows another folder and when the frame
// is maximised, where the list is fitted again (it went back to its fitted
// width, as the toolkit tells the list of no drag).
TEST_F(BrowseMenusTest, AFileListColumnDraggedNarrowerKeepsItsWidthInAnotherFolderAndAWiderFrame) {
  fs::create_directories(Root() / "source");
  fs::create_directories(Root() / "other");
  std::ofstream(Root() / "source/a.txt") << "a";
  std::ofstream(Root() / "other/b.txt") << "b";
  StartOnFileSources();
  if (HasFatalFailure()) return;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  OpenRow("Folders", host, Root().filename().string());
  OpenRow("Folders", Root().filename().string(), "source");
  ClickRow("Folders", "source");
  ASSERT_TRUE(WaitNames("Files", "a.txt;")) << Names("Files");
  const auto widths = [&] {
    std::vector<int> out;
    const std::string line = Line("columns list=Files ");
    const size_t at = line.find("widths=");
    std::istringstream in(at == std::string::npos ? "" : line.substr(at + 7, line.find(' ', at) - at - 7));
    for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
    return out;
  };
  const std::vector<int> fitted = widths();
  ASSERT_EQ(fitted.size(), 4u) << Line("columns list=Files ");
  const std::optional<Box> list = Shown("Files");
  const std::optional<RowLine> row = WaitRow("Files", "a.txt");
  ASSERT_TRUE(list && row) << Hook("TREE");
  ASSERT_GT(row->rect.y, list->y) << "no header above the rows";
  // The first column's right edge in the header, dragged 70 pixels left
  // in steps, as a hand does, while the program is too busy to follow: it
  // handles the moves only after the button was let go, as a loaded
  // machine makes it.
  const int edge = row->rect.x + fitted[0], y = (list->y + row->rect.y) / 2;
  Xdo({"mousemove", std::to_string(edge - 1), std::to_string(y)});
  ASSERT_EQ(::kill(m_app.Pid(), SIGSTOP), 0);
  Xdo({"mousedown", "1"});
  for (int step = 1; step <= 7; ++step) Xdo({"mousemove", std::to_string(edge - 1 - 10 * step), std::to_string(y)});
  Xdo({"mouseup", "1"});
  ASSERT_EQ(::kill(m_app.Pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitUntil([&] { return !widths().empty() && widths()[0] <= fitted[0] - 60; }, 10))
      << "the drag did not narrow the column: " << Line("columns list=Files ") << " from " << fitted[0];
  const int dragged = widths()[0];
  Desktop().Screenshot("file-list-column-dragged");

  // Another folder's rows: fitted again, the dragged column kept.
  ClickRow("Folders", "other");
  ASSERT_TRUE(WaitNames("Files", "b.txt;")) << Names("Files");
  EXPECT_TRUE(WaitUntil([&] { return !widths().empty() && widths()[0] == dragged; }, 5))
      << "another folder lost the dragged width: " << Line("columns list=Files ") << ", dragged to " << dragged;

  // The frame maximised: the list wider, fitted whole, the column kept.
  const int before = Shown("Files")->w;
  ASSERT_EQ(Hook("COMMAND 57683"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Shown("Files") && Shown("Files")->w > before; }, 10)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  EXPECT_TRUE(WaitUntil([&] { return !widths().empty() && widths()[0] == dragged; }, 5))
      << "a resize lost the dragged width: " << Line("columns list=Files ") << ", dragged to " << dragged;
  Desktop().Screenshot("file-list-column-kept-maximised");
}

// In a maximised frame no column of the file list is cut where the list
// has the room for every column's texts: a column whose texts are wider
// than its own width (the type "Plain text document") takes the room left
// first, instead of the last column taking all of it.
TEST_F(BrowseMenusTest, AMaximisedFileListCutsNoColumnWhereTheListHasTheRoom) {
  fs::create_directories(Root() / "wide/a folder");
  std::ofstream(Root() / "wide/notes of the trip.txt") << "n";
  StartOnFileSources();
  if (HasFatalFailure()) return;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  OpenRow("Folders", host, Root().filename().string());
  OpenRow("Folders", Root().filename().string(), "wide");
  ClickRow("Folders", "wide");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Rows("Files").size() == 2; }, 10)) << Names("Files");
  // One number list of the hook's "columns list=Files" line.
  const auto numbers = [&](const std::string& key) {
    std::vector<int> out;
    // The hook's line after its head: " widths=... headers=... needs=...".
    const std::string line = " " + Line("columns list=Files ");
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return out;
    const size_t from = at + key.size() + 2;
    std::istringstream in(line.substr(from, line.find(' ', from) - from));
    for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
    return out;
  };
  const auto cut = [&] {
    const std::vector<int> widths = numbers("widths"), needs = numbers("needs");
    std::string columns;
    for (size_t i = 0; i < widths.size() && i < needs.size(); ++i)
      if (widths[i] < needs[i]) columns += " " + std::to_string(i);
    return widths.size() == 4 && needs.size() == 4 ? columns : std::string("no widths");
  };
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  Desktop().Screenshot("file-list-texts-800x600");

  const int before = Shown("Files")->w;
  ASSERT_EQ(Hook("COMMAND 57683"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Shown("Files") && Shown("Files")->w > before; }, 10)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  const std::vector<int> needs = numbers("needs");
  ASSERT_EQ(needs.size(), 4u) << Line("columns list=Files ");
  // The list holds every column's texts: none may be cut.
  int all = 0;
  for (int need : needs) all += need;
  ASSERT_LE(all, Shown("Files")->w - 4) << "the maximised list is too narrow for this check: " << Line("columns list=Files ");
  EXPECT_TRUE(WaitUntil([&] { return cut().empty(); }, 5))
      << "cut columns:" << cut() << " in " << Line("columns list=Files ") << ", list " << Shown("Files")->w << " wide";
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  Desktop().Screenshot("file-list-texts-maximised");
}

}  // namespace
