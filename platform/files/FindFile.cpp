/*
 * Lists a folder by a name pattern, in a wide-character form and a code-page form that converts
 * the pattern and results around the wide one. The first call reads the entire folder, keeps the
 * matching names in sorted order and hands them to a handle; each step then looks up one kept name
 * and fills the find data, so names are fixed at the start while sizes, times and attributes are
 * as fresh as the step. A handle may own an open folder descriptor, and a process-wide count of
 * these limits how many stay open. Reaching the last entry, closing, moving over or destroying the
 * handle gives the descriptor back.
 */
#include "platform/files/FindFile.h"

#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileInternal.h"
#include "platform/paths/PathMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace platform {

using namespace filedetail;

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// "C:", "\\host\share" and their "\\?\" forms, trailing separators removed:
// the folders Windows lists without "." and "..".
bool IsVolumeRoot(std::u16string_view folder) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
  // Tested before the plain UNC case, because this prefix also begins with two separators.
  // "\\?\UNC\host\share\" is reduced to "host\share" and counts as a root, while
  // "\\host\share\dir" keeps two inner separators and does not.
  if (folder.substr(0, 4) == u"\\\\?\\") {
    folder.remove_prefix(4);
    if (folder.size() >= 4 && EqualsNoCase(folder.substr(0, 4), u"UNC\\")) {
      folder.remove_prefix(4);
    } else {
      return folder.size() == 2 && folder[1] == u':';
    }
  } else if (folder.size() >= 2 && IsSeparator(folder[0]) && IsSeparator(folder[1])) {
    folder.remove_prefix(2);
  } else {
    return folder.size() == 2 && folder[1] == u':';
  }
  // host\share: exactly one separator inside
  return std::count_if(folder.begin(), folder.end(), IsSeparator) == 1;
}

}  // namespace

FindHandle::FindHandle(FindHandle&& other) noexcept
    : m_valid(other.m_valid), m_folder(std::move(other.m_folder)), m_dirFd(other.m_dirFd),
      m_entries(std::move(other.m_entries)), m_next(other.m_next), m_last(other.m_last) {
  // The descriptor has one owner: without the -1 both destructors would close it and lower the
  // count twice. The count itself stays unchanged, since the folder is still open once.
  other.m_valid = false;
  other.m_dirFd = -1;
  other.m_entries.clear();
  other.m_next = 0;
}

FindHandle& FindHandle::operator=(FindHandle&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first, or its descriptor would leak and its place in the count
    // would stay taken. The self-assignment test keeps this from closing the handle's own folder.
    CloseFolder();
    m_valid = other.m_valid;
    m_folder = std::move(other.m_folder);
    m_dirFd = other.m_dirFd;
    m_entries = std::move(other.m_entries);
    m_next = other.m_next;
    m_last = other.m_last;
    other.m_valid = false;
    other.m_dirFd = -1;
    other.m_entries.clear();
    other.m_next = 0;
  }
  return *this;
}

FindHandle::~FindHandle() { CloseFolder(); }

namespace {

// Searches that keep their folder open, process-wide. Beyond the bound
// (walks of very deep trees, many searches left open) a search reads its
// folder, closes it at once and looks at each entry by its full path, so
// that searches never use up the process's descriptors.
constexpr int kMaxOpenFolders = 256;
std::atomic<int> g_openFolders{0};

}  // namespace

// Safe to call repeatedly: the -1 makes later calls do nothing, so each counted folder is
// subtracted once. Relaxed order is enough because the count guards no other data.
void FindHandle::CloseFolder() {
  if (m_dirFd < 0) return;
  CurrentEnv().CloseDir(m_dirFd);
  m_dirFd = -1;
  g_openFolders.fetch_sub(1, std::memory_order_relaxed);
}

bool FindHandle::Next(WIN32_FIND_DATAW* data) {
  Env& env = CurrentEnv();
  // The position moves on before the lookup, so a name that vanished since the listing is skipped
  // by "continue" and never tried again.
  while (m_next < m_entries.size()) {
    const Entry& entry = m_entries[m_next++];
    // One lookup from the open folder; a link (known from the folder, or
    // found so) is looked at again through the link.
    static const std::string attributeXattr(kAttribXattr);
    FileStat st;
    std::string raw;
    bool hasXattr = false;
    // Whether the entry's stored bits are looked for at all.
    auto wanted = [&](const FileStat& of) {
      // The short circuit at the callers saves the attribute read altogether when the bits are not
      // wanted; the files-only switch still lets folders be read.
      return !m_withoutStoredAttributes && CanHoldAttributeXattr(of.mode) &&
             !(m_filesWithoutStoredAttributes && S_ISREG(of.mode));
    };
    if (m_linksAsThemselves) {
      const int at = m_dirFd >= 0 ? m_dirFd : AT_FDCWD;
      // Without an open folder the lookup needs the full path; the test for a trailing '/' keeps
      // the root folder from giving "//name".
      const std::string name = m_dirFd >= 0 ? entry.name : m_folder + (m_folder.back() == '/' ? "" : "/") + entry.name;
      if (env.StatAt(at, m_folder, name, false, &st) != 0) continue;  // gone
      hasXattr = wanted(st) && (m_dirFd >= 0 ? env.GetXattrAt(m_dirFd, m_folder, entry.name, attributeXattr, &raw) == 0
                                             : env.GetXattr(name, attributeXattr, &raw) == 0);
    } else if (m_dirFd >= 0) {
      if (env.StatAt(m_dirFd, m_folder, entry.name, entry.type == DT_LNK, &st) != 0) continue;  // gone
      // Reached with a link only when the listing did not report the entry as one, so ordinary
      // entries cost a single lookup.
      if (S_ISLNK(st.mode) && env.StatAt(m_dirFd, m_folder, entry.name, true, &st) != 0) continue;  // dangling
      hasXattr = wanted(st) && env.GetXattrAt(m_dirFd, m_folder, entry.name, attributeXattr, &raw) == 0;
    } else {
      const std::string full = m_folder + (m_folder.back() == '/' ? "" : "/") + entry.name;
      if (env.Stat(full, &st) != 0) continue;  // gone, or a dangling link
      hasXattr = wanted(st) && env.GetXattr(full, attributeXattr, &raw) == 0;
    }
    m_last = st;
    m_lastLeftStoredBits = !m_withoutStoredAttributes && m_filesWithoutStoredAttributes && S_ISREG(st.mode);
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = AttributesFrom(st, hasXattr ? &raw : nullptr);
    // Only a search that takes links as themselves still has a link here; the other branches have
    // followed it.
    if (S_ISLNK(st.mode)) data->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
    data->ftCreationTime = TimespecToFileTime(st.hasBirthTime ? st.birthTime : st.changeTime);
    data->ftLastAccessTime = TimespecToFileTime(st.accessTime);
    data->ftLastWriteTime = TimespecToFileTime(st.writeTime);
    std::uint64_t size = S_ISDIR(st.mode) ? 0 : st.size;
    // The size is split into two 32-bit halves: 5 GiB (0x140000000) gives high 1 and low
    // 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    data->dwReserved1 = static_cast<DWORD>(st.uid);
    CopyString16(data->cFileName, MAX_PATH, entry.wide);
    // The descriptor is released with the last entry, not at the close, so a finished search left
    // open holds none. The handle stays valid and the next call reports the end.
    if (m_next == m_entries.size()) CloseFolder();
    return true;
  }
  CloseFolder();
  return false;
}

FindHandle FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FindHandle();
  }
  std::u16string_view whole(pattern);
  size_t sep = whole.find_last_of(u"\\/");
  if (sep == std::u16string_view::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // no folder: relative names have no meaning here
    return FindHandle();
  }
  // The separator stays with the folder, so "C:\*.txt" splits into "C:\" and "*.txt".
  std::u16string folder(whole.substr(0, sep + 1));
  std::u16string_view namePattern = whole.substr(sep + 1);
  if (namePattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  auto linuxFolder = Translate(folder.c_str());
  if (!linuxFolder) return FindHandle();

  Env& env = CurrentEnv();
  int dirFd = -1;
  std::vector<DirEntry> entries;
  if (int e = env.OpenDir(*linuxFolder, &dirFd, &entries)) {
    SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(e));
    return FindHandle();
  }
  FindHandle handle;
  handle.m_folder = *linuxFolder;
  // fetch_add answers the count before the addition: the 256th open folder sees 255 and is kept,
  // the next sees 256, undoes its addition and closes. The names are already read, so the listing
  // is unaffected.
  if (g_openFolders.fetch_add(1, std::memory_order_relaxed) < kMaxOpenFolders) {
    handle.m_dirFd = dirFd;
  } else {
    g_openFolders.fetch_sub(1, std::memory_order_relaxed);
    env.CloseDir(dirFd);
  }

  // "." and ".." first, then the matching names in order.
  handle.m_entries.reserve(entries.size() + 2);
  if (!IsVolumeRoot(folder)) {
    for (const char* dots : {".", ".."}) {
      std::u16string wide = FromUtf8(dots);
      if (MatchPattern(namePattern, wide)) handle.m_entries.push_back(FindHandle::Entry{dots, std::move(wide), DT_DIR});
    }
  }
  const size_t firstName = handle.m_entries.size();
  for (DirEntry& e : entries) {
    std::u16string wide = FileNameFromBytes(e.name);
    if (MatchPattern(namePattern, wide))
      handle.m_entries.push_back(FindHandle::Entry{std::move(e.name), std::move(wide), e.type});
  }
  // In case-insensitive order, each name upper-cased once: the sort then
  // compares plain units instead of mapping both names at every comparison.
  std::vector<std::pair<std::u16string, std::size_t>> keys;
  keys.reserve(handle.m_entries.size() - firstName);
  for (std::size_t i = firstName; i < handle.m_entries.size(); ++i) {
    std::u16string key = handle.m_entries[i].wide;
    for (char16_t& unit : key) unit = UpcaseUnit(unit);
    // The index breaks ties, so names that differ only in case, such as "a.txt" and "A.TXT", keep
    // the order of the listing. It counts from the start of m_entries, dots included.
    keys.emplace_back(std::move(key), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<FindHandle::Entry> sorted;
  sorted.reserve(handle.m_entries.size());
  for (std::size_t i = 0; i < firstName; ++i) sorted.push_back(std::move(handle.m_entries[i]));
  for (const auto& key : keys) sorted.push_back(std::move(handle.m_entries[key.second]));
  handle.m_entries = std::move(sorted);
  // The first match is looked up now, so a pattern whose matches have all vanished fails like one
  // without matches.
  if (!handle.Next(data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  handle.m_valid = true;
  return handle;
}

BOOL FindNextFileW(FindHandle& handle, WIN32_FIND_DATAW* data) {
  if (!handle.m_valid) return Fail(ERROR_INVALID_HANDLE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  // The position stays at the end, so further calls give the same answer.
  if (!handle.Next(data)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(FindHandle& handle) {
  if (!handle.IsValid()) return Fail(ERROR_INVALID_HANDLE);
  handle.Close();
  return TRUE;
}

namespace {

void ToAnsi(const WIN32_FIND_DATAW& w, WIN32_FIND_DATAA* a) {
  a->dwFileAttributes = w.dwFileAttributes;
  a->ftCreationTime = w.ftCreationTime;
  a->ftLastAccessTime = w.ftLastAccessTime;
  a->ftLastWriteTime = w.ftLastWriteTime;
  a->nFileSizeHigh = w.nFileSizeHigh;
  a->nFileSizeLow = w.nFileSizeLow;
  a->dwReserved0 = w.dwReserved0;
  a->dwReserved1 = w.dwReserved1;
  std::string name = ToCodePage(w.cFileName);
  std::string alternate = ToCodePage(w.cAlternateFileName);
  // One byte is kept free because the copies below take size + 1 bytes, terminator included.
  name.resize(std::min(name.size(), sizeof a->cFileName - 1));
  alternate.resize(std::min(alternate.size(), sizeof a->cAlternateFileName - 1));
  std::memcpy(a->cFileName, name.c_str(), name.size() + 1);
  std::memcpy(a->cAlternateFileName, alternate.c_str(), alternate.size() + 1);
}

}  // namespace

FindHandle FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FindHandle();
  }
  WIN32_FIND_DATAW w;
  FindHandle h = FindFirstFileW(FromCodePage(pattern).c_str(), &w);
  // The wide data is filled only on success and must not be read otherwise.
  if (h) ToAnsi(w, data);
  return h;
}

BOOL FindNextFileA(FindHandle& handle, WIN32_FIND_DATAA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WIN32_FIND_DATAW w;
  if (!FindNextFileW(handle, &w)) return FALSE;
  ToAnsi(w, data);
  return TRUE;
}

}  // namespace platform
