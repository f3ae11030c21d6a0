#include "imgcore/EngineSupport.h"

#include "imgcore/VolumeAccess.h"

#include "common/ConsoleUser.h"
#include "common/DataFolder.h"
#include "jobdef/JobPassword.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace imgcore {

namespace {

constexpr std::size_t kScramblerBlock = 18;

std::atomic<bool> g_keepAwake{false};

void RemoveTreeLinux(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (DIR* dir = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(dir)) {
      if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
    }
    ::closedir(dir);
    // A read-only file is removed all the same: on Linux that needs only the
    // folder's permission, which is what clearing the attribute gives on Windows.
    for (const auto& name : names) RemoveTreeLinux(path + "/" + name);
  }
  ::rmdir(path.c_str());
}

// Runs `query` as the service and, when that fails, once more as the
// console user, reverting at once.
template <typename Query>
bool WithConsoleUserRetry(Query query) {
  if (query()) return true;
  if (ImpersonateConsoleUser() != 0) return false;
  bool ok = query();
  platform::RevertToSelf();
  return ok;
}

}  // namespace

CString GetAppDataFolder() { return ::GetAppDataFolder(); }

void GetModuleFolder(char16_t* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return;
  CString folder = platform::GetModuleFolder(nullptr);
  if (folder.IsEmpty()) return;
  platform::CopyString16(buffer, size, folder.str());
}

int CreateDirectoryTree(const CString& path) {
  if (platform::CreateDirectoryW(path)) return 0;
  DWORD error = platform::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    DWORD attributes = platform::GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    platform::SetLastError(ERROR_ALREADY_EXISTS);
    return -1;
  }
  if (error != ERROR_PATH_NOT_FOUND) return -1;
  // Walk the components from the root down; a prefix that exists is fine.
  const std::u16string& p = path.str();
  std::size_t start = 0;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    // "\\host\share" is one root.
    std::size_t host = p.find(u'\\', 2);
    start = host == std::u16string::npos ? p.size() : p.find(u'\\', host + 1);
    if (start == std::u16string::npos) start = p.size();
  } else if (p.size() >= 2 && p[1] == u':') {
    start = 2;
  }
  for (std::size_t pos = p.find(u'\\', start + 1); ; pos = p.find(u'\\', pos + 1)) {
    CString prefix(p.substr(0, pos));
    if (!prefix.IsEmpty() && prefix.GetAt(prefix.GetLength() - 1) != u':' &&
        !platform::CreateDirectoryW(prefix) && platform::GetLastError() != ERROR_ALREADY_EXISTS) {
      return -1;
    }
    if (pos == std::u16string::npos) break;
  }
  DWORD attributes = platform::GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return -1;
  }
  return 0;
}

void CreateDirectoryRecursive(const CString& path) {
  if (platform::CreateDirectoryW(path)) return;
  DWORD error = platform::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) return;
  int slash = path.ReverseFind(u'\\');
  if (slash <= 0) return;
  CString parent = path.Left(slash);
  if (parent.GetLength() <= 2 || parent == path) return;
  CreateDirectoryRecursive(parent);
  platform::CreateDirectoryW(path);
}

void DeleteDirectoryTree(const CString& path) {
  auto linux = platform::ToLinuxPath(path.str());
  if (!linux || *linux == "/" || linux->empty()) return;
  RemoveTreeLinux(*linux);
}

void FormatDateText(CString& text, const FILETIME& time) { ::FormatDateText(text, time); }
void FormatTimeText(CString& text, const FILETIME& time) { ::FormatTimeText(text, time); }

bool IsValidDate(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft;
  return hour >= 0 && minute >= 0 && second >= 0 && platform::SystemTimeToFileTime(&st, &ft);
}

bool IsValidFileTime(const FILETIME& time) {
  SYSTEMTIME st;
  if (!platform::FileTimeToSystemTime(&time, &st)) return false;
  return IsValidDate(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

void PackSystemTime(const SYSTEMTIME& t, BYTE out[6]) {
  std::uint64_t v = 0;
  v = (v << 8) | (t.wYear & 0xFFu);
  v = (v << 4) | (t.wMonth & 0xFu);
  v = (v << 3) | (t.wDayOfWeek & 0x7u);
  v = (v << 5) | (t.wDay & 0x1Fu);
  v = (v << 5) | (t.wHour & 0x1Fu);
  v = (v << 6) | (t.wMinute & 0x3Fu);
  v = (v << 6) | (t.wSecond & 0x3Fu);
  out[0] = 0;
  for (int i = 0; i < 5; ++i) out[1 + i] = static_cast<BYTE>(v >> (8 * (4 - i)));
}

bool IsValidFileName(const CString& name) { return name.FindOneOf(u"\\/:*?\"<>|") < 0; }

CString ScramblerKey() {
  CString key = JobPasswordKey();
  return key.GetLength() == static_cast<int>(kScramblerBlock) ? key : CString(kDefaultJobPasswordKey);
}

namespace {

void ApplyImageScrambler(char16_t* units, std::size_t blocks) {
  CString key = ScramblerKey();
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t j = 0; j < kScramblerBlock; ++j) {
      char16_t k = static_cast<char16_t>(key[static_cast<int>(j)] * 4);
      char16_t& u = units[b * kScramblerBlock + j];
      u = static_cast<char16_t>(~(u ^ k));
    }
  }
}

}  // namespace

void ScramblePassword(std::u16string& units) {
  if (units.size() < kScramblerBlock) units.resize(kScramblerBlock, u'\0');
  ApplyImageScrambler(units.data(), units.size() / kScramblerBlock);
}

void UnscramblePassword(char16_t* units, std::size_t length) {
  if (units == nullptr) return;
  ApplyImageScrambler(units, length / kScramblerBlock);
}

void UnscrambleStoredCredential(char16_t* units, std::size_t length) {
  if (units == nullptr) return;
  ::UnscramblePassword(units, length, ScramblerKey().str());
}

LONGLONG SeekFile64(platform::FileHandle& handle, LONGLONG distance, DWORD method) {
  return ::SeekFile64(handle, distance, method);
}

LONGLONG GetFilePosition64(platform::FileHandle& handle) { return ::SeekFile64(handle, 0, FILE_CURRENT); }

bool IsWin9x() { return false; }
namespace {

bool PlatformSetting(const char16_t* name) {
  return platform::ReadRegistryDword(platform::Hive::LocalMachine, kPlatformChecksKey, name, 0) != 0;
}

}  // namespace

bool IsWindowsServer2003() { return PlatformSetting(u"WindowsServer2003"); }
bool IsWindows7() { return PlatformSetting(u"Windows7"); }
bool IsWow64() { return PlatformSetting(u"Wow64"); }

DWORD KeepAwake(bool on) {
  g_keepAwake.store(on);
  return 0x80000000u;
}

bool IsKeepAwake() { return g_keepAwake.load(); }

DWORD SetInProgressFlag(BYTE value) {
  platform::RegistryKey key;
  DWORD status = platform::RegistryKey::Open(platform::Hive::LocalMachine, kInProgressKey, key);
  if (status != ERROR_SUCCESS) return status;
  return key.SetBinary(u"InProgress", std::vector<BYTE>{value});
}

bool IsCompressedFileType(const CString& path) {
  static const char16_t* const kTypes[] = {u"cab", u"chm", u"zip", u"rar", u"tar", u"gz",  u"avi", u"mpg",
                                           u"jpg", u"mpe", u"mp3", u"ra",  u"ram", u"wma", u"wav", u"wmv"};
  int dot = path.ReverseFind(u'.');
  if (dot < 0) return false;
  CString ext = path.Mid(dot + 1);
  for (const char16_t* type : kTypes) {
    if (ext.CompareNoCase(type) == 0) return true;
  }
  return false;
}

DWORD CopyStoredBlocks(BlockReader read, BlockWriter write, BYTE* buffer, void* context, DWORD size) {
  DWORD count = 0;
  while ((count = read(buffer, &size, context)) != 0) write(buffer, count, context);
  return count;
}

bool SyncFolderOf(const CString& path) {
  const std::optional<std::string> native = platform::ToLinuxPath(path.str());
  if (!native) {
    platform::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const std::size_t slash = native->rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native->substr(0, slash);
  platform::Env& files = platform::CurrentEnv();
  int fd = -1;
  int e = files.Open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd);
  if (e == 0) {
    e = files.Sync(fd);
    files.Close(fd);
  }
  if (e == 0) return true;
  platform::SetLastError(platform::Win32FromErrno(e));
  return false;
}

ULONGLONG GetFreeSpaceForPath(const CString& path) {
  int slash = path.ReverseFind(u'\\');
  CString folder = slash >= 0 ? path.Left(slash + 1) : path + u"\\";
  ULARGE_INTEGER available{}, total{}, totalFree{};
  if (!WithConsoleUserRetry([&] { return platform::GetDiskFreeSpaceExW(folder, &available, &total, &totalFree) != 0; })) {
    return 0;
  }
  constexpr ULONGLONG k4GiB = 1ull << 32;
  if (totalFree.QuadPart < k4GiB) return totalFree.QuadPart;
  // The largest file a FAT32 volume takes, less one 256 KiB block.
  if (path.GetLength() >= 3 && GetVolumeFileSystemCode(path.Left(3)) == kFileSystemFat32) return 0xFFFBFFFFull;
  return available.QuadPart;
}

}  // namespace imgcore
