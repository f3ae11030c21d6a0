// The files of a backup set found beside one of them: catalogs by their
// signature and minor type, image segments by their tails.
#include "vaultdesk/shell/ShellUtilities.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "auxcore/backup/SetDescriptor.h"
#include "imgcore/container/ImageRecords.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace vaultdesk {
namespace {

using keepline::testing::WriteWholeFile;

// Writes small made-up catalogs and image segments into a temporary folder and checks which files
// the two searches return for a given one. Catalog and Segment fill in only the header and trailer
// fields the cases need, so that a file's name can be set against its content. A search answers 1
// with the paths in the list, or -1. The same list goes from call to call, so a later search has
// to replace what an earlier one left.
std::string Catalog(DWORD minor) {
  std::string bytes = keepline::testing::Utf16LeFromAscii("KPLV500");
  bytes.append(2, '\0');
  const DWORD fields[3] = {1, minor, 0};
  bytes.append(reinterpret_cast<const char*>(fields), sizeof fields);
  return bytes;
}

// The trailer leads back to the header by offset: 100 filler bytes come first, so the header lies
// at 100 and headerOffsetLow holds 100.
std::string Segment(WORD number, bool last, ULONGLONG stamp, BYTE image = 1) {
  std::string bytes(100, 'd');
  ImageSegmentHeader header{};
  std::memcpy(header.tag, "SSEP", 4);
  header.creationTime = stamp;
  const ULONGLONG at = bytes.size();
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  ImageSegmentTrailer trailer{};
  std::memcpy(trailer.tag, "ESEP", 4);
  trailer.headerOffsetLow = static_cast<DWORD>(at);
  trailer.offsets64 = 1;
  trailer.segmentNumber = number;
  trailer.last = last ? 1 : 0;
  trailer.one18 = image;
  bytes.append(reinterpret_cast<const char*>(&trailer), sizeof trailer);
  return bytes;
}

TEST(SetLists, CatalogsOfASetWithIncrementsBehind) {
  vaultdesk_test::TempDir dir;
  const std::string d = dir.Path();
  WriteWholeFile(d + "/Daily.QBS", Catalog(1));
  WriteWholeFile(d + "/Daily.2.QBS", Catalog(2));
  WriteWholeFile(d + "/Daily.3.qbs", Catalog(2));
  // Named like an increment, so only its content can keep it out of the list.
  WriteWholeFile(d + "/Daily.4.QBS", "not a catalog at all, no signature");
  WriteWholeFile(d + "/Daily.5.QBS", "KPL");  // shorter than a header
  WriteWholeFile(d + "/Other.QBS", Catalog(1));
  WriteWholeFile(d + "/Daily_map.QBS", Catalog(1));
  WriteWholeFile(d + "/Daily.2_map.QBS", Catalog(2));
  std::filesystem::create_directory(d + "/elsewhere");
  WriteWholeFile(d + "/elsewhere/Daily.9.QBS", Catalog(1));
  // The link's target is a valid catalog and its name fits the set, yet the loop below expects it
  // to be left out.
  std::filesystem::create_symlink(d + "/elsewhere/Daily.9.QBS", d + "/Daily.9.QBS");

  std::vector<std::string> list;
  ASSERT_EQ(FindBackupSets(d + "/Daily_map.QBS", list), 1);
  EXPECT_EQ(list, (std::vector<std::string>{d + "/Daily_map.QBS", d + "/Daily.2_map.QBS"}));
  ASSERT_EQ(FindBackupSets(d + "/Daily.QBS", list), 1);
  // A lower bound: the list may hold more than the three plain Daily catalogs, as long as .3 comes
  // last and the files ruled out below stay away.
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.back(), d + "/Daily.3.qbs");
  for (const std::string& path : list) {
    EXPECT_EQ(path.find("Other"), std::string::npos);
    EXPECT_EQ(path.find(".4."), std::string::npos);
    EXPECT_EQ(path.find(".5."), std::string::npos);
    EXPECT_EQ(path.find(".9."), std::string::npos);
  }
  EXPECT_EQ(FindBackupSets(d + "/Nothing.QBS", list), -1);
  EXPECT_TRUE(list.empty());
}

TEST(SetLists, SegmentsOfAnImageSetInOrderUpTo255) {
  vaultdesk_test::TempDir dir;
  const std::string d = dir.Path();
  WriteWholeFile(d + "/Single.QPF", Segment(1, true, 111));
  WriteWholeFile(d + "/Disk_001.QPF", Segment(1, false, 222));
  WriteWholeFile(d + "/Disk_002.QPF", Segment(2, false, 222));
  // The order follows the number in the trailer: 200 comes after 2 despite the gap, and Disk.qpf,
  // with no number in its name, comes last as 201.
  WriteWholeFile(d + "/Disk_0200.QPF", Segment(200, false, 222));
  WriteWholeFile(d + "/Disk.qpf", Segment(201, true, 222));
  WriteWholeFile(d + "/Older_001.QPF", Segment(1, false, 333));
  WriteWholeFile(d + "/Broken.QPF", "ESEP");
  // Like Single.QPF a last segment 1, but with one18 at 0, for which the search answers -1.
  WriteWholeFile(d + "/NoImage.QPF", Segment(1, true, 444, 0));

  std::vector<std::string> list;
  ASSERT_EQ(FindImageBackups(d + "/Single.QPF", list), 1);
  EXPECT_EQ(list, std::vector<std::string>{d + "/Single.QPF"});
  ASSERT_EQ(FindImageBackups(d + "/Disk_002.QPF", list), 1);
  EXPECT_EQ(list, (std::vector<std::string>{d + "/Disk_001.QPF", d + "/Disk_002.QPF", d + "/Disk_0200.QPF",
                                            d + "/Disk.qpf"}));
  EXPECT_EQ(FindImageBackups(d + "/Broken.QPF", list), -1);
  EXPECT_EQ(FindImageBackups(d + "/NoImage.QPF", list), -1);
  EXPECT_EQ(FindImageBackups(d + "/Missing.QPF", list), -1);
}

}  // namespace
}  // namespace vaultdesk
