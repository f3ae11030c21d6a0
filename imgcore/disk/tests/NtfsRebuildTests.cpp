// The NTFS rebuild: NTFS volumes made by mkntfs and filled with ntfscp (an
// $MFT in several runs, a file whose attributes spread over extension
// records, a file larger than the room in front of the mirror, a page
// file; one of them edited so that $MFT's attribute list lies outside its
// record), imaged in the current layout (also cut into segments) or by the
// whole-disk backup, and rebuilt onto a smaller NTFS partition of a disk
// image (one of other clusters or file system formatted first by the volume
// restore, which also restores onto a larger one cluster for cluster, and
// whose reader thread feeds a partition image's streams to the walk).
// ntfsfix and ntfsinfo must find the result clean and ntfscat must read
// every file and stream as it was; damaged images end with their codes and
// leave every byte outside the partition as it was. The run-list and bit
// routines are checked on their own against hand-made lists.
#include "common/JobContext.h"
#include "common/JobLog.h"
#include "imgcore/ClusterScanners.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/ImageReport.h"
#include "imgcore/VolumeAccess.h"
#include "imgcore/VolumeFormatter.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/container/tests/ImageSetMaker.h"
#include "imgcore/disk/FatRebuild.h"
#include "imgcore/disk/NtfsRebuild.h"
#include "imgcore/disk/RestoreToPartition.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/Env.h"
#include "platform/files/Files.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using imgcore::CVolumeAccess;
using keepline::testing::ReadWholeFile;

namespace {

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

std::uint64_t Le(const BYTE* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---------------------------------------------------------------------------
// Run lists, update sequences and bits on hand-made records.

// A 1,024-byte FILE record holding one non-resident attribute whose run list
// has `room` bytes, followed by the end mark.
std::vector<BYTE> RecordWithAttribute(DWORD room, DWORD allocated = 1024) {
  std::vector<BYTE> r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  r[4] = 48;  // update sequence at 48, 3 words
  r[6] = 3;
  r[20] = 56;  // first attribute
  const DWORD length = 64 + room;
  BYTE* a = r.data() + 56;
  a[0] = 0x80;
  std::memcpy(a + 4, &length, 4);
  a[8] = 1;
  a[32] = 64;  // run list
  const DWORD end = 56 + length;
  std::memset(r.data() + end, 0xFF, 4);
  const DWORD inUse = end + 8;
  std::memcpy(r.data() + 24, &inUse, 4);
  std::memcpy(r.data() + 28, &allocated, 4);
  return r;
}

// (vcn, lcn, length) of the list at the attribute, lcn -1 for a hole.
std::vector<std::array<std::int64_t, 3>> Runs(const std::vector<BYTE>& r, DWORD vcn = 0) {
  const BYTE* a = r.data() + 56;
  std::vector<NtfsRun> runs;
  const DWORD length = static_cast<DWORD>(Le(a + 4, 4));
  EXPECT_TRUE(DecodeNtfsRunList(a + 64, length - 64, vcn, runs));
  std::vector<std::array<std::int64_t, 3>> out;
  for (const NtfsRun& run : runs)
    out.push_back({static_cast<std::int64_t>(run.vcn), run.lcn, static_cast<std::int64_t>(run.length)});
  return out;
}

imgcore::NtfsRebuildJob UnitJob() {
  imgcore::NtfsRebuildJob job;
  job.stream.mftRecordSize = 1024;
  job.clusterSize = 4096;
  return job;
}

TEST(NtfsRunLists, WritersGiveTheRunsAskedForAndGrowOnlyInsideTheRecord) {
  struct Case {
    const char* name;
    DWORD room;
    DWORD allocated;
    std::function<DWORD(imgcore::NtfsRebuildJob&, std::vector<BYTE>&)> write;
    DWORD result;
    std::vector<std::array<std::int64_t, 3>> runs;
  };
  // 16 clusters at 1000, 8 sparse, 16 clusters at 5000.
  const std::vector<BYTE> spread = {0x21, 16, 0xE8, 0x03, 0x01, 8, 0x21, 16, 0xA0, 0x0F, 0};
  auto withSpread = [&](std::vector<BYTE>& r) { std::copy(spread.begin(), spread.end(), r.begin() + 56 + 64); };
  const std::vector<Case> cases = {
      {"one run", 8, 1024,
       [](auto& job, auto& r) { return imgcore::WriteUniformRuns(job, r.data(), 56, 0, 99, 100, 70000); }, 0,
       {{0, 70000, 100}}},
      {"a hole", 8, 1024, [](auto& job, auto& r) { return imgcore::WriteUniformRuns(job, r.data(), 56, 0, 7, 8, 0); },
       0, {{0, -1, 8}}},
      {"grows the record", 8, 1024,
       [](auto& job, auto& r) { return imgcore::WriteUniformRuns(job, r.data(), 56, 0, 0x7FFFFFFF, 1ull << 31, 1ull << 40); },
       0, {{0, 1ll << 40, 1ll << 31}}},
      {"outgrows the record", 8, 80,
       [](auto& job, auto& r) { return imgcore::WriteUniformRuns(job, r.data(), 56, 0, 0x7FFFFFFF, 1ull << 31, 1ull << 40); },
       1102, {}},
      {"two runs", 16, 1024,
       [](auto& job, auto& r) {
         job.lastAllocated = 9000;
         return imgcore::WriteTwoRunMapping(job, r.data(), 56, 300, 100, 64);
       },
       0, {{0, 300, 64}, {64, 9000, 36}}},
      {"rebased", 16, 1024,
       [&](auto& job, auto& r) {
         withSpread(r);
         return imgcore::RebaseRunList(job, r.data(), 56, 0, 39, 200);
       },
       0, {{0, 200, 16}, {16, -1, 8}, {24, 216, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = UnitJob();
    auto r = RecordWithAttribute(c.room, c.allocated);
    const auto before = r;
    EXPECT_EQ(c.write(job, r), c.result);
    if (c.result != 0) {
      EXPECT_EQ(r, before);
      continue;
    }
    EXPECT_EQ(Runs(r), c.runs);
    // The end mark follows the attribute, and the bytes in use still end
    // behind it.
    const DWORD length = static_cast<DWORD>(Le(r.data() + 56 + 4, 4));
    EXPECT_EQ(Le(r.data() + 56 + length, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Le(r.data() + 24, 4), 56 + length + 8);
  }
  EXPECT_EQ(imgcore::RunFieldSize(0), 0u);
  EXPECT_EQ(imgcore::RunFieldSize(127), 1u);
  EXPECT_EQ(imgcore::RunFieldSize(128), 2u);
  EXPECT_EQ(imgcore::RunFieldSize((1ull << 31) - 1), 4u);
  EXPECT_EQ(imgcore::RunFieldSize(1ull << 31), 5u);
}

TEST(NtfsRunLists, ProtectionUndoesTheFixupOverEverySector) {
  for (const DWORD size : {1024u, 2048u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<BYTE> r(size);
    for (DWORD i = 0; i < size; ++i) r[i] = static_cast<BYTE>(i * 7 + 3);
    std::memcpy(r.data(), "FILE", 4);
    r[4] = 48;
    r[5] = 0;
    r[6] = static_cast<BYTE>(size / 512 + 1);
    r[7] = 0;
    r[48] = 0x34;
    r[49] = 0x12;
    auto plain = r;
    imgcore::ProtectNtfsRecord(r.data(), size);
    for (DWORD s = 0; s < size / 512; ++s) {
      EXPECT_EQ(r[s * 512 + 510], 0x34);
      EXPECT_EQ(r[s * 512 + 511], 0x12);
    }
    ASSERT_EQ(imgcore::FixUpdateSequence(size, 48, r.data()), 1);
    // Every byte but the saved words of the array comes back.
    std::copy(r.begin() + 50, r.begin() + 50 + 2 * (size / 512), plain.begin() + 50);
    EXPECT_EQ(r, plain);
  }
}

TEST(NtfsRunLists, BitRangesSetExactlyTheirBits) {
  for (const auto& [first, count] : std::vector<std::pair<ULONGLONG, ULONGLONG>>{
           {0, 1}, {3, 2}, {5, 3}, {8, 16}, {6, 70}, {13, 200000}}) {
    SCOPED_TRACE(first);
    CMemoryFile file;
    file.SetLength(32768);
    imgcore::SetFileBitRange(file, first, count);
    for (ULONGLONG bit = 1; bit < 32768 * 8; ++bit) {
      const bool inside = bit >= first && bit < first + count;
      if (imgcore::TestFileBit(bit, file) != (inside ? 1 : 0)) {
        ADD_FAILURE() << "bit " << bit;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole volumes.

// The tools' output without the notice of a forced mount.
std::string Forced(std::string output) {
  const std::string notice = "WARNING: Dirty volume mount was forced by the 'force' mount option.\n";
  while (output.rfind(notice, 0) == 0) output.erase(0, notice.size());
  return output;
}

std::string Cat(const std::vector<std::string>& argv) {
  auto r = keepline::testing::RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return Forced(r.output);
}

struct Source {
  int cluster;
  unsigned sourceMiB;
  unsigned targetMiB;
  int smallFiles;
  std::size_t bigBytes;
  std::string image;
  std::vector<std::string> files;
};

// The fixed-up MFT record `number` of a volume held in memory, found
// through the runs of $MFT, changed by `edit` and protected again.
void EditRecord(std::vector<BYTE>& volume, const std::string& image, int cluster, ULONGLONG number,
                const std::function<void(BYTE*)>& edit) {
  const auto mft = disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-i", "0", "-v", image}));
  const std::int64_t vcn = static_cast<std::int64_t>(number * 1024 / cluster);
  std::uint64_t at = 0;
  for (const auto& [first, lcn, length] : mft.runs) {
    if (vcn >= first && vcn < first + length) at = static_cast<std::uint64_t>(lcn + vcn - first) * cluster + number * 1024 % cluster;
  }
  ASSERT_NE(at, 0u);
  BYTE* r = volume.data() + at;
  ASSERT_EQ(imgcore::FixUpdateSequence(1024, static_cast<DWORD>(Le(r + 4, 2)), r), 1);
  edit(r);
  imgcore::ProtectNtfsRecord(r, 1024);
}

// The offset of the first attribute of `type` in a fixed-up record.
DWORD FindAttribute(const BYTE* r, DWORD type) {
  for (DWORD at = static_cast<DWORD>(Le(r + 20, 2)); at < 1024 && Le(r + at, 4) != 0xFFFFFFFF;
       at += static_cast<DWORD>(Le(r + at + 4, 4))) {
    if (Le(r + at, 4) == type) return at;
  }
  return 0;
}


// A mapping-pairs list of (vcn, lcn, length) runs, each offset in its
// smallest signed field.
std::vector<BYTE> EncodeRuns(const std::vector<std::array<std::int64_t, 3>>& runs) {
  auto field = [](std::int64_t value) {
    int n = 1;
    while (n < 8 && (value >= (1ll << (8 * n - 1)) || value < -(1ll << (8 * n - 1)))) ++n;
    return n;
  };
  std::vector<BYTE> out;
  std::int64_t previous = 0;
  for (const auto& [vcn, lcn, length] : runs) {
    const int lengthBytes = field(length), offsetBytes = field(lcn - previous);
    out.push_back(static_cast<BYTE>(offsetBytes << 4 | lengthBytes));
    for (int i = 0; i < lengthBytes; ++i) out.push_back(static_cast<BYTE>(length >> (8 * i)));
    for (int i = 0; i < offsetBytes; ++i) out.push_back(static_cast<BYTE>((lcn - previous) >> (8 * i)));
    previous = lcn;
  }
  out.push_back(0);
  return out;
}

void Put(BYTE* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

// A non-resident attribute header of `type` (64 bytes, unnamed) followed by
// `runs`, its length rounded up to 8.
std::vector<BYTE> NonResident(DWORD type, WORD instance, std::uint64_t lowVcn, std::uint64_t highVcn,
                              std::uint64_t allocated, std::uint64_t size, const std::vector<BYTE>& runs) {
  std::vector<BYTE> a((64 + runs.size() + 7) / 8 * 8, 0);
  Put(&a[0], type, 4);
  Put(&a[4], a.size(), 4);
  a[8] = 1;
  a[10] = 0x40;
  Put(&a[14], instance, 2);
  Put(&a[16], lowVcn, 8);
  Put(&a[24], highVcn, 8);
  Put(&a[32], 0x40, 2);
  Put(&a[40], allocated, 8);
  Put(&a[48], size, 8);
  Put(&a[56], size, 8);
  std::copy(runs.begin(), runs.end(), a.begin() + 64);
  return a;
}

constexpr std::uint64_t kPartitionStart = 2048;
constexpr int kStreams = 16;
constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";

class NtfsRebuildTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
  }
  static inline std::string s_folder;
  static inline std::vector<Source> s_sources = {Source{1024, 32, 20, 60, 7u << 20, "", {}},
                                                 Source{4096, 24, 16, 40, 900000, "", {}}};

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ntfsrebuildXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(s_folder, ec);
  }

  // Source `index`, made on first use: each test process makes only those
  // it needs.
  static const Source& Made(std::size_t index) {
    Source& s = s_sources[index];
    if (s.image.empty()) MakeSource(s);
    return s;
  }

  // Source `base` with $MFT's attribute list held outside record 0, as on
  // a volume whose $MFT has many pieces: $MFT's $DATA from its second run on
  // moves into extension record 15, and record 0 gets a non-resident
  // $ATTRIBUTE_LIST in a free cluster naming every attribute of $MFT.
  static Source WithMftListOutside(const Source& base) {
    Source s = base;
    s.image = s_folder + "/listed" + std::to_string(base.cluster) + ".img";
    fs::copy_file(base.image, s.image, fs::copy_options::overwrite_existing);
    const std::string raw = ReadWholeFile(s.image);
    std::vector<BYTE> v(raw.begin(), raw.end());
    const int cs = base.cluster;
    auto runsOf = [&](int record) {
      return disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-i", std::to_string(record), "-v", s.image}))
          .runs;
    };
    const auto mft = runsOf(0);
    EXPECT_GT(mft.size(), 1u);
    if (mft.size() < 2) return s;
    const std::int64_t firstLength = mft.front()[2];
    std::int64_t total = 0;
    for (const auto& run : mft) total += run[2];
    // A free cluster for the list, marked in use.
    BYTE* bits = v.data() + runsOf(6).front()[1] * cs;
    std::int64_t listCluster = 64;
    while ((bits[listCluster / 8] >> (listCluster % 8)) & 1) ++listCluster;
    bits[listCluster / 8] = static_cast<BYTE>(bits[listCluster / 8] | 1 << (listCluster % 8));

    constexpr ULONGLONG kExtension = 15;
    WORD extensionSequence = 0;
    EditRecord(v, s.image, cs, kExtension, [&](BYTE* r) {
      extensionSequence = static_cast<WORD>(Le(r + 16, 2));
      std::memset(r + 0x38, 0, 1024 - 0x38);
      Put(r + 18, 0, 2);   // no links: an extension record
      Put(r + 20, 0x38, 2);
      Put(r + 22, 1, 2);   // in use
      Put(r + 32, 1ull << 48, 8);  // base: record 0, sequence 1
      Put(r + 40, 1, 2);
      const auto rest = NonResident(0x80, 0, static_cast<std::uint64_t>(firstLength), static_cast<std::uint64_t>(total - 1),
                                    0, 0, EncodeRuns({mft.begin() + 1, mft.end()}));
      std::copy(rest.begin(), rest.end(), r + 0x38);
      const DWORD end = 0x38 + static_cast<DWORD>(rest.size());
      Put(r + end, 0xFFFFFFFF, 4);
      Put(r + 24, end + 8, 4);
    });
    EditRecord(v, s.image, cs, 0, [&](BYTE* r) {
      std::vector<BYTE> body, list;
      const WORD instance = static_cast<WORD>(Le(r + 40, 2));
      auto entry = [&](DWORD type, std::uint64_t vcn, std::uint64_t record, WORD sequence, WORD id) {
        std::vector<BYTE> e(32, 0);
        Put(&e[0], type, 4);
        Put(&e[4], 32, 2);
        e[7] = 0x1A;
        Put(&e[8], vcn, 8);
        Put(&e[16], record | static_cast<std::uint64_t>(sequence) << 48, 8);
        Put(&e[24], id, 2);
        list.insert(list.end(), e.begin(), e.end());
      };
      for (DWORD at = static_cast<DWORD>(Le(r + 20, 2)); Le(r + at, 4) != 0xFFFFFFFF;
           at += static_cast<DWORD>(Le(r + at + 4, 4))) {
        const BYTE* a = r + at;
        const DWORD type = static_cast<DWORD>(Le(a, 4));
        const WORD id = static_cast<WORD>(Le(a + 14, 2));
        std::vector<BYTE> copy(a, a + Le(a + 4, 4));
        if (type == 0x80) {
          // The first run stays here; the sizes stay with the first extent.
          std::vector<BYTE> first = NonResident(0x80, id, 0, static_cast<std::uint64_t>(firstLength - 1), Le(a + 40, 8),
                                                Le(a + 48, 8), EncodeRuns({mft.front()}));
          Put(&first[56], Le(a + 56, 8), 8);
          copy = first;
        }
        entry(type, 0, 0, 1, id);
        if (type == 0x80) entry(type, static_cast<std::uint64_t>(firstLength), kExtension, extensionSequence, 0);
        body.insert(body.end(), copy.begin(), copy.end());
        if (type == 0x10) {
          const auto held = NonResident(0x20, instance, 0, 0, static_cast<std::uint64_t>(cs), 0,
                                        EncodeRuns({{0, listCluster, 1}}));
          body.insert(body.end(), held.begin(), held.end());
        }
      }
      // The list's own size, now that its entries are known.
      for (std::size_t at = 0; at < body.size(); at += Le(&body[at + 4], 4)) {
        if (Le(&body[at], 4) == 0x20) {
          Put(&body[at + 48], list.size(), 8);
          Put(&body[at + 56], list.size(), 8);
        }
      }
      const DWORD first = static_cast<DWORD>(Le(r + 20, 2));
      ASSERT_LT(first + body.size() + 8, 1024u);
      std::copy(body.begin(), body.end(), r + first);
      const DWORD end = first + static_cast<DWORD>(body.size());
      Put(r + end, 0xFFFFFFFF, 4);
      Put(r + 24, end + 8, 4);
      Put(r + 40, instance + 1u, 2);
      std::copy(list.begin(), list.end(), v.begin() + listCluster * cs);
    });
    // The mirror holds record 0 as it now is.
    const std::int64_t mirror = runsOf(1).front()[1];
    std::copy_n(v.begin() + mft.front()[1] * cs, 1024, v.begin() + mirror * cs);
    keepline::testing::WriteWholeFile(s.image, std::string(v.begin(), v.end()));
    return s;
  }

  static void MakeSource(Source& s) {
    {
      s.image = s_folder + "/src" + std::to_string(s.cluster) + ".img";
      disktest::MakeSparseFile(s.image, static_cast<std::uint64_t>(s.sourceMiB) << 20);
      const std::string q = "'" + s.image + "'";
      std::string script = "set -e\n/usr/sbin/mkntfs -Q -F -q -c " + std::to_string(s.cluster) + " " + q +
                           " 2>/dev/null\n";
      int n = 0;
      auto local = [&](std::size_t bytes) {
        const std::string path = s_folder + "/put" + std::to_string(s.cluster) + "_" + std::to_string(n++);
        std::ofstream(path, std::ios::binary) << Noise(bytes, static_cast<unsigned>(n * 31 + s.cluster));
        return path;
      };
      auto put = [&](const std::string& path, std::size_t bytes) {
        script += "/usr/sbin/ntfscp -q " + q + " '" + local(bytes) + "' '" + path + "'\n";
        s.files.push_back(path);
      };
      // Nearly every cluster taken by a file that is cut back afterwards:
      // the records made meanwhile land in pieces of $MFT apart from its
      // first run.
      script += "/usr/sbin/ntfscp -q " + q + " '" + local(10) + "' /filler.bin\n";
      script += "free=$(/usr/bin/ntfsinfo -m " + q + " | sed -n 's/.*Free Clusters: \\([0-9]*\\).*/\\1/p')\n";
      script += "/usr/bin/ntfsfallocate -l $(( (free - " + std::to_string(800 * 1024 / s.cluster) + ") * " +
                std::to_string(s.cluster) + " )) " + q + " /filler.bin >/dev/null\n";
      for (int i = 0; i < s.smallFiles; ++i) put("/f" + std::to_string(i) + ".bin", 200 + 67 * i);
      script += "/usr/bin/ntfstruncate " + q + " $(/usr/bin/ntfsinfo -F /filler.bin " + q +
                " | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p') 0\n";
      put("/big.bin", s.bigBytes);
      put("/frag.bin", 2 * s.cluster);
      put("/after.bin", 3 * s.cluster);
      script += "/usr/bin/ntfsfallocate -l " + std::to_string(2 * s.cluster) + " -o " + std::to_string(2 * s.cluster) +
                " " + q + " /frag.bin\n";
      put("/pagefile.sys", 5 * s.cluster);
      // Allocated, never written: its initialized size is 0.
      put("/prealloc.bin", 0);
      script += "/usr/bin/ntfsfallocate -l " + std::to_string(3 * s.cluster) + " " + q + " /prealloc.bin\n";
      // A file whose streams do not fit one record: an attribute list and
      // extension records.
      put("/streams.bin", 300);
      for (int i = 0; i < kStreams; ++i)
        script += "/usr/sbin/ntfscp -q -N s" + std::to_string(i) + " " + q + " '" + local(1500 + i) + "' /streams.bin\n";
      disktest::Run({"/bin/sh", "-c", script});
    }
  }
  struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      if (!s_folder.empty()) fs::remove_all(s_folder, ignored);
    }
  };
  static inline Cleanup s_cleanup;

  std::string m_disk, m_part;
  std::uint64_t m_partSectors = 0;

  // A disk image: the NTFS target partition 1 (of `targetCluster`-byte
  // clusters, the source's when 0; or, when `fat`, a FAT32 volume over its
  // first half only), and partition 2 and the gap in front of partition 1
  // filled with a pattern.
  void MakeTarget(const Source& s, unsigned targetMiB = 0, int targetCluster = 0, bool fat = false) {
    m_disk = s_folder + "/disk.img";
    m_part = s_folder + "/part.img";
    fs::remove(m_disk);
    m_partSectors = (static_cast<std::uint64_t>(targetMiB != 0 ? targetMiB : s.targetMiB) << 20) / 512;
    const std::uint64_t second = kPartitionStart + m_partSectors;
    disktest::MakeSparseFile(m_disk, (second + 4096) * 512);
    disktest::Sfdisk(m_disk, "label: dos\nstart=" + std::to_string(kPartitionStart) + ", size=" +
                                 std::to_string(m_partSectors) + ", type=7\nstart=" + std::to_string(second) +
                                 ", size=4096, type=83\n");
    if (fat)
      disktest::MakeFat(m_disk, kPartitionStart, m_partSectors / 2, 32, "TARGET");
    else
      disktest::MakeNtfs(s_folder, m_disk, kPartitionStart, m_partSectors, "TARGET",
                         targetCluster != 0 ? targetCluster : s.cluster);
    disktest::WriteRange(m_disk, 512 * 1, Noise((kPartitionStart - 1) * 512, 5));
    disktest::WriteRange(m_disk, second * 512, Noise(4096 * 512, 6));
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + s.image + "\nG=;disk=0;partition=1\n[disks]\n0=" + m_disk +
                            "\n");
  }

  std::string Outside() {
    return disktest::ReadRange(m_disk, 0, kPartitionStart * 512) +
           disktest::ReadRange(m_disk, (kPartitionStart + m_partSectors) * 512, 4096 * 512);
  }
  std::string Inside() { return disktest::ReadRange(m_disk, kPartitionStart * 512, m_partSectors * 512); }

  // The source imaged in the current layout, `change` applied to the
  // volume's bytes first: the set's (Windows) path.
  std::string MakeImage(const Source& s, const std::string& sub,
                        const std::function<void(std::vector<BYTE>&)>& change = {}, DWORD compression = 5) {
    imagecheck::SetSpec spec = imagecheck::NtfsVolumeSpec(6, s.image, static_cast<DWORD>(s.cluster), compression);
    if (change) change(spec.volume);
    const std::string folder = Root().OnC("sets/" + sub);
    fs::create_directories(folder);
    spec.destination = CString(("C:\\sets\\" + sub + "\\name.QPF").c_str());
    imagecheck::WriteImageSet(spec, folder);
    return "C:\\sets\\" + sub + "\\name.QPF";
  }

  // The partition after a rebuild of `s`: clean for the tools, every file
  // and stream as on the source, $LogFile empty, $BadClus over the whole
  // partition, and the files' clusters inside it and in use. After a
  // restore cluster for cluster (not `rebuilt`) the first two only, with
  // the page file, which the image does not hold, left empty.
  void ExpectRebuilt(const Source& s, bool rebuilt = true) {
  auto fix = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", m_part});
  EXPECT_EQ(fix.exitCode, 0) << fix.output;
  auto info = keepline::testing::RunProgram({"/usr/bin/ntfsinfo", "-f", "-m", m_part});
  EXPECT_EQ(info.exitCode, 0) << info.output;
  auto listing = [&](std::string text) {
    const std::size_t page = rebuilt ? std::string::npos : text.find("pagefile.sys");
    if (page != std::string::npos) text.erase(text.rfind('\n', page) + 1, text.find('\n', page) - text.rfind('\n', page));
    return text;
  };
  EXPECT_EQ(listing(Cat({"/usr/bin/ntfsls", "-f", "-R", "-l", m_part})),
            listing(Cat({"/usr/bin/ntfsls", "-R", "-l", s.image})));
  if (!rebuilt) {
    const auto page =
        disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-f", "-F", "/pagefile.sys", "-v", m_part}));
    EXPECT_EQ(page.realSize, 0u);
  }
  // The small files alike: every fifth of them is read back.
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    const std::string& file = s.files[i];
    if (file == "/pagefile.sys" || (file.rfind("/f", 0) == 0 && i % 5 != 0)) continue;
    EXPECT_TRUE(Cat({"/usr/bin/ntfscat", "-f", m_part, file}) == Cat({"/usr/bin/ntfscat", s.image, file})) << file;
  }
  for (int i = 0; i < kStreams; i += 3) {
    const std::string name = "s" + std::to_string(i);
    EXPECT_TRUE(Cat({"/usr/bin/ntfscat", "-f", "-n", name, m_part, "/streams.bin"}) ==
                Cat({"/usr/bin/ntfscat", "-n", name, s.image, "/streams.bin"}))
        << name;
  }
  if (!rebuilt) return;
  // $LogFile is empty, $BadClus one hole over the whole partition.
  auto inode = [&](int n) {
    return disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-f", "-i", std::to_string(n), "-v", m_part}));
  };
  const auto log = inode(2);
  EXPECT_EQ(log.realSize, 0u);
  EXPECT_TRUE(log.runs.empty());
  const std::int64_t clusters = static_cast<std::int64_t>((m_partSectors - 1) * 512 / s.cluster);
  EXPECT_EQ(inode(8).runs, (std::vector<std::array<std::int64_t, 3>>{{0, -1, clusters}}));
  // Every file's clusters are in use in $Bitmap and inside the partition.
  const std::string bitmap = Cat({"/usr/bin/ntfscat", "-f", "-i", "6", m_part});
  for (const std::string& file :
         {std::string("/big.bin"), std::string("/frag.bin"), std::string("/pagefile.sys"), std::string("/prealloc.bin")}) {
    const auto facts = disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-f", "-F", file, "-v", m_part}));
    ASSERT_FALSE(facts.runs.empty()) << file;
    for (const auto& [vcn, lcn, length] : facts.runs) {
      ASSERT_GE(lcn, 0) << file;
      ASSERT_LE(lcn + length, clusters) << file;
      for (std::int64_t c = lcn; c < lcn + length; ++c)
        ASSERT_EQ((static_cast<unsigned char>(bitmap.at(c / 8)) >> (c % 8)) & 1, 1) << file << " cluster " << c;
    }
  }
  }

  // The source on partition 1 of a disk of its own backed up by the
  // whole-disk backup into C:\sets\Disk_F.QPF, with an empty target made
  // first.
  void BackUpWholeDisk(const Source& s) {
    MakeTarget(s);
    const std::string sourceDisk = s_folder + "/sourcedisk.img";
    fs::remove(sourceDisk);
    const std::uint64_t sectors = (static_cast<std::uint64_t>(s.sourceMiB) << 20) / 512;
    disktest::MakeSparseFile(sourceDisk, (kPartitionStart + sectors) * 512);
    disktest::Sfdisk(sourceDisk, "label: dos\nstart=" + std::to_string(kPartitionStart) + ", size=" +
                                     std::to_string(sectors) + ", type=7\n");
    disktest::Run({"/usr/bin/dd", "if=" + s.image, "of=" + sourceDisk, "bs=1M", "oflag=seek_bytes",
                   "seek=" + std::to_string(kPartitionStart * 512), "conv=notrunc,sparse", "status=none"});
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nF=;disk=1;partition=1\nG=;disk=0;partition=1\n[disks]\n0=" +
                            m_disk + "\n1=" + sourceDisk + "\n");
    fs::remove_all(Root().OnC("sets"));
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Root().Under(std::string(kDataFolder) + "/jobs"));
    keepline::testing::WriteWholeFile(Root().Under(std::string(kDataFolder) + "/jobs/1.bjf"),
                                      disktest::WholeDiskJobXml(1, 3, 0));
    ASSERT_EQ(disktest::RunWholeDiskBackup(1), 0);
    ASSERT_TRUE(fs::exists(Root().OnC("sets/Disk_F.QPF")));
  }

  // The image restored onto drive G through the restore to partition, or
  // through the volume restore, which hands it there when it is larger than
  // its target; the partition is then copied out for the tools.
  int Restore(const std::string& image, bool volumeRestore, const JobCommandWord* cancel = nullptr) {
    fs::create_directories(Root().OnC("reports"));
    CFerrow32Doc doc;
    doc.m_sourceDrive = 7;
    doc.m_sourceLetter = u'G';
    doc.m_commandWord = cancel;
    int result = 0;
    if (volumeRestore) {
      doc.m_imagePath = CString(image.c_str());
      doc.m_reportPath = u"C:\\reports";
      result = doc.RunVolumeRestore(u"restore", 1);
    } else {
      result = imgcore::RestoreToPartition(doc, CString(image.c_str()), 1, 0);
    }
    disktest::Run({"/usr/bin/dd", "if=" + m_disk, "of=" + m_part, "bs=512", "skip=" + std::to_string(kPartitionStart),
                   "count=" + std::to_string(m_partSectors), "status=none"});
    return result;
  }
};

TEST_F(NtfsRebuildTest, AVolumeComesBackOntoASmallerPartitionFileByFile) {
  // The first source through the restore to partition, the second through
  // the volume restore, and the second once more with $MFT's attribute list
  // outside its record.
  const Source listed = WithMftListOutside(Made(1));
  const std::vector<std::pair<const Source*, bool>> runs = {{&Made(0), false}, {&Made(1), true}, {&listed, false}};
  for (const auto& [source, volumeRestore] : runs) {
    const Source& s = *source;
    SCOPED_TRACE(s.image);
    MakeTarget(s);
    // What the fixture claims: $MFT in several runs, a file with an
    // attribute list.
    EXPECT_GT(disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-i", "0", "-v", s.image})).runs.size(), 1u);
    EXPECT_NE(disktest::Run({"/usr/bin/ntfsinfo", "-F", "/streams.bin", s.image}).find("$ATTRIBUTE_LIST"),
              std::string::npos);
    const std::string outside = Outside();
    ASSERT_EQ(Restore(MakeImage(s, "ok" + std::to_string(s.cluster) + (&s == &listed ? "l" : "")), volumeRestore), 0);
    EXPECT_TRUE(Outside() == outside);

    ExpectRebuilt(s);
  }
}

// A partition of other clusters, or one whose FAT32 volume covers only half
// of it, is formatted NTFS over the whole partition with the image's
// clusters by the volume restore: a smaller one before the rebuild, a
// larger one before the restore cluster for cluster.
TEST_F(NtfsRebuildTest, TheVolumeRestoreFormatsAPartitionWithTheImagesClusters) {
  const Source& s = Made(1);
  std::string image;
  struct Case {
    const char* name;
    int targetCluster;
    bool fat;
    unsigned targetMiB;  // 0: smaller than the source
  };
  for (const Case& c : {Case{"NTFS of 1 KiB clusters", 1024, false, 0}, Case{"FAT32 over half the partition", 0, true, 0},
                        Case{"a larger NTFS of 1 KiB clusters", 1024, false, s.sourceMiB + 4}}) {
    SCOPED_TRACE(c.name);
    MakeTarget(s, c.targetMiB, c.targetCluster, c.fat);
    if (image.empty()) image = MakeImage(s, "formatted");
    const std::string outside = Outside();
    ASSERT_EQ(Restore(image, true), 0);
    EXPECT_TRUE(Outside() == outside);
    const std::string report = disktest::Utf16FileText(
        ReadWholeFile(Root().OnC("reports") + "/" + platform::ToUtf8(imgcore::ReportComputerName().str()) + "_G.txt"));
    EXPECT_NE(report.find("KPL226; "), std::string::npos) << report;
    EXPECT_NE(disktest::Run({"/usr/bin/ntfsinfo", "-f", "-m", m_part}).find("Cluster Size: 4096"), std::string::npos);
    ExpectRebuilt(s, c.targetMiB == 0);
  }
}

// The whole-disk backup stores an NTFS partition as its saved MFT and one
// stream per attribute; the restore to partition rebuilds it from those,
// also when $MFT's attribute list lies outside its record (the saved MFT
// then ends with the list).
TEST_F(NtfsRebuildTest, APartitionImageOfTheWholeDiskBackupComesBack) {
  const Source listed = WithMftListOutside(Made(1));
  auto held = disktest::Run({"/usr/bin/ntfsinfo", "-i", "0", "-v", listed.image});
  held = held.substr(0, held.find("$FILE_NAME"));
  ASSERT_NE(held.find("$ATTRIBUTE_LIST"), std::string::npos) << held;
  ASSERT_NE(held.find("Resident: \t\t No"), std::string::npos) << held;
  auto fix = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", listed.image});
  ASSERT_EQ(fix.exitCode, 0) << fix.output;
  for (const Source* source : {&Made(0), &listed}) {
    const Source& s = *source;
    SCOPED_TRACE(s.image);
    ASSERT_NO_FATAL_FAILURE(BackUpWholeDisk(s));
    // Through the restore to partition, which reads every attribute's
    // stream itself, and (the first source; the second in the test after
    // this one) through the volume restore, whose reader thread hands the
    // streams over its ring to the walk.
    for (const bool volumeRestore : {false, true}) {
      if (volumeRestore && &s == &listed) break;
      SCOPED_TRACE(volumeRestore ? "volume restore" : "restore to partition");
      if (volumeRestore) MakeTarget(s);
      const std::string outside = Outside();
      ASSERT_EQ(Restore("C:\\sets\\Disk_F.QPF", volumeRestore), 0);
      EXPECT_TRUE(Outside() == outside);
      ExpectRebuilt(s);
    }
  }
  // The rebuilt $MFT keeps its list outside its record, and the list names
  // the extension record, which holds the rest of $MFT.
  auto rebuilt = disktest::Run({"/usr/bin/ntfsinfo", "-f", "-i", "0", "-v", m_part});
  EXPECT_NE(rebuilt.find("$DATA (0x80) from mft record 15"), std::string::npos) << rebuilt;
  const std::string own = rebuilt.substr(0, rebuilt.find("$FILE_NAME"));
  EXPECT_NE(own.find("$ATTRIBUTE_LIST"), std::string::npos) << own;
  EXPECT_NE(own.find("Resident: \t\t No"), std::string::npos) << own;
  auto clusters = [](const std::string& info) {
    std::int64_t n = 0;
    for (const auto& run : disktest::ParseNtfsInfo(info).runs) n += run[2];
    return n;
  };
  EXPECT_EQ(clusters(rebuilt), clusters(disktest::Run({"/usr/bin/ntfsinfo", "-i", "0", "-v", listed.image})));
}

// The volume backup cuts the image into segments of 1 MiB: the big file's
// blocks lie in several of them, and the rebuild reads each block from the
// segment that holds it, whichever segment the restore is pointed at.
TEST_F(NtfsRebuildTest, AnImageSpreadOverSeveralSegmentsComesBack) {
  const Source& s = Made(0);
  MakeTarget(s);
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nF=;image=" + s.image + "\nG=;disk=0;partition=1\n[disks]\n0=" +
                          m_disk + "\n");
  fs::create_directories(Root().Under(std::string(kDataFolder) + "/jobs"));
  fs::create_directories(Root().OnC("sets/span"));
  keepline::testing::WriteWholeFile(
      Root().Under(std::string(kDataFolder) + "/jobs/5.bjf"),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"5\" name=\"Span\" major_type=\"image\" "
      "span_size=\"1\"><destination><path value=\"C:\\sets\\span\\vol.qpf\"/></destination>"
      "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source></job_def>\n");
  {
    JobCommandWord word{0};
    JobRunControl context;
    context.commandWord = &word;
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, 5);
    ASSERT_EQ(imgcore::RunImageBackupJob(doc, 5), 0);
  }
  std::size_t segments = 0;
  for (const auto& entry : fs::directory_iterator(Root().OnC("sets/span"))) segments += entry.is_regular_file();
  ASSERT_TRUE(fs::exists(Root().OnC("sets/span/vol_f_001.QPF")));
  ASSERT_GE(segments, 4u) << "the big file spans several segments";
  const std::string outside = Outside();
  // Onto the partition by the set's last segment, then through the volume
  // restore by its first.
  ASSERT_EQ(Restore("C:\\sets\\span\\vol_f.QPF", false), 0);
  EXPECT_TRUE(Outside() == outside);
  ExpectRebuilt(s);
  MakeTarget(s);
  const std::string again = Outside();
  ASSERT_EQ(Restore("C:\\sets\\span\\vol_f_001.QPF", true), 0);
  EXPECT_TRUE(Outside() == again);
  ExpectRebuilt(s);
}

TEST_F(NtfsRebuildTest, DamagedImagesAndCancelEndWithTheirCodesAndTouchNothingOutside) {
  const Source& s = Made(1);
  const ULONGLONG bigRecord = disktest::NtfsInfo(s.image, "/big.bin").record;
  ASSERT_GT(bigRecord, 15u);
  struct Case {
    const char* name;
    std::function<void(std::vector<BYTE>&)> change;
    int cancelAfter;   // target writes before the cancel, -1: none
    DWORD result;
    bool untouched;  // found before the first byte of the partition moves
    unsigned targetMiB = 0;
  };
  const std::vector<Case> cases = {
      {"a run list past the volume",
       [&](std::vector<BYTE>& v) {
         EditRecord(v, s.image, s.cluster, bigRecord, [](BYTE* r) {
           const DWORD at = FindAttribute(r, 0x80);
           ASSERT_NE(at, 0u);
           BYTE* list = r + at + Le(r + at + 32, 2);
           const int lengthBytes = list[0] & 15, offsetBytes = list[0] >> 4;
           ASSERT_GT(offsetBytes, 1);
           for (int i = 0; i < offsetBytes; ++i) list[1 + lengthBytes + i] = i + 1 == offsetBytes ? 0x7F : 0xFF;
         });
       },
       -1, 10, false},
      {"a zero-length entry in $MFT's attribute list",
       [&](std::vector<BYTE>& v) {
         EditRecord(v, s.image, s.cluster, 0, [](BYTE* r) {
           const DWORD at = FindAttribute(r, 0x30);
           ASSERT_NE(at, 0u);
           const DWORD inUse = static_cast<DWORD>(Le(r + 24, 4));
           std::memmove(r + at + 56, r + at, inUse - at);
           BYTE* a = r + at;
           std::memset(a, 0, 56);
           a[0] = 0x20;
           a[4] = 56;
           a[10] = 24;  // name offset
           a[14] = 9;   // attribute id
           a[16] = 32;  // value length
           a[20] = 24;  // value offset
           a[24] = 0x10;  // an entry of type $STANDARD_INFORMATION and length 0
           const DWORD grown = inUse + 56;
           std::memcpy(r + 24, &grown, 4);
         });
       },
       -1, 10, true},
      {"a first record that is no FILE record",
       [&](std::vector<BYTE>& v) { std::memcpy(v.data() + Le(v.data() + 48, 8) * s.cluster, "BAAD", 4); }, -1, 10,
       true},
      {"cancel before the walk", {}, 0, 1121, true},
      {"cancel inside the walk", {}, 30, 1121, false},
  };
  int k = 0;
  std::string plain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTarget(s, c.targetMiB);
    const std::string before = Inside();
    const std::string outside = Outside();
    // The cases without a change share one image.
    if (!c.change && plain.empty()) plain = MakeImage(s, "plain", {}, 1);
    const std::string image = c.change ? MakeImage(s, "bad" + std::to_string(k++), c.change, 1) : plain;
    JobCommandWord word{c.cancelAfter == 0 ? kJobCommandCancel : 0u};
    disktest::CancelEnv env(m_disk, c.cancelAfter, &word);
    {
      platform::ScopedEnv scoped(env);
      EXPECT_EQ(Restore(image, false, &word), static_cast<int>(c.result));
    }
    if (c.cancelAfter > 0) {
      // Seen within the record the cancel came in; then the partition is
      // formatted empty again, which takes the writes of a format.
      int formatWrites = 0;
      {
        JobCommandWord none{0u};
        disktest::CancelEnv counter(m_disk, 1 << 30, &none);
        platform::ScopedEnv scoped(counter);
        imgcore::VolumeFormatRecord record;
        record.driveNumber = 7;
        ASSERT_EQ(imgcore::FormatVolume(record, imgcore::kFileSystemNtfs, static_cast<DWORD>(s.cluster)), 1);
        formatWrites = counter.writes();
      }
      EXPECT_GE(env.writes(), c.cancelAfter);
      EXPECT_LE(env.writes(), c.cancelAfter + 4 + formatWrites);
      const auto fix = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", m_part});
      EXPECT_EQ(fix.exitCode, 0) << fix.output;
    }
    EXPECT_TRUE(Outside() == outside);
    if (c.untouched) {
      EXPECT_TRUE(Inside() == before);
    }
  }
}

// A target too small for the files ends with 1101 and touches nothing
// outside the partition; the smallest one that holds them (its file data
// placed right behind $MFT, not a fixed stretch further on) comes back whole.
TEST_F(NtfsRebuildTest, ATargetTooSmallForTheFilesIsRefusedAndTheSmallestThatHoldsThemComesBackWhole) {
  {
    SCOPED_TRACE("a target too small for the files");
    const Source& s = Made(0);  // its large file alone is 7 MiB
    MakeTarget(s, 4);
    const std::string outside = Outside();
    const std::string image = MakeImage(s, "small", {}, 1);
    EXPECT_EQ(Restore(image, false), 1101);
    EXPECT_TRUE(Outside() == outside);
  }
  {
    SCOPED_TRACE("the smallest target that holds the files");
    const Source& s = Made(1);
    MakeTarget(s, 2);
    const std::string outside = Outside();
    const std::string image = MakeImage(s, "fits", {}, 1);
    ASSERT_EQ(Restore(image, false), 0);
    EXPECT_TRUE(Outside() == outside);
    ExpectRebuilt(s);
  }
}

// The volume restore's reader thread feeds a partition image's streams to
// the walk, which rebuilds the volume from them. A stream record the reader
// cannot read ends the reader, and the walk with the reader's code once it
// asks for that record; a cancel ends the walk too; both well before the
// writes of a whole restore, and nothing outside the partition is touched.
TEST_F(NtfsRebuildTest, AVolumeRestoreOfAPartitionImageWalksWhatItsReaderFeedsAndEndsWithItsFailure) {
  const Source& s = Made(1);
  ASSERT_NO_FATAL_FAILURE(BackUpWholeDisk(s));
  const std::string set = Root().OnC("sets/Disk_F.QPF");
  struct Case {
    const char* name;
    bool damaged;     // a stream record in the middle of the table points past the data
    int cancelAfter;  // target writes before the cancel, -1: none
    DWORD result;
  };
  int whole = 0;  // the target writes of a whole restore
  for (const Case& c : {Case{"the whole image", false, -1, 0}, Case{"cancel inside the walk", false, 30, 1121},
                        Case{"a stream record that cannot be read", true, -1, 1132}}) {
    SCOPED_TRACE(c.name);
    if (c.damaged) {
      platform::FileHandle file = platform::CreateFileW(u"C:\\sets\\Disk_F.QPF", GENERIC_READ, FILE_SHARE_READ,
                                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(file.IsValid());
      SegmentTail tail;
      ASSERT_EQ(imgcore::ReadRebuildTail(file, tail), 0u);
      file.Close();
      ASSERT_FALSE(tail.offsets32);
      ASSERT_GT(tail.BlockCount(), 20u);
      std::string bytes = ReadWholeFile(set);
      const std::size_t record = tail.blockTableOffset + (tail.BlockCount() / 2) * 60;
      ASSERT_LE(record + 60, bytes.size());
      Put(reinterpret_cast<BYTE*>(bytes.data() + record + 52), bytes.size() * 2, 8);
      keepline::testing::WriteWholeFile(set, bytes);
    }
    MakeTarget(s);
    const std::string outside = Outside();
    JobCommandWord word{0};
    disktest::CancelEnv env(m_disk, c.cancelAfter, &word);
    {
      platform::ScopedEnv scoped(env);
      EXPECT_EQ(Restore("C:\\sets\\Disk_F.QPF", true, &word), static_cast<int>(c.result));
    }
    EXPECT_TRUE(Outside() == outside);
    if (c.result == 0) {
      ExpectRebuilt(s);
      whole = env.writes();
      continue;
    }
    // The walk had begun, and ended early.
    EXPECT_GT(env.writes(), 0);
    EXPECT_LT(env.writes(), whole / 2);
  }
}

}  // namespace
