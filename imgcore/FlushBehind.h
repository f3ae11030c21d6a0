// Syncs a file that is being written, on a thread of its own, each time its
// writer has written a few more MiB, while the writer goes on writing. A
// disk that holds what it is sent in a cache of its own (a virtual disk's
// host, a drive's write cache) empties it only when it is told to sync: left
// to the sync at the file's close, all of a large file waits there while
// nothing else works. Synced along the way, the disk writes it out beside
// the job's reading and packing, and the closing sync finds little left.
//
// The closing sync still runs: this adds syncs, it takes none away. The
// system reports a failed write-back to one sync only, so a failure here is
// kept and handed to the writer, which fails the file as its own sync would
// have.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace imgcore {

// What a writer writes between two syncs behind it.
inline constexpr std::uint64_t kFlushBehindBytes = 32ull << 20;

class CFlushBehind {
 public:
  explicit CFlushBehind(std::uint64_t interval = kFlushBehindBytes) : m_interval(interval) {}
  // Waits for a sync still running; one asked for and not started is skipped.
  ~CFlushBehind();
  CFlushBehind(const CFlushBehind&) = delete;
  CFlushBehind& operator=(const CFlushBehind&) = delete;

  // The writer starts on the open file `fd`.
  void Start(int fd);
  // `bytes` more written to it: past the interval a sync is asked for (one
  // at a time; while one runs, the next waits for it to end).
  void Wrote(std::uint64_t bytes);
  // Waits for the syncs asked for, then leaves the file: call it before the
  // file is closed. 0, or the errno of the first sync behind the writer that
  // failed since Start.
  int Settle();

 private:
  void Loop();

  const std::uint64_t m_interval;
  std::uint64_t m_unsynced = 0;  // the writer's own
  std::mutex m_lock;
  std::condition_variable m_wake, m_done;
  int m_fd = -1;
  int m_error = 0;
  bool m_asked = false, m_syncing = false, m_quit = false;
  std::thread m_thread;
};

}  // namespace imgcore
