// The restore page in real windows on the shared test desktop: a set the
// real engine made with a password is listed, its row ticked by a click,
// a wrong password refused and the right one typed in the set password
// dialog, and the contents tree shows the set's first level. Screenshots in
// <build>/artefacts/gui-restore-wizard/.
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

class RestorePageWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  RestorePageWindows() : VaultdeskWindowTest("gui-restore-wizard") {}
  // The first window of that name on show (the backup page's strip uses
  // the same ids).
  std::string ShownWindow(const std::string& name) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + name + " ", 0) == 0 && line.find(" shown=1") != std::string::npos) return line;
    return {};
  }
  bool Run(const std::vector<std::string>& command) { return Desktop().Run(command).exitCode == 0; }
  void ClickAt(int x, int y) {
    EXPECT_TRUE(Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
    EXPECT_TRUE(Run({"xdotool", "click", "1"}));
  }
};

TEST_F(RestorePageWindows, ASetIsTickedOpenedWithItsPasswordAndItsContentsShown) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  restore_test::MakeSet(71, "Pass word 7");
  Start({"KEEPLINE_ROOT=" + restore_test::TheEngine().root.Path()});
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  ASSERT_EQ("OK", Hook("COMMAND 32772"));
  // The set list shows the job's set, not ticked.
  std::string list;
  ASSERT_TRUE(WaitUntil([&] {
    list = Line("window 1455 ");
    return list.find("shown=1") != std::string::npos && list.find("items=1|[ ]Set71") != std::string::npos;
  }, 20)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("restore-page");

  // The kind strip's picture buttons take a click: image backups show their
  // page, file backup sets bring the set list back.
  const auto clickWindow = [&](const std::string& name) {
    const std::string line = ShownWindow(name);
    int bx = 0, by = 0, bw = 0, bh = 0;
    const size_t at = line.find("rect=");
    ASSERT_NE(std::string::npos, at) << name << ": " << Hook("TREE");
    ASSERT_EQ(4, std::sscanf(line.c_str() + at + 5, "%d,%d,%d,%d", &bx, &by, &bw, &bh)) << line;
    ClickAt(bx + bw / 2, by + bh / 2);
  };
  for (const char* button : {"5776", "5781"}) {
    const std::string line = ShownWindow(button);
    EXPECT_NE(std::string::npos, line.find("class=wxBitmapToggleButton")) << button << ": " << Hook("TREE");
  }
  clickWindow("5781");
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.find("text=Choose an image backup") != std::string::npos && line.find("shown=1") != std::string::npos)
        return true;
    return false;
  }, 10)) << Hook("TREE");
  clickWindow("5776");
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    bool imageShown = false;
    for (std::string line; std::getline(in, line);)
      imageShown = imageShown || (line.find("text=Choose an image backup") != std::string::npos &&
                                  line.find("shown=1") != std::string::npos);
    list = Line("window 1455 ");
    return !imageShown && list.find("shown=1") != std::string::npos && list.find("items=1|[ ]Set71") != std::string::npos;
  }, 10)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));

  // The tick column of the first row: below the header, at the left.
  int x = 0, y = 0, w = 0, h = 0;
  const size_t rect = list.find("rect=");
  ASSERT_NE(std::string::npos, rect);
  ASSERT_EQ(4, std::sscanf(list.c_str() + rect + 5, "%d,%d,%d,%d", &x, &y, &w, &h)) << list;
  bool asked = false;
  for (int dy = 12; dy < 80 && !asked; dy += 6) {
    ClickAt(x + 14, y + dy);
    asked = WaitUntil([&] { return !Line("dialog 1351 ").empty(); }, 1);
  }
  ASSERT_TRUE(asked) << Hook("TREE");
  const std::string dialog = Desktop().WaitForWindow("^Backup set password$", 10);
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(Run({"xdotool", "windowactivate", "--sync", dialog}));
  // A wrong password: the message, and the dialog stays.
  ASSERT_TRUE(Run({"xdotool", "type", "--delay", "20", "wrong"}));
  ASSERT_TRUE(Run({"xdotool", "key", "Return"}));
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    int dialogs = 0;
    for (std::string line; std::getline(in, line);) dialogs += line.rfind("dialog ", 0) == 0;
    return dialogs >= 2;
  }, 10)) << Hook("TREE");
  Desktop().Screenshot("wrong-password");
  ASSERT_TRUE(Run({"xdotool", "key", "Return"}));
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    int dialogs = 0;
    for (std::string line; std::getline(in, line);) dialogs += line.rfind("dialog ", 0) == 0;
    return dialogs == 1;
  }, 10)) << Hook("TREE");
  ASSERT_FALSE(Line("dialog 1351 ").empty());
  ASSERT_TRUE(Run({"xdotool", "windowactivate", "--sync", dialog}));
  ASSERT_TRUE(Run({"xdotool", "key", "ctrl+a", "BackSpace"}));
  ASSERT_TRUE(Run({"xdotool", "type", "--delay", "20", "Pass word 7"}));
  ASSERT_TRUE(Run({"xdotool", "key", "Return"}));
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog 1351 ").empty(); }, 10)) << Hook("TREE");

  // The contents: the set's computer at the top of the tree, the row ticked.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string tree = Line("window Backup contents ");
    return tree.find("shown=1") != std::string::npos && tree.find("items=1|PC1") != std::string::npos;
  }, 20)) << Hook("TREE");
  EXPECT_NE(std::string::npos, Line("window 1455 ").find("items=1|[x]Set71"));
  // The run's date box is as tall as the drop-down list needs (a button's
  // 24 pixels cut its text) and clear of the contents below it.
  {
    const auto rectOf = [&](const std::string& name) {
      std::array<int, 4> r{};
      const std::string line = ShownWindow(name);
      const size_t at = line.find("rect=");
      if (at != std::string::npos) std::sscanf(line.c_str() + at + 5, "%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3]);
      return r;
    };
    const auto dates = rectOf("1054"), area = rectOf("59648");
    EXPECT_GE(dates[3], 30) << ShownWindow("1054");
    EXPECT_LE(dates[1] + dates[3], area[1]) << ShownWindow("1054");
  }
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("restore-wizard");

  // The keyboard's order of the page with the set open, its date list
  // among it, from the first control of the page shown again.
  {
    const auto orders = keepline::testing::ReadTabOrders(KEEPLINE_SOURCE_DIR "/vaultdesk/app/tests/tab-order.txt");
    const auto found = orders.find("restore set open");
    ASSERT_NE(found, orders.end()) << "no order for the restore page with a set open in tab-order.txt";
    ASSERT_EQ("OK", Hook("COMMAND 32771"));
    ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "1"; }, 10));
    ASSERT_EQ("OK", Hook("COMMAND 32772"));
    ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "2"; }, 10));
    const keepline::testing::TabWalk walk = keepline::testing::WalkTabOrder(Desktop(), found->second.front());
    Desktop().Screenshot("restore-set-open-order");
    std::ofstream(Desktop().ArtefactFolder() + "/tab-order-actual.txt")
        << keepline::testing::DescribeWalk("restore set open", walk);
    keepline::testing::ExpectTabOrder(walk, found->second);
    EXPECT_NE(Line("window Backup contents ").find("items=1|PC1"), std::string::npos) << Hook("TREE");
  }

  // A saved restore job of another set, opened from its file: the page
  // lists the new set and ticks it, its catalog opened without a message.
  restore_test::MakeSet(72, "");
  const std::string root = restore_test::TheEngine().root.Path();
  const std::string job72 = restore_test::WriteRestoreJob(72, "Restore inner", "C:\\src72\\inner\\", 72);
  ASSERT_EQ("OK", Hook("OPEN " + job72));
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("items=2|[ ]Set71|[x]Set72") != std::string::npos; }, 20))
      << Hook("TREE");
  EXPECT_EQ(std::string::npos, Hook("TREE").find("\ndialog ")) << Hook("TREE");

  // A new restore task drops the loaded job: the pages show the defaults,
  // no set ticked.
  ASSERT_EQ("OK", Hook("COMMAND 922"));
  const std::string task = Desktop().WaitForWindow("^New task$", 15);
  ASSERT_FALSE(task.empty()) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(task));
  ASSERT_EQ("OK", Hook("SET 5943 1"));
  std::string ok;
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("controlrect template5945 1 ", 0) == 0) ok = line.substr(27);
    return !ok.empty();
  }, 10));
  int ox = 0, oy = 0, ow = 0, oh = 0;
  ASSERT_EQ(4, std::sscanf(ok.c_str(), "%d,%d,%d,%d", &ox, &oy, &ow, &oh)) << ok;
  ClickAt(ox + ow / 2, oy + oh / 2);
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("items=2|[ ]Set71|[ ]Set72") != std::string::npos; }, 20))
      << Hook("TREE");
  EXPECT_EQ("2", Line("pagetype "));
}

// A saved restore job opened from its file puts its choices back into the
// trees: the folder it restores is marked in the contents tree, opened down
// to it, and the tree of places is opened down to the folder it restores
// into, which stays the target; another folder is then chosen there by
// keyboard and becomes the target.
TEST_F(RestorePageWindows, ALoadedJobsFoldersAreOpenedUpToAndAnotherTargetIsChosenByKeyboard) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  restore_test::MakeSet(75, "");
  const std::string root = restore_test::TheEngine().root.Path();
  fs::create_directories(root + "/restored/deep");
  fs::create_directories(root + "/restored/other");
  // The job restores into C:\restored\deep of this computer.
  const std::string job = restore_test::WriteRestoreJob(75, "Restore elsewhere", "C:\\src75\\inner\\", 75);
  std::string text;
  {
    std::ifstream in(job);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  const std::string bare = "<destination ip=\"\" host=\"\" />";
  ASSERT_NE(text.find(bare), std::string::npos) << text;
  text.replace(text.find(bare), bare.size(),
               "<destination ip=\"\" host=\"\"><path value=\"C:\\restored\\deep\" /></destination>");
  std::ofstream(job, std::ios::trunc) << text;
  Start({"KEEPLINE_ROOT=" + root});
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  ASSERT_EQ("OK", Hook("OPEN " + job));
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("[x]Set75") != std::string::npos; }, 20))
      << Hook("TREE");
  // The row of a tree on show whose cells end with `name`, or empty.
  const auto row = [&](const std::string& list, const std::string& name) {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("row list=" + list + " ", 0) != 0) continue;
      const std::string cells = line.substr(line.find(" cells=") + 7);
      if (cells.size() >= name.size() && cells.compare(cells.size() - name.size(), name.size(), name) == 0) return line;
    }
    return std::string();
  };
  // The job's folder marked, its row on show under its opened parents.
  ASSERT_TRUE(WaitUntil([&] { return row("Backup contents", "inner").find(" box=1 ") != std::string::npos; }, 30))
      << Hook("TREE");
  EXPECT_EQ(Hook("TREE").find("\ndialog "), std::string::npos) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("restore-loaded-source");

  const auto focusIs = [&](const std::string& pattern) {
    return Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus",
                          "--until", pattern, "--seconds", "1"}, 40).exitCode == 0;
  };
  // The target step: the tree opened down to the stored folder's parent,
  // whose row has the cursor.
  ASSERT_TRUE(Run({"xdotool", "key", "ctrl+2"}));
  ASSERT_TRUE(WaitUntil([&] { return !row("6002", "deep").empty() && !row("6002", "other").empty(); }, 20))
      << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("restore-loaded-target");
  // By keyboard: to the tree, whose cursor is on the folder above the
  // stored one, then down past it to the other folder.
  const auto focusLine = [&] {
    return Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus",
                          "--seconds", "1"}, 40).output;
  };
  std::string walked;
  for (int i = 0; i < 30 && !focusIs("^tree table: Places to restore to"); ++i) {
    walked += focusLine();
    ASSERT_TRUE(Run({"xdotool", "key", "Tab"}));
  }
  ASSERT_TRUE(focusIs("^tree table: Places to restore to")) << walked;
  ASSERT_TRUE(focusIs("^tree table: Places to restore to \\| row [0-9]+: restored")) << focusLine();
  ASSERT_TRUE(Run({"xdotool", "key", "Down"}));
  ASSERT_TRUE(Run({"xdotool", "key", "Down"}));
  ASSERT_TRUE(focusIs("^tree table: Places to restore to \\| row [0-9]+: other")) << focusLine();
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("restore-target-chosen");
  ASSERT_TRUE(Run({"xdotool", "key", "ctrl+4"}));
  // By the Linux folder it names (C: is the engine's root).
  EXPECT_TRUE(WaitUntil([&] { return ShownWindow("5870").find(root + "/restored/other/") != std::string::npos; }, 20))
      << Hook("TREE");
}

// The restore page's Start step, which shows its page only with something
// marked to restore (a set ticked by opening a saved restore job of it, its
// contents marked from the keyboard):
// walked by Tab round and back by Shift+Tab from the control the focus
// starts on, against the program's keyboard order list, tab-order.txt.
TEST_F(RestorePageWindows, TheStartStepIsWalkedForwardAndBackInReadingOrder) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  restore_test::MakeSet(74, "");
  const std::string root = restore_test::TheEngine().root.Path();
  const std::string job74 = restore_test::WriteRestoreJob(74, "Restore inner", "C:\\src74\\inner\\", 74);
  Start({"KEEPLINE_ROOT=" + root});
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  ASSERT_EQ("OK", Hook("OPEN " + job74));
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("[x]Set74") != std::string::npos; }, 20))
      << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return Line("window Backup contents ").find("items=1|PC1") != std::string::npos; }, 30))
      << Hook("TREE");
  // The set's drive marked from the keyboard: Tab to the contents tree,
  // whose cursor the job put on its folder's parent, Home to its first row
  // (the computer), Down, Space (which clears the drive's part mark the
  // job's folder gave it), Space.
  const auto focusIs = [&](const std::string& pattern) {
    return Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus",
                          "--until", pattern, "--seconds", "1"}, 40).exitCode == 0;
  };
  for (int i = 0; i < 30 && !focusIs("^tree table: Backup contents"); ++i) ASSERT_TRUE(Run({"xdotool", "key", "Tab"}));
  ASSERT_TRUE(focusIs("^tree table: Backup contents \\| row [0-9]+: (\\[.\\] )?src74"));
  ASSERT_TRUE(Run({"xdotool", "key", "Home"}));
  ASSERT_TRUE(focusIs("^tree table: Backup contents \\| row 0: "));
  ASSERT_TRUE(Run({"xdotool", "key", "Down"}));
  ASSERT_TRUE(focusIs("^tree table: Backup contents \\| row 1: \\[-\\] C:"));
  ASSERT_TRUE(Run({"xdotool", "key", "space"}));
  ASSERT_TRUE(focusIs("^tree table: Backup contents \\| row 1: \\[ \\] C:"));
  ASSERT_TRUE(Run({"xdotool", "key", "space"}));
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("row list=Backup contents at=0.0 ", 0) == 0) return line.find(" box=1 ") != std::string::npos;
    return false;
  }, 20)) << Hook("TREE");
  // The target step: back where each item was.
  ASSERT_TRUE(Run({"xdotool", "key", "ctrl+2"}));
  ASSERT_TRUE(focusIs("^radio button: Back where each item was backed up from$"));
  ASSERT_TRUE(Run({"xdotool", "key", "ctrl+4"}));

  const auto orders = keepline::testing::ReadTabOrders(KEEPLINE_SOURCE_DIR "/vaultdesk/app/tests/tab-order.txt");
  const auto found = orders.find("restore start");
  ASSERT_NE(found, orders.end()) << "no order for restore start in tab-order.txt";
  const std::vector<std::string>& expected = found->second;
  const auto r = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                "--tab-walk", "--limit", "90", "--start", expected.front()},
                               240);
  Desktop().Screenshot("restore-start");
  std::string start, faults;
  std::vector<std::string> cycle, backward;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("start ", 0) == 0) cycle.push_back(start = line.substr(6));
    else if (line.rfind("forward ", 0) == 0) cycle.push_back(line.substr(8));
    else if (line.rfind("backward ", 0) == 0) backward.push_back(line.substr(9));
    else faults += line + "\n";
  }
  EXPECT_EQ(faults, "");
  std::vector<std::string> forward, back;
  for (const std::string& stop : expected)
    if (stop.rfind("< ", 0) != 0) forward.push_back(stop);
  for (auto stop = expected.rbegin(); stop + 1 != expected.rend(); ++stop)
    back.push_back(stop->rfind("< ", 0) == 0 ? stop->substr(2) : *stop);
  EXPECT_EQ(start, forward.front()) << "the focus does not start on the page's first control";
  EXPECT_EQ(keepline::testing::JoinedLines(cycle), keepline::testing::JoinedLines(forward)) << "Tab";
  EXPECT_EQ(keepline::testing::JoinedLines(backward), keepline::testing::JoinedLines(back)) << "Shift+Tab";
}

}  // namespace
