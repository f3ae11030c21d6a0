// The scheduler's clock and its local calendar: times are signed 64-bit
// seconds since 1970-01-01 00:00 UTC, calendar fields are local time under
// the process's TZ rules. The tick
// and the due tests read the time through ISchedulerClock so that tests can
// drive them with CManualClock. The clocks are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

using ScheduleTime = std::int64_t;

class ISchedulerClock {
 public:
  virtual ~ISchedulerClock() = default;
  virtual ScheduleTime Now() const = 0;
};

class CSystemClock : public ISchedulerClock {
 public:
  ScheduleTime Now() const override;
};

// A clock that stands still until it is set or advanced.
class CManualClock : public ISchedulerClock {
 public:
  explicit CManualClock(ScheduleTime start = 0) : m_now(start) {}
  ScheduleTime Now() const override { return m_now.load(); }
  void Set(ScheduleTime t) { m_now.store(t); }
  void Advance(ScheduleTime seconds) { m_now.fetch_add(seconds); }

 private:
  std::atomic<ScheduleTime> m_now;
};

struct LocalDateTime {
  int year = 0;     // e.g. 2009
  int month = 0;    // 1..12
  int day = 0;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 Sunday .. 6 Saturday
};

LocalDateTime ToLocalDateTime(ScheduleTime t);
// The instant of local calendar values, the one conversion of the loader
// and of every schedule rule; fields out of range carry over. A time the
// clock shows twice (the autumn hour) is its first occurrence, a time the
// clock skips (the spring gap) is the instant the gap ends, whatever was
// converted before. nullopt when the C library cannot represent it.
std::optional<ScheduleTime> FromLocalDateTime(int year, int month, int day, int hour, int minute, int second);
int DaysInMonth(int year, int month);
// "%Y-%m-%d %H:%M:%S" in local time.
std::string FormatLocalTime(ScheduleTime t);
