// The used-cluster scanners over FAT16 and FAT32 volumes made by mkfs.fat
// and filled with mtools, never mounted: the bitmap holds exactly the
// clusters fsck.fat counts as used, every file's clusters as mshowfat lists
// them, and nothing else; crafted damage and a cut volume give 29.
#include "imgcore/ClusterScanners.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/disk/tests/DiskTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using imgcore::ClusterScan;
using imgcore::CVolumeAccess;

namespace {

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

std::string Store(CMappedFile& store) {
  std::string bytes(store.GetSize(), '\0');
  store.SeekToBegin();
  store.Read(bytes.data(), static_cast<DWORD>(bytes.size()));
  return bytes;
}

bool Bit(const std::string& bitmap, uint64_t i) { return (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1) != 0; }

struct Volume {
  int fatBits = 16;
  int clusterBytes = 512;
  std::string image;
  std::map<std::string, std::vector<uint32_t>> chains;  // path -> clusters (mshowfat)
  uint64_t fsckUsed = 0;
};

std::vector<uint32_t> Clusters(const std::string& line) {
  std::vector<uint32_t> out;
  static const std::regex range("<([0-9]+)(-([0-9]+))?>");
  for (std::sregex_iterator it(line.begin(), line.end(), range), end; it != end; ++it) {
    const uint32_t a = std::stoul((*it)[1]);
    const uint32_t b = (*it)[3].matched ? std::stoul((*it)[3]) : a;
    for (uint32_t c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

class ClusterScannerTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder;
  static inline std::vector<Volume> s_volumes;

  static void SetUpTestSuite() {
    if (!s_volumes.empty()) return;
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char pattern[] = "/tmp/clusterscanXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
    struct Shape { int bits, sectorsPerCluster; uint64_t mib; };
    for (const Shape& shape : {Shape{16, 1, 8}, Shape{16, 8, 16}, Shape{32, 1, 34}}) {
      Volume v;
      v.fatBits = shape.bits;
      v.clusterBytes = 512 * shape.sectorsPerCluster;
      v.image = s_folder + "/fat" + std::to_string(shape.bits) + "_" + std::to_string(v.clusterBytes) + ".img";
      disktest::MakeSparseFile(v.image, shape.mib << 20);
      // One shell for the whole fill: every program started from this
      // process costs a fork of it.
      std::string script = "set -e\n/usr/sbin/mkfs.fat -F " + std::to_string(shape.bits) + " -s " +
                           std::to_string(shape.sectorsPerCluster) + " '" + v.image + "' >/dev/null\n";
      int localFiles = 0;
      auto local = [&](const std::string& bytes, const std::string& name = "") {
        const std::string path = s_folder + "/" + (name.empty() ? "put" + std::to_string(localFiles++) : name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
      };
      auto tool = [&](const std::string& line) { script += line + "\n"; };
      auto put = [&](const std::string& path, const std::string& bytes) {
        tool("/usr/bin/mcopy -i '" + v.image + "' '" + local(bytes) + "' '::" + path + "'");
      };
      put("/one.bin", Noise(100, 1));
      put("/three.bin", Noise(3 * v.clusterBytes - 7, 2));
      put("/empty.dat", "");
      tool("/usr/bin/mmd -i '" + v.image + "' ::/sub ::/sub/deeper");
      // Enough entries that the folder needs a second cluster at 512 bytes.
      std::string many = "/usr/bin/mcopy -i '" + v.image + "'";
      for (int i = 0; i < 17; ++i) many += " '" + local(Noise(10 + i, 10 + i), "F" + std::to_string(i) + ".TXT") + "'";
      tool(many + " ::/sub/");
      put("/sub/deeper/pagefile.sys", Noise(2 * v.clusterBytes, 3));
      put("/gone.bin", Noise(v.clusterBytes, 4));
      put("/after.bin", Noise(v.clusterBytes, 5));
      tool("/usr/bin/mdel -i '" + v.image + "' ::/gone.bin");
      // Written after a hole: its chain runs in two pieces.
      put("/split.bin", Noise(3 * v.clusterBytes, 6));
      std::vector<std::string> paths = {"/one.bin", "/three.bin", "/sub", "/sub/deeper", "/sub/deeper/pagefile.sys",
                                        "/after.bin", "/split.bin"};
      for (int i = 0; i < 17; ++i) paths.push_back("/sub/F" + std::to_string(i) + ".TXT");
      std::string show = "/usr/bin/mshowfat -i '" + v.image + "'";
      for (const auto& p : paths) show += " '::" + p + "'";
      tool(show);
      tool("/usr/sbin/fsck.fat -n -v '" + v.image + "' | grep ' clusters$'");
      const std::string output = disktest::Run({"/bin/sh", "-c", script});
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (line.rfind("::", 0) == 0 && blank != std::string::npos) v.chains[line.substr(2, blank - 2)] = Clusters(line);
      }
      EXPECT_EQ(v.chains.size(), paths.size());
      std::smatch m;
      static const std::regex used(" files, ([0-9]+)/[0-9]+ clusters");
      ASSERT_TRUE(std::regex_search(output, m, used)) << output;
      v.fsckUsed = std::stoull(m[1]);
      s_volumes.push_back(std::move(v));
    }
  }
  struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      if (!s_folder.empty()) fs::remove_all(s_folder, ignored);
    }
  };
  static inline Cleanup s_cleanup;

  CFerrow32Doc m_doc;

  ClusterScan Attach(const std::string& image) {
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + image + "\n");
    CVolumeAccess volume(6);
    EXPECT_EQ(volume.m_valid, 1u);
    EXPECT_EQ(m_doc.SetVolumeGeometry(&volume), 0);
    ClusterScan scan;
    scan.geometry = m_doc.m_geometry;
    return scan;
  }
  DWORD Build(ClusterScan& scan, CMappedFile& bitmap, CMappedFile* change) {
    CVolumeAccess volume(6);
    volume.Initial(32768);
    return imgcore::BuildFatBitmap(scan, &volume, &bitmap, change);
  }
};

TEST(ClusterBitmapTest, BitRangesAndRanks) {
  CMappedFile store;
  ASSERT_EQ(store.Create(16), 1);
  imgcore::SetBitRange(&store, 3, 30);  // a partial first byte, whole bytes, a partial last byte
  imgcore::ClearBitRange(&store, 9, 2);
  std::string bits = Store(store);
  for (uint64_t i = 0; i < 128; ++i) EXPECT_EQ(Bit(bits, i), i >= 3 && i < 33 && i != 9 && i != 10) << i;
  imgcore::ClearBitRange(&store, 0, 128);
  EXPECT_EQ(Store(store), std::string(16, '\0'));
  EXPECT_EQ(imgcore::RankInByte(0xB5, 0, 10), 10u);
  EXPECT_EQ(imgcore::RankInByte(0xB5, 7, 10), 14u);
  EXPECT_EQ(imgcore::RankInByte(0xB5, 3, 1), 2u);
  EXPECT_EQ(imgcore::RankInByte(0xFF, 8, 5), 4u);
}

TEST_F(ClusterScannerTest, BitmapHoldsExactlyTheUsedClusters) {
  for (const Volume& v : s_volumes) {
    SCOPED_TRACE(v.image);
    ClusterScan scan = Attach(v.image);
    CMappedFile bitmap, change;
    ASSERT_EQ(Build(scan, bitmap, &change), 0u);
    EXPECT_FALSE(change.IsOpen()) << "a full image touches no change bitmap";
    const uint64_t count = scan.geometry.clusterCount;
    const uint64_t area = imgcore::FatBitmapAreaBytes(scan.geometry);
    EXPECT_EQ(area % v.clusterBytes, 0u);
    EXPECT_GE(area * 8, count);
    const std::string all = Store(bitmap);
    const uint64_t rootBytes = v.fatBits == 16 ? scan.geometry.rootBytes : 0;
    ASSERT_EQ(all.size(), area + scan.geometry.fatBytes + rootBytes);
    // The first table and the FAT16 root follow the bitmap area unchanged.
    EXPECT_EQ(all.substr(area, scan.geometry.fatBytes),
              disktest::ReadRange(v.image, scan.geometry.fatStart, scan.geometry.fatBytes));
    if (rootBytes > 0) {
      EXPECT_EQ(all.substr(area + scan.geometry.fatBytes),
                disktest::ReadRange(v.image, scan.geometry.rootOffset, rootBytes));
    }
    std::set<uint64_t> expected;
    if (v.fatBits == 32) expected.insert(scan.geometry.rootCluster - 2);
    for (const auto& [path, chain] : v.chains) {
      for (uint32_t c : chain) expected.insert(c - 2);
    }
    uint64_t set = 0;
    for (uint64_t i = 0; i < count; ++i) {
      set += Bit(all, i);
      EXPECT_EQ(Bit(all, i), expected.count(i) == 1) << "index " << i;
    }
    EXPECT_EQ(set, v.fsckUsed);
    EXPECT_EQ(scan.usedClusters, v.fsckUsed);
    EXPECT_EQ(scan.geometry.usedClusters, v.fsckUsed);
    for (uint64_t i = count; i < (count + 63) / 64 * 64; ++i) EXPECT_TRUE(Bit(all, i)) << "tail bit " << i;
    EXPECT_EQ(scan.files, 23u);  // the empty file counts, the deleted one does not
  }
}

TEST_F(ClusterScannerTest, ChangeBitmapTakesNewerFilesAndEveryDirectory) {
  const Volume& v = s_volumes.front();
  for (bool past : {true, false}) {
    ClusterScan scan = Attach(v.image);
    scan.incremental = true;
    const FILETIME ref = past ? keepline::testing::UtcFileTime(2000, 1, 1, 0, 0, 0)
                              : keepline::testing::UtcFileTime(2999, 1, 1, 0, 0, 0);
    scan.referenceTime = static_cast<ULONGLONG>(ref.dwHighDateTime) << 32 | ref.dwLowDateTime;
    CMappedFile bitmap, change;
    ASSERT_EQ(Build(scan, bitmap, &change), 0u);
    const std::string bits = Store(bitmap), changed = Store(change);
    ASSERT_EQ(changed.size(), imgcore::FatBitmapAreaBytes(scan.geometry));
    for (const auto& [path, chain] : v.chains) {
      const bool directory = path == "/sub" || path == "/sub/deeper";
      for (uint32_t c : chain) EXPECT_EQ(Bit(changed, c - 2), past || directory) << path << " cluster " << c;
    }
    for (uint64_t i = 0; i < scan.geometry.clusterCount; ++i) {
      if (Bit(changed, i)) {
        EXPECT_TRUE(Bit(bits, i)) << "a changed cluster is a used one: " << i;
      }
    }
  }
}

TEST_F(ClusterScannerTest, DamagedVolumesAndCancelStopTheWalk) {
  const Volume& v = s_volumes.front();  // FAT16, 512-byte clusters
  const std::string copy = s_folder + "/damaged.img";
  ClusterScan base = Attach(v.image);
  const auto& g = base.geometry;
  auto entry = [&](uint32_t cluster, uint16_t value) {
    disktest::WriteRange(copy, g.fatStart + 2ull * cluster, std::string(reinterpret_cast<const char*>(&value), 2));
  };
  const auto& three = v.chains.at("/three.bin");
  const auto& sub = v.chains.at("/sub");
  // A free cluster no file uses.
  uint32_t freeCluster = 2;
  std::set<uint32_t> used;
  for (const auto& [p, c] : v.chains) used.insert(c.begin(), c.end());
  while (used.count(freeCluster)) ++freeCluster;
  // The directory entry of /sub in the root, found by its name.
  const std::string root = disktest::ReadRange(v.image, g.rootOffset, g.rootBytes);
  const size_t subEntry = root.find("SUB        ");
  ASSERT_NE(subEntry, std::string::npos);
  struct Case {
    const char* name;
    std::function<void()> damage;
    DWORD result;
  };
  const std::vector<Case> cases = {
      {"chain cycle", [&] { entry(three.back(), static_cast<uint16_t>(three.front())); }, 29},
      {"chain into a free cluster", [&] { entry(three.front(), static_cast<uint16_t>(freeCluster)); }, 29},
      {"chain into a bad cluster", [&] { entry(three.front(), 0xFFF7); }, 29},
      {"directory loop", [&] {
         // /sub/deeper's first cluster made /sub's own.
         const std::string dir = disktest::ReadRange(copy, g.dataStart + (sub.front() - 2ull) * g.clusterBytes, g.clusterBytes);
         const size_t at = dir.find("DEEPER     ");
         ASSERT_NE(at, std::string::npos);
         const uint16_t c = static_cast<uint16_t>(sub.front());
         disktest::WriteRange(copy, g.dataStart + (sub.front() - 2ull) * g.clusterBytes + at + 26,
                              std::string(reinterpret_cast<const char*>(&c), 2));
       }, 29},
      {"first cluster out of range", [&] {
         const uint16_t c = 0xFFF0;
         disktest::WriteRange(copy, g.rootOffset + subEntry + 26, std::string(reinterpret_cast<const char*>(&c), 2));
       }, 29},
      {"folders past the end of a cut volume", [&] { fs::resize_file(copy, g.dataStart + 2ull * g.clusterBytes); }, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(v.image, copy, fs::copy_options::overwrite_existing);
    c.damage();
    ClusterScan scan = Attach(copy);
    CMappedFile bitmap;
    EXPECT_EQ(Build(scan, bitmap, nullptr), c.result);
  }
  // Figures that do not fit the volume are refused before a store is sized from them.
  struct Lie {
    const char* name;
    std::function<void(imgcore::PartitionGeometry&)> lie;
  };
  const std::vector<Lie> lies = {
      {"table past the volume", [](auto& g) { g.fatBytes = 0x7FFFFFFF; }},
      {"root past the volume", [](auto& g) { g.rootOffset = 1ull << 40; }},
      {"cluster count beyond the volume", [](auto& g) { g.clusterCount = 1ull << 40; }},
      {"no cluster size", [](auto& g) { g.clusterBytes = 0; }},
  };
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.name);
    ClusterScan scan = Attach(v.image);
    l.lie(scan.geometry);
    CMappedFile bitmap;
    EXPECT_EQ(Build(scan, bitmap, nullptr), 29u);
  }
  // The cancel word stops the walk.
  ClusterScan scan = Attach(v.image);
  JobCommandWord word{612};
  scan.cancelWord = &word;
  CMappedFile bitmap;
  EXPECT_EQ(Build(scan, bitmap, nullptr), 1121u);
}

}  // namespace
