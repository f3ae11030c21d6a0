#include "imgcore/FlushBehind.h"

#include "platform/files/Env.h"

#include <system_error>

namespace imgcore {

CFlushBehind::~CFlushBehind() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_quit = true;
    m_asked = false;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CFlushBehind::Start(int fd) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_fd = fd;
  m_error = 0;
  m_unsynced = 0;
}

void CFlushBehind::Wrote(std::uint64_t bytes) {
  m_unsynced += bytes;
  if (m_unsynced < m_interval) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A sync still running or waiting covers these bytes' start; the count
    // goes on, so the next one is asked for once it has ended.
    if (m_fd < 0 || m_asked || m_syncing) return;
    if (!m_thread.joinable()) {
      try {
        m_thread = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        // Without a thread the closing sync does it all, as before.
        m_fd = -1;
        return;
      }
    }
    m_asked = true;
  }
  m_unsynced = 0;
  m_wake.notify_one();
}

int CFlushBehind::Settle() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_done.wait(hold, [&] { return !m_asked && !m_syncing; });
  m_fd = -1;
  m_unsynced = 0;
  const int error = m_error;
  m_error = 0;
  return error;
}

void CFlushBehind::Loop() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_wake.wait(hold, [&] { return m_quit || m_asked; });
    if (!m_asked) return;
    m_asked = false;
    m_syncing = true;
    const int fd = m_fd;
    hold.unlock();
    const int error = platform::CurrentEnv().Sync(fd);
    hold.lock();
    m_syncing = false;
    if (error != 0 && m_error == 0) m_error = error;
    m_done.notify_all();
  }
}

}  // namespace imgcore
