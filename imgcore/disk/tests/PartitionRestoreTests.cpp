// Restore to partition from partition images of the whole-disk backup: a
// small disk made by sfdisk and mkfs.fat, filled with mtools, is backed up
// with the whole-disk job, and its FAT16 and FAT32 images are rebuilt onto
// partitions of a second disk formatted otherwise (smaller, other cluster
// sizes), directly and through the volume restore. Each restored partition
// is checked with fsck.fat -n, by its mdir listing and by every file that
// mcopy reads back; the rest of the target disk must not change. Damaged
// images, an unsupported pair and a cancel end with their codes.
#include "common/JobContext.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/ImageReport.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/disk/FatRebuild.h"
#include "imgcore/disk/RestoreToPartition.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/Env.h"
#include "platform/files/Files.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";

struct Part {
  std::uint64_t start, sectors;
};
// The source disk: FAT16 F: with 2 KiB clusters, FAT32 G: with 512 bytes.
constexpr Part kSource16{2048, 32768};
constexpr Part kSource32{34816, 81920};
// The target disk: T: (12 MiB), U: (34 MiB) and a partition no restore
// may touch.
constexpr Part kTarget1{2048, 24576};
constexpr Part kTarget2{26624, 69632};
constexpr Part kGuard{96256, 2048};

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}
std::string Text(std::size_t n, unsigned seed) {
  std::string s;
  std::mt19937 rng(seed);
  while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of the sample text\n";
  s.resize(n);
  return s;
}


std::string At(const std::string& disk, const Part& p) { return disk + "@@" + std::to_string(p.start * 512); }

class PartitionRestoreTest : public keepline::testing::MachineRootTest {
 protected:
  std::string m_folder, m_source, m_target;
  std::map<std::string, std::string> m_files;  // path on the source volumes -> content

  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    m_folder = Root().Under("disks");
    fs::create_directories(m_folder);
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Root().OnC("reports"));
    fs::create_directories(Data("jobs"));
    m_source = m_folder + "/source.img";
    m_target = m_folder + "/target.img";
    disktest::MakeSparseFile(m_source, (kSource32.start + kSource32.sectors) * 512);
    disktest::Sfdisk(m_source, "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=81920, type=c\n");
    disktest::MakeFat(m_source, kSource16.start, kSource16.sectors, 16, "SOURCE16", {"-s", "4"});
    disktest::MakeFat(m_source, kSource32.start, kSource32.sectors, 32, "SOURCE32", {"-s", "1"});
    disktest::MakeSparseFile(m_target, (kGuard.start + kGuard.sectors) * 512);
    disktest::Sfdisk(m_target,
                     "label: dos\nstart=2048, size=24576, type=6\nstart=26624, size=69632, type=c\n"
                     "start=96256, size=2048, type=83\n");
    // The guard partition and the gaps carry bytes of their own.
    disktest::WriteRange(m_target, kGuard.start * 512, Noise(kGuard.sectors * 512, 99));
    disktest::WriteRange(m_target, 1024, Noise(4096, 98));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nF=;disk=0;partition=1\nG=;disk=0;partition=2\n"
                            "T=;disk=1;partition=1\nU=;disk=1;partition=2\n[disks]\n0=" +
                            m_source + "\n1=" + m_target + "\n");
  }

  std::string Data(const std::string& relative) { return Root().Under(std::string(kDataFolder) + "/" + relative); }

  // The same tree on both source volumes: a directory of several clusters
  // (long names), an empty file, a stored and an imploded file, nesting.
  void FillSource(std::size_t bigFile = 0) {
    std::string script = "set -e\n";
    int n = 0;
    auto put = [&](const Part& p, const std::string& name, const std::string& content) {
      const std::string local = m_folder + "/put" + std::to_string(n++);
      WriteWholeFile(local, content);
      m_files[(p.start == kSource16.start ? "16" : "32") + name] = content;
      script += "/usr/bin/mcopy -i '" + At(m_source, p) + "' '" + local + "' '::" + name + "'\n";
    };
    for (const Part& p : {kSource16, kSource32}) {
      script += "/usr/bin/mmd -i '" + At(m_source, p) + "' ::/SUB ::/SUB/DEEP ::/EMPTYDIR\n";
      put(p, "/FIRST.TXT", Text(200000, 1));
      put(p, "/EMPTY.DAT", "");
      put(p, "/PACKED.ZIP", Noise(90000, 3));
      put(p, "/SUB/DEEP/NOISE.BIN", Noise(300000, 4));
      for (int i = 0; i < 40; ++i)
        put(p, "/SUB/a long file name number " + std::to_string(i) + ".txt", Text(100 + 37 * i, 10 + i));
      // Enough root entries for several 512-byte clusters of a FAT32 root.
      for (int i = 0; i < 12; ++i) put(p, "/root file " + std::to_string(i) + ".txt", Text(50 + i, 60 + i));
      if (bigFile != 0 && p.start == kSource16.start) put(p, "/BIG.BIN", Noise(bigFile, 5));
    }
    disktest::Run({"/bin/sh", "-c", script});
  }

  // The whole-disk backup of the source disk into C:\sets (Disk_F.QPF and
  // Disk_G.QPF).
  void Backup(int spanMiB = 0) {
    WriteWholeFile(Data("jobs/1.bjf"), disktest::WholeDiskJobXml(0, 1, spanMiB));
    ASSERT_EQ(disktest::RunWholeDiskBackup(1), 0);
    ASSERT_TRUE(fs::exists(Root().OnC("sets/Disk_F.QPF")));
    ASSERT_TRUE(fs::exists(Root().OnC("sets/Disk_G.QPF")));
  }

  void Format(const Part& p, int bits, int sectorsPerCluster) {
    disktest::MakeFat(m_target, p.start, p.sectors, bits, "TARGET", {"-s", std::to_string(sectorsPerCluster)});
  }

  // Moves an empty FAT32 partition's root directory from cluster 2 to
  // `cluster`, as other formatters may place it.
  void MoveFat32Root(const Part& p, DWORD cluster) {
    const std::uint64_t base = p.start * 512;
    std::string boot = disktest::ReadRange(m_target, base, 512);
    auto le16 = [&](std::size_t at) {
      return static_cast<unsigned char>(boot[at]) | static_cast<unsigned char>(boot[at + 1]) << 8;
    };
    auto put32 = [](std::string& b, std::size_t at, DWORD v) {
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const std::uint64_t reserved = le16(14), fats = static_cast<unsigned char>(boot[16]);
    std::uint64_t fatSectors = 0;
    for (int i = 3; i >= 0; --i) fatSectors = fatSectors << 8 | static_cast<unsigned char>(boot[36 + i]);
    put32(boot, 44, cluster);
    disktest::WriteRange(m_target, base, boot);
    disktest::WriteRange(m_target, base + le16(50) * 512ull, boot);
    for (std::uint64_t f = 0; f < fats; ++f) {
      const std::uint64_t fat = base + (reserved + f * fatSectors) * 512;
      std::string entry(4, '\0');
      disktest::WriteRange(m_target, fat + 8, entry);
      put32(entry, 0, 0x0FFFFFFF);
      disktest::WriteRange(m_target, fat + 4ull * cluster, entry);
    }
    const std::uint64_t data = base + (reserved + fats * fatSectors) * 512;
    // The root's one cluster (its label entry) moves along.
    disktest::WriteRange(m_target, data + (cluster - 2) * 512ull, disktest::ReadRange(m_target, data, 512));
    disktest::WriteRange(m_target, data, std::string(512, '\0'));
    EXPECT_TRUE(FsckClean(Extract(p)));
  }

  // RestoreToPartition onto drive `drive`, with a progress report of its own.
  int RestoreDirect(const std::string& image, DWORD drive, const JobCommandWord* word = nullptr,
                    std::string* report = nullptr) {
    CFerrow32Doc doc;
    doc.m_sourceDrive = drive;
    doc.m_sourceLetter = static_cast<char16_t>(u'A' + drive - 1);
    doc.m_commandWord = word;
    doc.m_progressReport = platform::CreateFileW(u"C:\\reports\\direct.txt", GENERIC_READ | GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL);
    imgcore::WriteUnicodeMark(&doc.m_progressReport);
    const int result = imgcore::RestoreToPartition(doc, CString(image.c_str()), 1, 0);
    doc.m_progressReport.Close();
    if (report != nullptr) *report = disktest::Utf16FileText(ReadWholeFile(Root().OnC("reports/direct.txt")));
    return result;
  }

  // The volume restore job's step onto drive `drive`; its progress report.
  int RestoreVolume(const std::string& image, DWORD drive, std::string* report = nullptr) {
    CFerrow32Doc doc;
    doc.m_imagePath = CString(image.c_str());
    doc.m_sourceDrive = drive;
    doc.m_sourceLetter = static_cast<char16_t>(u'A' + drive - 1);
    doc.m_reportPath = u"C:\\reports";
    const int result = doc.RunVolumeRestore(u"restore", 1);
    if (report != nullptr) {
      *report = disktest::Utf16FileText(ReadWholeFile(Root().OnC("reports") + "/" +
                                        platform::ToUtf8(imgcore::ReportComputerName().str()) + "_" +
                                        static_cast<char>('A' + drive - 1) + ".txt"));
    }
    return result;
  }

  static bool FsckClean(const std::string& volume) {
    auto r = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", volume});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // A FAT32 target keeps its boot sector and its backup alike.
    EXPECT_EQ(r.output.find("differences between boot sector"), std::string::npos) << r.output;
    return r.exitCode == 0;
  }

  // The partition as a file of its own, for fsck.fat.
  std::string Extract(const Part& p) {
    const std::string out = m_folder + "/partition.img";
    fs::remove(out);
    disktest::Run({"/usr/bin/dd", "if=" + m_target, "of=" + out, "bs=1M", "iflag=skip_bytes,count_bytes",
                   "skip=" + std::to_string(p.start * 512), "count=" + std::to_string(p.sectors * 512),
                   "conv=sparse", "status=none"});
    return out;
  }

  // The target disk by MiB: the partitions start and end on MiB bounds.
  std::vector<std::size_t> Snapshot() {
    std::vector<std::size_t> chunks;
    std::ifstream in(m_target, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      chunk.resize(static_cast<std::size_t>(in.gcount()));
      chunks.push_back(std::hash<std::string>{}(chunk));
      chunk.resize(1 << 20);
    }
    return chunks;
  }

  static std::string Listing(const std::string& volume) {
    auto r = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-a", "-i", volume, "::"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      // Label, serial number and free space are the target's own.
      if (line.find("Volume") == std::string::npos && line.find("bytes free") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Every file of a volume as mcopy reads it back, by path.
  std::map<std::string, std::string> Files(const std::string& volume) {
    const std::string out = m_folder + "/read";
    fs::remove_all(out);
    fs::create_directories(out);
    // An empty volume has nothing to copy, which mcopy reports as a failure.
    const std::string listing = keepline::testing::RunProgram({"/usr/bin/mdir", "-b", "-i", volume, "::"}).output;
    if (listing.find("::/") != std::string::npos)
      disktest::Run({"/usr/bin/mcopy", "-s", "-n", "-m", "-i", volume, "::/*", out});
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.is_regular_file()) files[entry.path().string().substr(out.size())] = ReadWholeFile(entry.path());
    }
    return files;
  }

  // The restored partition against its source.
  void ExpectRestored(const Part& source, const Part& target) {
    const std::string volume = Extract(target);
    EXPECT_TRUE(FsckClean(volume));
    EXPECT_EQ(Listing(volume), Listing(At(m_source, source)));
    const auto restored = Files(volume), original = Files(At(m_source, source));
    EXPECT_GT(original.size(), 40u);
    EXPECT_EQ(restored.size(), original.size());
    for (const auto& [path, content] : original) {
      auto it = restored.find(path);
      ASSERT_NE(it, restored.end()) << path;
      EXPECT_TRUE(it->second == content) << path;
    }
    // The source holds every file that was put on it.
    const std::string prefix = source.start == kSource16.start ? "16" : "32";
    std::size_t put = 0;
    for (const auto& entry : m_files) put += entry.first.compare(0, 2, prefix) == 0 ? 1 : 0;
    EXPECT_EQ(original.size(), put);
  }

  // An empty file system, fsck.fat clean.
  void ExpectEmpty(const Part& target) {
    const std::string volume = Extract(target);
    EXPECT_TRUE(FsckClean(volume));
    EXPECT_TRUE(Files(volume).empty());
  }

  // The target disk outside `p` is as it was.
  void ExpectOutsideUnchanged(const std::vector<std::size_t>& before, const Part& p) {
    const std::vector<std::size_t> after = Snapshot();
    ASSERT_EQ(after.size(), before.size());
    const std::size_t from = p.start * 512 >> 20, to = (p.start + p.sectors) * 512 >> 20;
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i < from || i >= to) {
        EXPECT_EQ(after[i], before[i]) << "MiB " << i;
      }
    }
  }
};

struct PairCase {
  const char* name;
  Part source, target;
  int bits, sectorsPerCluster;  // the target's format
  const char* image;
  DWORD drive;
  bool volumeRestore;           // through the volume restore job
  DWORD rootCluster = 0;        // a FAT32 target's root directory moved there
};

TEST_F(PartitionRestoreTest, ImagesComeBackOntoSmallerPartitionsOfOtherFormats) {
  FillSource();
  Backup();
  const PairCase cases[] = {
      {"FAT16 onto FAT16", kSource16, kTarget1, 16, 2, "C:\\sets\\Disk_F.QPF", 20, false},
      {"FAT32 onto FAT32", kSource32, kTarget2, 32, 1, "C:\\sets\\Disk_G.QPF", 21, false},
      {"FAT16 onto FAT32", kSource16, kTarget2, 32, 1, "C:\\sets\\Disk_F.QPF", 21, false},
      {"FAT16 image too large for its target", kSource16, kTarget1, 16, 4, "C:\\sets\\Disk_F.QPF", 20, true},
      {"FAT32 image too large for its target", kSource32, kTarget2, 32, 1, "C:\\sets\\Disk_G.QPF", 21, true},
      // The files around the root directory's cluster go past it.
      {"FAT32 onto a FAT32 root at cluster 300", kSource32, kTarget2, 32, 1, "C:\\sets\\Disk_G.QPF", 21, false, 300},
      {"FAT16 onto a FAT32 root at cluster 300", kSource16, kTarget2, 32, 1, "C:\\sets\\Disk_F.QPF", 21, false, 300},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    Format(c.target, c.bits, c.sectorsPerCluster);
    if (c.rootCluster != 0) MoveFat32Root(c.target, c.rootCluster);
    const std::vector<std::size_t> before = Snapshot();
    std::string report;
    disktest::CountingEnv counting(m_target);
    int result = 0;
    {
      platform::ScopedEnv scope(counting);
      result = c.volumeRestore ? RestoreVolume(c.image, c.drive, &report)
                               : RestoreDirect(c.image, c.drive, nullptr, &report);
    }
    ASSERT_EQ(result, 0) << report;
    // Nothing it wrote is left in a cache when it reports.
    EXPECT_GE(counting.syncs(), 1);
    EXPECT_EQ(counting.writesUnsynced(), 0);
    ExpectRestored(c.source, c.target);
    ExpectOutsideUnchanged(before, c.target);
    EXPECT_NE(report.find("KPL021; The File name: \\SUB\\DEEP\\NOISE.BIN"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL024; Percent: 99"), std::string::npos) << report;
  }
}

// The volume restore formats a partition whose file system or cluster size
// is not the image's with the image's own before it rebuilds into it; a
// partition on which the image's format cannot be made keeps every byte.
TEST_F(PartitionRestoreTest, TheVolumeRestoreFormatsAPartitionWithTheImagesClusters) {
  FillSource();
  Backup();
  struct Case {
    const char* name;
    Part source, target;
    int bits, sectorsPerCluster;  // the partition's format before the restore
    const char* image;
    DWORD drive;
    int imageBits, imageSectorsPerCluster;
  };
  const Case cases[] = {
      {"FAT16 onto FAT16 of 1 KiB clusters", kSource16, kTarget1, 16, 2, "C:\\sets\\Disk_F.QPF", 20, 16, 4},
      {"FAT32 onto FAT32 of 4 KiB clusters", kSource32, kTarget2, 32, 8, "C:\\sets\\Disk_G.QPF", 21, 32, 1},
      {"FAT16 onto FAT32", kSource16, kTarget2, 32, 1, "C:\\sets\\Disk_F.QPF", 21, 16, 4},
      {"FAT32 onto FAT16", kSource32, kTarget2, 16, 4, "C:\\sets\\Disk_G.QPF", 21, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Format(c.target, c.bits, c.sectorsPerCluster);
    const std::vector<std::size_t> before = Snapshot();
    std::string report;
    ASSERT_EQ(RestoreVolume(c.image, c.drive, &report), 0) << report;
    EXPECT_NE(report.find("KPL226; "), std::string::npos) << report;
    const std::string boot = disktest::ReadRange(m_target, c.target.start * 512, 512);
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(boot[13])), c.imageSectorsPerCluster);
    EXPECT_EQ(boot.substr(c.imageBits == 16 ? 0x36 : 0x52, 5), c.imageBits == 16 ? "FAT16" : "FAT32");
    ExpectRestored(c.source, c.target);
    ExpectOutsideUnchanged(before, c.target);
  }

  // A 6 MiB partition has too few 2 KiB clusters for FAT16: the format
  // fails on its scratch file and the disk stays as it was.
  SCOPED_TRACE("FAT16 of 2 KiB clusters onto 6 MiB");
  disktest::Sfdisk(m_target,
                   "label: dos\nstart=2048, size=12288, type=6\nstart=26624, size=69632, type=c\n"
                   "start=96256, size=2048, type=83\n");
  Format(Part{2048, 12288}, 16, 2);
  const std::vector<std::size_t> before = Snapshot();
  std::string report;
  EXPECT_EQ(RestoreVolume("C:\\sets\\Disk_F.QPF", 20, &report), 1123);
  EXPECT_NE(report.find("KPL226; "), std::string::npos) << report;
  EXPECT_NE(report.find("KPL123; "), std::string::npos) << report;
  EXPECT_EQ(Snapshot(), before);
}

// A cancel in the middle of each walker: 1121, and an empty target.
TEST_F(PartitionRestoreTest, ACancelInsideEachWalkerLeavesAnEmptyFileSystem) {
  FillSource();
  Backup();
  const PairCase cases[] = {
      {"FAT16 walker", kSource16, kTarget1, 16, 2, "C:\\sets\\Disk_F.QPF", 20, false},
      {"FAT32 walker", kSource32, kTarget2, 32, 1, "C:\\sets\\Disk_G.QPF", 21, false},
      {"FAT16 onto FAT32 walker", kSource16, kTarget2, 32, 1, "C:\\sets\\Disk_F.QPF", 21, false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    Format(c.target, c.bits, c.sectorsPerCluster);
    const std::vector<std::size_t> before = Snapshot();
    JobCommandWord word{0};
    std::string report;
    {
      disktest::CancelEnv env(m_target, 40, &word);
      platform::ScopedEnv scope(env);
      EXPECT_EQ(RestoreDirect(c.image, c.drive, &word, &report), 1121);
      EXPECT_GE(env.writes(), 40);
    }
    // Some files were copied before the cancel, not all of them.
    EXPECT_NE(report.find("KPL020; "), std::string::npos) << report;
    EXPECT_EQ(report.find("PACKED.ZIP"), std::string::npos) << report;
    ExpectEmpty(c.target);
    ExpectOutsideUnchanged(before, c.target);
  }
}

// The image's directory stream and its table, for patching.
struct ImageTables {
  std::string bytes;
  std::size_t records = 0, directories = 0, table = 0, rootBytes = 0, clusterSize = 0;
};

ImageTables LoadTables(const std::string& linuxPath, const CString& windowsPath) {
  ImageTables t;
  platform::FileHandle file = platform::CreateFileW(windowsPath.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(file.IsValid());
  SegmentTail tail;
  EXPECT_EQ(imgcore::ReadRebuildTail(file, tail), 0u);
  t.bytes = ReadWholeFile(linuxPath);
  t.records = tail.blockTableOffset;
  t.directories = tail.bitmapOffset;
  t.table = tail.rankIndexOffset;
  t.rootBytes = tail.info.rootDirectoryBytes;
  t.clusterSize = tail.ClusterSize();
  return t;
}

// The first cluster of the entry named `name` (11 bytes) among `count`
// entries at `at`, and where the entry lies; 0 when there is none.
std::size_t FindEntry(const std::string& bytes, std::size_t at, std::size_t count, const char* name, DWORD* cluster) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = at + i * 32;
    if (bytes.compare(e, 11, name) == 0) {
      *cluster = static_cast<unsigned char>(bytes[e + 26]) | static_cast<unsigned char>(bytes[e + 27]) << 8;
      return e;
    }
  }
  return 0;
}

TEST_F(PartitionRestoreTest, DamagedImagesAndUnsupportedPairsEndWithTheirCodes) {
  FillSource();
  Backup();
  const std::string image = Root().OnC("sets/Disk_F.QPF");
  const ImageTables tables = LoadTables(image, u"C:\\sets\\Disk_F.QPF");
  ASSERT_EQ(tables.clusterSize, 2048u);
  DWORD sub = 0, deep = 0;
  ASSERT_NE(FindEntry(tables.bytes, tables.directories, tables.rootBytes / 32, "SUB        ", &sub), 0u);
  const std::size_t subAt = tables.directories + tables.rootBytes + (sub - 2) * tables.clusterSize;
  const std::size_t deepEntry = FindEntry(tables.bytes, subAt, tables.clusterSize / 32, "DEEP       ", &deep);
  ASSERT_NE(deepEntry, 0u);
  // The directory of 40 long names spans several clusters of the stream.
  const std::size_t subNext = tables.table + sub * 2;
  ASSERT_NE(static_cast<unsigned char>(tables.bytes[subNext]) | static_cast<unsigned char>(tables.bytes[subNext + 1]) << 8,
            0xFFFF);

  struct Case {
    const char* name;
    std::function<void(std::string&)> patch;
    bool direct;
    int bits;  // the target's format
    int expected;
    const char* line;
    bool untouched;  // not even the target partition changes
  };
  const Case cases[] = {
      {"a directory that names its parent",
       [&](std::string& b) {
         b[deepEntry + 26] = static_cast<char>(sub);
         b[deepEntry + 27] = static_cast<char>(sub >> 8);
       },
       false, 16, 29, "The file system of the volume is damaged.", false},
      {"a directory chain that comes back to its start",
       [&](std::string& b) {
         // SUB's second cluster leads back to its first.
         const DWORD second = static_cast<unsigned char>(b[subNext]) | static_cast<unsigned char>(b[subNext + 1]) << 8;
         b[tables.table + second * 2] = static_cast<char>(sub);
         b[tables.table + second * 2 + 1] = static_cast<char>(sub >> 8);
       },
       false, 16, 29, "The file system of the volume is damaged.", false},
      {"an NTFS image onto a FAT volume",
       [&](std::string& b) {
         const std::size_t info = b.find("DIMG");
         b[info + 4] = 3;
       },
       true, 16, 1123, "KPL123; ", true},
      {"a file record past the record table",
       [&](std::string& b) {
         DWORD ignored = 0;
         const std::size_t e = FindEntry(b, tables.directories, tables.rootBytes / 32, "FIRST   TXT", &ignored);
         b[e + 26] = b[e + 27] = static_cast<char>(0xFF);
       },
       false, 16, 1132, "KPL132; ", false},
      {"imploded data that does not decode",
       [&](std::string& b) {
         DWORD record = 0;
         FindEntry(b, tables.directories, tables.rootBytes / 32, "FIRST   TXT", &record);
         std::uint64_t data = 0;
         std::memcpy(&data, b.data() + tables.records + (record - 1) * 60 + 52, 8);
         b[data + 1] = 9;  // no dictionary size of the codec
       },
       false, 16, 1132, "KPL132; ", false},
      {"a file larger than the target",
       [&](std::string& b) {
         DWORD ignored = 0;
         const std::size_t e = FindEntry(b, tables.directories, tables.rootBytes / 32, "FIRST   TXT", &ignored);
         b[e + 31] = 0x40;
       },
       false, 16, 1101, "KPL101; ", false},
      {"a FAT32 image onto a FAT16 volume",
       [&](std::string& b) {
         const std::size_t info = b.find("DIMG");
         b[info + 4] = 2;
       },
       true, 16, 1123, "KPL123; ", true},
  };
  const std::string original = ReadWholeFile(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patched = original;
    c.patch(patched);
    WriteWholeFile(image, patched);
    Format(kTarget1, c.bits, 4);
    const std::vector<std::size_t> before = Snapshot();
    std::string report;
    EXPECT_EQ(c.direct ? RestoreDirect("C:\\sets\\Disk_F.QPF", 20, nullptr, &report)
                       : RestoreVolume("C:\\sets\\Disk_F.QPF", 20, &report),
              c.expected);
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    if (c.untouched) {
      EXPECT_EQ(Snapshot(), before);
    } else {
      ExpectEmpty(kTarget1);
      ExpectOutsideUnchanged(before, kTarget1);
    }
  }
}

// A target that is not there, or that another program holds, is neither
// opened for writing nor changed.
TEST_F(PartitionRestoreTest, TargetsThatCannotBeTakenAreLeftAlone) {
  Format(kTarget1, 16, 2);
  const std::vector<std::size_t> before = Snapshot();
  EXPECT_EQ(RestoreDirect("C:\\sets\\Disk_F.QPF", 25), 1107);
  const int fd = ::open(m_target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(RestoreDirect("C:\\sets\\Disk_F.QPF", 20), 1126);
  ::close(fd);
  EXPECT_EQ(Snapshot(), before);
}

// A flush of the target that fails ends the restore as a write fault that
// names the target, in the rebuild onto a partition and in the volume
// restore that rebuilds.
TEST_F(PartitionRestoreTest, ATargetWhoseFlushFailsEndsTheRestoreAndIsNamed) {
  FillSource();
  Backup();
  for (const bool volumeRestore : {false, true}) {
    SCOPED_TRACE(volumeRestore ? "volume restore" : "onto the partition");
    Format(kTarget1, 16, 2);
    disktest::CountingEnv failing(m_target);
    failing.FailSyncsAfter(0);
    std::string report;
    int result = 0;
    {
      platform::ScopedEnv scope(failing);
      result = volumeRestore ? RestoreVolume("C:\\sets\\Disk_F.QPF", 20, &report)
                             : RestoreDirect("C:\\sets\\Disk_F.QPF", 20, nullptr, &report);
    }
    EXPECT_EQ(result, static_cast<int>(ERROR_WRITE_FAULT)) << report;
    EXPECT_NE(report.find("did not reach " + m_target + ": its flush failed"), std::string::npos) << report;
  }
}

// A file whose data goes on in two further segments of a spanned set
// (segments of 1 MiB, each filled up to its tail).
TEST_F(PartitionRestoreTest, ASpannedImageComesBackWhole) {
  FillSource(2500000);
  Backup(1);
  std::set<std::string> segments;
  for (const auto& entry : fs::directory_iterator(Root().OnC("sets")))
    if (entry.path().filename().string().rfind("Disk_F", 0) == 0) segments.insert(entry.path().filename().string());
  ASSERT_GE(segments.size(), 4u) << "the big file spans at least three segments";
  Format(kTarget1, 16, 2);
  const std::vector<std::size_t> before = Snapshot();
  ASSERT_EQ(RestoreDirect("C:\\sets\\Disk_F.QPF", 20), 0);
  ExpectRestored(kSource16, kTarget1);
  ExpectOutsideUnchanged(before, kTarget1);
  // The volume restore, pointed at the first segment, finds the others.
  Format(kTarget1, 16, 4);
  ASSERT_TRUE(segments.count("Disk_F_001.QPF"));
  std::string report;
  ASSERT_EQ(RestoreVolume("C:\\sets\\Disk_F_001.QPF", 20, &report), 0) << report;
  ExpectRestored(kSource16, kTarget1);
  ExpectOutsideUnchanged(before, kTarget1);
}

}  // namespace
