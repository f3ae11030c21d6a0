// The FAT walkers and file streams over FAT16 and FAT32 images made by
// mkfs.fat and filled with mtools, never mounted: the directory stream and
// new table, read back by a parser of this test's own, give mdir's tree, and
// every stream, exploded where imploded, equals the file mtools wrote.
#include "common/DclCodec.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/container/MappedFile.h"
#include "imgcore/disk/FatWalkers.h"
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

// Copies the file through its stream buffer in binary mode. A file that cannot be opened gives an
// empty string, the same as an empty file, so callers judge the result by its bytes and get no
// error from here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same seed gives the same bytes on each run, because the standard fixes the output of
// mt19937. With compressible set, each byte is one of the four letters a to d, two bits of
// information in eight, so an implode has something to gain; otherwise the low eight bits of each
// draw are kept.
std::string Noise(size_t n, unsigned seed, bool compressible) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(compressible ? 'a' + rng() % 4 : rng());
  return s;
}

// Reads the directory stream and the new table as a restore would: the
// paths (long names where present) and each file's number.
struct StreamParser {
  // The parser owns copies of both outputs. Cluster numbers here are those of the new table, which
  // count from 2 into the directory stream and have nothing to do with the clusters of the source
  // volume.
  std::string stream, table;
  bool wide = false;
  // On FAT16 and FAT12 the stream opens with the fixed root region, so cluster 2 starts at
  // rootBytes. On FAT32 the root is a chain like the other directories and rootBytes stays 0.
  size_t rootBytes = 0, clusterBytes = 0;
  std::map<std::string, uint32_t> files;  // path -> ordinal
  std::set<std::string> dirs;

  // The new table has four-byte entries for FAT32 and two-byte entries otherwise, even when the
  // source is FAT12: cluster 5 is read at byte 20 or at byte 10. The cluster must lie inside the
  // table. The memcpy avoids a misaligned read.
  uint32_t Next(uint32_t cluster) const {
    if (wide) {
      uint32_t v = 0;
      std::memcpy(&v, table.data() + cluster * 4, 4);
      return v;
    }
    uint16_t v = 0;
    std::memcpy(&v, table.data() + cluster * 2, 2);
    return v;
  }
  // The last eight values of the entry's range mark the end of a chain, so the test is a
  // comparison with the lowest of them and does not depend on which one the walker wrote.
  bool End(uint32_t v) const { return wide ? v >= 0x0FFFFFF8 : v >= 0xFFF8; }

  // Walks one directory, given as its regions in order (the fixed root, or one string per
  // cluster), and calls itself for subdirectories. The depth limit stops a tree that leads back
  // into itself. An ASSERT leaves just this call: the callers up the recursion carry on, with the
  // failure already recorded.
  void Directory(const std::string& path, std::vector<std::string> regions, int depth) {
    ASSERT_LT(depth, 20);
    // Kept outside the region loop because the entries of a long name can start at the end of one
    // cluster and go on in the next.
    std::u16string lfn;
    for (const auto& region : regions) {
      for (size_t at = 0; at + 32 <= region.size(); at += 32) {
        const auto* e = reinterpret_cast<const unsigned char*>(region.data() + at);
        // A zero first byte ends the whole directory, not just this region. A region filled to its
        // last entry has no such mark, and there the loop ends by size.
        if (e[0] == 0) return;
        ASSERT_NE(e[0], 0xE5) << "deleted entries are dropped";
        const unsigned char attribute = e[11];
        // This must come before the test for 0x08: a long-name entry has attribute 0x0F, which
        // contains the label bit and would otherwise be skipped as a volume label.
        if (attribute == 0x0F) {
          std::u16string part;
          // The 13 UTF-16 units of one long-name entry sit in three groups, around the attribute,
          // checksum and cluster fields. A name that does not fill its entry ends with 0 and is
          // padded with 0xFFFF, so either value stops the copy.
          for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
            char16_t ch = static_cast<char16_t>(e[off] | e[off + 1] << 8);
            if (ch == 0 || ch == 0xFFFF) break;
            part += ch;
          }
          // The entries of a long name are stored last part first, so each new part goes in front
          // of what has been gathered. The short entry that follows takes the result.
          lfn = part + lfn;
          continue;
        }
        if (attribute & 0x08) {
          lfn.clear();
          continue;
        }
        std::string name;
        if (!lfn.empty()) {
          name = platform::ToUtf8(lfn);
        } else {
          // The short name is eight and three bytes padded with spaces. Where no space is found,
          // find returns npos and substr keeps the whole field. "NOEXT" with a blank extension
          // gets no dot, as mdir prints it.
          std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
          base = base.substr(0, base.find(' '));
          ext = ext.substr(0, ext.find(' '));
          // Two bits of byte 12 say that the base or the extension is shown in lower case. A name
          // such as "r5.bin" can be kept this way without a long-name entry, so the bits are
          // needed to match mdir.
          if (e[12] & 0x08) for (auto& ch : base) ch = static_cast<char>(std::tolower(ch));
          if (e[12] & 0x10) for (auto& ch : ext) ch = static_cast<char>(std::tolower(ch));
          name = ext.empty() ? base : base + "." + ext;
        }
        // Cleared after each short entry, so that a long name is not carried over to the next
        // file.
        lfn.clear();
        // The upper half of the cluster number, in bytes 20 and 21, counts on FAT32 alone.
        // Elsewhere it is left out, so that whatever those bytes hold cannot change the number.
        const uint32_t first = static_cast<uint32_t>(e[26] | e[27] << 8) | (wide ? (e[20] | e[21] << 8) << 16 : 0);
        // "." and ".." point at this directory and its parent. Following them would send the
        // recursion round until the depth limit.
        if (name == "." || name == "..") continue;
        if (attribute & 0x10) {
          dirs.insert(path + name + "/");
          std::vector<std::string> sub;
          // Gathers the clusters of a subdirectory in chain order. With a 3,584-byte root and
          // 512-byte clusters, cluster 4 is read at 3584 + 2 * 512 = 4608. A number below 2 would
          // make the subtraction wrap, and the limit of 10,000 clusters ends a chain that loops.
          for (uint32_t c = first;; c = Next(c)) {
            ASSERT_GE(c, 2u);
            sub.push_back(stream.substr(rootBytes + (c - 2) * clusterBytes, clusterBytes));
            if (End(Next(c))) break;
            ASSERT_LT(sub.size(), 10000u);
          }
          Directory(path + name + "/", sub, depth + 1);
        } else {
          // In the directory stream, the first-cluster field of a file holds the file's ordinal
          // and not a cluster. CheckWalk uses it to find the file's record.
          files[path + name] = first;
        }
      }
    }
  }
};

class FatWalkerTest : public keepline::testing::MachineRootTest {
 protected:
  // What the image should hold, keyed as mdir prints it ("::/DIR/KEEP.TXT"). Put and Remove change
  // the image and this map together; a file changed by other means must be entered here too, or
  // CheckWalk fails on it.
  std::map<std::string, std::string> m_content;  // mdir path -> bytes

  // The inner block closes the local file before mcopy runs; without it the bytes could still be
  // in the stream's buffer. A target written twice is replaced both on the image and in the map.
  void Put(const std::string& image, const std::string& target, const std::string& bytes) {
    std::string local = Root().Under("put.bin");
    { std::ofstream(local, std::ios::binary) << bytes; }
    disktest::Run({"/usr/bin/mcopy", "-o", "-i", image, local, "::" + target});
    m_content["::" + target] = bytes;
  }
  void Remove(const std::string& image, const std::string& target) {
    disktest::Run({"/usr/bin/mdel", "-i", image, "::" + target});
    m_content.erase("::" + target);
  }

  // A volume of `megabytes` with long names, deleted entries, a page file,
  // empty files, a fragmented file and a root region filled to its end
  // (FAT16: `fillRoot`).
  std::string MakeVolume(int bits, int megabytes, bool fillRoot) {
    std::string image = Root().Under("fat" + std::to_string(bits) + ".img");
    disktest::MakeSparseFile(image, static_cast<uint64_t>(megabytes) << 20);
    std::vector<std::string> extra{"-h", "0", "-s", "1"};
    // FAT32 has no fixed root region, so the entry count goes to the smaller types alone. 112
    // entries of 32 bytes make 3,584 bytes, seven whole sectors.
    if (bits != 32) extra.insert(extra.end(), {"-r", "112"});
    disktest::MakeFat(image, 0, (static_cast<uint64_t>(megabytes) << 20) / 512, bits, "WALK", extra);
    disktest::Run({"/usr/bin/mmd", "-i", image, "::/DIR", "::/DIR/SUB", "::/DIR/SUB/DEEP"});
    Put(image, "/A.TXT", Noise(5000, 1, true));
    Put(image, "/NOEXT", Noise(300, 2, false));
    Put(image, "/EMPTY.DAT", "");
    Put(image, "/PAGEFILE.SYS", Noise(2000, 3, false));
    Put(image, "/A Long File Name For The Walker.bin", Noise(70000, 4, true));
    Put(image, "/DIR/GONE.TXT", "deleted");
    Put(image, "/DIR/KEEP.TXT", Noise(1500, 5, true));
    Remove(image, "/DIR/GONE.TXT");
    // Every other small file deleted before the big one is copied: its chain hops.
    for (int i = 0; i < 40; ++i) Put(image, "/DIR/SUB/S" + std::to_string(i) + ".BIN", Noise(512, 10 + i, false));
    // Each deleted file held 512 bytes, one cluster, so 20 single free clusters are left between
    // files still in use. FRAG.BIN, at 30,000 bytes, needs 59 clusters and cannot fit in these
    // holes alone.
    for (int i = 0; i < 40; i += 2) Remove(image, "/DIR/SUB/S" + std::to_string(i) + ".BIN");
    Put(image, "/DIR/SUB/FRAG.BIN", Noise(30000, 99, true));
    // Noise under a .ZIP name: CheckWalk expects this stream stored as it is, even when the job
    // implodes the others.
    Put(image, "/DIR/SUB/DEEP/PHOTO.ZIP", Noise(9000, 7, false));
    if (fillRoot) {
      // 112 root entries: the label, five files (the long name takes four
      // entries more) and DIR use 10; 102 more fill the region to its end.
      std::string folder = Root().Under("rootfill");
      std::filesystem::create_directory(folder);
      std::vector<std::string> argv{"/usr/bin/mcopy", "-i", image};
      for (int i = 0; i < 102; ++i) {
        // Each of these files holds its own name as content, so a stream stored under the wrong
        // ordinal shows up at once.
        std::string name = "R" + std::to_string(i);
        { std::ofstream(folder + "/" + name, std::ios::binary) << name; }
        argv.push_back(folder + "/" + name);
        m_content["::/" + name] = name;
      }
      argv.push_back("::/");
      disktest::Run(argv);
      // mmd has to fail here, which proves that no root entry is free. The walk then meets a root
      // region without an end mark and must stop at its size.
      auto full = keepline::testing::RunProgram({"/usr/bin/mmd", "-i", image, "::/MORE"}, 60);
      EXPECT_NE(full.exitCode, 0) << "the root region is full";
    }
    return image;
  }

  // Runs the walk three times over one image: a measuring pass, a pass that fills the directory
  // stream and the table, and the data pass. Then it compares tree and bytes with mdir and
  // m_content. The ordinals tie the passes together: the second writes them into the directory
  // entries, the third uses them to place its records.
  void CheckWalk(int bits, const std::string& image, DWORD compression) {
    const bool wide = bits == 32;
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + image + "\n");
    CFerrow32Doc doc;
    // Drives are numbered from A = 1, so 6 is F, the letter the ini file has just mapped to the
    // image. The mapping passes read through volume alone; the data pass also takes fatVolume.
    CVolumeAccess volume(6), fatVolume(6);
    ASSERT_EQ(volume.m_valid, 1u);
    ASSERT_EQ(doc.SetVolumeGeometry(&volume), 0);
    fatVolume.Initial(512);
    ImageStreamJob job;
    job.geometry = doc.m_geometry;
    job.driveLetter = u'F';
    job.compression = compression;
    // A terabyte, far more than these volumes hold, so no stream reaches the segment's limit and
    // no cutter has to be set.
    job.segmentCapacity = 1ull << 40;
    imgcore::PrepareFatWalk(job, volume);
    // FAT12 goes through the FAT16 functions too.
    auto map = wide ? imgcore::MapFat32Directory : imgcore::MapFat16Directory;

    // Measure, then fill: both passes must agree.
    CMappedFile noStream, noTable;
    // The two files have not been created, so this pass has nowhere to write and serves to count.
    // Its counts give the sizes of the real files.
    ASSERT_EQ(map(job, 0, &noStream, &noTable, &volume), 0u);
    struct {
      DWORD fileOrdinal, clusterCount;
      ULONGLONG directoryStreamBytes;
    } measured{job.fileOrdinal, job.clusterCount, job.directoryStreamBytes};
    CMappedFile stream, table;
    // Both files are created before ResetWalk, while the job still holds the measured sizes. The
    // filling pass must then arrive at the same counts, or the files would have the wrong length.
    ASSERT_EQ(stream.Create(job.directoryStreamBytes), 1);
    ASSERT_EQ(table.Create(job.tableBytes), 1);
    job.ResetWalk();
    ASSERT_EQ(map(job, 0, &stream, &table, &volume), 0u);
    EXPECT_EQ(job.fileOrdinal, measured.fileOrdinal);
    EXPECT_EQ(job.clusterCount, measured.clusterCount);
    EXPECT_EQ(job.directoryStreamBytes, measured.directoryStreamBytes);
    // Kept aside because the job is reset again before the data pass, whose totals are checked
    // against these two.
    const DWORD files = job.fileOrdinal;
    const ULONGLONG fileBytes = job.fileBytes;

    StreamParser parser;
    parser.wide = wide;
    parser.clusterBytes = job.geometry.clusterBytes;
    parser.rootBytes = wide ? 0 : job.geometry.rootBytes;
    parser.stream.resize(job.directoryStreamBytes);
    // The walk has just written through these objects, so each is taken back to its start before
    // it is read.
    stream.SeekToBegin();
    stream.Read(parser.stream.data(), static_cast<DWORD>(parser.stream.size()));
    parser.table.resize(job.tableBytes);
    table.SeekToBegin();
    table.Read(parser.table.data(), static_cast<DWORD>(parser.table.size()));
    if (wide) {
      std::vector<std::string> root;
      // The FAT32 root is read as a chain from cluster 2 of the new table, so its first cluster
      // lies at byte 0 of the stream. On the smaller types the root is the fixed region in front,
      // passed as one string.
      for (uint32_t c = 2;; c = parser.Next(c)) {
        root.push_back(parser.stream.substr((c - 2) * parser.clusterBytes, parser.clusterBytes));
        if (parser.End(parser.Next(c))) break;
      }
      parser.Directory("::/", root, 0);
    } else {
      parser.Directory("::/", {parser.stream.substr(0, parser.rootBytes)}, 0);
    }

    // mdir's tree, less the page file on FAT32.
    std::istringstream listing(disktest::Run({"/usr/bin/mdir", "-/", "-b", "-i", image, "::/"}));
    std::set<std::string> expectedFiles, expectedDirs, gotFiles;
    for (std::string line; std::getline(listing, line);) {
      // Also protects line.back() below, which is undefined on an empty string. In this listing a
      // trailing slash marks a directory, the same form in which the parser keeps its directories.
      if (line.empty()) continue;
      if (line.back() == '/') expectedDirs.insert(line);
      else if (!(wide && line == "::/PAGEFILE.SYS")) expectedFiles.insert(line);
    }
    for (const auto& [path, ordinal] : parser.files) gotFiles.insert(path);
    EXPECT_EQ(gotFiles, expectedFiles);
    EXPECT_EQ(parser.dirs, expectedDirs);
    EXPECT_EQ(files, expectedFiles.size());

    // The data walk into one segment file.
    std::string segmentPath = Root().Under("seg.qpf");
    // CREATE_ALWAYS empties the file. A test that calls CheckWalk twice uses the same path again,
    // and bytes of the first run must not remain behind the second.
    platform::FileHandle segment = platform::CreateFileLinux(segmentPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_TRUE(segment.IsValid());
    CMappedFile records;
    // One record of 60 bytes per file: ordinal n lies at 60 * (n - 1), so the third file's record
    // starts at byte 120.
    ASSERT_EQ(records.Create(60ull * files), 1);
    imgcore::ImageStreamOutput output;
    output.segmentFile = &segment;
    output.recordTable = &records;
    // The data pass must number the files from 1 again, in the same order as the mapping pass.
    // Otherwise the ordinals in the directory stream would lead to other files' records.
    job.ResetWalk();
    auto backup = wide ? imgcore::BackupFat32Directory : imgcore::BackupFat16Directory;
    ASSERT_EQ(backup(job, CString(), 0, output, &fatVolume, &volume), 0u);
    EXPECT_EQ(job.fileOrdinal, files);
    EXPECT_EQ(job.fileBytes, fileBytes);
    segment.Close();
    const std::string data = Slurp(segmentPath);

    for (const auto& [path, ordinal] : parser.files) {
      SCOPED_TRACE(path);
      // Empty files are numbered as well, although they own no cluster, so 0 is not a valid
      // ordinal for a file.
      ASSERT_GE(ordinal, 1u);
      ASSERT_LE(ordinal, files);
      ImageStreamRecord r;
      records.Seek(60ull * (ordinal - 1), 0);
      ASSERT_EQ(records.Read(&r, 60), 60u);
      EXPECT_EQ(DWORD{r.recordNumber}, ordinal);
      EXPECT_EQ(BYTE{r.kind}, imgcore::kFatFileKind);
      // A path that is not in the map makes at() throw, which fails the test instead of comparing
      // with an empty string.
      const std::string& want = m_content.at(path);
      EXPECT_EQ(ULONGLONG{r.streamSize}, want.size());
      // Checked before substr, which throws if the offset lies past the end and quietly returns
      // fewer bytes if just the length does.
      ASSERT_LE(r.streamOffset + r.segmentBytes, data.size());
      std::string stored = data.substr(r.streamOffset, r.segmentBytes);
      // An empty file still gets a record, with its stream fields at zero. The continue skips the
      // checks below, which need stored bytes; an imploded stream, for one, must have at least
      // two.
      if (want.empty()) {
        EXPECT_EQ(BYTE{r.segmentNumber}, 1);
        EXPECT_EQ(ULONGLONG{r.segmentBytes}, 0u);
        EXPECT_EQ(ULONGLONG{r.streamOffset}, 0u) << "no stale field of the stream before";
        EXPECT_EQ(ULONGLONG{r.origin}, 0u);
        EXPECT_EQ(BYTE{r.flags}, 0);
        continue;
      }
      const bool zip = path.size() > 4 && path.substr(path.size() - 4) == ".ZIP";
      // The expected form depends on the job and on the name: compression 3 implodes all but the
      // .ZIP file, and compression 1 stores everything. Bit 0 of the flags must tell the two
      // apart, since a reader has to know whether to explode.
      if (compression == 3 && !zip) {
        ASSERT_EQ(r.flags & 1, 1);
        ASSERT_GE(stored.size(), 2u);
        // The length is given because the first byte is zero: built from a plain C string, the
        // expected value would be empty.
        EXPECT_EQ(stored.substr(0, 2), std::string("\0\4", 2));
        EXPECT_EQ(disktest::Explode(stored), want);
      } else {
        EXPECT_EQ(r.flags & 1, 0);
        EXPECT_EQ(stored, want);
      }
    }
    EXPECT_EQ(job.entries.size(), files);
  }
};

TEST_F(FatWalkerTest, Fat16TreeAndStreams) {
  // 24 MB at one sector per cluster is at most 49,152 clusters, within the FAT16 range. The second
  // CheckWalk runs on the same image and differs only in storing the streams.
  std::string image = MakeVolume(16, 24, true);
  CheckWalk(16, image, 3);
  CheckWalk(16, image, 1);
}

// FAT12 (fewer than 4,085 clusters) at its own 12-bit stride: the same
// tree and streams, the clusters in use that fsck.fat counts, and the
// listing walk (also through the disk tool) with one entry per file.
TEST_F(FatWalkerTest, Fat12TreeStreamsAndListing) {
  // 2 MB is 4,096 sectors. The seven root sectors and the two FATs bring the clusters below 4,085,
  // which makes the volume FAT12.
  std::string image = MakeVolume(12, 2, false);
  CheckWalk(12, image, 3);

  // From here on the test relies on the ini file CheckWalk wrote: F still names this image, both
  // for the objects below and for the disk tool.
  CFerrow32Doc doc;
  CVolumeAccess volume(6), fatVolume(6);
  ASSERT_EQ(doc.SetVolumeGeometry(&volume), 0);
  volume.Initial(512);
  fatVolume.Initial(512);
  ImageStreamJob job;
  job.geometry = doc.m_geometry;
  job.driveLetter = u'F';
  imgcore::PrepareFatWalk(job, volume);
  ASSERT_EQ(job.fatBits, 12);
  // The measuring pass again, this time with null in place of files that were not created.
  ASSERT_EQ(imgcore::MapFat16Directory(job, 0, nullptr, nullptr, &volume), 0u);
  const std::string fsck = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", image}).output;
  // The summary of fsck.fat ends like "80 files, 300/4064 clusters". The last slash in the output
  // is the one in that fraction, and the text between it and the comma before is the number in
  // use, here "300".
  const size_t slash = fsck.rfind('/');
  const size_t comma = fsck.rfind(", ", slash);
  ASSERT_NE(slash, std::string::npos);
  EXPECT_EQ(std::to_string(job.clusterCount), fsck.substr(comma + 2, slash - comma - 2)) << fsck;

  CMappedFile stream, table;
  ASSERT_EQ(stream.Create(job.directoryStreamBytes), 1);
  ASSERT_EQ(table.Create(job.tableBytes), 1);
  const DWORD files = job.fileOrdinal;
  job.ResetWalk();
  // Besides the two files, this walk fills job.entries with one entry per file, in ordinal order:
  // entry i carries record number i + 1.
  ASSERT_EQ(imgcore::ListFat16DirectoryForDisc(job, CString(), 0, &stream, &table, &fatVolume, &volume), 0u);
  ASSERT_EQ(job.entries.size(), files);
  std::set<std::string> listed;
  std::string toolExpected;
  for (DWORD i = 0; i < files; ++i) {
    ASSERT_NE(job.entries[i], nullptr);
    const ImageStreamRecord& r = job.entries[i]->Record();
    EXPECT_EQ(DWORD{r.recordNumber}, i + 1);
    EXPECT_EQ(BYTE{r.kind}, imgcore::kFatFileKind);
    const std::string path = platform::ToUtf8(job.entries[i]->GetDisplayPath().GetString());
    ASSERT_EQ(path.substr(0, 3), "F:\\");
    listed.insert(path);
    // The short name's file: its size and first cluster as mdir and the volume know them.
    std::string mtoolsPath = "::" + path.substr(2);
    // Turns the display path into mtools form: "F:\NOEXT." becomes "::/NOEXT". The dot is dropped
    // because the listing writes one even when there is no extension.
    for (auto& ch : mtoolsPath) ch = ch == '\\' ? '/' : ch;
    if (mtoolsPath.back() == '.') mtoolsPath.pop_back();
    const auto known = m_content.find(mtoolsPath);
    // The file with the long name is listed here by its short name, which is not a key of
    // m_content. Its content is then read from the image with mtype.
    const std::string content = known != m_content.end()
                                    ? known->second
                                    : disktest::Run({"/usr/bin/mtype", "-i", image, mtoolsPath});
    EXPECT_EQ(ULONGLONG{r.streamSize}, content.size()) << path;
    EXPECT_EQ(r.origin == 0, content.empty()) << path;
    char line[600];
    std::snprintf(line, sizeof line, "%u 1f %llu %s\n", i + 1, static_cast<unsigned long long>(r.streamSize),
                  path.c_str());
    toolExpected += line;
  }
  // The paths went into a set, so the two counts agree only if no path was listed twice.
  EXPECT_EQ(listed.size(), files);
  EXPECT_TRUE(listed.count("F:\\DIR\\SUB\\FRAG.BIN"));
  EXPECT_TRUE(listed.count("F:\\NOEXT."));
  EXPECT_TRUE(listed.count("F:\\PAGEFILE.SYS")) << "imaged like any file below FAT32";

  auto list = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "list", "F"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.output, toolExpected + "result=0\n");
  // A damaged directory chain: the walk's code, and a failing exit.
  const uint64_t fatStart = job.geometry.fatStart;
  // SUB's first cluster, full of entries, now names itself as its next.
  const std::string chain = disktest::Run({"/usr/bin/mshowfat", "-i", image, "::/DIR/SUB"});
  // mshowfat prints the chain in angle brackets, such as "<5-8>". stoul starts behind the bracket
  // and stops at the first character that is not a digit, here giving 5.
  const uint32_t sub = static_cast<uint32_t>(std::stoul(chain.substr(chain.find('<') + 1)));
  // FAT12 packs two entries into three bytes, so entry n starts at byte n * 3 / 2, rounded down: 5
  // at byte 7, 6 at byte 9.
  const uint64_t at = fatStart + sub * 3 / 2;
  const std::string original = disktest::ReadRange(image, at, 2);
  uint16_t word = static_cast<uint16_t>(static_cast<unsigned char>(original[0]) |
                                        static_cast<unsigned char>(original[1]) << 8);
  // An odd entry is the upper twelve bits of its word, an even one the lower twelve. The remaining
  // four bits belong to the neighbouring entry and must be kept. For cluster 5, the word becomes
  // its old low nibble plus 0x0050.
  word = (sub & 1) != 0 ? static_cast<uint16_t>((word & 0x000F) | sub << 4)
                        : static_cast<uint16_t>((word & 0xF000) | sub);
  disktest::WriteRange(image, at, std::string{static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)});
  auto broken = keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "list", "F"});
  disktest::WriteRange(image, at, original);
  EXPECT_NE(broken.exitCode, 0);
  EXPECT_NE(broken.output.find("result=29"), std::string::npos) << broken.output;

  // One stream through the tool's implode and explode.
  const std::string in = Root().Under("in.bin"), packed = Root().Under("in.imp"), back = Root().Under("back.bin");
  const std::string bytes = Noise(100000, 77, true);
  keepline::testing::WriteWholeFile(in, bytes);
  EXPECT_EQ(keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "implode", in, packed}).exitCode, 0);
  const std::string imploded = Slurp(packed);
  EXPECT_EQ(imploded.substr(0, 2), std::string("\0\4", 2));
  EXPECT_LT(imploded.size(), bytes.size());
  EXPECT_EQ(disktest::Explode(imploded), bytes);
  EXPECT_EQ(keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "explode", packed, back}).exitCode, 0);
  EXPECT_EQ(Slurp(back), bytes);
  // The input here is the raw file of letters a to d, which does not start with the two bytes of
  // an imploded stream.
  EXPECT_NE(keepline::testing::RunProgram({KEEPLINE_DISK_TOOL, "explode", in, back}).exitCode, 0);
}

TEST_F(FatWalkerTest, Fat32TreeAndStreams) {
  // 40 MB at one sector per cluster leaves more than 65,525 clusters, the least a FAT32 volume
  // has.
  std::string image = MakeVolume(32, 40, false);
  CheckWalk(32, image, 3);
}

}  // namespace

namespace {

// Damaged volumes and the stream's limits, on a small FAT16 volume with
// 512-byte clusters whose bytes this fixture edits.
class FatWalkerFaultTest : public FatWalkerTest {
 protected:
  // The geometry is read once in SetUp, and the helpers turn clusters into image offsets with it.
  // Tests may edit entries and FAT values but not the boot sector, or these offsets would no
  // longer fit.
  std::string m_image;
  CFerrow32Doc m_doc;
  ImageStreamJob m_job;

  void SetUp() override {
    FatWalkerTest::SetUp();
    m_image = Root().Under("small.img");
    disktest::MakeSparseFile(m_image, 4ull << 20);
    disktest::MakeFat(m_image, 0, (4ull << 20) / 512, 16, "", {"-h", "0", "-s", "1"});
    disktest::Run({"/usr/bin/mmd", "-i", m_image, "::/DIR", "::/DIR/SUB"});
    // DIR's first cluster: ".", "..", SUB and 13 files fill it exactly.
    for (int i = 0; i < 13; ++i) Put(m_image, "/DIR/F" + std::to_string(i), "f");
    // 1,536 bytes are exactly three clusters, so there is no partly used last cluster and each
    // piece of the stream counts 512 bytes.
    Put(m_image, "/BIG.BIN", Noise(1536, 1, false));
    Root().WritePlatformIni("[drives]\nC=c\nF=;image=" + m_image + "\n");
    CVolumeAccess volume(6);
    ASSERT_EQ(m_doc.SetVolumeGeometry(&volume), 0);
    m_job.geometry = m_doc.m_geometry;
    imgcore::PrepareFatWalk(m_job, volume);
    ASSERT_EQ(m_job.fatBits, 16);
  }

  // The image offset of the short entry `name11` in the directory at byte
  // `directory` (first cluster only).
  uint64_t EntryAt(uint64_t directory, const std::string& name11, size_t bytes) {
    std::string region = disktest::ReadRange(m_image, directory, bytes);
    for (size_t at = 0; at + 32 <= region.size(); at += 32) {
      if (region.compare(at, 11, name11) == 0) return directory + at;
    }
    ADD_FAILURE() << name11 << " not found";
    return 0;
  }
  // Two bytes at offset 26 are enough on FAT16. The casts to unsigned char keep a byte of 0x80 or
  // more from being extended with ones when char is signed.
  uint16_t FirstCluster(uint64_t entry) {
    std::string e = disktest::ReadRange(m_image, entry + 26, 2);
    return static_cast<uint16_t>(static_cast<unsigned char>(e[0]) | static_cast<unsigned char>(e[1]) << 8);
  }
  // Data clusters count from 2, so cluster 5 starts 1,536 bytes after dataStart.
  uint64_t ClusterAt(uint16_t cluster) { return m_job.geometry.dataStart + (cluster - 2ull) * 512; }
  // Writes both copies of the FAT, low byte first, so the result does not depend on which copy is
  // read.
  void SetFat(uint16_t cluster, uint16_t value) {
    for (int copy = 0; copy < 2; ++copy) {
      disktest::WriteRange(m_image, m_job.geometry.fatStart + copy * m_job.geometry.fatBytes + cluster * 2ull,
                           std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
    }
  }
  // Opens the volume anew on each call, so bytes edited since the last walk are read from the
  // image and not from a buffer filled earlier.
  DWORD Map() {
    CVolumeAccess volume(6);
    volume.Initial(512);
    m_job.ResetWalk();
    return imgcore::MapFat16Directory(m_job, 0, nullptr, nullptr, &volume);
  }
  // One stream of BIG.BIN (three clusters, stored) into a fresh segment.
  DWORD StoreBig(const std::string& segmentPath, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    const uint64_t big = EntryAt(m_job.geometry.rootOffset, "BIG     BIN", m_job.geometry.rootBytes);
    platform::FileHandle segment = platform::CreateFileLinux(segmentPath, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    // The segment has to exist before it can be opened without write access, so it is created
    // first and then opened a second time.
    if (access != (GENERIC_READ | GENERIC_WRITE)) {
      segment.Close();
      segment = platform::CreateFileLinux(segmentPath, access, OPEN_EXISTING);
    }
    EXPECT_TRUE(segment.IsValid());
    platform::FileHandle* file = &segment;
    CVolumeAccess volume(6), fat(6);
    volume.Initial(512);
    fat.Initial(512);
    // Created once and kept for the life of the fixture, with room for ten records. Each call
    // stores ordinal 1 and writes over the record before.
    if (!m_records.IsOpen()) {
      EXPECT_EQ(m_records.Create(600), 1);
    }
    m_job.compression = 1;
    m_job.currentPath = u"\\BIG.BIN";
    return imgcore::StoreFat16File(m_job, 1, file, nullptr, &m_records, nullptr, &fat, &volume, FirstCluster(big),
                                   1536);
  }
  ImageStreamRecord Record(DWORD number) {
    ImageStreamRecord r;
    m_records.Seek(60ull * (number - 1), 0);
    m_records.Read(&r, 60);
    return r;
  }
  static constexpr ULONGLONG kOverhead = 60 + 1400229;  // record 1, no tables, nothing in the segment yet
  CMappedFile m_records;
};

TEST_F(FatWalkerFaultTest, DamagedChainsAndDirectoriesEndWith29) {
  ASSERT_EQ(Map(), 0u);
  const uint64_t dir = EntryAt(m_job.geometry.rootOffset, "DIR        ", m_job.geometry.rootBytes);
  const uint16_t dirCluster = FirstCluster(dir);
  const uint64_t sub = EntryAt(ClusterAt(dirCluster), "SUB        ", 512);

  // DIR's first cluster has no end mark, so the walk has to ask the FAT for the next cluster,
  // which is the value these cases replace. Clusters run from 2 to dataClusters + 1, so
  // dataClusters + 2 is the first number outside. In the last case the chain ends properly and
  // SUB's entry alone is wrong.
  struct Case {
    const char* what;
    uint16_t fatValue;  // DIR's next cluster
    bool subNamesParent;
  } cases[] = {
      {"a loop of one cluster", dirCluster, false},
      {"a free cluster in the chain", 0, false},
      {"a bad cluster in the chain", 0xFFF7, false},
      {"a next cluster past the volume", static_cast<uint16_t>(m_job.dataClusters + 2), false},
      {"a subdirectory naming its parent", 0xFFFF, true},
  };
  const std::string original = disktest::ReadRange(m_image, 0, 4u << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the whole image as it was, so damage does not add up from one case to
    // the next.
    disktest::WriteRange(m_image, 0, original);
    SetFat(dirCluster, c.fatValue);
    if (c.subNamesParent) {
      disktest::WriteRange(m_image, sub + 26,
                           std::string{static_cast<char>(dirCluster & 0xFF), static_cast<char>(dirCluster >> 8)});
    }
    EXPECT_EQ(Map(), 29u);
  }
  disktest::WriteRange(m_image, 0, original);
  // The counter-check: with the first bytes back, the walk succeeds again, so the failures came
  // from the edits.
  EXPECT_EQ(Map(), 0u);

  // Cancel before and during the walk.
  JobCommandWord word{kJobCommandCancel};
  // The job keeps the address and not the value, so word must live as long as the walk. The image
  // is intact at this point, so the code can come only from the cancel.
  m_job.cancelWord = &word;
  EXPECT_EQ(Map(), 1121u);
}

TEST_F(FatWalkerFaultTest, BudgetCutsBetweenPieces) {
  int cuts = 0;
  // Stands in for the change to a new segment: it counts the piece and starts again at offset 0.
  // The new budget is the largest there is, so one stream is cut at most once.
  m_job.spanToNextFile = [&](imgcore::ImageStreamContext& c) {
    ++cuts;
    ++c.pieceCount;
    ++c.segmentNumber;
    c.streamOffset = 0;
    c.segmentBytes = 0;
    c.segmentBudget = ~0ull;
    return 0u;
  };
  struct Case {
    const char* what;
    ULONGLONG budget;
    int cuts;
  } cases[] = {
      {"budget exactly reached", 1536, 0},
      {"one byte over", 1535, 1},
      {"first piece over budget", 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cuts = 0;
    m_job.bytesInSegment = 0;
    // The capacity is built from the wanted budget: for 1,535 it is 60 + 1,400,229 + 1,535 =
    // 1,401,824. The three clusters need 1,536, so one byte less already forces a cut.
    m_job.segmentCapacity = kOverhead + c.budget;
    ASSERT_EQ(StoreBig(Root().Under("cut.qpf")), 0u);
    EXPECT_EQ(cuts, c.cuts);
    const ImageStreamRecord r = Record(1);
    EXPECT_EQ(ULONGLONG{r.spanned}, c.cuts ? 1u : 0u);
    // A stream in one piece records 0 and not 1; one cut makes it 2.
    EXPECT_EQ(BYTE{r.pieceCount}, c.cuts ? 2 : 0);
    EXPECT_EQ(BYTE{r.kind}, imgcore::kFatFileKind);
    EXPECT_EQ(BYTE{r.flags} & 1, 0);
  }
  // A capacity below the overhead: the budget is 0, not a wrapped huge one.
  cuts = 0;
  m_job.bytesInSegment = 0;
  // 1,000 is less than the 1,400,289 bytes of overhead, so an unsigned subtraction without a check
  // would wrap to a huge budget and no cut would happen.
  m_job.segmentCapacity = 1000;
  ASSERT_EQ(StoreBig(Root().Under("cut.qpf")), 0u);
  EXPECT_EQ(cuts, 1);
  // No cutter: the destination is full.
  m_job.spanToNextFile = nullptr;
  // The capacity is still 1,000, so the stream needs a cut, and without a cutter it must end with
  // a code.
  EXPECT_EQ(StoreBig(Root().Under("cut.qpf")), 1101u);
}

// The stream reads clusters that follow each other on the volume in one go:
// whatever the order its chain takes them in, the stream holds each
// cluster's bytes in the chain's order.
TEST_F(FatWalkerFaultTest, AStreamHoldsItsClustersInTheOrderOfItsChain) {
  m_job.segmentCapacity = 1ull << 40;
  const uint64_t big = EntryAt(m_job.geometry.rootOffset, "BIG     BIN", m_job.geometry.rootBytes);
  const uint16_t first = FirstCluster(big);
  // A free cluster further on, with bytes of its own.
  const uint16_t away = static_cast<uint16_t>(first + 6);
  disktest::WriteRange(m_image, ClusterAt(away), Noise(512, 7, false));
  const struct {
    const char* what;
    std::vector<uint16_t> chain;  // the file's three clusters in chain order
  } cases[] = {
      {"in order", {first, uint16_t(first + 1), uint16_t(first + 2)}},
      {"the last two swapped", {first, uint16_t(first + 2), uint16_t(first + 1)}},
      {"a jump past free clusters", {first, uint16_t(first + 1), away}},
      {"a jump back", {uint16_t(first + 1), uint16_t(first + 2), first}},
      {"a loop onto itself", {first, first, first}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory entry names the chain's first cluster.
    disktest::WriteRange(m_image, big + 26,
                         std::string{static_cast<char>(c.chain[0] & 0xFF), static_cast<char>(c.chain[0] >> 8)});
    // Each cluster's entry names the cluster after its first visit: a
    // cluster visited again goes on the same way (a loop the file's size ends).
    std::set<uint16_t> linked;
    // For the loop case, the first pass links the cluster to itself and the later two change
    // nothing. Without the set, the last pass would write the end mark over that link and the
    // chain would stop after one cluster.
    for (std::size_t i = 0; i < c.chain.size(); ++i)
      if (linked.insert(c.chain[i]).second)
        SetFat(c.chain[i], i + 1 < c.chain.size() ? c.chain[i + 1] : uint16_t{0xFFFF});
    std::string expected;
    // Read straight from the image in chain order, so the expected bytes do not pass through the
    // code under test.
    for (const uint16_t cluster : c.chain) expected += disktest::ReadRange(m_image, ClusterAt(cluster), 512);
    const std::string segment = Root().Under("order.qpf");
    m_job.bytesInSegment = 0;  // a fresh segment each time
    ASSERT_EQ(StoreBig(segment), 0u);
    const ImageStreamRecord r = Record(1);
    EXPECT_EQ(BYTE{r.kind}, imgcore::kFatFileKind);
    // Compared as a plain truth value, so a failure does not print 1,536 bytes of binary data
    // twice.
    EXPECT_TRUE(disktest::ReadRange(segment, r.streamOffset, r.segmentBytes) == expected);
  }
}

TEST_F(FatWalkerFaultTest, StreamFaults) {
  m_job.segmentCapacity = 1ull << 40;
  // A segment that cannot be written.
  EXPECT_EQ(StoreBig(Root().Under("ro.qpf"), GENERIC_READ), 1133u);
  // A chain that leaves the volume ends the stream short, recorded as such.
  const uint64_t big = EntryAt(m_job.geometry.rootOffset, "BIG     BIN", m_job.geometry.rootBytes);
  // The first cluster is still good, so 512 bytes are stored. The call succeeds, and the record's
  // kind is what tells that the file is incomplete.
  SetFat(FirstCluster(big), static_cast<uint16_t>(m_job.dataClusters + 5));
  ASSERT_EQ(StoreBig(Root().Under("short.qpf")), 0u);
  ImageStreamRecord r = Record(1);
  EXPECT_EQ(BYTE{r.kind}, imgcore::kFatShortFileKind);
  EXPECT_EQ(ULONGLONG{r.segmentBytes}, 512u);
  // Faults of the device and the segment at the Env seam, mid-stream.
  SetFat(FirstCluster(big), static_cast<uint16_t>(FirstCluster(big) + 1));
  struct EnvCase {
    const char* what;
    bool segment;  // else the volume
    DWORD expected;
  } envCases[] = {{"the volume fails with EIO on the last piece", false, 1132u},
                  {"the segment fails with EIO on the stream's write", true, 1133u}};
  // A clean run counts the reads on the volume. The same call makes the same reads later, so
  // letting all but one of them pass puts the fault on the last.
  int volumeReads = 0;
  {
    disktest::CountingEnv env(m_image);
    platform::ScopedEnv scope(env);
    ASSERT_EQ(StoreBig(Root().Under("env.qpf")), 0u);
    volumeReads = env.reads();
  }
  for (const auto& c : envCases) {
    SCOPED_TRACE(c.what);
    const std::string segmentPath = Root().Under("env.qpf");
    // The counting is tied to one path, so each case disturbs either the volume or the segment and
    // leaves the other alone.
    disktest::CountingEnv env(c.segment ? segmentPath : m_image);
    platform::ScopedEnv scope(env);
    // The volume's last read (the stream's last cluster) fails, or the one
    // write that the stream's gathered clusters make.
    if (c.segment) env.FailWritesAfter(0); else env.FailReadsAfter(volumeReads - 1);
    EXPECT_EQ(StoreBig(segmentPath), c.expected) << env.reads() << " reads " << env.writes() << " writes";
  }
  // Cancelled before the stream: no record.
  JobCommandWord word{kJobCommandCancel};
  m_job.cancelWord = &word;
  EXPECT_EQ(StoreBig(Root().Under("cancel.qpf")), 1121u);
}

}  // namespace
