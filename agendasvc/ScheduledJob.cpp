/*
 * Works out when a job of each category runs next and whether it is due at a given moment.
 * ScheduleNext sets m_nextRunTime by the category's rule and, except in the continuous class,
 * files it in m_pending, a map from run time to done mark in time order. The due tests look there
 * for a run time that has just passed and mark what lies before now as done, so that the next tick
 * does not hit it again. A new job has nothing pending, so it cannot come due before its first
 * ScheduleNext. Nothing here locks the map; the caller does.
 */
#include "agendasvc/ScheduledJob.h"

#include "jobdef/JobDefFormat.h"

namespace {

// A job that misses its runs for a long while (disabled, or never looked at
// by the due tests) must not grow its pending set without end.
constexpr size_t kMaxPendingRunTimes = 1024;

// Today's date at the job's time of day; one calendar day later when that
// has passed. A calendar day rather than 86,400 seconds, so that the run
// keeps its local time of day across a daylight-saving change; the fixed
// reading of a repeated or skipped time (SchedulerClock.h) gives one run a
// calendar day.
ScheduleTime DailyNext(const CScheduledJob& job, ScheduleTime now) {
  const ScheduleTime start = job.GetStartTime();
  if (start >= now) return start;
  const LocalDateTime today = ToLocalDateTime(now);
  ScheduleTime candidate =
      FromLocalDateTime(today.year, today.month, today.day, job.GetHour(), job.GetMinute(), job.GetSecond())
          .value_or(now);
  // Day + 1 may leave the month, and the conversion carries it over: at 10:00 on January 31 a
  // 02:00 job gets January 32, which is February 1. A candidate equal to now is kept.
  if (candidate < now)
    candidate =
        FromLocalDateTime(today.year, today.month, today.day + 1, job.GetHour(), job.GetMinute(), job.GetSecond())
            .value_or(now);
  return candidate;
}

}  // namespace

CScheduledJob::CScheduledJob(LONG category, DWORD jobId, const CString& name, ScheduleTime start)
    : m_nextRunTime(start), m_category(category), m_jobId(jobId), m_jobName(name), m_startTime(start) {
  const LocalDateTime s = ToLocalDateTime(start);
  SetTimeOfDay(s.hour, s.minute, s.second);
}

void CScheduledJob::SetTimeOfDay(int hour, int minute, int second) {
  m_hour = hour;
  m_minute = minute;
  m_second = second;
}

void CScheduledJob::SetWeekdays(const bool weekdays[7]) {
  for (int i = 0; i < 7; ++i) m_weekdays[i] = weekdays[i];
}

// Drops only times that are both past and done. A past time not yet done stays, because
// m_nextRunTime may already have moved on while a due test still has to find it.
void CScheduledJob::UpdatePendingTimes(ScheduleTime now) {
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->first < now && it->second)
      it = m_pending.erase(it);
    else
      ++it;
  }
  // emplace leaves an existing entry alone, so a time already marked done is not reopened while it
  // is in the map. Above the cap the earliest times go first.
  m_pending.emplace(m_nextRunTime, 0);
  while (m_pending.size() > kMaxPendingRunTimes) m_pending.erase(m_pending.begin());
}

// Marks a known time only; an unknown one is not added.
void CScheduledJob::MarkPendingDone(ScheduleTime t) {
  auto it = m_pending.find(t);
  if (it != m_pending.end()) it->second = 1;
}

namespace {
// Includes times too old for the window, so that run times missed together give one launch, not
// one each.
void MarkEarlierDone(std::map<ScheduleTime, LONG>& pending, ScheduleTime now) {
  for (auto& [time, done] : pending) {
    if (time >= now) break;
    done = 1;
  }
}
}  // namespace

LONG CScheduledJob::IsNotDue(ScheduleTime now) {
  for (const auto& [time, done] : m_pending) {
    if (time >= now) break;
    // Both ends are open: a run time of 1000 is hit from 1001 to 1058, not at 1000 or 1059. With
    // 1000 and 1030 pending at 1040, the hit is 1000 and both are marked done.
    if (time > now - kDueWindowSeconds && !done) {
      m_lastDue = time;
      MarkEarlierDone(m_pending, now);
      return 0;
    }
  }
  return 1;
}

// Consumes the pending times on a hit just as IsNotDue does, but leaves m_lastDue unchanged, so
// LastDueRunTime does not tell which time was hit.
LONG CScheduledJob::IsNotDueWithin(ScheduleTime now, ScheduleTime window) {
  for (const auto& [time, done] : m_pending) {
    if (time >= now) break;
    if (now < time + window && !done) {
      MarkEarlierDone(m_pending, now);
      return 0;
    }
  }
  return 1;
}

bool CScheduledJob::HasSourceDiskNumber() const {
  for (const auto& entry : m_sourceNodes)
    if (entry.name == u"hd_number") return true;
  return false;
}

bool CScheduledJob::IsLowPriority() const { return m_typeWord == u"migrate" && m_modeWord == u"low"; }

// The word is a plain LONG because its address is handed out through MigrationStopWord; atomic_ref
// makes the store atomic all the same.
void CScheduledJob::RequestMigrationStop() { std::atomic_ref<LONG>(m_migrationStop).store(1); }
void CScheduledJob::ResetMigrationStop() { std::atomic_ref<LONG>(m_migrationStop).store(0); }

CNowJob::CNowJob(DWORD jobId, const CString& name, ScheduleTime start)
    : CScheduledJob(kCategoryNow, jobId, name, start) {}

void CNowJob::ScheduleNext(ScheduleTime now) {
  m_nextRunTime = GetStartTime();
  UpdatePendingTimes(now);
}

// The launched mark is needed besides the done mark: ScheduleNext erases the start time once it is
// past and done, then adds it again as not done, so within the window the base test would hit it
// twice. The base test runs first and uses up the pending time even when the job was launched.
LONG CNowJob::IsNotDue(ScheduleTime now) { return (CScheduledJob::IsNotDue(now) || m_launched.load()) ? 1 : 0; }

LONG CNowJob::IsNotDueWithinLaunched(ScheduleTime now, ScheduleTime window) {
  return (IsNotDueWithin(now, window) || m_launched.load()) ? 1 : 0;
}

COnceJob::COnceJob(DWORD jobId, const CString& name, ScheduleTime start)
    : CScheduledJob(kCategoryOnce, jobId, name, start) {}

void COnceJob::ScheduleNext(ScheduleTime now) {
  m_nextRunTime = GetStartTime();
  UpdatePendingTimes(now);
}

// Guarded by m_launched for the same reason as CNowJob: ScheduleNext puts the one start time back
// as not done.
LONG COnceJob::IsNotDue(ScheduleTime now) { return (CScheduledJob::IsNotDue(now) || m_launched.load()) ? 1 : 0; }

LONG COnceJob::IsNotDueWithinLaunched(ScheduleTime now, ScheduleTime window) {
  return (IsNotDueWithin(now, window) || m_launched.load()) ? 1 : 0;
}

CHourlyJob::CHourlyJob(DWORD jobId, const CString& name, ScheduleTime start, LONG intervalSeconds)
    : CScheduledJob(kCategoryHourly, jobId, name, start) {
  m_interval = intervalSeconds;
}

// Before the start, m_reached is 0 and m_nextRunTime keeps its value, which the constructor set to
// the start.
void CHourlyJob::ScheduleNext(ScheduleTime now) {
  const ScheduleTime start = GetStartTime();
  m_reached = 0;
  if (now == start) {
    m_nextRunTime = now;
    m_reached = 1;
  } else if (now > start) {
    m_reached = 1;
    const ScheduleTime interval = m_interval;
    // Rounds up to the next whole interval from the start. With start 1000 and interval 3600, now
    // 5000 gives (4000 + 3599) / 3600 = 2 intervals, so 8200; at exactly 4600 the result is 4600
    // itself.
    if (interval >= 2)
      m_nextRunTime = start + (now - start + interval - 1) / interval * interval;
    else
      m_nextRunTime = start + 1;
  }
  UpdatePendingTimes(now);
}

CDailyJob::CDailyJob(DWORD jobId, const CString& name, ScheduleTime start)
    : CScheduledJob(kCategoryDaily, jobId, name, start) {}

void CDailyJob::ScheduleNext(ScheduleTime now) {
  m_nextRunTime = DailyNext(*this, now);
  UpdatePendingTimes(now);
}

CWeeklyJob::CWeeklyJob(DWORD jobId, const CString& name, ScheduleTime start)
    : CScheduledJob(kCategoryWeekly, jobId, name, start) {}

void CWeeklyJob::ScheduleNext(ScheduleTime now) {
  m_nextRunTime = DailyNext(*this, now);
  UpdatePendingTimes(now);
}

CMonthlyJob::CMonthlyJob(DWORD jobId, const CString& name, ScheduleTime start)
    : CScheduledJob(kCategoryMonthly, jobId, name, start) {
  // A default from the start day, which SetMonthlyDay may replace; ScheduleNext falls back to the
  // start day when the value is not positive.
  m_monthlyDay = ToLocalDateTime(start).day;
}

void CMonthlyJob::ScheduleNext(ScheduleTime now) {
  const LocalDateTime s = ToLocalDateTime(GetStartTime());
  const LocalDateTime today = ToLocalDateTime(now);
  // A day the month lacks is the month's last day.
  const int wanted = m_monthlyDay > 0 ? m_monthlyDay : s.day;
  auto runIn = [&](int year, int month) {
    const int day = std::min(wanted, DaysInMonth(year, month));
    return FromLocalDateTime(year, month, day, m_hour, m_minute, m_second).value_or(now);
  };
  ScheduleTime candidate = runIn(today.year, today.month);
  // A run time equal to now still counts as this month's. In December the next month is January of
  // the following year.
  if (now > candidate) {
    // The month after, from the job's own day: a job of the 31st that ran on
    // April 30 runs next on May 31, not May 30.
    const int month = today.month == 12 ? 1 : today.month + 1;
    candidate = runIn(today.month == 12 ? today.year + 1 : today.year, month);
  }
  m_nextRunTime = candidate;
  UpdatePendingTimes(now);
}

CContinuousJob::CContinuousJob(DWORD jobId, const CString& name, ScheduleTime start)
    : CScheduledJob(kCategoryContinuous, jobId, name, start) {}

// Adds no pending time, and the class's IsNotDue returns 1 whatever the time, so a continuous job
// is not started through that test.
void CContinuousJob::ScheduleNext(ScheduleTime now) { m_nextRunTime = now; }

ScheduleTime AddMonths(ScheduleTime t, int months) {
  const LocalDateTime d = ToLocalDateTime(t);
  int year = d.year + months / 12;
  // Division and remainder keep the sign of months, so one correction by 12 is enough either way:
  // November 2009 plus 14 gives month 13 of 2010, hence January 2011; March minus 5 gives month
  // -2, hence October of the year before.
  int month = d.month + months % 12;
  if (month > 12) {
    month -= 12;
    ++year;
  } else if (month < 1) {
    month += 12;
    --year;
  }
  const int day = std::min(d.day, DaysInMonth(year, month));
  return FromLocalDateTime(year, month, day, d.hour, d.minute, d.second).value_or(t);
}

// Only the hourly class receives intervalSeconds; for the other categories it is ignored. Callers
// must test for null.
std::shared_ptr<CScheduledJob> CreateScheduledJob(LONG category, DWORD jobId, const CString& name,
                                                  ScheduleTime start, LONG intervalSeconds) {
  switch (category) {
    case kCategoryNow: return std::make_shared<CNowJob>(jobId, name, start);
    case kCategoryOnce: return std::make_shared<COnceJob>(jobId, name, start);
    case kCategoryHourly: return std::make_shared<CHourlyJob>(jobId, name, start, intervalSeconds);
    case kCategoryDaily: return std::make_shared<CDailyJob>(jobId, name, start);
    case kCategoryWeekly: return std::make_shared<CWeeklyJob>(jobId, name, start);
    case kCategoryMonthly: return std::make_shared<CMonthlyJob>(jobId, name, start);
    case kCategoryContinuous: return std::make_shared<CContinuousJob>(jobId, name, start);
    default: return nullptr;
  }
}
