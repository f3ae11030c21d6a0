// The words a Linux user reads in Vaultdesk on the shared test desktop:
// every page of the frame, each step of the backup and restore pages that
// shows without running a job, the options sheets, the utilities' dialogs
// and the About box are brought up and every text on show is read through
// AT-SPI, as a screen reader reads it. No text may name a Windows shell's
// place or a drive-letter path: each hit is printed with the window and
// page it showed in. The source tree's computer is opened so that its
// drives show; drive C: is the test's own folder, which holds the home
// folder too. Drive P: is a window onto a partition of a disk image that no
// folder holds, and an image job backs it up: wherever it shows, it is
// named as Linux names it, never by its letter. An agent machine that
// answers the host search (a loopback answerer of the test's own) shows in
// the source tree under "Network", after the machine of the UNC table, as
// a file manager shows network places, and is reached there by the
// keyboard. Screenshots in <build>/artefacts/shown-words/.
#include "testing/AppWindows.h"
#include "testing/SearchAnswer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using keepline::testing::WaitUntil;

// What no shown text may match, each with the name its hits are told by.
const struct {
  const char* name;
  const char* pattern;
} kWindowsWords[] = {
    // "C:\\...", and a letter alone ("P:", "Sources: P:, Q:").
    {"drive-letter path", "(^|[^A-Za-z0-9_])[A-Z]:($|[\\\\\\s,;)])"}, {"Local Disk", "Local Disk"},
    {"My Computer", "My Computer"},             {"Entire Network", "Entire Network"},
    {"Workgroup", "Workgroup"},                 {"File folder", "File folder"},
    {"for Windows", "for Windows"},             {"This Computer", "This Computer"},
    {"My Network Places", "My Network Places"},
};

class ShownWordsTest : public keepline::testing::VaultdeskWindowTest {
 protected:
  ShownWordsTest() : VaultdeskWindowTest("shown-words") {
    std::filesystem::create_directories(Root() / "source/sub");
    std::ofstream(Root() / "source/a.txt") << "a";
    std::filesystem::create_directories(Root() / "home/Desktop/Letters");
    std::ofstream(Root() / "home/Desktop/note.txt") << "n";
    std::filesystem::create_directories(Root() / "srv/share");
    std::filesystem::create_directories(Root() / "machine/etc/keepline");
    // A disk image whose one FAT partition, "SYSTEM", only a window reaches.
    const std::string disk = (Root() / "disk0.img").string();
    std::filesystem::resize_file((std::ofstream(disk), disk), 16u << 20);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/bin/sh", "-c", "echo 'start=2048, type=6' | /usr/sbin/sfdisk -q '" + disk + "'"},
          {"/usr/sbin/mkfs.fat", "-F", "16", "--offset", "2048", "-n", "SYSTEM", disk, "14000"}}) {
      const auto made = keepline::testing::RunProgram(argv);
      EXPECT_EQ(made.exitCode, 0) << made.output;
    }
    // A share of the UNC table: the network the machine has.
    keepline::testing::WriteWholeFile((Root() / "machine/etc/keepline/platform.ini").string(),
                                      keepline::testing::WithLoopbackAgentSearch(
                                          "[drives]\nC=" + Root().string() + "\nP=;disk=0;partition=1\n[unc]\n\\\\fs1\\share=" +
                                          (Root() / "srv/share").string() + "\n[disks]\n0=" + disk + "\n"));
    // An image job of this computer that backs the raw partition up.
    char host[256] = {};
    EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::filesystem::path jobs = Root() / "machine/var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs";
    std::filesystem::create_directories(jobs);
    keepline::testing::WriteWholeFile(
        (jobs / "3.bjf").string(),
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"3\" name=\"Raw partition\" "
                    "major_type=\"image\" minor_type=\"completed_backup\"><source><host name=\"") +
            host + "\"><filesystem><node path=\"P:\\\"/></filesystem></host></source><destination><path "
                   "value=\"C:\\sets\\Raw.QPS\"/></destination></job_def>\n");
    // Its set file, as the image engine writes it, with the letters the
    // partitions had on the imaged machine (F: and G:): the image set
    // panel shows the set's partitions.
    std::filesystem::create_directories(Root() / "sets");
    WriteDiskSet((Root() / "sets/Raw.QPS").string(), {{u'F', 14000u * 512, 3u << 20, 1, u"C:\\sets\\Raw_F.QPF"},
                                                      {u'G', 2u << 20, 1u << 20, 2, u"C:\\sets\\Raw_G.QPF"}});
  }
  // A whole-disk set file: its header, one record per imaged partition
  // (imaged, letter, total and used bytes, file system, its image's path)
  // and its trailer, which points back to the header.
  struct SetPartition {
    char16_t letter;
    std::uint64_t total, used;
    std::uint32_t fileSystem;
    std::u16string image;
  };
  static void WriteDiskSet(const std::string& path, const std::vector<SetPartition>& partitions) {
    std::string bytes(68, '\0');
    const auto put = [&](size_t at, std::uint64_t value, int size) {
      for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    bytes.replace(0, 4, "SSEH");
    put(39, partitions.size(), 2);
    put(43, 16u << 20, 8);
    for (const SetPartition& p : partitions) {
      const size_t at = bytes.size();
      bytes.resize(at + 30 + 2 * (p.image.size() + 1), '\0');
      put(at, 1, 4);
      put(at + 4, p.letter, 2);
      put(at + 6, p.total, 8);
      put(at + 14, p.used, 8);
      put(at + 22, p.fileSystem, 4);
      put(at + 26, 2 * (p.image.size() + 1), 4);
      for (size_t i = 0; i < p.image.size(); ++i) put(at + 30 + 2 * i, p.image[i], 2);
    }
    const size_t trailer = bytes.size();
    bytes.resize(trailer + 52, '\0');
    bytes.replace(trailer, 4, "ESEH");
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void TearDown() override {
    m_app.Stop();
    std::ofstream(Desktop().ArtefactFolder() + "/" + m_textsFile) << m_texts;
    VaultdeskWindowTest::TearDown();
  }

  void Key(const std::string& key) { EXPECT_EQ(Desktop().Run({"xdotool", "key", key}).exitCode, 0); }
  void ClickAt(int x, int y) {
    EXPECT_EQ(Desktop().Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).exitCode, 0);
    EXPECT_EQ(Desktop().Run({"xdotool", "click", "1"}).exitCode, 0);
  }
  // The rectangle of a window the hook lists as shown, false when none is.
  bool ShownRect(const std::string& window, int* x, int* y, int* w, int* h) const {
    const std::string line = Line("window " + window + " ");
    const size_t at = line.find(" rect=");
    return line.find("shown=1") != std::string::npos && at != std::string::npos &&
           std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", x, y, w, h) == 4;
  }
  // The names of the windows the hook lists as shown, in its order.
  std::string ShownWindows() const {
    std::string names;
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window ", 0) == 0 && line.find(" shown=1") != std::string::npos)
        names += line.substr(7, line.find(' ', 7) - 7) + ";";
    return names;
  }
  // The tree in focus's row that matches `row` opened by "+", the focus
  // moved to it by Down.
  void OpenRow(const std::string& row) {
    ASSERT_TRUE(KeyUntil("Down", "\\| row \\d+: (\\[.\\] )?" + row));
    Key("plus");
    ASSERT_FALSE(FocusLine({}, 1).empty());
  }
  void Command(const std::string& command) { ASSERT_EQ(Hook("COMMAND " + command), "OK"); }
  bool WaitPage(const std::string& type) {
    return WaitUntil([&] { return Line("pagetype ") == type; }, 10);
  }
  bool Shown(const std::string& window) const {
    return Line("window " + window + " ").find("shown=1") != std::string::npos;
  }
  bool DialogShown() const { return !Line("dialog ").empty(); }
  // A push button of the main window pressed through AT-SPI.
  void Press(const std::string& button) {
    const auto r = Desktop().Run(
        {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_press.py", "Vaultdesk", "Keepline 5", button}, 40);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  std::string FocusLine(const std::string& otherThan = {}, double seconds = 5) {
    std::vector<std::string> argv = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                     "--focus", "--seconds", std::to_string(seconds)};
    if (!otherThan.empty()) argv.insert(argv.end(), {"--other-than", otherThan});
    const auto r = Desktop().Run(argv, static_cast<int>(seconds) + 40);
    return r.output.substr(0, r.output.find('\n'));
  }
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

  // Every text on show of the whole application read through AT-SPI, kept
  // under `where`; each one that names a Windows place is a failure.
  void Read(const std::string& where) {
    SCOPED_TRACE(where);
    const auto r = Desktop().Run(
        {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--showing", "--texts"}, 120);
    // Taken once the application has answered the read: a page just
    // switched to has been drawn by then, and the picture shows what was read.
    Desktop().Screenshot(where);
    int texts = 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("text ", 0) != 0) continue;
      ++texts;
      const std::string text = line.substr(5);
      m_texts += "[" + where + "] " + text + "\n";
      for (const auto& word : kWindowsWords) {
        // The words in any case ("WORKGROUP"); the path's letter as written.
        const auto flags = word.pattern[0] == '(' ? std::regex::ECMAScript : std::regex::ECMAScript | std::regex::icase;
        if (!std::regex_search(text, std::regex(word.pattern, flags))) continue;
        const std::string hit = std::string(word.name) + " in " + where + ": " + text;
        if (m_hits.insert(hit).second) {
          std::printf("hit %s\n", hit.c_str());
          ADD_FAILURE() << hit;
        }
      }
    }
    EXPECT_GT(texts, 5) << "nothing read: " << r.output;
    ++m_reads;
  }

  // Whether a text of that role was read at `where`, exactly.
  bool Said(const std::string& where, const std::string& role, const std::string& text) const {
    const std::string wanted = "\t" + role + "\t" + text + "\n";
    std::istringstream in(m_texts);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[" + where + "] ", 0) == 0 && (line + "\n").find(wanted) != std::string::npos) return true;
    return false;
  }

  std::string m_texts;
  // Where TearDown leaves the texts read, in the screenshots' folder.
  std::string m_textsFile = "shown-texts.txt";
  std::set<std::string> m_hits;
  int m_reads = 0;
};

TEST_F(ShownWordsTest, NoPageStepSheetOrDialogShowsAWindowsPlaceOrDriveLetterPath) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");
  const auto showAgain = [&](const std::string& command, const std::string& type) {
    Command(command == "32771" ? "32772" : "32771");
    ASSERT_TRUE(WaitPage(command == "32771" ? "2" : "1"));
    Command(command);
    ASSERT_TRUE(WaitPage(type));
  };

  // The backup page: each kind and the steps that show without a job.
  ASSERT_TRUE(KeyUntil("Tab", "^radio button: Continuous protection$"));
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6015"); }, 10)) << Hook("TREE");
  Read("backup continuous");
  for (const char* step : {"Destination", "Schedule"}) {
    Press(step);
    Read(std::string("backup continuous ") + step);
  }
  Press("Source");
  showAgain("32771", "1");
  ASSERT_TRUE(KeyUntil("Tab", "^radio button: File backup$"));
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821"); }, 10)) << Hook("TREE");
  // The computer opened in the source tree: its drives show.
  ASSERT_TRUE(KeyUntil("Tab", "^tree table: Folders"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  OpenRow(host);
  // Drive C: by its folder's name, opened; its "source" folder's file by
  // its type.
  OpenRow(Root().filename().string());
  Read("backup files drive");
  ASSERT_TRUE(KeyUntil("Down", "\\| row \\d+: (\\[.\\] )?source( |$)", 12));
  Read("backup files");
  EXPECT_TRUE(Said("backup files", "table cell", host)) << "the computer by its name";
  EXPECT_TRUE(Said("backup files", "table cell", Root().filename().string())) << "drive C: by its folder's name";
  EXPECT_TRUE(Said("backup files", "table cell", "Plain text document")) << "a.txt's type";
  EXPECT_TRUE(Said("backup files", "table cell", "Folder")) << "a folder's type";
  // The network: its places, the first one opened.
  OpenRow("Network");
  OpenRow("fs1");
  Read("backup files network");
  EXPECT_TRUE(Said("backup files network", "table cell", "share")) << "the machine's share under the network";
  // The My Profile tab, from the keyboard on the tab strip.
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(ShownRect("Source tabs", &x, &y, &w, &h)) << Hook("TREE");
  ClickAt(x + 30, y + h / 2);
  Key("Right");
  ASSERT_TRUE(WaitUntil([&] { return ShownRect("My Profile folders", &x, &y, &w, &h); }, 10)) << Hook("TREE");
  Read("backup files My Profile");
  ClickAt(x + 30, y + h / 2);
  Key("Home");
  Key("shift+Right");
  Read("backup files My Profile opened");
  Press("Destination");
  ASSERT_TRUE(WaitUntil([&] { return Shown("6001"); }, 20)) << Hook("TREE");
  Read("backup files Destination");
  // Each destination type in turn, chosen from the keyboard.
  ASSERT_TRUE(KeyUntil("Tab", "^combo box: Destination type$"));
  // Network, optical drive, FTP server.
  for (int type = 1; type < 4; ++type) {
    // Another type shows another tree.
    const std::string before = ShownWindows();
    Key("Down");
    EXPECT_TRUE(WaitUntil([&] { return ShownWindows() != before || DialogShown(); }, 10)) << "type " << type;
    Read("backup files Destination type " + std::to_string(type));
    // The FTP type without a site says how to add one.
    if (type == 3) {
      ASSERT_TRUE(WaitUntil([&] { return DialogShown(); }, 10)) << Hook("TREE");
      Read("backup files Destination FTP message");
      Key("Return");
      ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
    }
  }
  Press("Schedule");
  Read("backup files Schedule");
  Press("Source");
  showAgain("32771", "1");
  ASSERT_TRUE(KeyUntil("Tab", "^radio button: Image backup$"));
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Shown("5939"); }, 10)) << Hook("TREE");
  Read("backup image");
  Press("Destination");
  Read("backup image Destination");
  Press("Source");

  // The restore page: file sets and images, and its later steps.
  Command("32772");
  ASSERT_TRUE(WaitPage("2"));
  Read("restore files");
  for (const char* step : {"Target", "Options"}) {
    Press(step);
    Read(std::string("restore ") + step);
  }
  Press("Source");
  showAgain("32772", "2");
  Key("Tab");
  Key("space");
  showAgain("32772", "2");
  Read("restore images");
  // The raw partition's set ticked in the set list: the image set panel
  // names its partitions as Linux does, without the set's letters.
  {
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(WaitUntil([&] {
      // The hook's line after its head: " rect=x,y,w,h box=... cells=...".
      const std::string row = " " + Line("row list=1455 at=0 ");
      const size_t at = row.find(" rect=");
      return at != std::string::npos && std::sscanf(row.c_str() + at + 6, "%d,%d,%d,%d", &x, &y, &w, &h) == 4 && h > 0;
    }, 15)) << Hook("TREE");
    ClickAt(x + w / 2, y + h / 2);
    const auto panelRow = [&] {
      std::istringstream in(Hook("TREE"));
      for (std::string line; std::getline(in, line);)
        if (line.rfind("row list=", 0) == 0 && line.rfind("row list=1455 ", 0) != 0 &&
            line.find("Partition") != std::string::npos)
          return true;
      return false;
    };
    ASSERT_TRUE(WaitUntil(panelRow, 20)) << Hook("TREE");
    Read("restore images set");
    EXPECT_NE(m_texts.find("Partition 1 (FAT16, "), std::string::npos) << "the set's first partition by its place";
  }

  // The other pages, as the toolbar shows them.
  const keepline::testing::WindowsList windows = keepline::testing::ReadWindowsList(Hook("WINDOWS"));
  EXPECT_FALSE(windows.pages.empty()) << Hook("WINDOWS");
  for (const auto& [command, type] : windows.pages) {
    if (command == "32771" || command == "32772") continue;
    Command(command);
    ASSERT_TRUE(WaitPage(type)) << command;
    Read("page " + command);
  }
  // The job manager's image jobs: the raw partition's job names it as
  // Linux does.
  for (const auto& [command, type] : windows.pages) {
    if (command != "32769") continue;
    Command(command);
    ASSERT_TRUE(WaitPage(type));
    ASSERT_TRUE(KeyUntil("Tab", "^tree table: Job categories"));
    // Down through the categories; the continuous jobs' says that its
    // service is not running, in a message closed by Return.
    const std::regex image("\\| row \\d+: Image jobs");
    std::string line = FocusLine({}, 1);
    for (int press = 0; press < 8 && !std::regex_search(line, image); ++press) {
      if (DialogShown()) {
        Key("Return");
        ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
        line = FocusLine({}, 1);
        continue;
      }
      Key("Down");
      line = FocusLine(line);
    }
    ASSERT_TRUE(std::regex_search(line, image)) << line;
    const std::string source = std::string(host) + ": SYSTEM";
    for (int read = 0; read < 10 && !Said("jobs image", "table cell", source); ++read) Read("jobs image");
    EXPECT_TRUE(Said("jobs image", "table cell", source)) << "the image job's source by its partition's label";
  }
  Command("32771");
  ASSERT_TRUE(WaitPage("1"));
  Press("Reports");
  ASSERT_TRUE(WaitUntil([&] { return Line("page ") == "2"; }, 10));
  Read("reports");

  // The dialogs and sheets the hook opens, the options sheets of each job
  // kind with each of their pages, and the About box; each closed by Escape.
  std::vector<std::string> dialogs = windows.dialogs;
  dialogs.insert(dialogs.end(), {"options 2", "options 3"});
  for (const std::string& dialog : dialogs) {
    SCOPED_TRACE(dialog);
    ASSERT_EQ(Hook("DIALOG " + dialog), "OK");
    ASSERT_TRUE(WaitUntil([&] { return DialogShown(); }, 10)) << Hook("TREE");
    Read("dialog " + dialog);
    if (dialog.rfind("options ", 0) == 0) {
      // Each page of the sheet in turn, by Right on its tabs, until the
      // last one keeps the focus.
      std::string tab = FocusLine({}, 5);
      for (int page = 1; page < 12; ++page) {
        Key("Right");
        const std::string next = FocusLine(tab, 3);
        if (next == tab) break;
        tab = next;
        Read("dialog " + dialog + " " + tab);
      }
    }
    Key("Escape");
    ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
  }
  Command("57664");
  ASSERT_TRUE(WaitUntil([&] { return DialogShown(); }, 10)) << Hook("TREE");
  Read("about");
  EXPECT_NE(m_texts.find("[about] Keepline 5\tlabel\tFor Linux: "), std::string::npos) << "the system it runs on";
  Key("Escape");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");

  // The utilities' dialogs that open without a disc or a job.
  Command("32767");
  ASSERT_TRUE(WaitPage("16"));
  const struct {
    int tool;
    const char* dialog;
  } tools[] = {{5954, "template164"}, {5953, "systeminfo"}, {5959, "template132"}, {5960, "template163"},
               {6021, "template207"}};
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.dialog);
    const std::string line = Line("window " + std::to_string(tool.tool) + " ");
    int x = 0, y = 0, w = 0, h = 0;
    const size_t at = line.find("rect=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at + 5, "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    EXPECT_EQ(Desktop().Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 3)}).exitCode,
              0);
    EXPECT_EQ(Desktop().Run({"xdotool", "click", "1"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return !Line("dialog " + std::string(tool.dialog) + " ").empty(); }, 20))
        << Hook("TREE");
    Read(std::string("tool ") + tool.dialog);
    Key("Escape");
    ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
  }
  EXPECT_GT(m_reads, 30);
}

// An agent machine on the test's own loopback address, at the port the
// program's search probes. The program is told to search there, so that no
// other program's search (which goes to the loopback broadcast) hears of it.
constexpr const char* kAgentAddress = "127.77.7.7";

// The source tree's network places: the machine of the UNC table and the
// agent machine that answered the search, under "Network" of this
// computer and not beside it, as the hook's rows, the keyboard and a
// screen reader meet them; the file list shows the same places.
TEST_F(ShownWordsTest, AnAgentMachineThatAnswersTheSearchShowsUnderNetwork) {
  m_textsFile = "shown-texts-network.txt";
  const std::string agent = "agent-on-loopback";
  keepline::testing::SearchAnswer answer(kAgentAddress, 10001);
  ASSERT_TRUE(answer.Bound()) << "UDP " << kAgentAddress << ":10001 is taken";
  answer.AnswerEvery(agent);
  const std::string ini = (Root() / "machine/etc/keepline/platform.ini").string();
  std::string text = keepline::testing::ReadWholeFile(ini);
  const std::string loopback = "BroadcastAddress=127.255.255.255";
  ASSERT_NE(text.find(loopback), std::string::npos) << text;
  text.replace(text.find(loopback), loopback.size(), std::string("BroadcastAddress=") + kAgentAddress);
  keepline::testing::WriteWholeFile(ini, text);

  Start();
  ASSERT_TRUE(WaitUntil([&] { return Line("frame ").find("painted=") != std::string::npos; }, 30)) << Hook("TREE");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  ASSERT_TRUE(WaitPage("1")) << Hook("TREE");
  ASSERT_TRUE(KeyUntil("Tab", "^radio button: File backup$"));
  Key("space");
  ASSERT_TRUE(WaitUntil([&] { return Shown("821"); }, 10)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return answer.Answers() > 0; }, 20)) << "the program never searched";
  // The tree's rows as the hook tells them: "at" and the first text.
  const auto rows = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(Hook("TREE"));
    const std::string prefix = "row list=Folders at=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string at = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
      const size_t cells = line.find(" cells=");
      if (cells == std::string::npos) continue;
      out.emplace_back(at, line.substr(cells + 7, line.find('|', cells + 7) - cells - 7));
    }
    return out;
  };
  const auto rowAt = [&](const std::string& name) {
    for (const auto& [at, first] : rows())
      if (first == name) return at;
    return std::string();
  };
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ASSERT_TRUE(KeyUntil("Tab", "^tree table: Folders"));
  OpenRow(host);
  OpenRow("Network");
  // The network lists the UNC table's machine, then the agent machine once
  // the search has ended.
  ASSERT_TRUE(WaitUntil([&] { return !rowAt(agent).empty(); }, 20)) << Hook("TREE");
  const std::string network = rowAt("Network");
  ASSERT_FALSE(network.empty()) << Hook("TREE");
  EXPECT_EQ(rowAt(agent), network + ".1") << "after fs1 under Network: " << Hook("TREE");
  EXPECT_EQ(rowAt("fs1"), network + ".0") << Hook("TREE");
  for (const auto& [at, first] : rows())
    EXPECT_TRUE(at.find('.') != std::string::npos || first == host) << first << " at the top beside this computer";
  // The keyboard walks from the network's first place to the machine, and
  // a screen reader names it there. Reached, it is opened: nothing answers
  // on its agent port here, so the logon fails, in a message.
  ASSERT_TRUE(KeyUntil("Down", "\\| row \\d+: (\\[.\\] )?fs1( |$)", 4));
  Key("Down");
  ASSERT_TRUE(WaitUntil([&] { return DialogShown(); }, 20)) << Hook("TREE");
  Desktop().Screenshot("network-agent-unreachable");
  EXPECT_NE(Hook("TREE").find("Check that the agent is running"), std::string::npos) << Hook("TREE");
  Key("Return");
  ASSERT_TRUE(WaitUntil([&] { return !DialogShown(); }, 10)) << Hook("TREE");
  const std::string focus = FocusLine();
  const std::regex onAgent("^tree table: Folders \\| row \\d+: (\\[.\\] )?" + agent + " \\(collapsed\\)");
  EXPECT_TRUE(std::regex_search(focus, onAgent)) << focus;
  // Network selected: the file list shows the same places.
  ASSERT_TRUE(KeyUntil("Up", "\\| row \\d+: (\\[.\\] )?Network( |$)", 4));
  Read("source tree network places");
  EXPECT_TRUE(Said("source tree network places", "table cell", agent)) << "the machine read out";
  std::string files;
  ASSERT_TRUE(WaitUntil([&] {
    files = Line("window Files ");
    return files.find("|fs1|" + agent) != std::string::npos;
  }, 10)) << files;
}

}  // namespace
