#include "imgcore/VolumeAccess.h"
#include "imgcore/VolumeFormatter.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using keepline::testing::FindProgram;
using keepline::testing::RunProgram;

namespace {

class ImgcoreFormatter : public keepline::testing::MachineRootTest {
 protected:
  // Drive F: over an empty image file of `kib` KiB.
  std::string MakeVolume(int kib) {
    std::string image = Root().Under("volume.img");
    // FailuresAnswerZero calls this twice under one root; a new file keeps bytes of an earlier
    // attempt out of the next volume.
    fs::remove(image);
    {
      std::FILE* f = std::fopen(image.c_str(), "wb");
      EXPECT_NE(f, nullptr);
      std::fclose(f);
    }
    // Growing the empty file gives a volume that reads as zeros: 64 << 10 KiB, shifted by 10
    // again, is 67,108,864 bytes, or 64 MiB.
    fs::resize_file(image, static_cast<std::uintmax_t>(kib) << 10);
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + image + "\n");
    return image;
  }
  // Looks in fixed folders because the sbin ones are often not on an ordinary user's PATH.
  static bool Have(const char* program) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
      if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
    }
    return false;
  }
};

TEST_F(ImgcoreFormatter, Fat32VolumeIsAcceptedByFsck) {
  if (!Have("mkfs.fat") || !Have("fsck.fat")) GTEST_SKIP() << "dosfstools is not installed";
  std::string image = MakeVolume(64 << 10);
  imgcore::VolumeFormatRecord volume{6, u"KLTEST"};
  // 64 MiB in 4096-byte clusters is 16,384 clusters, a count that would normally mean FAT16, so
  // FAT32 has to come from the request.
  ASSERT_EQ(imgcore::FormatVolume(volume, imgcore::kFileSystemFat32, 4096), 1);
  // The name is padded with spaces to eight characters, so the comparison takes exactly eight and
  // needs no terminator.
  EXPECT_EQ(std::string(volume.fileSystemName, 8), "FAT32   ");
  // With -n the check only reads, so the image stays as the formatter left it.
  auto check = RunProgram({"/usr/sbin/fsck.fat", "-n", image});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(imgcore::GetVolumeFileSystemCode(u"F:\\"), imgcore::kFileSystemFat32);
}

TEST_F(ImgcoreFormatter, Fat16VolumeIsAcceptedByFsck) {
  if (!Have("mkfs.fat") || !Have("fsck.fat")) GTEST_SKIP() << "dosfstools is not installed";
  std::string image = MakeVolume(32 << 10);
  imgcore::VolumeFormatRecord volume{6, u""};
  ASSERT_EQ(imgcore::FormatVolume(volume, imgcore::kFileSystemFat16, 2048), 1);
  EXPECT_EQ(std::string(volume.fileSystemName, 8), "FAT16   ");
  auto check = RunProgram({"/usr/sbin/fsck.fat", "-n", image});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(imgcore::GetVolumeFileSystemCode(u"f:\\"), imgcore::kFileSystemFat16);
}

TEST_F(ImgcoreFormatter, NtfsVolumeIsAcceptedByNtfsinfo) {
  std::string ntfsinfo = FindProgram("ntfsinfo");
  if (!Have("mkntfs") || ntfsinfo.empty()) GTEST_SKIP() << "ntfs-3g is not installed";
  std::string image = MakeVolume(32 << 10);
  imgcore::VolumeFormatRecord volume{6, u"KLTEST"};
  ASSERT_EQ(imgcore::FormatVolume(volume, imgcore::kFileSystemNtfs, 4096), 1);
  EXPECT_EQ(std::string(volume.fileSystemName, 8), "NTFS    ");
  auto info = RunProgram({ntfsinfo, "-m", image});
  EXPECT_EQ(info.exitCode, 0) << info.output;
  // Label and cluster size are read from the volume itself, which shows that both reached mkntfs.
  EXPECT_NE(info.output.find("Volume Name: KLTEST"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Cluster Size: 4096"), std::string::npos) << info.output;
  EXPECT_EQ(imgcore::GetVolumeFileSystemCode(u"F:\\"), imgcore::kFileSystemNtfs);
}

TEST_F(ImgcoreFormatter, FailuresAnswerZero) {
  if (!Have("mkfs.fat")) GTEST_SKIP() << "dosfstools is not installed";
  imgcore::VolumeFormatRecord volume{6, u""};
  // No raw volume behind the drive.
  Root().WritePlatformIni("[drives]\nC=c\nF=c\n");
  EXPECT_EQ(imgcore::FormatVolume(volume, imgcore::kFileSystemFat32, 4096), 0);
  // A volume far too small for FAT32: the formatter fails, and so does the call.
  std::string image = MakeVolume(16);
  EXPECT_EQ(imgcore::FormatVolume(volume, imgcore::kFileSystemFat32, 512), 0);
  // A cluster size that is no power of two never reaches the formatter.
  MakeVolume(64 << 10);
  EXPECT_EQ(imgcore::FormatVolume(volume, imgcore::kFileSystemFat32, 3000), 0);
  // The image was just made anew and the format was refused, so no file system may be recognised
  // on it.
  EXPECT_EQ(imgcore::GetVolumeFileSystemCode(u"F:\\"), imgcore::kFileSystemOther);
}

TEST(ImgcoreFormatterCommand, LabelAndPathStayArguments) {
  if (FindProgram("mkfs.fat").empty() && !fs::exists("/usr/sbin/mkfs.fat")) GTEST_SKIP() << "dosfstools is not installed";
  // A path starting with a dash would be taken for an option, so the answer is an empty command.
  EXPECT_TRUE(imgcore::FormatterCommand("-weird path", imgcore::kFileSystemFat32, 8192, u"x").empty());
  auto argv = imgcore::FormatterCommand("/srv/a volume", imgcore::kFileSystemFat32, 8192, u"x; rm -rf /");
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv.back(), "/srv/a volume");
  // The label must stay one whole element, shell characters included.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "x; rm -rf /"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "16"), argv.end());  // 8192 / 512 sectors per cluster
}

// An image's FAT count and root directory size go to mkfs.fat; FAT32 has no
// fixed root.
TEST(ImgcoreFormatterCommand, FatCountAndRootEntriesAreTheImages) {
  if (FindProgram("mkfs.fat").empty() && !fs::exists("/usr/sbin/mkfs.fat")) GTEST_SKIP() << "dosfstools is not installed";
  // Matches an option only with its value right behind it, so a "1" elsewhere in the command does
  // not count.
  auto has = [](const std::vector<std::string>& argv, const std::string& option, const std::string& value) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == option && argv[i + 1] == value) return true;
    return false;
  };
  // The last three arguments are the FAT count, the FAT width in bits and the root entries.
  const auto fat16 = imgcore::FormatterCommand("/v", imgcore::kFileSystemFat16, 2048, u"", nullptr, 1, 16, 1024);
  EXPECT_TRUE(has(fat16, "-f", "1"));
  EXPECT_TRUE(has(fat16, "-r", "1024"));
  EXPECT_TRUE(has(imgcore::FormatterCommand("/v", imgcore::kFormatFat12, 2048, u"", nullptr, 2, 12, 224), "-r", "224"));
  // 1024 root entries are passed here too, and must be dropped for FAT32.
  const auto fat32 = imgcore::FormatterCommand("/v", imgcore::kFileSystemFat32, 512, u"", nullptr, 1, 32, 1024);
  EXPECT_TRUE(has(fat32, "-f", "1"));
  EXPECT_EQ(std::find(fat32.begin(), fat32.end(), "-r"), fat32.end());
  // Without an image's figures no root size is given, which leaves it to mkfs.fat.
  const auto plain = imgcore::FormatterCommand("/v", imgcore::kFileSystemFat16, 2048, u"");
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "-r"), plain.end());
}

}  // namespace
