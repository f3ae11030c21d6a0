/*
 * Turns the text lines of an agent's reply into fixed-size records, and caller arguments and errno
 * values into what a request or a Winsock-style caller needs. A record parser clears its record,
 * then walks the line once: Token reads a field and moves the shared position on, so the order of
 * the calls is the order of the fields. Rest takes what remains as one text. Names pass through
 * CopyUtf16, which refuses what does not fit, and labels through CutUtf16, which shortens it. No
 * state is kept between calls.
 */
#include "agentshim/ReplyParser.h"

#include "platform/core/String.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace agentshim {

namespace {

// The position of a word is the type number stored in the record: "fixed" gives 3 and "ramdisk" 6.
// Reordering the words changes what callers receive.
constexpr const char* kTypeWords[] = {"unknown", "no_root_dir", "removable", "fixed", "remote", "cdrom", "ramdisk"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next token from `pos` (blanks or tabs between); empty at the end.
std::string_view Token(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  // The view points into the line and has no terminator, so users must go by its length. At the
  // end of the line start equals line.size(), which substr answers with an empty view.
  return line.substr(start, pos - start);
}

// Only leading blanks are skipped; those inside or at the end stay, so a name such as "two
// words.txt" survives whole.
std::string_view Rest(std::string_view line, std::size_t pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  return line.substr(pos);
}

bool HasControl(std::u16string_view text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Copies the text with its terminator; false (and the array left empty)
// when it does not fit or holds a control character.
bool CopyUtf16(char16_t* target, std::size_t size, std::string_view utf8) {
  target[0] = 0;
  const std::u16string wide = platform::FromUtf8(utf8);
  // Counted in UTF-16 units after the conversion, with one kept for the terminator: an array of
  // 260 takes 259 units and refuses 260.
  if (wide.size() > size - 1 || HasControl(wide)) return false;
  std::memcpy(target, wide.data(), wide.size() * sizeof(char16_t));
  target[wide.size()] = 0;
  return true;
}

// A text shown as it is: cut to its array, control characters as blanks.
void CutUtf16(char16_t* target, std::size_t size, std::string_view utf8) {
  std::u16string wide = platform::FromUtf8(utf8);
  if (wide.size() > size - 1) wide.resize(size - 1);
  for (char16_t& c : wide)
    if (c < 0x20 || c == 0x7F) c = u' ';
  std::memcpy(target, wide.data(), wide.size() * sizeof(char16_t));
  target[wide.size()] = 0;
}

// Needs a terminated name, so it runs after CopyUtf16 has succeeded. CopyUtf16 accepts an empty
// text; the empty name is refused here.
bool IsPlainName(const char16_t* name) {
  const std::u16string_view view(name);
  if (view.empty() || view == u"." || view == u"..") return false;
  return view.find_first_of(u"/\\") == std::u16string_view::npos;
}

unsigned long long Number(std::string_view token, int base) {
  // strtoull needs a terminator, which a token lacks, hence the copy. A token without leading
  // digits gives 0, not an error.
  const std::string text(token.substr(0, 40));
  return std::strtoull(text.c_str(), nullptr, base);
}

}  // namespace

bool ParseDriveLine(std::string_view line, KPL::Drive_Entry& entry) {
  entry = {};
  std::size_t pos = 0;
  std::string_view t = Token(line, pos);
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  entry.letter = t[0];
  // The rest only labels the drive: missing fields stay zero, long texts are
  // cut to their arrays.
  if ((t = Token(line, pos)).empty()) return true;
  // The lengths are compared first because strncasecmp alone would accept a shorter token: "fix"
  // would match "fixed". An unknown word leaves the type 0.
  for (std::uint32_t i = 0; i < 7; ++i)
    if (t.size() == std::strlen(kTypeWords[i]) && ::strncasecmp(t.data(), kTypeWords[i], t.size()) == 0) entry.type = i;
  if ((t = Token(line, pos)).empty()) return true;
  entry.serial = static_cast<std::uint32_t>(Number(t, 16));
  if ((t = Token(line, pos)).empty()) return true;
  entry.flags = static_cast<std::uint32_t>(Number(t, 16));
  if ((t = Token(line, pos)).empty()) return true;
  CutUtf16(entry.fileSystem, 64, t);
  if ((t = Token(line, pos)).empty()) return true;
  entry.totalBytes = Number(t, 10);
  if ((t = Token(line, pos)).empty()) return true;
  entry.freeBytes = Number(t, 10);
  CutUtf16(entry.label, 36, Rest(line, pos));
  return true;
}

bool ParseFileLine(std::string_view line, KPL::File_Entry& entry) {
  entry = {};
  std::size_t pos = 0;
  std::string_view t = Token(line, pos);
  if (t.empty()) return false;
  entry.attributes = static_cast<std::uint32_t>(Number(t, 16));
  // The || runs left to right, so both fields are consumed before the size is read, unless the
  // line has already ended.
  if (Token(line, pos).empty() || Token(line, pos).empty()) return false;  // owner, group
  if ((t = Token(line, pos)).empty()) return false;
  entry.size = Number(t, 10);
  if ((t = Token(line, pos)).empty()) return false;
  unsigned a = 0, b = 0, c = 0;
  std::string text(t.substr(0, 40));
  // A date that is not three numbers leaves its fields zero but does not refuse the line; the time
  // below is treated alike.
  if (std::sscanf(text.c_str(), "%u-%u-%u", &a, &b, &c) == 3) {
    entry.year = static_cast<std::uint16_t>(a);
    entry.month = static_cast<std::uint16_t>(b);
    entry.day = static_cast<std::uint16_t>(c);
  }
  if ((t = Token(line, pos)).empty()) return false;
  text = std::string(t.substr(0, 40));
  if (std::sscanf(text.c_str(), "%u:%u:%u", &a, &b, &c) == 3) {
    entry.hour = static_cast<std::uint16_t>(a);
    entry.minute = static_cast<std::uint16_t>(b);
    entry.second = static_cast<std::uint16_t>(c);
  }
  return CopyUtf16(entry.name, 260, Rest(line, pos)) && IsPlainName(entry.name);
}

bool ParseNetworkLine(std::string_view line, KPL::Network_Entry& entry) {
  entry = {};
  // The whole line is the path, blanks and backslashes included. An empty line copies without
  // error, so the second test refuses it.
  return CopyUtf16(entry.remoteName, 260, line) && entry.remoteName[0] != 0;
}

bool ParseJobLine(std::string_view line, KPL::Job_Entry& entry) {
  entry = {};
  std::size_t pos = 0;
  std::string_view t = Token(line, pos);
  if (t.empty()) return false;
  entry.id = static_cast<std::uint32_t>(Number(t, 10));
  if ((t = Token(line, pos)).empty()) return false;
  entry.pid = static_cast<std::uint32_t>(Number(t, 10));
  return true;
}

int ParseStatus(std::string_view line) {
  int status = 0;
  // Nine digits at most keep the result within an int. "150 ok" gives 150, and a longer run of
  // digits counts only by its first nine.
  for (std::size_t i = 0; i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9'; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

std::optional<std::string> SafeArgument(const char16_t* text) {
  if (!text) return std::nullopt;
  const std::u16string_view view(text);
  for (char16_t c : view)
    if (c == u'\r' || c == u'\n' || c == u'"') return std::nullopt;
  return platform::ToUtf8(view);
}

std::optional<std::string> QuotedArgument(const char16_t* text) {
  if (!text) return std::nullopt;
  const std::u16string_view view(text);
  for (char16_t c : view)
    if (c == u'\r' || c == u'\n' || c == 0) return std::nullopt;
  const std::string bytes = platform::ToUtf8(view);
  // Quoted parts that touch are one word: "a"'"'"b" is a"b.
  std::string quoted;
  std::size_t start = 0;
  for (;;) {
    const std::size_t quote = bytes.find('"', start);
    const std::size_t end = quote == std::string::npos ? bytes.size() : quote;
    // The empty() test gives an empty argument its own "" word. For an argument of a quote
    // followed by x, the first round adds "" and '"', the second "x"; a quote at the end adds no
    // empty part after it.
    if (end > start || quoted.empty()) quoted += '"' + bytes.substr(start, end - start) + '"';
    if (quote == std::string::npos) break;
    quoted += "'\"'";
    start = quote + 1;
  }
  return quoted;
}

int WinsockFromErrno(int error) {
  switch (error) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    // EAGAIN has the same value on Linux, so it is covered here, and a case of its own would not
    // compile.
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10000;  // no closer Winsock code
  }
}

}  // namespace agentshim
