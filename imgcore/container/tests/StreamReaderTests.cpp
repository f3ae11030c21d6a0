#include "imgcore/EngineSupport.h"
#include "imgcore/container/ImageStreamReader.h"
#include "imgcore/container/tests/ImageSetMaker.h"
#include "imgcore/container/tests/IndependentReader.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

DWORD Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
ULONGLONG Le64(const BYTE* p) { return Le32(p) | (static_cast<ULONGLONG>(Le32(p + 4)) << 32); }

class StreamReader : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The image is read as the job's user: run as root, root is the machine's.
    disktest::SetDefaultJobUser();
    m_volumePath = Root().Under("ntfs.img");
    WriteWholeFile(m_volumePath, std::string());
    ASSERT_EQ(truncate(m_volumePath.c_str(), 8 << 20), 0);
    ASSERT_EQ(RunProgram({"/usr/sbin/mkntfs", "-F", "-Q", "-q", "-c", "4096", "-s", "512", m_volumePath}).exitCode, 0);
    std::mt19937 random(4);
    std::string data(700 * 1024 + 123, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    WriteWholeFile(Root().Under("data.bin"), data);
    ASSERT_EQ(RunProgram({"/usr/sbin/ntfscp", "-f", m_volumePath, Root().Under("data.bin"), "data.bin"}).exitCode, 0);
    const std::string bytes = ReadWholeFile(m_volumePath);
    m_volume.assign(bytes.begin(), bytes.end());
  }
  std::string m_volumePath;
  std::vector<BYTE> m_volume;
};

TEST_F(StreamReader, RandomReadsEqualTheVolumeAndAFileReadsThroughItsRuns) {
  for (DWORD compression : {1u, 5u, 3u}) {
    SCOPED_TRACE(compression);
    imagecheck::SetSpec spec;
    spec.destination = u"C:\\ntfs.QPF";
    spec.volume = m_volume;
    spec.compression = compression;
    const DWORD clusters = static_cast<DWORD>(m_volume.size() / 4096);
    spec.used.assign(clusters, true);
    // Clusters the image leaves out read as zeros.
    for (DWORD c = 1500; c < 1510; ++c) spec.used[c] = false;
    std::filesystem::create_directories(Root().OnC());
    auto set = imagecheck::WriteImageSet(spec, Root().OnC());
    // The engine writes stored and LZ blocks: those sets pass its own
    // read-back check.
    if (compression != 3) {
      EXPECT_EQ(imagecheck::VerifyWithEngine(spec), 0u);
    }
    imagecheck::KeepSet(compression == 1 ? "stream_stored" : compression == 5 ? "stream_lz" : "stream_imploded",
                        set.files);

    CImageStreamReader reader(u"C:\\ntfs.QPF");
    ASSERT_EQ(reader.Result(), 0u);
    EXPECT_EQ(reader.ClusterSize(), 4096u);
    EXPECT_EQ(reader.RecordSize(), 1024u);
    EXPECT_GT(reader.MftRecordCount(), 16u);
    EXPECT_GE(reader.MftRecords().GetSize(), 16u * 1024);

    std::vector<BYTE> expect = m_volume;
    std::memset(expect.data() + 1500 * 4096, 0, 10 * 4096);
    std::mt19937 random(8);
    std::vector<BYTE> got(300000);
    for (int i = 0; i < 25; ++i) {
      const DWORD n = random() % 300000 + 1;
      const ULONGLONG at = random() % (expect.size() - n);
      reader.Seek(at);
      DWORD read = 0;
      ASSERT_EQ(reader.Read(got.data(), n, &read), 0u);
      ASSERT_EQ(read, n);
      ASSERT_EQ(0, std::memcmp(got.data(), expect.data() + at, n)) << at << " " << n;
    }
    // The last cluster of a block and on into the next.
    reader.Seek(64ull * 4096 - 100);
    DWORD read = 0;
    ASSERT_EQ(reader.Read(got.data(), 5000, &read), 0u);
    EXPECT_EQ(0, std::memcmp(got.data(), expect.data() + 64 * 4096 - 100, 5000));

    // Find data.bin in the loaded $MFT and read it through its runs.
    std::vector<BYTE> record(1024);
    std::string content;
    for (ULONGLONG n = 16; n < reader.MftRecordCount() && content.empty(); ++n) {
      reader.MftRecords().Seek(n * 1024, 0);
      if (reader.MftRecords().Read(record.data(), 1024) != 1024 || std::memcmp(record.data(), "FILE", 4) != 0) continue;
      ASSERT_EQ(imgcore::FixUpdateSequence(1024, record[4] | (record[5] << 8), record.data()), 1);
      bool named = false;
      const BYTE* data = nullptr;
      for (DWORD at = record[0x14] | (record[0x15] << 8); at + 16 < 1024;) {
        const DWORD type = Le32(&record[at]), length = Le32(&record[at + 4]);
        if (type == 0xFFFFFFFF || length == 0) break;
        if (type == 0x30) {
          const BYTE* value = &record[at + (record[at + 0x14] | (record[at + 0x15] << 8))];
          std::u16string name(value[0x40], u'\0');
          std::memcpy(name.data(), value + 0x42, name.size() * 2);
          named = name == u"data.bin";
        }
        if (type == 0x80 && record[at + 8] == 1) data = &record[at];
        at += length;
      }
      if (!named || data == nullptr) continue;
      std::vector<NtfsRun> runs;
      ASSERT_TRUE(DecodeNtfsRunList(data + (data[0x20] | (data[0x21] << 8)), Le32(data + 4) - 0x40, 0, runs));
      const ULONGLONG size = Le64(data + 0x30);
      for (const NtfsRun& run : runs) {
        std::vector<BYTE> piece(run.length * 4096);
        reader.Seek(static_cast<ULONGLONG>(run.lcn) * 4096);
        ASSERT_EQ(reader.Read(piece.data(), static_cast<DWORD>(piece.size()), &read), 0u);
        content.append(piece.begin(), piece.end());
      }
      content.resize(size);
    }
    auto cat = RunProgram({"/usr/bin/ntfscat", m_volumePath, "data.bin"});
    ASSERT_EQ(cat.exitCode, 0);
    EXPECT_EQ(content.size(), cat.output.size());
    EXPECT_TRUE(content == cat.output);
  }
}

// A set cut into three segments reads the same from whichever of them it is
// opened by, also once a segment has another name; a block whose segment
// is gone gives 1130 when it is wanted.
TEST_F(StreamReader, ASpannedSetIsReadFromTheSegmentThatHoldsEachBlock) {
  imagecheck::SetSpec spec;
  spec.destination = u"C:\\span.QPF";
  spec.volume = m_volume;
  spec.compression = 5;
  // $MFT lies in the first block: the second segment holds blocks 2 to 5.
  spec.cutAfterBlocks = {1, 5};
  std::filesystem::create_directories(Root().OnC());
  auto set = imagecheck::WriteImageSet(spec, Root().OnC());
  ASSERT_EQ(set.files.size(), 3u);
  auto readAll = [&](const CString& path) {
    CImageStreamReader reader(path);
    EXPECT_EQ(reader.Result(), 0u);
    std::vector<BYTE> got(m_volume.size());
    DWORD read = 0;
    // Backwards, so that the segments are visited out of order.
    for (ULONGLONG at = got.size(); at > 0;) {
      const ULONGLONG n = std::min<ULONGLONG>(at, 300000);
      at -= n;
      reader.Seek(at);
      if (reader.Read(got.data() + at, static_cast<DWORD>(n), &read) != 0) break;
    }
    return got == m_volume;
  };
  EXPECT_TRUE(readAll(u"C:\\span_001.QPF"));
  EXPECT_TRUE(readAll(u"C:\\span_002.QPF"));
  EXPECT_TRUE(readAll(u"C:\\span.QPF"));
  std::filesystem::rename(set.files[1], Root().OnC("renamed.QPF"));
  EXPECT_TRUE(readAll(u"C:\\span_001.QPF"));

  std::filesystem::remove(Root().OnC("renamed.QPF"));
  CImageStreamReader reader(u"C:\\span.QPF");
  ASSERT_EQ(reader.Result(), 0u);
  std::vector<BYTE> got(8192);
  DWORD read = 0;
  reader.Seek(0);
  EXPECT_EQ(reader.Read(got.data(), 8192, &read), 0u);
  reader.Seek(100ull * 4096);
  EXPECT_EQ(reader.Read(got.data(), 8192, &read), 1130u);
  reader.Seek(400ull * 4096);
  EXPECT_EQ(reader.Read(got.data(), 8192, &read), 0u);
  EXPECT_EQ(0, std::memcmp(got.data(), m_volume.data() + 400 * 4096, 8192));
  // Opened by its first segment, the set's last one is not found without
  // the one between.
  EXPECT_EQ(CImageStreamReader(u"C:\\span_001.QPF").Result(), 1130u);
}

TEST_F(StreamReader, DamagedImagesGiveTheirCodes) {
  imagecheck::SetSpec spec;
  spec.destination = u"C:\\bad.QPF";
  spec.volume = m_volume;
  std::filesystem::create_directories(Root().OnC());
  auto set = imagecheck::WriteImageSet(spec, Root().OnC());
  std::string bytes = ReadWholeFile(set.files[0]);
  imagecheck::Segment s = imagecheck::ReadSegment(bytes);
  // A block record pointing past the data area.
  const std::size_t blocks = bytes.size() - 52 - s.blockBytes - s.bitmapBytes - s.rankBytes - s.md5Bytes;
  std::string bad = bytes;
  for (int i = 0; i < 8; ++i) bad[blocks + 52 + static_cast<std::size_t>(i)] = '\x7F';
  WriteWholeFile(set.files[0], bad);
  EXPECT_EQ(CImageStreamReader(u"C:\\bad.QPF").Result(), 8106u);
  WriteWholeFile(set.files[0], bytes.substr(0, bytes.size() - 3));
  EXPECT_EQ(CImageStreamReader(u"C:\\bad.QPF").Result(), 8106u);
  EXPECT_NE(CImageStreamReader(u"C:\\none.QPF").Result(), 0u);
  // Block data that differs from the image's MD5 digests is not handed on.
  std::string changed = bytes;
  for (std::size_t i = 200 * 4096; i < 200 * 4096 + 100; ++i) changed[i] = static_cast<char>(changed[i] ^ 0x5A);
  WriteWholeFile(set.files[0], changed);
  CImageStreamReader reader(u"C:\\bad.QPF");
  ASSERT_EQ(reader.Result(), 0u);
  std::vector<BYTE> got(4096);
  DWORD read = 0;
  reader.Seek(200 * 4096);
  EXPECT_EQ(reader.Read(got.data(), 4096, &read), 8106u);
  reader.Seek(700 * 4096);
  EXPECT_EQ(reader.Read(got.data(), 4096, &read), 0u) << "a sound block is still read";
}

// A volume whose cluster count is not a multiple of eight: its last
// clusters lie in a partial bitmap byte, whose rank entry the image holds
// (its length rounded up), and which an older image's index, one entry
// short, still lets the reader place.
TEST_F(StreamReader, TheLastClustersOfAPartialBitmapByteAreRead) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older rank index" : "rank index of today");
    imagecheck::SetSpec spec;
    spec.destination = u"C:\\partial.QPF";
    const DWORD clusters = static_cast<DWORD>(m_volume.size() / 4096) - 3;
    spec.volume.assign(m_volume.begin(), m_volume.begin() + static_cast<std::ptrdiff_t>(clusters) * 4096);
    // The last clusters hold bytes of their own.
    for (std::size_t i = (clusters - 5) * 4096ull; i < spec.volume.size(); ++i) spec.volume[i] = static_cast<BYTE>(i * 7);
    spec.used.assign(clusters, true);
    spec.olderRankLength = older;
    std::filesystem::create_directories(Root().OnC());
    auto set = imagecheck::WriteImageSet(spec, Root().OnC());
    const imagecheck::Segment segment = imagecheck::ReadSegment(ReadWholeFile(set.files.back()));
    EXPECT_EQ(segment.rankBytes, (older ? clusters / 8 : (clusters + 7) / 8) * 4);
    CImageStreamReader reader(u"C:\\partial.QPF");
    ASSERT_EQ(reader.Result(), 0u);
    std::vector<BYTE> got(5 * 4096);
    DWORD read = 0;
    reader.Seek((clusters - 5) * 4096ull);
    ASSERT_EQ(reader.Read(got.data(), static_cast<DWORD>(got.size()), &read), 0u);
    ASSERT_EQ(read, got.size());
    EXPECT_EQ(0, std::memcmp(got.data(), spec.volume.data() + (clusters - 5) * 4096ull, got.size()));
  }
}

}  // namespace
