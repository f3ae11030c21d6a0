#include "platform/ipc/NamedMutex.h"

#include "platform/core/Errors.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

namespace {

// The mutex object's data, after the common header. The owner fields mirror
// the pthread mutex's own ownership so that Release and the handle's
// destructor can tell who holds it; only the owner writes them.
struct MutexData {
  pthread_mutex_t mutex;
  std::uint32_t ownerTid;
  std::uint32_t recursion;
};
static_assert(sizeof(pthread_mutex_t) == 40, "the object layout assumes the x86-64 glibc mutex");
static_assert(offsetof(MutexData, ownerTid) == 40);
static_assert(offsetof(MutexData, recursion) == 44);
static_assert(sizeof(MutexData) == 48);

MutexData* DataOf(const ipc_detail::ObjectFile& file) { return static_cast<MutexData*>(file.Data()); }

std::uint32_t CurrentTid() { return static_cast<std::uint32_t>(gettid()); }

std::atomic_ref<std::uint32_t> Owner(MutexData* data) { return std::atomic_ref<std::uint32_t>(data->ownerTid); }

void NoteOwner(MutexData* data, bool abandoned) {
  std::uint32_t me = CurrentTid();
  if (!abandoned && Owner(data).load(std::memory_order_relaxed) == me) {
    ++data->recursion;
  } else {
    Owner(data).store(me, std::memory_order_relaxed);
    data->recursion = 1;
  }
}

bool InitMutex(void* raw) {
  auto* data = static_cast<MutexData*>(raw);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&data->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(Win32FromErrno(rc));
    return false;
  }
  return true;
}

}  // namespace

std::optional<NamedMutex> NamedMutex::Create(std::u16string_view name, bool initialOwner,
                                             const CreateOptions& options) {
  auto init = [initialOwner](void* raw) {
    if (!InitMutex(raw)) return false;
    if (initialOwner) {
      auto* data = static_cast<MutexData*>(raw);
      pthread_mutex_lock(&data->mutex);
      NoteOwner(data, false);
    }
    return true;
  };
  // Publishing failed after the initial lock: leave the thread's robust list
  // before the temporary mapping goes.
  auto undo = [initialOwner](void* raw) {
    if (initialOwner) {
      auto* data = static_cast<MutexData*>(raw);
      Owner(data).store(0, std::memory_order_relaxed);
      data->recursion = 0;
      pthread_mutex_unlock(&data->mutex);
    }
  };
  bool reused = false;
  auto file = ipc_detail::CreateObjectFile(name, KernelObjectKind::kMutex, sizeof(MutexData), options, init, undo,
                                           reused);
  if (!file) return std::nullopt;
  DWORD error = GetLastError();
  file->CloseFd();
  NamedMutex mutex(std::move(*file));
  SetLastError(error);
  return mutex;
}

std::optional<NamedMutex> NamedMutex::Open(std::u16string_view name, const OpenOptions& options) {
  auto file = ipc_detail::OpenObjectFile(name, KernelObjectKind::kMutex, ObjectAccess::kReadWrite, options,
                                         sizeof(MutexData));
  if (!file) return std::nullopt;
  file->CloseFd();
  return NamedMutex(std::move(*file));
}

NamedMutex::~NamedMutex() {
  if (!m_file.Data()) return;
  // A live thread of this process that holds the mutex keeps it listed in its
  // robust list by this mapping's address: unmapping would leave the kernel
  // and glibc a dangling entry. Keep the few bytes mapped instead; the mutex
  // is then abandoned when that thread ends, as on Windows.
  std::uint32_t owner = Owner(DataOf(m_file)).load(std::memory_order_relaxed);
  if (owner != 0 && access(("/proc/self/task/" + std::to_string(owner)).c_str(), F_OK) == 0) {
    m_file.AbandonMapping();
  }
}

DWORD NamedMutex::Wait(DWORD timeoutMs) {
  if (!m_file.Data()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  MutexData* data = DataOf(m_file);
  int rc;
  if (timeoutMs == INFINITE) {
    rc = pthread_mutex_lock(&data->mutex);
  } else if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(&data->mutex);
  } else {
    struct timespec deadline = ipc_detail::DeadlineAfter(timeoutMs);
    rc = pthread_mutex_clocklock(&data->mutex, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      NoteOwner(data, false);
      return WAIT_OBJECT_0;
    case EOWNERDEAD:
      pthread_mutex_consistent(&data->mutex);
      NoteOwner(data, true);
      return WAIT_ABANDONED;
    case ETIMEDOUT:
    case EBUSY:
      return WAIT_TIMEOUT;
    case EAGAIN:  // recursion count exhausted
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    default:
      SetLastError(rc == ENOTRECOVERABLE ? ERROR_INVALID_HANDLE : Win32FromErrno(rc));
      return WAIT_FAILED;
  }
}

BOOL NamedMutex::Release() {
  if (!m_file.Data()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  MutexData* data = DataOf(m_file);
  if (Owner(data).load(std::memory_order_relaxed) != CurrentTid()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (data->recursion > 1) {
    --data->recursion;
  } else {
    data->recursion = 0;
    Owner(data).store(0, std::memory_order_relaxed);
  }
  if (pthread_mutex_unlock(&data->mutex) != 0) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

}  // namespace platform
