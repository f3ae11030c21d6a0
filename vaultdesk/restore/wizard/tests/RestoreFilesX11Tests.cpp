// A file restore made in the restore page of the real application and run
// by the real services: on a private machine root with the scheduler and
// the backup service started, the engine makes a password-protected set of
// a folder as a throw-away ordinary user at the console; that user runs
// Vaultdesk on the shared test desktop, ticks the set on the restore page,
// opens it with its password, marks one folder, chooses another folder as
// the target and starts the job now. The restored tree equals the source
// folder. Screenshots of the steps stay in <build>/artefacts/gui-restore-wizard/,
// each compared over its page with the reference image beside this file.
// Run as root (the service manager starts services as root).
#include "integration/desktop/ConsoleDesktopTest.h"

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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using keepline::desktop_test::ConsoleDesktopTest;
using keepline::desktop_test::Rect;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;
using keepline::testing::X11Session;

constexpr const char kPassword[] = "Restore-Key-9";
const std::string kReferences = KEEPLINE_SOURCE_DIR "/vaultdesk/restore/wizard/tests/reference";

Rect Union(const Rect& a, const Rect& b) {
  const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return Rect{x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y};
}

class RestoreFilesWindows : public ConsoleDesktopTest {
 protected:
  RestoreFilesWindows() : ConsoleDesktopTest("klres", "gui-restore-wizard", "vaultdesk-restore-files.log") {}

  void ShotOfArea(const std::string& name, const Rect& area, const std::vector<std::string>& masks = {},
                  std::vector<Rect> blanks = {}) {
    CompareShotOfArea(kReferences, name, area, masks, std::move(blanks));
  }
  void ShotOfPage(const std::string& name, const std::string& page, const std::vector<std::string>& masks = {},
                  std::vector<Rect> blanks = {}) {
    CompareShotOfPage(kReferences, name, page, masks, std::move(blanks));
  }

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
  // The page under the kind strip; blanked: the set's size (its
  // encryption's padding varies) and date, the run's date, the set's path
  // below its heading (the Linux folder of this run's machine), this
  // computer's name in the contents and its files' types (the host's own
  // names) and dates.
  {
    const std::optional<Rect> strip = Shown("6013"), page = Shown("143"), sets = Shown("1455"),
                              files = Shown("Files of the folder");
    ASSERT_TRUE(strip && page && sets && files) << Hook("TREE");
    // The columns before the size: tick 30, name 180 and description 130;
    // size 70 and date 120.
    ShotOfArea("restore-files-source", Union(*strip, *page), {"1054"},
               {Rect{sets->x + 338, sets->y + 1, 194, sets->h - 2}, Rect{sets->x + 532, sets->y + 26, sets->w - 532, sets->h - 27},
                Rect{tree->x + 50, tree->y + 1, tree->w - 50, 21},
                Rect{files->x + 250, files->y + 1, files->w - 250, files->h - 2}});
  }

  // The file search of the Tools menu over the opened set: "*.txt" finds
  // the three text files with the marks the restore page gives them (the
  // two in "docs" marked); ticking "top.txt" in the search marks it on the
  // restore page (the set's folder, holding "docs" and it, becomes wholly
  // marked), and unticking it takes that back: the restore below proves
  // the page's selection is as before.
  {
    struct Row {
      Rect rect;
      std::string box, cells;
    };
    auto rowsOf = [&](const std::string& list) {
      std::vector<Row> rows;
      std::istringstream in(Hook("TREE"));
      const std::string prefix = "row list=" + list + " at=";
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t rect = line.find(" rect="), box = line.find(" box="), cells = line.find(" cells=");
        if (rect == std::string::npos || box == std::string::npos || cells == std::string::npos) continue;
        Row row;
        std::sscanf(line.c_str() + rect + 6, "%d,%d,%d,%d", &row.rect.x, &row.rect.y, &row.rect.w, &row.rect.h);
        row.box = line.substr(box + 5, cells - box - 5);
        row.cells = line.substr(cells + 7);
        rows.push_back(row);
      }
      return rows;
    };
    // The box of the first row of `list` whose cells hold `text`; empty when none does.
    auto boxOf = [&](const std::string& list, const std::string& text) {
      for (const Row& row : rowsOf(list))
        if (row.cells.find(text) != std::string::npos) return row.box;
      return std::string();
    };
    auto dialogControl = [&](const std::string& control) {
      Rect r{};
      std::sscanf(Line("controlrect filesearch " + control + " ").c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
      return r;
    };
    // The set's folder's row in the contents tree, partly marked by "docs".
    auto folderBox = [&] {
      for (const Row& row : rowsOf("Backup contents"))
        if (row.cells == "source") return row.box;
      return std::string();
    };
    ASSERT_EQ(folderBox(), "2") << Hook("TREE");
    ASSERT_EQ("OK", Hook("COMMAND 32798"));
    ASSERT_TRUE(WaitUntil([&] { return !Line("controlrect filesearch 1099 ").empty(); }, 15)) << Hook("TREE");
    const std::string search = m_desktop->WaitForWindow("^Find Files$", 10);
    ASSERT_FALSE(search.empty()) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(search));
    ASSERT_EQ(m_desktop->Run({"xdotool", "windowactivate", "--sync", search}).exitCode, 0);
    ClickAt(dialogControl("1099"));
    Key("ctrl+a");
    ASSERT_EQ(m_desktop->Run({"xdotool", "type", "--delay", "20", "*.txt"}).exitCode, 0);
    ClickAt(dialogControl("1"));
    ASSERT_TRUE(WaitUntil([&] { return rowsOf("1011").size() == 3; }, 15)) << Hook("TREE");
    EXPECT_EQ(boxOf("1011", "|top.txt|"), "0") << Hook("TREE");
    EXPECT_EQ(boxOf("1011", "|notes.txt|"), "1") << Hook("TREE");
    EXPECT_EQ(boxOf("1011", "|Grüße.txt|"), "1") << Hook("TREE");
    EXPECT_NE(Line("controltext filesearch 1237 ").find("3"), std::string::npos) << Hook("TREE");
    std::optional<Row> top;
    ASSERT_TRUE(WaitUntil([&] {
      for (const Row& row : rowsOf("1011"))
        if (row.cells.find("|top.txt|") != std::string::npos && row.rect.w > 0) top = row;
      return top.has_value();
    }, 10)) << Hook("TREE");
    ClickAt(top->rect);
    ASSERT_TRUE(WaitUntil([&] { return boxOf("1011", "|top.txt|") == "1"; }, 10)) << Hook("TREE");
    ASSERT_TRUE(WaitUntil([&] { return folderBox() == "1"; }, 10)) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(search));
    m_desktop->Screenshot("restore-files-search");
    ClickAt(top->rect);
    ASSERT_TRUE(WaitUntil([&] { return boxOf("1011", "|top.txt|") == "0"; }, 10)) << Hook("TREE");
    ASSERT_TRUE(WaitUntil([&] { return folderBox() == "2"; }, 10)) << Hook("TREE");
    ClickAt(dialogControl("2"));
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog filesearch ").empty(); }, 10)) << Hook("TREE");
  }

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
  {
    // This computer's name, the tree's first row.
    const std::optional<Rect> places = Shown("6002"), page = Shown("143");
    ASSERT_TRUE(places && page) << Hook("TREE");
    // The tree and the folder's box within the page, the tree's last rows
    // above the page's bottom.
    for (const char* control : {"6002", "1025"}) {
      const std::optional<Rect> r = Shown(control);
      ASSERT_TRUE(r) << control << Hook("TREE");
      EXPECT_TRUE(r->x >= page->x && r->y >= page->y && r->x + r->w < page->x + page->w && r->y + r->h < page->y + page->h)
          << control << " at " << r->x << "," << r->y << " " << r->w << "x" << r->h << " beyond the page at "
          << page->x << "," << page->y << " " << page->w << "x" << page->h;
    }
    ShotOfPage("restore-files-target", "143", {}, {Rect{places->x + 18, places->y + 1, places->w - 18, 22}});
  }

  // The options page as it comes, then the start page; started now.
  Click("step3");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  ASSERT_TRUE(WaitUntil([&] { return Shown("1027").has_value(); }, 15)) << Hook("TREE");
  ShotOfPage("restore-files-options", "143");
  // "Once, at:" shows the time picker with its field beside its buttons,
  // wide enough for a time; "Now" again for the rest.
  Click("1146");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6008").has_value(); }, 10)) << Hook("TREE");
  {
    std::map<std::string, Rect> parts;
    std::istringstream in(Hook("TREE"));
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window ", 0) != 0) continue;
      if (!inside) {
        inside = line.rfind("window 6008 ", 0) == 0 && line.find(" shown=1 ") != std::string::npos;
        continue;
      }
      const size_t cls = line.find(" class="), at = line.find(" rect=");
      if (cls == std::string::npos || at == std::string::npos) break;
      const std::string kind = line.substr(cls + 7, line.find(' ', cls + 7) - cls - 7);
      if (kind != "wxTextCtrl" && kind != "wxSpinButton") break;
      Rect r{};
      std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
      parts[kind] = r;
    }
    ASSERT_EQ(parts.size(), 2u) << Hook("TREE");
    EXPECT_LE(parts["wxTextCtrl"].x + parts["wxTextCtrl"].w, parts["wxSpinButton"].x)
        << "the time's field lies under its buttons\n" << Hook("TREE");
    EXPECT_GE(parts["wxTextCtrl"].w, 60) << Hook("TREE");
    ASSERT_TRUE(m_desktop->WaitDrawn(frame));
    m_desktop->Screenshot("restore-files-options-once");
  }
  Click("5775");
  ASSERT_TRUE(WaitUntil([&] { return !Shown("6008").has_value(); }, 10)) << Hook("TREE");
  Click("step4");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5887").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(m_desktop->WaitDrawn(frame));
  // The summary names the computer of the set's files and, for the folder
  // typed, this computer: the same one, never an empty name.
  {
    const std::string what = ShownLine("57726"), where = ShownLine("5870");
    const size_t open = what.find(" text=(");
    ASSERT_NE(open, std::string::npos) << what;
    const std::string host = what.substr(open + 7, what.find(')', open) - open - 7);
    EXPECT_FALSE(host.empty()) << what;
    // The folder typed as C:'s reads as the Linux folder it names.
    EXPECT_NE(where.find(" text=(" + host + ") " + Root().OnC("restored/")), std::string::npos) << where;
    // The Start button alone shows as current.
    EXPECT_EQ(Line("step 3 state="), "0") << Hook("TREE");
    EXPECT_EQ(Line("step 4 state="), "3") << Hook("TREE");
    // Blanked: the job's name (the host and the time), the computer's name
    // in the summary, and the count-down's text and bar, which move.
    const std::optional<Rect> hint = Shown("5884"), bar = Shown("5881"), page = Shown("824");
    ASSERT_TRUE(hint && bar && page) << Hook("TREE");
    // Every control within the page's width: a long text wraps.
    for (const char* control : {"5884", "5881", "5887", "5888", "5829"}) {
      const std::optional<Rect> r = Shown(control);
      ASSERT_TRUE(r) << control << Hook("TREE");
      EXPECT_TRUE(r->x >= page->x && r->x + r->w <= page->x + page->w)
          << control << " at " << r->x << " " << r->w << " wide beyond the page at " << page->x << " " << page->w;
    }
    const int top = hint->y + hint->h;
    ShotOfPage("restore-files-start", "824", {"5829", "57726", "5870"},
               {Rect{page->x, top, page->w, bar->y + bar->h - top}});
  }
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
