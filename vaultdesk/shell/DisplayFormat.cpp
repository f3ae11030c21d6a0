/*
 * Formats byte counts and local times as display text, going through snprintf or strftime and then
 * from UTF-8 to CString. Times from either source, an instant or a file time split by LocalTimeOf,
 * can end in the same std::tm formatter, which checks the fields.
 */
#include "vaultdesk/shell/DisplayFormat.h"

#include "platform/core/FileTime.h"

#include <clocale>
#include <cstdio>

namespace vaultdesk {

CString FormatSize(std::uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes), bytes == 1 ? "byte" : "bytes");
    return CString(platform::FromUtf8(text));
  }
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes) / 1024.0;
  // The unit is chosen on the value as shown, so 1023.97 KB reads "1.0 MB".
  while (unit + 1 < std::size(kUnits) && value >= 1023.5) {
    value /= 1024.0;
    ++unit;
  }
  // From 99.95 on, one decimal could round up to "100.0", so the form without decimals takes over
  // there.
  if (value < 99.95) {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  }
  return CString(platform::FromUtf8(text));
}

CString FormatDateTime(const std::tm& local) {
  std::tm checked = local;
  checked.tm_isdst = -1;
  // mktime would silently turn 31 April into 1 May; the changed day gives that away, and the range
  // tests catch fields it would carry over. It also fills in the weekday.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour < 0 ||
      local.tm_hour > 23 || local.tm_min < 0 || local.tm_min > 59 || local.tm_sec < 0 || local.tm_sec > 60 ||
      std::mktime(&checked) == static_cast<std::time_t>(-1) || checked.tm_mday != local.tm_mday) {
    return {};
  }
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, "%x %X", &checked);
  return n == 0 ? CString() : CString(platform::FromUtf8(std::string(text, n)));
}

CString FormatDateTime(std::time_t when) {
  std::tm local{};
  if (!localtime_r(&when, &local)) return {};
  return FormatDateTime(local);
}

std::optional<std::tm> LocalTimeOf(const FILETIME& utc) {
  FILETIME local{};
  SYSTEMTIME st{};
  if (!platform::FileTimeToLocalFileTime(&utc, &local) || !platform::FileTimeToSystemTime(&local, &st)) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024 becomes 124 and January 0.
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  return tm;
}

}  // namespace vaultdesk
