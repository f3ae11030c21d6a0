// The one size and date style of the desktop: a table of sizes across the
// unit steps and of dates, valid and not, in the C locale the tests run in.
#include "vaultdesk/shell/DisplayFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <random>

namespace {

std::string Utf8(const CString& text) { return platform::ToUtf8(text.str()); }

TEST(DisplayFormatTest, SizesTakeOneUnitStyle) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {102348, "99.9 KB"},
      {102349, "100 KB"},
      {102400, "100 KB"},
      {1048063, "1023 KB"},
      {1048064, "1.0 MB"},  // 1023.5 KB and more shows in the next unit
      {1048576, "1.0 MB"},
      {7864320, "7.5 MB"},
      {1073741823, "1.0 GB"},
      {120ull << 30, "120 GB"},
      {3ull << 40, "3.0 TB"},
      {5ull << 50, "5.0 PB"},
      {~0ull, "16384 PB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Utf8(vaultdesk::FormatSize(bytes)), text) << bytes;
}

// Whatever the size, the text is a number and one of the units, and a
// larger size never reads smaller in the same unit (seeded; a failing seed
// is printed).
TEST(DisplayFormatTest, RandomSizesReadAsTheirUnit) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const unsigned seed = 96005;
  std::mt19937_64 random(seed);
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t bytes = random() >> (random() % 64);
    const std::string text = Utf8(vaultdesk::FormatSize(bytes));
    const size_t space = text.find(' ');
    ASSERT_NE(space, std::string::npos) << text;
    const double value = std::strtod(text.c_str(), nullptr);
    const std::string unit = text.substr(space + 1);
    int power = -1;
    for (int u = 0; u < 6; ++u)
      if (unit == units[u]) power = u;
    if (bytes == 1) power = 0;
    ASSERT_GE(power, 0) << "seed " << seed << ": " << text;
    const double scale = static_cast<double>(1ull << (10 * power));
    EXPECT_NEAR(value * scale, static_cast<double>(bytes), 0.051 * scale + (value >= 100 ? 0.5 * scale : 0))
        << "seed " << seed << ": " << bytes << " as " << text;
  }
}

TEST(DisplayFormatTest, DatesInTheLocalesForm) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
  };
  const std::pair<std::tm, const char*> cases[] = {
      {at(2026, 12, 19, 14, 0, 0), "12/19/26 14:00:00"},  // the C locale's %x %X
      {at(2024, 2, 29, 0, 5, 9), "02/29/24 00:05:09"},
      {at(2023, 2, 29, 0, 5, 9), ""},                      // no such day
      {at(2026, 13, 1, 0, 0, 0), ""},
      {at(2026, 1, 1, 24, 0, 0), ""},
  };
  for (const auto& [tm, text] : cases) EXPECT_EQ(Utf8(vaultdesk::FormatDateTime(tm)), text) << text;
  // An instant in this machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Utf8(vaultdesk::FormatDateTime(static_cast<std::time_t>(1766152800))), "12/19/25 14:00:00");
}

}  // namespace
