// The file versions and file search dialogs, the FTP connect dialog and the
// progress window as real windows on the shared test desktop, opened in the
// gallery through its hook: the versions list of a folder of versioned
// files sorted by a real click on its header, a search and its rows, the
// FTP dialog against the FTP test server on loopback (a wrong password keeps
// it open, the right one ends it), and the progress window's bar and
// confirmed Cancel clicked with the mouse; every control named for a
// screen reader. Screenshots in
// <build>/artefacts/tools-x11/.
#include "testing/TestSupport.h"
#include "testing/SpawnLogged.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

struct Reaper {
  pid_t pid = -1;
  ~Reaper() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10)) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ToolsFilesWindows, VersionsSearchFtpAndProgressDialogsWork) {
  keepline::testing::PrivateApp app("tools-x11");
  const fs::path work = app.Root();
  const fs::path programs = work / "programs";
  fs::create_directories(programs);
  // The program folder: a program and a library of this build, a data file.
  fs::create_symlink(GALLERY_PROGRAM, programs / "ToolsFilesGallery");
  fs::copy_file(VERSIONED_LIBRARY, programs / "libMigrate.so");
  {
    std::string header(140, '\0');
    header[10] = 42;
    std::ofstream(programs / "Keep.bdb", std::ios::binary) << header;
    std::ofstream(programs / "readme.txt") << "not listed";
  }

  // The FTP server of the connect dialog.
  const fs::path served = work / "served";
  fs::create_directories(served);
  Reaper server;
  ASSERT_TRUE(testing_support::SpawnLogged({"/usr/bin/python3", FTP_TEST_SERVER, "--root", served.string(), "--user",
                                            "backup", "--password", "ftp-pass", "--port-file", (work / "port").string(),
                                            "--log", (work / "commands").string(), "--connections",
                                            (work / "connections").string()},
                                           (work / "server.out").string(), &server.pid));
  ASSERT_TRUE(WaitUntil([&] { return !keepline::testing::ReadWholeFile((work / "port").string()).empty(); }, 20));
  const std::string port = keepline::testing::ReadWholeFile((work / "port").string());

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"TOOLS_GALLERY_HOOK=" + hook, "TOOLS_GALLERY_FOLDER=" + programs.string()},
                         "gallery.log"));
  const std::string log = app.LogPath();
  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 20000); };
  auto click = [&](const std::string& rectLine, int dx, int dy) {
    std::istringstream rect(ask(rectLine));
    int x = 0, y = 0, w = 0, h = 0;
    rect >> x >> y >> w >> h;
    ASSERT_GT(h, 0) << rectLine;
    const int px = dx >= 0 ? x + dx : x + w / 2, py = dy >= 0 ? y + dy : y + h / 2;
    ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}).exitCode, 0);
    ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  };
  ASSERT_FALSE(desktop.WaitForWindow("^Tools files gallery$", 30).empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("MESSAGES") == "NONE"; }, 20)) << "the hook never answered";

  // File versions: newest first; a click on the name header sorts by name.
  ASSERT_EQ(ask("OPEN versions"), "OK");
  const std::string versions = desktop.WaitForWindow("^File Versions$", 20);
  ASSERT_FALSE(versions.empty());
  const std::string rows = ask("ROWS fileversions 1183");
  EXPECT_NE(rows.find("ToolsFilesGallery|5.0.0.0|"), std::string::npos) << rows;
  EXPECT_NE(rows.find("libMigrate.so|5.0.0.0|"), std::string::npos) << rows;
  EXPECT_NE(rows.find("Keep.bdb|42|"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("readme"), std::string::npos) << rows;
  ASSERT_NO_FATAL_FAILURE(click("RECT fileversions 1183", 30, 10));
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS fileversions 1183").rfind("Keep.bdb|", 0) == 0; }, 10))
      << ask("ROWS fileversions 1183");
  const std::string sorted = ask("ROWS fileversions 1183");
  EXPECT_LT(sorted.find("libMigrate.so"), sorted.find("ToolsFilesGallery")) << sorted;
  ASSERT_TRUE(desktop.WaitDrawn(versions, 20));
  desktop.Screenshot("file-versions");

  // File search: "*.txt" finds two of the four files, both checked.
  ASSERT_EQ(ask("OPEN search"), "OK");
  const std::string search = desktop.WaitForWindow("^Find Files$", 20);
  ASSERT_FALSE(search.empty());
  ASSERT_EQ(ask("SET filesearch 1099 *.txt"), "OK");
  ASSERT_EQ(ask("PRESS filesearch 1"), "OK");
  const std::string hits = ask("ROWS filesearch 1011");
  EXPECT_EQ(hits.rfind("[x] report.txt|C:\\Data|1.2 MB|TXT File|11/1", 0), 0u) << hits;
  EXPECT_NE(hits.find("\n[x] notes.txt|C:\\Data|3.5 MB|TXT File|11/1"), std::string::npos) << hits;
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '\n'), 2) << hits;
  EXPECT_EQ(ask("TEXT filesearch 1237"), "2 file(s) found");
  ASSERT_TRUE(desktop.WaitDrawn(search, 20));

  // A screen reader names every control of the dialogs.
  const auto accessibility = [&](const std::string& title, const std::vector<std::string>& names) {
    std::vector<std::string> check = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py",
                                      "ToolsFilesGallery", "--window", title};
    for (const std::string& n : names) check.insert(check.end(), {"--expect", n});
    const auto r = desktop.Run(check, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  };
  accessibility("Find Files", {"File name pattern", "Files found"});
  ASSERT_TRUE(desktop.WaitDrawn(search, 20));
  desktop.Screenshot("file-search");
  // A click on the first row's box unchecks it, and the document is told.
  ASSERT_NO_FATAL_FAILURE(click("RECT filesearch 1011", 30, 37));
  ASSERT_TRUE(WaitUntil([&] { return ask("TOLD") == "C:\\Data\\report.txt unchecked\n"; }, 10)) << ask("TOLD");
  EXPECT_EQ(ask("ROWS filesearch 1011").rfind("[ ] report.txt|", 0), 0u) << ask("ROWS filesearch 1011");

  // FTP connect: a wrong password keeps the dialog with the server's answer;
  // the right one ends it connected.
  ASSERT_EQ(ask("OPEN ftp " + port), "OK");
  const std::string ftp = desktop.WaitForWindow("^FTP Server$", 20);
  ASSERT_FALSE(ftp.empty());
  ASSERT_TRUE(desktop.WaitDrawn(ftp, 20));
  desktop.Screenshot("ftp-connect");
  accessibility("FTP Server", {"Server", "Port", "User name", "Password"});
  ASSERT_EQ(ask("SET ftpconnect 1027 wrong"), "OK");
  ASSERT_EQ(ask("PRESS ftpconnect 1"), "OK");
  EXPECT_EQ(ask("SHOWN ftpconnect"), "YES");
  EXPECT_NE(ask("MESSAGES"), "NONE");
  EXPECT_EQ(ask("FTPRESULT").rfind("not-connected", 0), 0u);
  ASSERT_EQ(ask("SET ftpconnect 1027 ftp-pass"), "OK");
  ASSERT_EQ(ask("PRESS ftpconnect 1"), "OK");
  EXPECT_EQ(ask("SHOWN ftpconnect"), "NO");
  EXPECT_EQ(ask("FTPRESULT"), "connected 127.0.0.1 " + port);

  // The progress window: half way, then Cancel clicked and confirmed.
  ASSERT_EQ(ask("OPEN progress"), "OK");
  const std::string progress = desktop.WaitForWindow("^Downloading$", 20);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(ask("PROGRESS 1 2"), "GOING");
  EXPECT_EQ(ask("GAUGE"), "50");
  EXPECT_EQ(ask("PROGRESS 9 4"), "GOING");
  EXPECT_EQ(ask("GAUGE"), "100");
  ASSERT_TRUE(desktop.WaitDrawn(progress, 20, true));
  desktop.Screenshot("progress");
  ASSERT_NO_FATAL_FAILURE(click("RECT progress 2", -1, -1));
  ASSERT_TRUE(WaitUntil([&] { return ask("MESSAGES").find("153 ") != std::string::npos; }, 10)) << ask("MESSAGES");
  EXPECT_EQ(ask("PROGRESS 3 4"), "CANCELLED");
}

}  // namespace
