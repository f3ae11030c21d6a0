// FTP sites in the real application's windows on the shared test desktop,
// with a real FTP server on loopback: the destination page's FTP tree opens
// its row menu by the Menu key, Shift+F10 and a right click, and the user
// adds a site through the options sheet's FTP page, corrects it (the tree
// then lists the server's folders) and deletes it, the site file following
// each step; the restore page fetches a set kept on an FTP server through
// the connect dialog, the download dialog and its FTP browser, and a second
// download is cancelled in the progress dialog. The menus are read and
// pressed through AT-SPI. Screenshots in <build>/artefacts/gui-ftp-sites/.
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"

#include "auxcore/backup/tests/FtpServerSupport.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

// The row menu on show, read through AT-SPI as "text=enabled|..."; with
// an item's text given, that item is pressed. Exit 1 when no menu shows.
constexpr const char kMenuScript[] = R"(
import sys, time, pyatspi
press = sys.argv[1] if len(sys.argv) > 1 else ""
def items(node, found, depth=0):
    if node is None or depth > 40:
        return
    try:
        if node.getRoleName() == "menu item" and node.getState().contains(pyatspi.STATE_SHOWING):
            found.append(node)
        for i in range(node.childCount):
            items(node.getChildAtIndex(i), found, depth + 1)
    except Exception:
        pass
deadline = time.time() + 15
while time.time() < deadline:
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "Vaultdesk":
            items(app, found)
    if found:
        print("|".join("%s=%d" % (n.name, n.getState().contains(pyatspi.STATE_SENSITIVE)) for n in found))
        if press:
            for n in found:
                if n.name == press:
                    n.queryAction().doAction(0)
                    sys.exit(0)
            sys.exit(2)
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
)";

class FtpSitesWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  FtpSitesWindows() : VaultdeskWindowTest("gui-ftp-sites") {}

  bool Run(const std::vector<std::string>& command) { return Desktop().Run(command).exitCode == 0; }
  void Key(const std::string& key) { EXPECT_TRUE(Run({"xdotool", "key", key})) << key; }
  void ClickAt(int x, int y, const char* button = "1") {
    EXPECT_TRUE(Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
    EXPECT_TRUE(Run({"xdotool", "click", button}));
  }
  static std::optional<std::array<int, 4>> RectAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    std::array<int, 4> r{};
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at + key.size(), "%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3]) != 4)
      return std::nullopt;
    return r;
  }
  // The shown window of the name (its rect), or none.
  std::optional<std::array<int, 4>> Shown(const std::string& name) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + name + " ", 0) == 0 && line.find(" shown=1 ") != std::string::npos)
        return RectAfter(line, " rect=");
    return std::nullopt;
  }
  void Click(const std::string& name) {
    std::optional<std::array<int, 4>> r;
    ASSERT_TRUE(WaitUntil([&] { return (r = Shown(name)) && (*r)[2] > 0 && (*r)[3] > 0; }, 10)) << name << Hook("TREE");
    ClickAt((*r)[0] + (*r)[2] / 2, (*r)[1] + (*r)[3] / 2);
  }
  // The rows of a shown list or tree: "at" to "cells".
  std::vector<std::pair<std::string, std::string>> Rows(const std::string& list) const {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(Hook("TREE"));
    const std::string prefix = "row list=" + list + " at=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      const size_t cells = line.find(" cells=");
      rows.emplace_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()),
                        cells == std::string::npos ? std::string() : line.substr(cells + 7));
    }
    return rows;
  }
  std::string RowsText(const std::string& list) const {
    std::string text;
    for (const auto& [at, cells] : Rows(list)) text += at + ":" + cells + ";";
    return text;
  }
  // The screen rectangle of the row whose cells begin with `cells`.
  std::optional<std::array<int, 4>> RowRect(const std::string& list, const std::string& cells) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("row list=" + list + " ", 0) != 0) continue;
      const size_t at = line.find(" cells=");
      if (at != std::string::npos && line.compare(at + 7, cells.size(), cells) == 0) return RectAfter(line, " rect=");
    }
    return std::nullopt;
  }
  // A click `dx` into the row's first cell (its middle when narrower).
  void ClickRow(const std::string& list, const std::string& cells, const char* button = "1", int dx = 40) {
    std::optional<std::array<int, 4>> r;
    ASSERT_TRUE(WaitUntil([&] { return (r = RowRect(list, cells)) && (*r)[2] > 0; }, 10)) << cells << RowsText(list);
    ClickAt((*r)[0] + std::min(dx, (*r)[2] / 2), (*r)[1] + (*r)[3] / 2, button);
  }
  void ClickControl(const std::string& dialog, const std::string& name) {
    std::string line;
    ASSERT_TRUE(WaitUntil([&] { return !(line = Line("controlrect " + dialog + " " + name + " ")).empty(); }, 10))
        << dialog << " " << name << Hook("TREE");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    ClickAt(x + w / 2, y + h / 2);
  }
  bool DialogShown(const std::string& name) const { return !Line("dialog " + name + " ").empty(); }
  // The row menu on show through AT-SPI, pressing `press` when given.
  std::string Menu(const std::string& press = {}) {
    std::vector<std::string> command = {"/usr/bin/python3", "-c", kMenuScript};
    if (!press.empty()) command.push_back(press);
    const auto r = Desktop().Run(command, 30);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string SiteFile() const { return (Root() / "home/.config/keepline/Option/BackupOption.BOF.ftp").string(); }
  std::string ReadSites() const {
    return keepline::testing::RunProgram({"/usr/bin/python3", OPTION_FILE_READER, "ftp", SiteFile()}).output;
  }
  std::string StartAndWaitFrame(const std::vector<std::string>& extra = {}) {
    Start(extra);
    EXPECT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
    const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
    EXPECT_FALSE(frame.empty());
    EXPECT_TRUE(Desktop().WaitDrawn(frame));
    return frame;
  }
  void ActivateDialog(const std::string& title) {
    const std::string id = Desktop().WaitForWindow(title, 10);
    ASSERT_FALSE(id.empty()) << title << Hook("TREE");
    ASSERT_TRUE(Run({"xdotool", "windowactivate", "--sync", id}));
    ASSERT_TRUE(Desktop().WaitDrawn(id));
  }
};

// Into an FTP tree row's text, clear of its box and icon.
constexpr int kOnText = 110;
constexpr const char kMenuOnRoot[] = "New site...=1|Change site...=0|Delete site=0";
constexpr const char kMenuOnSite[] = "New site...=1|Change site...=1|Delete site=1";

TEST_F(FtpSitesWindows, TheFtpTreesMenuAddsCorrectsAndDeletesASiteThroughTheSheet) {
  backupjob_test::FtpServer server;
  ASSERT_TRUE(server.Start(Root() / "ftp"));
  fs::create_directories(server.Root() / "sets");
  const int wrongPort = server.Port() == 65000 ? 65001 : 65000;
  const std::string frame = StartAndWaitFrame();
  ASSERT_FALSE(frame.empty());
  // A file backup's destination step, its type the FTP server.
  Click("5776");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value(); }, 15)) << Hook("TREE");
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6001").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Click("6003");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  for (const char* key : {"Down", "Down", "Down", "Return"}) Key(key);
  // No site yet: the hint names the menu that the tree has.
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("message860"); }, 15)) << Hook("TREE");
  EXPECT_NE(Line("controltext message860 861 ").find("right-click FTP sites, or press the Menu key or Shift+F10"),
            std::string::npos)
      << Hook("TREE");
  ActivateDialog("^Keepline");
  Desktop().Screenshot("ftp-no-site-hint");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown("message860"); }, 10)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return RowsText("FTP sites") == "0:FTP sites;"; }, 10)) << RowsText("FTP sites");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));

  // The root in focus by a click; the Menu key and Shift+F10 open its menu,
  // where only a new site can be chosen.
  ClickRow("FTP sites", "FTP sites", "1", kOnText);
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Key("Menu");
  EXPECT_EQ(Menu(), kMenuOnRoot);
  Desktop().Screenshot("ftp-root-menu-key");
  Key("Escape");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Key("shift+F10");
  EXPECT_EQ(Menu("New site..."), kMenuOnRoot);

  // The sheet's FTP page, empty: the site with a port nothing listens on.
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("backupoptions"); }, 15)) << Hook("TREE");
  ActivateDialog("^FTP");
  for (const std::string& set : std::vector<std::string>{"SET 1023 127.0.0.1", "SET 1024 " + std::to_string(wrongPort),
                                                         "SET 1025 backup", "SET 1027 ftp-pass"})
    ASSERT_EQ(Hook(set), "OK") << set;
  Desktop().Screenshot("ftp-new-site");
  ClickControl("backupoptions", "1");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown("backupoptions"); }, 10)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return RowsText("FTP sites") == "0:FTP sites;0.0:127.0.0.1;"; }, 10))
      << RowsText("FTP sites");
  std::string sites = ReadSites();
  EXPECT_NE(sites.find("count\t1\n"), std::string::npos) << sites;
  EXPECT_NE(sites.find("sites.0.port\t" + std::to_string(wrongPort) + "\n"), std::string::npos) << sites;
  const std::string stored = keepline::testing::ReadWholeFile(SiteFile());
  EXPECT_EQ(stored.find("ftp-pass"), std::string::npos) << "the password is sealed in the site file";
  EXPECT_EQ(stored.find(std::string("f\0t\0p\0-\0p\0a\0s\0s", 15)), std::string::npos);
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("ftp-site-added");

  // A right click on the site: its menu changes it; the port corrected,
  // the tree lists the server's folder under it.
  ClickRow("FTP sites", "127.0.0.1", "3", kOnText);
  EXPECT_EQ(Menu("Change site..."), kMenuOnSite);
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("backupoptions"); }, 15)) << Hook("TREE");
  ActivateDialog("^FTP");
  ASSERT_EQ(Hook("SET 1024 " + std::to_string(server.Port())), "OK");
  Desktop().Screenshot("ftp-change-site");
  ClickControl("backupoptions", "1");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown("backupoptions"); }, 10)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return ReadSites().find("sites.0.port\t" + std::to_string(server.Port()) + "\n") !=
                                     std::string::npos; }, 10))
      << ReadSites();
  EXPECT_EQ(Line("dialog message860 "), "") << "the corrected site connects";
  ClickRow("FTP sites", "127.0.0.1", "1", kOnText);
  Key("plus");
  ASSERT_TRUE(WaitUntil([&] { return RowsText("FTP sites") == "0:FTP sites;0.0:127.0.0.1;0.0.0:sets;"; }, 10))
      << RowsText("FTP sites") << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("ftp-site-listed");

  // The Menu key on the site deletes it: out of the tree and the file.
  ClickRow("FTP sites", "127.0.0.1", "1", kOnText);
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Key("Menu");
  EXPECT_EQ(Menu("Delete site"), kMenuOnSite);
  ASSERT_TRUE(WaitUntil([&] { return RowsText("FTP sites") == "0:FTP sites;"; }, 10))
      << RowsText("FTP sites") << ReadSites() << Desktop().Screenshot("ftp-site-not-deleted");
  sites = ReadSites();
  EXPECT_NE(sites.find("count\t0\n"), std::string::npos) << sites;
  // The panel keeps nothing of the deleted site.
  EXPECT_EQ(Line("window 1378 ").find("text=127.0.0.1"), std::string::npos) << Line("window 1378 ");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("ftp-site-deleted");
  const std::string log = keepline::testing::ReadWholeFile(Desktop().ArtefactFolder() + "/vaultdesk.log");
  EXPECT_EQ(log.find("ftp-pass"), std::string::npos) << "the password is never logged";
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xFF);
  return s;
}

TEST_F(FtpSitesWindows, TheRestorePageFetchesAnFtpSetThroughTheDialogsAndACancelStopsAnother) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const std::string root = restore_test::TheEngine().root.Path();
  restore_test::MakeSet(96, "");
  // The set on one server; on a slow one a catalogue too big to arrive
  // before the user cancels.
  backupjob_test::FtpServer server, slow;
  ASSERT_TRUE(server.Start(root + "/ftp96"));
  ASSERT_TRUE(slow.Start(root + "/ftp98", {"--throttle-send", "32"}));
  fs::create_directories(server.Root() / "sets");
  for (const auto& entry : fs::directory_iterator(root + "/dest96"))
    fs::copy_file(entry.path(), server.Root() / "sets" / entry.path().filename());
  fs::create_directories(slow.Root() / "big");
  keepline::testing::WriteWholeFile((slow.Root() / "big/Big98.QBS").string(), RandomBytes(4 << 20, 98));
  const auto ftpJob = [&](int id, const std::string& name, const std::string& path, int port) {
    backupjob_test::JobSpec job;
    job.id = id;
    job.name = name;
    job.sources = {"C:\\src96"};
    job.destination = path;
    job.ftpHost = "127.0.0.1";
    job.ftpUser = "backup";
    job.ftpPort = port;
    backupjob_test::WriteJob(root, job);
  };
  ftpJob(97, "Remote97", "/sets/Set96.QBS", server.Port());
  ftpJob(98, "Slow98", "/big/Big98.QBS", slow.Port());
  const std::string data = root + "/home96/.local/share";
  fs::create_directories(data);
  const std::string downloads = data + "/keepline/restore-downloads";

  const std::string frame = StartAndWaitFrame({"KEEPLINE_ROOT=" + root, "XDG_DATA_HOME=" + data});
  ASSERT_FALSE(frame.empty());
  ASSERT_EQ("OK", Hook("COMMAND 32772"));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string rows = RowsText("1455");
    return rows.find("Remote97") != std::string::npos && rows.find("Slow98") != std::string::npos;
  }, 20)) << RowsText("1455") << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));

  // The FTP set's tick: the connect dialog, logged on with the password.
  ClickRow("1455", "[ ]|Remote97");
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("ftpconnect"); }, 15)) << RowsText("1455") << Hook("TREE");
  ActivateDialog("^FTP Server$");
  ASSERT_EQ(Hook("SET 1027 ftp-pass"), "OK");
  ClickControl("ftpconnect", "1");
  // The download dialog; its FTP file chosen again in its FTP browser.
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("template354"); }, 15)) << Hook("TREE");
  ActivateDialog("^Download from FTP Server$");
  Desktop().Screenshot("ftp-download-dialog");
  ASSERT_EQ(Hook("SET 1028 "), "OK");
  ClickControl("template354", "1231");
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("template297"); }, 15)) << Hook("TREE");
  ActivateDialog("^Browse FTP Server$");
  // The server's root is selected and open: its folder, opened, holds the
  // catalogue.
  for (const char* key : {"Down", "plus", "Down"}) Key(key);
  ASSERT_TRUE(WaitUntil([&] { return Hook("TREE").find("dialog template297 ") != std::string::npos; }, 5));
  Desktop().Screenshot("ftp-browse-dialog");
  ClickControl("template297", "1");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown("template297"); }, 10)) << Hook("TREE");
  ClickControl("template354", "1");
  // Fetched and opened: the contents shown, the row ticked.
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown("template354"); }, 30)) << Hook("TREE");
  EXPECT_FALSE(DialogShown("message860")) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] {
    const std::string tree = Line("window Backup contents ");
    return tree.find("shown=1") != std::string::npos && tree.find("items=1|") != std::string::npos;
  }, 20)) << Hook("TREE");
  EXPECT_NE(RowsText("1455").find("[x]|Remote97"), std::string::npos) << RowsText("1455");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("ftp-set-opened");

  // The slow set: its download cancelled in the progress dialog, Yes to the
  // question; nothing opens and nothing stays behind.
  ClickRow("1455", "[ ]|Slow98");
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("ftpconnect"); }, 15)) << RowsText("1455") << Hook("TREE");
  ActivateDialog("^FTP Server$");
  ASSERT_EQ(Hook("SET 1027 ftp-pass"), "OK");
  ClickControl("ftpconnect", "1");
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("template354"); }, 15)) << Hook("TREE");
  ActivateDialog("^Download from FTP Server$");
  ClickControl("template354", "1");
  const std::string progress = Desktop().WaitForWindow("^Downloading$", 20);
  ASSERT_FALSE(progress.empty()) << "no progress dialog";
  ASSERT_TRUE(Desktop().WaitDrawn(progress, 20, true));
  Desktop().Screenshot("ftp-download-progress");
  // Its Cancel by the mouse: while the download runs, the program takes
  // only the mouse and answers no test hook. The button is centred, 82 in
  // 100 of the way down the dialog.
  {
    const std::string geometry = Desktop().Run({"xdotool", "getwindowgeometry", progress}).output;
    int px = 0, py = 0, pw = 0, ph = 0;
    const size_t at = geometry.find("Position: "), size = geometry.find("Geometry: ");
    ASSERT_TRUE(at != std::string::npos && size != std::string::npos) << geometry;
    ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Position: %d,%d", &px, &py), 2) << geometry;
    ASSERT_EQ(std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &pw, &ph), 2) << geometry;
    ClickAt(px + pw / 2, py + ph * 82 / 100);
  }
  ASSERT_TRUE(WaitUntil([&] { return DialogShown("message860"); }, 15)) << Hook("TREE");
  Desktop().Screenshot("ftp-download-cancel-question");
  EXPECT_EQ(Line("controltext message860 861 "), "Are you sure you want to cancel this operation?") << Hook("TREE");
  ClickControl("message860", "1");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown("template354") && !DialogShown("progress"); }, 30)) << Hook("TREE");
  EXPECT_FALSE(DialogShown("message860")) << Hook("TREE");
  const std::string rows = RowsText("1455");
  EXPECT_NE(rows.find("[ ]|Slow98"), std::string::npos) << rows;
  EXPECT_FALSE(fs::exists(downloads + "/Big98.QBS"));
  for (const auto& entry : fs::directory_iterator(downloads))
    EXPECT_EQ(entry.path().filename().string().find("Big98"), std::string::npos) << entry.path();
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("ftp-download-cancelled");
  const std::string log = keepline::testing::ReadWholeFile(Desktop().ArtefactFolder() + "/vaultdesk.log");
  EXPECT_EQ(log.find("ftp-pass"), std::string::npos) << "the password is never logged";
}

}  // namespace
