// Reading backup sets back into catalog entries: opening a volume (finding
// the set's last one, asking the user for a file that is missing), loading a
// volume's FILE records as entries, counting what a restore selection
// covers, and reading a set's stored password and time. CSetCatalogReader is
// the engine's reading state: the caller's entry list (loaded entries are
// added to it and freed by its DeleteAll), the set's volume-name list and the
// selected paths. One thread per reader; the free functions keep no state.
#pragma once

#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/backup/SetFile.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

inline constexpr int kSetResultCancelled = 1121;
inline constexpr int kSetResultOpenError = 1130;
inline constexpr int kSetResultMemory = 1102;
// What IVolumeLocator::AskToLocate answers when nobody answered the question.
inline constexpr int kLocatorNoAnswer = -1;

// How a reader asks the user for a volume it cannot open: in the backup
// service through the prompt program in the console user's session, in the
// desktop application through its own dialogs. A path the user gives is
// outside input: it is opened with the caller's identity as a regular file.
class IVolumeLocator {
 public:
  virtual ~IVolumeLocator() = default;
  // Shows the message (string 8101 with the file's name) and the caption;
  // answers the button pressed (1 OK, 2 Cancel), or kLocatorNoAnswer when
  // nobody answered.
  virtual int AskToLocate(const CString& message, const CString& caption) = 0;
  // Lets the user pick the file; false when nothing was picked.
  virtual bool LocateFile(const CString& name, CString* path) = 0;
  // Shows string 1154 for a volume that is not its set's last and has no
  // volume-name list; true to go on with its entries.
  virtual bool AskContinueWithVolume(const CString& message, const CString& caption) = 0;
};

// Opens a volume for reading and checks that it ends in an ESET. With
// `lastVolume` set, a map catalog (ESET without SSET position) stands for
// its data volume, which is asked for. A file that does not open, or is
// needed in another place, is asked for through the locator. 0 with
// *located and the open file; 1121 the user declined, 1130 nobody supplied
// it (no locator, nobody answered) or the picked file does not open, 1132
// unreadable, 8106 not a volume.
int CheckLastVolume(const CString& path, CString* located, CSetFile* file, bool lastVolume,
                    IVolumeLocator* locator);

// Opens a file for reading or lets the user pick it: 0, 1121 or 1130.
int OpenVolumeOrAsk(const CString& path, CString* located, CSetFile* file, IVolumeLocator* locator);

class CSetCatalogReader {
 public:
  explicit CSetCatalogReader(CCatalogEntryList& entries, IVolumeLocator* locator = nullptr)
      : m_entries(entries), m_locator(locator) {}
  CSetCatalogReader(const CSetCatalogReader&) = delete;
  CSetCatalogReader& operator=(const CSetCatalogReader&) = delete;

  // Appends the entries of a volume's set: from the set's last volume when
  // the given one is not (through its volume-name list). `ask` opens through
  // OpenVolumeOrAsk, else CheckLastVolume. Consecutive records of one path
  // give one entry unless `allBlocks`. 0 or a result code of the openers,
  // 1132 or 8106.
  int LoadVolumeEntries(const CString& path, bool ask, bool allBlocks);

  // Empties the entry list and loads a volume, or every volume that a
  // descriptor (".QBS") lists (its chain list when `chain` is set), then
  // counts the entries under the selected paths and their stored bytes.
  // 0, 1130 (descriptor does not open), 1132 (descriptor unreadable) or the
  // code of the first volume that fails.
  int LoadRestoreCatalog(const CString& path, bool chain, LONGLONG* count, QWORD* bytes);
  // The same count with no entry kept: each is counted as it is read, so a
  // catalog of any size costs one record's memory. The entry list is left
  // as it is. `fileBytes`, when given, gets the sizes of the counted files:
  // what a restore of them writes.
  int CountRestoreCatalog(const CString& path, bool chain, LONGLONG* count, QWORD* bytes,
                          QWORD* fileBytes = nullptr);

  // The stored password's bytes (terminator included) into the buffer: the
  // byte count, 0 for a set without password, -1 when the file is no
  // readable volume or the password does not fit `capacity`.
  static int ReadSetPassword(const CString& volumePath, void* buffer, size_t capacity, DWORD* length);
  // The set time of the volume's ESET as UTC (0 when no valid date): 142, or
  // -1 when the file is no readable volume.
  static int ReadSetTime(const CString& volumePath, FILETIME* time);

  void SetSelectedPaths(std::vector<CString> paths) { m_selectedPaths = std::move(paths); }
  const std::vector<CString>& SelectedPaths() const { return m_selectedPaths; }
  // The volume-name list of the last trailer read that has one.
  const std::vector<CString>& VolumeNames() const { return m_volumeNames; }
  CCatalogEntryList& Entries() { return m_entries; }
  void SetLocator(IVolumeLocator* locator) { m_locator = locator; }

 private:
  using EntrySink = std::function<void(std::unique_ptr<CCatalogEntry>)>;
  int LoadVolume(const CString& path, bool ask, bool allBlocks, const EntrySink& sink);
  int LoadRecords(CSetFile& file, bool allBlocks, const EntrySink& sink);
  int WalkRestoreCatalog(const CString& path, bool chain, LONGLONG* count, QWORD* bytes, bool keep,
                         QWORD* fileBytes = nullptr);

  CCatalogEntryList& m_entries;
  IVolumeLocator* m_locator;
  std::vector<CString> m_volumeNames;
  std::vector<CString> m_selectedPaths;
};
