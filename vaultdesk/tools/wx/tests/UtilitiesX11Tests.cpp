// The utilities page in real windows on the shared test desktop: shown by
// its page command through the test hook, its tools drawn with the two
// missing outside programs greyed, and every dialog of the page opened by a
// click on its tool, drawn, read by a screen reader and closed; the erase
// tool formats a simulated DVD+RW while its window keeps answering; then
// the file search by its command on the restore page and the file versions
// from the About box (screenshots in <build>/artefacts/tools/).
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

class UtilitiesWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  // F: a simulated writer with a blank DVD+RW.
  UtilitiesWindows() : VaultdeskWindowTest("tools", "C=/\nF=;optical=var/lib/optical/f\n") {}
  void SetUp() override {
    VaultdeskWindowTest::SetUp();
    if (HasFatalFailure()) return;
    m_writer = std::make_unique<platform::SimulatedDrive>((Root() / "machine/var/lib/optical/f").string());
    ASSERT_EQ(m_writer->Create(), platform::kOptOk);
    ASSERT_EQ(m_writer->CreateDisc("dvd", platform::MediumKind::DvdPlusRw, 100000), platform::kOptOk);
    ASSERT_EQ(m_writer->InsertDisc("dvd"), platform::kOptOk);
  }
  // The page's tool control of that id: "shown=1 enabled=1 rect=..."
  std::string Tool(int id) const { return Line("window " + std::to_string(id) + " "); }
  void ClickTool(int id) {
    const std::string line = Tool(id);
    const size_t at = line.find("rect=");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at + 5, "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    EXPECT_EQ(Desktop().Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 3)}).exitCode,
              0);
    EXPECT_EQ(Desktop().Run({"xdotool", "click", "1"}).exitCode, 0);
  }
  // A control line of a dialog on show: "shown=1 ... text=..."
  std::string Control(const std::string& dialog, const std::string& control) const {
    return Line("control " + dialog + " " + control + " ");
  }
  // A skin control of a dialog on show: "group colour=#0000FF text= Erase ".
  std::string Skinned(const std::string& dialog, const std::string& control) const {
    return Line("skinned " + dialog + " " + control + " ");
  }
  // The bar's value as the hook has it, -1 when there is none.
  int BarValue(const std::string& dialog) const {
    const std::string line = Control(dialog, "1411");
    const size_t at = line.find(" value=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
  }
  // A screen reader's look at every control on show in the window of that
  // title (a bar must read its value), which must show `names`.
  void ReadEveryControl(const std::string& title, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                     "--window", title, "--showing"};
    for (const std::string& name : names) {
      args.push_back("--expect");
      args.push_back(name);
    }
    const auto reader = Desktop().Run(args, 60);
    EXPECT_EQ(reader.exitCode, 0) << reader.output;
  }
  // Opens a tool's dialog as a person does and waits for it drawn: its
  // window id, after its picture (which must hold more than a few colours)
  // and a screen reader's look at every control in it.
  std::string Open(int tool, const std::string& dialog, const std::string& title, const std::string& control,
                   std::string shotName = {}) {
    if (shotName.empty()) shotName = dialog;
    ClickTool(tool);
    EXPECT_TRUE(WaitUntil([&] { return !Line("dialog " + dialog + " ").empty(); }, 20)) << Hook("TREE");
    const std::string window = Desktop().WaitForWindow("^" + title + "$", 10);
    if (window.empty()) return window;
    EXPECT_TRUE(Desktop().WaitDrawn(window));
    EXPECT_FALSE(Line("controlrect " + dialog + " " + control + " ").empty()) << Hook("TREE");
    Desktop().Screenshot(shotName);
    const std::string shot = Desktop().ArtefactFolder() + "/" + shotName + "-window.png";
    EXPECT_TRUE(Desktop().SaveWindow(window, shot));
    const auto colours = Desktop().Run({"identify", "-format", "%k", shot});
    EXPECT_GT(std::atoi(colours.output.c_str()), 8) << shot << " looks blank";
    const auto reader = Desktop().Run(
        {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--window", title}, 60);
    EXPECT_EQ(reader.exitCode, 0) << reader.output;
    return window;
  }
  void Close(const std::string& dialog, const std::string& window) {
    ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(Desktop().Run({"xdotool", "key", "Escape"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog " + dialog + " ").empty(); }, 10)) << Hook("TREE");
  }
  void OpenAndClose(int tool, const std::string& dialog, const std::string& title, const std::string& control) {
    SCOPED_TRACE(dialog);
    const std::string window = Open(tool, dialog, title, control);
    ASSERT_FALSE(window.empty()) << title;
    Close(dialog, window);
  }
  // A key to the window that has the focus (a message box over the dialog).
  void Press(const std::string& key) { EXPECT_EQ(Desktop().Run({"xdotool", "key", key}).exitCode, 0); }
  void Key(const std::string& window, const std::string& key) {
    ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(Desktop().Run({"xdotool", "key", key}).exitCode, 0);
  }

  // The top window of that title other than the frame (the About box has
  // the frame's title).
  std::string DialogWindow(const std::string& title) {
    std::string found;
    WaitUntil(
        [&] {
          std::istringstream in(
              Desktop().Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).output);
          for (std::string id; std::getline(in, id);)
            if (!id.empty() && id != m_frame) found = id;
          return !found.empty();
        },
        10);
    return found;
  }
  // A dialog opened by a command: shown, drawn, its picture taken.
  bool WaitForDialog(const std::string& dialog, const std::string& title, const std::string& control) {
    if (!WaitUntil([&] { return !Line("dialog " + dialog + " ").empty(); }, 20)) {
      ADD_FAILURE() << dialog << " not shown\n" << Hook("TREE");
      return false;
    }
    // Another window of the same title (a message box of the step before,
    // on its way out) can still be listed first: look again until the one
    // found is viewable and drawn.
    std::string window;
    if (!WaitUntil([&] { return !(window = DialogWindow(title)).empty() && Desktop().WaitDrawn(window, 3); }, 20)) {
      ADD_FAILURE() << title << " not drawn";
      return false;
    }
    EXPECT_FALSE(Line("controlrect " + dialog + " " + control + " ").empty()) << Hook("TREE");
    Desktop().Screenshot(dialog);
    return true;
  }
  void CloseDialog(const std::string& dialog, const std::string& title) {
    const std::string window = DialogWindow(title);
    ASSERT_FALSE(window.empty()) << title;
    ASSERT_EQ(Desktop().Run({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    EXPECT_EQ(Desktop().Run({"xdotool", "key", "Escape"}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog " + dialog + " ").empty(); }, 10)) << Hook("TREE");
  }

  std::unique_ptr<platform::SimulatedDrive> m_writer;
  std::string m_frame;
};

TEST_F(UtilitiesWindows, ThePageShowsItsToolsAndTheToolsOpenTheirDialogs) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(frame.empty());
  m_frame = frame;
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  ASSERT_EQ(Hook("COMMAND 32767"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Tool(5954).find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("utilities-page");
  // Every tool has its control; the two outside programs are not
  // installed, and their tools are not shown.
  for (int id : {5953, 5954, 1442, 1443, 1444, 5956, 5957, 5958, 6021, 5959, 5960}) {
    const std::string tool = Tool(id);
    const bool outside = id == 1443 || id == 1444;
    EXPECT_NE(tool.find(outside ? "shown=0" : "shown=1"), std::string::npos) << id << ": " << tool;
    if (!outside) {
      EXPECT_NE(tool.find("enabled=1"), std::string::npos) << id << ": " << tool;
    }
  }
  EXPECT_NE(Line("window group84 ").find("Optical media and folders"), std::string::npos);

  OpenAndClose(5954, "template164", "Drive Information", "1336");
  OpenAndClose(5953, "systeminfo", "System Information", "5953");
  OpenAndClose(5959, "template132", "Network Adapters", "1329");
  OpenAndClose(5960, "template163", "Network Connections", "exclusions");
  OpenAndClose(6021, "template207", "Compare Folders", "1028");
  {
    // The speeds and the capabilities in the skin's boxes with blue titles,
    // the eject button the skin's bitmap button.
    SCOPED_TRACE("drive capabilities");
    const std::string window = Open(5956, "template276", "Drive Capabilities", "1205");
    ASSERT_FALSE(window.empty());
    EXPECT_NE(Skinned("template276", "1242").find("group colour=#0000FF text= Speeds "), std::string::npos)
        << Hook("TREE");
    EXPECT_NE(Skinned("template276", "1243").find("group colour=#0000FF text= Capabilities "), std::string::npos)
        << Hook("TREE");
    EXPECT_NE(Skinned("template276", "1007").find("bitmapbutton bitmap=1 text=Eject"), std::string::npos)
        << Hook("TREE");
    ReadEveryControl("Drive Capabilities", {" Speeds ", " Capabilities ", "Eject"});
    Close("template276", window);
  }
  {
    SCOPED_TRACE("medium information");
    const std::string window = Open(5957, "template244", "Medium Information", "1141");
    ASSERT_FALSE(window.empty());
    EXPECT_NE(Skinned("template244", "1244").find("group colour="), std::string::npos) << Hook("TREE");
    EXPECT_NE(Skinned("template244", "1244").find("text= Medium "), std::string::npos) << Hook("TREE");
    EXPECT_NE(Skinned("template244", "1007").find("bitmapbutton bitmap=1 text=Eject"), std::string::npos)
        << Hook("TREE");
    ReadEveryControl("Medium Information", {" Medium ", "Eject"});
    // Made larger through the window manager, the sessions list takes the
    // room; smaller than it was fitted, it keeps its fitted size.
    const auto listWidth = [&] {
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(Line("controlrect template244 1141 ").c_str(), "%d,%d,%d,%d", &x, &y, &w, &h);
      return w;
    };
    const int fitted = listWidth();
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(keepline::testing::WindowGeometry(Desktop(), window, &x, &y, &w, &h));
    ASSERT_EQ(Desktop().Run({"xdotool", "windowsize", window, std::to_string(w + 120), std::to_string(h + 80)}).exitCode, 0);
    EXPECT_TRUE(WaitUntil([&] { return listWidth() >= fitted + 110; }, 10)) << listWidth() << " from " << fitted;
    ASSERT_TRUE(Desktop().WaitDrawn(window));
    Desktop().Screenshot("medium-information-larger");
    ASSERT_EQ(Desktop().Run({"xdotool", "windowsize", window, std::to_string(w - 100), std::to_string(h - 80)}).exitCode, 0);
    EXPECT_TRUE(WaitUntil([&] { return listWidth() == fitted; }, 10)) << listWidth() << " from " << fitted;
    int gx = 0, gy = 0, gw = 0, gh = 0;
    ASSERT_TRUE(keepline::testing::WindowGeometry(Desktop(), window, &gx, &gy, &gw, &gh));
    EXPECT_EQ(gw, w);
    EXPECT_EQ(gh, h);
    Close("template244", window);
  }

  // The erase tool on F:'s DVD+RW.
  const std::string erase = Open(5958, "template180", "Erase media", "1411");
  ASSERT_FALSE(erase.empty());
  EXPECT_NE(Control("template180", "1185").find("DVD+RW"), std::string::npos) << Control("template180", "1185");
  // The skin's controls: the erase kinds' box with its title in blue, the
  // warning in red, the status line, the bar without its text over it and
  // the eject button's bitmaps; a screen reader reads each.
  EXPECT_NE(Skinned("template180", "1241").find("group colour=#0000FF text= Erase "), std::string::npos)
      << Hook("TREE");
  EXPECT_NE(Skinned("template180", "1212").find("static colour=#FF0000 text=Erasing removes everything"),
            std::string::npos)
      << Hook("TREE");
  EXPECT_NE(Skinned("template180", "1185").find("static colour=#000000 text=DVD+RW"), std::string::npos)
      << Hook("TREE");
  EXPECT_NE(Skinned("template180", "1411").find("progress value=0 showtext=0 text=0%"), std::string::npos)
      << Hook("TREE");
  EXPECT_NE(Skinned("template180", "1007").find("bitmapbutton bitmap=1 text=Eject"), std::string::npos)
      << Hook("TREE");
  ReadEveryControl("Erase media", {" Erase ", "Erasing removes everything on the medium.", "Eject", "0%"});
  Key(erase, "Return");  // Erase
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 10)) << "question 283: " << Hook("TREE");
  EXPECT_NE(Control("message860", "861").find("now?"), std::string::npos) << Control("message860", "861");
  // The drive is held busy from here (the simulator's drive lock), so the
  // format that Yes starts cannot end while the test looks at the window.
  const std::string lockPath = (Root() / "machine/var/lib/optical/f/drive.lock").string();
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Press("Return");  // Yes
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog message860 ").empty(); }, 10)) << Hook("TREE");
  // The drive works on the dialog's worker: the window answers, counts
  // the estimate down and keeps its buttons off; Escape does not end it.
  ASSERT_TRUE(WaitUntil([&] { return Control("template180", "1185").find("Erasing the medium") != std::string::npos; },
                        10))
      << Hook("TREE");
  const auto remaining = [&] {
    const std::string line = Control("template180", "1094");
    const size_t at = line.find("text=");
    return at == std::string::npos ? std::string() : line.substr(at + 5);
  };
  ASSERT_TRUE(WaitUntil([&] { return remaining().size() == 8 && remaining() != "00:00:00"; }, 10)) << remaining();
  const std::string first = remaining();
  ASSERT_TRUE(WaitUntil([&] { return remaining() != first && !remaining().empty(); }, 10)) << first;
  EXPECT_LT(remaining(), first);
  EXPECT_NE(Control("template180", "1").find("enabled=0"), std::string::npos) << Control("template180", "1");
  EXPECT_NE(Control("template180", "2").find("enabled=0"), std::string::npos) << Control("template180", "2");
  // The bar moves with the estimate, and reads where it is.
  ASSERT_TRUE(WaitUntil([&] { return BarValue("template180") > 0; }, 20)) << Control("template180", "1411");
  const int moved = BarValue("template180");
  ASSERT_TRUE(WaitUntil([&] { return BarValue("template180") > moved; }, 20)) << Control("template180", "1411");
  // What it reads is its value, in the same look at it.
  const std::string bar = Skinned("template180", "1411");
  int value = -1;
  ASSERT_EQ(std::sscanf(bar.c_str(), "progress value=%d", &value), 1) << bar;
  EXPECT_GT(value, moved);
  EXPECT_NE(bar.find(" text=" + std::to_string(value) + "%"), std::string::npos) << bar;
  ReadEveryControl("Erase media", {" Erase "});
  Key(erase, "Escape");
  ASSERT_TRUE(Desktop().WaitDrawn(erase, 10, true));
  Desktop().Screenshot("erase-working");
  EXPECT_FALSE(Line("dialog template180 ").empty()) << "Escape ended a working erase";

  // The drive is free again: the format ends, the window shows the end
  // text and a full bar under the closing message.
  ::flock(lock, LOCK_UN);
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 30)) << "message 280: " << Hook("TREE");
  EXPECT_NE(Control("message860", "861").find("The medium was erased."), std::string::npos);
  EXPECT_NE(Control("template180", "1185").find("text=The medium was erased."), std::string::npos)
      << Control("template180", "1185");
  EXPECT_NE(Control("template180", "1411").find("value=100"), std::string::npos) << Control("template180", "1411");
  EXPECT_NE(Control("template180", "1094").find("text=00:00:00"), std::string::npos) << Control("template180", "1094");
  Desktop().Screenshot("erase-done");
  Press("Return");  // OK
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog template180 ").empty(); }, 10)) << Hook("TREE");
  // The formatted disc holds the empty volume's descriptor.
  const std::string image = keepline::testing::ReadWholeFile(m_writer->ImagePath("dvd"));
  ASSERT_GE(image.size(), 17u * 2048);
  EXPECT_EQ(image.substr(16 * 2048 + 1, 5), "CD001");
  platform::DriveState tray;
  ASSERT_EQ(m_writer->ReadState(tray), platform::kOptOk);
  EXPECT_TRUE(tray.trayOpen);  // ejected after success

  // The boot disc tool asks for its drive with the erase dialog's compact
  // form (no erase kinds, no progress); Cancel makes no job.
  {
    SCOPED_TRACE("boot disc");
    const std::string choose = Open(1442, "template180", "Erase media", "1006", "boot-disc-drive");
    ASSERT_FALSE(choose.empty());
    EXPECT_NE(Control("template180", "1411").find("shown=0"), std::string::npos) << Control("template180", "1411");
    EXPECT_NE(Control("template180", "1091").find("shown=0"), std::string::npos) << Control("template180", "1091");
    Close("template180", choose);
  }
  const fs::path jobs = Root() / "machine/var/lib/keepline/Jobs";
  EXPECT_TRUE(!fs::exists(jobs) || fs::is_empty(jobs)) << "a cancelled boot disc wrote a job";

  // The file search of the restore page's Tools menu (the disc file list)
  // looks through the set the restore page opened: with none open, its
  // command says so instead of showing a list nothing fills. (The dialog
  // over an opened set: the restore wizard's window test.)
  ASSERT_EQ(Hook("COMMAND 32772"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "2"; }, 20)) << Hook("TREE");
  ASSERT_EQ(Hook("COMMAND 32798"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog message860 ").empty(); }, 10)) << "no set open: " << Hook("TREE");
  EXPECT_NE(Control("message860", "861").find("No backup set is open."), std::string::npos) << Control("message860", "861");
  EXPECT_TRUE(Line("dialog filesearch ").empty()) << Hook("TREE");
  Desktop().Screenshot("filesearch-no-set");
  Press("Return");  // OK
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog message860 ").empty(); }, 10)) << Hook("TREE");
  // The file versions, from the About box's button: the program's own
  // files listed with their versions.
  ASSERT_EQ(Hook("COMMAND 57664"), "OK");
  ASSERT_TRUE(WaitForDialog("template100", "Keepline 5", "1084"));
  {
    const std::string line = Line("controlrect template100 1084 ");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4) << line;
    EXPECT_EQ(Desktop().Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode,
              0);
    EXPECT_EQ(Desktop().Run({"xdotool", "click", "1"}).exitCode, 0);
  }
  ASSERT_TRUE(WaitForDialog("fileversions", "File Versions", "1183"));
  {
    const std::string rows = Line("control fileversions 1183 ");
    const size_t at = rows.find(" rows=");
    ASSERT_NE(at, std::string::npos) << rows;
    EXPECT_GT(std::atoi(rows.c_str() + at + 6), 10) << rows;
  }
  CloseDialog("fileversions", "File Versions");
  EXPECT_FALSE(Line("dialog template100 ").empty()) << "the About box stays";
  CloseDialog("template100", "Keepline 5");
}

// Two folders made from a seed (KEEPLINE_SEED replays one): the same files,
// then some taken from the second, some added to it and some changed.
struct SeededFolders {
  std::vector<std::string> expected;  // the result lines the compare must write, sorted
};
SeededFolders MakeSeededFolders(const fs::path& first, const fs::path& second, std::uint64_t seed) {
  SeededFolders made;
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  fs::create_directories(first);
  fs::create_directories(second);
  const int files = 6 + static_cast<int>(next() % 10);
  for (int i = 0; i < files; ++i) {
    const std::string name = "file" + std::to_string(i) + ".txt";
    const std::string text = "text " + std::to_string(next());
    keepline::testing::WriteWholeFile((first / name).string(), text);
    switch (i % 4) {
      case 0:  // the same
        keepline::testing::WriteWholeFile((second / name).string(), text);
        break;
      case 1:  // gone from the second
        made.expected.push_back("Only in " + first.string() + ": " + name);
        break;
      case 2:  // changed
        keepline::testing::WriteWholeFile((second / name).string(), text + "!");
        made.expected.push_back("Files " + (first / name).string() + " and " + (second / name).string() + " differ");
        break;
      default:  // the same, and one more beside it in the second
        keepline::testing::WriteWholeFile((second / name).string(), text);
        keepline::testing::WriteWholeFile((second / ("new" + std::to_string(i) + ".txt")).string(), "new");
        made.expected.push_back("Only in " + second.string() + ": new" + std::to_string(i) + ".txt");
    }
  }
  std::sort(made.expected.begin(), made.expected.end());
  return made;
}

// The folder compare from its tool: the two folders typed into the dialog,
// OK, and the library beside the program lists their differences in the
// result file the viewer is started on (here a script that keeps a copy of
// what it is given and shows it in a window of its own).
TEST_F(UtilitiesWindows, AFolderCompareListsTheDifferencesOfTwoFolders) {
  std::uint64_t seed = 95;
  if (const char* given = std::getenv("KEEPLINE_SEED"); given && *given) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE("KEEPLINE_SEED=" + std::to_string(seed));
  const fs::path first = Root() / "compare/first", second = Root() / "compare/second";
  const SeededFolders folders = MakeSeededFolders(first, second, seed);
  ASSERT_FALSE(folders.expected.empty());
  const std::string shown = (Root() / "shown.txt").string(), viewerPid = (Root() / "viewer.pid").string();
  const std::string viewer = (Root() / "viewer.sh").string();
  keepline::testing::WriteWholeFile(
      viewer, "#!/bin/sh\necho $$ > '" + viewerPid + "'\ncp \"$1\" '" + shown + ".part' && mv '" + shown + ".part' '" +
                  shown + "'\niconv -f UTF-16 -t UTF-8 \"$1\" | tr -d '\\r' > '" + shown + ".utf8'\nexec xmessage -title " +
                  "'Folder compare result' -file '" + shown + ".utf8'\n");
  fs::permissions(viewer, fs::perms::owner_all);
  struct StopViewer {
    std::string pidFile;
    ~StopViewer() {
      const int pid = std::atoi(keepline::testing::ReadWholeFile(pidFile).c_str());
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  } stopViewer{viewerPid};
  Start({"KEEPLINE_TEXT_VIEWER=" + viewer});
  ASSERT_TRUE(WaitUntil([&] { return !Line("frame ").empty(); }, 30)) << "no frame";
  m_frame = Desktop().WaitForWindow("^Keepline 5$", 20);
  ASSERT_FALSE(m_frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(m_frame));
  ASSERT_EQ(Hook("COMMAND 32767"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Tool(6021).find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  const std::string dialog = Open(6021, "template207", "Compare Folders", "1028", "folder-compare");
  ASSERT_FALSE(dialog.empty());
  ASSERT_EQ(Hook("SET 1028 " + first.string()), "OK");
  ASSERT_EQ(Hook("SET 1029 " + second.string()), "OK");
  ASSERT_TRUE(Desktop().WaitDrawn(dialog));
  Desktop().Screenshot("folder-compare-typed");
  const auto press = Desktop().Run(
      {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_press.py", "Vaultdesk", "Compare Folders", "OK"}, 40);
  ASSERT_EQ(press.exitCode, 0) << press.output;
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog template207 ").empty(); }, 10)) << Hook("TREE");
  // The viewer was started on the result, which lists the differences
  // between the frame lines, and nothing else.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(shown); }, 20)) << "the viewer was not started on a result";
  const auto text = keepline::testing::RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", shown});
  ASSERT_EQ(text.exitCode, 0) << text.output;
  const std::string begin = "\r\nResult: (only differences are listed)\r\n", end = "\r\n==== End of Comparison ====\r\n";
  const size_t from = text.output.find(begin), to = text.output.rfind(end);
  ASSERT_NE(from, std::string::npos) << text.output;
  ASSERT_NE(to, std::string::npos) << text.output;
  std::vector<std::string> listed;
  std::istringstream lines(text.output.substr(from + begin.size(), to - from - begin.size()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) listed.push_back(line);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, folders.expected) << text.output;
  const std::string window = Desktop().WaitForWindow("^Folder compare result$", 20);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(window));
  Desktop().Screenshot("folder-compare-result");
}

}  // namespace
