#include "common/DclCodec.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentReaders.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/container/tests/IndependentReader.h"
#include "platform/files/Files.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

struct Buffer {
  std::string in;
  std::size_t at = 0;
  std::string out;
};
unsigned ReadBuffer(char* buffer, unsigned* size, void* context) {
  auto* b = static_cast<Buffer*>(context);
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(*size, b->in.size() - b->at));
  std::memcpy(buffer, b->in.data() + b->at, n);
  b->at += n;
  return n;
}
void WriteBuffer(char* buffer, unsigned* size, void* context) { static_cast<Buffer*>(context)->out.append(buffer, *size); }

// A set whose one record (number 1) of imploded data runs over `pieces`
// segments, each segment's table holding that record's piece there, the
// way whole-disk images store it.
class SpannedSet : public keepline::testing::MachineRootTest {
 protected:
  void Make(const std::vector<std::size_t>& cuts, const std::vector<std::u16string>& names) {
    std::mt19937 random(2);
    for (int i = 0; i < 300000; ++i) m_plain += static_cast<char>("abcdefgh"[random() % 8] + (i % 7 == 0 ? random() % 40 : 0));
    Buffer b{m_plain};
    const unsigned type = dcl::kBinary, dict = 4096;
    ASSERT_EQ(dcl::implode(ReadBuffer, WriteBuffer, &b, &type, &dict), dcl::kOk);
    m_coded = b.out;
    std::filesystem::create_directories(Root().OnC("span"));
    std::size_t from = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::size_t to = k < cuts.size() ? cuts[k] : m_coded.size();
      const bool last = k + 1 == names.size();
      auto doc = std::make_unique<CFerrow32Doc>();
      doc->m_imagePath = u"C:\\span\\name.QPF";
      doc->m_setName = u"the spanned set";
      doc->m_compression = 3;
      doc->m_backupType = 1;
      doc->m_chainPosition = 1;
      doc->m_segmentNumber = static_cast<DWORD>(k + 1);
      doc->m_segmentList = 1;
      doc->m_ring.m_writerAlive = 1;
      doc->m_ring.m_moreData = 1;
      const std::string piece = m_coded.substr(from, to - from);
      doc->QueueBytes(piece.data(), static_cast<DWORD>(piece.size()));
      CMappedFile bitmap, rank, blocks, md5, boot;
      ASSERT_EQ(bitmap.Create(8) & rank.Create(4) & blocks.Create(4096) & md5.Create(16) & boot.Create(1), 1);
      ImageBlockRecord r{};
      r.number = 1;
      r.segment = static_cast<BYTE>(k + 1);
      r.continues = last ? 0 : 1;
      r.storedLength = piece.size();
      r.finalPiece = last && k > 0 ? 1 : 0;
      r.offset = 0;
      blocks.Write(&r, sizeof r);
      ImageVolumeFacts facts;
      facts.fileSystem = 3;
      BYTE scratch[65536];
      ASSERT_EQ(doc->WriteSegmentTail(facts, bitmap, rank, blocks, md5, nullptr, scratch, boot, last ? 1 : 0), 0u);
      std::string bytes;
      std::vector<BYTE> page(4096);
      while (bytes.size() < doc->m_streamLength) {
        ASSERT_EQ(doc->m_ring.RingGetPage(page.data()), 1);
        bytes.append(reinterpret_cast<char*>(page.data()), 4096);
      }
      bytes.resize(doc->m_streamLength);
      const std::string path = Root().OnC("span/" + platform::ToUtf8(names[k]));
      WriteWholeFile(path, bytes);
      m_files.push_back(path);
      m_pieces.push_back(piece.size());
      from = to;
    }
  }
  std::string m_plain, m_coded;
  std::vector<std::string> m_files;
  std::vector<std::size_t> m_pieces;
};

// A record over three segments is exploded whole, switching at the end of
// the first and of the second piece; the last segment is found by its
// header although it has another name.
TEST_F(SpannedSet, ARecordOverThreeSegmentsIsDeliveredWhole) {
  Make({40000, 90000}, {u"name_001.QPF", u"name_002.QPF", u"renamed.QPF"});
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_setName = u"the spanned set";
  doc->m_segmentPath = u"C:\\span\\name_001.QPF";
  doc->m_ring.m_writerAlive = 1;
  doc->m_ring.m_moreData = 1;
  platform::FileHandle segment = platform::CreateFileLinux(m_files[0], GENERIC_READ, OPEN_EXISTING);
  ULONGLONG position = 0;
  DecodeContext c;
  c.doc = doc.get();
  c.segment = &segment;
  c.remaining = m_pieces[0];
  c.pieceEnd = m_pieces[0];
  c.recordNumber = 1;
  c.segmentNumber = 1;
  c.readPosition = &position;
  std::vector<char> work(dcl::kExplodeWorkSize);
  ASSERT_EQ(dcl::explode(ReadSpannedCallback, WriteRestoredDataCallback, work.data(), &c), dcl::kOk);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.segmentNumber, 3);
  EXPECT_EQ(c.lastPiece, 1u);
  EXPECT_EQ(c.delivered, m_coded.size());
  EXPECT_EQ(doc->m_segmentPath.str(), u"C:\\span\\renamed.QPF");
  doc->m_ring.FlushStagingPage();
  doc->m_ring.m_moreData = 0;
  std::string out;
  std::vector<BYTE> page(4096);
  while (doc->m_ring.PagesHeld() > 0) {
    doc->m_ring.RingGetPage(page.data());
    out.append(reinterpret_cast<char*>(page.data()), 4096);
  }
  out.resize(m_plain.size());
  EXPECT_TRUE(out == m_plain);
  EXPECT_EQ(c.bytesWritten, m_plain.size());
}

TEST_F(SpannedSet, OneSegmentReadStopsAtItsPiece) {
  Make({}, {u"name.QPF"});
  std::vector<char> work(dcl::kExplodeWorkSize);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}}) {
    auto doc = std::make_unique<CFerrow32Doc>();
    doc->m_ring.m_writerAlive = 1;
    doc->m_ring.m_moreData = 1;
    platform::FileHandle segment = platform::CreateFileLinux(m_files[0], GENERIC_READ, OPEN_EXISTING);
    DecodeContext c;
    c.doc = doc.get();
    c.segment = &segment;
    c.remaining = m_pieces[0] - cut;  // a piece cut short ends the stream early
    const unsigned result = dcl::explode(ReadSegmentCallback, WriteRestoredDataCallback, work.data(), &c);
    EXPECT_EQ(result, cut == 0 ? dcl::kOk : dcl::kAbort);
    EXPECT_EQ(c.remaining, 0u);
    if (cut == 0) EXPECT_EQ(c.bytesWritten, m_plain.size());
  }
}

TEST_F(SpannedSet, NextSegmentsAreFoundByTheirHeaders) {
  Make({40000, 90000}, {u"a.QPF", u"b.QPF", u"c.QPF"});
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_setName = u"the spanned set";
  platform::FileHandle handle;
  BYTE segment = 1, continues = 0;
  DWORD final = 0;
  ULONGLONG length = 0;
  ASSERT_EQ(doc->OpenNextSegment(u"C:\\span\\a.QPF", 1, handle, segment, continues, final, length), 0u);
  EXPECT_EQ(segment, 2);
  EXPECT_EQ(continues, 1);
  EXPECT_EQ(length, m_pieces[1]);
  EXPECT_EQ(doc->m_segmentPath.str(), u"C:\\span\\b.QPF");
  ASSERT_EQ(doc->OpenNextSegment(u"C:\\span\\b.QPF", 1, handle, segment, continues, final, length), 0u);
  EXPECT_EQ(final, 1u);
  EXPECT_EQ(doc->OpenNextSegment(u"C:\\span\\c.QPF", 1, handle, segment, continues, final, length), 1130u);

  ImageBlockRecord record{};
  record.number = 1;
  ULONGLONG start = 0;
  ASSERT_EQ(doc->OpenSegmentForRecord(handle, u"C:\\span\\x.QPF", 2, start, record), 0u);
  const ULONGLONG stored = record.storedLength;
  EXPECT_EQ(stored, m_pieces[1]);
  EXPECT_GT(start, m_pieces[1]);
  EXPECT_EQ(doc->OpenSegmentForRecord(handle, u"C:\\span\\x.QPF", 9, start, record), 24u);
}

TEST_F(SpannedSet, AnOpticalSegmentWithoutItsLocationRecordIsDamaged) {
  Make({40000}, {u"name_001.QPF", u"name_002.QPF"});
  std::string bytes = ReadWholeFile(m_files[1]);
  bytes[bytes.size() - 52 + 19] = 1;  // carries disc records, at offset 0: no "DLBA" there
  WriteWholeFile(m_files[1], bytes);
  auto doc = std::make_unique<CFerrow32Doc>();
  doc->m_setName = u"the spanned set";
  doc->m_segmentPath = u"C:\\span\\name_001.QPF";
  platform::FileHandle handle;
  DWORD last = 0;
  ULONGLONG piece = 0, remaining = 0;
  BYTE segment = 1;
  EXPECT_EQ(doc->SwitchToNextSegment(0, handle, last, piece, segment, 1, remaining, nullptr), 8106u);
}

}  // namespace

namespace {

// Where the decoded bytes of a restore land on the target volume.
class RecordingTarget : public CRestoreTarget {
 public:
  bool Seek(ULONGLONG offset) override {
    m_at = offset;
    seeks.push_back(offset);
    return true;
  }
  bool Write(const BYTE* bytes, DWORD count) override {
    if (failWrites) return false;
    if (m_at + count > volume.size()) volume.resize(m_at + count);
    std::memcpy(volume.data() + m_at, bytes, count);
    m_at += count;
    return true;
  }
  std::vector<ULONGLONG> seeks;
  std::vector<BYTE> volume;
  bool failWrites = false;

 private:
  ULONGLONG m_at = 0;
};

TEST(RestoreTarget, Fat32ClustersSkipTheRootDirectoryAndNtfsFollowsItsRuns) {
  auto doc = std::make_unique<CFerrow32Doc>();
  RecordingTarget target;
  DecodeContext c;
  c.doc = doc.get();
  c.target = &target;
  c.mode = 2;
  c.targetFileSystem = 2;
  c.targetClusterSize = 512;
  c.targetDataOffset = 10000;
  c.currentCluster = 2;
  c.skipCluster = 4;
  std::vector<char> piece(512, 'a');
  for (int i = 0; i < 3; ++i) {
    unsigned n = 512;
    piece[0] = static_cast<char>('a' + i);
    WriteRestoredDataCallback(piece.data(), &n, &c);
  }
  // Clusters 2, 3, then 5: cluster 4 is the root directory's.
  EXPECT_EQ(target.seeks, (std::vector<ULONGLONG>{10000 + 512, 10000 + 3 * 512}));
  EXPECT_EQ(c.bytesWritten, 1536u);
  EXPECT_EQ(doc->m_restoredBytes, 1536u);

  RecordingTarget ntfs;
  DecodeContext d;
  d.doc = doc.get();
  d.target = &ntfs;
  d.mode = 2;
  d.targetFileSystem = 3;
  d.targetClusterSize = 4096;
  d.currentCluster = 100;
  d.runBytes = 8192;
  d.nextRunCluster = 300;
  std::vector<char> big(4096, 'n');
  for (int i = 0; i < 2; ++i) {
    unsigned n = 4096;
    WriteRestoredDataCallback(big.data(), &n, &d);
  }
  EXPECT_EQ(ntfs.seeks, (std::vector<ULONGLONG>{300ull * 4096}));
  EXPECT_EQ(d.currentCluster, 300u);
  EXPECT_EQ(d.nextRunCluster, 0u);

  // A failed volume write is the context's result.
  ntfs.failWrites = true;
  unsigned n = 4096;
  WriteRestoredDataCallback(big.data(), &n, &d);
  EXPECT_EQ(d.result, 1133u);
}

}  // namespace
