// The job manager's ties to the rest of the machine: whether the backup
// service still holds a job (its job-state channel), the after-job actions
// (the sound, and the power action after backups only), the scheduler's
// commands, and the status memory of a continuous job.
#pragma once

#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/ReportParser.h"

#include "jobdef/document/UiServices.h"

#include <functional>
#include <memory>
#include <string>

// Asks the backup service: kRunning when a slot runs the job, kNoSlot when
// it answered that none does, kCannotAsk for every other outcome (no
// service, a busy channel, no answer in time).
JobSlotState AskJobSlot(int jobId);

// After-backup power actions as the options store them.
enum AfterJobPower { kPowerNone = 0, kPowerOff = 2, kPowerLogOff = 3, kPowerHibernate = 4, kPowerSuspend = 5 };

// Runs once per finished run (the parsers see to that): the sound when the
// job file's `tone` is not 0, and, after a backup only, the power action the
// options name. The power action is asked for interactively and never
// forced, so the user's programs may save their work.
class CAfterJobActions {
 public:
  struct Hooks {
    std::function<void()> sound;
    std::function<int()> powerChoice;  // the options' after-backup value
    std::function<void(AfterJobPower)> power;
  };
  CAfterJobActions(const CJobPaths& paths, Hooks hooks) : m_paths(paths), m_hooks(std::move(hooks)) {}
  void Run(const JobRecordFields& record);

 private:
  CJobPaths m_paths;
  Hooks m_hooks;
};

// The scheduler through its client library; the state is saved into the
// job file through the job file store, which the scheduler moves into place.
class CSchedulerJobs : public IJobScheduler {
 public:
  explicit CSchedulerJobs(IUiServices& ui, std::string programFolder = {});
  ~CSchedulerJobs() override;
  int Rerun(int jobId) override;
  int Cancel(int jobId) override;
  int Delete(int jobId) override;
  int ChangeState(int jobId, bool enabled) override;
  bool StoreState(const CString& jobFile, int jobId, bool enabled) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Fills a continuous job's record from the service's status block (4,096
// bytes, as the service lays it out). The path is read only from inside the
// block and only when it is terminated before the block's end; both percents
// stay within 0 to 100. Answers false when `bytes` is no whole block.
bool ReadContinuousStatus(const void* bytes, std::size_t size, JobRecordFields& record);
// The same from the named block of the job, opened read-only; false when
// the block is not there.
bool PollContinuousStatus(JobStatusRecord& record);
