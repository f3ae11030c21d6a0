// FindFirstFileW/FindNextFileW over "<folder>\<pattern>", with "." and ".."
// first in every folder that is not a drive or share root, as Windows lists
// them, and the other names in case-insensitive order (as NTFS returns
// them). The folder is read once, when the search starts, and stays open
// while the handle lives; each entry is looked at as it is handed out (one
// lookup from the open folder), and entries that vanished meanwhile are
// skipped (past a bound of open searches a search looks at its entries by
// their full paths instead). A symbolic link is answered for what it points
// to. A FindHandle belongs to one thread at a time.
#pragma once

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/files/Env.h"

#include <string>
#include <vector>

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // here: what kind of file the backup walk found (0 unless it says)
  DWORD dwReserved1;  // here: the entry's owner (uid), which no other field carries
  char16_t cFileName[MAX_PATH];
  char16_t cAlternateFileName[14];  // no 8.3 names on Linux: always empty
};

// The 8-bit form: names in the ANSI code page.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};

namespace platform {

class FindHandle {
 public:
  FindHandle() = default;
  FindHandle(FindHandle&& other) noexcept;
  FindHandle& operator=(FindHandle&& other) noexcept;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle();

  bool IsValid() const { return m_valid; }
  explicit operator bool() const { return m_valid; }
  void Close() { *this = FindHandle(); }
  // From the next entry on, a symbolic link is answered as itself (its own
  // record, FILE_ATTRIBUTE_REPARSE_POINT set), also when what it names is
  // gone, instead of for what it points to.
  void AnswerLinksAsThemselves() { m_linksAsThemselves = true; }
  // From the next entry on, the attribute bits are those the mode gives,
  // without a look at the stored ones: for a caller that only counts.
  void AnswerWithoutStoredAttributes() { m_withoutStoredAttributes = true; }
  // The same for regular files only (folders' stored bits are still read):
  // for a caller that reads a file's stored bits itself once it has the file
  // open. LastLeftStoredBits() says whether the entry last handed out is one.
  void AnswerFilesWithoutStoredAttributes() { m_filesWithoutStoredAttributes = true; }
  bool LastLeftStoredBits() const { return m_lastLeftStoredBits; }
  // What the look-up of the entry last handed out found (for a link taken
  // as itself, the link's own), so that a caller needs no look-up of its
  // own; inode 0 when the file layer did not say.
  const FileStat& LastStat() const { return m_last; }

 private:
  friend FindHandle FindFirstFileW(const char16_t*, WIN32_FIND_DATAW*);
  friend BOOL FindNextFileW(FindHandle&, WIN32_FIND_DATAW*);
  bool Next(WIN32_FIND_DATAW* data);
  void CloseFolder();

  struct Entry {
    std::string name;      // as the folder holds it
    std::u16string wide;   // as it is handed out
    unsigned char type;    // DT_* from the folder
  };
  bool m_valid = false;
  std::string m_folder;          // Linux path of the folder searched
  int m_dirFd = -1;              // the folder while entries are left (-1 when not kept open)
  std::vector<Entry> m_entries;  // matching names, "." and ".." included
  size_t m_next = 0;
  bool m_linksAsThemselves = false;
  bool m_withoutStoredAttributes = false;
  bool m_filesWithoutStoredAttributes = false;
  bool m_lastLeftStoredBits = false;
  FileStat m_last;
};

// Invalid handle with last error 2 when nothing matches, 3 when the folder
// does not exist (or is not a folder), or the path map's error.
FindHandle FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(FindHandle& handle, WIN32_FIND_DATAW* data);
BOOL FindClose(FindHandle& handle);
// The same with 8-bit text in the ANSI code page (a name that does not fit
// the buffer in that form is cut).
FindHandle FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(FindHandle& handle, WIN32_FIND_DATAA* data);

}  // namespace platform
