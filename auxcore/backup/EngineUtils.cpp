/*
 * Does the path arithmetic, attribute checks and folder creation the backup engine needs on
 * Windows-style paths. RootLength decides where a drive or share root ends; CreateDirectoryTree
 * starts creating below that point and GetPathRoot cuts the path there. SplitPathComponents and
 * DiffPathComponents work as a pair: the first breaks a folder into parts, the second lists the
 * folders that are new against the previous parts, and AddPathEntries turns such a list into
 * catalog folder entries. No state is kept between calls apart from the thread's last error, which
 * CreateOne puts back on purpose.
 */
#include "auxcore/backup/EngineUtils.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <memory>

namespace {

bool IsSeparator(char16_t ch) { return ch == u'\\' || ch == u'/'; }

CString WithTrailingBackslash(const CString& path) {
  if (path.IsEmpty() || path[path.GetLength() - 1] == u'\\') return path;
  return path + u'\\';
}

// Where the folder part of a path ends: the index after "X:\" or after
// "\\host\share\", 0 for a path without a root.
int RootLength(const CString& path) {
  // For example "C:\a" gives 3, "C:" and "C:a" give 2, and "\\srv\data\x" gives 11, the index of
  // "x".
  const int n = path.GetLength();
  if (n >= 2 && path[1] == u':') return (n >= 3 && IsSeparator(path[2])) ? 3 : 2;
  if (n >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    int i = 2;
    if (n >= 4 && (path[2] == u'?' || path[2] == u'.') && IsSeparator(path[3])) {
      // "\\?\C:\..." names a drive path.
      CString rest = path.Mid(4);
      // The rest is measured as a path of its own and the four prefix characters are added:
      // "\\?\C:\a" gives 4 + 3 = 7. A rest without a root makes the whole path rootless.
      int inner = RootLength(rest);
      return inner > 0 ? 4 + inner : 0;
    }
    while (i < n && !IsSeparator(path[i])) ++i;  // host
    if (i >= n) return n;
    ++i;
    while (i < n && !IsSeparator(path[i])) ++i;  // share
    return i < n ? i + 1 : n;
  }
  return 0;
}

bool IsFolder(const CString& path) {
  const DWORD attributes = platform::GetFileAttributesW(path.GetString());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates one folder; an existing folder counts as created.
bool CreateOne(const CString& path) {
  if (platform::CreateDirectoryW(path.GetString())) return true;
  // The error is kept before IsFolder runs, since its attribute query can change it, and is put
  // back afterwards because CreateDirectoryTree decides by it.
  const DWORD error = platform::GetLastError();
  if (error == ERROR_ALREADY_EXISTS && IsFolder(path)) return true;
  platform::SetLastError(error);
  return false;
}

}  // namespace

bool IsWindowsNT() { return true; }

LONGLONG GetFilePosition64(platform::FileHandle& handle) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!platform::SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

int FileTimeMatches(const CString& path, const FILETIME& time, DWORD kind) {
  // Win32 opens a folder through CreateFileW when backup semantics are asked for; without the flag
  // a folder would not open and would read as not matching.
  const DWORD flags = kind == CCatalogEntry::kKindFolder ? FILE_FLAG_BACKUP_SEMANTICS : 0;
  platform::FileHandle file = platform::CreateFileW(path.GetString(), GENERIC_READ,
                                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, flags);
  if (!file) return 0;
  FILETIME lastWrite{};
  if (!platform::GetFileTime(file, nullptr, nullptr, &lastWrite)) return 0;
  return platform::CompareFileTime(&lastWrite, &time) == 0 ? 1 : 0;
}

CString GetModuleDirectory() { return platform::GetModuleFolder(nullptr); }

DWORD GetModuleDirectory(char16_t* buffer, DWORD size) {
  const CString folder = GetModuleDirectory();
  if (!buffer || folder.IsEmpty() || static_cast<DWORD>(folder.GetLength()) >= size) return 0;
  platform::CopyString16(buffer, size, folder.str());
  return static_cast<DWORD>(folder.GetLength());
}

int ClearArchiveAttribute(const CString& path) {
  const DWORD attributes = platform::GetFileAttributesW(path.GetString());
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  // The folder bit is masked out because it describes the entry and cannot be set. If nothing is
  // left, as with a file that had just the archive bit, FILE_ATTRIBUTE_NORMAL stands for "no
  // attributes".
  DWORD wanted = attributes & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  // The file layer lifts a read-only mode for the change and puts it back.
  platform::SetFileAttributesW(path.GetString(), wanted);
  return 1;
}

int FileExists(const CString& path) {
  return platform::GetFileAttributesW(path.GetString()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

void SplitPathComponents(const CString& path, std::vector<CString>& parts) {
  const std::u16string& s = path.str();
  std::u16string part;
  for (size_t i = 0; i < s.size(); ++i) {
    // The backslash at index 2 of "C:\a\\b" closes "C:", and the second of the doubled ones meets
    // an empty part, which is skipped: the parts are "C:", "a", "b".
    if (s[i] == u'\\' && i > 1) {
      if (!part.empty()) parts.emplace_back(part);
      part.clear();
    } else {
      part += s[i];
    }
  }
  if (!part.empty()) parts.emplace_back(part);
}

void DiffPathComponents(const std::vector<CString>& oldParts, const std::vector<CString>& newParts,
                        const CString& prefix, std::vector<CString>& paths) {
  // With old parts C:, a, b and new parts C:, a, c, d, two are common, so with an empty prefix the
  // result is "C:\a\c\" and "C:\a\c\d\". Nothing is added when the new parts are a leading piece
  // of the old ones.
  size_t common = 0;
  while (common < oldParts.size() && common < newParts.size() && oldParts[common] == newParts[common]) ++common;
  CString path = prefix;
  for (size_t i = 0; i < newParts.size(); ++i) {
    path += newParts[i];
    path += u'\\';
    if (i >= common) paths.push_back(path);
  }
}

std::unique_ptr<CCatalogEntry> MakePathEntry(const CString& path, BYTE volumeNumber) {
  CString folder = path;
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == u'\\') folder = folder.Left(folder.GetLength() - 1);
  auto entry = std::make_unique<CCatalogEntry>();
  entry->SetName(folder);
  entry->SetPath(folder);
  entry->SetKind(CCatalogEntry::kKindFolder);
  entry->SetFlags(CCatalogEntry::kFlagData | CCatalogEntry::kFlagPieceComplete);
  entry->SetVolumeNumber(volumeNumber);
  return entry;
}

void AddPathEntries(CCatalogEntryList& list, const std::vector<CString>& paths, BYTE volumeNumber) {
  for (const CString& path : paths) list.AddEntry(MakePathEntry(path, volumeNumber).release());
}

int ResolveSiblingPath(const CString& referencePath, const CString& name, CString& result) {
  int cut = -1;
  for (int i = name.GetLength() - 1; i >= 0; --i) {
    if (IsSeparator(name[i])) {
      cut = i;
      break;
    }
  }
  const CString fileName = name.Mid(cut + 1);
  const int dot = fileName.ReverseFind(u'.');
  const bool volumeName = dot >= 0 && fileName.Mid(dot).CompareNoCase(u".QBF") == 0;
  if (volumeName) {
    auto linux = platform::ToLinuxPath(name.str());
    platform::FileStat st;
    // The file type is checked before the open, since opening a pipe or device can block or have
    // effects of its own.
    if (linux && platform::CurrentEnv().Stat(*linux, &st) == 0 && S_ISREG(st.mode)) {
      platform::FileHandle file = platform::CreateFileW(name.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                        OPEN_EXISTING, 0);
      if (file) {
        result = name;
        return 0;
      }
    }
  }
  const int folderEnd = referencePath.ReverseFind(u'\\');
  // With the descriptor at "D:\sets\a.QBS", a missing "E:\old\a_1.QBF" becomes "D:\sets\a_1.QBF".
  // Whether that file exists is not checked here.
  result = (folderEnd >= 0 ? referencePath.Left(folderEnd) : CString()) + u'\\' + fileName;
  return 0;
}

int ComparePathPrefix(const CString& folder, const CString& path) {
  if (folder.IsEmpty()) return -1;
  // The closing backslashes keep neighbours apart: "C:\ab" begins with "C:\a", but "C:\ab\" does
  // not begin with "C:\a\".
  const CString f = WithTrailingBackslash(folder);
  const CString p = WithTrailingBackslash(path);
  if (p.GetLength() < f.GetLength()) return 1;
  return p.str().compare(0, f.str().size(), f.str()) == 0 ? 0 : 1;
}

int IsUncShareRoot(const CString& path) {
  const std::u16string& s = path.str();
  if (s.size() < 3 || s[0] != u'\\' || s[1] != u'\\') return 0;
  size_t i = 2;
  auto takeName = [&]() {
    const size_t start = i;
    while (i < s.size() && s[i] != u'\\') ++i;
    return i > start;
  };
  if (!takeName()) return 0;  // server
  if (i == s.size()) return 1;
  ++i;                        // the backslash after the server
  if (i == s.size()) return 1;
  if (!takeName()) return 0;  // share
  if (i == s.size()) return 1;
  return i + 1 == s.size() ? 1 : 0;
}

CString AppendChar(const CString& text, char16_t ch) { return text + ch; }

CString JoinEntryPath(const CString& folder, const CString& name) {
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == u'\\') return folder + name;
  return folder + u'\\' + name;
}

bool CompareWithNarrow(const char* narrow, const CString& text) {
  if (!narrow) return text.IsEmpty();
  return platform::FromCodePage(narrow) == text.str();
}

int CreateDirectoryTree(const CString& path) {
  if (CreateOne(path)) return 0;
  if (platform::GetLastError() != ERROR_PATH_NOT_FOUND) return -1;
  const int start = RootLength(path);
  const int n = path.GetLength();
  // The loop runs to i == n so that a last component without a closing backslash is created too:
  // "C:\a\b" creates "C:\a" at 4 and "C:\a\b" at 6.
  for (int i = start; i <= n; ++i) {
    if (i < n && path[i] != u'\\') continue;
    if (i == start || path[i - 1] == u'\\') continue;  // empty component
    if (!CreateOne(path.Left(i))) return -1;
  }
  return IsFolder(path) ? 0 : -1;
}

void CreateDirectoryRecursive(const CString& path) {
  // As "create the parent (recursively), then try once more", walked upwards
  // first and then back down, so that a deep path needs no deep stack.
  std::vector<CString> retry;
  CString current = path;
  for (;;) {
    if (platform::CreateDirectoryW(current.GetString())) break;
    const DWORD error = platform::GetLastError();
    const int cut = current.ReverseFind(u'\\');
    // The climb ends at a folder that exists or refuses access, or when no parent is left to cut
    // off; each failed level before that waits in `retry`.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED || cut <= 0) break;
    retry.push_back(current);
    current = current.Left(cut);
  }
  // `retry` holds the deepest folder first, so it is run backwards to create parents before
  // children. Failures here are not reported to the caller.
  for (auto it = retry.rbegin(); it != retry.rend(); ++it) platform::CreateDirectoryW(it->GetString());
}

CString GetPathRoot(const CString& path) {
  const int length = RootLength(path);
  if (length == 0) return CString();
  CString root = path.Left(length);
  if (root.GetLength() == 2 && root[1] == u':') root += u'\\';
  if (root[root.GetLength() - 1] != u'\\' && root[root.GetLength() - 1] != u'/') root += u'\\';
  return root;
}
