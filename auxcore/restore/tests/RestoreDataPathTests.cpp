// The restore data path's read window over a set's volumes: one volume
// object closed and opened on the next volume of a spanned set, or on the
// first one again, gives the bytes of the file open now, never what the
// window read ahead of the one before.
#include "auxcore/restore/RestoreDataPath.h"

#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/SetFile.h"
#include "auxcore/backup/SnapshotSession.h"
#include "common/AesStream.h"
#include "common/LzCodec.h"
#include "testing/TestSupport.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::WriteWholeFile;

// Takes what the data path writes, in place of a file's backup stream.
class CollectingWriter : public CSnapshotSession {
 public:
  int WriteStream(const BYTE* buffer, DWORD n) override {
    bytes.append(reinterpret_cast<const char*>(buffer), n);
    return 0;
  }
  std::string bytes;
};

std::string Pattern(char first, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 23));
  return s;
}

class RestoreDataPathWindow : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(Root().OnC("dest"));
    m_volumes = {Pattern('a', 8192), Pattern('A', 8192), Pattern('0', 8192)};
    for (size_t i = 0; i < m_volumes.size(); ++i)
      WriteWholeFile(Root().OnC("dest/set." + std::to_string(i + 1) + ".QBF"), m_volumes[i]);
  }
  static CString VolumePath(size_t index) {
    CString path;
    path.Format(u"C:\\dest\\set.%d.QBF", static_cast<int>(index + 1));
    return path;
  }
  std::vector<std::string> m_volumes;
};

TEST_F(RestoreDataPathWindow, AVolumeObjectMovedToAnotherVolumeReadsThatVolumesBytes) {
  struct Step {
    size_t volume;   // which file the one volume object holds now
    QWORD position;  // the piece, small enough to come through the window
    QWORD size;
  };
  // The same places in each volume, so that a window left over from the
  // volume before would answer them; then back to the first volume.
  const Step steps[] = {{0, 100, 300}, {0, 400, 64}, {1, 100, 300}, {1, 4000, 4192},
                        {2, 400, 64},  {0, 100, 300}, {2, 0, 8192}};
  CRestoreDataPath data(nullptr, nullptr);
  data.SetUpSet(0, 0, CString());
  CSetFile volume;
  size_t open = SIZE_MAX;
  for (const Step& step : steps) {
    if (step.volume != open) {
      volume.Close();
      ASSERT_TRUE(volume.Open(VolumePath(step.volume), CSetFile::Mode::kRead));
      open = step.volume;
    }
    CollectingWriter writer;
    data.BeginFile();
    data.PumpStream(volume, nullptr, step.position, step.size, writer);
    EXPECT_EQ(data.Context().errorCode, 0u);
    EXPECT_EQ(writer.bytes, m_volumes[step.volume].substr(step.position, step.size))
        << "volume " << step.volume + 1 << " at " << step.position;
  }

  // Two volume objects open at once each read their own file.
  CSetFile other;
  ASSERT_TRUE(other.Open(VolumePath(1), CSetFile::Mode::kRead));
  EXPECT_NE(other.Identity(), volume.Identity());
  for (CSetFile* file : {&other, &volume}) {
    CollectingWriter writer;
    data.BeginFile();
    data.PumpStream(*file, nullptr, 10, 20, writer);
    EXPECT_EQ(writer.bytes, m_volumes[file == &other ? 1 : open].substr(10, 20));
  }
}

// A large entry's chunks read by the decode threads' path (each chunk
// straight into its slot with the next one's header) end as the one-thread
// path ends them, wherever the volume is cut short or the chunks are
// damaged: the same bytes written, lines, codes, CRC and counts.
class RestoreDataPathChunks : public MachineRootTest {
 protected:
  struct Outcome {
    std::string bytes;
    std::vector<std::pair<CString, DWORD>> lines;
    DWORD errorCode = 0, transformStatus = 0, crc = 0;
    QWORD bytesRead = 0, bytesWritten = 0;
  };
  static Outcome Pump(const CString& path, bool aes, long workers, QWORD position, QWORD storedSize) {
    CRestoreDataPath data(nullptr, nullptr);
    data.SetWorkers(workers);
    data.SetUpSet(aes ? kEncryptionAes256 : 0, kCompressionLz, CString(u"chunk-test-password"));
    CSetFile volume;
    EXPECT_TRUE(volume.Open(path, CSetFile::Mode::kRead));
    Outcome o;
    CollectingWriter writer;
    data.CaptureLog(&o.lines);
    data.BeginFile();
    data.PumpStream(volume, nullptr, position, storedSize, writer);
    data.CaptureLog(nullptr);
    const RestoreStreamContext& c = data.Context();
    o.bytes = std::move(writer.bytes);
    o.errorCode = c.errorCode;
    o.transformStatus = c.transformStatus;
    o.crc = c.crc;
    o.bytesRead = c.bytesRead;
    o.bytesWritten = c.bytesWritten;
    return o;
  }
};

TEST_F(RestoreDataPathChunks, DecodeThreadsEndAsOneThreadWhereverTheVolumeIsCutOrDamaged) {
  std::mt19937 random(7);
  for (const bool aes : {false, true}) {
    // Blocks of text and of noise: chunks of many sizes, both header kinds
    // (a noise block is stored as it is).
    std::string plain;
    std::string stored;
    std::vector<size_t> ends;  // of each chunk in `stored`
    std::vector<BYTE> work(kLzWorkMemorySize), out(CRestoreDataPath::kMaxChunk);
    std::vector<BYTE> sealed(CAesStream::ChunkLengthBound(CRestoreDataPath::kMaxChunk));
    std::vector<BYTE> key;
    for (const char16_t ch : std::u16string(u"chunk-test-password")) {
      key.push_back(static_cast<BYTE>(ch & 0xFF));
      key.push_back(static_cast<BYTE>(ch >> 8));
    }
    const size_t sizes[] = {65536, 65536, 20000, 65536, 1, 65536, 131072, 300};
    for (size_t b = 0; b < std::size(sizes); ++b) {
      std::string block(sizes[b], '\0');
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = b % 2 == 0 ? static_cast<char>(random()) : "the quick brown fox "[(i * 7 + i / 97) % 20];
      plain += block;
      std::fill(work.begin(), work.end(), BYTE{0});
      size_t n = LzCompressBlock(block.data(), out.data(), block.size(), work.data());
      ASSERT_NE(n, 0u);
      const BYTE* chunk = out.data();
      if (aes) {
        CAesStream cipher;
        ASSERT_TRUE(cipher.SetKey(key.data(), key.size(), 256));
        size_t e = sealed.size();
        ASSERT_TRUE(cipher.EncryptChunk(out.data(), n, true, sealed.data(), e));
        chunk = sealed.data();
        n = e;
      }
      stored.append(reinterpret_cast<const char*>(chunk), n);
      ends.push_back(stored.size());
    }
    ASSERT_GT(stored.size(), 2u * 65536);
    const std::string before = Pattern('#', 4099);  // the entry starts at no page boundary
    const size_t at = before.size();
    std::string flipped = stored;
    flipped[ends[2] + 20] = static_cast<char>(flipped[ends[2] + 20] ^ 0x5A);
    std::string header = stored;
    header[ends[1] + 1] = static_cast<char>(0xFF);  // the third chunk claims far more than is left
    header[ends[1] + 2] = static_cast<char>(0x7F);

    struct Case {
      const char* what;
      const std::string* entry;
      size_t volumeLength;  // of the entry's bytes in the volume; SIZE_MAX: all and more after
      size_t storedSize;    // what the catalog says
    };
    std::vector<Case> cases = {
        {"whole, bytes after it", &stored, SIZE_MAX, stored.size()},
        {"whole, the volume ends with it", &stored, stored.size(), stored.size()},
        {"the entry claims part of its last chunk", &stored, SIZE_MAX, stored.size() - 1},
        {"the entry ends inside a header", &stored, SIZE_MAX, ends[3] + 2},
        {"a flipped byte", &flipped, SIZE_MAX, flipped.size()},
        {"a header claiming too much", &header, SIZE_MAX, header.size()},
        {"the volume ends inside the first header", &stored, 2, stored.size()},
    };
    for (const size_t c : {size_t{1}, size_t{3}, size_t{5}}) {
      for (const size_t past : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{8}, size_t{9}, size_t{500}})
        cases.push_back({"the volume is cut after a chunk", &stored, ends[c] + past, stored.size()});
    }
    for (size_t index = 0; index < cases.size(); ++index) {
      const Case& k = cases[index];
      const std::string path = Root().OnC("dest/chunks" + std::to_string(index) + ".QBF");
      std::string volume = before + k.entry->substr(0, std::min(k.volumeLength, k.entry->size()));
      if (k.volumeLength == SIZE_MAX) volume += Pattern('$', 5000);
      WriteWholeFile(path, volume);
      CString name;
      name.Format(u"C:\\dest\\chunks%d.QBF", static_cast<int>(index));
      const Outcome one = Pump(name, aes, 1, at, k.storedSize);
      const Outcome two = Pump(name, aes, 2, at, k.storedSize);
      const std::string label = std::string(k.what) + " at " + std::to_string(k.volumeLength) +
                                (aes ? " (LZ + AES)" : " (LZ)");
      EXPECT_TRUE(one.bytes == two.bytes) << label << ": " << one.bytes.size() << " against " << two.bytes.size();
      EXPECT_EQ(one.lines, two.lines) << label;
      EXPECT_EQ(one.errorCode, two.errorCode) << label;
      EXPECT_EQ(one.transformStatus, two.transformStatus) << label;
      EXPECT_EQ(one.crc, two.crc) << label;
      EXPECT_EQ(one.bytesRead, two.bytesRead) << label;
      EXPECT_EQ(one.bytesWritten, two.bytesWritten) << label;
      if (index < 2) {
        EXPECT_TRUE(two.bytes == plain) << label;
        EXPECT_EQ(two.errorCode, 0u) << label;
      }
    }
  }
}

}  // namespace
