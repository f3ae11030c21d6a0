#include "auxcore/backup/SetReader.h"

#include "auxcore/backup/EngineUtils.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetDescriptor.h"
#include "auxcore/backup/SetLookup.h"
#include "auxcore/backup/SetNaming.h"
#include "auxcore/backup/SetTime.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "resources/auxcore/AuxcoreStrings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// True when the path is the folder or lies in it (whole components, case
// kept as the set stores it).
bool LiesInFolder(const CString& folder, const CString& path) { return ComparePathPrefix(folder, path) == 0; }

bool EndsWithNoCase(const CString& text, const char16_t* suffix) {
  const CString tail(suffix);
  return text.GetLength() >= tail.GetLength() && text.Right(tail.GetLength()).CompareNoCase(tail) == 0;
}

int AskForVolume(const CString& name, CString* located, CSetFile* file, IVolumeLocator* locator) {
  // Nobody to ask, or nobody who answered (no console user, no prompt
  // program, no answer in time): the volume is not there. Only the user's
  // own Cancel ends the reading as cancelled.
  if (!locator) return kSetResultOpenError;
  CString message = LoadAuxcoreString(kIdsLocateFile);
  message.Replace(u"%1", name);
  const int answer = locator->AskToLocate(message, LoadAuxcoreString(kIdsCaption));
  if (answer == kLocatorNoAnswer) return kSetResultOpenError;
  if (answer != 1) return kSetResultCancelled;
  CString picked;
  if (!locator->LocateFile(name, &picked) || picked.IsEmpty()) return kSetResultCancelled;
  if (!file->Open(picked, CSetFile::Mode::kRead)) return kSetResultOpenError;
  *located = picked;
  return 0;
}

// Where the set's last volume is, given a name of a volume-name list: the
// name is as it was written, so a set that has been moved keeps its last
// volume beside the one that was opened.
CString LastVolumePath(const CString& openedVolume, const CString& listName) {
  const CString stored = LastVolumeFromListName(listName);
  if (stored.IsEmpty()) return stored;
  const CString sibling = FolderPart(openedVolume) + FileNamePart(stored);
  if (!FolderPart(openedVolume).IsEmpty() && CSetFile::Exists(sibling)) return sibling;
  return stored;
}

std::unique_ptr<CCatalogEntry> EntryFromRecord(const TrailerRecord& record) {
  const FileBlock& b = record.block;
  WIN32_FIND_DATAW findData{};
  findData.dwFileAttributes = b.attributes;
  UnpackSetTime(b.creationTime, &findData.ftCreationTime, 1);
  UnpackSetTime(b.lastAccessTime, &findData.ftLastAccessTime, 1);
  UnpackSetTime(b.lastWriteTime, &findData.ftLastWriteTime, 1);
  findData.nFileSizeHigh = static_cast<DWORD>(b.header.fileSize >> 32);
  findData.nFileSizeLow = static_cast<DWORD>(b.header.fileSize);
  const int length = std::min(record.path.GetLength(), MAX_PATH - 1);
  std::copy_n(record.path.GetString(), length, findData.cFileName);

  auto entry = std::make_unique<CCatalogEntry>(findData, 0, record.path);
  // The find data holds a Windows file name; a folder's name is its whole
  // path, of any length the system allows.
  entry->SetName(record.path);
  if (b.kind == kEntryKindFile && b.userValue < kFileKindCount) entry->SetUserValue(b.userValue);
  entry->SetFileSize(b.header.fileSize);
  entry->SetVolumeNumber(b.header.volumeNumber);
  entry->SetStoredSize(b.header.storedSize);
  entry->SetPieceCount(b.header.pieceCount);
  entry->SetVolumePosition(b.header.volumePosition);
  entry->SetKind(b.kind);
  if (b.kind == kEntryKindComputer) {
    const int separator = record.path.Find(u';');
    if (separator >= 0) {
      entry->SetName(record.path.Left(separator));
      entry->SetAddress(record.path.Mid(separator + 1));
    } else {
      entry->SetName(record.path);
      entry->SetAddress(u"0.0.0.0");
    }
  }
  return entry;
}

}  // namespace

int CheckLastVolume(const CString& path, CString* located, CSetFile* file, bool lastVolume,
                    IVolumeLocator* locator) {
  CString wanted = path;
  if (file->Open(path, CSetFile::Mode::kRead)) {
    // A file too short to hold an ESET is no volume either.
    const QWORD size = file->Size();
    EsetBlock eset{};
    if (size < kEsetBlockSize) {
      file->Close();
      return kSetResultNotVolume;
    }
    if (!file->ReadAt(size - kEsetBlockSize, &eset, kEsetBlockSize)) {
      file->Close();
      return kSetResultReadError;
    }
    if (!IsBlockType(&eset, "ESET")) {
      file->Close();
      return kSetResultNotVolume;
    }
    if (!lastVolume || eset.ssetPosition != 0) {
      *located = path;
      return 0;
    }
    // The map catalog records the name of the data volume it stands for.
    // Runs whose volumes carry no run number keep one volume name for the
    // maps of several runs, so the record names the volume, not the map's
    // own name; a map without the record falls back to that.
    wanted = DataVolumeForMapCatalog(path);
    VolumeTrailer trailer;
    if (ReadVolumeTrailer(*file, &trailer, false) == 0) {
      const CString recorded = FileNamePart(trailer.volumePath);
      if (!recorded.IsEmpty()) wanted = recorded;
    }
    file->Close();
  }
  return AskForVolume(wanted, located, file, locator);
}

int OpenVolumeOrAsk(const CString& path, CString* located, CSetFile* file, IVolumeLocator* locator) {
  if (file->Open(path, CSetFile::Mode::kRead)) {
    *located = path;
    return 0;
  }
  return AskForVolume(path, located, file, locator);
}

int CSetCatalogReader::LoadVolumeEntries(const CString& path, bool ask, bool allBlocks) {
  return LoadVolume(path, ask, allBlocks, [this](std::unique_ptr<CCatalogEntry> entry) {
    m_entries.AddEntry(entry.get());
    entry.release();
  });
}

int CSetCatalogReader::LoadVolume(const CString& path, bool ask, bool allBlocks, const EntrySink& sink) {
  CSetFile file;
  CString located;
  int rc = ask ? OpenVolumeOrAsk(path, &located, &file, m_locator)
               : CheckLastVolume(path, &located, &file, false, m_locator);
  if (rc != 0) return rc;

  VolumeTrailer trailer;
  rc = ReadVolumeTrailer(file, &trailer, false);
  if (rc != 0) return rc;
  if (trailer.eset.spansVolumes == 1) m_volumeNames = trailer.volumeNames;

  if (!trailer.IsLastVolume()) {
    // Only the set's last volume records every entry of the set.
    const CString last = trailer.volumeNames.empty() ? CString() : LastVolumePath(located, trailer.volumeNames.front());
    if (!last.IsEmpty()) {
      file.Close();
      CString lastLocated;
      rc = CheckLastVolume(last, &lastLocated, &file, false, m_locator);
      if (rc != 0) return rc;
      rc = ReadVolumeTrailer(file, &trailer, false);
      if (rc != 0) return rc;
      if (trailer.eset.spansVolumes == 1) m_volumeNames = trailer.volumeNames;
    } else if (!m_locator || !m_locator->AskContinueWithVolume(LoadAuxcoreString(kIdsNotLastVolume),
                                                                LoadAuxcoreString(kIdsCaption))) {
      return kSetResultCancelled;
    }
  }
  return LoadRecords(file, allBlocks, sink);
}

int CSetCatalogReader::LoadRecords(CSetFile& file, bool allBlocks, const EntrySink& sink) {
  try {
    // The records are read twice, once to check them all and once to hand
    // them on one at a time: a damaged trailer gives no entry at all.
    VolumeTrailer trailer;
    int rc = ReadCheckedTrailer(file, &trailer);
    if (rc != 0) return rc;

    CTrailerRecordReader reader(file, trailer);
    std::vector<CString> previousFolder;
    CString previousPath;
    bool first = true;
    TrailerRecord record;
    while (!reader.AtEnd()) {
      rc = reader.Next(&record);
      if (rc != 0) return rc;
      const bool repeated = !first && previousPath == record.path;
      first = false;
      previousPath = record.path;
      if (repeated && !allBlocks) continue;
      const FileBlock& b = record.block;
      if ((b.flags & kEntryUnreadable) != 0 && b.kind != kEntryKindComputer) continue;

      if (b.kind == kEntryKindFolder) {
        // The folders above this one that the list does not have yet.
        std::vector<CString> parts;
        SplitPathComponents(record.path, parts);
        std::vector<CString> parents(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
        std::vector<CString> parentPaths;
        DiffPathComponents(previousFolder, parents, CString(), parentPaths);
        for (const CString& parent : parentPaths) sink(MakePathEntry(parent, b.header.volumeNumber));
        previousFolder = std::move(parts);
      }
      sink(EntryFromRecord(record));
    }
  } catch (const std::bad_alloc&) {
    return kSetResultMemory;
  }
  return 0;
}

namespace {

// Counts what a restore selection covers, entry by entry, as the restore
// walks it: a folder under the selected path at the cursor opens a selected
// folder and moves the cursor on; files count inside it, or when they are
// the selected path itself. Every set is walked on its own.
class CSelectionCounter {
 public:
  explicit CSelectionCounter(const std::vector<CString>& selected) : m_selected(selected) {}

  void StartSet() {
    m_cursor = 0;
    m_inside = false;
    m_folder.Empty();
  }

  void Add(const CCatalogEntry& entry) {
    const DWORD kind = entry.GetKind();
    bool take = false;
    if (kind == kEntryKindFolder) {
      m_folder = entry.GetPath();
      if (m_inside && LiesInFolder(m_prefix, m_folder)) {
        take = true;
      } else {
        m_inside = false;
        if (m_cursor < m_selected.size() && LiesInFolder(m_selected[m_cursor], m_folder)) {
          m_prefix = m_selected[m_cursor++];
          m_inside = true;
          take = true;
        }
      }
    } else if (kind == kEntryKindFile) {
      if (m_inside) {
        take = true;
      } else if (m_cursor < m_selected.size() && JoinEntryPath(m_folder, entry.GetPath()) == m_selected[m_cursor]) {
        ++m_cursor;
        take = true;
      }
    }
    if (take) {
      ++m_count;
      m_bytes += entry.GetStoredSize();
      if (kind == kEntryKindFile) m_fileBytes += entry.GetFileSize();
    }
  }

  LONGLONG Count() const { return m_count; }
  QWORD Bytes() const { return m_bytes; }
  QWORD FileBytes() const { return m_fileBytes; }

 private:
  const std::vector<CString>& m_selected;
  size_t m_cursor = 0;
  bool m_inside = false;
  CString m_prefix;
  CString m_folder;
  LONGLONG m_count = 0;
  QWORD m_bytes = 0;
  QWORD m_fileBytes = 0;
};

}  // namespace

int CSetCatalogReader::LoadRestoreCatalog(const CString& path, bool chain, LONGLONG* count, QWORD* bytes) {
  return WalkRestoreCatalog(path, chain, count, bytes, true);
}

int CSetCatalogReader::CountRestoreCatalog(const CString& path, bool chain, LONGLONG* count, QWORD* bytes,
                                           QWORD* fileBytes) {
  return WalkRestoreCatalog(path, chain, count, bytes, false, fileBytes);
}

int CSetCatalogReader::WalkRestoreCatalog(const CString& path, bool chain, LONGLONG* count, QWORD* bytes,
                                          bool keep, QWORD* fileBytes) {
  if (keep) m_entries.DeleteAll();
  if (count) *count = 0;
  if (bytes) *bytes = 0;
  if (fileBytes) *fileBytes = 0;

  CSelectionCounter counter(m_selectedPaths);
  const EntrySink sink = [&](std::unique_ptr<CCatalogEntry> entry) {
    counter.Add(*entry);
    if (keep) {
      m_entries.AddEntry(entry.get());
      entry.release();
    }
  };
  if (EndsWithNoCase(path, u".QBS")) {
    // Existing only: opening a missing descriptor must not create one.
    CSetFile file;
    if (!file.Open(path, CSetFile::Mode::kRead)) return kSetResultOpenError;
    const QWORD size = file.Size();
    if (size > kMaxDescriptorBytes) return kSetResultReadError;
    std::vector<BYTE> data(static_cast<size_t>(size));
    if (size != 0 && !file.ReadAt(0, data.data(), data.size())) return kSetResultReadError;
    file.Close();
    SetDescriptor descriptor;
    if (ParseSetDescriptor(data.data(), data.size(), &descriptor) != 0) return kSetResultReadError;
    const bool useChain = chain && descriptor.minorType == kMinorTypeIncremental;
    for (const CString& name : useChain ? descriptor.chainNames : descriptor.ownNames) {
      counter.StartSet();
      const int rc = LoadVolume(ResolveDescriptorVolume(path, name), false, false, sink);
      if (rc != 0) {
        std::fputs("get catalog failed!\n", stdout);
        return rc;
      }
    }
  } else {
    const int rc = LoadVolume(path, false, false, sink);
    if (rc != 0) return rc;
  }
  if (count) *count = counter.Count();
  if (bytes) *bytes = counter.Bytes();
  if (fileBytes) *fileBytes = counter.FileBytes();
  return 0;
}

int CSetCatalogReader::ReadSetPassword(const CString& volumePath, void* buffer, size_t capacity, DWORD* length) {
  if (length) *length = 0;
  CSetFile file;
  if (!file.Open(volumePath, CSetFile::Mode::kRead)) return -1;
  VolumeTrailer trailer;
  if (ReadVolumeTrailer(file, &trailer, false) != 0) return -1;
  if (!trailer.hasPassword) return 0;
  const size_t size = trailer.passwordBytes.size();
  if (!buffer || size > capacity) return -1;
  std::memcpy(buffer, trailer.passwordBytes.data(), size);
  if (length) *length = static_cast<DWORD>(size);
  return static_cast<int>(size);
}

int CSetCatalogReader::ReadSetTime(const CString& volumePath, FILETIME* time) {
  if (!time) return -1;
  *time = FILETIME{};
  CSetFile file;
  if (!file.Open(volumePath, CSetFile::Mode::kRead)) return -1;
  EsetBlock eset{};
  SsetBlock sset{};
  if (ReadTrailerBlocks(file, &eset, &sset) != 0) return -1;
  UnpackSetTime(eset.setTime, time, 0);
  return static_cast<int>(kEsetBlockSize);
}
