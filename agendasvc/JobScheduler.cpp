/*
 * Keeps the shared job list and the signals around its purges. A deleted job is first marked, then
 * taken out by Purge, which counts acknowledgements that WaitPurged consumes. The list and the
 * signals have separate locks, and no method here holds both at once.
 */
#include "agendasvc/JobScheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

CJobScheduler::JobPtr CJobScheduler::Find(DWORD jobId) const {
  auto lock = Lock();
  for (const auto& job : m_jobs)
    if (job->GetJobId() == jobId && job->GetFlag() != kJobFlagDeleted) return job;
  return nullptr;
}

void CJobScheduler::MarkDeleted(DWORD jobId) {
  auto lock = Lock();
  for (const auto& job : m_jobs)
    if (job->GetJobId() == jobId) job->SetFlag(kJobFlagDeleted);
}

bool CJobScheduler::Holds(DWORD jobId) const {
  auto lock = Lock();
  for (const auto& job : m_jobs)
    if (job->GetJobId() == jobId) return true;
  return false;
}

void CJobScheduler::Append(JobPtr job) {
  if (!job) return;
  auto lock = Lock();
  m_jobs.push_back(std::move(job));
}

// Objects replaced here raise no acknowledgement, unlike those removed by Purge.
size_t CJobScheduler::Replace(JobPtr job) {
  if (!job) return 0;
  auto lock = Lock();
  const DWORD id = job->GetJobId();
  auto keep = std::remove_if(m_jobs.begin(), m_jobs.end(), [id](const JobPtr& old) { return old->GetJobId() == id; });
  const size_t removed = static_cast<size_t>(m_jobs.end() - keep);
  m_jobs.erase(keep, m_jobs.end());
  m_jobs.push_back(std::move(job));
  return removed;
}

size_t CJobScheduler::Purge() {
  size_t removed = 0;
  {
    auto lock = Lock();
    auto keep = std::remove_if(m_jobs.begin(), m_jobs.end(),
                               [](const JobPtr& job) { return job->GetFlag() == kJobFlagDeleted; });
    removed = static_cast<size_t>(m_jobs.end() - keep);
    m_jobs.erase(keep, m_jobs.end());
  }
  // The list lock is already released here, so a woken waiter can use the table at once.
  if (removed) {
    std::lock_guard guard(m_eventLock);
    m_purgeAcks += removed;
    m_purged.notify_all();
  }
  return removed;
}

std::vector<CJobScheduler::JobPtr> CJobScheduler::Jobs() const {
  auto lock = Lock();
  return m_jobs;
}

size_t CJobScheduler::Count() const {
  auto lock = Lock();
  return m_jobs.size();
}

void CJobScheduler::RequestPurge() {
  std::lock_guard guard(m_eventLock);
  m_purgeRequested = true;
}

// Reads and clears in one step under the lock; several requests before a tick merge into one
// purge.
bool CJobScheduler::TakePurgeRequest() {
  std::lock_guard guard(m_eventLock);
  return std::exchange(m_purgeRequested, false);
}

// Call it without holding Lock(), or Purge on another thread cannot get in. Acknowledgements are
// counted, not tied to a job: a purge of three jobs satisfies three waits, even later ones.
bool CJobScheduler::WaitPurged(unsigned timeoutMs) {
  std::unique_lock guard(m_eventLock);
  if (!m_purged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_purgeAcks > 0; }))
    return false;
  --m_purgeAcks;
  return true;
}
