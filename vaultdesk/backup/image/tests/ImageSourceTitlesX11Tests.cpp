// The image backup's source page in the real application on the shared
// test desktop: its two section headers (hard disks, removable drives) are
// title lines, a bold title over a fading line, read by screen readers by
// their text and drawn whole within the page. Screenshot in
// <build>/artefacts/gui-backup-image-titles/.
#include "testing/AppWindows.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using keepline::testing::WaitUntil;

class ImageSourceTitles : public keepline::testing::VaultdeskWindowTest {
 protected:
  ImageSourceTitles() : VaultdeskWindowTest("gui-backup-image-titles") {}
  // Every shown window's line of the test hook whose name is `name`.
  std::vector<std::string> ShownLines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(Hook("TREE"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("window " + name + " ", 0) == 0 && line.find(" shown=1 ") != std::string::npos)
        out.push_back(line);
    return out;
  }
  static std::array<int, 4> RectOf(const std::string& line) {
    std::array<int, 4> r{};
    const size_t at = line.find(" rect=");
    if (at != std::string::npos) std::sscanf(line.c_str() + at + 6, "%d,%d,%d,%d", &r[0], &r[1], &r[2], &r[3]);
    return r;
  }
  void Click(const std::string& name) {
    std::vector<std::string> lines;
    ASSERT_TRUE(WaitUntil([&] { return !(lines = ShownLines(name)).empty() && RectOf(lines[0])[2] > 0; }, 10))
        << name << Hook("TREE");
    const std::array<int, 4> r = RectOf(lines[0]);
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(r[0] + r[2] / 2), std::to_string(r[1] + r[3] / 2)},
          std::vector<std::string>{"xdotool", "click", "1"}})
      EXPECT_EQ(Desktop().Run(step).exitCode, 0);
  }
};

TEST_F(ImageSourceTitles, TheSourcePagesHeadersAreTitleLinesShownWhole) {
  // One hard disk (an empty image: a disk without volumes), so that each
  // title stands over its own column.
  const std::filesystem::path disk = Root() / "disk0.img";
  { std::ofstream(disk.string()).close(); }
  std::filesystem::resize_file(disk, 24u << 20);
  std::filesystem::create_directories(Root() / "c");
  keepline::testing::WriteWholeFile((Root() / "machine/etc/keepline/platform.ini").string(),
                                    keepline::testing::WithLoopbackAgentSearch("[drives]\nC=" + (Root() / "c").string() + "\n[disks]\n0=" + disk.string() + "\n"));
  Start();
  const std::string frame = Desktop().WaitForWindow("^Keepline 5$", 30);
  ASSERT_FALSE(frame.empty());
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  // The image backup, from the backup page's kind strip.
  Click("5781");
  ASSERT_TRUE(WaitUntil([&] { return !ShownLines("5939").empty(); }, 20)) << Hook("TREE");
  std::vector<std::string> titles;
  ASSERT_TRUE(WaitUntil([&] { return (titles = ShownLines("title-line")).size() == 2; }, 10)) << Hook("TREE");
  ASSERT_TRUE(Desktop().WaitDrawn(frame));
  Desktop().Screenshot("image-source-titles");
  const std::array<int, 4> page = RectOf(ShownLines("5939").at(0));
  const std::vector<std::string> labels = ShownLines("title-line-text");
  ASSERT_EQ(labels.size(), 2u) << Hook("TREE");
  const std::vector<std::string> texts = {"Hard Disks", "Removable Drives"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(titles[i].find("class=CColorLineStatic "), std::string::npos) << titles[i];
    EXPECT_NE(labels[i].find(" text=" + texts[i]), std::string::npos) << labels[i];
    // The title inside its control, the control inside the page.
    const std::array<int, 4> t = RectOf(titles[i]), l = RectOf(labels[i]);
    EXPECT_GT(l[2], 0) << labels[i];
    EXPECT_GT(l[3], 0) << labels[i];
    EXPECT_TRUE(l[0] >= t[0] && l[1] >= t[1] && l[0] + l[2] <= t[0] + t[2] && l[1] + l[3] <= t[1] + t[3])
        << labels[i] << " outside " << titles[i];
    EXPECT_TRUE(t[0] >= page[0] && t[1] >= page[1] && t[1] + t[3] <= page[1] + page[3]) << titles[i];
  }
  // Side by side, not over each other.
  EXPECT_LE(RectOf(titles[0])[0] + RectOf(titles[0])[2], RectOf(titles[1])[0]) << titles[0] << "\n" << titles[1];
  // Screen readers say both titles.
  const auto names = Desktop().Run({"/usr/bin/python3", KEEPLINE_SOURCE_DIR "/testing/atspi_check.py", "Vaultdesk",
                                    "--showing", "--expect", texts[0], "--expect", texts[1]},
                                   60);
  EXPECT_EQ(names.exitCode, 0) << names.output;
}

}  // namespace
