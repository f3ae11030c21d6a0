// The idle monitor thread: samples the processor use once a second and
// publishes whole idle minutes and the idle flag in a CIdleState that the
// tick reads. CIdleCounter is the counting rule alone, so it can be driven
// sample by sample. The monitor owns its thread; Start once, then the exit
// event ends it within a second.
#pragma once

#include "agendasvc/CpuUsageProbe.h"
#include "agendasvc/LocalEvent.h"
#include "agendasvc/SchedulerTick.h"

#include <thread>

inline constexpr DWORD kIdleUsageLimit = 5;

class CIdleCounter {
 public:
  // A use below kIdleUsageLimit counts one more idle second; any other
  // resets the count. Publishes minutes = count div 60, flag = count > 1.
  void AddSample(DWORD usage, CIdleState& state);
  unsigned long Count() const { return m_count; }

 private:
  unsigned long m_count = 0;
};

class CIdleMonitor {
 public:
  CIdleMonitor(ICpuTimesSource& source, CIdleState& state, CLocalEvent& exitEvent, DWORD periodMs = 1000)
      : m_probe(source), m_state(state), m_exit(exitEvent), m_periodMs(periodMs) {}
  ~CIdleMonitor();
  CIdleMonitor(const CIdleMonitor&) = delete;
  CIdleMonitor& operator=(const CIdleMonitor&) = delete;

  void Start();
  // The thread's body (IdleMonitorThread): returns when the exit event is set.
  void Run();
  // Waits for the thread after the exit event was set.
  void Join();

 private:
  CCpuUsageProbe m_probe;
  CIdleState& m_state;
  CLocalEvent& m_exit;
  DWORD m_periodMs;
  CIdleCounter m_counter;
  std::thread m_thread;
};
