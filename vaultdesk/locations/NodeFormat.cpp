/*
 * Turns sizes, FILETIME tick counts and tree nodes into display texts; a node's time is picked by
 * its dynamic type and goes through the same tick formatter.
 */
#include "vaultdesk/locations/NodeFormat.h"

#include "vaultdesk/locations/LocationNode.h"

#include "vaultdesk/shell/DisplayFormat.h"

#include "platform/core/FileTime.h"

#include <ctime>

CString FormatByteSize(std::uint64_t size) { return FormatNodeSize(size); }

CString FormatFileTimeDate(std::uint64_t ticks) {
  const FILETIME utc = platform::U64ToFileTime(ticks);
  // A tick count below 2^32 has a zero high half, so small counts give an empty text, just as 0
  // does.
  if (utc.dwLowDateTime == 0 || utc.dwHighDateTime == 0) return CString();
  const std::optional<std::tm> local = vaultdesk::LocalTimeOf(utc);
  return local ? vaultdesk::FormatDateTime(*local) : CString();
}

CString FormatNodeDate(const CLocationNode* node) {
  if (!node) return CString();
  if (auto* catalog = dynamic_cast<const CCatalogNode*>(node)) return FormatFileTimeDate(catalog->GetTime());
  if (auto* file = dynamic_cast<const CFileSystemNode*>(node))
    return FormatFileTimeDate(platform::FileTimeToU64(file->GetFileTime()));
  return CString();
}
