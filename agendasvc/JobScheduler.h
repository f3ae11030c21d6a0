// The job table: every job object of the scheduler in insertion order, with
// the purge request that the command server raises for a deleted job and
// the acknowledgements of the tick's purges. One per process. One recursive lock guards
// the list; the tick, the command server and the job table writer each hold
// it around their whole use of the list (Lock()), so none of them sees the
// list change under it.
#pragma once

#include "agendasvc/ScheduledJob.h"
#include "platform/core/String.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CJobScheduler {
 public:
  using JobPtr = std::shared_ptr<CScheduledJob>;

  explicit CJobScheduler(const CString& dataFolder = CString()) : m_dataFolder(dataFolder) {}

  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(m_lock); }

  // The first job with that id that is not marked deleted, or null.
  JobPtr Find(DWORD jobId) const;
  // Flag 4 on every job with that id.
  void MarkDeleted(DWORD jobId);
  void Append(JobPtr job);
  // Takes every object of the job's id out of the list and appends the job,
  // in one step: a job sent again replaces its old object at once, without
  // waiting for a tick. A job thread that still runs an old object keeps
  // it alive. Answers how many objects went.
  size_t Replace(JobPtr job);
  // Whether any object of that id is in the table, marked deleted or not.
  bool Holds(DWORD jobId) const;
  // Removes every job marked deleted; a job thread that still runs one keeps
  // its object alive. Acknowledges once per removed job; answers the count.
  size_t Purge();
  // The list as it is now (the objects, not copies of them).
  std::vector<JobPtr> Jobs() const;
  size_t Count() const;

  // The command server asks for a purge at the next tick ...
  void RequestPurge();
  // ... which the tick takes, clearing the request.
  bool TakePurgeRequest();
  // One acknowledgement of a purged job, waiting up to `timeoutMs`.
  bool WaitPurged(unsigned timeoutMs);

  // The data folder, ending in "\".
  const CString& GetDataFolder() const { return m_dataFolder; }
  void SetDataFolder(const CString& folder) { m_dataFolder = folder; }
  unsigned GetTimerId() const { return m_timerId; }
  void SetTimerId(unsigned id) { m_timerId = id; }

 private:
  mutable std::recursive_mutex m_lock;
  std::vector<JobPtr> m_jobs;
  CString m_dataFolder;
  unsigned m_timerId = 0;

  std::mutex m_eventLock;
  std::condition_variable m_purged;
  bool m_purgeRequested = false;
  size_t m_purgeAcks = 0;
};
