/*
 * Checks the order in which string look-ups fall back, how the language is chosen, when cached
 * answers are dropped, and which lines the override file parser accepts. The look-up tests share a
 * fixture that works under a machine root and starts with no language set; the parser tests need
 * no files and call ParseStringFile directly. The registry lasts for the whole process, so the
 * fixture resets language and files around each test. Registered tables are not reset, which is
 * why the test that replaces a table uses a module name of its own.
 */
#include "platform/resources/StringResources.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using platform::StringResource;

namespace {

const StringResource kDemoTable[] = {
    {1, u"One"},
    {2, u"Two"},
    {3, u"Three \r\n"},
};
// Registered the way a module's own library does it.
const platform::StringTableRegistration kDemoRegistration("Demo", kDemoTable);

class StringResourcesTest : public keepline::testing::MachineRootTest {
 protected:
  StringResourcesTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    unsetenv("KEEPLINE_LANG");
    platform::SetResourceLanguage("");
    // Drops override tables and the configured language that an earlier test may have left in the
    // registry.
    platform::ReloadStringResources();
  }
  void TearDown() override {
    platform::SetResourceLanguage("");
    // One test sets the variable and leaves it set, so it is cleared here.
    unsetenv("KEEPLINE_LANG");
    MachineRootTest::TearDown();
    platform::ReloadStringResources();
  }
  void WriteFile(const std::string& relative, const std::string& text) {
    keepline::testing::WriteWholeFile(Root().Under(relative), text);
  }
  std::string m_root;
};

TEST_F(StringResourcesTest, BuiltInTableAnswersAndMissingIdsAreEmpty) {
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"One");
  EXPECT_EQ(platform::LoadResourceString("Demo", 3), u"Three \r\n");
  EXPECT_TRUE(platform::LoadResourceString("Demo", 99).IsEmpty());
  EXPECT_TRUE(platform::LoadResourceString("Nobody", 1).IsEmpty());
  // Starts with a text to show that a failed look-up empties it.
  CString out(u"stale");
  EXPECT_FALSE(platform::FindResourceString("Demo", 99, out));
  EXPECT_TRUE(out.IsEmpty());
}

TEST_F(StringResourcesTest, LanguageFileOverridesAndFallsBackPerId) {
  WriteFile("usr/share/keepline/DemoDEU.strings", "# German\n1 \"Eins\"\n");
  WriteFile("usr/share/keepline/DemoLOC.strings", "1 \"neutral one\"\n2 \"neutral two\"\n");
  // Lower case on purpose, to check the upper-casing. The German file has only id 1, so id 2 comes
  // from the LOC file, id 3 from the built-in table and id 4 from nowhere.
  platform::SetResourceLanguage("deu");
  EXPECT_EQ(platform::ResourceLanguage(), "DEU");
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"Eins");
  EXPECT_EQ(platform::LoadResourceString("Demo", 2), u"neutral two");
  EXPECT_EQ(platform::LoadResourceString("Demo", 3), u"Three \r\n");
  EXPECT_TRUE(platform::LoadResourceString("Demo", 4).IsEmpty());
  // Answers found once are not kept past a change of language.
  platform::SetResourceLanguage("FRA");
  // There is no French file, so id 1 now falls to the neutral one.
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"neutral one");
  platform::SetResourceLanguage("DEU");
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"Eins");
}

TEST_F(StringResourcesTest, ATableRegisteredAgainAnswersFromThen) {
  static const platform::StringResource kFirst[] = {{1, u"first"}};
  static const platform::StringResource kSecond[] = {{1, u"second"}, {2, u"new"}};
  platform::RegisterStringTable("Again", kFirst);
  EXPECT_EQ(platform::LoadResourceString("Again", 1), u"first");
  // This miss is cached, so the second registration must clear it before id 2 can be found.
  EXPECT_TRUE(platform::LoadResourceString("Again", 2).IsEmpty());
  platform::RegisterStringTable("Again", kSecond);
  EXPECT_EQ(platform::LoadResourceString("Again", 1), u"second");
  EXPECT_EQ(platform::LoadResourceString("Again", 2), u"new");
}

TEST_F(StringResourcesTest, LanguageComesFromEnvironmentThenPlatformIni) {
  WriteFile("usr/share/keepline/DemoFRA.strings", "1 \"Un\"\n");
  WriteFile("usr/share/keepline/DemoDEU.strings", "1 \"Eins\"\n");
  // Section and key are capitalised unlike the names the code asks for, so the match must ignore
  // case.
  WriteFile("etc/keepline/platform.ini", "[drives]\nC=/\n\n[Resources]\nLanguage = fra\n");
  platform::ReloadStringResources();
  EXPECT_EQ(platform::ResourceLanguage(), "FRA");
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"Un");

  setenv("KEEPLINE_LANG", "DEU", 1);
  // The ini file still says fra. The reload is needed because the language read above is
  // remembered.
  platform::ReloadStringResources();
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"Eins");
}

TEST_F(StringResourcesTest, LanguageThatIsNotThreeLettersIsIgnored) {
  // Lies where the file name would lead if "../x" were pasted into it unchecked.
  WriteFile("usr/share/keepline/Demo../x.strings", "1 \"escaped\"\n");
  for (const char* bad : {"../x", "DE", "DEUT", "D1U"}) {
    platform::SetResourceLanguage(bad);
    EXPECT_EQ(platform::ResourceLanguage(), "") << bad;
    EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"One") << bad;
  }
}

TEST_F(StringResourcesTest, OversizedOverrideFileIsIgnored) {
  std::string big = "1 \"Huge\"\n";
  // The first line stays a valid entry and the padding is a comment, so only the size, one byte
  // over the limit, can make the look-up fall back to "One".
  big.resize(platform::kMaxStringFileBytes + 1, '#');
  WriteFile("usr/share/keepline/DemoDEU.strings", big);
  platform::SetResourceLanguage("DEU");
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"One");
}

TEST_F(StringResourcesTest, FilesAreReadAgainAfterReload) {
  platform::SetResourceLanguage("DEU");
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"One");
  WriteFile("usr/share/keepline/DemoDEU.strings", "1 \"Eins\"\n");
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"One");  // cached as missing
  platform::ReloadStringResources();
  EXPECT_EQ(platform::LoadResourceString("Demo", 1), u"Eins");
}

TEST(StringFileParser, Lines) {
  struct Case {
    const char* line;
    bool ok;
    std::u16string text;
  };
  // Accepted rows use id 7, which the loop looks up. Two escapes must join into the surrogate pair
  // of U+1F600. 65536 is one past the highest id, and the twenty-digit number is already refused
  // at its fifth digit, as 99999.
  const Case cases[] = {
      {"7 \"plain\"", true, u"plain"},
      {"7\t\"tab before\"", true, u"tab before"},
      {"7 \"trailing blank \"", true, u"trailing blank "},
      {"7 \"a\\r\\nb\\t\\\\\\\"\"", true, u"a\r\nb\t\\\""},
      {"7 \"\\u00e9t\\u00C9\"", true, u"\u00e9t\u00c9"},
      {"7 \"\\uD83D\\uDE00\"", true, u"\U0001F600"},
      {"7 \"caf\xc3\xa9\"", true, u"caf\u00e9"},
      {"7 \"x\" # comment", true, u"x"},
      {"7 \"\"", true, u""},
      {"7 plain", false, u""},
      {"7 \"unterminated", false, u""},
      {"7 \"bad \\q escape\"", false, u""},
      {"7 \"short \\u12\"", false, u""},
      {"7 \"x\" junk", false, u""},
      {"65536 \"too big\"", false, u""},
      {"99999999999999999999 \"overflow\"", false, u""},
      {"-1 \"negative\"", false, u""},
      {"\"no id\"", false, u""},
  };
  for (const Case& c : cases) {
    std::map<UINT, std::u16string> table;
    size_t skipped = platform::ParseStringFile(c.line, table);
    EXPECT_EQ(skipped, c.ok ? 0u : 1u) << c.line;
    if (c.ok) {
      // Must come before table[7], which would insert an empty text for a missing id and so hide
      // the failure in the row that expects one.
      ASSERT_EQ(table.count(7), 1u) << c.line;
      EXPECT_EQ(table[7], c.text) << c.line;
    } else {
      EXPECT_TRUE(table.empty()) << c.line;
    }
  }
}

TEST(StringFileParser, WholeFile) {
  std::map<UINT, std::u16string> table;
  // Mixes a byte order mark, both line endings, an indented entry and a last line without a
  // newline. Only `broken` is skipped, and the second entry for id 1 replaces the first, which
  // leaves three ids.
  size_t skipped = platform::ParseStringFile(
      "\xEF\xBB\xBF# header\r\n\r\n1 \"one\"\r\n   2 \"two\"\nbroken\n1 \"again\"\n65535 \"last\"", table);
  EXPECT_EQ(skipped, 1u);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1], u"again");
  EXPECT_EQ(table[2], u"two");
  EXPECT_EQ(table[65535], u"last");
}

}  // namespace
