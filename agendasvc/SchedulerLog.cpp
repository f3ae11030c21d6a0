/*
 * Writes stamped lines to the scheduler's log file and messages to the event log, keeps the log
 * level in the registry, and runs a thread that regularly writes a sign of life to the file.
 * WriteBoth sends one text down both paths; m_level filters the event log but not the file.
 * m_logLock keeps file writes whole between threads, and m_folderLock guards the data folder,
 * which both paths read.
 */
#include "agendasvc/SchedulerLog.h"

#include "common/AdminAccess.h"
#include "platform/core/Errors.h"
#include "platform/eventlog/EventLog.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

namespace {

CString LocalStamp() {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return CString(buffer);
}

// The text as a text-mode stream writes it: LF becomes CR LF.
std::string ToTextModeAnsi(const CString& text) {
  std::u16string lines;
  for (char16_t c : text.str()) {
    if (c == u'\n') lines += u'\r';
    lines += c;
  }
  return platform::ToCodePage(lines);
}

bool IsDigitRun(const CString& text) {
  // Without this an empty text would pass as a number.
  if (text.IsEmpty()) return false;
  for (char16_t c : text.str())
    if (c < u'0' || c > u'9') return false;
  return true;
}

LONG LevelOf(const CString& digits) {
  LONG value = 0;
  // Capping at 100 in each round keeps a long digit run from overflowing; the level then ends in
  // 0..2, so "12" gives 2 and "01" gives 1.
  for (char16_t c : digits.str()) value = std::min<LONG>(value * 10 + (c - u'0'), 100);
  return value > 2 ? 2 : value;
}

// Line breaks are removed and the text cut to 200 characters, so that it fits in one line of an
// entry.
CString SystemMessage(DWORD error) {
  CString text(platform::Win32ErrorText(error));
  text.Remove(u'\r');
  text.Remove(u'\n');
  return text.Left(200);
}

}  // namespace

void CSchedulerLog::SetDataFolder(const CString& folder) {
  std::lock_guard guard(m_folderLock);
  m_dataFolder = folder;
}

CString CSchedulerLog::DataFolder() const {
  std::lock_guard guard(m_folderLock);
  return m_dataFolder;
}

// No separator is inserted, so the data folder must end with a backslash.
CString CSchedulerLog::GetSchedulerLogPath() const { return DataFolder() + u"Logs\\Scheduler.log"; }

void CSchedulerLog::WriteSchedulerLog(const CString& text) {
  const CString path = GetSchedulerLogPath();
  const std::string line = ToTextModeAnsi(u"[" + LocalStamp() + u"] " + text + u"\n");
  std::lock_guard guard(m_logLock);
  auto linuxPath = platform::ToLinuxPath(path.str());
  // An existing file that cannot be written is reported to the event log instead. The last error
  // is set first because the report appends its text. The report runs with m_logLock held, so
  // ReportSchedulerEvent must not write to the log file in turn.
  if (linuxPath && ::access(linuxPath->c_str(), F_OK) == 0 && ::access(linuxPath->c_str(), W_OK) != 0) {
    platform::SetLastError(ERROR_ACCESS_DENIED);
    CString message;
    message.Format(u"   %s     Can't Access   !", path.GetString());
    ReportSchedulerEvent(message, 0, false);
    return;
  }
  platform::FileHandle file = platform::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL);
  if (!file) return;
  // The log names every job's files: root and the administrators read it.
  if (!m_readers) m_readers = AdministratorsGroup();
  // Applied on each write, so a file that the open has just created is restricted before its first
  // line goes in.
  KeepForAdministrators(file.Fd(), *m_readers);
  LARGE_INTEGER zero{};
  // OPEN_ALWAYS keeps the old content and starts at offset 0; without the seek a new line would
  // overwrite the oldest ones.
  platform::SetFilePointerEx(file, zero, nullptr, FILE_END);
  DWORD written = 0;
  platform::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written);
  platform::FlushFileBuffers(file);
}

bool CSchedulerLog::RegisterSchedulerEventSource() {
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::Hive::LocalMachine, kEventSourceKey, key) != ERROR_SUCCESS) return false;
  const CString folder = DataFolder();
  const CString messageFile = folder.IsEmpty() ? CString(u"Agendares.dll") : folder + u"Agendares.dll";
  if (key.SetString(u"EventMessageFile", messageFile, platform::REG_EXPAND_SZ) != ERROR_SUCCESS) return false;
  return key.SetDword(u"TypesSupported", 7) == ERROR_SUCCESS;
}

void CSchedulerLog::ReportSchedulerEvent(const CString& text, int importance, bool withoutSystemText) {
  // Read before anything else, since the calls below may change the last error.
  const DWORD lastError = platform::GetLastError();
  CString entry = text + u"\n";
  if (!withoutSystemText) entry += SystemMessage(lastError);
  const LONG level = m_level.load();
  // Level 2 lets every message through, level 1 only those of importance 2, and level 0 none.
  if (!(level == 2 || (level == 1 && importance == 2))) return;
  RegisterSchedulerEventSource();
  HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, kSchedulerEventSource);
  if (!source) return;
  const CString insertion = CString(kSchedulerEventSource) + u":\n" + entry;
  const char16_t* strings[] = {insertion.GetString()};
  platform::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kSchedulerEventId, nullptr, 1, 0, strings, nullptr);
  platform::DeregisterEventSource(source);
}

// The event goes first because its text depends on the caller's last error, which the file write
// may replace. The error is put back at the end, so logging does not disturb the caller.
void CSchedulerLog::WriteBoth(const CString& text, int importance, bool withoutSystemText) {
  const DWORD lastError = platform::GetLastError();
  ReportSchedulerEvent(text, importance, withoutSystemText);
  WriteSchedulerLog(text);
  platform::SetLastError(lastError);
}

bool CSchedulerLog::ReadLogLevel(const CString& defaultText, LONG& level) {
  platform::RegistryKey key;
  bool created = false;
  if (platform::RegistryKey::Create(platform::Hive::LocalMachine, kLogLevelKey, key, &created) != ERROR_SUCCESS)
    return false;
  // A new key gets the default text as it stands; if that is not all digits, level keeps the
  // caller's value and the call still succeeds.
  if (created) {
    if (key.SetString(kLogLevelValue, defaultText, platform::REG_EXPAND_SZ) != ERROR_SUCCESS) return false;
    if (IsDigitRun(defaultText)) level = LevelOf(defaultText);
    return true;
  }
  CString stored;
  const DWORD read = key.QueryString(kLogLevelValue, stored);
  stored = stored.Left(127);
  if (read == ERROR_SUCCESS && IsDigitRun(stored)) {
    level = LevelOf(stored);
    return true;
  }
  // A missing or non-numeric value is replaced by "0". The result is false only if the value could
  // not be read, so a malformed one still returns true with level 0.
  key.SetString(kLogLevelValue, u"0", platform::REG_EXPAND_SZ);
  level = 0;
  return read == ERROR_SUCCESS;
}

bool CSchedulerLog::WriteLogLevel(const CString& text) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::Hive::LocalMachine, kLogLevelKey, key) != ERROR_SUCCESS) return false;
  // The digits are stored unclamped: "5" stays "5" and is read back as level 2. m_level is not
  // changed here.
  return key.SetString(kLogLevelValue, IsDigitRun(text) ? text : CString(u"0"), platform::REG_EXPAND_SZ) ==
         ERROR_SUCCESS;
}

void CHeartbeat::Start() {
  // Assigning to a thread that is still joinable would end the process. m_thread has no lock, so
  // Start and Stop must not overlap.
  if (m_thread.joinable()) return;
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
}

void CHeartbeat::Stop() {
  {
    // Set under the lock so that Run cannot miss the wake-up between testing m_stop and going to
    // sleep.
    std::lock_guard guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CHeartbeat::Run() {
  std::unique_lock guard(m_lock);
  do {
    // Released during the file write so that Stop can set m_stop meanwhile; wait_for tests it
    // before sleeping and then returns at once. At least one line is written, even when Stop
    // follows Start directly.
    guard.unlock();
    m_log.WriteSchedulerLog(u"Agendasvc service is runing...   ");
    guard.lock();
    m_wake.wait_for(guard, std::chrono::milliseconds(m_periodMs), [this] { return m_stop; });
  } while (!m_stop);
  guard.unlock();
  // Written before the thread ends, so the line has been attempted by the time Stop returns from
  // its join.
  m_log.WriteSchedulerLog(u"Agendasvc service is stoped...   ");
}
