// Slows logon guesses per peer address, in place of PAM's failure delay
// (which would hold the reactor): every logon takes a turn, and each failed
// one, or one still under way, pushes the next turn of that address further
// out (0.25 s, doubling up to 8 s), so that connections in parallel gain
// nothing. An address is forgotten 5 minutes after its last failure.
// Process-wide; guarded by its own lock; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace peerlist {

class LogonBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  static LogonBackoff& Instance();

  // When a logon from `address` (IPv4, host byte order) may run; the turn
  // is taken, and Done must follow.
  Clock::time_point Reserve(std::uint32_t address);
  // The logon of a turn ended.
  void Done(std::uint32_t address, bool ok);

  // The pause after the n-th failure in a row.
  static Clock::duration Delay(unsigned failures);

 private:
  struct Entry {
    unsigned failures = 0;
    unsigned underWay = 0;
    Clock::time_point next;
    Clock::time_point lastFailure;
  };
  static bool Stale(const Entry& entry, Clock::time_point now);
  void Forget(Clock::time_point now);

  std::mutex m_lock;
  std::unordered_map<std::uint32_t, Entry> m_entries;
};

}  // namespace peerlist
