/*
 * Pins down the behaviour of CString, CStringA and the text conversions with literal inputs and
 * results. The CString tests cover searching, cutting, formatting, editing, tokens and case
 * folding, with stress on positions outside the text and on Windows' integer widths. The Utf tests
 * treat ordinary text and file names separately: the first may lose ill-formed input to U+FFFD,
 * the second must give back every byte. The editing test works on one string step by step, so its
 * order matters.
 */
#include "platform/core/String.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

TEST(CStringTest, FindMidLeftRightFollowMfcBounds) {
  // The backslashes are at 2 and 7, so a search from 3 skips the first. Positions and counts
  // outside the text are clamped or answer -1 rather than fail.
  CString s(u"C:\\Data\\a.txt");
  EXPECT_EQ(s.Find(u'\\'), 2);
  EXPECT_EQ(s.Find(u'\\', 3), 7);
  EXPECT_EQ(s.Find(u"Data"), 3);
  EXPECT_EQ(s.Find(u'z'), -1);
  EXPECT_EQ(s.Find(u'a', 100), -1);
  EXPECT_EQ(s.ReverseFind(u'\\'), 7);
  EXPECT_EQ(s.Mid(8), CString(u"a.txt"));
  EXPECT_EQ(s.Mid(8, 100), CString(u"a.txt"));
  EXPECT_EQ(s.Mid(100), CString());
  EXPECT_EQ(s.Left(2), CString(u"C:"));
  EXPECT_EQ(s.Left(-3), CString());
  EXPECT_EQ(s.Right(3), CString(u"txt"));
  EXPECT_EQ(s.Right(300), s);
}

TEST(CStringTest, FormatHandlesWideNarrowAndSixtyFourBitArguments) {
  CString s;
  // Arguments are variadic, so each must have the width its specifier reads: the shifted value is
  // a full 64 bits for %I64u, and the character is passed as int for %c.
  s.Format(u"[%d-%02d-%02d] %s|%S|%5d|%-4s|%I64u|%x|%c|%%", 2026, 3, 7, u"wide", "narrow", 42, u"ab",
           static_cast<unsigned long long>(1) << 40, 255u, static_cast<int>(u'Z'));
  EXPECT_EQ(s, CString(u"[2026-03-07] wide|narrow|   42|ab  |1099511627776|ff|Z|%"));
  s.AppendFormat(u"%.2f", 1.5);
  EXPECT_EQ(s.Right(4), CString(u"1.50"));
  s.Format(u"%.3s", u"abcdef");
  EXPECT_EQ(s, CString(u"abc"));
}

TEST(CStringTest, PlainDecimalsKeepEveryLengthsRangeAndWindowsLong) {
  CString s;
  // INT_MIN has no positive counterpart in int, so a formatter that simply negates the value would
  // get this one wrong.
  s.Format(u"%d %d %d %i %u %u", INT_MIN, -1, 0, INT_MAX, 0u, UINT_MAX);
  EXPECT_EQ(s, CString(u"-2147483648 -1 0 2147483647 0 4294967295"));
  s.Format(u"%I64d %I64d %I64u %lld %llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX, -5LL, 7ULL);
  EXPECT_EQ(s, CString(u"-9223372036854775808 9223372036854775807 18446744073709551615 -5 7"));
  // Windows' long is 32 bits; a pointer-sized value comes with z or I.
  s.Format(u"%ld|%lu|%zu|%Iu", 0x100000005L, 0x1FFFFFFFFUL, SIZE_MAX, static_cast<size_t>(12));
  EXPECT_EQ(s, CString(u"5|4294967295|18446744073709551615|12"));
  // %hd keeps 16 bits: 70000 - 65536 = 4464.
  s.Format(u"%hd|%5u|%-3d|%+d|%03I64d", 70000, 42u, 7, 7, 5LL);
  EXPECT_EQ(s, CString(u"4464|   42|7  |+7|005"));
}

TEST(CStringTest, TrimReplaceRemoveInsertDelete) {
  CString s(u"  hello world \t");
  s.Trim();
  EXPECT_EQ(s, CString(u"hello world"));
  EXPECT_EQ(s.Replace(u"o", u"0"), 2);
  EXPECT_EQ(s, CString(u"hell0 w0rld"));
  EXPECT_EQ(s.Remove(u'l'), 3);
  EXPECT_EQ(s, CString(u"he0 w0rd"));
  s.Insert(0, u"<");
  // An index past the end appends.
  s.Insert(100, u'>');
  EXPECT_EQ(s, CString(u"<he0 w0rd>"));
  // Takes out "he0", the three characters after "<".
  s.Delete(1, 3);
  EXPECT_EQ(s, CString(u"< w0rd>"));
  CString t(u"\\\\server\\share\\");
  // Only the trailing end is touched; the two leading backslashes of the share path must stay.
  t.TrimRight(u'\\');
  EXPECT_EQ(t, CString(u"\\\\server\\share"));
}

TEST(CStringTest, TokenizeWalksAllTokens) {
  CString s(u"a;b;;c;");
  int pos = 0;
  std::vector<CString> toks;
  // pos is tested after each call, so the call that returns "c" must not yet set it to -1, or that
  // token would be lost. Empty pieces, as between ";;", are not returned.
  for (CString t = s.Tokenize(u";", pos); pos != -1; t = s.Tokenize(u";", pos)) toks.push_back(t);
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[2], CString(u"c"));
}

TEST(CStringTest, CaseInsensitiveComparisonCoversLatinGreekCyrillic) {
  EXPECT_EQ(CString(u"Jobs").CompareNoCase(u"JOBS"), 0);
  EXPECT_EQ(CString(u"file.BJF").CompareNoCase(u"File.bjf"), 0);
  EXPECT_EQ(CString(u"\u00e4rger").CompareNoCase(u"\u00c4RGER"), 0);
  EXPECT_EQ(CString(u"\u03b1\u03b2").CompareNoCase(u"\u0391\u0392"), 0);
  // U+0436 lies 0x20 above its capital but U+0451 lies 0x50 above, so one fixed offset for
  // Cyrillic would fail here.
  EXPECT_EQ(CString(u"\u0436\u0451").CompareNoCase(u"\u0416\u0401"), 0);
  // Without folding, "a" (0x61) would sort after "A" (0x41); folded, C against D decides.
  EXPECT_LT(CString(u"abc").CompareNoCase(u"ABD"), 0);
  EXPECT_GT(CString(u"abcd").CompareNoCase(u"ABC"), 0);
  CString m(u"\u00fcber");
  m.MakeUpper();
  EXPECT_EQ(m, CString(u"\u00dcBER"));
}

TEST(Utf, RoundTripsAndReplacesIllFormedInput) {
  // One character each of one, two, three and four UTF-8 bytes; the last is a surrogate pair in
  // UTF-16.
  std::u16string w = u"A\u00e9\u4e2d\U0001F600";
  std::string u8 = platform::ToUtf8(w);
  EXPECT_EQ(u8, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(platform::FromUtf8(u8), w);
  // Truncated sequence, stray continuation byte, overlong form, lone surrogate.
  EXPECT_EQ(platform::FromUtf8("a\xE4\xB8"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(platform::FromUtf8("\x80z"), u"\uFFFDz");
  EXPECT_EQ(platform::FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");
  // A whole but ill-formed three- or four-byte sequence is one replacement.
  EXPECT_EQ(platform::FromUtf8("\xED\xB2\x80z"), u"\uFFFDz");
  // These bytes would encode U+110000, just past the last code point.
  EXPECT_EQ(platform::FromUtf8("\xF4\x90\x80\x80z"), u"\uFFFDz");
  EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// File names: valid UTF-8 reads as its characters, every other byte as one
// unit U+DC80..U+DCFF, and each name turns back into the same bytes.
TEST(Utf, FileNamesKeepEveryByteThroughUtf16) {
  struct Case {
    std::string bytes;
    std::u16string name;
  };
  // The ill-formed rows give one unit per byte, unlike FromUtf8: ED B2 80 is three units here but
  // a single U+FFFD there. In the last row the pair must be consumed first, so that only the
  // U+DC80 after it turns back into a byte.
  const Case cases[] = {
      {"plain.txt", u"plain.txt"},
      {"A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"A\u00e9\u4e2d\U0001F600"},
      {"caf\xE9.txt", u"caf\xDCE9.txt"},                      // Latin-1 byte
      {"\xFF\xFE", u"\xDCFF\xDCFE"},                          // never UTF-8
      {"a\xE4\xB8", u"a\xDCE4\xDCB8"},                        // cut sequence
      {"\x80z", u"\xDC80z"},                                   // stray continuation byte
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                          // overlong "/"
      {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},               // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},    // beyond U+10FFFF
      {"\xEF\xBF\xBD", u"\uFFFD"},                             // a real U+FFFD stays one
      {"\xF0\x9F\x98\x80\x80", u"\U0001F600\xDC80"},
  };
  for (const Case& c : cases) {
    // Both directions are compared with literals, since two errors that cancel out would pass a
    // round trip alone.
    EXPECT_EQ(platform::FileNameFromBytes(c.bytes), c.name) << c.bytes;
    EXPECT_EQ(platform::FileNameToBytes(c.name), c.bytes) << c.bytes;
  }
  // Surrogates that no listing gives stay as ToUtf8 writes them.
  EXPECT_EQ(platform::FileNameToBytes(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // One below U+DC80, the lowest unit that stands for a byte.
  EXPECT_EQ(platform::FileNameToBytes(std::u16string(1, char16_t(0xDC7F))), "\xEF\xBF\xBD");
  // Any byte string comes back whole.
  unsigned seed = 12345;
  // The fixed seed repeats the same strings in every run, with lengths from 1 to 17.
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(static_cast<size_t>(round % 17 + 1), '\0');
    for (char& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      // Uses higher bits because the low bits of such a generator repeat after short periods.
      b = static_cast<char>((seed >> 16) & 0xFF);
      // A Linux name cannot hold a zero byte.
      if (b == 0) b = '\x80';
    }
    ASSERT_EQ(platform::FileNameToBytes(platform::FileNameFromBytes(bytes)), bytes);
  }
}

TEST(Utf, CodePage1252ConvertsBothWays) {
  std::string ansi = "caf\xE9 \x80";  // é and the euro sign in Windows-1252
  EXPECT_EQ(platform::FromCodePage(ansi, 1252), u"caf\u00e9 \u20ac");
  EXPECT_EQ(platform::ToCodePage(u"caf\u00e9 \u20ac", 1252), ansi);
  // One "?" for the character, not one per UTF-8 byte; this direction loses text.
  EXPECT_EQ(platform::ToCodePage(u"\u4e2d", 1252), "?");
}

TEST(CStringATest, FormatAndConversion) {
  CStringA a;
  a.Format("%s=%d", "x", 5);
  EXPECT_EQ(a, CStringA("x=5"));
  CString w(a);
  EXPECT_EQ(w, CString(u"x=5"));
  // Narrow text is UTF-8 here, so U+00E9 becomes two bytes, not the single 0xE9 of code page 1252.
  EXPECT_EQ(CStringA(CString(u"\u00e9")), CStringA("\xC3\xA9"));
}
