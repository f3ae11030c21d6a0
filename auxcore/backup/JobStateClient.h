// The client side of the backup service's job-state channel: hands a job
// command to the service (SendMessageDLL) or asks whether one of its job
// slots runs a job (GetJobState). Each call is one exchange on the caller's
// thread; a named mutex serialises the exchanges of every process, and every
// wait is bounded, so a service that is gone or hung costs a time-out, never
// a hang. Stateless and safe on any thread.
#pragma once

#include "auxcore/backup/JobRequestBlock.h"
#include "platform/core/Win32Types.h"
#include "platform/ipc/KernelObject.h"

// The service polls its block about once a second; both limits leave it a
// wide margin. The mutex wait also covers one other client's whole exchange.
struct JobStateTimeouts {
  DWORD mutexMs = 15000;
  DWORD answerMs = 10000;
  DWORD pollMs = 10;
};

enum class JobStateOutcome {
  kAnswered,       // the service set the state to 1
  kNoChannel,      // no service: the block or its mutex is not there
  kMutexTimeout,   // another exchange held the mutex too long; nothing posted
  kAnswerTimeout,  // posted, but never answered; the block was reset to idle
};

struct JobStateReply {
  JobStateOutcome outcome = JobStateOutcome::kNoChannel;
  DWORD answer = 0;  // the block's answer word, for kAnswered
};

// One exchange: posts `code` for `jobId` and waits for the service. The
// objects are only opened, never created; `open` says whose they must be
// (by default root's or the caller's own uid).
JobStateReply RunJobStateExchange(DWORD jobId, DWORD code, const JobStateTimeouts& timeouts = {},
                                  const platform::OpenOptions& open = {});

// Posts a job command (612 cancel, 613 to 620 start a job). 0 when the
// service took it, -1 when there is no service or it did not take the
// request in time (the scheduler does not read the answer).
int SendMessageDLL(UINT jobId, UINT code);

// 1 when a job slot of the backup service runs the job; 0 when none does,
// when there is no service, or when it did not answer in time.
int GetJobState(UINT jobId);
