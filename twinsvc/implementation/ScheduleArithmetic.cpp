/*
 * Computes when a schedule next falls due, counted from a given instant. next_run_time picks one
 * helper by category; each turns "now" into local calendar fields, compares them with the
 * schedule's start time and writes a SYSTEMTIME. The hourly helper works in elapsed seconds, the
 * daily and weekly one in calendar days, and the monthly one on year, month and day numbers. A
 * time equal to "now" counts as still to come in all of them.
 */
#include "twinsvc/implementation/ScheduleArithmetic.h"

#include "platform/core/Errors.h"

namespace twinsvc {

namespace {

int Fail(DWORD error) {
  platform::SetLastError(error);
  return -1;
}

bool LocalOf(std::time_t t, std::tm& tm) {
  if (!::localtime_r(&t, &tm)) return false;
  return tm.tm_year >= 0;  // before 1900 does not convert
}

// The instant of a local calendar time; the clock's own daylight rule
// decides (isdst -1).
bool InstantOf(std::tm tm, std::time_t& out) {
  if (tm.tm_year < 0) return false;
  tm.tm_isdst = -1;
  out = ::mktime(&tm);
  // -1 is mktime's failure value but also a real instant, one second before 1970 began in UTC. The
  // date tells the two apart.
  return out != static_cast<std::time_t>(-1) || (tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31);
}

void ToSystemTime(const std::tm& tm, SYSTEMTIME& out) {
  out.wYear = static_cast<WORD>(tm.tm_year + 1900);
  out.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  out.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  out.wDay = static_cast<WORD>(tm.tm_mday);
  out.wHour = static_cast<WORD>(tm.tm_hour);
  out.wMinute = static_cast<WORD>(tm.tm_min);
  out.wSecond = static_cast<WORD>(tm.tm_sec);
  out.wMilliseconds = 0;
}

std::tm AtStartTime(std::tm day, const SYSTEMTIME& start) {
  day.tm_hour = start.wHour;
  day.tm_min = start.wMinute;
  day.tm_sec = start.wSecond;
  return day;
}

int Hourly(const JobSchedule& s, std::time_t now, SYSTEMTIME& out) {
  std::tm today;
  if (!LocalOf(now, today)) return Fail(static_cast<DWORD>(E_INVALIDARG));
  std::time_t base;
  if (!InstantOf(AtStartTime(today, s.start_time), base)) return Fail(static_cast<DWORD>(E_INVALIDARG));
  std::time_t result = base;
  // Before today's start time the result is that start time; the interval matters only afterwards.
  if (now > base) {
    std::int64_t interval = static_cast<std::int64_t>(s.every_minutes) * 60 + static_cast<std::int64_t>(s.every_hours) * 3600;
    if (interval == 0) return Fail(ERROR_INVALID_PARAMETER);
    std::int64_t d = now - base;
    // Rounds up to a whole number of intervals. With a start of 08:00, an interval of 1 h 30 min
    // (5400 s) and a now of 12:10, d is 15000, which rounds up to 3 intervals or 16200 s, so the
    // run is at 12:30. A now exactly on a step gives now itself.
    result = base + static_cast<std::time_t>((d + interval - 1) / interval * interval);
  }
  std::tm tm;
  if (!LocalOf(result, tm)) return Fail(static_cast<DWORD>(E_INVALIDARG));
  ToSystemTime(tm, out);
  return 0;
}

int DailyOrWeekly(const JobSchedule& s, std::time_t now, SYSTEMTIME& out) {
  std::tm today;
  if (!LocalOf(now, today)) return Fail(static_cast<DWORD>(E_INVALIDARG));
  const SYSTEMTIME& st = s.start_time;
  // tm_wday counts from Sunday as 0, which matches the bits of the mask.
  bool todaySet = (s.weekday >> today.tm_wday) & 1;
  long nowOfDay = today.tm_hour * 3600L + today.tm_min * 60L + today.tm_sec;
  long startOfDay = st.wHour * 3600L + st.wMinute * 60L + st.wSecond;
  int days = -1;
  if (todaySet && nowOfDay <= startOfDay) {
    days = 0;
  } else {
    // Looks for the nearest set day after today. On a Friday (5) with only Monday (bit 1) set, n
    // reaches 3, since (5 + 3) % 7 is 1.
    for (int n = 1; n < 7; ++n)
      if ((s.weekday >> ((today.tm_wday + n) % 7)) & 1) {
        days = n;
        break;
      }
    // Today's weekday is the only one set and its time has passed, so the run is a week away.
    if (days < 0 && todaySet) days = 7;
  }
  if (days < 0) return Fail(ERROR_INVALID_PARAMETER);
  // Calendar days, not multiples of 86,400 s: across a daylight-saving
  // change the run stays at its hour of the clock.
  std::tm when = AtStartTime(today, st);
  // This may go past the end of the month: 30 April plus 3 gives day 33, which mktime reads as 3
  // May. LocalOf then fills `when` again with the normalised date and its weekday.
  when.tm_mday += days;
  std::time_t instant;
  if (!InstantOf(when, instant) || !LocalOf(instant, when)) return Fail(static_cast<DWORD>(E_INVALIDARG));
  ToSystemTime(when, out);
  return 0;
}

int Monthly(const JobSchedule& s, std::time_t now, SYSTEMTIME& out) {
  std::tm today;
  if (!LocalOf(now, today)) return Fail(static_cast<DWORD>(E_INVALIDARG));
  const SYSTEMTIME& st = s.start_time;
  int year = today.tm_year + 1900;
  int month = today.tm_mon + 1;
  int day = st.wDay;
  long nowOfDay = today.tm_hour * 3600L + today.tm_min * 60L + today.tm_sec;
  long startOfDay = st.wHour * 3600L + st.wMinute * 60L + st.wSecond;
  // The run moves to next month when its day has passed, when this month has no such day, or when
  // it is today but the time has gone by.
  if (day < today.tm_mday || day > days_in_month(year, month) || (day == today.tm_mday && startOfDay < nowOfDay)) {
    if (++month > 12) {
      month = 1;
      ++year;
    }
    int length = days_in_month(year, month);
    // A day that the next month lacks becomes its last day: 31 January after the start time gives
    // 28 or 29 February.
    if (length < day) day = length;
  }
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDayOfWeek = static_cast<WORD>(today.tm_wday);  // not recomputed
  out.wDay = static_cast<WORD>(day);
  out.wHour = st.wHour;
  out.wMinute = st.wMinute;
  out.wSecond = st.wSecond;
  out.wMilliseconds = 0;
  return 0;
}

}  // namespace

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Also keeps the index into kDays within range.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

int next_run_time(const JobSchedule& schedule, std::time_t now, SYSTEMTIME& out) {
  switch (schedule.category) {
    case SC_HOURLY: return Hourly(schedule, now, out);
    case SC_DAILY:
    case SC_WEEKLY: return DailyOrWeekly(schedule, now, out);
    case SC_MONTHLY: return Monthly(schedule, now, out);
    // Neither `out` nor the last error is changed here.
    default: return -1;
  }
}

// The clock is read once, so the whole calculation rests on a single "now".
int next_run_time(const JobSchedule& schedule, SYSTEMTIME& out) { return next_run_time(schedule, std::time(nullptr), out); }

}  // namespace twinsvc
