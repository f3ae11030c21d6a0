/*
 * Upper-cases characters, compares and splits names and paths, matches wildcards, converts byte
 * order and DOS dates, repacks CD sectors and queries drives. StringUpperCmp relies on UpperChar,
 * _splitpath and PatternMatch build on SplitPath, and drive queries and big-endian text go through
 * UTF-16. The one state kept between calls is the code-page table behind the 8-bit UpperChar;
 * everything else works on the caller's buffers, whose sizes the caller must get right because
 * many functions take no output size.
 */
#include "filenode/NameFunctions.h"

#include "platform/files/FileSystem.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace filenode {

namespace {

// Upper case of each byte of the ANSI code page, made once per code page.
struct AnsiUpperTable {
  unsigned codePage = 0;
  char map[256];
};

// Rebuilds the table when the ANSI code page differs from the one it was made for. The first test
// needs no lock; the second, under the lock, catches a table another thread finished meanwhile.
const AnsiUpperTable& AnsiUpper() {
  static std::mutex lock;
  static AnsiUpperTable* table = nullptr;
  // Two tables take turns, so the published one is not touched while its successor is being
  // filled.
  static AnsiUpperTable tables[2];
  static int next = 0;
  const unsigned cp = platform::AnsiCodePage();
  AnsiUpperTable* t = __atomic_load_n(&table, __ATOMIC_ACQUIRE);
  if (t && t->codePage == cp) return *t;
  std::lock_guard<std::mutex> guard(lock);
  if (table && table->codePage == cp) return *table;
  AnsiUpperTable& fresh = tables[next];
  next ^= 1;
  fresh.codePage = cp;
  for (int b = 0; b < 256; ++b) {
    char ch = static_cast<char>(b);
    fresh.map[b] = ch;
    if (b >= 'a' && b <= 'z') {
      fresh.map[b] = static_cast<char>(b - 32);
    } else if (b >= 0x80) {
      // A byte changes only if it is a whole character by itself and its upper case is again one
      // byte of the code page; otherwise it maps to itself. In code page 1252, 0xE9 goes through
      // U+00E9 and U+00C9 to 0xC9.
      std::u16string wide = platform::FromCodePage(std::string_view(&ch, 1), cp);
      if (wide.size() != 1 || wide[0] == u'?' || wide[0] == 0xFFFD) continue;
      std::u16string up(1, platform::UpcaseUnit(wide[0]));
      if (up == wide) continue;
      std::string back = platform::ToCodePage(up, cp);
      if (back.size() == 1 && back[0] != '?') fresh.map[b] = back[0];
    }
  }
  // Published last, with release order, so a reader that sees the pointer also sees the filled
  // map.
  __atomic_store_n(&table, &fresh, __ATOMIC_RELEASE);
  return fresh;
}

}  // namespace

// ASCII is answered without asking for the code page or the table.
char UpperChar(char ch) {
  const unsigned char b = static_cast<unsigned char>(ch);
  if (b < 0x80) return (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : ch;
  return AnsiUpper().map[b];
}

char16_t UpperChar(char16_t ch) {
  if (ch < 0x80) return (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
  return platform::UpcaseUnit(ch);
}

// Swaps the bytes of each 16-bit unit in place; an odd last byte stays as it is.
void SwapByte(void* buffer, size_t length) {
  BYTE* b = static_cast<BYTE*>(buffer);
  for (size_t i = 0; i + 1 < length; i += 2) std::swap(b[i], b[i + 1]);
}

DWORD DwordReverseByteOrder(DWORD v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

void SetLSB(BYTE* b, DWORD v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(v >> (8 * i));
}
void SetLSB(BYTE* b, WORD v) {
  b[0] = static_cast<BYTE>(v);
  b[1] = static_cast<BYTE>(v >> 8);
}
// Reading byte by byte gives the same value on any host byte order. The top byte is widened to
// DWORD first, since shifting it as an int could reach the sign bit.
DWORD GetLSB(const DWORD* value) {
  const BYTE* b = reinterpret_cast<const BYTE*>(value);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
}
WORD GetLSB(const WORD* value) {
  const BYTE* b = reinterpret_cast<const BYTE*>(value);
  return static_cast<WORD>(b[0] | (b[1] << 8));
}
void SetMSB(BYTE* b, DWORD v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(v >> (24 - 8 * i));
}
void SetMSB(BYTE* b, WORD v) {
  b[0] = static_cast<BYTE>(v >> 8);
  b[1] = static_cast<BYTE>(v);
}
DWORD GetMSB(const DWORD* value) {
  const BYTE* b = reinterpret_cast<const BYTE*>(value);
  return (static_cast<DWORD>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
WORD GetMSB(const WORD* value) {
  const BYTE* b = reinterpret_cast<const BYTE*>(value);
  return static_cast<WORD>((b[0] << 8) | b[1]);
}

void ReplaceCharInBuffer(BYTE* buffer, BYTE from, BYTE to, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (buffer[i] == from) buffer[i] = to;
}

// Looks only at odd offsets, which are the low bytes of the big-endian units UnicodeStrcpy writes.
void ReplaceUnicodeCharInBuffer(BYTE* buffer, BYTE from, BYTE to, size_t length) {
  for (size_t i = 1; i < length; i += 2)
    if (buffer[i] == from) buffer[i] = to;
}

// Walks back from the end and stops at the first other byte, so the same character further inside
// is kept.
void ReplaceEndChars(BYTE* buffer, BYTE from, BYTE to, size_t length) {
  for (size_t i = length; i > 0 && buffer[i - 1] == from; --i) buffer[i - 1] = to;
}

// The year counts from 1900: adding 48 and keeping seven bits equals subtracting 80, so 124 (2024)
// gives 44. With month 3 and day 5 the result is 0x5865.
WORD ToDosFileDate(int year, int month, int day) {
  return static_cast<WORD>((((year + 48) & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
}

// Seconds are stored in steps of two, so 59 becomes 29 and reads back as 58.
WORD ToDosFileTime(int hour, int minute, int second) {
  return static_cast<WORD>(((hour & 0x1F) << 11) | ((minute & 0x3F) << 5) | ((second / 2) & 0x1F));
}

// Writes big-endian UTF-16 with a two-byte terminator and returns the length in bytes without it.
// Null counts as empty text: two zero bytes are written and 0 is returned.
template <class Ch>
int UnicodeStrcpy(BYTE* out, const Ch* text) {
  const std::basic_string<Ch> in(text ? text : Lit<Ch>("", u""));
  const std::u16string wide = ToWide(View<Ch>(in));
  std::memset(out, 0, in.size() * 2 + 2);
  for (size_t i = 0; i < wide.size(); ++i) {
    out[2 * i] = static_cast<BYTE>(wide[i] >> 8);
    out[2 * i + 1] = static_cast<BYTE>(wide[i]);
  }
  return static_cast<int>(wide.size() * 2);
}

// Takes big-endian units and cuts the result to outSize - 1 characters; the zero fill supplies the
// terminator.
template <class Ch>
Ch* Unicode2StrStrcpy(Ch* out, size_t outSize, char16_t* text, size_t lengthUnits) {
  if (!out || outSize == 0) return out;
  std::memset(out, 0, outSize * sizeof(Ch));
  // This swaps the caller's own buffer, so a second call on the same text would swap it back.
  SwapByte(text, lengthUnits * 2);
  std::u16string wide(text, lengthUnits);
  std::basic_string<Ch> narrow = FromWide<Ch>(wide);
  const size_t n = std::min(narrow.size(), outSize - 1);
  std::memcpy(out, narrow.data(), n * sizeof(Ch));
  return out;
}

// Orders by upper-cased characters and puts a prefix first, so "ab" comes before "ABC". Null
// compares as empty.
template <class Ch>
int StringUpperCmp(const Ch* a, const Ch* b) {
  const View<Ch> x(a ? a : Lit<Ch>("", u"")), y(b ? b : Lit<Ch>("", u""));
  const size_t n = std::min(x.size(), y.size());
  using U = std::make_unsigned_t<Ch>;
  // Compared unsigned, so that 8-bit characters from 0x80 up sort after ASCII even where char is
  // signed.
  for (size_t i = 0; i < n; ++i) {
    U p = static_cast<U>(UpperChar(x[i])), q = static_cast<U>(UpperChar(y[i]));
    if (p != q) return p < q ? -1 : 1;
  }
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

// The parts are views into path, whose text must outlive them. "C:\A\B.C.TXT" gives "C:", "\A\",
// "B.C" and ".TXT".
template <class Ch>
PathParts<Ch> SplitPath(View<Ch> path) {
  PathParts<Ch> parts;
  if (path.size() >= 2 && path[1] == Ch(':')) {
    parts.drive = path.substr(0, 2);
    path.remove_prefix(2);
  }
  size_t slash = path.find_last_of(Lit<Ch>("\\/", u"\\/"));
  if (slash != View<Ch>::npos) {
    parts.dir = path.substr(0, slash + 1);
    path.remove_prefix(slash + 1);
  }
  // Searched only after the folders are removed, so a dot in a folder name starts no extension. A
  // name such as ".abc" is all extension.
  size_t dot = path.rfind(Ch('.'));
  if (dot != View<Ch>::npos) {
    parts.fname = path.substr(0, dot);
    parts.ext = path.substr(dot);
  } else {
    parts.fname = path;
  }
  return parts;
}

namespace {

// A null out means the part is not wanted. The size must be at least 1, or size - 1 wraps.
template <class Ch>
void CopyCut(Ch* out, size_t size, View<Ch> text) {
  if (!out) return;
  const size_t n = std::min(text.size(), size - 1);
  if (n) std::memcpy(out, text.data(), n * sizeof(Ch));
  out[n] = Ch(0);
}

}  // namespace

template <class Ch>
void _splitpath(const Ch* path, Ch* drive, Ch* dir, Ch* fname, Ch* ext) {
  PathParts<Ch> p = SplitPath(View<Ch>(path ? path : Lit<Ch>("", u"")));
  CopyCut(drive, kMaxDrive, p.drive);
  CopyCut(dir, kMaxDir, p.dir);
  CopyCut(fname, kMaxFname, p.fname);
  CopyCut(ext, kMaxExt, p.ext);
}

// "A\B\C" gives "A" and "B\C"; a leading backslash gives an empty first. The path must not view
// the text of first, which is overwritten before rest is taken.
template <class Ch>
void ExtractFirstFolderName(View<Ch> path, NodeString<Ch>& first, NodeString<Ch>& rest) {
  size_t slash = path.find(Ch('\\'));
  if (slash == View<Ch>::npos) {
    first = NodeString<Ch>(path);
    rest = NodeString<Ch>();
    return;
  }
  first = NodeString<Ch>(path.substr(0, slash));
  rest = NodeString<Ch>(path.substr(slash + 1));
}

namespace {

// Position by position over the longer length: '*' accepts the rest, '?'
// any one character (the end included), anything else must be equal.
template <class Ch>
bool MatchPart(View<Ch> pattern, View<Ch> name) {
  const size_t n = std::max(pattern.size(), name.size());
  for (size_t i = 0; i < n; ++i) {
    Ch p = i < pattern.size() ? pattern[i] : Ch(0);
    Ch c = i < name.size() ? name[i] : Ch(0);
    if (p == Ch('*')) return true;
    if (p == Ch('?')) continue;
    if (p != c) return false;
  }
  return true;
}

}  // namespace

// A drive or folder missing from the pattern matches any. Those two are compared without regard to
// case, whereas MatchPart compares characters exactly.
template <class Ch>
BOOL PatternMatch(const Ch* pattern, const Ch* path, int) {
  if (!path || !*path) return FALSE;
  PathParts<Ch> pat = SplitPath(View<Ch>(pattern ? pattern : Lit<Ch>("", u"")));
  PathParts<Ch> name = SplitPath(View<Ch>(path));
  if (!pat.drive.empty() && !EqualNoCase(pat.drive, name.drive)) return FALSE;
  if (!pat.dir.empty() && !EqualNoCase(pat.dir, name.dir)) return FALSE;
  const View<Ch> dot(Lit<Ch>(".", u"."));
  // An absent extension counts as a lone dot, which lets "*.*" match "README": the dots are equal
  // and the star takes the rest.
  View<Ch> patExt = pat.ext.empty() ? dot : pat.ext;
  View<Ch> nameExt = name.ext.empty() ? dot : name.ext;
  if (!MatchPart(pat.fname, name.fname)) return FALSE;
  // A pattern without an extension, or ending in a dot, accepts every extension: "A*" matches
  // "AB.TXT".
  if (patExt == dot) return TRUE;
  return MatchPart(patExt, nameExt) ? TRUE : FALSE;
}

// Puts a subheader before each 2048-byte block. In 2352-byte sectors the first 16 bytes are
// skipped, and whatever follows the user data is left as out had it. Other sector sizes write
// nothing.
void ConvertDataMode2Form1(const BYTE* data, WORD, BYTE* out, DWORD sectorSize, DWORD count) {
  static const BYTE kSubheader[8] = {0, 0, 8, 0, 0, 0, 8, 0};
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* user = data + static_cast<size_t>(i) * 2048;
    BYTE* sector = out + static_cast<size_t>(i) * sectorSize;
    size_t header;
    if (sectorSize == 2056 || sectorSize == 2336) header = 0;
    else if (sectorSize == 2352) header = 16;
    else continue;
    std::memcpy(sector + header, kSubheader, 8);
    std::memcpy(sector + header + 8, user, 2048);
  }
}

// Copies the wanted part of each raw sector. For 2048 user bytes, mode 2 skips 8 more bytes, the
// subheader: 24 instead of 16 in a 2352-byte sector. An unknown pair of sizes succeeds only when
// count is 0.
BOOL FilterSectors(const BYTE* raw, DWORD rawSize, BYTE* out, DWORD userSize, int mode, DWORD count) {
  size_t from;
  if (rawSize == 2352 && userSize == 2048) from = mode == 2 ? 24 : 16;
  else if (rawSize == 2352 && (userSize == 2332 || userSize == 2336)) from = 16;
  else if (rawSize == 2336 && userSize == 2048) from = mode == 2 ? 8 : 0;
  else if (rawSize == 2336 && userSize == 2332) from = 0;
  else return count == 0 ? TRUE : FALSE;
  for (DWORD i = 0; i < count; ++i)
    std::memcpy(out + static_cast<size_t>(i) * userSize, raw + static_cast<size_t>(i) * rawSize + from, userSize);
  return TRUE;
}

// Both results are zeroed first, so they read 0 on failure, and either pointer may be null. The
// free value is the whole volume's, not the share available to the calling user.
template <class Ch>
BOOL MyGetDiskFreeSpaceEx(const Ch* root, ULONGLONG* total, ULONGLONG* free) {
  if (total) *total = 0;
  if (free) *free = 0;
  std::u16string wide = root ? ToWide(View<Ch>(root)) : std::u16string();
  ULARGE_INTEGER available{}, totalBytes{}, freeBytes{};
  if (!platform::GetDiskFreeSpaceExW(root ? wide.c_str() : nullptr, &available, &totalBytes, &freeBytes)) return FALSE;
  if (total) *total = totalBytes.QuadPart;
  if (free) *free = freeBytes.QuadPart;
  return TRUE;
}

// Returns 0 on failure too, which looks the same as a full disk.
template <class Ch>
ULONGLONG MyGetDiskFreeSpace(const Ch* root) {
  ULONGLONG total = 0, free = 0;
  return MyGetDiskFreeSpaceEx(root, &total, &free) ? free : 0;
}

// Null is passed on as null, not turned into an empty string.
template <class Ch>
UINT GetDriveTypeOf(const Ch* root) {
  if (!root) return platform::GetDriveTypeW(nullptr);
  return platform::GetDriveTypeW(ToWide(View<Ch>(root)).c_str());
}

// The templates are defined in this source file, so a new one that others call must be listed here
// or it will not link.
#define FILENODE_INSTANTIATE(Ch)                                                              \
  template int UnicodeStrcpy<Ch>(BYTE*, const Ch*);                                            \
  template Ch* Unicode2StrStrcpy<Ch>(Ch*, size_t, char16_t*, size_t);                          \
  template int StringUpperCmp<Ch>(const Ch*, const Ch*);                                       \
  template PathParts<Ch> SplitPath<Ch>(View<Ch>);                                              \
  template void _splitpath<Ch>(const Ch*, Ch*, Ch*, Ch*, Ch*);                                 \
  template void ExtractFirstFolderName<Ch>(View<Ch>, NodeString<Ch>&, NodeString<Ch>&);        \
  template BOOL PatternMatch<Ch>(const Ch*, const Ch*, int);                                   \
  template BOOL MyGetDiskFreeSpaceEx<Ch>(const Ch*, ULONGLONG*, ULONGLONG*);                   \
  template ULONGLONG MyGetDiskFreeSpace<Ch>(const Ch*);                                        \
  template UINT GetDriveTypeOf<Ch>(const Ch*);
FILENODE_INSTANTIATE(char)
FILENODE_INSTANTIATE(char16_t)

}  // namespace filenode
