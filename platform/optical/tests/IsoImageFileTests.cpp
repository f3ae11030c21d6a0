// Copying the contents of an ISO image onto a drive, with the image made by xorriso.
#include "platform/core/String.h"
#include "platform/optical/IsoImageFile.h"
#include "platform/optical/tests/OpticalTestRoot.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace platform;
using namespace optical_test;
namespace fs = std::filesystem;

namespace {

class IsoImageFileTest : public OpticalTest {};

using keepline::testing::ReadWholeFile;

void CountProgress(void* data, ULONGLONG done, ULONGLONG total) {
  // The callback's `data` is a bare pointer, so the cast holds only if the caller passes a vector
  // of exactly this pair type, as the copy test does with &calls.
  auto* calls = static_cast<std::vector<std::pair<ULONGLONG, ULONGLONG>>*>(data);
  calls->emplace_back(done, total);
}

TEST_F(IsoImageFileTest, ContentsAreCopiedOntoTheDrive) {
  if (!HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed; no image to copy";
  std::string src = m_root + "/src";
  fs::create_directories(src + "/Boot/Fonts");
  std::ofstream(src + "/bootmgr") << "boot manager";
  std::ofstream(src + "/Boot/BCD") << std::string(5000, 'b');
  std::ofstream(src + "/Boot/Fonts/Mixed Case.ttf") << "font";
  // Drive C: is mapped to srv/c of the test root, so this host path is the file that the test
  // opens as C:\Boot\Winpex86.iso.
  std::string iso = m_root + "/srv/c/Boot/Winpex86.iso";
  fs::create_directories(fs::path(iso).parent_path());
  auto made = RunProgram({"xorriso", "-as", "mkisofs", "-R", "-J", "-o", iso, src});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  CISOImageFile image;
  ASSERT_EQ(image.OpenIsoImageFile(u"C:\\Boot\\Winpex86.iso"), kOptOk);
  ASSERT_EQ(image.CopyIsoToDir(u"D:"), kOptOk);
  // Checked between the two copies, so the nested folders must come from CopyIsoToDir and not from
  // the file copy after it.
  EXPECT_TRUE(fs::is_directory(m_root + "/srv/d/Boot/Fonts"));
  std::vector<std::pair<ULONGLONG, ULONGLONG>> calls;
  ASSERT_EQ(image.CopyIsoToFile(u"D:", CountProgress, &calls), kOptOk);
  EXPECT_EQ(image.CloseIsoImageFile(1), kOptOk);
  EXPECT_EQ(ReadWholeFile(m_root + "/srv/d/bootmgr"), "boot manager");
  EXPECT_EQ(ReadWholeFile(m_root + "/srv/d/Boot/BCD"), std::string(5000, 'b'));
  EXPECT_EQ(ReadWholeFile(m_root + "/srv/d/Boot/Fonts/Mixed Case.ttf"), "font");
  // Three files give three progress calls, and the last must report done equal to total: 12 bytes
  // of "boot manager", 5000 of BCD and 4 of "font", 5016 in all.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back().first, calls.back().second);
  EXPECT_EQ(calls.back().second, 12u + 5000u + 4u);
}

TEST_F(IsoImageFileTest, MissingOrForeignFilesAreRefused) {
  CISOImageFile image;
  EXPECT_EQ(image.OpenIsoImageFile(u"C:\\Boot\\none.iso"), kOptFileNotFound);
  std::string junk = m_root + "/junk.iso";
  std::ofstream(junk) << std::string(100000, 'j');
  // This file exists, so the refusal must come from its content, 100000 times the letter j, and
  // not from a failed lookup.
  EXPECT_EQ(image.OpenIsoImageFile(FromUtf8(junk).c_str()), kOptFormatNotSupported);
  // Both opens failed, so the object has no image to copy from and each copy is refused.
  EXPECT_EQ(image.CopyIsoToDir(u"D:"), kOptInvalidParameter);
  EXPECT_EQ(image.CopyIsoToFile(u"D:", nullptr, nullptr), kOptInvalidParameter);
}

}  // namespace
