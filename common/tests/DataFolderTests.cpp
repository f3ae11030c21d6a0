#include "common/DataFolder.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileHandle.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using keepline::testing::ScopedTz;
using keepline::testing::TempMachineRoot;

FILETIME Utc(int y, int mo, int d, int h, int mi, int s) { return keepline::testing::UtcFileTime(y, mo, d, h, mi, s); }

std::u16string Date(const FILETIME& ft) {
  CString t;
  FormatDateText(t, ft);
  return t.str();
}
std::u16string Time(const FILETIME& ft) {
  CString t;
  FormatTimeText(t, ft);
  return t.str();
}

// An empty root: the folder routines create everything themselves.
class DataFolderTest : public keepline::testing::MachineRootTest {
 protected:
  DataFolderTest() : MachineRootTest(TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
  }
  void WriteIni(const std::string& text) { Root().WritePlatformIni(text); }
  std::string m_root;
};

TEST_F(DataFolderTest, CreatedWithParentsInWindowsForm) {
  const std::string linux = m_root + "/var/lib/Morvane Holdwerks/Qvr Keepline 5";
  ASSERT_FALSE(fs::exists(m_root + "/var"));
  CString folder = GetAppDataFolder();
  EXPECT_TRUE(fs::is_directory(linux));
  std::u16string expected = u"C:" + platform::FromUtf8(linux);
  std::replace(expected.begin(), expected.end(), u'/', u'\\');
  EXPECT_EQ(folder.str(), expected) << "C: is / by default";
  EXPECT_EQ(GetAppDataFolder(), folder) << "an existing folder answers the same";

  WriteIni("[drives]\nC=/nowhere\nD=var/lib\n");
  EXPECT_EQ(GetAppDataFolder().str(), u"D:\\Morvane Holdwerks\\Qvr Keepline 5");
  auto back = platform::ToLinuxPath(GetAppDataFolder().str());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, linux);
}

TEST_F(DataFolderTest, FailuresAnswerEmpty) {
  fs::create_directories(m_root + "/var/lib");
  std::ofstream(m_root + "/var/lib/Morvane Holdwerks") << "a file in the way";
  platform::SetLastError(0);
  EXPECT_TRUE(GetAppDataFolder().IsEmpty());
  EXPECT_NE(platform::GetLastError(), 0u);

  fs::remove(m_root + "/var/lib/Morvane Holdwerks");
  WriteIni("[drives]\nC=/nowhere\n");
  platform::SetLastError(0);
  EXPECT_TRUE(GetAppDataFolder().IsEmpty()) << "no drive covers the folder";
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(DateTimeText, TwelveHourClockAndTwoDigitYears) {
  ScopedTz tz("UTC0");
  struct Case {
    FILETIME time;
    std::u16string date, time12;
  } cases[] = {
      {Utc(2007, 3, 5, 0, 5, 9), u"03/05/07", u"12:05:09 AM"},
      {Utc(2007, 3, 5, 12, 0, 0), u"03/05/07", u"12:00:00 PM"},
      {Utc(2007, 3, 5, 13, 7, 0), u"03/05/07", u"1:07:00 PM"},
      {Utc(1999, 3, 5, 11, 59, 59), u"03/05/99", u"11:59:59 AM"},
      {Utc(2000, 12, 31, 23, 59, 59), u"12/31/00", u"11:59:59 PM"},
      {Utc(2107, 1, 2, 9, 0, 0), u"01/02/07", u"9:00:00 AM"},
      {Utc(1900, 1, 1, 0, 0, 0), u"01/01/00", u"12:00:00 AM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date(c.time), c.date);
    EXPECT_EQ(Time(c.time), c.time12);
  }
  // Invalid times give empty texts: not convertible, or before 1900.
  for (FILETIME bad : {platform::U64ToFileTime(0x8000000000000000ULL), platform::U64ToFileTime(0),
                       Utc(1899, 12, 31, 23, 0, 0)}) {
    EXPECT_EQ(Date(bad), u"");
    EXPECT_EQ(Time(bad), u"");
  }
}

TEST(DateTimeText, ShownInLocalTimeWithTheBiasOfTheDate) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Summer: UTC+2 carries the evening into the next day.
  EXPECT_EQ(Date(Utc(2007, 7, 1, 22, 30, 0)), u"07/02/07");
  EXPECT_EQ(Time(Utc(2007, 7, 1, 22, 30, 0)), u"12:30:00 AM");
  // Winter: UTC+1.
  EXPECT_EQ(Date(Utc(2007, 1, 15, 22, 30, 0)), u"01/15/07");
  EXPECT_EQ(Time(Utc(2007, 1, 15, 22, 30, 0)), u"11:30:00 PM");
}

TEST(DateTimeText, BufferFormsCutToFit) {
  ScopedTz tz("UTC0");
  FILETIME t = Utc(2007, 3, 5, 13, 7, 0);
  char16_t buf[32];
  FormatDateText(buf, 32, t);
  EXPECT_EQ(std::u16string(buf), u"03/05/07");
  FormatTimeText(buf, 32, t);
  EXPECT_EQ(std::u16string(buf), u"1:07:00 PM");
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  FormatTimeText(small, 4, t);
  EXPECT_EQ(std::u16string(small), u"1:0");
}

TEST_F(DataFolderTest, SeekFile64MovesPastFourGigabytes) {
  platform::FileHandle file = platform::CreateFileLinux(m_root + "/seek.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_TRUE(file.IsValid());
  DWORD written = 0;
  ASSERT_TRUE(platform::WriteFile(file, "0123456789", 10, &written));
  EXPECT_EQ(SeekFile64(file, 4, FILE_BEGIN), 4);
  EXPECT_EQ(SeekFile64(file, 2, FILE_CURRENT), 6);
  EXPECT_EQ(SeekFile64(file, -1, FILE_END), 9);
  const LONGLONG far = 5LL << 30;
  EXPECT_EQ(SeekFile64(file, far, FILE_BEGIN), far);
  EXPECT_EQ(SeekFile64(file, 0, FILE_CURRENT), far);

  platform::SetLastError(0);
  EXPECT_EQ(SeekFile64(file, -100, FILE_END), -1);
  EXPECT_NE(platform::GetLastError(), 0u);
  EXPECT_EQ(SeekFile64(file, 0, FILE_CURRENT), far) << "a failed seek leaves the position";

  platform::FileHandle invalid;
  EXPECT_EQ(SeekFile64(invalid, 0, FILE_BEGIN), -1);
}

}  // namespace
