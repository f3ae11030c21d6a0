// The disc set's arithmetic and names, without a drive: free space from a
// block count, the room of a volume, the volume change at the room's end,
// the span size's floor, the names of first and closed volumes and of the
// map files, and where a byte of a packet-written file lies.
#include "auxcore/backup/SetNaming.h"
#include "auxcore/disc/DiscBackupCompletion.h"
#include "auxcore/disc/DiscBackupJob.h"
#include "common/DiscFileReader.h"
#include "auxcore/disc/DiscVolumeWriter.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The reserve of 16384 blocks comes off first, then packet writing pays for its link blocks. With
// 100000 blocks left and packets of 32, the expected 78118 fits 100000 / 32 + 1 = 3126 packets at
// 7 link blocks each, 21882 in all. With 5 blocks left and packets of 1 the overhead is the
// larger, and the result stays at 0 instead of wrapping.
TEST(DiscRules, FreeSpaceKeepsTheReserveCountsLinkBlocksAndStopsAtTheCeiling) {
  struct Case {
    const char* label;
    QWORD blocks;
    bool packet;
    BYTE packetSize;
    int rc;
    // In bytes, 2048 to a block. The ceiling 4294705151 is the largest 32-bit value less 262144,
    // far under the 8158445568 bytes that 4000000 blocks would give.
    QWORD free;
  } cases[] = {
      {"exactly the reserve", 16384, false, 0, 0, 0},
      {"below the reserve", 100, true, 32, 0, 0},
      {"one block over", 16385, false, 0, 0, 2048},
      {"packet writing", 100000 + 16384, true, 32, 0, 78118ull * 2048},
      {"overhead above the blocks", 16384 + 5, true, 1, 0, 0},
      {"packet size 0", 50000, true, 0, 1101, 0},
      {"track-at-once ignores the packet size", 50000, false, 0, 0, (50000ull - 16384) * 2048},
      {"a DVD is cut at the ceiling", 4000000, false, 0, 0, 4294705151ull},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a result of 0 has to be written by the function.
    QWORD free = 12345;
    EXPECT_EQ(DiscFreeSpaceFromBlocks(c.blocks, c.packet, c.packetSize, &free), c.rc) << c.label;
    // On an error only the code is checked; the output is left open.
    if (c.rc == 0) {
      EXPECT_EQ(free, c.free) << c.label;
    }
  }
}

TEST(DiscRules, RoomLeftNeverWrapsBelowZero) {
  // The second argument 10 costs 22 bytes, which fits two bytes a unit plus two more.
  EXPECT_EQ(DiscRoomLeft(100000000, 10, 1000, 5000), 100000000ull - 22 - 1000 - 5000 - kDiscTrailerReserve);
  // Catalog bytes past the free space: 0, so that the next buffer changes the volume.
  EXPECT_EQ(DiscRoomLeft(kDiscTrailerReserve + 100, 0, 200, 0), 0u);
  // The values are unsigned: a wrapped difference would look like a huge room, and the volume
  // change would not come.
  EXPECT_EQ(DiscRoomLeft(0, 40, 0, 0), 0u);
}

TEST(DiscRules, ABufferThatExactlyReachesTheRoomChangesTheVolume) {
  // 1000 + 24 reaches 1024 exactly and already counts as full; 1023 does not.
  EXPECT_TRUE(DiscBufferChangesVolume(1000, 24, 1024));
  EXPECT_FALSE(DiscBufferChangesVolume(1000, 23, 1024));
  // With no room left even an empty buffer asks for the next volume.
  EXPECT_TRUE(DiscBufferChangesVolume(0, 0, 0));
  EXPECT_TRUE(DiscBufferChangesVolume(0, 262144, 100));
}

TEST(DiscRules, ASpanSizeMustLeaveRoomBesideTheTrailerReserve) {
  // 0 passes although 1 and 13 are refused, so it is a case of its own and not a small size.
  EXPECT_TRUE(DiscSpanSizeUsable(0));
  EXPECT_FALSE(DiscSpanSizeUsable(1));
  EXPECT_FALSE(DiscSpanSizeUsable(13));
  EXPECT_TRUE(DiscSpanSizeUsable(14));
  EXPECT_TRUE(DiscSpanSizeUsable(650));
}

TEST(DiscRules, VolumeNamesBySetKindWriteModeAndRun) {
  struct Case {
    DWORD kind;
    char16_t mode;
    DWORD run;
    const char16_t* name;
  } cases[] = {
      {1, u'e', 0, u"Daily.QBF"}, {1, u'e', 2, u"Daily.2.QBF"}, {2, u'e', 3, u"Daily.3.QBF"},
      {2, u'f', 0, u"Daily.1.QBF"}, {2, u'f', 5, u"Daily.1.QBF"}, {1, u'f', 4, u"Daily.QBF"},
      {1, u'g', 4, u"Daily.QBF"}, {2, u'g', 4, u"Daily.QBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiscFirstVolumeName(u"Daily", c.kind, c.mode, c.run), CString(c.name))
        << c.kind << " " << static_cast<char>(c.mode) << " " << c.run;
  }
  EXPECT_EQ(DiscVolumeBase(u"E:\\Daily.QBS"), CString(u"Daily"));
  // Only the last extension goes; a dot inside the job name stays.
  EXPECT_EQ(DiscVolumeBase(u"E:\\backups\\My.Job.QBS"), CString(u"My.Job"));
  // A closed volume keeps the run number, and the reader's rule finds the last volume.
  EXPECT_EQ(MakeClosedVolumeName(u"Daily.2.QBF", 1), CString(u"Daily.2_001.QBF"));
  // The last volume carries no _001 style suffix, so dropping that suffix from a closed volume's
  // name leads to it, with the run number 2 kept.
  EXPECT_EQ(LastVolumeFromListName(u"Daily.2_001.QBF"), CString(u"Daily.2.QBF"));
  EXPECT_EQ(MakeClosedVolumeName(u"Daily.QBF", 12), CString(u"Daily_012.QBF"));
}

TEST(DiscRules, WriteModesFromTheJobWord) {
  EXPECT_EQ(DiscWriteModeOf(u"append"), u'e');
  EXPECT_EQ(DiscWriteModeOf(u"APPEND"), u'e');
  EXPECT_EQ(DiscWriteModeOf(u"Overwrite"), u'f');
  EXPECT_EQ(DiscWriteModeOf(u"prompt"), u'g');
  // An empty word gets the same mode as prompt.
  EXPECT_EQ(DiscWriteModeOf(u""), u'g');
}

// The run number goes in front of the closing _map, and run 0 adds none. Other underscores are
// left alone: My_Job_map becomes My_Job.3_map, the one in the folder m_x is not taken for the
// suffix, and a name without _map gets it.
TEST(DiscRules, MapFilesAreNamedSoThatEachRunFindsThePreviousOne) {
  const CString map = u"C:\\data\\Reports\\Backup\\Standard\\Daily_map.QBS";
  EXPECT_EQ(DiscMapDescriptorName(map, 0), CString(u"C:\\data\\Reports\\Backup\\Standard\\Daily_map.QBS"));
  EXPECT_EQ(DiscMapDescriptorName(map, 1), CString(u"C:\\data\\Reports\\Backup\\Standard\\Daily.1_map.QBS"));
  EXPECT_EQ(DiscMapCatalogName(map, 2), CString(u"C:\\data\\Reports\\Backup\\Standard\\Daily.2_map.QBF"));
  EXPECT_EQ(DiscMapDescriptorName(u"C:\\m\\My_Job_map.QBS", 3), CString(u"C:\\m\\My_Job.3_map.QBS"));
  EXPECT_EQ(DiscMapDescriptorName(u"C:\\m_x\\plain.QBS", 0), CString(u"C:\\m_x\\plain_map.QBS"));
}

TEST(DiscRules, PacketWrittenFilesSkipTheirLinkBlocks) {
  // 65536 bytes are 32 blocks of 2048, one whole packet, so the byte lies past that packet's 7
  // link blocks, at 1039. One byte earlier is still block 31 of the first packet.
  EXPECT_EQ(DiscBlockOfPosition(1000, 65536, 32, 7), 1000u + 32 + 7);
  EXPECT_EQ(DiscBlockOfPosition(1000, 65535, 32, 7), 1000u + 31);
  // Packet size 0 means no packets: the position is just divided by 2048 and the 7 is ignored, so
  // 3100 lies in block 1001.
  EXPECT_EQ(DiscBlockOfPosition(1000, 100, 0, 0), 1000u);
  EXPECT_EQ(DiscBlockOfPosition(1000, 3100, 0, 7), 1001u);
}

// The job's working folder is emptied without following a link out of it.
TEST(DiscRules, TheWorkingFolderIsEmptiedWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  keepline::testing::TempMachineRoot root;
  const std::string work = root.OnC("temp/7");
  const std::string outside = root.OnC("keep");
  fs::create_directories(work + "/sub/deeper");
  fs::create_directories(outside);
  keepline::testing::WriteWholeFile(outside + "/precious.txt", "keep me");
  keepline::testing::WriteWholeFile(work + "/sub/deeper/old.tmp", "old");
  keepline::testing::WriteWholeFile(work + "/readonly.tmp", "ro");
  // A file without write permission must not stop the emptying.
  fs::permissions(work + "/readonly.tmp", fs::perms::owner_read);
  // Descending through this link would delete precious.txt outside the working folder; the link
  // itself still has to go, or the folder would not be empty.
  fs::create_directory_symlink(outside, work + "/link-to-folder");
  fs::create_symlink(outside + "/precious.txt", work + "/link-to-file");
  ASSERT_TRUE(EmptyServiceFolder(u"C:\\temp\\7"));
  // The folder itself stays, only its content is removed.
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(keepline::testing::ReadWholeFile(outside + "/precious.txt"), "keep me");
}

}  // namespace
