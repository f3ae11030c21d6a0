// The file source page as a real window on the shared test desktop, over a
// drive table of temporary folders: a folder selected and expanded, a check
// box clicked with xdotool, the marks read through the test frame's hook,
// and the screen compared with the reference picture; then the My Profile
// tab, whose desktop item (the same folder) shows the live marks, and its
// own picture; a folder listed from a path under a closed item after the
// tree was built anew, with no complaint of the toolkit's; the keys a GTK
// tree takes on both trees, over link loops and a pseudo file system and
// over the whole machine as drive C:, the frame answering after each; a
// job's sources below links shown checked, with no link walked through by
// the keys. Screenshots in <build>/artefacts/browse-views/.
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"

#include "platform/host/HostName.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;

int PixelsDiffering(const std::string& a, const std::string& b) {
  const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", a, b, "null:"});
  return r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
}

// The gallery on a desktop of its own, over a drive table of temporary
// folders; the window shown and the hook answering.
class BrowseViewsX11Test : public ::testing::Test {
 protected:
  BrowseViewsX11Test() : m_app("browse-views") {}
  void SetUp() override {
    const fs::path& work = m_app.Root();
    for (const char* dir : {"c/data/alpha/inner", "c/data/beta"}) fs::create_directories(work / dir);
    keepline::testing::WriteWholeFile((work / "c/data/notes.txt").string(), "twelve bytes");
    keepline::testing::WriteWholeFile((work / "c/data/.hidden").string(), "h");
    keepline::testing::WriteWholeFile((work / "c/data/alpha/a.bin").string(), std::string(3000, 'a'));
    // Fixed times, so the list's dates match the reference picture.
    for (const char* file : {"c/data/notes.txt", "c/data/.hidden", "c/data/alpha", "c/data/beta"})
      keepline::testing::RunProgram({"touch", "-d", "2024-03-05 10:20:00", (work / file).string()});
    // The machine search stays on loopback.
    // The user's desktop folder is the drive's folder, so the My Profile
    // tab shows it beside the live tree's.
    fs::create_directories(work / "home/.config");
    keepline::testing::WriteWholeFile((work / "home/.config/user-dirs.dirs").string(),
                                      "XDG_DESKTOP_DIR=\"" + (work / "c/data").string() + "\"\n");
    keepline::testing::WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(),
                                      keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() +
                                          "\n[agent]\nBroadcastAddress=127.255.255.255\n"));

    ASSERT_TRUE(m_app.StartDesktop()) << m_app.Failure();
    m_desktop = &m_app.Desktop();
    m_hook = (m_app.Runtime() / "gallery.hook").string();
    ASSERT_TRUE(m_app.Launch(GALLERY_PROGRAM, {"BROWSE_GALLERY_HOOK=" + m_hook, "TZ=UTC"}, "gallery.log"))
        << "the test frame could not be started";
    m_log = m_app.LogPath();

    m_window = m_desktop->WaitForWindow("Browse views gallery", 30);
    ASSERT_FALSE(m_window.empty()) << keepline::testing::ReadWholeFile(m_log);
    ASSERT_TRUE(WaitUntil([&] { return !Ask("TAB").empty(); }, 20)) << "the hook never answered";
  }
  void TearDown() override { m_app.Stop(); }

  std::string Ask(const std::string& line) const { return keepline::testing::AskHook(m_hook, line, 10000); }
  // The frame's main thread takes a request within the hook's time-out
  // (the hook's own thread says "BUSY" when it does not).
  bool Answers() const { return Answered(Ask("SELECTED")); }
  static bool Answered(const std::string& answer) { return !answer.empty() && answer != "BUSY"; }
  // Clicks the middle of the row the hook gives as "x y w h".
  bool ClickRow(const std::string& rectRequest) {
    int x = 0, y = 0, w = 0, h = 0;
    if (!WaitUntil([&] {
          std::istringstream rect(Ask(rectRequest));
          rect >> x >> y >> w >> h;
          return h > 0;
        }, 20))
      return false;
    return m_desktop->Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode == 0 &&
           m_desktop->Run({"xdotool", "click", "1"}).exitCode == 0;
  }
  // The frame started again over another drive table.
  void Relaunch(const std::string& drives) {
    keepline::testing::WriteWholeFile((m_app.Machine() / "etc/keepline/platform.ini").string(),
                                      keepline::testing::WithLoopbackAgentSearch("[drives]\n" + drives + "[agent]\nBroadcastAddress=127.255.255.255\n"));
    ASSERT_TRUE(m_app.Launch(GALLERY_PROGRAM, {"BROWSE_GALLERY_HOOK=" + m_hook, "TZ=UTC"}, "gallery-again.log"));
    m_log = m_app.LogPath();
    m_window = m_desktop->WaitForWindow("Browse views gallery", 30);
    ASSERT_FALSE(m_window.empty()) << keepline::testing::ReadWholeFile(m_log);
    ASSERT_TRUE(WaitUntil([&] { return !Ask("TAB").empty(); }, 20)) << "the hook never answered";
  }
  // How much the frame has written on its standard error.
  size_t LogSize() const { return keepline::testing::ReadWholeFile(m_log).size(); }
  // The toolkit's warnings and criticals and the failed wx assertions the
  // frame wrote on its standard error after the first `from` bytes, one a
  // line.
  std::string Complaints(size_t from) const {
    const std::string log = keepline::testing::ReadWholeFile(m_log);
    return keepline::testing::ToolkitComplaints(log.substr(std::min(from, log.size())));
  }

  keepline::testing::PrivateApp m_app;
  keepline::testing::X11Session* m_desktop = nullptr;
  std::string m_hook;
  std::string m_log;
  std::string m_window;
};

TEST_F(BrowseViewsX11Test, AFolderIsListedExpandedAndCheckedByItsBox) {
  auto ask = [&](const std::string& line) { return Ask(line); };
  keepline::testing::X11Session& desktop = *m_desktop;
  const std::string& window = m_window;
  const std::string& log = m_log;
  EXPECT_EQ(ask("TAB"), "0");

  ASSERT_EQ(ask("SELECT C:\\data"), "OK") << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS") == "alpha 2\nbeta 2\n.hidden 2\nnotes.txt 2\n"; }, 20)) << ask("ROWS");
  ASSERT_EQ(ask("EXPAND C:\\data"), "OK");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));

  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream rect(ask("RECT C:\\data\\alpha"));
    rect >> x >> y >> w >> h;
    return h > 0;
  }, 20));
  // The box is the first thing in the cell.
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + 10), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("STATE C:\\data\\alpha") == "3"; }, 20)) << ask("STATE C:\\data\\alpha");
  EXPECT_EQ(ask("STATE C:\\data"), "4") << "partly checked above";
  // The native control selects the row it was clicked in: the list shows
  // the checked folder's own items, checked with it.
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS") == "inner 3\na.bin 3\n"; }, 20)) << ask("ROWS");
  ASSERT_EQ(ask("SELECT C:\\data"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS") == "alpha 3\nbeta 2\n.hidden 2\nnotes.txt 2\n"; }, 20)) << ask("ROWS");
  EXPECT_EQ(ask("PAGES"), "NONE");

  desktop.Run({"xdotool", "mousemove", "890", "590"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string shot = desktop.Screenshot("source-page");
  const std::string reference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/locations/tests/browse-views-reference.png";
  if (!fs::exists(reference)) {
    fs::copy_file(shot, desktop.ArtefactFolder() + "/browse-views-reference-new.png", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "no reference picture yet: look at " << shot << " and keep it as " << reference;
  } else {
    const int differing = PixelsDiffering(shot, reference);
    EXPECT_GE(differing, 0);
    EXPECT_LT(differing, 3000) << "the screen differs from the reference picture: " << shot;
  }

  // Every page and view is found by the document's view finders.
  EXPECT_EQ(ask("VIEWS"), "source dir file profile profile-dir profile-file");
  // The My Profile tab: the profile page in place of the file page, its
  // desktop item partly checked as the live tree's folder, the checked
  // subfolder's row checked.
  ASSERT_EQ(ask("SHOWTAB 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return ask("PAGES") == "profile=1;show profile;"; }, 20)) << ask("PAGES");
  ASSERT_TRUE(WaitUntil([&] { return ask("TAB") == "1"; }, 20)) << ask("TAB");
  ASSERT_TRUE(WaitUntil([&] { return ask("PROFILE").rfind("item data 4\n", 0) == 0; }, 20)) << ask("PROFILE");
  ASSERT_TRUE(WaitUntil([&] { return ask("PROFILE") == "item data 4\nrow alpha 3\nrow beta 2\nrow .hidden 2\nrow notes.txt 2\n"; }, 20))
      << ask("PROFILE");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string profileShot = desktop.Screenshot("profile-page");
  const std::string profileReference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/locations/tests/browse-views-profile-reference.png";
  if (!fs::exists(profileReference)) {
    fs::copy_file(profileShot, desktop.ArtefactFolder() + "/browse-views-profile-reference-new.png", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "no reference picture yet: look at " << profileShot << " and keep it as " << profileReference;
  } else {
    const int differing = PixelsDiffering(profileShot, profileReference);
    EXPECT_GE(differing, 0);
    EXPECT_LT(differing, 3000) << "the screen differs from the reference picture: " << profileShot;
  }

}

// The tree built anew (another listed folder listed again) while a folder
// whose expander the control had drawn lies under a collapsed item: that
// folder, listed then from a path, is shown with its children when its
// parent opens, and the control hears of no row it does not hold (a
// toolkit critical and a wx assertion on the frame's standard error).
TEST_F(BrowseViewsX11Test, AFolderListedAfterTheTreeWasBuiltAnewUnderAClosedItemLeavesNoComplaint) {
  // What the frame said while it was first laid out is not this test's.
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  const size_t before = LogSize();
  ASSERT_EQ(Ask("SELECT C:\\data"), "OK") << keepline::testing::ReadWholeFile(m_log);
  // Open: alpha and beta drawn with their expanders.
  ASSERT_EQ(Ask("EXPAND C:\\data"), "OK");
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream rect(Ask("RECT C:\\data\\beta"));
    int x = 0, y = 0, w = 0, h = 0;
    rect >> x >> y >> w >> h;
    return h > 0;
  }, 20));
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  ASSERT_EQ(Ask("EXPAND C:\\data\\beta"), "OK");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  // beta listed again: the control had its children, so the tree is built
  // anew, closed but for the selected folder's parents.
  ASSERT_EQ(Ask("RELIST C:\\data\\beta"), "OK");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  // alpha listed through a path below it, its parent still closed.
  ASSERT_EQ(Ask("SELECT C:\\data\\alpha\\inner"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Ask("ROWS") == "NONE"; }, 20)) << Ask("ROWS");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  EXPECT_EQ(Complaints(before), "");
  // Opened, alpha shows its folder.
  ASSERT_EQ(Ask("EXPAND C:\\data\\alpha"), "OK");
  ASSERT_TRUE(WaitUntil([&] {
    std::istringstream rect(Ask("RECT C:\\data\\alpha\\inner"));
    int x = 0, y = 0, w = 0, h = 0;
    rect >> x >> y >> w >> h;
    return h > 0;
  }, 20)) << Ask("RECT C:\\data\\alpha\\inner");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("listed-under-closed-item");
  EXPECT_EQ(Complaints(before), "");
}

// A link loop (two links to their own folder, one to the folder above), a
// link out of the drive to the machine's root and, as root, a real proc
// file system mounted inside the drive: Shift+Right on the computer, which
// GTK takes as "open every level below", opens the tree level by level
// while the frame answers, never through a link and never into the pseudo
// file system; then every key a GTK tree takes, the frame answering after
// each. Before the deep opening was made lazy the first key never came
// back.
TEST_F(BrowseViewsX11Test, EveryTreeKeyOnTheComputerLeavesTheFrameAnswering) {
  const fs::path drive = m_app.Root() / "c";
  fs::create_directories(drive / "loops/deeper");
  fs::create_symlink(".", drive / "loops/again");
  fs::create_symlink(".", drive / "loops/once more");
  fs::create_symlink("..", drive / "loops/deeper/up");
  fs::create_symlink("/", drive / "loops/machine");
  const keepline::testing::ScopedProcMount pseudo{drive / "pseudo"};

  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  ASSERT_TRUE(ClickRow("COMPUTER"));
  ASSERT_TRUE(WaitUntil([&] { return Ask("SELECTED") != "NONE"; }, 20)) << Ask("SELECTED");
  const std::string computer = Ask("SELECTED");
  using keepline::testing::PressKeysWhileAnswering;
  ASSERT_EQ(PressKeysWhileAnswering(*m_desktop, {"shift+Right"}, [&] { return Answers(); }), "")
      << "the frame stopped answering";
  // Level by level down to the deepest folder, the frame answering meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return Ask("LISTED").find("C:\\data\\alpha\\inner\n") != std::string::npos; }, 60))
      << Ask("LISTED");
  ASSERT_TRUE(WaitUntil([&] { return Ask("LISTED").find("C:\\loops\\deeper\n") != std::string::npos; }, 60))
      << Ask("LISTED");
  const auto listedBadly = [&] {
    std::istringstream in(Ask("LISTED"));
    std::string bad;
    for (std::string line; std::getline(in, line);)
      if (line.find("\\again") != std::string::npos || line.find("\\once more") != std::string::npos ||
          line.find("\\up") != std::string::npos || line.find("\\machine") != std::string::npos ||
          line.rfind("C:\\pseudo\\", 0) == 0)
        bad += line + "\n";
    return bad;
  };
  EXPECT_EQ(listedBadly(), "") << "opened through a link or inside the pseudo file system";
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("keys-deep-open");

  // Every other key, on the folder tree and then on the My Profile tree.
  ASSERT_TRUE(ClickRow("COMPUTER"));
  EXPECT_EQ(PressKeysWhileAnswering(*m_desktop, keepline::testing::GtkTreeKeys(), [&] { return Answers(); }), "")
      << "the frame stopped answering";
  EXPECT_EQ(listedBadly(), "");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("keys-folder-tree");
  EXPECT_EQ(computer.empty(), false);

  ASSERT_EQ(Ask("SHOWTAB 1"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Ask("TAB") == "1"; }, 20)) << Ask("TAB");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  ASSERT_TRUE(ClickRow("PROFILEROW"));
  EXPECT_EQ(PressKeysWhileAnswering(*m_desktop, keepline::testing::GtkTreeKeys(), [&] { return Answered(Ask("PROFILE")); }),
            "")
      << "the frame stopped answering on the My Profile tree";
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("keys-profile-tree");
}

// A job being changed whose sources lie below links to folders (to their
// own folder, to the folder above, to a sibling, to the machine's root and
// from there back into the drive): each shows checked and none is called
// missing, the links on their paths listed one level each; then Shift+Right
// on the computer, which GTK takes as "open every level below", opens the
// tree level by level while the frame answers and lists nothing more
// through any link.
TEST_F(BrowseViewsX11Test, AJobsSourcesBelowLinksShowCheckedAndTheKeysListNothingThroughALink) {
  const fs::path drive = m_app.Root() / "c";
  fs::create_directories(drive / "links/real/inner/leaf");
  fs::create_directories(drive / "links/other/leaf2");
  fs::create_symlink(".", drive / "links/again");
  fs::create_symlink("/", drive / "links/machine");
  fs::create_symlink("..", drive / "links/real/up");
  fs::create_symlink("../../other", drive / "links/real/inner/sib");
  std::string backIn;
  for (const auto& part : (drive / "links").relative_path()) backIn += "\\" + part.string();
  const std::vector<std::string> sources = {"C:\\links\\again\\real\\inner\\leaf", "C:\\links\\real\\up\\other\\leaf2",
                                            "C:\\links\\real\\inner\\sib", "C:\\links\\machine" + backIn + "\\real"};
  std::string nodes;
  for (const std::string& source : sources) nodes += "<node path=\"" + source + "\"/>";
  const std::string job = (m_app.Root() / "links.bjf").string();
  keepline::testing::WriteWholeFile(
      job, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Links\" state=\"1\" major_type=\"standard\" "
           "minor_type=\"completed_backup\"><source><host name=\"" +
               platform::ToUtf8(platform::GetLocalComputerName().str()) + "\"><filesystem>" + nodes +
               "</filesystem></host></source><destination><path value=\"C:\\sets\\Links.QBS\"/></destination></job_def>\n");
  ASSERT_TRUE(m_app.Launch(GALLERY_PROGRAM, {"BROWSE_GALLERY_HOOK=" + m_hook, "TZ=UTC", "BROWSE_GALLERY_JOB=" + job},
                           "gallery-job.log"));
  m_log = m_app.LogPath();
  m_window = m_desktop->WaitForWindow("Browse views gallery", 30);
  ASSERT_FALSE(m_window.empty()) << keepline::testing::ReadWholeFile(m_log);
  ASSERT_TRUE(WaitUntil([&] { return !Ask("TAB").empty(); }, 20)) << "the hook never answered";
  const std::string marked = "\n" + Ask("MARKED");
  for (const std::string& source : sources)
    EXPECT_NE(marked.find("\n" + source + "\n"), std::string::npos) << source << " is not checked:" << marked;
  EXPECT_EQ(keepline::testing::ReadWholeFile(m_log).find("message:"), std::string::npos)
      << keepline::testing::ReadWholeFile(m_log);
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("job-below-links");

  // What is listed through a link, as the job's sources had it listed.
  const auto throughLinks = [&] {
    std::istringstream in(Ask("LISTED"));
    std::vector<std::string> through;
    for (std::string line; std::getline(in, line);)
      for (const char* link : {"\\again\\", "\\machine\\", "\\up\\", "\\sib\\"})
        if ((line + "\\").find(link) != std::string::npos) {
          through.push_back(line);
          break;
        }
    std::sort(through.begin(), through.end());
    return through;
  };
  const std::vector<std::string> before = throughLinks();
  EXPECT_FALSE(before.empty());
  const size_t logged = LogSize();
  ASSERT_TRUE(ClickRow("COMPUTER"));
  ASSERT_TRUE(WaitUntil([&] { return Ask("SELECTED") != "NONE"; }, 20)) << Ask("SELECTED");
  using keepline::testing::PressKeysWhileAnswering;
  ASSERT_EQ(PressKeysWhileAnswering(*m_desktop, {"shift+Right"}, [&] { return Answers(); }), "")
      << "the frame stopped answering";
  ASSERT_TRUE(WaitUntil([&] { return Ask("LISTED").find("C:\\data\\alpha\\inner\n") != std::string::npos; }, 60))
      << Ask("LISTED");
  EXPECT_EQ(throughLinks(), before) << "listed through a link";
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("job-below-links-deep-open");

  // Down to the first source by keys, one level at a time ("+"), over the
  // rows the deep opening left open (the computer, C:, data, alpha, inner,
  // beta, links, again): the link opens as the job listed it, then its
  // real, inner and leaf.
  ASSERT_TRUE(ClickRow("COMPUTER"));
  ASSERT_EQ(PressKeysWhileAnswering(*m_desktop, {"Down", "Down", "Down", "Down", "Down", "Down", "Down", "plus", "Down",
                                                 "Down", "Down", "Down", "plus", "Down", "plus", "Down"},
                                    [&] { return Answers(); }),
            "")
      << "the frame stopped answering";
  EXPECT_TRUE(WaitUntil([&] { return Ask("SELECTED") == sources[0]; }, 20)) << Ask("SELECTED");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("job-below-links-by-keys");
  EXPECT_EQ(Complaints(logged), "");
}

// The mapping as installed, drive C: the machine's root: Shift+Right on the
// computer and the other keys leave the frame answering, and nothing below
// /proc, /sys or /dev is listed.
TEST_F(BrowseViewsX11Test, TheWholeMachineAsDriveCIsOpenedByKeysWithoutPseudoFileSystems) {
  Relaunch("C=/\n");
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  ASSERT_TRUE(ClickRow("COMPUTER"));
  ASSERT_TRUE(WaitUntil([&] { return Ask("SELECTED") != "NONE"; }, 20)) << Ask("SELECTED");
  using keepline::testing::PressKeysWhileAnswering;
  // One level at a time first: the computer, its drive, the drive's box.
  ASSERT_EQ(PressKeysWhileAnswering(*m_desktop, {"Right", "Down", "Right", "space", "space"}, [&] { return Answers(); }), "")
      << "the frame stopped answering";
  ASSERT_TRUE(ClickRow("COMPUTER"));
  ASSERT_EQ(PressKeysWhileAnswering(*m_desktop, {"shift+Right"}, [&] { return Answers(); }), "")
      << "the frame stopped answering";
  ASSERT_TRUE(WaitUntil([&] { return Ask("LISTED").find("C:\\usr\n") != std::string::npos; }, 60)) << Ask("LISTED");
  ASSERT_TRUE(ClickRow("COMPUTER"));
  EXPECT_EQ(PressKeysWhileAnswering(*m_desktop, keepline::testing::GtkTreeKeys(), [&] { return Answers(); }), "")
      << "the frame stopped answering";
  std::istringstream in(Ask("LISTED"));
  std::string inside;
  for (std::string line; std::getline(in, line);)
    for (const char* pseudo : {"C:\\proc\\", "C:\\sys\\", "C:\\dev\\"})
      if (line.rfind(pseudo, 0) == 0) inside += line + "\n";
  EXPECT_EQ(inside, "") << "listed inside a pseudo file system";
  ASSERT_TRUE(m_desktop->WaitDrawn(m_window, 20));
  m_desktop->Screenshot("keys-whole-machine");
}

}  // namespace
