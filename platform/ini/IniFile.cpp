/*
 * Keeps an ini document as its raw lines and works out what a line means each time it is asked.
 * Load reads the bytes and hands them to Parse, which decodes them and notes the encoding and line
 * end that Serialize uses again for Save. Lookups by section go through FindSections; value reads,
 * SetValue and DeleteKey work on the first section of a name, while DeleteSection removes them
 * all. As no parsed index is kept beside the lines, an edit has nothing else to bring up to date.
 */
#include "platform/ini/IniFile.h"

#include "platform/core/Errors.h"
#include "platform/core/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Just these ASCII blanks are trimmed; a no-break space stays part of a name or value.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

std::u16string_view TrimView(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

enum class LineKind { Blank, Comment, Section, Entry };

struct Line {
  LineKind kind = LineKind::Blank;
  std::u16string_view name;   // section name or key
  std::u16string_view value;  // entry value, trimmed, quotes kept
  bool hasEquals = false;
};

// The views in the result point into the caller's text, so code that changes or erases a line must
// be done with them first. A ';' opens a comment only as the first non-blank character: "k=1 ; x"
// has the value "1 ; x".
Line Classify(std::u16string_view raw) {
  Line line;
  std::u16string_view t = TrimView(raw);
  if (t.empty()) return line;
  if (t.front() == u';') {
    line.kind = LineKind::Comment;
    return line;
  }
  if (t.front() == u'[') {
    line.kind = LineKind::Section;
    std::u16string_view inner = t.substr(1);
    size_t close = inner.find(u']');
    // A header without ']' takes the rest of the line as its name, and text after the first ']' is
    // ignored: "[a" and "[ a ] x" both name "a".
    line.name = TrimView(close == std::u16string_view::npos ? inner : inner.substr(0, close));
    return line;
  }
  line.kind = LineKind::Entry;
  // The first '=' splits the line, so "a=b=c" has the key "a" and the value "b=c". Without one the
  // whole text is a key with an empty value.
  size_t eq = t.find(u'=');
  if (eq == std::u16string_view::npos) {
    line.name = t;
    return line;
  }
  line.hasEquals = true;
  line.name = TrimView(t.substr(0, eq));
  line.value = TrimView(t.substr(eq + 1));
  return line;
}

std::u16string_view StripQuotes(std::u16string_view v) {
  // The length test keeps a lone quote from serving as both ends. The inside is not trimmed again,
  // which is how quotes protect blanks at the ends of a value.
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Parse chooses between UTF-8 and the code page by this answer, so it is strict. In the loop n
// counts the continuation bytes and min is the smallest code point that needs that many.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; min = 0x80; c &= 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; min = 0x800; c &= 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; min = 0x10000; c &= 0x07; }
    else return false;
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the text
    // fails here, before the loop would read past it.
    if (i + n >= s.size()) return false;
    unsigned cp = c;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80, for one,
    // decode to 0, below their minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

UINT ParseProfileInt(std::u16string_view text, INT fallback) {
  std::u16string_view t = TrimView(StripQuotes(TrimView(text)));
  if (t.empty()) return static_cast<UINT>(fallback);
  bool negative = false;
  size_t i = 0;
  if (t[0] == u'-' || t[0] == u'+') {
    negative = t[0] == u'-';
    ++i;
  }
  UINT v = 0;
  // Stops at the first character that is no digit, and the unsigned sum wraps at 32 bits: "17abc"
  // gives 17, "abc" gives 0 and "4294967297" gives 1.
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) v = v * 10u + static_cast<UINT>(t[i] - u'0');
  // "-5" comes back as 4294967291, which is -5 again once cast to INT.
  return negative ? 0u - v : v;
}

void IniFile::Parse(std::string_view bytes) {
  m_lines.clear();
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    m_encoding = Encoding::Utf16Le;
    // The division drops an odd last byte: 5 bytes, two of them the BOM, give one character.
    size_t n = (bytes.size() - 2) / 2;
    text.resize(n);
    for (size_t i = 0; i < n; ++i)
      text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                      (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
  } else if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
             static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    m_encoding = Encoding::Utf8Bom;
    text = FromUtf8(bytes.substr(3));
  } else {
    m_encoding = Encoding::Utf8;
    // The encoding is Utf8 on both paths, so text that came in through the code page is serialized
    // as UTF-8.
    text = IsValidUtf8(bytes) ? FromUtf8(bytes) : FromCodePage(bytes);
  }

  size_t firstLf = text.find(u'\n');
  // The first line end decides for the whole document, and a text without one counts as CRLF.
  m_crlf = firstLf == std::u16string::npos ? true : (firstLf > 0 && text[firstLf - 1] == u'\r');
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find(u'\n', start);
    size_t end = lf == std::u16string::npos ? text.size() : lf;
    size_t cut = end;
    if (cut > start && text[cut - 1] == u'\r') --cut;
    m_lines.emplace_back(text.substr(start, cut - start));
    // A last line without LF is kept and ends the loop. A final LF starts no further line, so
    // "a\n" is one line and does not grow by a blank one on each save.
    if (lf == std::u16string::npos) break;
    start = lf + 1;
  }
}

std::string IniFile::Serialize() const {
  std::u16string text;
  const char16_t* eol = m_crlf ? u"\r\n" : u"\n";
  for (const auto& l : m_lines) {
    text += l;
    text += eol;
  }
  std::string out;
  if (m_encoding == Encoding::Utf16Le) {
    out.reserve(2 + text.size() * 2);
    out += "\xFF\xFE";
    for (char16_t c : text) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  }
  if (m_encoding == Encoding::Utf8Bom) out = "\xEF\xBB\xBF";
  out += ToUtf8(text);
  return out;
}

DWORD IniFile::Load(const std::string& path) {
  // Reset before anything can fail, so that an error leaves an empty document and not the lines of
  // an earlier Load.
  m_lines.clear();
  m_encoding = Encoding::Utf8;
  m_crlf = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    DWORD e = Win32FromErrno(errno);
    ::close(fd);
    return e;
  }
  // Opening a folder for reading succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      DWORD e = Win32FromErrno(errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    // Tested before the append, so the text held never passes the limit; a file of exactly
    // kMaxFileBytes is still accepted.
    if (bytes.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return ERROR_INVALID_DATA;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Parse(bytes);
  return ERROR_SUCCESS;
}

DWORD IniFile::Save(const std::string& path) const {
  std::string bytes = Serialize();
  mode_t mode = 0644;
  struct stat st {};
  // An existing file's permission bits are handed on to its replacement; 0644 is for a new file.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return ReplaceFileContents(path, bytes, mode);
}

std::vector<IniFile::Range> IniFile::FindSections(std::u16string_view section) const {
  std::vector<Range> out;
  std::u16string_view want = TrimView(section);
  for (size_t i = 0; i < m_lines.size(); ++i) {
    Line l = Classify(m_lines[i]);
    if (l.kind != LineKind::Section || !EqualsNoCase(l.name, want)) continue;
    size_t end = i + 1;
    while (end < m_lines.size() && Classify(m_lines[end]).kind != LineKind::Section) ++end;
    out.push_back({i, end});
    // The loop's ++i then lands on end, the next header, which may carry the same name again.
    i = end - 1;
  }
  return out;
}

std::optional<CString> IniFile::GetValue(std::u16string_view section, std::u16string_view key) const {
  auto ranges = FindSections(section);
  if (ranges.empty()) return std::nullopt;
  std::u16string_view want = TrimView(key);
  const Range& r = ranges.front();
  for (size_t i = r.header + 1; i < r.end; ++i) {
    Line l = Classify(m_lines[i]);
    if (l.kind == LineKind::Entry && EqualsNoCase(l.name, want)) return CString(StripQuotes(l.value));
  }
  return std::nullopt;
}

CString IniFile::GetString(std::u16string_view section, std::u16string_view key, std::u16string_view fallback) const {
  auto v = GetValue(section, key);
  return v ? *v : CString(fallback);
}

UINT IniFile::GetInt(std::u16string_view section, std::u16string_view key, INT fallback) const {
  auto v = GetValue(section, key);
  return v ? ParseProfileInt(v->str(), fallback) : static_cast<UINT>(fallback);
}

bool IniFile::HasSection(std::u16string_view section) const { return !FindSections(section).empty(); }

std::vector<CString> IniFile::SectionNames() const {
  std::vector<CString> out;
  for (const auto& raw : m_lines) {
    Line l = Classify(raw);
    if (l.kind != LineKind::Section) continue;
    bool seen = false;
    // Compared without regard to case, so the first spelling met stands for the later ones.
    for (const auto& n : out) seen = seen || EqualsNoCase(n.str(), l.name);
    if (!seen) out.emplace_back(l.name);
  }
  return out;
}

std::vector<CString> IniFile::KeyNames(std::u16string_view section) const {
  std::vector<CString> out;
  auto ranges = FindSections(section);
  if (ranges.empty()) return out;
  for (size_t i = ranges.front().header + 1; i < ranges.front().end; ++i) {
    Line l = Classify(m_lines[i]);
    if (l.kind == LineKind::Entry) out.emplace_back(l.name);
  }
  return out;
}

std::vector<CString> IniFile::SectionEntries(std::u16string_view section) const {
  std::vector<CString> out;
  auto ranges = FindSections(section);
  if (ranges.empty()) return out;
  for (size_t i = ranges.front().header + 1; i < ranges.front().end; ++i) {
    Line l = Classify(m_lines[i]);
    if (l.kind != LineKind::Entry) continue;
    std::u16string e(l.name);
    if (l.hasEquals) {
      e += u'=';
      e += l.value;
    }
    // Built from a view: GCC 12 misreads a moved temporary string here (-Wmaybe-uninitialized).
    out.emplace_back(std::u16string_view(e));
  }
  return out;
}

void IniFile::SetValue(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  std::u16string_view k = TrimView(key);
  auto ranges = FindSections(section);
  if (ranges.empty()) {
    m_lines.push_back(u"[" + std::u16string(TrimView(section)) + u"]");
    m_lines.push_back(std::u16string(k) + u"=" + std::u16string(value));
    return;
  }
  const Range& r = ranges.front();
  // Starting at the header puts the first key of an empty section right below it. Blank lines do
  // not move the mark, so a new key goes above the gap before the next section: with the header at
  // 4, an entry at 5 and a blank at 6, it is inserted at 6.
  size_t lastContent = r.header;
  for (size_t i = r.header + 1; i < r.end; ++i) {
    Line l = Classify(m_lines[i]);
    if (l.kind == LineKind::Entry && EqualsNoCase(l.name, k)) {
      // The key keeps the spelling the file already has.
      m_lines[i] = std::u16string(l.name) + u"=" + std::u16string(value);
      return;
    }
    if (l.kind != LineKind::Blank) lastContent = i;
  }
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1),
                 std::u16string(k) + u"=" + std::u16string(value));
}

void IniFile::DeleteKey(std::u16string_view section, std::u16string_view key) {
  auto ranges = FindSections(section);
  if (ranges.empty()) return;
  std::u16string_view k = TrimView(key);
  const Range r = ranges.front();
  // Runs backwards so that an erase does not shift the lines still to be visited. It goes on after
  // a match, because a duplicate left behind would become the value GetValue finds.
  for (size_t i = r.end; i-- > r.header + 1;) {
    Line l = Classify(m_lines[i]);
    if (l.kind == LineKind::Entry && EqualsNoCase(l.name, k)) m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void IniFile::DeleteSection(std::u16string_view section) {
  auto ranges = FindSections(section);
  // The last range goes first, as erasing an earlier one would make the later indexes wrong.
  for (size_t n = ranges.size(); n-- > 0;)
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(ranges[n].header),
                  m_lines.begin() + static_cast<std::ptrdiff_t>(ranges[n].end));
}

}  // namespace platform
