// The NTFS walkers and attribute streams over volumes made by mkntfs and
// filled with ntfscp and ntfsfallocate, never mounted: the streamed files
// are the ones ntfsls lists, every $DATA stream's size is what ntfsinfo's
// run list allocates, and its bytes, exploded where imploded, are ntfscat's
// over the allocated runs. Damaged records are written into a copy of the
// volume by this test's own small MFT parser.
#include "common/DclCodec.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/ImageVerify.h"
#include "imgcore/disk/NtfsWalkers.h"
#include "imgcore/disk/SegmentCut.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/core/String.h"
#include "platform/files/FileHandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

using imgcore::CVolumeAccess;
using imgcore::ImageStreamJob;
using imgcore::ImageStreamRecord;

namespace {

namespace fs = std::filesystem;

// Seeding the generator makes the bytes the same on each run for the same `n` and `seed`. With
// `compressible` they are drawn from the four letters a to d, two bits of content in each byte, so
// implode shrinks them; otherwise the low byte of each draw is kept and there is next to nothing
// to gain.
std::string Noise(size_t n, unsigned seed, bool compressible) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(compressible ? 'a' + rng() % 4 : rng());
  return s;
}

// Reads a little-endian number from its highest byte down: the bytes 34 12 give 0x1234. With
// `bytes` 0 it gives 0, which a run with no offset field relies on. There is no range check, so
// the caller keeps `at + bytes` inside the string, and more than 8 bytes would shift the first
// ones out.
uint64_t Le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

using disktest::DataFacts;
using disktest::NtfsInfo;

// One prepared volume. `files` is what the streams are compared with, so it is read only after the
// last change to the image.
struct Volume {
  std::string image;
  int clusterBytes = 0;
  std::map<std::string, std::string> files;  // name -> what ntfscat gives
};

class NtfsWalkerTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
  }
  static inline std::string s_folder;
  static inline std::vector<Volume> s_volumes;
  // The small files are 1500 to 2200 bytes long. All are larger than a whole 1024-byte MFT record,
  // so their data must lie in clusters and show up as streams.
  static constexpr int kSmallFiles = 8;
  static std::string SmallName(int i) { return "a rather long file name for the index " + std::to_string(i) + ".txt"; }

  static void SetUpTestSuite() {
    // The derived fault suite inherits this function and the same static members, so gtest calls
    // it once per suite; the second call finds the volumes and leaves them alone.
    if (!s_volumes.empty()) return;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/ntfswalkXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
    // The order matters to the tests that pick a volume by index: `s_volumes[0]` has 512-byte
    // clusters, `s_volumes[1]` 4096-byte ones.
    for (int cluster : {512, 4096}) {
      Volume v;
      v.clusterBytes = cluster;
      v.image = s_folder + "/ntfs" + std::to_string(cluster) + ".img";
      disktest::MakeSparseFile(v.image, 12ull << 20);
      disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", std::to_string(cluster), v.image});
      auto put = [&](const std::string& name, const std::string& bytes) {
        const std::string local = s_folder + "/put.bin";
        { std::ofstream(local, std::ios::binary) << bytes; }
        // The temporary stream above is destroyed at the end of its statement, so the bytes are
        // flushed and closed before ntfscp opens the file.
        disktest::Run({"/usr/sbin/ntfscp", v.image, local, "/" + name});
      };
      put("big.bin", Noise(300000, 1, true));
      // Without content the file owns no clusters, so the walk has nothing to stream for it; the
      // listing comparison leaves this name out for that reason.
      put("empty.dat", "");
      put("photo.zip", Noise(20000, 2, false));
      put("pagefile.sys", Noise(16384, 3, false));
      put("hiberfil.sys", Noise(12288, 4, true));
      // Two files written in turn, then the first one extended: it runs in two pieces.
      put("frag.bin", Noise(3 * cluster, 5, true));
      // These clusters are taken before frag.bin grows, which keeps its second half from following
      // directly on its first.
      put("after.bin", Noise(2 * cluster, 6, false));
      disktest::Run({"/usr/bin/ntfsfallocate", "-l", std::to_string(3 * cluster), "-o", std::to_string(3 * cluster),
                     v.image, "/frag.bin"});
      // A hole of 16 clusters, then 2 allocated ones.
      put("sparse.bin", "");
      // At 512-byte clusters this allocates 1024 bytes from offset 8192: virtual clusters 16 and
      // 17 are real, 0 to 15 are the hole.
      disktest::Run({"/usr/bin/ntfsfallocate", "-l", std::to_string(2 * cluster), "-o",
                     std::to_string(16 * cluster), v.image, "/sparse.bin"});
      // Enough names that the root's index leaves its record.
      for (int i = 0; i < kSmallFiles; ++i) put(SmallName(i), Noise(1500 + 100 * i, 20 + i, true));
      for (const char* name : {"big.bin", "empty.dat", "photo.zip", "pagefile.sys", "hiberfil.sys", "frag.bin",
                               "after.bin", "sparse.bin"}) {
        // Read back only now, so that the extended frag.bin and sparse.bin are kept as ntfscat
        // sees them in the finished volume.
        v.files[name] = disktest::Run({"/usr/bin/ntfscat", v.image, std::string("/") + name});
      }
      for (int i = 0; i < kSmallFiles; ++i) {
        v.files[SmallName(i)] = disktest::Run({"/usr/bin/ntfscat", v.image, "/" + SmallName(i)});
      }
      s_volumes.push_back(std::move(v));
    }
  }
  // The volumes serve both suites and go with the program.
  struct Cleanup {
    // The error_code overload keeps remove_all from throwing out of a destructor at program end.
    ~Cleanup() {
      std::error_code ignored;
      if (!s_folder.empty()) fs::remove_all(s_folder, ignored);
    }
  };
  // Defined after `s_folder` and therefore destroyed before it, so the destructor still finds the
  // folder's path.
  static inline Cleanup s_cleanup;

  CFerrow32Doc m_doc;
  ImageStreamJob m_job;

  // Drive F on the image; the job's geometry from its boot sector.
  void Attach(const std::string& image) {
    // F is the sixth letter, which is the 6 that every `CVolumeAccess` here is constructed with.
    // Changing the letter means changing those numbers and `driveLetter` too.
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + image + "\n");
    CVolumeAccess volume(6);
    ASSERT_EQ(volume.m_valid, 1u);
    ASSERT_EQ(m_doc.SetVolumeGeometry(&volume), 0);
    // A fresh job drops the entries and counters of an earlier image. The geometry is copied
    // afterwards, once `SetVolumeGeometry` has filled it in the document.
    m_job = ImageStreamJob{};
    m_job.geometry = m_doc.m_geometry;
    m_job.driveLetter = u'F';
    m_job.compression = 3;
    // One TiB is far beyond a 12 MiB volume, so the image stays in one segment unless a test
    // lowers the capacity.
    m_job.segmentCapacity = 1ull << 40;
    m_job.progressTotal = 1ull << 30;
  }

  // What one backup left behind. When `result` is not 0 only `data` is filled besides it; a test
  // of a failed walk looks into `m_job.entries` instead.
  struct Walk {
    DWORD result = 0;
    std::string data;
    std::vector<ImageStreamRecord> records;
    std::vector<std::pair<std::string, ImageStreamRecord>> entries;  // name, record
    std::vector<WORD> offsets;
    std::string mft;
  };
  // Runs the backup on the attached image with new output files and copies everything out of them,
  // because the mapped files and the volume end with this call. The fault tests call it repeatedly
  // on one `m_job`.
  Walk Backup() {
    Walk w;
    // These two would otherwise carry over from the previous call on the same job, while the
    // segment file starts empty again.
    m_job.bytesInSegment = 0;
    m_job.reportCounter = 0;
    const std::string segmentPath = Root().Under("ntfs.qpf");
    platform::FileHandle segment = platform::CreateFileLinux(segmentPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    EXPECT_TRUE(segment.IsValid());
    CMappedFile mft, bitmap, table;
    imgcore::ImageStreamOutput output;
    output.segmentFile = &segment;
    output.tableA = &mft;
    output.tableB = &bitmap;
    output.recordTable = &table;
    CVolumeAccess volume(6);
    volume.Initial(32768);
    w.result = imgcore::BackupNtfsVolume(m_job, output, &volume);
    segment.Close();
    w.data = keepline::testing::ReadWholeFile(segmentPath);
    // After a failed walk the table need not agree with the attribute counter, so the checks below
    // are for complete walks only.
    if (w.result != 0) return w;
    // The table holds one packed 60-byte record per numbered attribute and nothing else, which is
    // why the reads below go in steps of 60.
    EXPECT_EQ(table.GetSize(), 60ull * m_job.attributeCounter);
    table.SeekToBegin();
    for (DWORD i = 0; i < m_job.attributeCounter; ++i) {
      ImageStreamRecord r;
      EXPECT_EQ(table.Read(&r, 60), 60u);
      w.records.push_back(r);
    }
    for (const auto& e : m_job.entries) {
      // A null entry is reported and then skipped, so the test fails without crashing; `entries`
      // then comes out shorter than `records`.
      EXPECT_NE(e, nullptr);
      if (e == nullptr) continue;
      w.entries.emplace_back(platform::ToUtf8(e->GetDisplayPath().GetString()), e->Record());
      w.offsets.push_back(e->m_attributeOffset);
    }
    w.mft.resize(mft.GetCapacity());
    mft.SeekToBegin();
    mft.Read(w.mft.data(), static_cast<DWORD>(w.mft.size()));
    return w;
  }
};

TEST_F(NtfsWalkerTest, StreamsAreTheFilesNtfsToolsShow) {
  for (const Volume& v : s_volumes) {
    SCOPED_TRACE("cluster " + std::to_string(v.clusterBytes));
    Attach(v.image);
    const Walk w = Backup();
    ASSERT_EQ(w.result, 0u);
    // The fault suite's own parser has the record size 1024 built in, so this also guards its
    // arithmetic.
    ASSERT_EQ(m_job.mftRecordSize, 1024u);
    ASSERT_GE(m_job.mftRecordCount, 64u);
    // The MFT copy starts with the volume's record 0.
    EXPECT_EQ(w.mft.substr(0, 4), "FILE");
    // The first sector is compared as it lies on the volume, including the check word in its last
    // two bytes: the copy keeps the raw record, not the repaired one.
    EXPECT_EQ(w.mft.substr(0, 512),
              disktest::ReadRange(v.image, m_job.geometry.mftCluster * m_job.geometry.clusterBytes, 512));

    // Records 1, 2, 3 ... back to back in the segment.
    ASSERT_EQ(w.records.size(), w.entries.size());
    // The running sum of the stored sizes. Streams storing 100, 0 and 50 bytes must start at 0,
    // 100 and 100 and leave a segment of 150, so gaps and overlaps both show.
    ULONGLONG offset = 0;
    for (size_t i = 0; i < w.records.size(); ++i) {
      const ImageStreamRecord& r = w.records[i];
      ASSERT_EQ(DWORD{r.recordNumber}, i + 1);
      EXPECT_EQ(ULONGLONG{r.streamOffset}, offset);
      // In NTFS records 0, 6 and 8 are $MFT, $Bitmap and $BadClus; none of their attributes may
      // appear as an ordinary stream.
      EXPECT_NE(ULONGLONG{r.origin}, 0u);
      EXPECT_NE(ULONGLONG{r.origin}, 6u);
      EXPECT_NE(ULONGLONG{r.origin}, 8u);
      // The record written to the table and the one kept in memory must agree in all 60 bytes.
      EXPECT_EQ(std::memcmp(&r, &w.entries[i].second, 60), 0);
      offset += r.segmentBytes;
    }
    EXPECT_EQ(offset, w.data.size());

    // The $DATA streams of the files ntfsls lists, with ntfsinfo's sizes and
    // ntfscat's bytes over the allocated runs.
    std::set<std::string> listed, streamed;
    std::istringstream ls(disktest::Run({"/usr/bin/ntfsls", "-R", v.image}));
    for (std::string line; std::getline(ls, line);) {
      // Drops the folder headings, which end in a colon, the system files and the one file without
      // clusters. What remains must match the streamed names exactly, so a missing file and a
      // surplus one both fail.
      if (!line.empty() && line.back() != ':' && line[0] != '$' && line != "empty.dat") listed.insert(line);
    }
    bool sawIndex = false;
    for (size_t i = 0; i < w.records.size(); ++i) {
      const auto& [name, r] = w.entries[i];
      // Kind 0xA0 is an index allocation and record 5 the root directory.
      if (r.kind == 0xA0 && r.origin == 5) sawIndex = true;
      if (r.kind != 0x80 || name.empty() || name[0] == '$') continue;
      SCOPED_TRACE(name);
      streamed.insert(name);
      const DataFacts facts = NtfsInfo(v.image, "/" + name);
      EXPECT_EQ(ULONGLONG{r.origin}, facts.record);
      ULONGLONG allocated = 0;
      std::string expected;
      const std::string& cat = v.files.at(name);
      // Builds the expected bytes run by run. A negative cluster number marks a hole, which adds
      // neither size nor bytes: for sparse.bin only the run at virtual cluster 16 counts.
      for (const auto& [vcn, lcn, length] : facts.runs) {
        if (lcn < 0) continue;
        allocated += static_cast<ULONGLONG>(length) * v.clusterBytes;
        // `substr` throws when it starts past the end, so a run lying wholly behind the file's
        // content gives an empty piece that the resize below fills with zeros.
        std::string piece = cat.size() > static_cast<size_t>(vcn) * v.clusterBytes
                                ? cat.substr(static_cast<size_t>(vcn) * v.clusterBytes,
                                             static_cast<size_t>(length) * v.clusterBytes)
                                : std::string();
        piece.resize(static_cast<size_t>(length) * v.clusterBytes, '\0');
        expected += piece;
      }
      // The stream covers whole clusters, not the file's length: big.bin's 300000 bytes take 586
      // clusters of 512, or 300032 bytes.
      EXPECT_EQ(ULONGLONG{r.streamSize}, allocated);
      const std::string stored = w.data.substr(r.streamOffset, r.segmentBytes);
      const bool sparse = name == "sparse.bin";
      if (name == "pagefile.sys") {
        EXPECT_EQ(ULONGLONG{r.segmentBytes}, 0u) << "the page file's data is left out";
        EXPECT_EQ(m_job.pagefileRecord, facts.record);
        continue;
      }
      if (name == "hiberfil.sys") {
        EXPECT_EQ(m_job.hiberfilRecord, facts.record);
      }
      // Bit 0 of the flags tells an imploded stream from a stored one.
      std::string got = (r.flags & 1) != 0 ? disktest::Explode(stored) : stored;
      if (name == "photo.zip" || sparse) {
        EXPECT_EQ(r.flags & 1, 0) << "stored, never imploded";
      }
      if (name == "big.bin") {
        EXPECT_EQ(r.flags & 1, 1);
        // The DCL header: 0 for binary literals, 4 for the 1024-byte dictionary. The explicit
        // length is needed because the literal begins with a zero byte.
        EXPECT_EQ(stored.substr(0, 2), std::string("\0\4", 2));
      }
      if (name == "frag.bin") {
        EXPECT_EQ(facts.runs.size(), 2u);
      }
      if (sparse) {
        EXPECT_EQ(allocated, 2ull * v.clusterBytes);
      }
      // The allocated bytes up to the file's end are the file's.
      const size_t real = std::min<size_t>(got.size(), facts.realSize);
      EXPECT_EQ(got.size(), allocated);
      EXPECT_EQ(got.substr(0, real), expected.substr(0, real));
    }
    EXPECT_EQ(streamed, listed);
    EXPECT_TRUE(sawIndex) << "the root's index allocation is imaged";

    // The listing walk numbers the same attributes in the same order.
    const auto backupEntries = w.entries;
    const auto backupOffsets = w.offsets;
    CMappedFile mft, bitmap, table;
    CVolumeAccess volume(6);
    volume.Initial(32768);
    // The record table comes before the bitmap here. All three are `CMappedFile` pointers, so the
    // compiler would not notice a swap.
    ASSERT_EQ(imgcore::ListNtfsVolumeForDisc(m_job, &mft, &table, &bitmap, &volume), 0u);
    ASSERT_EQ(m_job.entries.size(), backupEntries.size());
    for (size_t i = 0; i < backupEntries.size(); ++i) {
      const ImageStreamRecord& r = m_job.entries[i]->Record();
      EXPECT_EQ(DWORD{r.recordNumber}, i + 1);
      EXPECT_EQ(ULONGLONG{r.origin}, ULONGLONG{backupEntries[i].second.origin});
      EXPECT_EQ(BYTE{r.kind}, BYTE{backupEntries[i].second.kind});
      // This walk only numbers the attributes; no data has been read, so the sizes are still 0.
      EXPECT_EQ(ULONGLONG{r.streamSize}, 0u);
      EXPECT_EQ(m_job.entries[i]->m_attributeOffset, backupOffsets[i]);
      EXPECT_EQ(platform::ToUtf8(m_job.entries[i]->GetDisplayPath().GetString()), backupEntries[i].first);
    }
  }
}

TEST_F(NtfsWalkerTest, ASetReadsBackAgainstThePartition) {
  const Volume& v = s_volumes[1];
  Attach(v.image);
  std::filesystem::create_directories(Root().OnC("sets"));
  m_job.setName = u"ntfs set";
  m_job.destinationPath = u"C:\\sets\\n_F.QPF";
  const std::string segmentPath = Root().OnC("sets/n_F.QPF");
  platform::FileHandle segment = platform::CreateFileLinux(segmentPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  CMappedFile mft, bitmap, table;
  imgcore::ImageStreamOutput output{&segment, &mft, &table, &bitmap};
  CVolumeAccess volume(6);
  volume.Initial(32768);
  ASSERT_EQ(imgcore::BackupNtfsVolume(m_job, output, &volume), 0u);
  // The tail goes into the still open segment, behind the streams, and the check below reads the
  // finished file by its path.
  ASSERT_EQ(imgcore::WriteWholeDiskTail(m_job, segment, &table, &mft, &bitmap, true), 0u);
  segment.Close();
  const std::string reportPath = Root().Under("report.txt");
  platform::FileHandle report = platform::CreateFileLinux(reportPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  m_job.report = &report;
  CString path = u"C:\\sets\\n_F.QPF";
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, &mft, 1), 0u);

  // One byte of big.bin's imploded stream changed: that stream fails.
  const std::string original = keepline::testing::ReadWholeFile(segmentPath);
  // The record number from ntfsinfo finds the stream whatever its place in the walk.
  const uint64_t big = NtfsInfo(v.image, "/big.bin").record;
  for (const auto& e : m_job.entries) {
    const ImageStreamRecord& r = e->Record();
    if (r.origin != big || r.kind != 0x80) continue;
    ASSERT_EQ(r.flags & 1, 1);
    std::string damaged = original;
    // Stream offsets count from the start of the segment file, so they index its bytes directly.
    // The XOR flips one bit, which is sure to change the byte.
    damaged[r.streamOffset + r.segmentBytes / 2] ^= 0x10;
    keepline::testing::WriteWholeFile(segmentPath, damaged);
  }
  // The code for a stream that differs. Had the loop found no stream to damage, the result would
  // be 0 and fail here.
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, &mft, 1), 1135u);
  report.Close();
  const std::string lines = keepline::testing::ReadWholeFile(reportPath);
  // The report is UTF-16, so the text searched for is converted first.
  EXPECT_NE(lines.find(keepline::testing::Utf16LeFromAscii("KPL135; File check failed :big.bin")), std::string::npos);
}

TEST_F(NtfsWalkerTest, ASpannedSetReadsBack) {
  const Volume& v = s_volumes[0];
  Attach(v.image);
  std::filesystem::create_directories(Root().OnC("span"));
  m_job.setName = u"spanned";
  m_job.destinationPath = u"C:\\span\\s_F.QPF";
  m_job.compression = 1;
  m_job.spanSizeMiB = 2;
  // The budget of 2 MiB, the same as `spanSizeMiB`. The files put on the volume come to well under
  // 1 MiB, so it takes NTFS's own streams, stored without imploding, to pass it.
  m_job.segmentCapacity = 2ull << 20;
  // Answers 1 TiB for whatever path is asked, so the cuts come from the span size and not from the
  // space on the test machine.
  m_job.freeSpace = [](const CString&) -> ULONGLONG { return 1ull << 40; };
  platform::FileHandle segment =
      platform::CreateFileLinux(Root().OnC("span/s_F.QPF"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  CMappedFile mft, bitmap, table;
  imgcore::ImageStreamOutput output{&segment, &mft, &table, &bitmap};
  m_job.tableABytes = 0;
  CVolumeAccess volume(6);
  volume.Initial(32768);
  ASSERT_EQ(imgcore::BackupNtfsVolume(m_job, output, &volume), 0u);
  ASSERT_GE(m_job.segmentNumber, 2u) << "the stored streams pass one segment's budget";
  bool spanned = false;
  // A second segment alone could begin between two streams; this asks that at least one stream was
  // itself cut.
  for (const auto& e : m_job.entries) spanned = spanned || e->Record().spanned != 0;
  EXPECT_TRUE(spanned);
  ASSERT_EQ(imgcore::WriteWholeDiskTail(m_job, segment, &table, &mft, &bitmap, true), 0u);
  segment.Close();
  CString path = u"C:\\span\\s_F.QPF";
  EXPECT_EQ(imgcore::VerifyPartitionImage(m_job, path, &mft, m_job.segmentNumber), 0u);
}

// Damage written into a copy of the 512-byte-cluster volume.
class NtfsWalkerFaultTest : public NtfsWalkerTest {
 protected:
  std::string m_image;
  // The undamaged bytes. Offsets are worked out from these and never from `m_image`, so they stay
  // right while a record is broken.
  std::string m_original;

  void SetUp() override {
    NtfsWalkerTest::SetUp();
    m_image = Root().Under("damaged.img");
    // Each test damages a copy of its own, since the volumes are shared by both suites.
    fs::copy_file(s_volumes[0].image, m_image);
    m_original = keepline::testing::ReadWholeFile(m_image);
    Attach(m_image);
  }
  // Writes the whole image back, so the cases do not add up and their order does not matter.
  void Restore() { disktest::WriteRange(m_image, 0, m_original); }

  // The image offset of MFT record `number`, through the $MFT's own runs.
  uint64_t RecordAt(uint64_t number) {
    const uint64_t cluster = m_job.geometry.clusterBytes;
    const uint64_t start = m_job.geometry.mftCluster * cluster;
    const std::string r0 = m_original.substr(start, 1024);
    // Offset 20 of a FILE record holds the position of its first attribute; from there each
    // attribute's length, at +4, leads to the next. The loop ends at $DATA, which record 0 must
    // have.
    size_t at = Le(r0, 20, 2);
    while (Le(r0, at, 4) != 0x80) at += Le(r0, at + 4, 4);
    // In a non-resident attribute the word at +32 is where its run list starts.
    size_t list = at + Le(r0, at + 32, 2);
    int64_t lcn = 0;
    uint64_t vcn = 0;
    // The virtual cluster holding the record's start: with 512-byte clusters record 64 begins at
    // cluster 128.
    const uint64_t wanted = number * 1024 / cluster;
    while (r0[list] != 0) {
      // The low half of a run's header byte is the size of its length field, the high half that of
      // its offset: 0x21 means one length byte, then two offset bytes.
      const int lengthBytes = r0[list] & 0x0F, offsetBytes = (r0[list] >> 4) & 0x0F;
      const uint64_t length = Le(r0, list + 1, lengthBytes);
      int64_t delta = static_cast<int64_t>(Le(r0, list + 1 + lengthBytes, offsetBytes));
      // Offsets are signed and relative to the previous run, so one whose last byte has the top
      // bit set is made negative: a single 0xF0 reads as 240 and becomes 240 - 256 = -16.
      if (offsetBytes > 0 && (r0[list + lengthBytes + offsetBytes] & 0x80)) delta -= int64_t{1} << (8 * offsetBytes);
      lcn += delta;
      // The last term matters only when a cluster holds several records: at 4096 bytes, record 5
      // starts at byte 5120, which is cluster 1 plus 1024. At 512 it is 0.
      if (wanted < vcn + length) return (lcn + (wanted - vcn)) * cluster + number * 1024 % cluster;
      vcn += length;
      list += 1 + lengthBytes + offsetBytes;
    }
    ADD_FAILURE() << "record " << number << " not in the MFT";
    return 0;
  }
  // The offset within record `number` of its attribute of `type`.
  size_t AttributeIn(uint64_t number, uint32_t type) {
    const std::string r = m_original.substr(RecordAt(number), 1024);
    // Stops at the end mark 0xFFFFFFFF or where no attribute header fits any more. The first
    // attribute of the type wins; 0 can stand for none because the record's own header lies there.
    for (size_t at = Le(r, 20, 2); at + 8 < 1024 && Le(r, at, 4) != 0xFFFFFFFF; at += Le(r, at + 4, 4)) {
      if (Le(r, at, 4) == type) return at;
    }
    ADD_FAILURE() << "no attribute " << type;
    return 0;
  }
  // Tells whether the walk gave this record a $DATA stream; its other attributes do not count.
  bool Streamed(const Walk& w, uint64_t record) {
    for (const auto& [name, r] : w.entries) {
      if (r.origin == record && r.kind == 0x80) return true;
    }
    return false;
  }
};

TEST_F(NtfsWalkerFaultTest, DamagedRecordsAreSkippedOrRefused) {
  const uint64_t big = NtfsInfo(m_image, "/big.bin").record;
  // The control: an intact file that must still be streamed, so that skipping one record is not
  // mistaken for ending the walk.
  const uint64_t frag = NtfsInfo(m_image, "/frag.bin").record;
  const uint64_t mft0 = RecordAt(0);
  const size_t data = AttributeIn(big, 0x80);
  const size_t runList = data + Le(m_original.substr(RecordAt(big), 1024), data + 32, 2);
  ASSERT_NE(data % 512, 508u);

  {
    SCOPED_TRACE("an attribute of length 0: the record is skipped");
    // The length is what leads to the next attribute, so a walker that believed a 0 would stay on
    // the same one for ever.
    disktest::WriteRange(m_image, RecordAt(big) + data + 4, std::string(4, '\0'));
    const Walk w = Backup();
    EXPECT_EQ(w.result, 0u);
    EXPECT_FALSE(Streamed(w, big));
    EXPECT_TRUE(Streamed(w, frag));
    Restore();
  }
  {
    SCOPED_TRACE("a torn record (the second sector's check word): skipped");
    // Each sector of a record ends in a copy of the record's check word, here at 1022. A differing
    // one means the two sectors were not written together.
    disktest::WriteRange(m_image, RecordAt(big) + 1022, "\x12\x34");
    const Walk w = Backup();
    EXPECT_EQ(w.result, 0u);
    EXPECT_FALSE(Streamed(w, big));
    Restore();
  }
  {
    SCOPED_TRACE("a record free in the MFT bitmap is skipped even though it reads FILE");
    const uint64_t bitmapAttribute = AttributeIn(0, 0xB0);
    ASSERT_NE(bitmapAttribute, 0u);
    // The bitmap's first run holds bit `big`.
    const std::string r0 = m_original.substr(mft0, 1024);
    const size_t list = bitmapAttribute + Le(r0, bitmapAttribute + 32, 2);
    const int lengthBytes = r0[list] & 0x0F, offsetBytes = (r0[list] >> 4) & 0x0F;
    // The first run's offset is relative to 0 and so is the cluster number itself; no summing is
    // needed as in `RecordAt`.
    const uint64_t lcn = Le(r0, list + 1 + lengthBytes, offsetBytes);
    // One bit per record, lowest bit first: record 67 would be bit 3 of byte 8.
    const uint64_t byteAt = lcn * m_job.geometry.clusterBytes + big / 8;
    std::string b = m_original.substr(byteAt, 1);
    b[0] = static_cast<char>(b[0] & ~(1 << (big % 8)));
    disktest::WriteRange(m_image, byteAt, b);
    const Walk w = Backup();
    EXPECT_EQ(w.result, 0u);
    EXPECT_FALSE(Streamed(w, big));
    EXPECT_TRUE(Streamed(w, frag));
    Restore();
  }
  {
    SCOPED_TRACE("a run header with a 9-byte length field: 1132 with a record of size 0");
    // The low half of the header becomes 9, a length wider than 64 bits. Unlike the damage above,
    // this ends the whole backup.
    disktest::WriteRange(m_image, RecordAt(big) + runList, "\x19");
    const Walk w = Backup();
    EXPECT_EQ(w.result, 1132u);
    ASSERT_FALSE(m_job.entries.empty());
    // The failing stream has already been numbered and entered when its runs turn out bad, so it
    // is the last entry, with no size.
    const ImageStreamRecord& last = m_job.entries.back()->Record();
    EXPECT_EQ(ULONGLONG{last.origin}, big);
    EXPECT_EQ(DWORD{last.recordNumber}, m_job.attributeCounter);
    EXPECT_EQ(ULONGLONG{last.streamSize}, 0u);
    Restore();
  }
  // Damage to record 0, without which no other record can be found, so the volume is refused
  // outright. `bytes` is a std::string because the size field 00 20 00 00, 0x2000 or 8192, begins
  // with a zero byte.
  struct Refused {
    const char* what;
    uint64_t at;
    std::string bytes;
  } refused[] = {
      {"a record size of 8192", mft0 + 28, std::string("\0\x20\0\0", 4)},
      {"an MFT record 0 that is no FILE record", mft0, "BAAD"},
      {"a torn MFT record 0", mft0 + 510, "\x55\x66"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    disktest::WriteRange(m_image, c.at, c.bytes);
    EXPECT_EQ(Backup().result, 164u);
    Restore();
  }
  // Cancelled: the walk ends at the next record.
  JobCommandWord word{kJobCommandCancel};
  // The cancel is set before the walk starts, and the image is whole again, so 1121 can only come
  // from the command word.
  m_job.cancelWord = &word;
  EXPECT_EQ(Backup().result, 1121u);
}

}  // namespace
