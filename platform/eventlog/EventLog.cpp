/*
 * Writes event entries as escaped, TAB-separated lines and parses such lines back into records. A
 * report goes through a source handle, which lends its name to the entry. The entry is built in
 * two shapes in one pass, an escaped line for the file and a flat text for syslog. Syslog is
 * served first, then the file if one is configured. Escape and Unescape must stay inverse to one
 * another, because the reader splits on raw TAB and LF before it decodes.
 */
#include "platform/eventlog/EventLog.h"

#include "platform/core/Errors.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>

// Opaque to callers, who see it as HEVENTSOURCE; the caller owns it from RegisterEventSourceW
// until DeregisterEventSource deletes it.
struct EventSourceObject {
  CString name;
};

namespace platform {
namespace {

// Leaves no raw TAB, CR or LF in a field. The backslash is doubled so that a typed backslash
// followed by n is stored as \\n and is not read back as a line break.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // Also the way back for a doubled backslash: the second one is taken literally.
      default: out += text[i];
    }
  }
  return out;
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

int SyslogPriority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

bool AppendRecord(const std::string& path, const std::string& line) {
  // O_APPEND puts the data at the current end even when another process has grown the file.
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CREAT
  // creates the file but no missing folders.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  ::flock(fd, LOCK_EX);
  size_t done = 0;
  bool ok = true;
  // A write may take part of the line, so the loop resumes at the first byte not yet written.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Recorded before the unlock and close below, which could overwrite errno.
      SetLastErrorFromErrno();
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

}  // namespace

HEVENTSOURCE RegisterEventSourceW(const char16_t* serverName, const char16_t* sourceName) {
  if (serverName && *serverName && CString(serverName) != u".") {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!sourceName || !*sourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new EventSourceObject{CString(sourceName)};
}

BOOL DeregisterEventSource(HEVENTSOURCE source) {
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete source;
  return TRUE;
}

std::string EventLogFilePath() {
  CString value = ReadProfileString(u"eventlog", u"file", u"", PlatformIniPath());
  value.Trim();
  // Without this return an empty setting would be mapped under the machine root instead of meaning
  // no file sink.
  if (value.IsEmpty()) return {};
  std::string path = ToUtf8(value.str());
  return path[0] == '/' ? path : UnderMachineRoot(path);
}

BOOL ReportEventW(HEVENTSOURCE source, WORD type, WORD category, DWORD eventId, const void* userSid,
                  WORD numStrings, DWORD dataSize, const char16_t** strings, const void* rawData) {
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null array is accepted as long as the count is 0.
  if (numStrings > 0 && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string sourceName = ToUtf8(source->name.str());
  // Holds the unescaped strings for syslog: "a" and "b" become "a b" here, but two TAB-led fields
  // in the file line. It is later passed as a %s argument, so percent signs in it are not taken as
  // format directives.
  std::string joined;
  std::string line = LocalTimeText() + '\t' + Escape(sourceName) + '\t' + std::to_string(type) + '\t' +
                     std::to_string(category) + '\t' + std::to_string(eventId);
  for (WORD i = 0; i < numStrings; ++i) {
    // A null element becomes an empty field, which keeps the later strings at their positions.
    std::string text = strings[i] ? ToUtf8(strings[i]) : std::string();
    line += '\t' + Escape(text);
    if (i) joined += ' ';
    joined += text;
  }
  line += '\n';

  // syslog takes one line; the entry's own line breaks become blanks there.
  for (char& c : joined)
    if (c == '\n' || c == '\r') c = ' ';
  ::syslog(LOG_DAEMON | SyslogPriority(type), "%s[%u]: %s", sourceName.c_str(), static_cast<unsigned>(eventId),
           joined.c_str());

  const std::string file = EventLogFilePath();
  // With no file configured the result is TRUE; otherwise the append alone decides it, since
  // syslog reports no outcome.
  if (file.empty()) return TRUE;
  return AppendRecord(file, line) ? TRUE : FALSE;
}

// A file that cannot be opened gives an empty result, as the first getline already fails.
std::vector<EventLogRecord> ReadEventLogFile(const std::string& path) {
  std::vector<EventLogRecord> records;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    // Splits at each TAB and keeps empty fields, so "a", TAB, TAB, "b" gives three. The views
    // point into `line` and are valid until the next getline.
    while (true) {
      size_t tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    // Time, source, type, category and event id are required; the strings after them may be
    // absent.
    if (fields.size() < 5) continue;
    EventLogRecord record;
    record.time = std::string(fields[0]);
    record.source = CString(FromUtf8(Unescape(fields[1])));
    try {
      record.type = static_cast<WORD>(std::stoul(std::string(fields[2])));
      record.category = static_cast<WORD>(std::stoul(std::string(fields[3])));
      record.eventId = static_cast<DWORD>(std::stoul(std::string(fields[4])));
    } catch (...) {
      // stoul throws on text without a leading number or on a value out of range; the half-filled
      // record is dropped with it.
      continue;
    }
    for (size_t i = 5; i < fields.size(); ++i) {
      // Built from a view: GCC 12 misreads a moved temporary string here (-Wmaybe-uninitialized).
      const std::u16string text = FromUtf8(Unescape(fields[i]));
      record.strings.emplace_back(std::u16string_view(text));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace platform
