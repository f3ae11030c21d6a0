/*
 * Sends each log line that passes the level to syslog and, when a descriptor is set, writes it
 * there whole as UTF-8.
 */
#include "snapagent/AgentLog.h"

#include "platform/core/Errors.h"
#include "snapagent/SnapAgentExceptions.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace snapagent {
namespace {

std::atomic<int> g_level{0};
// Zero means no handle, so descriptor 0 cannot be a target.
std::atomic<int> g_handle{0};

// Trailing line ends are cut so that the number follows on the same line.
CString SystemText(DWORD error) {
  std::u16string text = platform::Win32ErrorText(error);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  CString out;
  if (text.empty()) out.Format(u"Error %d", static_cast<int>(error));
  else out.Format(u"%s (Error number %d)", text.c_str(), static_cast<int>(error));
  return out;
}

}  // namespace

void SetLogLevel(int level) { g_level = level; }
int LogLevel() { return g_level; }
void SetOutputHandle(int fd) { g_handle = fd; }
int OutputHandle() { return g_handle; }

void DebugOutput(const CString& text) { syslog(LOG_DEBUG, "%s", platform::ToUtf8(text.str()).c_str()); }

// The level also gates syslog: at the initial level 0, lines of level 2 and 4 are dropped.
void WriteLine(int level, const CString& text) {
  if (g_level < level) return;
  const CString line = text + u"\r\n";
  DebugOutput(line);
  const int fd = g_handle;
  if (fd == 0) return;
  const std::string bytes = platform::ToUtf8(line.str());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A write may take only part: after 10 of 24 bytes the next one starts at byte 10.
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as an I/O error, or the loop might never end.
    if (n <= 0) {
      CString message;
      message.Format(u"Unable to write to the console. %s.", SystemText(platform::Win32FromErrno(n < 0 ? errno : EIO)).GetString());
      throw CSnapAgentException{message};
    }
    at += static_cast<std::size_t>(n);
  }
}

void WriteLineQuietly(int level, const CString& text) {
  try {
    WriteLine(level, text);
  } catch (...) {
  }
}

}  // namespace snapagent
