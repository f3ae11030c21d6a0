// The shared fixture of the whole-disk tests: a disk image made once per
// build by sfdisk, mkfs.fat (FAT12, 16 and 32) and mkntfs, filled with
// mtools and ntfscp, the drive table that letters its partitions, job files,
// the report, and the independent reader of sets (wholedisk_reader.py) with
// the check of every decoded stream against mcopy and ntfscat.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/ConsoleUser.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/disk/DiskBackup.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "jobdef/JobPassword.h"
#include "platform/files/Env.h"
#include "platform/files/FaultEnv.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";
constexpr std::uint64_t kDiskBytes = 1610612736;  // 1.5 GiB, sparse

// The partitions of disk 0, in sectors.
struct Part {
  const char* name;
  std::uint64_t start, sectors;
  int number;  // as Linux numbers it
};
constexpr Part kNtfs{"ntfs", 2048, 16384, 1};
constexpr Part kOem{"oem", 18432, 2048, 2};
constexpr Part kFat32{"fat32", 20480, 69632, 3};
constexpr Part kFat12{"fat12", 92160, 4096, 5};
constexpr Part kFat16{"fat16", 98304, 30720, 6};

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}
std::string Text(size_t n, unsigned seed) {
  std::string s;
  std::mt19937 rng(seed);
  while (s.size() < n) s += "line " + std::to_string(rng() % 1000) + " of the sample text\n";
  s.resize(n);
  return s;
}

using disktest::Utf16FileText;

// The flat JSON answers of the reader, by the few values the tests need.
struct Json {
  std::string text;
  // Every value of "key": numbers or strings, in document order.
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> values;
    const std::string mark = "\"" + key + "\": ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      size_t i = at + mark.size();
      std::string value;
      if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) value += text[i++];
          value += text[i];
        }
      } else {
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-'))
          value += text[i++];
      }
      values.push_back(value);
    }
    return values;
  }
  std::string One(const std::string& key) const {
    auto v = All(key);
    return v.empty() ? std::string() : v.front();
  }
};

// Sets a job's command word when an image file of one drive is opened, and
// fails the writes to the set file on its second opening (the tail).
class TriggerEnv : public platform::EnvWrapper {
 public:
  explicit TriggerEnv(platform::Env* target) : EnvWrapper(target) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int result = EnvWrapper::Open(path, flags, mode, fd);
    if (result == 0 && !cancelOn.empty() && EndsWith(path, cancelOn) && word != nullptr) word->store(kJobCommandCancel);
    if (result == 0 && !failSetTail.empty() && EndsWith(path, failSetTail) && ++m_setOpens == 2) m_failFd = *fd;
    if (result == 0 && !onVerifyOpen.empty() && EndsWith(path, onVerifyOpen) && (flags & O_ACCMODE) == O_RDONLY &&
        hook) {
      hook();
      hook = nullptr;
    }
    return result;
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (fd == m_failFd) return EIO;
    return EnvWrapper::Write(fd, buffer, count, done);
  }
  int Close(int fd) override {
    if (fd == m_failFd) m_failFd = -1;
    return EnvWrapper::Close(fd);
  }
  std::string cancelOn, failSetTail, onVerifyOpen;
  JobCommandWord* word = nullptr;
  std::function<void()> hook;

 private:
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  int m_setOpens = 0;
  int m_failFd = -1;
};

class WholeDiskTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder, s_disk, s_bootDisk, s_ntfsPart, s_iso;
  // Path on the partition -> content, per partition.
  static inline std::map<std::string, std::map<std::string, std::string>> s_files;

  static inline bool s_make = false;
  static void Mcopy(const Part& p, const std::string& name, const std::string& content) {
    s_files[p.name][name] = content;
    if (!s_make) return;
    const std::string local = s_folder + "/put.bin";
    WriteWholeFile(local, content);
    disktest::Run({"/usr/bin/mcopy", "-i", s_disk + "@@" + std::to_string(p.start * 512), local, "::" + name});
  }

  // The disks are made once per build and shared by the test processes
  // (each case runs in a process of its own); no test writes to them.
  static void SetUpTestSuite() {
    s_folder = WHOLEDISK_FIXTURE;
    disktest::SharedFixture fixture(s_folder, "disks 1\n");
    ASSERT_TRUE(fixture.locked());
    s_disk = s_folder + "/disk0.img";
    s_ntfsPart = s_folder + "/ntfs.part";
    s_bootDisk = s_folder + "/disk1.img";
    s_iso = s_folder + "/boot.iso";
    s_make = !fixture.Current();
    if (s_make) fixture.Clear();
    MakeDisks();
    if (s_make) fixture.MarkCurrent();
  }

  static void MakeDisks() {
    if (s_make) {
      disktest::MakeSparseFile(s_disk, kDiskBytes);
      disktest::Sfdisk(s_disk,
                       "label: dos\n"
                       "start=2048, size=16384, type=7\n"
                       "start=18432, size=2048, type=de\n"
                       "start=20480, size=69632, type=c\n"
                       "start=90112, size=40960, type=5\n"
                       "start=92160, size=4096, type=1\n"
                       "start=98304, size=30720, type=6\n");
      disktest::MakeFat(s_disk, kFat32.start, kFat32.sectors, 32, "FAT32", {"-s", "1"});
      disktest::MakeFat(s_disk, kFat12.start, kFat12.sectors, 12, "FAT12");
      disktest::MakeFat(s_disk, kFat16.start, kFat16.sectors, 16, "FAT16", {"-s", "4"});
    }
    Mcopy(kFat16, "/FIRST.TXT", Text(200000, 1));
    if (s_make) disktest::Run({"/usr/bin/mmd", "-i", s_disk + "@@" + std::to_string(kFat16.start * 512), "::/SUB"});
    Mcopy(kFat16, "/SUB/NOISE.BIN", Noise(700000, 2));
    Mcopy(kFat16, "/SUB/PACKED.ZIP", Noise(90000, 3));
    Mcopy(kFat16, "/EMPTY.DAT", "");
    Mcopy(kFat12, "/SMALL.TXT", Text(3000, 4));
    Mcopy(kFat12, "/TWELVE.BIN", Noise(50000, 5));
    Mcopy(kFat32, "/WIDE.TXT", Text(250000, 6));
    Mcopy(kFat32, "/WIDE.BIN", Noise(300000, 7));

    // NTFS on a part file of its own (kept for ntfscat), copied into the disk.
    const std::pair<const char*, std::string> ntfsFiles[] = {
        {"/report.txt", Text(300000, 8)}, {"/random.bin", Noise(300000, 9)}, {"/tiny.txt", "resident"}};
    for (const auto& [name, content] : ntfsFiles) s_files["ntfs"][name] = content;
    if (!s_make) return;
    disktest::MakeSparseFile(s_ntfsPart, kNtfs.sectors * 512);
    disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", "4096", "-p", std::to_string(kNtfs.start), "-H", "255",
                   "-S", "63", "-L", "NTFSVOL", s_ntfsPart});
    for (const auto& [name, content] : ntfsFiles) {
      WriteWholeFile(s_folder + "/put.bin", content);
      disktest::Run({"/usr/sbin/ntfscp", s_ntfsPart, s_folder + "/put.bin", name});
    }
    disktest::Run({"/usr/bin/dd", "if=" + s_ntfsPart, "of=" + s_disk, "bs=1M", "oflag=seek_bytes",
                   "seek=" + std::to_string(kNtfs.start * 512), "conv=notrunc,sparse", "status=none"});

    // Disk 1 carries the drive that receives bootable media.
    disktest::MakeSparseFile(s_bootDisk, 16ull << 20);
    disktest::Sfdisk(s_bootDisk, "label: dos\nstart=2048, size=28672, type=6\n");
    disktest::MakeFat(s_bootDisk, 2048, 28672, 16, "BOOTDST");
    fs::create_directories(s_folder + "/iso/EFI/BOOT");
    WriteWholeFile(s_folder + "/iso/EFI/BOOT/BOOT.TXT", "recovery environment\n");
    WriteWholeFile(s_folder + "/iso/README.TXT", "boot me\n");
    disktest::Run({"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", s_iso, s_folder + "/iso"});
  }

  void SetUp() override {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Root().Under("nas/sets"));
    fs::create_directories(Root().Under("e/more"));
    fs::create_directories(Root().OnC("w"));
    fs::create_directories(Data("jobs"));
    UseTable(false);
  }

  // Disk 0 with NTFS D:, FAT12 F:, FAT16 G: and, when `fat32Lettered`,
  // FAT32 H:; E: and the network place are folders; W: is a folder on
  // disk 1's partition.
  void UseTable(bool fat32Lettered, const std::string& identity = "", const std::string& bootDisk = s_bootDisk,
                const std::string& disk0 = s_disk) {
    std::string ini =
        "[drives]\nC=c\nV=var/lib\nE=e\nD=;disk=0;partition=1\nF=;disk=0;partition=5\n"
        "G=;disk=0;partition=6\nW=c/w;disk=1;partition=1\n";
    if (fat32Lettered) ini += "H=;disk=0;partition=3\n";
    ini += "[unc]\n\\\\nas\\share=nas\n[disks]\n0=" + disk0 + "\n1=" + bootDisk + "\n" + identity;
    Root().WritePlatformIni(ini);
  }

  std::string Data(const std::string& relative) { return Root().Under(std::string(kDataFolder) + "/" + relative); }

  struct Job {
    int id = 1;
    std::string name = "Disk";
    std::vector<std::string> destinations = {"C:\\sets\\Disk.QPS"};
    std::string hdNumber = "0";
    bool compression = true;
    std::string password;
    int spanMiB = 0;
    bool verify = false;
    bool bootable = false;
    std::string pre, post;
  };

  void WriteJob(const Job& job) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(job.id) +
                      "\" name=\"" + job.name +
                      "\" major_type=\"image\" minor_type=\"completed_backup\" compression=\"" +
                      (job.compression ? "1" : "0") + "\" span_size=\"" + std::to_string(job.spanMiB) +
                      "\" verification=\"" + (job.verify ? "1" : "0") + "\"";
    if (job.bootable) xml += " image_type=\"emergency\"";
    if (!job.password.empty()) xml += " password=\"" + platform::ToUtf8(EncodeJobPassword(job.password).str()) + "\"";
    if (!job.pre.empty()) xml += " pre_job_script=\"" + job.pre + "\"";
    if (!job.post.empty()) xml += " post_job_script=\"" + job.post + "\"";
    xml += "><source><host name=\"local\"><filesystem><node";
    if (!job.hdNumber.empty()) xml += " hd_number=\"" + job.hdNumber + "\"";
    xml += "/></filesystem></host></source><destination media=\"\">";
    for (const auto& d : job.destinations) xml += "<path value=\"" + d + "\"/>";
    xml += "</destination></job_def>\n";
    WriteWholeFile(Data("jobs/" + std::to_string(job.id) + ".bjf"), xml);
  }
  static CString EncodeJobPassword(const std::string& plain);

  // The job in this process: the runner's own result.
  int RunInProcess(const Job& job, JobCommandWord* word = nullptr) {
    WriteJob(job);
    CFerrow32Doc doc;
    JobCommandWord own{0};
    CLogLock lock;
    JobRunControl context;
    context.commandWord = word ? word : &own;
    context.logLock = &lock;
    int result = -2;
    EXPECT_EQ(imgcore::RunDiskBackupJob(doc, &context, static_cast<DWORD>(job.id), &result), 0);
    return result;
  }

  std::string ReportText(const std::string& job = "Disk_1_report") {
    const std::string folder = Data("Reports/Backup/Image/" + job);
    for (const auto& entry : fs::directory_iterator(folder)) return Utf16FileText(ReadWholeFile(entry.path().string()));
    return {};
  }

  // The reader's answer, or a failure.
  Json Reader(const std::vector<std::string>& args, bool expectRefusal = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", WHOLEDISK_READER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = keepline::testing::RunProgram(argv, 120);
    if (expectRefusal) {
      EXPECT_EQ(r.exitCode, 1) << r.output;
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    return Json{r.output};
  }

  // The content of every file of a partition as the system's tools read it.
  static inline std::map<std::string, std::multiset<std::string>> s_sources;
  std::multiset<std::string> SourceContents(const std::string& partition) {
    if (s_sources.count(partition)) return s_sources[partition];
    std::multiset<std::string> contents;
    for (const auto& [name, content] : s_files[partition]) {
      std::string read;
      if (partition == "ntfs") {
        read = disktest::Run({"/usr/bin/ntfscat", s_ntfsPart, name});
      } else {
        const Part& p = partition == "fat12" ? kFat12 : partition == "fat16" ? kFat16 : kFat32;
        read = disktest::Run(
            {"/usr/bin/mcopy", "-n", "-i", s_disk + "@@" + std::to_string(p.start * 512), "::" + name, "-"});
      }
      EXPECT_EQ(read, content) << name;
      contents.insert(read);
    }
    return s_sources[partition] = contents;
  }

  // Reads the image of `partition` whose last segment is `last` (Linux) and
  // checks every stream against the partition's files.
  Json CheckImage(const std::string& last, const std::string& partition, const std::vector<std::string>& folders) {
    const std::string out = Root().Under("decoded-" + partition);
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> args = {"qpf", last, out};
    args.insert(args.end(), folders.begin(), folders.end());
    const Json image = Reader(args);
    const auto kinds = image.All("kind"), records = image.All("record");
    const std::multiset<std::string> sources = SourceContents(partition);
    std::multiset<std::string> decoded;
    for (size_t i = 0; i < records.size(); ++i) {
      const bool file = partition == "ntfs" ? kinds[i] == "128" : kinds[i] == "31";
      if (file) decoded.insert(ReadWholeFile(out + "/" + records[i] + ".bin"));
    }
    if (partition == "ntfs") {
      // An attribute's stream covers its allocated clusters: the file, then
      // the rest of its last cluster.
      for (const std::string& s : sources) {
        if (s.size() <= 600) continue;  // resident in its record
        const bool found = std::any_of(decoded.begin(), decoded.end(), [&](const std::string& d) {
          return d.size() >= s.size() && d.size() - s.size() < 4096 && d.compare(0, s.size(), s) == 0;
        });
        EXPECT_TRUE(found) << "an NTFS file of " << s.size() << " bytes";
      }
    } else {
      EXPECT_EQ(decoded, sources) << partition;
    }
    return image;
  }

  std::string Sets(const std::string& name = "") { return Root().OnC("sets") + (name.empty() ? "" : "/" + name); }
};

inline CString WholeDiskTest::EncodeJobPassword(const std::string& plain) { return EncodePassword(platform::FromUtf8(plain)); }

}  // namespace
