/*
 * Checks next_run_time and days_in_month against fixed calendar cases. A case builds a JobSchedule
 * with Make, turns a wall-clock reading into a time_t with LocalInstant, and compares fields of
 * the SYSTEMTIME that next_run_time fills in. LocalInstant depends on the time zone of the
 * process, so the tests that use it set a ScopedTz first: UTC for the plain rules, Europe/Berlin
 * for the days on which the clock changes.
 */
#include "twinsvc/implementation/ScheduleArithmetic.h"

#include "platform/core/Errors.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

using namespace twinsvc;

namespace {

// Month counts from 1 and the year is written in full, so a table row reads as a date;
// LocalInstant makes the shifts std::tm needs (2024 becomes 124, January becomes 0).
struct Clock {
  int year, month, day, hour, minute, second;
};

std::time_t LocalInstant(const Clock& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 lets mktime find out whether daylight saving is in force. With 0, 10:00 in Berlin on
  // 2024-03-31 would be taken as winter time and come out an hour late.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The numbers go by position, and rows pass 0 for what their category does not use.
// Make(SC_HOURLY, 0, 0, 45, 0, 8, 0) means every 45 minutes from 08:00, so at 09:00:01 the next
// step is 09:30.
JobSchedule Make(ScheduleCategory category, BYTE weekday, WORD hours, WORD minutes, WORD day, WORD hour, WORD minute) {
  JobSchedule s;
  s.category = category;
  s.weekday = weekday;
  s.every_hours = hours;
  s.every_minutes = minutes;
  // The start lies years before the instants in the tables, so no case tests a schedule whose
  // start date is still to come.
  s.start_time.wYear = 2020;
  s.start_time.wMonth = 1;
  s.start_time.wDay = day;
  s.start_time.wHour = hour;
  s.start_time.wMinute = minute;
  return s;
}

// Bit 0 is Sunday and bit 6 Saturday. In the rows below 1 << 4 is thus Thursday, and 62
// (2+4+8+16+32) is Monday to Friday.
constexpr BYTE kMonday = 1 << 1;
constexpr BYTE kEveryDay = 0x7F;

struct Case {
  const char* what;
  JobSchedule schedule;
  Clock now;
  int result;
  Clock expected;  // when result is 0
  // 0 in a row that expects -1 means the last error is not compared.
  DWORD error;     // when result is -1 and an error is set
};

// A run due exactly now counts as the next one: Monday 09:00 asked at 09:00 gives the same moment.
// Monthly rows treat the two months differently: a current month too short for the day is passed
// over (day 31 on 15 April gives 31 May), while the following month is cut to its last day (day 31
// after 31 January gives 29 February, or 28 in 2023).
TEST(ScheduleArithmetic, NextRunTimeTable) {
  keepline::testing::ScopedTz tz("UTC");
  // 2024-01-15 is a Monday.
  const Case cases[] = {
      {"hourly after start", Make(SC_HOURLY, 0, 2, 0, 0, 8, 0), {2024, 1, 15, 13, 30, 0}, 0, {2024, 1, 15, 14, 0, 0}, 0},
      {"hourly before start", Make(SC_HOURLY, 0, 2, 0, 0, 8, 0), {2024, 1, 15, 7, 0, 0}, 0, {2024, 1, 15, 8, 0, 0}, 0},
      {"hourly on a step", Make(SC_HOURLY, 0, 2, 0, 0, 8, 0), {2024, 1, 15, 12, 0, 0}, 0, {2024, 1, 15, 12, 0, 0}, 0},
      {"hourly minutes", Make(SC_HOURLY, 0, 0, 45, 0, 8, 0), {2024, 1, 15, 9, 0, 1}, 0, {2024, 1, 15, 9, 30, 0}, 0},
      {"hourly past midnight", Make(SC_HOURLY, 0, 5, 0, 0, 8, 0), {2024, 1, 15, 23, 30, 0}, 0, {2024, 1, 16, 4, 0, 0}, 0},
      {"hourly zero interval", Make(SC_HOURLY, 0, 0, 0, 0, 8, 0), {2024, 1, 15, 9, 0, 0}, -1, {}, ERROR_INVALID_PARAMETER},
      {"weekly monday after", Make(SC_WEEKLY, kMonday, 0, 0, 0, 9, 0), {2024, 1, 15, 10, 0, 0}, 0, {2024, 1, 22, 9, 0, 0}, 0},
      {"weekly monday before", Make(SC_WEEKLY, kMonday, 0, 0, 0, 9, 0), {2024, 1, 15, 8, 59, 0}, 0, {2024, 1, 15, 9, 0, 0}, 0},
      {"weekly monday exactly", Make(SC_WEEKLY, kMonday, 0, 0, 0, 9, 0), {2024, 1, 15, 9, 0, 0}, 0, {2024, 1, 15, 9, 0, 0}, 0},
      {"weekly from saturday wraps", Make(SC_WEEKLY, kMonday, 0, 0, 0, 9, 0), {2024, 1, 20, 12, 0, 0}, 0, {2024, 1, 22, 9, 0, 0}, 0},
      {"weekly across month end", Make(SC_WEEKLY, 1 << 4, 0, 0, 0, 9, 0), {2024, 1, 31, 10, 0, 0}, 0, {2024, 2, 1, 9, 0, 0}, 0},
      {"weekly empty mask", Make(SC_WEEKLY, 0, 0, 0, 0, 9, 0), {2024, 1, 15, 8, 0, 0}, -1, {}, ERROR_INVALID_PARAMETER},
      {"daily later today", Make(SC_DAILY, kEveryDay, 0, 0, 0, 18, 0), {2024, 1, 15, 10, 0, 0}, 0, {2024, 1, 15, 18, 0, 0}, 0},
      {"daily at new year", Make(SC_DAILY, kEveryDay, 0, 0, 0, 8, 0), {2024, 12, 31, 10, 0, 0}, 0, {2025, 1, 1, 8, 0, 0}, 0},
      {"daily workdays from friday", Make(SC_DAILY, 62, 0, 0, 0, 8, 30), {2024, 1, 19, 9, 0, 0}, 0, {2024, 1, 22, 8, 30, 0}, 0},
      {"monthly 31 in april", Make(SC_MONTHLY, 0, 0, 0, 31, 8, 0), {2024, 4, 15, 10, 0, 0}, 0, {2024, 5, 31, 8, 0, 0}, 0},
      {"monthly 31 after jan 31", Make(SC_MONTHLY, 0, 0, 0, 31, 8, 0), {2024, 1, 31, 9, 0, 0}, 0, {2024, 2, 29, 8, 0, 0}, 0},
      {"monthly 31 after jan 31 plain", Make(SC_MONTHLY, 0, 0, 0, 31, 8, 0), {2023, 1, 31, 9, 0, 0}, 0, {2023, 2, 28, 8, 0, 0}, 0},
      {"monthly 29 in plain feb", Make(SC_MONTHLY, 0, 0, 0, 29, 8, 0), {2023, 2, 10, 9, 0, 0}, 0, {2023, 3, 29, 8, 0, 0}, 0},
      {"monthly today before", Make(SC_MONTHLY, 0, 0, 0, 15, 12, 0), {2024, 1, 15, 9, 0, 0}, 0, {2024, 1, 15, 12, 0, 0}, 0},
      {"monthly december", Make(SC_MONTHLY, 0, 0, 0, 5, 12, 0), {2024, 12, 20, 9, 0, 0}, 0, {2025, 1, 5, 12, 0, 0}, 0},
      {"continuous has none", Make(SC_CONTINUOUS, 0, 0, 0, 0, 0, 0), {2024, 1, 15, 9, 0, 0}, -1, {}, 0},
      {"once has none", Make(SC_ONCE, 0, 0, 0, 0, 0, 0), {2024, 1, 15, 9, 0, 0}, -1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two rows expect the same error code, so a value left by the earlier one must not satisfy the
    // later one.
    platform::SetLastError(0);
    SYSTEMTIME out{};
    // A wrong result ends the whole test here, as the fields of out would mean nothing; the field
    // checks below report and go on.
    ASSERT_EQ(next_run_time(c.schedule, LocalInstant(c.now), out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.wYear, c.expected.year);
      EXPECT_EQ(out.wMonth, c.expected.month);
      EXPECT_EQ(out.wDay, c.expected.day);
      EXPECT_EQ(out.wHour, c.expected.hour);
      EXPECT_EQ(out.wMinute, c.expected.minute);
      EXPECT_EQ(out.wSecond, c.expected.second);
      EXPECT_EQ(out.wMilliseconds, 0);
    } else if (c.error) {
      EXPECT_EQ(platform::GetLastError(), c.error);
    }
  }
}

TEST(ScheduleArithmetic, DailyKeepsItsHourAcrossDaylightSaving) {
  keepline::testing::ScopedTz tz("Europe/Berlin");
  // Clocks go forward on 2024-03-31 and back on 2024-10-27.
  struct Dst {
    Clock now;
    WORD hour, minute;
    // Only wall-clock fields are compared. 02:30 on 2024-10-27 occurs twice, and either occurrence
    // passes.
    Clock expected;
  } cases[] = {
      {{2024, 3, 30, 10, 0, 0}, 9, 0, {2024, 3, 31, 9, 0, 0}},
      {{2024, 10, 26, 10, 0, 0}, 9, 0, {2024, 10, 27, 9, 0, 0}},
      {{2024, 3, 31, 10, 0, 0}, 9, 0, {2024, 4, 1, 9, 0, 0}},
      {{2024, 10, 27, 10, 0, 0}, 9, 0, {2024, 10, 28, 9, 0, 0}},
      // 02:30 does not exist on the spring day; the next days keep 02:30.
      {{2024, 3, 31, 10, 0, 0}, 2, 30, {2024, 4, 1, 2, 30, 0}},
      {{2024, 10, 26, 10, 0, 0}, 2, 30, {2024, 10, 27, 2, 30, 0}},
      {{2024, 10, 27, 10, 0, 0}, 2, 30, {2024, 10, 28, 2, 30, 0}},
  };
  for (const Dst& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.month << "/" << c.now.day << " at " << c.hour << ":" << c.minute);
    SYSTEMTIME out{};
    ASSERT_EQ(next_run_time(Make(SC_DAILY, kEveryDay, 0, 0, 0, c.hour, c.minute), LocalInstant(c.now), out), 0);
    EXPECT_EQ(out.wMonth, c.expected.month);
    EXPECT_EQ(out.wDay, c.expected.day);
    EXPECT_EQ(out.wHour, c.expected.hour);
    EXPECT_EQ(out.wMinute, c.expected.minute);
  }
  // The spring day's 02:30 is a moment the clock skips: the run falls in the hour after.
  SYSTEMTIME out{};
  ASSERT_EQ(next_run_time(Make(SC_DAILY, kEveryDay, 0, 0, 0, 2, 30), LocalInstant({2024, 3, 30, 10, 0, 0}), out), 0);
  // Only day and hour are pinned; the minute within the hour after the gap is left open.
  EXPECT_EQ(out.wDay, 31);
  EXPECT_EQ(out.wHour, 3);
  // A weekly run a week ahead across the change keeps 09:00 too.
  ASSERT_EQ(next_run_time(Make(SC_WEEKLY, 1 << 0, 0, 0, 0, 9, 0), LocalInstant({2024, 10, 20, 10, 0, 0}), out), 0);
  // 20 October is a Sunday already past 09:00, so the run is due on the 27th, the day the clock
  // goes back. Adding seven times 24 hours would give 08:00.
  EXPECT_EQ(out.wDay, 27);
  EXPECT_EQ(out.wHour, 9);
}

TEST(ScheduleArithmetic, DaysInMonth) {
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2023, 2), 28);
  // Years divisible by 100 are leap years only when 400 divides them too, hence 28 for 1900 and 29
  // for 2000.
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2024, 4), 30);
  EXPECT_EQ(days_in_month(2024, 12), 31);
  // A month outside 1 to 12 gives 0 days.
  EXPECT_EQ(days_in_month(2024, 0), 0);
  EXPECT_EQ(days_in_month(2024, 13), 0);
}

}  // namespace
