// Every schedule category driven through the real tick by a fake clock in
// Europe/Berlin: first runs, next runs, runs missed while the clock jumped,
// daylight-saving days, month ends and weekday masks.
#include "AgendaTestSupport.h"

#include "agendasvc/JobScheduler.h"
#include "agendasvc/ScheduledJob.h"
#include "agendasvc/SchedulerTick.h"
#include "jobdef/JobDefFormat.h"

#include <mutex>
#include <utility>
#include <vector>

using agenda_test::T;

namespace {

// Takes the place of the real runner: the tick launches a job, RunJob notes the clock's reading,
// and the job ends at once. RunJob runs on the tick's job threads while the test thread reads the
// list, so both sides take the lock. The clock is held by reference and must outlive the runner.
class CRecordingRunner : public IJobRunner {
 public:
  explicit CRecordingRunner(const ISchedulerClock& clock) : m_clock(clock) {}
  void RunJob(CScheduledJob& job) override {
    std::lock_guard guard(m_lock);
    m_launches.push_back(m_clock.Now());
    job.SetStatus(kJobStatusHandedOver);
  }
  // Hands out a copy made under the lock, so the caller can walk it without holding anything.
  std::vector<ScheduleTime> Launches() {
    std::lock_guard guard(m_lock);
    return m_launches;
  }

 private:
  const ISchedulerClock& m_clock;
  std::mutex m_lock;
  std::vector<ScheduleTime> m_launches;
};

// Local times, both ends included: 09:00:00 to 09:01:00 gives 61 ticks.
struct Window {
  const char* from;
  const char* to;
};

// One row of the table below. The times stay text and are parsed only when the test runs, so
// building the table reads nothing of the local time zone.
struct CategoryCase {
  const char* name;
  LONG category;
  const char* start;
  LONG interval;            // hourly, seconds
  LONG weekdayMask;         // daily and weekly
  LONG monthlyDay;          // monthly, 0 for the start's day
  std::vector<Window> windows;  // ticked once a second; the clock jumps between windows
  // In launch order; an empty list means the job must not run at all.
  std::vector<const char*> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CategoryCase. It shows a failing row by name instead of as raw bytes.
void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.name; }

class ScheduleCategoryTest : public agenda_test::MachineRootTest,
                             public ::testing::WithParamInterface<CategoryCase> {};

// Plays one row through a fresh table and tick and returns the launch times. The tick is built
// last and so destroyed first, while the objects handed to it still exist.
std::vector<ScheduleTime> RunCase(const CategoryCase& c, const CString& dataFolder) {
  CManualClock clock;
  CSchedulerLog log(dataFolder);
  CJobScheduler table(dataFolder);
  CRecordingRunner runner(clock);
  CIdleState idle;
  CSchedulerTick tick(table, log, clock, runner, idle);

  auto job = CreateScheduledJob(c.category, 7, u"job", T(c.start), c.interval);
  bool weekdays[7];
  // Bit 0 is Sunday: 0x7E has bits 1 to 6 set and drops only Sunday, 127 is every day, and (1 <<
  // 1) | (1 << 4) is Monday and Thursday.
  WeekdayFlagsFromMask(c.weekdayMask, weekdays);
  job->SetWeekdays(weekdays);
  if (c.monthlyDay) job->SetMonthlyDay(c.monthlyDay);
  job->SetTypeWord(u"standard");
  job->SetKindWord(u"backup");
  table.Append(job);
  for (const Window& w : c.windows) {
    // Steps in real seconds, so on the spring day 01:59:59 is followed by 03:00:00. Nothing ticks
    // between two windows, which to the scheduler looks like a clock that jumped or a service that
    // was down.
    for (ScheduleTime t = T(w.from); t <= T(w.to); ++t) {
      clock.Set(t);
      tick.SchedulerTick();
      // Waits before the clock moves on, since the runner reads the clock on its own thread and
      // could otherwise record a later second than the one that launched it.
      EXPECT_TRUE(tick.WaitForJobThreads(5000));
    }
  }
  // Ticking for hours must not leave an entry behind for each run time. The check does not stop
  // the case, so the launches are still compared.
  EXPECT_LE(job->PendingRunTimes().size(), 8u) << "pending run times pile up";
  return runner.Launches();
}

// Compares the whole list, so a missing, extra, late or doubled run each fails. Both sides are
// text to make a failure readable as local times.
TEST_P(ScheduleCategoryTest, LaunchesExactlyAtTheExpectedTimes) {
  const CategoryCase& c = GetParam();
  std::vector<std::string> got;
  for (ScheduleTime t : RunCase(c, m_dataFolder)) got.push_back(FormatLocalTime(t));
  std::vector<std::string> want(c.expected.begin(), c.expected.end());
  EXPECT_EQ(got, want);
}

// The due window decides the missed runs. A once job for 12:00:00 still runs when the first tick
// after the jump comes at 12:00:58, but not at 12:00:59. The two-hourly job's 10:00 run is 90
// minutes old at 11:30, so it is dropped and 12:00 is next. On 26 March 2023 the hourly job's
// third run, two real hours after midnight, shows as 03:00 because 02:00 is skipped. A monthly 31
// runs on 28 February, yet not on 30 May, as May has a 31st.
const CategoryCase kCases[] = {
    {"NowRunsAtTheFirstTickOnce", kCategoryNow, "2023-06-10 08:00:00", 0, 0, 0,
     {{"2023-06-10 09:00:00", "2023-06-10 09:01:00"}}, {"2023-06-10 09:00:00"}},
    {"OnceRunsAtItsSecond", kCategoryOnce, "2023-06-10 12:00:00", 0, 0, 0,
     {{"2023-06-10 11:59:00", "2023-06-10 12:05:00"}}, {"2023-06-10 12:00:00"}},
    {"OnceFoundWithin58SecondsAfterAJump", kCategoryOnce, "2023-06-10 12:00:00", 0, 0, 0,
     {{"2023-06-10 11:59:00", "2023-06-10 11:59:10"}, {"2023-06-10 12:00:58", "2023-06-10 12:02:00"}},
     {"2023-06-10 12:00:58"}},
    {"OnceMissedWhenTheJumpIs59Seconds", kCategoryOnce, "2023-06-10 12:00:00", 0, 0, 0,
     {{"2023-06-10 11:59:00", "2023-06-10 11:59:10"}, {"2023-06-10 12:00:59", "2023-06-10 12:02:00"}}, {}},
    {"HourlyEveryTwoHours", kCategoryHourly, "2023-06-10 08:00:00", 7200, 0, 0,
     {{"2023-06-10 07:59:00", "2023-06-10 14:00:30"}},
     {"2023-06-10 08:00:00", "2023-06-10 10:00:00", "2023-06-10 12:00:00", "2023-06-10 14:00:00"}},
    {"HourlyMissedRunIsNotMadeUp", kCategoryHourly, "2023-06-10 08:00:00", 7200, 0, 0,
     {{"2023-06-10 07:59:50", "2023-06-10 08:00:10"}, {"2023-06-10 11:30:00", "2023-06-10 12:00:10"}},
     {"2023-06-10 08:00:00", "2023-06-10 12:00:00"}},
    {"HourlyKeepsAbsoluteHoursOverTheSpringChange", kCategoryHourly, "2023-03-26 00:00:00", 3600, 0, 0,
     {{"2023-03-25 23:59:59", "2023-03-26 04:00:05"}},
     {"2023-03-26 00:00:00", "2023-03-26 01:00:00", "2023-03-26 03:00:00", "2023-03-26 04:00:00"}},
    {"DailyEveryDay", kCategoryDaily, "2023-06-01 06:30:00", 0, 127, 0,
     {{"2023-06-10 06:29:00", "2023-06-10 06:32:00"}, {"2023-06-11 06:29:00", "2023-06-11 06:32:00"}},
     {"2023-06-10 06:30:00", "2023-06-11 06:30:00"}},
    {"DailyFirstRunAtAFutureStart", kCategoryDaily, "2023-06-12 06:30:00", 0, 127, 0,
     {{"2023-06-10 06:29:00", "2023-06-10 06:32:00"}, {"2023-06-12 06:29:00", "2023-06-12 06:32:00"}},
     {"2023-06-12 06:30:00"}},
    {"DailyMissedAfterDowntimeRunsNextDayOnce", kCategoryDaily, "2023-06-01 06:30:00", 0, 127, 0,
     {{"2023-06-10 06:00:00", "2023-06-10 06:00:05"}, {"2023-06-10 08:00:00", "2023-06-10 08:00:05"},
      {"2023-06-11 06:29:00", "2023-06-11 06:32:00"}},
     {"2023-06-11 06:30:00"}},
    {"DailyKeepsLocalTimeOverTheSpringChange", kCategoryDaily, "2023-03-01 06:30:00", 0, 127, 0,
     {{"2023-03-25 06:29:00", "2023-03-25 08:00:00"}, {"2023-03-26 00:00:00", "2023-03-26 08:00:00"},
      {"2023-03-27 06:29:00", "2023-03-27 08:00:00"}},
     {"2023-03-25 06:30:00", "2023-03-26 06:30:00", "2023-03-27 06:30:00"}},
    {"DailyKeepsLocalTimeOverTheAutumnChange", kCategoryDaily, "2023-10-01 06:30:00", 0, 127, 0,
     {{"2023-10-28 06:29:00", "2023-10-28 08:00:00"}, {"2023-10-29 03:30:00", "2023-10-29 08:00:00"},
      {"2023-10-30 06:29:00", "2023-10-30 08:00:00"}},
     {"2023-10-28 06:30:00", "2023-10-29 06:30:00", "2023-10-30 06:30:00"}},
    {"DailyMaskLeavesOutSunday", kCategoryDaily, "2023-06-01 06:30:00", 0, 0x7E, 0,
     {{"2023-06-10 06:29:00", "2023-06-10 06:32:00"}, {"2023-06-11 06:29:00", "2023-06-11 06:32:00"},
      {"2023-06-12 06:29:00", "2023-06-12 06:32:00"}},
     {"2023-06-10 06:30:00", "2023-06-12 06:30:00"}},
    {"WeeklyMondayAndThursday", kCategoryWeekly, "2023-06-01 21:00:00", 0, (1 << 1) | (1 << 4), 0,
     {{"2023-06-12 20:59:00", "2023-06-12 21:01:00"}, {"2023-06-13 20:59:00", "2023-06-13 21:01:00"},
      {"2023-06-14 20:59:00", "2023-06-14 21:01:00"}, {"2023-06-15 20:59:00", "2023-06-15 21:01:00"},
      {"2023-06-16 20:59:00", "2023-06-16 21:01:00"}},
     {"2023-06-12 21:00:00", "2023-06-15 21:00:00"}},
    {"MonthlyOfThe31stTakesTheLastDayOfShortMonths", kCategoryMonthly, "2023-01-31 09:00:00", 0, 0, 31,
     {{"2023-01-31 08:59:00", "2023-01-31 09:01:00"}, {"2023-02-27 08:59:00", "2023-02-27 09:01:00"},
      {"2023-02-28 08:59:00", "2023-02-28 09:01:00"}, {"2023-04-30 08:59:00", "2023-04-30 09:01:00"},
      {"2023-05-30 08:59:00", "2023-05-30 09:01:00"}, {"2023-05-31 08:59:00", "2023-05-31 09:01:00"}},
     {"2023-01-31 09:00:00", "2023-02-28 09:00:00", "2023-04-30 09:00:00", "2023-05-31 09:00:00"}},
    {"MonthlyLeapFebruary", kCategoryMonthly, "2024-01-31 09:00:00", 0, 0, 31,
     {{"2024-02-28 08:59:00", "2024-02-28 09:01:00"}, {"2024-02-29 08:59:00", "2024-02-29 09:01:00"}},
     {"2024-02-29 09:00:00"}},
    {"ContinuousNeverRuns", kCategoryContinuous, "2023-06-10 08:00:00", 0, 0, 0,
     {{"2023-06-10 07:59:00", "2023-06-10 08:01:00"}}, {}},
};

// The row names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Categories, ScheduleCategoryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ScheduleRuleTest : public agenda_test::MachineRootTest {};

// Asks the job objects directly, with no table or tick, which next run time they work out from a
// given moment.
TEST_F(ScheduleRuleTest, NextRunRules) {
  CHourlyJob hourly(1, u"h", T("2023-06-10 08:00:00"), 7200);
  // 18001 seconds after the start is two and a half intervals, rounded up to three: 08:00 plus
  // 21600 seconds is 14:00.
  hourly.ScheduleNext(T("2023-06-10 13:00:01"));
  EXPECT_EQ(hourly.GetNextRunTime(), T("2023-06-10 14:00:00"));
  // A moment exactly on a run time gives that same time, not 16:00.
  hourly.ScheduleNext(T("2023-06-10 14:00:00"));
  EXPECT_EQ(hourly.GetNextRunTime(), T("2023-06-10 14:00:00"));
  CHourlyJob early(1, u"h", T("2023-06-10 08:00:00"), 7200);
  // Before the start, the start itself is the next run; the schedule is not extended backwards.
  early.ScheduleNext(T("2023-06-10 07:00:00"));
  EXPECT_EQ(early.GetNextRunTime(), T("2023-06-10 08:00:00"));
  EXPECT_EQ(early.GetReached(), 0);

  CDailyJob daily(2, u"d", T("2023-06-01 06:30:00"));
  daily.ScheduleNext(T("2023-06-10 06:30:01"));
  EXPECT_EQ(daily.GetNextRunTime(), T("2023-06-11 06:30:00"));
  CDailyJob future(2, u"d", T("2023-07-04 06:30:00"));
  future.ScheduleNext(T("2023-06-10 12:00:00"));
  EXPECT_EQ(future.GetNextRunTime(), T("2023-07-04 06:30:00"));
  // The day before the spring change: the next run is 06:30 summer time.
  CDailyJob spring(3, u"d", T("2023-03-01 06:30:00"));
  // Only 23 real hours separate the two runs; adding 86400 seconds would give 07:30.
  spring.ScheduleNext(T("2023-03-25 06:30:01"));
  EXPECT_EQ(FormatLocalTime(spring.GetNextRunTime()), "2023-03-26 06:30:00");

  CContinuousJob continuous(4, u"c", T("2023-06-10 08:00:00"));
  // The next run time simply follows the given moment, but no pending time is entered, so the job
  // is never found due.
  continuous.ScheduleNext(T("2023-06-10 09:00:00"));
  EXPECT_EQ(continuous.GetNextRunTime(), T("2023-06-10 09:00:00"));
  EXPECT_TRUE(continuous.PendingRunTimes().empty());
  EXPECT_EQ(continuous.IsNotDue(T("2023-06-10 09:00:00")), 1);
}

// The month is moved first, then the day is lowered to that month's last: 31 May 2023 plus 25
// months lands in June 2025 and becomes the 30th. Minus 13 from January 2023 crosses two year ends
// to December 2021.
TEST_F(ScheduleRuleTest, AddMonthsLowersTheDayAndCarriesTheYear) {
  struct Row {
    const char* from;
    int months;
    const char* to;
  } rows[] = {
      {"2023-01-31 10:15:00", 1, "2023-02-28 10:15:00"}, {"2024-01-31 10:15:00", 1, "2024-02-29 10:15:00"},
      {"2023-12-15 23:00:00", 1, "2024-01-15 23:00:00"}, {"2023-03-31 06:00:00", -1, "2023-02-28 06:00:00"},
      {"2023-01-15 06:00:00", -13, "2021-12-15 06:00:00"}, {"2023-05-31 06:00:00", 25, "2025-06-30 06:00:00"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatLocalTime(AddMonths(T(r.from), r.months)), r.to) << r.from;
}

// IsNotDue answers 1 for not due and 0 for due. Pending times aged 1 to 58 seconds are due; 0, 59
// and a time 5 seconds ahead are not.
TEST_F(ScheduleRuleTest, DueWindowAndPendingRunTimes) {
  const ScheduleTime now = T("2023-06-10 12:00:00");
  struct Row {
    ScheduleTime age;
    LONG notDue;
  } rows[] = {{0, 1}, {1, 0}, {58, 0}, {59, 1}, {-5, 1}};
  for (const Row& r : rows) {
    // A new job for each row, because a hit changes the pending times.
    CDailyJob job(1, u"d", now - r.age);
    job.UpdatePendingTimes(now - r.age);
    EXPECT_EQ(job.IsNotDue(now), r.notDue) << r.age;
  }

  CDailyJob job(1, u"d", now - 100);
  job.UpdatePendingTimes(now - 100);  // the past entry
  job.MarkPendingDone(now - 100);
  // Set before the update, which enters the job's next run time as pending and drops the past
  // entry already marked done.
  job.SetNextRunTime(now + 100);
  job.UpdatePendingTimes(now);
  ASSERT_EQ(job.PendingRunTimes().size(), 1u);
  EXPECT_EQ(job.PendingRunTimes().begin()->first, now + 100);

  // A hit marks every earlier pending time done, so it is not due twice.
  CDailyJob twice(1, u"d", now - 10);
  twice.UpdatePendingTimes(now - 10);
  EXPECT_EQ(twice.IsNotDue(now), 0);
  // The entry is only 11 seconds old here, well inside the window, so only its done mark can make
  // this 1.
  EXPECT_EQ(twice.IsNotDue(now + 1), 1);

  CDailyJob within(1, u"d", now - 3000);
  within.UpdatePendingTimes(now - 3000);
  // The caller's limit replaces the 58 seconds: 3000 seconds old is still due within 3600, 4000 is
  // not.
  EXPECT_EQ(within.IsNotDueWithin(now, 3600), 0);
  CDailyJob outside(1, u"d", now - 4000);
  outside.UpdatePendingTimes(now - 4000);
  EXPECT_EQ(outside.IsNotDueWithin(now, 3600), 1);
}

// The run falls due at 06:30 and may wait 60 minutes for an idle machine. Idle from 06:45 launches
// it in that very second; idle from 07:31 comes after 07:30, so it is given up although ticks go
// on until 07:40.
TEST_F(ScheduleRuleTest, LowPriorityMigrationWaitsForIdleWithinItsRetryTime) {
  struct Row {
    const char* idleFrom;  // when the machine has been idle 10 minutes
    bool launched;
  } rows[] = {{"2023-06-10 06:45:00", true}, {"2023-06-10 07:31:00", false}};
  for (const Row& r : rows) {
    CManualClock clock;
    CSchedulerLog log(m_dataFolder);
    CJobScheduler table(m_dataFolder);
    CRecordingRunner runner(clock);
    CIdleState idle;
    CSchedulerTick tick(table, log, clock, runner, idle);
    auto job = CreateScheduledJob(kCategoryDaily, 9, u"m", T("2023-06-01 06:30:00"), 0);
    bool all[7] = {true, true, true, true, true, true, true};
    job->SetWeekdays(all);
    job->SetTypeWord(u"migrate");
    job->SetKindWord(u"backup");
    job->SetModeWord(u"low");
    job->SetIdleTime(10);
    job->SetRetryTime(60);
    table.Append(job);
    for (ScheduleTime t = T("2023-06-10 06:29:00"); t <= T("2023-06-10 07:40:00"); ++t) {
      clock.Set(t);
      const bool idleNow = t >= T(r.idleFrom);
      idle.idleFlag = idleNow;
      // Exactly the job's idle time of 10, so reaching the limit must be enough. Flag and minutes
      // are set before the tick that reads them.
      idle.idleMinutes = idleNow ? 10 : 0;
      tick.SchedulerTick();
      ASSERT_TRUE(tick.WaitForJobThreads(5000));
    }
    auto launches = runner.Launches();
    if (r.launched) {
      // Stops the test here on a wrong count, since the next line reads the first element. Ticks
      // after the launch must not start the job again.
      ASSERT_EQ(launches.size(), 1u) << r.idleFrom;
      EXPECT_EQ(launches[0], T(r.idleFrom));
    } else {
      EXPECT_TRUE(launches.empty()) << r.idleFrom;
    }
  }
}

}  // namespace
