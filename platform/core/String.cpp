/*
 * Converts text between UTF-16, UTF-8 and numbered code pages, folds case, and supplies the bodies
 * of two string classes, CString over UTF-16 units and CStringA over bytes. The free functions
 * come first and the classes build on them: a CString made from bytes goes through FromUtf8, a
 * CStringA made from UTF-16 through ToUtf8. Wide formatting runs through one printf interpreter
 * with Windows size letters, while narrow formatting hands the whole format to vsnprintf. The only
 * mutable shared state is the atomic ANSI code page, which stands in when a caller asks for page
 * 0. GetBuffer lends out a string's own storage, and ReleaseBuffer must follow the writing to
 * settle the length.
 */
#include "platform/core/String.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <vector>

namespace platform {

// Never fails: an unpaired surrogate comes out as U+FFFD, so the result is well-formed UTF-8 but
// cannot always be turned back into the same units. FileNameToBytes deals with its escaped bytes
// before calling this for that reason.
std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600, and the extra ++i passes over the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Reached by a high half without its low half and by a low half on its own, since the branch
      // above has taken the proper pairs.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// One step of UTF-8 decoding at s[i]: the code point and its length, or
// length 0 for a malformed sequence, with `span` the bytes it covers.
struct Utf8Step {
  char32_t cp = 0;
  size_t len = 0;
  // Read only when len is 0. It stays 1 unless a complete 3- or 4-byte sequence was read and then
  // refused, so a caller that steps by it moves forward every time.
  size_t span = 1;
};

// Needs i < s.size(). The lead byte picks the length, and cont() checks the bounds before it
// reads, so a sequence cut off by the end of the text counts as malformed rather than being read
// past the end.
Utf8Step DecodeUtf8At(std::string_view s, size_t i) {
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(i);
  Utf8Step step;
  if (c < 0x80) {
    step.cp = c;
    // The lead range below starts at C2 because C0 and C1 could only begin overlong forms of
    // ASCII.
    step.len = 1;
  } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    step.cp = ((c & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    step.len = 2;
  } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    step.cp = ((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    step.span = 3;
    // Refuses overlong forms and encoded surrogates. ED A0 80 decodes to 0xD800, so len is 0 while
    // span stays 3.
    step.len = (step.cp < 0x800 || (step.cp >= 0xD800 && step.cp <= 0xDFFF)) ? 0 : 3;
  } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    step.cp = ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
    step.span = 4;
    // F0 can still begin an overlong form, and F4 a value above 0x10FFFF, so the range is checked
    // on the decoded number.
    step.len = (step.cp < 0x10000 || step.cp > 0x10FFFF) ? 0 : 4;
  }
  return step;
}

// Expects a code point from DecodeUtf8At, which is never a surrogate, so what it appends is either
// one ordinary unit or a complete pair.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // 0x1F600 leaves 0xF600 here, whose top 10 bits 0x3D give D83D and whose low 10 bits 0x200
    // give DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

}  // namespace

// Malformed input is replaced, not reported. A refused sequence costs one U+FFFD for its whole
// span, so ED A0 80 gives a single replacement unit.
std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = DecodeUtf8At(s, i);
    if (step.len == 0) {
      out += u'\uFFFD';
      i += step.span;
      continue;
    }
    AppendUtf16(out, step.cp);
    i += step.len;
  }
  return out;
}

// Keeps names that are not valid UTF-8 reversible: FileNameToBytes gives back exactly the bytes
// read here. Bytes below 0x80 always decode, so an escaped byte lands in U+DC80..U+DCFF, and no
// valid UTF-8 yields a lone surrogate that could be confused with it.
std::u16string FileNameFromBytes(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Step step = DecodeUtf8At(s, i);
    if (step.len == 0) {
      // One byte that is no part of a character: kept as U+DC80..U+DCFF.
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(s[i]));
      // Steps by one byte and not by span, so that each byte of a refused sequence gets its own
      // escape: ED A0 80 becomes DCED DCA0 DC80.
      ++i;
      continue;
    }
    AppendUtf16(out, step.cp);
    i += step.len;
  }
  return out;
}

// Ordinary text between escaped bytes is gathered into runs starting at `start` and converted by
// ToUtf8. Lone surrogates outside U+DC80..U+DCFF stay in those runs and become U+FFFD.
std::string FileNameToBytes(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // The low half of a real pair can fall in the escape range: U+1F480 is D83D DC80. Passing over
    // the pair as a whole keeps that DC80 from being written as the raw byte 80.
    const bool paired = u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (paired) {
      ++i;
      continue;
    }
    if (u >= 0xDC80 && u <= 0xDCFF) {
      out += ToUtf8(s.substr(start, i - start));
      // DCE9 becomes the single byte E9. The run before it has just been written, and the next one
      // starts after this unit.
      out += static_cast<char>(u - 0xDC00);
      start = i + 1;
    }
  }
  out += ToUtf8(s.substr(start));
  return out;
}

namespace {

// Process-wide. It is atomic so that one thread may set it while others convert; a conversion
// reads it once, at its start.
std::atomic<unsigned> g_ansiCodePage{1252};

// Numbers without a case of their own become "CP" plus the number, such as "CP1252". Whether the C
// library knows that name only shows when iconv_open is called.
std::string IconvName(unsigned codePage) {
  switch (codePage) {
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    default: return "CP" + std::to_string(codePage);
  }
}

// Converts through iconv one character at a time on failure, so that one
// unmappable character costs a '?' rather than the rest of the text.
std::string IconvConvert(const char* to, const char* from, const char* data, size_t size, size_t unitSize,
                         const char* replacement, size_t replacementSize) {
  iconv_t cd = iconv_open(to, from);
  // An unknown code page gives an empty string, which the caller cannot tell from the conversion
  // of empty text.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out;
  // Four output bytes for each input byte plus a margin. The size need not be exact, as the loop
  // empties the buffer after each call.
  std::vector<char> buf(size * 4 + 16);
  char* in = const_cast<char*>(data);
  size_t inLeft = size;
  while (inLeft > 0) {
    char* o = buf.data();
    size_t oLeft = buf.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf.data(), buf.size() - oLeft);
    if (r == static_cast<size_t>(-1)) {
      // The output so far is already in `out`, and iconv has moved `in` past what it converted, so
      // the next round goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one unit and put the replacement in its place.
      size_t skip = std::min(unitSize, inLeft);
      in += skip;
      // The min above matters at the end of the input, where fewer than unitSize bytes may be
      // left; without it the unsigned count would wrap.
      inLeft -= skip;
      out.append(replacement, replacementSize);
      // Puts the converter back in its initial state, so that the text after the skipped unit is
      // read afresh.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

unsigned AnsiCodePage() { return g_ansiCodePage.load(); }
// Page 0 restores 1252, so the stored value is never 0 and the lookups in FromCodePage and
// ToCodePage need no second fallback.
void SetAnsiCodePage(unsigned codePage) { g_ansiCodePage.store(codePage ? codePage : 1252); }

// UTF-8 bypasses iconv, so bad input there gives U+FFFD, while in the other pages each byte
// skipped gives '?'.
std::u16string FromCodePage(std::string_view s, unsigned codePage) {
  if (codePage == 0) codePage = AnsiCodePage();
  if (codePage == 65001) return FromUtf8(s);
  static const char16_t q = u'?';
  // The byte order is named in "UTF-16LE" so that iconv writes no byte-order mark. Input is
  // skipped one byte at a time, and the replacement is a whole 2-byte unit, which keeps the output
  // length even.
  std::string bytes = IconvConvert("UTF-16LE", IconvName(codePage).c_str(), s.data(), s.size(), 1,
                                   reinterpret_cast<const char*>(&q), 2);
  std::u16string out(bytes.size() / 2, u'\0');
  // The bytes are taken over as units unchanged, which relies on a little-endian host, as does the
  // replacement above.
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Input is skipped by 2-byte units, so a character outside the BMP that the page lacks costs two
// '?', one for each half of its pair.
std::string ToCodePage(std::u16string_view s, unsigned codePage) {
  if (codePage == 0) codePage = AnsiCodePage();
  if (codePage == 65001) return ToUtf8(s);
  return IconvConvert(IconvName(codePage).c_str(), "UTF-16LE", reinterpret_cast<const char*>(s.data()),
                      s.size() * 2, 2, "?", 1);
}

// Maps one unit to one unit, whatever the locale, so upcasing never changes a length. Letters
// without a single-unit capital, such as U+00DF, come back unchanged.
char16_t UpcaseBeyondAscii(char16_t c) {
  if (c < 0x80) return UpcaseUnit(c);
  // Latin-1: à..þ except ÷; ÿ -> Ÿ.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  // The capital of U+00FF lies outside Latin-1, so subtracting 32 would give U+00DF, a different
  // letter.
  if (c == 0xFF) return 0x178;
  // The micro sign gets the Greek capital mu, the same result as U+03BC, so the two fold together.
  if (c == 0xB5) return 0x39C;
  // Latin Extended-A: pairs, upper at even (0x100..0x137, 0x14A..0x177), odd (0x139..0x148, 0x179..0x17E).
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  // In these two ranges the capital is the odd one: 0x13A gives 0x139. U+0138 and U+0149 lie in
  // none of the ranges and stay as they are.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<char16_t>(c - 1);
  if (c == 0x131) return u'I';
  // Greek.
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 32);
  // Final sigma shares the capital of U+03C3. It is kept out of the range above because 0x3C2 - 32
  // is 0x3A2, which is no letter.
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  // The accented vowels sit apart from the main alphabet and have their own distances: 0x3AD - 37
  // = 0x388 here, and 0x3CD - 63 = 0x38E below.
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  // The second row of small letters is 80 away from its capitals, not 32: 0x451 gives 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  // 0x482 to 0x489 hold a sign and combining marks, which have no case and must not be shifted.
  if (c >= 0x460 && c <= 0x4FF && (c & 1) && !(c >= 0x482 && c <= 0x489)) return static_cast<char16_t>(c - 1);
  // Fullwidth Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
  return c;
}

// Goes the other way with the same ranges, but does not undo every upcasing: U+00B5 goes up to
// U+039C and comes down as U+03BC, and a final sigma comes down as U+03C3.
char16_t DowncaseUnit(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Leaves out the multiplication sign 0xD7, which would otherwise turn into the division sign
  // 0xF7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c : static_cast<char16_t>(c + 1);
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 32);
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0x460 && c <= 0x4FF && !(c & 1) && !(c >= 0x482 && c <= 0x489)) return static_cast<char16_t>(c + 1);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);
  return c;
}

// Orders by the upcased unit values, not by any language's alphabet. When one text begins with the
// other, the shorter comes first: "ab" before "ABC".
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = UpcaseUnit(a[i]);
    char16_t y = UpcaseUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding keeps the length, so texts of different sizes cannot be equal and the loop is spared.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

size_t StrLen16(const char16_t* s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Cuts text that does not fit and always terminates what it writes: "hello" into 4 units gives
// "hel" and the null. With a null or zero-sized destination nothing is written. The cut counts
// units, so it can fall inside a surrogate pair.
void CopyString16(char16_t* dest, size_t destChars, std::u16string_view src) {
  if (!dest || destChars == 0) return;
  size_t n = std::min(src.size(), destChars - 1);
  std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), dest);
  dest[n] = 0;
}

}  // namespace platform

// ---------------------------------------------------------------------------
// CString

namespace {

// A null set acts as an empty one. The null unit ends the set, so it can never be a member.
bool InSet(char16_t c, const char16_t* set) {
  for (; set && *set; ++set)
    if (*set == c) return true;
  return false;
}

// Besides the ASCII blanks it takes the no-break space and the ideographic space. The CStringA
// trims know only the ASCII ones.
bool IsSpace16(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x3000; }

// Formats one printf conversion whose arguments are not text, through the C
// library, and widens the ASCII result.
template <typename T>
void AppendNumber(std::u16string& out, const std::string& spec, T value) {
  // Enough for ordinary numbers. A large width or precision can exceed it, and snprintf then
  // returns the full length needed, which sizes the second attempt.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  if (n < 0) return;
  std::string s;
  if (static_cast<size_t>(n) >= sizeof buf) {
    // The extra character is for the terminator snprintf writes; the resize after the call takes
    // it off again.
    s.resize(static_cast<size_t>(n) + 1);
    std::snprintf(s.data(), s.size(), spec.c_str(), value);
    s.resize(static_cast<size_t>(n));
  } else {
    s.assign(buf, static_cast<size_t>(n));
  }
  for (char ch : s) out += static_cast<char16_t>(static_cast<unsigned char>(ch));
}

// Takes 64-bit values at most: the longest results, 18446744073709551615 and -9223372036854775808,
// have 20 characters, so to_chars cannot run out of room in 24.
template <typename T>
void AppendDecimal(std::u16string& out, T value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  for (const char* c = buf; c != end; ++c) out += static_cast<char16_t>(*c);
}

// Precision cuts before width pads: "abcdef" with width 5 and precision 3 gives two blanks and
// "abc". A value of -1 means that none was given. Both count UTF-16 units, and the padding is
// blanks even under the 0 flag.
void AppendPadded(std::u16string& out, std::u16string_view text, bool leftAlign, int width, int precision) {
  if (precision >= 0 && static_cast<size_t>(precision) < text.size()) text = text.substr(0, static_cast<size_t>(precision));
  int pad = width > static_cast<int>(text.size()) ? width - static_cast<int>(text.size()) : 0;
  if (!leftAlign) out.append(static_cast<size_t>(pad), u' ');
  out.append(text);
  if (leftAlign) out.append(static_cast<size_t>(pad), u' ');
}

// Appends to `out` and uses up `args`. While a conversion is parsed, its flags, width and
// precision are kept twice: as numbers for text, which AppendPadded lays out, and as an ASCII
// `spec` for the C library. Each case must take exactly the argument type the caller passed, or
// the arguments after it are misread. At the end of a round p rests on the conversion letter, and
// the loop's ++p passes it.
void FormatInto(std::u16string& out, const char16_t* fmt, va_list args) {
  if (!fmt) return;
  for (const char16_t* p = fmt; *p; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == u'%') {
      out += u'%';
      continue;
    }
    std::string spec = "%";
    bool leftAlign = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') leftAlign = true;
      spec += static_cast<char>(*p++);
    }
    int width = -1;
    if (*p == u'*') {
      width = va_arg(args, int);
      // As in C, a negative '*' width means left alignment: -8 adds "-8" to the spec and pads text
      // on the right to 8 units.
      if (width < 0) { leftAlign = true; width = -width; spec += '-'; }
      spec += std::to_string(width);
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') {
        width = (width < 0 ? 0 : width) * 10 + (*p - u'0');
        spec += static_cast<char>(*p++);
      }
    }
    int precision = -1;
    if (*p == u'.') {
      spec += '.';
      ++p;
      // A point without digits means precision 0, which for text prints nothing; -1 stays for "not
      // given".
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(args, int);
        spec += std::to_string(precision);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') {
          precision = precision * 10 + (*p - u'0');
          spec += static_cast<char>(*p++);
        }
      }
    }
    // Longer prefixes are tested before shorter ones: I64 and I32 before a bare I, and ll before
    // l. Otherwise the rest of the prefix would be taken for the conversion letter.
    enum { kInt, kLong, kLongLong, kShort, kWide, kNarrow, kSize } len = kInt;
    if (*p == u'I' && p[1] == u'6' && p[2] == u'4') { len = kLongLong; p += 3; }
    else if (*p == u'I' && p[1] == u'3' && p[2] == u'2') { len = kInt; p += 3; }
    else if (*p == u'l' && p[1] == u'l') { len = kLongLong; p += 2; }
    else if (*p == u'l') { len = kLong; ++p; }
    else if (*p == u'h') { len = kShort; ++p; if (*p == u'h') ++p; }
    else if (*p == u'w') { len = kWide; ++p; }
    else if (*p == u'z' || *p == u'I') { len = kSize; ++p; }
    char16_t conv = *p;
    // The format ended inside a conversion, which is dropped: "50%" gives "50". Without this test
    // the loop's ++p would step past the terminator.
    if (conv == 0) break;
    switch (conv) {
      case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': {
        bool isSigned = conv == u'd' || conv == u'i';
        // A plain decimal (no flag, width or precision), the common case of
        // status lines: written straight, without a format string for libc.
        if (spec.size() == 1 && conv != u'x' && conv != u'X' && conv != u'o' && len != kShort) {
          if (len == kLongLong) {
            if (isSigned) AppendDecimal(out, va_arg(args, long long));
            else AppendDecimal(out, va_arg(args, unsigned long long));
          } else if (len == kSize) {
            AppendDecimal(out, va_arg(args, size_t));
          } else if (len == kLong) {
            // The argument is read with the caller's own long and then cut to 32 bits, so where
            // long has 64 bits, %lu of 0x100000001 prints 1.
            if (isSigned) AppendDecimal(out, static_cast<int>(va_arg(args, long)));
            else AppendDecimal(out, static_cast<unsigned>(va_arg(args, unsigned long)));
          } else {
            if (isSigned) AppendDecimal(out, va_arg(args, int));
            else AppendDecimal(out, va_arg(args, unsigned));
          }
          break;
        }
        if (len == kLongLong) {
          spec += "ll";
          spec += static_cast<char>(conv);
          if (isSigned) AppendNumber(out, spec, va_arg(args, long long));
          else AppendNumber(out, spec, va_arg(args, unsigned long long));
        } else if (len == kSize || len == kLong) {
          // Windows' long is 32 bits; a pointer-sized value is asked with I or z.
          if (len == kSize) {
            spec += "z";
            spec += static_cast<char>(conv);
            AppendNumber(out, spec, va_arg(args, size_t));
          } else {
            // No "l" goes into the spec, since the value handed on is a 32-bit int or unsigned.
            spec += static_cast<char>(conv);
            if (isSigned) AppendNumber(out, spec, static_cast<int>(va_arg(args, long)));
            else AppendNumber(out, spec, static_cast<unsigned>(va_arg(args, unsigned long)));
          }
        } else {
          if (len == kShort) spec += "h";
          spec += static_cast<char>(conv);
          if (isSigned) AppendNumber(out, spec, va_arg(args, int));
          else AppendNumber(out, spec, va_arg(args, unsigned));
        }
        break;
      }
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
        spec += static_cast<char>(conv);
        AppendNumber(out, spec, va_arg(args, double));
        break;
      case u'p':
        spec += 'p';
        AppendNumber(out, spec, va_arg(args, void*));
        break;
      case u'c': case u'C': {
        // A char16_t passed through "..." arrives promoted to int, so int is the type to read.
        char16_t ch = static_cast<char16_t>(va_arg(args, int));
        // %C and %hc mean a narrow character, so just the low byte counts; %wC keeps the whole
        // unit.
        if ((conv == u'C' && len != kWide) || len == kShort) ch = static_cast<unsigned char>(ch);
        AppendPadded(out, std::u16string_view(&ch, 1), leftAlign, width, -1);
        break;
      }
      case u's': case u'S': {
        // Plain %s is wide here, as in the Windows wide printf: %S and %hs take bytes, read as
        // UTF-8, while %ls, %ws, %lS and %wS take UTF-16.
        bool narrow = (conv == u'S' && len != kWide && len != kLong) || len == kShort;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          std::u16string w = platform::FromUtf8(s ? s : "(null)");
          // The precision applies after the whole text has been converted, so it counts UTF-16
          // units rather than bytes, and the argument has to be null-terminated even when a
          // precision is given.
          AppendPadded(out, w, leftAlign, width, precision);
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          AppendPadded(out, s ? std::u16string_view(s) : std::u16string_view(u"(null)"), leftAlign, width, precision);
        }
        break;
      }
      default:
        // An unknown letter is written back after a '%', without its flags or width, and takes no
        // argument.
        out += u'%';
        out += conv;
        break;
    }
  }
}

}  // namespace

CString::CString(const char* utf8) : m_s(platform::FromUtf8(utf8 ? utf8 : "")) {}
CString::CString(const CStringA& utf8) : m_s(platform::FromUtf8(utf8.str())) {}

// Compares unit values and reduces the result to -1, 0 or 1. Null counts as empty text.
int CString::Compare(const char16_t* s) const {
  int r = m_s.compare(s ? s : u"");
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CString::CompareNoCase(const char16_t* s) const { return platform::CompareNoCase(m_s, s ? s : u""); }

int CString::Find(char16_t ch, int start) const {
  // A start at the very end finds nothing here, while the text search below allows it, so that an
  // empty text can be found there: "abc" from 3 gives 3.
  if (start < 0 || start >= GetLength()) return -1;
  size_t r = m_s.find(ch, static_cast<size_t>(start));
  return r == std::u16string::npos ? -1 : static_cast<int>(r);
}

int CString::Find(const char16_t* s, int start) const {
  if (!s || start < 0 || start > GetLength()) return -1;
  size_t r = m_s.find(s, static_cast<size_t>(start));
  return r == std::u16string::npos ? -1 : static_cast<int>(r);
}

int CString::ReverseFind(char16_t ch) const {
  size_t r = m_s.rfind(ch);
  return r == std::u16string::npos ? -1 : static_cast<int>(r);
}

int CString::FindOneOf(const char16_t* set) const {
  for (size_t i = 0; i < m_s.size(); ++i)
    if (InSet(m_s[i], set)) return static_cast<int>(i);
  return -1;
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

// Clips rather than fails: "hello" with first 3 and count 10 gives "lo". Comparing count with
// GetLength() - first avoids the sum first + count, which could overflow. Left, Right and the span
// methods rely on this clipping.
CString CString::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first >= GetLength()) return CString();
  if (count > GetLength() - first) count = GetLength() - first;
  return CString(m_s.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Left(int count) const { return Mid(0, count); }

CString CString::Right(int count) const {
  if (count < 0) count = 0;
  if (count >= GetLength()) return *this;
  return Mid(GetLength() - count, count);
}

// With a null or empty set this gives an empty string, while SpanExcluding gives the whole text.
CString CString::SpanIncluding(const char16_t* set) const {
  int i = 0;
  while (i < GetLength() && InSet(m_s[static_cast<size_t>(i)], set)) ++i;
  return Left(i);
}

CString CString::SpanExcluding(const char16_t* set) const {
  int i = 0;
  while (i < GetLength() && !InSet(m_s[static_cast<size_t>(i)], set)) ++i;
  return Left(i);
}

// Start with pos at 0 and call until pos is negative; the call that sets -1 returns an empty
// string that is no token. In "a,,b" split at ',' the first call gives "a" and pos 2, the second
// skips the other comma and gives "b" and pos 5, the third sets -1. Runs of delimiters therefore
// yield no empty tokens.
CString CString::Tokenize(const char16_t* delims, int& pos) const {
  if (pos < 0) return CString();
  int n = GetLength();
  int i = pos;
  while (i < n && InSet(m_s[static_cast<size_t>(i)], delims)) ++i;
  if (i >= n) {
    pos = -1;
    return CString();
  }
  int j = i;
  while (j < n && !InSet(m_s[static_cast<size_t>(j)], delims)) ++j;
  // Steps over the delimiter that ended the token. After the last token this lies beyond the text,
  // which the i >= n test catches on the next call.
  pos = j + 1;
  return Mid(i, j - i);
}

CString& CString::MakeUpper() {
  for (auto& c : m_s) c = platform::UpcaseUnit(c);
  return *this;
}

CString& CString::MakeLower() {
  for (auto& c : m_s) c = platform::DowncaseUnit(c);
  return *this;
}

CString& CString::MakeReverse() {
  std::reverse(m_s.begin(), m_s.end());
  return *this;
}

CString& CString::TrimLeft() {
  size_t i = 0;
  while (i < m_s.size() && IsSpace16(m_s[i])) ++i;
  m_s.erase(0, i);
  return *this;
}

CString& CString::TrimRight() {
  size_t n = m_s.size();
  while (n > 0 && IsSpace16(m_s[n - 1])) --n;
  m_s.resize(n);
  return *this;
}

CString& CString::TrimLeft(const char16_t* set) {
  size_t i = 0;
  while (i < m_s.size() && InSet(m_s[i], set)) ++i;
  m_s.erase(0, i);
  return *this;
}

CString& CString::TrimRight(const char16_t* set) {
  size_t n = m_s.size();
  while (n > 0 && InSet(m_s[n - 1], set)) --n;
  m_s.resize(n);
  return *this;
}

CString& CString::TrimLeft(char16_t ch) {
  // Wraps the character as a terminated set for the overload above. A null character makes the set
  // empty, so nothing is trimmed.
  const char16_t set[2] = {ch, 0};
  return TrimLeft(set);
}

CString& CString::TrimRight(char16_t ch) {
  const char16_t set[2] = {ch, 0};
  return TrimRight(set);
}

// Cutting the right end first leaves less text for the left erase to move.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(char16_t ch) { return TrimRight(ch).TrimLeft(ch); }
CString& CString::Trim(const char16_t* set) { return TrimRight(set).TrimLeft(set); }

int CString::Replace(char16_t from, char16_t to) {
  int n = 0;
  for (auto& c : m_s)
    if (c == from) { c = to; ++n; }
  return n;
}

// Works in one pass from left to right and does not search the inserted text again: "aa" to "b" in
// "aaa" gives "ba" and returns 1. The result grows in a separate string, so from and to may point
// into this one.
int CString::Replace(const char16_t* from, const char16_t* to) {
  // An empty search text would match at pos without moving it, and the loop would never end.
  if (!from || !*from) return 0;
  std::u16string_view f(from);
  std::u16string_view t(to ? to : u"");
  int n = 0;
  std::u16string out;
  size_t pos = 0;
  while (true) {
    size_t hit = m_s.find(f, pos);
    if (hit == std::u16string::npos) break;
    out.append(m_s, pos, hit - pos);
    out.append(t);
    pos = hit + f.size();
    ++n;
  }
  // Without a hit the string keeps its storage; otherwise the text after the last hit still has to
  // be copied.
  if (n) {
    out.append(m_s, pos, std::u16string::npos);
    m_s.swap(out);
  }
  return n;
}

int CString::Remove(char16_t ch) {
  size_t before = m_s.size();
  m_s.erase(std::remove(m_s.begin(), m_s.end(), ch), m_s.end());
  return static_cast<int>(before - m_s.size());
}

// An index outside the text is moved to the nearer end. Both overloads return the new length.
int CString::Insert(int index, char16_t ch) {
  if (index < 0) index = 0;
  if (index > GetLength()) index = GetLength();
  m_s.insert(m_s.begin() + index, ch);
  return GetLength();
}

int CString::Insert(int index, const char16_t* s) {
  if (index < 0) index = 0;
  if (index > GetLength()) index = GetLength();
  if (s) m_s.insert(static_cast<size_t>(index), s);
  return GetLength();
}

// A negative index counts as 0, and erase stops at the end of the text when count reaches further.
// The length returned is the one after deletion.
int CString::Delete(int index, int count) {
  if (index < 0) index = 0;
  if (count > 0 && index < GetLength()) m_s.erase(static_cast<size_t>(index), static_cast<size_t>(count));
  return GetLength();
}

// Formats into a separate string and swaps at the end, so an argument may be this string's own
// text. A null format leaves the string empty.
void CString::FormatV(const char16_t* fmt, va_list args) {
  std::u16string out;
  FormatInto(out, fmt, args);
  m_s.swap(out);
}

void CString::Format(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(fmt, args);
  va_end(args);
}

void CString::AppendFormat(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Writes straight onto the end of m_s, which may move its storage, so the arguments must not
  // point into this string.
  FormatInto(m_s, fmt, args);
  va_end(args);
}

// Makes the string at least minLength units long, filling with nulls, and never shortens it. The
// caller may write that many units; the pointer holds until the string next changes.
char16_t* CString::GetBuffer(int minLength) {
  if (minLength > GetLength()) m_s.resize(static_cast<size_t>(minLength));
  return m_s.data();
}

// Sets the length exactly, cutting or filling with nulls, so no ReleaseBuffer is needed if all of
// it gets written.
char16_t* CString::GetBufferSetLength(int length) {
  m_s.resize(static_cast<size_t>(length < 0 ? 0 : length));
  return m_s.data();
}

// A negative length means up to the first null: after GetBuffer(260) and writing "abc" with its
// terminator, the length becomes 3. The scan stops at the string's size, so a completely filled
// buffer needs no terminator. A length beyond the buffer changes nothing.
void CString::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    size_t n = 0;
    while (n < m_s.size() && m_s[n]) ++n;
    m_s.resize(n);
  } else if (static_cast<size_t>(newLength) <= m_s.size()) {
    m_s.resize(static_cast<size_t>(newLength));
  }
}

// ---------------------------------------------------------------------------
// CStringA

CStringA::CStringA(const CString& s) : m_s(platform::ToUtf8(s.str())) {}
CStringA::CStringA(const char16_t* s) : m_s(platform::ToUtf8(s ? s : u"")) {}

int CStringA::Compare(const char* s) const {
  int r = m_s.compare(s ? s : "");
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Folds only ASCII letters and stops at the first null byte. Other bytes compare as unsigned, so
// UTF-8 sequences sort after ASCII, and a shorter text sorts first because its terminator is 0.
int CStringA::CompareNoCase(const char* s) const {
  const char* a = m_s.c_str();
  const char* b = s ? s : "";
  for (;; ++a, ++b) {
    int x = (*a >= 'a' && *a <= 'z') ? *a - 32 : static_cast<unsigned char>(*a);
    int y = (*b >= 'a' && *b <= 'z') ? *b - 32 : static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!*a) return 0;
  }
}

int CStringA::Find(char ch, int start) const {
  if (start < 0 || start >= GetLength()) return -1;
  size_t r = m_s.find(ch, static_cast<size_t>(start));
  return r == std::string::npos ? -1 : static_cast<int>(r);
}

int CStringA::Find(const char* s, int start) const {
  if (!s || start < 0 || start > GetLength()) return -1;
  size_t r = m_s.find(s, static_cast<size_t>(start));
  return r == std::string::npos ? -1 : static_cast<int>(r);
}

int CStringA::ReverseFind(char ch) const {
  size_t r = m_s.rfind(ch);
  return r == std::string::npos ? -1 : static_cast<int>(r);
}

CStringA CStringA::Mid(int first) const { return Mid(first, GetLength()); }

// Clips like the wide version, but counts bytes, so a cut can fall inside a UTF-8 character.
CStringA CStringA::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first >= GetLength()) return CStringA();
  if (count > GetLength() - first) count = GetLength() - first;
  return CStringA(m_s.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CStringA CStringA::Left(int count) const { return Mid(0, count); }

CStringA CStringA::Right(int count) const {
  if (count < 0) count = 0;
  if (count >= GetLength()) return *this;
  return Mid(GetLength() - count, count);
}

// Touches ASCII letters alone. Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they
// pass through intact.
CStringA& CStringA::MakeUpper() {
  for (auto& c : m_s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return *this;
}

CStringA& CStringA::MakeLower() {
  for (auto& c : m_s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return *this;
}

CStringA& CStringA::TrimLeft() {
  size_t i = 0;
  while (i < m_s.size() && (m_s[i] == ' ' || (m_s[i] >= 9 && m_s[i] <= 13))) ++i;
  m_s.erase(0, i);
  return *this;
}

CStringA& CStringA::TrimRight() {
  size_t n = m_s.size();
  while (n > 0 && (m_s[n - 1] == ' ' || (m_s[n - 1] >= 9 && m_s[n - 1] <= 13))) --n;
  m_s.resize(n);
  return *this;
}

CStringA& CStringA::Trim() { return TrimRight().TrimLeft(); }

int CStringA::Replace(char from, char to) {
  int n = 0;
  for (auto& c : m_s)
    if (c == from) { c = to; ++n; }
  return n;
}

// The same single pass as in CString, with the same early return for an empty search text.
int CStringA::Replace(const char* from, const char* to) {
  if (!from || !*from) return 0;
  std::string_view f(from);
  std::string_view t(to ? to : "");
  int n = 0;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = m_s.find(f, pos);
    if (hit == std::string::npos) break;
    out.append(m_s, pos, hit - pos);
    out.append(t);
    pos = hit + f.size();
    ++n;
  }
  if (n) {
    out.append(m_s, pos, std::string::npos);
    m_s.swap(out);
  }
  return n;
}

// Formats by the C library's rules, so %s takes bytes here and %ld prints the full native long,
// unlike in CString. The first vsnprintf only measures; the second writes into a separate string,
// so arguments may point into this one.
void CStringA::FormatV(const char* fmt, va_list args) {
  va_list copy;
  // A va_list can be walked only once, so the measuring pass uses a copy and leaves `args` for the
  // writing pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A formatting error leaves the string empty instead of keeping its old text.
  if (n < 0) {
    m_s.clear();
    return;
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  m_s.swap(out);
}

void CStringA::Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  FormatV(fmt, args);
  va_end(args);
}

void CStringA::AppendFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Formatting into a separate string lets the arguments point into this one, and after an error
  // the tail is empty, so the text stays as it was.
  CStringA tail;
  tail.FormatV(fmt, args);
  va_end(args);
  m_s += tail.m_s;
}

char* CStringA::GetBuffer(int minLength) {
  if (minLength > GetLength()) m_s.resize(static_cast<size_t>(minLength));
  return m_s.data();
}

// Works as in CString: a negative length runs to the first null byte, and strlen cannot leave the
// string because c_str() ends with a terminator.
void CStringA::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    m_s.resize(std::strlen(m_s.c_str()));
  } else if (static_cast<size_t>(newLength) <= m_s.size()) {
    m_s.resize(static_cast<size_t>(newLength));
  }
}
