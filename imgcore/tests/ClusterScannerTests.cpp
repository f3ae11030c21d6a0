// The used-cluster scanners over FAT12, FAT16 and FAT32 volumes made by mkfs.fat
// and filled with mtools, never mounted: the bitmap holds exactly the
// clusters fsck.fat counts as used, every file's clusters as mshowfat lists
// them, and nothing else; crafted damage and a cut volume give 29. Over
// NTFS volumes made by mkntfs and filled with ntfscp: the bitmap is the
// $Bitmap ntfscat reads, less the runs ntfsinfo gives for the root's page
// and hibernation files; crafted records and figures give 164 or are skipped.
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

// The seed fixes the content: the same length and seed give the same bytes on each run, so the
// test volumes hold known data and a failure can be repeated.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// Rewinds first, because the builder may have left the store's position anywhere, then copies the
// whole store out. The position is moved, so a caller that goes on reading the store must seek
// again.
std::string Store(CMappedFile& store) {
  std::string bytes(store.GetSize(), '\0');
  store.SeekToBegin();
  store.Read(bytes.data(), static_cast<DWORD>(bytes.size()));
  return bytes;
}

// Bits are numbered from the lowest of each byte: index 10 is byte 1, bit 2, mask 0x04. There is
// no range check, so the caller keeps i / 8 below the string's size.
bool Bit(const std::string& bitmap, uint64_t i) { return (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1) != 0; }

// One FAT volume on disk with the answers the system tools gave about it. The tests compare the
// scanner with these answers and not with figures computed by the code under test.
struct Volume {
  int fatBits = 16;
  int clusterBytes = 512;
  std::string image;
  std::map<std::string, std::vector<uint32_t>> chains;  // path -> clusters (mshowfat)
  // The number before the slash in fsck.fat's summary line. On FAT32 it includes the root
  // directory's own cluster, which `chains` does not list.
  uint64_t fsckUsed = 0;
};

// Turns the cluster list of one mshowfat line into single numbers: "<5-7> <9>" gives 5, 6, 7, 9.
// Group 3 is unmatched for a lone cluster, which then ends where it starts. A line without
// brackets gives an empty list.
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

// Builds the FAT volumes once for the suite and shares them between its tests, so a test must
// treat them as read-only and do its damage in a copy. Each test attaches an image as drive F,
// takes a ClusterScan with that volume's geometry, and hands it to Build.
class ClusterScannerTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder;
  static inline std::vector<Volume> s_volumes;

  static void SetUpTestSuite() {
    // The volumes are static, so they survive a second call, as when the tests are repeated in one
    // process, and are not built twice.
    if (!s_volumes.empty()) return;
    // Makes mtools skip its sanity checks of the volume's figures. It is set here, before any
    // shell starts, because the tools inherit it from this process.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char pattern[] = "/tmp/clusterscanXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
    struct Shape { int bits, sectorsPerCluster; uint64_t mib; };
    // Type, sectors per cluster and size have to agree, since the cluster count decides the FAT
    // type: 34 MiB in 512-byte clusters is just under 69632 clusters, past the 65525 where FAT32
    // begins, and 2 MiB stays below 4085 once the tables and the root are taken off. The FAT16
    // volume with 512-byte clusters must stay first, as later tests take it with front().
    for (const Shape& shape : {Shape{16, 1, 8}, Shape{16, 8, 16}, Shape{32, 1, 34}, Shape{12, 1, 2}}) {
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
      // Writes a host file at once, while the script is still being put together; the temporary
      // stream closes at the end of its statement, so the bytes are there when the shell runs. The
      // putN names start again for each volume, which is fine because the previous volume's shell
      // has ended by then.
      auto local = [&](const std::string& bytes, const std::string& name = "") {
        const std::string path = s_folder + "/" + (name.empty() ? "put" + std::to_string(localFiles++) : name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
      };
      // Adds a line to the script and runs nothing yet. The order of these calls is the order on
      // the volume, and with "set -e" a failing line ends the script, so the output checks below
      // then fail.
      auto tool = [&](const std::string& line) { script += line + "\n"; };
      auto put = [&](const std::string& path, const std::string& bytes) {
        tool("/usr/bin/mcopy -i '" + v.image + "' '" + local(bytes) + "' '::" + path + "'");
      };
      put("/one.bin", Noise(100, 1));
      // Seven bytes short of three clusters: the partly filled last cluster still counts as used,
      // so the chain has three entries.
      put("/three.bin", Noise(3 * v.clusterBytes - 7, 2));
      // Has a directory entry but no cluster. It is therefore left out of `paths`, yet the
      // scanner's file count includes it.
      put("/empty.dat", "");
      tool("/usr/bin/mmd -i '" + v.image + "' ::/sub ::/sub/deeper");
      // Enough entries that the folder needs a second cluster at 512 bytes.
      std::string many = "/usr/bin/mcopy -i '" + v.image + "'";
      // The 17 files, "deeper" and the two dot entries make 20 entries of 32 bytes, 640 in all
      // against a 512-byte cluster. The files are given names here because mcopy names each copy
      // after its source.
      for (int i = 0; i < 17; ++i) many += " '" + local(Noise(10 + i, 10 + i), "F" + std::to_string(i) + ".TXT") + "'";
      tool(many + " ::/sub/");
      // A page file's name below the root earns no exception: its path goes into the list below,
      // so its clusters are expected in the bitmap.
      put("/sub/deeper/pagefile.sys", Noise(2 * v.clusterBytes, 3));
      put("/gone.bin", Noise(v.clusterBytes, 4));
      put("/after.bin", Noise(v.clusterBytes, 5));
      tool("/usr/bin/mdel -i '" + v.image + "' ::/gone.bin");
      // Written after a hole: its chain runs in two pieces.
      put("/split.bin", Noise(3 * v.clusterBytes, 6));
      // What mshowfat is asked about: each file that owns clusters, and both folders, whose own
      // clusters are used as well. The empty and the deleted file are absent.
      std::vector<std::string> paths = {"/one.bin", "/three.bin", "/sub", "/sub/deeper", "/sub/deeper/pagefile.sys",
                                        "/after.bin", "/split.bin"};
      for (int i = 0; i < 17; ++i) paths.push_back("/sub/F" + std::to_string(i) + ".TXT");
      std::string show = "/usr/bin/mshowfat -i '" + v.image + "'";
      for (const auto& p : paths) show += " '::" + p + "'";
      tool(show);
      // The pipe hands the script grep's exit status, so what fsck.fat itself returns does not end
      // the script, while a missing summary line does.
      tool("/usr/sbin/fsck.fat -n -v '" + v.image + "' | grep ' clusters$'");
      const std::string output = disktest::Run({"/bin/sh", "-c", script});
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        // A line such as "::/sub <7-8>" has its first blank at 6, so four characters from position
        // 2 give the key "/sub", spelled as in `paths`.
        if (line.rfind("::", 0) == 0 && blank != std::string::npos) v.chains[line.substr(2, blank - 2)] = Clusters(line);
      }
      // Fewer chains than paths means that a line was missing or could not be read. Without this
      // check the tests would go on with a shorter list of expected clusters.
      EXPECT_EQ(v.chains.size(), paths.size());
      std::smatch m;
      // Takes the number before the slash, the clusters in use; the one after it is the volume's
      // total.
      static const std::regex used(" files, ([0-9]+)/[0-9]+ clusters");
      ASSERT_TRUE(std::regex_search(output, m, used)) << output;
      v.fsckUsed = std::stoull(m[1]);
      s_volumes.push_back(std::move(v));
    }
  }
  struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      // The overload with an error code is used because this runs in a destructor at program end,
      // where an exception would terminate the process.
      if (!s_folder.empty()) fs::remove_all(s_folder, ignored);
    }
  };
  // Declared after s_folder and so destroyed before it: the path is still valid when the folder is
  // removed. Moving this above s_folder would break that.
  static inline Cleanup s_cleanup;

  CFerrow32Doc m_doc;

  // Maps drive F to the image; 6 is F's place in the alphabet. The geometry is read from the image
  // as it is now, so any damage has to be written before this call. The checks are EXPECT because
  // gtest's ASSERT cannot be used in a function that returns a value.
  ClusterScan Attach(const std::string& image) {
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + image + "\n");
    CVolumeAccess volume(6);
    EXPECT_EQ(volume.m_valid, 1u);
    EXPECT_EQ(m_doc.SetVolumeGeometry(&volume), 0);
    ClusterScan scan;
    scan.geometry = m_doc.m_geometry;
    return scan;
  }
  // Opens the volume afresh but takes the geometry from `scan`, which lets a test falsify the
  // figures between Attach and this call. The tests expect 0 for success, 29 for a damaged volume
  // or figures that do not fit, and 1121 after a cancel.
  DWORD Build(ClusterScan& scan, CMappedFile& bitmap, CMappedFile* change) {
    CVolumeAccess volume(6);
    volume.Initial(32768);
    return imgcore::BuildFatBitmap(scan, &volume, &bitmap, change);
  }
};

TEST(ClusterBitmapTest, BitRangesAndRanks) {
  CMappedFile store;
  ASSERT_EQ(store.Create(16), 1);
  // Thirty bits from 3 end at bit 32: five in byte 0, all 24 of bytes 1 to 3 and one in byte 4.
  // The clear that follows takes bits 9 and 10 out of the middle of byte 1.
  imgcore::SetBitRange(&store, 3, 30);  // a partial first byte, whole bytes, a partial last byte
  imgcore::ClearBitRange(&store, 9, 2);
  std::string bits = Store(store);
  for (uint64_t i = 0; i < 128; ++i) EXPECT_EQ(Bit(bits, i), i >= 3 && i < 33 && i != 9 && i != 10) << i;
  imgcore::ClearBitRange(&store, 0, 128);
  EXPECT_EQ(Store(store), std::string(16, '\0'));
  // 0xB5 has bits 0, 2, 4, 5 and 7 set. The result is the third argument plus the set bits up to
  // and including the given position, less one: position 7 counts five, so 10 + 5 - 1 = 14, and
  // position 3 counts two, so 1 + 2 - 1 = 2. Position 8 lies outside the byte and counts none,
  // which gives 5 - 1 = 4.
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
    // The area is padded to whole clusters, so it can be larger than the bitmap needs; the next
    // check only asks that it has a bit for each cluster.
    EXPECT_EQ(area % v.clusterBytes, 0u);
    EXPECT_GE(area * 8, count);
    const std::string all = Store(bitmap);
    // FAT12 and FAT16 keep the root in a fixed area outside the clusters, so it is stored after
    // the table. On FAT32 the root is an ordinary chain and nothing extra is appended.
    const uint64_t rootBytes = v.fatBits != 32 ? scan.geometry.rootBytes : 0;
    ASSERT_EQ(all.size(), area + scan.geometry.fatBytes + rootBytes);
    // The first table and the fixed root follow the bitmap area unchanged.
    EXPECT_EQ(all.substr(area, scan.geometry.fatBytes),
              disktest::ReadRange(v.image, scan.geometry.fatStart, scan.geometry.fatBytes));
    if (rootBytes > 0) {
      EXPECT_EQ(all.substr(area + scan.geometry.fatBytes),
                disktest::ReadRange(v.image, scan.geometry.rootOffset, rootBytes));
    }
    std::set<uint64_t> expected;
    // The root's cluster is missing from the mshowfat lists and is added by hand. Cluster numbers
    // begin at 2, so bit 0 stands for cluster 2 and each number is lowered by two before it
    // becomes an index.
    if (v.fatBits == 32) expected.insert(scan.geometry.rootCluster - 2);
    for (const auto& [path, chain] : v.chains) {
      for (uint32_t c : chain) expected.insert(c - 2);
    }
    uint64_t set = 0;
    for (uint64_t i = 0; i < count; ++i) {
      set += Bit(all, i);
      // Compared for each index, so a used cluster left out and a free one taken in both fail, and
      // the message names the place. A matching total alone could hide one of each.
      EXPECT_EQ(Bit(all, i), expected.count(i) == 1) << "index " << i;
    }
    EXPECT_EQ(set, v.fsckUsed);
    EXPECT_EQ(scan.usedClusters, v.fsckUsed);
    EXPECT_EQ(scan.geometry.usedClusters, v.fsckUsed);
    // The bits from the last cluster up to the next multiple of 64 are set: with 100 clusters,
    // bits 100 to 127. They stand for no cluster and are not in usedClusters, so anything that
    // counts set bits has to stop at the cluster count.
    for (uint64_t i = count; i < (count + 63) / 64 * 64; ++i) EXPECT_TRUE(Bit(all, i)) << "tail bit " << i;
    // One each of one, three, empty, pagefile, after and split, and the 17 in /sub: 23. The two
    // folders are not counted.
    EXPECT_EQ(scan.files, 23u);  // the empty file counts, the deleted one does not
  }
}

TEST_F(ClusterScannerTest, ChangeBitmapTakesNewerFilesAndEveryDirectory) {
  const Volume& v = s_volumes.front();
  // With a reference in 2000 each file is newer and its clusters count as changed; with one in
  // 2999 no file is, and just the two folders remain.
  for (bool past : {true, false}) {
    ClusterScan scan = Attach(v.image);
    scan.incremental = true;
    const FILETIME ref = past ? keepline::testing::UtcFileTime(2000, 1, 1, 0, 0, 0)
                              : keepline::testing::UtcFileTime(2999, 1, 1, 0, 0, 0);
    // The high half is widened before the shift: a 32-bit value shifted by 32 would be undefined.
    scan.referenceTime = static_cast<ULONGLONG>(ref.dwHighDateTime) << 32 | ref.dwLowDateTime;
    CMappedFile bitmap, change;
    ASSERT_EQ(Build(scan, bitmap, &change), 0u);
    const std::string bits = Store(bitmap), changed = Store(change);
    ASSERT_EQ(changed.size(), imgcore::FatBitmapAreaBytes(scan.geometry));
    for (const auto& [path, chain] : v.chains) {
      const bool directory = path == "/sub" || path == "/sub/deeper";
      for (uint32_t c : chain) EXPECT_EQ(Bit(changed, c - 2), past || directory) << path << " cluster " << c;
    }
    // The change bitmap must be a subset of the used one.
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
  // Overwrites one entry of the first table in the copy. FAT16 entries are two bytes each, so
  // cluster 5's is at fatStart + 10. The offsets come from the undamaged volume and hold for the
  // copy because it is byte for byte the same before the damage.
  auto entry = [&](uint32_t cluster, uint16_t value) {
    disktest::WriteRange(copy, g.fatStart + 2ull * cluster, std::string(reinterpret_cast<const char*>(&value), 2));
  };
  const auto& three = v.chains.at("/three.bin");
  const auto& sub = v.chains.at("/sub");
  // A free cluster no file uses.
  uint32_t freeCluster = 2;
  // On this FAT16 volume the chains cover each cluster in use, since the root lies outside the
  // clusters. The first number from 2 upward that is not in this set is therefore free.
  std::set<uint32_t> used;
  for (const auto& [p, c] : v.chains) used.insert(c.begin(), c.end());
  while (used.count(freeCluster)) ++freeCluster;
  // The directory entry of /sub in the root, found by its name.
  const std::string root = disktest::ReadRange(v.image, g.rootOffset, g.rootBytes);
  // Directory entries hold the name as eleven characters padded with blanks and without a dot, so
  // this finds the start of the 32-byte entry.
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
         // Inside a lambda a failed ASSERT leaves just the lambda. The case then goes on with an
         // undamaged copy, and its result check fails too.
         ASSERT_NE(at, std::string::npos);
         const uint16_t c = static_cast<uint16_t>(sub.front());
         // Offset 26 of an entry holds the first cluster, which on FAT16 is the whole number.
         // "deeper" now leads back to its own parent, and a walk that did not notice would descend
         // without end.
         disktest::WriteRange(copy, g.dataStart + (sub.front() - 2ull) * g.clusterBytes + at + 26,
                              std::string(reinterpret_cast<const char*>(&c), 2));
       }, 29},
      {"first cluster out of range", [&] {
         // Far above the last cluster, as 8 MiB holds fewer than 16384 clusters of 512 bytes, yet
         // below 0xFFF8, where FAT16's end-of-chain marks begin.
         const uint16_t c = 0xFFF0;
         disktest::WriteRange(copy, g.rootOffset + subEntry + 26, std::string(reinterpret_cast<const char*>(&c), 2));
       }, 29},
      {"folders past the end of a cut volume", [&] { fs::resize_file(copy, g.dataStart + 2ull * g.clusterBytes); }, 29},
  };
  // Each case starts from a fresh copy, so damage does not add up, and attaches after the damage.
  // Attach itself must still succeed: these faults are for the walk to find, not for reading the
  // geometry.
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
    // The image is intact here and just the figures in the scan are falsified, on a new geometry
    // each time, so that a refusal can come from nothing but the one changed figure.
    ClusterScan scan = Attach(v.image);
    l.lie(scan.geometry);
    CMappedFile bitmap;
    EXPECT_EQ(Build(scan, bitmap, nullptr), 29u);
  }
  // The cancel word stops the walk.
  ClusterScan scan = Attach(v.image);
  // The scan holds a pointer to this word, so it has to outlive the Build call. The volume is
  // undamaged, which leaves the cancel as the one reason for the result.
  JobCommandWord word{612};
  scan.cancelWord = &word;
  CMappedFile bitmap;
  EXPECT_EQ(Build(scan, bitmap, nullptr), 1121u);
}

// ---------------------------------------------------------------------------
// NTFS

struct NtfsVolume {
  int clusterBytes = 0;
  std::string image;
  std::string bitmap;          // $Bitmap as ntfscat -i 6 reads it
  // The clusters ntfsinfo reports for the volume. With freeClusters it gives a used count that
  // does not depend on reading $Bitmap, and the bitmap text is checked against it before it serves
  // as the reference.
  uint64_t realClusters = 0;   // ntfsinfo -m
  uint64_t freeClusters = 0;   // ntfscluster -i
  ULONGLONG between = 0;       // a FILETIME after the old files, before the new one
  // By path, the record number and the runs that ntfsinfo reports for each file.
  std::map<std::string, disktest::DataFacts> files;
};

// Reads a little-endian number of up to eight bytes from the highest byte down: 34 12 becomes
// 0x12, then 0x1234. The caller makes sure that the range lies inside the string.
uint64_t LeAt(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

class NtfsScannerTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder;
  static inline std::vector<NtfsVolume> s_volumes;
  // The files finished before the time mark in the script; /new.bin is written after it. A file
  // added to the script has to go on the matching side of the mark.
  static inline const std::vector<std::string> kOld = {"/old.bin", "/frag.bin", "/after.bin", "/pagefile.sys",
                                                       "/HIBERFIL.SYS", "/$Extend/pagefile.sys"};

  static void SetUpTestSuite() {
    // The fault suite derives from this class and runs this function again under its own name; it
    // then finds the volumes built and shares them.
    if (!s_volumes.empty()) return;
    char pattern[] = "/tmp/ntfsscanXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
    // The order matters: the fault tests take the 4096-byte volume as s_volumes[1].
    for (int cluster : {512, 4096}) {
      NtfsVolume v;
      v.clusterBytes = cluster;
      v.image = s_folder + "/ntfs" + std::to_string(cluster) + ".img";
      disktest::MakeSparseFile(v.image, 8ull << 20);
      const std::string q = "'" + v.image + "'";
      std::string script =
          "set -e\n/usr/sbin/mkntfs -Q -F -q -c " + std::to_string(cluster) + " " + q + " 2>/dev/null\n";
      int n = 0;
      auto put = [&](const std::string& path, size_t bytes) {
        const std::string local = s_folder + "/put" + std::to_string(n++);
        std::ofstream(local, std::ios::binary) << Noise(bytes, 40 + n);
        script += "/usr/sbin/ntfscp " + q + " '" + local + "' '" + path + "'\n";
      };
      put("/old.bin", 3 * cluster + 100);
      put("/pagefile.sys", 5 * cluster);
      put("/HIBERFIL.SYS", 3 * cluster);
      // Not in the root: an ordinary file of that name.
      put("/$Extend/pagefile.sys", 2 * cluster);
      // Written in turn, then the first one extended: two runs.
      put("/frag.bin", 2 * cluster);
      put("/after.bin", 2 * cluster);
      script += "/usr/bin/ntfsfallocate -l " + std::to_string(2 * cluster) + " -o " + std::to_string(2 * cluster) +
                " " + q + " /frag.bin\n";
      // Nanoseconds since 1970, printed between the last change to an old file and the writing of
      // the new one, so the mark lies between their times.
      script += "echo \"BETWEEN $(date +%s%N)\"\n";
      put("/new.bin", 2 * cluster);
      std::vector<std::string> names = kOld;
      names.push_back("/new.bin");
      for (const auto& name : names) {
        // Each file's report begins with a marker line, and the one before the volume figures
        // closes the last section, so that each section can be cut out by searching for the next
        // marker.
        script += "echo '=== " + name + "'\n/usr/bin/ntfsinfo -F '" + name + "' -v " + q + "\n";
      }
      script += "echo '=== end'\n/usr/bin/ntfsinfo -m " + q + " | grep 'Volume Size in Clusters'\n";
      script += "/usr/bin/ntfscluster -i " + q + " | grep 'clusters of free space'\n";
      // The bitmap is binary and goes to a file of its own, because the rest of the output is
      // searched as text.
      script += "/usr/bin/ntfscat -i 6 " + q + " > '" + v.image + ".bitmap'\n";
      const std::string output = disktest::Run({"/bin/sh", "-c", script});
      std::smatch m;
      ASSERT_TRUE(std::regex_search(output, m, std::regex("BETWEEN ([0-9]+)"))) << output;
      // A FILETIME counts units of 100 ns from 1601, so the nanoseconds are divided by 100 (one
      // second becomes 10000000) and the span from 1601 to 1970 is added.
      v.between = std::stoull(m[1]) / 100 + 116444736000000000ull;
      ASSERT_TRUE(std::regex_search(output, m, std::regex("Volume Size in Clusters: ([0-9]+)"))) << output;
      v.realClusters = std::stoull(m[1]);
      ASSERT_TRUE(std::regex_search(output, m, std::regex("clusters of free space *: ([0-9]+)"))) << output;
      v.freeClusters = std::stoull(m[1]);
      for (size_t i = 0; i < names.size(); ++i) {
        const size_t from = output.find("=== " + names[i] + "\n");
        // The search starts behind this section's own marker; from `from` itself it would find
        // that one again and give an empty section.
        const size_t to = output.find("=== ", from + 4);
        ASSERT_NE(from, std::string::npos);
        v.files[names[i]] = disktest::ParseNtfsInfo(output.substr(from, to - from));
        // A small file can live inside its MFT record and own no clusters, which would leave the
        // tests nothing to compare. The smallest here is 2 * 512 = 1024 bytes, too much for a
        // 1024-byte record with its headers.
        EXPECT_FALSE(v.files[names[i]].runs.empty()) << names[i];
      }
      v.bitmap = keepline::testing::ReadWholeFile(v.image + ".bitmap");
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
  // Takes the geometry from `scan` and not from the volume, so a test can falsify it or keep it
  // after the image was cut. The tests expect 0, 164 for damage or figures the scan refuses, and
  // 1121 after a cancel.
  static DWORD Scan(ClusterScan& scan, CMappedFile& bitmap, CMappedFile* change) {
    CVolumeAccess volume(6);
    volume.Initial(32768);
    return imgcore::ScanNtfsVolume(scan, &volume, &bitmap, change);
  }
  // The clusters of a file's allocated runs.
  static std::set<uint64_t> ClustersOf(const disktest::DataFacts& f) {
    std::set<uint64_t> out;
    for (const auto& [vcn, lcn, length] : f.runs) {
      // A negative lcn marks a hole, which owns no clusters and is passed over. A run at 100 of
      // length 3 gives 100, 101 and 102.
      for (int64_t i = 0; lcn >= 0 && i < length; ++i) out.insert(static_cast<uint64_t>(lcn + i));
    }
    return out;
  }
  // Clusters past the end of the string count as clear, so a bitmap shorter than the volume can be
  // counted without reading outside it.
  static uint64_t Ones(const std::string& bits, uint64_t count) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < count && i / 8 < bits.size(); ++i) n += Bit(bits, i);
    return n;
  }
};

TEST_F(NtfsScannerTest, BitmapIsTheVolumesOwnLessTheRootsSwapFiles) {
  for (const NtfsVolume& v : s_volumes) {
    SCOPED_TRACE(v.image);
    ClusterScan scan = Attach(v.image);
    // A copy taken before the scan, because the scan writes its results into scan.geometry and the
    // byte figures are compared with this one at the end.
    const auto figures = scan.geometry;
    // The reference itself: what ntfscluster counts free is what $Bitmap leaves clear.
    EXPECT_EQ(v.realClusters - v.freeClusters, Ones(v.bitmap, v.realClusters));
    CMappedFile bitmap, change;
    ASSERT_EQ(Scan(scan, bitmap, &change), 0u);
    EXPECT_FALSE(change.IsOpen()) << "a full image touches no change bitmap";
    EXPECT_EQ(scan.mftRecordSize, 1024u);
    EXPECT_EQ(scan.pagefileRecord, v.files.at("/pagefile.sys").record);
    EXPECT_EQ(scan.hiberfilRecord, v.files.at("/HIBERFIL.SYS").record);
    const uint64_t count = scan.geometry.clusterCount;
    const std::string bits = Store(bitmap);
    ASSERT_GE(bits.size(), (count + 7) / 8);
    EXPECT_EQ(scan.bitmapDataBytes, v.bitmap.size());
    std::set<uint64_t> left = ClustersOf(v.files.at("/pagefile.sys"));
    const auto hiber = ClustersOf(v.files.at("/HIBERFIL.SYS"));
    left.insert(hiber.begin(), hiber.end());
    uint64_t expectedUsed = 0;
    for (uint64_t i = 0; i < count; ++i) {
      // A cluster belongs in the image when the volume's own bitmap has it and neither swap file
      // in the root owns it. Clusters the reference does not reach are expected clear.
      const bool expected = i / 8 < v.bitmap.size() && Bit(v.bitmap, i) && left.count(i) == 0;
      expectedUsed += expected;
      EXPECT_EQ(Bit(bits, i), expected) << "cluster " << i;
    }
    for (const uint64_t c : ClustersOf(v.files.at("/$Extend/pagefile.sys"))) {
      EXPECT_TRUE(Bit(bits, c)) << "a page file outside the root is data: " << c;
    }
    EXPECT_EQ(scan.usedClusters, expectedUsed);
    EXPECT_EQ(scan.geometry.usedClusters, expectedUsed);
    // Adds up only if each swap file cluster was set in $Bitmap to begin with and the two files
    // share none, so the exclusion was tried on clusters really in use.
    EXPECT_EQ(expectedUsed + left.size(), Ones(v.bitmap, count));
    // The swap files' space stays counted as used; nothing moved to free.
    EXPECT_EQ(scan.geometry.usedBytes, figures.usedBytes);
    EXPECT_EQ(scan.geometry.freeBytes, figures.freeBytes);
  }
}

TEST_F(NtfsScannerTest, ChangeBitmapLeavesOutFilesUnchangedSinceTheReference) {
  for (const NtfsVolume& v : s_volumes) {
    SCOPED_TRACE(v.image);
    struct When {
      const char* name;
      ULONGLONG reference;
      bool oldChanged, newChanged;
    };
    // Reference 0 makes each used cluster a changed one, the largest value leaves none of the
    // ordinary files, and the middle one has to part the old files from the new one.
    const When whens[] = {{"before every file", 0, true, true},
                          {"between old and new", v.between, false, true},
                          {"after every file", ~0ull, false, false}};
    for (const When& w : whens) {
      SCOPED_TRACE(w.name);
      ClusterScan scan = Attach(v.image);
      scan.incremental = true;
      scan.referenceTime = w.reference;
      CMappedFile bitmap, change;
      ASSERT_EQ(Scan(scan, bitmap, &change), 0u);
      const std::string bits = Store(bitmap), changed = Store(change);
      ASSERT_EQ(changed.size(), bits.size());
      const uint64_t count = scan.geometry.clusterCount;
      for (uint64_t i = 0; i < count; ++i) {
        if (Bit(changed, i)) {
          EXPECT_TRUE(Bit(bits, i)) << "a changed cluster is a used one: " << i;
        }
        if (w.reference == 0) {
          EXPECT_EQ(Bit(changed, i), Bit(bits, i)) << i;
        }
      }
      for (const auto& name : kOld) {
        for (const uint64_t c : ClustersOf(v.files.at(name))) {
          const bool swap = name == "/pagefile.sys" || name == "/HIBERFIL.SYS";
          // The two swap files in the root are expected clear even when their times are newer,
          // because they are not in the used bitmap either. The one under /$Extend follows its
          // times like any other file.
          EXPECT_EQ(Bit(changed, c), w.oldChanged && !swap) << name << " cluster " << c;
        }
      }
      for (const uint64_t c : ClustersOf(v.files.at("/new.bin"))) EXPECT_EQ(Bit(changed, c), w.newChanged) << c;
      // The MFT and the system files count as changed whatever their times.
      EXPECT_TRUE(Bit(changed, scan.geometry.mftCluster));
      // The used count covers the whole used bitmap, not just the part marked as changed.
      EXPECT_EQ(scan.usedClusters, Ones(bits, count));
    }
  }
}

// Damage written into a copy of the 4096-byte-cluster volume; MFT records
// 0 to 15 lie in the first run of the MFT, where mkntfs puts them.
class NtfsScannerFaultTest : public NtfsScannerTest {
 protected:
  std::string m_image;
  // The undamaged bytes. Positions are looked up here and not in the image file, so they stay
  // valid while the file is damaged, and Restore writes them back.
  std::string m_original;
  ClusterScan m_base;

  void SetUp() override {
    NtfsScannerTest::SetUp();
    // The damage goes into a private copy; the volumes in s_volumes are shared with the other
    // tests.
    m_image = Root().Under("damaged.img");
    fs::copy_file(s_volumes[1].image, m_image);
    m_original = keepline::testing::ReadWholeFile(m_image);
    m_base = Attach(m_image);
  }
  // Counts 1024-byte records from the start of the MFT, so record 6 is 6144 bytes in. That holds
  // only as far as the first run reaches, which is why the signature and the record's own number
  // at offset 44 are checked.
  uint64_t RecordAt(uint64_t number) const {
    const uint64_t at = m_base.geometry.mftCluster * m_base.geometry.clusterBytes + number * 1024;
    EXPECT_EQ(m_original.substr(at, 4), "FILE");
    EXPECT_EQ(LeAt(m_original, at + 44, 4), number) << "record " << number << " is not where it was looked for";
    return at;
  }
  // The offset within record `number` of its first non-resident attribute of `type`.
  size_t NonResidentIn(uint64_t number, uint32_t type) const {
    const std::string r = m_original.substr(RecordAt(number), 1024);
    // Offset 20 holds the place of the first attribute. Each attribute starts with its type and,
    // at 4, its length, which leads to the next; byte 8 is nonzero when the data lies in clusters.
    // The type 0xFFFFFFFF ends the list.
    for (size_t at = LeAt(r, 20, 2); at + 8 < 1024 && LeAt(r, at, 4) != 0xFFFFFFFF; at += LeAt(r, at + 4, 4)) {
      if (LeAt(r, at, 4) == type && r[at + 8] != 0) return at;
    }
    ADD_FAILURE() << "no attribute " << type << " in record " << number;
    return 0;
  }
  void Restore() { disktest::WriteRange(m_image, 0, m_original); }
};

TEST_F(NtfsScannerFaultTest, BadClustersLeaveTheImageAndTheCount) {
  const uint64_t cluster = m_base.geometry.clusterBytes;
  CMappedFile clean;
  ClusterScan before = m_base;
  ASSERT_EQ(Scan(before, clean, nullptr), 0u);
  // Three free clusters in one bitmap byte, marked used as NTFS marks bad ones.
  const std::string bits = Store(clean);
  // Searches downward from near the volume's end for three free neighbours. The remainder may be
  // at most 5, where the three take bits 5 to 7; from 6 on they would spill into the next byte,
  // and the edit below changes one byte.
  uint64_t bad = m_base.geometry.clusterCount - 64;
  while (bad > 8 && (Bit(bits, bad) || Bit(bits, bad + 1) || Bit(bits, bad + 2) || bad % 8 > 5)) --bad;
  const size_t dataOf6 = NonResidentIn(6, 0x80);
  const std::string r6 = m_original.substr(RecordAt(6), 1024);
  const size_t list6 = dataOf6 + LeAt(r6, dataOf6 + 32, 2);
  // A run begins with a header byte: the low half is the size of its length field, the high half
  // that of its cluster field. 0x21 means one byte of length, then two of position. The first
  // run's position counts from zero, so it is the cluster itself.
  const int lb = r6[list6] & 0x0F, ob = (r6[list6] >> 4) & 0x0F;
  const uint64_t bitmapLcn = LeAt(r6, list6 + 1 + lb, ob);
  std::string b = m_original.substr(bitmapLcn * cluster + bad / 8, 1);
  // Sets three neighbouring bits: with a remainder of 5 the mask is 0xE0.
  b[0] = static_cast<char>(b[0] | 0x7 << (bad % 8));
  disktest::WriteRange(m_image, bitmapLcn * cluster + bad / 8, b);
  // $BadClus:$Bad, one hole over the volume in a fresh volume, becomes a
  // hole, three real clusters and a hole.
  const size_t badAttribute = NonResidentIn(8, 0x80);
  std::string r8 = m_original.substr(RecordAt(8), 1024);
  // Byte 9 is the length of the attribute's name in characters. It makes sure that the named
  // stream was found before its runs are rewritten.
  ASSERT_EQ(r8[badAttribute + 9], 4) << "$Bad";
  const size_t listAt = LeAt(r8, badAttribute + 32, 2);
  // Offset 24 holds the last cluster index of the stream, so the count is one more. The three new
  // runs must add up to this total.
  const uint64_t total = LeAt(r8, badAttribute + 24, 8) + 1;
  const uint64_t rest = total - bad - 3;
  std::string runs;
  // With a total of 2047 and `bad` at 1981, the bytes are 02 BD 07 for a hole of 1981, 21 03 BD 07
  // for three clusters at 1981, and 02 3F 00 for a hole of 63. A header without a position field
  // makes a hole, and as a hole does not move the position, the middle run still counts from zero.
  runs += '\x02', runs += static_cast<char>(bad & 0xFF), runs += static_cast<char>(bad >> 8);
  runs += '\x21', runs += '\x03', runs += static_cast<char>(bad & 0xFF), runs += static_cast<char>(bad >> 8);
  runs += '\x02', runs += static_cast<char>(rest & 0xFF), runs += static_cast<char>(rest >> 8);
  runs += '\0';
  const size_t oldLength = LeAt(r8, badAttribute + 4, 4);
  // Attributes are padded to multiples of eight: a list at 72 with its 11 bytes ends at 83 and
  // gives 88.
  const size_t newLength = (listAt + runs.size() + 7) / 8 * 8;
  const size_t inUse = LeAt(r8, 24, 4);
  // The last two bytes of each 512-byte sector hold a check value that is matched when the record
  // is read. An edit that ends before 510 leaves it as it was.
  ASSERT_LT(inUse + newLength - oldLength, 510u) << "the edit stays in the first sector";
  // The attributes behind this one and the end mark, which shift by the change in length. The
  // record's count of bytes in use, at offset 24, has to follow or the end would be misplaced.
  std::string moved = r8.substr(badAttribute + oldLength, inUse - badAttribute - oldLength);
  std::string attribute = r8.substr(badAttribute, listAt) + runs;
  attribute.resize(newLength, '\0');
  attribute[4] = static_cast<char>(newLength);
  std::string edited = r8.substr(0, badAttribute) + attribute + moved;
  const uint32_t newInUse = static_cast<uint32_t>(edited.size());
  edited.replace(24, 4, std::string(reinterpret_cast<const char*>(&newInUse), 4));
  disktest::WriteRange(m_image, RecordAt(8), edited);

  ClusterScan scan = Attach(m_image);
  const auto figures = scan.geometry;
  CMappedFile bitmap;
  ASSERT_EQ(Scan(scan, bitmap, nullptr), 0u);
  const std::string after = Store(bitmap);
  for (uint64_t i = 0; i < scan.geometry.clusterCount; ++i) EXPECT_EQ(Bit(after, i), Bit(bits, i)) << i;
  EXPECT_EQ(scan.usedClusters, before.usedClusters) << "three more used, three bad ones left out";
  // The bad clusters' bytes move from used to free.
  EXPECT_EQ(scan.geometry.usedBytes, figures.usedBytes - 3 * cluster);
  EXPECT_EQ(scan.geometry.freeBytes, figures.freeBytes + 3 * cluster);
}

TEST_F(NtfsScannerFaultTest, DamagedRecordsAndFiguresAreSkippedOrRefused) {
  const uint64_t pagefile = s_volumes[1].files.at("/pagefile.sys").record;
  {
    SCOPED_TRACE("a torn record is skipped: the page file stays in the image");
    const uint64_t at = m_base.geometry.mftCluster * m_base.geometry.clusterBytes + pagefile * 1024;
    ASSERT_EQ(LeAt(m_original, at + 44, 4), pagefile);
    // The last two bytes of the record's second sector, where the check value lies. A mismatch
    // there marks the record as only partly written.
    disktest::WriteRange(m_image, at + 1022, "\x12\x34");
    ClusterScan scan = Attach(m_image);
    CMappedFile bitmap;
    EXPECT_EQ(Scan(scan, bitmap, nullptr), 0u);
    // Zero stands for "not found". With its record skipped the file cannot be recognised, so its
    // clusters stay in the image: the scan errs towards keeping data.
    EXPECT_EQ(scan.pagefileRecord, 0u);
    const std::string bits = Store(bitmap);
    for (const uint64_t c : ClustersOf(s_volumes[1].files.at("/pagefile.sys"))) EXPECT_TRUE(Bit(bits, c)) << c;
    Restore();
  }
  const uint64_t r6 = RecordAt(6);
  const size_t data6 = NonResidentIn(6, 0x80);
  const size_t list6 = data6 + LeAt(m_original.substr(r6, 1024), data6 + 32, 2);
  // Offset 40 is the allocated size, the field that one of the cases below replaces with 2^40. The
  // check that it is not zero guards against having looked in the wrong place.
  const uint64_t allocated = LeAt(m_original, r6 + data6 + 40, 8);
  ASSERT_GT(allocated, 0u);
  struct Damage {
    const char* what;
    uint64_t at;
    std::string bytes;
  };
  const uint64_t huge = 1ull << 40;
  const Damage damages[] = {
      {"a torn $Bitmap record", r6 + 510, "\x55\x66"},
      {"a $Bitmap run with a 9-byte length field", r6 + list6, "\x19"},
      {"a $Bitmap longer than the volume", r6 + data6 + 40, std::string(reinterpret_cast<const char*>(&huge), 8)},
      {"an MFT record 0 that is no FILE record", RecordAt(0), "BAAD"},
  };
  // An unreadable ordinary record is skipped, but without $Bitmap or record 0 there is nothing to
  // build on, so these end the scan. Restore after each case keeps the next from seeing two kinds
  // of damage.
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    disktest::WriteRange(m_image, d.at, d.bytes);
    ClusterScan scan = Attach(m_image);
    CMappedFile bitmap;
    EXPECT_EQ(Scan(scan, bitmap, nullptr), 164u);
    Restore();
  }
  struct Lie {
    const char* what;
    std::function<void(imgcore::PartitionGeometry&)> lie;
  };
  // Each of these changes one figure of a sound geometry. In the last, 0xF5 is -11 as a signed
  // byte, which means records of 2^11 = 2048 bytes, while this MFT has 1024.
  const Lie lies[] = {
      {"cluster count beyond the volume", [](auto& g) { g.clusterCount = 1ull << 40; }},
      {"no cluster size", [](auto& g) { g.clusterBytes = 0; }},
      {"MFT past the volume", [](auto& g) { g.mftCluster = g.clusterCount + 5; }},
      {"a record size the MFT does not have", [](auto& g) { g.clustersPerRecord = 0xF5; }},
  };
  for (const Lie& l : lies) {
    SCOPED_TRACE(l.what);
    ClusterScan scan = m_base;
    l.lie(scan.geometry);
    CMappedFile bitmap;
    EXPECT_EQ(Scan(scan, bitmap, nullptr), 164u);
  }
  {
    SCOPED_TRACE("a volume cut short of its boot sector's size");
    fs::resize_file(m_image, 1 << 20);
    // Uses the geometry taken before the cut and does not attach again, so the figures still
    // describe 8 MiB while the file holds 1 MiB.
    ClusterScan scan = m_base;
    CMappedFile bitmap;
    EXPECT_EQ(Scan(scan, bitmap, nullptr), 164u);
    Restore();
  }
  // Runs on the restored image with sound figures, so the cancel word alone can stop it. The word
  // must outlive the call, as the scan keeps a pointer to it.
  ClusterScan scan = m_base;
  JobCommandWord word{612};
  scan.cancelWord = &word;
  CMappedFile bitmap;
  EXPECT_EQ(Scan(scan, bitmap, nullptr), 1121u);
}

}  // namespace
