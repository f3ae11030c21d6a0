// The one thread on which all work of the continuous protection engine
// runs. It waits on one completion port (our own queue of packets: bytes,
// key, overlapped; a null key stops the thread) and on a heap of timers
// whose earliest entry bounds the wait. Other threads hand work over only
// by posting packets. Asynchronous reads and writes of associated
// descriptors, and other work handed to run_io, are carried out by a small
// pool of I/O threads (pread and pwrite at the record's offset) that post
// their completions to the port.
// Timer due times are FILETIME values of the local time. add_timer and
// cancel_timer may be called from any thread; every handler runs on the
// dispatcher thread, timer handlers with the heap's lock held (re-entrant
// for that thread, so a handler may add or cancel timers).
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace twinsvc {

// The record that travels with an asynchronous read or write: the file
// offset in, the outcome (Internal: error, InternalHigh: bytes) out.
struct OVERLAPPED {
  ULONG_PTR Internal = 0;
  ULONG_PTR InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  void* hEvent = nullptr;
};

class Completion_Handler {
 public:
  virtual ~Completion_Handler() = default;
  // error: 0, or the system error of the completed operation.
  virtual void handle_completion(DWORD error, DWORD bytes, void* overlapped) = 0;
};

class Timer_Handler {
 public:
  virtual ~Timer_Handler() = default;
  // The entry's due time, or both halves 0xFFFFFFFF when every timer was
  // cancelled because the clock changed.
  virtual void handle_timeout(DWORD due_low, DWORD due_high) = 0;
  INT timer_id = -1;  // the current timer; -1 for none
};

// The queue that stands in for an I/O completion port.
class CompletionPort {
 public:
  struct Packet {
    DWORD bytes = 0;
    Completion_Handler* key = nullptr;
    void* overlapped = nullptr;
    DWORD error = 0;
  };
  bool Post(DWORD bytes, Completion_Handler* key, void* overlapped, DWORD error = 0);
  // false on a time-out (timeoutMs INFINITE waits for ever).
  bool Get(Packet& out, DWORD timeoutMs);
  size_t Pending();

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<Packet> m_packets;
};

class Completion_Port_Dispatcher {
 public:
  static constexpr DWORD kWakeBytes = 4;
  static constexpr ULONG_PTR kClockChanged = 0xFFFFFFFFu;
  static constexpr DWORD kMaxWait = 0xFFFFFFFEu;

  Completion_Port_Dispatcher();
  // Posts the stop packet and waits for the thread.
  ~Completion_Port_Dispatcher();
  Completion_Port_Dispatcher(const Completion_Port_Dispatcher&) = delete;
  Completion_Port_Dispatcher& operator=(const Completion_Port_Dispatcher&) = delete;

  // The process-wide dispatcher, made on first use.
  static Completion_Port_Dispatcher& instance();

  // Creates the thread and the I/O pool once; 0, or -1 with the last error.
  int start();
  void stop();
  CompletionPort& port() { return m_port; }
  bool on_dispatcher_thread() const { return std::this_thread::get_id() == m_threadId.load(); }

  // Timers: the id, or -1 when the wake-up post failed (the entry stays).
  INT add_timer(Timer_Handler* handler, DWORD waitMs, ULONGLONG due);
  INT add_timer_at(Timer_Handler* handler, ULONGLONG due);
  // A local calendar time; -1 when it does not convert (heap untouched).
  INT add_timer_at_local_time(Timer_Handler* handler, const SYSTEMTIME& local);
  // 0, or -1 with ERROR_NOT_FOUND.
  int cancel_timer(Timer_Handler* handler);
  // What the service's message loop posts when the system clock changed.
  bool post_clock_change();

  // The wait for a due time from now: 1000 ms for a time already come (or
  // under a millisecond away), at most kMaxWait.
  static DWORD compute_wait(ULONGLONG due, ULONGLONG now);
  // The wait the thread takes now: from the root's due time and the local
  // clock, so that packets arriving in between never postpone a timer;
  // INFINITE with no timer.
  DWORD current_wait();
  size_t timer_count();

  // Asynchronous file I/O. `fd` completes on `key`.
  bool associate(int fd, Completion_Handler* key);
  void disassociate(int fd);
  // FALSE with ERROR_IO_PENDING when queued (the completion follows as a
  // packet: bytes and error 0, ERROR_HANDLE_EOF at the end of the file,
  // ERROR_OPERATION_ABORTED when cancelled), or FALSE with another error.
  BOOL read_file(int fd, void* buffer, DWORD bytes, OVERLAPPED* overlapped);
  BOOL write_file(int fd, const void* buffer, DWORD bytes, OVERLAPPED* overlapped);
  // Completes every request of `fd` not yet under way with 995.
  BOOL cancel_io(int fd);
  // Work of the caller's on an I/O thread (opening files, say), so that the
  // dispatcher never waits on it: `work` returns the error and sets the
  // bytes, and that completes on `key` with `overlapped`. FALSE with
  // ERROR_IO_PENDING when queued.
  BOOL run_io(Completion_Handler* key, OVERLAPPED* overlapped, std::function<DWORD(DWORD& bytes)> work);
  // Completes every request on `key` not yet under way with 995.
  BOOL cancel_key(Completion_Handler* key);

  // Reads once or writes all of `bytes` at `offset` through the file layer;
  // the error (0, ERROR_HANDLE_EOF for a read at the end, or the system
  // error) and the bytes done. Any thread.
  static DWORD Transfer(int fd, bool write, void* buffer, DWORD bytes, off_t offset, size_t& done);

 private:
  struct Entry {
    DWORD id;
    ULONGLONG due;
    DWORD wait;
    Timer_Handler* handler;
    std::uint64_t notBefore;  // steady ms: the 1000 ms rule for a time already come
  };
  struct IoRequest {
    int fd;
    bool write;
    void* buffer;
    DWORD bytes;
    OVERLAPPED* overlapped;
    Completion_Handler* key;
    std::function<DWORD(DWORD&)> work;  // run_io's (fd -1)
  };
  class OwnHandler : public Completion_Handler {
   public:
    explicit OwnHandler(Completion_Port_Dispatcher& d) : m_d(d) {}
    void handle_completion(DWORD error, DWORD bytes, void* overlapped) override;

   private:
    Completion_Port_Dispatcher& m_d;
  };

  void Run();
  void RunDueTimers();
  void CancelAllTimers();
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  void IoWorker();
  // Completes every queued request that `match` picks with 995.
  void CancelQueued(const std::function<bool(const IoRequest&)>& match);
  BOOL Queue(int fd, bool write, void* buffer, DWORD bytes, OVERLAPPED* overlapped);

  CompletionPort m_port;
  OwnHandler m_own{*this};
  std::recursive_mutex m_lock;  // heap and id counter
  std::vector<Entry> m_heap;
  DWORD m_idCounter = 0;
  std::thread m_thread;
  std::atomic<std::thread::id> m_threadId{};
  bool m_started = false;
  std::mutex m_startLock;

  std::mutex m_ioLock;
  std::condition_variable m_ioReady;
  std::deque<IoRequest> m_io;
  std::map<int, Completion_Handler*> m_keys;
  std::vector<std::thread> m_ioThreads;
  bool m_ioStop = false;
};

}  // namespace twinsvc
