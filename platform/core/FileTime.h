// FILETIME and SYSTEMTIME arithmetic: 100 ns ticks since 1601-01-01 UTC,
// conversions to and from Unix time, broken-down UTC and local time. Local
// time follows the TZ rules in force at the instant converted (a summer date
// converts with the summer bias), which is what stored times need.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdint>
#include <ctime>

namespace platform {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixOffset = 116444736000000000ULL;
inline constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

inline std::uint64_t FileTimeToU64(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(std::uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

FILETIME UnixToFileTime(std::int64_t seconds, std::int64_t nanoseconds = 0);
FILETIME TimespecToFileTime(const struct timespec& ts);
// Seconds since 1970 (floor) and the remaining nanoseconds.
std::int64_t FileTimeToUnix(const FILETIME& ft, std::int64_t* nanoseconds = nullptr);
struct timespec FileTimeToTimespec(const FILETIME& ft);

void GetSystemTimeAsFileTime(FILETIME* ft);
FILETIME Now();
// Tests only: the system time comes from `clock` (nullptr: the real clock
// again), so that two runs of a job write the same set times. Process-wide.
using TestClock = void (*)(FILETIME* now);
void SetClockForTests(TestClock clock);
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);

// As the Win32 routines: FALSE for out-of-range input (year outside
// 1601..30827, month 1..12, day valid for the month, hour < 24 ...).
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
BOOL SystemTimeToLocal(const SYSTEMTIME* utc, SYSTEMTIME* local);
BOOL LocalToSystemTime(const SYSTEMTIME* local, SYSTEMTIME* utc);

// The instant (seconds since 1970 UTC) of a local date and time under the
// TZ rules, the same whatever was converted before. A time the clock shows
// twice (the hour repeated when daylight saving ends) is its first
// occurrence; a time the clock skips (the spring gap) is the instant the
// gap ends. Month, day, hour, minute and second out of range carry over.
// false when the C library cannot represent the time.
bool LocalTimeToUnix(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                     std::int64_t minute, std::int64_t second, std::int64_t* out);

// Minutes to add to local time to get UTC at the given UTC instant (Berlin
// summer: -120), as the Windows bias is signed.
int TimeZoneBiasMinutes(const FILETIME& utc);

LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Proleptic Gregorian calendar arithmetic: leap years, month lengths
// (month 1 to 12), and days since 1970-01-01 of a date and back.
bool IsLeapYear(int y);
int DaysInMonth(int y, int m);
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d);

// Milliseconds since an arbitrary start, monotonic (GetTickCount, 32-bit wrap).
DWORD GetTickCount();
std::uint64_t GetTickCount64();
void Sleep(DWORD milliseconds);

}  // namespace platform
