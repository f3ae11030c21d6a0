// The job-state channel between local clients and the backup service: the
// 20-byte block both sides map, the names of the block, of the mutex that
// serialises clients and of the wake-up event, the command codes and the
// state words. The backup
// service creates both objects and owns them; clients (JobStateClient.h) only
// open them, for one exchange at a time. The service's side includes this
// header too. The fields are aligned 32-bit words that two processes touch
// without a common lock: read and write them only through the two helpers.
#pragma once

#include "platform/core/Win32Types.h"

#include <atomic>
#include <cstddef>

struct JobRequestBlock {
  DWORD state;        // JobRequestState
  DWORD answer;       // query answer: 1 when a job slot runs the job
  DWORD code;         // JobCommandCode, written by the client
  DWORD jobId;        // written by the client
  DWORD serviceWord;  // the service's own; clients leave it alone
};
static_assert(sizeof(JobRequestBlock) == 20);
static_assert(offsetof(JobRequestBlock, state) == 0);
static_assert(offsetof(JobRequestBlock, answer) == 4);
static_assert(offsetof(JobRequestBlock, code) == 8);
static_assert(offsetof(JobRequestBlock, jobId) == 12);
static_assert(offsetof(JobRequestBlock, serviceWord) == 16);

inline constexpr char16_t kJobRequestBlockName[] = u"Global\\{258FB4BD-2668-46b7-A0CF-B560D0596985}_map";
inline constexpr char16_t kJobRequestMutexName[] = u"Global\\{C85D6301-4C84-4138-BB0F-AE3050F2C9B9}_mutex";
// An automatic-reset event that a client sets right after it posted, so the
// service takes the request at once instead of at its next one-second look.
// A client that cannot open it posts all the same and waits for that look.
inline constexpr char16_t kJobRequestWakeName[] = u"Global\\{258FB4BD-2668-46b7-A0CF-B560D0596985}_wake";

// A request goes 0 -> 3 (client, holding the mutex) -> 2 (service took it)
// -> 1 (service acknowledged or answered) -> 0 (client, before it lets go).
enum JobRequestState : DWORD {
  kJobRequestIdle = 0,
  kJobRequestAnswered = 1,
  kJobRequestTaken = 2,
  kJobRequestPosted = 3,
};

enum JobCommandCode : DWORD {
  kJobCodeCancel = 612,
  kJobCodeFileBackup = 613,
  kJobCodeFileRestore = 614,
  kJobCodeImageBackup = 615,
  kJobCodeImageRestore = 616,
  kJobCodeDiscFileBackup = 617,
  kJobCodeDiscImageBackup = 618,
  kJobCodeDiskBackup = 619,
  kJobCodeDiskRestore = 620,
  kJobCodeQuery = 621,
};

// Each side writes its data words before the state word and reads the state
// word before the data words, so the sequentially consistent order is the
// whole protocol.
inline DWORD LoadJobRequestWord(DWORD& word) { return std::atomic_ref<DWORD>(word).load(); }
inline void StoreJobRequestWord(DWORD& word, DWORD value) { std::atomic_ref<DWORD>(word).store(value); }
