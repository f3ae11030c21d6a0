/*
 * Tests how volumes are recognised, labelled and checked, on real FAT and NTFS images made by the
 * system's tools. Each fixture test makes its images under the test's machine root, then ties them
 * to drive letters in the platform ini, and only then calls the tools, which find a volume by its
 * letter or number. An ini entry with "image=" gives a raw volume, and a bare folder name gives a
 * mounted folder without one.
 */
#include "imgcore/VolumeAccess.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/DiskTools.h"
#include "imgcore/disk/VolumeProbe.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/registry/Registry.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace imgcore;

namespace {

class DiskToolsTest : public keepline::testing::MachineRootTest {
 protected:
  std::string Image(const std::string& name, std::uint64_t mib) {
    std::string image = Root().Under(name);
    disktest::MakeSparseFile(image, mib << 20);
    return image;
  }
};

// Case makes no difference, but the whole name has to match: NTFS5 has a code of its own and exFAT
// isn't taken for FAT. Unknown and empty names give 0.
TEST(FileSystemNames, CodesOfTheReportedNames) {
  struct Case {
    const char16_t* name;
    DWORD code;
  } cases[] = {{u"NTFS", 3}, {u"ntfs", 3}, {u"FAT32", 2}, {u"FAT16", 1}, {u"NTFS5", 4},
               {u"FAT", 1},  {u"fat", 1},  {u"exFAT", 0}, {u"CDFS", 0},  {u"", 0}};
  for (const auto& c : cases) EXPECT_EQ(FileSystemCodeOfName(c.name), c.code) << platform::ToUtf8(c.name);
}

TEST_F(DiskToolsTest, CodesAndLabelsOfRealVolumes) {
  std::string fat12 = Image("fat12.img", 2), fat16 = Image("fat16.img", 32), fat32 = Image("fat32.img", 64);
  std::string ntfs = Image("ntfs.img", 16), none = Image("none.img", 1), bad = Image("bad.img", 32);
  disktest::MakeFat(fat12, 0, 4096, 12, "TWELVE", {"-h", "0"});
  disktest::MakeFat(fat16, 0, 65536, 16, "", {"-h", "0"});
  disktest::MakeFat(fat32, 0, 131072, 32, "THIRTYTWO", {"-h", "0"});
  disktest::MakeNtfs(Root().Path(), ntfs, 0, 32768, "Systeem");
  disktest::MakeFat(bad, 0, 65536, 16, "", {"-h", "0"});
  // Formatted like fat16.img first, so this one byte is what separates code 0 for I: from code 1
  // for E:.
  disktest::WriteRange(bad, 13, std::string(1, '\0'));  // sectors per cluster 0
  Root().WritePlatformIni("[drives]\nC=c\nD=;image=" + fat12 + "\nE=;image=" + fat16 + "\nF=;image=" + fat32 +
                          "\nG=;image=" + ntfs + "\nH=;image=" + none + "\nI=;image=" + bad + "\nJ=c\n");
  std::filesystem::create_directories(Root().OnC());
  EXPECT_EQ(GetFileSystemCode(u"D:\\"), 1);
  EXPECT_EQ(GetFileSystemCode(u"E:\\"), 1);
  EXPECT_EQ(GetFileSystemCode(u"f:\\"), 2);
  EXPECT_EQ(GetFileSystemCode(u"G:\\"), 3);
  EXPECT_EQ(GetFileSystemCode(u"H:\\"), 0);
  EXPECT_EQ(GetFileSystemCode(u"I:\\"), 0) << "a parameter block with sectors per cluster 0";
  EXPECT_EQ(GetFileSystemCode(u"Q:\\"), 0);
  EXPECT_EQ(GetVolumeFileSystemCode(u"G:\\"), 3u) << "one routine under both names";

  // Drives are numbered from A = 1, so D is 4, G is 7, J is 10 and Q, which has no entry, is 17.
  // An empty label still counts as success.
  struct Label {
    int drive;
    std::u16string text;
  } labels[] = {{4, u"TWELVE"}, {5, u""}, {6, u"THIRTYTWO"}, {7, u"Systeem"}};
  for (const auto& l : labels) {
    // Cleared on each pass, so a label left by the previous drive can't satisfy the comparison.
    char16_t buffer[260] = {};
    EXPECT_TRUE(GetVolumeLabel(l.drive, buffer)) << l.drive;
    EXPECT_EQ(std::u16string(buffer), l.text) << l.drive;
  }
  char16_t buffer[260] = {};
  EXPECT_TRUE(GetVolumeLabel(10, buffer)) << "a mounted folder without a label";
  EXPECT_FALSE(GetVolumeLabel(17, buffer));
  // mlabel changes the directory label; the parameter block's copy stays.
  disktest::Run({"/usr/bin/mlabel", "-i", fat32, "::RENAMED"});
  EXPECT_TRUE(GetVolumeLabel(6, buffer));
  EXPECT_EQ(std::u16string(buffer), u"RENAMED");
}

TEST_F(DiskToolsTest, ChecksRunTheSettingsProgramWithAPipe) {
  std::string fat = Image("fat.img", 32), ntfs = Image("ntfs.img", 16);
  disktest::MakeFat(fat, 0, 65536, 16, "", {"-h", "0"});
  disktest::MakeNtfs(Root().Path(), ntfs, 0, 32768);
  Root().WritePlatformIni("[drives]\nC=c\nE=;image=" + fat + "\nG=;image=" + ntfs + "\nH=c\n");
  // A recording stub in place of each check program.
  std::string record = Root().Under("record");
  std::string stub = Root().Under("stub.sh");
  // The stub appends each argument on a line of its own to the record, copies its standard input
  // to record.in and exits with 3, a status that shows the program's own result is handed back.
  // Its cat runs until the input is closed, so the caller has to close the pipe for the check to
  // end.
  std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record
                      << "'; done\ncat > '" << record << ".in'\nexit 3\n";
  ::chmod(stub.c_str(), 0755);
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kDiskToolsKey, key), 0u);
  key.SetString(u"FatCheckProgram", platform::FromUtf8(stub));
  key.SetString(u"NtfsCheckProgram", platform::FromUtf8(stub));

  std::vector<std::string> logged;
  auto old = SetDiskLogHook([&](const std::string& line) { logged.push_back(line); });
  // The scripted form passes repair switches before the image and answers on the pipe with Y and
  // an empty line, each ended by CR LF.
  EXPECT_EQ(RunChkdskScript(5), 3);
  EXPECT_EQ(keepline::testing::ReadWholeFile(record), "-a\n-w\n" + fat + "\n");
  EXPECT_EQ(keepline::testing::ReadWholeFile(record + ".in"), "Y\r\n\r\n");
  // The stub appends to the record, so the first run's arguments must go before the second is
  // compared. record.in is overwritten by each run.
  std::filesystem::remove(record);
  // The plain form passes just the image and sends nothing on the pipe.
  EXPECT_EQ(RunChkdsk(7), 3);
  EXPECT_EQ(keepline::testing::ReadWholeFile(record), ntfs + "\n");
  EXPECT_EQ(keepline::testing::ReadWholeFile(record + ".in"), "");
  EXPECT_EQ(RunChkdsk(8), -1) << "no raw volume";
  // The hook refers to the local vector logged, so the old one is put back before the test ends.
  SetDiskLogHook(old);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_NE(logged[0].find("exit status 3"), std::string::npos) << logged[0];
  EXPECT_TRUE(RunDiskpartAutomount());
  EXPECT_FALSE(std::filesystem::exists(Root().OnC("Part.bat")));
}

TEST_F(DiskToolsTest, RealCheckOfAFatVolume) {
  std::string fat = Image("fat.img", 32);
  disktest::MakeFat(fat, 0, 65536, 16, "", {"-h", "0"});
  Root().WritePlatformIni("[drives]\nC=c\nE=;image=" + fat + "\n");
  // No check program is set in the registry here, so the default one runs, and a freshly made
  // volume has to give 0.
  EXPECT_EQ(RunChkdsk(5), 0);
}

}  // namespace
