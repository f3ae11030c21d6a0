// A libAuxcore.so with every export the restore page looks up, answering
// from settings the test writes through RecorderSet and recording what it
// was handed, for the calls a real set cannot make observable: the
// password buffer's length and the catalog frees on every path.
#include <cstdint>
#include <cstring>

// The exports' own parameter types, by name (never dereferenced here).
class CCatalogEntryList;
class CBackupSetEngine;
struct FILETIME {
  std::uint32_t dwLowDateTime;
  std::uint32_t dwHighDateTime;
};

namespace {
int g_version = 5;
int g_catalogResult = 0;
unsigned g_passwordLength = 0;
int g_frees = 0;
int g_reads = 0;
// Backup times of the catalogs numbered 1 to 3 ("Docs.2.QBS"); 0 for others.
std::uint64_t g_times[4] = {};
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void RecorderSet(int version, int catalogResult) {
  g_version = version;
  g_catalogResult = catalogResult;
  g_passwordLength = 0;
  g_frees = g_reads = 0;
}
EXPORT void RecorderSetTimes(std::uint64_t first, std::uint64_t second, std::uint64_t third) {
  g_times[1] = first;
  g_times[2] = second;
  g_times[3] = third;
}
EXPORT unsigned RecorderPasswordLength() { return g_passwordLength; }
EXPORT int RecorderFrees() { return g_frees; }
EXPORT int RecorderReads() { return g_reads; }

EXPORT int GetBackupFileVersion(const char16_t*) { return g_version; }
EXPORT int GetFilePassword(const char16_t*, char16_t* buffer, std::uint32_t* length) {
  g_passwordLength = *length;
  buffer[0] = 0;
  *length = 0;
  return 0;
}
EXPORT int ExportGetCatalog(CCatalogEntryList** list, const char16_t*, CBackupSetEngine** engine) {
  ++g_reads;
  *list = nullptr;
  *engine = nullptr;
  return g_catalogResult;
}
EXPORT int ExportGetCatalogV4(CCatalogEntryList** list, const char16_t* path, CBackupSetEngine** engine) {
  return ExportGetCatalog(list, path, engine);
}
EXPORT int ExportGetAccumulateRestore(CBackupSetEngine**) { return 0; }
EXPORT int DelCatalog(CCatalogEntryList**, CBackupSetEngine**) { return ++g_frees, 0; }
EXPORT int GetBackupDateAndTime(const char16_t* path, FILETIME* time) {
  size_t n = 0;
  while (path[n]) ++n;
  // "...<digit>.QBS"
  const char16_t digit = n >= 5 ? path[n - 5] : u'0';
  const std::uint64_t ticks = digit >= u'1' && digit <= u'3' ? g_times[digit - u'0'] : 0;
  time->dwLowDateTime = static_cast<std::uint32_t>(ticks);
  time->dwHighDateTime = static_cast<std::uint32_t>(ticks >> 32);
  return ticks ? 0 : -1;
}
EXPORT int VirifyV4Password(const char16_t*, const char16_t*) { return 1; }
