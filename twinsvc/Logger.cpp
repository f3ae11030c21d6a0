/*
 * Formats log lines and appends them to a UTF-16 little-endian file. log and log_resource feed
 * vlog, which drops unwanted priorities, expands the directives into a bounded line and passes it
 * to Write. open moves an old log aside if due and then calls Reopen, which Write also uses to
 * recover from a failed write. File handle and paths are guarded by m_lock, whereas the source
 * position and error set by set_source are kept per thread, so set_source must run on the thread
 * that logs.
 */
#include "twinsvc/Logger.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/ini/Profile.h"
#include "platform/paths/PathMap.h"
#include "platform/resources/StringResources.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace twinsvc {

namespace {

struct PriorityName {
  DWORD bit;
  const char16_t* name;
};
// The order matters: priority_name and parse_priorities both take the first entry that fits.
constexpr PriorityName kPriorities[] = {
    {LM_SHUTDOWN, u"LM_SHUTDOWN"}, {LM_TRACE, u"LM_TRACE"},       {LM_DEBUG, u"LM_DEBUG"},
    {LM_INFO, u"LM_INFO"},         {LM_NOTICE, u"LM_NOTICE"},     {LM_WARNING, u"LM_WARNING"},
    {LM_STARTUP, u"LM_STARTUP"},   {LM_ERROR, u"LM_ERROR"},       {LM_CRITICAL, u"LM_CRITICAL"},
    {LM_ALERT, u"LM_ALERT"},       {LM_EMERGENCY, u"LM_EMERGENCY"},
};

// The system text of an error on one line, as the message table gives it
// without line breaks of its own.
std::u16string OneLineErrorText(DWORD error) {
  // Codes with the top bit set are HRESULTs: 0x80070005 is negative as a signed number and goes to
  // HResultText, while plain 5 goes to Win32ErrorText.
  std::u16string text = static_cast<std::int32_t>(error) < 0 ? platform::HResultText(static_cast<HRESULT>(error))
                                                             : platform::Win32ErrorText(error);
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\r') continue;
    if (c == u'\n') {
      // A line break becomes one space: "a\r\nb\r\n" turns into "a b " and the trailing space is
      // then removed.
      if (!out.empty() && out.back() != u' ') out += u' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == u' ') out.pop_back();
  return out;
}

// Local time with a closing space, so that text can follow directly. All parts but the year are
// padded to two digits, 7:05:09 giving 07:05:09.
std::u16string TimeStamp() {
  SYSTEMTIME st;
  platform::GetLocalTime(&st);
  CString text;
  text.Format(u"%u-%02u-%02u %02u:%02u:%02u ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  return text.str();
}

// The line under construction: at most kLineChars characters, further
// text is cut.
class LineBuffer {
 public:
  void Append(std::u16string_view text) {
    // Cannot wrap below zero, since both Append methods keep the text within kLineChars.
    size_t room = static_cast<size_t>(Logger::kLineChars) - m_text.size();
    m_text.append(text.substr(0, room));
  }
  void Append(char16_t c) {
    if (m_text.size() < static_cast<size_t>(Logger::kLineChars)) m_text += c;
  }
  bool Full() const { return m_text.size() >= static_cast<size_t>(Logger::kLineChars); }
  const std::u16string& Text() const { return m_text; }

 private:
  std::u16string m_text;
};

// Format is variadic and trusts the directive, so the type of value must match the letter at the
// end of spec.
template <typename T>
std::u16string FormatOne(const std::u16string& spec, T value) {
  CString out;
  out.Format(spec.c_str(), value);
  return out.str();
}

}  // namespace

// What the directives %N, %l, %m and %p report: file, line and error. owner is compared by address
// to tell one logger's record from another's.
struct Logger::Source {
  const Logger* owner = nullptr;
  std::u16string file;
  bool hasFile = false;
  int line = 0;
  DWORD error = 0;
};

// One record per thread and logger; a thread that logs to the service log
// and to a job log keeps one for each.
static thread_local std::vector<std::unique_ptr<Logger::Source>> t_sources;

// Returns null if this thread has set no source for this logger; vlog then uses placeholders and
// error 0. No lock is needed, as the list belongs to the thread.
const Logger::Source* Logger::SourceForThisThread() const {
  for (const auto& s : t_sources)
    if (s->owner == this) return s.get();
  return nullptr;
}

Logger::~Logger() { close(); }

Logger& service_logger() {
  static Logger logger;
  return logger;
}

// Creates the thread's record on first use and overwrites it afterwards. The file name is copied,
// so the caller's text need not live on. The record stays in force for later lines until it is set
// again.
void Logger::set_source(const char16_t* file, int line, DWORD error) {
  Source* slot = const_cast<Source*>(SourceForThisThread());
  if (!slot) {
    t_sources.push_back(std::make_unique<Source>());
    slot = t_sources.back().get();
    slot->owner = this;
  }
  slot->hasFile = file != nullptr;
  slot->file = file ? file : u"";
  slot->line = line;
  slot->error = error;
}

// Null and empty differ: null makes %n print "<unknown>", an empty name prints nothing.
void Logger::set_program_name(const char16_t* name) {
  m_hasProgramName = name != nullptr;
  m_programName = name ? name : u"";
}

// If several bits are set, the first match in kPriorities wins; with none known the name is empty.
const char16_t* Logger::priority_name(DWORD priority) {
  for (const auto& p : kPriorities)
    if (priority & p.bit) return p.name;
  return u"";
}

// Turns a list such as "LM_DEBUG | lm_info" into a mask. Case is ignored and a token may be
// shortened, in which case the first table entry that begins with it is taken: "LM_E" means
// LM_ERROR, not LM_EMERGENCY. Unknown words add nothing, and null gives 0.
DWORD Logger::parse_priorities(const char16_t* value) {
  DWORD mask = 0;
  CString text(value ? value : u"");
  int pos = 0;
  for (;;) {
    CString token = text.Tokenize(u"| \t", pos);
    if (pos < 0) break;
    if (token.IsEmpty()) continue;
    for (const auto& p : kPriorities) {
      std::u16string_view name(p.name);
      if (static_cast<size_t>(token.GetLength()) <= name.size() &&
          platform::EqualsNoCase(name.substr(0, static_cast<size_t>(token.GetLength())), token.str())) {
        mask |= p.bit;
        break;
      }
    }
  }
  return mask;
}

void Logger::load_settings(const std::string& iniPath) {
  CString priority = platform::ReadProfileString(u"logger", u"priority", u"", iniPath);
  // A missing or empty setting keeps the present mask. Text without a known name sets it to 0,
  // which silences the logger.
  if (!priority.IsEmpty()) m_mask = parse_priorities(priority);
  m_verbose = static_cast<int>(platform::GetPrivateProfileIntW(u"logger", u"verbose", 1, iniPath));
}

// Moves the existing log to a numbered name if it is too large or is not a UTF-16 file of ours.
// Called from open before the new handle exists.
void Logger::RotateIfDue(const std::string& linuxPath) {
  platform::Env& env = platform::CurrentEnv();
  // Only a file that starts with the byte order mark can stay, so that lines are not appended to
  // text in another encoding. For a missing file the rename below simply fails and nothing
  // happens.
  bool rotate = true;
  int fd = -1;
  if (env.Open(linuxPath, O_RDONLY | O_CLOEXEC, 0, &fd) == 0) {
    unsigned char bom[2] = {0, 0};
    size_t got = 0, total = 0;
    while (total < 2 && env.Read(fd, bom + total, 2 - total, &got) == 0 && got > 0) total += got;
    if (total == 2 && bom[0] == 0xFF && bom[1] == 0xFE) {
      platform::FileStat st;
      if (env.StatFd(fd, &st) != 0) {
        // With its size unknown, a file in the right format is kept.
        rotate = false;
      } else {
        std::uint64_t limit = kDefaultRotationSize;
        if (const char* value = std::getenv("ROTATION_SIZE")) {
          // At most ten characters count, so "123456789012" is read as 1234567890. A file exactly
          // as large as the limit stays.
          std::string digits(value, strnlen(value, 10));
          limit = std::strtoull(digits.c_str(), nullptr, 10);
        }
        rotate = st.size > limit;
      }
    }
    env.Close(fd);
  }
  if (!rotate) return;

  size_t slash = linuxPath.rfind('/');
  // "/a.log" lies in "/", and a bare "a.log" in the current folder.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : linuxPath.substr(0, slash));
  std::string name = slash == std::string::npos ? linuxPath : linuxPath.substr(slash + 1);
  std::u16string prefix = platform::FromUtf8(name + ".");
  std::vector<std::string> names;
  unsigned long largest = 0;
  if (env.ReadDir(folder, &names) == 0) {
    for (const std::string& entry : names) {
      std::u16string wide = platform::FromUtf8(entry);
      if (wide.size() < prefix.size() || !platform::EqualsNoCase(std::u16string_view(wide).substr(0, prefix.size()), prefix))
        continue;
      std::string rest = entry.substr(name.size() + 1);
      // Looks for the highest number in use: with a.log.3 and a.log.12 present, the next is
      // a.log.13. An ending that does not start with a digit, as in a.log.old, counts as 0.
      unsigned long n = std::isdigit(static_cast<unsigned char>(rest.c_str()[0])) ? std::strtoul(rest.c_str(), nullptr, 10) : 0;
      if (n > largest) largest = n;
    }
  }
  std::string target = linuxPath + "." + std::to_string(largest + 1);
  // The log is read-only while it is in use; the moved copy keeps that.
  if (env.Rename(linuxPath, target, true) == 0) {
    platform::NotePathRemoved(linuxPath);
    platform::NotePathAdded(target);
  }
}

// Returns 0, or -1 with the last error set. Rotation comes before opening, and the read-only mark
// is lifted first because the file may still carry it from an earlier run. The paths are stored
// before Reopen, which reads them; if it fails they remain, so a later Write tries again.
int Logger::open(const char16_t* path) {
  if (!path || !*path) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto linux = platform::ToLinuxPath(path);
  if (!linux) return -1;
  std::lock_guard<std::mutex> lock(m_lock);
  RotateIfDue(*linux);
  platform::SetFileAttributesLinux(*linux, FILE_ATTRIBUTE_NORMAL);
  m_path = path;
  m_linuxPath = *linux;
  if (Reopen() != 0) return -1;
  // Kept read-only while open, so that only this writer's handle changes it.
  platform::SetFileAttributesLinux(m_linuxPath, FILE_ATTRIBUTE_READONLY);
  return 0;
}

// Replaces the handle with a fresh one on the stored path. The caller must hold m_lock. m_fd is
// set only at the very end, so after a failure it is -1.
int Logger::Reopen() {
  platform::Env& env = platform::CurrentEnv();
  if (m_fd >= 0) {
    env.Close(m_fd);
    m_fd = -1;
  }
  if (m_linuxPath.empty()) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  int fd = -1;
  int e = env.Open(m_linuxPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644, &fd);
  if (e == EACCES) {
    // Our own read-only mark; the next open clears it.
    platform::SetFileAttributesLinux(m_linuxPath, FILE_ATTRIBUTE_NORMAL);
    e = env.Open(m_linuxPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644, &fd);
    platform::SetFileAttributesLinux(m_linuxPath, FILE_ATTRIBUTE_READONLY);
  }
  if (e != 0) {
    // With O_CREAT a missing name can only be a missing folder.
    platform::SetLastError(e == ENOENT || e == ENOTDIR ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : platform::Win32FromErrno(e));
    return -1;
  }
  platform::NotePathAdded(m_linuxPath);
  // The callback sees each new handle before the byte order mark or a line is written.
  if (m_onOpen) m_onOpen(fd);
  std::int64_t end = 0;
  // Only an empty file gets the mark; in a log being continued it would land in the middle of the
  // text.
  if (env.Seek(fd, 0, SEEK_END, &end) == 0 && end == 0) {
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    size_t done = 0;
    if (env.Write(fd, kBom, 2, &done) != 0 || done != 2) {
      env.Close(fd);
      platform::SetLastError(ERROR_WRITE_FAULT);
      return -1;
    }
  }
  m_fd = fd;
  return 0;
}

// Forgets the path as well, so that a later Write cannot reopen the file, and the program name,
// which must be set again after the next open.
void Logger::close() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd >= 0) platform::CurrentEnv().Close(m_fd);
  m_fd = -1;
  m_programName.Empty();
  m_hasProgramName = false;
  m_path.Empty();
  m_linuxPath.clear();
}

// Writes low byte first and puts a carriage return before each line feed: "A\n" becomes 41 00 0D
// 00 0A 00. No line end is added, so a format must bring its own.
void Logger::Write(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2 + 16);
  for (char16_t c : text) {
    if (c == u'\n') {
      bytes += '\r';
      bytes += '\0';
    }
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  // Held for the whole line, so lines from different threads do not mix.
  std::lock_guard<std::mutex> lock(m_lock);
  platform::Env& env = platform::CurrentEnv();
  auto writeAll = [&]() {
    if (m_fd < 0) return false;
    size_t put = 0;
    while (put < bytes.size()) {
      size_t done = 0;
      // A write that succeeds with 0 bytes counts as failed; otherwise the loop would never end.
      if (env.Write(m_fd, bytes.data() + put, bytes.size() - put, &done) != 0 || done == 0) return false;
      put += done;
    }
    return true;
  };
  // One retry through a fresh handle; a second failure loses the line,
  // as logging must never fail its caller.
  if (!writeAll() && Reopen() == 0) writeAll();
}

int Logger::log(DWORD priority, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vlog(priority, format, args);
  va_end(args);
  return n;
}

// Takes the format from the string resources. Returns -1 if the text is missing or empty, without
// logging.
int Logger::log_resource(DWORD priority, UINT id, ...) {
  CString format;
  if (!platform::FindResourceString("Twinsvc", id, format) || format.IsEmpty()) return -1;
  va_list args;
  va_start(args, id);
  int n = vlog(priority, format, args);
  va_end(args);
  return n;
}

// Returns the number of characters in the finished line, or 0 if the mask excludes the priority.
// Arguments are read in step with the directives, so each letter must match the type the caller
// passed; a wrong one shifts all that follow.
int Logger::vlog(DWORD priority, const char16_t* format, va_list args) {
  if ((priority & m_mask) == 0) return 0;
  const Source* source = SourceForThisThread();
  LineBuffer line;
  if (m_verbose >= 1) {
    line.Append(priority_name(priority));
    line.Append(u' ');
    line.Append(TimeStamp());
  }
  const char16_t* p = format ? format : u"";
  // Works on a copy, leaving the caller's args for the caller to end.
  va_list ap;
  va_copy(ap, args);
  while (*p && !line.Full()) {
    if (*p != u'%') {
      line.Append(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      line.Append(u'%');
      ++p;
      continue;
    }
    std::u16string spec = u"%";
    std::u16string flags;  // as collected, for a directive that is not known
    while (*p && std::u16string_view(u" #+-.0123456789Lh*").find(*p) != std::u16string_view::npos) {
      if (*p == u'*') {
        // The width is an argument of its own and comes before the value: "%*d" with 5 and 42
        // builds "%5d".
        int width = va_arg(ap, int);
        std::u16string digits = platform::FromUtf8(std::to_string(width));
        spec += digits;
        flags += u'*';
      } else {
        // 'L' has no meaning for the values read here (a double is a double).
        if (*p != u'L') spec += *p;
        flags += *p;
      }
      ++p;
    }
    char16_t letter = *p;
    // The format ended inside a directive: what was collected is printed as plain text.
    if (!letter) {
      line.Append(u'%');
      line.Append(flags);
      break;
    }
    ++p;
    DWORD error = source ? source->error : 0;
    switch (letter) {
      case u'@': line.Append(FormatOne(spec + u"p", va_arg(ap, void*))); break;
      case u'D': line.Append(TimeStamp()); break;
      case u'E': case u'F': case u'G': case u'e': case u'f': case u'g':
        line.Append(FormatOne(spec + letter, va_arg(ap, double)));
        break;
      case u'M': line.Append(FormatOne(spec + u"s", priority_name(priority))); break;
      case u'N':
        line.Append(FormatOne(spec + u"s", source && source->hasFile ? source->file.c_str() : u"<unknown file>"));
        break;
      case u'P': line.Append(FormatOne(spec + u"d", static_cast<int>(::getpid()))); break;
      case u'Q': line.Append(FormatOne(spec + u"I64u", va_arg(ap, unsigned long long))); break;
      case u'X': case u'd': case u'i': case u'o': case u'u': case u'x':
        line.Append(FormatOne(spec + letter, va_arg(ap, int)));
        break;
      case u'c': line.Append(FormatOne(spec + u"c", va_arg(ap, int))); break;
      case u'l': line.Append(FormatOne(spec + u"d", source ? source->line : 0)); break;
      case u'm': line.Append(FormatOne(spec + u"s", OneLineErrorText(error).c_str())); break;
      case u'n':
        line.Append(FormatOne(spec + u"s", m_hasProgramName ? m_programName.GetString() : u"<unknown>"));
        break;
      case u'p': {
        // Like perror: the given text, a colon, then the system text of the recorded error. A
        // pointer value is printed with %@ instead.
        const void* text = va_arg(ap, const void*);
        std::u16string sys = OneLineErrorText(error);
        CString out;
        out.Format((spec + u"s: %s").c_str(), text ? text : static_cast<const void*>(u""), sys.c_str());
        line.Append(out.str());
        break;
      }
      case u'q': line.Append(FormatOne(spec + u"I64d", va_arg(ap, long long))); break;
      case u's': {
        // Passed on untyped because spec may hold an h, which makes the text narrow. Null prints
        // as empty.
        const void* text = va_arg(ap, const void*);
        line.Append(FormatOne(spec + u"s", text ? text : static_cast<const void*>(u"")));
        break;
      }
      case u't': line.Append(FormatOne(spec + u"u", static_cast<unsigned>(::gettid()))); break;
      // An unknown letter is printed as written, with its flags, and takes no argument except for
      // any * before it.
      default:
        line.Append(u'%');
        line.Append(flags);
        line.Append(letter);
        break;
    }
  }
  va_end(ap);
  Write(line.Text());
  return static_cast<int>(line.Text().size());
}

}  // namespace twinsvc
