#include "auxcore/backup/JobStateClient.h"

#include "platform/core/Errors.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/SharedMapping.h"

#include <chrono>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Owns the mutex for one exchange and lets it go on every path.
class MutexHold {
 public:
  explicit MutexHold(platform::NamedMutex& mutex) : m_mutex(mutex) {}
  ~MutexHold() {
    if (m_held) m_mutex.Release();
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

  // A mutex left behind by a client that died mid-exchange comes back as
  // abandoned: ours now, and the block is overwritten anyway.
  bool Take(DWORD timeoutMs) {
    const DWORD rc = m_mutex.Wait(timeoutMs);
    m_held = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
    return m_held;
  }

 private:
  platform::NamedMutex& m_mutex;
  bool m_held = false;
};

}  // namespace

JobStateReply RunJobStateExchange(DWORD jobId, DWORD code, const JobStateTimeouts& timeouts,
                                  const platform::OpenOptions& open) {
  JobStateReply reply;
  auto mapping = platform::SharedMapping::Open(kJobRequestBlockName, platform::ObjectAccess::kReadWrite, open,
                                               sizeof(JobRequestBlock));
  if (!mapping) return reply;
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  auto mutex = platform::NamedMutex::Open(kJobRequestMutexName, open);
  if (!view || !mutex) return reply;

  MutexHold hold(*mutex);
  if (!hold.Take(timeouts.mutexMs)) {
    reply.outcome = JobStateOutcome::kMutexTimeout;
    return reply;
  }

  JobRequestBlock* block = view->As<JobRequestBlock>();
  StoreJobRequestWord(block->jobId, jobId);
  StoreJobRequestWord(block->code, code);
  StoreJobRequestWord(block->state, kJobRequestPosted);

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.answerMs);
  const auto poll = std::chrono::milliseconds(timeouts.pollMs == 0 ? 1 : timeouts.pollMs);
  for (;;) {
    if (LoadJobRequestWord(block->state) == kJobRequestAnswered) {
      reply.answer = LoadJobRequestWord(block->answer);
      reply.outcome = JobStateOutcome::kAnswered;
      break;
    }
    if (Clock::now() >= deadline) {
      reply.outcome = JobStateOutcome::kAnswerTimeout;
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  // Answered or not, the block is idle again before the next client may post.
  StoreJobRequestWord(block->state, kJobRequestIdle);
  return reply;
}

int SendMessageDLL(UINT jobId, UINT code) {
  const JobStateReply reply = RunJobStateExchange(jobId, code);
  return reply.outcome == JobStateOutcome::kAnswered ? 0 : -1;
}

int GetJobState(UINT jobId) {
  const JobStateReply reply = RunJobStateExchange(jobId, kJobCodeQuery);
  return reply.outcome == JobStateOutcome::kAnswered && reply.answer != 0 ? 1 : 0;
}
