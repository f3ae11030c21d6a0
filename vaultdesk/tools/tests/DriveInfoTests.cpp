#include "vaultdesk/tools/DriveInfo.h"

#include "testing/MountTableReads.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace vaultdesk::tools;

namespace {

TEST(DriveLegend, EachLineTakesTheUnitItsBytesExceed) {
  constexpr std::uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
  struct Case {
    LegendLine line;
    std::uint64_t bytes;
    const char16_t* text;
  } cases[] = {
      // Exactly 2^30 bytes is not more than 2^30: the megabyte text.
      {LegendLine::kTotal, kGiB, u"Total: 1024.00 MB (D:\\)"},
      {LegendLine::kTotal, kGiB + kGiB / 2, u"Total: 1.50 GB (D:\\)"},
      {LegendLine::kUsed, kMiB, u"Used: 1024.00 KB"},
      {LegendLine::kUsed, kMiB + 1, u"Used: 1.00 MB"},
      {LegendLine::kFree, 0, u"Free: 0.00 KB"},
      {LegendLine::kFree, 3 * kGiB, u"Free: 3.00 GB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LegendText(c.line, c.bytes, CString(u"D:\\")).str(), std::u16string(c.text)) << c.bytes;
}

TEST(DriveLegend, ThePieHasTwoSlicesAndNothingForAnEmptyVolume) {
  const Rect client{0, 0, 200, 250};
  EXPECT_FALSE(PieFor(client, DriveSizes{}).has_value());
  // A full volume: one whole used slice, a free slice of nothing.
  const auto full = PieFor(client, DriveSizes{100, 0, 100});
  ASSERT_TRUE(full);
  EXPECT_DOUBLE_EQ(full->usedEnd, 2 * M_PI);
  EXPECT_DOUBLE_EQ(full->freeEnd, 2 * M_PI);
  const auto quarter = PieFor(client, DriveSizes{400, 300, 100});
  ASSERT_TRUE(quarter);
  EXPECT_DOUBLE_EQ(quarter->usedEnd, M_PI / 2);
  EXPECT_DOUBLE_EQ(quarter->freeEnd, 2 * M_PI);
  // Area 5..195 wide, 105..245 high: centre (100, 175), radius 70.
  EXPECT_EQ(quarter->centreX, 100);
  EXPECT_EQ(quarter->centreY, 175);
  EXPECT_EQ(quarter->radius, 70);
}

class DriveListTest : public keepline::testing::MachineRootTest {};

// df's own figures for a folder: total and available bytes.
std::pair<std::uint64_t, std::uint64_t> DfSizes(const std::string& folder) {
  const auto r = keepline::testing::RunProgram({"df", "-B1", "--output=size,avail", folder});
  std::istringstream in(r.output);
  std::string header;
  std::getline(in, header);
  std::uint64_t size = 0, avail = 0;
  in >> size >> avail;
  return {size, avail};
}

TEST_F(DriveListTest, ReadableDrivesAreListedWithTheirSizesAndMissingOnesLeftOut) {
  const std::string c = Root().OnC();
  const std::string d = Root().Under("d");
  fs::create_directories(c);
  fs::create_directories(d);
  Root().WritePlatformIni("[drives]\nC=" + c + "\nD=" + d + "\nE=" + Root().Under("no-medium") + "\nF=/dev/shm\n");
  const std::vector<DriveItem> drives = ListDrives();
  std::string letters;
  for (const DriveItem& drive : drives) letters += static_cast<char>(drive.letter);
  EXPECT_EQ(letters, "CDF");
  for (const DriveItem& drive : drives) {
    SCOPED_TRACE(drive.folder);
    EXPECT_EQ(drive.root.GetLength(), 3);
    EXPECT_FALSE(drive.text.IsEmpty());
    // No label on these folders: the name of the folder the drive maps to.
    if (drive.label.IsEmpty()) {
      EXPECT_EQ(platform::ToUtf8(drive.text.str()), fs::path(drive.folder).filename().string());
    }
    // Free space moves while other programs write (tests filling /dev/shm):
    // it must lie within what df saw just before and just after, give or
    // take 64 MiB.
    const auto [dfTotal, dfFreeBefore] = DfSizes(drive.folder);
    const auto sizes = ReadDriveSizes(drive.folder);
    ASSERT_TRUE(sizes);
    const auto [dfTotalAfter, dfFreeAfter] = DfSizes(drive.folder);
    EXPECT_EQ(sizes->total, dfTotal);
    EXPECT_EQ(dfTotalAfter, dfTotal);
    const double slack = 64.0 * (1 << 20);
    EXPECT_GE(static_cast<double>(sizes->free), static_cast<double>(std::min(dfFreeBefore, dfFreeAfter)) - slack);
    EXPECT_LE(static_cast<double>(sizes->free), static_cast<double>(std::max(dfFreeBefore, dfFreeAfter)) + slack);
    EXPECT_EQ(sizes->used, sizes->total - sizes->free);
  }
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(platform::ToUtf8(drives[2].fileSystem.str()), "tmpfs");
  EXPECT_FALSE(ReadDriveSizes(Root().Under("no-medium")).has_value());
}

// The list of many drives reads the mount table once for their names and
// file systems, not once or more a drive (a mount elsewhere on the machine
// meanwhile costs a read more).
TEST_F(DriveListTest, ManyDrivesAreListedFromOneReadOfTheMountTable) {
  std::string table = "[drives]\n";
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string folder = letter == 'Y' ? std::string("/dev/shm") : Root().Under(std::string("drive-") + letter);
    if (letter != 'Y') fs::create_directories(folder);
    table += std::string(1, letter) + "=" + folder + "\n";
  }
  Root().WritePlatformIni(table);
  keepline::testing::MountTableReads reads;
  const std::vector<DriveItem> drives = ListDrives();
  EXPECT_LE(reads.Count(), 3);
  ASSERT_EQ(drives.size(), 24u);
  for (const DriveItem& drive : drives) {
    if (drive.label.IsEmpty()) {
      EXPECT_EQ(platform::ToUtf8(drive.text.str()), fs::path(drive.folder).filename().string());
    }
  }
  EXPECT_EQ(platform::ToUtf8(drives[22].fileSystem.str()), "tmpfs") << "Y: is mounted at its folder";
}

// A drive without a label is shown by its folder's own name, as a file
// manager shows a mount: the last component, the root as "/".
TEST(DriveListText, AFolderIsShownByItsLastComponent) {
  const struct {
    const char* folder;
    const char16_t* name;
  } cases[] = {{"/", u"/"},           {"/media/ann/USB", u"USB"}, {"/media/ann/USB/", u"USB"},
               {"//", u"/"},          {"/srv", u"srv"},           {"/mnt/Grüße", u"Grüße"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vaultdesk::FolderShownName(c.folder).str(), c.name) << c.folder;
  }
}

TEST(DriveListText, ALabelledVolumeShowsLabelAndFileSystem) {
  EXPECT_EQ(DriveListText(CString(u"Backups"), CString(u"G:\\"), CString(u"ext4")).str(), u"Backups (ext4)");
  // No label and no folder in the drive table: a disk of that letter.
  EXPECT_EQ(DriveListText(CString(), CString(u"G:\\"), CString(u"ext4")).str(), u"Disk (G:)");
}

// A drive on a network mount is named after its share, as a universal name
// shows it; FUSE over a local folder is a network drive naming no server (the
// drive type lists every FUSE drive among the network drives); a local file
// system stays a local disk. The mounts as /proc/self/mountinfo gives their type and source.
TEST(DriveListText, ANetworkDriveIsNamedAfterItsShare) {
  const struct {
    const char* type;
    const char* source;
    const char16_t* name;
  } cases[] = {
      {"nfs", "fs1:/export/home", u"home (\\\\fs1\\export) (N:)"},
      {"nfs4", "fs1.example.org:/", u"fs1.example.org (N:)"},
      {"cifs", "//fs1/Backups", u"Backups (\\\\fs1) (N:)"},
      {"cifs", "//fs1/Backups/2026/", u"2026 (\\\\fs1\\Backups) (N:)"},
      {"smb3", "//192.0.2.7/share", u"share (\\\\192.0.2.7) (N:)"},
      {"fuse.sshfs", "backup@nas:/srv/data", u"data (\\\\nas\\srv) (N:)"},
      {"fuse.sshfs", "[::1]:/srv", u"srv (\\\\::1) (N:)"},
      {"fuse.rclone", "remote:bucket/sets", u"sets (\\\\remote\\bucket) (N:)"},
      {"nfs", "", u"Network Drive (N:)"},
      {"fuse.bindfs", "/home/u/source", u"Network Drive (N:)"},
      {"fuse.lxcfs", "lxcfs", u"Network Drive (N:)"},
      {"fuse", "/dev/fuse", u"Network Drive (N:)"},
      {"ext4", "/dev/sda1", u"Disk (N:)"},
      {"tmpfs", "tmpfs", u"Disk (N:)"},
      {"overlay", "overlay", u"Disk (N:)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.source);
    const auto share = vaultdesk::NetworkShareOfMount(c.type, c.source);
    EXPECT_EQ(DriveListText(CString(), CString(u"N:\\"), CString(u"x"), share).str(), c.name);
    EXPECT_EQ(vaultdesk::DriveDisplayName(CString(u"N"), share).str(), c.name);
  }
  // A label still names the volume.
  EXPECT_EQ(DriveListText(CString(u"Team"), CString(u"N:\\"), CString(u"cifs"),
                          vaultdesk::NetworkShareOfMount("cifs", "//fs1/Backups"))
                .str(),
            u"Team (cifs)");
  // A local folder's drive is a local disk (the test's folders are local).
  EXPECT_FALSE(vaultdesk::NetworkShareOfFolder(fs::temp_directory_path().string()).has_value());
}

}  // namespace
