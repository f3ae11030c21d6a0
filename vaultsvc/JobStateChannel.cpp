/*
 * Serves one job request at a time from clients in other processes through a named shared memory
 * block. A request moves the block's state word from posted to taken to answered, each step by
 * compare-and-exchange, so a step fails if the word has changed meanwhile. A separate thread turns
 * the named wake event into an eventfd, which a main loop can wait on beside its sockets. All
 * named objects sit in one shared bundle that Check() replaces as a whole when one is damaged;
 * m_lock guards the bundle pointer and the ticket that ties an answer to its request.
 */
#include "vaultsvc/JobStateChannel.h"

#include "platform/core/Errors.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// Owned through shared_ptr, so a thread waiting on the event or a request still being worked on
// keeps its bundle alive after a replacement. `block` points into `view` and is valid only as long
// as that is.
struct CJobStateChannel::Objects {
  std::optional<platform::SharedMapping> mapping;
  std::optional<platform::MappedView> view;
  std::optional<platform::NamedMutex> mutex;
  std::optional<platform::NamedEvent> wake;
  JobRequestBlock* block = nullptr;
};

namespace {

// `from` is a copy, so the value found on failure is dropped; callers learn only that the word was
// not in the expected state.
bool SwapState(DWORD& word, DWORD from, DWORD to) {
  return std::atomic_ref<DWORD>(word).compare_exchange_strong(from, to);
}

}  // namespace

// Release() joins the wake-up thread first, because that thread writes to the descriptor closed
// here.
CJobStateChannel::~CJobStateChannel() {
  Release();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

// Builds a complete bundle or none: `made` is set only on success, and on failure the names
// already created are unlinked. Nothing here touches m_objects; the callers publish the result
// under the lock.
DWORD CJobStateChannel::MakeObjects(std::shared_ptr<Objects>& made) {
  // With a group its members may open the objects too (0660); without one only the owner may
  // (0600).
  const platform::CreateOptions options(platform::CreateDisposition::kCreateAlways, m_group ? 0660 : 0600, m_group);
  auto objects = std::make_shared<Objects>();
  objects->mapping = platform::SharedMapping::Create(kJobRequestBlockName, sizeof(JobRequestBlock), options);
  if (!objects->mapping) return platform::GetLastError();
  objects->view = objects->mapping->MapView(platform::ObjectAccess::kReadWrite);
  if (!objects->view) {
    const DWORD error = platform::GetLastError();
    objects->mapping->Unlink();
    return error;
  }
  objects->mutex = platform::NamedMutex::Create(kJobRequestMutexName, false, options);
  objects->wake = platform::NamedEvent::Create(kJobRequestWakeName, false, false, options);
  if (!objects->mutex || !objects->wake) {
    const DWORD error = platform::GetLastError();
    objects->mapping->Unlink();
    if (objects->mutex) objects->mutex->Unlink();
    return error;
  }
  JobRequestBlock* block = objects->view->As<JobRequestBlock>();
  StoreJobRequestWord(block->answer, 0);
  StoreJobRequestWord(block->code, 0);
  StoreJobRequestWord(block->jobId, 0);
  // The word only means something to this process; the process id names it,
  // and tells a waiting client whether the service still lives.
  StoreJobRequestWord(block->serviceWord, static_cast<DWORD>(::getpid()));
  // Idle is stored last, once the other words have their starting values.
  StoreJobRequestWord(block->state, kJobRequestIdle);
  objects->block = block;
  made = std::move(objects);
  return ERROR_SUCCESS;
}

DWORD CJobStateChannel::CreateJobStateChannel(std::optional<gid_t> group) {
  if (IsOpen()) return ERROR_ALREADY_EXISTS;
  m_group = group;
  std::shared_ptr<Objects> objects;
  if (const DWORD error = MakeObjects(objects)) return error;
  // The eventfd outlives a replacement of the named objects, so a loop polling it need not be told
  // of one. Non-blocking mode is what lets DrainWake() end.
  if (m_wakeFd < 0) m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
    const DWORD error = platform::Win32FromErrno(errno);
    objects->mapping->Unlink();
    objects->mutex->Unlink();
    objects->wake->Unlink();
    return error;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_objects = std::move(objects);
  }
  // Cleared before the thread starts, and after the objects are published: WakeThread() ends at
  // once if it finds the flag set or no objects.
  m_released = false;
  m_waker = std::thread([this] { WakeThread(); });
  return ERROR_SUCCESS;
}

bool CJobStateChannel::IsOpen() const { return Current() != nullptr; }

std::shared_ptr<CJobStateChannel::Objects> CJobStateChannel::Current() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_objects;
}

std::optional<CJobStateChannel::Request> CJobStateChannel::TakePostedRequest() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_objects || m_released) return std::nullopt;
  JobRequestBlock* block = m_objects->block;
  // Claims the request before its words are read; a block in any other state yields nothing.
  if (!SwapState(block->state, kJobRequestPosted, kJobRequestTaken)) return std::nullopt;
  Request request;
  request.code = LoadJobRequestWord(block->code);
  request.jobId = LoadJobRequestWord(block->jobId);
  request.objects = m_objects;
  // Marks this take as the latest. If ticket 4 is abandoned and the next take gets 5, an answer
  // for 4 is refused.
  request.ticket = ++m_ticket;
  return request;
}

// Completes the request without writing the answer word; Answer() is the variant that delivers a
// value.
bool CJobStateChannel::Acknowledge(const Request& request) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A later take means this request's client gave up and another one posted.
  if (!request.objects || request.objects != m_objects || request.ticket != m_ticket) return false;
  return SwapState(request.objects->block->state, kJobRequestTaken, kJobRequestAnswered);
}

bool CJobStateChannel::Answer(const Request& request, DWORD answer) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The request's own reference keeps its old bundle allocated, so a new one cannot have the same
  // address and pass for it.
  if (!request.objects || request.objects != m_objects || request.ticket != m_ticket) return false;
  JobRequestBlock* block = request.objects->block;
  // Checked before the store so that a request no longer in the taken state does not get its
  // answer word overwritten; the swap below catches a change after this check.
  if (LoadJobRequestWord(block->state) != kJobRequestTaken) return false;
  StoreJobRequestWord(block->answer, answer);
  return SwapState(block->state, kJobRequestTaken, kJobRequestAnswered);
}

void CJobStateChannel::DrainWake() {
  if (m_wakeFd < 0) return;
  eventfd_t count = 0;
  // One read takes the whole count and resets it to zero, and the next fails with EAGAIN. The
  // count is therefore no measure of how many requests are posted.
  while (::eventfd_read(m_wakeFd, &count) == 0) {
  }
}

CJobStateChannel::Health CJobStateChannel::Check(DWORD& error) {
  error = ERROR_SUCCESS;
  std::shared_ptr<Objects> old = Current();
  // A channel that is not open or already released also counts as intact, so nothing is made anew
  // during shutdown.
  if (!old || m_released) return Health::kIntact;
  if (old->mapping->IsIntact() && old->mutex->IsIntact() && old->wake->IsIntact()) return Health::kIntact;
  std::shared_ptr<Objects> made;
  error = MakeObjects(made);
  // The old bundle stays current, so a later call finds the damage again and retries.
  if (error != ERROR_SUCCESS) return Health::kRemakeFailed;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // From here on, requests taken from the old block are refused by Acknowledge() and Answer().
    m_objects = made;
  }
  // The wake-up thread may wait on the old event: let it move to the new one.
  old->wake->Set();
  return Health::kRemade;
}

void CJobStateChannel::WakeThread() {
  while (!m_released) {
    // Fetched anew on each round, which is how the thread moves to the objects Check() made.
    std::shared_ptr<Objects> objects = Current();
    if (!objects) return;
    const DWORD wait = objects->wake->Wait(INFINITE);
    // Release() sets the event merely to end this wait, so the flag is looked at again before the
    // wake is passed on.
    if (m_released) return;
    if (wait == WAIT_FAILED) {
      // A broken event: the one-second look of the main loop still serves,
      // and Check() makes the objects anew.
      ::usleep(100000);
      continue;
    }
    ::eventfd_write(m_wakeFd, 1);
  }
}

void CJobStateChannel::Release() {
  std::shared_ptr<Objects> objects = Current();
  // The exchange lets only the first call unlink the names, so the destructor may follow an
  // explicit Release(). The flag is set before the event, so the woken thread sees it and ends.
  if (!m_released.exchange(true) && objects) {
    objects->mapping->Unlink();
    objects->mutex->Unlink();
    objects->wake->Unlink();
    objects->wake->Set();
  }
  if (m_waker.joinable()) {
    // The thread waits on the current objects' event; a Check() that made
    // new ones in between already woke it from the old one.
    if (std::shared_ptr<Objects> now = Current()) now->wake->Set();
    m_waker.join();
  }
}
