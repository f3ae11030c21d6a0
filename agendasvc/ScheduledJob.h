// One job definition as the scheduler keeps it: what scheduling and launching
// need of the job file, the status and flags, and the pending run times from
// which the due tests decide. One class per schedule category derives from
// CScheduledJob. The job table (CJobScheduler) owns the objects through
// shared pointers, and a job thread holds one too, so an object outlives
// its thread. Threading: status, flag, enabled, launched and the migration
// stop word are atomic and may be touched from any thread; everything else,
// the pending run times above all, belongs to the thread that holds the
// job table's lock.
#pragma once

#include "agendasvc/SchedulerClock.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

enum : LONG {
  kJobStatusWaiting = 0,
  kJobStatusRunning = 1,
  kJobStatusHandedOver = 2,
  kJobStatusDoneAtStartup = 4,
  kJobStatusFailed = 5,
};

enum : LONG {
  kJobFlagActive = 0,
  kJobFlagCancelled = 1,
  kJobFlagDisabled = 3,
  kJobFlagDeleted = 4,
};

// A due time is found by a tick within this many seconds after it.
inline constexpr ScheduleTime kDueWindowSeconds = 59;

struct SourceHost {
  CString name;     // lower case
  CString address;
  friend bool operator==(const SourceHost&, const SourceHost&) = default;
};

struct SourceNodeEntry {
  SourceHost host;
  CString name;     // "hd_number" or "path"
  CString value;
};

// The destination of a restore job.
struct CJobDestination {
  std::vector<CString> paths;
  CString host;     // lower case
  CString address;
  LONG diskNumber = -1;
};

class CScheduledJob {
 public:
  CScheduledJob(LONG category, DWORD jobId, const CString& name, ScheduleTime start);
  virtual ~CScheduledJob() = default;
  CScheduledJob(const CScheduledJob&) = delete;
  CScheduledJob& operator=(const CScheduledJob&) = delete;

  // The next run time by the category's rule, then the pending run times.
  virtual void ScheduleNext(ScheduleTime now) = 0;
  // 0 when the job is due now, 1 otherwise. A hit marks every pending run
  // time earlier than now done; the run time it hit is LastDueRunTime().
  virtual LONG IsNotDue(ScheduleTime now);
  ScheduleTime LastDueRunTime() const { return m_lastDue; }
  virtual void SetLaunched(LONG value) {}

  void UpdatePendingTimes(ScheduleTime now);
  void MarkPendingDone(ScheduleTime t);
  // As IsNotDue with the window (P, P + window) around each pending time P.
  LONG IsNotDueWithin(ScheduleTime now, ScheduleTime window);
  bool HasSourceDiskNumber() const;
  // A migration of mode "low": launched only while the machine is idle.
  bool IsLowPriority() const;

  const std::map<ScheduleTime, LONG>& PendingRunTimes() const { return m_pending; }

  LONG GetCategory() const { return m_category; }
  DWORD GetJobId() const { return m_jobId; }
  const CString& GetJobName() const { return m_jobName; }
  ScheduleTime GetStartTime() const { return m_startTime; }
  ScheduleTime GetNextRunTime() const { return m_nextRunTime; }
  void SetNextRunTime(ScheduleTime t) { m_nextRunTime = t; }

  LONG GetStatus() const { return m_status.load(); }
  void SetStatus(LONG status) { m_status.store(status); }
  LONG GetFlag() const { return m_flag.load(); }
  void SetFlag(LONG flag) { m_flag.store(flag); }
  LONG GetEnabled() const { return m_enabled.load(); }
  void SetEnabled(LONG enabled) { m_enabled.store(enabled); }
  LONG GetLaunched() const { return m_launched.load(); }

  const CString& GetModeWord() const { return m_modeWord; }
  void SetModeWord(const CString& word) { m_modeWord = word; }
  LONG GetIdleTime() const { return m_idleTime; }
  void SetIdleTime(LONG minutes) { m_idleTime = minutes; }
  LONG GetRetryTime() const { return m_retryTime; }
  void SetRetryTime(LONG minutes) { m_retryTime = minutes; }
  const CString& GetMediaKind() const { return m_mediaKind; }
  void SetMediaKind(const CString& kind) { m_mediaKind = kind; }
  LONG GetThreadPriority() const { return m_threadPriority; }
  void SetThreadPriority(LONG priority) { m_threadPriority = priority; }
  const std::vector<SourceHost>& GetSourceHosts() const { return m_sourceHosts; }
  void AddSourceHost(const SourceHost& host) { m_sourceHosts.push_back(host); }
  const std::vector<SourceNodeEntry>& GetSourceNodes() const { return m_sourceNodes; }
  void AddSourceNode(const SourceNodeEntry& entry) { m_sourceNodes.push_back(entry); }
  const CJobDestination* GetDestination() const { return m_destination.get(); }
  void SetDestination(const CJobDestination& destination) {
    m_destination = std::make_unique<CJobDestination>(destination);
  }
  const CString& GetDestinationAddress() const { return m_destinationAddress; }
  void SetDestinationAddress(const CString& address) { m_destinationAddress = address; }
  const CString& GetSourceHostName() const { return m_sourceHostName; }
  void SetSourceHostName(const CString& name) { m_sourceHostName = name; }
  const CString& GetKindWord() const { return m_kindWord; }
  void SetKindWord(const CString& word) { m_kindWord = word; }
  const CString& GetTypeWord() const { return m_typeWord; }
  void SetTypeWord(const CString& word) { m_typeWord = word; }
  const bool* GetWeekdays() const { return m_weekdays; }
  void SetWeekdays(const bool weekdays[7]);
  LONG GetInterval() const { return m_interval; }
  LONG GetReached() const { return m_reached; }
  // The day of month that a monthly job keeps (the schedule's `day`); the
  // start time alone cannot carry a 31st in a shorter month.
  LONG GetMonthlyDay() const { return m_monthlyDay; }
  void SetMonthlyDay(LONG day) { m_monthlyDay = day; }
  // The local time of day the job runs at, as its schedule gives it: the
  // start instant cannot carry a time that the start day's clock skipped.
  // Taken from the start time at construction.
  void SetTimeOfDay(int hour, int minute, int second);
  int GetHour() const { return m_hour; }
  int GetMinute() const { return m_minute; }
  int GetSecond() const { return m_second; }

  // The stop word handed to the migration library; one per job, so that
  // cancelling one migration leaves the others running.
  LONG* MigrationStopWord() { return &m_migrationStop; }
  void RequestMigrationStop();
  void ResetMigrationStop();

 protected:
  std::map<ScheduleTime, LONG> m_pending;
  ScheduleTime m_nextRunTime;
  std::atomic<LONG> m_launched{0};
  LONG m_interval = 0;
  LONG m_reached = 0;
  LONG m_monthlyDay = 0;
  ScheduleTime m_lastDue = 0;
  int m_hour = 0;
  int m_minute = 0;
  int m_second = 0;

 private:
  CString m_modeWord;
  LONG m_idleTime = 0;
  LONG m_retryTime = 0;
  CString m_mediaKind;
  LONG m_threadPriority = 0;
  std::vector<SourceHost> m_sourceHosts;
  std::vector<SourceNodeEntry> m_sourceNodes;
  std::unique_ptr<CJobDestination> m_destination;
  LONG m_category;
  std::atomic<LONG> m_status{kJobStatusWaiting};
  DWORD m_jobId;
  CString m_jobName;
  CString m_destinationAddress;
  CString m_sourceHostName;
  CString m_kindWord;
  CString m_typeWord;
  ScheduleTime m_startTime;
  bool m_weekdays[7] = {};
  std::atomic<LONG> m_flag{kJobFlagActive};
  std::atomic<LONG> m_enabled{1};
  alignas(4) LONG m_migrationStop = 0;
};

class CNowJob : public CScheduledJob {
 public:
  CNowJob(DWORD jobId, const CString& name, ScheduleTime start);
  void ScheduleNext(ScheduleTime now) override;
  LONG IsNotDue(ScheduleTime now) override;
  void SetLaunched(LONG value) override { m_launched.store(value); }
  LONG IsNotDueWithinLaunched(ScheduleTime now, ScheduleTime window);
};

class COnceJob : public CScheduledJob {
 public:
  COnceJob(DWORD jobId, const CString& name, ScheduleTime start);
  void ScheduleNext(ScheduleTime now) override;
  LONG IsNotDue(ScheduleTime now) override;
  void SetLaunched(LONG value) override { m_launched.store(value); }
  LONG IsNotDueWithinLaunched(ScheduleTime now, ScheduleTime window);
};

class CHourlyJob : public CScheduledJob {
 public:
  CHourlyJob(DWORD jobId, const CString& name, ScheduleTime start, LONG intervalSeconds);
  void ScheduleNext(ScheduleTime now) override;
};

class CDailyJob : public CScheduledJob {
 public:
  CDailyJob(DWORD jobId, const CString& name, ScheduleTime start);
  void ScheduleNext(ScheduleTime now) override;
};

// Weekdays are the tick's business; the next-run rule is the daily one.
class CWeeklyJob : public CScheduledJob {
 public:
  CWeeklyJob(DWORD jobId, const CString& name, ScheduleTime start);
  void ScheduleNext(ScheduleTime now) override;
};

class CMonthlyJob : public CScheduledJob {
 public:
  CMonthlyJob(DWORD jobId, const CString& name, ScheduleTime start);
  void ScheduleNext(ScheduleTime now) override;
};

class CContinuousJob : public CScheduledJob {
 public:
  CContinuousJob(DWORD jobId, const CString& name, ScheduleTime start);
  void ScheduleNext(ScheduleTime now) override;
  LONG IsNotDue(ScheduleTime now) override { return 1; }
};

// The same time of day k months later; the day is lowered to the length of
// the target month.
ScheduleTime AddMonths(ScheduleTime t, int months);

// The object of a category's class, or null for a category outside 1..7.
std::shared_ptr<CScheduledJob> CreateScheduledJob(LONG category, DWORD jobId, const CString& name,
                                                  ScheduleTime start, LONG intervalSeconds);
