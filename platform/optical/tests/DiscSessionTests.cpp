// Sessions written through the disc-image library and read back through
// the drive, with the image checked by xorriso as an independent reader.
#include "platform/core/String.h"
#include "platform/optical/Nodetree.h"
#include "platform/optical/tests/OpticalTestRoot.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using namespace platform;
using namespace optical_test;

namespace {

// Writes files to simulated discs through CNodetree32 and checks them by reading the blocks back
// through the drive object. A session is opened on the drive, its files are created, written and
// closed one by one, and closing the session either burns or drops it. WriteFile does the file
// steps inside a session the test has opened, and ReadBack looks a burned file up with a builder
// of its own. DriveE() reaches the drive's stored state, for setting faults and layouts and for
// checking what reached the disc. Block numbers in the tests follow from a first session at block
// 32 whose data starts at 64.
class DiscSessionTest : public OpticalTest {
 protected:
  // Creates and writes one file; the name the library created it under.
  CString WriteFile(CNodetree32& tree, const char16_t* name, const std::vector<uint8_t>& data, size_t chunk = 65536) {
    // Passed by reference and possibly changed: when the name is already taken by an earlier
    // session, the library puts the new name here.
    CString created(name);
    EXPECT_EQ(tree.VP_CreateFile(created, 0, 0, 1, 1), kOptOk);
    // Cuts the data into chunks: 300,000 bytes with a chunk of 262,144 become writes of 262,144
    // and 37,856. Empty data makes no write at all and leaves a file of size 0.
    for (size_t off = 0; off < data.size(); off += chunk) {
      DWORD n = static_cast<DWORD>(std::min(chunk, data.size() - off)), written = 0;
      EXPECT_EQ(tree.VP_WriteFile(data.data() + off, n, &written), kOptOk);
      EXPECT_EQ(written, n);
    }
    EXPECT_EQ(tree.VP_WriteFile(nullptr, 0, nullptr), kOptOk);  // the engine's "finish pending write"
    EXPECT_EQ(tree.VP_GetCurrentFileSize(), data.size());
    // Must come before the next file is created or the session is closed, as each caller does
    // next.
    tree.VP_CloseFile(nullptr);
    return created;
  }

  // Reads a file of the disc's last session the way the engine's disc reader does.
  std::vector<uint8_t> ReadBack(CDrive* drive, const char16_t* name) {
    // A new builder with no session of its own, so the answer comes from what is burned on the
    // disc.
    CNodetree32 tree;
    DWORD start = 0;
    ULONGLONG size = 0;
    // Started at 9 so that the zeros expected below must have been stored by the call. Zero in
    // both means the file lies in one piece, which the reading loop depends on.
    BYTE packet = 9, link = 9;
    EXPECT_EQ(tree.GetFileCDInfo(drive, 240, name, &start, &size, &packet, &link), kOptOk);
    EXPECT_EQ(packet, 0);
    EXPECT_EQ(link, 0);
    EXPECT_EQ(drive->OpenDevice(), kOptOk);
    EXPECT_EQ(drive->SetBlockSize(2048, 1), kOptOk);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(16 * 2048);
    for (ULONGLONG pos = 0; pos < size;) {
      // Whole blocks, rounded up, 16 at most. A file of 70,001 bytes takes two reads of 16 blocks;
      // the remaining 4465 bytes need (4465 + 2047) / 2048 = 3 blocks.
      DWORD blocks = static_cast<DWORD>(std::min<ULONGLONG>(16, (size - pos + 2047) / 2048));
      EXPECT_EQ(drive->Read(start + static_cast<DWORD>(pos / 2048), buf.data(), blocks, 2048, nullptr, 0xFFFFFFFF),
                kOptOk);
      // The last block is padded, so just the bytes up to the file's size are kept: 4465 of the
      // 6144 read in the example above.
      size_t take = static_cast<size_t>(std::min<ULONGLONG>(size - pos, blocks * 2048ull));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(take));
      pos += take;
    }
    return out;
  }
};

TEST_F(DiscSessionTest, TwoSessionsReadBackAndListedByXorriso) {
  LoadNewDisc("disc1", MediumKind::CdR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  // Sizes for the edges: more than one write chunk, a few blocks with a partial one at the end,
  // and a single byte. The second argument differs so that mixed-up files would show.
  auto volume1 = Pattern(300000, 1), catalog = Pattern(5000, 2), volume2 = Pattern(70001, 3), other = Pattern(1, 4);

  {
    // The block ends the builder's life. The next session gets a new one, which has to learn the
    // earlier files from the disc.
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"Nightly Backup", 0, 8, 1, 1, 1, 0, 10, u"C:\\temp\\", 0, nullptr, 240,
                               nullptr, nullptr, nullptr),
              kOptOk);
    EXPECT_EQ(WriteFile(tree, u"backup.QBF", volume1, 262144), CString(u"backup.QBF"));
    EXPECT_EQ(WriteFile(tree, u"backup.QBS", catalog), CString(u"backup.QBS"));
    EXPECT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
  DISC_SESSION_TRACK_INFO info{};
  int count = 0;
  ASSERT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, &count, 0), kOptOk);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(info.discStatus & kDiscStatusMask, kDiscStatusAppendable);
  EXPECT_EQ(info.mediumType, kMediumCdR);

  {
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"Nightly Backup", 0, 8, 1, 1, 1, 0, 10, u"C:\\temp\\", 0, nullptr, 240,
                               nullptr, nullptr, nullptr),
              kOptOk);
    // A name of the earlier session is handed back changed; the earlier file stays.
    EXPECT_EQ(WriteFile(tree, u"BACKUP.qbf", volume2), CString(u"BACKUP~1.qbf"));
    CString duplicate(u"second.dat");
    EXPECT_EQ(WriteFile(tree, u"second.dat", other), CString(u"second.dat"));
    // A name used twice within one session is refused; the renaming above applies to files of
    // earlier sessions.
    EXPECT_EQ(tree.VP_CreateFile(duplicate, 0, 0, 1, 1), kOptFileExists);
    EXPECT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
  ASSERT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, &count, 0), kOptOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(DWORD(info.tracks[0].start), 32u);
  // Sessions start at multiples of 32, so a gap may lie between the end of one and the start of
  // the next.
  EXPECT_EQ(DWORD(info.tracks[1].start) % 32, 0u);
  EXPECT_GT(DWORD(info.tracks[1].start), DWORD(info.tracks[0].start) + DWORD(info.tracks[0].blocks) - 1);
  // Used blocks run from block 0 to the end of the last session, gaps included. Adding up the
  // session lengths would give less.
  EXPECT_EQ(DWORD(info.usedBlocks), DWORD(info.tracks[1].start) + DWORD(info.tracks[1].blocks));

  // The last session's directory also lists the earlier files, and lookups ignore case. Both old
  // and new volume can thus be reached under their own names.
  EXPECT_EQ(ReadBack(drive, u"backup.qbf"), volume1);
  EXPECT_EQ(ReadBack(drive, u"backup.QBS"), catalog);
  EXPECT_EQ(ReadBack(drive, u"backup~1.QBF"), volume2);
  EXPECT_EQ(ReadBack(drive, u"second.dat"), other);
  CNodetree32 lookup;
  DWORD start = 0;
  ULONGLONG size = 0;
  EXPECT_EQ(lookup.GetFileCDInfo(drive, 240, u"missing.QBF", &start, &size, nullptr, nullptr), kOptFileNotFound);

  // Placed after the drive's own checks, because the skip ends the test here; those checks have
  // run by then even without the program.
  if (!HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed; the image was not checked by it";
  std::string image = DriveE().ImagePath("disc1");
  auto toc = RunProgram({"xorriso", "-indev", "stdio:" + image, "-toc"});
  ASSERT_EQ(toc.exitCode, 0) << toc.output;
  for (int i = 0; i < 2; ++i) {
    char line[80];
    // Has to match the columns of the program's table exactly: the session number is padded to 3
    // characters, start and size to 9.
    snprintf(line, sizeof line, "ISO session  :   %d , %9u , %9us", i + 1, DWORD(info.tracks[i].start),
             DWORD(info.tracks[i].blocks));
    EXPECT_NE(toc.output.find(line), std::string::npos) << line << "\n" << toc.output;
  }
  EXPECT_NE(toc.output.find("2 sessions"), std::string::npos) << toc.output;
  // Lists the tree of the newest session, which must show the files of both.
  auto find = RunProgram({"xorriso", "-indev", "stdio:" + image, "-find", "/", "-type", "f"});
  ASSERT_EQ(find.exitCode, 0) << find.output;
  for (const char* name : {"'/backup.QBF'", "'/backup.QBS'", "'/BACKUP~1.qbf'", "'/second.dat'"})
    EXPECT_NE(find.output.find(name), std::string::npos) << name << "\n" << find.output;
  // And the bytes xorriso extracts are the bytes written.
  std::string out = m_root + "/extracted.QBF";
  // The program extracts files to disk only with this mode turned on.
  auto extract = RunProgram({"xorriso", "-osirrox", "on", "-indev", "stdio:" + image, "-extract", "/backup.QBF", out});
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  FILE* f = fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // One byte more than expected, so a file that came out too long is noticed and not cut to the
  // right size by the read.
  std::vector<uint8_t> bytes(volume1.size() + 1);
  size_t n = fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  bytes.resize(n);
  EXPECT_EQ(bytes, volume1);
}

TEST_F(DiscSessionTest, FileClosedInAnOpenSessionIsFoundAndRead) {
  // The engine verifies a volume while the session stays open for the next one.
  LoadNewDisc("disc1", MediumKind::DvdPlusR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  auto data = Pattern(10000, 7);
  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  WriteFile(tree, u"set_001.QBF", data);
  DWORD start = 0;
  ULONGLONG size = 0;
  // Asks the builder that holds the open session, as the directory is not on the disc yet. The
  // different case of the name must not matter.
  ASSERT_EQ(tree.GetFileCDInfo(drive, 240, u"SET_001.QBF", &start, &size, nullptr, nullptr), kOptOk);
  EXPECT_EQ(size, data.size());
  // 10,000 bytes fill four blocks and part of a fifth. The comparison below covers the data's
  // length and leaves out the padding.
  std::vector<uint8_t> buf(5 * 2048);
  // The drive already gives out the blocks of a session that has not been burned.
  ASSERT_EQ(drive->Read(start, buf.data(), 5, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
}

TEST_F(DiscSessionTest, InjectedWriteFailureReachesTheCaller) {
  LoadNewDisc("disc1", MediumKind::CdR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  DriveFaults faults;
  faults.writeBlock = 70;  // data starts at block 64
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);

  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  CString name(u"backup.QBF");
  ASSERT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptOk);
  auto block = Pattern(8192, 5);
  DWORD written = 0;
  EXPECT_EQ(tree.VP_WriteFile(block.data(), 8192, &written), kOptOk);  // blocks 64..67
  EXPECT_EQ(tree.VP_WriteFile(block.data(), 8192, &written), kOptWriteError);  // reaches block 70
  // A failed write counts nothing as written, although its first two blocks, 68 and 69, come
  // before the bad one. The file size below stays at the 8192 bytes of the first write for the
  // same reason.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(tree.VP_GetCurrentFileSize(), 8192u);
  char log[512];
  // The log names the exact block that failed, not the start of the write.
  GetLogText(log, sizeof log);
  EXPECT_STREQ(log, "write failed at block 70");

  // The job ends without burning; the disc stays blank.
  EXPECT_EQ(tree.CloseSession(1, 0, 0), kOptOk);
  EXPECT_EQ(Disc("disc1").state, DiscState::Blank);

  // A burn whose directory would reach the bad block fails the same way.
  faults.writeBlock = 66;
  ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  // The same name is free again, since the dropped session left nothing on the disc.
  ASSERT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptOk);
  EXPECT_EQ(tree.VP_WriteFile(block.data(), 4096, &written), kOptOk);  // blocks 64..65
  EXPECT_EQ(tree.CloseSession(0, 0, 1), kOptWriteError);
  // A burn that fails halfway must not leave a half-recorded session behind.
  EXPECT_EQ(Disc("disc1").state, DiscState::Blank);

  // Without the fault the same disc takes a session.
  ASSERT_EQ(DriveE().SetFaults(DriveFaults()), kOptOk);
  // The failed burn has also ended the session: the same builder can open a new one without being
  // closed again.
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  WriteFile(tree, u"backup.QBF", block);
  EXPECT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  EXPECT_EQ(ReadBack(drive, u"backup.QBF"), block);
}

TEST_F(DiscSessionTest, CapacityRunsOutWhereTheFreeSpaceSaysSo) {
  constexpr DWORD kCapacity = 256;
  LoadNewDisc("small", MediumKind::CdR, kCapacity);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  // Blank disc: session at 32, its header blocks 32..63, one directory block.
  ULONGLONG free = 0;
  ASSERT_EQ(drive->GetFreeSpaceForKPL(free), kOptOk);
  // 256 - 65 leaves 191 blocks, or 391,168 bytes. The drive thus promises what one file can really
  // hold, with the session's own blocks already taken off.
  EXPECT_EQ(free, (kCapacity - 32 - 32 - 1) * 2048ull);
  DWORD freeBlocks = 0;
  ASSERT_EQ(drive->GetFreeBlockCount(&freeBlocks), kOptOk);
  EXPECT_EQ(freeBlocks * 2048ull, free);

  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  CString name(u"full.QBF");
  ASSERT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptOk);
  auto data = Pattern(static_cast<size_t>(free), 9);
  DWORD written = 0;
  // Stops one byte short, so that the single byte written next must still fit into the last block.
  // A block taken per write would run out here.
  ASSERT_EQ(tree.VP_WriteFile(data.data(), static_cast<DWORD>(data.size() - 1), &written), kOptOk);
  ASSERT_EQ(tree.VP_WriteFile(data.data() + data.size() - 1, 1, &written), kOptOk);  // exactly the free space
  EXPECT_EQ(tree.VP_WriteFile(data.data(), 1, &written), kOptNotEnoughSpace);
  EXPECT_EQ(written, 0u);
  // The free space takes the open session's data into account before anything is burned.
  ASSERT_EQ(drive->GetFreeSpaceForKPL(free), kOptOk);
  EXPECT_EQ(free, 0u);
  tree.VP_CloseFile(nullptr);
  CString another(u"more.QBF");
  // Even an empty file is refused once no block is free.
  EXPECT_EQ(tree.VP_CreateFile(another, 0, 0, 1, 1), kOptNotEnoughSpace);
  ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);

  DiscInfo disc = Disc("small");
  ASSERT_EQ(disc.sessions.size(), 1u);
  // Every block is used now, the reserved directory block included.
  EXPECT_EQ(disc.UsedBlocks(), kCapacity);
  EXPECT_EQ(ReadBack(drive, u"full.QBF"), data);
  ASSERT_EQ(drive->GetFreeSpaceForKPL(free), kOptOk);
  EXPECT_EQ(free, 0u);
  // A full disc is still appendable by its state, so the reason given is space and not an
  // unsuitable session.
  EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptNotEnoughSpace);
}

TEST_F(DiscSessionTest, ClosedDiscRefusesWrites) {
  LoadNewDisc("disc1", MediumKind::DvdMinusR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  WriteFile(tree, u"only.QBF", Pattern(100, 1));
  // The last argument 0 closes the whole disc, where the other tests pass 1 to keep it open.
  ASSERT_EQ(tree.CloseSession(0, 0, 0), kOptOk);  // closes the disc

  DISC_SESSION_TRACK_INFO info{};
  ASSERT_EQ(drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, nullptr, 0), kOptOk);
  EXPECT_EQ(info.discStatus & kDiscStatusMask, kDiscStatusClosed);
  // Started at 1 so that the 0 expected below must come from the call.
  ULONGLONG free = 1;
  ASSERT_EQ(drive->GetFreeSpaceForKPL(free), kOptOk);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptIncompatibleSession);
  CString name(u"x.QBF");
  // The refused opening left the builder without a session, so the file calls answer as for a
  // wrong parameter.
  EXPECT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptInvalidParameter);  // no session
  // A refused write must reset the count; left at 5, a caller would take the bytes for written.
  DWORD written = 5;
  EXPECT_EQ(tree.VP_WriteFile("x", 1, &written), kOptInvalidParameter);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(ReadBack(drive, u"only.QBF"), Pattern(100, 1));
}

TEST_F(DiscSessionTest, AbandonedSessionLeavesTheDiscAsItWas) {
  LoadNewDisc("disc1", MediumKind::CdR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  {
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                               nullptr),
              kOptOk);
    WriteFile(tree, u"kept.QBF", Pattern(3000, 1));
    ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
  // Taken between the two sessions, as the state the abandoned one must leave in place.
  DiscInfo before = Disc("disc1");
  {
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                               nullptr),
              kOptOk);
    WriteFile(tree, u"lost.QBF", Pattern(3000, 2));
    // A second session builder cannot open the drive meanwhile.
    CNodetree32 other;
    // The open session holds the drive. The hold ends with the first builder at the end of this
    // block, which lets the lookups below go through.
    EXPECT_EQ(other.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                                nullptr),
              kOptBusy);
  }  // destroyed without burning
  DiscInfo after = Disc("disc1");
  ASSERT_EQ(after.sessions.size(), before.sessions.size());
  CNodetree32 lookup;
  // Callers that just want to know whether the file exists may pass null for all the results.
  EXPECT_EQ(lookup.GetFileCDInfo(drive, 240, u"lost.QBF", nullptr, nullptr, nullptr, nullptr), kOptFileNotFound);
  EXPECT_EQ(ReadBack(drive, u"kept.QBF"), Pattern(3000, 1));
}

TEST_F(DiscSessionTest, RandomWriteFileLiesAtItsStartAddress) {
  LoadNewDisc("disc1", MediumKind::DvdPlusR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  DWORD start = 0;
  // This way of writing takes no name; the data is found by the address returned here. 64 is the
  // session start at 32 plus its 32 header blocks.
  ASSERT_EQ(tree.VP_Open(&start), kOptOk);
  EXPECT_EQ(start, 64u);
  auto data = Pattern(6000, 3);
  LINK_BLOCK_INFO links[32];
  // Filled with a pattern so that the first entry looks valid beforehand. The call has to mark the
  // end of the list itself, even when there is nothing to report.
  std::memset(links, 0xAB, sizeof links);
  DWORD written = 0;
  ASSERT_EQ(tree.VP_Write(data.data(), static_cast<DWORD>(data.size()), &written, links, 32), kOptOk);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(DWORD(links[0].valid), 0u);  // no link extents
  EXPECT_EQ(tree.VP_GetCurrentSize(), data.size());
  ASSERT_EQ(tree.VP_Close(links, 32), kOptOk);
  // A named file written afterwards must go behind the random-write data, not over it; both are
  // read back below.
  WriteFile(tree, u"tail.QPF", Pattern(100, 4));
  ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  std::vector<uint8_t> buf(3 * 2048);
  ASSERT_EQ(drive->Read(start, buf.data(), 3, 2048, nullptr, 0xFFFFFFFF), kOptOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(ReadBack(drive, u"tail.QPF"), Pattern(100, 4));
}

TEST_F(DiscSessionTest, PacketWrittenFilesSkipTheirLinkBlocks) {
  LoadNewDisc("disc1", MediumKind::CdRw, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  DriveState state;
  ASSERT_EQ(DriveE().ReadState(state), kOptOk);
  // Packets of 32 data blocks with 7 link blocks between them. The layout is set before the
  // session opens.
  state.packets = BlockLayout{32, 7};
  ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  // 70 full blocks and a partial one make 71 blocks: two full packets and one of 7.
  auto data = Pattern(70 * 2048 + 100, 11);  // three packets, the last one short
  // 5000 is no multiple of the block size either, so writes also start and end inside blocks.
  WriteFile(tree, u"seg.QPF", data, 5000);     // writes that straddle packet ends
  WriteFile(tree, u"next.QPF", Pattern(3000, 12));
  // Reported in the open session and from the burned disc alike.
  for (int burned = 0; burned < 2; ++burned) {
    SCOPED_TRACE(burned);
    if (burned) {
      ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
    }
    CNodetree32 lookup;
    // While the session is open, its own builder knows the files. After the burn a new builder has
    // to find the same layout on the disc.
    CNodetree32& query = burned ? lookup : tree;
    DWORD start = 0, nextStart = 0;
    ULONGLONG size = 0, nextSize = 0;
    BYTE packet = 0, link = 0;
    ASSERT_EQ(query.GetFileCDInfo(drive, 240, u"seg.QPF", &start, &size, &packet, &link), kOptOk);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(packet, 32);
    EXPECT_EQ(link, 7);
    ASSERT_EQ(query.GetFileCDInfo(drive, 240, u"next.QPF", &nextStart, &nextSize, nullptr, nullptr), kOptOk);
    // 71 data blocks and two link runs make 85. A run after the short third packet would make it
    // 92.
    EXPECT_EQ(nextStart, start + 71 + 2 * 7);  // after the first file's last data block, no trailing link
    // Byte 65,536 (block 32 of the file) is the first block of the second packet.
    std::vector<uint8_t> block(2048);
    // File block 32 follows 32 data blocks and one link run of 7, so it lies 39 blocks after the
    // start.
    ASSERT_EQ(drive->Read(start + 39, block.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin() + 65536));
    std::vector<uint8_t> back;
    for (DWORD b = 0; b < 71; ++b) {
      // One run of 7 is added for each full packet before the block: b = 31 lies at 31, 32 at 39
      // and 64 at 78.
      ASSERT_EQ(drive->Read(start + b + 7 * (b / 32), block.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
      back.insert(back.end(), block.begin(), block.end());
    }
    back.resize(data.size());
    EXPECT_EQ(back, data);
  }
  // A contiguous drive setting reports no packets for new sessions.
  state.packets = BlockLayout{};
  ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  CNodetree32 again;
  ASSERT_EQ(again.OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  WriteFile(again, u"plain.QPF", Pattern(5000, 13));
  ASSERT_EQ(again.CloseSession(0, 0, 1), kOptOk);
  // ReadBack expects zeros for packet and link, which is the check that the new setting took
  // effect.
  EXPECT_EQ(ReadBack(drive, u"plain.QPF"), Pattern(5000, 13));
}

TEST_F(DiscSessionTest, RandomWritesReportTheLinkExtentsTheySkip) {
  LoadNewDisc("disc1", MediumKind::DvdPlusR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  DriveState state;
  ASSERT_EQ(DriveE().ReadState(state), kOptOk);
  // Here a run of 7 link blocks follows each 16 data blocks. The caller has to be told where the
  // runs are, since it finds the data by address.
  state.randomLinks = BlockLayout{16, 7};
  ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  DWORD start = 0;
  ASSERT_EQ(tree.VP_Open(&start), kOptOk);
  auto data = Pattern(48 * 2048 + 10, 21);  // link runs before logical blocks 16, 32 and 48
  std::vector<std::pair<DWORD, DWORD>> extents;
  // The list ends at the first entry that is not valid, or when the array is full. Both ends of an
  // extent belong to it.
  auto collect = [&](const LINK_BLOCK_INFO* links, int count) {
    for (int i = 0; i < count && links[i].valid; ++i) extents.emplace_back(links[i].first, links[i].second);
  };
  LINK_BLOCK_INFO links[32];
  DWORD written = 0;
  // 10-block writes report the runs they cross; a write into one slot keeps the rest for later.
  for (size_t off = 0; off < 40 * 2048; off += 10 * 2048) {
    ASSERT_EQ(tree.VP_Write(data.data() + off, 10 * 2048, &written, links, 32), kOptOk);
    EXPECT_EQ(written, 10u * 2048);
    collect(links, 32);
  }
  EXPECT_EQ(extents.size(), 2u);
  // Blocks 40..48 cross the third run, but with room for 0 entries it can't be reported. It is
  // kept and handed out by VP_Close below.
  ASSERT_EQ(tree.VP_Write(data.data() + 40 * 2048, static_cast<DWORD>(data.size() - 40 * 2048), &written, links, 0),
            kOptOk);
  EXPECT_EQ(tree.VP_GetCurrentSize(), data.size());  // data only, without link blocks
  ASSERT_EQ(tree.VP_Close(links, 32), kOptOk);
  collect(links, 32);
  // Each run is pushed back by those before it: 16, then 32 + 7 = 39, then 48 + 14 = 62, and each
  // is 7 blocks long.
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {start + 16, start + 22}, {start + 39, start + 45}, {start + 62, start + 68}};
  EXPECT_EQ(extents, expected);
  WriteFile(tree, u"tail.QPF", Pattern(100, 4));
  ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  CNodetree32 lookup;
  DWORD tailStart = 0;
  ASSERT_EQ(lookup.GetFileCDInfo(drive, 240, u"tail.QPF", &tailStart, nullptr, nullptr, nullptr), kOptOk);
  // 49 data blocks and three runs of 7 put the next file 70 blocks after the start. The third run
  // counts because data follows it.
  EXPECT_EQ(tailStart, start + 49 + 3 * 7);
  EXPECT_EQ(ReadBack(drive, u"tail.QPF"), Pattern(100, 4));
  // Reading the disc blocks and skipping the extents gives the data back.
  std::vector<uint8_t> back, block(2048);
  for (DWORD b = start; back.size() < data.size(); ++b) {
    // Walks the disc block by block and leaves out any block within an extent, both ends included.
    // The loop ends once enough data blocks are gathered, so the last one brings padding that is
    // cut off below.
    auto in = std::find_if(extents.begin(), extents.end(), [&](auto& e) { return b >= e.first && b <= e.second; });
    if (in != extents.end()) continue;
    ASSERT_EQ(drive->Read(b, block.data(), 1, 2048, nullptr, 0xFFFFFFFF), kOptOk);
    back.insert(back.end(), block.begin(), block.end());
  }
  back.resize(data.size());
  EXPECT_EQ(back, data);
}

// A boot image: the first session places the catalog and the image, a later
// session opened with the image again keeps them (placed once) and carries
// the boot record on; a missing image or one that does not fit is refused
// and leaves the disc as it was.
TEST_F(DiscSessionTest, BootImagesArePlacedOnceAndBootEverySession) {
  LoadNewDisc("disc1", MediumKind::CdR, 600);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  const auto boot = Pattern(5000, 9);
  const std::string bootPath = m_root + "/boot.img";
  {
    // The inner block closes the stream, so the image is complete on disk before a session opens
    // with it.
    std::ofstream out(bootPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(boot.data()), static_cast<std::streamsize>(boot.size()));
  }
  const std::u16string path = FromUtf8(bootPath);
  const std::string image = DriveE().ImagePath("disc1");
  // Both rounds pass the same image. The first places it on the disc, while the second has to
  // recognize it there.
  for (int session = 0; session < 2; ++session) {
    CNodetree32 tree;
    ASSERT_EQ(tree.OpenSession(drive, 1, u"BOOTS", 0, 8, 1, 1, 1, 3, 10, nullptr, 10, path.c_str(), 240, nullptr,
                               nullptr, nullptr),
              kOptOk);
    CString name(session == 0 ? u"A.QPF" : u"B.QPF");
    ASSERT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptOk);
    DWORD written = 0;
    ASSERT_EQ(tree.VP_WriteFile("data", 4, &written), kOptOk);
    ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
  const auto report = RunProgram({"xorriso", "-indev", "stdio:" + image, "-report_el_torito", "plain"});
  EXPECT_NE(report.output.find("El Torito cat path : /BOOT.CAT"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("El Torito img path :   1  /boot.img"), std::string::npos) << report.output;
  const auto listing = RunProgram({"xorriso", "-indev", "stdio:" + image, "-ls", "/"});
  EXPECT_NE(listing.output.find("'A.QPF'"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("'B.QPF'"), std::string::npos) << listing.output;
  // A second copy would clash with the first and get a changed name, so the absence of that name
  // shows the image was placed once.
  EXPECT_EQ(listing.output.find("boot~1"), std::string::npos) << listing.output;
  // The catalog follows the first session's header: the image right after it.
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The catalog takes block 64 and the image starts at block 65, so the file must reach beyond
  // both before the bytes below are looked at.
  ASSERT_GE(bytes.size(), 66u * 2048 + boot.size());
  // The second 32-byte entry of the catalog describes the boot image, and 0x88 marks it as
  // bootable in the El Torito format.
  EXPECT_EQ(static_cast<unsigned char>(bytes[64 * 2048 + 32]), 0x88);
  EXPECT_EQ(std::memcmp(boot.data(), bytes.data() + 65 * 2048, boot.size()), 0);

  const size_t before = Disc("disc1").sessions.size();
  // 130 blocks leave 65 for data. The 5000-byte image would fit; the one of 200,000 bytes needs 98
  // blocks.
  LoadNewDisc("disc2", MediumKind::CdR, 130);
  CNodetree32 tree;
  EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 3, 10, nullptr, 10, u"/nonexistent/boot.iso", 240,
                             nullptr, nullptr, nullptr),
            kOptFileNotFound);
  const auto big = Pattern(200000, 3);
  {
    std::ofstream out(bootPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  EXPECT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 3, 10, nullptr, 10, path.c_str(), 240, nullptr, nullptr,
                             nullptr),
            kOptNotEnoughSpace);
  EXPECT_TRUE(Disc("disc2").sessions.empty());
  // Nothing may be placed before the size is checked, so the image is still empty after both
  // refusals.
  EXPECT_EQ(std::filesystem::file_size(DriveE().ImagePath("disc2")), 0u);
  EXPECT_EQ(Disc("disc1").sessions.size(), before);
}

TEST_F(DiscSessionTest, BadNamesAreRefused) {
  LoadNewDisc("disc1", MediumKind::CdR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  CNodetree32 tree;
  EXPECT_EQ(tree.OpenSession(nullptr, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                             nullptr),
            kOptNoRecorder);
  ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            kOptOk);
  // An empty name, a parent reference, both kinds of path separator and a control character. The
  // session stays open after each refusal and can be closed normally at the end.
  for (const char16_t* bad : {u"", u"..", u"a\\b.QBF", u"a/b.QBF", u"tab\t.QBF"}) {
    CString name(bad);
    EXPECT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), kOptInvalidParameter) << ToUtf8(bad);
  }
  // Made of harmless letters, so the length of 121 is the sole reason to refuse it.
  CString longName(std::u16string(121, u'a'));
  EXPECT_EQ(tree.VP_CreateFile(longName, 0, 0, 1, 1), kOptInvalidParameter);
  EXPECT_EQ(tree.CloseSession(1, 0, 0), kOptOk);
}

TEST_F(DiscSessionTest, LibraryEndingBeforeTheSessionBuilderDropsTheSession) {
  // The disc job releases the drive library before its engine (and the
  // session builder in it) goes.
  LoadNewDisc("disc1", MediumKind::CdR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  // Held by pointer so that the test decides when the builder goes: after the library, the reverse
  // of the usual order.
  auto tree = std::make_unique<CNodetree32>();
  ASSERT_EQ(tree->OpenSession(drive, 1, u"x", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                              nullptr),
            kOptOk);
  CString name(u"a.QBF");
  ASSERT_EQ(tree->VP_CreateFile(name, 0, 0, 1, 1), kOptOk);
  CDWriterEx_Deinit();
  CDReader_Deinit();
  // The library has been ended by hand, and the fixture's flag has to say so.
  m_inited = false;
  // The drive object went with the library, so closing must not reach for it. It reports success
  // although a burn was asked for, and the blank disc below shows that none took place.
  EXPECT_EQ(tree->CloseSession(0, 0, 1), kOptOk);  // nothing left to burn
  // Destroying the builder must also work without the library.
  tree.reset();
  EXPECT_EQ(Disc("disc1").state, DiscState::Blank);
}

TEST_F(DiscSessionTest, TheSessionBuilderTellsTheMediumOfItsDrive) {
  // Both BD-R recording modes, and a CD-R, as the session builder reports them.
  const std::pair<MediumKind, BYTE> media[] = {
      {MediumKind::BdR, 31}, {MediumKind::BdRRrm, 32}, {MediumKind::CdR, kMediumCdR}};
  int n = 0;
  for (const auto& [kind, code] : media) {
    const std::string name = "m" + std::to_string(++n);
    LoadNewDisc(name, kind, 20000);
    EXPECT_EQ(ParseMediumKind(MediumKindName(kind)), kind);
    CNodetree32 tree;
    // Without a session the builder knows no drive to ask, although a disc is loaded.
    EXPECT_EQ(tree.GetCurrentMediumType(), kMediumNone) << "before any session";
    CDriveEx* drive = WriterE();
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 255, 0, 1, 1, 6, 100, nullptr, 0, nullptr, 240, nullptr, nullptr,
                               nullptr),
              kOptOk);
    EXPECT_EQ(tree.GetCurrentMediumType(), code);
    WriteFile(tree, u"a.qbf", Pattern(5000, 1));
    ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
    // The builder keeps its link to the drive after closing, so it can still be asked.
    EXPECT_EQ(tree.GetCurrentMediumType(), code) << "after the session closed";
    EXPECT_EQ(ReadBack(drive, u"a.qbf"), Pattern(5000, 1));
    EXPECT_FALSE(IsRewritable(kind));
    ASSERT_EQ(DriveE().SetTray(true), kOptOk);
    // The answer follows the drive's present state and is not remembered from the session. The
    // next round starts from this open tray, and loading its disc closes it.
    EXPECT_EQ(tree.GetCurrentMediumType(), kMediumNone) << "with the tray open";
  }
}

}  // namespace
