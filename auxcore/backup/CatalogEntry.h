// CCatalogEntry describes one file, folder or computer of a backup set while
// it is written and after it is read back from the set's FILE blocks;
// CCatalogEntryList holds entries by pointer without owning them (DeleteAll
// frees them). Plain values: one thread at a time per object.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/FindFile.h"

#include <cstddef>
#include <list>

// Counts the catalog entries alive in the process and the most there were
// at once since the last reset: a test's way to see that a reader of a big
// catalog holds a few entries, never the whole list.
class CCatalogEntryCount {
 public:
  CCatalogEntryCount() { Add(); }
  CCatalogEntryCount(const CCatalogEntryCount&) { Add(); }
  CCatalogEntryCount& operator=(const CCatalogEntryCount&) { return *this; }
  ~CCatalogEntryCount();

  static size_t Live();
  static size_t Peak();
  // The peak starts again from the entries alive now.
  static void ResetPeak();

 private:
  static void Add();
};

class CCatalogEntry {
 public:
  static constexpr DWORD kKindFile = 100;
  static constexpr DWORD kKindFolder = 101;
  static constexpr DWORD kKindComputer = 102;

  static constexpr DWORD kFlagData = 0x01;
  static constexpr DWORD kFlagPieceComplete = 0x02;
  static constexpr DWORD kFlagSourceIncomplete = 0x10;
  static constexpr DWORD kFlagChecksum = 0x20;
  static constexpr DWORD kFlagCompressed = 0x40;
  static constexpr DWORD kFlagEnciphered = 0x80;

  CCatalogEntry() = default;
  // Name, attributes, times and size words from the find data; everything the
  // backup fills in later starts at 0.
  CCatalogEntry(const WIN32_FIND_DATAW& findData, DWORD ownerNumber, const CString& path);
  CCatalogEntry(const CCatalogEntry&) = default;
  CCatalogEntry& operator=(const CCatalogEntry&) = default;
  virtual ~CCatalogEntry() = default;

  CString GetName() const { return m_name; }
  void SetName(const CString& name) { m_name = name; }
  CString GetPath() const { return m_path; }
  void SetPath(const CString& path) { m_path = path; }
  CString GetLocation() const { return m_location; }
  void SetLocation(const CString& location) { m_location = location; }
  CString GetAddress() const { return m_address; }
  void SetAddress(const CString& address) { m_address = address; }

  DWORD GetOwnerNumber() const { return m_ownerNumber; }
  void SetOwnerNumber(DWORD value) { m_ownerNumber = value; }
  FILETIME GetCreationTime() const { return m_creationTime; }
  void SetCreationTime(const FILETIME& value) { m_creationTime = value; }
  FILETIME GetLastAccessTime() const { return m_lastAccessTime; }
  void SetLastAccessTime(const FILETIME& value) { m_lastAccessTime = value; }
  FILETIME GetLastWriteTime() const { return m_lastWriteTime; }
  void SetLastWriteTime(const FILETIME& value) { m_lastWriteTime = value; }
  DWORD GetAttributes() const { return m_attributes; }
  void SetAttributes(DWORD value) { m_attributes = value; }
  DWORD GetSizeHigh() const { return m_sizeHigh; }
  void SetSizeHigh(DWORD value) { m_sizeHigh = value; }
  DWORD GetSizeLow() const { return m_sizeLow; }
  void SetSizeLow(DWORD value) { m_sizeLow = value; }
  QWORD GetFileSize() const { return m_fileSize; }
  void SetFileSize(QWORD value) { m_fileSize = value; }
  DWORD GetFlags() const { return m_flags; }
  void SetFlags(DWORD value) { m_flags = value; }
  BYTE GetVolumeNumber() const { return m_volumeNumber; }
  void SetVolumeNumber(BYTE value) { m_volumeNumber = value; }
  BYTE GetPieceCount() const { return m_pieceCount; }
  void SetPieceCount(BYTE value) { m_pieceCount = value; }
  QWORD GetDataOffset() const { return m_dataOffset; }
  void SetDataOffset(QWORD value) { m_dataOffset = value; }
  QWORD GetBlockOffset() const { return m_blockOffset; }
  void SetBlockOffset(QWORD value) { m_blockOffset = value; }
  QWORD GetStoredSize() const { return m_storedSize; }
  void SetStoredSize(QWORD value) { m_storedSize = value; }
  QWORD GetVolumePosition() const { return m_volumePosition; }
  void SetVolumePosition(QWORD value) { m_volumePosition = value; }
  DWORD GetKind() const { return m_kind; }
  void SetKind(DWORD value) { m_kind = value; }
  DWORD GetChecksumFlag() const { return m_checksumFlag; }
  void SetChecksumFlag(DWORD value) { m_checksumFlag = value; }
  DWORD GetChecksum() const { return m_checksum; }
  void SetChecksum(DWORD value) { m_checksum = value; }
  WORD GetTag() const { return m_tag; }
  void SetTag(WORD value) { m_tag = value; }
  DWORD GetUserValue() const { return m_userValue; }
  void SetUserValue(DWORD value) { m_userValue = value; }

 private:
  CString m_name;
  CString m_path;
  CString m_location;
  CString m_address;
  DWORD m_ownerNumber = 0;
  [[maybe_unused]] DWORD m_reserved1 = 0;
  FILETIME m_creationTime{};
  FILETIME m_lastAccessTime{};
  FILETIME m_lastWriteTime{};
  DWORD m_attributes = 0;
  DWORD m_sizeHigh = 0;
  DWORD m_sizeLow = 0;
  QWORD m_fileSize = 0;
  DWORD m_flags = 0;
  BYTE m_volumeNumber = 0;
  BYTE m_pieceCount = 0;
  QWORD m_dataOffset = 0;
  QWORD m_blockOffset = 0;
  QWORD m_storedSize = 0;
  QWORD m_volumePosition = 0;
  DWORD m_kind = 0;
  DWORD m_checksumFlag = 0;
  DWORD m_checksum = 0;
  [[maybe_unused]] DWORD m_reserved2 = 0;
  WORD m_tag = 0;
  DWORD m_userValue = 0;
  [[no_unique_address]] CCatalogEntryCount m_counted;
};

// The entries of a set in catalog order, plus a list of texts that the
// catalog exports fill. The list never deletes an entry on its own: an entry
// may sit in two lists (the restore list holds copies, the engine's lists
// share), so only DeleteAll frees them.
class CCatalogEntryList {
 public:
  using Entries = std::list<CCatalogEntry*>;

  CCatalogEntryList() = default;
  CCatalogEntryList(const CCatalogEntryList&) = delete;
  CCatalogEntryList& operator=(const CCatalogEntryList&) = delete;
  virtual ~CCatalogEntryList() = default;

  // Appends the entry, or puts it first when `atHead` is set; answers 0.
  int AddEntry(CCatalogEntry* entry, bool atHead = false);
  // Removes every entry from the head and deletes it; the texts stay.
  void DeleteAll();

  size_t GetCount() const { return m_entries.size(); }
  bool IsEmpty() const { return m_entries.empty(); }
  CCatalogEntry* GetHead() const { return m_entries.empty() ? nullptr : m_entries.front(); }
  CCatalogEntry* GetTail() const { return m_entries.empty() ? nullptr : m_entries.back(); }
  // Takes the first entry out of the list without deleting it; null when empty.
  CCatalogEntry* RemoveHead();
  // Forgets every entry without deleting any.
  void RemoveAll() { m_entries.clear(); }

  Entries::iterator begin() { return m_entries.begin(); }
  Entries::iterator end() { return m_entries.end(); }
  Entries::const_iterator begin() const { return m_entries.begin(); }
  Entries::const_iterator end() const { return m_entries.end(); }

  std::list<CString>& GetStrings() { return m_strings; }
  const std::list<CString>& GetStrings() const { return m_strings; }

 private:
  Entries m_entries;
  std::list<CString> m_strings;
};
