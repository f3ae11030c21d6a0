/*
 * Implements an event as a flag guarded by a mutex and a condition variable, all living in a
 * shared mapped file so that several processes can use them. Create and Open obtain the mapping
 * from the object-file layer and drop the descriptor, as the mapping alone is enough afterwards.
 * Set and Reset change the flag under the lock, and Wait sleeps on the condition until the flag is
 * up or its deadline passes. Each of the three first checks that the handle still has a mapping.
 */
#include "platform/ipc/NamedEvent.h"

#include "platform/core/Errors.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform {

namespace {

// The event object's data, after the common header. `signaled` and
// `manualReset` are read and written only under `mutex`.
struct EventData {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  std::uint32_t signaled;
  std::uint32_t manualReset;
};
// Processes built separately map the same bytes, so the offsets are pinned: 40 for the mutex plus
// 48 for the condition puts the flag at 88, manualReset at 92 and the end at 96.
static_assert(sizeof(pthread_mutex_t) == 40 && sizeof(pthread_cond_t) == 48,
              "the object layout assumes the x86-64 glibc mutex and condition variable");
static_assert(offsetof(EventData, cond) == 40);
static_assert(offsetof(EventData, signaled) == 88);
static_assert(offsetof(EventData, manualReset) == 92);
static_assert(sizeof(EventData) == 96);

EventData* DataOf(const ipc_detail::ObjectFile& file) { return static_cast<EventData*>(file.Data()); }

// The flag is a single word, so a holder that died cannot have left it half
// written: recovering the mutex is always safe.
int Lock(EventData* data) {
  int rc = pthread_mutex_lock(&data->mutex);
  // EOWNERDEAD means the lock was obtained from a dead holder. Unlocking without marking it
  // consistent would make the mutex unusable for everyone.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&data->mutex);
  return rc;
}

// Runs on the temporary file before it is published, so the fields can be written without taking
// the mutex.
bool InitEvent(void* raw, bool manualReset, bool initialState) {
  auto* data = static_cast<EventData*>(raw);
  pthread_mutexattr_t mattr;
  pthread_mutexattr_init(&mattr);
  pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&data->mutex, &mattr);
  pthread_mutexattr_destroy(&mattr);
  if (rc == 0) {
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
    // Must match the clock DeadlineAfter reads; the default realtime clock would misjudge its
    // deadlines.
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&data->cond, &cattr);
    pthread_condattr_destroy(&cattr);
  }
  if (rc != 0) {
    SetLastError(Win32FromErrno(rc));
    return false;
  }
  data->manualReset = manualReset ? 1 : 0;
  data->signaled = initialState ? 1 : 0;
  return true;
}

}  // namespace

std::optional<NamedEvent> NamedEvent::Create(std::u16string_view name, bool manualReset, bool initialState,
                                             const CreateOptions& options) {
  auto init = [=](void* raw) { return InitEvent(raw, manualReset, initialState); };
  bool reused = false;
  auto file = ipc_detail::CreateObjectFile(name, KernelObjectKind::kEvent, sizeof(EventData), options, init,
                                           nullptr, reused);
  if (!file) return std::nullopt;
  // The last error tells the caller whether the event was reused (ERROR_ALREADY_EXISTS) or new, so
  // it is kept across the close and the move.
  DWORD error = GetLastError();
  file->CloseFd();
  NamedEvent event(std::move(*file));
  SetLastError(error);
  return event;
}

std::optional<NamedEvent> NamedEvent::Open(std::u16string_view name, const OpenOptions& options) {
  auto file = ipc_detail::OpenObjectFile(name, KernelObjectKind::kEvent, ObjectAccess::kReadWrite, options,
                                         sizeof(EventData));
  if (!file) return std::nullopt;
  file->CloseFd();
  return NamedEvent(std::move(*file));
}

BOOL NamedEvent::Set() {
  EventData* data = DataOf(m_file);
  if (!data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (int rc = Lock(data); rc != 0) {
    SetLastError(Win32FromErrno(rc));
    return FALSE;
  }
  data->signaled = 1;
  // Every waiter rechecks the flag, and an auto-reset event's flag is taken
  // by the first of them, so waking all of them releases exactly one.
  // Broadcasting also cannot lose a wake-up to a waiter that died.
  pthread_cond_broadcast(&data->cond);
  pthread_mutex_unlock(&data->mutex);
  return TRUE;
}

BOOL NamedEvent::Reset() {
  EventData* data = DataOf(m_file);
  if (!data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (int rc = Lock(data); rc != 0) {
    SetLastError(Win32FromErrno(rc));
    return FALSE;
  }
  data->signaled = 0;
  pthread_mutex_unlock(&data->mutex);
  return TRUE;
}

DWORD NamedEvent::Wait(DWORD timeoutMs) {
  EventData* data = DataOf(m_file);
  if (!data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Computed once, before the loop, so that repeated wake-ups do not extend the timeout.
  struct timespec deadline = ipc_detail::DeadlineAfter(timeoutMs == INFINITE ? 0 : timeoutMs);
  if (int rc = Lock(data); rc != 0) {
    SetLastError(Win32FromErrno(rc));
    return WAIT_FAILED;
  }
  DWORD result = WAIT_OBJECT_0;
  // The flag decides, not the wake-up: a waiter can wake spuriously or find that another one has
  // already taken the signal. A timeout of 0 only polls the flag and never sleeps.
  while (data->signaled == 0) {
    if (timeoutMs == 0) {
      result = WAIT_TIMEOUT;
      break;
    }
    int rc = timeoutMs == INFINITE ? pthread_cond_wait(&data->cond, &data->mutex)
                                   : pthread_cond_timedwait(&data->cond, &data->mutex, &deadline);
    // The wait takes the mutex again before it returns, so it can also inherit it from a dead
    // holder. After recovery rc is 0 and the loop simply rechecks the flag.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&data->mutex);
    if (rc == ETIMEDOUT) {
      // A Set may land between the timeout and the retaking of the mutex; the wait then counts as
      // satisfied.
      if (data->signaled == 0) result = WAIT_TIMEOUT;
      break;
    }
    if (rc != 0) {
      SetLastError(Win32FromErrno(rc));
      result = WAIT_FAILED;
      break;
    }
  }
  // Clearing under the same lock that saw the flag lets one waiter consume it. With three waiters
  // and one Set, the first clears it and the other two find 0 and sleep again. Two Sets before any
  // wait also release just one, as the flag does not count.
  if (result == WAIT_OBJECT_0 && data->manualReset == 0) data->signaled = 0;
  pthread_mutex_unlock(&data->mutex);
  return result;
}

}  // namespace platform
