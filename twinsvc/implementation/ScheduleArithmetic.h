// The next local date and time at which a scheduled job runs its backup
// pass (hourly, daily, weekly and monthly schedules). Stateless; any
// thread. All times are local wall-clock times under the TZ rules.
#pragma once

#include "platform/core/Win32Types.h"
#include "twinsvc/TwinsvcTypes.h"

#include <ctime>

namespace twinsvc {

// A job's schedule, in the order the job definition keeps it.
struct JobSchedule {
  ScheduleCategory category = SC_UNDEFINED;
  BYTE weekday = 0;        // bit 0 Sunday .. bit 6 Saturday
  WORD every_hours = 0;    // interval of hourly schedules
  WORD every_minutes = 0;
  SYSTEMTIME start_time{}; // day of week and milliseconds unused
};

// 0 and the next run time in `out` (milliseconds 0), or -1 with the last
// error set: ERROR_INVALID_PARAMETER for an hourly interval of 0 or a
// weekday mask that names no day, E_INVALIDARG when a time does not
// convert; other categories answer -1 and no time. Daily and weekly times
// move by calendar days, so a job keeps its hour across a daylight-saving
// change.
int next_run_time(const JobSchedule& schedule, SYSTEMTIME& out);
// The same from a given "now" (seconds since 1970).
int next_run_time(const JobSchedule& schedule, std::time_t now, SYSTEMTIME& out);

// 28 to 31, or 0 for a month outside 1..12.
int days_in_month(int year, int month);

}  // namespace twinsvc
