// Vaultdesk as a screen reader reads it, through AT-SPI on the shared test
// desktop: every page of the main window and every dialog the test hook
// opens, with the restore page showing a set of thousands of files. A
// control on show without a name or a role fails, and so does a progress
// bar without a value; each row of the contents tree reads its text and the
// mark of its box as the program holds it. Screenshots in
// <build>/artefacts/gui-screen-reader/.
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using keepline::testing::WaitUntil;

// What the check may find that a screen reader has no need of, by the
// fault line; none for now: each entry names why it may stay unnamed.
const std::map<std::string, std::string> kUnnamedOnPurpose = {};

class ScreenReaderWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  ScreenReaderWindows() : VaultdeskWindowTest("gui-screen-reader") {}

  // The faults the AT-SPI walk finds (of the window titled `title`, or of
  // the whole program), less those on purpose; the cell lines in `cells`.
  std::string Faults(const std::string& title, std::vector<std::string>* cells = nullptr,
                     const std::vector<std::string>& expected = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                     "--showing"};
    for (const std::string& name : expected) argv.insert(argv.end(), {"--expect", name});
    if (cells) argv.push_back("--rows");
    if (!title.empty()) argv.insert(argv.end(), {"--window", title});
    const auto r = Desktop().Run(argv, 200);
    std::string faults;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("cell ", 0) == 0) {
        if (cells) cells->push_back(line.substr(5));
      } else if (!kUnnamedOnPurpose.count(line)) {
        faults += line + "\n";
      }
    }
    if (r.exitCode != 0 && faults.empty() && !r.output.empty()) faults = "the check failed: " + r.output;
    return faults;
  }
  // The hook's "row list=<list> ..." lines: (box, first cell's text).
  std::vector<std::pair<std::string, std::string>> Rows(const std::string& list) const {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(Hook("TREE"));
    const std::string prefix = "row list=" + list + " at=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      const size_t box = line.find(" box="), cells = line.find(" cells=");
      if (box == std::string::npos || cells == std::string::npos) continue;
      std::string text = line.substr(cells + 7);
      text = text.substr(0, text.find('|'));
      rows.emplace_back(line.substr(box + 5, line.find(' ', box + 5) - box - 5), text);
    }
    return rows;
  }
  // Clicks the middle of the window of that name on show, when it is
  // shown and enabled; false when none is.
  bool Click(const std::string& name) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window " + name + " ", 0) != 0 || line.find(" shown=1 enabled=1 ") == std::string::npos) continue;
      int x = 0, y = 0, w = 0, h = 0;
      if (std::sscanf(line.c_str() + line.find(" rect=") + 6, "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w <= 0) continue;
      return Desktop().Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2), "click", "1"})
                 .exitCode == 0;
    }
    return false;
  }
  // Clicks the text of the row of `list` whose first cell reads `text`.
  bool ClickRow(const std::string& list, const std::string& text) {
    std::istringstream in(Hook("TREE"));
    const std::string prefix = "row list=" + list + " at=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0 || line.find(" cells=" + text) == std::string::npos) continue;
      const std::string rest = line.substr(line.find(" cells=") + 7);
      if (rest.substr(0, rest.find('|')) != text) continue;
      int x = 0, y = 0, w = 0, h = 0;
      if (std::sscanf(line.c_str() + line.find(" rect=") + 6, "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w <= 0) return false;
      // Past the box and the icon, on the text.
      const int at = x + std::min(w - 4, 60);
      return Desktop().Run({"xdotool", "mousemove", std::to_string(at), std::to_string(y + h / 2), "click", "1"}).exitCode == 0;
    }
    return false;
  }
  // The dialog on show, if any: read, then closed with Escape (false when
  // it does not close).
  void CheckAndCloseDialog(const std::string& shot, const std::vector<std::string>& expected = {}) {
    const std::string dialog = FirstDialog();
    if (dialog.empty()) return;
    const std::string title = dialog.substr(dialog.find(" title=") + 7);
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const std::string window = Desktop().WaitForWindow("^" + std::regex_replace(title, special, R"(\$&)") + "$", 10);
    ASSERT_FALSE(window.empty()) << title;
    ASSERT_TRUE(Desktop().WaitDrawn(window));
    Desktop().Screenshot(shot);
    EXPECT_EQ("", Faults(title, nullptr, expected)) << shot;
    ASSERT_TRUE(WaitUntil([&] {
      if (FirstDialog().empty()) return true;
      Desktop().Run({"xdotool", "windowactivate", "--sync", window, "key", "Escape"});
      return FirstDialog().empty();
    }, 10)) << Hook("TREE");
  }
  std::string FirstDialog() const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("dialog ", 0) == 0) return line;
    return {};
  }
};

TEST_F(ScreenReaderWindows, EveryPageAndDialogNamesItsControlsAndTheContentsRowsReadTheirMarks) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  // A few thousand files by default; KEEPLINE_MANY_FILES=100000 for a
  // check of the largest sets by hand.
  const char* many = std::getenv("KEEPLINE_MANY_FILES");
  restore_test::MakeLargeSet(73, many ? std::atoi(many) : 3000);
  const std::string root = restore_test::TheEngine().root.Path();
  // A restore job of one folder of the set: its parents partly marked, its
  // sisters not.
  restore_test::WriteRestoreJob(73, "Restore one folder", "C:\\src73\\many\\d001\\", 73);
  Start({"KEEPLINE_ROOT=" + root});
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));

  const keepline::testing::WindowsList windows = keepline::testing::ReadWindowsList(Hook("WINDOWS"));
  const auto& pages = windows.pages;  // toolbar command, page type
  const auto& dialogs = windows.dialogs;
  ASSERT_GE(pages.size(), 4u) << Hook("WINDOWS");
  ASSERT_GE(dialogs.size(), 4u) << Hook("WINDOWS");

  for (const auto& page : pages) {
    const std::string& command = page.first;
    const std::string& type = page.second;
    SCOPED_TRACE("page " + command);
    ASSERT_EQ("OK", Hook("COMMAND " + command));
    ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == type; }, 10)) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    Desktop().Screenshot("page-" + command);
    // A page's rows come as their listings do, and are read once they are
    // there: the check is asked again until it finds nothing or time is up.
    const auto noFaults = [&] {
      std::string faults;
      EXPECT_TRUE(WaitUntil([&] { return (faults = Faults("")).empty(); }, 20)) << faults;
    };
    noFaults();
    // Each kind the page's strip offers (continuous, file, image), then
    // each of its steps, as the kind and step buttons show them.
    for (const char* kind : {"5777", "5776", "5781", ""}) {
      if (*kind && !Click(kind)) continue;
      for (const char* step : {"step2", "step3", "step4", "step1"}) {
        SCOPED_TRACE(std::string("kind ") + kind + " " + step);
        if (!Click(step)) continue;
        ASSERT_TRUE(Desktop().WaitDrawn(frame));
        Desktop().Screenshot("page-" + command + "-" + kind + "-" + step);
        noFaults();
        // A step that asks first (no set chosen yet, say): its box is read
        // too, then answered with Escape.
        CheckAndCloseDialog("page-" + command + "-" + kind + "-" + step + "-box");
      }
    }
  }

  // The restore page with the job's set open: the set list ticks it and the
  // contents tree opens down to the job's folder.
  ASSERT_EQ("OK", Hook("OPEN " + root + "/restore73.bjf"));
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("[x]Set73") != std::string::npos; }, 30))
      << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return Line("window Backup contents ").find("items=1|PC1") != std::string::npos; }, 30))
      << Hook("TREE");
  // The job's folder marked, its parents then read mixed and its sisters
  // unchecked: the job opens the tree down to it and marks it; a level it
  // left shut is opened with + and the folder marked with Space from the
  // keyboard.
  const auto boxOf = [&](const std::string& text) {
    for (const auto& row : Rows("Backup contents"))
      if (row.second == text) return row.first;
    return std::string();
  };
  // A key that came before the click's selection is pressed again.
  const std::pair<const char*, const char*> steps[] = {{"C:", "src73"}, {"src73", "many"}, {"many", "d001"}, {"d001", ""}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.first);
    const std::string folder = step.first, next = step.second;
    ASSERT_TRUE(WaitUntil([&] {
      if (next.empty() ? boxOf(folder) == "1" : !boxOf(next).empty()) return true;
      if (!ClickRow("Backup contents", folder)) return false;
      Desktop().Run({"xdotool", "key", next.empty() ? "space" : "plus"});
      return WaitUntil([&] { return next.empty() ? boxOf(folder) == "1" : !boxOf(next).empty(); }, 2);
    }, 30)) << Hook("TREE");
  }
  ASSERT_TRUE(WaitUntil([&] { return boxOf("d001") == "1" && boxOf("many") == "2"; }, 20)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("restore-many-files");
  std::vector<std::string> cells;
  EXPECT_EQ("", Faults("", &cells));
  // Each row of the tree as the program holds it: its text, and its mark
  // read as AT-SPI's checked and indeterminate states.
  std::map<std::string, std::string> read;  // text -> state, of the tree's cells
  for (const std::string& cell : cells) {
    const size_t tab = cell.find('\t'), second = cell.find('\t', tab + 1);
    if (cell.substr(0, tab) == "Backup contents") read[cell.substr(second + 1)] = cell.substr(tab + 1, second - tab - 1);
  }
  const std::map<std::string, std::string> kState = {{"0", "unchecked"}, {"1", "checked"}, {"2", "mixed"}, {"-", "-"}};
  std::set<std::string> states;
  const auto rows = Rows("Backup contents");
  for (const auto& [box, text] : rows) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(read.count(text)) << "no cell reads \"" << text << "\"";
    EXPECT_EQ(kState.at(box), read[text]);
    states.insert(read[text]);
  }
  EXPECT_TRUE(states.count("checked") && states.count("mixed") && states.count("unchecked")) << rows.size() << " rows";

  for (const std::string& request : dialogs) {
    SCOPED_TRACE("dialog " + request);
    ASSERT_EQ("OK", Hook("DIALOG " + request));
    std::string dialog;
    ASSERT_TRUE(WaitUntil([&] { return !(dialog = FirstDialog()).empty(); }, 20)) << Hook("TREE");
    std::string shot = "dialog-" + request;
    for (char& c : shot)
      if (c == ' ') c = '-';
    // A skinned dialog's caption Close is a button a screen reader finds
    // (a property sheet shows none, nor does a dialog of the toolkit's own).
    CheckAndCloseDialog(shot, dialog.rfind("dialog template", 0) == 0 ? std::vector<std::string>{"Close"}
                                                                     : std::vector<std::string>{});
  }
}

}  // namespace
