// The shell's text and path helpers, the error-text table and the writer
// filter, as tables of cases.
#include "vaultdesk/shell/ShellUtilities.h"

#include "testing/TestSupport.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vaultdesk {
namespace {

// Turns the UTF-16 text into UTF-8, so that results compare with plain char literals and a failed
// check prints readable text.
std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

TEST(ShellTexts, SizesSpeedsAndSeparators) {
  // The cases sit on the unit edges: 1023 stays in bytes and 1024 becomes "1.0 KB". Small values
  // keep one decimal, while 1047552 (1023 * 1024) is shown as a whole "1023 KB". The largest
  // 64-bit value is just under 2^64, and 2^64 / 2^50 rounds to 16384 PB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},        {1024, "1.0 KB"},
      {1047552, "1023 KB"},    {1048576, "1.0 MB"},         {1073741824, "1.0 GB"},
      {~0ull, "16384 PB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(U8(FormatSizeString(bytes)), text) << bytes;

  EXPECT_EQ(U8(FormatDvdSpeed(2.4, u"KB/sec")), "2.4x (3324 KB/sec)");
  // The rate comes from the exact speed, not from the shown one: 8.05 * 1385 = 11149, while the
  // rounded 8x would give 11080.
  EXPECT_EQ(U8(FormatDvdSpeed(8.05, u"KB/sec")), "8x (11149 KB/sec)");
  EXPECT_EQ(U8(FormatCdSpeed(48, u"")), "48x (7200 KB/sec)");
  EXPECT_EQ(U8(FormatBdSpeed(2, u"KB/s")), "2x (8990 KB/s)");
  // Going back from KB/s, one CD speed counts as 176, whereas the text above uses 150 (48 * 150 =
  // 7200). The two CD helpers are therefore not inverses. The DVD and BD pairs do agree, on 1385
  // and on 4495 (8990 / 2).
  EXPECT_DOUBLE_EQ(CdSpeedFromKBps(176), 1.0);
  EXPECT_DOUBLE_EQ(DvdSpeedFromKBps(1385), 1.0);
  EXPECT_DOUBLE_EQ(BdSpeedFromKBps(8990), 2.0);

  // Lengths on both sides of a group edge: three or six digits must not gain a leading comma, and
  // four digits gain their first one.
  const std::pair<const char16_t*, const char*> groups[] = {
      {u"", ""}, {u"1", "1"}, {u"123", "123"}, {u"1234", "1,234"}, {u"1234567", "1,234,567"}, {u"100000", "100,000"}};
  for (const auto& [in, out] : groups) EXPECT_EQ(U8(InsertThousandsSeparators(in)), out);

  EXPECT_EQ(DivideRoundUp64(10, 5), 2u);
  EXPECT_EQ(DivideRoundUp64(11, 5), 3u);
  // A zero divisor gives 0 instead of a division fault.
  EXPECT_EQ(DivideRoundUp64(1, 0), 0u);
}

TEST(ShellTexts, DatesAndMonths) {
  // 1900 divides by 100 but not by 400, so it is no leap year; 2000 divides by 400 and is one.
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  // A month outside the calendar gives 0 days, which callers can use as the sign of a bad date.
  EXPECT_EQ(DaysInMonth(2023, 13), 0);

  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is January 3, 2004. The expected text has
  // month first, a two-digit year and a 24-hour clock.
  t.tm_year = 104, t.tm_mon = 0, t.tm_mday = 3, t.tm_hour = 0, t.tm_min = 5, t.tm_sec = 9, t.tm_isdst = -1;
  EXPECT_EQ(U8(FormatFileDateTime(t)), "01/03/04 00:05:09");
  t.tm_hour = 13;
  EXPECT_EQ(U8(FormatFileDateTime(t)), "01/03/04 13:05:09");
  t.tm_year = 99, t.tm_hour = 12;
  EXPECT_EQ(U8(FormatFileDateTime(t)), "01/03/99 12:05:09");
  // With months counted from 0, 12 is one past December; the whole text comes back empty rather
  // than with a wrong month.
  t.tm_mon = 12;
  EXPECT_EQ(U8(FormatFileDateTime(t)), "");
}

TEST(ShellTexts, PathsSplitAndDriveLetters) {
  struct Case {
    const char16_t* path;
    const char* root;
    const char* rest;
  } cases[] = {{u"\\\\server\\share\\dir", "\\\\server", "share\\dir"},
               {u"C:\\dir", "C:", "dir"},
               {u"nodir", "(kept)", "nodir"},
               {u"\\single", "(kept)", "\\single"}};
  for (const Case& c : cases) {
    // The root starts with a marker because the split leaves it untouched when the path has no
    // root. For a server path the root is the server alone; the share goes to the rest, without
    // the backslash between them.
    CString root = u"(kept)", rest;
    SplitRootAndRest(c.path, root, rest);
    EXPECT_EQ(U8(root), c.root) << U8(c.path);
    EXPECT_EQ(U8(rest), c.rest) << U8(c.path);
  }
  CString path = u"c:\\Data";
  UpperCaseDriveLetter(path);
  EXPECT_EQ(U8(path), "C:\\Data");
}

TEST(ShellTexts, ErrorTextTable) {
  // The return value tells whether the code counts as an error, and the text id comes back through
  // the reference. The last case is an unknown code: it counts as an error and gets 454, the same
  // text as code 25.
  struct Case {
    int code;
    UINT id;
    bool error;
  } cases[] = {{0, 452, true},     {1, 400, true},     {2, 401, false},    {19, 418, true},   {24, 453, true},
               {25, 454, true},    {26, 339, true},    {30, 344, true},    {100, 419, true},  {113, 431, true},
               {201, 433, false},  {204, 375, false},  {206, 329, true},   {411, 463, true},  {1002, 438, false},
               {1014, 450, true},  {1015, 451, false}, {99999, 454, true}};
  for (const Case& c : cases) {
    // Reset for each case, so an id left over from the case before cannot pass for a result.
    UINT id = 0;
    EXPECT_EQ(GetErrorTextId(c.code, id), c.error) << c.code;
    EXPECT_EQ(id, c.id) << c.code;
  }
}

TEST(ShellTexts, WritersByModelAndFirmware) {
  // The firmware limit depends on the model: 61 is taken from 1.09 on, and 60 is refused at 1.22
  // but taken at 1.100. Class 10 is refused with the same model and firmware that class 1 passes
  // with.
  struct Case {
    int cls, model;
    const char* firmware;
    bool taken;
  } cases[] = {{1, 61, "1.08", false}, {1, 61, "1.09", true},  {2, 61, "1.10", true},  {1, 60, "1.22", false},
               {1, 60, "1.100", true}, {1, 3, "2.21", true},   {1, 4, "1.2", false},   {1, 10, "9.99", false},
               {10, 61, "1.09", false}, {1, 77, "", true}};
  for (const Case& c : cases) EXPECT_EQ(IsUsableWriter(c.cls, c.model, c.firmware), c.taken) << c.model << " " << c.firmware;
  // The parts compare as numbers, not as text: 100 is more than 23 although "1.100" sorts before
  // "1.23", and 09 equals 9.
  EXPECT_GT(CompareFirmware("1.100", "1.23"), 0);
  EXPECT_EQ(CompareFirmware("1.09", "1.9"), 0);
}

TEST(ShellTexts, FolderSizesCountHiddenAndReadOnlyFoldersAndFollowNoLinks) {
  // Its destructor restores the owner's rights on the top folder only. The test must therefore
  // make "ro" writable again itself, or an ordinary user could not remove "deeper" from it. The
  // checks are EXPECTs so that this last step also runs after a failure.
  vaultdesk_test::TempDir dir;
  namespace fs = std::filesystem;
  const std::string root = dir.Path() + "/tree";
  fs::create_directories(root + "/ro/deeper");
  fs::create_directories(root + "/.hidden");
  keepline::testing::WriteWholeFile(root + "/a", std::string(100, 'a'));
  keepline::testing::WriteWholeFile(root + "/ro/deeper/b", std::string(20, 'b'));
  keepline::testing::WriteWholeFile(root + "/.hidden/c", std::string(3, 'c'));
  ::chmod((root + "/ro").c_str(), 0555);
  // A loop and a link out of the tree: neither counts.
  fs::create_directory_symlink(root, root + "/loop");
  // Far larger than the tree's own files, so a followed link would show at once in the sum.
  keepline::testing::WriteWholeFile(dir.Path() + "/outside", std::string(5000, 'o'));
  fs::create_symlink(dir.Path() + "/outside", root + "/out");
  // 100 + 20 + 3 bytes: the plain file, the one below the read-only folder and the hidden one.
  EXPECT_EQ(GetFolderSize(root), 123u);
  EXPECT_EQ(GetFolderSize(root + "/"), 123u);
  // A plain file as the start gives its own size; a missing path or a link as the start gives 0.
  EXPECT_EQ(GetFolderSize(root + "/a"), 100u);
  EXPECT_EQ(GetFolderSize(root + "/missing"), 0u);
  EXPECT_EQ(GetFolderSize(root + "/loop"), 0u);
  ::chmod((root + "/ro").c_str(), 0755);
}

}  // namespace
}  // namespace vaultdesk
