// A whole FAT16 partition image, imploded, written into segment files with a span
// size, cut with a tail in every segment and read back against the
// partition: the segment names, the tails' records, a verification that
// passes, and one that must fail.
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/disk/FatWalkers.h"
#include "imgcore/disk/ImageVerify.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/core/String.h"
#include "platform/files/FileHandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using imgcore::CVolumeAccess;
using imgcore::ImageStreamJob;

namespace {

namespace fs = std::filesystem;

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::string Utf16Text(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i + 1] == 0 && bytes[i] != 0) text += bytes[i];
    if (bytes[i] == '\n') text += '\n';
  }
  return text;
}

class ImageSetTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder, s_image;

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/imagesetXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
    s_image = s_folder + "/fat16.img";
    disktest::MakeSparseFile(s_image, 24ull << 20);
    disktest::MakeFat(s_image, 0, (24ull << 20) / 512, 16, "SET", {"-h", "0", "-s", "4"});
    disktest::Run({"/usr/bin/mmd", "-i", s_image, "::/DIR"});
    const std::pair<const char*, size_t> files[] = {
        {"/A.BIN", 1500000}, {"/DIR/B.BIN", 900000}, {"/C.TXT", 3000}, {"/EMPTY.DAT", 0}, {"/DIR/D.BIN", 700000}};
    unsigned seed = 1;
    for (const auto& [name, size] : files) {
      const std::string local = s_folder + "/put.bin";
      { std::ofstream(local, std::ios::binary) << Noise(size, seed++); }
      disktest::Run({"/usr/bin/mcopy", "-i", s_image, local, std::string("::") + name});
    }
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(s_folder, ignored);
  }

  CFerrow32Doc m_doc;
  ImageStreamJob m_job;
  CMappedFile m_stream, m_table, m_records;
  platform::FileHandle m_segment, m_report;
  std::string m_reportPath;
  int m_fullAfter = 1 << 30;  // segments after which C:\sets counts as full

  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + s_image + "\n");
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Root().OnC("more"));
    CVolumeAccess volume(6);
    ASSERT_EQ(volume.m_valid, 1u);
    ASSERT_EQ(m_doc.SetVolumeGeometry(&volume), 0);
    m_job.geometry = m_doc.m_geometry;
    m_job.driveLetter = u'F';
    imgcore::PrepareFatWalk(m_job, volume);
    m_job.compression = 3;
    m_job.setName = u"set";
    m_job.password = u"secret";
    m_job.spanSizeMiB = 1;
    m_job.segmentCapacity = 1ull << 20;
    m_job.destinationPath = u"C:\\sets\\set_F.QPF";
    m_job.destinations = {u"C:\\more\\set.QPF"};
    m_job.freeSpace = [this](const CString& path) -> ULONGLONG {
      const bool sets = path.Find(u"\\sets\\") >= 0;
      return sets && m_job.segmentNumber > static_cast<WORD>(m_fullAfter) ? 10485760 : 1ull << 40;
    };
    m_reportPath = Root().Under("report.txt");
    m_report = platform::CreateFileLinux(m_reportPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    m_job.report = &m_report;
  }

  // The structure walk (measure, then fill) and the data walk into the set,
  // then the last segment's tail.
  DWORD WriteSet() {
    CVolumeAccess volume(6), fat(6);
    volume.Initial(m_job.geometry.clusterBytes);
    fat.Initial(512);
    EXPECT_EQ(imgcore::MapFat16Directory(m_job, 0, nullptr, nullptr, &volume), 0u);
    EXPECT_EQ(m_stream.Create(m_job.directoryStreamBytes), 1);
    EXPECT_EQ(m_table.Create(m_job.tableBytes), 1);
    const DWORD files = m_job.fileOrdinal;
    m_job.ResetWalk();
    EXPECT_EQ(imgcore::MapFat16Directory(m_job, 0, &m_stream, &m_table, &volume), 0u);
    m_job.dataTotal = m_job.fileBytes;
    m_job.fileCount = files;
    m_job.tableABytes = static_cast<DWORD>(m_stream.GetSize());
    m_job.tableBBytes = static_cast<DWORD>(m_table.GetSize());
    m_job.tailReserve = 200;
    EXPECT_EQ(m_records.Create(60ull * files), 1);
    m_segment = platform::CreateFileLinux(Root().OnC("sets/set_F.QPF"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    imgcore::ImageStreamOutput output{&m_segment, &m_stream, &m_records, &m_table};
    m_job.ResetWalk();
    const DWORD result = imgcore::BackupFat16Directory(m_job, CString(), 0, output, &fat, &volume);
    if (result != 0) return result;
    EXPECT_EQ(output.segmentFile, &m_segment);
    const DWORD tail = imgcore::WriteWholeDiskTail(m_job, m_segment, &m_records, &m_stream, &m_table, true);
    m_segment.Close();
    return tail;
  }

  // The Linux path of a "C:\..." path.
  std::string OnC(const CString& windows) {
    std::string text = platform::ToUtf8(windows.GetString()).substr(3);
    for (auto& ch : text) ch = ch == '\\' ? '/' : ch;
    return Root().OnC(text);
  }

  std::string ReportText() { return Utf16Text(keepline::testing::ReadWholeFile(m_reportPath)); }
};

TEST_F(ImageSetTest, SegmentsAreCutWithTailsAndReadBack) {
  EXPECT_EQ(imgcore::ClosedSegmentName(u"C:\\sets\\set_F.QPF", 10), CString(u"C:\\sets\\set_F_0010.QPF"));
  // C:\sets fills up after the second segment: the rest goes to C:\more.
  m_fullAfter = 2;
  ASSERT_EQ(WriteSet(), 0u);
  const DWORD last = m_job.segmentNumber;
  ASSERT_GE(last, 3u);
  ASSERT_EQ(m_job.segmentNames.size(), last - 1u);
  EXPECT_EQ(m_job.segmentNames[0], CString(u"C:\\sets\\set_F_001.QPF"));
  EXPECT_EQ(m_job.segmentNames[1], CString(u"C:\\sets\\set_F_002.QPF"));
  EXPECT_EQ(m_job.destinationPath, CString(u"C:\\more\\set_F.QPF"));

  for (DWORD n = 1; n <= last; ++n) {
    SCOPED_TRACE(n);
    const std::string file = n < last ? OnC(m_job.segmentNames[n - 1]) : Root().OnC("more/set_F.QPF");
    const std::string bytes = keepline::testing::ReadWholeFile(file);
    ASSERT_GE(bytes.size(), 52u);
    const std::string trailer = bytes.substr(bytes.size() - 52);
    ASSERT_EQ(trailer.substr(0, 4), "ESEP");
    EXPECT_EQ(At<WORD>(trailer, 12), n);
    EXPECT_EQ(static_cast<int>(trailer[14]), n == last ? 1 : 0);
    EXPECT_EQ(static_cast<int>(trailer[18]), 1);
    EXPECT_EQ(static_cast<int>(trailer[20]), 1) << "password flag";
    EXPECT_EQ(static_cast<int>(trailer[25]), 1);
    EXPECT_EQ(static_cast<int>(trailer[26]), 1) << "several segments";
    const ULONGLONG header = At<DWORD>(trailer, 8) | static_cast<ULONGLONG>(At<DWORD>(trailer, 21)) << 32;
    // A segment with its tail stays within the span and, when closed, is
    // filled up to the span less its tail and one piece.
    EXPECT_LE(bytes.size(), 1ull << 20) << "the segment stays within its span";
    if (n < last) {
      EXPECT_GT(header, 1ull << 19) << "the data area fills the span";
    }
    const std::string h = bytes.substr(header, 70);
    ASSERT_EQ(h.substr(0, 4), "SSEP");
    EXPECT_EQ(At<WORD>(h, 4), m_job.compression);
    EXPECT_EQ(At<WORD>(h, 10), 0x8888);
    EXPECT_EQ(At<WORD>(h, 18), 8);  // "set" and its NUL
    EXPECT_EQ(At<WORD>(h, 24), 8);
    EXPECT_EQ(static_cast<int>(h[36]), 5);
    EXPECT_EQ(static_cast<int>(h[37]), 5);
    EXPECT_EQ(static_cast<int>(h[38]), 1);
    const WORD nameBytes = At<WORD>(h, 18), passwordBytes = At<WORD>(h, 22), listBytes = At<WORD>(h, 39);
    EXPECT_EQ(At<WORD>(h, 41), nameBytes + passwordBytes);
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
    EXPECT_EQ(bytes.find(keepline::testing::Utf16LeFromAscii("secret")), std::string::npos) << "never in the clear";
    // Segment k lists the numbered segments 1 to k (the last: all closed ones).
    const std::string list = Utf16Text(bytes.substr(header + 70 + nameBytes + passwordBytes, listBytes));
    for (DWORD k = 1; k < last; ++k) {
      const std::string name = platform::ToUtf8(m_job.segmentNames[k - 1].GetString());
      EXPECT_EQ(list.find(name) != std::string::npos, k <= n) << name;
    }
    const std::string d = bytes.substr(header + 70 + nameBytes + passwordBytes + listBytes, 107);
    ASSERT_EQ(d.substr(0, 4), "DIMG");
    EXPECT_EQ(static_cast<int>(d[4]), 1);
    EXPECT_EQ(static_cast<int>(d[5]), 6);
    EXPECT_EQ(At<WORD>(d, 6), m_job.geometry.clusterBytes);
    EXPECT_EQ(At<WORD>(d, 8), m_job.geometry.rootBytes);
    EXPECT_EQ(At<DWORD>(d, 10), m_job.geometry.serial);
    EXPECT_EQ(At<ULONGLONG>(d, 42), m_job.dataTotal);
    EXPECT_EQ(At<DWORD>(d, 54), m_job.tableABytes);
    EXPECT_EQ(At<DWORD>(d, 58) % 60, 0u);
    EXPECT_EQ(At<DWORD>(d, 62), m_job.tableBBytes);
    EXPECT_EQ(static_cast<BYTE>(d[66]), 0xFF);
    EXPECT_EQ(d.substr(67, 8), std::string(8, '\0'));
  }

  // A good set reads back; the folders of both destinations are searched.
  CString path = u"C:\\more\\set_F.QPF";
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, nullptr, last), 0u);
  std::string report = ReportText();
  EXPECT_NE(report.find("KPL132; starting verify..."), std::string::npos);
  EXPECT_NE(report.find("KPL133; verify completed"), std::string::npos);
  EXPECT_EQ(report.find("KPL135"), std::string::npos);

  // An impostor of another set with the same segment count is passed over
  // (its name differs in case only), though a byte of its data differs.
  const std::string lastBytes = keepline::testing::ReadWholeFile(Root().OnC("more/set_F.QPF"));
  std::string impostor = lastBytes;
  const std::string setName = keepline::testing::Utf16LeFromAscii("set");
  const size_t header = At<DWORD>(lastBytes, lastBytes.size() - 52 + 8);
  impostor.replace(header + 70, 6, keepline::testing::Utf16LeFromAscii("SET"));
  impostor[0] = static_cast<char>(impostor[0] ^ 0xFF);
  keepline::testing::WriteWholeFile(Root().OnC("more/aaa_F.QPF"), impostor);
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, nullptr, last), 0u);
  EXPECT_EQ(path, CString(u"C:\\more\\set_F.QPF"));

  // One flipped data byte in the middle segment: a check line, then the
  // failure, and a result that is not success.
  const std::string middle = OnC(m_job.segmentNames[1]);
  std::string damaged = keepline::testing::ReadWholeFile(middle);
  damaged[100] = static_cast<char>(damaged[100] ^ 0x5A);
  keepline::testing::WriteWholeFile(middle, damaged);
  m_report.Close();
  m_report = platform::CreateFileLinux(m_reportPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, nullptr, last), 1135u);
  report = ReportText();
  EXPECT_NE(report.find("KPL135; File check failed :"), std::string::npos);
  EXPECT_NE(report.find("KPL134; verify failed!"), std::string::npos);
  EXPECT_EQ(report.find("KPL133"), std::string::npos);

  // A last segment whose trailer is no ESEP, and a cancel.
  std::string broken = lastBytes;
  broken.replace(broken.size() - 52, 4, "XSEP");
  keepline::testing::WriteWholeFile(Root().OnC("more/set_F.QPF"), broken);
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, nullptr, last), 1130u) << "no segment of the set";
  keepline::testing::WriteWholeFile(Root().OnC("more/set_F.QPF"), lastBytes);
  JobCommandWord word{kJobCommandCancel};
  m_job.cancelWord = &word;
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, nullptr, last), 1121u);
}

TEST_F(ImageSetTest, AClosedSegmentIsNeverOverwritten) {
  // The numbered name is taken: the rename fails, the closed segment keeps
  // its data and tail under the current name, and nothing new is created.
  keepline::testing::WriteWholeFile(Root().OnC("sets/set_F_001.QPF"), "taken");
  EXPECT_EQ(WriteSet(), 1133u);
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("sets/set_F_001.QPF")), "taken");
  m_segment.Close();
  const std::string kept = keepline::testing::ReadWholeFile(Root().OnC("sets/set_F.QPF"));
  ASSERT_GT(kept.size(), 600000u);
  EXPECT_EQ(kept.substr(kept.size() - 52, 4), "ESEP");
  EXPECT_FALSE(fs::exists(Root().OnC("more/set_F.QPF")));
}

TEST_F(ImageSetTest, NoDestinationWithRoomEndsWith1101) {
  m_fullAfter = 1;
  m_job.destinations = {u"C:\\sets\\again.QPF"};
  EXPECT_EQ(WriteSet(), 1101u);
}

}  // namespace
