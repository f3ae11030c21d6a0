#include "agendasvc/SchedulerClock.h"

#include <ctime>

ScheduleTime CSystemClock::Now() const { return static_cast<ScheduleTime>(std::time(nullptr)); }

LocalDateTime ToLocalDateTime(ScheduleTime t) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

std::optional<ScheduleTime> FromLocalDateTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // mktime answers -1 both for failure and for 1969-12-31 23:59:59; the
  // normalised fields tell them apart.
  tm.tm_wday = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return static_cast<ScheduleTime>(t);
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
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
