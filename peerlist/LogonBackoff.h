// Slows logon guesses per peer, in place of PAM's failure delay (which
// would hold the reactor): every logon takes a turn, and each failed one, or
// one still under way, pushes the next turn of that peer further out
// (0.25 s, doubling up to 8 s), so that connections in parallel gain
// nothing. A peer is a local user on loopback (every local user shares its
// addresses: the owner of the peer's socket), elsewhere an address and the
// user name asked for; so one user's wrong logons hold no other's. A peer
// is forgotten 5 minutes after its last failure. Process-wide; guarded by
// its own lock; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace peerlist {

class LogonBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Whose logons share turns and failures.
  using Key = std::pair<std::uint64_t, std::string>;

  static LogonBackoff& Instance();

  // The key of a logon as `name` from `address` (IPv4, host byte order),
  // whose socket `owner` holds when the kernel named one.
  static Key KeyFor(std::uint32_t address, std::optional<uid_t> owner, const std::string& name);

  // When a logon of `key` may run; the turn is taken, and Done must follow
  // with `key` as this left it: while the table is full of peers it still
  // remembers, a new name of an address shares the turns of the address.
  Clock::time_point Reserve(Key& key);
  // The logon of a turn ended.
  void Done(const Key& key, bool ok);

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
  std::map<Key, Entry> m_entries;
};

}  // namespace peerlist
