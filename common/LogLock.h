// The backup service's log lock: the one in-process lock around every line
// that the service and the engines running inside it write to Vaultsvc.log.
// The service owns it and hands its address to each engine call in the job
// context; recursive, as the critical section it stands for.
#pragma once

#include <mutex>

class CLogLock {
 public:
  CLogLock() = default;
  CLogLock(const CLogLock&) = delete;
  CLogLock& operator=(const CLogLock&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  bool TryEnter() { return m_mutex.try_lock(); }

  // BasicLockable, so that std::lock_guard and std::scoped_lock take it.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex m_mutex;
};
