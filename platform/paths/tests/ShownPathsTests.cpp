#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

using namespace platform;

namespace {

std::string Utf8(const CString& s) { return ToUtf8(s.str()); }

// C: is "/", a removable stick and a second disk have folders of their own,
// F: is raw access only, one share is mounted; the home folder is /home/ann.
class ShownPathsTest : public keepline::testing::MachineRootTest {
 protected:
  ShownPathsTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni(
        "[drives]\n"
        "C=/\n"
        "E=/media/ann/USB;removable\n"
        "D=/srv/data\n"
        "F=;image=/x/f.img\n"
        "[unc]\n"
        "\\\\nas\\Backups=/mnt/nas backups\n");
  }
  keepline::testing::ScopedEnvVar m_home{"HOME", "/home/ann"};
};

TEST_F(ShownPathsTest, StoredPathsAreShownAsTheLinuxPathsTheyName) {
  struct Case {
    const char16_t* stored;
    const char* shown;
  } cases[] = {
      {u"C:\\home\\ann\\Docs", "/home/ann/Docs"},
      {u"C:\\home\\ann\\Restored\\", "/home/ann/Restored/"},
      {u"C:\\", "/"},
      {u"C:", "/"},
      {u"c:/home/ann", "/home/ann"},
      {u"E:\\", "/media/ann/USB"},
      {u"E:\\Photos\\2024", "/media/ann/USB/Photos/2024"},
      {u"D:\\sets\\Daily Docs.QBS", "/srv/data/sets/Daily Docs.QBS"},
      {u"\\\\?\\C:\\long\\path", "/long/path"},
      {u"\\\\nas\\Backups\\week 1\\", "/mnt/nas backups/week 1/"},
      {u"\\\\NAS\\backups", "/mnt/nas backups"},
      {u"\\\\other\\share\\x\\y.txt", "smb://other/share/x/y.txt"},
      {u"\\\\?\\UNC\\other\\share\\x", "smb://other/share/x"},
      // Nothing a person could open in a file manager: kept as stored.
      {u"F:\\raw", "F:\\raw"},
      {u"Q:\\nowhere", "Q:\\nowhere"},
      {u"/srv/agent/folder", "/srv/agent/folder"},
      {u"Daily Docs", "Daily Docs"},
      {u"\\\\host", "\\\\host"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8(ShownPath(c.stored)), c.shown) << Utf8(CString(c.stored));
}

TEST_F(ShownPathsTest, TypedPathsAreStoredInTheirWindowsForm) {
  struct Case {
    const char16_t* typed;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {u"/home/ann/Restored", "C:\\home\\ann\\Restored"},
      {u"/home/ann/Restored/", "C:\\home\\ann\\Restored\\"},
      {u"/", "C:\\"},
      {u"/home//ann/./x/../Docs", "C:\\home\\ann\\Docs"},
      {u"~", "C:\\home\\ann"},
      {u"~/", "C:\\home\\ann\\"},
      {u"~/Backups/sets", "C:\\home\\ann\\Backups\\sets"},
      // Relative forms lie under the home folder.
      {u"Restored", "C:\\home\\ann\\Restored"},
      {u"Backups/Week 1/", "C:\\home\\ann\\Backups\\Week 1\\"},
      {u"../bob/x", "C:\\home\\bob\\x"},
      {u"~bob", "C:\\home\\ann\\~bob"},
      // The longest folder of the tables wins.
      {u"/media/ann/USB", "E:\\"},
      {u"/media/ann/USB/Photos", "E:\\Photos"},
      {u"/media/ann/USBX", "C:\\media\\ann\\USBX"},
      {u"/srv/data/sets/", "D:\\sets\\"},
      {u"/mnt/nas backups/week 1", "\\\\nas\\Backups\\week 1"},
      {u"smb://other/share/x/y", "\\\\other\\share\\x\\y"},
      {u"smb://other/share", "\\\\other\\share"},
      {u"smb://other", nullptr},
      {u"smb:///share", nullptr},
      // Already the stored form: kept as typed.
      {u"C:\\Restored", "C:\\Restored"},
      {u"\\\\host\\share\\x", "\\\\host\\share\\x"},
      {u"", ""},
  };
  for (const auto& c : cases) {
    const std::optional<CString> stored = StoredPath(c.typed);
    if (c.stored) {
      EXPECT_TRUE(stored.has_value()) << Utf8(CString(c.typed));
      if (stored) {
        EXPECT_EQ(Utf8(*stored), c.stored) << Utf8(CString(c.typed));
      }
    } else {
      EXPECT_FALSE(stored.has_value()) << Utf8(CString(c.typed));
    }
  }
}

TEST_F(ShownPathsTest, APathNoDriveCoversIsRefusedAndTheUsableFoldersAreNamed) {
  // C: no longer "/": only the drives' own folders can be used.
  Root().WritePlatformIni(
      "[drives]\n"
      "C=/srv/c\n"
      "E=/media/ann/USB\n"
      "F=;image=/x/f.img\n"
      "[unc]\n"
      "\\\\nas\\Backups=/mnt/nas\n");
  for (const char16_t* typed : {u"/home/ann/Restored", u"~/x", u"Restored", u"/srv/cx", u"/media/ann"}) {
    EXPECT_FALSE(StoredPath(typed).has_value()) << Utf8(CString(typed));
  }
  EXPECT_EQ(Utf8(TypedLinuxPath(u"~/x")), "/home/ann/x");
  EXPECT_EQ(Utf8(TypedLinuxPath(u"Restored")), "/home/ann/Restored");
  EXPECT_EQ(Utf8(TypedLinuxPath(u"/opt/x")), "/opt/x");
  EXPECT_EQ(Utf8(UsableFolderList()), "/media/ann/USB, /mnt/nas, /srv/c");
  const std::optional<CString> stored = StoredPath(u"/srv/c/Restored");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(Utf8(*stored), "C:\\Restored");
}

TEST_F(ShownPathsTest, WithoutAHomeFolderOnlyAbsolutePathsAreTaken) {
  keepline::testing::ScopedEnvVar noHome("HOME", "");
  EXPECT_FALSE(StoredPath(u"~/x").has_value());
  EXPECT_FALSE(StoredPath(u"Restored").has_value());
  ASSERT_TRUE(StoredPath(u"/x").has_value());
  EXPECT_EQ(Utf8(*StoredPath(u"/x")), "C:\\x");
}

// Stored paths made from a seed: each shown path, typed back, is stored as
// it was. KEEPLINE_SEED replays one seed.
TEST_F(ShownPathsTest, ShownPathsTypedBackAreStoredAsTheyWere) {
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("KEEPLINE_SEED"); given && *given) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE("KEEPLINE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::u16string alphabet = u"abcXYZ019 ._-~()\u00e9\u4e2d";
  auto name = [&] {
    std::u16string n;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) n += alphabet[random() % alphabet.size()];
    // A component of dots only is settled by name, never stored so.
    if (n.find_first_not_of(u'.') == std::u16string::npos) n += u'n';
    return n;
  };
  const std::u16string roots[] = {u"C:\\", u"E:\\", u"D:\\", u"\\\\nas\\Backups\\", u"\\\\far\\share\\"};
  for (int i = 0; i < 500; ++i) {
    std::u16string stored = roots[random() % std::size(roots)];
    const int depth = static_cast<int>(random() % 5);
    for (int d = 0; d < depth; ++d) {
      std::u16string component = name();
      // C:'s top folders must not be where another drive's folder lies.
      if (d == 0 && stored == u"C:\\" && (component == u"media" || component == u"srv" || component == u"mnt"))
        component += u'x';
      stored += component;
      if (d + 1 < depth || random() % 2) stored += u'\\';
    }
    // A share's root is "\\host\share", without the separator.
    if (stored.back() == u'\\' && stored[0] == u'\\' && std::count(stored.begin(), stored.end(), u'\\') == 4)
      stored.pop_back();
    const CString shown = ShownPath(stored);
    const std::optional<CString> back = StoredPath(shown.str());
    ASSERT_TRUE(back.has_value()) << Utf8(CString(stored)) << " shown as " << Utf8(shown);
    ASSERT_EQ(Utf8(*back), ToUtf8(stored)) << "shown as " << Utf8(shown);
  }
}

}  // namespace
