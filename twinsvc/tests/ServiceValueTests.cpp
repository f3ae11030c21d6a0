// The value rules of the service's contract: stored paths, dates and the
// switches of the program.
#include "platform/identity/Impersonation.h"
#include "testing/TestSupport.h"
#include "twinsvc/CallerRights.h"
#include "twinsvc/ComValues.h"
#include "twinsvc/PathNormalize.h"
#include "twinsvc/ServiceHost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace twinsvc {
namespace {

// Each row starts with a marker in out, so a refusal must return false and also leave the caller's
// string alone. In the first row ".." takes "old" away and the last backslash goes. ".." may climb
// from a share to its server, but not above a server or a drive.
TEST(NormalizePathTest, Table) {
  struct Case {
    const char16_t* in;
    const char16_t* out;  // null: refused
  } cases[] = {
      {u"C:\\data\\.\\old\\..\\new\\", u"C:\\data\\new"},
      {u"C:/data/x", u"C:/data/x"},  // not split at forward slashes
      {u"C:\\..", nullptr},
      {u"\\\\server\\..", nullptr},
      {u"\\\\server\\share\\..", u"\\\\server"},
      {u"\\\\server\\\\share\\\\dir", u"\\\\server\\share\\dir"},
      {u"C:", u"C:"},
      {u"", nullptr},
      {u"\\\\\\", nullptr},
      {u".\\.", nullptr},
      // Paths with no drive or network root would resolve against the
      // service's working folder: refused.
      {u"\\temp", nullptr},
      {u"temp\\a", nullptr},
      {u"C:\\a...\\a.", u"C:\\a...\\a."},
      {u"D:\\Data\\Keep", u"D:\\Data\\Keep"},
  };
  for (const Case& c : cases) {
    CString out = u"untouched";
    const bool ok = NormalizePath(CString(c.in), out);
    EXPECT_EQ(ok, c.out != nullptr) << platform::ToUtf8(c.in);
    EXPECT_EQ(out, CString(c.out ? c.out : u"untouched")) << platform::ToUtf8(c.in);
  }
}

// A root keeps its closing backslash if the path has one. A path without a root, such as rel\x,
// comes back whole and still counts as success; the empty path fails.
TEST(NormalizePathTest, Roots) {
  struct Case {
    const char16_t* in;
    const char16_t* root;
  } cases[] = {
      {u"D:\\a\\b", u"D:\\"},
      {u"\\\\srv\\sh\\x", u"\\\\srv\\sh\\"},
      {u"\\\\srv\\sh", u"\\\\srv\\sh"},
      {u"rel\\x", u"rel\\x"},
      {u"X:", u"X:"},
  };
  for (const Case& c : cases) {
    CString root;
    ASSERT_TRUE(GetPathRoot(CString(c.in), root));
    EXPECT_EQ(root, CString(c.root)) << platform::ToUtf8(c.in);
  }
  CString root;
  EXPECT_FALSE(GetPathRoot(CString(), root));
  // The result is the index just after the root: "C:\" has 3 characters. In "C:x" no backslash
  // follows the colon, so there is no root to skip.
  EXPECT_EQ(SkipPathRoot(CString(u"C:\\x")), std::optional<int>(3));
  EXPECT_EQ(SkipPathRoot(CString(u"C:x")), std::nullopt);
}

// Day 0 is 30 December 1899, and the fraction counts forward from midnight even for negative
// dates: -1.25 is 29 December plus a quarter day, 06:00. The third SYSTEMTIME field is the
// weekday, which the rows leave at 0 and the loop does not compare.
TEST(VariantTimeTest, RoundTripsAndRefusals) {
  struct Case {
    SYSTEMTIME st;
    double date;
  } cases[] = {
      {{1899, 12, 0, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 0, 29, 6, 0, 0, 0}, -1.25},
      {{1900, 1, 0, 1, 12, 0, 0, 0}, 2.5},
      {{2026, 12, 0, 17, 18, 0, 0, 0}, 46373.75},
      {{100, 1, 0, 1, 0, 0, 0, 0}, -657434.0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a conversion that returns true without writing d fails the test.
    DATE d = 99;
    ASSERT_TRUE(SystemTimeToVariantTime(c.st, d));
    EXPECT_DOUBLE_EQ(d, c.date);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
  }
  DATE d = 0;
  SYSTEMTIME dayOnly{0, 0, 0, 31, 10, 0, 0, 0};  // after put Day: no year, no month
  EXPECT_FALSE(SystemTimeToVariantTime(dayOnly, d));
  // 2025 is no leap year, so 29 February is refused, not rolled over to 1 March.
  SYSTEMTIME feb30{2025, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(feb30, d));
  SYSTEMTIME out{};
  // These are the first whole days outside the range: 2958465 is 31 December 9999 and -657434 is 1
  // January 100.
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, out));
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, out));
}

TEST(HostSwitchTest, DashOrSlashAnyCase) {
  EXPECT_EQ(ParseSwitch({"-RegServer"}), HostSwitch::RegServer);
  EXPECT_EQ(ParseSwitch({"/regserver"}), HostSwitch::RegServer);
  EXPECT_EQ(ParseSwitch({"-SERVICE"}), HostSwitch::Service);
  EXPECT_EQ(ParseSwitch({"/UnregServer"}), HostSwitch::UnregServer);
  EXPECT_EQ(ParseSwitch({"RegServer"}), HostSwitch::None);
  EXPECT_EQ(ParseSwitch({}), HostSwitch::None);
}

}  // namespace
}  // namespace twinsvc

namespace twinsvc {
namespace {

class CallerRightsTest : public keepline::testing::MachineRootTest {
 protected:
  // The base goes first because the rest works under Root(). Mode 0755 lets other users pass
  // through that folder; without it, checks made as nobody would fail there, whatever the folders
  // below allow.
  void SetUp() override {
    MachineRootTest::SetUp();
    ::chmod(Root().Path().c_str(), 0755);
    std::filesystem::create_directories(Root().OnC());
    // C: leads to the folder c, so C:\open in a check is the folder OnC("open") made by a test.
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n");
  }
};

TEST_F(CallerRightsTest, OwnerRecordsCountOnlyWhenRootAloneMayWriteThem) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "ownership checks are made as root";
  ASSERT_TRUE(WriteJobOwner(3, 1234));
  EXPECT_EQ(ReadJobOwner(3), std::optional<uid_t>(1234));
  EXPECT_EQ(ReadJobOwner(4), std::nullopt);
  const std::string path = OwnerRecordPath(3);
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(ReadJobOwner(3), std::nullopt);
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  EXPECT_EQ(ReadJobOwner(3), std::nullopt);
  // Root owns the record again, so the refusals below come from the content alone.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // The bad texts are an empty record, letters after the digits, a negative number and one too
  // large for a 32-bit uid_t.
  for (const char* bad : {"", "12x\n", "-1\n", "99999999999\n"}) {
    keepline::testing::WriteWholeFile(path, bad);
    EXPECT_EQ(ReadJobOwner(3), std::nullopt) << bad;
  }
  RemoveJobOwner(3);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(CallerRightsTest, AdministratorsGroupSetting) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "ownership checks are made as root";
  EXPECT_EQ(AdministratorsGroup(), "sudo");
  const std::string ini = TwinsvcSettingsPath();
  keepline::testing::WriteWholeFile(ini, "[security]\nadmin_group=backupadmins\n");
  ::chmod(ini.c_str(), 0644);
  // The setting counts while only the file's owner, root, may write it; otherwise the default
  // group applies again.
  EXPECT_EQ(AdministratorsGroup(), "backupadmins");
  ::chmod(ini.c_str(), 0666);  // anyone could name themselves administrators
  EXPECT_EQ(AdministratorsGroup(), "sudo");
  EXPECT_TRUE(IsJobAdministrator(0));
}

TEST_F(CallerRightsTest, ChecksAreMadeAsTheUser) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "impersonation needs root";
  const platform::UserAccount nobody = *platform::LookUpUser("nobody");
  std::filesystem::create_directories(Root().OnC("closed/inner"));
  std::filesystem::create_directories(Root().OnC("open"));
  ::chmod(Root().OnC("closed").c_str(), 0700);
  ::chmod(Root().OnC("open").c_str(), 0777);
  EXPECT_FALSE(UserMayRead(nobody, u"C:\\closed"));
  EXPECT_FALSE(UserMayRead(nobody, u"C:\\closed\\inner"));
  EXPECT_TRUE(UserMayRead(nobody, u"C:\\open"));
  EXPECT_FALSE(UserMayWrite(nobody, u"C:\\closed"));
  // Neither new nor deeper exists, so the check falls back to closed, which shuts nobody out.
  EXPECT_FALSE(UserMayWrite(nobody, u"C:\\closed\\new\\deeper"));
  EXPECT_TRUE(UserMayWrite(nobody, u"C:\\open"));
  EXPECT_TRUE(UserMayWrite(nobody, u"C:\\open\\not\\yet"));  // its nearest folder decides
  EXPECT_FALSE(UserMayWrite(nobody, u"C:\\"));
  // The thread is the service again afterwards.
  EXPECT_FALSE(platform::IsImpersonating());
}

}  // namespace
}  // namespace twinsvc
