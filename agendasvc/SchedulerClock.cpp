/*
 * Converts between UTC seconds and local calendar fields, and supplies month lengths and time
 * stamps in text form.
 */
#include "agendasvc/SchedulerClock.h"

#include "platform/core/FileTime.h"

#include <ctime>

ScheduleTime CSystemClock::Now() const { return static_cast<ScheduleTime>(std::time(nullptr)); }

LocalDateTime ToLocalDateTime(ScheduleTime t) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // struct tm counts years from 1900 and months from 0, while LocalDateTime holds 2009 and 1..12.
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

std::optional<ScheduleTime> FromLocalDateTime(int year, int month, int day, int hour, int minute, int second) {
  std::int64_t t = 0;
  if (!platform::LocalTimeToUnix(year, month, day, hour, minute, second, &t)) return std::nullopt;
  return static_cast<ScheduleTime>(t);
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Keeps the table index in range; a month outside 1..12 counts as 31 days.
  if (month < 1 || month > 12) return 31;
  // A century year is a leap year only when 400 divides it: February has 29 days in 2000 but 28 in
  // 1900.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

std::string FormatLocalTime(ScheduleTime t) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}
