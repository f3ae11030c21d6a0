#include "twinsvc/ComValues.h"

#include "platform/core/Errors.h"

#include <cmath>
#include <cstdint>

namespace twinsvc {

namespace {

// Days from 1 January 1970 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 30 December 1899, day 0 of a DATE.
const std::int64_t kEpoch = DaysFromCivil(1899, 12, 30);
constexpr double kMinDate = -657434.0;         // 1 January 100
constexpr double kMaxDate = 2958466.0;         // 1 January 10000, excluded

}  // namespace

bool SystemTimeToVariantTime(const SYSTEMTIME& st, DATE& out) {
  if (st.wYear < 100 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12) return false;
  if (st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth)) return false;
  if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) return false;
  const double days = static_cast<double>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpoch);
  const double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
  out = days >= 0 ? days + fraction : days - fraction;
  return true;
}

bool VariantTimeToSystemTime(DATE date, SYSTEMTIME& out) {
  if (!std::isfinite(date) || date < kMinDate || date >= kMaxDate) return false;
  std::int64_t whole = static_cast<std::int64_t>(date);  // towards zero
  double fraction = std::fabs(date - static_cast<double>(whole));
  std::int64_t seconds = std::llround(fraction * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += 1;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(kEpoch + whole, y, m, d);
  if (y < 100 || y > 9999) return false;
  out = SYSTEMTIME{};
  out.wYear = static_cast<WORD>(y);
  out.wMonth = static_cast<WORD>(m);
  out.wDay = static_cast<WORD>(d);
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
