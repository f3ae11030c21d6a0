/*
 * Runs the registry against real store files in a temporary folder that stands in for both the
 * machine root and the user's home. Most tests write through one handle and read through another
 * or look at the file text, so they check the stored form and not memory. The others cover key
 * lifetime, damaged files and two processes writing at once. The fixture must set the environment
 * before the path tables are reloaded, and each test starts with empty hives.
 */
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The same key serves both hives, which lets a test show that they do not mix.
const CString kAppKey = u"SOFTWARE\\Morvane Holdwerks\\Qvr Keepline 5";

// Gives each test its own folder tree, so tests neither touch the user's real store nor see each
// other's keys.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must be a writable copy and not a
    // literal.
    char tmpl[] = "/tmp/kpl-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    // The machine folder is not created here; the first write to that hive has to make it.
    m_machine.emplace("KEEPLINE_ROOT", (m_root + "/machine").c_str());
    m_home.emplace("HOME", (m_root + "/home").c_str());
    fs::create_directories(m_root + "/home");
    // Comes after both variables are set, so that the tables are rebuilt for the temporary root.
    ReloadPathTables();
  }
  void TearDown() override {
    fs::remove_all(m_root);
    // The variables are restored before the reload, or the tables would go on pointing into the
    // removed folder.
    m_home.reset();
    m_machine.reset();
    ReloadPathTables();
  }
  // Reads the raw file, past the parser, for checks on what a rewrite keeps. A missing file gives
  // an empty text.
  std::string StoreText(Hive hive) {
    std::ifstream f(RegistryStoreFolder(hive) + "/hive.reg");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string m_root;
  // Optional because the variables can be set only once SetUp knows the folder, and must be
  // restored in TearDown before the reload.
  std::optional<keepline::testing::ScopedEnvVar> m_machine, m_home;
};

TEST_F(RegistryTest, StoreFolders) {
  EXPECT_EQ(RegistryStoreFolder(Hive::LocalMachine), m_root + "/machine/etc/keepline/registry");
  EXPECT_EQ(RegistryStoreFolder(Hive::CurrentUser), m_root + "/home/.config/keepline/registry");
}

TEST_F(RegistryTest, CreateAnswersCreatedNewAndMakesParents) {
  RegistryKey key;
  bool created = false;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, kAppKey, key, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  // Other case and a trailing backslash still name the same key, so nothing new may be created.
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"software\\MORVANE HOLDWERKS\\qvr keepline 5\\", key, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created);

  RegistryKey parent;
  ASSERT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Morvane Holdwerks", parent), ERROR_SUCCESS);
  // The parent was never asked for by name; Create listed it on the way to the full path. The
  // child shows the spelling of the first Create.
  EXPECT_EQ(parent.SubKeyNames(), std::vector<CString>{CString(u"Qvr Keepline 5")});
  RegistryKey missing;
  EXPECT_EQ(RegistryKey::Open(Hive::CurrentUser, u"Software\\Other", missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, kAppKey, missing), ERROR_FILE_NOT_FOUND) << "hives are apart";
  // A line feed in a key name would break the store's line format.
  EXPECT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\bad\nname", missing), ERROR_INVALID_PARAMETER);

  struct stat st {};
  ASSERT_EQ(stat((RegistryStoreFolder(Hive::CurrentUser) + "/hive.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's store is private";
}

TEST_F(RegistryTest, EveryTypeRoundTrips) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, kAppKey, key), ERROR_SUCCESS);

  // Gathers the characters that need care in the text form: quote, backslash, control characters,
  // and letters of two and three UTF-8 bytes.
  std::u16string odd = u"quote\" back\\slash tab\t nl\n \u00E9\u20AC ";
  odd += static_cast<char16_t>(0xD800);  // unpaired surrogate
  odd += u"\U0001F600";
  // Added as a single character, since a literal would end at the NUL.
  odd += u'\0';
  odd += u"after NUL";
  std::vector<BYTE> allBytes(256);
  // Every byte value once, from 00 to ff, to cover both hex digits in full.
  for (int i = 0; i < 256; ++i) allBytes[i] = static_cast<BYTE>(i);

  ASSERT_EQ(key.SetString(u"Text", CString(odd)), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(u"Expand", u"%TEMP%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  // The empty name must survive like any other, as it stands for the default value.
  ASSERT_EQ(key.SetString(u"", u"default value"), ERROR_SUCCESS);
  // The largest DWORD fills all eight digits that the parser allows.
  ASSERT_EQ(key.SetDword(u"Port", 0xFFFFFFFFu), ERROR_SUCCESS);
  ASSERT_EQ(key.SetQword(u"Big", 0xFEDCBA9876543210ULL), ERROR_SUCCESS);
  ASSERT_EQ(key.SetBinary(u"InProgress", {1}), ERROR_SUCCESS);
  ASSERT_EQ(key.SetBinary(u"All", allBytes), ERROR_SUCCESS);
  // Written as "hex:" with nothing after it, which has to read back as an empty value and not as a
  // damaged line.
  ASSERT_EQ(key.SetBinary(u"Empty", {}), ERROR_SUCCESS);
  // The empty string in the middle must not vanish, and the comma inside the third must not split
  // it: the list is cut by its quotes, not by commas.
  ASSERT_EQ(key.SetMultiString(u"List", {CString(u"a"), CString(u""), CString(u"c,\"d\"")}), ERROR_SUCCESS);
  RegistryValue none;
  // A type without a form of its own, stored as hex(55):09,08.
  none.type = 0x55;
  none.bytes = {9, 8};
  ASSERT_EQ(key.SetValue(u"Other", none), ERROR_SUCCESS);

  // A fresh handle reads what the file holds.
  RegistryKey again;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, kAppKey, again), ERROR_SUCCESS);
  RegistryValue v;
  // Lower case on purpose: the value was stored as "Text".
  ASSERT_EQ(again.QueryValue(u"text", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_EQ(v.text.str(), odd);
  ASSERT_EQ(again.QueryValue(u"EXPAND", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_EXPAND_SZ);
  EXPECT_EQ(v.text, u"%TEMP%\\x");
  CString s;
  ASSERT_EQ(again.QueryString(u"", s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"default value");
  DWORD d = 0;
  ASSERT_EQ(again.QueryDword(u"port", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0xFFFFFFFFu);
  ASSERT_EQ(again.QueryValue(u"Big", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_QWORD);
  EXPECT_EQ(v.number64, 0xFEDCBA9876543210ULL);
  ASSERT_EQ(again.QueryValue(u"InProgress", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_EQ(v.bytes, std::vector<BYTE>{1});
  ASSERT_EQ(again.QueryValue(u"All", v), ERROR_SUCCESS);
  EXPECT_EQ(v.bytes, allBytes);
  ASSERT_EQ(again.QueryValue(u"Empty", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_TRUE(v.bytes.empty());
  ASSERT_EQ(again.QueryValue(u"List", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_MULTI_SZ);
  EXPECT_EQ(v.strings, (std::vector<CString>{CString(u"a"), CString(u""), CString(u"c,\"d\"")}));
  ASSERT_EQ(again.QueryValue(u"Other", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, 0x55u);
  EXPECT_EQ(v.bytes, (std::vector<BYTE>{9, 8}));

  // One for each of the ten setter calls above, the default value included.
  EXPECT_EQ(again.ValueNames().size(), 10u);
  EXPECT_EQ(ReadRegistryDword(Hive::LocalMachine, kAppKey, u"Port", 7), 0xFFFFFFFFu);
  EXPECT_EQ(ReadRegistryString(Hive::LocalMachine, kAppKey, u"Port", u"fb"), u"fb") << "wrong type: fallback";
  EXPECT_EQ(ReadRegistryDword(Hive::LocalMachine, u"Software\\Nope", u"Port", 7), 7u);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepFirstSpelling) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, kAppKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(u"LogLevel", 1), ERROR_SUCCESS);
  // The second call changes the number but not the name, so one value remains under the first
  // spelling.
  ASSERT_EQ(key.SetDword(u"LOGLEVEL", 2), ERROR_SUCCESS);
  EXPECT_EQ(key.ValueNames(), std::vector<CString>{CString(u"LogLevel")});
  DWORD d = 0;
  ASSERT_EQ(key.QueryDword(u"loglevel", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 2u);

  CString s;
  // The value exists but is a number, which must be told apart from a missing one.
  EXPECT_EQ(key.QueryString(u"LogLevel", s), kErrorUnsupportedType);
  EXPECT_EQ(key.QueryDword(u"Missing", d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.DeleteValue(u"loglevel"), ERROR_SUCCESS);
  // The first delete removed it whatever its case, so the second finds nothing.
  EXPECT_EQ(key.DeleteValue(u"loglevel"), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(key.ValueNames().empty());
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTree) {
  RegistryKey k;
  // The braces are plain characters in a key name; only the backslash separates.
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Classes\\CLSID\\{1}\\InprocServer32", k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(u"ThreadingModel", u"Apartment"), ERROR_SUCCESS);
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, u"Classes\\CLSID\\{2}", k), ERROR_SUCCESS);

  RegistryKey held;
  // Opened before the delete, to see what a handle does once its key is gone.
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Classes\\CLSID\\{1}\\InprocServer32", held), ERROR_SUCCESS);
  // Names the parent of the held key, so the subkey has to go with it.
  ASSERT_EQ(RegistryKey::DeleteKey(Hive::LocalMachine, u"classes\\clsid\\{1}"), ERROR_SUCCESS);
  EXPECT_EQ(RegistryKey::DeleteKey(Hive::LocalMachine, u"classes\\clsid\\{1}"), ERROR_FILE_NOT_FOUND);
  // The empty path is the root, which is refused rather than reported as missing.
  EXPECT_EQ(RegistryKey::DeleteKey(Hive::LocalMachine, u""), ERROR_ACCESS_DENIED);

  RegistryKey clsid;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Classes\\CLSID", clsid), ERROR_SUCCESS);
  // The sibling stays, and so does the parent, which has an entry of its own.
  EXPECT_EQ(clsid.SubKeyNames(), std::vector<CString>{CString(u"{2}")});
  // A handle to a deleted key does not bring it back.
  EXPECT_EQ(held.SetDword(u"x", 1), kErrorKeyDeleted);
  EXPECT_EQ(RegistryKey::Open(Hive::LocalMachine, u"Classes\\CLSID\\{1}\\InprocServer32", held), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DamagedLinesAreKeptAndIgnored) {
  std::string folder = RegistryStoreFolder(Hive::LocalMachine);
  // The file is written by hand here, before any registry call could have made the folder.
  fs::create_directories(folder);
  // Under the key just the first value is sound. The others fail in turn on digits that are not
  // hex, a missing closing quote, half a byte, and a type number whose type must use its own text
  // form.
  std::ofstream(folder + "/hive.reg") << "garbage before any key\n"
                                         "[Software\\A]\n"
                                         "\"Good\"=dword:0000002a\n"
                                         "\"Bad\"=dword:zz\n"
                                         "\"Trunc\"=sz:\"no end\n"
                                         "\"Hex\"=hex:0\n"
                                         "\"Sneaky\"=hex(1):41,00\n";
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(Hive::LocalMachine, u"software\\a", key), ERROR_SUCCESS);
  EXPECT_EQ(key.ValueNames(), std::vector<CString>{CString(u"Good")});
  // Any change rewrites the whole file, which is what puts the damaged lines to the test.
  ASSERT_EQ(key.SetDword(u"New", 5), ERROR_SUCCESS);
  std::string text = StoreText(Hive::LocalMachine);
  EXPECT_NE(text.find("\"Bad\"=dword:zz\n"), std::string::npos);
  EXPECT_NE(text.find("\"Trunc\"=sz:\"no end\n"), std::string::npos);
  EXPECT_NE(text.find("\"New\"=dword:00000005\n"), std::string::npos);
  // Hex 2a is 2 * 16 + 10 = 42, and it is read after the rewrite.
  EXPECT_EQ(ReadRegistryDword(Hive::LocalMachine, u"Software\\A", u"Good", 0), 42u);
}

// Both children rewrite the same file over and over. If a writer read the store outside the lock,
// it would write back a version without the other's newest value, and the count at the end would
// fall short of 40.
TEST_F(RegistryTest, ProcessesWritingOneKeyKeepEveryValue) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, kAppKey, key), ERROR_SUCCESS);
  constexpr int kProcs = 2, kValues = 20;
  pid_t pids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      RegistryKey mine;
      // A child reports failure by its exit code, 1 for opening and 2 for writing, which the
      // parent checks after waiting.
      if (RegistryKey::Open(Hive::LocalMachine, kAppKey, mine) != ERROR_SUCCESS) _exit(1);
      for (int i = 0; i < kValues; ++i) {
        CString name;
        name.Format(u"p%d_%d", p, i);
        // Numbers differ between the processes, p1_3 holding 1003, so a mixed-up value would show
        // as well as a lost one.
        if (mine.SetDword(name, static_cast<DWORD>(p * 1000 + i)) != ERROR_SUCCESS) _exit(2);
      }
      // _exit ends the child at once; a normal return would carry on with the test and its
      // TearDown, which removes the shared folder.
      _exit(0);
    }
  }
  // Both children must have ended before the values are counted.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(key.ValueNames().size(), static_cast<size_t>(kProcs * kValues));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kValues; ++i) {
      CString name;
      name.Format(u"p%d_%d", p, i);
      DWORD d = 0;
      ASSERT_EQ(key.QueryDword(name, d), ERROR_SUCCESS);
      EXPECT_EQ(d, static_cast<DWORD>(p * 1000 + i));
    }
}

}  // namespace
