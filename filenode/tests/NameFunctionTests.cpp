// Short names, directory record sizes and the free functions, both builds.
#include "filenode/tests/NodeTestSupport.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace filenode::testing {
namespace {

// The fixture holds no state; it lets each typed test below run once per character type in Builds,
// with the test body taking that type as Ch.
template <class Ch>
class NameFunctions : public ::testing::Test {};
TYPED_TEST_SUITE(NameFunctions, Builds);

// Runs GenShortFileName on a plain ASCII name and brings the answer back as char for either build.
// Each character is cast singly in both directions, so names outside ASCII do not belong here.
template <class Ch>
std::string Gen(const std::string& name, CFileNodeT<Ch>* folder = nullptr, BOOL iso = FALSE, int size = 13,
                int* result = nullptr) {
  // Zero-filled, so the copy loop below finds a terminator even when the call refuses the name and
  // writes nothing.
  Ch out[32] = {};
  const std::basic_string<Ch> in(name.begin(), name.end());
  int r = GenShortFileName<Ch>(in.c_str(), out, size, folder, nullptr, iso);
  if (result) *result = r;
  std::string s;
  for (Ch* p = out; *p; ++p) s += static_cast<char>(*p);
  return s;
}

TYPED_TEST(NameFunctions, ShortNameGeneration) {
  using Ch = TypeParam;
  // A counter appears when the base is too long, the extension is cut or a character is dropped:
  // "abc+def.txt" loses its plus and becomes ABCDEF~1.TXT although ABCDEF would fit. A space
  // inside a name that fits turns into an underscore without a counter, and so does losing the
  // second extension of "archive.tar.gz". The iso flag changes the tilde to an underscore.
  struct {
    const char* longName;
    const char* shortName;
    BOOL iso;
  } cases[] = {
      {"readme.txt", "README.TXT", FALSE},
      {"Program Files", "PROGRA~1", FALSE},
      {"Program Files", "PROGRA_1", TRUE},
      {"abc+def.txt", "ABCDEF~1.TXT", FALSE},
      {".profile", "PROFIL~1", FALSE},
      {"a b.c d", "A_B.C_D", FALSE},
      {"archive.tar.gz", "ARCHIVE.TAR", FALSE},
      {"longextension.html", "LONGEX~1.HTM", FALSE},
      {"+++", "~1", FALSE},
      {"NAME", "NAME", FALSE},
  };
  for (auto c : cases) {
    int r = 0;
    EXPECT_EQ(Gen<Ch>(c.longName, nullptr, c.iso, 13, &r), c.shortName) << c.longName;
    // The result is the length without the terminator, such as 10 for README.TXT.
    EXPECT_EQ(r, static_cast<int>(std::strlen(c.shortName)));
  }
  // An empty name is no error: it gives 0 and an empty text, while refused input gives -1.
  int r = 5;
  EXPECT_EQ(Gen<Ch>("", nullptr, FALSE, 13, &r), "");
  EXPECT_EQ(r, 0);
  for (const char* refused : {".", ".."}) {
    Gen<Ch>(refused, nullptr, FALSE, 13, &r);
    EXPECT_EQ(r, -1) << refused;
  }
  // The size must cover the longest 8.3 name, 8 + 1 + 3 characters and a terminator, or 13.
  // README.TXT would need only 11, yet 12 is still refused.
  Gen<Ch>("readme.txt", nullptr, FALSE, 12, &r);
  EXPECT_EQ(r, -1) << "an out size of 12";
  Gen<Ch>(std::string(256, 'a'), nullptr, FALSE, 13, &r);
  EXPECT_EQ(r, -1);
}

TYPED_TEST(NameFunctions, ACounterBeyondNineShortensTheBase) {
  using Ch = TypeParam;
  CFileNodeT<Ch> folder;
  folder.SetFileAttributes(0x10);
  for (int i = 0; i < 10; ++i) {
    auto* n = new CFileNodeT<Ch>;
    n->SetParent(&folder);
    // All ten names start with the same six letters, so they compete for PROGRA~1 and must be told
    // apart by the counter.
    n->SetFileName(S<Ch>("Program Files " + std::to_string(i)));
    ASSERT_EQ(folder.AddChild(n), kInserted);
  }
  std::vector<std::string> shortNames;
  for (POSITION pos = folder.GetChildListPtr()->GetHeadPosition(); pos;) {
    // The node is read before GetNext moves pos on; the other way round the loop would skip the
    // head and use a null position at the end.
    auto* n = folder.GetChildListPtr()->NodeAt(pos);
    folder.GetChildListPtr()->GetNext(pos);
    shortNames.push_back(A<Ch>(n->GetShortFileName(FALSE)));
  }
  // The whole base stays within eight characters: "~10" takes three of them, so only five letters
  // remain where "~1" left six.
  EXPECT_EQ(shortNames.back(), "PROGR~10");
  EXPECT_EQ(shortNames.front(), "PROGRA~1");
  // Passing the folder makes the names of its children count as taken, so an eleventh name
  // continues at 11.
  EXPECT_EQ(Gen<Ch>("Program Files", &folder), "PROGR~11");
  // The children came from new and the folder lives on the stack, so they are released before it
  // goes out of scope.
  folder.FreeChildren();
}

TYPED_TEST(NameFunctions, RecordAndExtentSizes) {
  using Ch = TypeParam;
  CFileNodeT<Ch> folder;
  folder.SetFileName(S<Ch>("DIR"));
  folder.SetFileAttributes(0x10);
  EXPECT_EQ(folder.DirDescriptorSize(1, 0), 2048u) << "an empty folder";
  EXPECT_EQ(folder.LongDirDescriptorSize(1, 0), 2048u);
  auto* file = new CFileNodeT<Ch>;
  file->SetFileName(S<Ch>("ABCDEFGH.TXT"));
  // 33 fixed bytes and 12 name bytes make 45, padded to the even 46. The 2 in the next call adds
  // 14 bytes, giving 60; the TRUE after it adds two for a version suffix, 47 padded to 48.
  EXPECT_EQ(file->DirRecordSize(0, 0, FALSE), 46);
  EXPECT_EQ(file->DirRecordSize(0, 2, FALSE), 60);
  EXPECT_EQ(file->DirRecordSize(0, 0, TRUE), 48);
  EXPECT_EQ(file->DirDescriptorSize(1, 0), 0u) << "a file";
  // Joliet: 33 + 24 name bytes + 4 for ";1" = 61, padded to 62.
  EXPECT_EQ(file->LongDirRecordSize(0, FALSE), 62);
  EXPECT_EQ(file->LongDirRecordSize(2, FALSE), 33 + 24 + 4 + 1 + 14 + 0);
  ASSERT_EQ(folder.AddChild(file), kInserted);
  EXPECT_EQ(folder.UdfDirFIDSize(0), 0u) << "a few short names need no extent";
  // 2 * 34 + 44 records of 46 bytes = 2092: record 44 moves to sector 2.
  for (int i = 0; i < 43; ++i) {
    auto* n = new CFileNodeT<Ch>;
    // Seven digits keep each name at 12 characters, hence 46 bytes a record like the first file.
    // With 43 files the folder would take 68 + 43 * 46 = 2046 bytes and still fit one sector; the
    // 44th forces the second.
    n->SetFileName(S<Ch>("F" + std::to_string(1000000 + i) + ".TXT"));
    ASSERT_EQ(folder.AddChild(n), kInserted);
  }
  EXPECT_EQ(folder.DirDescriptorSize(1, 0), 4096u);
  EXPECT_EQ(folder.DirDescriptorSize(TRUE, 1, 0, FALSE), 4096u);
  EXPECT_EQ(folder.UdfDirFIDSize(5), 4096u);  // 40 + 44 * 52 = 2328
  EXPECT_EQ(folder.UdfDirFIDSize(0), 4096u);  // 216 + 44 * 64 - 176 = 2856
  folder.FreeChildren();
}

TYPED_TEST(NameFunctions, PatternsAndPaths) {
  using Ch = TypeParam;
  // The strings made by S are temporaries, so their pointers hold only until the end of the full
  // expression; the match therefore runs inside the same return statement.
  auto m = [](const char* pattern, const char* path) {
    return PatternMatch<Ch>(S<Ch>(pattern).GetString(), S<Ch>(path).GetString());
  };
  EXPECT_TRUE(m("*.*", "report.txt"));
  EXPECT_TRUE(m("*.*", "noext"));
  EXPECT_TRUE(m("*", "a.b"));
  // Case counts in the name part, unlike in the drive and folder part, where c:\data matches
  // C:\DATA further down.
  EXPECT_FALSE(m("*.txt", "README.TXT"));
  EXPECT_TRUE(m("*.txt", "readme.txt"));
  EXPECT_TRUE(m("r?ad*.t?t", "readme.txt"));
  // A question mark at the end of the pattern may also stand for no character.
  EXPECT_TRUE(m("ab?", "ab"));
  EXPECT_FALSE(m("ab", "abc"));
  EXPECT_FALSE(m("*.txt", ""));
  EXPECT_TRUE(m("c:\\data\\*.txt", "C:\\DATA\\x.txt"));
  EXPECT_FALSE(m("c:\\other\\*.txt", "C:\\DATA\\x.txt"));
  EXPECT_FALSE(m("d:*.txt", "C:\\DATA\\x.txt"));

  Ch drive[kMaxDrive], dir[kMaxDir], fname[kMaxFname], ext[kMaxExt];
  _splitpath<Ch>(S<Ch>("C:\\a.b\\name.tar.gz").GetString(), drive, dir, fname, ext);
  EXPECT_EQ(A<Ch>(NodeString<Ch>(drive)), "C:");
  EXPECT_EQ(A<Ch>(NodeString<Ch>(dir)), "\\a.b\\");
  EXPECT_EQ(A<Ch>(NodeString<Ch>(fname)), "name.tar");
  EXPECT_EQ(A<Ch>(NodeString<Ch>(ext)), ".gz");
  // A null output is skipped, and drive still holds "C:" from the call before, so the empty result
  // shows that a missing part is written as an empty string.
  _splitpath<Ch>(S<Ch>("plain").GetString(), drive, nullptr, fname, ext);
  EXPECT_EQ(A<Ch>(NodeString<Ch>(drive)), "");
  EXPECT_EQ(A<Ch>(NodeString<Ch>(fname)), "plain");
  EXPECT_EQ(A<Ch>(NodeString<Ch>(ext)), "");

  NodeString<Ch> first, rest;
  ExtractFirstFolderName<Ch>(ViewOf<Ch>(S<Ch>("a\\b\\c")), first, rest);
  EXPECT_EQ(A<Ch>(first), "a");
  EXPECT_EQ(A<Ch>(rest), "b\\c");
  // The outputs are reused on purpose: rest must lose the "b\c" of the previous call.
  ExtractFirstFolderName<Ch>(ViewOf<Ch>(S<Ch>("abc")), first, rest);
  EXPECT_EQ(A<Ch>(first), "abc");
  EXPECT_EQ(A<Ch>(rest), "");

  EXPECT_EQ(StringUpperCmp<Ch>(S<Ch>("abc").GetString(), S<Ch>("ABC").GetString()), 0);
  // Comparing the raw characters would give the opposite sign, since lower-case a sorts after
  // upper-case A.
  EXPECT_LT(StringUpperCmp<Ch>(S<Ch>("abc").GetString(), S<Ch>("ABD").GetString()), 0);
  EXPECT_GT(StringUpperCmp<Ch>(S<Ch>("b").GetString(), S<Ch>("A").GetString()), 0);
  EXPECT_LT(StringUpperCmp<Ch>(S<Ch>("ab").GetString(), S<Ch>("abc").GetString()), 0);
}

TEST(NameFunctionsAnsi, UpperCaseAndComparisonFollowTheCodePage) {
  EXPECT_EQ(StringUpperCmp<char>("caf\xE9", "CAF\xC9"), 0);
  EXPECT_EQ(StringUpperCmp<char16_t>(u"caf\u00e9", u"CAF\u00c9"), 0);
  CFileNodeT<char> n;
  n.SetFileName("caf\xE9.txt");
  EXPECT_EQ(n.GetShortFileName(FALSE), CStringA("CAF~1.TXT")) << "a character outside the 8.3 set is dropped";
  FindDataOf<char> fd{};
  // The zeroed find data carries no alternate name, so the node answers this short name in upper
  // case with its accents kept, where the generated name above dropped one.
  std::strcpy(fd.cFileName, "\xE9t\xE9");
  CFileNodeT<char> fromFind(fd, 0, nullptr, nullptr, 2, 0);
  EXPECT_EQ(fromFind.GetShortFileName(FALSE), CStringA("\xC9T\xC9"));
}

TEST(NameFunctionsBytes, OrderDatesAndSectors) {
  // Year 104 is 24 years after 1980: 24 << 9 is 0x3000, month 1 adds 0x20 and day 1 adds 1. Year
  // 207 below is the last that fits, with 127 in the seven-bit field.
  EXPECT_EQ(ToDosFileDate(104, 1, 1), 0x3021) << "1 January 2004";
  EXPECT_EQ(ToDosFileDate(80, 1, 1), 0x0021);
  EXPECT_EQ(ToDosFileDate(207, 12, 31), 0xFF9F);
  // Seconds are stored in steps of two, so 58 becomes 29.
  EXPECT_EQ(ToDosFileTime(23, 59, 58), (23 << 11) | (59 << 5) | 29);
  EXPECT_EQ(DwordReverseByteOrder(0x11223344u), 0x44332211u);
  BYTE b[4];
  SetMSB(b, 0x11223344u);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(GetMSB(reinterpret_cast<const DWORD*>(b)), 0x11223344u);
  // The cast picks the two-byte overload; a plain int literal would be ambiguous between WORD and
  // DWORD.
  SetLSB(b, static_cast<WORD>(0xA1B2));
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(GetLSB(reinterpret_cast<const WORD*>(b)), 0xA1B2);
  SetMSB(b, static_cast<WORD>(0xA1B2));
  EXPECT_EQ(GetMSB(reinterpret_cast<const WORD*>(b)), 0xA1B2);
  SetLSB(b, 0x01020304u);
  EXPECT_EQ(GetLSB(reinterpret_cast<const DWORD*>(b)), 0x01020304u);
  BYTE s[5] = {1, 2, 3, 4, 5};
  // With an odd length the last byte has no partner and stays in place.
  SwapByte(s, 5);
  EXPECT_EQ(std::vector<BYTE>(s, s + 5), (std::vector<BYTE>{2, 1, 4, 3, 5}));
  BYTE r[6] = {'a', ' ', 'b', ' ', ' ', ' '};
  ReplaceEndChars(r, ' ', 0, 6);
  EXPECT_EQ(std::vector<BYTE>(r, r + 6), (std::vector<BYTE>{'a', ' ', 'b', 0, 0, 0}));
  ReplaceCharInBuffer(r, ' ', '_', 6);
  EXPECT_EQ(r[1], '_');
  // The units are 0x002F and 0x012F. Only the low byte is compared, so the second is changed too
  // and keeps its high byte.
  BYTE u[4] = {0, '/', 1, '/'};
  ReplaceUnicodeCharInBuffer(u, '/', '_', 4);
  EXPECT_EQ(std::vector<BYTE>(u, u + 4), (std::vector<BYTE>{0, '_', 1, '_'}));

  BYTE be[16];
  // The answer counts the four text bytes only; the two zero bytes checked next are the
  // terminator, which the buffer must also have room for.
  EXPECT_EQ(UnicodeStrcpy<char>(be, "a\xE9"), 4);
  EXPECT_EQ(std::vector<BYTE>(be, be + 6), (std::vector<BYTE>{0, 'a', 0, 0xE9, 0, 0}));
  EXPECT_EQ(UnicodeStrcpy<char16_t>(be, u"\u20AC"), 2);
  EXPECT_EQ(be[0], 0x20);
  // The array is writable because the units are swapped in place, and it has no terminator, so the
  // length is passed as 2 units.
  char16_t text[2] = {0x6100, 0xE900};  // "a\u00e9" big-endian, as read from a disc
  char out[8];
  EXPECT_STREQ(Unicode2StrStrcpy<char>(out, sizeof out, text, 2), "a\xE9");

  std::vector<BYTE> data(2048 * 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  for (DWORD size : {2056u, 2336u, 2352u}) {
    // The 0xEE fill differs from the values expected below, so a byte the conversion left out
    // would show.
    std::vector<BYTE> raw(size * 2, 0xEE);
    ConvertDataMode2Form1(data.data(), 0, raw.data(), size, 2);
    // Only the 2352-byte form starts with 16 bytes of sync and header; in the other two the 8-byte
    // subheader comes first and the user data follow it.
    const size_t header = size == 2352 ? 16 : 0;
    EXPECT_EQ(std::vector<BYTE>(raw.begin() + header, raw.begin() + header + 8),
              (std::vector<BYTE>{0, 0, 8, 0, 0, 0, 8, 0}));
    // The second sector starts at size, so for 2352 its user data begin at 2352 + 16 + 8 = 2376.
    EXPECT_EQ(raw[size + header + 8], data[2048]);
    if (size == 2056) continue;
    std::vector<BYTE> back(2048 * 2);
    EXPECT_TRUE(FilterSectors(raw.data(), size, back.data(), 2048, 2, 2));
    EXPECT_EQ(back, data) << size;
  }
  std::vector<BYTE> raw(2352, 1), user(2336);
  EXPECT_TRUE(FilterSectors(raw.data(), 2352, user.data(), 2336, 1, 1));
  EXPECT_FALSE(FilterSectors(raw.data(), 2048, user.data(), 2048, 1, 1));
  // With a count of 0 even the pair refused just above succeeds.
  EXPECT_TRUE(FilterSectors(raw.data(), 2048, user.data(), 2048, 1, 0));
}

TEST(NameFunctionsDisk, FreeSpaceAndDriveTypesComeFromTheFileLayer) {
  keepline::testing::TempMachineRoot root;
  std::filesystem::create_directories(root.OnC("data"));
  root.WritePlatformIni("[drives]\nC=c\nE=;optical=discs\nR=r;removable\n");
  platform::FaultEnv faults;
  // The scope is declared after faults and so ends first, while the object it was given still
  // exists.
  platform::ScopedEnv scope(faults);
  // The limit of 1 MiB fixes both total and free space, so the figures do not depend on the disk
  // the test runs on.
  faults.LimitFolder(u"C:\\data", 1 << 20);
  ULONGLONG total = 1, free = 1;
  EXPECT_TRUE(MyGetDiskFreeSpaceEx<char>("C:\\data\\", &total, &free));
  EXPECT_EQ(total, 1u << 20);
  EXPECT_EQ(free, 1u << 20);
  EXPECT_EQ(MyGetDiskFreeSpace<char16_t>(u"C:\\data\\"), 1u << 20);
  // An unknown drive fails, and the outputs, still 1 MiB from the earlier call, must be cleared to
  // 0.
  EXPECT_FALSE(MyGetDiskFreeSpaceEx<char>("Q:\\", &total, &free));
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(MyGetDiskFreeSpace<char>("Q:\\"), 0u);
  // The numbers are the Windows drive types: 3 fixed, 5 optical, 2 removable, 4 network and 1 for
  // a root that does not exist.
  EXPECT_EQ(GetDriveTypeOf<char>("C:\\"), 3u);
  EXPECT_EQ(GetDriveTypeOf<char16_t>(u"E:\\"), 5u);
  EXPECT_EQ(GetDriveTypeOf<char>("R:"), 2u);
  EXPECT_EQ(GetDriveTypeOf<char>("\\\\host\\share\\"), 4u);
  EXPECT_EQ(GetDriveTypeOf<char>("Q:\\"), 1u);
}

}  // namespace
}  // namespace filenode::testing
