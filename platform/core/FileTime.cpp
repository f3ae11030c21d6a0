/*
 * Converts between Unix time, FILETIME ticks of 100 ns, calendar fields and local time, and
 * supplies the clock, the tick counter and Sleep. Calendar conversions go through a count of days,
 * which DaysFromCivil and CivilFromDays translate both ways. Going from UTC to local asks the C
 * library for the offset at that instant; the way back has to search, because a local reading can
 * occur twice or not at all. The functions that read the current time all pass through
 * GetSystemTimeAsFileTime, so a test clock replaces them together, but not the tick counter or
 * Sleep.
 */
#include "platform/core/FileTime.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

namespace {

// Largest FILETIME that SYSTEMTIME can express (year 30827).
constexpr std::uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

}  // namespace

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the array unchecked.
int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the truncating division round down
  // for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01 the March-based month is 10, so doy is 306; with era 4 and yoe 369, doe is
  // 135080. Then 4 * 146097 + 135080 - 719468 is 0, the Unix epoch.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it keeps the year at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

FILETIME UnixToFileTime(std::int64_t seconds, std::int64_t nanoseconds) {
  std::int64_t ticks = seconds * static_cast<std::int64_t>(kTicksPerSecond) + nanoseconds / 100 +
                       static_cast<std::int64_t>(kFileTimeUnixOffset);
  // Instants before 1601 cannot be expressed, so they become tick 0.
  if (ticks < 0) ticks = 0;
  return U64ToFileTime(static_cast<std::uint64_t>(ticks));
}

FILETIME TimespecToFileTime(const struct timespec& ts) { return UnixToFileTime(ts.tv_sec, ts.tv_nsec); }

std::int64_t FileTimeToUnix(const FILETIME& ft, std::int64_t* nanoseconds) {
  std::int64_t ticks = static_cast<std::int64_t>(FileTimeToU64(ft) & kMaxFileTime) -
                       static_cast<std::int64_t>(kFileTimeUnixOffset);
  std::int64_t sec = ticks / static_cast<std::int64_t>(kTicksPerSecond);
  std::int64_t rem = ticks % static_cast<std::int64_t>(kTicksPerSecond);
  // Rounds down so that the nanoseconds are not negative: half a second before 1970 first gives 0
  // and -5000000 ticks, then -1 and 5000000 ticks, which is 500000000 ns.
  if (rem < 0) {
    rem += static_cast<std::int64_t>(kTicksPerSecond);
    --sec;
  }
  if (nanoseconds) *nanoseconds = rem * 100;
  return sec;
}

struct timespec FileTimeToTimespec(const FILETIME& ft) {
  std::int64_t ns = 0;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(FileTimeToUnix(ft, &ns));
  ts.tv_nsec = static_cast<long>(ns);
  return ts;
}

namespace {
std::atomic<TestClock> g_testClock{nullptr};
}  // namespace

// A null clock brings back the system clock.
void SetClockForTests(TestClock clock) { g_testClock.store(clock); }

void GetSystemTimeAsFileTime(FILETIME* ft) {
  if (TestClock clock = g_testClock.load(std::memory_order_relaxed)) {
    clock(ft);
    return;
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  *ft = TimespecToFileTime(ts);
}

FILETIME Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ft;
}

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft = Now();
  FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(SYSTEMTIME* st) {
  FILETIME ft = Now();
  FILETIME local;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return FALSE;
  std::uint64_t v = FileTimeToU64(*ft);
  if (v > kMaxFileTime) return FALSE;
  std::uint64_t totalMs = v / 10000;
  std::uint64_t ms = totalMs % 1000;
  std::uint64_t totalSec = totalMs / 1000;
  // Days since 1601-01-01, then shift to the 1970 epoch of the civil routines.
  std::int64_t days = static_cast<std::int64_t>(totalSec / 86400);
  std::uint64_t secOfDay = totalSec % 86400;
  std::int64_t epochDays = days - 134774;  // 1601-01-01 .. 1970-01-01
  int y;
  unsigned m, d;
  CivilFromDays(epochDays, y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wHour = static_cast<WORD>(secOfDay / 3600);
  st->wMinute = static_cast<WORD>((secOfDay / 60) % 60);
  st->wSecond = static_cast<WORD>(secOfDay % 60);
  st->wMilliseconds = static_cast<WORD>(ms);
  // 1601-01-01 was a Monday.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return FALSE;
  // The month is tested before DaysInMonth uses it as an index. The weekday field is not looked
  // at.
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999)
    return FALSE;
  std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
  std::uint64_t sec = static_cast<std::uint64_t>(days) * 86400 + st->wHour * 3600u + st->wMinute * 60u + st->wSecond;
  *ft = U64ToFileTime(sec * kTicksPerSecond + st->wMilliseconds * 10000ull);
  return TRUE;
}

// The bias is what must be added to local time to get UTC, so one hour east of UTC gives -60. It
// is the one in force at the given instant, not today's.
int TimeZoneBiasMinutes(const FILETIME& utc) {
  time_t t = static_cast<time_t>(FileTimeToUnix(utc));
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return 0;
  return static_cast<int>(-lt.tm_gmtoff / 60);
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (!utc || !local) return FALSE;
  std::int64_t bias = TimeZoneBiasMinutes(*utc);
  std::int64_t v = static_cast<std::int64_t>(FileTimeToU64(*utc)) - bias * 60 * static_cast<std::int64_t>(kTicksPerSecond);
  *local = U64ToFileTime(static_cast<std::uint64_t>(v < 0 ? 0 : v));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  if (!local || !utc) return FALSE;
  // The calendar fields hold only milliseconds, which is why the finer ticks are added back at the
  // end.
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(local, &st)) return FALSE;
  SYSTEMTIME u;
  if (!LocalToSystemTime(&st, &u)) return FALSE;
  FILETIME out;
  if (!SystemTimeToFileTime(&u, &out)) return FALSE;
  // Keep the sub-millisecond ticks of the input.
  std::uint64_t frac = FileTimeToU64(*local) % 10000;
  *utc = U64ToFileTime(FileTimeToU64(out) + frac);
  return TRUE;
}

BOOL SystemTimeToLocal(const SYSTEMTIME* utc, SYSTEMTIME* local) {
  FILETIME u, l;
  if (!SystemTimeToFileTime(utc, &u)) return FALSE;
  if (!FileTimeToLocalFileTime(&u, &l)) return FALSE;
  return FileTimeToSystemTime(&l, local);
}

namespace {

// The offset east of UTC in seconds at an instant, or false.
bool OffsetAt(std::int64_t t, long* offset) {
  const time_t tt = static_cast<time_t>(t);
  // Refuses an instant that a narrower time_t would cut off.
  if (static_cast<std::int64_t>(tt) != t) return false;
  struct tm lt {};
  if (!localtime_r(&tt, &lt)) return false;
  *offset = lt.tm_gmtoff;
  return true;
}

// Rounds toward minus infinity: FloorDiv(-1, 12) is -1, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Fields may lie outside their usual ranges and roll over, within the bounds below. A reading that
// occurs twice gives the earlier instant, and one that is skipped gives the moment the clocks
// change.
bool LocalTimeToUnix(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                     std::int64_t minute, std::int64_t second, std::int64_t* out) {
  if (!out) return false;
  // Wide enough for any date a job or a set may hold, small enough that no
  // sum below overflows.
  const std::int64_t bound = 1000000;
  if (year < -bound || year > bound || month < -bound || month > bound || day < -bound * 400 ||
      day > bound * 400 || hour < -bound * 10000 || hour > bound * 10000 || minute < -bound * 600000 ||
      minute > bound * 600000 || second < -bound * 36000000 || second > bound * 36000000)
    return false;
  // Month 0 makes months -1, which becomes month 12 of the year before; month 13 becomes month 1
  // of the next.
  const std::int64_t months = month - 1;
  const std::int64_t y = year + FloorDiv(months, 12);
  const unsigned m = static_cast<unsigned>(months - FloorDiv(months, 12) * 12 + 1);
  // The wall clock's reading as if it were UTC.
  const std::int64_t wall =
      (DaysFromCivil(y, m, 1) + day - 1) * 86400 + hour * 3600 + minute * 60 + second;

  // The offsets in force a day either side cover every instant that can
  // show this reading; each candidate is checked against its own offset.
  long offsets[3];
  for (int i = 0; i < 3; ++i) {
    if (!OffsetAt(wall + (i - 1) * 86400, &offsets[i])) return false;
  }
  bool found = false;
  std::int64_t best = 0;
  std::int64_t low = 0, high = 0;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t t = wall - offsets[i];
    long at = 0;
    if (!OffsetAt(t, &at)) return false;
    if (i == 0 || t < low) low = t;
    if (i == 0 || t > high) high = t;
    // When clocks go back from +2 h to +1 h, 02:30 yields 00:30 and 01:30 UTC. Both pass the test,
    // and 00:30 is kept.
    if (at == offsets[i] && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  if (!found) {
    // In a gap: the first instant whose offset is the later one.
    long lowOffset = 0, highOffset = 0;
    if (!OffsetAt(low, &lowOffset) || !OffsetAt(high, &highOffset)) return false;
    // When clocks jump from +1 h to +2 h at 01:00 UTC, the reading 02:30 gives low 00:30 and high
    // 01:30, and neither passes. Halving the span moves low up while the old offset holds, until
    // high is 01:00 UTC, the first second of the new offset.
    while (high - low > 1) {
      const std::int64_t mid = low + (high - low) / 2;
      long at = 0;
      if (!OffsetAt(mid, &at)) return false;
      if (at == lowOffset) {
        low = mid;
      } else {
        high = mid;
      }
    }
    best = high;
  }
  *out = best;
  return true;
}

BOOL LocalToSystemTime(const SYSTEMTIME* local, SYSTEMTIME* utc) {
  if (!local || !utc) return FALSE;
  // The same conversion for every caller: mktime with an unknown DST flag
  // resolves a repeated hour by whatever it converted last.
  std::int64_t t = 0;
  if (!LocalTimeToUnix(local->wYear, local->wMonth, local->wDay, local->wHour, local->wMinute, local->wSecond, &t))
    return FALSE;
  // Milliseconds are added after the search, which works in whole seconds.
  FILETIME ft = UnixToFileTime(t, static_cast<std::int64_t>(local->wMilliseconds) * 1000000);
  return FileTimeToSystemTime(&ft, utc);
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  std::uint64_t x = FileTimeToU64(*a), y = FileTimeToU64(*b);
  // Compared and not subtracted, since a 64-bit difference may not fit in a LONG. Neither pointer
  // may be null.
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::uint64_t GetTickCount64() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is set, so differences between readings are
  // what count.
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Keeps the low 32 bits, so it wraps after about 49.7 days; unsigned subtraction still gives the
// right interval if it is shorter than that.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace platform
