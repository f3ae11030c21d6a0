// Volume image backups of FAT volumes made by mkfs.fat and filled with
// mtools, never mounted, run as the backup service runs a job: the job file
// in the data folder, the set written to a folder of C:. The set is read
// back by the tests' own reader (raw offsets, none of the engine's record
// types); its bitmap is compared with the used clusters of the volume's own
// allocation table, its digests with the clusters, and the volume is rebuilt
// from the set onto a fresh mkfs.fat volume that fsck.fat passes and that
// gives back every file.
#include "common/JobContext.h"
#include "common/ConsoleUser.h"
#include "common/LzCodec.h"
#include "imgcore/EngineSupport.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/ImageReport.h"
#include "imgcore/Md5.h"
#include "imgcore/container/tests/IndependentReader.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/FaultEnv.h"
#include "platform/identity/Impersonation.h"
#include "platform/optical/SimulatedDrive.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using imagecheck::Segment;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The figures of a FAT volume as its boot sector gives them.
struct FatLayout {
  int bits = 16;
  uint32_t clusterBytes = 0;
  uint64_t fatStart = 0, fatBytes = 0, rootStart = 0, rootBytes = 0, dataStart = 0;
  uint32_t fats = 2, clusters = 0, rootCluster = 0;
};

FatLayout LayoutOf(const std::string& image) {
  const std::string boot = disktest::ReadRange(image, 0, 512);
  FatLayout f;
  const uint32_t sector = Le(boot, 11, 2);
  f.clusterBytes = sector * static_cast<unsigned char>(boot[13]);
  f.fatStart = static_cast<uint64_t>(Le(boot, 14, 2)) * sector;
  f.fats = static_cast<unsigned char>(boot[16]);
  const uint32_t fatSectors = Le(boot, 22, 2) != 0 ? Le(boot, 22, 2) : Le(boot, 36, 4);
  f.bits = Le(boot, 22, 2) != 0 ? 16 : 32;
  f.fatBytes = static_cast<uint64_t>(fatSectors) * sector;
  f.rootStart = f.fatStart + f.fats * f.fatBytes;
  f.rootBytes = (Le(boot, 17, 2) * 32 + sector - 1) / sector * sector;
  f.dataStart = f.rootStart + f.rootBytes;
  const uint64_t total = Le(boot, 19, 2) != 0 ? Le(boot, 19, 2) : Le(boot, 32, 4);
  f.clusters = static_cast<uint32_t>((total * sector - f.dataStart) / f.clusterBytes);
  f.rootCluster = f.bits == 32 ? Le(boot, 44, 4) : 0;
  return f;
}

// Cluster indexes (number - 2) whose table entry is in use.
std::set<uint64_t> UsedByTable(const std::string& image, const FatLayout& f) {
  const std::string fat = disktest::ReadRange(image, f.fatStart, f.fatBytes);
  std::set<uint64_t> used;
  const uint32_t bad = f.bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
  for (uint32_t n = 2; n < f.clusters + 2; ++n) {
    uint32_t e = f.bits == 16 ? Le(fat, n * 2, 2) : Le(fat, n * 4, 4) & 0x0FFFFFFF;
    if (e != 0 && e != bad) used.insert(n - 2);
  }
  return used;
}

// A volume image held open for many small reads and writes.
class ImageFile {
 public:
  explicit ImageFile(const std::string& path) : m_file(path, std::ios::binary | std::ios::in | std::ios::out) {}
  std::string Read(uint64_t offset, size_t count) {
    std::string bytes(count, '\0');
    m_file.seekg(static_cast<std::streamoff>(offset));
    m_file.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(m_file.gcount()));
    m_file.clear();
    return bytes;
  }
  void Write(uint64_t offset, const std::string& bytes) {
    m_file.seekp(static_cast<std::streamoff>(offset));
    m_file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::fstream m_file;
};

bool Bit(const std::string& bits, uint64_t i) { return (static_cast<unsigned char>(bits[i / 8]) >> (i % 8) & 1) != 0; }

std::string Md5Of(const std::string& bytes) {
  BYTE d[16];
  MD5Digest(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), 16);
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
  return out;
}

const char kSmallFill[] =
    "printf one >\"$L/one.txt\"\nmcopy -i \"$I\" \"$L/one.txt\" ::/one.txt\n"
    "head -c 300000 /dev/urandom >\"$L/big.bin\"\nmcopy -i \"$I\" \"$L/big.bin\" ::/big.bin\n"
    "mmd -i \"$I\" ::/sub ::/sub/deeper\n"
    "printf deep >\"$L/deep.txt\"\nmcopy -i \"$I\" \"$L/deep.txt\" ::/sub/deeper/deep.txt\n";

struct SetFiles {
  std::vector<std::string> paths;    // segment 1 first
  std::vector<Segment> segments;
  std::vector<std::string> raw;      // the files' bytes
};

class ImageBackupTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder;

  static void SetUpTestSuite() {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char pattern[] = "/tmp/imagebackupXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!s_folder.empty()) fs::remove_all(s_folder, ignored);
  }

  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
    fs::create_directories(Root().Under(std::string(kDataFolder) + "/jobs"));
    fs::create_directories(Root().OnC("Images"));
  }

  // A volume of `mib` MiB at `bits` with `sectorsPerCluster`, filled by the
  // shell lines `fill` (mtools with the image as "$I" and files under "$L").
  std::string MakeVolume(const std::string& name, int bits, int sectorsPerCluster, uint64_t mib,
                         const std::string& fill, const std::string& options = "") {
    const std::string image = s_folder + "/" + name + ".img";
    disktest::MakeSparseFile(image, mib << 20);
    const std::string local = s_folder + "/" + name + ".files";
    fs::create_directories(local);
    disktest::Run({"/bin/sh", "-c",
                   "set -e\nI='" + image + "'\nL='" + local + "'\n/usr/sbin/mkfs.fat -i 1234ABCD -F " +
                       std::to_string(bits) + " -s " + std::to_string(sectorsPerCluster) + " " + options + " \"$I\" >/dev/null\n" +
                       fill});
    return image;
  }

  void UseVolume(const std::string& image) { Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + image + "\n"); }

  void WriteJob(int id, const std::string& attributes) {
    WriteWholeFile(Root().Under(std::string(kDataFolder) + "/jobs/" + std::to_string(id) + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Vol\" major_type=\"image\" " + attributes +
                       "><destination><path value=\"C:\\Images\\vol.qpf\"/></destination>"
                       "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source>"
                       "</job_def>\n");
  }

  // Runs the job as the backup service does; its result.
  int RunJob(int id, JobCommandWord* word = nullptr) {
    JobCommandWord own{0};
    JobRunControl context;
    context.commandWord = word ? word : &own;
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, id);
    return imgcore::RunImageBackupJob(doc, id);
  }

  // The newest report of the job as text.
  std::string Report() {
    std::string newest;
    for (const auto& e : fs::recursive_directory_iterator(Root().Under(std::string(kDataFolder) + "/Reports"))) {
      if (e.path().string().size() > 11 && e.path().string().ends_with("_report.txt") &&
          (newest.empty() || fs::last_write_time(e.path()) >= fs::last_write_time(newest)))
        newest = e.path().string();
    }
    const std::string bytes = ReadWholeFile(newest);
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    return platform::ToUtf8(units);
  }

  std::vector<std::string> ImageFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Root().OnC("Images"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The set whose last segment is `lastName`: its segments by number.
  SetFiles ReadSet(const std::string& lastName, std::string folder = std::string()) {
    SetFiles set;
    folder = (folder.empty() ? Root().OnC("Images") : folder) + "/";
    Segment last = imagecheck::ReadSegment(ReadWholeFile(folder + lastName));
    EXPECT_EQ(last.error, "");
    std::vector<std::string> names;
    for (const auto& n : last.segmentNames) names.push_back(platform::ToUtf8(n));
    if (names.empty()) names.push_back(lastName);
    EXPECT_EQ(names.size(), last.segmentNumber);
    for (size_t i = 0; i < names.size(); ++i) {
      set.paths.push_back(folder + names[i]);
      set.raw.push_back(ReadWholeFile(folder + names[i]));
      set.segments.push_back(imagecheck::ReadSegment(set.raw.back()));
      EXPECT_EQ(set.segments.back().error, "") << names[i];
      EXPECT_EQ(set.segments.back().segmentNumber, i + 1);
      EXPECT_EQ(set.segments.back().last, i + 1 == names.size() ? 1 : 0);
    }
    imagecheck::KeepSet(::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("_") + lastName,
                        set.paths);
    return set;
  }

  // The decoded clusters of the set, in the order its blocks store them.
  std::vector<std::string> Clusters(const SetFiles& set) {
    const Segment& last = set.segments.back();
    std::vector<std::string> clusters;
    std::vector<char> work(kLzDecompressWorkSize);
    std::vector<char> plain(262144);
    for (const imagecheck::Block& b : last.blocks) {
      EXPECT_TRUE(b.segment >= 1 && b.segment <= set.segments.size());
      if (b.segment < 1 || b.segment > set.segments.size()) break;
      const Segment& s = set.segments[b.segment - 1];
      EXPECT_LE(b.offset + b.storedLength, s.headerOffset) << "block " << b.number << " runs into the tail";
      const std::string stored = set.raw[b.segment - 1].substr(b.offset, b.storedLength);
      std::string raw = stored;
      if (b.flags & 1) {
        const size_t n = LzDecompressBlock(stored.data(), stored.size(), plain.data(), plain.size(), work.data());
        raw.assign(plain.data(), n);
      }
      EXPECT_EQ(raw.size(), b.rawLength);
      for (size_t at = 0; at + last.clusterSize <= raw.size(); at += last.clusterSize)
        clusters.push_back(raw.substr(at, last.clusterSize));
    }
    return clusters;
  }

  // Puts the set's clusters onto `target` (a copy of a fresh volume made
  // with the same figures), with the table copy and root the set holds.
  // `onlyChanged`: the set is a chained image whose stored clusters are
  // those of its change bitmap.
  void ApplySet(const SetFiles& set, const std::string& target, const FatLayout& f) {
    const Segment& last = set.segments.back();
    const std::vector<std::string> clusters = Clusters(set);
    const uint64_t area = ((f.clusters + 7) / 8 + f.clusterBytes - 1) / f.clusterBytes * f.clusterBytes;
    const bool chained = last.changeBytes > 0;
    size_t next = 0;
    ImageFile out(target);
    for (uint64_t i = 0; i < f.clusters; ++i) {
      if (!Bit(last.bitmap, i) || (chained && !Bit(last.change, i))) continue;
      ASSERT_LT(next, clusters.size());
      out.Write(f.dataStart + i * f.clusterBytes, clusters[next++]);
    }
    EXPECT_EQ(next, clusters.size());
    const std::string fat = last.bitmap.substr(area, f.fatBytes);
    for (uint32_t k = 0; k < f.fats; ++k) out.Write(f.fatStart + k * f.fatBytes, fat);
    if (f.bits == 16) out.Write(f.rootStart, last.bitmap.substr(area + f.fatBytes, f.rootBytes));
  }

  // Every file and folder of the volume, as mcopy gives them.
  std::map<std::string, std::string> Files(const std::string& image) {
    const std::string out = s_folder + "/out";
    fs::remove_all(out);
    fs::create_directories(out);
    disktest::Run({"/usr/bin/mcopy", "-s", "-n", "-i", image, "::/", out + "/"});
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const std::string rel = e.path().string().substr(out.size());
      files[rel] = e.is_directory() ? "<dir>" : ReadWholeFile(e.path().string());
    }
    return files;
  }

  // Checks the set against the volume: the bitmap, the digests, the stored
  // clusters; answers the rebuilt volume's path.
  void ExpectExactImage(const SetFiles& set, const std::string& image) {
    const FatLayout f = LayoutOf(image);
    const Segment& last = set.segments.back();
    ASSERT_EQ(last.clusterSize, f.clusterBytes);
    ASSERT_EQ(last.fileSystem, f.bits == 16 ? 1 : 2);
    std::set<uint64_t> used = UsedByTable(image, f);
    if (f.bits == 32) used.insert(f.rootCluster - 2);
    uint64_t ordinal = 0;
    const std::vector<std::string> clusters = Clusters(set);
    ImageFile volume(image);
    for (uint64_t i = 0; i < f.clusters; ++i) {
      const bool set_ = Bit(last.bitmap, i);
      ASSERT_EQ(set_, used.count(i) == 1) << "cluster index " << i;
      if (!set_) continue;
      const std::string bytes = volume.Read(f.dataStart + i * f.clusterBytes, f.clusterBytes);
      ASSERT_LT(ordinal, clusters.size());
      EXPECT_EQ(clusters[ordinal], bytes) << "cluster index " << i;
      EXPECT_EQ(last.md5.substr(ordinal * 16, 16), Md5Of(bytes)) << "cluster index " << i;
      ++ordinal;
    }
    EXPECT_EQ(ordinal, clusters.size());
    EXPECT_EQ(last.md5.size(), ordinal * 16);
    EXPECT_EQ(last.clusters, ordinal);
    EXPECT_EQ(last.highest, *used.rbegin());
  }

  static void ExpectSameFiles(const std::map<std::string, std::string>& got,
                              const std::map<std::string, std::string>& want) {
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      auto it = got.find(name);
      if (it == got.end()) {
        ADD_FAILURE() << name << " is missing";
        continue;
      }
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }

  std::string Rebuild(const std::vector<const SetFiles*>& chain, const std::string& image, int bits, int spc,
                      uint64_t mib, const std::string& options = "") {
    const std::string target = MakeVolume("rebuilt", bits, spc, mib, "", options);
    const FatLayout f = LayoutOf(image);
    for (const SetFiles* set : chain) ApplySet(*set, target, f);
    if (f.bits == 32) {
      // The free count of the information sector is not the image's: unknown.
      const uint64_t info = Le(disktest::ReadRange(target, 48, 2), 0, 2) * 512ull;
      disktest::WriteRange(target, info + 488, std::string(8, '\xFF'));
    }
    disktest::Run({"/usr/sbin/fsck.fat", "-n", target});
    return target;
  }
};

TEST(Md5Test, RfcVectorsAndOpensslAgree) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& [text, hex] : vectors) EXPECT_EQ(Hex(Md5Of(text)), hex) << text;
  // Lengths around the 64-byte block and the 56-byte padding edge, and a
  // cluster, against openssl in one run.
  char pattern[] = "/tmp/md5XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::vector<std::string> argv = {"/usr/bin/openssl", "dgst", "-md5", "-r"};
  std::vector<std::string> inputs;
  for (size_t n : {55, 56, 63, 64, 65, 119, 120, 4096, 65536}) {
    inputs.push_back(Noise(n, static_cast<unsigned>(n)));
    argv.push_back(std::string(pattern) + "/" + std::to_string(n));
    WriteWholeFile(argv.back(), inputs.back());
  }
  std::istringstream lines(disktest::Run(argv));
  for (const std::string& input : inputs) {
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.substr(0, 32), Hex(Md5Of(input))) << input.size();
  }
  // The digest of pieces equals the digest of the whole.
  MD5Context c;
  MD5Init(&c);
  MD5Update(&c, inputs[7].data(), 100);
  MD5Update(&c, inputs[7].data() + 100, inputs[7].size() - 100);
  BYTE d[16];
  MD5Final(d, &c);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 16), Md5Of(inputs[7]));
  fs::remove_all(pattern);
}

// The pieces side by side give each piece's own digest, whatever the
// piece's length against the 64-byte block and the padding edge and however
// many pieces (the wide lanes, the narrower ones and the rest one by one),
// and write nothing past the last digest.
TEST(Md5Test, PiecesSideBySideGiveEachPiecesOwnDigest) {
  const std::string data = Noise(40 * 4096 + 64, 35);
  const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
  for (size_t piece : {0, 1, 55, 56, 63, 64, 65, 119, 120, 511, 512, 4096}) {
    for (size_t count : {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 33, 40}) {
      if (piece * count > data.size()) continue;
      std::vector<BYTE> digests(16 * count + 16, 0xEE);
      MD5DigestPieces(bytes, piece, count, digests.data());
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::string(reinterpret_cast<char*>(digests.data() + 16 * i), 16), Md5Of(data.substr(i * piece, piece)))
            << "piece " << piece << " count " << count << " digest " << i;
      }
      ASSERT_EQ(digests[16 * count], 0xEE) << "piece " << piece << " count " << count;
    }
  }
}

// The two threads of the digester share each call's pieces: every digest
// lands in its piece's place, calls of every size follow one another on the
// same helper, and the work given alongside runs once per call while the
// helper digests.
TEST(Md5Test, PieceDigesterPutsEachPiecesDigestInItsPlace) {
  const std::string data = Noise(70 * 4096, 34);
  const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
  CPieceDigester digester;
  int alongside = 0;
  for (int round = 0; round < 300; ++round) {
    const size_t piece = round % 3 == 0 ? 512 : 4096;
    const size_t count = static_cast<size_t>(round * 7 % 65);
    const size_t first = static_cast<size_t>(round % 5);
    std::vector<BYTE> digests(16 * count + 16, 0xEE);
    digester.Digest(bytes + first * piece, piece, count, digests.data(), [&] { ++alongside; });
    for (size_t i = 0; i < count; ++i) {
      const std::string one = data.substr((first + i) * piece, piece);
      ASSERT_EQ(std::string(reinterpret_cast<char*>(digests.data() + 16 * i), 16), Md5Of(one))
          << "round " << round << " piece " << i;
    }
    ASSERT_EQ(digests[16 * count], 0xEE) << "round " << round;
  }
  EXPECT_EQ(alongside, 300);
}

struct VolumeCase {
  const char* name;
  int bits, spc;
  uint64_t mib;
  bool compress;
  bool fillToEnd;
  const char* options;
};

TEST_F(ImageBackupTest, FullImageHoldsExactlyTheUsedClustersAndRebuildsTheVolume) {
  const VolumeCase cases[] = {
      {"f16_1k", 16, 2, 6, true, true, ""},
      // The format keeps the root folder's length in 16 bits.
      {"f16_64k", 16, 128, 260, false, false, "-a -r 512"},
      {"f32_4k", 32, 8, 260, true, false, ""},
  };
  int id = 10;
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fill =
        "printf one >\"$L/one.txt\"\nmcopy -i \"$I\" \"$L/one.txt\" ::/one.txt\n"
        "head -c 700000 /dev/urandom >\"$L/big.bin\"\nmcopy -i \"$I\" \"$L/big.bin\" ::/big.bin\n"
        "mmd -i \"$I\" ::/sub ::/sub/deeper\n"
        "for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17; do printf \"file $k\" >\"$L/f$k.txt\"; done\n"
        "mcopy -i \"$I\" \"$L\"/f*.txt ::/sub/\n"
        "yes text | head -c 300000 >\"$L/deep.txt\"\nmcopy -i \"$I\" \"$L/deep.txt\" ::/sub/deeper/pagefile.sys\n"
        ": >\"$L/empty\"\nmcopy -i \"$I\" \"$L/empty\" ::/empty.dat\n";
    if (c.fillToEnd) {
      // The rest of the volume in one file, up to its last cluster.
      fill += "free=$(mdir -i \"$I\" ::/ | grep 'bytes free' | tr -dc 0-9)\n"
              "head -c \"$free\" /dev/urandom >\"$L/rest.bin\"\nmcopy -i \"$I\" \"$L/rest.bin\" ::/rest.bin\n";
    }
    const std::string image = MakeVolume(c.name, c.bits, c.spc, c.mib, fill, c.options);
    if (c.fillToEnd) {
      const FatLayout f = LayoutOf(image);
      ASSERT_EQ(UsedByTable(image, f).size(), f.clusters) << "the volume is not full";
    }
    const std::map<std::string, std::string> files = Files(image);
    UseVolume(image);
    fs::remove_all(Root().OnC("Images"));
    fs::create_directories(Root().OnC("Images"));
    WriteJob(id, std::string("compression=\"") + (c.compress ? "1" : "0") + "\" verification=\"1\"");
    ASSERT_EQ(RunJob(id), 0) << Report();
    EXPECT_NE(Report().find("KPL040"), std::string::npos) << Report();
    EXPECT_NE(Report().find("KPL133"), std::string::npos) << "verified: " << Report();
    EXPECT_EQ(ImageFiles(), std::vector<std::string>{"vol_f.QPF"});
    const SetFiles set = ReadSet("vol_f.QPF");
    const Segment& last = set.segments.back();
    EXPECT_EQ(last.compression, c.compress ? 5 : 1);
    EXPECT_EQ(last.chainPosition, 1u);
    EXPECT_EQ(last.trailerDrive, 6);
    EXPECT_EQ(last.backupTypeInfo, 1);
    ExpectExactImage(set, image);
    const std::string rebuilt = Rebuild({&set}, image, c.bits, c.spc, c.mib, c.options);
    ExpectSameFiles(Files(rebuilt), files);
    ++id;
  }
}

// Takes the set from its user just before the read-back check opens it:
// owner root, 0600. The change is made on a thread of the service's own,
// as the opening thread acts as the job's user.
class TakeSetBeforeReadBack : public platform::EnvWrapper {
 public:
  explicit TakeSetBeforeReadBack(std::string path) : EnvWrapper(nullptr), m_path(std::move(path)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    // The folder starts empty: the first reading of the set once it is
    // there is the check's.
    if (path == m_path && (flags & O_ACCMODE) == O_RDONLY && !m_taken && ::access(m_path.c_str(), F_OK) == 0) {
      m_taken = true;
      std::thread([this] {
        platform::RevertToSelf();
        m_changed = ::chown(m_path.c_str(), 0, 0) == 0 && ::chmod(m_path.c_str(), 0600) == 0;
      }).join();
    }
    return EnvWrapper::Open(path, flags, mode, fd);
  }
  bool changed() const { return m_changed; }

 private:
  std::string m_path;
  bool m_taken = false, m_changed = false;
};

// The read-back check reads the set where the job named it as the job's
// user, as it was written: a set that user can no longer read fails the
// check, however the service could read it.
TEST_F(ImageBackupTest, TheReadBackCheckReadsTheSetAsTheJobsUser) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a job user";
  const disktest::TempUser account("klvf");
  ASSERT_NE(account.uid, 0u);
  ::chmod(Root().Path().c_str(), 0755);
  for (const char* folder : {"identity/logind/seats", "identity/logind/sessions", "identity/proc"})
    fs::create_directories(Root().Under(folder));
  const std::string image = MakeVolume("readback", 16, 1, 8, kSmallFill);
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + image +
                          "\n[identity]\nlogind=identity/logind\nutmp=identity/utmp\nproc=identity/proc\n");
  disktest::SetDefaultJobUser(account.name);
  ASSERT_EQ(::chown(Root().OnC("Images").c_str(), account.uid, static_cast<gid_t>(-1)), 0);
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the set taken from the user before the check" : "the user's own set");
    for (const auto& e : fs::directory_iterator(Root().OnC("Images"))) fs::remove(e.path());
    const int id = taken ? 31 : 30;
    WriteJob(id, "compression=\"1\" verification=\"1\"");
    TakeSetBeforeReadBack take(Root().OnC("Images/vol_f.QPF"));
    int result = -1;
    {
      std::optional<platform::ScopedEnv> scope;
      if (taken) scope.emplace(take);
      result = RunJob(id);
    }
    const std::string report = Report();
    if (taken) {
      EXPECT_TRUE(take.changed());
      EXPECT_NE(result, 0) << report;
      EXPECT_EQ(report.find("KPL133"), std::string::npos) << report;
      EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
    } else {
      EXPECT_EQ(result, 0) << report;
      EXPECT_NE(report.find("KPL133"), std::string::npos) << report;
    }
  }
}

// A spanned full image, then two chained images: the first after files
// changed and were added, the second of the unchanged volume.
TEST_F(ImageBackupTest, SpannedSetAndChainOfIncrementalImages) {
  // Written with a write time an hour ahead, so that the change scan sees
  // them whatever the clock's two-second steps.
  auto later = [](const std::string& local, const std::string& target) {
    return "touch -d '+1 hour' \"$L/" + local + "\"\nmcopy -m -o -i \"$I\" \"$L/" + local + "\" ::/" + target + "\n";
  };
  const std::string image = MakeVolume("chain", 16, 1, 8, std::string(kSmallFill) +
                                       "head -c 2600000 /dev/urandom >\"$L/more.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  UseVolume(image);
  WriteJob(60, "compression=\"0\" span_size=\"1\"");
  ASSERT_EQ(RunJob(60), 0) << Report();
  const std::vector<std::string> names = ImageFiles();
  ASSERT_GE(names.size(), 3u);
  std::vector<std::string> expected;
  for (size_t n = 1; n < names.size(); ++n) expected.push_back("vol_f_00" + std::to_string(n) + ".QPF");
  expected.push_back("vol_f.QPF");
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  const SetFiles full = ReadSet("vol_f.QPF");
  for (size_t k = 0; k < full.segments.size(); ++k) {
    SCOPED_TRACE(k);
    const Segment& seg = full.segments[k];
    EXPECT_LE(full.raw[k].size(), 1u << 20) << "a segment larger than its span";
    EXPECT_EQ(seg.listFlag, 1);
    ASSERT_EQ(seg.segmentNames.size(), k + 1);
    for (size_t j = 0; j <= k; ++j) EXPECT_EQ(platform::ToUtf8(seg.segmentNames[j]), expected[j]);
    EXPECT_EQ(seg.chainStamp, full.segments.back().creationHeader);
    // Every segment's blocks lie in it.
    for (const imagecheck::Block& b : seg.blocks) EXPECT_LE(b.segment, k + 1);
  }
  EXPECT_NE(Report().find("KPL031; Backup complete with multi-files:" + expected[0]), std::string::npos) << Report();
  ExpectExactImage(full, image);
  const std::string before = ReadWholeFile(image);
  const std::set<uint64_t> usedBefore = UsedByTable(image, LayoutOf(image));

  // Changed in place, grown, and new.
  disktest::Run({"/bin/sh", "-c",
                 "set -e\nI='" + image + "'\nL='" + s_folder + "/chain.files'\n"
                 "printf ONE >\"$L/one.txt\"\n" + later("one.txt", "one.txt") +
                 "head -c 5000 /dev/urandom >\"$L/deep.txt\"\n" + later("deep.txt", "sub/deeper/deep.txt") +
                 "head -c 70000 /dev/urandom >\"$L/new.bin\"\n" + later("new.bin", "sub/new.bin")});
  const std::map<std::string, std::string> files = Files(image);
  ASSERT_EQ(RunJob(60), 0) << Report();
  const SetFiles second = ReadSet("vol_f_2.QPF");
  const Segment& two = second.segments.back();
  EXPECT_EQ(two.chainPosition, 2u);
  EXPECT_EQ(two.chainPositionHeader, 2u);
  EXPECT_EQ(two.backupTypeHeader, 3);
  EXPECT_EQ(two.backupTypeInfo, 3);
  EXPECT_EQ(two.chainStamp, full.segments.back().chainStamp);
  ASSERT_EQ(two.changeBytes, two.bitmapBytes - LayoutOf(image).fatBytes - LayoutOf(image).rootBytes);
  // Stored: exactly the used clusters whose bytes are not those of the
  // full image.
  const FatLayout f = LayoutOf(image);
  const std::set<uint64_t> usedNow = UsedByTable(image, f);
  const std::vector<std::string> stored = Clusters(second);
  size_t next = 0, differing = 0;
  ImageFile volume(image);
  for (uint64_t i = 0; i < f.clusters; ++i) {
    const bool used = usedNow.count(i) == 1;
    ASSERT_EQ(Bit(two.bitmap, i), used) << i;
    const uint64_t at = f.dataStart + i * f.clusterBytes;
    const std::string now = volume.Read(at, f.clusterBytes);
    const bool differs = used && (usedBefore.count(i) == 0 || before.compare(at, f.clusterBytes, now) != 0);
    EXPECT_EQ(Bit(two.change, i), differs) << "cluster index " << i;
    if (!differs) continue;
    ++differing;
    ASSERT_LT(next, stored.size());
    EXPECT_EQ(stored[next++], now) << i;
  }
  EXPECT_GT(differing, 3u);
  EXPECT_EQ(next, stored.size());
  EXPECT_EQ(two.clusters, stored.size());
  EXPECT_EQ(two.md5.size(), usedNow.size() * 16);

  ASSERT_EQ(RunJob(60), 0) << Report();
  const SetFiles third = ReadSet("vol_f_3.QPF");
  const Segment& three = third.segments.back();
  EXPECT_EQ(three.chainPosition, 3u);
  EXPECT_EQ(three.chainStamp, full.segments.back().chainStamp);
  EXPECT_TRUE(three.blocks.empty());
  EXPECT_EQ(three.change, std::string(three.changeBytes, '\0'));
  EXPECT_EQ(three.md5, two.md5);

  const std::string rebuilt = Rebuild({&full, &second, &third}, image, 16, 1, 8);
  ExpectSameFiles(Files(rebuilt), files);
}

// The blocks are read ahead of the ones being stored, yet the tail of a
// segment cut before a block holds the rank index as far as that block's
// walk reached and no further (entries past it zero), as a set made one
// block at a time does; a reader of the segment alone finds it the same.
TEST_F(ImageBackupTest, ACutSegmentsRankIndexEndsAtTheBlockItWasCutBefore) {
  const std::string image = MakeVolume("cuts", 16, 1, 12, std::string(kSmallFill) +
                                       "head -c 4000000 /dev/urandom >\"$L/more.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n"
                                       "yes text | head -c 2000000 >\"$L/text.txt\"\n"
                                       "mcopy -i \"$I\" \"$L/text.txt\" ::/text.txt\n");
  UseVolume(image);
  int id = 70;
  for (const char* compression : {"0", "1"}) {
    SCOPED_TRACE(compression);
    fs::remove_all(Root().OnC("Images"));
    fs::create_directories(Root().OnC("Images"));
    WriteJob(id, std::string("compression=\"") + compression + "\" span_size=\"1\"");
    ASSERT_EQ(RunJob(id++), 0) << Report();
    const SetFiles set = ReadSet("vol_f.QPF");
    ASSERT_GE(set.segments.size(), 4u);
    const Segment& last = set.segments.back();
    // Cluster index of each used ordinal.
    std::vector<uint64_t> clusterOf;
    for (uint64_t i = 0; i < uint64_t{last.bitmapBytes} * 8 && i / 8 < last.bitmap.size(); ++i) {
      if (Bit(last.bitmap, i)) clusterOf.push_back(i);
    }
    for (size_t k = 0; k + 1 < set.segments.size(); ++k) {
      SCOPED_TRACE(k);
      const Segment& seg = set.segments[k];
      const imagecheck::Block* next = nullptr;
      for (const imagecheck::Block& b : last.blocks) {
        if (b.segment == k + 2) {
          next = &b;
          break;
        }
      }
      ASSERT_NE(next, nullptr);
      const uint64_t lastOrdinal = next->firstOrdinal + next->rawLength / last.clusterSize - 1;
      ASSERT_LT(lastOrdinal, clusterOf.size());
      const uint64_t reached = clusterOf[lastOrdinal] / 8;  // the last entry the walk wrote
      ASSERT_EQ(seg.rank.size(), last.rank.size());
      uint64_t used = 0;
      for (uint64_t e = 0; e * 4 < seg.rank.size(); ++e) {
        uint32_t entry = 0;
        std::memcpy(&entry, seg.rank.data() + e * 4, 4);
        const uint32_t want = e >= 1 && e <= reached ? static_cast<uint32_t>(used) : 0;
        ASSERT_EQ(entry, want) << "entry " << e << ", the walk reached " << reached;
        for (int bit = 0; bit < 8; ++bit) used += Bit(last.bitmap, e * 8 + bit) ? 1 : 0;
      }
    }
  }
}

// An NTFS volume made by mkntfs and filled with ntfscp: the full image holds
// exactly the clusters of the volume's own $Bitmap (as ntfscat reads it),
// the chained image after a change the clusters that changed, and the
// volume rebuilt from the two gives every file back.
TEST_F(ImageBackupTest, NtfsImagesFollowTheVolumesOwnBitmap) {
  const std::string image = s_folder + "/ntfs.img";
  const std::string local = s_folder + "/ntfs.files";
  fs::create_directories(local);
  disktest::MakeSparseFile(image, 24u << 20);
  WriteWholeFile(local + "/big.bin", Noise(700000, 7));
  WriteWholeFile(local + "/text.txt", std::string(20000, 'x'));
  disktest::Run({"/bin/sh", "-c",
                 "set -e\n/usr/sbin/mkntfs -q -F -f -c 4096 '" + image + "' >/dev/null\n"
                 "/usr/sbin/ntfscp -f '" + image + "' '" + local + "/big.bin' big.bin\n"
                 "/usr/sbin/ntfscp -f '" + image + "' '" + local + "/text.txt' text.txt\n"});
  const uint64_t clusters = fs::file_size(image) / 4096;
  auto bitmapOf = [&](const std::string& img) { return disktest::Run({"/usr/bin/ntfscat", "-i", "6", img}); };
  // The bytes of every used cluster of the volume, by index; past the file
  // system's own end (the boot sector's copy) zeros.
  auto usedClusters = [&](const std::string& img) {
    const std::string bits = bitmapOf(img);
    const uint64_t end = (static_cast<uint64_t>(Le(disktest::ReadRange(img, 44, 4), 0, 4)) << 32 |
                          Le(disktest::ReadRange(img, 40, 4), 0, 4)) * 512;
    std::map<uint64_t, std::string> used;
    ImageFile volume(img);
    for (uint64_t i = 0; i < clusters && i / 8 < bits.size(); ++i) {
      if (!Bit(bits, i)) continue;
      std::string bytes = volume.Read(i * 4096, 4096);
      if (i * 4096 + 4096 > end) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(end - i * 4096), bytes.end(), '\0');
      used[i] = bytes;
    }
    return used;
  };
  UseVolume(image);
  WriteJob(70, "compression=\"1\"");
  ASSERT_EQ(RunJob(70), 0) << Report();
  EXPECT_NE(Report().find("No snapshot was taken: the live volume is imaged."), std::string::npos) << Report();
  const SetFiles full = ReadSet("vol_f.QPF");
  const Segment& one = full.segments.back();
  EXPECT_EQ(one.fileSystem, 3);
  EXPECT_EQ(one.clusterSize, 4096u);
  const std::map<uint64_t, std::string> before = usedClusters(image);
  {
    const std::vector<std::string> stored = Clusters(full);
    ASSERT_EQ(stored.size(), before.size());
    size_t k = 0;
    for (uint64_t i = 0; i < clusters; ++i) {
      EXPECT_EQ(Bit(one.bitmap, i), before.count(i) == 1) << "cluster " << i;
      if (before.count(i) == 0) continue;
      EXPECT_TRUE(stored[k] == before.at(i)) << "cluster " << i;
      EXPECT_EQ(one.md5.substr(k * 16, 16), Md5Of(before.at(i))) << "cluster " << i;
      ++k;
    }
  }

  // ntfscp leaves the times of a file it overwrites as they were, so the
  // change is told by new files.
  WriteWholeFile(local + "/text2.txt", std::string(20000, 'y'));
  WriteWholeFile(local + "/new.bin", Noise(90000, 8));
  disktest::Run({"/bin/sh", "-c",
                 "set -e\n/usr/sbin/ntfscp -f '" + image + "' '" + local + "/text2.txt' text2.txt\n"
                 "/usr/sbin/ntfscp -f '" + image + "' '" + local + "/new.bin' new.bin\n"});
  ASSERT_EQ(RunJob(70), 0) << Report();
  const SetFiles second = ReadSet("vol_f_2.QPF");
  const Segment& two = second.segments.back();
  EXPECT_EQ(two.chainPosition, 2u);
  EXPECT_EQ(two.backupTypeInfo, 3);
  const std::map<uint64_t, std::string> after = usedClusters(image);
  const std::vector<std::string> stored = Clusters(second);
  size_t k = 0, changed = 0;
  for (uint64_t i = 0; i < clusters; ++i) {
    if (!Bit(two.change, i)) continue;
    ASSERT_EQ(after.count(i), 1u) << "a stored cluster that is not used: " << i;
    ASSERT_LT(k, stored.size());
    EXPECT_TRUE(stored[k++] == after.at(i)) << i;
    // A stored cluster differs from the full image's.
    EXPECT_TRUE(before.count(i) == 0 || before.at(i) != after.at(i)) << i;
  }
  for (const auto& [i, bytes] : after) changed += before.count(i) == 0 || before.at(i) != bytes;
  EXPECT_EQ(k, stored.size());
  EXPECT_EQ(k, changed) << "every changed cluster is stored";

  // The volume from the two images: every used cluster where it was.
  const std::string rebuilt = s_folder + "/ntfs-rebuilt.img";
  fs::remove(rebuilt);
  disktest::MakeSparseFile(rebuilt, fs::file_size(image));
  {
    ImageFile out(rebuilt);
    for (const SetFiles* set : {&full, &second}) {
      const Segment& last = set->segments.back();
      const std::vector<std::string> data = Clusters(*set);
      size_t next = 0;
      for (uint64_t i = 0; i < clusters; ++i) {
        if (!Bit(last.bitmap, i) || (last.changeBytes > 0 && !Bit(last.change, i))) continue;
        out.Write(i * 4096, data.at(next++));
      }
    }
  }
  for (const char* name : {"big.bin", "text.txt", "text2.txt", "new.bin"})
    EXPECT_TRUE(disktest::Run({"/usr/bin/ntfscat", "-f", rebuilt, name}) == ReadWholeFile(local + "/" + name)) << name;
}

// Damage written into a volume before its image is taken: each ends the
// job with 29 and leaves nothing in the destination.
struct Damage {
  const char* name;
  // (image, layout) -> patch the image
  void (*apply)(const std::string& image, const FatLayout& f);
};

// The first cluster and place of the directory entry named `name83` (the
// 11 characters of its short name) in the volume.
uint64_t EntryAt(const std::string& image, const char* name83) {
  const std::string bytes = ReadWholeFile(image);
  const size_t at = bytes.find(name83);
  EXPECT_NE(at, std::string::npos) << name83;
  return at;
}
uint32_t FirstCluster(const std::string& image, const char* name83) {
  return Le(disktest::ReadRange(image, EntryAt(image, name83) + 26, 2), 0, 2);
}
void SetFatEntry(const std::string& image, const FatLayout& f, uint32_t cluster, uint32_t value) {
  for (uint32_t k = 0; k < f.fats; ++k) {
    disktest::WriteRange(image, f.fatStart + k * f.fatBytes + cluster * 2,
                         std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
  }
}
void SetFirstCluster(const std::string& image, const char* name83, uint32_t value) {
  disktest::WriteRange(image, EntryAt(image, name83) + 26,
                       std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
}

const Damage kDamages[] = {
    {"cycle", [](const std::string& i, const FatLayout& f) {
       const uint32_t first = FirstCluster(i, "BIG     BIN");
       SetFatEntry(i, f, first + 5, first);
     }},
    {"chain into a free cluster", [](const std::string& i, const FatLayout& f) {
       SetFatEntry(i, f, FirstCluster(i, "BIG     BIN") + 3, f.clusters);  // the last cluster is free
     }},
    {"chain into a bad cluster", [](const std::string& i, const FatLayout& f) {
       const uint32_t first = FirstCluster(i, "BIG     BIN");
       SetFatEntry(i, f, first + 2, f.clusters);
       SetFatEntry(i, f, f.clusters, 0xFFF7);
     }},
    {"folder loop", [](const std::string& i, const FatLayout&) {
       SetFirstCluster(i, "DEEPER     ", FirstCluster(i, "SUB        "));
     }},
    {"first cluster out of range", [](const std::string& i, const FatLayout&) {
       SetFirstCluster(i, "DEEPER     ", 0xFFF0);
     }},
};

TEST_F(ImageBackupTest, DamagedVolumesEndTheJobWithTheirCodeAndWriteNoSet) {
  int id = 30;
  const std::string sound = MakeVolume("sound", 16, 1, 4, kSmallFill);
  const std::string image = s_folder + "/damaged.img";
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    fs::copy_file(sound, image, fs::copy_options::overwrite_existing);
    d.apply(image, LayoutOf(image));
    UseVolume(image);
    WriteJob(id, "compression=\"1\"");
    EXPECT_EQ(RunJob(id), 29);
    const std::string report = Report();
    EXPECT_NE(report.find("The file system of the volume is damaged. \r\nKPL100; Error end"), std::string::npos)
        << report;
    EXPECT_TRUE(ImageFiles().empty());
    ++id;
  }
}

// Fails what the table says at the destination or the volume; each ends
// with its code and report line and leaves no file behind.
TEST_F(ImageBackupTest, FaultsAtTheFileSeamEndTheJobAndLeaveNoSet) {
  const std::string image = MakeVolume("faults", 16, 1, 4, std::string(kSmallFill) +
                                       "head -c 2500000 /dev/urandom >\"$L/more.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  UseVolume(image);
  const std::u16string images = u"C:\\Images";
  struct Case {
    const char* name;
    std::function<void(platform::FaultEnv&)> arm;
    int code;
    const char* line;
    // The segment or folder the failed system call was on, and the
    // system's reason, after the line's text; none for a full disk, whose
    // line is its reason, and for a read of the volume.
    const char* named = nullptr;
  };
  const Case cases[] = {
      {"no room at all", [&](platform::FaultEnv& e) { e.LimitFolder(images.c_str(), 0); }, 1101,
       "KPL101; Not enough space!"},
      {"full at a later segment", [&](platform::FaultEnv& e) { e.LimitFolder(images.c_str(), 1536 * 1024); }, 1101,
       "KPL101; Not enough space!"},
      {"full within the first segment", [&](platform::FaultEnv& e) { e.DiskFullAfter(300000, images.c_str()); }, 1101,
       "KPL101; Not enough space!"},
      {"a failed write", [&](platform::FaultEnv& e) { e.Fail(platform::FaultOp::Write, images.c_str(), EIO, 1); },
       1133, "KPL133; Cannot write file!", "C:\\Images\\vol_f.QPF: Input/output error"},
      {"a failed rename", [&](platform::FaultEnv& e) { e.Fail(platform::FaultOp::Rename, images.c_str(), EIO); },
       1133, "KPL133; Cannot write file!", "C:\\Images\\vol_f.QPF: Input/output error"},
      {"a failed sync", [&](platform::FaultEnv& e) { e.Fail(platform::FaultOp::Sync, images.c_str(), EIO, 1); },
       1133, "KPL133; Cannot write file!", "C:\\Images\\vol_f.QPF: Input/output error"},
      {"no segment file", [&](platform::FaultEnv& e) { e.Fail(platform::FaultOp::Open, images.c_str(), EACCES); },
       1131, "KPL131; Cannot create file!", "C:\\Images\\vol_f.QPF: Permission denied"},
      {"a short volume read", [&](platform::FaultEnv& e) { e.EndReadsAt(image, 2u << 20); }, 1132,
       "KPL132; Cannot read file!"},
  };
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJob(id, "compression=\"0\" span_size=\"1\"");
    int result = 0;
    {
      platform::FaultEnv faults;
      platform::ScopedEnv scope(faults);
      c.arm(faults);
      result = RunJob(id);
    }
    EXPECT_EQ(result, c.code);
    const std::string report = Report();
    const std::string line = std::string(c.line) + (c.named ? std::string(" ") + c.named : std::string());
    EXPECT_NE(report.find(line + " \r\nKPL100; Error end"), std::string::npos) << report;
    EXPECT_TRUE(ImageFiles().empty()) << ImageFiles().size();
    ++id;
  }
}

// The syncs of the descriptors open on one path, from any thread.
class PathSyncCountEnv : public platform::EnvWrapper {
 public:
  explicit PathSyncCountEnv(std::string path) : EnvWrapper(nullptr), m_path(std::move(path)) {}
  int Sync(int fd) override {
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == m_path) ++m_syncs;
    return EnvWrapper::Sync(fd);
  }
  int syncs() const { return m_syncs.load(); }

 private:
  const std::string m_path;
  std::atomic<int> m_syncs{0};
};

// A segment larger than the writer's interval is synced along the way as
// well as at its close; the system reports a failed write-back to one sync
// only, so a failed sync along the way fails the job even when the closing
// one succeeds.
TEST_F(ImageBackupTest, ALargeSegmentIsSyncedAsItGrowsAndAFailedSyncEndsTheJob) {
  const std::string image = MakeVolume("behind", 16, 8, 64, std::string(kSmallFill) +
                                       "head -c 40000000 /dev/urandom >\"$L/large.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/large.bin\" ::/large.bin\n");
  UseVolume(image);
  const std::u16string images = u"C:\\Images";
  WriteJob(80, "compression=\"0\"");
  {
    const std::string segment = Root().OnC("Images") + "/vol_f.QPF";
    fs::create_directories(Root().OnC("Images"));

    PathSyncCountEnv count(fs::canonical(Root().OnC("Images")).string() + "/vol_f.QPF");
    platform::ScopedEnv scope(count);
    ASSERT_EQ(RunJob(80), 0) << Report();
    ASSERT_EQ(ImageFiles().size(), 1u);
    EXPECT_GE(fs::file_size(segment), imgcore::kFlushBehindBytes);
    EXPECT_GE(count.syncs(), 2) << "the segment was synced at its close only";
  }
  // A full image again, not the next of a chain.
  fs::remove_all(Root().OnC("Images"));
  fs::create_directories(Root().OnC("Images"));
  WriteJob(81, "compression=\"0\"");
  int result = 0;
  int hits = 0;
  {
    // Only the first sync fails: the one behind the writer.
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    const int rule = faults.Fail(platform::FaultOp::Sync, images.c_str(), EIO, 0, 1);
    result = RunJob(81);
    hits = faults.Hits(rule);
  }
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(result, 1133);
  const std::string report = Report();
  EXPECT_NE(report.find("KPL133; Cannot write file! C:\\Images\\vol_f.QPF: Input/output error \r\nKPL100; Error end"),
            std::string::npos)
      << report;
  EXPECT_TRUE(ImageFiles().empty()) << ImageFiles().size();
}

// The paths of the descriptors synced through the file layer, and whether
// the job's report had its end line by then.
class SyncRecordingEnv : public platform::EnvWrapper {
 public:
  explicit SyncRecordingEnv(std::function<std::string()> report) : EnvWrapper(nullptr), m_report(std::move(report)) {}
  int Sync(int fd) override {
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    synced.push_back(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("?"));
    if (m_report().find("KPL040") != std::string::npos) afterEnd = true;
    return EnvWrapper::Sync(fd);
  }
  std::vector<std::string> synced;
  bool afterEnd = false;

 private:
  std::function<std::string()> m_report;
};

// Every segment of a spanned image is synced when it is closed, and the
// folder after the renames, before the report's end line.
TEST_F(ImageBackupTest, EverySegmentAndTheFolderAreSyncedBeforeTheEndLine) {
  const std::string image = MakeVolume("synced", 16, 1, 4, std::string(kSmallFill) +
                                       "head -c 2500000 /dev/urandom >\"$L/more.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  UseVolume(image);
  WriteJob(70, "compression=\"0\" span_size=\"1\"");
  SyncRecordingEnv env([&] {
    const auto folder = Root().Under(std::string(kDataFolder) + "/Reports");
    return fs::exists(folder) ? Report() : std::string();
  });
  {
    platform::ScopedEnv scope(env);
    ASSERT_EQ(RunJob(70), 0) << Report();
  }
  const std::vector<std::string> names = ImageFiles();
  ASSERT_GE(names.size(), 3u);
  const std::string folder = fs::canonical(Root().OnC("Images")).string();
  EXPECT_EQ(std::count(env.synced.begin(), env.synced.end(), folder + "/vol_f.QPF"), static_cast<long>(names.size()))
      << ::testing::PrintToString(env.synced);
  const auto last = std::find(env.synced.rbegin(), env.synced.rend(), folder + "/vol_f.QPF");
  EXPECT_NE(std::find(env.synced.rbegin(), last, folder), last) << "the folder after the last segment";
  EXPECT_FALSE(env.afterEnd);
}

// Sets the command word to 612 when the job writes its first progress line,
// which comes after the first block was gathered.
class CancelOnProgressEnv : public platform::EnvWrapper {
 public:
  explicit CancelOnProgressEnv(JobCommandWord& word) : EnvWrapper(nullptr), m_word(word) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int r = EnvWrapper::Open(path, flags, mode, fd);
    if (r == 0 && path.ends_with("_f.txt")) m_report = *fd;
    return r;
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (fd == m_report && std::string(static_cast<const char*>(buffer), count).find(std::string("K\0P\0L\0" "0\0" "2\0" "4", 11)) !=
                              std::string::npos)
      m_word = kJobCommandCancel;
    return EnvWrapper::Write(fd, buffer, count, done);
  }

 private:
  JobCommandWord& m_word;
  int m_report = -1;
};

TEST_F(ImageBackupTest, CancelDuringThePassEndsWith1121AndNoSet) {
  const std::string image = MakeVolume("cancel", 16, 1, 4, std::string(kSmallFill) +
                                       "head -c 1500000 /dev/urandom >\"$L/more.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  UseVolume(image);
  WriteJob(50, "compression=\"1\"");
  JobCommandWord word{0};
  int result = 0;
  {
    CancelOnProgressEnv env(word);
    platform::ScopedEnv scope(env);
    result = RunJob(50, &word);
  }
  EXPECT_EQ(word.load(), kJobCommandCancel) << "the pass never reported progress";
  EXPECT_EQ(result, 1121);
  const std::string report = Report();
  EXPECT_NE(report.find("KPL121; User cancelled: "), std::string::npos) << report;
  EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
  EXPECT_TRUE(ImageFiles().empty());
}


// An NTFS record whose update sequence does not check is skipped by the
// job, not trusted: the page file it describes is then not known, so its
// clusters stay in the image as the volume's own $Bitmap has them.
TEST_F(ImageBackupTest, NtfsRecordWithABadUpdateSequenceIsSkippedByTheJob) {
  const std::string local = s_folder + "/usa.files";
  fs::create_directories(local);
  WriteWholeFile(local + "/page.bin", Noise(300000, 11));
  WriteWholeFile(local + "/keep.bin", Noise(50000, 12));
  int id = 75;
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the page file's record damaged" : "the page file's record whole");
    const std::string image = s_folder + "/usa.img";
    fs::remove(image);
    disktest::MakeSparseFile(image, 8u << 20);
    disktest::Run({"/bin/sh", "-c",
                   "set -e\n/usr/sbin/mkntfs -q -F -f -c 4096 '" + image + "' >/dev/null 2>&1\n"
                   "/usr/sbin/ntfscp -f '" + image + "' '" + local + "/page.bin' pagefile.sys\n"
                   "/usr/sbin/ntfscp -f '" + image + "' '" + local + "/keep.bin' keep.bin\n"});
    const std::string info = disktest::Run({"/usr/bin/ntfsinfo", "-F", "pagefile.sys", image});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Dumping Inode ([0-9]+)"))) << info;
    const uint64_t record = std::stoull(m[1]);
    const std::string boot = disktest::ReadRange(image, 0, 512);
    const uint64_t mft = static_cast<uint64_t>(Le(boot, 0x30, 4)) * 4096;
    const uint64_t at = mft + record * 1024;
    ASSERT_EQ(disktest::ReadRange(image, at, 4), "FILE");
    if (damaged) {
      // The first sector's check word no longer matches the sequence number.
      const std::string word = disktest::ReadRange(image, at + 510, 2);
      disktest::WriteRange(image, at + 510, std::string{static_cast<char>(~word[0]), static_cast<char>(~word[1])});
    }
    const std::string bits = disktest::Run({"/usr/bin/ntfscat", "-i", "6", image});
    UseVolume(image);
    fs::remove_all(Root().OnC("Images"));
    fs::create_directories(Root().OnC("Images"));
    WriteJob(id, "compression=\"1\"");
    ASSERT_EQ(RunJob(id), 0) << Report();
    EXPECT_NE(Report().find("KPL040"), std::string::npos) << Report();
    const SetFiles set = ReadSet("vol_f.QPF");
    const Segment& last = set.segments.back();
    uint64_t used = 0, differing = 0;
    for (uint64_t i = 0; i < (8u << 20) / 4096; ++i) {
      used += Bit(bits, i);
      differing += Bit(bits, i) != Bit(last.bitmap, i);
    }
    EXPECT_EQ(last.clusters + differing, used);
    // 300,000 bytes: 74 clusters of the page file.
    EXPECT_EQ(differing, damaged ? 0u : 74u);
    ++id;
  }
}

// Kills the process, as a service stopped without warning, once the job
// has written `limit` bytes into its segment files.
class KillAfterBytesEnv : public platform::EnvWrapper {
 public:
  explicit KillAfterBytesEnv(size_t limit) : EnvWrapper(nullptr), m_limit(limit) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int r = EnvWrapper::Open(path, flags, mode, fd);
    if (r == 0 && path.find("/Images/") != std::string::npos) m_segments.insert(*fd);
    return r;
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (m_segments.count(fd) != 0 && (m_written += count) > m_limit) ::raise(SIGKILL);
    return EnvWrapper::Write(fd, buffer, count, done);
  }

 private:
  size_t m_limit;
  size_t m_written = 0;
  std::set<int> m_segments;
};

// The service dies in the middle of a spanned image: the segments it closed
// stay whole and readable, the one it was writing has no tail and is
// refused as a set, and the job's next run writes a whole new full image.
TEST_F(ImageBackupTest, ServiceKilledMidJobLeavesWholeSegmentsAndTheNextRunImagesAnew) {
  const std::string image = MakeVolume("killed", 16, 4, 16, std::string(kSmallFill) +
                                       "head -c 4000000 /dev/urandom >\"$L/more.bin\"\n"
                                       "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  const std::map<std::string, std::string> files = Files(image);
  UseVolume(image);
  WriteJob(95, "compression=\"0\" span_size=\"1\"");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KillAfterBytesEnv env(2500000);
    platform::ScopedEnv scope(env);
    RunJob(95);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the job ended before it was killed: " << status;

  const std::vector<std::string> left = ImageFiles();
  ASSERT_GE(left.size(), 3u);
  size_t closed = 0;
  for (const std::string& name : left) {
    const Segment segment = imagecheck::ReadSegment(ReadWholeFile(Root().OnC("Images/" + name)));
    if (name == "vol_f.QPF") {
      EXPECT_NE(segment.error, "") << "the open segment has no tail";
      continue;
    }
    ++closed;
    EXPECT_EQ(segment.error, "") << name;
    EXPECT_EQ(name, "vol_f_00" + std::to_string(segment.segmentNumber) + ".QPF");
    EXPECT_EQ(segment.last, 0);
  }
  EXPECT_EQ(closed + 1, left.size());
  {
    CFerrow32Doc doc;
    EXPECT_EQ(doc.ReadImageInfo(u"C:\\Images\\vol_f.QPF"), -1) << "a set without its last segment";
  }

  ASSERT_EQ(RunJob(95), 0) << Report();
  EXPECT_NE(Report().find("KPL040"), std::string::npos) << Report();
  const SetFiles set = ReadSet("vol_f.QPF");
  EXPECT_EQ(set.segments.back().chainPosition, 1u);
  ExpectExactImage(set, image);
  ExpectSameFiles(Files(Rebuild({&set}, image, 16, 4, 16)), files);
}

// The information record's total bytes are the volume's clusters (used plus
// free), never its sectors: a reader that divides them by the cluster size
// counts the clusters the volume has.
TEST_F(ImageBackupTest, TotalBytesAreUsedPlusFreeClusters) {
  const VolumeCase cases[] = {
      {"floppy12", 12, 1, 0, false, false, ""},
      {"t16", 16, 4, 9, true, false, "-f 1"},
      {"t32", 32, 1, 34, false, false, ""},
  };
  int id = 300;
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image;
    if (c.mib == 0) {
      // A 1.44 MB floppy: 2,847 clusters of 512 bytes, 2,880 sectors.
      image = s_folder + "/" + std::string(c.name) + ".img";
      disktest::MakeSparseFile(image, 1474560);
      disktest::Run({"/usr/sbin/mkfs.fat", "-F", "12", image});
      disktest::Run({"/bin/sh", "-c", "head -c 5000 /dev/urandom >'" + s_folder + "/fl.bin' && mcopy -i '" + image +
                                          "' '" + s_folder + "/fl.bin' ::/fl.bin"});
    } else {
      image = MakeVolume(c.name, c.bits, c.spc, c.mib, kSmallFill, c.options);
    }
    const FatLayout f = LayoutOf(image);
    UseVolume(image);
    fs::remove_all(Root().OnC("Images"));
    fs::create_directories(Root().OnC("Images"));
    WriteJob(id, "compression=\"0\"");
    ASSERT_EQ(RunJob(id++), 0) << Report();
    const SetFiles set = ReadSet("vol_f.QPF");
    const Segment& last = set.segments.back();
    EXPECT_EQ(last.total, static_cast<uint64_t>(f.clusters) * f.clusterBytes);
    EXPECT_EQ(last.total, last.used + last.freeBytes);
    if (c.mib == 0) {
      EXPECT_EQ(last.total, 1457664u);
    } else {
      EXPECT_EQ(last.used, UsedByTable(image, f).size() * f.clusterBytes);
    }
  }
}

// Round trips through the engine's own backup and restore onto a blank
// target of the source's size: the restore formats the target so that every
// used cluster of the image has its place, and the volume comes back whole.
class ImageRoundTripTest : public ImageBackupTest {
 protected:
  // Restores C:\Images\vol_f.QPF onto `target` as drive G; the job's result.
  int RestoreOnto(const std::string& source, const std::string& target) {
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + source + "\nG=;image=" + target + "\n");
    fs::create_directories(Root().OnC("reports"));
    CFerrow32Doc doc;
    doc.m_imagePath = u"C:\\Images\\vol_f.QPF";
    doc.m_sourceDrive = 7;
    doc.m_sourceLetter = u'G';
    doc.m_reportPath = u"C:\\reports";
    return doc.RunVolumeRestore(u"restore", 1);
  }
  std::string RestoreReport() {
    const std::string bytes = ReadWholeFile(Root().OnC("reports") + "/" +
                                            platform::ToUtf8(imgcore::ReportComputerName().str()) + "_G_report.txt");
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    return platform::ToUtf8(units);
  }
  static std::string Fsck(const std::string& image) {
    auto r = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", image});
    return r.exitCode == 0 ? std::string() : r.output + " (exit " + std::to_string(r.exitCode) + ")";
  }
};

TEST_F(ImageRoundTripTest, OneFatVolumesFullToTheirLastClusterComeBackWhole) {
  const VolumeCase cases[] = {
      {"one16", 16, 2, 5, true, true, "-f 1 -n ONEFAT"},
      {"one16s8", 16, 8, 16, false, true, "-f 1 -n ONEFAT"},
      {"one32", 32, 1, 34, true, true, "-f 1 -n ONEFAT32"},
  };
  int id = 400;
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fill = std::string(kSmallFill) +
                       "free=$(mdir -i \"$I\" ::/ | grep 'bytes free' | tr -dc 0-9)\n"
                       "head -c \"$free\" /dev/urandom >\"$L/rest.bin\"\nmcopy -i \"$I\" \"$L/rest.bin\" ::/rest.bin\n";
    const std::string image = MakeVolume(c.name, c.bits, c.spc, c.mib, fill, c.options);
    const FatLayout f = LayoutOf(image);
    ASSERT_EQ(f.fats, 1u);
    ASSERT_EQ(UsedByTable(image, f).size(), f.clusters) << "the volume is not full";
    const std::map<std::string, std::string> files = Files(image);
    UseVolume(image);
    fs::remove_all(Root().OnC("Images"));
    fs::create_directories(Root().OnC("Images"));
    WriteJob(id, std::string("compression=\"") + (c.compress ? "1" : "0") + "\"");
    ASSERT_EQ(RunJob(id++), 0) << Report();
    ASSERT_NE(Report().find("KPL040"), std::string::npos) << Report();

    const std::string target = s_folder + "/" + std::string(c.name) + "-target.img";
    fs::remove(target);
    disktest::MakeSparseFile(target, c.mib << 20);
    EXPECT_EQ(RestoreOnto(image, target), 0) << RestoreReport();
    EXPECT_NE(RestoreReport().find("KPL040"), std::string::npos) << RestoreReport();
    EXPECT_EQ(Fsck(target), "");
    const FatLayout g = LayoutOf(target);
    EXPECT_GE(g.clusters, f.clusters);
    ExpectSameFiles(Files(target), files);
    // The label is the volume's own, in the boot sector and its copy.
    const std::string boot = disktest::ReadRange(target, 0, 512);
    EXPECT_EQ(boot.substr(c.bits == 32 ? 71 : 43, 11), c.bits == 32 ? "ONEFAT32   " : "ONEFAT     ");
    if (c.bits == 32) {
      EXPECT_EQ(disktest::ReadRange(target, 6 * 512, 512), boot);
    }

    // A target of the same format one cluster short of the last used one
    // is refused before anything is written: the job never ends as a
    // success with the last file cut.
    const std::string shorter = s_folder + "/" + std::string(c.name) + "-short.img";
    fs::remove(shorter);
    disktest::MakeSparseFile(shorter, c.mib << 20);
    disktest::Run({"/bin/sh", "-c", "/usr/sbin/mkfs.fat -i 1234ABCD -F " + std::to_string(c.bits) + " -s " +
                                        std::to_string(c.spc) + " " + c.options + " '" + shorter + "' >/dev/null"});
    {
      // The same tables over one cluster's sectors fewer.
      std::string b = disktest::ReadRange(shorter, 0, 512);
      const bool small = Le(b, 19, 2) != 0;
      const uint32_t total = (small ? Le(b, 19, 2) : Le(b, 32, 4)) - static_cast<uint32_t>(c.spc);
      for (int k = 0; k < (small ? 2 : 4); ++k) b[(small ? 19 : 32) + k] = static_cast<char>(total >> (8 * k));
      disktest::WriteRange(shorter, 0, b);
      if (c.bits == 32) {
        disktest::WriteRange(shorter, 6 * 512, b);
        // Its free count is unknown now.
        for (int sector : {1, 7}) disktest::WriteRange(shorter, sector * 512 + 488, std::string(4, '\xFF'));
      }
      fs::resize_file(shorter, static_cast<uint64_t>(total) * 512);
    }
    EXPECT_EQ(Fsck(shorter), "");
    const FatLayout h = LayoutOf(shorter);
    ASSERT_EQ(h.fats, 1u);
    ASSERT_EQ(h.clusters + 1, f.clusters);
    const std::string before = ReadWholeFile(shorter);
    EXPECT_EQ(RestoreOnto(image, shorter), 1101);
    const std::string report = RestoreReport();
    EXPECT_NE(report.find("KPL101"), std::string::npos) << report;
    EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
    EXPECT_TRUE(ReadWholeFile(shorter) == before) << "the refused target was written";
  }
}

// Volume images onto the simulated writer E:, with the stand-in prompt
// program beside the test answering for the user at the console (it loads
// the next queued disc when asked for one). Every disc is listed by xorriso
// and its files extracted by it; the extracted set is read as a folder set.
class DiscImageTest : public ImageBackupTest {
 protected:
  static constexpr DWORD kDiscBlocks = 30000;  // 60 MB, sparse
  static constexpr ULONGLONG kRoomy = 40000000;

  void SetUp() override {
    ImageBackupTest::SetUp();
    ASSERT_FALSE(keepline::testing::FindProgram("xorriso").empty());
    fs::create_directories(Root().Under("shared"));
    WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
    WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                   "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    fs::create_directories(Root().Under("fixture/proc"));
    ASSERT_EQ(Drive().Create(), 0u);
  }

  // F: the source, G: a restore's target when given.
  void UseDiscVolume(const std::string& image, const std::string& target = std::string()) {
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nE=;optical=var/lib/optical/e\nF=;image=" + image +
                            (target.empty() ? std::string() : "\nG=;image=" + target) + "\n[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n");
  }
  platform::SimulatedDrive Drive() { return platform::SimulatedDrive(Root().Under("var/lib/optical/e")); }
  void Discs(int count, platform::MediumKind kind = platform::MediumKind::DvdPlusR) {
    for (int i = 1; i <= count; ++i) {
      const std::string name = "d" + std::to_string(i);
      ASSERT_EQ(Drive().CreateDisc(name, kind, kDiscBlocks), 0u);
      ASSERT_EQ(i == 1 ? Drive().InsertDisc(name) : Drive().QueueDisc(name), 0u);
    }
  }
  std::string Asked() {
    const std::string path = Root().Under("shared/asked");
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }

  void WriteDiscJob(int id, const std::string& attributes, const std::string& imageType = "drive",
                    const std::string& nodes = "<node path=\"f:\\\"/>",
                    const std::string& opticalDisk = "eject=\"0\" contain_data=\"append\" method=\"track-at-once\""
                                                     " name=\"KEEPLINE\" speed=\"8\"",
                    const std::string& destinationAttributes = "") {
    WriteWholeFile(Root().Under(std::string(kDataFolder) + "/jobs/" + std::to_string(id) + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Vol\" major_type=\"image\" image_type=\"" + imageType + "\" " + attributes +
                       "><destination media=\"optical\"" + destinationAttributes +
                       "><path value=\"E:\\vol.qpf\"/></destination>"
                       "<optical_disk " + opticalDisk + "/>"
                       "<source><host name=\"local\"><filesystem>" + nodes + "</filesystem></host></source>"
                       "</job_def>\n");
  }

  // Runs the job without the waits; `free` answers the disc measures in
  // order, then the discs measure roomy.
  int RunDiscJob(int id, std::deque<ULONGLONG> free = {}) {
    JobCommandWord own{0};
    JobRunControl context;
    context.commandWord = &own;
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, id);
    doc.m_disc.sleep = [](DWORD) {};
    doc.m_disc.measureFree = [free](ULONGLONG* bytes) mutable -> DWORD {
      *bytes = free.empty() ? kRoomy : free.front();
      if (!free.empty()) free.pop_front();
      return 0;
    };
    return imgcore::RunImageBackupJob(doc, id);
  }

  std::string Listing(const std::string& disc) {
    return keepline::testing::RunProgram(
               {"/usr/bin/xorriso", "-indev", "stdio:" + Drive().ImagePath(disc), "-ls", "/"}, 60)
        .output;
  }
  // The disc's files into `folder`.
  void Extract(const std::string& disc, const std::string& folder) {
    const std::string out = Root().Under("extract-" + disc);
    fs::remove_all(out);
    auto r = keepline::testing::RunProgram({"/usr/bin/xorriso", "-osirrox", "on", "-indev",
                                            "stdio:" + Drive().ImagePath(disc), "-extract", "/", out},
                                           60);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(out)) {
      fs::copy_file(e.path(), folder + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
    }
  }
  std::string MapFile() { return Root().Under(std::string(kDataFolder) + "/Reports/Backup/Image/Vol_f_map.QPF"); }
};

TEST_F(DiscImageTest, ImageOnOneDiscThenAChainedImageFromTheMapFile) {
  const std::string image = MakeVolume("disc1", 16, 2, 12, kSmallFill);
  std::map<std::string, std::string> files = Files(image);
  UseDiscVolume(image);
  Discs(1);
  WriteDiscJob(80, "compression=\"1\"");
  ASSERT_EQ(RunDiscJob(80), 0) << Report() << Asked();
  EXPECT_NE(Report().find("KPL040"), std::string::npos) << Report();
  std::string listing = Listing("d1");
  EXPECT_NE(listing.find("vol_f.QPF"), std::string::npos) << listing;
  const std::string folder = Root().Under("read-back");
  Extract("d1", folder);
  const SetFiles full = ReadSet("vol_f.QPF", folder);
  EXPECT_EQ(full.segments.size(), 1u);
  EXPECT_EQ(full.segments.back().compression, 5);
  ExpectExactImage(full, image);
  ExpectSameFiles(Files(Rebuild({&full}, image, 16, 2, 12)), files);

  // The map file stands for the disc: the tail of the image, no blocks.
  ASSERT_TRUE(fs::exists(MapFile()));
  const Segment map = imagecheck::ReadSegment(ReadWholeFile(MapFile()));
  EXPECT_EQ(map.error, "");
  EXPECT_TRUE(map.blocks.empty());
  EXPECT_EQ(map.bitmap, full.segments.back().bitmap);
  EXPECT_EQ(map.md5, full.segments.back().md5);

  // A file added: the next run chains onto the map file and appends its
  // image to the same disc.
  WriteWholeFile(s_folder + "/added.bin", Noise(200000, 7));
  disktest::Run({"/bin/sh", "-c", "touch -d '+1 hour' '" + s_folder + "/added.bin' && MTOOLS_SKIP_CHECK=1 mcopy -m -i '" +
                                      image + "' '" + s_folder + "/added.bin' ::/added.bin"});
  files = Files(image);
  ASSERT_EQ(RunDiscJob(80), 0) << Report() << Asked();
  listing = Listing("d1");
  EXPECT_NE(listing.find("vol_f.QPF"), std::string::npos) << listing;
  EXPECT_NE(listing.find("vol_f_2.QPF"), std::string::npos) << listing;
  Extract("d1", folder);
  const SetFiles second = ReadSet("vol_f_2.QPF", folder);
  EXPECT_EQ(second.segments.back().chainPosition, 2u);
  EXPECT_EQ(second.segments.back().chainStamp, full.segments.back().chainStamp);
  EXPECT_LT(Clusters(second).size(), Clusters(full).size()) << "only the changed clusters";
  ExpectSameFiles(Files(Rebuild({&full, &second}, image, 16, 2, 12)), files);

  // The map file now holds the second image: the third chains onto it.
  ASSERT_EQ(RunDiscJob(80), 0) << Report() << Asked();
  Extract("d1", folder);
  const SetFiles third = ReadSet("vol_f_3.QPF", folder);
  EXPECT_EQ(third.segments.back().chainPosition, 3u);
  EXPECT_EQ(third.segments.back().chainStamp, full.segments.back().chainStamp);
  ExpectSameFiles(Files(Rebuild({&full, &second, &third}, image, 16, 2, 12)), files);
}

// A bootable job's disc carries the recovery environment's boot image behind
// an El Torito catalog beside the image, which still reads back whole.
TEST_F(DiscImageTest, ABootableJobsDiscBootsTheRecoveryImageBesideTheImage) {
  const std::string image = MakeVolume("discboot", 16, 2, 12, kSmallFill);
  UseDiscVolume(image);
  Discs(1);
  const std::string boot = Noise(300000, 41);
  WriteWholeFile(Root().Under(std::string(kDataFolder) + "/Boot/Winpex86.iso"), boot);
  WriteDiscJob(82, "compression=\"1\"", "emergency");
  ASSERT_EQ(RunDiscJob(82), 0) << Report() << Asked();
  const auto report = keepline::testing::RunProgram(
      {"/usr/bin/xorriso", "-indev", "stdio:" + Drive().ImagePath("d1"), "-report_el_torito", "plain"}, 60);
  EXPECT_NE(report.output.find("El Torito img path :   1  /Winpex86.iso"), std::string::npos) << report.output;
  const std::string folder = Root().Under("read-back-boot");
  Extract("d1", folder);
  EXPECT_EQ(ReadWholeFile(folder + "/Winpex86.iso"), boot);
  ExpectExactImage(ReadSet("vol_f.QPF", folder), image);
}

// A bootable job without volumes burns the boot image alone.
TEST_F(DiscImageTest, ABootableJobWithoutVolumesMakesADiscOfTheBootImageAlone) {
  const std::string image = MakeVolume("discbootonly", 16, 2, 12, kSmallFill);
  UseDiscVolume(image);
  Discs(1);
  const std::string boot = Noise(200000, 43);
  WriteWholeFile(Root().Under(std::string(kDataFolder) + "/Boot/Winpex86.iso"), boot);
  WriteDiscJob(83, "compression=\"1\"", "emergency", "");
  ASSERT_EQ(RunDiscJob(83), 0) << Report() << Asked();
  EXPECT_NE(Report().find("Create bootable CD/DVD successfull."), std::string::npos) << Report();
  const auto report = keepline::testing::RunProgram(
      {"/usr/bin/xorriso", "-indev", "stdio:" + Drive().ImagePath("d1"), "-report_el_torito", "plain"}, 60);
  EXPECT_NE(report.output.find("El Torito img path :   1  /Winpex86.iso"), std::string::npos) << report.output;
  const std::string listing = Listing("d1");
  EXPECT_EQ(listing.find(".QPF"), std::string::npos) << listing;
  EXPECT_FALSE(fs::exists(MapFile()));
}

// With nobody at the console no prompt program runs, and a blank disc needs
// no answer: the engine checks the medium and prepares it (a DVD-RW is
// formatted) itself, and the boot disc job as the desktop writes it (the
// writer's own optical options) leaves a disc that boots.
TEST_F(DiscImageTest, ABootDiscIsMadeOnABlankDiscWithNobodyAtTheConsole) {
  const std::string image = MakeVolume("discbootnobody", 16, 2, 12, kSmallFill);
  UseDiscVolume(image);
  WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=\n");
  fs::remove(Root().Under("fixture/logind/sessions/c1"));
  const std::string boot = Noise(120000, 47);
  WriteWholeFile(Root().Under(std::string(kDataFolder) + "/Boot/Winpex86.iso"), boot);
  // The disc choice as the job has it: none (ask), or overwrite.
  const struct {
    platform::MediumKind kind;
    const char* containData;
  } cases[] = {
      {platform::MediumKind::DvdPlusR, ""},
      {platform::MediumKind::CdR, " contain_data=\"overwrite\""},
      {platform::MediumKind::DvdMinusRw, " contain_data=\"overwrite\""},
  };
  int id = 120;
  for (const auto& c : cases) {
    const platform::MediumKind kind = c.kind;
    SCOPED_TRACE(std::string(platform::MediumKindName(kind)) + c.containData);
    fs::remove(Drive().ImagePath("d1"));
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    fs::remove_all(Root().Under(std::string(kDataFolder) + "/Reports"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1, kind);
    WriteDiscJob(id, "compression=\"1\" verification=\"1\"", "emergency", "",
                 std::string("eject=\"1\" speed=\"16x\" method=\"track-at-once\" name=\"RESCUE\"") + c.containData);
    EXPECT_EQ(RunDiscJob(id++), 0) << Report();
    EXPECT_EQ(Asked(), "") << "nobody was there to ask";
    EXPECT_NE(Report().find("Create bootable CD/DVD successfull."), std::string::npos) << Report();
    EXPECT_EQ(Report().find("KPL137"), std::string::npos) << Report();
    platform::DiscInfo disc;
    ASSERT_EQ(Drive().ReadDisc("d1", disc), 0u);
    EXPECT_EQ(disc.formatted, kind == platform::MediumKind::DvdMinusRw);
    const auto report = keepline::testing::RunProgram(
        {"/usr/bin/xorriso", "-indev", "stdio:" + Drive().ImagePath("d1"), "-report_el_torito", "plain"}, 60);
    EXPECT_NE(report.output.find("El Torito img path :   1  /Winpex86.iso"), std::string::npos) << report.output;
  }
}

// A disc that holds data is never erased without an answer: with nobody at
// the console an overwrite job (a volume image, or the boot image alone)
// keeps the disc as it is and its report says to insert a blank disc.
TEST_F(DiscImageTest, ADiscWithDataIsNotErasedWithNobodyToAnswer) {
  const std::string image = MakeVolume("discerase", 16, 2, 12, kSmallFill);
  UseDiscVolume(image);
  WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=\n");
  fs::remove(Root().Under("fixture/logind/sessions/c1"));
  WriteWholeFile(Root().Under(std::string(kDataFolder) + "/Boot/Winpex86.iso"), Noise(120000, 49));
  const struct {
    const char* name;
    const char* imageType;
    const char* nodes;
  } cases[] = {
      {"a volume image", "drive", "<node path=\"f:\\\"/>"},
      {"the boot image alone", "emergency", ""},
  };
  int id = 140;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Drive().ImagePath("d1"));
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    fs::remove_all(Root().Under(std::string(kDataFolder) + "/Reports"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1, platform::MediumKind::DvdPlusRw);
    disktest::BurnOldFile();
    WriteDiscJob(id, "compression=\"1\"", c.imageType, c.nodes,
                 "eject=\"0\" contain_data=\"overwrite\" method=\"track-at-once\" name=\"KEEPLINE\" speed=\"8\"");
    RunDiscJob(id++);
    const std::string report = Report();
    const std::size_t why = report.find("KPL150; Please insert a blank disc.");
    EXPECT_NE(why, std::string::npos) << report;
    EXPECT_NE(report.find("KPL100; Error end: ", why), std::string::npos) << report;
    EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
    EXPECT_EQ(Asked(), "") << "nobody was there to ask";
    const std::string listing = Listing("d1");
    EXPECT_NE(listing.find("OLD.TXT"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".QPF"), std::string::npos) << listing;
  }
}

// A map file the job names ("cdmapfile") is read and written as the job's
// user (the user at the console, else the default job user), never as the
// service: a folder that user may not write gets no file and the volume
// ends "Cannot create file!", a link planted at the map file's place is not
// followed, and with no user at all nothing the job names is read or
// written (no chain is taken from a map file only root may read). The
// service's own reports folder, where the desktop names the default map
// file, stays the service's.
TEST_F(DiscImageTest, AMapFileTheJobNamesIsTheJobUsersAndNeverReachedThroughALink) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a console user";
  const disktest::TempUser seatedUser("klms");
  const disktest::TempUser defaultUser("klmu");
  ASSERT_NE(seatedUser.uid, 0u);
  ASSERT_NE(defaultUser.uid, 0u);
  const std::string image = MakeVolume("discmap", 16, 2, 12, kSmallFill);
  UseDiscVolume(image);
  ::chmod(Root().Path().c_str(), 0755);
  ::chmod(Root().OnC("").c_str(), 0755);
  fs::create_directories(Root().OnC("maps"));
  ::chmod(Root().OnC("maps").c_str(), 0755);
  // A file of the user's elsewhere, which a followed link would overwrite.
  const std::string victim = Root().OnC("maps/victim.txt");
  WriteWholeFile(victim, "the user's own file");
  ASSERT_EQ(::chown(victim.c_str(), seatedUser.uid, static_cast<gid_t>(-1)), 0);
  std::string chainedMap;  // the first case's map file, kept for the last

  enum class Planted { Nothing, Link, RootOnlyMap, InServiceFolder, ClimbsOutOfServiceFolder };
  struct Case {
    const char* name;
    bool seated;
    bool defaultSet;
    bool folderOpen;  // the map's folder is writable by everyone, else root's alone
    Planted planted;
    const disktest::TempUser* owner;  // whose map file it is; none: the volume ends 1131 (or root's, below)
  };
  const Case cases[] = {
      {"a user at the console", true, true, true, Planted::Nothing, &seatedUser},
      {"nobody at the console: the default job user", false, true, true, Planted::Nothing, &defaultUser},
      {"a folder the user may not write", true, true, false, Planted::Nothing, nullptr},
      {"a link at the map file's place", true, true, true, Planted::Link, nullptr},
      {"nobody and no default user, a map only root may read", false, false, true, Planted::RootOnlyMap, nullptr},
      {"the service's reports folder, named as the desktop names it", true, true, true, Planted::InServiceFolder,
       nullptr},
      {"a path that climbs out of the service's reports folder", true, true, true,
       Planted::ClimbsOutOfServiceFolder, nullptr},
  };
  int id = 130;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool inService = c.planted == Planted::InServiceFolder;
    const bool climbs = c.planted == Planted::ClimbsOutOfServiceFolder;
    const std::string folderName = "m" + std::to_string(id);
    const std::string folder = Root().OnC("maps/" + folderName);
    const std::string map = inService ? MapFile()
                            : climbs  ? Root().Under(std::string(kDataFolder) + "/Reports/Vol_f_map.QPF")
                                      : folder + "/Vol_f_map.QPF";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), c.folderOpen ? 0777 : 0755);
    if (c.planted == Planted::Link) fs::create_symlink(victim, map);
    if (c.planted == Planted::RootOnlyMap) {
      ASSERT_FALSE(chainedMap.empty());
      fs::copy_file(chainedMap, map);
      ::chmod(map.c_str(), 0600);
    }
    const std::string mapBefore = c.planted == Planted::RootOnlyMap ? ReadWholeFile(map) : std::string();
    if (c.seated) {
      WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                     "UID=" + std::to_string(seatedUser.uid) + "\nUSER=" + seatedUser.name +
                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    } else {
      WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=\n");
      fs::remove(Root().Under("fixture/logind/sessions/c1"));
    }
    if (c.defaultSet) {
      disktest::SetDefaultJobUser(defaultUser.name);
    } else {
      fs::remove(JobUserSettingsPath());
    }
    fs::remove(Drive().ImagePath("d1"));
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    fs::remove_all(Root().Under(std::string(kDataFolder) + "/Reports"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(1);
    const std::string named =
        " cdmapfile=\"" +
        (inService || climbs
             ? platform::ToUtf8(imgcore::GetAppDataFolder().GetString()) + "\\Reports\\Backup\\Image" +
                   (climbs ? "\\..\\.." : "")
             : "C:\\maps\\" + folderName) +
        "\\Vol_map.QPF\"";
    WriteDiscJob(id, "compression=\"1\"", "drive", "<node path=\"f:\\\"/>",
                 "eject=\"0\" contain_data=\"append\" method=\"track-at-once\" name=\"KEEPLINE\" speed=\"8\"", named);
    const int runs = c.owner == &seatedUser ? 2 : 1;
    for (int run = 1; run <= runs; ++run) {
      RunDiscJob(id);
      const std::string report = Report();
      if (c.owner != nullptr || inService) {
        EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
        struct stat st {};
        ASSERT_EQ(::lstat(map.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, inService ? 0u : c.owner->uid);
        EXPECT_EQ(imagecheck::ReadSegment(ReadWholeFile(map)).error, "");
      } else {
        EXPECT_NE(report.find("KPL131; Cannot create file!"), std::string::npos) << report;
        EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
      }
    }
    const std::string listing = Listing("d1");
    if (runs == 2) {
      // The second run chained onto the user's map file, read as the user.
      EXPECT_NE(listing.find("vol_f_2.QPF"), std::string::npos) << listing;
      chainedMap = Root().Under("chained_map.QPF");
      fs::copy_file(map, chainedMap, fs::copy_options::overwrite_existing);
    }
    switch (c.planted) {
      case Planted::Link:
        EXPECT_TRUE(fs::is_symlink(map));
        EXPECT_EQ(ReadWholeFile(victim), "the user's own file");
        break;
      case Planted::RootOnlyMap:
        EXPECT_EQ(listing.find("vol_f_3.QPF"), std::string::npos) << "chained from a file read as root: " << listing;
        EXPECT_NE(listing.find("vol_f.QPF"), std::string::npos) << listing;
        EXPECT_EQ(ReadWholeFile(map), mapBefore) << "the map file was written as root";
        break;
      case Planted::InServiceFolder:
      case Planted::ClimbsOutOfServiceFolder:
      case Planted::Nothing:
        if (c.owner == nullptr && !inService) {
          EXPECT_FALSE(fs::exists(map)) << "a file left in the locked folder";
        }
        break;
    }
    ++id;
  }
}

TEST_F(DiscImageTest, ASetCutOntoTwoDiscsOrTwoFilesOfOneDisc) {
  const std::string image = MakeVolume("disc2", 16, 8, 32, std::string(kSmallFill) +
                                                               "head -c 8000000 /dev/urandom >\"$L/more.bin\"\n"
                                                               "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  const std::map<std::string, std::string> files = Files(image);
  const std::string target = MakeVolume("disc2-target", 16, 8, 32, "");
  UseDiscVolume(image, target);
  constexpr ULONGLONG kSmall = 7000000;
  struct Case {
    const char* name;
    std::deque<ULONGLONG> free;  // first disc, after the cut, for the next
    int discs;
  };
  const Case cases[] = {
      {"the disc is full after the cut", {kSmall, kSmall, kSmall}, 2},
      {"the disc keeps room after the cut", {kSmall, 2147483648ull, kRoomy}, 1},
  };
  int id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* disc : {"d1", "d2"}) {
      fs::remove(Drive().ImagePath(disc));
    }
    // A full image each time: no map file of an earlier image.
    fs::remove(MapFile());
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(2);
    WriteDiscJob(id, "compression=\"0\"");
    ASSERT_EQ(RunDiscJob(id, c.free), 0) << Report() << Asked();
    const std::string folder = Root().OnC("fromdisc" + std::to_string(id));
    const std::string first = Listing("d1");
    EXPECT_NE(first.find("vol_f_001.QPF"), std::string::npos) << first;
    Extract("d1", folder);
    if (c.discs == 2) {
      EXPECT_EQ(first.find("'vol_f.QPF'"), std::string::npos) << first;
      const std::string second = Listing("d2");
      EXPECT_NE(second.find("vol_f.QPF"), std::string::npos) << second;
      Extract("d2", folder);
      EXPECT_NE(Asked().find("9 next"), std::string::npos) << Asked();
    } else {
      EXPECT_NE(first.find("vol_f.QPF"), std::string::npos) << first;
      EXPECT_EQ(Asked().find("9 next"), std::string::npos) << Asked();
    }
    const SetFiles set = ReadSet("vol_f.QPF", folder);
    ASSERT_EQ(set.segments.size(), 2u);
    EXPECT_LE(set.raw[0].size(), kSmall);
    ExpectExactImage(set, image);
    ExpectSameFiles(Files(Rebuild({&set}, image, 16, 8, 32)), files);

    // The restore takes the set the discs gave back.
    {
      fs::create_directories(Root().OnC("reports"));
      CFerrow32Doc doc;
      doc.m_imagePath = CString(("C:\\fromdisc" + std::to_string(id) + "\\vol_f.QPF").c_str());
      doc.m_sourceDrive = 7;
      doc.m_sourceLetter = u'G';
      doc.m_reportPath = u"C:\\reports";
      ASSERT_EQ(doc.RunVolumeRestore(u"restore", 1), 0);
    }
    disktest::Run({"/usr/sbin/fsck.fat", "-n", target});
    ExpectSameFiles(Files(target), files);
    ++id;
  }
}

// The user cancels at the request for the second disc, or the first disc
// fails a write: the volume ends with its code, the second disc stays
// blank, and no map file names a set that is not whole on the discs.
TEST_F(DiscImageTest, FailuresOnTheDiscsEndTheVolumeWithoutAMapFile) {
  const std::string image = MakeVolume("disc3", 16, 8, 32, std::string(kSmallFill) +
                                                               "head -c 8000000 /dev/urandom >\"$L/more.bin\"\n"
                                                               "mcopy -i \"$I\" \"$L/more.bin\" ::/more.bin\n");
  UseDiscVolume(image);
  struct Case {
    const char* name;
    bool writeFault;
    const char* reportLine;
  };
  const Case cases[] = {
      {"cancel at the next disc", false, "KPL121; User cancelled: "},
      {"a write fault on the first disc", true, "KPL133; "},
  };
  int id = 97;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* disc : {"d1", "d2"}) fs::remove(Drive().ImagePath(disc));
    fs::remove_all(Root().Under("shared"));
    fs::create_directories(Root().Under("shared"));
    ASSERT_EQ(Drive().Create(), 0u);
    Discs(2);
    if (c.writeFault) {
      platform::DriveFaults faults;
      faults.writeBlock = 1000;
      ASSERT_EQ(Drive().SetFaults(faults), 0u);
    }
    WriteWholeFile(Root().Under("fixture/disc_script"), "next cancel\n");
    WriteDiscJob(id, "compression=\"0\"");
    // An optical volume's result goes to its report, not to the job's.
    RunDiscJob(id, {7000000, 7000000, 7000000});
    EXPECT_NE(Report().find(c.reportLine), std::string::npos) << Report();
    EXPECT_EQ(Report().find("KPL040"), std::string::npos) << Report();
    EXPECT_EQ(Asked().find("9 next") != std::string::npos, !c.writeFault) << Asked();
    EXPECT_FALSE(fs::exists(MapFile()));
    platform::DiscInfo second;
    ASSERT_EQ(Drive().ReadDisc("d2", second), 0u);
    EXPECT_EQ(second.state, platform::DiscState::Blank);
    if (c.writeFault) {
      platform::DiscInfo first;
      ASSERT_EQ(Drive().ReadDisc("d1", first), 0u);
      EXPECT_EQ(first.state, platform::DiscState::Blank) << "nothing of the failed set is burnt";
    }
    ++id;
  }
}

}  // namespace
