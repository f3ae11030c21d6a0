// Reads the job definition files "<data>\Jobs\<id>.bjf" into job objects of
// their schedule category, keeping only what scheduling and launching need,
// and lists the jobs folder. A file that cannot be parsed, has words outside
// the vocabulary or impossible schedule values is reported to the logs and
// gives no object. Holds no state between calls; one call at a time per
// object (the logs are thread-safe).
#pragma once

#include "agendasvc/JobScheduler.h"
#include "agendasvc/JobTableFile.h"
#include "agendasvc/LocalHost.h"
#include "agendasvc/SchedulerLog.h"

#include <memory>
#include <vector>

class CJobDefinitionLoader {
 public:
  // `dataFolder` in Windows form ending in "\".
  CJobDefinitionLoader(const CString& dataFolder, CSchedulerLog& log, const LocalHostIdentity& identity)
      : m_dataFolder(dataFolder), m_log(log), m_identity(identity) {}

  CString JobsFolder() const { return m_dataFolder + u"Jobs\\"; }
  CString JobFilePath(DWORD jobId) const;

  // 0 with the new object in `job`, or -1 with `job` empty.
  int LoadJobDefinition(DWORD jobId, std::shared_ptr<CScheduledJob>& job);
  // For "restart_jobid": categories 1 to 6 only, always built as a now job
  // so that it runs once.
  int LoadRestartJob(DWORD jobId, std::shared_ptr<CScheduledJob>& job);
  // The ids of the files "<digits>.bjf" of the jobs folder.
  std::vector<DWORD> ScanJobFolder();

  // What a delete needs of a job file the table does not hold (one never
  // announced, or one the loader refused): its name, type word and kind word
  // as a load would give them. False when the file does not read as a job.
  struct JobFileWords {
    CString name;
    CString type;
    CString kind;
  };
  bool ReadJobFileWords(DWORD jobId, JobFileWords& words);

 private:
  int Load(DWORD jobId, bool restart, std::shared_ptr<CScheduledJob>& job);

  CString m_dataFolder;
  CSchedulerLog& m_log;
  LocalHostIdentity m_identity;
};

// The start-up load: every job of the folder in listing order, a second job
// of an id already in the table discarded; a job takes the status of the
// first record of its id, else a now or once job whose start time has
// passed is done at start-up (status 4). Answers how many jobs were added.
size_t LoadJobFolder(CJobScheduler& table, CJobDefinitionLoader& loader, const std::vector<JobLogRecord>& records,
                     ScheduleTime now);
