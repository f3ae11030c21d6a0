// ControlsGallery's real windows on the shared test desktop, over a
// generated folder on a private machine: the tri-state tree and list drawn
// and compared with the reference picture, a file's box clicked with
// xdotool, a folder's box in the tree, and the space bar over the list,
// each read back through the test hook (marks and collected paths). One
// desktop for the program; screenshots in <build>/artefacts/gui-controls/.
#include "testing/AppWindows.h"
#include "testing/TreeKeys.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using keepline::testing::WaitUntil;
using keepline::testing::X11Session;

const std::string kProgram = KEEPLINE_BIN_DIR "/ControlsGallery";

class GalleryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_desktop = new X11Session((fs::temp_directory_path() / ("gallery-x11-" + std::to_string(getpid()))).string(),
                               "gui-controls");
    ASSERT_TRUE(s_desktop->Start()) << s_desktop->Failure();
  }
  static void TearDownTestSuite() {
    delete s_desktop;
    s_desktop = nullptr;
  }

  void SetUp() override {
    m_app = std::make_unique<keepline::testing::PrivateApp>("gallery-app", *s_desktop);
    for (const char* d : {"c/home/user", "c/gallery/Photos", "c/gallery/Reports", "c/other"})
      fs::create_directories(m_app->Root() / d);
    keepline::testing::WriteWholeFile((m_app->Root() / "machine/etc/keepline/platform.ini").string(),
                                      keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (m_app->Root() / "c").string() + "\n"));
    // A folder of files with fixed sizes and times, so that the picture is
    // the same on every run.
    auto file = [&](const std::string& name, size_t size) {
      const std::string path = (m_app->Root() / "c/gallery" / name).string();
      keepline::testing::WriteWholeFile(path, std::string(size, 'x'));
      timespec times[2] = {{1704207840, 0}, {1704207840, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    for (int i = 0; i < 12; ++i) file("file" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", 700 * i);
    file("Photos/beach.png", 2048);
    file("Reports/q1.pdf", 4096);
    file("notes.md", 10);
    keepline::testing::WriteWholeFile((m_app->Root() / "c/home/user/letter.txt").string(), "x");
    for (const char* d : {"Photos", "Reports", ""}) {
      timespec times[2] = {{1704207840, 0}, {1704207840, 0}};
      ::utimensat(AT_FDCWD, (m_app->Root() / "c/gallery" / d).c_str(), times, 0);
    }
  }
  void TearDown() override { m_app.reset(); }

  void Start() {
    // The home folder lies on C:, so the Desktop shows it as Home.
    // Scroll bars that stay, not ones that fade in and out with the
    // pointer: the same picture on every run.
    ASSERT_TRUE(m_app->Launch(kProgram,
                              {"HOME=" + (m_app->Root() / "c/home/user").string(), "VAULTDESK_TEST_HOOK=1", "TZ=UTC",
                               "GTK_OVERLAY_SCROLLING=0"},
                              "gallery.log", {(m_app->Root() / "c/gallery").string()}));
  }

  std::string Hook(const std::string& request) const {
    return keepline::testing::AskHook((m_app->Root() / "runtime/keepline/ControlsGallery.hook").string(), request,
                                      5000);
  }
  bool HookHas(const std::string& request, const std::string& line, int seconds = 10) const {
    return WaitUntil([&] { return Hook(request).find(line) != std::string::npos; }, seconds);
  }
  // Clicks the check box of a list row or tree node by its name, or with
  // `right` pixels to its right (the name) and `modifier` held.
  void ClickBox(const std::string& where, const std::string& name, int right = 0, const std::string& modifier = "") {
    std::istringstream in(Hook("TRISTATE BOX " + where + " " + name));
    std::string word;
    int x = -1, y = -1;
    in >> word >> x >> y;
    ASSERT_EQ(word, "box") << where << " " << name;
    // No --sync: it waits for a move that never comes when the pointer is
    // already there. The test events keep their order anyway.
    std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(x + right), std::to_string(y)};
    if (!modifier.empty()) argv.insert(argv.end(), {"keydown", modifier});
    argv.insert(argv.end(), {"click", "1"});
    if (!modifier.empty()) argv.insert(argv.end(), {"keyup", modifier});
    ASSERT_EQ(s_desktop->Run(argv).exitCode, 0);
  }

  // The window's picture against the reference <name>-reference.png (the
  // same fonts and theme give the same pixels; the fuzz takes the
  // anti-aliasing). The picture and the difference stay in the artefacts.
  void ExpectPicture(const std::string& window, const std::string& name) {
    // The pointer is moved off the window so that no hover shows.
    s_desktop->Run({"xdotool", "mousemove", "--sync", "1020", "760"});
    ASSERT_TRUE(s_desktop->WaitDrawn(window, 10));
    const std::string shot = s_desktop->ArtefactFolder() + "/" + name + ".png";
    ASSERT_TRUE(s_desktop->SaveWindow(window, shot));
    const std::string reference = GALLERY_REFERENCE_DIR "/" + name + "-reference.png";
    const auto compared = s_desktop->Run({"compare", "-metric", "AE", "-fuzz", "12%", shot, reference,
                                          s_desktop->ArtefactFolder() + "/" + name + "-difference.png"});
    // 0: alike, 1: different, 2: could not compare (no reference, other size).
    ASSERT_NE(compared.exitCode, 2) << compared.output << " (see " << shot << ")";
    // AE prints the count of pixels that differ beyond the fuzz.
    EXPECT_LT(std::atol(compared.output.c_str()), 300) << compared.output << " (see " << shot << ")";
  }

  // This computer's name, which the tree shows it by.
  static std::string Host() {
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  }

  static X11Session* s_desktop;
  std::unique_ptr<keepline::testing::PrivateApp> m_app;
};

X11Session* GalleryTest::s_desktop = nullptr;

TEST_F(GalleryTest, TreeAndListShowAndTakeTheMarks) {
  Start();
  const std::string window = s_desktop->WaitForWindow("^ControlsGallery$", 20);
  ASSERT_FALSE(window.empty());
  // The folders-and-files page of the gallery's notebook.
  ASSERT_TRUE(WaitUntil([&] { return Hook("PAGE 1") == "OK"; }, 10)) << Hook("STATE");
  ASSERT_TRUE(HookHas("TRISTATE", "folder C:\\gallery\n")) << Hook("TRISTATE");
  ASSERT_TRUE(HookHas("TRISTATE", "row file11.txt\tunchecked\t7.5 KB\n")) << Hook("TRISTATE");
  ASSERT_TRUE(s_desktop->WaitDrawn(window, 10));

  ExpectPicture(window, "tristate");
  // A screen reader finds the tree and the list by name and reads the
  // names of their rows.
  const auto atspi = s_desktop->Run({"/usr/bin/python3", GALLERY_REFERENCE_DIR "/atspi_names.py", "ControlsGallery",
                                     "Folders=gallery", "Folders=" + Host(), "Files=file03.txt", "Files=Photos"},
                                    60);
  EXPECT_EQ(atspi.exitCode, 0) << atspi.output;
  // Every row and cell on show is named: a box in its column of its own
  // reads as "Marked" with its state, and so does the list's box column.
  const auto names = s_desktop->Run(
      {"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "ControlsGallery", "--showing"}, 120);
  EXPECT_EQ(names.output.find("no name"), std::string::npos) << names.output;

  // The hand over a box, and not over a name or a container's row.
  auto hover = [&](const std::string& where, const std::string& name, int right) {
    std::istringstream in(Hook("TRISTATE BOX " + where + " " + name));
    std::string word;
    int x = -1, y = -1;
    in >> word >> x >> y;
    s_desktop->Run({"xdotool", "mousemove", std::to_string(x + right), std::to_string(y)});
  };
  hover("LIST", "file01.txt", 0);
  EXPECT_TRUE(HookHas("TRISTATE", "hand 1\n")) << Hook("TRISTATE");
  hover("LIST", "file01.txt", 60);
  EXPECT_TRUE(HookHas("TRISTATE", "hand 0\n")) << Hook("TRISTATE");
  hover("TREE", Host(), 0);
  EXPECT_FALSE(HookHas("TRISTATE", "hand 1\n", 1)) << Hook("TRISTATE");

  // A file's box: the file checked, its folder partly, the drive partly.
  ClickBox("LIST", "file03.txt");
  ASSERT_TRUE(HookHas("TRISTATE", "row file03.txt\tchecked")) << Hook("TRISTATE");
  EXPECT_TRUE(HookHas("TRISTATE", "node C:\\gallery\tpartly\n")) << Hook("TRISTATE");
  EXPECT_NE(Hook("TRISTATE").find("node C:\\\tpartly\n"), std::string::npos);
  EXPECT_EQ(Hook("TRISTATE PATHS"), "path C:\\gallery\\file03.txt\n");
  s_desktop->Screenshot("tristate-one-file");

  // The partly checked folder's box in the tree: unchecked with
  // everything below.
  ClickBox("TREE", "gallery");
  ASSERT_TRUE(HookHas("TRISTATE", "node C:\\gallery\tunchecked\n")) << Hook("TRISTATE");
  EXPECT_EQ(Hook("TRISTATE").find("\tchecked"), std::string::npos) << Hook("TRISTATE");
  EXPECT_EQ(Hook("TRISTATE PATHS"), "none\n");
  // Again: all of it, one path.
  ClickBox("TREE", "gallery");
  ASSERT_TRUE(HookHas("TRISTATE", "node C:\\gallery\tchecked\n")) << Hook("TRISTATE");
  EXPECT_TRUE(HookHas("TRISTATE", "row Photos\tchecked")) << Hook("TRISTATE");
  EXPECT_EQ(Hook("TRISTATE PATHS"), "path C:\\gallery\\\n");
  // Every row of the list drawn checked, the drive partly.
  ExpectPicture(window, "tristate-checked");

  // The space bar over three selected rows (a checked file first): all
  // unchecked, as the first one.
  ClickBox("LIST", "file05.txt", 60);
  ClickBox("LIST", "file07.txt", 60, "ctrl");
  ClickBox("LIST", "notes.md", 60, "ctrl");
  ASSERT_EQ(s_desktop->Run({"xdotool", "key", "space"}).exitCode, 0);
  ASSERT_TRUE(HookHas("TRISTATE", "row notes.md\tunchecked")) << Hook("TRISTATE");
  const std::string marks = Hook("TRISTATE");
  for (const char* row : {"row file05.txt\tunchecked", "row file07.txt\tunchecked", "row file06.txt\tchecked",
                          "node C:\\gallery\tpartly"})
    EXPECT_NE(marks.find(row), std::string::npos) << row << "\n" << marks;

  // A double click on a folder row opens it in the list and selects its
  // node in the tree.
  ClickBox("LIST", "Photos", 60);
  std::istringstream in(Hook("TRISTATE BOX LIST Photos"));
  std::string word;
  int x = -1, y = -1;
  in >> word >> x >> y;
  ASSERT_EQ(s_desktop->Run({"xdotool", "mousemove", std::to_string(x + 60), std::to_string(y), "click", "--repeat", "2", "1"}).exitCode, 0);
  ASSERT_TRUE(HookHas("TRISTATE", "folder C:\\gallery\\Photos\n")) << Hook("TRISTATE");
  EXPECT_TRUE(HookHas("TRISTATE", "selected C:\\gallery\\Photos\n")) << Hook("TRISTATE");
  EXPECT_TRUE(HookHas("TRISTATE", "row beach.png\tchecked\t2.0 KB\n")) << Hook("TRISTATE");

  // A refresh rebuilds the tree with the same marks; a discarding one
  // with none.
  const std::string before = Hook("TRISTATE PATHS");
  ASSERT_EQ(Hook("TRISTATE REFRESH"), "ok\n");
  EXPECT_EQ(Hook("TRISTATE PATHS"), before);
  EXPECT_TRUE(HookHas("TRISTATE", "node C:\\gallery\tpartly\n")) << Hook("TRISTATE");
  s_desktop->Screenshot("tristate-refreshed");
  ASSERT_EQ(Hook("TRISTATE DISCARD"), "ok\n");
  EXPECT_EQ(Hook("TRISTATE PATHS"), "none\n");
  EXPECT_TRUE(HookHas("TRISTATE", "node Desktop\tnobox\n")) << Hook("TRISTATE");

  // Home, a link on the Desktop: checking it marks the drive on
  // its way partly, and the path is its real one. The rebuilt tree is
  // drawn and settled first, so the box is where the hook says.
  ASSERT_TRUE(s_desktop->WaitDrawn(window, 10));
  ClickBox("TREE", "Home");
  ASSERT_TRUE(HookHas("TRISTATE", "node C:\\home\\user\tchecked\n")) << Hook("TRISTATE");
  EXPECT_TRUE(HookHas("TRISTATE", "node C:\\\tpartly\n")) << Hook("TRISTATE");
  EXPECT_TRUE(HookHas("TRISTATE", "row letter.txt\tchecked")) << Hook("TRISTATE");
  EXPECT_EQ(Hook("TRISTATE PATHS"), "path C:\\home\\user\\\n");
  s_desktop->Screenshot("tristate-documents");

  // Closed through the window manager: the program ends by itself, with
  // its controls and the selection taken down in order.
  ASSERT_EQ(s_desktop->Run({"xdotool", "windowactivate", "--sync", window, "key", "alt+F4"}).exitCode, 0);
  int status = -1;
  ASSERT_TRUE(m_app->WaitExit(10, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The keys a GTK tree takes on the folder tree, over links that loop and,
// as root, a proc file system mounted in the folder: the program answers
// after each, Shift+Right opens the levels without listing a link or the
// kernel's entries.
TEST_F(GalleryTest, EveryTreeKeyOnTheFolderTreeLeavesTheProgramAnswering) {
  const fs::path gallery = m_app->Root() / "c/gallery";
  fs::create_directories(gallery / "Reports/deeper/deepest");
  fs::create_symlink(".", gallery / "again");
  fs::create_symlink("/", gallery / "machine");
  const keepline::testing::ScopedProcMount kernel{gallery / "kernel"};
  Start();
  const std::string window = s_desktop->WaitForWindow("^ControlsGallery$", 20);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(WaitUntil([&] { return Hook("PAGE 1") == "OK"; }, 10)) << Hook("STATE");
  ASSERT_TRUE(HookHas("TRISTATE", "folder C:\\gallery\n")) << Hook("TRISTATE");
  ASSERT_TRUE(s_desktop->WaitDrawn(window, 10));
  // The folder's name, right of its box: the row is selected and focused.
  ClickBox("TREE", "gallery", 40);
  const auto answers = [&] {
    const std::string a = Hook("TRISTATE");
    return !a.empty() && a != "BUSY";
  };
  using keepline::testing::PressKeysWhileAnswering;
  ASSERT_EQ(PressKeysWhileAnswering(*s_desktop, {"shift+Right"}, answers), "") << "the program stopped answering";
  ASSERT_TRUE(HookHas("TRISTATE", "node C:\\gallery\\Reports\\deeper\\deepest\t", 30)) << Hook("TRISTATE");
  const auto wrongNodes = [&] {
    std::istringstream in(Hook("TRISTATE"));
    std::string bad;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("node C:\\gallery\\again", 0) == 0 || line.rfind("node C:\\gallery\\machine", 0) == 0 ||
          line.rfind("node C:\\gallery\\kernel\\", 0) == 0)
        bad += line + "\n";
    return bad;
  };
  EXPECT_EQ(wrongNodes(), "") << "a link or the kernel's entries were listed";
  ClickBox("TREE", "gallery", 40);
  EXPECT_EQ(PressKeysWhileAnswering(*s_desktop, keepline::testing::GtkTreeKeys(), answers), "")
      << "the program stopped answering";
  EXPECT_EQ(wrongNodes(), "");
  ASSERT_TRUE(s_desktop->WaitDrawn(window, 10));
  s_desktop->Screenshot("keys-folder-tree");
}

}  // namespace
