// The location views as real windows on the shared test desktop: the FTP
// destination tree over pyftpdlib on loopback, the local destination tree
// over a drive table of temporary folders and the backup source tree with
// this computer and an agent machine that a scripted answer to the search
// names (its agent port a loopback listener that counts connections), in
// the test frame. A site
// is opened and a folder expanded, their check boxes clicked with xdotool,
// the chosen lists read through the frame's test hook, and the screen
// compared with the reference picture. Screenshots in
// <build>/artefacts/locations/.
#include "jobdef/document/OptionFiles.h"
#include "vaultdesk/locations/LocationNode.h"
#include "platform/optical/OpticalTypes.h"
#include "platform/optical/SimulatedDrive.h"
#include "testing/SpawnLogged.h"
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

constexpr char kUser[] = "backup";
constexpr char kPassword[] = "gui-Ftp-pw";

// A loopback socket of the kind on a port the system picks, and the port.
int LoopbackSocket(int type, int* port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return -1;
  *port = ntohs(at.sin_port);
  return fd;
}

int Difference(const std::string& a, const std::string& b) {
  // What is this machine's own (the local drive's sizes, this computer's
  // name in the source tree) is blanked in both pictures first.
  // The masked copies go beside the first (the screenshot).
  std::vector<std::string> masked;
  for (const std::string& picture : {a, b}) {
    masked.push_back(a + (masked.empty() ? ".masked.png" : ".reference-masked.png"));
    const auto r = keepline::testing::RunProgram({"convert", picture, "-fill", "black", "-draw",
                                                  "rectangle 338,329 661,540", "-draw", "rectangle 44,443 328,461",
                                                  masked.back()});
    if (r.exitCode != 0) return -1;
  }
  // Anti-aliased text may differ by a shade: a fuzz, then a count of the
  // pixels that still differ.
  const auto r =
      keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", masked[0], masked[1], "null:"});
  for (const std::string& m : masked) std::remove(m.c_str());
  return r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
}

TEST(LocationsX11Test, ASiteIsOpenedAFolderExpandedAndBothChosenByTheirBoxes) {
  keepline::testing::PrivateApp app("locations");
  const fs::path work = app.Root();
  for (const char* dir : {"c/src/docs", "c/src/music", "c/other", "c/sets", "d/Backup", "d/Data", "ftp/served/daily",
                          "ftp/served/weekly/sub"})
    fs::create_directories(work / dir);
  // The agents' search stays on loopback.
  keepline::testing::WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(),
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\nD=" + (work / "d").string() +
                                        "\n[agent]\nBroadcastAddress=127.0.0.1\n"));

  // The search is answered by "agent-two" at 127.0.0.1; its agent port
  // takes connections, counts them and closes them at once.
  int searchPort = 0, agentPort = 0;
  const int search = LoopbackSocket(SOCK_DGRAM, &searchPort);
  const int agentListener = LoopbackSocket(SOCK_STREAM, &agentPort);
  ASSERT_GE(search, 0);
  ASSERT_GE(agentListener, 0);
  std::atomic<bool> stopAgents{false};
  std::atomic<int> probes{0}, agentConnections{0};
  std::thread agents([&] {
    while (!stopAgents) {
      pollfd p[2] = {{search, POLLIN, 0}, {agentListener, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char probe[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(search, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
          ++probes;
          ::sendto(search, "agent-two", 9, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
      }
      if (p[1].revents & POLLIN) {
        const int connection = ::accept4(agentListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          ++agentConnections;
          ::close(connection);
        }
      }
    }
  });
  struct AgentsStop {
    std::atomic<bool>& stop;
    std::thread& thread;
    int a, b;
    ~AgentsStop() {
      stop = true;
      thread.join();
      ::close(a);
      ::close(b);
    }
  } agentsStop{stopAgents, agents, search, agentListener};

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();

  pid_t server = -1;
  // The server goes with the test, also when an assertion ends it early.
  struct Reaper {
    pid_t& server;
    ~Reaper() { Reap(); }
    void Reap() {
      if (server > 0) {
        ::kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
      }
      server = -1;
    }
  } reaper{server};
  ASSERT_TRUE(testing_support::SpawnLogged(
      {"/usr/bin/python3", FTP_TEST_SERVER, "--root", (work / "ftp/served").string(), "--user", kUser, "--password",
       kPassword, "--port-file", (work / "ftp/port").string(), "--log", (work / "ftp/commands").string(),
       "--connections", (work / "ftp/connections").string(), "--throttle-send", "256"},
      (work / "ftp/server.out").string(), &server));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work / "ftp/port"); }, 30));
  const int port = std::stoi(keepline::testing::ReadWholeFile((work / "ftp/port").string()));
  // A data volume beside a file of another kind, for the browse and download dialogs.
  std::string volume;
  for (int i = 0; i < 5000; ++i) volume += static_cast<char>((i * 131 + i / 7) & 0xFF);
  keepline::testing::WriteWholeFile((work / "ftp/served/weekly/data.QBF").string(), volume);
  keepline::testing::WriteWholeFile((work / "ftp/served/weekly/notes.txt").string(), "not a backup\n");
  // A set whose catalogue names its volumes a line each (the test frame's
  // reading of a catalogue), and a volume that takes a while to come: a
  // minute at the server's pace, as a screen reader's walk to the progress
  // window's Cancel took over the 16 s of a 4 MiB one on a busy machine.
  keepline::testing::WriteWholeFile((work / "ftp/served/weekly/set.QBS").string(), "set1.QBF\nset2.QBF\n");
  keepline::testing::WriteWholeFile((work / "ftp/served/weekly/set1.QBF").string(), volume.substr(0, 1024));
  keepline::testing::WriteWholeFile((work / "ftp/served/weekly/set2.QBF").string(), std::string());
  keepline::testing::WriteWholeFile((work / "ftp/served/weekly/big.QBF").string(), std::string(16 << 20, 'b'));

  // A simulated optical drive holding a blank DVD-R.
  platform::SimulatedDrive optical((work / "opt/o").string());
  ASSERT_EQ(optical.Create(), platform::kOptOk);
  ASSERT_EQ(optical.CreateDisc("blank", platform::MediumKind::DvdMinusR, 2295104), platform::kOptOk);
  ASSERT_EQ(optical.InsertDisc("blank"), platform::kOptOk);

  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM,
                         {"LOCATIONS_GALLERY_HOOK=" + hook, "LOCATIONS_GALLERY_OPTICAL=" + (work / "opt/o").string(),
                          "LOCATIONS_GALLERY_CATALOGUE_LINES=1",
                          "LOCATIONS_GALLERY_AGENTS=" + std::to_string(searchPort) + " " + std::to_string(agentPort)},
                         "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };
  auto clickBox = [&](const std::string& which, const std::string& path) {
    std::istringstream rect(ask("RECT " + which + " " + path));
    int x = 0, y = 0, w = 0, h = 0;
    rect >> x >> y >> w >> h;
    ASSERT_GT(h, 0) << which << " " << path;
    // The box is the first thing in the cell.
    const auto move = desktop.Run({"xdotool", "mousemove", std::to_string(x + 10), std::to_string(y + h / 2)});
    ASSERT_EQ(move.exitCode, 0) << move.output;
    const auto click = desktop.Run({"xdotool", "click", "1"});
    ASSERT_EQ(click.exitCode, 0) << click.output;
  };

  const std::string window = desktop.WaitForWindow("Locations gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return !ask("CHOSEN ftp").empty(); }, 20)) << "the hook never answered";
  EXPECT_EQ(ask("CHOSEN ftp"), "NONE");

  // The site added through the editor, as the user fills it in.
  ASSERT_EQ(ask("NEWSITE"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("DIALOG") == "ftpsite"; }, 20)) << ask("DIALOG");
  EXPECT_EQ(ask("GET 1005"), "") << "the password field starts empty";
  // OK without a server says so and keeps the dialog open.
  ASSERT_EQ(ask("PRESS 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] {
    return keepline::testing::ReadWholeFile(log).find("Enter the name or address of the FTP server.") != std::string::npos;
  }, 20));
  EXPECT_EQ(ask("DIALOG"), "ftpsite");
  for (const std::string& field : std::vector<std::string>{"1001 Test site", "1002 127.0.0.1", "1003 " + std::to_string(port), "1004 backup",
                                   std::string("1005 ") + kPassword})
    ASSERT_EQ(ask("SET " + field), "OK") << field.substr(0, 4);
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("ftp-site-editor");
  // A screen reader names every field of the dialog (and every other
  // control in it).
  const auto accessibility = [&](const std::string& title, const std::vector<std::string>& names) {
    std::vector<std::string> check = {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "LocationsGallery",
                                      "--window", title};
    for (const std::string& n : names) check.insert(check.end(), {"--expect", n});
    const auto r = desktop.Run(check, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
  };
  accessibility("FTP site", {"Site name", "Server", "Port", "User name", "Password"});
  ASSERT_EQ(ask("PRESS 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("RESULT") == "ADDED"; }, 20)) << ask("RESULT");
  EXPECT_EQ(ask("DIALOG"), "NONE");
  {
    // Kept in the site file at once, the password sealed.
    keepline::testing::ScopedEnvVar home("HOME", (work / "home").c_str());
    keepline::testing::ScopedEnvVar root("KEEPLINE_ROOT", (work / "machine").c_str());
    FtpSiteList sites;
    ASSERT_TRUE(WaitUntil([&] { return LoadFtpSites(sites), sites.size() == 1; }, 10));
    CString server, user, password;
    DWORD sitePort = 0;
    sites.front()->GetConnection(server, sitePort, user, password);
    EXPECT_EQ(server, CString(u"127.0.0.1"));
    EXPECT_EQ(sitePort, static_cast<DWORD>(port));
    EXPECT_EQ(user, CString(u"backup"));
    EXPECT_TRUE(password == CString(platform::FromUtf8(kPassword))) << "the password kept as typed";
    EXPECT_EQ(sites.front()->Name(), CString(u"Test site"));
    for (const auto& entry : fs::recursive_directory_iterator(work / "home"))
      if (entry.is_regular_file()) {
        EXPECT_EQ(keepline::testing::ReadWholeFile(entry.path().string()).find(kPassword), std::string::npos)
            << entry.path();
      }
  }

  // The new site drawn with its expander, yet nothing sent to the server
  // before the user opens it.
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  EXPECT_EQ(ask("RECT ftp /weekly"), "MISSING") << "the site was listed unopened";
  EXPECT_EQ(keepline::testing::ReadWholeFile((work / "ftp/commands").string()).find("USER"), std::string::npos)
      << "logged in before the site was opened";

  // The site opened and a folder expanded as the user opens them.
  EXPECT_EQ(ask("EXPAND ftp /"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("EXPAND ftp /weekly") == "OK"; }, 20)) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("RECT ftp /weekly/sub") != "MISSING"; }, 20));
  EXPECT_EQ(ask("EXPAND local d:"), "OK");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));

  ASSERT_NO_FATAL_FAILURE(clickBox("ftp", "/weekly/sub"));
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN ftp") == "Target 1 /weekly/sub\n"; }, 20)) << ask("CHOSEN ftp");
  ASSERT_NO_FATAL_FAILURE(clickBox("local", "d:\\Backup"));
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN local") == "Target 1 " + (work / "d" / "Backup").string() + "\n"; }, 20))
      << ask("CHOSEN local");
  // A second folder of the same drive replaces the first.
  ASSERT_NO_FATAL_FAILURE(clickBox("local", "d:\\Data"));
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN local") == "Target 1 " + (work / "d" / "Data").string() + "\n"; }, 20))
      << ask("CHOSEN local");

  // The optical drive with its medium in the properties, chosen by its box.
  const std::string props = ask("PROPS optical O:");
  for (const char* line : {"Medium=DVD-R\n", "Used space=0.00 MB\n", "Medium status=Blank\n", "usage=99\n"})
    EXPECT_NE(props.find(line), std::string::npos) << line << " in " << props;
  ASSERT_NO_FATAL_FAILURE(clickBox("optical", "O:"));
  ASSERT_TRUE(WaitUntil([&] { return ask("CHOSEN optical") == "Target 1 O:\n"; }, 20)) << ask("CHOSEN optical");
  EXPECT_EQ(ask("CHOSEN net"), "NONE");

  // The source tree: the machine the search found is shown, and nothing
  // is sent to it before the user opens it.
  EXPECT_EQ(probes.load(), 1);
  EXPECT_NE(ask("RECT source @agent-two"), "MISSING");
  EXPECT_EQ(ask("STATE source @agent-two"), "0");
  EXPECT_EQ(agentConnections.load(), 0) << "a found machine was contacted before it was opened";
  EXPECT_EQ(ask("EXPAND source @agent-two"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return agentConnections.load() == 1; }, 20)) << "opening the machine connects to it";
  // This computer's folder checked by its box; its ancestors partly.
  EXPECT_EQ(ask("EXPAND source @"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("EXPAND source C:") == "OK"; }, 20));
  ASSERT_TRUE(WaitUntil([&] { return ask("EXPAND source C:\\src") == "OK"; }, 20));
  ASSERT_TRUE(WaitUntil([&] { return ask("RECT source C:\\src\\docs") != "MISSING"; }, 20));
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  ASSERT_NO_FATAL_FAILURE(clickBox("source", "C:\\src\\docs"));
  ASSERT_TRUE(WaitUntil([&] { return ask("STATE source C:\\src\\docs") == "1"; }, 20));
  EXPECT_EQ(ask("STATE source C:\\src"), "2");
  EXPECT_EQ(ask("STATE source C:"), "2");
  EXPECT_EQ(ask("SOURCES"), "C:\\src\\docs\n");
  // A computer has no box: a click where a box would be marks nothing.
  ASSERT_NO_FATAL_FAILURE(clickBox("source", "@"));
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  EXPECT_EQ(ask("SOURCES"), "C:\\src\\docs\n");
  EXPECT_EQ(ask("STATE source C:\\other"), "0");

  // Away from the rows, so no hover shade differs from the reference.
  desktop.Run({"xdotool", "mousemove", "1000", "760"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string shot = desktop.Screenshot("gallery-chosen");
  const std::string reference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/locations/tests/gallery-reference.png";
  if (!fs::exists(reference)) {
    fs::copy_file(shot, desktop.ArtefactFolder() + "/gallery-reference-new.png", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "no reference picture yet: look at " << shot << " and keep it as " << reference;
  } else {
    const int differing = Difference(shot, reference);
    EXPECT_GE(differing, 0);
    EXPECT_LT(differing, 3000) << "the screen differs from the reference picture: " << shot;
  }
  // The local drive's properties (its sizes are this machine's, so after
  // the picture): capacity, file system, used and free space and the usage.
  {
    const std::string local = "\n" + ask("PROPS local d:");
    for (const char* caption : {"Capacity=", "File system=", "Used space=", "Free space=", "usage="})
      EXPECT_NE(local.find(std::string("\n") + caption), std::string::npos) << caption << " in " << local;
    EXPECT_EQ(local.find("=\n"), std::string::npos) << "a value is missing: " << local;
    desktop.Run({"xdotool", "mousemove", "1000", "760"});
    ASSERT_TRUE(desktop.WaitDrawn(window, 20));
    desktop.Screenshot("local-properties");
  }

  // A data volume picked in the browse dialog and downloaded.
  ASSERT_EQ(ask("DOWNLOAD 0"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("DIALOG") == "template354"; }, 20)) << ask("DIALOG");
  ASSERT_EQ(ask("SET 1232 C:\\old.QBF"), "OK");
  ASSERT_EQ(ask("PRESS 1231"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("DIALOG") == "template297"; }, 20)) << keepline::testing::ReadWholeFile(log);
  EXPECT_EQ(ask("PICK /weekly/notes.txt"), "MISSING") << "only files of the kind are offered";
  ASSERT_EQ(ask("PICK /weekly/data.QBF"), "OK");
  EXPECT_EQ(ask("GET 57726"), "/weekly/data.QBF");
  // A folder chosen after the file keeps the file's name below it.
  ASSERT_EQ(ask("PICK /daily"), "OK");
  EXPECT_EQ(ask("GET 57726"), "/daily/data.QBF");
  ASSERT_EQ(ask("PICK /weekly/data.QBF"), "OK");
  desktop.Run({"xdotool", "mousemove", "1000", "760"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("ftp-browse");
  ASSERT_EQ(ask("PRESS 1"), "OK");
  // The browse dialog may be gone a moment before the path reaches the field.
  ASSERT_TRUE(WaitUntil([&] { return ask("DIALOG") == "template354" && ask("GET 1028") != ""; }, 20)) << ask("DIALOG");
  EXPECT_EQ(ask("GET 1028"), "/weekly/data.QBF");
  // The remote name in the folder already chosen (the temporary folder is
  // on no drive of this computer here).
  EXPECT_EQ(ask("GET 1232"), "C:\\data.QBF");
  desktop.Screenshot("ftp-download");
  accessibility("Download from FTP Server", {"FTP file", "Save as", "Browse the FTP server", "Choose the local file"});
  ASSERT_EQ(ask("PRESS 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("RESULT") != "PENDING"; }, 30));
  EXPECT_EQ(ask("RESULT"), "1 1 C:\\data.QBF");
  EXPECT_EQ(keepline::testing::ReadWholeFile((work / "c/data.QBF").string()), volume);

  // A whole set: the catalogue and every volume it names, beside it.
  ASSERT_EQ(ask("DOWNLOAD 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("DIALOG") == "template354"; }, 20)) << ask("DIALOG");
  ASSERT_EQ(ask("SET 1028 /weekly/set.QBS"), "OK");
  ASSERT_EQ(ask("SET 1232 C:\\sets\\set.QBS"), "OK");
  ASSERT_EQ(ask("PRESS 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("RESULT") != "PENDING"; }, 30));
  EXPECT_EQ(ask("RESULT"), "1 1 C:\\sets\\set.QBS");
  for (const char* name : {"set.QBS", "set1.QBF", "set2.QBF"})
    EXPECT_TRUE(keepline::testing::ReadWholeFile((work / "c/sets" / name).string()) ==
                keepline::testing::ReadWholeFile((work / "ftp/served/weekly" / name).string()))
        << name;

  // Cancel in the progress window while a volume comes: the file already
  // here stays as it was and nothing else is left.
  ASSERT_EQ(ask("DOWNLOAD 0"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("DIALOG") == "template354"; }, 20)) << ask("DIALOG");
  ASSERT_EQ(ask("SET 1028 /weekly/big.QBF"), "OK");
  ASSERT_EQ(ask("SET 1232 C:\\sets\\set1.QBF"), "OK");
  ASSERT_EQ(ask("PRESS 1"), "OK");
  // The transfer holds the frame's own calls; the button is pressed as a
  // screen reader's user presses it.
  const auto cancel =
      desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_press.py", "LocationsGallery", "Download", "Cancel"},
                  60);
  EXPECT_EQ(cancel.exitCode, 0) << cancel.output;
  // Until the transfer ends the frame answers BUSY (or not at all).
  ASSERT_TRUE(WaitUntil([&] { return ask("RESULT").rfind("1 ", 0) == 0; }, 60)) << ask("RESULT");
  EXPECT_EQ(ask("RESULT"), "1 0 C:\\sets\\set1.QBF");
  EXPECT_TRUE(keepline::testing::ReadWholeFile((work / "c/sets/set1.QBF").string()) ==
              keepline::testing::ReadWholeFile((work / "ftp/served/weekly/set1.QBF").string()))
      << "the volume already here changed";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work / "c/sets")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"set.QBS", "set1.QBF", "set2.QBF"}));

  const std::string commands = keepline::testing::ReadWholeFile((work / "ftp/commands").string());
  EXPECT_EQ(commands.find(kPassword), std::string::npos);
  EXPECT_EQ(keepline::testing::ReadWholeFile(log).find(kPassword), std::string::npos) << "no password in the log";

  app.Stop();
  reaper.Reap();
  desktop.Stop();
}

// The keys a GTK tree takes on the backup source tree (over a drive with a
// link loop and a link out of it) and on the local destination tree, the
// frame answering after each key; the source tree never lists through a
// link. The search for agents goes to a loopback port nobody answers.
TEST(LocationsX11Test, EveryTreeKeyOnTheSourceAndDestinationTreesLeavesTheFrameAnswering) {
  keepline::testing::PrivateApp app("locations-keys");
  const fs::path work = app.Root();
  for (const char* dir : {"c/src/docs/deep", "c/loops", "d/Backup/old", "d/Data"}) fs::create_directories(work / dir);
  fs::create_symlink(".", work / "c/loops/again");
  fs::create_symlink(".", work / "c/loops/once more");
  fs::create_symlink("/", work / "c/loops/machine");
  fs::create_symlink("..", work / "d/Backup/up");
  keepline::testing::WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(),
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\nD=" + (work / "d").string() +
                                        "\n[agent]\nBroadcastAddress=127.0.0.1\n"));
  int searchPort = 0, agentPort = 0;
  const int search = LoopbackSocket(SOCK_DGRAM, &searchPort);
  const int agents = LoopbackSocket(SOCK_STREAM, &agentPort);
  ASSERT_GE(search, 0);
  ASSERT_GE(agents, 0);
  struct Close {
    int a, b;
    ~Close() {
      ::close(a);
      ::close(b);
    }
  } closing{search, agents};

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (app.Runtime() / "gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM,
                         {"LOCATIONS_GALLERY_HOOK=" + hook,
                          "LOCATIONS_GALLERY_AGENTS=" + std::to_string(searchPort) + " " + std::to_string(agentPort)},
                         "gallery-keys.log"));
  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };
  const auto answers = [&] {
    const std::string a = ask("SOURCES");
    return a != "BUSY" && !a.empty();
  };
  const std::string window = desktop.WaitForWindow("Locations gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(app.LogPath());
  ASSERT_TRUE(WaitUntil([&] { return !ask("CHOSEN local").empty(); }, 20)) << "the hook never answered";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  auto clickRow = [&](const std::string& which, const std::string& path) {
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(WaitUntil([&] {
      std::istringstream rect(ask("RECT " + which + " " + path));
      rect >> x >> y >> w >> h;
      return h > 0;
    }, 20)) << which << " " << path;
    ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
    ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  };

  using keepline::testing::PressKeysWhileAnswering;
  ASSERT_NO_FATAL_FAILURE(clickRow("source", "@"));
  ASSERT_EQ(PressKeysWhileAnswering(desktop, {"shift+Right"}, answers), "") << "the frame stopped answering";
  // Opened level by level down to the deepest folder.
  ASSERT_TRUE(WaitUntil([&] { return ask("RECT source C:\\src\\docs\\deep") != "MISSING"; }, 60));
  EXPECT_EQ(ask("RECT source C:\\loops\\again\\again"), "MISSING") << "listed through a link";
  EXPECT_EQ(ask("RECT source C:\\loops\\machine\\proc"), "MISSING") << "listed through a link out of the drive";
  ASSERT_NO_FATAL_FAILURE(clickRow("source", "@"));
  EXPECT_EQ(PressKeysWhileAnswering(desktop, keepline::testing::GtkTreeKeys(), answers), "")
      << "the frame stopped answering on the source tree";
  EXPECT_EQ(ask("RECT source C:\\loops\\again\\again"), "MISSING");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("keys-source-tree");

  ASSERT_NO_FATAL_FAILURE(clickRow("local", "d:"));
  EXPECT_EQ(PressKeysWhileAnswering(desktop, keepline::testing::GtkTreeKeys(), answers), "")
      << "the frame stopped answering on the destination tree";
  // The drive's folders opened, never a link's.
  EXPECT_NE(ask("RECT local d:\\Backup\\old"), "MISSING");
  EXPECT_EQ(ask("RECT local d:\\Backup\\up\\Backup"), "MISSING") << "listed through a link";
  EXPECT_EQ(ask("RECT local c:\\loops\\again\\again"), "MISSING") << "listed through a link";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("keys-destination-tree");
}

}  // namespace
