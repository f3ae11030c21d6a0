#include "imgcore/EngineSupport.h"
#include "imgcore/VolumeAccess.h"
#include "jobdef/JobPassword.h"
#include "platform/core/FileTime.h"
#include "platform/files/Files.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::MachineRootTest;

namespace {

FILETIME Utc(int y, int mo, int d, int h, int mi, int s) { return keepline::testing::UtcFileTime(y, mo, d, h, mi, s); }

TEST(ImgcoreSupport, DateAndTimeTexts) {
  keepline::testing::ScopedTz tz("UTC");
  struct Case {
    FILETIME time;
    const char16_t* date;
    const char16_t* clock;
  } cases[] = {
      {Utc(2007, 3, 5, 0, 5, 9), u"03/05/07", u"12:05:09 AM"},
      {Utc(1999, 3, 5, 12, 0, 0), u"03/05/99", u"12:00:00 PM"},
      {Utc(2007, 3, 5, 13, 7, 0), u"03/05/07", u"1:07:00 PM"},
      {Utc(2010, 12, 31, 23, 59, 59), u"12/31/10", u"11:59:59 PM"},
  };
  for (const auto& c : cases) {
    CString date, clock;
    imgcore::FormatDateText(date, c.time);
    imgcore::FormatTimeText(clock, c.time);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(clock, c.clock);
  }
  // Before 1900: no text at all.
  CString date = u"x";
  imgcore::FormatDateText(date, Utc(1800, 1, 1, 0, 0, 0));
  EXPECT_TRUE(date.IsEmpty());
}

TEST(ImgcoreSupport, ValidDatesAndFileTimes) {
  EXPECT_TRUE(imgcore::IsValidDate(2007, 3, 5, 14, 30, 59));
  EXPECT_FALSE(imgcore::IsValidDate(1899, 12, 31, 0, 0, 0));
  EXPECT_FALSE(imgcore::IsValidDate(2007, 13, 1, 0, 0, 0));
  EXPECT_FALSE(imgcore::IsValidDate(2007, 2, 30, 0, 0, 0));
  EXPECT_TRUE(imgcore::IsValidFileTime(Utc(2007, 3, 5, 14, 30, 59)));
  // 1601 converts but is before 1900.
  EXPECT_FALSE(imgcore::IsValidFileTime(FILETIME{0, 0}));
  // A time that does not convert at all is not valid either.
  EXPECT_FALSE(imgcore::IsValidFileTime(FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}));
}

TEST(ImgcoreSupport, PackedTimeStamps) {
  struct Case {
    SYSTEMTIME time;
    std::array<BYTE, 6> bytes;
  } cases[] = {
      // 2007-03-05, a Monday, 14:30:59.
      {{2007, 3, 1, 5, 14, 30, 59, 0}, {0x00, 0x1A, 0xE6, 0x4A, 0xE7, 0xBB}},
      // 1999-12-31, a Friday, 23:59:59.
      {{1999, 12, 5, 31, 23, 59, 59, 0}, {0x00, 0x19, 0xF9, 0x7F, 0x7E, 0xFB}},
      // 2024-02-29, a Thursday, midnight.
      {{2024, 2, 4, 29, 0, 0, 0, 0}, {0x00, 0x1D, 0x05, 0x3A, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    std::array<BYTE, 6> out{};
    out.fill(0xAA);
    imgcore::PackSystemTime(c.time, out.data());
    EXPECT_EQ(out, c.bytes) << c.time.wYear;
  }
}

TEST(ImgcoreSupport, FileNamesAndCompressedTypes) {
  EXPECT_TRUE(imgcore::IsValidFileName(u""));
  EXPECT_TRUE(imgcore::IsValidFileName(u"host_C_Drive_03-05-2007_02-30-59 PM.QPF"));
  for (const char16_t* bad : {u"a\\b", u"a/b", u"c:x", u"a*", u"a?", u"a\"b", u"a<b", u"a>b", u"a|b"}) {
    EXPECT_FALSE(imgcore::IsValidFileName(bad)) << CStringA(bad).GetString();
  }
  const std::pair<const char16_t*, bool> types[] = {
      {u"archive.ZIP", true}, {u"file.gzip", false}, {u"a.tar.GZ", true}, {u"C:\\music\\x.Mp3", true},
      {u"noext", false},      {u"", false},          {u"dir.zip\\file", false}, {u"movie.wmv", true},
  };
  for (auto [path, compressed] : types) EXPECT_EQ(imgcore::IsCompressedFileType(path), compressed) << CStringA(path).GetString();
}

class ImgcoreSupportRoot : public MachineRootTest {};

TEST_F(ImgcoreSupportRoot, ImagePasswordScramblerVectors) {
  // "secret" with the default key: padded to one block of 18 units.
  std::u16string units = u"secret";
  imgcore::ScramblePassword(units);
  const std::u16string expected = {0xFEC8, 0xFE36, 0xFF48, 0xFE39, 0xFF46, 0xFEDB, 0xFE17, 0xFEB7, 0xFF37,
                                   0xFE23, 0xFECF, 0xFE3F, 0xFF1B, 0xFEA7, 0xFE5F, 0xFE9F, 0xFF2F, 0xFE73};
  EXPECT_EQ(units, expected);
  imgcore::UnscramblePassword(units.data(), units.size());
  EXPECT_EQ(units, std::u16string(u"secret") + std::u16string(12, u'\0'));

  // 20 units: the first block only.
  std::u16string twenty(20, u'x');
  imgcore::ScramblePassword(twenty);
  EXPECT_EQ(twenty.size(), 20u);
  for (size_t i = 0; i < 18; ++i) EXPECT_NE(twenty[i], u'x') << i;
  EXPECT_EQ(twenty.substr(18), u"xx");

  // Fewer than 18 units unscramble to nothing.
  std::u16string seventeen(17, u'y');
  imgcore::UnscramblePassword(seventeen.data(), seventeen.size());
  EXPECT_EQ(seventeen, std::u16string(17, u'y'));
}

TEST_F(ImgcoreSupportRoot, ScramblerKeyComesFromTheMachineSetting) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kJobSettingsKey, key), 0u);
  ASSERT_EQ(key.SetString(kJobPasswordKeyValue, u"ABCDEFGHIJKLMNOPQR"), 0u);
  std::u16string units = u"ab";
  imgcore::ScramblePassword(units);
  EXPECT_EQ(units.substr(0, 3), (std::u16string{0xFE9A, 0xFE95, 0xFEF3}));
  // Stored credentials use the same key, unit i with key character i.
  std::u16string credential = u"ab";
  ::ScramblePassword(credential.data(), credential.size(), u"ABCDEFGHIJKLMNOPQR");
  imgcore::UnscrambleStoredCredential(credential.data(), credential.size());
  EXPECT_EQ(credential, u"ab");
  // A key of another length is not the system's: the built-in value holds.
  ASSERT_EQ(key.SetString(kJobPasswordKeyValue, u"short"), 0u);
  EXPECT_EQ(imgcore::ScramblerKey(), kDefaultJobPasswordKey);
}

TEST_F(ImgcoreSupportRoot, InProgressFlagNeedsItsKey) {
  EXPECT_EQ(imgcore::SetInProgressFlag(1), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  platform::RegistryKey key;
  EXPECT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, imgcore::kInProgressKey, key),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, imgcore::kInProgressKey, key), 0u);
  EXPECT_EQ(imgcore::SetInProgressFlag(1), 0u);
  platform::RegistryValue value;
  ASSERT_EQ(key.QueryValue(u"InProgress", value), 0u);
  EXPECT_EQ(value.type, platform::REG_BINARY);
  EXPECT_EQ(value.bytes, std::vector<BYTE>{1});
}

TEST_F(ImgcoreSupportRoot, FolderTreesAreCreatedAndRemovedWithoutFollowingLinks) {
  EXPECT_EQ(imgcore::CreateDirectoryTree(u"C:\\a"), 0);
  EXPECT_EQ(imgcore::CreateDirectoryTree(u"C:\\a"), 0);
  EXPECT_EQ(imgcore::CreateDirectoryTree(u"C:\\a\\b\\c\\d"), 0);
  EXPECT_TRUE(fs::is_directory(Root().OnC("a/b/c/d")));
  keepline::testing::WriteWholeFile(Root().OnC("file"), "x");
  EXPECT_EQ(imgcore::CreateDirectoryTree(u"C:\\file\\sub"), -1);
  EXPECT_EQ(imgcore::CreateDirectoryTree(u"C:\\file"), -1);

  imgcore::CreateDirectoryRecursive(u"C:\\r\\s\\t");
  EXPECT_TRUE(fs::is_directory(Root().OnC("r/s/t")));

  fs::create_directories(Root().OnC("keep"));
  keepline::testing::WriteWholeFile(Root().OnC("keep/precious"), "data");
  keepline::testing::WriteWholeFile(Root().OnC("a/b/ro"), "x");
  fs::permissions(Root().OnC("a/b/ro"), fs::perms::owner_read);
  fs::create_directory_symlink(Root().OnC("keep"), Root().OnC("a/b/link"));
  imgcore::DeleteDirectoryTree(u"C:\\a");
  EXPECT_FALSE(fs::exists(Root().OnC("a")));
  EXPECT_TRUE(fs::exists(Root().OnC("keep/precious")));
}

TEST_F(ImgcoreSupportRoot, ModuleFolderLeavesTheBufferWhenTheProgramIsOutsideEveryDrive) {
  char16_t buffer[8] = u"keep";
  imgcore::GetModuleFolder(buffer, 8);
  EXPECT_EQ(std::u16string(buffer), u"keep");
  Root().WritePlatformIni("[drives]\nC=/\n");
  char16_t full[512] = {};
  imgcore::GetModuleFolder(full, 512);
  std::string expected = fs::read_symlink("/proc/self/exe").parent_path().string();
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(platform::ToUtf8(full), "C:" + expected);
}

TEST_F(ImgcoreSupportRoot, FreeSpaceOfAFolderAndOfAFat32Drive) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(Root().OnC().c_str(), &vfs), 0);
  const unsigned long long freeBytes = static_cast<unsigned long long>(vfs.f_bfree) * vfs.f_frsize;
  ULONGLONG got = imgcore::GetFreeSpaceForPath(u"C:\\image.QPF");
  if (freeBytes < (1ull << 32)) {
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(freeBytes), 64.0 * 1024 * 1024);
  } else {
    EXPECT_GT(got, 0u);
  }
  EXPECT_EQ(imgcore::GetFreeSpaceForPath(u"Q:\\nowhere\\x"), 0u);

  // Drive F: is a FAT32 volume by its boot sector.
  std::string image = Root().Under("f.img");
  std::string sector(512, '\0');
  // A FAT32 parameter block: 8 sectors per cluster, 32 reserved, two FATs
  // of 2,048 sectors, root in cluster 2, 2,097,152 sectors.
  sector[11] = 0x00, sector[12] = 0x02, sector[13] = 8, sector[14] = 32, sector[16] = 2;
  sector[32] = 0, sector[33] = 0, sector[34] = 0x20, sector[35] = 0;
  sector[36] = 0, sector[37] = 0x08, sector[44] = 2;
  sector.replace(82, 8, "FAT32   ");
  sector[510] = '\x55', sector[511] = '\xAA';
  keepline::testing::WriteWholeFile(image, sector);
  fs::create_directories(Root().OnC("f/set"));
  Root().WritePlatformIni("[drives]\nC=c\nF=c/f;image=" + image + "\n");
  EXPECT_EQ(imgcore::GetVolumeFileSystemCode(u"F:\\"), imgcore::kFileSystemFat32);
  if (freeBytes < (1ull << 32) + (1ull << 30)) GTEST_SKIP() << "the test folder's volume has less than 5 GiB free";
  EXPECT_EQ(imgcore::GetFreeSpaceForPath(u"F:\\set\\image.QPF"), 4294705151ull);
}

TEST(ImgcoreSupport, UpdateSequenceIsCheckedInEverySector) {
  auto record = [](DWORD size) {
    std::vector<BYTE> r(size, 0x11);
    const DWORD sectors = size / 512;
    r[48] = 0x34, r[49] = 0x12;  // sequence number
    for (DWORD k = 0; k < sectors; ++k) {
      r[50 + 2 * k] = static_cast<BYTE>(0xA0 + k), r[51 + 2 * k] = 0xBB;
      r[512 * k + 510] = 0x34, r[512 * k + 511] = 0x12;
    }
    return r;
  };
  for (DWORD size : {1024u, 2048u, 4096u}) {
    auto r = record(size);
    ASSERT_EQ(imgcore::FixUpdateSequence(size, 48, r.data()), 1) << size;
    for (DWORD k = 0; k < size / 512; ++k) {
      EXPECT_EQ(r[512 * k + 510], 0xA0 + k);
      EXPECT_EQ(r[512 * k + 511], 0xBB);
    }
    // A torn last sector is found, whatever the record size.
    auto torn = record(size);
    torn[size - 2] = 0x99;
    auto before = torn;
    EXPECT_EQ(imgcore::FixUpdateSequence(size, 48, torn.data()), 0) << size;
    EXPECT_EQ(torn, before);
  }
  std::vector<BYTE> other(512, 0x11);
  EXPECT_EQ(imgcore::FixUpdateSequence(512, 48, other.data()), 1);
  EXPECT_EQ(other, std::vector<BYTE>(512, 0x11));
}

struct BlockSource {
  std::vector<std::string> pieces;
  size_t next = 0;
  std::string out = {};
  std::vector<DWORD> sizes = {};
};

TEST(ImgcoreSupport, StoredBlocksAreCopiedUntilAReadGivesNothing) {
  BlockSource source{{"abc", "defgh", "i"}};
  BYTE buffer[16];
  auto read = [](BYTE* b, DWORD* size, void* c) -> DWORD {
    auto* s = static_cast<BlockSource*>(c);
    s->sizes.push_back(*size);
    *size = 8;
    if (s->next == s->pieces.size()) return 0;
    const std::string& p = s->pieces[s->next++];
    std::copy(p.begin(), p.end(), b);
    return static_cast<DWORD>(p.size());
  };
  auto write = [](const BYTE* b, DWORD count, void* c) { static_cast<BlockSource*>(c)->out.append(reinterpret_cast<const char*>(b), count); };
  EXPECT_EQ(imgcore::CopyStoredBlocks(read, write, buffer, &source, 4), 0u);
  EXPECT_EQ(source.out, "abcdefghi");
  EXPECT_EQ(source.sizes, (std::vector<DWORD>{4, 8, 8, 8}));
}

TEST(ImgcoreSupport, KeepAwakeKeepsOnlyItsFlag) {
  EXPECT_EQ(imgcore::KeepAwake(true), 0x80000000u);
  EXPECT_TRUE(imgcore::IsKeepAwake());
  EXPECT_EQ(imgcore::KeepAwake(false), 0x80000000u);
  EXPECT_FALSE(imgcore::IsKeepAwake());
}

}  // namespace
