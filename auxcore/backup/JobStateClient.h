// The client side of the backup service's job-state channel: hands a job
// command to the service (SendMessageDLL) or asks whether one of its job
// slots runs a job (GetJobState). Each exchange runs on the caller's thread;
// a named mutex serialises the exchanges of every process, and every wait is
// bounded, so a service that is gone costs at most a time-out. A hand-over is
// tried again for as long as the service lives. Stateless and safe on any
// thread.
#pragma once

#include "auxcore/backup/JobRequestBlock.h"
#include "platform/core/Win32Types.h"
#include "platform/ipc/KernelObject.h"

// The service takes a request as soon as the wake-up event is set, and
// looks at the block once a second for a client that could not set it; both
// limits leave a wide margin. The mutex wait also covers one other client's
// whole exchange.
struct JobStateTimeouts {
  DWORD mutexMs = 15000;
  DWORD answerMs = 10000;
  DWORD pollMs = 10;
};

enum class JobStateOutcome {
  kAnswered,       // the service set the state to 1
  kNoChannel,      // no service: the block, its mutex or its header is not there
  kMutexTimeout,   // another exchange held the mutex too long; nothing posted
  kAnswerTimeout,  // posted, but never taken; the block was reset to idle
  kTakenUnanswered,  // the service took the request but did not answer in time
};

struct JobStateReply {
  JobStateOutcome outcome = JobStateOutcome::kNoChannel;
  DWORD answer = 0;  // the block's answer word, for kAnswered
  // After a time-out: whether the process that made the block still runs.
  bool serviceAlive = false;
};

// One exchange: posts `code` for `jobId`, sets the wake-up event and waits
// for the service. The objects are only opened, never created; `open` says
// whose they must be (by default root's or the caller's own uid).
JobStateReply RunJobStateExchange(DWORD jobId, DWORD code, const JobStateTimeouts& timeouts = {},
                                  const platform::OpenOptions& open = {});

struct JobHandOver {
  bool taken = false;  // else the service is gone (or was never there)
  int attempts = 0;    // exchanges it took
};

// Hands a job command over: an exchange that times out while the service
// still runs is tried again, until the service has taken the request or is
// gone, so a burst of hand-overs loses none of them.
JobHandOver HandOverJobCommand(DWORD jobId, DWORD code, const JobStateTimeouts& timeouts = {},
                               const platform::OpenOptions& open = {});

// Posts a job command (612 cancel, 613 to 620 start a job) through
// HandOverJobCommand. 0 when the service took it, -1 when there is no
// service or it went away before taking the request.
int SendMessageDLL(UINT jobId, UINT code);

// 1 when a job slot of the backup service runs the job; 0 when none does,
// when there is no service, or when it did not answer in time.
int GetJobState(UINT jobId);
