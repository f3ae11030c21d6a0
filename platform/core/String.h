// CString (UTF-16, char16_t) and CStringA (8-bit) with the members the
// system's code uses, plus conversions between UTF-8, UTF-16 and 8-bit code
// pages. Values, not shared buffers: copy freely, no thread affinity.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdarg>
#include <string>
#include <string_view>

class CStringA;

class CString {
 public:
  CString() = default;
  CString(const char16_t* s) : m_s(s ? s : u"") {}
  CString(const char16_t* s, int length) : m_s(s ? std::u16string(s, static_cast<size_t>(length)) : std::u16string()) {}
  CString(std::u16string s) : m_s(std::move(s)) {}
  CString(std::u16string_view s) : m_s(s) {}
  CString(char16_t ch, int repeat = 1) : m_s(static_cast<size_t>(repeat > 0 ? repeat : 0), ch) {}
  // 8-bit text is taken as UTF-8 (the system's narrow text inside the layer).
  explicit CString(const char* utf8);
  explicit CString(const CStringA& utf8);

  int GetLength() const { return static_cast<int>(m_s.size()); }
  bool IsEmpty() const { return m_s.empty(); }
  void Empty() { m_s.clear(); }
  const char16_t* GetString() const { return m_s.c_str(); }
  operator const char16_t*() const { return m_s.c_str(); }
  const std::u16string& str() const { return m_s; }
  std::u16string& str() { return m_s; }

  char16_t GetAt(int i) const { return m_s.at(static_cast<size_t>(i)); }
  void SetAt(int i, char16_t ch) { m_s.at(static_cast<size_t>(i)) = ch; }
  char16_t operator[](int i) const { return GetAt(i); }

  CString& operator=(const char16_t* s) { m_s = s ? s : u""; return *this; }
  CString& operator+=(const CString& s) { m_s += s.m_s; return *this; }
  CString& operator+=(const char16_t* s) { if (s) m_s += s; return *this; }
  CString& operator+=(char16_t ch) { m_s += ch; return *this; }
  void Append(const char16_t* s, int n) { m_s.append(s, static_cast<size_t>(n)); }
  void AppendChar(char16_t ch) { m_s += ch; }

  int Compare(const char16_t* s) const;
  int CompareNoCase(const char16_t* s) const;

  // Positions are 0-based; -1 when not found, as MFC answers.
  int Find(char16_t ch, int start = 0) const;
  int Find(const char16_t* s, int start = 0) const;
  int ReverseFind(char16_t ch) const;
  int FindOneOf(const char16_t* set) const;

  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString Left(int count) const;
  CString Right(int count) const;
  CString SpanIncluding(const char16_t* set) const;
  CString SpanExcluding(const char16_t* set) const;
  // Walks tokens separated by any of `delims`; `pos` is advanced, -1 at the end.
  CString Tokenize(const char16_t* delims, int& pos) const;

  CString& MakeUpper();
  CString& MakeLower();
  CString& MakeReverse();
  CString& Trim();
  CString& Trim(char16_t ch);
  CString& Trim(const char16_t* set);
  CString& TrimLeft();
  CString& TrimLeft(char16_t ch);
  CString& TrimLeft(const char16_t* set);
  CString& TrimRight();
  CString& TrimRight(char16_t ch);
  CString& TrimRight(const char16_t* set);
  int Replace(char16_t from, char16_t to);
  int Replace(const char16_t* from, const char16_t* to);
  int Remove(char16_t ch);
  int Insert(int index, char16_t ch);
  int Insert(int index, const char16_t* s);
  int Delete(int index, int count = 1);

  // printf-style formatting on UTF-16 text. %s and %ls take const char16_t*,
  // %S and %hs take const char* (UTF-8), %c a char16_t (promoted to int);
  // integers and floats follow printf, with %I64d/%I64u/%I64x for 64-bit.
  void Format(const char16_t* fmt, ...);
  void FormatV(const char16_t* fmt, va_list args);
  void AppendFormat(const char16_t* fmt, ...);

  // A writable buffer of at least minLength characters (plus the terminator);
  // ReleaseBuffer cuts the text at the first NUL, or at newLength.
  char16_t* GetBuffer(int minLength = 0);
  char16_t* GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

  friend CString operator+(const CString& a, const CString& b) { return CString(a.m_s + b.m_s); }
  friend CString operator+(const CString& a, const char16_t* b) { CString r(a); r += b; return r; }
  friend CString operator+(const char16_t* a, const CString& b) { CString r(a); r += b; return r; }
  friend CString operator+(const CString& a, char16_t b) { CString r(a); r += b; return r; }
  friend bool operator==(const CString& a, const CString& b) { return a.m_s == b.m_s; }
  friend bool operator==(const CString& a, const char16_t* b) { return a.m_s == (b ? b : u""); }
  friend bool operator!=(const CString& a, const CString& b) { return a.m_s != b.m_s; }
  friend bool operator!=(const CString& a, const char16_t* b) { return !(a == b); }
  friend bool operator<(const CString& a, const CString& b) { return a.m_s < b.m_s; }

 private:
  std::u16string m_s;
};

class CStringA {
 public:
  CStringA() = default;
  CStringA(const char* s) : m_s(s ? s : "") {}
  CStringA(const char* s, int length) : m_s(s ? std::string(s, static_cast<size_t>(length)) : std::string()) {}
  CStringA(std::string s) : m_s(std::move(s)) {}
  CStringA(std::string_view s) : m_s(s) {}
  CStringA(char ch, int repeat = 1) : m_s(static_cast<size_t>(repeat > 0 ? repeat : 0), ch) {}
  // UTF-16 text becomes UTF-8.
  explicit CStringA(const CString& s);
  explicit CStringA(const char16_t* s);

  int GetLength() const { return static_cast<int>(m_s.size()); }
  bool IsEmpty() const { return m_s.empty(); }
  void Empty() { m_s.clear(); }
  const char* GetString() const { return m_s.c_str(); }
  operator const char*() const { return m_s.c_str(); }
  const std::string& str() const { return m_s; }
  std::string& str() { return m_s; }
  char GetAt(int i) const { return m_s.at(static_cast<size_t>(i)); }
  void SetAt(int i, char ch) { m_s.at(static_cast<size_t>(i)) = ch; }
  char operator[](int i) const { return GetAt(i); }

  CStringA& operator=(const char* s) { m_s = s ? s : ""; return *this; }
  CStringA& operator+=(const CStringA& s) { m_s += s.m_s; return *this; }
  CStringA& operator+=(const char* s) { if (s) m_s += s; return *this; }
  CStringA& operator+=(char ch) { m_s += ch; return *this; }

  int Compare(const char* s) const;
  int CompareNoCase(const char* s) const;
  int Find(char ch, int start = 0) const;
  int Find(const char* s, int start = 0) const;
  int ReverseFind(char ch) const;
  CStringA Mid(int first) const;
  CStringA Mid(int first, int count) const;
  CStringA Left(int count) const;
  CStringA Right(int count) const;
  CStringA& MakeUpper();
  CStringA& MakeLower();
  CStringA& Trim();
  CStringA& TrimLeft();
  CStringA& TrimRight();
  int Replace(char from, char to);
  int Replace(const char* from, const char* to);

  // printf formatting (the C library's own).
  void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* fmt, va_list args);
  void AppendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  char* GetBuffer(int minLength = 0);
  void ReleaseBuffer(int newLength = -1);

  friend CStringA operator+(const CStringA& a, const CStringA& b) { return CStringA(a.m_s + b.m_s); }
  friend CStringA operator+(const CStringA& a, const char* b) { CStringA r(a); r += b; return r; }
  friend CStringA operator+(const char* a, const CStringA& b) { CStringA r(a); r += b; return r; }
  friend bool operator==(const CStringA& a, const CStringA& b) { return a.m_s == b.m_s; }
  friend bool operator==(const CStringA& a, const char* b) { return a.m_s == (b ? b : ""); }
  friend bool operator!=(const CStringA& a, const CStringA& b) { return a.m_s != b.m_s; }
  friend bool operator<(const CStringA& a, const CStringA& b) { return a.m_s < b.m_s; }

 private:
  std::string m_s;
};

namespace platform {

// UTF-8 <-> UTF-16. Ill-formed input units become U+FFFD, as Windows'
// converters do with their default flags; an unpaired surrogate in UTF-16
// becomes EF BF BD.
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);

// File and folder names. A Linux name is any string of bytes, a Windows name
// UTF-16; names read from the disk and names handed back to it go through
// this pair and nothing else, so that a name which is not valid UTF-8 keeps
// its bytes from the listing to the set and from the set back to the disk:
// - a well-formed UTF-8 sequence becomes its character (as FromUtf8);
// - every other byte b (0x80 to 0xFF: a stray continuation byte, a cut or
//   overlong sequence, an encoded surrogate) becomes the lone low surrogate
//   U+DC00 + b, that is U+DC80 to U+DCFF, one unit per byte;
// - back to bytes, a lone U+DC80..U+DCFF becomes its byte again, a pair of
//   surrogates its 4-byte sequence, any other lone surrogate EF BF BD.
// No well-formed UTF-8 name decodes to a lone surrogate, so the mapping
// never changes a valid name and turns every byte string back into itself.
std::u16string FileNameFromBytes(std::string_view bytes);
std::string FileNameToBytes(std::u16string_view name);

// 8-bit text in a Windows code page (1252 unless the configuration says
// otherwise) to UTF-16 and back, through iconv. Unmappable characters become '?'.
std::u16string FromCodePage(std::string_view s, unsigned codePage = 0);
std::string ToCodePage(std::u16string_view s, unsigned codePage = 0);
// The configured code page for 8-bit legacy text (CP_ACP): 1252 by default.
unsigned AnsiCodePage();
void SetAnsiCodePage(unsigned codePage);

// Case folding of one UTF-16 unit as the Windows ordinal-ignore-case routines
// do it: simple upper-case mapping of the unit, surrogates unchanged. ASCII,
// nearly every unit of a path, is folded inline: every name lookup folds
// each unit of its names.
char16_t UpcaseBeyondAscii(char16_t ch);
inline char16_t UpcaseUnit(char16_t ch) {
  if (ch < 0x80) return (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
  return UpcaseBeyondAscii(ch);
}
char16_t DowncaseUnit(char16_t ch);
// Ordinal comparison ignoring case, as CompareStringOrdinal(..., TRUE): <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Length of a NUL-terminated UTF-16 text (wcslen).
size_t StrLen16(const char16_t* s);
// Bounded copy with terminator (wcsncpy_s-like); the text is cut to fit.
void CopyString16(char16_t* dest, size_t destChars, std::u16string_view src);

}  // namespace platform
