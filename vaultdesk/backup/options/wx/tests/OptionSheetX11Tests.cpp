// The backup options sheet in real windows on the shared test desktop: the
// sheet of a file job opened through the test hook, each of its pages set
// through its controls and drawn (screenshots in
// <build>/artefacts/gui-backup-options/, compared with the reference images
// beside this file), compression turned off from the keyboard, OK by a
// click, and the user's option file holding the choices and the profile
// items page's list; then Cancel after a change
// leaves the file as it was; then the sheet with the FTP server page alone,
// its fields named for screen readers and Cancel keeping the file. Beside
// it: a new file job made on the real backup pages, its sheet set the same
// way, saved as a job file through Save As and its file dialog.
#include "testing/AppWindows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

const std::string kReferences = KEEPLINE_SOURCE_DIR "/vaultdesk/backup/options/wx/tests/reference/";
constexpr double kDifferingPixels = 250;

class OptionSheetWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  OptionSheetWindows() : VaultdeskWindowTest("gui-backup-options") {}
  void Key(const std::string& key) {
    const auto r = Desktop().Run({"xdotool", "key", key});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  void ClickControl(const std::string& name) {
    const std::string line = Line("controlrect backupoptions " + name + " ");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    for (const std::vector<std::string>& step : {std::vector<std::string>{"xdotool", "mousemove", std::to_string(x + w / 2),
                                                                          std::to_string(y + h / 2)},
                                                std::vector<std::string>{"xdotool", "click", "1"}})
      EXPECT_EQ(Desktop().Run(step).exitCode, 0);
  }
  // The shown window of the name (its rect), or none.
  std::optional<std::array<int, 4>> Shown(const std::string& name) const {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("window " + name + " ", 0) != 0 || line.find(" shown=1 ") == std::string::npos) continue;
      std::array<int, 4> r{};
      const size_t at = line.find(" rect=");
      if (at != std::string::npos && std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3]) == 4)
        return r;
    }
    return std::nullopt;
  }
  void ClickAt(int x, int y) {
    for (const std::vector<std::string>& step : {std::vector<std::string>{"xdotool", "mousemove", std::to_string(x),
                                                                          std::to_string(y)},
                                                std::vector<std::string>{"xdotool", "click", "1"}})
      EXPECT_EQ(Desktop().Run(step).exitCode, 0);
  }
  void Click(const std::string& name) {
    std::optional<std::array<int, 4>> r;
    ASSERT_TRUE(WaitUntil([&] { return (r = Shown(name)) && (*r)[2] > 0 && (*r)[3] > 0; }, 10)) << name << Hook("TREE");
    ClickAt((*r)[0] + (*r)[2] / 2, (*r)[1] + (*r)[3] / 2);
  }
  // An attribute of the saved job file as xmllint reads it.
  static std::string XPath(const std::string& file, const std::string& expression) {
    std::string out = keepline::testing::RunProgram({"xmllint", "--xpath", expression, file}).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string OptionFile() const { return (Root() / "home/.config/keepline/Option/BackupOption.BOF").string(); }
  // Run by scripts/gui-e2e: the option file OK wrote and a screenshot of
  // each page stay in the folder it names.
  void KeepForE2e() const {
    const char* folder = std::getenv("KEEPLINE_GUI_E2E_FOLDER");
    if (folder == nullptr || *folder == 0) return;
    fs::create_directories(folder);
    const auto copy = [&](const fs::path& from, const std::string& name) {
      std::error_code error;
      fs::copy_file(from, fs::path(folder) / name, fs::copy_options::overwrite_existing, error);
      EXPECT_FALSE(error) << from << ": " << error.message();
    };
    copy(OptionFile(), "BackupOption.BOF");
    for (int page = 0; page < 7; ++page)
      copy(fs::path(Desktop().ArtefactFolder()) / ("page-" + std::to_string(page) + ".png"),
           "page-" + std::to_string(page) + ".png");
  }
};

TEST_F(OptionSheetWindows, AFileJobsSheetDrawsItsPagesAndOkKeepsWhatWasChosen) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  // The frame mapped and drawn first, so the window manager cannot raise it
  // over the sheet afterwards.
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  ASSERT_EQ(Hook("DIALOG options 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog backupoptions ").empty(); }, 20)) << Hook("TREE");
  const std::string sheet = Desktop().WaitForWindow("^Backup Options$", 10);
  ASSERT_FALSE(sheet.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", sheet}).exitCode, 0);
  // The job of the scenario, set page by page through the pages' own
  // controls (the hook sets each as a click or typing would, with its
  // event); compression is turned off from the keyboard below.
  using Settings = std::vector<std::pair<int, std::string>>;
  const std::vector<Settings> settings = {
      {{1034, "1"}, {1177, "1"}, {1447, "640 MB"}},                          // compare, tone, span
      {},                                                                    // media
      {},                                                                    // profile items
      {{5835, "1"}, {5833, "1"}, {5838, "*.abc"}, {5839, "1"}},              // pictures, custom, excluded
      {{1195, "1"}, {1129, "Secret-42"}, {1130, "Secret-42"}, {1196, "1"}, {1185, "256 bits"}},
      {{1350, "a.b@example.org"}, {1343, "c_d@example.org"}, {1344, "e@mail.example.org"}},
      {{112, "1"}, {109, "1"}, {9056, "1"}, {9058, "/bin/true"}},            // virus scan, third mode, script
  };
  const auto apply = [&](int page) {
    for (const auto& [id, value] : settings[static_cast<size_t>(page)])
      EXPECT_EQ(Hook("SET " + std::to_string(id) + " " + value), "OK") << "page " << page << ", control " << id;
  };
  apply(0);
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  Desktop().Screenshot("page-0");
  // The pictures are compared over the sheet only: the page behind it is
  // another page's business.
  int sx = 0, sy = 0, sw = 0, sh = 0;
  ASSERT_EQ(std::sscanf(Line("dialog backupoptions ").c_str(), "rect=%d,%d,%d,%d", &sx, &sy, &sw, &sh), 4)
      << Hook("TREE");
  const std::string sheetArea =
      "[" + std::to_string(sw) + "x" + std::to_string(sh) + "+" + std::to_string(sx) + "+" + std::to_string(sy) + "]";
  // The references were taken with the sheet centred on the frame; where
  // the window manager put it this time is not what the pictures check.
  int fx = 0, fy = 0, fw = 0, fh = 0;
  ASSERT_EQ(std::sscanf(Line("frame ").c_str(), "%d %d %d %d", &fx, &fy, &fw, &fh), 4) << Hook("TREE");
  const std::string referenceArea = "[" + std::to_string(sw) + "x" + std::to_string(sh) + "+" +
                                    std::to_string(fx + (fw - sw) / 2) + "+" + std::to_string(fy + (fh - sh) / 2) + "]";
  // The tab strip has the focus: each page in turn, then back to the first.
  for (int page = 1; page < 7; ++page) {
    Key("Right");
    ASSERT_TRUE(Desktop().WaitDrawn(sheet));
    apply(page);
    ASSERT_TRUE(Desktop().WaitDrawn(sheet));
    Desktop().Screenshot("page-" + std::to_string(page));
  }
  // Every control a person can reach has a name a screen reader can say.
  const auto atspi =
      Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk"}, 60);
  EXPECT_EQ(atspi.exitCode, 0) << atspi.output;
  for (int page = 0; page < 6; ++page) Key("Left");
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  // The first control of the general page: compression, on by default.
  Key("Tab");
  Key("space");
  Desktop().Screenshot("general-changed");
  ClickControl("1");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(OptionFile()); }, 10));
  const auto fields = keepline::testing::RunProgram({"/usr/bin/python3", OPTION_FILE_READER, "record", OptionFile()});
  // Compression off (3 is on).
  EXPECT_NE(fields.output.find("compression\t1\n"), std::string::npos) << fields.output;
  // What was set: read back from the stored form by the independent reader.
  for (const char* field : {"compare\t1\n", "tone\t1\n", "usePassword\t1\n", "encrypt\t1\n", "password\t\n",
                            "secondPassword\t\n", "filterPictures\t1\n", "filterCustom\t1\n",
                            "customTypes\t*.abc\n", "sender\ta.b@example.org\n", "recipients1\tc_d@example.org\n",
                            "recipients2\te@mail.example.org\n", "virusScan\t1\n",
                            "virusScanAction\t2\n", "keySizeCode\t2\n", "filterAction\t0\n", "spanSize\t640\n",
                            "script4\t/bin/true\n"})
    EXPECT_NE(fields.output.find(field), std::string::npos) << field << " in\n" << fields.output;
  EXPECT_NE(fields.output.find("optionWord1\t1\n"), std::string::npos) << fields.output;
  // The profile items page was shown: its standard list (the home, at
  // least) went into the file.
  EXPECT_EQ(fields.output.find("myProfileItems.count\t0\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("myProfileItems.0.1\tC:\\"), std::string::npos) << fields.output;
  const std::string saved = keepline::testing::ReadWholeFile(OptionFile());
  KeepForE2e();
  // Each page as drawn against its reference image, looked at when it was
  // taken: a blinking caret or antialiasing moves some pixels; one check
  // box drawn otherwise moves about a thousand, a page drawn wrong many more.
  for (int page = 0; page < 7; ++page) {
    const std::string name = "page-" + std::to_string(page) + ".png";
    const auto r =
        keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "10%", kReferences + name + referenceArea,
                                       Desktop().ArtefactFolder() + "/" + name + sheetArea, "null:"});
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << name << ": " << r.output;
    EXPECT_LE(std::strtod(r.output.c_str(), nullptr), kDifferingPixels) << name << " differs from " << kReferences
                                                                        << name << " in pixels: " << r.output;
  }

  // Cancel after a change: the file stays as it was.
  ASSERT_EQ(Hook("DIALOG options 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog backupoptions ").empty(); }, 20));
  const std::string again = Desktop().WaitForWindow("^Backup Options$", 10);
  ASSERT_FALSE(again.empty());
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", again}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(again));
  Key("Tab");
  Key("space");
  Key("Escape");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10));
  EXPECT_EQ(keepline::testing::ReadWholeFile(OptionFile()), saved);

  // The FTP server page alone, as the FTP destination tree opens it.
  ASSERT_EQ(Hook("DIALOG ftpoptions"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog backupoptions ").empty(); }, 20));
  const std::string ftp = Desktop().WaitForWindow("^FTP Server$", 10);
  ASSERT_FALSE(ftp.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", ftp}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(ftp));
  Desktop().Screenshot("ftp-only");
  const auto ftpNames =
      Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--window",
                     "FTP Server", "--expect", "Saved sites", "--expect", "Server:", "--expect", "Port:", "--expect",
                     "User name:", "--expect", "Password:"},
                    60);
  EXPECT_EQ(ftpNames.exitCode, 0) << ftpNames.output;
  // A site typed and saved goes into the site file at once (kept when the
  // sheet is then cancelled); the password is typed into a masked field.
  // From the tabs: the site list, New, Save (Delete is off), then the server.
  const auto type = [&](const char* text) {
    ASSERT_EQ(Desktop().Run({"xdotool", "type", "--delay", "20", text}).exitCode, 0);
  };
  for (int i = 0; i < 4; ++i) Key("Tab");
  type("ftp.example.org");
  Key("Tab");
  Key("Tab");
  type("keeper");
  Key("Tab");
  type("Pw-9f3k");
  ASSERT_TRUE(Desktop().WaitDrawn(ftp));
  Desktop().Screenshot("ftp-typed");
  // Back over the user, port and server to Save.
  for (int i = 0; i < 4; ++i) Key("shift+Tab");
  Key("space");
  const std::string siteFile = OptionFile() + ".ftp";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(siteFile); }, 10)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(ftp));
  Desktop().Screenshot("ftp-saved");
  const auto sites = keepline::testing::RunProgram({"/usr/bin/python3", OPTION_FILE_READER, "ftp", siteFile});
  EXPECT_NE(sites.output.find("count\t1\n"), std::string::npos) << sites.output;
  EXPECT_NE(sites.output.find("sites.0.server\tftp.example.org\n"), std::string::npos) << sites.output;
  EXPECT_NE(sites.output.find("sites.0.user\tkeeper\n"), std::string::npos) << sites.output;
  Key("Escape");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10));
  EXPECT_EQ(keepline::testing::ReadWholeFile(OptionFile()), saved);

  // The FTP destination tree edits a saved site in the same sheet: its
  // fields come from the site, OK writes them back into it and leaves the
  // job's options alone.
  ASSERT_EQ(Hook("DIALOG ftpsite"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog backupoptions ").empty(); }, 20));
  const std::string editor = Desktop().WaitForWindow("^FTP", 10);
  ASSERT_FALSE(editor.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", editor}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(editor));
  // The user's field, whose text is replaced (the server and port stay).
  ClickControl("1025");
  Key("ctrl+a");
  type("keeper");
  Desktop().Screenshot("ftp-site");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10)) << Hook("TREE");
  EXPECT_TRUE(WaitUntil([&] { return Line("lastsite ") == "127.0.0.1 2121 keeper"; }, 10)) << Hook("TREE");
  EXPECT_EQ(keepline::testing::ReadWholeFile(OptionFile()), saved);
}

// The miscellaneous page's list of paths to snapshot is the checked list:
// Add appends a chosen file once, unmarked (the same file again is only
// selected), Remove deletes the selected entry and the entry before it
// takes the selection; the rows as the test hook and a screen reader read
// them.
TEST_F(OptionSheetWindows, TheMiscellaneousPagesCheckedListAddsAPathOnceAndDeletesTheSelectedOne) {
  const fs::path folder = Root() / "c/snap";
  const std::string first = (folder / "first.db").string(), second = (folder / "second.db").string();
  keepline::testing::WriteWholeFile(first, "one\n");
  keepline::testing::WriteWholeFile(second, "two\n");
  Start();
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  // A file backup's options, from its step button.
  Click("5776");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value(); }, 15)) << Hook("TREE");
  Click("step6");
  const std::string sheet = Desktop().WaitForWindow("^Backup Options$", 20);
  ASSERT_FALSE(sheet.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", sheet}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  for (int page = 1; page < 7; ++page) Key("Right");
  ASSERT_TRUE(WaitUntil([&] { return Shown("9051").has_value() && Shown("9052").has_value(); }, 10)) << Hook("TREE");
  // The page's list is the checked list control.
  EXPECT_NE(Line("window 9051 ").find("class=CCheckedListCtrl "), std::string::npos) << Line("window 9051 ");
  // The list's rows, "box|text" each, in order.
  const auto rows = [&] {
    std::vector<std::string> out;
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("row list=9051 ", 0) != 0) continue;
      const size_t box = line.find(" box="), cells = line.find(" cells=");
      if (box == std::string::npos || cells == std::string::npos) continue;
      const std::string texts = line.substr(cells + 7);
      out.push_back(line.substr(box + 5, cells - box - 5) + "|" + texts.substr(texts.find('|') + 1));
    }
    return out;
  };
  const auto add = [&](const std::string& path) {
    Click("9052");
    const std::string dialog = Desktop().WaitForWindow("^Open$", 20);
    ASSERT_FALSE(dialog.empty()) << Hook("TREE");
    ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", dialog}).exitCode, 0);
    ASSERT_TRUE(Desktop().WaitDrawn(dialog));
    ASSERT_EQ(Desktop().Run({"xdotool", "type", "--delay", "10", path}).exitCode, 0);
    Key("Return");
    ASSERT_TRUE(WaitUntil([&] { return Desktop().WaitForWindow("^Open$", 0).empty(); }, 10));
  };
  const std::vector<std::string> none = rows();
  add(first);
  ASSERT_TRUE(WaitUntil([&] { return rows().size() == none.size() + 1; }, 10)) << Hook("TREE");
  add(second);
  ASSERT_TRUE(WaitUntil([&] { return rows().size() == none.size() + 2; }, 10)) << Hook("TREE");
  // Added entries are not marked.
  std::vector<std::string> expected = none;
  expected.push_back("0|" + first);
  expected.push_back("0|" + second);
  EXPECT_EQ(rows(), expected);
  // The first file again: no second entry; it is selected instead, so
  // Remove deletes it.
  add(first);
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  EXPECT_EQ(rows(), expected);
  const auto focus = [&](const std::string& until) {
    return Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus",
                          "--until", until, "--seconds", "10"},
                         60);
  };
  // The list has the keyboard, its cursor on the entry found.
  const auto found = focus("Paths to snapshot.*" + first);
  EXPECT_EQ(found.exitCode, 0) << found.output;
  Desktop().Screenshot("misc-checked-list");
  const auto cells = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                    "--window", "Backup Options", "--rows", "--expect", "Paths to snapshot"},
                                   60);
  EXPECT_EQ(cells.exitCode, 0) << cells.output;
  EXPECT_NE(cells.output.find(second), std::string::npos) << cells.output;
  Click("1386");
  expected.erase(expected.end() - 2);
  ASSERT_TRUE(WaitUntil([&] { return rows() == expected; }, 10)) << Hook("TREE");
  // The entry before the deleted one took the selection: the list has the
  // keyboard on it.
  const std::string before = expected.size() >= 2 ? expected[expected.size() - 2].substr(2) : second;
  const auto after = focus("Paths to snapshot.*" + before);
  EXPECT_EQ(after.exitCode, 0) << after.output;
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  Desktop().Screenshot("misc-checked-list-removed");
  Key("Escape");
  ASSERT_TRUE(WaitUntil([&] { return Desktop().WaitForWindow("^Backup Options$", 0).empty(); }, 10));
}

// A new file job made on the real backup pages (a source folder checked in
// the source tree, a destination folder in the destination tree), its sheet
// set as above, OK, then saved through the document's Save As command and
// its file dialog: the job file is well-formed and holds the choices.
TEST_F(OptionSheetWindows, ANewFileJobSetInItsSheetIsSavedAsAJobFileHoldingTheChoices) {
  // A drive C: of two folders, so the trees are walked by the keyboard; the
  // machine's own folders (the data folder a save needs) on D:.
  const fs::path drive = Root() / "c";
  keepline::testing::WriteWholeFile((drive / "source/top.txt").string(), "a file in the chosen folder\n");
  fs::create_directories(drive / "sets");
  fs::create_directories(Root() / "machine/saved");
  keepline::testing::WriteWholeFile((Root() / "machine/etc/keepline/platform.ini").string(),
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + drive.string() + "\nD=" + (Root() / "machine").string() + "\n"));
  Start();
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  // A file backup; the folder "source" of C: checked in the source tree:
  // the machine, its drive, then the folders in name order.
  Click("5776");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  std::optional<std::array<int, 4>> tree;
  ASSERT_TRUE(WaitUntil([&] { return (tree = Shown("Folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt((*tree)[0] + 60, (*tree)[1] + 10);
  for (const char* key : {"plus", "Down", "plus", "Down", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
  }
  Desktop().Screenshot("job-source");
  // The folder "sets" of C: checked in the destination tree; the job named.
  Click("step2");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6001").has_value(); }, 15)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  std::optional<std::array<int, 4>> places;
  ASSERT_TRUE(WaitUntil([&] { return (places = Shown("Local folders")).has_value(); }, 10)) << Hook("TREE");
  ClickAt((*places)[0] + 80, (*places)[1] + 10);
  for (const char* key : {"Down", "plus", "Down", "space"}) {
    Key(key);
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
  }
  Click("1021");
  Key("ctrl+a");
  ASSERT_EQ(Desktop().Run({"xdotool", "type", "--delay", "10", "SheetJob"}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("job-destination");

  // The job's sheet, each page set as in the scenario above.
  Click("step6");
  const std::string sheet = Desktop().WaitForWindow("^Backup Options$", 20);
  ASSERT_FALSE(sheet.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", sheet}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  using Settings = std::vector<std::pair<int, std::string>>;
  const std::vector<Settings> settings = {
      {{1034, "1"}, {1177, "1"}, {1447, "640 MB"}},
      {},
      {},
      {{5835, "1"}, {5833, "1"}, {5838, "*.abc"}, {5839, "1"}},
      {{1195, "1"}, {1129, "Secret-42"}, {1130, "Secret-42"}, {1196, "1"}, {1185, "256 bits"}},
      {{1350, "a.b@example.org"}, {1343, "c_d@example.org"}, {1344, "e@mail.example.org"}},
      {{112, "1"}, {109, "1"}, {9056, "1"}, {9058, "/bin/true"}},
  };
  for (int page = 0; page < 7; ++page) {
    if (page > 0) Key("Right");
    const Settings& set = settings[static_cast<size_t>(page)];
    // The first control answers once its page is shown.
    for (size_t i = 0; i < set.size(); ++i) {
      const std::string request = "SET " + std::to_string(set[i].first) + " " + set[i].second;
      if (i == 0) {
        EXPECT_TRUE(WaitUntil([&] { return Hook(request) == "OK"; }, 10)) << "page " << page << Hook("TREE");
      } else {
        EXPECT_EQ(Hook(request), "OK") << "page " << page << ", control " << set[i].first;
      }
    }
    ASSERT_TRUE(Desktop().WaitDrawn(sheet));
    Desktop().Screenshot("job-page-" + std::to_string(page));
  }
  for (int page = 0; page < 6; ++page) Key("Left");
  ASSERT_TRUE(Desktop().WaitDrawn(sheet));
  // Compression off from the keyboard, then OK by a click.
  Key("Tab");
  Key("space");
  ClickControl("1");
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog backupoptions ").empty(); }, 10)) << Hook("TREE");

  // Save As, the path typed into its file dialog.
  const std::string job = (Root() / "machine/saved/job.bjf").string();
  ASSERT_EQ(Hook("COMMAND 57604"), "OK");
  const std::string dialog = Desktop().WaitForWindow("^Save Job File$", 20);
  ASSERT_FALSE(dialog.empty()) << Hook("TREE");
  ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", dialog}).exitCode, 0);
  ASSERT_TRUE(Desktop().WaitDrawn(dialog));
  Key("ctrl+a");
  ASSERT_EQ(Desktop().Run({"xdotool", "type", "--delay", "10", job}).exitCode, 0);
  Desktop().Screenshot("job-save-as");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(job) && fs::file_size(job) > 0; }, 15)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return Desktop().WaitForWindow("^Save Job File$", 0).empty(); }, 10));

  const auto wellFormed = keepline::testing::RunProgram({"xmllint", "--noout", job});
  EXPECT_EQ(wellFormed.exitCode, 0) << wellFormed.output;
  const std::string text = keepline::testing::ReadWholeFile(job);
  const std::vector<std::pair<std::string, std::string>> attributes = {
      // Read by no engine.
      {"string(/job_def/@tone)", "1"},
      {"string(/job_def/@avscan)", "stop"},
      // A file job to a folder names no disc drive's interface.
      {"count(/job_def/@device_interface)", "0"},
      // Read by the engine.
      {"string(/job_def/@compare)", "1"},
      {"string(/job_def/@compression)", "0"},
      {"string(/job_def/@key_size)", "256"},
      {"string(/job_def/@post_job_script)", "/bin/true"},
      {"contains(//filter/@types, '*.abc')", "true"},
      {"string(/job_def/@span_size)", "640"},
      {"string(//notification/@from)", "a.b@example.org"},
      {"string(//notification/@email)", "c_d@example.org;e@mail.example.org"},
      // The folders chosen on the pages.
      {"string(//source//node/@path)", "C:\\source"},
      {"string(//destination/path/@value)", "C:\\sets\\SheetJob.QBS"},
  };
  for (const auto& [expression, value] : attributes)
    EXPECT_EQ(XPath(job, expression), value) << expression << " in\n" << text;
  // The password is stored encoded, never as typed.
  EXPECT_FALSE(XPath(job, "string(/job_def/@password)").empty()) << text;
  EXPECT_EQ(text.find("Secret-42"), std::string::npos) << text;

  // Run by scripts/gui-e2e: the job file stays beside the option file.
  fs::copy_file(job, Desktop().ArtefactFolder() + "/job.bjf", fs::copy_options::overwrite_existing);
  if (const char* keep = std::getenv("KEEPLINE_GUI_E2E_FOLDER"); keep && *keep) {
    fs::create_directories(keep);
    std::error_code error;
    fs::copy_file(job, fs::path(keep) / "job.bjf", fs::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << error.message();
  }
}

}  // namespace
