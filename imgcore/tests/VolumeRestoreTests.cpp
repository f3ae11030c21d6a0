// Volume image restore onto image-file targets of the drive table: FAT
// volumes made by mkfs.fat and filled with mtools are imaged through the
// used-cluster scanner and the container writer, restored onto a target of
// another format, and then checked by fsck.fat -n, by mdir and mcopy against
// the source, and cluster by cluster. Damaged sets, a held target and a
// cancel end with their codes and leave a FAT target as an empty file
// system that fsck.fat finds clean.
#include "imgcore/ClusterScanners.h"
#include "common/ConsoleUser.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/ImageReport.h"
#include "imgcore/SetLocation.h"
#include "imgcore/disk/DiskBootRecord.h"
#include "imgcore/container/MappedFile.h"
#include "common/JobContext.h"
#include "imgcore/container/SegmentTail.h"
#include "imgcore/container/tests/ImageSetMaker.h"
#include "imgcore/disk/VolumeAccess.h"
#include "imgcore/VolumeFormatter.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/Env.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using imgcore::ClusterScan;
using imgcore::CVolumeAccess;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

struct Shape {
  int bits;
  int sectorsPerCluster;
  unsigned mib;
  DWORD compression;
};

struct Source {
  Shape shape;
  std::string image;
  std::vector<std::string> files;  // paths on the volume
};

// What the scanner and the geometry say of a source volume.
struct Scanned {
  imgcore::PartitionGeometry geometry;
  std::vector<BYTE> store;  // bitmap, FAT copy, FAT16 root
};

std::string Utf16Text(const std::string& bytes) {
  std::u16string units;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  return platform::ToUtf8(units);
}

std::string Listing(const std::string& image) {
  auto r = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-a", "-i", image, "::"});
  std::istringstream in(r.output);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The target keeps its own serial number and label.
    if (line.find("Volume") == std::string::npos) out += line + "\n";
  }
  return out;
}

class VolumeRestoreTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder;
  static inline std::vector<Source> s_sources;

  static void SetUpTestSuite() {
    if (!s_sources.empty()) return;
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char pattern[] = "/tmp/volrestoreXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    s_folder = pattern;
    int n = 0;
    for (const Shape& shape : {Shape{16, 1, 8, 1}, Shape{16, 4, 16, 5}, Shape{32, 1, 34, 3}}) {
      Source s;
      s.shape = shape;
      s.image = s_folder + "/src" + std::to_string(n++) + ".img";
      disktest::MakeSparseFile(s.image, static_cast<std::uint64_t>(shape.mib) << 20);
      const int cluster = 512 * shape.sectorsPerCluster;
      std::string script = "set -e\n/usr/sbin/mkfs.fat -F " + std::to_string(shape.bits) + " -s " +
                           std::to_string(shape.sectorsPerCluster) + " -n SRCVOL '" + s.image + "' >/dev/null\n";
      auto put = [&](const std::string& path, const std::string& bytes) {
        const std::string local = s_folder + "/put" + std::to_string(s.files.size());
        std::ofstream(local, std::ios::binary) << bytes;
        script += "/usr/bin/mcopy -i '" + s.image + "' '" + local + "' '::" + path + "'\n";
        s.files.push_back(path);
      };
      script += "/usr/bin/mmd -i '" + s.image + "' ::/sub ::/sub/deeper\n";
      put("/one.bin", Noise(100, 1));
      put("/three.bin", Noise(3 * cluster - 7, 2));
      put("/sub/deeper/big.bin", Noise(300000, 3));
      for (int i = 0; i < 6; ++i) put("/sub/f" + std::to_string(i) + ".txt", Noise(10 + 50 * i, 10 + i));
      disktest::Run({"/bin/sh", "-c", script});
      s_sources.push_back(std::move(s));
    }
  }
  struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      if (!s_folder.empty()) fs::remove_all(s_folder, ignored);
    }
  };
  static inline Cleanup s_cleanup;

  std::string m_target;

  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Root().OnC("reports"));
  }

  void Attach(const std::string& source, const std::string& target) {
    m_target = target;
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + source + "\nG=;image=" + target + "\n");
  }

  Scanned Scan() {
    Scanned out;
    CFerrow32Doc doc;
    CVolumeAccess volume(6);
    EXPECT_EQ(volume.m_valid, 1u);
    EXPECT_EQ(doc.SetVolumeGeometry(&volume), 0);
    ClusterScan scan;
    scan.geometry = doc.m_geometry;
    CMappedFile bitmap;
    CVolumeAccess reader(6);
    reader.Initial(32768);
    EXPECT_EQ(imgcore::BuildFatBitmap(scan, &reader, &bitmap, nullptr), 0u);
    out.geometry = scan.geometry;
    out.store.resize(bitmap.GetSize());
    bitmap.SeekToBegin();
    bitmap.Read(out.store.data(), static_cast<DWORD>(out.store.size()));
    return out;
  }

  // An image set of the source on drive F, in C:\sets\<sub>\name.QPF.
  imagecheck::WrittenSet MakeImage(const Source& source, const std::string& sub, imagecheck::SetSpec spec = {},
                                   const std::string& name = "name.QPF") {
    const Scanned scanned = Scan();
    const auto& g = scanned.geometry;
    const std::string bytes = ReadWholeFile(source.image);
    const ULONGLONG clusters = std::min<ULONGLONG>(g.clusterCount, (bytes.size() - g.dataStart) / g.clusterBytes);
    spec.fileSystem = source.shape.bits == 32 ? 2 : 1;
    spec.drive = 6;
    spec.clusterSize = g.clusterBytes;
    spec.rootDirectoryBytes = g.rootBytes;
    spec.volume.assign(bytes.begin() + static_cast<std::ptrdiff_t>(g.dataStart),
                       bytes.begin() + static_cast<std::ptrdiff_t>(g.dataStart + clusters * g.clusterBytes));
    spec.used.assign(clusters, false);
    for (ULONGLONG i = 0; i < clusters; ++i) spec.used[i] = (scanned.store[i / 8] >> (i % 8)) & 1;
    const std::size_t tail = g.fatBytes + (source.shape.bits == 32 ? 0 : g.rootBytes);
    spec.bitmapTail.assign(scanned.store.end() - static_cast<std::ptrdiff_t>(tail), scanned.store.end());
    if (spec.compression == 1) spec.compression = source.shape.compression;
    const std::string folder = Root().OnC("sets/" + sub);
    fs::create_directories(folder);
    spec.destination = CString(("C:\\sets\\" + sub + "\\" + name).c_str());
    return imagecheck::WriteImageSet(spec, folder);
  }

  // A target of the source's size holding another file system (or none).
  std::string MakeTarget(const Source& source, const std::string& name, const std::vector<std::string>& mkfs) {
    const std::string path = s_folder + "/" + name;
    fs::remove(path);
    disktest::MakeSparseFile(path, static_cast<std::uint64_t>(source.shape.mib) << 20);
    if (!mkfs.empty()) {
      std::vector<std::string> argv = mkfs;
      argv.push_back(path);
      disktest::Run(argv);
    }
    return path;
  }

  int Restore(const std::string& sub, const JobCommandWord* cancel = nullptr, const char* drive = "C") {
    return RestorePath(std::string(drive) + ":\\sets\\" + sub + "\\name.QPF", cancel);
  }
  int RestorePath(const std::string& windowsPath, const JobCommandWord* cancel = nullptr) {
    CFerrow32Doc doc;
    doc.m_imagePath = CString(windowsPath.c_str());
    doc.m_sourceDrive = 7;
    doc.m_sourceLetter = u'G';
    doc.m_reportPath = u"C:\\reports";
    doc.m_commandWord = cancel;
    return doc.RunVolumeRestore(u"restore", 1);
  }
  // The progress report of the last restore onto G, as text.
  std::string ProgressReport() {
    return Utf16Text(ReadWholeFile(Root().OnC("reports") + "/" + platform::ToUtf8(imgcore::ReportComputerName().str()) +
                                   "_G.txt"));
  }

  std::string SummaryReport() {
    return Utf16Text(ReadWholeFile(Root().OnC("reports") + "/" + platform::ToUtf8(imgcore::ReportComputerName().str()) +
                                   "_G_report.txt"));
  }
  // The bytes of the source's used data clusters.
  static ULONGLONG UsedClusterBytes(const Source& source, const Scanned& scanned) {
    const auto& g = scanned.geometry;
    const ULONGLONG clusters =
        std::min<ULONGLONG>(g.clusterCount, (fs::file_size(source.image) - g.dataStart) / g.clusterBytes);
    ULONGLONG used = 0;
    for (ULONGLONG i = 0; i < clusters; ++i) used += (scanned.store[i / 8] >> (i % 8)) & 1;
    return used * g.clusterBytes;
  }

  static bool FsckClean(const std::string& image) {
    auto r = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", image});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.exitCode == 0;
  }

  // Every used cluster, the first FAT and the FAT16 root equal the source's.
  void ExpectSameVolume(const Source& source, const Scanned& scanned) {
    const auto& g = scanned.geometry;
    const std::string a = ReadWholeFile(source.image), b = ReadWholeFile(m_target);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.substr(g.fatStart, g.fatBytes), b.substr(g.fatStart, g.fatBytes));
    if (source.shape.bits != 32) {
      EXPECT_EQ(a.substr(g.rootOffset, g.rootBytes), b.substr(g.rootOffset, g.rootBytes));
    }
    ULONGLONG differing = 0, used = 0;
    const ULONGLONG clusters = std::min<ULONGLONG>(g.clusterCount, (a.size() - g.dataStart) / g.clusterBytes);
    for (ULONGLONG i = 0; i < clusters; ++i) {
      if (((scanned.store[i / 8] >> (i % 8)) & 1) == 0) continue;
      ++used;
      const ULONGLONG at = g.dataStart + i * g.clusterBytes;
      if (a.compare(at, g.clusterBytes, b, at, g.clusterBytes) != 0) ++differing;
    }
    EXPECT_GT(used, 20u);
    EXPECT_EQ(differing, 0u);
    EXPECT_TRUE(FsckClean(m_target));
    EXPECT_EQ(Listing(m_target), Listing(source.image));
    // Every file read back, in one mcopy per volume.
    const std::string from = s_folder + "/from", to = s_folder + "/to";
    for (const std::string& dir : {from, to}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    disktest::Run({"/usr/bin/mcopy", "-s", "-n", "-i", source.image, "::/one.bin", "::/three.bin", "::/sub", from});
    disktest::Run({"/usr/bin/mcopy", "-s", "-n", "-i", m_target, "::/one.bin", "::/three.bin", "::/sub", to});
    for (const std::string& file : source.files) {
      const std::string a1 = ReadWholeFile(from + file), b1 = ReadWholeFile(to + file);
      EXPECT_FALSE(a1.empty()) << file;
      EXPECT_TRUE(a1 == b1) << file;
    }
  }

  // The target holds an empty file system: fsck.fat clean, no file left.
  void ExpectEmptyTarget() {
    EXPECT_TRUE(FsckClean(m_target));
    auto r = keepline::testing::RunProgram({"/usr/bin/mdir", "-b", "-i", m_target, "::"});
    EXPECT_EQ(r.output.find("one.bin"), std::string::npos) << r.output;
  }
};

TEST_F(VolumeRestoreTest, FatImagesComeBackOntoATargetOfAnotherFormat) {
  int k = 0;
  for (const Source& source : s_sources) {
    SCOPED_TRACE(source.image);
    // The target holds another cluster size or nothing, so the restore
    // formats it first.
    std::vector<std::string> mkfs;
    if (source.shape.bits == 16) {
      const int other = source.shape.sectorsPerCluster == 128 ? 64 : source.shape.sectorsPerCluster * 2;
      mkfs = {"/usr/sbin/mkfs.fat", "-F", "16", "-s", std::to_string(other)};
    }
    const std::string target = MakeTarget(source, "t" + std::to_string(k) + ".img", mkfs);
    Attach(source.image, target);
    const Scanned scanned = Scan();
    const std::string sub = "fat" + std::to_string(k++);
    MakeImage(source, sub);
    ASSERT_EQ(Restore(sub), 0);
    ExpectSameVolume(source, scanned);
    // The target was formatted first, and the report followed the writer.
    const std::string report = ProgressReport();
    EXPECT_NE(report.find("KPL226; "), std::string::npos) << report;
    EXPECT_NE(report.find("KPL027; File percent: 99"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL024; Percent: 99"), std::string::npos) << report;
    EXPECT_NE(report.find("KPL040; "), std::string::npos) << report;
    // Both reports close with what this restore wrote: the used clusters.
    const std::string total =
        "KPL030; Total bytes after backup: " + std::to_string(UsedClusterBytes(source, scanned)) + " \r\n";
    EXPECT_NE(report.find(total), std::string::npos) << total << report;
    const std::string summary = SummaryReport();
    EXPECT_NE(summary.find(total), std::string::npos) << total << summary;
  }
}

// The set's block records, patched in its last segment.
void PatchBlock(const std::string& linuxPath, const CString& windowsPath, std::size_t index,
                const std::function<void(ImageBlockRecord&)>& patch) {
  platform::FileHandle file = platform::CreateFileW(windowsPath.GetString(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(file.IsValid());
  SegmentTail tail;
  ASSERT_EQ(ReadSegmentTail(file, tail), 0u);
  file.Close();
  ASSERT_GT(tail.BlockCount(), index);
  std::string bytes = ReadWholeFile(linuxPath);
  ImageBlockRecord r;
  const std::size_t at = tail.blockTableOffset + index * sizeof r;
  std::memcpy(&r, bytes.data() + at, sizeof r);
  patch(r);
  std::memcpy(bytes.data() + at, &r, sizeof r);
  WriteWholeFile(linuxPath, bytes);
}

TEST_F(VolumeRestoreTest, DamagedSetsHeldTargetsAndCancelEndWithTheirCodes) {
  const Source& source = s_sources[0];
  const std::string target = MakeTarget(source, "bad.img", {"/usr/sbin/mkfs.fat", "-F", "16", "-s", "2"});
  Attach(source.image, target);
  const Scanned scanned = Scan();
  // A spanned set comes back whole: blocks from both segments.
  {
    imagecheck::SetSpec spec;
    spec.cutAfterBlocks = {1};
    spec.password = u"secret";
    auto set = MakeImage(source, "spanned", spec);
    ASSERT_EQ(set.files.size(), 2u);
    ASSERT_EQ(Restore("spanned"), 0);
    ExpectSameVolume(source, scanned);
  }
  const std::string before = ReadWholeFile(target);
  {
    // Held by another program: nothing is formatted or written.
    MakeImage(source, "held");
    const int fd = ::open(target.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(Restore("held"), 1126);
    ::close(fd);
    EXPECT_TRUE(ReadWholeFile(target) == before);
  }
  {
    // The image lies on the target drive itself.
    EXPECT_EQ(Restore("held", nullptr, "G"), 1125);
    EXPECT_TRUE(ReadWholeFile(target) == before);
  }
  {
    // A missing segment of a spanned set: the set is not taken.
    imagecheck::SetSpec spec;
    spec.cutAfterBlocks = {1};
    auto set = MakeImage(source, "missing", spec);
    fs::remove(set.files[0]);
    EXPECT_NE(Restore("missing"), 0);
    EXPECT_TRUE(ReadWholeFile(target) == before);
  }
  struct Case {
    const char* name;
    DWORD compression;
    std::function<void(ImageBlockRecord&)> patch;
    int expected;
  };
  const Case cases[] = {
      {"offset past the segment", 1, [](ImageBlockRecord& r) { r.offset = 1ull << 40; }, 8106},
      {"stored length over a block", 1, [](ImageBlockRecord& r) { r.storedLength = 262144 + 401 + 4096; }, 8106},
      {"raw length over a block", 1, [](ImageBlockRecord& r) { r.rawLength = 2 * 262144; }, 8106},
      {"lz chunk cut short", 5, [](ImageBlockRecord& r) { r.storedLength -= 1; }, 8106},
      {"imploded stream cut short", 3, [](ImageBlockRecord& r) { r.storedLength /= 2; }, 8106},
      {"block numbers out of order", 1, [](ImageBlockRecord& r) { r.number = 7; }, 8106},
      {"segment not in the set", 1, [](ImageBlockRecord& r) { r.segment = 9; }, 8106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imagecheck::SetSpec spec;
    spec.compression = c.compression;
    const auto set = MakeImage(source, "bad", spec);
    PatchBlock(set.files.back(), u"C:\\sets\\bad\\name.QPF", 1, c.patch);
    EXPECT_EQ(Restore("bad"), c.expected);
    ExpectEmptyTarget();
  }
  {
    MakeImage(source, "cancel");
    JobCommandWord word{kJobCommandCancel};
    EXPECT_EQ(Restore("cancel", &word), 1121);
    ExpectEmptyTarget();
  }
}

// A volume filled to its last cluster comes back to its last cluster.
TEST_F(VolumeRestoreTest, AFullVolumeComesBackToItsLastCluster) {
  Source source = s_sources[0];
  source.image = s_folder + "/full-source.img";
  fs::copy_file(s_sources[0].image, source.image, fs::copy_options::overwrite_existing);
  const std::string listing = disktest::Run({"/usr/bin/mdir", "-i", source.image, "::"});
  const auto at = listing.find(" bytes free");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string digits;
  for (auto i = listing.rfind('\n', at) + 1; i < at; ++i)
    if (std::isdigit(static_cast<unsigned char>(listing[i]))) digits += listing[i];
  const std::string filler = s_folder + "/filler";
  std::ofstream(filler, std::ios::binary) << Noise(std::stoull(digits), 77);
  disktest::Run({"/usr/bin/mcopy", "-i", source.image, filler, "::/filler.bin"});
  EXPECT_NE(disktest::Run({"/usr/bin/mdir", "-i", source.image, "::"}).find(" 0 bytes free"), std::string::npos);
  const std::string target = MakeTarget(source, "full.img", {"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1"});
  Attach(source.image, target);
  const Scanned scanned = Scan();
  const auto& g = scanned.geometry;
  // The data clusters the volume's sectors hold.
  const std::size_t clusters = (fs::file_size(source.image) - g.dataStart) / g.clusterBytes;
  ASSERT_TRUE((scanned.store[(clusters - 1) / 8] >> ((clusters - 1) % 8)) & 1) << "the last cluster is used";
  MakeImage(source, "full");
  ASSERT_EQ(Restore("full"), 0);
  ExpectSameVolume(source, scanned);
  const std::size_t last = g.dataStart + (clusters - 1) * g.clusterBytes;
  EXPECT_EQ(disktest::ReadRange(target, last, g.clusterBytes), disktest::ReadRange(source.image, last, g.clusterBytes));
  EXPECT_EQ(disktest::Run({"/usr/bin/mtype", "-i", target, "::/filler.bin"}),
            disktest::Run({"/usr/bin/mtype", "-i", source.image, "::/filler.bin"}));
}

// A full image and two incrementals of a volume that changed in between:
// the last image names the chain, which comes back in order onto one target.
TEST_F(VolumeRestoreTest, AChainOfThreeImagesComesBackAsTheLastState) {
  Source source = s_sources[1];
  source.image = s_folder + "/chain-source.img";
  fs::copy_file(s_sources[1].image, source.image, fs::copy_options::overwrite_existing);
  const std::string target = MakeTarget(source, "chain.img", {});
  Attach(source.image, target);
  imagecheck::SetSpec full;
  const auto first = MakeImage(source, "chain", full, "name.QPF");
  std::string before = ReadWholeFile(source.image);
  Scanned previous = Scan();
  for (int position = 2; position <= 3; ++position) {
    // New and rewritten files between the images.
    const std::string local = s_folder + "/chain" + std::to_string(position);
    std::ofstream(local, std::ios::binary) << Noise(5000 * position, 40 + position);
    const std::string name = "/chain" + std::to_string(position) + ".bin";
    disktest::Run({"/usr/bin/mcopy", "-o", "-i", source.image, local, "::" + name});
    disktest::Run({"/usr/bin/mcopy", "-o", "-i", source.image, local, "::/one.bin"});
    const Scanned now = Scan();
    const std::string after = ReadWholeFile(source.image);
    const auto& g = now.geometry;
    imagecheck::SetSpec spec;
    spec.backupType = 3;
    spec.chainPosition = static_cast<DWORD>(position);
    spec.chainStamp = first.chainStamp;
    const ULONGLONG clusters = std::min<ULONGLONG>(g.clusterCount, (after.size() - g.dataStart) / g.clusterBytes);
    spec.changed.assign(clusters, false);
    ULONGLONG changed = 0;
    for (ULONGLONG i = 0; i < clusters; ++i) {
      const bool used = (now.store[i / 8] >> (i % 8)) & 1, wasUsed = (previous.store[i / 8] >> (i % 8)) & 1;
      const ULONGLONG at = g.dataStart + i * g.clusterBytes;
      spec.changed[i] = used && (!wasUsed || before.compare(at, g.clusterBytes, after, at, g.clusterBytes) != 0);
      changed += spec.changed[i] ? 1 : 0;
    }
    ASSERT_GT(changed, 0u);
    MakeImage(source, "chain", spec, "name_" + std::to_string(position) + ".QPF");
    before = after;
    previous = now;
  }
  ASSERT_EQ(RestorePath("C:\\sets\\chain\\name_3.QPF"), 0);
  ExpectSameVolume(source, previous);
  for (const char* name : {"/chain2.bin", "/chain3.bin"}) {
    EXPECT_EQ(disktest::Run({"/usr/bin/mtype", "-i", m_target, std::string("::") + name}),
              disktest::Run({"/usr/bin/mtype", "-i", source.image, std::string("::") + name}));
  }
  // A chain with its middle image gone is not restored.
  fs::remove(Root().OnC("sets/chain/name_2.QPF"));
  const std::string kept = ReadWholeFile(target);
  EXPECT_NE(RestorePath("C:\\sets\\chain\\name_3.QPF"), 0);
  EXPECT_TRUE(ReadWholeFile(target) == kept);
}

// A test file layer over one file: reads after `shortAfter` come back
// empty, as at the end of a cut file.
class ShortReadEnv : public platform::EnvWrapper {
 public:
  ShortReadEnv(std::string path, int shortAfter) : EnvWrapper(nullptr), m_path(std::move(path)), m_after(shortAfter) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int r = EnvWrapper::Open(path, flags, mode, fd);
    std::lock_guard<std::mutex> hold(m_lock);
    if (r == 0 && path == m_path) m_fds.insert(*fd);
    return r;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_fds.erase(fd);
    }
    return EnvWrapper::Close(fd);
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    bool watched = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      watched = m_fds.count(fd) != 0;
    }
    if (watched && m_reads++ >= m_after) return *done = 0, 0;
    return EnvWrapper::Read(fd, buffer, count, done);
  }
  int reads() const { return m_reads; }

 private:
  std::string m_path;
  int m_after;
  std::mutex m_lock;
  std::set<int> m_fds;
  std::atomic<int> m_reads{0};
};

// The file layer fails under the restore: a segment read comes up short, a
// write to the target fails. A map that names clusters past the target is
// refused before anything is written.
// A set that the system will not open names itself and the system's reason
// on the closing line, which the job manager shows; the refusal comes from
// the file layer's seam, where root would pass, and a missing folder and a
// file in a folder's place are real.
TEST_F(VolumeRestoreTest, ASetThatCannotBeOpenedIsNamedWithTheSystemsReason) {
  const Source& source = s_sources[0];
  const std::string target = MakeTarget(source, "unopened.img", {"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1"});
  Attach(source.image, target);
  const auto set = MakeImage(source, "unopened");
  ASSERT_EQ(set.files.size(), 1u);
  WriteWholeFile(Root().OnC("plainSets"), "a file");
  const struct {
    const char* what;
    std::string set;   // the job's
    bool refused;      // by the seam
    const char* line;  // the closing line
  } cases[] = {
      {"a set the system refuses", "C:\\sets\\unopened\\name.QPF", true,
       "KPL125; Wrong image file! C:\\sets\\unopened\\name.QPF: Permission denied"},
      {"a set in a folder that is gone", "C:\\goneSets\\name.QPF", false,
       "KPL125; Wrong image file! C:\\goneSets\\name.QPF: No such file or directory"},
      {"a set under a file", "C:\\plainSets\\name.QPF", false,
       "KPL125; Wrong image file! C:\\plainSets\\name.QPF: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    {
      platform::FaultEnv faults;
      platform::ScopedEnv scope(faults);
      if (c.refused) faults.Fail(platform::FaultOp::Open, set.files[0], EACCES);
      result = RestorePath(c.set);
    }
    EXPECT_EQ(result, 1125);
    ExpectEmptyTarget();
    for (const std::string& report : {ProgressReport(), SummaryReport()})
      EXPECT_NE(report.find(std::string(c.line) + " \r\nKPL100; Error end"), std::string::npos) << report;
  }
}

// A target file that takes more than the writer's interval is synced as it
// is written as well as at the restore's end. The system reports a failed
// write-back to one sync only: a failed sync along the way fails the
// restore, naming the target, though the final flush succeeds.
TEST_F(VolumeRestoreTest, ALargeTargetFileIsSyncedAsItIsWrittenAndAFailedSyncEndsTheRestore) {
  Source source;
  source.shape = Shape{16, 8, 64, 1};
  source.image = s_folder + "/large-src.img";
  disktest::MakeSparseFile(source.image, 64ull << 20);
  const std::string local = s_folder + "/large.bin";
  std::ofstream(local, std::ios::binary) << Noise(40000000, 7);
  disktest::Run({"/bin/sh", "-c",
                 "set -e\n/usr/sbin/mkfs.fat -F 16 -s 8 -n SRCVOL '" + source.image + "' >/dev/null\n"
                 "/usr/bin/mcopy -i '" + source.image + "' '" + local + "' ::/large.bin\n"});
  fs::remove(local);
  const std::string target = MakeTarget(source, "large.img", {"/usr/sbin/mkfs.fat", "-F", "16", "-s", "8"});
  Attach(source.image, target);
  MakeImage(source, "large");
  {
    disktest::CountingEnv counting(target);
    platform::ScopedEnv scope(counting);
    ASSERT_EQ(Restore("large"), 0) << ProgressReport();
    EXPECT_GE(counting.syncs(), 2) << "the target was synced at the restore's end only";
    EXPECT_EQ(counting.writesUnsynced(), 0);
  }
  const std::string back = s_folder + "/large-back.bin";
  disktest::Run({"/usr/bin/mcopy", "-n", "-i", target, "::/large.bin", back});
  EXPECT_TRUE(ReadWholeFile(back) == Noise(40000000, 7)) << "the restored file differs";
  fs::remove(back);
  {
    // Only the first sync fails: one behind the writer.
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    const int rule = faults.Fail(platform::FaultOp::Sync, target, EIO, 0, 1);
    const int result = Restore("large");
    EXPECT_EQ(faults.Hits(rule), 1);
    EXPECT_EQ(result, static_cast<int>(ERROR_WRITE_FAULT)) << result;
    EXPECT_NE(ProgressReport().find("KPL100; "), std::string::npos);
    EXPECT_NE(ProgressReport().find("did not reach " + target + ": its flush failed"), std::string::npos)
        << ProgressReport();
  }
  fs::remove(source.image);
  fs::remove(target);
}

TEST_F(VolumeRestoreTest, FailuresAtTheFileLayerAndARunPastTheTargetEndTheJob) {
  const Source& source = s_sources[0];
  const std::string target = MakeTarget(source, "fault.img", {"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1"});
  Attach(source.image, target);
  const auto set = MakeImage(source, "fault");
  ASSERT_EQ(set.files.size(), 1u);
  int reads = 0;
  {
    ShortReadEnv count(set.files[0], 1 << 30);
    platform::ScopedEnv scope(count);
    ASSERT_EQ(Restore("fault"), 0);
    reads = count.reads();
  }
  {
    SCOPED_TRACE("the segment's last read comes up short");
    ShortReadEnv cut(set.files[0], reads - 1);
    platform::ScopedEnv scope(cut);
    const int result = Restore("fault");
    EXPECT_TRUE(result == 1132 || result == 8106) << result;
    ExpectEmptyTarget();
    EXPECT_NE(ProgressReport().find("KPL100; "), std::string::npos);
  }
  {
    SCOPED_TRACE("a write to the target fails");
    disktest::CountingEnv failing(target);
    platform::ScopedEnv scope(failing);
    failing.FailWritesAfter(3);
    const int result = Restore("fault");
    EXPECT_EQ(result, static_cast<int>(ERROR_GEN_FAILURE)) << result;
    EXPECT_NE(ProgressReport().find("KPL100; "), std::string::npos);
  }
  {
    // The last writes of a restore (the second table's copy of the first,
    // then the boot sector's label) fail: the restore is no success.
    int total = 0;
    {
      disktest::CountingEnv counting(target);
      platform::ScopedEnv scope(counting);
      ASSERT_EQ(Restore("fault"), 0);
      total = counting.writes();
      // Those last writes too are on the target's disk when it reports.
      EXPECT_GE(counting.syncs(), 1);
      EXPECT_EQ(counting.writesUnsynced(), 0);
    }
    for (const int last : {1, 2}) {
      SCOPED_TRACE("the last " + std::to_string(last) + " write(s) of the restore fail");
      disktest::CountingEnv failing(target);
      platform::ScopedEnv scope(failing);
      failing.FailWritesAfter(total - last);
      EXPECT_EQ(Restore("fault"), static_cast<int>(ERROR_WRITE_FAULT));
      EXPECT_NE(ProgressReport().find("KPL100; "), std::string::npos);
    }
  }
  {
    // A target that is an image file takes the runs through the page
    // cache: the restore is not done until they are on its disk.
    SCOPED_TRACE("the target file's sync fails");
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    const int rule = faults.Fail(platform::FaultOp::Sync, target, EIO);
    const int result = Restore("fault");
    EXPECT_GE(faults.Hits(rule), 1);
    EXPECT_EQ(result, static_cast<int>(ERROR_WRITE_FAULT)) << result;
    EXPECT_NE(ProgressReport().find("KPL100; "), std::string::npos);
    EXPECT_NE(ProgressReport().find("did not reach " + target + ": its flush failed"), std::string::npos)
        << ProgressReport();
  }
  {
    SCOPED_TRACE("a run past the target");
    const Scanned scanned = Scan();
    const auto& g = scanned.geometry;
    imagecheck::SetSpec spec;
    const std::string bytes = ReadWholeFile(source.image);
    const ULONGLONG clusters = (bytes.size() - g.dataStart) / g.clusterBytes;
    // The data area once more, past the clusters the target has.
    spec.fileSystem = 1;
    spec.drive = 6;
    spec.clusterSize = g.clusterBytes;
    spec.rootDirectoryBytes = g.rootBytes;
    spec.compression = 1;
    spec.volume.assign(bytes.begin() + static_cast<std::ptrdiff_t>(g.dataStart), bytes.end());
    spec.volume.resize(spec.volume.size() + 80 * g.clusterBytes, 0x5A);
    spec.used.assign(clusters + 80, false);
    for (ULONGLONG i = 0; i < clusters; ++i) spec.used[i] = (scanned.store[i / 8] >> (i % 8)) & 1;
    spec.used[(g.clusterCount + 63) / 64 * 64 + 4] = true;
    spec.bitmapTail.assign(scanned.store.end() - static_cast<std::ptrdiff_t>(g.fatBytes + g.rootBytes),
                           scanned.store.end());
    fs::create_directories(Root().OnC("sets/past"));
    spec.destination = u"C:\\sets\\past\\name.QPF";
    const auto past = imagecheck::WriteImageSet(spec, Root().OnC("sets/past"));
    const std::string kept = ReadWholeFile(target);
    // Its highest cluster tells that it does not fit.
    EXPECT_EQ(Restore("past"), 1101);
    EXPECT_TRUE(ReadWholeFile(target) == kept);
    // A highest cluster that lies: the map itself is checked.
    std::string bytes2 = ReadWholeFile(past.files.back());
    platform::FileHandle file = platform::CreateFileW(u"C:\\sets\\past\\name.QPF", GENERIC_READ, FILE_SHARE_READ,
                                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    SegmentTail tail;
    ASSERT_EQ(ReadSegmentTail(file, tail), 0u);
    file.Close();
    const ULONGLONG highest = g.clusterCount / 2;
    std::memcpy(bytes2.data() + tail.infoOffset + offsetof(ImageInfoRecord, highestCluster), &highest, 8);
    WriteWholeFile(past.files.back(), bytes2);
    EXPECT_EQ(Restore("past"), 8106);
    EXPECT_TRUE(ReadWholeFile(target) == kept);
  }
}

// Two disks made by sfdisk in the disk table. The real image backup images
// the boot partition of one; the restore puts it onto the second partition
// of the other, which becomes that disk's boot partition.
class BootDiskRestoreTest : public VolumeRestoreTest {
 protected:
  static constexpr std::uint64_t kStart1 = 2048, kStart2 = 18432, kSectors = 16384;
  std::string m_source, m_disk;

  void SetUp() override {
    VolumeRestoreTest::SetUp();
    fs::create_directories(Root().Under(std::string(kDataFolder) + "/jobs"));
    fs::create_directories(Root().OnC("Images"));
    m_source = s_folder + "/bootsrc.disk";
    m_disk = s_folder + "/boottgt.disk";
    for (const std::string& disk : {m_source, m_disk}) {
      disktest::MakeSparseFile(disk, 20u << 20);
      const bool source = disk == m_source;
      disktest::Sfdisk(disk, std::string("label: dos\nlabel-id: ") + (source ? "0x1A2B3C4D" : "0x55667788") +
                                 "\nstart=2048, size=16384, type=6" + (source ? ", bootable" : "") +
                                 "\nstart=18432, size=16384, type=6\n");
      disktest::MakeFat(disk, kStart1, kSectors, 16, source ? "BOOTSRC" : "KEEPME", {"-s", "2"});
      disktest::MakeFat(disk, kStart2, kSectors, 16, "", {"-s", "2"});
    }
    const std::string local = s_folder + "/bootfile";
    std::ofstream(local, std::ios::binary) << Noise(70000, 99);
    disktest::Run({"/usr/bin/mcopy", "-i", m_source + "@@" + std::to_string(kStart1 * 512), local, "::/boot.bin"});
    disktest::Run({"/usr/bin/mcopy", "-i", m_disk + "@@" + std::to_string(kStart1 * 512), local, "::/keep.bin"});
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;disk=0;partition=1\nG=;disk=1;partition=2\n[disks]\n0=" +
                            m_source + "\n1=" + m_disk + "\n");
  }

  // The image backup job of drive F, run as the backup service runs it.
  int BackUp(int id) {
    WriteWholeFile(Root().Under(std::string(kDataFolder) + "/jobs/" + std::to_string(id) + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Boot\" major_type=\"image\" compression=\"1\">"
                       "<destination><path value=\"C:\\Images\\boot.qpf\"/></destination>"
                       "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source>"
                       "</job_def>\n");
    JobCommandWord word{0};
    JobRunControl context;
    context.commandWord = &word;
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, static_cast<DWORD>(id));
    return imgcore::RunImageBackupJob(doc, static_cast<DWORD>(id));
  }

  static inline const char* kDataFolder = "var/lib/Morvane Holdwerks/Qvr Keepline 5";
};

TEST_F(BootDiskRestoreTest, ABootPartitionBecomesTheBootPartitionOfItsTargetDisk) {
  {
    // A restore holds the source: the backup leaves it alone.
    const int fd = ::open(m_source.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(BackUp(1), 1126);
    ::close(fd);
    EXPECT_FALSE(fs::exists(Root().OnC("Images/boot_f.QPF")));
  }
  ASSERT_EQ(BackUp(2), 0);
  const std::string image = Root().OnC("Images/boot_f.QPF");
  ASSERT_TRUE(fs::exists(image));
  platform::FileHandle file = platform::CreateFileW(u"C:\\Images\\boot_f.QPF", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  SegmentTail tail;
  ASSERT_EQ(ReadSegmentTail(file, tail), 0u);
  file.Close();
  ASSERT_EQ(tail.info.bootIndicator, 0x80);
  ASSERT_GE(tail.diskRecord.size(), 25u);

  const std::string before = ReadWholeFile(m_disk);
  m_target = m_disk;
  ASSERT_EQ(RestorePath("C:\\Images\\boot_f.QPF"), 0);
  // The target already had the image's file system and cluster size.
  EXPECT_EQ(ProgressReport().find("KPL226"), std::string::npos);
  const std::string after = ReadWholeFile(m_disk);
  const std::string source = ReadWholeFile(m_source);
  // The table sector: boot code, the source's disk bytes, the boot flag of
  // the second entry; the rest of the table as it was.
  DWORD kind = 0;
  std::memcpy(&kind, tail.diskRecord.data() + 13, 4);
  const BYTE* code = nullptr;
  const std::size_t length = imgcore::MasterBootCode(kind, &code);
  EXPECT_EQ(after.substr(0, length), std::string(reinterpret_cast<const char*>(code), length));
  EXPECT_EQ(static_cast<unsigned char>(after[0]), 0xFAu);
  EXPECT_EQ(after.substr(length, 436 - length), before.substr(length, 436 - length));
  EXPECT_EQ(after.substr(436, 8), source.substr(436, 8));
  EXPECT_EQ(static_cast<unsigned char>(after[446]), 0x00u);
  EXPECT_EQ(static_cast<unsigned char>(after[462]), 0x80u);
  EXPECT_EQ(after.substr(447, 15), before.substr(447, 15));
  EXPECT_EQ(after.substr(463, 512 - 463), before.substr(463, 512 - 463));
  // The other partition and the gaps are byte for byte what they were.
  EXPECT_TRUE(after.compare(512, kStart2 * 512 - 512, before, 512, kStart2 * 512 - 512) == 0);
  const std::size_t end = (kStart2 + kSectors) * 512;
  EXPECT_TRUE(after.compare(end, after.size() - end, before, end, before.size() - end) == 0);
  // The restored partition is the source's.
  const std::string part = s_folder + "/bootpart.img";
  WriteWholeFile(part, after.substr(kStart2 * 512, kSectors * 512));
  EXPECT_TRUE(FsckClean(part));
  const std::string sourcePart = s_folder + "/bootsrcpart.img";
  WriteWholeFile(sourcePart, source.substr(kStart1 * 512, kSectors * 512));
  EXPECT_EQ(Listing(part), Listing(sourcePart));
  EXPECT_EQ(disktest::Run({"/usr/bin/mtype", "-i", part, "::/boot.bin"}),
            disktest::Run({"/usr/bin/mtype", "-i", sourcePart, "::/boot.bin"}));
}

// The round trip as the backup service makes it: StartBackup and
// StartRestore of the real library in a stand-in service process. The
// restore's scripts run as the user at the console, the post-job script
// once the target holds the image; with nobody at the console (and no
// default job user) they do not run, the job log says so, and the set is
// not read for nobody: the target stays as it was.
TEST_F(VolumeRestoreTest, StartBackupAndStartRestoreRoundTripWithTheJobsScripts) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a console user";
  const disktest::TempUser account("klrs");
  ASSERT_NE(account.uid, 0u);
  const std::string& user = account.name;
  const uid_t uid = account.uid;
  ::chmod(Root().Path().c_str(), 0755);
  const std::string open = Root().Under("open");
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  const std::string data = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5");
  fs::create_directories(data + "/jobs");
  fs::create_directories(Root().OnC("Programs/Logs"));
  fs::create_directories(Root().OnC("Images"));
  const std::string host = Root().OnC("Programs/imgcore_test_host");
  fs::copy_file(IMGCORE_TEST_HOST, host, fs::copy_options::overwrite_existing);
  for (const char* folder : {"identity/logind/seats", "identity/logind/sessions", "identity/proc"})
    fs::create_directories(Root().Under(folder));
  const Source& source = s_sources[1];
  const std::string target = open + "/target.img";
  m_target = target;
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + source.image + "\nG=;image=" + target +
                          "\n[identity]\nlogind=identity/logind\nutmp=identity/utmp\nproc=identity/proc\n");
  const Scanned scanned = Scan();
  auto writeJob = [&](int id, const std::string& body) {
    WriteWholeFile(data + "/jobs/" + std::to_string(id) + ".bjf",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body + "\n");
  };
  auto run = [&](const char* entry, int id) {
    auto r = keepline::testing::RunProgram({host, IMGCORE_LIBRARY, entry, std::to_string(id), "0"}, 120);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  };
  writeJob(1, "<job_def id=\"1\" name=\"Vol\" major_type=\"image\" compression=\"1\">"
              "<destination><path value=\"C:\\Images\\rt.qpf\"/></destination>"
              "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source></job_def>");
  // The image is written as the user at the console and is that user's;
  // into a folder that user may not write, the job fails and leaves nothing.
  WriteWholeFile(Root().Under("identity/logind/seats/seat0"), "ACTIVE=c1\n");
  WriteWholeFile(Root().Under("identity/logind/sessions/c1"),
                 "UID=" + std::to_string(uid) + "\nUSER=" + user + "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  fs::create_directories(Root().OnC("Locked"));
  ::chmod(Root().OnC("Locked").c_str(), 0755);
  writeJob(4, "<job_def id=\"4\" name=\"Locked\" major_type=\"image\" compression=\"1\">"
              "<destination><path value=\"C:\\Locked\\rt.qpf\"/></destination>"
              "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source></job_def>");
  EXPECT_EQ(run("StartBackup", 4), "0\n");
  EXPECT_TRUE(fs::is_empty(Root().OnC("Locked"))) << "nothing of the service's is left there";
  std::string lockedReport;
  for (const auto& entry : fs::directory_iterator(data + "/Reports/Backup/Image/Locked_4_report"))
    lockedReport += Utf16Text(ReadWholeFile(entry.path().string()));
  EXPECT_NE(lockedReport.find("KPL131; Cannot create file!"), std::string::npos) << lockedReport;
  ::chown(Root().OnC("Images").c_str(), uid, static_cast<gid_t>(-1));
  EXPECT_EQ(run("StartBackup", 1), "0\n");
  ASSERT_TRUE(fs::exists(Root().OnC("Images/rt_f.QPF")));
  struct stat image {};
  ASSERT_EQ(::stat(Root().OnC("Images/rt_f.QPF").c_str(), &image), 0);
  EXPECT_EQ(image.st_uid, uid);
  // Nobody at the console below takes no user at all.
  fs::remove(JobUserSettingsPath());

  for (const bool seated : {true, false}) {
    SCOPED_TRACE(seated ? "a user at the console" : "nobody at the console");
    for (const char* mark : {"/pre", "/post"}) fs::remove(open + mark);
    disktest::MakeSparseFile(target, static_cast<std::uint64_t>(source.shape.mib) << 20);
    ::chmod(target.c_str(), 0644);
    if (seated) {
      WriteWholeFile(Root().Under("identity/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("identity/logind/sessions/c1"),
                     "UID=" + std::to_string(uid) + "\nUSER=" + user + "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    } else {
      fs::remove(Root().Under("identity/logind/seats/seat0"));
      fs::remove(Root().Under("identity/logind/sessions/c1"));
    }
    const int id = seated ? 2 : 3;
    // The post-job script lists the target: it finds the restored files
    // only when it runs after the restore.
    writeJob(id, "<job_def id=\"" + std::to_string(id) +
                     "\" name=\"Back\" major_type=\"image\" minor_type=\"restore\" pre_job_script=\"/usr/bin/id -u &gt; " +
                     open + "/pre\" post_job_script=\"/usr/bin/id -u &gt; " + open +
                     "/post; MTOOLS_SKIP_CHECK=1 /usr/bin/mdir -b -i " + target + " ::/ &gt;&gt; " + open + "/post\">"
                     "<source><host><filesystem><node path=\"C:\\Images\\rt_f.QPF\"/></filesystem></host></source>"
                     "<destination><path value=\"G:\\\"/></destination></job_def>");
    EXPECT_EQ(run("StartRestore", id), "0\n");
    if (seated) {
      ExpectSameVolume(source, scanned);
    } else {
      EXPECT_TRUE(ReadWholeFile(target) == std::string(static_cast<std::size_t>(source.shape.mib) << 20, '\0'))
          << "nothing of the set is read for nobody";
    }
    const std::string log = Utf16Text(ReadWholeFile(Root().OnC("Programs/Logs/Vaultsvc.log")));
    if (seated) {
      EXPECT_EQ(ReadWholeFile(open + "/pre"), std::to_string(uid) + "\n");
      const std::string post = ReadWholeFile(open + "/post");
      EXPECT_EQ(post.rfind(std::to_string(uid) + "\n", 0), 0u) << post;
      EXPECT_NE(post.find("one.bin"), std::string::npos) << post;
    } else {
      EXPECT_FALSE(fs::exists(open + "/pre")) << "never run as the service";
      EXPECT_FALSE(fs::exists(open + "/post"));
      EXPECT_NE(log.find("[JOB_ID = 3]: Pre-job script could not be run as the job's user!"), std::string::npos) << log;
      EXPECT_NE(log.find("[JOB_ID = 3]: Post-job script could not be run as the job's user!"), std::string::npos) << log;
    }
    const std::string report = Utf16Text(ReadWholeFile(data + "/Reports/Restore/Image/Back_" + std::to_string(id) +
                                                       "_report/" + platform::ToUtf8(imgcore::ReportComputerName().str()) +
                                                       "_G_report.txt"));
    EXPECT_EQ(report.find("KPL040; ") != std::string::npos, seated) << report;
  }
}

// A set is read with the rights of the job's user alone (the user at the
// console, else the machine's default job user), never with the service's:
// a set that user may not read is neither restored nor listed, and no byte
// of it reaches the target; one the user may read, as its owner or through
// his group, comes back.
TEST_F(VolumeRestoreTest, ASetIsReadWithTheJobUsersRightsAloneNeverTheServices) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a console user";
  const disktest::TempUser account("klrv");
  ASSERT_NE(account.uid, 0u);
  const passwd* entry = ::getpwnam(account.name.c_str());
  ASSERT_NE(entry, nullptr);
  const gid_t group = entry->pw_gid;
  ASSERT_NE(group, 0u);
  ::chmod(Root().Path().c_str(), 0755);
  const std::string open = Root().Under("open");
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  const std::string data = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5");
  fs::create_directories(data + "/jobs");
  fs::create_directories(Root().OnC("Programs/Logs"));
  const std::string host = Root().OnC("Programs/imgcore_test_host");
  fs::copy_file(IMGCORE_TEST_HOST, host, fs::copy_options::overwrite_existing);
  for (const char* folder : {"identity/logind/seats", "identity/logind/sessions", "identity/proc"})
    fs::create_directories(Root().Under(folder));
  const Source& source = s_sources[0];
  const std::string target = open + "/target.img";
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + source.image + "\nG=;image=" + target +
                          "\n[identity]\nlogind=identity/logind\nutmp=identity/utmp\nproc=identity/proc\n");
  m_target = target;
  const Scanned scanned = Scan();
  MakeImage(source, "set");
  // In two segments, whose blocks the restore's reader threads open.
  imagecheck::SetSpec spanned;
  spanned.cutAfterBlocks = {1};
  ASSERT_EQ(MakeImage(source, "span", spanned).files.size(), 2u);
  const std::size_t targetBytes = static_cast<std::size_t>(source.shape.mib) << 20;

  struct Case {
    const char* name;
    bool seated;       // the throw-away user is at the console
    bool defaultUser;  // the throw-away user is the machine's default job user
    bool recorded;     // the throw-away user is the user recorded for the job
    const char* sub;   // the set's folder under C:\sets
    mode_t folderMode;
    bool groupShared;  // the folder and the set are in the user's group (else root's)
    bool ownFile;      // the set is the user's (else root's)
    mode_t fileMode;
    bool readable;     // restored and listed
  };
  const Case cases[] = {
      {"a user at the console: a set in a folder only root may enter", true, false, false, "set", 0700, false, false,
       0644, false},
      {"a user at the console: his own set", true, false, false, "set", 0755, false, true, 0600, true},
      {"a user at the console: a set his group may read, others not", true, false, false, "set", 0750, true, false,
       0640, true},
      {"a user at the console: a set only root may read", true, true, false, "set", 0755, false, false, 0600, false},
      {"nobody at the console: the default job user's own set", false, true, false, "set", 0755, false, true, 0600,
       true},
      {"nobody at the console: a set the default job user may not read", false, true, false, "set", 0755, false, false,
       0600, false},
      {"nobody at the console and no default job user", false, false, false, "set", 0755, false, false, 0644, false},
      {"nobody at the console: the job's recorded user's set in two segments", false, false, true, "span", 0755, false,
       true, 0600, true},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string folder = Root().OnC(std::string("sets/") + c.sub);
    const CString windowsFile = CString(u"C:\\sets\\") + CString(c.sub) + u"\\name.QPF";
    ASSERT_EQ(::chown(folder.c_str(), 0, c.groupShared ? group : 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    for (const auto& file : fs::directory_iterator(folder)) {
      ASSERT_EQ(::chown(file.path().c_str(), c.ownFile ? account.uid : 0, c.groupShared ? group : 0), 0);
      ASSERT_EQ(::chmod(file.path().c_str(), c.fileMode), 0);
    }
    if (c.seated) {
      WriteWholeFile(Root().Under("identity/logind/seats/seat0"), "ACTIVE=c1\n");
      WriteWholeFile(Root().Under("identity/logind/sessions/c1"),
                     "UID=" + std::to_string(account.uid) + "\nUSER=" + account.name +
                         "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    } else {
      fs::remove(Root().Under("identity/logind/seats/seat0"));
      fs::remove(Root().Under("identity/logind/sessions/c1"));
    }
    if (c.defaultUser) {
      disktest::SetDefaultJobUser(account.name);
    } else if (c.recorded) {
      WriteWholeFile(JobUserSettingsPath(), "[job_user]\n" + std::to_string(id) + "=" + account.name + "\n");
      ::chmod(JobUserSettingsPath().c_str(), 0644);
    } else {
      fs::remove(JobUserSettingsPath());
    }
    disktest::MakeSparseFile(target, targetBytes);
    WriteWholeFile(data + "/jobs/" + std::to_string(id) + ".bjf",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Back\" major_type=\"image\" minor_type=\"restore\">"
                       "<source><host><filesystem><node path=\"" + platform::ToUtf8(windowsFile.str()) +
                       "\"/></filesystem></host></source>"
                       "<destination><path value=\"G:\\\"/></destination></job_def>\n");
    auto run = keepline::testing::RunProgram({host, IMGCORE_LIBRARY, "StartRestore", std::to_string(id), "0"}, 120);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string report = Utf16Text(ReadWholeFile(data + "/Reports/Restore/Image/Back_" + std::to_string(id) +
                                                       "_report/" + platform::ToUtf8(imgcore::ReportComputerName().str()) +
                                                       "_G_report.txt"));
    if (c.readable) {
      ExpectSameVolume(source, scanned);
      EXPECT_NE(report.find("KPL040; "), std::string::npos) << report;
    } else {
      EXPECT_TRUE(ReadWholeFile(target) == std::string(targetBytes, '\0')) << "no byte of the set reaches the target";
      EXPECT_EQ(report.find("KPL040; "), std::string::npos) << report;
      // What a set that cannot be opened gives.
      EXPECT_NE(report.find("KPL125; Wrong image file!"), std::string::npos) << report;
    }
    // What the restore pages are told of a set (its facts, its first
    // segment, its chain), read on this thread as the job's user likewise
    // (outside a job: the user at the console, else the default job user).
    if (c.recorded) continue;
    CFerrow32Doc doc;
    EXPECT_EQ(doc.ReadImageInfo(windowsFile) == 0, c.readable);
    CString first = windowsFile;
    EXPECT_EQ(doc.FindFirstSegment(first, 0), c.readable ? 1 : 0);
    std::vector<CString> chain;
    ULONGLONG chainBytes = 0;
    EXPECT_EQ(imgcore::CollectImageChain(windowsFile, ~0ull, chain, chainBytes) == 1, c.readable);
    EXPECT_FALSE(platform::IsImpersonating()) << "the thread is the service again";
  }
}

// NTFS volumes made by mkntfs and filled with ntfscp, imaged through the
// NTFS scanner, restored onto a FAT16 target that the restore formats anew.
class NtfsRestoreTest : public VolumeRestoreTest {
 protected:
  struct Ntfs {
    int cluster;
    DWORD compression;
    std::string image;
  };
  static inline std::vector<Ntfs> s_ntfs;
  static inline const std::vector<std::string> kFiles = {"/small.bin", "/big.bin", "/frag.bin", "/after.bin"};

  static void SetUpTestSuite() {
    VolumeRestoreTest::SetUpTestSuite();
    if (!s_ntfs.empty()) return;
    for (const Ntfs& shape : {Ntfs{4096, 5, ""}, Ntfs{512, 1, ""}}) {
      Ntfs v = shape;
      v.image = s_folder + "/ntfs" + std::to_string(v.cluster) + ".img";
      disktest::MakeSparseFile(v.image, 8ull << 20);
      const std::string q = "'" + v.image + "'";
      std::string script = "set -e\n/usr/sbin/mkntfs -Q -F -q -c " + std::to_string(v.cluster) + " " + q + " 2>/dev/null\n";
      int n = 0;
      auto put = [&](const std::string& path, size_t bytes) {
        const std::string local = s_folder + "/nput" + std::to_string(n++);
        std::ofstream(local, std::ios::binary) << Noise(bytes, 70 + n);
        script += "/usr/sbin/ntfscp " + q + " '" + local + "' '" + path + "'\n";
      };
      put("/small.bin", 100);
      put("/big.bin", 700000);
      put("/frag.bin", 2 * v.cluster);
      put("/after.bin", 3 * v.cluster);
      put("/pagefile.sys", 4 * v.cluster);
      put("/prealloc.bin", 0);
      script += "/usr/bin/ntfsfallocate -l " + std::to_string(2 * v.cluster) + " -o " + std::to_string(2 * v.cluster) +
                " " + q + " /frag.bin\n";
      // Allocated, never written: its initialized size is 0.
      script += "/usr/bin/ntfsfallocate -l " + std::to_string(3 * v.cluster) + " " + q + " /prealloc.bin\n";
      disktest::Run({"/bin/sh", "-c", script});
      s_ntfs.push_back(v);
    }
  }

  imagecheck::WrittenSet MakeNtfsImage(const Ntfs& v, const std::string& sub) {
    imagecheck::SetSpec spec = imagecheck::NtfsVolumeSpec(6, v.image, static_cast<DWORD>(v.cluster), v.compression);
    const std::string folder = Root().OnC("sets/" + sub);
    fs::create_directories(folder);
    spec.destination = CString(("C:\\sets\\" + sub + "\\name.QPF").c_str());
    return imagecheck::WriteImageSet(spec, folder);
  }
};

// The tools' output without the notice of a forced mount.
std::string Forced(std::string output) {
  const std::string notice = "WARNING: Dirty volume mount was forced by the 'force' mount option.\n";
  if (output.rfind(notice, 0) == 0) output.erase(0, notice.size());
  return output;
}

// A restore that must format its target while the image's formatter is
// not installed leaves the target as it was, ends with the code of a target
// that cannot take the image, and its report names the program and the
// package to install. The folder searched for the formatters holds the
// other one only.
TEST_F(NtfsRestoreTest, ATargetThatNeedsAMissingFormatterNamesTheProgramAndItsPackage) {
  struct Case {
    bool ntfs;
    const char* present;  // the formatter that is there
    const char* line;
  };
  const Case cases[] = {
      {false, "mkntfs",
       "needs mkfs.fat, which is not installed: install the dosfstools package (apt-get install dosfstools)"},
      {true, "mkfs.fat", "needs mkntfs, which is not installed: install the ntfs-3g package (apt-get install ntfs-3g)"},
  };
  const std::string folder = Root().Under("formatters");
  fs::create_directories(folder);
  struct Restored {
    ~Restored() { imgcore::SetFormatterFolders({}); }
  } restored;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string target = s_folder + "/unformattable" + std::to_string(k) + ".img";
    const std::string sub = "missing" + std::to_string(k++);
    fs::remove(target);
    if (c.ntfs) {
      disktest::MakeSparseFile(target, 8ull << 20);
      disktest::Run({"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1", target});
      Attach(s_ntfs.front().image, target);
      MakeNtfsImage(s_ntfs.front(), sub);
    } else {
      disktest::MakeSparseFile(target, static_cast<std::uint64_t>(s_sources.front().shape.mib) << 20);
      Attach(s_sources.front().image, target);
      MakeImage(s_sources.front(), sub);
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_symlink(std::string("/usr/sbin/") + c.present, folder + "/" + c.present);
    imgcore::SetFormatterFolders({folder});
    const std::string before = ReadWholeFile(target);
    EXPECT_EQ(Restore(sub), 1123);
    imgcore::SetFormatterFolders({});
    const std::string report = ProgressReport();
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    EXPECT_NE(report.find("KPL123; "), std::string::npos) << report;
    EXPECT_NE(SummaryReport().find(c.line), std::string::npos) << SummaryReport();
    EXPECT_TRUE(ReadWholeFile(target) == before) << "the target keeps what it held";
  }
}

TEST_F(NtfsRestoreTest, NtfsImagesComeBackOntoAReformattedTarget) {
  int k = 0;
  for (const Ntfs& v : s_ntfs) {
    SCOPED_TRACE(v.image);
    const std::string target = s_folder + "/nt" + std::to_string(k) + ".img";
    fs::remove(target);
    disktest::MakeSparseFile(target, 8ull << 20);
    disktest::Run({"/usr/sbin/mkfs.fat", "-F", "16", "-s", "1", target});
    Attach(v.image, target);
    const std::string sub = "ntfs" + std::to_string(k++);
    MakeNtfsImage(v, sub);
    ASSERT_EQ(Restore(sub), 0);
    auto check = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", target});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    auto ls = [](const std::string& image) {
      // The checker leaves the volume marked for a check at its next mount.
      return Forced(keepline::testing::RunProgram({"/usr/bin/ntfsls", "-f", "-R", "-l", image}).output);
    };
    // The page file the backup left out is an empty file now; every other
    // file (the preallocated one too) keeps its size.
    std::string expected;
    std::istringstream source(ls(v.image));
    for (std::string line; std::getline(source, line);) {
      if (line.ends_with(" pagefile.sys") && line.size() > 8) line.replace(0, 8, "       0");
      expected += line + "\n";
    }
    EXPECT_NE(expected, ls(v.image));
    EXPECT_EQ(ls(target), expected);
    auto info = keepline::testing::RunProgram({"/usr/bin/ntfsinfo", "-f", "-m", target});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    const auto page = disktest::NtfsInfo(v.image, "/pagefile.sys");
    const auto prealloc = disktest::NtfsInfo(v.image, "/prealloc.bin");
    ASSERT_FALSE(page.runs.empty());
    ASSERT_FALSE(prealloc.runs.empty());
    auto targetInfo = [&](const std::string& file) {
      return disktest::ParseNtfsInfo(disktest::Run({"/usr/bin/ntfsinfo", "-f", "-F", file, "-v", target}));
    };
    EXPECT_EQ(targetInfo("/pagefile.sys").realSize, 0u);
    EXPECT_TRUE(targetInfo("/pagefile.sys").runs.empty());
    EXPECT_EQ(targetInfo("/prealloc.bin").realSize, static_cast<std::uint64_t>(3 * v.cluster));
    EXPECT_EQ(targetInfo("/prealloc.bin").runs, prealloc.runs);
    // $Bitmap: the page file's clusters are free, the preallocated file's
    // are still in use.
    const std::string bitmap = Forced(keepline::testing::RunProgram({"/usr/bin/ntfscat", "-f", "-i", "6", target}).output);
    auto used = [&](std::int64_t c) { return (static_cast<unsigned char>(bitmap.at(c / 8)) >> (c % 8)) & 1; };
    for (const auto& [vcn, lcn, length] : page.runs)
      for (std::int64_t c = lcn; c < lcn + length; ++c) EXPECT_EQ(used(c), 0) << "page file cluster " << c;
    for (const auto& [vcn, lcn, length] : prealloc.runs)
      for (std::int64_t c = lcn; c < lcn + length; ++c) EXPECT_EQ(used(c), 1) << "preallocated cluster " << c;
    for (const std::string& file : kFiles) {
      auto a = keepline::testing::RunProgram({"/usr/bin/ntfscat", v.image, file});
      auto b = keepline::testing::RunProgram({"/usr/bin/ntfscat", "-f", target, file});
      EXPECT_EQ(b.exitCode, 0) << file;
      EXPECT_FALSE(a.output.empty()) << file;
      EXPECT_TRUE(a.output == Forced(b.output)) << file;
      // The file's clusters are where they were.
      const auto facts = disktest::NtfsInfo(v.image, file);
      const std::string sa = ReadWholeFile(v.image), sb = ReadWholeFile(target);
      for (const auto& [vcn, lcn, length] : facts.runs) {
        if (lcn < 0) continue;
        const std::size_t at = static_cast<std::size_t>(lcn) * v.cluster, n = static_cast<std::size_t>(length) * v.cluster;
        EXPECT_TRUE(sa.compare(at, n, sb, at, n) == 0) << file;
      }
    }
  }
}

}  // namespace

namespace {

// FAT volumes made by mkfs.fat and filled by mtools, imaged by the engine's
// own image backup job (drive F), restored onto drive G.
class EngineImageRestoreTest : public VolumeRestoreTest {
 protected:
  static constexpr const char* kDataFolder = "var/lib/Morvane Holdwerks/Qvr Keepline 5";

  struct Volume {
    std::string image;
    std::vector<std::pair<std::string, std::string>> files;  // path on the volume, bytes
  };

  void SetUp() override {
    VolumeRestoreTest::SetUp();
    fs::create_directories(Root().Under(std::string(kDataFolder) + "/jobs"));
    fs::create_directories(Root().OnC("Images"));
  }

  // A FAT volume of `mib` MiB with folders, small and large files; the
  // files take about `fill` bytes.
  static Volume MakeVolume(const std::string& name, int bits, int sectorsPerCluster, unsigned mib,
                           std::size_t fill, unsigned seed) {
    return MakeVolumeOf(name, static_cast<std::uint64_t>(mib) << 11,
                        "-F " + std::to_string(bits) + " -s " + std::to_string(sectorsPerCluster), fill, seed);
  }

  // The same, of `sectors` sectors, formatted with mkfs.fat `options`.
  static Volume MakeVolumeOf(const std::string& name, std::uint64_t sectors, const std::string& options,
                             std::size_t fill, unsigned seed) {
    Volume v;
    v.image = s_folder + "/" + name;
    fs::remove(v.image);
    disktest::MakeSparseFile(v.image, sectors * 512);
    std::string script = "set -e\n/usr/sbin/mkfs.fat " + options + " -n SRCVOL '" + v.image + "' >/dev/null\n" +
                         "/usr/bin/mmd -i '" + v.image + "' ::/sub ::/sub/deeper\n";
    std::mt19937 rng(seed);
    std::size_t total = 0;
    for (int i = 0; total < fill; ++i) {
      const std::size_t size = i < 6 ? 1 + rng() % 5000 : std::min<std::size_t>(fill - total, 200000 + rng() % 800000);
      const std::string path = (i % 3 == 0 ? "/f" : i % 3 == 1 ? "/sub/f" : "/sub/deeper/f") + std::to_string(i) + ".bin";
      const std::string local = s_folder + "/" + name + ".put" + std::to_string(i);
      std::string bytes = Noise(size, seed * 1000 + static_cast<unsigned>(i));
      std::ofstream(local, std::ios::binary) << bytes;
      script += "/usr/bin/mcopy -i '" + v.image + "' '" + local + "' '::" + path + "'\n";
      v.files.emplace_back(path, std::move(bytes));
      total += size;
    }
    disktest::Run({"/bin/sh", "-c", script});
    return v;
  }

  // The engine's image backup of drive F into C:\Images\<name>.qpf; the set's
  // last segment is C:\Images\<name>_f.QPF.
  int BackUp(int id, const std::string& name, const std::string& options) {
    WriteWholeFile(Root().Under(std::string(kDataFolder) + "/jobs/" + std::to_string(id) + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Vol\" major_type=\"image\" " + options +
                       "><destination><path value=\"C:\\Images\\" + name + ".qpf\"/></destination>"
                       "<source><host name=\"local\"><filesystem><node path=\"f:\\\"/></filesystem></host></source>"
                       "</job_def>\n");
    JobCommandWord word{0};
    JobRunControl context;
    context.commandWord = &word;
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, static_cast<DWORD>(id));
    return imgcore::RunImageBackupJob(doc, static_cast<DWORD>(id));
  }

  // fsck.fat finds the target clean and every file reads back equal.
  void ExpectFiles(const Volume& v) {
    EXPECT_TRUE(FsckClean(m_target));
    const std::string out = s_folder + "/readback";
    for (const auto& [path, bytes] : v.files) {
      fs::remove(out);
      auto r = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", m_target, "::" + path, out});
      EXPECT_EQ(r.exitCode, 0) << path << ": " << r.output;
      EXPECT_TRUE(ReadWholeFile(out) == bytes) << path;
    }
  }
};

// A FAT image onto a larger target, blank or already formatted (with the
// image's file system and cluster size, and files of its own), comes back
// whole: the target is formatted where it must be, the image's tables are
// put into the target's larger ones, and no entry of the target's old files
// is left. FAT12 onto a target too large for twelve bits becomes FAT16.
TEST_F(EngineImageRestoreTest, FatImagesComeBackOntoLargerTargets) {
  struct Case {
    int bits;
    int sectorsPerCluster;
    unsigned sourceMiB;
    unsigned targetMiB;
    bool formatted;  // the target holds the image's file system and cluster size
  };
  const Case cases[] = {
      {12, 4, 2, 3, false},   {12, 4, 2, 6, true},    {12, 4, 2, 16, false}, {12, 4, 2, 3, true},
      {12, 4, 2, 24, true},
      {16, 4, 16, 17, false}, {16, 4, 16, 64, true},  {16, 1, 8, 30, false}, {16, 4, 16, 20, true},
      {32, 1, 34, 35, false}, {32, 1, 34, 80, true},  {32, 8, 260, 300, false},
  };
  int id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE("FAT" + std::to_string(c.bits) + " -s " + std::to_string(c.sectorsPerCluster) + ", " +
                 std::to_string(c.sourceMiB) + " MiB onto " + std::to_string(c.targetMiB) + " MiB" +
                 (c.formatted ? ", formatted" : ", blank"));
    const Volume v = MakeVolume("big" + std::to_string(id) + ".img", c.bits, c.sectorsPerCluster, c.sourceMiB,
                                std::min<std::size_t>((static_cast<std::size_t>(c.sourceMiB) << 20) / 2, 6u << 20),
                                static_cast<unsigned>(id));
    const std::string target = s_folder + "/bigtarget.img";
    fs::remove(target);
    disktest::MakeSparseFile(target, static_cast<std::uint64_t>(c.targetMiB) << 20);
    if (c.formatted) {
      const int bits = c.bits == 12 && (static_cast<std::uint64_t>(c.targetMiB) << 20) / (512 * c.sectorsPerCluster) > 4000
                           ? 16
                           : c.bits;
      disktest::Run({"/usr/sbin/mkfs.fat", "-F", std::to_string(bits), "-s", std::to_string(c.sectorsPerCluster),
                     target});
      // Files of the target's own, which must leave no trace.
      const std::string local = s_folder + "/old";
      std::ofstream(local, std::ios::binary) << Noise(150000, 5);
      for (const char* name : {"::/old1.bin", "::/old2.bin", "::/old3.bin"})
        disktest::Run({"/usr/bin/mcopy", "-i", target, local, name});
    }
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + v.image + "\nG=;image=" + target + "\n");
    m_target = target;
    const std::string name = "big" + std::to_string(id);
    ASSERT_EQ(BackUp(id, name, id % 2 == 0 ? "compression=\"1\"" : "compression=\"0\""), 0);
    ++id;
    ASSERT_EQ(RestorePath("C:\\Images\\" + name + "_f.QPF"), 0) << ProgressReport();
    EXPECT_EQ(fs::file_size(target), static_cast<std::uintmax_t>(c.targetMiB) << 20);
    ExpectFiles(v);
    auto listing = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-b", "-i", target, "::"});
    EXPECT_EQ(listing.output.find("old"), std::string::npos) << listing.output;
  }
  {
    SCOPED_TRACE("a target whose root directory is smaller than the image's");
    const std::string source = s_folder + "/bigroot.img", target = s_folder + "/bigtarget.img";
    const std::string local = s_folder + "/old";
    for (const std::string& image : {source, target}) {
      fs::remove(image);
      disktest::MakeSparseFile(image, (image == source ? 16ull : 32ull) << 20);
      disktest::Run({"/usr/sbin/mkfs.fat", "-F", "16", "-s", "4", "-r", image == source ? "1024" : "512", image});
      disktest::Run({"/usr/bin/mcopy", "-i", image, local, "::/old1.bin"});
    }
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + source + "\nG=;image=" + target + "\n");
    m_target = target;
    ASSERT_EQ(BackUp(id, "bigroot", "compression=\"0\""), 0);
    const std::string before = ReadWholeFile(target);
    EXPECT_EQ(RestorePath("C:\\Images\\bigroot_f.QPF"), 1123);
    EXPECT_NE(ProgressReport().find("The target volume cannot take the image: its root directory holds 512 entries, "
                                    "the image's 1024"),
              std::string::npos)
        << ProgressReport();
    EXPECT_TRUE(ReadWholeFile(target) == before) << "the refused target keeps what it held";
  }
}

// A FAT image onto a target of its own size, blank or formatted by
// mkfs.fat or mkntfs, comes back whole: the restore formats it with the
// image's file system, cluster size, FAT count and root directory, and a
// cluster count that is a multiple of 64 (whose map ends on a word the
// backup pads past) is no damage. A target formatted with fewer clusters
// than the image uses is refused before anything is written, with a line
// about the target.
TEST_F(EngineImageRestoreTest, FatImagesComeBackOntoTargetsOfTheirOwnSize) {
  struct Case {
    const char* what;
    std::uint64_t sectors;
    const char* source;  // mkfs.fat options of the source
    const char* target;  // "" blank, "ntfs", or mkfs.fat options
    unsigned fillPercent;
    bool restores;
  };
  const Case cases[] = {
      // 69,568 and 71,616 clusters: multiples of 64.
      {"one FAT, blank", 70152, "-F 32 -s 1 -f 1", "", 60, true},
      {"one FAT, formatted alike", 70152, "-F 32 -s 1 -f 1", "-F 32 -s 1 -f 1", 60, true},
      {"two FATs, blank", 72792, "-F 32 -s 1 -f 2", "", 5, true},
      {"two FATs, NTFS target", 72792, "-F 32 -s 1 -f 2", "ntfs", 50, true},
      {"FAT16 of 1,024 root entries, blank", 32768, "-F 16 -s 4 -r 1024", "", 50, true},
      {"one FAT nearly full, target of two FATs", 70152, "-F 32 -s 1 -f 1", "-F 32 -s 1 -f 2", 99, false},
  };
  int id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.source + " onto " + (*c.target ? c.target : "blank"));
    const std::string name = "own" + std::to_string(id);
    const Volume v = MakeVolumeOf(name + ".img", c.sectors, c.source, c.sectors * 512 / 100 * c.fillPercent,
                                  static_cast<unsigned>(id));
    const std::string target = s_folder + "/owntarget.img";
    fs::remove(target);
    disktest::MakeSparseFile(target, c.sectors * 512);
    if (std::string(c.target) == "ntfs") {
      disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", target});
    } else if (*c.target) {
      disktest::Run({"/bin/sh", "-c", std::string("/usr/sbin/mkfs.fat ") + c.target + " '" + target + "' >/dev/null"});
    }
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + v.image + "\nG=;image=" + target + "\n");
    m_target = target;
    ASSERT_EQ(BackUp(id, name, "compression=\"0\""), 0);
    ++id;
    const std::string before = ReadWholeFile(target);
    {
      // The interactive check gives the restore's answer.
      CFerrow32Doc doc;
      EXPECT_EQ(doc.VerifyRestoreTarget(7, CString(("C:\\Images\\" + name + "_f.QPF").c_str())), c.restores ? 1 : 0);
    }
    const int result = RestorePath("C:\\Images\\" + name + "_f.QPF");
    const std::string report = ProgressReport();
    EXPECT_EQ(report.find("damaged"), std::string::npos) << report;
    if (c.restores) {
      ASSERT_EQ(result, 0) << report;
      ExpectFiles(v);
    } else {
      EXPECT_EQ(result, 1101) << report;
      EXPECT_NE(report.find("The target volume cannot take the image: it has 690"), std::string::npos) << report;
      EXPECT_NE(report.find(" clusters of 512 bytes, fewer than the image's used clusters need"),
                std::string::npos)
          << report;
      EXPECT_TRUE(ReadWholeFile(target) == before) << "the refused target keeps what it held";
    }
  }
}

}  // namespace

namespace {

// A test file layer that zeroes what reads of one file return from a range
// of its bytes, as a damaged disk would.
class ZeroedRangeEnv : public platform::EnvWrapper {
 public:
  ZeroedRangeEnv(std::string path, std::int64_t from, std::int64_t length)
      : EnvWrapper(nullptr), m_path(std::move(path)), m_from(from), m_to(from + length) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int r = EnvWrapper::Open(path, flags, mode, fd);
    std::lock_guard<std::mutex> hold(m_lock);
    if (r == 0 && path == m_path) m_fds.insert(*fd);
    return r;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_fds.erase(fd);
    }
    return EnvWrapper::Close(fd);
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    bool watched = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      watched = m_fds.count(fd) != 0;
    }
    std::int64_t at = 0;
    if (watched && EnvWrapper::Seek(fd, 0, SEEK_CUR, &at) != 0) watched = false;
    const int r = EnvWrapper::Read(fd, buffer, count, done);
    if (r == 0 && watched) {
      const std::int64_t end = at + static_cast<std::int64_t>(*done);
      const std::int64_t a = std::max(at, m_from), b = std::min(end, m_to);
      if (a < b) {
        std::memset(static_cast<char*>(buffer) + (a - at), 0, static_cast<std::size_t>(b - a));
        m_hits.fetch_add(1);
      }
    }
    return r;
  }
  int hits() const { return m_hits.load(); }

 private:
  std::string m_path;
  std::int64_t m_from, m_to;
  std::mutex m_lock;
  std::set<int> m_fds;
  std::atomic<int> m_hits{0};
};

// 64 KiB zeroed inside a middle segment of a spanned image (stored and LZ):
// the restore checks every block against the image's MD5 table before it
// writes it, ends with the error naming the segment file, the block and the
// cluster, and reports no success; the FAT target is left an empty file
// system. The backup's read-back verification finds the same damage.
TEST_F(EngineImageRestoreTest, DamageInAMiddleSegmentEndsTheRestoreNamingThePlace) {
  const Volume v = MakeVolume("damage.img", 32, 1, 40, 12u << 20, 9);
  int id = 300;
  for (const bool lz : {false, true}) {
    SCOPED_TRACE(lz ? "LZ" : "stored");
    const std::string target = s_folder + "/damagetarget.img";
    fs::remove(target);
    disktest::MakeSparseFile(target, 48ull << 20);
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + v.image + "\nG=;image=" + target + "\n");
    m_target = target;
    const std::string name = "damage" + std::to_string(id);
    ASSERT_EQ(BackUp(id++, name, std::string("span_size=\"1\" compression=\"") + (lz ? "1" : "0") + "\""), 0);
    std::vector<std::string> segments;
    for (const auto& e : fs::directory_iterator(Root().OnC("Images")))
      if (e.path().filename().string().rfind(name + "_f_", 0) == 0) segments.push_back(e.path().string());
    std::sort(segments.begin(), segments.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    ASSERT_GE(segments.size(), 6u);
    // The sound set comes back whole.
    ASSERT_EQ(RestorePath("C:\\Images\\" + name + "_f.QPF"), 0) << ProgressReport();
    ExpectFiles(v);
    const std::string middle = segments[segments.size() / 2];
    const std::string middleName = fs::path(middle).filename().string();
    std::string bytes = ReadWholeFile(middle);
    // Inside the segment's block data, before its tail.
    ImageSegmentTrailer trailer;
    ASSERT_GT(bytes.size(), sizeof trailer);
    std::memcpy(&trailer, bytes.data() + bytes.size() - sizeof trailer, sizeof trailer);
    const std::size_t data = trailer.headerOffsetLow;
    ASSERT_GT(data, 3u * 65536) << middle;
    const std::size_t from = data / 2 - 32768;
    {
      // The backup's verification reads the zeroed range back.
      ZeroedRangeEnv zeroed(Root().OnC("Images/" + name + "v_f_00" + middleName.substr(name.size() + 5)), 
                            static_cast<std::int64_t>(from), 65536);
      platform::ScopedEnv scope(zeroed);
      EXPECT_EQ(BackUp(id++, name + "v", std::string("span_size=\"1\" verification=\"1\" compression=\"") +
                                            (lz ? "1" : "0") + "\""),
                8106);
      EXPECT_GT(zeroed.hits(), 0);
    }
    std::string backupReport;
    for (const auto& e : fs::recursive_directory_iterator(Root().Under(std::string(kDataFolder) + "/Reports/Backup/Image")))
      if (e.is_regular_file() && e.path().string().find("_" + std::to_string(id - 1) + "_report") != std::string::npos)
        backupReport += Utf16Text(ReadWholeFile(e.path().string()));
    EXPECT_NE(backupReport.find("The image file is damaged. C:\\Images\\" + name + "v_f_00"), std::string::npos)
        << backupReport;
    std::memset(bytes.data() + from, 0, 65536);
    WriteWholeFile(middle, bytes);
    disktest::MakeSparseFile(target, 48ull << 20);
    EXPECT_EQ(RestorePath("C:\\Images\\" + name + "_f.QPF"), 8106);
    const std::string report = ProgressReport();
    EXPECT_EQ(report.find("KPL040; "), std::string::npos) << report;
    EXPECT_NE(report.find("KPL100; "), std::string::npos) << report;
    const std::string line = "The image file is damaged. C:\\Images\\" + middleName + ": block ";
    const auto at = report.find(line);
    ASSERT_NE(at, std::string::npos) << report;
    const std::string rest = report.substr(at + line.size(), report.find('\n', at) - at - line.size());
    EXPECT_NE(rest.find(lz ? ", cluster" : ", cluster "), std::string::npos) << rest;
    if (!lz) {
      EXPECT_NE(rest.find("MD5"), std::string::npos) << rest;
    }
    ExpectEmptyTarget();
  }
}

// The image's rank index has an entry for every byte of its bitmap, the
// last partial one of a cluster count that is no multiple of eight too:
// each entry counts the used clusters before its byte.
TEST_F(EngineImageRestoreTest, TheRankIndexHasAnEntryForTheLastPartialBitmapByte) {
  const Volume v = MakeVolume("rank.img", 16, 2, 9, 1u << 20, 21);
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\nF=;image=" + v.image + "\n");
  CFerrow32Doc doc;
  CVolumeAccess volume(6);
  ASSERT_EQ(doc.SetVolumeGeometry(&volume), 0);
  const ULONGLONG clusters = doc.m_geometry.clusterCount;
  ASSERT_NE(clusters % 8, 0u) << clusters;
  ASSERT_EQ(BackUp(400, "rank", "compression=\"0\""), 0);
  const std::string set = ReadWholeFile(Root().OnC("Images/rank_f.QPF"));
  platform::FileHandle file = platform::CreateFileW(u"C:\\Images\\rank_f.QPF", GENERIC_READ, FILE_SHARE_READ,
                                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  SegmentTail tail;
  ASSERT_EQ(ReadSegmentTail(file, tail), 0u);
  EXPECT_EQ(tail.info.rankIndexBytes, (clusters + 7) / 8 * 4);
  ULONGLONG used = 0;
  for (ULONGLONG j = 0; j * 4 + 4 <= tail.info.rankIndexBytes; ++j) {
    DWORD entry = 0;
    std::memcpy(&entry, set.data() + tail.rankIndexOffset + j * 4, 4);
    EXPECT_EQ(entry, used) << "entry " << j;
    used += static_cast<ULONGLONG>(std::popcount(static_cast<unsigned>(static_cast<unsigned char>(set[tail.bitmapOffset + j]))));
  }
}

}  // namespace
