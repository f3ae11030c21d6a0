// The contents of a backup set as the restore and compare pages show them:
// the size and date texts of the file lists.
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/locations/NodeFormat.h"

#include "platform/core/FileTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }

// The time zone of one test, put back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old, m_had = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) setenv("TZ", m_old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string m_old;
  bool m_had = false;
};

std::uint64_t TicksOfUtc(int year, int month, int day, int hour, int minute) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  FILETIME ft{};
  EXPECT_TRUE(platform::SystemTimeToFileTime(&st, &ft));
  return platform::FileTimeToU64(ft);
}

TEST(NodeFormat, SizesAndLocalDatesOfTheFileListColumns) {
  struct SizeCase {
    std::uint64_t size;
    const char* text;
  } sizes[] = {
      {0, "0 Byte"},
      {1023, "1023 Byte"},
      {1024, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {1073741823, "1023 MB"},
      {1073741824, "1.00 GB"},
      {4294967296ULL, "4.00 GB"},
      {5ULL * 1073741824 + 536870912, "5.50 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(c.text, U8(FormatByteSize(c.size))) << c.size;

  ScopedTimeZone berlin("Europe/Berlin");
  struct DateCase {
    std::uint64_t ticks;
    const char* text;
  } dates[] = {
      {TicksOfUtc(2024, 1, 15, 23, 30), "2024-01-16 00:30"},  // winter: UTC+1, the day moves on
      {TicksOfUtc(2024, 7, 15, 12, 5), "2024-07-15 14:05"},   // summer: UTC+2
      {TicksOfUtc(2024, 3, 31, 0, 59), "2024-03-31 01:59"},   // the hour before the spring change
      {TicksOfUtc(2024, 3, 31, 1, 0), "2024-03-31 03:00"},    // and the instant of it
      {0, ""},
      {0x00000000FFFFFFFFULL, ""},  // a high half of 0
      {0x01DA000000000000ULL, ""},  // a low half of 0
  };
  for (const auto& c : dates) EXPECT_EQ(c.text, U8(FormatFileTimeDate(c.ticks))) << c.ticks;

  CatalogNodeEntry file;
  file.type = CCatalogNode::kTypeFile;
  file.path = u"a.txt";
  file.fileTime = platform::U64ToFileTime(TicksOfUtc(2023, 12, 31, 23, 59));
  const CCatalogNode node(file);
  EXPECT_EQ("2024-01-01 00:59", U8(FormatNodeDate(&node)));
  EXPECT_EQ("", U8(FormatNodeDate(nullptr)));
  const CHostNode computer(CString(u"PC1"), CString());
  EXPECT_EQ("", U8(FormatNodeDate(&computer)));

  ScopedTimeZone newYork("America/New_York");
  EXPECT_EQ("2023-12-31 18:59", U8(FormatNodeDate(&node)));
}

}  // namespace
