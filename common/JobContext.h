// The job context that the backup service hands to every engine entry point
// (`JobRunControl`): it lives on the service's worker stack for one engine
// call, and the engine only reads it. Local jobs fill the command word and
// the log lock; a remote backup connection fills the other fields too.
// Fields are pointer-sized and keep their order, so a field's index is its
// 32-bit offset divided by four.
#pragma once

#include "common/LogLock.h"
#include "platform/core/Win32Types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The job slot's command word: 0 while the job runs, kJobCommandCancel once
// a cancel was asked for. The service writes it from another thread.
using JobCommandWord = std::atomic<DWORD>;
inline constexpr DWORD kJobCommandCancel = 612;

struct JobRunControl {
  std::uintptr_t connectionIndex = 0;  // remote backup: this connection's index within the job
  std::uintptr_t connectionCount = 0;  // remote backup: the job's expected connection count
  std::uintptr_t reportNumber = 0;     // remote backup: the ".n" suffix of the report path, 0 = none; over FTP
                                       // the run's first connection sets its own to the number it claimed
  JobCommandWord* commandWord = nullptr;
  std::uintptr_t finished = 0;         // remote backup: 1 once the connection's thread ended
  CLogLock* logLock = nullptr;         // the service's lock around every log line
  char16_t* reportPath = nullptr;      // remote backup: the job's report path, 260 units
  BYTE* connectionBuffer = nullptr;    // remote backup: 520 bytes of this connection
  ULONGLONG* sharedBytes = nullptr;    // remote backup: shared by all connections of the job
  DWORD* sharedCount = nullptr;        // remote backup: shared by all connections of the job
  void* sharedLock = nullptr;          // remote backup: the coordinator's lock over the two shared values
  void* clientRecords = nullptr;       // remote backup: the job's connection records
};

static_assert(sizeof(JobRunControl) == 12 * sizeof(void*));
static_assert(offsetof(JobRunControl, commandWord) == 12 / 4 * sizeof(void*));
static_assert(offsetof(JobRunControl, logLock) == 20 / 4 * sizeof(void*));
static_assert(offsetof(JobRunControl, clientRecords) == 44 / 4 * sizeof(void*));

// True when the context's command word asks the job to stop.
inline bool IsJobCancelled(const JobCommandWord* word) {
  return word != nullptr && word->load(std::memory_order_relaxed) == kJobCommandCancel;
}
