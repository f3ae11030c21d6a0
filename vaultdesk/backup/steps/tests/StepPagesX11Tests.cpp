// The continuous source, filter and schedule pages as real windows on the
// shared test desktop, made through their registered makers: the source
// page opens with the user's documents folder checked, its button brings
// the filter page, whose boxes and own patterns field are used with the
// mouse and keyboard (xdotool), and the schedule page of a continuous job
// offers its categories and stores the hourly one chosen with the mouse.
// Each page is compared with a reference picture; the screenshots stay in
// <build>/artefacts/gui-backup-wizard/.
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

void Put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  WriteWholeFile(file.string(), text);
}

class StepsDesktop {
 public:
  explicit StepsDesktop(keepline::testing::X11Session& shown) : desktop(shown) {}

  bool Click(const std::string& page, int control) {
    std::istringstream rect(Ask("RECT " + page + " " + std::to_string(control)));
    int x = 0, y = 0, w = 0, h = 0;
    rect >> x >> y >> w >> h;
    if (h <= 0) return false;
    // Boxes and radios sit at the left of their window.
    const int at = w > 40 ? x + 8 : x + w / 2;
    return desktop.Run({"xdotool", "mousemove", std::to_string(at), std::to_string(y + h / 2)}).exitCode == 0 &&
           desktop.Run({"xdotool", "click", "1"}).exitCode == 0;
  }
  std::string Ask(const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); }

  // The screen against the page's reference picture.
  void Compare(const std::string& window, const std::string& name) {
    desktop.Run({"xdotool", "mousemove", "1010", "760"});
    ASSERT_TRUE(desktop.WaitDrawn(window, 20));
    const std::string shot = desktop.Screenshot(name);
    const std::string reference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/backup/steps/tests/" + name + "-reference.png";
    if (!fs::exists(reference)) {
      fs::copy_file(shot, desktop.ArtefactFolder() + "/" + name + "-reference-new.png", fs::copy_options::overwrite_existing);
      ADD_FAILURE() << "no reference picture yet: look at " << shot << " and keep it as " << reference;
      return;
    }
    // Anti-aliased text may differ by a shade: a fuzz, then a count of the
    // pixels that still differ.
    const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", shot, reference, "null:"});
    const int differing = r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
    EXPECT_GE(differing, 0) << r.output;
    EXPECT_LT(differing, 3000) << "the screen differs from the reference picture: " << shot;
  }

  keepline::testing::X11Session& desktop;
  std::string hook;
};

TEST(StepPagesX11Test, TheSourceFilterAndSchedulePagesWorkWithMouseAndKeyboard) {
  keepline::testing::PrivateApp app("gui-backup-wizard");
  const fs::path work = app.Root();
  const fs::path home = work / "c/home/u";
  Put(work / "machine/etc/keepline/platform.ini", keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\n"));
  Put(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  fs::create_directories(home / "Desktop");
  Put(home / "Docs/letter.txt", "x");

  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  StepsDesktop s(app.Desktop());
  s.hook = (app.Runtime() / "gallery.hook").string();
  // Dates as the reference pictures show them, whatever the machine's language.
  app.LeaveOut("LC_");
  app.LeaveOut("LANG=");
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM,
                         {"HOME=" + home.string(), "STEPS_GALLERY_HOOK=" + s.hook, "LC_TIME=en_US.UTF-8"},
                         "steps-gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  const std::string window = s.desktop.WaitForWindow("Backup steps gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("CURRENT") == "6017"; }, 20)) << "the hook never answered";

  // The source page: the documents folder checked, a local source.
  EXPECT_EQ(s.Ask("PAGE 6017 STATE"), "path C:\\home\\u\\Docs\\\nnonlocal 0\n");
  s.Compare(window, "shadow-sources");

  // Its button brings the filter page, nothing chosen yet.
  ASSERT_TRUE(s.Click("6017", 6018));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("CURRENT") == "6015"; }, 20)) << s.Ask("CURRENT");
  EXPECT_EQ(s.Ask("PAGE 6015 FILTER"), "\n");
  // Audio by the mouse; own patterns by the mouse, which puts the keyboard
  // into the field; typed there.
  ASSERT_TRUE(s.Click("6015", 5834));
  ASSERT_TRUE(s.Click("6015", 5833));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("FOCUS") == "5838"; }, 20)) << s.Ask("FOCUS");
  ASSERT_EQ(s.desktop.Run({"xdotool", "type", "--delay", "20", "*.iso"}).exitCode, 0);
  const std::string audio = ".mp3; .wma; .ogg; .aac; .au; .ra; .aif; .aiff; .m4a; .wav; .m3u; ";
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("PAGE 6015 FILTER") == audio + "*.iso\n"; }, 20)) << s.Ask("PAGE 6015 FILTER");
  ASSERT_TRUE(s.Click("6015", 5839));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("PAGE 6015 STATE").find("5839 1 1 1") != std::string::npos; }, 20));
  s.Compare(window, "filter");
  // And back to the sources, which kept their marks.
  ASSERT_TRUE(s.Click("6015", 6016));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("CURRENT") == "6017"; }, 20));
  EXPECT_EQ(s.Ask("PAGE 6017 STATE"), "path C:\\home\\u\\Docs\\\nnonlocal 0\n");
  // And the filter page kept its choices.
  ASSERT_TRUE(s.Click("6017", 6018));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("CURRENT") == "6015"; }, 20));
  EXPECT_EQ(s.Ask("PAGE 6015 FILTER"), audio + "*.iso\n");

  // The schedule of a continuous job: continuously, without now and once,
  // no backup type; the start time on a 12-hour clock (en_US).
  ASSERT_EQ(s.Ask("SHOW 6014"), "ok");
  const std::string state = "\n" + s.Ask("PAGE 6014 STATE");
  for (const char* line : {"5774 1 1 1", "5775 1 0 0", "1146 1 0 0", "5782 1 1 0", "1470 0 1"})
    EXPECT_NE(state.find(std::string("\n") + line), std::string::npos) << line << "\n" << state;
  EXPECT_NE(state.find("format h':'mm':'ss tt"), std::string::npos) << state;
  ASSERT_TRUE(s.Click("6014", 5782));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("PAGE 6014 STATE").find("\n5787 1 1") != std::string::npos; }, 20))
      << s.Ask("PAGE 6014 STATE");
  s.Compare(window, "schedule-hourly");
  // A screen reader names every control a person can reach, the time and
  // number fields among them.
  const auto named = s.desktop.Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "BackupStepsGallery",
                                    "--expect", "Start time", "--expect", "Hours", "--expect", "Minutes"},
                                   60);
  EXPECT_EQ(named.exitCode, 0) << named.output;
  EXPECT_EQ(s.Ask("PAGE 6014 APPLY"), "1\n");
  EXPECT_EQ(s.Ask("SCHEDULE").substr(0, 7), "3 12 0 ") << s.Ask("SCHEDULE");
  EXPECT_EQ(s.Ask("MESSAGES"), "NONE");
  // Daily shows the weekday boxes (all seven set by default); with every
  // box cleared by the mouse the page refuses and says why.
  ASSERT_TRUE(s.Click("6014", 1148));
  ASSERT_TRUE(WaitUntil([&] { return s.Ask("PAGE 6014 STATE").find("\n5778 1 1") != std::string::npos; }, 20));
  s.Compare(window, "schedule-daily");
  for (int box = 1222; box <= 1228; ++box) ASSERT_TRUE(s.Click("6014", box)) << box;
  EXPECT_EQ(s.Ask("PAGE 6014 APPLY"), "0\n");
  EXPECT_EQ(s.Ask("MESSAGES"), "199\n");
  EXPECT_EQ(s.Ask("SCHEDULE").substr(0, 2), "3 ") << "a refused schedule changed the document";

  app.Stop();
  s.desktop.Stop();
}

}  // namespace
