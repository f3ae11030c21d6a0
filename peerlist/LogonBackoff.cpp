#include "peerlist/LogonBackoff.h"

#include <algorithm>

namespace peerlist {

namespace {

constexpr auto kFirstDelay = std::chrono::milliseconds(250);
constexpr auto kLongestDelay = std::chrono::seconds(8);
constexpr auto kMemory = std::chrono::minutes(5);
// More peers than this and the forgotten ones are swept out.
constexpr std::size_t kSweepAt = 4096;
constexpr std::size_t kLongestName = 256;

}  // namespace

LogonBackoff& LogonBackoff::Instance() {
  static LogonBackoff* backoff = new LogonBackoff;  // used by detached logon threads until the end
  return *backoff;
}

LogonBackoff::Key LogonBackoff::KeyFor(std::uint32_t address, std::optional<uid_t> owner, const std::string& name) {
  // A local user is one peer whatever the name it tries, and whichever of
  // the loopback addresses it binds; without its owner, the address is.
  if ((address >> 24) == 127)
    return owner ? Key{(std::uint64_t{1} << 32) | *owner, std::string()} : Key{address, std::string()};
  // No account has a longer name: such names share one key.
  return {address, name.size() <= kLongestName ? name : std::string()};
}

LogonBackoff::Clock::duration LogonBackoff::Delay(unsigned failures) {
  if (failures == 0) return Clock::duration::zero();
  Clock::duration delay = kFirstDelay;
  for (unsigned i = 1; i < failures && delay < kLongestDelay; ++i) delay *= 2;
  return std::min<Clock::duration>(delay, kLongestDelay);
}

void LogonBackoff::Forget(Clock::time_point now) {
  if (m_entries.size() < kSweepAt) return;
  for (auto it = m_entries.begin(); it != m_entries.end();)
    it = Stale(it->second, now) ? m_entries.erase(it) : std::next(it);
}

bool LogonBackoff::Stale(const Entry& entry, Clock::time_point now) {
  return entry.underWay == 0 && entry.next <= now && now - entry.lastFailure > kMemory;
}

LogonBackoff::Clock::time_point LogonBackoff::Reserve(Key& key) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(m_lock);
  Forget(now);
  auto it = m_entries.find(key);
  // Names without end from one address take no more room than the address.
  if (it == m_entries.end() && !key.second.empty() && m_entries.size() >= kSweepAt) {
    key.second.clear();
    it = m_entries.find(key);
  }
  if (it != m_entries.end() && Stale(it->second, now)) {
    m_entries.erase(it);
    it = m_entries.end();
  }
  if (it == m_entries.end()) it = m_entries.emplace(key, Entry{0, 0, now, now - kMemory}).first;
  Entry& entry = it->second;
  const Clock::time_point start = std::max(now, entry.next);
  // A logon under way counts as a failure until it ends.
  entry.next = start + Delay(entry.failures + entry.underWay);
  ++entry.underWay;
  return start;
}

void LogonBackoff::Done(const Key& key, bool ok) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(m_lock);
  const auto it = m_entries.find(key);
  if (it == m_entries.end()) return;
  Entry& entry = it->second;
  if (entry.underWay > 0) --entry.underWay;
  if (ok) return;
  if (entry.failures < 64) ++entry.failures;
  entry.lastFailure = now;
  entry.next = std::max(entry.next, now + Delay(entry.failures));
}

}  // namespace peerlist
