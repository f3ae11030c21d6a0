// libFuzzer target: the catalog reader that turns a volume's FILE records
// into catalog entries, and the readers of a volume's password and set
// time, over an arbitrary file in a private machine root. The first byte
// says whether consecutive records of one path stay separate entries.
#include "auxcore/backup/SetReader.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzRoot();
  WriteFuzzInput("c/v.QBF", data + 1, size - 1);
  const CString path(u"C:\\v.QBF");
  CCatalogEntryList entries;
  {
    CSetCatalogReader reader(entries);
    reader.LoadVolumeEntries(path, false, data[0] & 1);
    for (CCatalogEntry* entry : entries) {
      if (entry == nullptr) std::abort();
      entry->GetPath().GetLength();
    }
  }
  entries.DeleteAll();
  BYTE password[64];
  DWORD length = 0;
  const int stored = CSetCatalogReader::ReadSetPassword(path, password, sizeof password, &length);
  if (stored > static_cast<int>(sizeof password)) std::abort();
  FILETIME time{};
  CSetCatalogReader::ReadSetTime(path, &time);
  return 0;
}
