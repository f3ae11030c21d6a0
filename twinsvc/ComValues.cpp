/*
 * Converts between calendar times and the DATE number, and turns the thread's last error into an
 * HRESULT. Both conversions count whole days from the same epoch and work in whole seconds; a
 * refused value leaves the output untouched.
 */
#include "twinsvc/ComValues.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"

#include <cmath>
#include <cstdint>

namespace twinsvc {

namespace {

// 30 December 1899, day 0 of a DATE.
const std::int64_t kEpoch = platform::DaysFromCivil(1899, 12, 30);
constexpr double kMinDate = -657434.0;         // 1 January 100
constexpr double kMaxDate = 2958466.0;         // 1 January 10000, excluded

}  // namespace

bool SystemTimeToVariantTime(const SYSTEMTIME& st, DATE& out) {
  if (st.wYear < 100 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12) return false;
  if (st.wDay < 1 || st.wDay > platform::DaysInMonth(st.wYear, st.wMonth)) return false;
  if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) return false;
  const double days = static_cast<double>(platform::DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpoch);
  const double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
  // Before the epoch the time is subtracted: 29 December 1899 at 06:00 is -1.25, not -0.75.
  out = days >= 0 ? days + fraction : days - fraction;
  return true;
}

bool VariantTimeToSystemTime(DATE date, SYSTEMTIME& out) {
  if (!std::isfinite(date) || date < kMinDate || date >= kMaxDate) return false;
  std::int64_t whole = static_cast<std::int64_t>(date);  // towards zero
  double fraction = std::fabs(date - static_cast<double>(whole));
  std::int64_t seconds = std::llround(fraction * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 gives 86400 seconds, which becomes
  // 00:00:00 of the next day.
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += 1;
  }
  int y;
  unsigned m, d;
  platform::CivilFromDays(kEpoch + whole, y, m, d);
  // That carry can push the last moment of 9999 into year 10000.
  if (y < 100 || y > 9999) return false;
  out = SYSTEMTIME{};
  out.wYear = static_cast<WORD>(y);
  out.wMonth = static_cast<WORD>(m);
  out.wDay = static_cast<WORD>(d);
  // Day 0 gives 11 % 7 = 4, Thursday. Adding 11 keeps the sum positive for days before 1970, whose
  // remainder may be as low as -6.
  out.wDayOfWeek = static_cast<WORD>(((kEpoch + whole) % 7 + 11) % 7);  // 1 January 1970 was a Thursday
  out.wHour = static_cast<WORD>(seconds / 3600);
  out.wMinute = static_cast<WORD>(seconds / 60 % 60);
  out.wSecond = static_cast<WORD>(seconds % 60);
  return true;
}

HRESULT HResultOfLastError() {
  const DWORD e = platform::GetLastError();
  // A failure without an error must not read as success.
  if (e == 0) return E_FAIL;
  if (static_cast<std::int32_t>(e) < 0) return static_cast<HRESULT>(e);
  return HRESULT_FROM_WIN32(e);
}

}  // namespace twinsvc
