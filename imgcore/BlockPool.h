// Workers that run the numbered tasks of an image pipeline side by side (a
// backup's compression and digests of each block, a restore's decoding and
// checks), while the one thread that hands them out takes them back in
// their order: the blocks reach the ring in the order they would have
// without the pool, so the stream is the same byte for byte.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace imgcore {

class CBlockPool {
 public:
  using Task = std::function<void()>;
  // Runs a worker's loop (`run`) inside what the worker needs around it,
  // for instance the job's user for a worker that opens the set's files.
  using Enter = std::function<void(const std::function<void()>& run)>;

  // `workers` threads (when none can be started, each task runs on the
  // thread that submits it).
  explicit CBlockPool(unsigned workers, Enter enter = {});
  // Skips the tasks not yet started and waits for the running ones.
  ~CBlockPool();
  CBlockPool(const CBlockPool&) = delete;
  CBlockPool& operator=(const CBlockPool&) = delete;

  // One worker per core, at least two.
  static unsigned WorkersForCores();
  unsigned Workers() const { return static_cast<unsigned>(m_threads.size()); }

  // Queues `task` as the next number, counted from 0.
  std::size_t Submit(Task task);
  // Waits for task `ticket` (each once, in ascending order): true when it
  // ran to its end, false when it threw or was skipped by Stop.
  bool Wait(std::size_t ticket);
  // The tasks not yet started are skipped; running ones end on their own.
  void Stop();

 private:
  enum class State : unsigned char { Queued, Done, Failed };
  void Loop();
  State& StateOf(std::size_t ticket) { return m_states[ticket - m_base]; }

  std::mutex m_lock;
  std::condition_variable m_work, m_done;
  std::deque<std::pair<std::size_t, Task>> m_queue;
  std::deque<State> m_states;  // from ticket m_base on
  std::size_t m_base = 0;
  std::size_t m_next = 0;
  bool m_stop = false;
  Enter m_enter;
  std::vector<std::thread> m_threads;
};

}  // namespace imgcore
