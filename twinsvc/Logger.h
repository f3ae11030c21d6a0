// The service's log writer: UTF-16LE files with a byte-order mark, a
// priority mask, an optional prefix of priority name and local time, a
// small printf-like directive set and rotation when a file is opened. One
// instance serves the whole service; each scheduled pass opens its own on
// the job's log. Any thread may log: a line is formatted in the caller's
// buffer and written whole under the logger's mutex. What set_source
// records belongs to the calling thread, so concurrent callers never print
// each other's source position or error.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>

namespace twinsvc {

enum LogPriority : DWORD {
  LM_SHUTDOWN = 1,
  LM_TRACE = 2,
  LM_DEBUG = 4,
  LM_INFO = 8,
  LM_NOTICE = 16,
  LM_WARNING = 32,
  LM_STARTUP = 64,
  LM_ERROR = 128,
  LM_CRITICAL = 256,
  LM_ALERT = 512,
  LM_EMERGENCY = 1024,
};

class Logger {
 public:
  static constexpr int kLineChars = 4096;
  static constexpr DWORD kDefaultMask = 0x7FC;
  static constexpr std::uint64_t kDefaultRotationSize = 1ull << 30;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Windows-form path. 0, or -1 with the last error (ERROR_INVALID_PARAMETER
  // for an empty path). Moves an over-large or foreign file aside first.
  int open(const char16_t* path);
  // Characters produced (at most kLineChars), or 0 when masked out.
  // %s takes const char16_t*, %hs a UTF-8 const char*.
  int log(DWORD priority, const char16_t* format, ...);
  int vlog(DWORD priority, const char16_t* format, va_list args);
  // The format is text `id` of the "Twinsvc" string resources; -1 when
  // there is none or it is empty.
  int log_resource(DWORD priority, UINT id, ...);
  // Records, for the calling thread's next messages to this logger, the
  // source file, line and error number that %N, %l, %m and %p print.
  void set_source(const char16_t* file, int line, DWORD error);
  void close();
  // Runs on every file the logger opens (its lock held), to give it the
  // owner and access its readers need; set before open().
  void set_on_open(std::function<void(int fd)> protect) { m_onOpen = std::move(protect); }

  void set_program_name(const char16_t* name);
  DWORD priority_mask() const { return m_mask; }
  void set_priority_mask(DWORD mask) { m_mask = mask; }
  int verbose() const { return m_verbose; }
  void set_verbose(int level) { m_verbose = level; }

  // Section "logger" of an ini file (Linux path): "priority" (names joined
  // by '|', blanks or tabs, each a case-insensitive prefix of a priority
  // name) and "verbose" (default 1).
  void load_settings(const std::string& iniPath);

  // The name printed for a priority: that of its lowest known bit, or empty.
  static const char16_t* priority_name(DWORD priority);
  // The mask a "priority" setting names.
  static DWORD parse_priorities(const char16_t* value);

 public:
  struct Source;  // a thread's set_source record

 private:
  const Source* SourceForThisThread() const;
  int Reopen();
  void Write(const std::u16string& text);
  void RotateIfDue(const std::string& linuxPath);

  CString m_programName;
  bool m_hasProgramName = false;
  DWORD m_mask = kDefaultMask;
  int m_verbose = 0;
  CString m_path;
  std::string m_linuxPath;
  int m_fd = -1;
  std::function<void(int)> m_onOpen;
  std::mutex m_lock;
};

// The service logger, the one instance every module of the service writes
// to; the service host opens it at start-up.
Logger& service_logger();

// Saves the calling thread's last error, records
// the position and logs. The call sites' pattern in one step.
#define TWINSVC_LOG(logger, priority, ...)                                        \
  do {                                                                           \
    DWORD twinsvc_saved_error_ = ::platform::GetLastError();                     \
    (logger).set_source(u"" __FILE__, __LINE__, twinsvc_saved_error_);           \
    (logger).log((priority), __VA_ARGS__);                                       \
    ::platform::SetLastError(twinsvc_saved_error_);                              \
  } while (0)

}  // namespace twinsvc
