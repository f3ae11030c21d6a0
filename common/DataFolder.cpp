#include "common/DataFolder.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileHandle.h"
#include "platform/paths/PathMap.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

// mkdir -p; ERROR_SUCCESS when the folder exists afterwards.
DWORD CreateFolderWithParents(const std::string& path) {
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos + 1);
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return platform::Win32FromErrno(errno);
    if (slash == std::string::npos) break;
    pos = slash;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::Win32FromErrno(errno);
  return S_ISDIR(st.st_mode) ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
}

bool LocalTimeOf(const FILETIME& utc, SYSTEMTIME& local) {
  SYSTEMTIME check;
  if (!platform::FileTimeToSystemTime(&utc, &check)) return false;
  FILETIME lft;
  if (!platform::FileTimeToLocalFileTime(&utc, &lft) || !platform::FileTimeToSystemTime(&lft, &local)) return false;
  return local.wYear >= 1900;
}

}  // namespace

CString GetAppDataFolder() {
  std::string folder = platform::StateFolder() + "/Morvane Holdwerks/Qvr Keepline 5";
  DWORD e = CreateFolderWithParents(folder);
  if (e != ERROR_SUCCESS) {
    platform::SetLastError(e);
    return CString();
  }
  auto windows = platform::ToWindowsPath(folder);
  return windows ? *windows : CString();
}

void FormatDateText(CString& text, const FILETIME& time) {
  text.Empty();
  SYSTEMTIME st;
  if (!LocalTimeOf(time, st)) return;
  // Two digits for every century, where "year - 2000" would give 3 digits past 2099.
  text.Format(u"%02d/%02d/%02d", st.wMonth, st.wDay, st.wYear % 100);
}

void FormatTimeText(CString& text, const FILETIME& time) {
  text.Empty();
  SYSTEMTIME st;
  if (!LocalTimeOf(time, st)) return;
  int hour = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
  text.Format(st.wHour < 12 ? u"%d:%02d:%02d AM" : u"%d:%02d:%02d PM", hour, st.wMinute, st.wSecond);
}

void FormatDateText(char16_t* buffer, size_t chars, const FILETIME& time) {
  if (!buffer || chars == 0) return;
  CString text;
  FormatDateText(text, time);
  platform::CopyString16(buffer, chars, text.str());
}

void FormatTimeText(char16_t* buffer, size_t chars, const FILETIME& time) {
  if (!buffer || chars == 0) return;
  CString text;
  FormatTimeText(text, time);
  platform::CopyString16(buffer, chars, text.str());
}

LONGLONG SeekFile64(platform::FileHandle& handle, LONGLONG distance, DWORD method) {
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER position;
  if (!platform::SetFilePointerEx(handle, move, &position, method)) return -1;
  return position.QuadPart;
}
