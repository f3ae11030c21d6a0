// Vaultdesk started the way the file manager and the desktop entry start
// it, on the shared test desktop: a restore job file on the command line
// opens in the frame's own document (its set ticked and open on the
// restore page, read through AT-SPI), File > Save as and Save write it
// again; a backup job file opens on the backup page, its start page
// summing it up; a backup set and one of its volumes, made by the real engine, open
// on the restore page; a missing and a damaged file are told about by path;
// the "s" switch shows the backup page's start page; Tools > Write speed
// keeps the writer's settings line; the Logo button hands the home page to
// the desktop's opener (a stub here) and shows the hand pointer.
// Screenshots in <build>/artefacts/vaultdesk-startup/.
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

const std::string kProgram = KEEPLINE_BIN_DIR "/Vaultdesk";

class StartupWindows : public keepline::testing::VaultdeskWindowTest {
 protected:
  explicit StartupWindows(const std::string& drives = {}) : VaultdeskWindowTest("vaultdesk-startup", drives) {}

  // Vaultdesk with `args` after its name, the test hook on, then `extra`.
  void Launch(const std::string& log, const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "VAULTDESK_TEST_HOOK=1");
    ASSERT_TRUE(m_app.Launch(kProgram, extra, log + ".log", args));
  }
  std::string Log(const std::string& log) const {
    return ReadWholeFile(Desktop().ArtefactFolder() + "/" + log + ".log");
  }
  // The main window, shown and drawn; empty when it never is.
  std::string Frame() {
    if (!WaitUntil([&] { return !Line("frame ").empty(); }, 30)) return {};
    const std::string id = Desktop().WaitForWindow("^Keepline 5$", 20);
    if (!id.empty() && !Desktop().WaitDrawn(id)) return {};
    return id;
  }
  bool Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return Desktop().Run(args).exitCode == 0;
  }
  // Presses the push button `button` of the main window through AT-SPI,
  // then reads, on the same connection, an object on show named `read`.
  bool PressAndRead(const std::string& button, const std::string& read) {
    std::vector<std::string> command = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_press.py", "Vaultdesk",
                                        "Keepline 5", button};
    if (!read.empty()) command.insert(command.end(), {"--then-read", read});
    const auto r = Desktop().Run(command, 60);
    return r.exitCode == 0;
  }
  // The contents tree of the restore page's file sets, on show with the
  // set's computer at its top.
  bool ContentsShown() const {
    return WaitUntil(
        [&] {
          const std::string tree = Line("window Backup contents ");
          return tree.find("shown=1") != std::string::npos && tree.find("items=1|PC1") != std::string::npos;
        },
        30);
  }
  // The dialogs on show, by the hook's count.
  int Dialogs() const {
    std::istringstream in(Hook("TREE"));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind("dialog ", 0) == 0;
    return count;
  }
  // The message box over the frame (a second window of the frame's title),
  // drawn; empty when none came.
  std::string DrawnMessageBox() {
    std::string box;
    const bool shown = WaitUntil([&] {
      std::istringstream list(Desktop().Run({"xdotool", "search", "--onlyvisible", "--name", "^Keepline 5$"}).output);
      int windows = 0;
      for (std::string id; std::getline(list, id);) ++windows, box = id;
      return windows >= 2;
    }, 20);
    return shown && Desktop().WaitDrawn(box) ? box : std::string();
  }
  // Saves through the key `keys` and the save dialog typed into: the path
  // `path`; true when the file is there.
  bool SaveWithKeys(const std::string& keys, const std::string& path) {
    if (!Xdo({"key", keys})) return false;
    const std::string dialog = Desktop().WaitForWindow("Save|Job", 20);
    if (dialog.empty()) return false;
    Xdo({"windowactivate", "--sync", dialog});
    Xdo({"key", "ctrl+a"});
    Xdo({"type", "--delay", "20", path});
    Xdo({"key", "Return"});
    return WaitUntil([&] { return fs::exists(path) && fs::file_size(path) > 0; }, 20) &&
           WaitUntil([&] { return !Xdo({"search", "--onlyvisible", "--name", "Save|Job"}); }, 20);
  }
};

// A restore job of the folder "C:\src<set>\" of the set the engine made,
// as a job file the scheduler keeps; answers its path.
std::string RestoreJobOf(int id, int set) {
  return restore_test::WriteRestoreJob(id, "Restore of set " + std::to_string(set),
                                       "C:\\src" + std::to_string(set) + "\\", set);
}

TEST_F(StartupWindows, AJobFileOnTheCommandLineOpensInTheFrameAndSaveWritesItAgain) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  restore_test::MakeSet(41, "", "completed_backup");
  const std::string root = restore_test::TheEngine().root.Path();
  const std::string job = RestoreJobOf(42, 41);
  // The engine's machine is the program's: C: is the engine's root.
  Launch("job", {job}, {"KEEPLINE_ROOT=" + root});
  const std::string frame = Frame();
  ASSERT_FALSE(frame.empty()) << Log("job");
  // The job's set is ticked and open on the restore page.
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "2"; }, 20)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("items=1|[x]Set41") != std::string::npos; }, 20))
      << Hook("TREE");
  ASSERT_TRUE(ContentsShown()) << Hook("TREE") << Log("job");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("job-file-opened");
  // A screen reader reads the set's computer in the contents tree.
  EXPECT_TRUE(PressAndRead("Restore", "PC1")) << Hook("TREE");

  // The set's drive unmarked and marked again from the keyboard (Tab to
  // the contents tree, Home, Down to C:, Space twice), the target step seen (Ctrl+2), then File > Save as
  // (Ctrl+Shift+S) and Save (Ctrl+S) write the job; it reads back with
  // its set and drive.
  ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
  const auto focusIs = [&](const std::string& pattern) {
    return Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk", "--focus",
                          "--until", pattern, "--seconds", "1"}, 40).exitCode == 0;
  };
  for (int i = 0; i < 30 && !focusIs("^tree table: Backup contents"); ++i) ASSERT_TRUE(Xdo({"key", "Tab"}));
  // The loaded job's folder is opened up to and in focus: Home goes to
  // the set's computer.
  ASSERT_TRUE(Xdo({"key", "Home"}));
  ASSERT_TRUE(focusIs("^tree table: Backup contents \\| row 0: "));
  ASSERT_TRUE(Xdo({"key", "Down"}));
  ASSERT_TRUE(focusIs("^tree table: Backup contents \\| row 1: (\\[.\\] )?C:"));
  const auto driveBox = [&] {
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("row list=Backup contents at=0.0 ", 0) == 0) {
        const size_t at = line.find(" box=");
        return at == std::string::npos ? -1 : line[at + 5] - '0';
      }
    return -1;
  };
  // The job's whole drive comes marked with the job: Space clears it and
  // a second marks it again.
  ASSERT_TRUE(WaitUntil([&] { return driveBox() == 1; }, 20)) << Hook("TREE");
  ASSERT_TRUE(Xdo({"key", "space"}));
  ASSERT_TRUE(WaitUntil([&] { return driveBox() == 0; }, 20)) << Hook("TREE");
  ASSERT_TRUE(Xdo({"key", "space"}));
  ASSERT_TRUE(WaitUntil([&] { return driveBox() == 1; }, 20)) << Hook("TREE");
  ASSERT_TRUE(Xdo({"key", "ctrl+2"}));
  ASSERT_TRUE(WaitUntil([&] { return Line("step 2 ") == "state=3"; }, 10)) << Hook("TREE");
  const std::string savedAs = Root().string() + "/saved-as.bjf", saved = Root().string() + "/saved.bjf";
  for (const auto& [keys, path] : {std::pair<std::string, std::string>{"ctrl+shift+s", savedAs}, {"ctrl+s", saved}}) {
    SCOPED_TRACE(keys);
    ASSERT_TRUE(SaveWithKeys(keys, path)) << Hook("TREE") << Log("job");
    const std::string text = ReadWholeFile(path);
    EXPECT_NE(text.find("minor_type=\"restore\""), std::string::npos) << text;
    EXPECT_NE(text.find("Set41.QBS"), std::string::npos) << text;
    EXPECT_NE(text.find("C:\\"), std::string::npos) << text;
  }
  Desktop().Screenshot("job-saved");
}

TEST_F(StartupWindows, ABackupJobFileOnTheCommandLineOpensOnTheBackupPage) {
  const std::string root = restore_test::TheEngine().root.Path();
  WriteWholeFile(root + "/src61/top.txt", "top");
  fs::create_directories(root + "/dest61");
  // A job of this computer: its sources are found again.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string job = root + "/docs.bjf";
  WriteWholeFile(job,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<job_def state=\"1\" major_type=\"standard\" minor_type=\"completed_backup\" compression=\"1\""
                 " name=\"Daily Docs\" description=\"Documents every week\" id=\"61\"><source><host name=\"" +
                     std::string(host) +
                     "\" ip=\"127.0.0.1\"><filesystem><node path=\"C:\\src61\\\" /></filesystem></host></source>"
                     "<schedule category=\"weekly\" year=\"2024\" month=\"3\" day=\"15\" hour=\"21\" minute=\"30\""
                     " second=\"0\" every_hour=\"12\" every_minute=\"0\" weekday=\"65\" /><destination host=\"" +
                     std::string(host) +
                     "\" ip=\"127.0.0.1\"><path value=\"C:\\dest61\\Daily Docs.QBS\" /></destination></job_def>\n");
  Launch("backup-job", {job}, {"KEEPLINE_ROOT=" + root});
  const std::string frame = Frame();
  ASSERT_FALSE(frame.empty()) << Log("backup-job");
  // On the backup page without a word; Destination (Ctrl+2), then Start
  // (Ctrl+4): the start page sums up the job that was opened.
  ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "1"; }, 20)) << Hook("TREE");
  EXPECT_EQ(Dialogs(), 0) << Hook("TREE");
  ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
  ASSERT_TRUE(Xdo({"key", "ctrl+2"}));
  ASSERT_TRUE(WaitUntil([&] { return Line("step 2 ") == "state=3"; }, 10)) << Hook("TREE");
  Desktop().Screenshot("backup-job-destination");
  ASSERT_TRUE(Xdo({"key", "ctrl+4"}));
  ASSERT_TRUE(WaitUntil([&] { return Line("window 5890 ").find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("backup-job-start");
  // The job's paths read as the Linux folders they name (C: is the root).
  EXPECT_NE(Line("window 57727 ").find("items=1|" + root + "/src61"), std::string::npos) << Hook("TREE");
  EXPECT_NE(Line("window 57728 ").find("items=1|" + root + "/dest61"), std::string::npos) << Hook("TREE");
  // Its kind.
  EXPECT_NE(Line("window 5868 ").find("shown=1 enabled=1"), std::string::npos) << Hook("TREE");
  EXPECT_NE(Line("window 5868 ").find(" text=File backup"), std::string::npos) << Hook("TREE");
  EXPECT_EQ(Dialogs(), 0) << Hook("TREE");
  // A screen reader reads the job's source.
  EXPECT_TRUE(PressAndRead("Start", root + "/src61")) << Hook("TREE");
}

// The restore target typed as a person on Linux types it: a folder in the
// home folder ("~/..."), an absolute Linux path and a name relative to the
// home folder. Each reads back on the start page as its Linux path, and the
// job saved holds it in its Windows form; a folder no drive holds is refused
// on Start now by a message that names it and the folders that can be used.
TEST_F(StartupWindows, TypedLinuxPathsAreShownAsTypedAndSavedInWindowsForm) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  restore_test::MakeSet(71, "", "completed_backup");
  const std::string root = restore_test::TheEngine().root.Path();
  // C: is the engine's root; the user's home folder lies on it.
  const std::string home = root + "/home/ann";
  fs::create_directories(home);
  Launch("linux-paths", {RestoreJobOf(72, 71)}, {"KEEPLINE_ROOT=" + root, "HOME=" + home});
  const std::string frame = Frame();
  ASSERT_FALSE(frame.empty()) << Log("linux-paths");
  ASSERT_TRUE(WaitUntil([&] { return Line("window 1455 ").find("|[x]Set71") != std::string::npos; }, 20))
      << Hook("TREE");
  ASSERT_TRUE(ContentsShown()) << Hook("TREE") << Log("linux-paths");
  ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
  const auto rectOf = [&](const std::string& name, int* x, int* y) {
    const std::string line = Line("window " + name + " ");
    const size_t at = line.find(" rect=");
    int w = 0, h = 0;
    if (line.find("shown=1") == std::string::npos || at == std::string::npos ||
        std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", x, y, &w, &h) != 4 || w <= 0 || h <= 0)
      return false;
    *x += w / 2;
    *y += h / 2;
    return true;
  };
  const auto click = [&](const std::string& name) {
    int x = 0, y = 0;
    return WaitUntil([&] { return rectOf(name, &x, &y); }, 15) &&
           Xdo({"mousemove", std::to_string(x), std::to_string(y)}) && Xdo({"click", "1"});
  };
  // Another folder, typed into the target field of step 2.
  const auto typeTarget = [&](const std::string& typed) {
    ASSERT_TRUE(click("step2")) << Hook("TREE");
    ASSERT_TRUE(WaitUntil([&] { return Line("step 2 ") == "state=3"; }, 10)) << Hook("TREE");
    ASSERT_TRUE(click("1024")) << Hook("TREE");
    ASSERT_TRUE(click("1025")) << Hook("TREE");
    ASSERT_TRUE(Xdo({"key", "ctrl+a"}));
    ASSERT_TRUE(Xdo({"type", "--delay", "20", typed}));
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
  };
  // The start page's target line once it names `shown`; its count-down
  // stopped (Stop), which holds the step buttons while it runs.
  const auto startPageTarget = [&](const std::string& shown) {
    EXPECT_TRUE(click("step4"));
    std::string target;
    WaitUntil([&] {
      target = Line("window 5870 ");
      return target.find("shown=1") != std::string::npos && target.find(") " + shown) != std::string::npos;
    }, 20);
    EXPECT_TRUE(click("5888")) << Hook("TREE");
    // "Stop the count-down?" answered by its first button.
    std::string yes;
    EXPECT_TRUE(WaitUntil([&] { return !(yes = Line("controlrect message860 1 ")).empty(); }, 10)) << Hook("TREE");
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(yes.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) == 4) {
      EXPECT_TRUE(Xdo({"mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}) && Xdo({"click", "1"}));
    }
    EXPECT_TRUE(WaitUntil([&] { return Dialogs() == 0; }, 10)) << Hook("TREE");
    EXPECT_TRUE(WaitUntil([&] { return Line("window 5888 ").find("enabled=0") != std::string::npos; }, 10))
        << Hook("TREE");
    return target;
  };
  struct Case {
    std::string typed, shown, stored;
  } cases[] = {
      {"~/Restored", home + "/Restored/", "C:\\home\\ann\\Restored\\"},
      {root + "/srv/restored here/", root + "/srv/restored here/", "C:\\srv\\restored here\\"},
      {"Letters/2024", home + "/Letters/2024/", "C:\\home\\ann\\Letters\\2024\\"},
  };
  int saved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    typeTarget(c.typed);
    if (::testing::Test::HasFatalFailure()) return;
    Desktop().Screenshot("linux-paths-typed-" + std::to_string(saved));
    const std::string target = startPageTarget(c.shown);
    EXPECT_NE(target.find(") " + c.shown), std::string::npos) << target;
    EXPECT_EQ(target.find(":\\"), std::string::npos) << target;
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    Desktop().Screenshot("linux-paths-start-" + std::to_string(saved));
    const std::string path = Root().string() + "/linux-paths-" + std::to_string(saved++) + ".bjf";
    ASSERT_TRUE(SaveWithKeys("ctrl+shift+s", path)) << Hook("TREE") << Log("linux-paths");
    const std::string text = ReadWholeFile(path);
    EXPECT_NE(text.find("<path value=\"" + c.stored + "\""), std::string::npos) << text;
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
  }

  // The file search's other folder, typed as a folder of the home folder
  // and applied: the same target, stored the same way.
  {
    ASSERT_EQ("OK", Hook("COMMAND 32798"));
    ASSERT_TRUE(WaitUntil([&] { return !Line("controlrect filesearch 1024 ").empty(); }, 15)) << Hook("TREE");
    const std::string search = Desktop().WaitForWindow("^Find Files$", 10);
    ASSERT_FALSE(search.empty()) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(search));
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", search}));
    const auto clickInSearch = [&](const std::string& control) {
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(Line("controlrect filesearch " + control + " ").c_str(), "%d,%d,%d,%d", &x, &y, &w, &h);
      return w > 0 && h > 0 && Xdo({"mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}) &&
             Xdo({"click", "1"});
    };
    ASSERT_TRUE(clickInSearch("1024")) << Hook("TREE");
    ASSERT_TRUE(WaitUntil([&] { return Line("control filesearch 1025 ").find("shown=1") != std::string::npos; }, 10))
        << Hook("TREE");
    ASSERT_TRUE(clickInSearch("1025")) << Hook("TREE");
    ASSERT_TRUE(Xdo({"key", "ctrl+a"}));
    ASSERT_TRUE(Xdo({"type", "--delay", "20", "~/Found"}));
    ASSERT_TRUE(Desktop().WaitDrawn(search));
    Desktop().Screenshot("linux-paths-search-folder");
    ASSERT_TRUE(clickInSearch("1002")) << Hook("TREE");
    ASSERT_TRUE(clickInSearch("2")) << Hook("TREE");
    ASSERT_TRUE(WaitUntil([&] { return Line("dialog filesearch ").empty(); }, 10)) << Hook("TREE");
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
    // The target step shows the folder applied, then the start page sums it up.
    ASSERT_TRUE(click("step2")) << Hook("TREE");
    ASSERT_TRUE(WaitUntil([&] { return Line("step 2 ") == "state=3"; }, 10)) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    Desktop().Screenshot("linux-paths-search-applied");
    const std::string target = startPageTarget(home + "/Found/");
    EXPECT_NE(target.find(") " + home + "/Found/"), std::string::npos) << target;
    const std::string path = Root().string() + "/linux-paths-search.bjf";
    ASSERT_TRUE(SaveWithKeys("ctrl+shift+s", path)) << Hook("TREE") << Log("linux-paths");
    const std::string text = ReadWholeFile(path);
    EXPECT_NE(text.find("<path value=\"C:\\home\\ann\\Found\\\""), std::string::npos) << text;
    ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
  }

  // A folder no drive holds: named on the start page as typed, then refused.
  typeTarget("/nowhere/restored");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_NE(startPageTarget("/nowhere/restored").find(") /nowhere/restored"), std::string::npos) << Hook("TREE");
  ASSERT_TRUE(click("5887")) << Hook("TREE");
  const std::string said = "message: The folder /nowhere/restored lies on no drive of this computer. Choose a folder in " +
                           root;
  ASSERT_TRUE(WaitUntil([&] { return Dialogs() > 0 && Log("linux-paths").find(said) != std::string::npos; }, 20))
      << Hook("TREE") << Log("linux-paths");
  ASSERT_FALSE(DrawnMessageBox().empty());
  Desktop().Screenshot("linux-paths-refused");
  ASSERT_TRUE(Xdo({"key", "Return"}));
  ASSERT_TRUE(WaitUntil([&] { return Dialogs() == 0; }, 10)) << Hook("TREE");
}

TEST_F(StartupWindows, ABackupSetAndItsVolumeOpenOnTheRestorePage) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const std::string root = restore_test::TheEngine().root.Path();
  restore_test::MakeSet(51, "", "completed_backup");
  const std::string set = root + "/dest51/Set51.QBS";
  ASSERT_TRUE(fs::exists(set));
  std::string volume;
  for (const auto& entry : fs::directory_iterator(root + "/dest51"))
    if (entry.path().extension() == ".QBF") volume = entry.path().string();
  ASSERT_FALSE(volume.empty()) << "the engine wrote no volume";
  for (const std::string& file : {set, volume}) {
    SCOPED_TRACE(file);
    const std::string log = fs::path(file).extension().string().substr(1);
    Launch(log, {file}, {"KEEPLINE_ROOT=" + root});
    const std::string frame = Frame();
    ASSERT_FALSE(frame.empty()) << Log(log);
    ASSERT_TRUE(WaitUntil([&] { return Line("pagetype ") == "2"; }, 20)) << Hook("TREE");
    ASSERT_TRUE(ContentsShown()) << Hook("TREE") << Log(log);
    EXPECT_EQ(Dialogs(), 0) << Hook("TREE");
    ASSERT_TRUE(Desktop().WaitDrawn(frame));
    Desktop().Screenshot("set-opened-" + log);
    EXPECT_TRUE(PressAndRead("Restore", "PC1")) << Hook("TREE");
    m_app.Stop();
  }
}

TEST_F(StartupWindows, AMissingOrDamagedFileIsToldByPathAndNothingIsLost) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const std::string root = restore_test::TheEngine().root.Path();
  // Missing: told before any window, by path, reason and what to do; the
  // program ends.
  const std::string missing = root + "/nowhere/job.bjf";
  Launch("missing", {missing}, {"KEEPLINE_ROOT=" + root});
  ASSERT_TRUE(WaitUntil([&] { return Log("missing").find("cannot be opened") != std::string::npos; }, 30));
  EXPECT_NE(Log("missing").find(missing + " cannot be opened: No such file or directory.\nNothing was opened."),
            std::string::npos)
      << Log("missing");
  ASSERT_FALSE(Desktop().WaitForWindow("^Keepline 5$", 20).empty());
  Desktop().Screenshot("missing-file");
  ASSERT_TRUE(Xdo({"key", "Return"}));
  int status = 0;
  ASSERT_TRUE(m_app.WaitExit(20, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;

  // Damaged: a job file cut short and a set of no set's bytes; each is told
  // by path, the frame stays on its page and the file is left as it was.
  const std::string job = root + "/damaged.bjf", set = root + "/damaged.QBS";
  WriteWholeFile(job, "<?xml version=\"1.0\"?>\n<job_def major_type=\"standard\" minor_ty");
  WriteWholeFile(set, std::string(4096, 'x'));
  for (const auto& [damaged, said] :
       {std::pair<std::string, std::string>{job, "message: The job file cannot be opened. " + job +
                                                      ": The data is invalid. Open a complete job file"},
        {set, "message: The backup set could not be read"}}) {
    const std::string file = damaged, words = said;
    SCOPED_TRACE(file);
    const std::string before = ReadWholeFile(file);
    const std::string log = "damaged" + fs::path(file).extension().string();
    Launch(log, {file}, {"KEEPLINE_ROOT=" + root});
    // The box on show; its text, lines joined, in the log.
    ASSERT_TRUE(WaitUntil([&] { return Dialogs() > 0 && Log(log).find(words) != std::string::npos; }, 30))
        << Hook("TREE") << Log(log);
    // The box drawn over the frame.
    ASSERT_FALSE(DrawnMessageBox().empty());
    Desktop().Screenshot("damaged-" + fs::path(file).extension().string().substr(1));
    ASSERT_TRUE(Xdo({"key", "Return"}));
    ASSERT_TRUE(WaitUntil([&] { return Dialogs() == 0; }, 10)) << Hook("TREE");
    EXPECT_FALSE(Line("frame ").empty());
    EXPECT_EQ(ReadWholeFile(file), before);
    m_app.Stop();
  }
}

// A simulated writer E: for the write speeds.
class StartupWithWriter : public StartupWindows {
 protected:
  StartupWithWriter() : StartupWindows("C=/\nE=;optical=var/lib/optical/e\n") {}
};

TEST_F(StartupWithWriter, TheStartSwitchWriteSpeedAndTheLogo) {
  platform::SimulatedDrive writer((Root() / "machine/var/lib/optical/e").string());
  ASSERT_EQ(writer.Create(), platform::kOptOk);
  // The desktop's opener: a stub that writes what it was given.
  const std::string stubs = (Root() / "stubs").string(), opened = (Root() / "opened.txt").string();
  WriteWholeFile(stubs + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened + "\n");
  ::chmod((stubs + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  Launch("s-switch", {"s"}, {"PATH=" + stubs + ":" + (path ? path : "/usr/bin:/bin")});
  const std::string frame = Frame();
  ASSERT_FALSE(frame.empty()) << Log("s-switch");
  // "s": the backup page walked through its steps to its start page (the
  // job name field on show).
  ASSERT_TRUE(WaitUntil([&] { return Line("window 5890 ").find("shown=1") != std::string::npos; }, 20)) << Hook("TREE");
  EXPECT_EQ(Line("pagetype "), "1");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("start-switch");

  // Tools > Write speed by the keyboard: the dialog on the writer; OK
  // keeps the writer's settings line.
  const std::string settings = (Root() / "home/.config/keepline/Vaultdesk.ini").string();
  ASSERT_TRUE(Xdo({"windowactivate", "--sync", frame}));
  ASSERT_TRUE(Xdo({"key", "alt+t"}));
  ASSERT_TRUE(WaitUntil([&] { return Line("menu Tools ").find(" open=1 ") != std::string::npos; }, 10))
      << Hook("TREE");
  ASSERT_TRUE(Xdo({"key", "w"}));
  ASSERT_TRUE(WaitUntil([&] { return !Line("dialog template276 ").empty(); }, 10)) << Hook("TREE");
  Desktop().Screenshot("write-speed");
  ASSERT_TRUE(Xdo({"key", "Return"}));
  ASSERT_TRUE(WaitUntil([&] { return Line("dialog template276 ").empty(); }, 10)) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(settings).find("[CDDrive]") != std::string::npos; }, 10))
      << ReadWholeFile(settings);

  // The Logo: a hand pointer, and pressed (by a screen reader's user) it
  // hands the home page to the opener.
  const std::string logo = Line("window logo ");
  EXPECT_NE(logo.find("cursor=hand"), std::string::npos) << logo;
  EXPECT_NE(logo.find("shown=1"), std::string::npos) << logo;
  ASSERT_TRUE(PressAndRead("Keepline on the web", "")) << Hook("TREE");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, 10)) << Log("s-switch");
  EXPECT_EQ(ReadWholeFile(opened), "https://www.morvane-holdwerks.example/\n");
}

}  // namespace
