// Backup sets for the restore tests, written from real folders with the set
// format's volume writer and the codecs directly, laid out as the backup
// pipeline lays them: 256 KiB blocks, LZ chunks, the cipher stream or cipher
// chunks, one CRC-32 over a file's stored bytes, and volume switches between
// pieces when asked for. Also the restore job files.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>
#include <vector>

namespace restore_test {

struct TestSetOptions {
  WORD compression = 0;        // 0 or 0xC10A
  WORD encryptionKind = 0;     // 0, 129, 193, 257
  CString password;            // the set's key material and stored password
  CString storedPassword;      // what the SSET stores; empty: the password itself
  int piecesPerVolume = 0;     // above 0: a volume switch after that many pieces
  size_t blockSize = 256 * 1024;
  CString host = u"TESTHOST";
  std::vector<CString> onlyFiles;  // not empty: only these files (Windows paths) go in, as an incremental set
};

// One entry of a made-up set: its stored path (a folder's full path, a
// file's name), and for data the file whose backup stream it stores.
struct CraftedEntry {
  CraftedEntry(DWORD k, CString p, CString s = CString(), std::vector<BYTE> bytes = {})
      : kind(k), path(std::move(p)), source(std::move(s)), stream(std::move(bytes)) {}
  DWORD kind = 100;
  CString path;
  CString source;  // Windows path; empty: no data
  std::vector<BYTE> stream;  // not empty: these bytes are its stream, as they are
};
// Writes a one-volume set without codecs holding a computer entry of
// TESTHOST and the given entries as they are.
int WriteCraftedSet(const CString& volumePath, const std::vector<CraftedEntry>& entries);

// Writes one set of the Windows folder `source` (every folder and file below
// it, in name order) as the volume `volumePath`; 0 or the writer's code.
// `volumeNames` gets the names of the volumes that spanning closed.
int WriteTestSet(const CString& source, const CString& volumePath, const TestSetOptions& options,
                 std::vector<CString>* volumeNames = nullptr);

// A descriptor over the given own and (for minor type 2) chain names.
void WriteTestDescriptor(const CString& path, DWORD minorType, const std::vector<CString>& own,
                         const std::vector<CString>& chain);

struct TestRestoreJob {
  int id = 7;
  std::string name = "RestoreJob";
  std::string setPath;                 // Windows form
  std::string target;                  // empty: back to the stored paths
  int replace = 0;
  bool accumulative = false;
  std::string host = "TESTHOST";
  std::vector<std::string> nodes;      // selected paths
};
// Writes "<data>\Jobs\<id>.bjf".
void WriteRestoreJobFile(const TestRestoreJob& job);

}  // namespace restore_test
