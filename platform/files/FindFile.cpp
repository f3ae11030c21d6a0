#include "platform/files/FindFile.h"

#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileInternal.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

using namespace filedetail;

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// "C:", "\\host\share" and their "\\?\" forms, trailing separators removed:
// the folders Windows lists without "." and "..".
bool IsVolumeRoot(std::u16string_view folder) {
  while (!folder.empty() && IsSeparator(folder.back())) folder.remove_suffix(1);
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

bool FindHandle::Next(WIN32_FIND_DATAW* data) {
  Env& env = CurrentEnv();
  while (m_next < m_names.size()) {
    const std::string& name = m_names[m_next++];
    std::string full = m_folder + (m_folder.back() == '/' ? "" : "/") + name;
    FileStat st;
    if (env.Stat(full, &st) != 0) continue;  // gone since the folder was read
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = AttributesOf(env, full, st);
    data->ftCreationTime = TimespecToFileTime(st.hasBirthTime ? st.birthTime : st.changeTime);
    data->ftLastAccessTime = TimespecToFileTime(st.accessTime);
    data->ftLastWriteTime = TimespecToFileTime(st.writeTime);
    std::uint64_t size = S_ISDIR(st.mode) ? 0 : st.size;
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    CopyString16(data->cFileName, MAX_PATH, FileNameFromBytes(name));
    return true;
  }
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
  std::u16string folder(whole.substr(0, sep + 1));
  std::u16string_view namePattern = whole.substr(sep + 1);
  if (namePattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  auto linuxFolder = Translate(folder.c_str());
  if (!linuxFolder) return FindHandle();

  Env& env = CurrentEnv();
  FileStat st;
  if (int e = env.Stat(*linuxFolder, &st)) {
    SetLastError(e == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(e));
    return FindHandle();
  }
  if (!S_ISDIR(st.mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FindHandle();
  }
  std::vector<std::string> names;
  if (int e = env.ReadDir(*linuxFolder, &names)) {
    SetLastError(ErrorFor(e, *linuxFolder));
    return FindHandle();
  }

  std::vector<std::pair<std::u16string, std::string>> matches;
  for (std::string& name : names) {
    std::u16string wide = FileNameFromBytes(name);
    if (MatchPattern(namePattern, wide)) matches.emplace_back(std::move(wide), std::move(name));
  }
  std::sort(matches.begin(), matches.end(),
            [](const auto& a, const auto& b) { return CompareNoCase(a.first, b.first) < 0; });

  FindHandle handle;
  handle.m_folder = *linuxFolder;
  if (!IsVolumeRoot(folder)) {
    for (const char* dots : {".", ".."})
      if (MatchPattern(namePattern, FromUtf8(dots))) handle.m_names.emplace_back(dots);
  }
  for (auto& m : matches) handle.m_names.push_back(std::move(m.second));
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
