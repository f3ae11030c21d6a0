// Schedules against the local calendar: daily and weekly jobs across every
// daylight-saving change of a leap and a common year, monthly jobs on the
// days 29 to 31 of every month, with and without a missed tick at each run,
// in three time zones (a one-hour and a half-hour change, north and south).
// Jobs come from job files through the real loader and run through the real
// tick on a manual clock; every run is recorded with its time.
#include "AgendaTestSupport.h"

#include "agendasvc/JobDefinitionLoader.h"
#include "agendasvc/SchedulerTick.h"
#include "jobdef/JobDefFormat.h"
#include "testing/TestSupport.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

using keepline::testing::ScopedTz;

class CRecordingRunner : public IJobRunner {
 public:
  explicit CRecordingRunner(const ISchedulerClock& clock) : m_clock(clock) {}
  void RunJob(CScheduledJob& job) override {
    std::lock_guard guard(m_lock);
    m_runs[job.GetJobId()].push_back(m_clock.Now());
    job.SetStatus(kJobStatusHandedOver);
  }
  std::vector<ScheduleTime> Runs(DWORD id) {
    std::lock_guard guard(m_lock);
    return m_runs[id];
  }

 private:
  const ISchedulerClock& m_clock;
  std::mutex m_lock;
  std::map<DWORD, std::vector<ScheduleTime>> m_runs;
};

long OffsetAt(ScheduleTime t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  struct tm lt {};
  localtime_r(&tt, &lt);
  return lt.tm_gmtoff;
}

// A change of the clock: the instant and the offsets before and after it.
struct Change {
  ScheduleTime at;
  long before, after;
};

std::vector<Change> ChangesOfYear(int year) {
  std::vector<Change> changes;
  const ScheduleTime from = *FromLocalDateTime(year, 1, 1, 0, 0, 0);
  const ScheduleTime to = *FromLocalDateTime(year + 1, 1, 1, 0, 0, 0);
  for (ScheduleTime t = from; t < to; t += 3600) {
    if (OffsetAt(t) == OffsetAt(t + 3600)) continue;
    ScheduleTime low = t, high = t + 3600;
    while (high - low > 1) {
      const ScheduleTime mid = low + (high - low) / 2;
      (OffsetAt(mid) == OffsetAt(low) ? low : high) = mid;
    }
    changes.push_back(Change{high, OffsetAt(low), OffsetAt(high)});
  }
  return changes;
}

// The wall clock's reading of an instant, as seconds of a UTC-like scale.
ScheduleTime Wall(ScheduleTime t) { return t + OffsetAt(t); }

// The instant a job set for the wall reading w runs at, from the clock's
// changes alone: the first instant showing w, or, when no instant shows it
// (a skipped time), the change that skipped it.
ScheduleTime ExpectedRun(ScheduleTime w, const Change& change) {
  std::vector<ScheduleTime> shown;
  for (long offset : {change.before, change.after}) {
    if (OffsetAt(w - offset) == offset) shown.push_back(w - offset);
  }
  if (shown.empty()) return change.at;
  return *std::min_element(shown.begin(), shown.end());
}

std::string JobFile(DWORD id, const std::string& category, const LocalDateTime& start, int weekdays) {
  char schedule[256];
  std::snprintf(schedule, sizeof schedule,
                "category=\"%s\" year=\"%d\" month=\"%d\" day=\"%d\" hour=\"%d\" minute=\"%d\" second=\"%d\" "
                "weekday=\"%d\"",
                category.c_str(), start.year, start.month, start.day, start.hour, start.minute, start.second,
                weekdays);
  const std::string n = std::to_string(id);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + n + "\" name=\"Job " + n +
         "\" major_type=\"standard\" minor_type=\"completed_backup\" state=\"1\"><schedule " + schedule +
         "/><source><host name=\"pc1\" ip=\"127.0.0.1\"/></source><destination ip=\"127.0.0.1\"/></job_def>\n";
}

LocalDateTime Fields(ScheduleTime wall) {
  // A wall reading taken apart as UTC fields.
  std::time_t tt = static_cast<std::time_t>(wall);
  struct tm u {};
  gmtime_r(&tt, &u);
  return LocalDateTime{u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, u.tm_wday};
}

class ScheduleTimeTest : public agenda_test::MachineRootTest, public ::testing::WithParamInterface<const char*> {
 protected:
  struct Scenario {
    CManualClock clock;
    CSchedulerLog log;
    CJobScheduler table;
    CRecordingRunner runner;
    CIdleState idle;
    CJobDefinitionLoader loader;
    CSchedulerTick tick;
    explicit Scenario(const CString& dataFolder)
        : log(dataFolder),
          table(dataFolder),
          runner(clock),
          loader(dataFolder, log, LocalHostIdentity{u"pc1", {u"127.0.0.1"}}),
          tick(table, log, clock, runner, idle) {}
  };

  std::unique_ptr<Scenario> NewScenario() { return std::make_unique<Scenario>(m_dataFolder); }

  void Load(Scenario& s, DWORD id, const std::string& xml) {
    WriteJobFile(std::to_string(id) + ".bjf", xml);
    std::shared_ptr<CScheduledJob> job;
    ASSERT_EQ(s.loader.LoadJobDefinition(id, job), 0) << SchedulerLogText();
    s.table.Append(job);
  }

  // Ticks at every time of the set in order, but never at a missed one.
  static void RunTicks(Scenario& s, const std::set<ScheduleTime>& ticks, const std::set<ScheduleTime>& missed) {
    for (ScheduleTime t : ticks) {
      if (missed.count(t)) continue;
      s.clock.Set(t);
      s.tick.SchedulerTick();
      ASSERT_TRUE(s.tick.WaitForJobThreads(10000));
    }
  }
  // Every second around a time, from before it to past the due window.
  static void AddAround(std::set<ScheduleTime>& ticks, ScheduleTime t) {
    for (ScheduleTime x = t - 3; x <= t + kDueWindowSeconds + 5; ++x) ticks.insert(x);
  }
  // A tick a little more often than the due window, so that every pending
  // run time, expected or not, meets a tick inside its window.
  static void AddSpan(std::set<ScheduleTime>& ticks, ScheduleTime from, ScheduleTime to) {
    for (ScheduleTime x = from; x <= to; x += kDueWindowSeconds - 1) ticks.insert(x);
  }
};

std::string Show(const std::vector<ScheduleTime>& times) {
  std::string text;
  for (ScheduleTime t : times) text += FormatLocalTime(t) + " (" + std::to_string(t) + ") ";
  return text;
}

// Daily and weekly jobs at the first, middle and last second of every
// repeated and skipped stretch of the clock, and just outside it: one run a
// calendar day, at the first showing of its time (or the end of a skipped
// stretch), none lost; a missed tick at the run time runs it on the next.
TEST_P(ScheduleTimeTest, DailyAndWeeklyJobsRunOnceADayAcrossEveryClockChange) {
  ScopedTz tz(GetParam());
  for (int year : {2024, 2025}) {
    const std::vector<Change> changes = ChangesOfYear(year);
    ASSERT_EQ(changes.size(), 2u) << GetParam() << " " << year;
    for (const Change& change : changes) {
      for (bool missTick : {false, true}) {
        SCOPED_TRACE(std::string(GetParam()) + " change at " + std::to_string(change.at) +
                     (missTick ? ", run ticks missed" : ""));
        auto s = NewScenario();
        const long shift = change.after - change.before;
        // The stretch of wall readings that the change skips or repeats.
        const ScheduleTime first = shift > 0 ? Wall(change.at - 1) + 1 : Wall(change.at);
        const ScheduleTime end = first + (shift > 0 ? shift : -shift);  // first reading past it
        const std::vector<ScheduleTime> readings = {first - 1, first, first + (end - first) / 2, end - 1, end};
        const LocalDateTime changeDay = Fields(first);
        DWORD id = 100;
        struct JobCase {
          DWORD id;
          std::string category;
          ScheduleTime reading;  // the reading on the day of the change
        };
        std::vector<JobCase> jobs;
        for (ScheduleTime reading : readings) {
          for (const char* category : {"daily", "weekly"}) {
            // Set up three days ahead, so that the start itself is no run.
            const LocalDateTime start = Fields(reading - 3 * 86400);
            const int weekdays = category == std::string("weekly") ? 1 << changeDay.weekday : 127;
            Load(*s, id, JobFile(id, category, start, weekdays));
            jobs.push_back({id++, category, reading});
          }
        }
        // An hourly job keeps its interval in real time across the change.
        const ScheduleTime hourlyStart = change.at - 3 * 86400 + 1800;
        {
          std::string xml = JobFile(id, "hourly", Fields(Wall(hourlyStart)), 0);
          xml.replace(xml.find("weekday"), 0, "every_hour=\"3\" every_minute=\"0\" ");
          Load(*s, id, xml);
          jobs.push_back({id++, "hourly", 0});
        }

        // The day before the change, its day and the day after.
        std::set<ScheduleTime> ticks, missed;
        std::map<DWORD, std::vector<ScheduleTime>> runTimes;
        const ScheduleTime from = change.at - 30 * 3600, to = change.at + 30 * 3600;
        for (const JobCase& job : jobs) {
          if (job.category == "hourly") {
            for (ScheduleTime t = hourlyStart; t <= to; t += 3 * 3600) {
              if (t < from + 120) continue;
              runTimes[job.id].push_back(t);
              AddAround(ticks, t);
            }
            continue;
          }
          for (int day = -1; day <= 1; ++day) {
            if (job.category == "weekly" && day != 0) continue;
            runTimes[job.id].push_back(ExpectedRun(job.reading + day * 86400, change));
            // Every instant that shows the reading, and the change itself.
            for (long offset : {change.before, change.after}) AddAround(ticks, job.reading + day * 86400 - offset);
          }
        }
        AddAround(ticks, change.at);
        AddSpan(ticks, from, to);
        std::map<DWORD, std::vector<ScheduleTime>> expected;
        for (const auto& [job, times] : runTimes) {
          for (ScheduleTime t : times) missed.insert(missTick ? t : 0);
        }
        for (const auto& [job, times] : runTimes) {
          for (ScheduleTime t : times) {
            // Caught by the first tick that happens.
            while (missed.count(t) || !ticks.count(t)) ++t;
            expected[job].push_back(t);
          }
        }
        RunTicks(*s, ticks, missed);
        for (const JobCase& job : jobs) {
          const std::vector<ScheduleTime> runs = s->runner.Runs(job.id);
          EXPECT_EQ(runs, expected[job.id]) << job.category << " at " << Fields(job.reading).hour << ":"
                                            << Fields(job.reading).minute << ":" << Fields(job.reading).second
                                            << "\nran: " << Show(runs) << "\nwanted: " << Show(expected[job.id]);
        }
      }
    }
  }
}

// Monthly jobs of the days 29, 30 and 31, in the morning and in the last
// second of the day: every month of a leap and a common year runs each once,
// on its day or the month's last day; a missed tick runs it on the next,
// even when that is the first second of the next month.
TEST_P(ScheduleTimeTest, MonthlyJobsOfTheDays29To31RunEveryMonthEvenAfterAMissedTick) {
  ScopedTz tz(GetParam());
  for (int year : {2024, 2025}) {
    for (bool missTick : {false, true}) {
      SCOPED_TRACE(std::string(GetParam()) + " " + std::to_string(year) + (missTick ? ", run ticks missed" : ""));
      auto s = NewScenario();
      struct JobCase {
        DWORD id;
        int day, hour, minute, second;
      };
      std::vector<JobCase> jobs;
      DWORD id = 200;
      for (int day : {29, 30, 31}) {
        for (const auto& [h, m, sec] : {std::tuple{10, 0, 0}, std::tuple{23, 59, 59}}) {
          // Started the month before the year, on the job's own day.
          Load(*s, id, JobFile(id, "monthly", LocalDateTime{year - 1, 12, day, h, m, sec, 0}, 0));
          jobs.push_back({id++, day, h, m, sec});
        }
      }
      std::set<ScheduleTime> ticks, missed;
      std::map<DWORD, std::vector<ScheduleTime>> expected;
      for (int month = 1; month <= 12; ++month) {
        for (const JobCase& job : jobs) {
          const int day = std::min(job.day, DaysInMonth(year, month));
          const ScheduleTime run = *FromLocalDateTime(year, month, day, job.hour, job.minute, job.second);
          // No two runs fall on neighbouring seconds, so a missed one is
          // caught on the very next.
          expected[job.id].push_back(missTick ? run + 1 : run);
          if (missTick) missed.insert(run);
          // The same time on every day from the 27th to the next month's
          // first, so that a run on a wrong day would be seen.
          for (int d = 27; d <= DaysInMonth(year, month) + 1; ++d) {
            const ScheduleTime t = *FromLocalDateTime(year, month, d, job.hour, job.minute, job.second);
            AddAround(ticks, t);
            AddSpan(ticks, t - 1800, t + 1800);
          }
        }
      }
      RunTicks(*s, ticks, missed);
      for (const JobCase& job : jobs) {
        const std::vector<ScheduleTime> runs = s->runner.Runs(job.id);
        EXPECT_EQ(runs, expected[job.id]) << "day " << job.day << " at " << job.hour << ":" << job.minute
                                          << "\nran: " << Show(runs) << "\nwanted: " << Show(expected[job.id]);
      }
    }
  }
}

// A job set for a repeated time, loaded after or before a job of another
// season: the same instant, the first showing, and one run, in either order.
TEST_P(ScheduleTimeTest, TheLoadOrderOfJobFilesDoesNotMoveARepeatedTime) {
  ScopedTz tz(GetParam());
  const std::vector<Change> changes = ChangesOfYear(2025);
  ASSERT_EQ(changes.size(), 2u);
  const Change& autumn = changes[0].after < changes[0].before ? changes[0] : changes[1];
  const ScheduleTime repeated = Wall(autumn.at) + 60;  // shown twice
  const LocalDateTime a = Fields(repeated);
  // The other job's time lies in the season after the change, then before it.
  for (ScheduleTime other : {autumn.at + 40 * 86400, autumn.at - 40 * 86400}) {
    std::map<std::string, ScheduleTime> starts;
    for (bool ambiguousFirst : {true, false}) {
      SCOPED_TRACE(std::string(GetParam()) + (ambiguousFirst ? ": repeated time loaded first" : ": loaded second"));
      auto s = NewScenario();
      const std::string fileA = JobFile(301, "daily", a, 127);
      const std::string fileB = JobFile(302, "daily", Fields(Wall(other)), 127);
      if (ambiguousFirst) {
        Load(*s, 301, fileA);
        Load(*s, 302, fileB);
      } else {
        Load(*s, 302, fileB);
        Load(*s, 301, fileA);
      }
      const auto job = s->table.Find(301);
      ASSERT_TRUE(job);
      EXPECT_EQ(job->GetStartTime(), repeated - autumn.before) << "the first showing";
      std::set<ScheduleTime> ticks;
      AddAround(ticks, repeated - autumn.before);
      AddAround(ticks, repeated - autumn.after);
      AddSpan(ticks, autumn.at - 3 * 3600, autumn.at + 3 * 3600);
      RunTicks(*s, ticks, {});
      EXPECT_EQ(s->runner.Runs(301), std::vector<ScheduleTime>{repeated - autumn.before});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, ScheduleTimeTest,
                         ::testing::Values("Europe/Berlin", "America/New_York", "Australia/Lord_Howe"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

class OnceJobTest : public agenda_test::MachineRootTest {};

// The file of a once job that has run, sent again within the due window:
// the job does not run again; sent again with another time, it runs then.
TEST_F(OnceJobTest, AOnceJobThatRanDoesNotRunAgainWhenItsFileIsSentAgain) {
  CManualClock clock(agenda_test::T("2025-06-10 11:59:00"));
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  CRecordingRunner runner(clock);
  CIdleState idle;
  CJobDefinitionLoader loader(m_dataFolder, log, LocalHostIdentity{u"pc1", {u"127.0.0.1"}});
  CSchedulerTick tick(table, log, clock, runner, idle);
  auto send = [&](const LocalDateTime& at) {
    WriteJobFile("7.bjf", JobFile(7, "once", at, 0));
    std::shared_ptr<CScheduledJob> job;
    ASSERT_EQ(loader.LoadJobDefinition(7, job), 0);
    // As "send_jobid" does: the old object is purged by a tick, the new one
    // appended.
    if (table.Find(7)) {
      table.MarkDeleted(7);
      table.RequestPurge();
      clock.Advance(1);
      tick.SchedulerTick();
    }
    table.Append(job);
  };
  auto tickUntil = [&](ScheduleTime to) {
    while (clock.Now() < to) {
      clock.Advance(1);
      tick.SchedulerTick();
      ASSERT_TRUE(tick.WaitForJobThreads(10000));
    }
  };
  const LocalDateTime noon{2025, 6, 10, 12, 0, 0, 0};
  send(noon);
  tickUntil(agenda_test::T("2025-06-10 12:00:10"));
  ASSERT_EQ(runner.Runs(7), std::vector<ScheduleTime>{agenda_test::T("2025-06-10 12:00:00")});
  for (int again = 0; again < 3; ++again) {
    send(noon);
    tickUntil(clock.Now() + 15);
  }
  tickUntil(agenda_test::T("2025-06-10 12:03:00"));
  EXPECT_EQ(runner.Runs(7).size(), 1u) << Show(runner.Runs(7));

  send(LocalDateTime{2025, 6, 10, 12, 5, 0, 0});
  tickUntil(agenda_test::T("2025-06-10 12:06:00"));
  EXPECT_EQ(runner.Runs(7),
            (std::vector<ScheduleTime>{agenda_test::T("2025-06-10 12:00:00"), agenda_test::T("2025-06-10 12:05:00")}));
}

}  // namespace
