// libFuzzer target: the desktop application's option-file and FTP-site-file
// readers over arbitrary bytes. The first byte picks the reader (bit 0
// clear: the option file, set: the site file); with bit 1 set the bytes are
// written as that file and read back from the disk the way the program
// reads it (a regular file within the job file limit), which must give
// what the bytes themselves give. Nothing read may claim more entries than
// the bytes hold, and every text stays within its field.
#include "fuzz/FuzzSupport.h"
#include "jobdef/document/DocumentTypes.h"
#include "jobdef/document/OptionFiles.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "vaultdesk/locations/LocationNode.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void OptionFile(std::string_view bytes) {
  BackupOptions options;
  if (!ApplyBackupOptionBytes(bytes, options)) {
    if (bytes.size() >= sizeof(BackupOptionRecord)) std::abort();
    return;
  }
  const size_t used = sizeof(BackupOptionRecord) + (options.pathList1.size() + options.pathList2.size()) * kPathEntryBytes +
                      options.myProfileItems.size() * kMyProfileItemBytes;
  if (used > bytes.size() || bytes.size() - used >= kMyProfileItemBytes) std::abort();
  if (options.pathCount1 != options.pathList1.size() || options.pathCount2 != options.pathList2.size()) std::abort();
  for (const CString& p : options.pathList1)
    if (p.GetLength() > 129) std::abort();
  for (const MyProfileItem& item : options.myProfileItems)
    if (item.displayName.GetLength() > 261 || item.path.GetLength() > 259) std::abort();
  if (options.sender.GetLength() > 49 || options.optionText2.GetLength() > 259) std::abort();
}

void SiteFile(std::string_view bytes) {
  FtpSiteList sites;
  if (!ParseFtpSites(bytes, sites)) {
    if (bytes.size() >= 4) std::abort();
    return;
  }
  size_t least = 4;
  for (const auto& site : sites) {
    CString server, user, password;
    DWORD port = 0;
    site->GetConnection(server, port, user, password);
    least += 20 + 2 * static_cast<size_t>(server.GetLength() + user.GetLength() + site->Name().GetLength());
  }
  if (least > bytes.size()) std::abort();
}

// The bytes as the file on disk, read through the document's loader.
void OptionFileOnDisk(std::string_view bytes) {
  keepline::testing::WriteWholeFile(GetBackupOptionFilePath(), std::string(bytes));
  CTarvik32Doc loaded;
  loaded.LoadBackupOptions();
  CTarvik32Doc direct;
  direct.ResetBackupOptions();
  if (ApplyBackupOptionBytes(bytes, direct.m_options)) direct.BuildFilterTypes();
  if (!(loaded.m_options == direct.m_options)) std::abort();
}

void SiteFileOnDisk(std::string_view bytes) {
  keepline::testing::WriteWholeFile(GetFtpSiteFilePath(), std::string(bytes));
  FtpSiteList loaded, direct;
  LoadFtpSites(loaded);
  ParseFtpSites(bytes, direct);
  if (loaded.size() != direct.size()) std::abort();
  for (size_t i = 0; i < loaded.size(); ++i)
    if (loaded[i]->Name() != direct[i]->Name()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool home = [] {
    // Sealed passwords are looked up under the fuzz root's home, never the runner's.
    setenv("HOME", FuzzRoot().Under("home").c_str(), 1);
    return true;
  }();
  (void)home;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    if (data[0] & 1) SiteFileOnDisk(bytes);
    else OptionFileOnDisk(bytes);
  } else if (data[0] & 1) {
    SiteFile(bytes);
  } else {
    OptionFile(bytes);
  }
  return 0;
}
