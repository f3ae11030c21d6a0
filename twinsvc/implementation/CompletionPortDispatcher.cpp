/*
 * Runs one dispatcher loop that alternates between due timers and posted packets, fed by a small
 * pool of workers doing blocking I/O. A request enters the I/O queue with its key, a worker
 * carries it out, writes the outcome into its record and posts a packet, and the loop hands that
 * packet to the key's handler. Cancelling takes a request out of the queue and posts the same kind
 * of packet, so an accepted request reports back one way or the other. The timer heap and the I/O
 * queue have separate locks, and a change to the earliest timer wakes the loop through the port.
 */
#include "twinsvc/implementation/CompletionPortDispatcher.h"

#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "twinsvc/implementation/EngineUtilities.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace twinsvc {

namespace {

// Monotonic time, so a wait measured with it keeps its length when the system clock is set forward
// or back.
std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// With two workers, two queued requests can run at once and finish in either order, even on one
// descriptor.
constexpr size_t kIoThreads = 2;

}  // namespace

bool CompletionPort::Post(DWORD bytes, Completion_Handler* key, void* overlapped, DWORD error) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_packets.push_back(Packet{bytes, key, overlapped, error});
  }
  // Notifying after the lock is released spares the woken thread from blocking on it straight
  // away.
  m_ready.notify_one();
  return true;
}

bool CompletionPort::Get(Packet& out, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  // INFINITE needs its own branch, since wait_for would take its value as an ordinary number of
  // milliseconds. The predicate covers spurious wake-ups and packets posted before the wait began.
  if (timeoutMs == INFINITE) {
    m_ready.wait(lock, [&] { return !m_packets.empty(); });
  } else if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_packets.empty(); })) {
    return false;
  }
  out = m_packets.front();
  m_packets.pop_front();
  return true;
}

size_t CompletionPort::Pending() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_packets.size();
}

Completion_Port_Dispatcher::Completion_Port_Dispatcher() = default;

Completion_Port_Dispatcher::~Completion_Port_Dispatcher() { stop(); }

Completion_Port_Dispatcher& Completion_Port_Dispatcher::instance() {
  static Completion_Port_Dispatcher dispatcher;
  return dispatcher;
}

// A second call while running returns 0 and changes nothing; m_startLock keeps start and stop from
// overlapping.
int Completion_Port_Dispatcher::start() {
  std::lock_guard<std::mutex> lock(m_startLock);
  if (m_started) return 0;
  try {
    // Reset before any worker exists: after an earlier stop the flag is still true, and new
    // workers would leave at the first empty queue.
    m_ioStop = false;
    for (size_t i = 0; i < kIoThreads; ++i) m_ioThreads.emplace_back([this] { IoWorker(); });
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  m_started = true;
  return 0;
}

// Must be called from a thread other than the dispatcher's, because it joins that thread. The stop
// packet queues behind packets already posted, so those are handled first. Timers left over are
// dropped without a call to their handlers.
void Completion_Port_Dispatcher::stop() {
  std::lock_guard<std::mutex> lock(m_startLock);
  if (!m_started) return;
  m_port.Post(0, nullptr, nullptr);
  m_thread.join();
  {
    // The flag is set under the lock the workers wait with; otherwise a worker could test it, miss
    // the notification and sleep on, and the join would never return.
    std::lock_guard<std::mutex> io(m_ioLock);
    m_ioStop = true;
  }
  m_ioReady.notify_all();
  for (auto& t : m_ioThreads) t.join();
  m_ioThreads.clear();
  m_started = false;
  m_threadId.store(std::thread::id());
  std::lock_guard<std::recursive_mutex> heap(m_lock);
  m_heap.clear();
}

void Completion_Port_Dispatcher::Run() {
  m_threadId.store(std::this_thread::get_id());
  for (;;) {
    // Computed afresh on every turn, because a handler or another thread may have changed the root
    // meanwhile.
    DWORD wait = current_wait();
    if (wait == 0) {
      // A timer is due: it runs before the next packet, however many wait.
      RunDueTimers();
      continue;
    }
    CompletionPort::Packet packet;
    if (!m_port.Get(packet, wait)) {
      RunDueTimers();
      continue;
    }
    if (!packet.key) break;
    packet.key->handle_completion(packet.error, packet.bytes, packet.overlapped);
  }
}

void Completion_Port_Dispatcher::OwnHandler::handle_completion(DWORD, DWORD bytes, void* overlapped) {
  // For the dispatcher's own packets the overlapped pointer carries a plain number, a timer id or
  // kClockChanged, and is never dereferenced. For a wake-up the id itself is not used: arriving is
  // enough to make Run compute its wait again.
  if (bytes != kWakeBytes) return;
  if (reinterpret_cast<ULONG_PTR>(overlapped) == kClockChanged) m_d.CancelAllTimers();
  else m_d.RunDueTimers();
}

// Due times count 100 ns units, 10000 to the millisecond. A time 25000 units ahead gives 2 ms; one
// 9999 units ahead divides to 0 and so gives 1000. Very distant times are capped below INFINITE,
// which would otherwise mean no time-out at all.
DWORD Completion_Port_Dispatcher::compute_wait(ULONGLONG due, ULONGLONG now) {
  if (due <= now) return 1000;
  ULONGLONG ms = (due - now) / 10000;
  if (ms == 0) return 1000;
  if (ms >= 0xFFFFFFFFull) return kMaxWait;
  return static_cast<DWORD>(ms);
}

DWORD Completion_Port_Dispatcher::current_wait() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_heap.empty()) return INFINITE;
  const Entry& root = m_heap.front();
  ULONGLONG now = local_now_u64();
  // Rounded up: 1 unit left gives (1 + 9999) / 10000 = 1 ms. Rounding down would give 0 before the
  // timer is due, and Run would spin without running it.
  ULONGLONG ms = root.due > now ? (root.due - now + 9999) / 10000 : 0;
  std::uint64_t steady = SteadyMs();
  // The later of the two limits wins. With notBefore at 6000 and the steady clock at 5400, an
  // overdue root still waits 600 ms.
  if (root.notBefore > steady) ms = std::max<ULONGLONG>(ms, root.notBefore - steady);
  return static_cast<DWORD>(std::min<ULONGLONG>(ms, kMaxWait));
}

size_t Completion_Port_Dispatcher::timer_count() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_heap.size();
}

// The heap keeps the earliest due time at index 0, and the parent of entry i is (i - 1) / 2, so
// entry 4 compares with entry 1. Entries with equal due times are not swapped, and their order is
// not fixed.
void Completion_Port_Dispatcher::SiftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!(m_heap[i].due < m_heap[parent].due)) break;
    std::swap(m_heap[i], m_heap[parent]);
    i = parent;
  }
}

// Swaps with the earlier of the two children; taking the later one would put it above its sibling
// and break the heap order.
void Completion_Port_Dispatcher::SiftDown(size_t i) {
  for (;;) {
    size_t left = 2 * i + 1, right = left + 1, least = i;
    if (left < m_heap.size() && m_heap[left].due < m_heap[least].due) least = left;
    if (right < m_heap.size() && m_heap[right].due < m_heap[least].due) least = right;
    if (least == i) break;
    std::swap(m_heap[i], m_heap[least]);
    i = least;
  }
}

// waitMs counts only when the due time has already come; a time still ahead gets notBefore 0 and
// fires by the local clock alone. The handler is not owned and must outlive its entry. It
// remembers just the newest id, so an older timer of the same handler can no longer be cancelled
// through it.
INT Completion_Port_Dispatcher::add_timer(Timer_Handler* handler, DWORD waitMs, ULONGLONG due) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // An empty heap counts as the latest possible time, so a first timer wakes a thread that waits
  // without a time-out.
  ULONGLONG root = m_heap.empty() ? ~0ull : m_heap.front().due;
  DWORD id = ++m_idCounter;
  handler->timer_id = static_cast<INT>(id);
  // A time already come waits its 1000 ms all the same.
  std::uint64_t notBefore = due <= local_now_u64() ? SteadyMs() + waitMs : 0;
  m_heap.push_back(Entry{id, due, waitMs, handler, notBefore});
  SiftUp(m_heap.size() - 1);
  // Only a new earliest entry needs a wake-up; for any other, the thread's present wait already
  // ends soon enough.
  if (due < root && !m_port.Post(kWakeBytes, &m_own, reinterpret_cast<void*>(static_cast<ULONG_PTR>(id)))) return -1;
  return static_cast<INT>(id);
}

INT Completion_Port_Dispatcher::add_timer_at(Timer_Handler* handler, ULONGLONG due) {
  return add_timer(handler, compute_wait(due, local_now_u64()), due);
}

INT Completion_Port_Dispatcher::add_timer_at_local_time(Timer_Handler* handler, const SYSTEMTIME& local) {
  FILETIME ft;
  // The conversion applies no time zone, so the value stays local time and compares directly with
  // local_now_u64.
  if (!platform::SystemTimeToFileTime(&local, &ft)) return -1;
  return add_timer_at(handler, platform::FileTimeToU64(ft));
}

// The entry is found by id, not by handler. Firing does not reset timer_id, so cancelling a timer
// that has already run finds no entry and fails with ERROR_NOT_FOUND.
int Completion_Port_Dispatcher::cancel_timer(Timer_Handler* handler) {
  if (!handler || handler->timer_id < 0) {
    platform::SetLastError(ERROR_NOT_FOUND);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  DWORD id = static_cast<DWORD>(handler->timer_id);
  auto it = std::find_if(m_heap.begin(), m_heap.end(), [&](const Entry& e) { return e.id == id; });
  if (it == m_heap.end()) {
    platform::SetLastError(ERROR_NOT_FOUND);
    return -1;
  }
  bool wasRoot = it == m_heap.begin();
  m_heap.erase(it);
  // Erasing from the middle shifts the later entries and breaks the heap order, so it is rebuilt.
  // The comparison is reversed because the standard heap functions put the largest element first;
  // this gives the same earliest-first layout SiftUp and SiftDown expect.
  std::make_heap(m_heap.begin(), m_heap.end(), [](const Entry& a, const Entry& b) { return a.due > b.due; });
  handler->timer_id = -1;
  // The thread may be sleeping towards the removed entry; the packet makes it wait for the new
  // root instead. With an empty heap it is left to wake once and find nothing due.
  if (wasRoot && !m_heap.empty())
    m_port.Post(kWakeBytes, &m_own, reinterpret_cast<void*>(static_cast<ULONG_PTR>(m_heap.front().id)));
  return 0;
}

bool Completion_Port_Dispatcher::post_clock_change() {
  return m_port.Post(kWakeBytes, &m_own, reinterpret_cast<void*>(kClockChanged));
}

void Completion_Port_Dispatcher::RunDueTimers() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Both clocks are read once per call. A handler that adds a time already come through
  // add_timer_at gets a notBefore about 1000 ms past this reading, so it cannot keep the loop
  // going.
  ULONGLONG now = local_now_u64();
  std::uint64_t steady = SteadyMs();
  while (!m_heap.empty() && m_heap.front().due <= now && m_heap.front().notBefore <= steady) {
    Entry root = m_heap.front();
    // The root leaves first, so that a handler that adds its next timer
    // (or cancels others) works on a consistent heap.
    m_heap.front() = m_heap.back();
    m_heap.pop_back();
    // Removing the last entry leaves nothing to sift. Otherwise the former last entry now sits at
    // the root and must sink to its place.
    if (!m_heap.empty()) SiftDown(0);
    root.handler->handle_timeout(static_cast<DWORD>(root.due & 0xFFFFFFFFu), static_cast<DWORD>(root.due >> 32));
  }
}

void Completion_Port_Dispatcher::CancelAllTimers() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The handlers are copied and the heap emptied before any call, so timers they add in response
  // stay in the new heap and are not cancelled with the old ones. A handler with several entries
  // is called once for each.
  std::vector<Timer_Handler*> handlers;
  handlers.reserve(m_heap.size());
  for (const Entry& e : m_heap) handlers.push_back(e.handler);
  m_heap.clear();
  for (Timer_Handler* h : handlers) h->handle_timeout(0xFFFFFFFFu, 0xFFFFFFFFu);
}

bool Completion_Port_Dispatcher::associate(int fd, Completion_Handler* key) {
  if (fd < 0 || !key) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_ioLock);
  // Replaces any earlier key of this descriptor; requests already queued keep the key they were
  // queued with.
  m_keys[fd] = key;
  return true;
}

// A request a worker has already taken is not stopped and still completes on its key, so the key,
// buffer and record must live until that packet is handled.
void Completion_Port_Dispatcher::disassociate(int fd) {
  cancel_io(fd);
  std::lock_guard<std::mutex> lock(m_ioLock);
  m_keys.erase(fd);
}

BOOL Completion_Port_Dispatcher::Queue(int fd, bool write, void* buffer, DWORD bytes, OVERLAPPED* overlapped) {
  if (!overlapped || (!buffer && bytes)) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(m_ioLock);
    auto it = m_keys.find(fd);
    if (it == m_keys.end()) {
      platform::SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Set before the lock is released, since a worker may take the request at once and its result
    // must not be overwritten by the pending mark.
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    m_io.push_back(IoRequest{fd, write, buffer, bytes, overlapped, it->second, {}});
  }
  m_ioReady.notify_one();
  platform::SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL Completion_Port_Dispatcher::read_file(int fd, void* buffer, DWORD bytes, OVERLAPPED* overlapped) {
  return Queue(fd, false, buffer, bytes, overlapped);
}

BOOL Completion_Port_Dispatcher::write_file(int fd, const void* buffer, DWORD bytes, OVERLAPPED* overlapped) {
  return Queue(fd, true, const_cast<void*>(buffer), bytes, overlapped);
}

BOOL Completion_Port_Dispatcher::run_io(Completion_Handler* key, OVERLAPPED* overlapped,
                                       std::function<DWORD(DWORD&)> work) {
  if (!key || !overlapped || !work) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(m_ioLock);
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    IoRequest r{-1, false, nullptr, 0, overlapped, key, std::move(work)};
    m_io.push_back(std::move(r));
  }
  m_ioReady.notify_one();
  platform::SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL Completion_Port_Dispatcher::cancel_key(Completion_Handler* key) {
  CancelQueued([key](const IoRequest& r) { return r.key == key; });
  return TRUE;
}

BOOL Completion_Port_Dispatcher::cancel_io(int fd) {
  // run_io requests carry fd -1, so without this check a call with an invalid descriptor would
  // cancel all of them. They are cancelled through cancel_key.
  if (fd >= 0) CancelQueued([fd](const IoRequest& r) { return r.fd == fd; });
  return TRUE;
}

// A worker takes requests under the same lock, so each one is either cancelled here or carried
// out, never both. Completions are posted after the lock is released.
void Completion_Port_Dispatcher::CancelQueued(const std::function<bool(const IoRequest&)>& match) {
  std::vector<IoRequest> cancelled;
  {
    std::lock_guard<std::mutex> lock(m_ioLock);
    for (auto it = m_io.begin(); it != m_io.end();) {
      if (match(*it)) {
        cancelled.push_back(std::move(*it));
        it = m_io.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const IoRequest& r : cancelled) {
    r.overlapped->Internal = ERROR_OPERATION_ABORTED;
    r.overlapped->InternalHigh = 0;
    m_port.Post(0, r.key, r.overlapped, ERROR_OPERATION_ABORTED);
  }
}

DWORD Completion_Port_Dispatcher::Transfer(int fd, bool write, void* buffer, DWORD bytes, off_t offset, size_t& done) {
  done = 0;
  DWORD error = 0;
  platform::Env& env = platform::CurrentEnv();
  const bool real = &env == &platform::RealEnv();
  // A short write goes on where it stopped: if 6 of 10 bytes were taken, the next call writes 4 at
  // offset + 6. After an error, done still holds what was transferred before it. A request of 0
  // bytes skips the loop and succeeds.
  while (done < bytes) {
    char* at = static_cast<char*>(buffer) + done;
    ssize_t n = 0;
    if (real) {
      n = write ? ::pwrite(fd, at, bytes - done, offset + static_cast<off_t>(done))
                : ::pread(fd, at, bytes - done, offset + static_cast<off_t>(done));
    } else {
      // A test's file layer sees every read and write, so that it can fail
      // them; one request per descriptor is under way at a time.
      std::int64_t position = 0;
      std::size_t got = 0;
      int e = env.Seek(fd, offset + static_cast<std::int64_t>(done), SEEK_SET, &position);
      if (e == 0) e = write ? env.Write(fd, at, bytes - done, &got) : env.Read(fd, at, bytes - done, &got);
      if (e != 0) {
        // Passed on through errno so that both paths share the EINTR retry and the error
        // conversion below.
        errno = e;
        n = -1;
      } else {
        n = static_cast<ssize_t>(got);
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      error = platform::Win32FromErrno(errno);
      break;
    }
    if (n == 0) break;  // end of the file (a read)
    done += static_cast<size_t>(n);
    if (!write) break;  // a read delivers what one call gives, as a file read does
  }
  if (!error && !write && done == 0 && bytes > 0) error = ERROR_HANDLE_EOF;
  return error;
}

void Completion_Port_Dispatcher::IoWorker() {
  auto offsetOf = [](const OVERLAPPED* o) {
    // The halves are widened before the shift: OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    return static_cast<off_t>(static_cast<std::uint64_t>(o->OffsetHigh) << 32 | o->Offset);
  };
  for (;;) {
    IoRequest r;
    {
      std::unique_lock<std::mutex> lock(m_ioLock);
      m_ioReady.wait(lock, [&] { return m_ioStop || !m_io.empty(); });
      // A stop request alone does not end the worker: it leaves only once the queue is empty, so
      // everything accepted before is still carried out.
      if (m_io.empty()) return;
      r = std::move(m_io.front());
      m_io.pop_front();
    }
    if (r.work) {
      DWORD bytes = 0;
      DWORD error = r.work(bytes);
      r.work = nullptr;  // what it holds goes before its completion is seen
      r.overlapped->Internal = error;
      r.overlapped->InternalHigh = bytes;
      m_port.Post(bytes, r.key, r.overlapped, error);
      continue;
    }
    size_t done = 0;
    DWORD error = Transfer(r.fd, r.write, r.buffer, r.bytes, offsetOf(r.overlapped), done);
    // The record is filled in before the packet is posted, because the handler may read or reuse
    // it as soon as it sees the packet.
    r.overlapped->Internal = error;
    r.overlapped->InternalHigh = done;
    m_port.Post(static_cast<DWORD>(done), r.key, r.overlapped, error);
  }
}

}  // namespace twinsvc
