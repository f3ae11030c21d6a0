/*
 * Writes image sets under a test root, then parses the files twice, once with the imagecheck
 * helpers and once with the engine's ReadSegmentTail, so the layout is not judged by the engine's
 * reader alone. One parameterised test takes sets of different shapes through that round trip and
 * compares the fields segment by segment. The other tests check segment naming, drive CFerrow32Doc
 * directly for map files and set limits, or patch bytes of a good segment and expect a given
 * refusal code. Those patches use fixed byte offsets, with the info record found 70 bytes plus the
 * variable name, password and list lengths behind the header's start, so a layout change must be
 * carried into them.
 */
#include "imgcore/EngineSupport.h"
#include "imgcore/Md5.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/container/tests/ImageSetMaker.h"
#include "imgcore/container/tests/IndependentReader.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/Files.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

// One shape of image set for the round trip. The name also serves as folder name and test name, so
// it must be unique and hold only letters, digits and underscores.
struct RoundTrip {
  const char* name;
  DWORD clusters;
  DWORD clusterSize;
  // Block counts after which a segment ends. The set has one segment more than there are cuts: {2,
  // 5} gives three, an empty list gives one.
  std::vector<DWORD> cuts;
  // Must not be null: the test reads the first unit to decide whether a password is expected.
  const char16_t* password;
  bool located;
  bool chained;
  DWORD compression;
};

class ContainerRoundTrip : public keepline::testing::MachineRootTest,
                           public ::testing::WithParamInterface<RoundTrip> {};

// Gives the plain UTF-16 text, so that names compare by content with what the parser returns.
std::u16string U16(const CString& s) { return s.str(); }

// Builds a set from the parameters, works out the expected names, then checks each segment's tail
// and block offsets, and ends with the engine's verification of the whole set.
TEST_P(ContainerRoundTrip, SegmentsReadBackFieldForField) {
  const RoundTrip& c = GetParam();
  const std::string folder = Root().OnC(std::string("sets/") + c.name);
  keepline::testing::RunProgram({"/bin/mkdir", "-p", folder});

  imagecheck::SetSpec spec;
  spec.destination = CString(u"C:\\sets\\") + CString(c.name) + u"\\name.QPF";
  spec.clusterSize = c.clusterSize;
  spec.volume = imagecheck::PatternVolume(c.clusters, c.clusterSize, 5);
  spec.used.assign(c.clusters, true);
  // Frees clusters 3, 10, 17 and so on. The used runs are thereby broken up, while clusters 0 to 2
  // stay in use, which the raw data comparison at the end of this test relies on.
  for (DWORD i = 3; i < c.clusters; i += 7) spec.used[i] = false;
  spec.cutAfterBlocks = c.cuts;
  spec.password = c.password;
  spec.located = c.located;
  spec.compression = c.compression;
  if (c.chained) {
    spec.backupType = 3;
    spec.chainPosition = 2;
    spec.chainStamp = 0x01DA111122223333ull;
    spec.changed.assign(c.clusters, false);
    // A cluster counts as changed only if it is also in use: cluster 5 is marked, but cluster 10,
    // also a multiple of 5, is free (3 + 7) and stays unmarked.
    for (DWORD i = 0; i < c.clusters; i += 5) spec.changed[i] = spec.used[i];
  }
  imagecheck::WrittenSet set = imagecheck::WriteImageSet(spec, folder);
  const std::size_t segments = c.cuts.size() + 1;
  ASSERT_EQ(set.files.size(), segments);

  std::vector<std::u16string> expectNames;
  for (std::size_t k = 1; k <= segments; ++k) {
    CString n;
    // The two zeros are literal text and not padding, so the name grows with the number: segment 3
    // is name_003.QPF and segment 10 is name_0010.QPF. The last segment takes the destination's
    // own name.
    if (k == segments) n = u"name.QPF"; else n.Format(u"name_00%d.QPF", static_cast<int>(k));
    expectNames.push_back(U16(n));
    EXPECT_EQ(U16(set.names[k - 1]), expectNames.back());
  }
  // Only a set of ten or more segments has this entry; index 9 is segment 10, the first with a
  // two-digit number.
  if (segments >= 10) {
    EXPECT_EQ(expectNames[9], u"name_0010.QPF");
  }

  ULONGLONG blocksSoFar = 0;
  for (std::size_t k = 1; k <= segments; ++k) {
    // Adds the segment number to failure messages, since the same checks run for each segment.
    SCOPED_TRACE(k);
    const std::string bytes = ReadWholeFile(set.files[k - 1]);
    imagecheck::Segment s = imagecheck::ReadSegment(bytes);
    ASSERT_EQ(s.error, "");
    const bool last = k == segments;
    EXPECT_EQ(s.segmentNumber, k);
    EXPECT_EQ(s.last, last ? 1 : 0);
    EXPECT_EQ(s.optical, 0);
    EXPECT_EQ(s.compression, c.compression);
    EXPECT_EQ(s.encoding, 5);
    EXPECT_EQ(s.level, 5);
    EXPECT_EQ(s.setName, U16(spec.setName));
    // Two bytes for each UTF-16 unit, plus two for the NUL.
    EXPECT_EQ(s.nameBytes, spec.setName.GetLength() * 2 + 2);
    EXPECT_EQ(s.backupTypeHeader, spec.backupType);
    EXPECT_EQ(s.backupTypeInfo, spec.backupType);
    EXPECT_EQ(s.creationHeader, spec.creationTime);
    EXPECT_EQ(s.creationInfo, spec.creationTime);
    EXPECT_EQ(s.chainPosition, spec.chainPosition);
    EXPECT_EQ(s.chainPositionHeader, spec.chainPosition);
    // An image outside a chain carries its own creation time as the chain stamp.
    EXPECT_EQ(s.chainStamp, c.chained ? spec.chainStamp : spec.creationTime);
    EXPECT_EQ(s.trailerDrive, spec.drive);
    EXPECT_EQ(s.clusterSize, c.clusterSize);
    // 65536 is 0x10000 and does not fit 16 bits, so the size is split within the info record: the
    // byte at 6 is 0 and the byte at 75 holds the 1 that stands for 65536.
    if (c.clusterSize == 65536) {
      EXPECT_EQ(bytes[s.headerOffset + 70 + s.nameBytes + s.passwordBytes + s.listBytes + 6], 0);
      EXPECT_EQ(bytes[s.headerOffset + 70 + s.nameBytes + s.passwordBytes + s.listBytes + 75], 1);
    }
    // Password: scrambled, and unscrambled back to the text.
    if (*c.password) {
      EXPECT_EQ(s.passwordFlag, 1);
      // The password follows the name directly and its offset counts from the start of the name,
      // so it equals the name's length in bytes. Without a password the offset is 0.
      EXPECT_EQ(s.passwordOffset, s.nameBytes);
      std::u16string units(s.password.begin(), s.password.end());
      // Compares just as many units as the password has, so a stored clear text could not pass by
      // being followed by other units.
      EXPECT_NE(units.substr(0, std::char_traits<char16_t>::length(c.password)), std::u16string(c.password));
      // Unscrambling works in place, hence the copy in units. Reading the result through c_str()
      // stops at the NUL that is stored with the text.
      imgcore::UnscramblePassword(units.data(), units.size());
      EXPECT_EQ(std::u16string(units.c_str()), std::u16string(c.password));
    } else {
      EXPECT_EQ(s.passwordFlag, 0);
      EXPECT_EQ(s.passwordBytes, 0);
      EXPECT_EQ(s.passwordOffset, 0);
    }
    // List: never cut gives none; else the names up to this segment.
    if (segments == 1) {
      EXPECT_EQ(s.listFlag, 0);
      EXPECT_EQ(s.listBytes, 0);
      EXPECT_EQ(s.listOffset, 0);
    } else {
      EXPECT_EQ(s.listFlag, 1);
      // With two cuts, segment 1 lists one name, segment 2 lists two, and the last lists all
      // three, ending in name.QPF.
      EXPECT_EQ(s.segmentNames, std::vector<std::u16string>(expectNames.begin(), expectNames.begin() + k));
    }
    // The disk record only in the last segment.
    if (last && c.located) {
      EXPECT_EQ(s.diskMark, 676);
      EXPECT_EQ(s.diskRecordBytes, 676);
      // 4608 is the boot area of an NTFS volume; its bytes must equal the start of the volume.
      EXPECT_EQ(s.bootSectorBytes, 4608);
      EXPECT_EQ(s.bootIndicator, 0x80);
      EXPECT_EQ(0, std::memcmp(s.diskRecord.data(), set.facts.diskRecord.data(), 676));
      EXPECT_EQ(0, std::memcmp(s.bootSectors.data(), spec.volume.data(), 4608));
    } else {
      EXPECT_EQ(s.bootIndicator, 0xFF);
      // The OR is zero only if all three fields are zero.
      EXPECT_EQ(s.diskMark | s.bootSectorBytes | s.diskRecordBytes, 0);
    }
    // Blocks: records of every block so far; data at their offsets.
    EXPECT_GE(s.blocks.size(), blocksSoFar);
    blocksSoFar = s.blocks.size();
    ULONGLONG dataEnd = 0;
    for (const auto& b : s.blocks) {
      // The table also carries the blocks of earlier segments, whose offsets refer to their own
      // files. Only this segment's blocks may count towards its data area.
      if (b.segment != k) continue;
      // Blocks lie back to back from offset 0: each must start where the one before it ended. The
      // sum of the stored lengths is then where the header begins, as checked below the loop.
      EXPECT_EQ(b.offset, dataEnd);
      dataEnd += b.storedLength;
      EXPECT_EQ(b.flags, c.compression == 5 ? 1 : 0);
      if (c.compression == 1 && !c.chained) {
        const DWORD firstCluster = 0;
        (void)firstCluster;
        EXPECT_EQ(b.storedLength, b.rawLength);
      }
    }
    EXPECT_EQ(s.headerOffset, dataEnd);
    // One bit for each cluster, rounded up to whole bytes: 512 clusters take 64 bytes, 40 take 5.
    // The change bitmap exists only in a chained image, the used bitmap in both kinds.
    EXPECT_EQ(s.change.size(), c.chained ? (c.clusters + 7) / 8 : 0u);
    EXPECT_EQ(s.bitmap.size(), (c.clusters + 7) / 8);
    EXPECT_EQ(s.md5.size() % 16, 0u);

    // The engine's own reader agrees.
    platform::FileHandle file = platform::CreateFileLinux(set.files[k - 1], GENERIC_READ, OPEN_EXISTING);
    SegmentTail tail;
    // Called at its default depth, Full, so the tables are checked against the tail and not just
    // the trailer and header.
    ASSERT_EQ(ReadSegmentTail(file, tail), 0u);
    EXPECT_EQ(tail.headerOffset, s.headerOffset);
    EXPECT_EQ(tail.SetName().str(), s.setName);
    EXPECT_EQ(tail.segmentNames.size(), s.segmentNames.size());
    EXPECT_EQ(tail.BlockCount(), s.blocks.size());
    // The used bitmap starts right behind the block table.
    EXPECT_EQ(tail.bitmapOffset, tail.blockTableOffset + s.blockBytes);
    EXPECT_EQ(tail.ClusterSize(), c.clusterSize);
  }
  // The last segment's first block record covers the volume's first used
  // clusters, stored raw when not compressed.
  imagecheck::Segment lastSeg = imagecheck::ReadSegment(ReadWholeFile(set.files.back()));
  ASSERT_FALSE(lastSeg.blocks.empty());
  // Holds even when block 1 lies in an earlier file, because the last segment's table goes back to
  // the start of the set.
  EXPECT_EQ(lastSeg.blocks[0].number, 1u);
  EXPECT_EQ(lastSeg.blocks[0].firstOrdinal, 0u);
  if (c.compression == 1 && !c.chained) {
    const std::string first = ReadWholeFile(set.files.front());
    // Three clusters is as far as file and volume run alike: cluster 3 is the first free one, and
    // free clusters are not stored.
    EXPECT_EQ(0, std::memcmp(first.data(), spec.volume.data(), 3 * c.clusterSize));
  }
  // The set is one the engine takes as its own: its read-back check, as a
  // job with verification runs it, finds every cluster's digest (read as
  // the job's user: run as root, root is the machine's).
  disktest::SetDefaultJobUser();
  EXPECT_EQ(imagecheck::VerifyWithEngine(spec), 0u);
  imagecheck::KeepSet(c.name, set.files);
}

// The sets vary the cuts, cluster size, password, disk record, chaining and compression. Ten cuts
// make eleven segments and so reach the two-digit names; 64K clusters need the split cluster size
// field. The lambda turns each name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Sets, ContainerRoundTrip,
    ::testing::Values(RoundTrip{"never_cut", 512, 4096, {}, u"", false, false, 1},
                      RoundTrip{"cut_twice", 768, 4096, {2, 5}, u"", true, false, 1},
                      RoundTrip{"ten_cuts", 1024, 4096, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, u"", false, false, 5},
                      RoundTrip{"password", 512, 4096, {3}, u"Secret pass", false, false, 1},
                      RoundTrip{"long_password", 256, 4096, {}, u"a password longer than eighteen", false, false, 1},
                      RoundTrip{"clusters_64k", 40, 65536, {4}, u"", false, false, 1},
                      RoundTrip{"last_with_disk_record", 512, 4096, {3}, u"", true, false, 5},
                      RoundTrip{"chained", 512, 4096, {1}, u"", false, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class ContainerFiles : public keepline::testing::MachineRootTest {
 protected:
  // Takes the spec by value, so the defaults filled in here do not reach the caller's copy. A
  // destination or volume the caller has set is kept; a test that gives its own used or changed
  // map must size it for the 256 clusters of the default volume.
  imagecheck::WrittenSet Write(imagecheck::SetSpec spec, const std::string& sub) {
    const std::string folder = Root().OnC("sets/" + sub);
    keepline::testing::RunProgram({"/bin/mkdir", "-p", folder});
    if (spec.destination.IsEmpty()) spec.destination = CString(u"C:\\sets\\") + CString(sub.c_str()) + u"\\name.QPF";
    if (spec.volume.empty()) spec.volume = imagecheck::PatternVolume(256, 4096, 9);
    return imagecheck::WriteImageSet(spec, folder);
  }
};

// The folder's own dot must not be taken for the start of an extension. For a .QPF destination the
// folder is dropped, except on optical media, where the whole destination text is kept and the
// number goes in before the extension.
TEST_F(ContainerFiles, SegmentNamesFollowTheDestination) {
  EXPECT_EQ(SegmentFileName(u"C:\\a.b\\set.QPF", 1, false, false).str(), u"set_001.QPF");
  EXPECT_EQ(SegmentFileName(u"C:\\a.b\\set.QPF", 10, false, false).str(), u"set_0010.QPF");
  EXPECT_EQ(SegmentFileName(u"C:\\a.b\\set.QPF", 3, true, false).str(), u"set.QPF");
  EXPECT_EQ(SegmentFileName(u"C:\\a.b\\set", 2, false, false).str(), u"C:\\a.b\\set_002.QPF");
  EXPECT_EQ(SegmentFileName(u"plain.QPF", 2, true, false).str(), u"plain.QPF");
  EXPECT_EQ(SegmentFileName(u"E:\\disc.QPF", 4, false, true).str(), u"E:\\disc_004.QPF");
  EXPECT_EQ(SegmentFileName(u"E:\\disc.QPF", 4, true, true).str(), u"E:\\disc.QPF");
}

// With no changed cluster there is no block to store, so the tail begins at the very start of the
// file. The change bitmap is written all the same: 256 clusters at one bit each are 32 bytes.
TEST_F(ContainerFiles, ABlockWrittenBeforeTheCutIsTheWholeDataArea) {
  // A segment cut before its first block has header offset 0.
  imagecheck::SetSpec spec;
  spec.changed.assign(256, false);  // a chained image with nothing changed
  spec.backupType = 3;
  spec.chainPosition = 2;
  imagecheck::WrittenSet set = Write(spec, "empty_chain");
  imagecheck::Segment s = imagecheck::ReadSegment(ReadWholeFile(set.files[0]));
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.headerOffset, 0u);
  EXPECT_TRUE(s.blocks.empty());
  EXPECT_EQ(s.changeBytes, 32u);
}

// Fills a document by hand as a finished optical set of two segments and writes only its map file,
// with the three tables supplied ready-made.
TEST_F(ContainerFiles, TheMapFileIsTheLastTailWithoutBlocks) {
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_setName = u"E:\\disc.QPF on 12/17/26 at 5:00:00 AM";
  doc->m_imagePath = u"E:\\disc.QPF";
  doc->m_opticalDestination = 1;
  doc->m_backupType = 1;
  doc->m_chainPosition = 1;
  doc->m_creationTime = 77;
  doc->m_chainStamp = 77;
  doc->m_segmentList = 1;
  doc->m_segmentNames = {u"E:\\disc_001.QPF", u"E:\\disc.QPF"};
  doc->m_passwordPresent = 1;
  doc->m_password = u"pw";
  ImageVolumeFacts facts;
  facts.fileSystem = 4;
  facts.drive = 3;
  facts.clusterSize = 4096;
  facts.located = true;
  facts.diskRecord[66] = 0x80;
  // Ignores the offset and returns 0xB0 throughout, so the boot area read back must be 4608 such
  // bytes.
  facts.readVolume = [](ULONGLONG, BYTE* b, DWORD n) {
    std::memset(b, 0xB0, n);
    return true;
  };
  CMappedFile bitmap, rank, md5;
  ASSERT_EQ(bitmap.Create(64), 1);
  // Room for 64 entries of four bytes, one for each byte of the 64-byte bitmap.
  ASSERT_EQ(rank.Create(256), 1);
  ASSERT_EQ(md5.Create(4096), 1);
  // The volume's first two clusters in use, their tables as the engine
  // keeps them: the bitmap, the used clusters before each bitmap byte, the
  // digest of each used cluster (the volume reads 0xB0 throughout).
  const BYTE used = 0x03;
  bitmap.Write(&used, 1);
  for (DWORD k = 0; k < 64; ++k) {
    // Nothing precedes bitmap byte 0. Both used clusters lie in that byte, so each later entry is
    // 2.
    const DWORD before = k == 0 ? 0 : 2;
    rank.Write(&before, 4);
  }
  std::vector<BYTE> cluster(facts.clusterSize, 0xB0);
  BYTE digest[16];
  MD5Digest(cluster.data(), cluster.size(), digest);
  md5.Write(digest, 16);
  md5.Write(digest, 16);
  const std::string path = Root().OnC("disc.map");
  platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_EQ(doc->WriteMapFile(facts, file, bitmap, rank, md5, cluster.data()), 0u);
  // Closed before the file is read back through its path.
  file.Close();
  imagecheck::Segment s = imagecheck::ReadSegment(ReadWholeFile(path));
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.headerOffset, 0u);
  EXPECT_EQ(s.segmentNumber, 1);
  EXPECT_EQ(s.last, 1);
  EXPECT_EQ(s.optical, 1);
  EXPECT_EQ(s.passwordFlag, 1);
  // File system 4 in the facts, NTFS5, is read back as 3.
  EXPECT_EQ(s.fileSystem, 3);
  EXPECT_EQ(s.blockBytes, 0u);
  EXPECT_EQ(s.changeBytes, 0u);
  // Two digests of 16 bytes each: the length follows the two used clusters, not the 4096 bytes the
  // table was created with.
  EXPECT_EQ(s.md5Bytes, 32u);
  const std::string one(reinterpret_cast<const char*>(digest), 16);
  EXPECT_EQ(s.md5, one + one);
  EXPECT_EQ(s.bitmap.substr(0, 1), "\x03");
  EXPECT_EQ(s.diskMark, 676);
  EXPECT_EQ(s.bootSectors, std::string(4608, '\xB0'));
  EXPECT_EQ(s.segmentNames.size(), 2u);
  imagecheck::KeepSet("map_file", {path});
}

// The file is created empty first because OPEN_EXISTING needs it, then opened for reading only.
// The write must therefore fail, and WriteMapFile must return 1133.
TEST_F(ContainerFiles, AFailedMapFileWriteIsReported) {
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_setName = u"x";
  ImageVolumeFacts facts;
  facts.fileSystem = 3;
  CMappedFile bitmap, rank, md5;
  ASSERT_EQ(bitmap.Create(64), 1);
  ASSERT_EQ(rank.Create(64), 1);
  ASSERT_EQ(md5.Create(64), 1);
  const std::string path = Root().OnC("ro.map");
  WriteWholeFile(path, "");
  platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING);
  BYTE buffer[4096];
  EXPECT_EQ(doc->WriteMapFile(facts, file, bitmap, rank, md5, buffer), 1133u);
}

TEST_F(ContainerFiles, ASetStopsBeforeItsFieldsOverflow) {
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_imagePath = u"C:\\sets\\name.QPF";
  doc->m_segmentList = 1;
  // From 254 one more cut is possible, as it leads to segment 255, the highest number allowed;
  // from 255 it would need 256.
  doc->m_segmentNumber = 254;
  EXPECT_TRUE(doc->CanCutSegment());
  doc->m_segmentNumber = 255;
  EXPECT_FALSE(doc->CanCutSegment());
  // A tail that would need segment number 256 is not written.
  doc->m_segmentNumber = 256;
  ImageVolumeFacts facts;
  CMappedFile bitmap, rank, blocks, md5, boot;
  // Create returns 1 on success, so the AND is 1 only if all five tables were created.
  ASSERT_EQ(bitmap.Create(8) & rank.Create(8) & blocks.Create(8) & md5.Create(8) & boot.Create(8), 1);
  BYTE scratch[65536];
  doc->m_ring.m_moreData = 1;
  EXPECT_EQ(doc->WriteSegmentTail(facts, bitmap, rank, blocks, md5, nullptr, scratch, boot, 1), 1133u);
  // The refusal must come before any byte of the tail has entered the stream.
  EXPECT_EQ(doc->m_streamLength, 0u);
  // So is one whose segment list would pass 65,535 bytes.
  doc->m_segmentNumber = 3;
  // Each name takes 20,000 units and a NUL, 40,002 bytes; two of them and the closing NUL make
  // 80,006. The segment number 3 is within range, so the list alone causes the refusal.
  doc->m_segmentNames.assign(2, CString(std::u16string(20000, u'x')));
  EXPECT_FALSE(doc->CanCutSegment());
  EXPECT_EQ(doc->WriteSegmentTail(facts, bitmap, rank, blocks, md5, nullptr, scratch, boot, 1), 1133u);
}

// Damaged and crafted segments: each refused with its code, nothing read
// outside the file.
TEST_F(ContainerFiles, CraftedSegmentsAreRefusedWithTheirCodes) {
  imagecheck::SetSpec spec;
  // One cut makes two segments. The second is used because it carries a list of two names that the
  // cases below can damage.
  spec.cutAfterBlocks = {1};
  imagecheck::WrittenSet set = Write(spec, "crafted");
  const std::string good = ReadWholeFile(set.files[1]);
  imagecheck::Segment s = imagecheck::ReadSegment(good);
  ASSERT_EQ(s.error, "");
  // The trailer is the last 52 bytes of the file.
  const std::size_t t = good.size() - 52;
  const std::size_t h = s.headerOffset;
  // No password length is added here, so the set must be written without one, or the info patches
  // would land in the wrong place.
  const std::size_t info = h + 70 + s.nameBytes + s.listBytes;

  // Stored numbers are little-endian, low byte first. Both helpers overwrite in place and need the
  // whole field to lie inside the string.
  auto put16 = [](std::string& b, std::size_t at, unsigned v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [](std::string& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The damaged bytes are made only when the case runs. The lambdas refer to locals of this test,
  // so the list must not outlive it.
  struct Case {
    const char* name;
    std::function<std::string()> make;
    DWORD code;
  };
  // The first cases cut the file so that its last 52 bytes are no trailer, which gives 336; damage
  // behind a sound trailer gives 8106. A header at t - 10 would have 10 bytes before the trailer,
  // too few for its 70 fixed ones. The broken block table gains one byte while the bitmap loses
  // one, so the total still fits the tail and only the length that is no whole number of records
  // can cause the refusal.
  std::vector<Case> cases = {
      {"intact", [&] { return good; }, 0},
      {"truncated", [&] { return good.substr(0, good.size() - 20); }, 336},
      {"shorter than a trailer", [&] { return good.substr(0, 30); }, 336},
      {"header offset past the end", [&] { std::string b = good; put32(b, t + 21, 7); return b; }, 8106},
      {"header offset into the trailer", [&] { std::string b = good; put32(b, t + 8, static_cast<uint32_t>(t - 10)); return b; }, 8106},
      {"no header tag", [&] { std::string b = good; b[h] = 'X'; return b; }, 8106},
      {"name past the tail", [&] { std::string b = good; put16(b, h + 18, 0xFFFF); return b; }, 8106},
      {"list past the tail", [&] { std::string b = good; put16(b, h + 39, 0xFFF0); return b; }, 8106},
      {"no info tag", [&] { std::string b = good; b[info] = 'X'; return b; }, 8106},
      {"tables past the tail", [&] { std::string b = good; put32(b, info + 54, 0x7FFFFFFF); return b; }, 8106},
      {"block table of broken records", [&] { std::string b = good; put32(b, info + 58, s.blockBytes + 1); put32(b, info + 54, s.bitmapBytes - 1); return b; }, 8106},
      {"segment number 0", [&] { std::string b = good; put16(b, t + 12, 0); return b; }, 8106},
      {"segment number 300", [&] { std::string b = good; put16(b, t + 12, 300); return b; }, 8106},
      {"disk area past the tail", [&] { std::string b = good; put16(b, info + 71, 0xFFFF); put16(b, info + 73, 0xFFFF); return b; }, 8106},
  };
  // A list whose names are not plain file names.
  for (const char16_t* bad : {u"..", u"..\\..\\etc\\x.QPF", u"a/b.QPF", u"\\\\host\\share\\x.QPF"}) {
    // The name pointer is captured by value because the lambda runs after this loop has ended.
    cases.push_back({"bad name", [&, bad] {
                       std::string b = good;
                       std::size_t list = h + 70 + s.nameBytes;
                       std::u16string n(bad);
                       std::memset(&b[list], 0, s.listBytes);
                       // The last four bytes stay zero for the name's NUL and the list's closing
                       // NUL. The list has 46 bytes (26 for name_001.QPF, 18 for name.QPF, 2 to
                       // close), leaving 42; the longest bad name needs 36, so none is cut short.
                       std::memcpy(&b[list], n.data(), std::min<std::size_t>(n.size() * 2, s.listBytes - 4));
                       return b;
                     },
                     8106});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Root().OnC("crafted.QPF");
    WriteWholeFile(path, c.make());
    platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING);
    SegmentTail tail;
    EXPECT_EQ(ReadSegmentTail(file, tail), c.code);
  }
}

// A list of 300 names: more segments than a set can have.
TEST_F(ContainerFiles, AListOfMoreThan255NamesIsRefused) {
  imagecheck::SetSpec spec;
  imagecheck::WrittenSet set = Write(spec, "many");
  std::string b = ReadWholeFile(set.files[0]);
  imagecheck::Segment s = imagecheck::ReadSegment(b);
  // Rebuild the tail with a list of 300 names.
  std::vector<CString> names(300, CString(u"n.QPF"));
  std::vector<BYTE> list = SegmentListBytes(names);
  const std::size_t h = s.headerOffset;
  // The list goes in right behind the name, where the info record began. The header stays where it
  // was, so the trailer's header offset remains valid.
  std::string out = b.substr(0, h + 70 + s.nameBytes);
  out.append(reinterpret_cast<const char*>(list.data()), list.size());
  out += b.substr(h + 70 + s.nameBytes);
  // 3602 is 0x0E12, so 0x12 goes to byte 39 of the header and 0x0E to byte 40.
  out[h + 39] = static_cast<char>(list.size() & 0xFF);
  out[h + 40] = static_cast<char>(list.size() >> 8);
  // Counted from the new end, since the inserted list has moved the trailer.
  out[out.size() - 52 + 26] = 1;
  const std::string path = Root().OnC("many.QPF");
  WriteWholeFile(path, out);
  platform::FileHandle file = platform::CreateFileLinux(path, GENERIC_READ, OPEN_EXISTING);
  SegmentTail tail;
  EXPECT_EQ(ReadSegmentTail(file, tail), 8106u);
}

}  // namespace
