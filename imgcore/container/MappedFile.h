// CMappedFile: the growable random-access scratch store that holds the
// tables of an image while it is produced or restored (bitmaps, a FAT copy,
// rank index, digests, block table, MFT copies). Its content can reach
// gigabytes, so it lives in mapped storage: an anonymous memory file
// (memfd) mapped whole when the system grants it, else an unlinked
// temporary file in the job's temp folder behind a moving window of 1024
// pages. It behaves like a file whose size never grows past its creation
// size. One thread at a time.
#pragma once

#include "platform/core/Win32Types.h"

#include <string>

class CMappedFile {
 public:
  CMappedFile();
  ~CMappedFile();
  CMappedFile(const CMappedFile&) = delete;
  CMappedFile& operator=(const CMappedFile&) = delete;

  // 1 on success, 0 when neither form can be set up (a size of 0 included).
  // Pages never written read as zeros in both forms; the committed form
  // reserves the section's storage at once.
  int Create(ULONGLONG size);
  int CreateCommitted(ULONGLONG size);

  // Origin 0 from the start, 1 from the position, 2 back from the end
  // (position = size - offset). Answers the new position.
  ULONGLONG Seek(ULONGLONG offset, DWORD origin);
  ULONGLONG SeekToBegin() { return Seek(0, 0); }
  ULONGLONG SeekToEnd() { return Seek(0, 2); }
  ULONGLONG GetPosition() const { return m_position; }

  // Copy min(count, size - position) bytes and advance by as many; the
  // number copied. A window that cannot be mapped stores (or reads) nothing
  // more: the count done so far is answered and Failed() turns true.
  DWORD Write(const void* buffer, DWORD count);
  DWORD Read(void* buffer, DWORD count);

  void Close();

  ULONGLONG GetSize() const { return m_size; }
  // The owner may set the size to anything up to the capacity.
  void SetSize(ULONGLONG size) { m_size = size < m_capacity ? size : m_capacity; }
  ULONGLONG GetCapacity() const { return m_capacity; }
  bool IsOpen() const { return m_view != nullptr; }
  bool IsWindowed() const { return m_wholeView == 0; }
  // A window failed to map since creation: the store lost data (1102).
  bool Failed() const { return m_failed; }

  // Where the file-backed form puts its temporary file (Linux folder; the
  // system's temporary folder when empty). Set by the job to its own folder.
  void SetTemporaryFolder(std::string folder) { m_temporaryFolder = std::move(folder); }

  // Fault seams for tests: refuse the memory section, and make the next
  // window maps after `after` successful ones fail (-1: never).
  static void InjectFaults(bool refuseSection, int failWindowAfter);

 private:
  int CreateForm(ULONGLONG size, bool committed);
  bool CreateFileBacked(ULONGLONG size);
  bool MapWindow(ULONGLONG position);
  void Unmap();
  template <bool kWrite>
  DWORD Copy(BYTE* buffer, DWORD count);

  ULONGLONG m_size = 0;
  ULONGLONG m_capacity = 0;
  BYTE* m_view = nullptr;
  DWORD m_pageSize = 0;
  int m_mapping = -1;         // the memfd of the section form
  ULONGLONG m_position = 0;
  DWORD m_pageIndex = 0;
  DWORD m_pageOffset = 0;
  DWORD m_windowLength = 0;
  ULONGLONG m_windowBase = 0;
  ULONGLONG m_viewLength = 0;
  DWORD m_wholeView = 1;
  std::string m_temporaryName;  // never linked: the file has no name once open
  int m_file = -1;
  bool m_failed = false;
  std::string m_temporaryFolder;
};
