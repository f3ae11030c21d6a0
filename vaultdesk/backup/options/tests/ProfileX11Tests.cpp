// The My Profile views and the profile items page as real windows on the
// shared test desktop, over a home with Thunderbird, Evolution, Firefox
// and font folders: a profile item's box clicked with xdotool becomes the
// selection model's folder, and the page lists the standard items.
// Screenshots in <build>/artefacts/profile/.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/X11Session.h"
#include "vaultdesk/shell/SingleInstance.h"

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

TEST(ProfileX11Test, AProfileItemsBoxSelectsItsFolderAndThePageListsTheStandardItems) {
  const fs::path work = fs::temp_directory_path() / ("profile-x11-" + std::to_string(getpid()));
  fs::remove_all(work);
  // The work folder goes with the test, also when an assertion ends it early.
  struct Remover {
    fs::path path;
    ~Remover() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remover{work};
  const fs::path home = work / "c/home/u";
  Put(work / "machine/etc/keepline/platform.ini", "[drives]\nC=" + (work / "c").string() + "\n");
  Put(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  fs::create_directories(home / "Desktop");
  Put(home / ".local/share/evolution/mail/local/inbox", "mail");
  Put(home / ".local/share/evolution/addressbook/system/contacts.db", "db");
  Put(home / ".thunderbird/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=k2x.default\nDefault=1\n");
  Put(home / ".thunderbird/k2x.default/Mail/Local Folders/Inbox", "x");
  Put(home / ".mozilla/firefox/profiles.ini", "[Install1]\nDefault=ff9.default-release\n");
  Put(home / ".mozilla/firefox/ff9.default-release/places.sqlite", "p");
  Put(home / ".local/share/fonts/Some Font.ttf", "f");
  Put(home / ".local/share/fonts/Other.ttf", "g");
  fs::create_directories(work / "runtime");
  ::chmod((work / "runtime").c_str(), 0700);

  keepline::testing::X11Session desktop((work / "desktop").string(), "profile");
  ASSERT_TRUE(desktop.Start()) << desktop.Failure();
  pid_t gallery = -1;
  struct Reaper {
    pid_t& pid;
    ~Reaper() { Reap(); }
    void Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      if (!WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 10)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
  } reaper{gallery};

  const std::string hook = (work / "runtime/gallery.hook").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool kept = true;
    for (const char* drop : {"HOME=", "XDG_", "KEEPLINE_ROOT=", "ASAN_OPTIONS="})
      if (entry.rfind(drop, 0) == 0) kept = false;
    if (kept) env.push_back(entry);
  }
  for (const auto& entry : desktop.Environment()) env.push_back(entry);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (work / "runtime").string());
  env.push_back("KEEPLINE_ROOT=" + (work / "machine").string());
  env.push_back("PROFILE_GALLERY_HOOK=" + hook);
  // The toolkit's own allocations outlive the program; ours are checked by
  // the toolkit-free tests.
  env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_odr_violation=1:intercept_tls_get_addr=0");
  const std::string log = desktop.ArtefactFolder() + "/gallery.log";
  gallery = desktop.Launch(GALLERY_PROGRAM, env, log);
  ASSERT_GT(gallery, 0) << "the test frame could not be started";

  auto ask = [&](const std::string& line) {
    std::string answer = vaultdesk::AskLocalServer(hook, line, 10000);
    for (char& c : answer)
      if (c == '\x1e') c = '\n';
    return answer;
  };

  const std::string window = desktop.WaitForWindow("My Profile gallery", 30);
  ASSERT_FALSE(window.empty()) << keepline::testing::ReadWholeFile(log);
  ASSERT_TRUE(WaitUntil([&] { return ask("ITEMS").find('\n') != std::string::npos; }, 20)) << "the hook never answered";
  // Seven standard items, sorted by name, none checked.
  EXPECT_EQ(ask("ITEMS"), "addressbook 2\nDesktop 2\nff9.default-release 2\nfonts 2\nLocal Folders 2\nmail 2\nu 2\n");
  EXPECT_EQ(ask("PAGE"), "u\nLocal Folders\nff9.default-release\nfonts\naddressbook\nDesktop\nmail\n");
  EXPECT_EQ(ask("SELECTED"), "NONE");
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));

  // The fonts item's box, clicked as the user clicks it.
  std::istringstream rect(ask("BOX fonts"));
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_GT(h, 0) << ask("BOX fonts");
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  const std::string fonts = "C:\\home\\u\\.local\\share\\fonts\\\n";
  ASSERT_TRUE(WaitUntil([&] { return ask("SELECTED") == fonts; }, 20)) << ask("SELECTED");
  EXPECT_NE(ask("ITEMS").find("fonts 3\n"), std::string::npos) << ask("ITEMS");
  // The list shows the item's files, checked.
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS") == "Other.ttf 3\nSome Font.ttf 3\n"; }, 20)) << ask("ROWS");

  desktop.Run({"xdotool", "mousemove", "1100", "700"});
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  const std::string shot = desktop.Screenshot("profile-fonts-checked");
  const std::string reference = std::string(KEEPLINE_SOURCE_DIR) + "/vaultdesk/backup/options/tests/profile-reference.png";
  if (!fs::exists(reference)) {
    fs::copy_file(shot, desktop.ArtefactFolder() + "/profile-reference-new.png", fs::copy_options::overwrite_existing);
    ADD_FAILURE() << "no reference picture yet: look at " << shot << " and keep it as " << reference;
  } else {
    // Anti-aliased text may differ by a shade: a fuzz, then a count of the
    // pixels that still differ.
    const auto r = keepline::testing::RunProgram({"compare", "-metric", "AE", "-fuzz", "12%", shot, reference, "null:"});
    const int differing = r.exitCode == 2 ? -1 : std::atoi(r.output.c_str());
    EXPECT_GE(differing, 0) << r.output;
    EXPECT_LT(differing, 3000) << "the screen differs from the reference picture: " << shot;
  }

  // Clicked again: unchecked, and out of the selection.
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w / 2), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return ask("SELECTED") == "NONE"; }, 20)) << ask("SELECTED");
  ASSERT_TRUE(WaitUntil([&] { return ask("ROWS") == "Other.ttf 2\nSome Font.ttf 2\n"; }, 20)) << ask("ROWS");

  reaper.Reap();
  desktop.Stop();
}

}  // namespace
