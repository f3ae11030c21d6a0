/*
 * Appends time-stamped lines to the service log and condenses repeated refusals into counts. Each
 * write opens the file afresh, makes sure it starts with the mark, appends at the end and, if the
 * file was already large enough, rotates it. The reader group is looked up once at initialisation
 * and applied at every later open, so initialisation comes before the first line. The refusal
 * tally touches no file: it hands finished text back to its caller and keeps only its map of peers
 * between calls.
 */
#include "vaultsvc/ServiceLog.h"

#include "common/AdminAccess.h"
#include "common/DataFolder.h"
#include "common/ReportFolders.h"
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
  return data + u"\\" + kLogsFolder;
}

// Copies the log to "Vaultsvc.log.1" (replacing an older generation through
// a temporary name) and cuts the log to zero length, all under the caller's
// hold of the service lock, so no writer sees the file half rotated.
void Rotate(platform::FileHandle& file, const CString& path, std::optional<gid_t> readers) {
  std::optional<std::string> linux = platform::ToLinuxPath(path.str());
  if (!linux) return;
  // A failed copy returns before the cut, so no lines are lost; the log stays over its size and
  // the next line tries again.
  if (!platform::CopyFileLinux(*linux, *linux + ".1", FALSE)) return;
  platform::FileHandle old = platform::CreateFileW(path + u".1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  KeepForAdministrators(old.Fd(), readers);
  LARGE_INTEGER zero{};
  // SetEndOfFile cuts at the current position, which is behind the line just written, so the
  // pointer must go to zero first.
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
  // Appended rather than formatted, so a percent sign in the text stays as it is.
  line += text;
  return line;
}

void CServiceLog::InitServiceLog() {
  m_readers = AdministratorsGroup();
  CString folder = LogsFolder();
  if (folder.IsEmpty() || !platform::CreateDirectoryTree(folder)) return;
  platform::FileHandle file = platform::CreateFileW(folder + u"\\Vaultsvc.log", GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  KeepForAdministrators(file.Fd(), m_readers);
}

void CServiceLog::WriteServiceLog(const char16_t* text) {
  CString folder = LogsFolder();
  if (folder.IsEmpty() || !platform::CreateDirectoryTree(folder)) return;
  const CString path = folder + u"\\Vaultsvc.log";
  platform::FileHandle file = platform::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  if (!file.IsValid()) return;
  // Repeated for every line, since OPEN_ALWAYS may just have created the file anew.
  KeepForAdministrators(file.Fd(), m_readers);

  LARGE_INTEGER size{};
  if (!platform::GetFileSizeEx(file, &size)) return;
  DWORD done = 0;
  ULONGLONG sizeBefore = 0;
  if (size.QuadPart == 0) {
    if (!platform::WriteFile(file, kMark, sizeof kMark, &done)) return;
  } else {
    BYTE head[2] = {0, 0};
    if (!platform::ReadFile(file, head, sizeof head, &done)) return;
    // The mark replaces the first two bytes and is not inserted. The read has moved the position,
    // hence the seek back.
    if (done < 2 || head[0] != kMark[0] || head[1] != kMark[1]) {
      LARGE_INTEGER zero{};
      if (!platform::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) ||
          !platform::WriteFile(file, kMark, sizeof kMark, &done))
        return;
    }
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!platform::SetFilePointerEx(file, zero, &end, FILE_END)) return;
    // The length without the new line decides the rotation. At the default 1048576, a 60-byte line
    // added at 1048570 does not rotate; the next one finds 1048630, is appended, and then the file
    // rotates.
    sizeBefore = static_cast<ULONGLONG>(end.QuadPart);
  }

  SYSTEMTIME local{};
  platform::GetLocalTime(&local);
  const CString line = FormatLine(local, text);
  // The characters are written as they lie in memory, which matches the mark only on a
  // little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  if (!platform::WriteFile(file, line.GetString(), static_cast<DWORD>(line.GetLength()) * sizeof(char16_t), &done))
    return;
  // The line that reaches the size still goes into this file; the rotation follows it.
  if (sizeBefore >= m_rotationSize) Rotate(file, path, m_readers);
}

void CServiceLog::WriteServiceLogInt(const char16_t* format, int value) {
  CString text;
  text.Format(format, value);
  WriteServiceLog(text);
}

CString CRefusalTally::CountLine(const std::string& peer, const Entry& entry) {
  CString text;
  text.Format(u"Refused %d more requests from %s in the last minute. Last code is: %d. \r\n",
              static_cast<int>(entry.counted), CString(peer.c_str()).GetString(), static_cast<int>(entry.lastCode));
  return text;
}

// Refusals of one peer at seconds 0, 10, 30 and 65 give a line at 0, nothing at 10 and 30, and
// "Refused 3 more" at 65, which starts a new minute.
CString CRefusalTally::Note(const std::string& peer, DWORD code, std::int64_t now) {
  std::string key = peer;
  // Peers already known keep their own entry when the map is full, so it holds at most kMaxPeers +
  // 1 entries.
  if (m_peers.find(key) == m_peers.end() && m_peers.size() >= kMaxPeers) key = "other peers";
  auto [it, added] = m_peers.try_emplace(key);
  Entry& entry = it->second;
  if (added || now - entry.lineAt >= kQuietSeconds) {
    // A minute after its last line: the count so far and this one go out.
    CString text;
    if (!added && entry.counted > 0) {
      entry.lastCode = code;
      ++entry.counted;
      text = CountLine(key, entry);
    } else {
      text.Format(u"Refused a request from %s. Code is: %d. \r\n", CString(key.c_str()).GetString(),
                  static_cast<int>(code));
    }
    entry = Entry{now, 0, code};
    return text;
  }
  ++entry.counted;
  entry.lastCode = code;
  return CString();
}

std::vector<CString> CRefusalTally::Due(std::int64_t now) {
  std::vector<CString> lines;
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    Entry& entry = it->second;
    if (now - entry.lineAt < kQuietSeconds) {
      ++it;
    } else if (entry.counted > 0) {
      lines.push_back(CountLine(it->first, entry));
      // The entry stays for another minute, so a refusal soon after the count line is counted and
      // not written at once. With four counted since second 0, a call at 60 returns the line and
      // one at 120 drops the peer if nothing came between.
      entry = Entry{now, 0, entry.lastCode};
      ++it;
    } else {
      it = m_peers.erase(it);
    }
  }
  return lines;
}
