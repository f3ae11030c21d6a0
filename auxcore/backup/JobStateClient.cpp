#include "auxcore/backup/JobStateClient.h"

#include "platform/core/Errors.h"
#include "platform/ipc/NamedEvent.h"
#include "platform/ipc/NamedMutex.h"
#include "platform/ipc/SharedMapping.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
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

// The service writes its process id into the block's last word; a client
// that timed out asks whether that process still runs. An id it cannot tell
// counts as running, so no request is dropped on a guess.
bool ServiceAlive(JobRequestBlock* block) {
  const DWORD word = LoadJobRequestWord(block->serviceWord);
  if (word == 0 || word > static_cast<DWORD>(std::numeric_limits<pid_t>::max())) return true;
  return ::kill(static_cast<pid_t>(word), 0) == 0 || errno == EPERM;
}

bool SwapState(DWORD& word, DWORD from, DWORD to) {
  return std::atomic_ref<DWORD>(word).compare_exchange_strong(from, to);
}

}  // namespace

JobStateReply RunJobStateExchange(DWORD jobId, DWORD code, const JobStateTimeouts& timeouts,
                                  const platform::OpenOptions& open) {
  JobStateReply reply;
  // A block or mutex whose header was overwritten does not open: that is a
  // service that does not serve, until it has made them again.
  auto mapping = platform::SharedMapping::Open(kJobRequestBlockName, platform::ObjectAccess::kReadWrite, open,
                                               sizeof(JobRequestBlock));
  if (!mapping) return reply;
  auto view = mapping->MapView(platform::ObjectAccess::kReadWrite);
  auto mutex = platform::NamedMutex::Open(kJobRequestMutexName, open);
  if (!view || !mutex) return reply;
  JobRequestBlock* block = view->As<JobRequestBlock>();

  MutexHold hold(*mutex);
  if (!hold.Take(timeouts.mutexMs)) {
    reply.outcome = JobStateOutcome::kMutexTimeout;
    reply.serviceAlive = ServiceAlive(block);
    return reply;
  }

  StoreJobRequestWord(block->jobId, jobId);
  StoreJobRequestWord(block->code, code);
  StoreJobRequestWord(block->state, kJobRequestPosted);
  // Without the event the service still finds the request within a second.
  if (auto wake = platform::NamedEvent::Open(kJobRequestWakeName, open)) wake->Set();

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts.answerMs);
  const auto poll = std::chrono::milliseconds(timeouts.pollMs == 0 ? 1 : timeouts.pollMs);
  for (;;) {
    if (LoadJobRequestWord(block->state) == kJobRequestAnswered) {
      reply.answer = LoadJobRequestWord(block->answer);
      reply.outcome = JobStateOutcome::kAnswered;
      break;
    }
    if (Clock::now() >= deadline) {
      // Taken or not is decided by who moves the state word first: a request
      // withdrawn here can never be taken late, one taken is not sent twice.
      if (SwapState(block->state, kJobRequestPosted, kJobRequestIdle)) {
        reply.outcome = JobStateOutcome::kAnswerTimeout;
      } else if (LoadJobRequestWord(block->state) == kJobRequestAnswered) {
        reply.answer = LoadJobRequestWord(block->answer);
        reply.outcome = JobStateOutcome::kAnswered;
      } else {
        reply.outcome = JobStateOutcome::kTakenUnanswered;
      }
      reply.serviceAlive = ServiceAlive(block);
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  // Answered or not, the block is idle again before the next client may post.
  StoreJobRequestWord(block->state, kJobRequestIdle);
  return reply;
}

JobHandOver HandOverJobCommand(DWORD jobId, DWORD code, const JobStateTimeouts& timeouts,
                               const platform::OpenOptions& open) {
  JobHandOver result;
  for (;;) {
    ++result.attempts;
    const JobStateReply reply = RunJobStateExchange(jobId, code, timeouts, open);
    switch (reply.outcome) {
      case JobStateOutcome::kAnswered:
      case JobStateOutcome::kTakenUnanswered:
        result.taken = true;
        return result;
      case JobStateOutcome::kNoChannel:
        return result;
      case JobStateOutcome::kMutexTimeout:
      case JobStateOutcome::kAnswerTimeout:
        // Nothing was taken: a burst of other clients, or a service whose
        // slots are all busy. Wait again while it lives.
        if (!reply.serviceAlive) return result;
        break;
    }
  }
}

int SendMessageDLL(UINT jobId, UINT code) { return HandOverJobCommand(jobId, code).taken ? 0 : -1; }

int GetJobState(UINT jobId) {
  const JobStateReply reply = RunJobStateExchange(jobId, kJobCodeQuery);
  return reply.outcome == JobStateOutcome::kAnswered && reply.answer != 0 ? 1 : 0;
}
