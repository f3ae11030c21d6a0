// The small dialogs' rules: the log-on pair, the built file name, the
// numbered reports and the report loader that a closing dialog stops.
#include "vaultdesk/shell/SmallDialogs.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

namespace vaultdesk {
namespace {

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

// A fixed time, 2007-03-15 14:30:05, whose single-digit month and second show that the built name
// pads with zeros.
std::tm March15() {
  std::tm t{};
  t.tm_year = 107, t.tm_mon = 2, t.tm_mday = 15, t.tm_hour = 14, t.tm_min = 30, t.tm_sec = 5;
  return t;
}

TEST(SmallDialogs, LogOnNeedsAUserNameOnly) {
  InfoPairModel pair;
  // CheckOk returns the id of the message to show, or 0 when the dialog may close.
  EXPECT_EQ(pair.CheckOk(), kMsgUserNameEmpty);
  pair.userName = u"backup";
  EXPECT_EQ(pair.CheckOk(), 0u);
}

TEST(SmallDialogs, BackupFileNameFromThreeDistinctParts) {
  // Part 0 is the given name, 1 the date and 2 the time; at first each combo holds the part of its
  // own number.
  BackupFileNameModel name(u"PC1", March15());
  EXPECT_EQ(U8(name.BuildName()), "PC1_20070315_143005");
  struct Case {
    int combo, part;
    std::array<int, 3> parts;
    const char* built;
  } cases[] = {
      // Combo 2 (5843) takes combo 1's part: combo 1 moves to the free one.
      {1, 0, {1, 0, 2}, "20070315_PC1_143005"},
      {2, 1, {2, 0, 1}, "143005_PC1_20070315"},
      {0, 0, {0, 2, 1}, "PC1_143005_20070315"},
      {0, 0, {0, 2, 1}, "PC1_143005_20070315"},
  };
  // The cases run on one model and build on each other, so their order matters. From {0, 1, 2},
  // giving part 0 to combo 1 frees part 1, which combo 0 takes: {1, 0, 2}. The last case repeats a
  // choice and must change nothing.
  for (const Case& c : cases) {
    name.Select(c.combo, c.part);
    EXPECT_EQ((std::array<int, 3>{name.Part(0), name.Part(1), name.Part(2)}), c.parts) << c.combo << c.part;
    EXPECT_EQ(U8(name.editText), c.built);
  }
  CString chosen;
  // False selects the built name and true the free one.
  name.OnRadio(false);
  EXPECT_EQ(name.CheckOk(chosen), 0u);
  EXPECT_EQ(U8(chosen), "PC1_143005_20070315");
  // The free name: the preset, else the built one; empty is refused.
  name.presetName = u"Weekly";
  name.OnRadio(true);
  EXPECT_EQ(U8(name.editText), "Weekly");
  // The text is trimmed before the check, so blanks alone count as empty.
  name.editText = u"   ";
  EXPECT_EQ(name.CheckOk(chosen), kMsgNameEmpty);
  name.editText = u"  Mine ";
  EXPECT_EQ(name.CheckOk(chosen), 0u);
  EXPECT_EQ(U8(chosen), "Mine");
}

TEST(SmallDialogs, ReportPathsOfJobs) {
  std::set<std::string> files = {"C:\\R\\Img_Report.1.txt", "C:\\R\\Img_Report.2.txt", "C:\\R\\File_Report.txt"};
  // The lookup is passed in, so the Windows paths are tested without touching a disk.
  auto exists = [&](const CString& p) { return files.count(U8(p)) > 0; };
  // With reports 1 and 2 present the entry gets number 2, and File gets its report without a
  // number. An entry with no report keeps its own path. One that already ends in "_report" is only
  // trimmed, even though the lookup does not know it.
  struct Case {
    const char16_t* entry;
    int major, minor;
    const char* path;
  } cases[] = {
      {u"C:\\R\\Img.txt", 1, 3, "C:\\R\\Img_Report.2.txt"},
      {u"C:\\R\\File.txt", 1, 1, "C:\\R\\File_Report.txt"},
      {u"C:\\R\\None.txt", 1, 3, "C:\\R\\None.txt"},
      {u" C:\\R\\x_report.txt ", 1, 3, "C:\\R\\x_report.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(DeriveReportPath(c.entry, c.major, c.minor, exists)), c.path);
}

TEST(SmallDialogs, ReportLinesWithAndWithoutMark) {
  vaultdesk_test::TempDir dir;
  const std::string marked = dir.Path() + "/a.txt", plain = dir.Path() + "/b.txt";
  // The length is given because these two bytes are the UTF-16 little-endian mark, not text. The
  // lines mix both kinds of line end, hold one empty line and finish without a line end.
  keepline::testing::WriteWholeFile(marked, std::string("\xFF\xFE", 2) +
                                                keepline::testing::Utf16LeFromAscii("one\r\ntwo\n\r\nlast"));
  keepline::testing::WriteWholeFile(plain, keepline::testing::Utf16LeFromAscii("alpha\nbeta\n"));
  const auto a = ReportLoader::ReadAll(marked);
  // Stops the test here on a wrong count, since the lines below index into the result.
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(U8(a[0]), "one");
  EXPECT_EQ(U8(a[2]), "");
  EXPECT_EQ(U8(a[3]), "last");
  // The line end after "beta" closes that line and does not start an empty third one.
  EXPECT_EQ(ReportLoader::ReadAll(plain).size(), 2u);
  EXPECT_TRUE(ReportLoader::ReadAll(dir.Path() + "/missing.txt").empty());
}

TEST(SmallDialogs, TheLoaderIsJoinedWhenItsDialogCloses) {
  vaultdesk_test::TempDir dir;
  const std::string big = dir.Path() + "/big.txt";
  std::string text;
  // Long enough that the loader is likely to be still reading when the rounds below close it.
  for (int i = 0; i < 100000; ++i) text += "report line " + std::to_string(i) + "\n";
  keepline::testing::WriteWholeFile(big, keepline::testing::Utf16LeFromAscii(text));
  // Closed at once: whatever was delivered went to a live receiver.
  for (int round = 0; round < 20; ++round) {
    // Held by pointer so that it can be destroyed right after the loader. The loader's destructor
    // has to wait for its thread: a delivery after the reset would write to a receiver that is
    // gone.
    auto received = std::make_unique<std::vector<CString>>();
    std::mutex m;
    {
      ReportLoader loader(big, [&](std::vector<CString>&& lines) {
        std::lock_guard<std::mutex> lock(m);
        for (CString& l : lines) received->push_back(std::move(l));
      }, {});
    }
    received.reset();
  }
  // Run to the end: every line, in order.
  std::vector<CString> all;
  std::mutex m;
  bool finished = false;
  {
    // The list, the mutex and the flag are declared outside this block, so they outlive the loader
    // that calls back into them.
    ReportLoader loader(big, [&](std::vector<CString>&& lines) {
      std::lock_guard<std::mutex> lock(m);
      for (CString& l : lines) all.push_back(std::move(l));
    }, [&] { finished = true; });
    ASSERT_TRUE(keepline::testing::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return finished;
    }, 30));
  }
  // Read without the lock, because the loader ended with the block above and nothing can be
  // delivered any more.
  ASSERT_EQ(all.size(), 100000u);
  EXPECT_EQ(U8(all.back()), "report line 99999");
}

}  // namespace
}  // namespace vaultdesk
