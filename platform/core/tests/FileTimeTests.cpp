/*
 * Checks the conversions between FILETIME, SYSTEMTIME, Unix seconds and local time against fixed
 * dates. Inputs are built from plain numbers, converted, then compared with known values or
 * converted back. The local-time tests first set a zone through a scoped object, since one
 * wall-clock time means different instants in different zones. The last test also runs mktime
 * before each conversion, because earlier work of the C library must not change the answer.
 */
#include "platform/core/FileTime.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using keepline::testing::ScopedTz;

// Does no range check, so month 13 or hour 24 reaches the conversion under test as given. Day of
// week and milliseconds stay zero.
SYSTEMTIME Make(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  return st;
}

}  // namespace

TEST(FileTime, UnixEpochIsTheKnownOffset) {
  FILETIME ft = platform::UnixToFileTime(0);
  // 1601 to 1970 is 134774 days, or 11644473600 seconds; times 10,000,000 ticks of 100 ns gives
  // this number.
  EXPECT_EQ(platform::FileTimeToU64(ft), 116444736000000000ULL);
  SYSTEMTIME st;
  ASSERT_TRUE(platform::FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 4);  // Thursday
  // Starts at -1 so that a conversion which leaves it unwritten is noticed. The 123456700 ns below
  // is a whole number of 100 ns ticks and so survives the round trip exactly.
  std::int64_t ns = -1;
  EXPECT_EQ(platform::FileTimeToUnix(platform::UnixToFileTime(1700000000, 123456700), &ns), 1700000000);
  EXPECT_EQ(ns, 123456700);
}

TEST(FileTime, SystemTimeRoundTripsAndRejectsImpossibleDates) {
  // The rejected rows each break one rule: 29 February outside a leap year, 31 April, month 13, a
  // year before 1601, hour 24.
  struct Case {
    SYSTEMTIME st;
    bool ok;
  } cases[] = {
      {Make(1601, 1, 1, 0, 0, 0), true},   {Make(2024, 2, 29, 23, 59, 59), true},
      {Make(2023, 2, 29, 0, 0, 0), false}, {Make(2026, 4, 31, 0, 0, 0), false},
      {Make(2026, 13, 1, 0, 0, 0), false}, {Make(1600, 12, 31, 0, 0, 0), false},
      {Make(2026, 6, 15, 24, 0, 0), false}, {Make(2100, 12, 31, 12, 30, 5), true},
  };
  for (const auto& c : cases) {
    FILETIME ft;
    // A BOOL may be any non-zero value, so it is reduced to bool before it is compared with ok.
    ASSERT_EQ(platform::SystemTimeToFileTime(&c.st, &ft) != 0, c.ok) << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay;
    if (!c.ok) continue;
    SYSTEMTIME back;
    ASSERT_TRUE(platform::FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
  }
}

TEST(FileTime, LocalTimeUsesTheBiasInForceAtTheInstant) {
  ScopedTz tz("Europe/Berlin");
  SYSTEMTIME winter = Make(2026, 1, 15, 12, 0, 0), summer = Make(2026, 7, 15, 12, 0, 0);
  FILETIME w, s;
  ASSERT_TRUE(platform::SystemTimeToFileTime(&winter, &w));
  ASSERT_TRUE(platform::SystemTimeToFileTime(&summer, &s));
  // The bias is what must be added to local time to reach UTC, hence negative east of Greenwich:
  // Berlin is one hour ahead in winter and two in summer.
  EXPECT_EQ(platform::TimeZoneBiasMinutes(w), -60);
  EXPECT_EQ(platform::TimeZoneBiasMinutes(s), -120);
  SYSTEMTIME lw, ls;
  ASSERT_TRUE(platform::SystemTimeToLocal(&winter, &lw));
  ASSERT_TRUE(platform::SystemTimeToLocal(&summer, &ls));
  EXPECT_EQ(lw.wHour, 13);
  EXPECT_EQ(ls.wHour, 14);
  // Local back to UTC across the spring change (2026-03-29 02:00 -> 03:00).
  SYSTEMTIME before = Make(2026, 3, 29, 1, 30, 0), after = Make(2026, 3, 29, 3, 30, 0), u;
  // 01:30 is still UTC+1 and gives 00:30 UTC; 03:30 is already UTC+2 and gives 01:30 UTC. Two
  // hours on the clock are one hour of real time.
  ASSERT_TRUE(platform::LocalToSystemTime(&before, &u));
  EXPECT_EQ(u.wHour, 0);
  ASSERT_TRUE(platform::LocalToSystemTime(&after, &u));
  EXPECT_EQ(u.wHour, 1);
  FILETIME lft, back;
  ASSERT_TRUE(platform::FileTimeToLocalFileTime(&s, &lft));
  ASSERT_TRUE(platform::LocalFileTimeToFileTime(&lft, &back));
  EXPECT_EQ(platform::CompareFileTime(&back, &s), 0);
}

// Local date and time to an instant: a repeated time is its first showing,
// a skipped time is the end of the gap, whatever was converted before.
TEST(FileTime, LocalTimeToUnixFixesRepeatedAndSkippedTimes) {
  // Two rows traced: Lord Howe moves its clocks by only half an hour, so 02:15 falls in the gap
  // 02:00 to 02:30 and becomes 02:30 at UTC+11, 15:30 UTC the day before. Month 13 of 2025 is 1
  // January 2026, whose Berlin midnight is 23:00 UTC on 31 December.
  struct Case {
    const char* tz;
    int y, mo, d, h, mi, s;
    const char* utc;  // "YYYY-MM-DD HH:MM:SS" UTC
  } cases[] = {
      {"Europe/Berlin", 2024, 10, 27, 2, 30, 0, "2024-10-27 00:30:00"},       // repeated: CEST
      {"Europe/Berlin", 2024, 10, 27, 3, 0, 0, "2024-10-27 02:00:00"},        // after it: CET
      {"Europe/Berlin", 2024, 3, 31, 2, 30, 0, "2024-03-31 01:00:00"},        // skipped: 03:00 CEST
      {"Europe/Berlin", 2024, 3, 31, 1, 59, 59, "2024-03-31 00:59:59"},       // before the gap
      {"America/New_York", 2025, 11, 2, 1, 30, 0, "2025-11-02 05:30:00"},     // repeated: EDT
      {"America/New_York", 2025, 3, 9, 2, 0, 0, "2025-03-09 07:00:00"},       // skipped: 03:00 EDT
      {"Australia/Lord_Howe", 2025, 4, 6, 1, 45, 0, "2025-04-05 14:45:00"},   // repeated: +11
      {"Australia/Lord_Howe", 2025, 10, 5, 2, 15, 0, "2025-10-04 15:30:00"},  // skipped: 02:30 +11
      {"Europe/Berlin", 2025, 2, 29, 12, 0, 0, "2025-03-01 11:00:00"},        // a day past the month carries
      {"Europe/Berlin", 2025, 13, 1, 0, 0, 0, "2025-12-31 23:00:00"},         // and a month past the year
  };
  // Reads the expected text as UTC and takes it through the SYSTEMTIME path, so the expectation
  // does not rest on the local-time code being tested.
  auto utcOf = [](const char* text) {
    int y, mo, d, h, mi, s;
    std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    SYSTEMTIME st = Make(y, mo, d, h, mi, s);
    FILETIME ft;
    platform::SystemTimeToFileTime(&st, &ft);
    return platform::FileTimeToUnix(ft);
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each row runs in its own zone.
    ScopedTz tz(c.tz);
    const std::int64_t want = utcOf(c.utc);
    // Converted after times of either season, which steer a C library that
    // resolves by its previous conversion.
    for (int season : {1, 7}) {
      std::tm warm{};
      warm.tm_year = c.y - 1900;
      warm.tm_mon = season - 1;
      warm.tm_mday = 15;
      warm.tm_hour = 12;
      // -1 leaves it to mktime to find out whether summer time applies. Its result is dropped;
      // only the state it leaves in the library matters.
      warm.tm_isdst = -1;
      std::mktime(&warm);
      std::int64_t got = 0;
      ASSERT_TRUE(platform::LocalTimeToUnix(c.y, c.mo, c.d, c.h, c.mi, c.s, &got)) << c.tz;
      EXPECT_EQ(got, want) << c.tz << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi
                           << " after month " << season;
      // The SYSTEMTIME form gives the same instant.
      SYSTEMTIME local = Make(c.y, c.mo <= 12 ? c.mo : 12, c.mo <= 12 ? c.d : 31, c.h, c.mi, c.s), u;
      // Days up to 28 exist in every month, so the rows that rely on carrying stay out of this
      // form; the two rows of 31 March are left out with them.
      if (c.mo <= 12 && c.d <= 28) {
        ASSERT_TRUE(platform::LocalToSystemTime(&local, &u));
        FILETIME ft;
        ASSERT_TRUE(platform::SystemTimeToFileTime(&u, &ft));
        EXPECT_EQ(platform::FileTimeToUnix(ft), want);
      }
    }
  }
}
