// The My Profile views and the profile items page as real windows on the
// shared test desktop, over a home with Thunderbird, Evolution, Firefox
// and font folders: a profile item's box clicked with xdotool becomes the
// selection model's folder, and the page lists the standard items.
// Screenshots in <build>/artefacts/profile/.
#include <unistd.h>

#include "testing/TestSupport.h"
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"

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
  keepline::testing::PrivateApp app("profile");
  const fs::path work = app.Root();
  const fs::path home = work / "c/home/u";
  Put(work / "machine/etc/keepline/platform.ini", keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (work / "c").string() + "\n"));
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
  ASSERT_TRUE(app.StartDesktop()) << app.Failure();
  keepline::testing::X11Session& desktop = app.Desktop();

  const std::string hook = (work / "runtime/gallery.hook").string();
  ASSERT_TRUE(app.Launch(GALLERY_PROGRAM, {"HOME=" + home.string(), "PROFILE_GALLERY_HOOK=" + hook}, "gallery.log"))
      << "the test frame could not be started";
  const std::string log = app.LogPath();

  auto ask = [&](const std::string& line) { return keepline::testing::AskHook(hook, line, 10000); };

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

  // The keys a GTK tree takes, from the fonts item's row (right of its
  // box), the frame answering after each.
  ASSERT_EQ(desktop.Run({"xdotool", "mousemove", std::to_string(x + w + 40), std::to_string(y + h / 2)}).exitCode, 0);
  ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}).exitCode, 0);
  const auto answers = [&] {
    const std::string a = ask("SELECTED");
    return !a.empty() && a != "BUSY";
  };
  EXPECT_EQ(keepline::testing::PressKeysWhileAnswering(desktop, keepline::testing::GtkTreeKeys(), answers), "")
      << "the frame stopped answering";
  ASSERT_TRUE(desktop.WaitDrawn(window, 20));
  desktop.Screenshot("keys-profile-items-tree");

  app.Stop();
}

}  // namespace
