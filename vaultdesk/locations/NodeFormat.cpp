#include "vaultdesk/locations/NodeFormat.h"

#include "vaultdesk/locations/LocationNode.h"

#include "platform/core/FileTime.h"

CString FormatByteSize(std::uint64_t size) { return FormatNodeSize(size); }

CString FormatFileTimeDate(std::uint64_t ticks) {
  const FILETIME utc = platform::U64ToFileTime(ticks);
  if (utc.dwLowDateTime == 0 || utc.dwHighDateTime == 0) return CString();
  FILETIME local{};
  SYSTEMTIME st{};
  if (!platform::FileTimeToLocalFileTime(&utc, &local) || !platform::FileTimeToSystemTime(&local, &st)) return CString();
  CString text;
  text.Format(u"%d-%02d-%02d %02d:%02d", static_cast<int>(st.wYear), static_cast<int>(st.wMonth),
              static_cast<int>(st.wDay), static_cast<int>(st.wHour), static_cast<int>(st.wMinute));
  return text;
}

CString FormatNodeDate(const CLocationNode* node) {
  if (!node) return CString();
  if (auto* catalog = dynamic_cast<const CCatalogNode*>(node)) return FormatFileTimeDate(catalog->GetTime());
  if (auto* file = dynamic_cast<const CFileSystemNode*>(node))
    return FormatFileTimeDate(platform::FileTimeToU64(file->GetFileTime()));
  return CString();
}
