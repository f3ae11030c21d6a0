// Verification of sets written by the set-format layer, with stored blocks
// made by the codecs as the per-file pipeline makes them (256 KiB blocks,
// LZ chunks, cipher chunks, one CRC per item over all its stored bytes):
// good sets pass across volumes; altered bytes, missing and damaged volumes
// end as the verification's report lines and answers.
#include "auxcore/backup/SetVerifier.h"
#include "auxcore/backup/SetVolumeWriter.h"
#include "common/AesStream.h"
#include "common/JobLog.h"
#include "common/LogLock.h"
#include "common/LzCodec.h"
#include "platform/core/String.h"
#include "platform/files/FileHandle.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using keepline::testing::MachineRootTest;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

constexpr size_t kBlock = 262144;

// Plays the per-file pipeline and the data sink over the volume writer: books
// entries, stores their data in blocks through the codecs, switches volumes
// when a stored chunk would not fit the test's volume size (a chunk is never
// split), and records the CRC-32 (computed with zlib) at each item's end.
class SetBuilder {
 public:
  SetBuilder(bool compress, bool encrypt, QWORD volumeBytes)
      : m_compress(compress), m_encrypt(encrypt), m_volumeBytes(volumeBytes),
        m_writer(Options(compress, encrypt), [](const CString&, QWORD* f) { *f = 1ull << 40; return true; }) {
    if (encrypt) {
      const std::u16string password = u"U2NyYW1ibGVkUGFzc3dvcmQ=";
      m_cipher.SetKey(password.data(), password.size() * 2, 256);
      m_cipher.Init();
    }
  }

  int Create(const CString& path) { return m_writer.Create(path); }

  void Folder(const CString& path) {
    Book(path, kEntryKindFolder, 0);
    Store({});
  }
  // `switchAt`: force a volume switch before that chunk of the item (the
  // number of chunks: after the last one, before the item ends).
  void File(const CString& name, const std::vector<BYTE>& data, int switchAt = -1) {
    Book(name, kEntryKindFile, data.size());
    Store(data, switchAt);
  }
  int Complete() { return m_writer.Complete(m_entries, static_cast<DWORD>(m_entries.size()), m_total); }

  CSetVolumeWriter& Writer() { return m_writer; }

 private:
  static SetWriterOptions Options(bool compress, bool encrypt) {
    SetWriterOptions o;
    o.label = u"C:\\dest on 1/2/2024 at 10:00:00 AM";
    o.compression = compress ? kCompressionLz : kCompressionNone;
    if (encrypt) {
      o.password = u"U2NyYW1ibGVkUGFzc3dvcmQ=";
      o.encryptionKind = o.encryptionCopy = kEncryptionAes256;
    }
    return o;
  }

  void Book(const CString& path, DWORD kind, QWORD size) {
    TrailerEntry e;
    e.path = path;
    e.fields.kind = kind;
    e.fields.flags = kEntryHasData;
    e.fields.attributes = kind == kEntryKindFolder ? 0x10 : 0x20;
    e.fields.volumeNumber = static_cast<BYTE>(m_writer.VolumeNumber());
    e.volumePosition = m_writer.Position();
    e.fileSize = size;
    m_entries.push_back(e);
    m_writer.AddRecordReserve(path.GetLength());
    m_writer.SetPieceCount(0);
    m_pieceStart = m_writer.Position();
    m_itemBytes = 0;
  }

  void SwitchVolume() {
    TrailerEntry& piece = m_entries.back();
    piece.storedSize = m_writer.Position() - m_pieceStart;
    piece.dataOffset = m_itemBytes;
    piece.fields.blockOffset = m_itemBytes;
    piece.fields.pieceCount = m_writer.PieceCount();
    piece.fields.flags |= kEntryPieceComplete;
    ASSERT_EQ(0, m_writer.SwitchVolume(m_entries));
    TrailerEntry next = piece;
    next.fields.volumeNumber = static_cast<BYTE>(m_writer.VolumeNumber());
    next.fields.pieceCount = m_writer.PieceCount();
    next.fields.flags = kEntryHasData;
    next.fields.blockOffset = 0;
    next.storedSize = 0;
    next.volumePosition = 0;
    m_entries.push_back(next);
    m_writer.AddRecordReserve(next.path.GetLength());
    m_pieceStart = 0;
  }

  void Sink(const BYTE* data, size_t n, int chunk, int switchAt) {
    // A fresh volume takes any chunk, as the real budget is far above one.
    const QWORD position = m_writer.Position();
    if (chunk == switchAt || (n > 0 && position > 0 && position + n >= m_volumeBytes)) SwitchVolume();
    ASSERT_EQ(0, m_writer.Write(data, n));
    m_crc = crc32(m_crc, data, static_cast<uInt>(n));
    m_itemBytes += n;
    m_total += n;
  }

  void Store(const std::vector<BYTE>& data, int switchAt = -1) {
    m_crc = 0;
    DWORD flags = kEntryHasData | kEntryChecksum | (m_compress ? kEntryCompressed : 0) |
                  (m_encrypt ? kEntryEnciphered : 0);
    size_t offset = 0;
    int chunk = 0;
    std::vector<BYTE> lzOut(kBlock + kLzWorstCaseOverhead), lzWork(kLzWorkMemorySize);
    std::vector<BYTE> cipherOut(CAesStream::ChunkLengthBound(kBlock + kLzWorstCaseOverhead));
    do {
      const size_t n = std::min(kBlock, data.size() - offset);
      const bool last = offset + n == data.size() && (n < kBlock || n == 0);
      const BYTE* plain = data.data() + offset;
      const BYTE* stored = plain;
      size_t length = n;
      if (m_compress) {
        std::fill(lzWork.begin(), lzWork.end(), 0);
        length = LzCompressBlock(plain, lzOut.data(), n, lzWork.data());
        stored = lzOut.data();
      }
      if (m_encrypt && (length > 0 || !m_compress)) {
        size_t e = cipherOut.size();
        const bool ok = m_compress ? m_cipher.EncryptChunk(stored, length, true, cipherOut.data(), e)
                                   : m_cipher.Encrypt(stored, length, last, cipherOut.data(), e);
        ASSERT_TRUE(ok);
        stored = cipherOut.data();
        length = e;
      }
      if (length > 0 || (!m_compress && !m_encrypt)) Sink(stored, length, chunk++, switchAt);
      offset += n;
      if (last) break;
    } while (true);
    if (switchAt == chunk) SwitchVolume();
    TrailerEntry& e = m_entries.back();
    e.storedSize = m_writer.Position() - m_pieceStart;
    e.dataOffset = m_itemBytes;
    if (m_compress && data.empty()) return;  // nothing stored: no checksum either
    e.fields.flags |= flags | kEntryPieceComplete;
    e.fields.checksum = static_cast<DWORD>(m_crc);
    e.fields.checksumFlag = 1;
  }

  bool m_compress, m_encrypt;
  QWORD m_volumeBytes;
  CSetVolumeWriter m_writer;
  CAesStream m_cipher;
  std::vector<TrailerEntry> m_entries;
  QWORD m_pieceStart = 0, m_itemBytes = 0, m_total = 0;
  uLong m_crc = 0;
};

std::vector<BYTE> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<BYTE> out(n);
  for (BYTE& b : out) b = static_cast<BYTE>(rng());
  return out;
}

std::vector<BYTE> TextBytes(size_t n) {
  const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
  std::vector<BYTE> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(line[i % line.size()]);
  return out;
}

class VerifyTest : public MachineRootTest {
 public:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(Root().OnC("dest"));
    fs::create_directories(Root().OnC("reports"));
    m_status = Create(u"C:\\reports\\status");
    m_report = Create(u"C:\\reports\\report");
    m_log.Open(&m_lock, Create(u"C:\\reports\\log"), 7);
  }
  static platform::FileHandle Create(const char16_t* path) {
    return platform::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
  }

  // A set of a folder with an empty file, a small text file, a large random
  // file and a large text file; the large ones cross volume boundaries.
  void BuildSet(SetBuilder& b) {
    ASSERT_EQ(0, b.Create(kLast));
    b.Folder(u"C:\\src");
    b.File(u"empty.txt", {});
    b.File(u"small.txt", TextBytes(1000));
    b.File(u"big.bin", RandomBytes(3 * kBlock + 12345, 1));
    b.Folder(u"C:\\src\\sub");
    b.File(u"text.log", TextBytes(4 * kBlock));
    ASSERT_EQ(0, b.Complete());
  }

  int Verify(int* retries = nullptr) {
    SetVerifyContext context;
    context.lastVolumePath = kLast;
    context.statusFile = &m_status;
    context.reportFile = &m_report;
    context.log = &m_log;
    context.beforeRetry = [retries] {
      if (retries) ++*retries;
    };
    CSetVerifier verifier(std::move(context));
    const int answer = verifier.VerifySet();
    m_checked = verifier.CheckedEntries();
    m_failed = verifier.FailedEntries();
    return answer;
  }

  std::string Text(const char* name) {
    const std::string raw = ReadWholeFile(Root().OnC(std::string("reports/") + name));
    std::u16string text;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8));
    return platform::ToUtf8(text);
  }
  static size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string Volume(int n) {
    return n == 0 ? Root().OnC("dest/Daily_PC_C.QBF") : Root().OnC("dest/Daily_PC_C_00" + std::to_string(n) + ".QBF");
  }
  void Flip(const std::string& file, QWORD offset) {
    std::string bytes = ReadWholeFile(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] ^= 0x5A;
    WriteWholeFile(file, bytes);
  }

  const CString kLast = u"C:\\dest\\Daily_PC_C.QBF";
  platform::FileHandle m_status, m_report;
  CLogLock m_lock;
  CJobLog m_log;
  DWORD m_checked = 0, m_failed = 0;
};

struct Codecs {
  bool compress, encrypt;
};

TEST_F(VerifyTest, GoodSetsPassAcrossVolumesWithEveryCodec) {
  for (Codecs c : {Codecs{false, false}, Codecs{true, false}, Codecs{false, true}, Codecs{true, true}}) {
    SCOPED_TRACE(testing::Message() << "compress " << c.compress << " encrypt " << c.encrypt);
    for (const auto& entry : fs::directory_iterator(Root().OnC("dest"))) fs::remove(entry.path());
    SetBuilder builder(c.compress, c.encrypt, 400000);
    BuildSet(builder);
    ASSERT_GE(builder.Writer().VolumeNumber(), 3);

    EXPECT_EQ(0, Verify());
    EXPECT_EQ(0u, m_failed);
    // Every item with stored data or a recorded checksum was compared.
    EXPECT_EQ(c.compress ? 3u : 6u, m_checked);
  }
  const std::string status = Text("status"), report = Text("report");
  EXPECT_EQ(0, status.rfind("KPL021; The File name: Verifying the backup set...\r\n", 0)) << status;
  EXPECT_EQ(4u, Occurrences(report, "KPL132; starting verify...\r\n"));
  EXPECT_EQ(4u, Occurrences(report, "KPL133; verify completed\r\n"));
  EXPECT_EQ(std::string::npos, status.find("KPL135"));
  EXPECT_NE(std::string::npos, status.find("KPL027; File percent: 100"));
}

TEST_F(VerifyTest, AlteredStoredBytesGiveOneLinePerDamagedEntryAndTheSetStays) {
  SetBuilder builder(false, false, 400000);
  BuildSet(builder);
  // small.txt starts just after the folder's empty data and the empty file,
  // at offset 0 of the first volume; big.bin's second piece begins the
  // second volume.
  Flip(Volume(1), 10);
  Flip(Volume(2), 100);

  EXPECT_EQ(kVerifyResultFilesFailed, Verify());
  EXPECT_EQ(2u, m_failed);
  for (const char* name : {"status", "report"}) {
    const std::string text = Text(name);
    EXPECT_NE(std::string::npos, text.find("KPL135; File check failed :C:\\src\\small.txt\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("KPL135; File check failed :C:\\src\\big.bin\r\n")) << text;
    EXPECT_EQ(2u, Occurrences(text, "KPL135")) << text;
  }
  EXPECT_NE(std::string::npos, Text("report").find("KPL133; verify completed"));
  for (int v : {0, 1, 2}) EXPECT_TRUE(fs::exists(Volume(v))) << v;
}

TEST_F(VerifyTest, MissingOrDamagedVolumesEndTheVerification) {
  struct Case {
    const char* name;
    std::function<void(VerifyTest&)> damage;
    int answer;
    const char* logLine;
    int retries;
  };
  const std::vector<Case> cases = {
      {"an earlier volume is missing", [](VerifyTest& t) { fs::remove(t.Volume(1)); }, kVerifyResultOpenError,
       "Open file error!", 1},
      {"an earlier volume lost its end",
       [](VerifyTest& t) { fs::resize_file(t.Volume(2), fs::file_size(t.Volume(2)) - 50); },
       kVerifyResultReadError, "Read file error!", 0},
      {"the last volume's end block is damaged", [](VerifyTest& t) { t.Flip(t.Volume(0), fs::file_size(t.Volume(0)) - 142); },
       kVerifyResultReadError, "Read file error!", 0},
      {"a record points past the data",
       [](VerifyTest& t) {
         // The second volume's ESET gives its SSET position; moving it back
         // makes the pieces there reach beyond the data area.
         std::string bytes = ReadWholeFile(t.Volume(2));
         const size_t eset = bytes.size() - 142;
         QWORD sset = 0;
         std::memcpy(&sset, bytes.data() + eset + 92, 8);
         std::string shrunk = bytes.substr(0, 1000) + bytes.substr(sset);
         const QWORD moved = 1000;
         std::memcpy(&shrunk[shrunk.size() - 142 + 92], &moved, 8);
         std::memcpy(&shrunk[1000 + 104], &moved, 8);
         WriteWholeFile(t.Volume(2), shrunk);
       },
       kVerifyResultReadError, "Read file error!", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(Root().OnC("dest"))) fs::remove(entry.path());
    SetBuilder builder(false, false, 400000);
    BuildSet(builder);
    c.damage(*this);
    int retries = 0;
    EXPECT_EQ(c.answer, Verify(&retries));
    EXPECT_EQ(c.retries, retries);
    EXPECT_NE(std::string::npos, Text("log").find(c.logLine));
  }
  // No case got as far as the closing line.
  EXPECT_EQ(std::string::npos, Text("report").find("KPL133"));
}

TEST_F(VerifyTest, AnItemCutByASwitchWithNothingLeftForTheNextVolumeStillMatches) {
  SetBuilder builder(false, false, 1ull << 30);
  ASSERT_EQ(0, builder.Create(kLast));
  builder.Folder(u"C:\\src");
  const std::vector<BYTE> data = RandomBytes(kBlock + 10, 2);
  // Two chunks; the switch comes after both, so the continuation holds no
  // bytes and only the checksum of the whole item.
  builder.File(u"edge.bin", data, 2);
  // An empty file cut the same way: both pieces are empty.
  builder.File(u"empty.bin", {}, 1);
  builder.File(u"after.txt", TextBytes(500));
  ASSERT_EQ(0, builder.Complete());
  ASSERT_EQ(3, builder.Writer().VolumeNumber());
  EXPECT_EQ(0, Verify());
  EXPECT_EQ(0u, m_failed);
  EXPECT_EQ(4u, m_checked);
}

TEST_F(VerifyTest, ASetWithoutStoredDataWritesItsLinesAndPasses) {
  SetBuilder builder(true, false, 1ull << 30);
  ASSERT_EQ(0, builder.Create(kLast));
  builder.Folder(u"C:\\only");
  builder.File(u"empty.txt", {});
  ASSERT_EQ(0, builder.Complete());
  EXPECT_EQ(0, Verify());
  EXPECT_NE(std::string::npos, Text("report").find("KPL132; starting verify...\r\nKPL133; verify completed\r\n"));

  SetVerifyContext none;
  CSetVerifier nothing(std::move(none));
  EXPECT_EQ(0, nothing.VerifySet());
}

}  // namespace
