#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/tests/FileTestRoot.h"

#include <algorithm>
#include <filesystem>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FindFileTest : public platform::testing::FileTestRoot {
 protected:
  void SetUp() override {
    FileTestRoot::SetUp();
    fs::create_directories(COnLinux("Set/Sub"));
    WriteText(COnLinux("Set/b.TXT"), "bb");
    WriteText(COnLinux("Set/a.txt"), "a");
    WriteText(COnLinux("Set/c.log"), "ccc");
    WriteText(COnLinux("top.txt"), "t");
  }
  // Every name a search hands out, in order; "!<code>" when it fails.
  std::vector<std::string> Names(const char16_t* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    FindHandle h = FindFirstFileW(pattern, &data);
    if (!h) return {"!" + std::to_string(GetLastError())};
    do names.push_back(ToUtf8(data.cFileName));
    while (FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  }
};

using List = std::vector<std::string>;

TEST_F(FindFileTest, PatternsDotsAndOrder) {
  EXPECT_EQ(Names(u"C:\\Set\\*"), (List{".", "..", "a.txt", "b.TXT", "c.log", "Sub"}));
  EXPECT_EQ(Names(u"c:\\set\\*.*"), (List{".", "..", "a.txt", "b.TXT", "c.log", "Sub"}));
  EXPECT_EQ(Names(u"C:\\Set\\*.txt"), (List{"a.txt", "b.TXT"}));
  EXPECT_EQ(Names(u"C:\\Set\\?.LOG"), (List{"c.log"}));
  EXPECT_EQ(Names(u"C:\\Set\\B.txt"), (List{"b.TXT"}));
  EXPECT_EQ(Names(u"C:\\Set\\sub"), (List{"Sub"}));
  EXPECT_EQ(Names(u"C:\\*"), (List{"Set", "top.txt"})) << "a drive root has no dots";
}

TEST_F(FindFileTest, ErrorsAsWindowsGivesThem) {
  EXPECT_EQ(Names(u"C:\\Set\\*.xyz"), (List{"!2"}));
  EXPECT_EQ(Names(u"C:\\Nowhere\\*"), (List{"!3"}));
  EXPECT_EQ(Names(u"C:\\top.txt\\*"), (List{"!3"}));
  EXPECT_EQ(Names(u"relative*"), (List{"!3"}));
  EXPECT_EQ(Names(u"Q:\\*"), (List{"!3"})) << "unmapped drive";
  FindHandle none;
  WIN32_FIND_DATAW data;
  EXPECT_FALSE(FindNextFileW(none, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FindFileTest, RecordCarriesAttributesTimesAndSize) {
  {
    FileHandle h = CreateFileW(u"C:\\Set\\huge.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0);
    ASSERT_TRUE(h);
    LARGE_INTEGER at;
    at.QuadPart = (1LL << 32) + 9;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
  }
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFileW(u"C:\\Set\\HUGE.BIN", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(data.nFileSizeHigh, 1u);
  EXPECT_EQ(data.nFileSizeLow, 9u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(data.cAlternateFileName[0], 0);
  FileHandle f = CreateFileW(u"C:\\Set\\huge.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(f, &c, &a, &w));
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, w.dwLowDateTime);
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, w.dwHighDateTime);
  EXPECT_EQ(data.ftCreationTime.dwLowDateTime, c.dwLowDateTime);

  FindHandle d = FindFirstFileW(u"C:\\Set\\Sub", &data);
  ASSERT_TRUE(d);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data.nFileSizeLow, 0u);
}

TEST_F(FindFileTest, EntriesRemovedDuringTheSearchAreSkipped) {
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFileW(u"C:\\Set\\*.txt", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(ToUtf8(data.cFileName), "a.txt");
  fs::remove(COnLinux("Set/b.TXT"));
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

}  // namespace

TEST_F(FindFileTest, TheEightBitFormSpeaksTheAnsiCodePage) {
  WriteText(COnLinux("Set/caf\xC3\xA9.txt"), "x");
  WIN32_FIND_DATAA fd;
  FindHandle h = FindFirstFileA("C:\\Set\\CAF\xC9.TXT", &fd);
  ASSERT_TRUE(h);
  EXPECT_STREQ(fd.cFileName, "caf\xE9.txt");
  EXPECT_EQ(fd.nFileSizeLow, 1u);
  std::vector<std::string> names;
  FindHandle all = FindFirstFileA("C:\\Set\\*", &fd);
  ASSERT_TRUE(all);
  do names.push_back(fd.cFileName);
  while (FindNextFileA(all, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_NE(std::find(names.begin(), names.end(), "caf\xE9.txt"), names.end());
}

TEST_F(FindFileTest, DriveTypesComeFromTheDriveTable) {
  Root().WritePlatformIni("[drives]\nC=c\nE=;optical=discs\nR=r;removable\n");
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(nullptr), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(u"e:"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeW(u"R:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeW(u"\\\\host\\share\\"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"relative"), DRIVE_NO_ROOT_DIR);
}
