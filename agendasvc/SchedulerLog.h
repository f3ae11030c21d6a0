// The scheduler's text log "<data>\Logs\Scheduler.log", its event-log
// entries (source "Agendasvc") with the log level kept in the registry, and
// the heartbeat line every ten minutes. One object per process, shared by
// every thread: each Scheduler.log line is written and the file closed under
// the object's log lock; the level is an atomic word.
//
// Scheduler.log: 8-bit text in the ANSI code page, one line per message,
// "[%Y-%m-%d %H:%M:%S] " + text + CR LF, every LF inside the text written as
// CR LF; no size limit. Characters the code page lacks are written as "?".
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

inline constexpr char16_t kSchedulerEventSource[] = u"Agendasvc";
inline constexpr char16_t kLogLevelKey[] = u"Software\\Microsoft\\Agendasvc LogLevel\\LogLevel";
inline constexpr char16_t kLogLevelValue[] = u"level";
inline constexpr char16_t kEventSourceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Agendasvc";
inline constexpr DWORD kSchedulerEventId = 1000;

class CSchedulerLog {
 public:
  // `dataFolder` in Windows form, ending in "\"; empty while it is unknown.
  explicit CSchedulerLog(const CString& dataFolder = CString()) : m_dataFolder(dataFolder) {}

  void SetDataFolder(const CString& folder);
  CString GetSchedulerLogPath() const;

  void WriteSchedulerLog(const CString& text);
  // Importance 0, 1 or 2; the level decides whether the entry is reported.
  void ReportSchedulerEvent(const CString& text, int importance, bool withoutSystemText);
  // Both records: Scheduler.log and the event log.
  void WriteBoth(const CString& text, int importance, bool withoutSystemText = true);
  bool RegisterSchedulerEventSource();

  // The level from the registry (Agendasvc LogLevel key); `level` is set on
  // success and, for a stored text that is not a number, also on failure.
  bool ReadLogLevel(const CString& defaultText, LONG& level);
  bool WriteLogLevel(const CString& text);
  LONG GetLogLevel() const { return m_level.load(); }
  void SetLogLevel(LONG level) { m_level.store(level); }

 private:
  CString DataFolder() const;

  mutable std::mutex m_folderLock;
  CString m_dataFolder;
  std::mutex m_logLock;
  // The administrators' group, looked up at the first line written (under m_logLock).
  std::optional<std::optional<gid_t>> m_readers;
  std::atomic<LONG> m_level{2};
};

// Writes "Agendasvc service is runing...   " at its start and every period
// until stopped, then "Agendasvc service is stoped...   ".
class CHeartbeat {
 public:
  explicit CHeartbeat(CSchedulerLog& log, unsigned periodMs = 600000) : m_log(log), m_periodMs(periodMs) {}
  ~CHeartbeat() { Stop(); }
  void Start();
  void Stop();

 private:
  void Run();

  CSchedulerLog& m_log;
  unsigned m_periodMs;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};
