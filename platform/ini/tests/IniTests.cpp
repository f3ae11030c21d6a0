/*
 * Checks the profile routines mostly through real files: a test writes exact bytes into a folder
 * of its own, calls the routines and compares the answers or the bytes left on disk. The sample
 * text gathers the awkward cases of the format, and several tests share it. One test forks writers
 * to try the folder lock, and the last one feeds damaged text to IniFile in memory.
 */
#include "platform/core/Errors.h"
#include "platform/ini/IniFile.h"
#include "platform/ini/Profile.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace platform;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a constant string.
    char tmpl[] = "/tmp/kpl-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_file = m_dir + "/test.ini";
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  void WriteBytes(const std::string& bytes) { keepline::testing::WriteWholeFile(m_file, bytes); }
  std::string ReadBytes() const { return keepline::testing::ReadWholeFile(m_file); }
  // The odd default shows a missing key apart from an empty value. Answers are cut at 255
  // characters.
  std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def = u"<def>") {
    char16_t buf[256];
    GetPrivateProfileStringW(section, key, def, buf, 256, m_file);
    return buf;
  }

  std::string m_dir;
  std::string m_file;
};

// Port stands in two sections whose names differ only in case, with different values, so a read or
// an edit shows which of the two it reached.
const char kSample[] =
    "; leading comment\r\n"
    "orphan=ignored\r\n"
    "[Vaultsvc]\r\n"
    "  Port = 8384  \r\n"
    "LogSize=1048576\r\n"
    "Quoted=\"  padded  \"\r\n"
    "Single='x'\r\n"
    "Mismatched=\"x'\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "; comment inside\r\n"
    "\r\n"
    "[ logger ]\r\n"
    "priority=3\r\n"
    "[VAULTSVC]\r\n"
    "Port=1\r\n";

TEST_F(IniTest, ReadsFollowProfileRules) {
  WriteBytes(kSample);
  // "Mismatched" keeps both quotes because they differ. The comment's text is asked for as a key
  // to show that a comment line never matches one.
  struct Case {
    const char16_t* section;
    const char16_t* key;
    std::u16string expected;
  } cases[] = {
      {u"Vaultsvc", u"Port", u"8384"},          // trimmed around key and value
      {u"vaultsvc", u"PORT", u"8384"},          // case-insensitive; first section wins
      {u"Vaultsvc", u"Quoted", u"  padded  "},  // one pair of quotes removed, inside kept
      {u"Vaultsvc", u"Single", u"x"},
      {u"Vaultsvc", u"Mismatched", u"\"x'"},
      {u"Vaultsvc", u"Empty", u""},             // present but empty: not the default
      {u"Vaultsvc", u"NoEquals", u""},
      {u"Vaultsvc", u"Missing", u"<def>"},
      {u"Vaultsvc", u"; comment inside", u"<def>"},
      {u"logger", u"priority", u"3"},           // section name trimmed
      {u"Nope", u"priority", u"<def>"},
      {u"orphan", u"orphan", u"<def>"},         // lines before any section belong to none
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.section, c.key), c.expected) << CStringA(CString(c.key)).GetString();
  EXPECT_EQ(Get(u"Vaultsvc", u"Missing", u"dflt   "), u"dflt");  // default loses trailing blanks
  // A null default counts as an empty text.
  EXPECT_EQ(Get(u"Vaultsvc", u"Missing", nullptr), u"");
}

TEST_F(IniTest, IntegerReads) {
  // Covers plain digits, digits followed by letters, no digits, an empty value, a sign and quotes.
  // Only the empty value "d" falls back to the default 7; "abc" gives 0.
  WriteBytes("[s]\na=42\nb=  17abc\nc=abc\nd=\ne=-5\nf=\"12\"\n");
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"a", 7, m_file), 42u);
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"b", 7, m_file), 17u);
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"c", 7, m_file), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"d", 7, m_file), 7u);
  // The minus sign survives as the unsigned wrap, 4294967291.
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"e", 7, m_file), static_cast<UINT>(-5));
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"f", 7, m_file), 12u);
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"missing", 8384, m_file), 8384u);
  EXPECT_EQ(GetPrivateProfileIntW(u"s", u"a", 9, m_dir + "/absent.ini"), 9u);
}

TEST_F(IniTest, MissingFileAnswersDefaultAndFileNotFound) {
  char16_t buf[16];
  // Cleared first, so that the code checked below must come from this call.
  SetLastError(0);
  DWORD n = GetPrivateProfileStringW(u"a", u"b", u"dflt", buf, 16, m_dir + "/absent.ini");
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::u16string(buf), u"dflt");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(IniTest, BufferLimitsAndLists) {
  WriteBytes(kSample);
  char16_t buf[5];
  // Four characters and the NUL fill the buffer of 5.
  EXPECT_EQ(GetPrivateProfileStringW(u"Vaultsvc", u"LogSize", u"", buf, 5, m_file), 4u);
  EXPECT_EQ(std::u16string(buf), u"1048");

  char16_t list[64];
  DWORD n = GetPrivateProfileStringW(nullptr, nullptr, u"", list, 64, m_file);
  // Same-named sections are listed once.
  EXPECT_EQ(std::u16string(list, n), std::u16string(u"Vaultsvc\0logger\0", 16));
  // This is the second NUL, which ends the list and is not counted.
  EXPECT_EQ(list[n], 0);

  n = GetPrivateProfileSectionNamesW(list, 64, m_file);
  EXPECT_EQ(std::u16string(list, n), std::u16string(u"Vaultsvc\0logger\0", 16));

  n = GetPrivateProfileStringW(u"logger", nullptr, u"", list, 64, m_file);
  EXPECT_EQ(std::u16string(list, n), std::u16string(u"priority\0", 9));

  n = GetPrivateProfileSectionW(u"logger", list, 64, m_file);
  EXPECT_EQ(std::u16string(list, n), std::u16string(u"priority=3\0", 11));

  // Cut lists end in two NULs and answer size - 2.
  char16_t small[8];
  n = GetPrivateProfileStringW(nullptr, nullptr, u"", small, 8, m_file);
  // "Vaultsvc" needs 9 cells with its NUL and does not fit in 8, so six characters are kept and
  // cells 6 and 7 hold the NULs.
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(small[6], 0);
  EXPECT_EQ(small[7], 0);
}

TEST_F(IniTest, WritesKeepOtherLinesAndComments) {
  WriteBytes(kSample);
  // The section and key are given in another case on purpose. The line "  Port = 8384  " becomes
  // "Port=9000", so its spelling stays while the blanks around it go.
  ASSERT_TRUE(WritePrivateProfileStringW(u"VAULTSVC", u"port", u"9000", m_file));
  ASSERT_TRUE(WritePrivateProfileStringW(u"Vaultsvc", u"NewKey", u"v", m_file));
  ASSERT_TRUE(WritePrivateProfileStringW(u"New Section", u"k", u"1", m_file));
  EXPECT_EQ(Get(u"Vaultsvc", u"Port"), u"9000");
  EXPECT_EQ(Get(u"Vaultsvc", u"NewKey"), u"v");
  EXPECT_EQ(Get(u"New Section", u"K"), u"1");

  std::string bytes = ReadBytes();
  EXPECT_NE(bytes.find("; leading comment\r\n"), std::string::npos);
  // The blank line before "[ logger ]" must stay below the new key.
  EXPECT_NE(bytes.find("; comment inside\r\nNewKey=v\r\n\r\n[ logger ]"), std::string::npos)
      << "a new key goes after the section's last non-blank line";
  EXPECT_NE(bytes.find("Port=9000\r\n"), std::string::npos) << "the key keeps its spelling";
  EXPECT_NE(bytes.find("orphan=ignored\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("[VAULTSVC]\r\nPort=1\r\n"), std::string::npos) << "only the first section changes";
}

TEST_F(IniTest, NullValueRemovesKeyAndNullKeyRemovesSection) {
  WriteBytes(kSample);
  ASSERT_TRUE(WritePrivateProfileStringW(u"vaultsvc", u"logsize", nullptr, m_file));
  EXPECT_EQ(Get(u"Vaultsvc", u"LogSize"), u"<def>");
  EXPECT_EQ(Get(u"Vaultsvc", u"Port"), u"8384");

  ASSERT_TRUE(WritePrivateProfileStringW(u"vaultsvc", nullptr, nullptr, m_file));
  // Had only the first section gone, this read would find Port=1 in "[VAULTSVC]".
  EXPECT_EQ(Get(u"Vaultsvc", u"Port"), u"<def>") << "every section of the name goes";
  EXPECT_EQ(Get(u"logger", u"priority"), u"3");
  std::string bytes = ReadBytes();
  // A comment inside the section goes with it, while the one at the top of the file, before any
  // section, stays.
  EXPECT_EQ(bytes.find("comment inside"), std::string::npos);
  EXPECT_NE(bytes.find("; leading comment"), std::string::npos);

  // Removing from a file that does not exist does not create it.
  std::string absent = m_dir + "/absent.ini";
  // Removing from a missing file counts as success.
  EXPECT_TRUE(WritePrivateProfileStringW(u"a", u"b", nullptr, absent));
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(IniTest, NewFileRoundTripAndFailures) {
  ASSERT_TRUE(WritePrivateProfileStringW(u"Agent Info", u"machine1", u"1|host|user|pw|", m_file));
  EXPECT_EQ(Get(u"agent info", u"MACHINE1"), u"1|host|user|pw|");
  // A new document has no line end to copy and gets CRLF.
  EXPECT_EQ(ReadBytes(), "[Agent Info]\r\nmachine1=1|host|user|pw|\r\n");

  SetLastError(0);
  // This fails while the lock is taken, as the folder to be locked does not exist.
  EXPECT_FALSE(WritePrivateProfileStringW(u"a", u"b", u"c", m_dir + "/no/such/x.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Written as it stands, this value would open a section named "evil"; the null key below asks
  // for that section's key names and gets none.
  EXPECT_FALSE(WritePrivateProfileStringW(u"a", u"b", u"1\r\n[evil]", m_file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"evil", nullptr, u""), u"");

  // No temporary file is left behind.
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(m_dir)) count += e.is_regular_file() ? 1 : 0;
  // The one file is test.ini itself.
  EXPECT_EQ(count, 1);
}

TEST_F(IniTest, Utf16FileStaysUtf16) {
  // The key holds a letter outside ASCII, so the read below in the other case also checks that
  // names are folded beyond A to Z.
  std::u16string text = u"[CDDrive]\r\nLaufwerk \u00C4=1,2\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  WriteBytes(bytes);
  EXPECT_EQ(Get(u"cddrive", u"LAUFWERK \u00E4"), u"1,2");
  // Adding a line rewrites the whole file, which is what puts the BOM and the older key to the
  // test.
  ASSERT_TRUE(WritePrivateProfileStringW(u"CDDrive", u"Zweites", u"\u20AC", m_file));
  std::string out = ReadBytes();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(Get(u"CDDrive", u"Zweites"), u"\u20AC");
  EXPECT_EQ(Get(u"CDDrive", u"Laufwerk \u00C4"), u"1,2");
}

TEST_F(IniTest, Utf8BomAndLegacyCodePage) {
  WriteBytes("\xEF\xBB\xBF[s]\nk=\xC3\xA9\n");
  EXPECT_EQ(Get(u"s", u"k"), u"\u00E9");
  ASSERT_TRUE(WritePrivateProfileStringW(u"s", u"j", u"x", m_file));
  // The file's first line end is a bare LF, so the added line ends in one as well.
  EXPECT_EQ(ReadBytes(), "\xEF\xBB\xBF[s]\nk=\xC3\xA9\nj=x\n") << "BOM and LF line ends kept";

  // E9 opens a three-byte sequence in UTF-8, but one byte follows it, so the text is not valid
  // UTF-8 and is read in the code page.
  WriteBytes("[s]\nk=\xE9\n");  // not UTF-8: Windows-1252
  EXPECT_EQ(Get(u"s", u"k"), u"\u00E9");
}

// Four processes add 15 keys each to one section. Each write replaces the whole file, so without
// the lock a writer working from an old copy would wipe out keys of the others.
TEST_F(IniTest, ConcurrentWritersKeepEveryKey) {
  constexpr int kProcs = 4, kKeys = 15;
  pid_t pids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    // The child must leave through _exit. Returning would carry it on into TearDown, which removes
    // the folder the other processes still use.
    if (pids[p] == 0) {
      for (int k = 0; k < kKeys; ++k) {
        CString key;
        key.Format(u"p%dk%d", p, k);
        if (!WritePrivateProfileStringW(u"s", key, u"v", m_file)) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    // All children must have ended before the file is read for the count.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  IniFile ini;
  ASSERT_EQ(ini.Load(m_file), ERROR_SUCCESS);
  // The key names are all different, so 60 lines mean that none was lost.
  EXPECT_EQ(ini.KeyNames(u"s").size(), static_cast<size_t>(kProcs * kKeys));
}

TEST(IniParse, DamagedInputIsHarmless) {
  IniFile ini;
  // The fifth byte is the literal's own closing NUL. It has no partner and is dropped, which
  // leaves "[", a header with an empty name.
  ini.Parse(std::string("\xFF\xFE[\x00", 5));  // odd UTF-16 length, unclosed header
  EXPECT_EQ(ini.SectionNames().size(), 1u);
  // "[a" is a section without its bracket, "=v" and "==" are entries with an empty key, and "[]"
  // is a section with an empty name.
  ini.Parse("[a\n=v\n==\n[]\nk=v\n");
  EXPECT_EQ(ini.GetString(u"", u"k", u"x"), u"v");
  // Both entries of "a" have the empty key; the first one, "=v", answers.
  EXPECT_EQ(ini.GetString(u"a", u"", u"x"), u"v");
}

}  // namespace
