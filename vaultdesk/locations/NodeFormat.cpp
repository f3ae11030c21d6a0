#include "vaultdesk/locations/NodeFormat.h"

#include "vaultdesk/locations/LocationNode.h"

#include "vaultdesk/shell/DisplayFormat.h"

#include "platform/core/FileTime.h"

#include <ctime>

CString FormatByteSize(std::uint64_t size) { return FormatNodeSize(size); }

CString FormatFileTimeDate(std::uint64_t ticks) {
  const FILETIME utc = platform::U64ToFileTime(ticks);
  if (utc.dwLowDateTime == 0 || utc.dwHighDateTime == 0) return CString();
  FILETIME local{};
  SYSTEMTIME st{};
  if (!platform::FileTimeToLocalFileTime(&utc, &local) || !platform::FileTimeToSystemTime(&local, &st)) return CString();
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  return vaultdesk::FormatDateTime(tm);
}

CString FormatNodeDate(const CLocationNode* node) {
  if (!node) return CString();
  if (auto* catalog = dynamic_cast<const CCatalogNode*>(node)) return FormatFileTimeDate(catalog->GetTime());
  if (auto* file = dynamic_cast<const CFileSystemNode*>(node))
    return FormatFileTimeDate(platform::FileTimeToU64(file->GetFileTime()));
  return CString();
}
