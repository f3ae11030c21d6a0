#include "vaultsvc/ServiceLog.h"

#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"

#include <bit>
#include <optional>

namespace {

constexpr BYTE kMark[2] = {0xFF, 0xFE};

CString LogsFolder() {
  CString data = GetAppDataFolder();
  if (data.IsEmpty()) return CString();
  return data + u"\\Logs";
}

// Copies the log to "Vaultsvc.log.1" (replacing an older generation through
// a temporary name) and cuts the log to zero length, all under the caller's
// hold of the service lock, so no writer sees the file half rotated.
void Rotate(platform::FileHandle& file, const CString& path) {
  std::optional<std::string> linux = platform::ToLinuxPath(path.str());
  if (!linux) return;
  if (!platform::CopyFileLinux(*linux, *linux + ".1", FALSE)) return;
  LARGE_INTEGER zero{};
  if (platform::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) platform::SetEndOfFile(file);
}

}  // namespace

CString CServiceLog::LogPath() {
  CString folder = LogsFolder();
  if (folder.IsEmpty()) return CString();
  return folder + u"\\Vaultsvc.log";
}

CString CServiceLog::FormatLine(const SYSTEMTIME& t, const char16_t* text) {
  CString line;
  line.Format(u"[%d-%02d-%02d %02d:%02d:%02d] ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  line += text;
  return line;
}

void CServiceLog::InitServiceLog() {
  CString folder = LogsFolder();
  if (folder.IsEmpty() || !platform::CreateDirectoryTree(folder)) return;
  platform::FileHandle file = platform::CreateFileW(folder + u"\\Vaultsvc.log", GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
}

void CServiceLog::WriteServiceLog(const char16_t* text) {
  CString folder = LogsFolder();
  if (folder.IsEmpty() || !platform::CreateDirectoryTree(folder)) return;
  const CString path = folder + u"\\Vaultsvc.log";
  platform::FileHandle file = platform::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  if (!file.IsValid()) return;

  LARGE_INTEGER size{};
  if (!platform::GetFileSizeEx(file, &size)) return;
  DWORD done = 0;
  ULONGLONG sizeBefore = 0;
  if (size.QuadPart == 0) {
    if (!platform::WriteFile(file, kMark, sizeof kMark, &done)) return;
  } else {
    BYTE head[2] = {0, 0};
    if (!platform::ReadFile(file, head, sizeof head, &done)) return;
    if (done < 2 || head[0] != kMark[0] || head[1] != kMark[1]) {
      LARGE_INTEGER zero{};
      if (!platform::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) ||
          !platform::WriteFile(file, kMark, sizeof kMark, &done))
        return;
    }
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!platform::SetFilePointerEx(file, zero, &end, FILE_END)) return;
    sizeBefore = static_cast<ULONGLONG>(end.QuadPart);
  }

  SYSTEMTIME local{};
  platform::GetLocalTime(&local);
  const CString line = FormatLine(local, text);
  static_assert(std::endian::native == std::endian::little);
  if (!platform::WriteFile(file, line.GetString(), static_cast<DWORD>(line.GetLength()) * sizeof(char16_t), &done))
    return;
  // The line that reaches the size still goes into this file; the rotation follows it.
  if (sizeBefore >= m_rotationSize) Rotate(file, path);
}

void CServiceLog::WriteServiceLogInt(const char16_t* format, int value) {
  CString text;
  text.Format(format, value);
  WriteServiceLog(text);
}
