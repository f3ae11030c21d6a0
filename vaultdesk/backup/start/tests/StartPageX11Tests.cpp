// The start page as a real window on the shared test desktop: the summary
// of a file job, the count-down running on the toolkit's timer with its bar
// read by a screen reader, the stop button clicked with xdotool (the
// question answered Yes) freezing it with the stopped line, Start Now
// handing the job over and showing the job manager, and a continuous job's
// revision line placed below its destination. Screenshots in
// <build>/artefacts/start-page/.
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/AppWindows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

TEST(StartPageX11Test, TheCountdownRunsStopsAndHandsTheJobOver) {
  keepline::testing::PrivateApp app("start-page");
  const fs::path work = app.Root();
  fs::create_directories(work / "c");
  WriteWholeFile((work / "machine/etc/keepline/platform.ini").string(), keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\n"));
  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();
  const std::string hook = (work / "runtime/gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"START_GALLERY_HOOK=" + hook}, "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };
  const auto state = [&] {
    std::istringstream in(ask("STATE"));
    struct {
      int seconds = -1, counting = -1, handOvers = -1, jobsPage = -1;
    } s;
    in >> s.seconds >> s.counting >> s.handOvers >> s.jobsPage;
    return s;
  };
  const auto click = [&](int id) {
    std::istringstream rect(ask("BOX " + std::to_string(id)));
    int x = 0, y = 0, w = 0, h = 0;
    rect >> x >> y >> w >> h;
    ASSERT_GT(h, 0) << ask("BOX " + std::to_string(id));
    ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
    ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  };

  const std::string window = desktop.WaitForWindow("Start page gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("TEXT 5829") == "Daily Docs"; }, 20)) << ask("TEXT 5829");
  EXPECT_EQ(ask("TEXT 5868"), "File backup");
  EXPECT_EQ(ask("TEXT 5872"), "Daily: Monday, Friday");
  EXPECT_EQ(ask("TEXT 5879"), "*.doc;*.xls");
  // C: is <work>/c: its path reads as that folder's; D: names no folder here.
  EXPECT_EQ(ask("ITEMS 57727"), (work / "c").string() + "/Data/\n");
  EXPECT_EQ(ask("ITEMS 57728"), "D:\\Backups\n");
  EXPECT_EQ(ask("BOX 934"), "MISSING") << "no revision line for a file job";

  // The count-down runs on the toolkit's timer, and its bar says how far.
  ASSERT_TRUE(WaitUntil([&] { return state().seconds >= 0 && state().seconds <= 57; }, 20)) << ask("STATE");
  EXPECT_EQ(state().counting, 1);
  std::istringstream bar(ask("BAR"));
  int position = -1;
  std::string label;
  bar >> position >> label;
  EXPECT_LT(position, 100);
  EXPECT_EQ(label, std::to_string(position) + "%") << ask("BAR");
  const auto r = desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "StartPageGallery",
                              "--expect", "Job name", "--expect", "Start Now", "--expect", "Stop"},
                             60);
  EXPECT_EQ(r.exitCode, 0) << r.output;

  // Stop, answered Yes: the count stops and the page says since when.
  click(5888);
  ASSERT_TRUE(WaitUntil([&] { return state().counting == 0; }, 20)) << ask("STATE");
  EXPECT_EQ(ask("TEXT 5884").rfind("The count-down was stopped on ", 0), 0u) << ask("TEXT 5884");
  EXPECT_EQ(state().handOvers, 0);
  desktop.Run({"xdotool", "mousemove", "5", "5"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string shot = desktop.Screenshot("start-page-stopped");
  const std::string reference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/backup/start/tests/start-page-reference.png";
  if (!fs::exists(reference)) {
    fs::copy_file(shot, desktop.ArtefactFolder() + "/start-page-reference-new.png", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "no reference picture yet: look at " << shot << " and keep it as " << reference;
  } else {
    // The stopped line holds the time and the bar where it stopped: a fuzz,
    // then a count of the pixels that still differ.
    const auto c = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", shot, reference, "null:"});
    const int differing = c.exitCode == 2 ? -1 : std::atoi(c.output.c_str());
    EXPECT_GE(differing, 0) << c.output;
    EXPECT_LT(differing, 4000) << "the screen differs from the reference picture: " << shot;
  }

  // Start Now hands the job over and shows the job manager.
  click(5887);
  ASSERT_TRUE(WaitUntil([&] { return state().handOvers == 1 && state().jobsPage == 1; }, 20)) << ask("STATE");

  // A continuous job: the destination list makes room for its revision
  // line in a frame below it.
  ASSERT_EQ(ask("CONTINUOUS"), "OK");
  EXPECT_EQ(ask("TEXT 5868"), "Continuous protection");
  EXPECT_EQ(ask("TEXT 5877"), "N/A");
  EXPECT_EQ(ask("TEXT 934"), "Keep 4 revisions of each file");
  EXPECT_EQ(ask("ITEMS 57728"), "E:\\Copies\n");
  std::istringstream list(ask("BOX 57728")), line(ask("BOX 934"));
  int lx = 0, ly = 0, lw = 0, lh = 0, rx = 0, ry = 0, rw = 0, rh = 0;
  list >> lx >> ly >> lw >> lh;
  line >> rx >> ry >> rw >> rh;
  ASSERT_GT(rh, 0) << ask("BOX 934");
  EXPECT_GE(ry, ly + lh) << "the revision line is below the list";
  EXPECT_NE(ask("BOX 935"), "MISSING");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("start-page-continuous");

  app.Stop();
}

}  // namespace
