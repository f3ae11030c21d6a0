// The keyboard's order of Vaultdesk's pages, steps, sheets and dialogs on
// the shared test desktop: each is brought up, then Tab is pressed until the
// focus is back where it started and Shift+Tab the same way back, the
// control in focus read each time through AT-SPI (as a screen reader hears
// it). The order must be the one in tab-order.txt beside this file, forward
// and backward, starting on the page's first control; a control that drops
// out, a stop nobody can use or a window that keeps Tab fails. The start
// steps are walked with a job that lets them show their pages, and the
// backup Start step's message without a source, and every property sheet,
// are read and closed from the keyboard. The hook and AT-SPI read the rows
// of the chosen destinations alike. Screenshots with the focus shown in
// <build>/artefacts/tab-order/.
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using keepline::testing::DescribeWalk;
using keepline::testing::ExpectTabOrder;
using keepline::testing::ReadTabOrders;
using keepline::testing::TabWalk;
using keepline::testing::WaitUntil;
using keepline::testing::WalkTabOrder;

class TabOrderTest : public keepline::testing::VaultdeskWindowTest {
 protected:
  TabOrderTest() : VaultdeskWindowTest("tab-order") {}

  void Key(const std::string& key) {
    const auto r = Desktop().Run({"xdotool", "key", key});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  void Command(const std::string& command) { ASSERT_EQ(Hook("COMMAND " + command), "OK"); }
  bool WaitPage(const std::string& type) {
    return WaitUntil([&] { return Line("pagetype ") == type; }, 10);
  }
  // A push button of the main window pressed through AT-SPI, as a screen
  // reader's user presses it.
  void Press(const std::string& button) {
    const auto r = Desktop().Run(
        {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_press.py", "Vaultdesk", "Keepline 5", button}, 40);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  bool DialogShown() const { return !Line("dialog ").empty(); }

  // The object in focus as AT-SPI reads it ("role: name"), once it
  // matches `pattern`; the last one read after 10 s.
  std::string FocusUntil(const std::string& pattern) {
    const auto r = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                  "--focus", "--until", pattern, "--seconds", "10"},
                                 40);
    return r.output.substr(0, r.output.find('\n'));
  }

  // Walks the page or dialog on show and compares it with its checked-in
  // order; every difference is a failure of the case, the actual order is
  // kept for a look (and for the list when a page changes on purpose).
  void Check(const std::string& name, const std::vector<std::string>& expected) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(expected.empty()) << "no order for " << name << " in tab-order.txt";
    const TabWalk walk = WalkTabOrder(Desktop(), expected.empty() ? std::string() : expected.front());
    Desktop().Screenshot(name);
    m_actual += DescribeWalk(name, walk);
    ExpectTabOrder(walk, expected);
  }

  // The object in focus as AT-SPI reads it ("role: name", a tree's row
  // after " | row N: "), once it is not `otherThan`, else after `seconds`.
  std::string FocusLine(const std::string& otherThan = {}, double seconds = 5) {
    std::vector<std::string> argv = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                     "--focus", "--seconds", std::to_string(seconds)};
    if (!otherThan.empty()) argv.insert(argv.end(), {"--other-than", otherThan});
    const auto r = Desktop().Run(argv, static_cast<int>(seconds) + 40);
    return r.output.substr(0, r.output.find('\n'));
  }
  // Whether the focus comes to match `pattern` within `seconds`.
  bool FocusMatches(const std::string& pattern, double seconds = 10) {
    return Desktop()
               .Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus",
                     "--until", pattern, "--seconds", std::to_string(seconds)},
                    static_cast<int>(seconds) + 40)
               .exitCode == 0;
  }
  bool Shown(const std::string& window) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + window + " ", 0) == 0 && line.find(" shown=1 ") != std::string::npos) return true;
    return false;
  }
  // `key` pressed until the focus matches `pattern` (it may already), each
  // press waited on to move the focus.
  ::testing::AssertionResult KeyUntil(const std::string& key, const std::string& pattern, int presses = 40) {
    const std::regex wanted(pattern);
    std::string line = FocusLine({}, 1);
    for (int i = 0; !std::regex_search(line, wanted); ++i) {
      if (i == presses) return ::testing::AssertionFailure() << key << " never reaches /" << pattern << "/: " << line;
      Key(key);
      line = FocusLine(line);
    }
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    std::ofstream(Desktop().ArtefactFolder() + "/tab-order-actual.txt") << m_actual;
    VaultdeskWindowTest::TearDown();
  }

  std::string m_actual;
};

TEST_F(TabOrderTest, EveryPageStepSheetAndDialogIsWalkedForwardAndBackInReadingOrder) {
  const auto orders = ReadTabOrders(KEEPLINE_SOURCE_DIR "/vaultdesk/app/tests/tab-order.txt");
  auto order = [&](const std::string& name) {
    const auto found = orders.find(name);
    return found == orders.end() ? std::vector<std::string>() : found->second;
  };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");

  // A page shown again starts on its first control, also after a step or
  // a kind changed what it shows.
  auto showAgain = [&](const std::string& command, const std::string& type) {
    Command(command == "32771" ? "32772" : "32771");
    ASSERT_TRUE(WaitPage(command == "32771" ? "2" : "1"));
    Command(command);
    ASSERT_TRUE(WaitPage(type));
  };

  // The backup page: the continuous job's filter, then the file job's
  // source tree and the image job's disks, chosen from the keyboard on the
  // kind strip. The continuous service does not run here, so a new job
  // opens on the file job's source tree: continuous protection first.
  ASSERT_EQ(FocusUntil("^radio button: Continuous protection$"), "radio button: Continuous protection");
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 6015 ").find("shown=1") != std::string::npos; }, 10))
      << Hook("TREE");
  showAgain("32771", "1");
  Check("backup continuous", order("backup continuous"));
  for (const char* step : {"Destination", "Schedule"}) {
    Press(step);
    Check(std::string("backup ") + step, order(std::string("backup ") + step));
  }
  Press("Source");
  showAgain("32771", "1");
  Key("Tab");
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 821 ").find("shown=1") != std::string::npos; }, 10))
      << Hook("TREE");
  // The kind's pages come under the button, which keeps the keyboard and
  // reads as focused.
  EXPECT_EQ(FocusUntil("^radio button: File backup$"), "radio button: File backup") << Line("focus ");
  showAgain("32771", "1");
  Check("backup files", order("backup files"));
  // The file job's destination: its drop-down list first.
  Press("Destination");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 6001 ").find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  showAgain("32771", "1");
  Check("backup files Destination", order("backup files Destination"));
  Press("Source");
  showAgain("32771", "1");
  Key("Tab");
  Key("Tab");
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 5939 ").find("shown=1") != std::string::npos; }, 10))
      << Hook("TREE");
  EXPECT_EQ(FocusUntil("^radio button: Image backup$"), "radio button: Image backup") << Line("focus ");
  showAgain("32771", "1");
  Check("backup image", order("backup image"));

  // The restore page: the set list and its contents, for file sets and
  // for images; its later steps.
  Command("32772");
  ASSERT_TRUE(WaitPage("2"));
  Check("restore files", order("restore files"));
  for (const char* step : {"Target", "Options"}) {
    Press(step);
    Check(std::string("restore ") + step, order(std::string("restore ") + step));
  }
  Press("Source");
  showAgain("32772", "2");
  Key("Tab");
  Key("space");
  showAgain("32772", "2");
  Check("restore images", order("restore images"));

  // The other pages.
  const struct {
    const char* name;
    const char* command;
    const char* type;
  } pages[] = {{"job manager", "32769", "14"}, {"compare", "32773", "3"}, {"migration", "32766", "15"},
               {"utilities", "32767", "16"}};
  for (const auto& page : pages) {
    Command(page.command);
    ASSERT_TRUE(WaitPage(page.type)) << page.name;
    Check(page.name, order(page.name));
  }
  Command("32771");
  ASSERT_TRUE(WaitPage("1"));
  Press("Reports");
  ASSERT_TRUE(WaitUntil([&] { return Line("page ") == "2"; }, 10));
  Check("reports", order("reports"));

  // The dialogs and sheets the hook opens, each closed by Escape.
  const struct {
    const char* name;
    const char* request;
  } dialogs[] = {{"new task", "DIALOG newtask"},     {"logon", "DIALOG infopair"},  {"file name", "DIALOG filename"},
                 {"erase choice", "DIALOG erase"},   {"tabs", "DIALOG tabs"},      {"options", "DIALOG options 1"},
                 {"ftp options", "DIALOG ftpoptions"}, {"ftp site", "DIALOG ftpsite"}, {"about", "COMMAND 57664"}};
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.name);
    ASSERT_EQ(Hook(dialog.request), "OK");
    ASSERT_TRUE(WaitUntil([&] { return DialogShown(); }, 10)) << Hook("TREE");
    Check(dialog.name, order(dialog.name));
    Key("Escape");
    ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
  }
}

// The hook reads the chosen destinations' rows as a screen reader does:
// a folder marked from the keyboard in the file job's destination tree is
// the list's one row, its cells the same for both, and unmarked it is gone.
TEST_F(TabOrderTest, AFolderMarkedByKeyIsTheChosenDestinationsRowForTheHookAndTheScreenReader) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");
  Command("32772");
  ASSERT_TRUE(WaitPage("2"));
  Command("32771");
  ASSERT_TRUE(WaitPage("1"));
  ASSERT_EQ(FocusUntil("^radio button: Continuous protection$"), "radio button: Continuous protection");
  Key("Tab");
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 821 ").find("shown=1") != std::string::npos; }, 10)) << Hook("TREE");
  Press("Destination");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 6001 ").find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  // Shown again, the page starts on its first control.
  Command("32772");
  ASSERT_TRUE(WaitPage("2"));
  Command("32771");
  ASSERT_TRUE(WaitPage("1"));
  ASSERT_EQ(FocusUntil("^combo box: Destination type$"), "combo box: Destination type") << Hook("TREE");
  Key("Tab");
  ASSERT_NE(FocusUntil("^tree table: Local folders \\| row 0: "), "") << Hook("TREE");
  Key("Down");
  // The user's Home folder first, then drive C: by the folder it maps to,
  // the root (the test's drive table names none).
  const std::string home = FocusUntil("\\| row 1: .*Home");
  ASSERT_NE(home.find("| row 1: [ ] Home"), std::string::npos) << home;
  Key("Down");
  const std::string drive = FocusUntil("\\| row 2: .*/");
  ASSERT_NE(drive.find("| row 2: [ ] /"), std::string::npos) << drive;
  Key("space");
  // The row in the hook: the list's count and the first cell, and the
  // row's cells.
  std::string cells;
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream in(Hook("TREE"));
    cells.clear();
    for (std::string line; std::getline(in, line);)
      if (line.rfind("row list=1476 at=0 ", 0) == 0) cells = line.substr(line.find(" cells=") + 7);
    return Line("window 1476 ").find(" items=1|Target 1") != std::string::npos && !cells.empty();
  }, 10)) << Hook("TREE");
  EXPECT_EQ(cells.rfind("Target 1|/", 0), 0u) << "the drive's Linux folder: " << cells;
  Desktop().Screenshot("chosen-destination");
  // The same cells through AT-SPI.
  const auto read = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                   "--showing", "--rows"},
                                  120);
  std::string spoken;
  std::istringstream lines(read.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("cell Chosen destinations\t", 0) == 0) spoken += line.substr(line.rfind('\t') + 1) + "|";
  EXPECT_EQ(spoken, cells + "|") << read.output;
  // Unmarked: no row.
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1476 ").find(" items=0") != std::string::npos; }, 10))
      << Hook("TREE");
  EXPECT_EQ(Hook("TREE").find("row list=1476 "), std::string::npos);
}

// The backup page's Start step with no source chosen says so in a message
// box: read by a screen reader (title, text and button), its OK in focus
// and kept there by Tab, closed by Escape and by Enter, back on the source
// step; opened by the step's key and by a screen reader's press, after
// which the same connection, as a screen reader keeps one, must still be
// answered.
TEST_F(TabOrderTest, TheStartStepsNoSourceMessageIsReadAndClosedByTheKeyboard) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");
  const std::string text = "Choose at least one file, folder or volume to back up.";
  const struct {
    bool pressed;  // through AT-SPI, else by the step's key
    const char* close;
  } cases[] = {{true, "Escape"}, {false, "Return"}, {true, "Return"}, {false, "Escape"}, {true, "Escape"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pressed ? "pressed" : "key") + ", closed by " + c.close);
    if (c.pressed) {
      const auto r = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_press.py", "Vaultdesk",
                                    "Keepline 5", "Start", "--then-read", text},
                                   60);
      EXPECT_EQ(r.exitCode, 0) << r.output;
    } else {
      Key("ctrl+4");
    }
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog ").rfind("message860 ", 0) == 0; }, 10)) << Hook("TREE");
    const auto read = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                     "--window", "Keepline 5", "--role", "alert", "--showing", "--expect", text,
                                     "--expect", "OK"},
                                    40);
    EXPECT_EQ(read.exitCode, 0) << read.output;
    EXPECT_TRUE(FocusMatches("^push button: OK$")) << FocusLine();
    Key("Tab");
    EXPECT_TRUE(FocusMatches("^push button: OK$")) << FocusLine();
    Desktop().Screenshot(std::string("no source ") + (c.pressed ? "pressed " : "key ") + c.close);
    Key(c.close);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog ").empty(); }, 10)) << Hook("TREE");
    EXPECT_TRUE(FocusMatches("^radio button: Continuous protection$")) << FocusLine();
    EXPECT_EQ(Line("pagetype "), "1");
  }
}

// The start steps, which show their page only for a job that names what
// to back up or restore: the backup page's for a file job whose source and
// destination folders are marked from the keyboard in their trees, on a
// drive C: of the test's own.
class StartStepTabOrderTest : public TabOrderTest {
 protected:
  StartStepTabOrderTest() {
    const std::string drive = (Root() / "c").string();
    std::filesystem::create_directories(Root() / "c/source");
    std::filesystem::create_directories(Root() / "c/sets");
    std::ofstream(Root() / "c/source/a.txt") << "a";
    keepline::testing::WriteWholeFile((Root() / "machine/etc/keepline/platform.ini").string(),
                                      keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + drive + "\n"));
  }
  // A folder of drive C: marked in the tree in focus: each level opened
  // with "+", the next row taken with Down.
  void MarkFolder(const std::string& computer, const std::string& folder) {
    if (!computer.empty()) {
      ASSERT_TRUE(KeyUntil("Down", "\\| row \\d+: (\\[.\\] )?" + computer));
      Key("plus");
    }
    // Drive C: by the name of the folder it maps to.
    ASSERT_TRUE(KeyUntil("Down", "\\| row \\d+: (\\[.\\] )?c( |$)"));
    Key("plus");
    ASSERT_TRUE(KeyUntil("Down", "\\| row \\d+: (\\[.\\] )?" + folder + "( |$)"));
    Key("space");
    ASSERT_TRUE(FocusMatches("\\| row \\d+: \\[x\\] " + folder + "( |$)")) << FocusLine();
  }
};

TEST_F(StartStepTabOrderTest, TheBackupStartStepIsWalkedForwardAndBackInReadingOrder) {
  const auto orders = ReadTabOrders(KEEPLINE_SOURCE_DIR "/vaultdesk/app/tests/tab-order.txt");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");
  // The file job's kind, its source folder, then its destination folder.
  ASSERT_TRUE(KeyUntil("Tab", "^radio button: File backup$"));
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821"); }, 10)) << Hook("TREE");
  ASSERT_TRUE(KeyUntil("Tab", "^tree table: Folders"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  MarkFolder(host, "source");
  Press("Destination");
  ASSERT_TRUE(KeyUntil("Tab", "^tree table: "));
  MarkFolder("", "sets");
  Press("Start");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5890"); }, 20)) << Hook("TREE");
  const auto found = orders.find("backup start");
  Check("backup start", found == orders.end() ? std::vector<std::string>() : found->second);
  // The countdown stopped from the keyboard (its question answered Yes by
  // Enter), so that no job is handed over; the steps then go.
  ASSERT_TRUE(KeyUntil("Tab", "^push button: Stop$"));
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog ").rfind("message860 ", 0) == 0; }, 10)) << Hook("TREE");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog ").empty(); }, 10)) << Hook("TREE");
  Press("Source");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821"); }, 10)) << Hook("TREE");
}

// The property sheets, whose caption buttons the skin places past the
// window's edge so that none shows: each is closed from the keyboard by
// Escape, and by its Cancel and its OK, reached by Tab and read by name;
// every control of each sheet's first page has a name for screen readers.
TEST_F(TabOrderTest, EachPropertySheetIsClosedFromTheKeyboard) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");
  const struct {
    const char* request;
    bool answers;  // the hook's last answer is the sheet's OK or Cancel
  } sheets[] = {{"DIALOG options 1", false}, {"DIALOG options 2", false}, {"DIALOG options 3", false},
                {"DIALOG ftpoptions", true}};
  const struct {
    const char* button;  // none: Escape
    const char* key;
    int answer;
  } closings[] = {{"", "Escape", 2}, {"Cancel", "space", 2}, {"OK", "space", 1}};
  for (const auto& sheet : sheets) {
    for (const auto& closing : closings) {
      const std::string by = *closing.button ? closing.button : closing.key;
      SCOPED_TRACE(std::string(sheet.request) + ", closed by " + by);
      ASSERT_EQ(Hook(sheet.request), "OK");
      ASSERT_TRUE(WaitUntil([&] { return DialogShown(); }, 10)) << Hook("TREE");
      const std::string dialog = Line("dialog ");
      const std::string name = dialog.substr(0, dialog.find(' '));
      // No caption button of the sheet shows, for the eye or a reader.
      EXPECT_TRUE(Line("control " + name + " caption-close ").find("shown=1") == std::string::npos) << Hook("TREE");
      const std::string title = dialog.substr(dialog.find(" title=") + 7);
      const auto read = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                       "--window", title, "--expect", "OK", "--expect", "Cancel"},
                                      60);
      EXPECT_EQ(read.exitCode, 0) << read.output;
      if (*closing.button) {
        ASSERT_TRUE(KeyUntil("Tab", std::string("^push button: ") + closing.button + "$"));
      }
      Desktop().Screenshot(std::string("sheet ") + sheet.request + " " + by);
      Key(closing.key);
      ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
      if (sheet.answers) {
        EXPECT_EQ(Line("lastbox "), std::to_string(closing.answer));
      }
    }
  }
}

}  // namespace
