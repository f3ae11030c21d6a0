/*
 * Builds the event from one flag, a mutex and a condition variable; the flag, not the
 * notification, carries the signal, so a Set before Wait is not lost.
 */
#include "agendasvc/LocalEvent.h"

#include <chrono>

void CLocalEvent::Set() {
  {
    std::lock_guard guard(m_lock);
    m_set = true;
  }
  if (m_manual)
    m_changed.notify_all();
  else
    m_changed.notify_one();
}

void CLocalEvent::Reset() {
  std::lock_guard guard(m_lock);
  m_set = false;
}

bool CLocalEvent::IsSet() const {
  std::lock_guard guard(m_lock);
  return m_set;
}

DWORD CLocalEvent::Wait(DWORD timeoutMs) {
  std::unique_lock guard(m_lock);
  auto isSet = [this] { return m_set; };
  if (timeoutMs == INFINITE)
    m_changed.wait(guard, isSet);
  else if (!m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), isSet))
    return WAIT_TIMEOUT;
  // Cleared under the same lock, so one Set passes one waiter.
  if (!m_manual) m_set = false;
  return WAIT_OBJECT_0;
}
