// The event log in the form of the Win32 event-source calls: every entry goes
// to syslog, and also to a file when the setting `file` of the section
// [eventlog] of platform.ini names one (a relative path lies under the
// machine root); tests read that file back with ReadEventLogFile.
// Stateless apart from the source handles; any thread; each file record is
// appended under an flock, so processes may share the file.
//
// File record, one line of UTF-8 per entry, fields separated by TAB:
//   <local time %Y-%m-%d %H:%M:%S> <source> <type> <category> <event id> <string>*
// In the strings "\" is written "\\", LF "\n", CR "\r" and TAB "\t".
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <string>
#include <vector>

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

struct EventSourceObject;
using HEVENTSOURCE = EventSourceObject*;

namespace platform {

// Only the local machine (`serverName` null, empty or "."); null with
// ERROR_NOT_SUPPORTED otherwise, ERROR_INVALID_PARAMETER for an empty source.
HEVENTSOURCE RegisterEventSourceW(const char16_t* serverName, const char16_t* sourceName);
// FALSE for a null handle or when no sink took the entry; the raw data and
// the user are not kept.
BOOL ReportEventW(HEVENTSOURCE source, WORD type, WORD category, DWORD eventId, const void* userSid,
                  WORD numStrings, DWORD dataSize, const char16_t** strings, const void* rawData);
BOOL DeregisterEventSource(HEVENTSOURCE source);

// The Linux path of the file sink, or empty when the setting names none.
std::string EventLogFilePath();

struct EventLogRecord {
  std::string time;
  CString source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<CString> strings;
};

// The records of a file sink, in order; lines that do not parse are skipped.
std::vector<EventLogRecord> ReadEventLogFile(const std::string& path);

}  // namespace platform
