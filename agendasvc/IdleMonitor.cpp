#include "agendasvc/IdleMonitor.h"

void CIdleCounter::AddSample(DWORD usage, CIdleState& state) {
  if (usage >= kIdleUsageLimit)
    m_count = 0;
  else
    ++m_count;
  state.idleMinutes.store(static_cast<LONG>(m_count / 60));
  state.idleFlag.store(m_count > 1);
}

CIdleMonitor::~CIdleMonitor() {
  m_exit.Set();
  Join();
}

void CIdleMonitor::Start() {
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void CIdleMonitor::Run() {
  if (m_exit.IsSet()) return;
  // The sleep between samples is the wait on the exit event itself, so a
  // stop is seen at once.
  while (m_exit.Wait(m_periodMs) == WAIT_TIMEOUT) m_counter.AddSample(m_probe.Sample(), m_state);
}

void CIdleMonitor::Join() {
  if (m_thread.joinable()) m_thread.join();
}
