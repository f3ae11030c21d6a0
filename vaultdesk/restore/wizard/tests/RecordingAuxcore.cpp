// A libAuxcore.so with every export the restore page looks up, answering
// from settings the test writes through RecorderSet and recording what it
// was handed, for the calls a real set cannot make observable: the
// password buffer's length and the catalog frees on every path.
#include <cstdint>
#include <cstring>

// The exports' own parameter types, by name (never dereferenced here).
class CCatalogEntryList;
class CBackupSetEngine;
struct FILETIME;

namespace {
int g_version = 5;
int g_catalogResult = 0;
unsigned g_passwordLength = 0;
int g_frees = 0;
int g_reads = 0;
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void RecorderSet(int version, int catalogResult) {
  g_version = version;
  g_catalogResult = catalogResult;
  g_passwordLength = 0;
  g_frees = g_reads = 0;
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
EXPORT int GetBackupDateAndTime(const char16_t*, FILETIME*) { return -1; }
EXPORT int VirifyV4Password(const char16_t*, const char16_t*) { return 1; }
