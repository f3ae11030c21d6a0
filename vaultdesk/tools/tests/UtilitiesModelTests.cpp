/*
 * Tests the tools page without a window: where its controls lie, which tools can be clicked, how
 * outside programs are started and how captions wrap. The layout tests compare fixed rectangles,
 * then check that grown rectangles still meet edge to edge. The program tests plant small scripts
 * in a folder of their own and pass that folder to the availability check and the dispatcher, so
 * installed programs play no part. Wrapping is measured with a fixed character size, which makes
 * the expected lines and positions exact on any display.
 */
#include "vaultdesk/tools/UtilitiesModel.h"
#include "vaultdesk/tools/OutsidePrograms.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace vaultdesk::tools;

namespace {

TEST(UtilitiesLayout, ToolsLieInThreeRowsOf135PixelsAndTheScrollRangeIs685) {
  const auto& nodes = ToolNodes();
  ASSERT_EQ(nodes.size(), 11u);
  // Lefts step by 135 from 10, so the fifth control of the first row starts at 10 + 4 * 135 = 550.
  // Rows step by 138: 105 for the control and 33 for the next group's title, giving tops of 78,
  // 216 and 354.
  struct Case {
    size_t index;
    int toolId;
    UINT caption;
    int icon;
    Rect rect;
  } cases[] = {
      {0, kToolSystemInfo, 78, 1, {10, 78, 145, 183}},
      {4, kToolDriveTest, 1438, 14, {550, 78, 685, 183}},
      {5, kToolDriveCapabilities, 88, 2, {10, 216, 145, 321}},
      {8, kToolFolderCompare, 114, 5, {415, 216, 550, 321}},
      {9, kToolAdapters, 92, 6, {10, 354, 145, 459}},
      {10, kToolConnections, 94, 7, {145, 354, 280, 459}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(nodes[c.index].toolId, c.toolId);
    EXPECT_EQ(nodes[c.index].captionId, c.caption);
    EXPECT_EQ(nodes[c.index].icon, c.icon);
    EXPECT_EQ(nodes[c.index].rect, c.rect);
  }
  EXPECT_EQ(GroupTitles().at(1).rect, (Rect{10, 183, 420, 216}));
  EXPECT_EQ(WidestRightEdge(), 685);

  // The range is the whole content width, not the part that is hidden. At 685 the content just
  // fits and there is no range; one pixel less brings it back.
  struct Width {
    int client;
    std::optional<int> range;
  } widths[] = {{300, 685}, {684, 685}, {685, std::nullopt}, {1200, std::nullopt}};
  for (const Width& w : widths) EXPECT_EQ(ScrollRangeFor(w.client), w.range) << w.client;
}

// Larger letters: the controls grow by the extra their captions need, each
// group's title and controls move down by the growth of the groups above,
// so nothing overlaps; the caption box holds three lines.
TEST(UtilitiesLayout, TallerControlsPushTheGroupsBelowDownAndNothingOverlaps) {
  // A negative extra must count as 0, so smaller letters never shrink the controls. With 24, the
  // first row ends at 183 + 24 = 207, and the title below must start there.
  for (int extra : {-5, 0, 1, 24, 60}) {
    SCOPED_TRACE(extra);
    const int grown = std::max(0, extra);
    for (const ToolNode& node : ToolNodes()) {
      const Rect r = GrownToolNode(node, extra).rect;
      EXPECT_EQ(r.left, node.rect.left);
      EXPECT_EQ(r.right, node.rect.right);
      EXPECT_EQ(r.Height(), node.rect.Height() + grown);
      for (const GroupTitle& title : GroupTitles()) {
        const Rect t = GrownGroupTitle(title, extra).rect;
        if (title.group == node.group) {
          EXPECT_EQ(t.bottom, r.top) << "the controls start under their title";
        }
        if (title.group == node.group + 1) {
          EXPECT_EQ(r.bottom, t.top) << "the next title starts under the controls";
        }
      }
    }
  }
  // Three lines of letter height plus 2 are needed, with 60 as the least. 18 gives 3 * 20 = 60 and
  // still fits; 19 gives 3 * 21 = 63, so the box grows.
  struct Box {
    int letters, height;
  } boxes[] = {{12, 60}, {18, 60}, {19, 63}, {24, 78}};
  for (const Box& b : boxes) {
    const Rect box = CaptionBoxFor(b.letters);
    EXPECT_EQ(box.top, kCaptionRect.top);
    EXPECT_EQ(box.Width(), kCaptionRect.Width());
    EXPECT_EQ(box.Height(), b.height) << b.letters;
  }
}

class OutsideProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    // Tests within one process share the name, so TearDown must remove the folder before the next
    // one starts.
    m_base = fs::temp_directory_path() / ("tools-programs-" + std::to_string(::getpid()));
    fs::create_directories(m_base / "bin");
  }
  void TearDown() override { fs::remove_all(m_base); }
  // Planting the same path again rewrites the file and sets its mode anew, which is how a test
  // turns a file that cannot be run into a program.
  void Plant(const fs::path& file, bool executable) {
    fs::create_directories(file.parent_path());
    keepline::testing::WriteWholeFile(file.string(), "#!/bin/sh\n");
    ::chmod(file.c_str(), executable ? 0755 : 0644);
  }
  std::string Folder() const { return (m_base / "bin").string(); }
  fs::path m_base;
};

TEST_F(OutsideProgramsTest, AToolOfAMissingProgramIsUnavailableAndItsClickDoesNothing) {
  int driveTests = 0, covers = 0, ftp = 0, info = 0;
  bool document = false;
  ToolActions actions;
  actions.driveTest = [&] { ++driveTests; };
  actions.coverPrinting = [&] { ++covers; };
  actions.ftpTest = [&] { ++ftp; };
  actions.systemInfo = [&] { ++info; };
  actions.hasDocument = [&] { return document; };

  // Nothing installed: both outside tools are off, the others stay.
  EXPECT_FALSE(ToolAvailable(kToolDriveTest, Folder()));
  EXPECT_FALSE(ToolAvailable(kToolCoverPrinting, Folder()));
  EXPECT_TRUE(ToolAvailable(kToolSystemInfo, Folder()));
  // The FTP test needs no outside program but is held back while hasDocument answers false. 4242
  // belongs to no tool and must be ignored.
  for (int id : {int{kToolDriveTest}, int{kToolCoverPrinting}, int{kToolFtpTest}, 4242}) DispatchTool(id, actions, Folder());
  EXPECT_EQ(driveTests + covers + ftp, 0);
  DispatchTool(kToolSystemInfo, actions, Folder());
  EXPECT_EQ(info, 1);

  // A file that cannot be run is as good as none; the cover program lies
  // beside the program folder, the drive test under it.
  Plant(m_base / "bin/Spinprobe/Spin Probe", false);
  Plant(m_base / "Covr/Coverforge32", true);
  EXPECT_FALSE(ToolAvailable(kToolDriveTest, Folder()));
  EXPECT_TRUE(ToolAvailable(kToolCoverPrinting, Folder()));
  Plant(m_base / "bin/Spinprobe/Spin Probe", true);
  EXPECT_TRUE(ToolAvailable(kToolDriveTest, Folder()));
  // A slash at the end of the folder must not change what is found.
  EXPECT_TRUE(ToolAvailable(kToolDriveTest, Folder() + "/"));
  document = true;
  for (int id : {int{kToolDriveTest}, int{kToolCoverPrinting}, int{kToolFtpTest}}) DispatchTool(id, actions, Folder());
  EXPECT_EQ(driveTests, 1);
  EXPECT_EQ(covers, 1);
  EXPECT_EQ(ftp, 1);
}

TEST_F(OutsideProgramsTest, ProgramsAndTheViewerGetTheirArgumentsAsGivenWithNoShell) {
  // A program in a folder with a blank, given a path full of shell characters.
  const fs::path program = m_base / "bin/Spinprobe/Spin Probe";
  fs::create_directories(program.parent_path());
  // The script writes its arguments, one per line, to a file named after itself, so the test can
  // read back what arrived.
  keepline::testing::WriteWholeFile(program.string(),
                                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
  ::chmod(program.c_str(), 0755);
  // A shell would run the part in $( ) and split the text at the blank and the semicolon. Arriving
  // as one unchanged line, with no "pwned" file in either folder, shows that none took part.
  const std::string odd = (m_base / "result $(touch pwned); x.txt").string();
  ASSERT_TRUE(StartProgram({program.string(), odd}));
  const std::string args = program.string() + ".args";
  // The script runs as a process of its own, so its output may appear after StartProgram has
  // returned; the test waits for a file with content.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(args) && fs::file_size(args) > 0; }, 10));
  EXPECT_EQ(keepline::testing::ReadWholeFile(args), odd + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(m_base / "pwned"));
  EXPECT_FALSE(StartProgram({(m_base / "missing").string()}));
  EXPECT_FALSE(StartProgram({}));

  {
    keepline::testing::ScopedEnvVar none("KEEPLINE_TEXT_VIEWER", nullptr);
    EXPECT_EQ(ViewerCommand(odd), (std::vector<std::string>{"xdg-open", odd}));
  }
  keepline::testing::ScopedEnvVar viewer("KEEPLINE_TEXT_VIEWER", "/usr/bin/mousepad");
  EXPECT_EQ(ViewerCommand(odd), (std::vector<std::string>{"/usr/bin/mousepad", odd}));
}

// Every character 10 pixels wide, 12 high: a line is 14 pixels.
class FixedMeasurer : public ITextMeasurer {
 public:
  int Width(const CString& text) override { return 10 * text.GetLength(); }
  int Height(const CString&) override { return 12; }
};

TEST(CaptionWrapping, WordsWrapInTheCaptionBoxAndWhatDoesNotFitEndsInDots) {
  FixedMeasurer measurer;
  struct Case {
    const char16_t* caption;
    Rect box;
    std::vector<std::u16string> lines;
    // The top of the first line. Wrapped lines are centred as a block in the 60 pixels from 50:
    // two take 28, leaving 16 above, so 66; four take 56, so 52; one cut line takes 14, so 73. A
    // caption that fits keeps the whole box and its top, 50.
    int firstTop;
  } cases[] = {
      // Fits: one line over the whole box.
      {u"Compare Folders", kCaptionRect, {u"Compare Folders"}, 50},
      // 150 pixels are 15 characters: whole words per line, centred in 60.
      {u"Erase or Format a Medium", kCaptionRect, {u"Erase or Format", u"a Medium"}, 66},
      // Four lines fit in 60 pixels; the fourth shown ends in "...".
      {u"one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
       kCaptionRect,
       {u"one two three", u"four five six", u"seven eight", u"nine ten ele..."},
       52},
      // A first word wider than the box: 15 - 4 characters and "...".
      {u"Supercalifragilisticexpialidocious tool", kCaptionRect, {u"Supercalifr..."}, 73},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.caption));
    const auto lines = WrapCaption(CString(c.caption), c.box, measurer);
    // Stops here on a wrong count, since the loop below indexes the expected lines by the actual
    // ones. In the fourth line "nine ten eleven" would fit its 15 characters, but as more words
    // follow, the last three give way to the dots.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text.str(), c.lines[i]);
      EXPECT_LE(measurer.Width(lines[i].text), c.box.Width());
    }
    EXPECT_EQ(lines.front().rect.top, c.firstTop);
    if (lines.size() > 1) {
      EXPECT_EQ(lines[1].rect.top - lines[0].rect.top, 14);
    }
  }
}

}  // namespace
