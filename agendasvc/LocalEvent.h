// An event inside the scheduler process, in the manner of an unnamed Win32
// event: a manual-reset event stays set until Reset and releases every
// waiter, an automatic one releases one waiter and clears itself. Only this
// process sees it, so no other process can stop the scheduler through it.
// Any thread.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/Win32Types.h"

#include <condition_variable>
#include <mutex>

class CLocalEvent {
 public:
  CLocalEvent(bool manualReset, bool initialState) : m_manual(manualReset), m_set(initialState) {}
  CLocalEvent(const CLocalEvent&) = delete;
  CLocalEvent& operator=(const CLocalEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // WAIT_OBJECT_0 or WAIT_TIMEOUT; `timeoutMs` may be INFINITE.
  DWORD Wait(DWORD timeoutMs);

 private:
  const bool m_manual;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set;
};
