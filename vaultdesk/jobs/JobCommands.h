// The job manager's commands and the states of its menus: run, stop,
// delete, enable or disable one job or all jobs of a category. File, image
// and migration jobs go to the scheduler; continuous jobs to the protection
// service. The menus offer only what the job's state allows.
#pragma once

#include "vaultdesk/jobs/JobStatusRecord.h"
#include "vaultdesk/jobs/ReportPaths.h"

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <optional>
#include <string>
#include <vector>

// Command ids of the job manager's menus.
enum JobCommandId : UINT {
  kCmdRunNow = 6005,
  kCmdStop = 6026,
  kCmdDelete = 6004,
  kCmdToggle = 894,
  kCmdDisableAll = 895,
  kCmdEnableAll = 899,
  kCmdEdit = 1428,
  kCmdSaveReport = 6022,
  kCmdDeleteLog = 932,
  kCmdRefresh = 6023,
};

struct MenuItemState {
  UINT id;
  bool enabled;
  CString text;  // empty: the menu's own text
};

// The job pop-up for a record: while it runs (text 836) only stop; else run
// only when enabled, and delete, edit and the toggle (its text 893 "disable"
// while enabled, 896 "enable" while disabled).
std::vector<MenuItemState> JobMenuStates(const JobRecordFields& record, bool enabled);

// Which pop-up a right click on a list row opens: none for a row without a
// report (text 837) or while a category is selected; else the report row
// pop-up, with "delete log" only for continuous jobs.
enum class RowMenu { kNone, kReportRow, kReportRowWithLog };
RowMenu RowMenuFor(const JobRecordFields& row, bool categorySelected, bool continuousJob);

// The report row pop-up: save report, delete log (only on a continuous job's
// row) and refresh; nothing for kNone.
std::vector<MenuItemState> ReportRowMenuStates(RowMenu menu);

// The category pop-up: enable all and disable all while the category lists
// a job, refresh always.
std::vector<MenuItemState> CategoryMenuStates(size_t jobCount);

// Copies a row's report file (a Windows path, as records keep it; a
// progress file that is gone stands for its newest permanent copy) to
// `target` (a Linux path the save dialog chose), replacing it. False with
// `error` saying what to do when the report is gone or is no file or the
// copy fails; the report is never touched.
bool SaveReportCopy(const CString& report, const std::string& target, std::string& error);

// The job file "edit" opens in its page (a Linux path, the existing file
// found without regard to case); none for a continuous job, which lives in
// the protection service, or when the file is gone.
std::optional<std::string> JobFileToEdit(const CJobPaths& paths, const JobRecordFields& record);

// Deletes a continuous job's log file: normal attributes first (a read-only
// log is deleted too). False when there is no such file or it stays.
bool DeleteJobLog(const CString& logPath);

// Where the scheduler's commands go (the scheduler client over libJobkick,
// or a test's stand-in).
class IJobScheduler {
 public:
  virtual ~IJobScheduler() = default;
  virtual int Rerun(int jobId) = 0;
  virtual int Cancel(int jobId) = 0;
  virtual int Delete(int jobId) = 0;
  virtual int ChangeState(int jobId, bool enabled) = 0;
  // Saves the job file with its new state under its id.
  virtual bool StoreState(const CString& jobFile, int jobId, bool enabled) = 0;
};

// The protection service's job calls for continuous jobs.
class IContinuousJobs {
 public:
  virtual ~IContinuousJobs() = default;
  virtual bool Backup(JobStatusRecord& record, bool start) = 0;
  virtual bool Remove(JobStatusRecord& record) = 0;
  virtual bool Activate(JobStatusRecord& record, bool active) = 0;
  virtual bool IsEnabled(const JobStatusRecord& record) = 0;
};

// Deletes a job through the scheduler and waits for its job file to go:
// 1 once it is gone (or was never there), 0 for id 0 or when it is still
// there after `waitMs`. The wizards show message 890 on 0.
int DeleteJobAndWait(const CJobPaths& paths, IJobScheduler& scheduler, int jobId, int waitMs = 5000);

class CJobCommands {
 public:
  CJobCommands(const CJobPaths& paths, IJobScheduler& scheduler, IContinuousJobs* continuous = nullptr)
      : m_paths(paths), m_scheduler(scheduler), m_continuous(continuous) {}

  bool Run(JobStatusRecord& record);
  bool Stop(JobStatusRecord& record);
  // After the user answered Yes to text 928: the job is marked gone, so its
  // monitor asks for the category to be rebuilt once its report is gone.
  bool Delete(JobStatusRecord& record);
  // Flips the job's state; answers the tree image (4 enabled, 5 disabled),
  // or -1 when the job file cannot be read or saved (nothing changed then).
  int Toggle(JobStatusRecord& record);
  // Every job of the list enabled or disabled; the images per record.
  std::vector<int> SetAll(const std::vector<JobRecordRef>& records, bool enabled);
  bool IsEnabled(JobStatusRecord& record);

 private:
  int SetState(JobStatusRecord& record, bool enabled);

  CJobPaths m_paths;
  IJobScheduler& m_scheduler;
  IContinuousJobs* m_continuous;
};
