// The tick with a runner that holds its jobs: one job never runs twice at
// once, ended threads are reaped one per tick, deleted jobs are purged while
// a thread may still hold them, and the job table file follows.
#include "AgendaTestSupport.h"

#include "agendasvc/JobTableFile.h"
#include "agendasvc/SchedulerTick.h"
#include "jobdef/JobDefFormat.h"

#include <condition_variable>
#include <map>
#include <mutex>

using agenda_test::T;

namespace {

// Holds every job until released; counts runs and the most runs of one id
// at the same moment.
class CHoldingRunner : public IJobRunner {
 public:
  void RunJob(CScheduledJob& job) override {
    std::unique_lock guard(m_lock);
    const DWORD id = job.GetJobId();
    ++m_runs[id];
    m_maxConcurrent[id] = std::max(m_maxConcurrent[id], ++m_active[id]);
    m_changed.notify_all();
    m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_released; });
    --m_active[id];
    job.SetStatus(kJobStatusHandedOver);
  }
  void Release() {
    std::lock_guard guard(m_lock);
    m_released = true;
    m_changed.notify_all();
  }
  void Hold() {
    std::lock_guard guard(m_lock);
    m_released = false;
  }
  bool WaitRuns(DWORD id, int runs) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_runs[id] >= runs; });
  }
  int Runs(DWORD id) {
    std::lock_guard guard(m_lock);
    return m_runs[id];
  }
  int MaxConcurrent(DWORD id) {
    std::lock_guard guard(m_lock);
    return m_maxConcurrent[id];
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_released = false;
  std::map<DWORD, int> m_runs, m_active, m_maxConcurrent;
};

class SchedulerTickTest : public agenda_test::MachineRootTest {};

TEST_F(SchedulerTickTest, AJobNeverRunsTwiceAtOnce) {
  CManualClock clock(T("2023-06-10 07:59:00"));
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  CHoldingRunner runner;
  CIdleState idle;
  CSchedulerTick tick(table, log, clock, runner, idle);
  auto hourly = CreateScheduledJob(kCategoryHourly, 5, u"every minute", T("2023-06-10 08:00:00"), 60);
  hourly->SetTypeWord(u"standard");
  hourly->SetKindWord(u"backup");
  table.Append(hourly);
  auto other = CreateScheduledJob(kCategoryHourly, 6, u"other", T("2023-06-10 08:00:00"), 60);
  other->SetTypeWord(u"standard");
  other->SetKindWord(u"backup");
  table.Append(other);

  // Five due times pass while the first runs are held: neither job starts again.
  for (ScheduleTime t = T("2023-06-10 08:00:00"); t <= T("2023-06-10 08:05:00"); ++t) {
    clock.Set(t);
    tick.SchedulerTick();
  }
  ASSERT_TRUE(runner.WaitRuns(5, 1));
  ASSERT_TRUE(runner.WaitRuns(6, 1));
  EXPECT_EQ(runner.Runs(5), 1);
  EXPECT_EQ(tick.RecordedThreadCount(), 2u);
  EXPECT_EQ(hourly->GetStatus(), kJobStatusRunning);

  // Released: one thread is reaped per tick, then the next due time runs.
  runner.Release();
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  clock.Set(T("2023-06-10 08:05:01"));
  tick.SchedulerTick();
  EXPECT_EQ(tick.RecordedThreadCount(), 1u);
  tick.SchedulerTick();
  EXPECT_EQ(tick.RecordedThreadCount(), 0u);
  EXPECT_NE(TableText().find("job id[5]  job name[every minute] nStatus[2]"), std::string::npos);

  runner.Hold();
  for (ScheduleTime t = T("2023-06-10 08:05:02"); t <= T("2023-06-10 08:06:10"); ++t) {
    clock.Set(t);
    tick.SchedulerTick();
  }
  ASSERT_TRUE(runner.WaitRuns(5, 2));
  runner.Release();
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  EXPECT_EQ(runner.Runs(5), 2);
  EXPECT_EQ(runner.MaxConcurrent(5), 1);
  EXPECT_EQ(runner.MaxConcurrent(6), 1);
}

// Between ticks only "now" jobs that wait for their launch go: a daily job
// due this very second, whose thread may already have been reaped, would
// otherwise run a second time in the same second.
TEST_F(SchedulerTickTest, BetweenTicksOnlyWaitingNowJobsAreLaunched) {
  CManualClock clock(T("2023-06-10 12:00:00"));
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  CHoldingRunner runner;
  runner.Release();
  CIdleState idle;
  CSchedulerTick tick(table, log, clock, runner, idle);
  struct Case {
    LONG category;
    DWORD id;
    LONG flag;
    int runs;  // after the launch between ticks
  } cases[] = {
      {kCategoryNow, 1, kJobFlagActive, 1},
      {kCategoryNow, 2, kJobFlagDisabled, 0},
      {kCategoryNow, 3, kJobFlagCancelled, 0},
      {kCategoryDaily, 4, kJobFlagActive, 0},
      {kCategoryOnce, 5, kJobFlagActive, 0},
      {kCategoryHourly, 6, kJobFlagActive, 0},
  };
  for (const Case& c : cases) {
    auto job = CreateScheduledJob(c.category, c.id, u"job", T("2023-06-10 12:00:00"), 60);
    job->SetTypeWord(u"standard");
    job->SetKindWord(u"backup");
    job->SetFlag(c.flag);
    const bool everyDay[7] = {true, true, true, true, true, true, true};
    job->SetWeekdays(everyDay);
    table.Append(job);
  }
  EXPECT_TRUE(tick.LaunchWaitingNowJobs());
  ASSERT_TRUE(runner.WaitRuns(1, 1));
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  EXPECT_NE(TableText().find("job id[1]"), std::string::npos);
  // Launched once: a second call finds nothing waiting.
  EXPECT_FALSE(tick.LaunchWaitingNowJobs());
  for (const Case& c : cases) EXPECT_EQ(runner.Runs(c.id), c.runs) << c.id;

  // The tick itself still launches the due daily job, once.
  tick.SchedulerTick();
  ASSERT_TRUE(runner.WaitRuns(4, 1));
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  EXPECT_FALSE(tick.LaunchWaitingNowJobs());
  EXPECT_EQ(runner.Runs(4), 1);
  EXPECT_EQ(runner.Runs(1), 1);
}

// The one-second timer is late now and then, so two ticks can read the same
// second; a hand-over ends within milliseconds, so the first run's thread
// may already be gone by the second tick. And the desktop may send the same
// job again (its answer came late) in the second the job ran. Each due time
// still runs once.
TEST_F(SchedulerTickTest, ARunTimeIsTakenOnceWhenTwoTicksOrASecondHandOverShareItsSecond) {
  const ScheduleTime due = T("2023-06-10 12:00:00");  // a Saturday, the 10th
  CManualClock clock(due - 20);
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  CHoldingRunner runner;
  runner.Release();
  CIdleState idle;
  CSchedulerTick tick(table, log, clock, runner, idle);
  struct Case {
    LONG category;
    DWORD id;
    LONG interval;
  } cases[] = {
      {kCategoryHourly, 1, 3600},
      {kCategoryDaily, 2, 0},
      {kCategoryWeekly, 3, 0},
      {kCategoryMonthly, 4, 0},
  };
  auto send = [&](const Case& c) {
    auto job = CreateScheduledJob(c.category, c.id, u"job", due, c.interval);
    job->SetTypeWord(u"standard");
    job->SetKindWord(u"backup");
    const bool everyDay[7] = {true, true, true, true, true, true, true};
    job->SetWeekdays(everyDay);
    table.Append(job);
  };
  for (const Case& c : cases) send(c);
  tick.SchedulerTick();  // saved ahead of its time
  for (const Case& c : cases) EXPECT_EQ(runner.Runs(c.id), 0) << c.id;

  clock.Set(due);
  tick.SchedulerTick();
  for (const Case& c : cases) ASSERT_TRUE(runner.WaitRuns(c.id, 1)) << c.id;
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  // A second tick in the due second, every run already ended.
  tick.SchedulerTick();
  tick.SchedulerTick();
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  for (const Case& c : cases) EXPECT_EQ(runner.Runs(c.id), 1) << "second tick, category " << c.category;

  // Each sent again within the same second: the old object is purged by a
  // tick, the new one is ticked in that second too.
  for (const Case& c : cases) table.MarkDeleted(c.id);
  table.RequestPurge();
  tick.SchedulerTick();
  for (const Case& c : cases) send(c);
  tick.SchedulerTick();
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  for (const Case& c : cases) EXPECT_EQ(runner.Runs(c.id), 1) << "sent again, category " << c.category;

  // The minute after: nothing left due from that run time.
  for (ScheduleTime t = due + 1; t <= due + 70; ++t) {
    clock.Set(t);
    tick.SchedulerTick();
  }
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  for (const Case& c : cases) EXPECT_EQ(runner.Runs(c.id), 1) << "later, category " << c.category;

  // The next run time of each still runs: an hour later for the hourly job.
  clock.Set(due + 3600);
  tick.SchedulerTick();
  ASSERT_TRUE(runner.WaitRuns(1, 2));
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  EXPECT_EQ(runner.Runs(1), 2);
  EXPECT_EQ(runner.Runs(2), 1);
}

TEST_F(SchedulerTickTest, DeletedJobsArePurgedEvenWhileTheirThreadRuns) {
  CManualClock clock(T("2023-06-10 12:00:00"));
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  CHoldingRunner runner;
  CIdleState idle;
  CSchedulerTick tick(table, log, clock, runner, idle);
  auto now = CreateScheduledJob(kCategoryNow, 3, u"now job", T("2023-06-10 11:00:00"), 0);
  now->SetTypeWord(u"standard");
  now->SetKindWord(u"backup");
  table.Append(now);
  auto disabled = CreateScheduledJob(kCategoryNow, 4, u"disabled", T("2023-06-10 11:00:00"), 0);
  disabled->SetFlag(kJobFlagDisabled);
  table.Append(disabled);
  tick.SchedulerTick();
  ASSERT_TRUE(runner.WaitRuns(3, 1));
  EXPECT_EQ(runner.Runs(4), 0);

  table.MarkDeleted(3);
  table.RequestPurge();
  std::weak_ptr<CScheduledJob> watch = now;
  now.reset();
  clock.Advance(1);
  tick.SchedulerTick();
  EXPECT_TRUE(table.WaitPurged(1000));
  EXPECT_FALSE(table.WaitPurged(0));
  EXPECT_EQ(table.Find(3), nullptr);
  EXPECT_FALSE(watch.expired());  // the running thread keeps its job
  EXPECT_EQ(TableText().find("job id[3]"), std::string::npos);
  EXPECT_NE(TableText().find("job id[4]"), std::string::npos);

  runner.Release();
  ASSERT_TRUE(tick.WaitForJobThreads(10000));
  tick.SchedulerTick();
  EXPECT_EQ(tick.RecordedThreadCount(), 0u);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(runner.Runs(3), 1);
}


// A long series of "now" jobs, each sent when the one before has ended, as
// a desktop or a script hands them over: a job sent again starts at once,
// not when the tick (one a second) has reaped every ended thread ahead of
// it, and ended threads do not pile up (each keeps its stack until joined).
TEST_F(SchedulerTickTest, AJobSentAgainAfterALongSeriesStartsAtOnceAndEndedThreadsDoNotPileUp) {
  CManualClock clock(T("2023-06-10 12:00:00"));
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  CHoldingRunner runner;
  runner.Release();
  CIdleState idle;
  CSchedulerTick tick(table, log, clock, runner, idle);
  auto send = [&](DWORD id) {
    auto job = CreateScheduledJob(kCategoryNow, id, u"series", T("2023-06-10 11:00:00"), 0);
    job->SetTypeWord(u"standard");
    job->SetKindWord(u"backup");
    table.Append(job);
  };
  // Sent ten at a time, each ten launched together once the ten before
  // have ended.
  constexpr DWORD kBatch = 10;
  size_t mostRecorded = 0;
  for (DWORD first = 1; first <= 1000; first += kBatch) {
    if (first == 901) {
      // Job 900 sent again: its old entry is purged by the next tick, then
      // the new one is launched as soon as it is in the table.
      table.MarkDeleted(900);
      table.RequestPurge();
      clock.Advance(1);
      tick.SchedulerTick();
      ASSERT_TRUE(table.WaitPurged(1000));
      send(900);
      EXPECT_TRUE(tick.LaunchWaitingNowJobs());
      ASSERT_TRUE(runner.WaitRuns(900, 2));
      ASSERT_TRUE(tick.WaitForJobThreads(10000));
    }
    for (DWORD id = first; id < first + kBatch; ++id) send(id);
    ASSERT_TRUE(tick.LaunchWaitingNowJobs()) << first;
    for (DWORD id = first; id < first + kBatch; ++id) ASSERT_TRUE(runner.WaitRuns(id, 1));
    ASSERT_TRUE(tick.WaitForJobThreads(10000));
    mostRecorded = std::max(mostRecorded, tick.RecordedThreadCount());
    // A tick now and then, as a second passes every so many jobs.
    if (first % 100 == 1) {
      clock.Advance(1);
      tick.SchedulerTick();
    }
  }
  EXPECT_EQ(runner.Runs(900), 2);
  EXPECT_LE(mostRecorded, size_t{kBatch});
  // The tick itself still reaps one a second.
  const size_t before = tick.RecordedThreadCount();
  ASSERT_GE(before, 1u);  // the batch's last thread, at least, ended after its launch
  tick.SchedulerTick();
  EXPECT_EQ(tick.RecordedThreadCount(), before - 1);
  EXPECT_NE(TableText().find("job id[1000]  job name[series] nStatus[2]"), std::string::npos);
}

}  // namespace
