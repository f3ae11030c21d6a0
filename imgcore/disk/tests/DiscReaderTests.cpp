// The disc image readers against the simulated drive: packet-written files
// with their link blocks, the random-write file with its link extents, the
// link arithmetic, reads at and past the end, and drive read faults.
#include "imgcore/disk/DiscImageReaders.h"
#include "platform/optical/Nodetree.h"
#include "platform/optical/tests/OpticalTestRoot.h"

using namespace platform;
using namespace optical_test;
using imgcore::CDiscImageReader;
using imgcore::CLinkedDiscReader;

namespace {

class DiscReaderTest : public OpticalTest {
 protected:
  void SetLayouts(BlockLayout packets, BlockLayout random) {
    DriveState state;
    ASSERT_EQ(DriveE().ReadState(state), kOptOk);
    state.packets = packets;
    state.randomLinks = random;
    ASSERT_EQ(DriveE().WriteState(state), kOptOk);
  }
  void SetReadFault(DWORD block) {
    DriveFaults faults;
    faults.readBlock = block;
    ASSERT_EQ(DriveE().SetFaults(faults), kOptOk);
  }
  static void Open(CNodetree32& tree, CDriveEx* drive) {
    ASSERT_EQ(tree.OpenSession(drive, 1, u"x", 0, 8, 1, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr,
                               nullptr),
              kOptOk);
  }
  static void WriteFile(CNodetree32& tree, const char16_t* name, const std::vector<uint8_t>& data) {
    CString n(name);
    ASSERT_EQ(tree.VP_CreateFile(n, 0, 0, 1, 1), kOptOk);
    for (size_t at = 0; at < data.size(); at += 7000) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(7000, data.size() - at));
      ASSERT_EQ(tree.VP_WriteFile(data.data() + at, piece, &written), kOptOk);
    }
    ASSERT_EQ(tree.VP_CloseFile(nullptr), kOptOk);
  }
  // One file in a session of its own, burned.
  static void BurnFile(CDriveEx* drive, const char16_t* name, const std::vector<uint8_t>& data) {
    CNodetree32 tree;
    Open(tree, drive);
    WriteFile(tree, name, data);
    ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
  // A random-write file of `data` in one session, burned; its start and link values.
  void BurnRandomFile(CDriveEx* drive, const std::vector<uint8_t>& data, DWORD* start, std::vector<DWORD>& links) {
    CNodetree32 tree;
    Open(tree, drive);
    ASSERT_EQ(tree.VP_Open(start), kOptOk);
    LINK_BLOCK_INFO slots[32];
    auto collect = [&] {
      for (int i = 0; i < 32 && slots[i].valid; ++i) {
        links.push_back(slots[i].first);
        links.push_back(slots[i].second);
      }
    };
    for (size_t at = 0; at < data.size(); at += 65536) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(65536, data.size() - at));
      ASSERT_EQ(tree.VP_Write(data.data() + at, piece, &written, slots, 32), kOptOk);
      collect();
    }
    ASSERT_EQ(tree.VP_Close(slots, 32), kOptOk);
    collect();
    WriteFile(tree, u"tail.QPF", Pattern(100, 5));
    ASSERT_EQ(tree.CloseSession(0, 0, 1), kOptOk);
  }
};

TEST_F(DiscReaderTest, PacketWrittenFileIsReadPastItsLinkBlocks) {
  LoadNewDisc("d1", MediumKind::DvdPlusRw, 20000);
  SetLayouts(BlockLayout{32, 7}, BlockLayout{});
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  const auto data = Pattern(100 * 2048 + 333, 7);
  BurnFile(drive, u"Disk0_C.QPF", data);
  CNodetree32 session;
  CDiscImageReader reader(&session, drive);
  ASSERT_EQ(reader.Open(u"Disk0_C.QPF"), 0u);
  ASSERT_EQ(reader.Size(), data.size());
  // Byte 65,536 lies in the first block of the second packet, 39 blocks on.
  ASSERT_EQ(reader.Seek(65536, 0), 1);
  EXPECT_EQ(reader.CurrentBlock(), reader.StartBlock() + 39);
  EXPECT_EQ(reader.NextBlock(reader.StartBlock() + 32), reader.StartBlock() + 39);
  EXPECT_EQ(reader.NextBlock(reader.StartBlock() + 31), reader.StartBlock() + 31);

  // Reads that start inside a block and cross packets, and a read of the whole file.
  for (const ULONGLONG at : {0ull, 1000ull, 65535ull, 30ull * 2048 + 17, 100ull * 2048}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(reader.Seek(static_cast<LONGLONG>(at), 0), 1);
    std::vector<uint8_t> back(70000);
    DWORD read = 0;
    ASSERT_EQ(reader.Read(back.data(), static_cast<DWORD>(back.size()), &read), 0u);
    ASSERT_EQ(read, std::min<ULONGLONG>(back.size(), data.size() - at));
    back.resize(read);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + static_cast<std::ptrdiff_t>(at)));
    EXPECT_EQ(reader.Position(), at + read);
  }
  ASSERT_EQ(reader.FillBuffer(0, 0), 0u);
  ASSERT_EQ(reader.BufferedBytes(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reader.Buffered()));
  EXPECT_EQ(reader.Position(), 0u);

  // At the size a seek succeeds and a read gives nothing; past it the seek fails.
  ASSERT_EQ(reader.Seek(0, 2), 1);
  EXPECT_EQ(reader.Position(), data.size());
  uint8_t byte = 0;
  DWORD read = 77;
  EXPECT_EQ(reader.Read(&byte, 1, &read), 0u);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(reader.Seek(1, 1), 0);
  EXPECT_EQ(reader.Seek(static_cast<LONGLONG>(data.size()) + 1, 0), 0);
  EXPECT_EQ(reader.Seek(-1, 0), 0);
  EXPECT_EQ(reader.Seek(1, 2), 0);
  EXPECT_EQ(reader.Position(), data.size());
}

TEST_F(DiscReaderTest, ContiguousFileAndMissingFileOrDrive) {
  LoadNewDisc("d1", MediumKind::DvdPlusR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  const auto data = Pattern(5 * 2048 + 1, 9);
  BurnFile(drive, u"a.QPF", data);
  CNodetree32 session;
  CDiscImageReader reader(&session, drive);
  ASSERT_EQ(reader.Open(u"a.QPF"), 0u);
  EXPECT_EQ(reader.NextBlock(reader.StartBlock() + 3), reader.StartBlock() + 3);
  std::vector<uint8_t> back(data.size());
  DWORD read = 0;
  ASSERT_EQ(reader.Read(back.data(), static_cast<DWORD>(back.size()), &read), 0u);
  EXPECT_EQ(back, data);
  // A file longer than the longest run of the drive's reads, read in one
  // request from inside a block and in requests that end inside blocks.
  const auto large = Pattern(1054 * 2048 + 5, 4);
  BurnFile(drive, u"b.QPF", large);
  CDiscImageReader longReader(&session, drive);
  ASSERT_EQ(longReader.Open(u"b.QPF"), 0u);
  for (const DWORD request : {static_cast<DWORD>(large.size()), 1000000u, 2049u}) {
    SCOPED_TRACE(request);
    ASSERT_EQ(longReader.Seek(777, 0), 1);
    std::vector<uint8_t> all;
    std::vector<uint8_t> piece(request);
    for (DWORD got = 1; got != 0;) {
      ASSERT_EQ(longReader.Read(piece.data(), request, &got), 0u);
      all.insert(all.end(), piece.begin(), piece.begin() + got);
    }
    EXPECT_TRUE(all.size() == large.size() - 777 && std::equal(all.begin(), all.end(), large.begin() + 777));
  }
  EXPECT_EQ(reader.Open(u"none.QPF"), kOptFileNotFound);
  CDiscImageReader noDrive(&session, nullptr);
  EXPECT_EQ(noDrive.Open(u"a.QPF"), 17u);
}

TEST_F(DiscReaderTest, ReadFaultCountsOnlyTheBytesCopied) {
  LoadNewDisc("d1", MediumKind::DvdPlusR, 20000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  const auto data = Pattern(40 * 2048, 3);
  BurnFile(drive, u"a.QPF", data);
  CNodetree32 session;
  CDiscImageReader reader(&session, drive);
  ASSERT_EQ(reader.Open(u"a.QPF"), 0u);
  SetReadFault(reader.StartBlock() + 20);  // in the second run of 16 blocks
  std::vector<uint8_t> back(data.size());
  DWORD read = 0;
  EXPECT_EQ(reader.Read(back.data(), static_cast<DWORD>(back.size()), &read), kOptMediumError);
  EXPECT_EQ(read, 16u * 2048);
  EXPECT_EQ(reader.Position(), 16u * 2048);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + read, data.begin()));
  EXPECT_EQ(reader.FillBuffer(0, 0), kOptMediumError);
  EXPECT_EQ(reader.BufferedBytes(), 0u);
  EXPECT_EQ(reader.Position(), 0u);
}

TEST_F(DiscReaderTest, LinkArithmetic) {
  CLinkedDiscReader reader(nullptr);
  ASSERT_TRUE(reader.AddLinkValue(100));
  ASSERT_TRUE(reader.AddLinkValue(199));
  EXPECT_EQ(reader.Open(0, 0, 0, 2), 17u);  // no drive
  // Without a drive Open refuses, so the arithmetic is asked through a reader with one.
  LoadNewDisc("d1", MediumKind::DvdPlusR, 2000);
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  CLinkedDiscReader linked(drive);
  ASSERT_TRUE(linked.AddLinkValue(100));
  ASSERT_TRUE(linked.AddLinkValue(199));
  EXPECT_EQ(linked.Open(0, 4096, 0, 3), 200u);  // a count the list does not hold
  EXPECT_EQ(linked.Open(0, 4096, 0, 4), 200u);
  ASSERT_EQ(linked.Open(0, 4096, 0, 2), 0u);
  EXPECT_EQ(linked.MapBlock(150), 250u);
  EXPECT_EQ(linked.MapBlock(99), 99u);
  EXPECT_EQ(linked.MapBlock(100), 200u);
  EXPECT_EQ(linked.MapBlock(250), 350u);  // behind the range by its length
  EXPECT_EQ(linked.NextBlock(150), 200u);
  EXPECT_EQ(linked.NextBlock(99), 99u);
  EXPECT_EQ(linked.NextBlock(200), 200u);
  // The list is bounded by what a tail can count.
  CLinkedDiscReader full(nullptr);
  for (DWORD i = 0; i < imgcore::kMaxLinkValues; ++i) ASSERT_TRUE(full.AddLinkValue(i));
  EXPECT_FALSE(full.AddLinkValue(1));
}

TEST_F(DiscReaderTest, RandomWriteFileIsReadThroughItsLinkExtents) {
  LoadNewDisc("d1", MediumKind::DvdPlusR, 4000);
  SetLayouts(BlockLayout{}, BlockLayout{32, 7});
  CDriveEx* drive = WriterE();
  ASSERT_NE(drive, nullptr);
  const auto data = Pattern(imgcore::kLinkedBufferBytes + 300000, 17);  // larger than the buffer
  DWORD start = 0;
  std::vector<DWORD> links;
  BurnRandomFile(drive, data, &start, links);
  ASSERT_GT(links.size(), 2u);

  CLinkedDiscReader reader(drive);
  for (DWORD v : links) ASSERT_TRUE(reader.AddLinkValue(v));
  ASSERT_EQ(reader.Open(start, static_cast<DWORD>(data.size()), 0, static_cast<DWORD>(links.size())), 0u);
  // One read larger than the buffer is served in refills.
  std::vector<uint8_t> back(data.size() + 10);
  ASSERT_EQ(reader.Read(back.data(), static_cast<DWORD>(back.size())), data.size());
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(reader.Position(), data.size());
  EXPECT_EQ(reader.Read(back.data(), 10), 0u);

  // Positioned reads, as the verification seeks to each stream.
  for (const ULONGLONG at : {1ull, 65535ull, 32ull * 2048, 1400000ull}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(reader.FillBuffer(static_cast<LONGLONG>(at), 0), 1);
    std::vector<uint8_t> piece(5000);
    ASSERT_EQ(reader.Read(piece.data(), 5000), 5000u);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + static_cast<std::ptrdiff_t>(at)));
  }
  EXPECT_EQ(reader.FillBuffer(static_cast<LONGLONG>(data.size()) + 1, 0), 0);
  ASSERT_EQ(reader.Seek(0, 2), 1);
  EXPECT_EQ(reader.Read(back.data(), 1), 0u);

  // A drive error: the refill fails after its attempts and nothing is handed out.
  SetReadFault(start + 5);
  CLinkedDiscReader faulty(drive);
  for (DWORD v : links) ASSERT_TRUE(faulty.AddLinkValue(v));
  ASSERT_EQ(faulty.Open(start, static_cast<DWORD>(data.size()), 0, static_cast<DWORD>(links.size())), 0u);
  EXPECT_EQ(faulty.Read(back.data(), 4096), 0u);
  EXPECT_EQ(faulty.LastDriveResult(), kOptMediumError);
  EXPECT_EQ(faulty.Position(), 0u);
}

}  // namespace
