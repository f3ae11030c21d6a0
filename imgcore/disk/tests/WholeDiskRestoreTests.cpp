// The whole-disk restore from end to end: a disk image made by sfdisk with a
// bootable FAT32, an NTFS and a FAT16 partition and one partition of a type
// nobody images, filled with mtools and ntfscp, backed up once per build by
// the whole-disk backup, and restored onto disk images of the same size and
// of a smaller one whose bytes were noise before. Crafted set files check
// the refusals, each leaving the target's bytes as they were.
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>

#include "common/ConsoleUser.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/FlushBehind.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/SetLocation.h"
#include "imgcore/VolumeFormatter.h"
#include "imgcore/disk/DiskBackup.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/Env.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/FileHandle.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";
constexpr std::uint64_t kDiskBytes = 96ull << 20;
constexpr std::uint64_t kSmallDiskBytes = 56ull << 20;

struct Part {
  const char* name;
  std::uint64_t start, sectors;
  char letter;  // on the source disk
};
constexpr Part kFat32{"fat32", 2048, 81920, 'D'};
constexpr Part kFat16{"fat16", 83968, 16384, 'E'};
constexpr Part kNtfs{"ntfs", 100352, 16384, 'F'};
constexpr Part kOther{"other", 116736, 4096, 0};  // type 83h: never imaged
const Part* const kParts[] = {&kFat32, &kFat16, &kNtfs, &kOther};

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const std::uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}
std::string Text(size_t n, unsigned seed) {
  std::string s;
  std::mt19937 rng(seed);
  while (s.size() < n) s += "row " + std::to_string(rng() % 100000) + " of the restored sample\n";
  s.resize(n);
  return s;
}

using disktest::Utf16FileText;

// The files of each partition, by name.
const std::map<std::string, std::map<std::string, std::string>>& Files() {
  static const auto* files = new std::map<std::string, std::map<std::string, std::string>>{
      {"fat32", {{"/BIG.BIN", Noise(9000000, 1)}, {"/BOOK.TXT", Text(5000000, 2)}, {"/DIR/SMALL.TXT", Text(3000, 3)}}},
      {"fat16", {{"/A.BIN", Noise(1500000, 4)}, {"/SUB/B.TXT", Text(200000, 5)}, {"/EMPTY.DAT", ""}}},
      {"ntfs", {{"/data.bin", Noise(300000, 6)}, {"/note.txt", Text(300000, 7)}, {"/tiny.txt", "resident"}}},
  };
  return *files;
}

// A job context of the call's own, as the backup service hands one over.
struct JobFrame {
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl context;
  JobFrame() {
    context.commandWord = &word;
    context.logLock = &lock;
  }
};

class WholeDiskRestoreTest : public keepline::testing::MachineRootTest {
 protected:
  static inline std::string s_folder, s_disk, s_set;

  // The source disk and its set are made once per build and shared by the
  // test processes; no test writes to them.
  static void SetUpTestSuite() {
    s_folder = WDRESTORE_FIXTURE;
    disktest::SharedFixture fixture(s_folder, "restore fixture 4\n");
    ASSERT_TRUE(fixture.locked());
    s_disk = s_folder + "/source.img";
    s_set = s_folder + "/sets";
    if (fixture.Current()) return;
    fixture.Clear();
    MakeSourceDisk();
    BackUpSourceDisk();
    fixture.MarkCurrent();
  }

  static void MakeSourceDisk() {
    disktest::MakeSparseFile(s_disk, kDiskBytes);
    disktest::Sfdisk(s_disk,
                     "label: dos\nlabel-id: 0x4b504c35\n"
                     "start=2048, size=81920, type=c, bootable\n"
                     "start=83968, size=16384, type=6\n"
                     "start=100352, size=16384, type=7\n"
                     "start=116736, size=4096, type=83\n");
    disktest::MakeFat(s_disk, kFat32.start, kFat32.sectors, 32, "BOOTFAT", {"-s", "1"});
    disktest::MakeFat(s_disk, kFat16.start, kFat16.sectors, 16, "SIXTEEN", {"-s", "1"});
    disktest::WriteRange(s_disk, kOther.start * 512, Noise(kOther.sectors * 512, 8));
    for (const Part* p : {&kFat32, &kFat16}) {
      const std::string at = s_disk + "@@" + std::to_string(p->start * 512);
      for (const auto& [name, content] : Files().at(p->name)) {
        const std::string folder = name.substr(0, name.rfind('/'));
        if (!folder.empty()) keepline::testing::RunProgram({"/usr/bin/mmd", "-D", "s", "-i", at, "::" + folder});
        WriteWholeFile(s_folder + "/put.bin", content);
        disktest::Run({"/usr/bin/mcopy", "-i", at, s_folder + "/put.bin", "::" + name});
      }
    }
    const std::string part = s_folder + "/ntfs.part";
    disktest::MakeSparseFile(part, kNtfs.sectors * 512);
    disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", "4096", "-p", std::to_string(kNtfs.start), "-H", "255",
                   "-S", "63", "-L", "NTFSVOL", part});
    for (const auto& [name, content] : Files().at("ntfs")) {
      WriteWholeFile(s_folder + "/put.bin", content);
      disktest::Run({"/usr/sbin/ntfscp", part, s_folder + "/put.bin", name});
    }
    disktest::WriteRange(s_disk, kNtfs.start * 512, ReadWholeFile(part));
    fs::remove(part);
    fs::remove(s_folder + "/put.bin");
  }

  // The whole-disk backup of `disk` as disk 0 in a machine root of its own
  // (`drives`: the platform file up to its [disks] section), its sets kept
  // in `set`.
  static void BackUpDisk(const std::string& disk, const std::string& drives, const std::string& set) {
    keepline::testing::TempMachineRoot root;
    disktest::SetDefaultJobUser();
    root.WritePlatformIni(drives + "[disks]\n0=" + disk + "\n");
    fs::create_directories(root.OnC("sets"));
    fs::create_directories(root.Under(std::string(kDataFolder) + "/jobs"));
    WriteWholeFile(root.Under(std::string(kDataFolder) + "/jobs/1.bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Disk\" major_type=\"image\" "
                   "minor_type=\"completed_backup\" compression=\"1\"><source><host name=\"local\"><filesystem>"
                   "<node hd_number=\"0\"/></filesystem></host></source><destination media=\"\">"
                   "<path value=\"C:\\sets\\Disk.QPS\"/></destination></job_def>\n");
    CFerrow32Doc doc;
    JobFrame frame;
    int result = -2;
    ASSERT_EQ(imgcore::RunDiskBackupJob(doc, &frame.context, 1, &result), 0);
    ASSERT_EQ(result, 0);
    fs::copy(root.OnC("sets"), set, fs::copy_options::recursive);
  }

  // The whole-disk backup of the source disk.
  static void BackUpSourceDisk() {
    BackUpDisk(s_disk,
               "[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=2\n"
               "F=;disk=0;partition=3\n",
               s_set);
  }

  void SetUp() override {
    UseSet(s_set);
    fs::create_directories(Root().OnC("w"));
  }

  // A machine root of the test's own holding the sets of `set`, and the
  // disk routines' log taken.
  void UseSet(const std::string& set) {
    MachineRootTest::SetUp();
    disktest::SetDefaultJobUser();
    fs::create_directories(Data("jobs"));
    fs::copy(set, Root().OnC("sets"), fs::copy_options::recursive);
    imgcore::SetDiskLogHook([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_logLock);
      m_diskLog += line + "\n";
    });
  }

  std::string Data(const std::string& relative) { return Root().Under(std::string(kDataFolder) + "/" + relative); }
  std::string Target() { return Root().Under("target.img"); }

  // Disk 1 is the target, its bytes noise; `extraDrives` go into [drives].
  void MakeTarget(std::uint64_t bytes, const std::string& extraDrives = "") {
    WriteWholeFile(Target(), TargetNoise(bytes));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n" + extraDrives + "[disks]\n0=" + s_disk + "\n1=" + Target() +
                            "\n");
  }

  void WriteRestoreJob(int id, const std::string& setPath, const std::string& destination) {
    WriteWholeFile(Data("jobs/" + std::to_string(id) + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Restore\" major_type=\"image\" minor_type=\"restore\"><source><host name=\"local\">"
                       "<filesystem><node path=\"" + setPath + "\"/></filesystem></host></source><destination>" +
                       destination + "</destination></job_def>\n");
  }

  // The restore in this process, as StartRestoreHD runs it.
  void Restore(int id, const std::string& setPath = "C:\\sets\\Disk.QPS",
               const std::string& destination = "<path hd_number=\"1\"/>", JobFrame* given = nullptr) {
    WriteRestoreJob(id, setPath, destination);
    CFerrow32Doc doc;
    JobFrame own;
    JobFrame& frame = given ? *given : own;
    doc.AttachJobContext(&frame.context, static_cast<DWORD>(id));
    EXPECT_EQ(imgcore::RunWholeDiskRestoreJob(doc, static_cast<DWORD>(id)), 0);
  }

  std::string ReportText(int id) {
    const std::string folder = Data("Reports/Restore/Image/Restore_" + std::to_string(id) + "_report");
    if (!fs::exists(folder)) return {};
    for (const auto& entry : fs::directory_iterator(folder)) return Utf16FileText(ReadWholeFile(entry.path().string()));
    return {};
  }

  // sfdisk's dump with the file names taken out.
  static std::string Layout(const std::string& image) {
    std::string dump = disktest::Run({"/usr/sbin/sfdisk", "-d", image});
    dump = std::regex_replace(dump, std::regex(image), "DISK");
    return dump;
  }

  // Start and size of each partition of a disk image, in table order.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> Partitions(const std::string& image) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const std::string dump = disktest::Run({"/usr/sbin/sfdisk", "-d", image});
    const std::regex line("start= *([0-9]+), size= *([0-9]+)");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
      out.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
    return out;
  }

  // The bytes of the target that the restore may not change, against the
  // noise it started with: everything but the table sector and the given
  // ranges [first, end) of sectors.
  void ExpectOnlyWithin(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t bytes) {
    const std::string& before = TargetNoise(bytes);
    const std::string after = ReadWholeFile(Target());
    ASSERT_EQ(after.size(), before.size());
    std::vector<bool> allowed(bytes / 512, false);
    allowed[0] = true;
    for (const auto& [first, end] : ranges)
      for (std::uint64_t s = first; s < end && s < allowed.size(); ++s) allowed[s] = true;
    std::uint64_t changed = 0;
    for (std::uint64_t s = 0; s < allowed.size(); ++s)
      if (!allowed[s] && before.compare(s * 512, 512, after, s * 512, 512) != 0) ++changed;
    EXPECT_EQ(changed, 0u) << "sectors outside the restored partitions changed";
  }

  // A FAT partition of the target: clean for fsck.fat, every file of the
  // source's partition equal, the listings equal.
  void ExpectFatRestored(const Part& source, std::uint64_t start, std::uint64_t sectors) {
    ExpectFatRestored(source, start, sectors, Files().at(source.name), s_disk);
  }
  void ExpectFatRestored(const Part& source, std::uint64_t start, std::uint64_t sectors,
                         const std::map<std::string, std::string>& files, const std::string& sourceDisk) {
    SCOPED_TRACE(source.name);
    const std::string part = Root().Under(std::string(source.name) + ".part");
    WriteWholeFile(part, disktest::ReadRange(Target(), start * 512, sectors * 512));
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    for (const auto& [name, content] : files) {
      const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::" + name, "-"});
      EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
    }
    auto listing = [](const std::string& at) {
      return disktest::Run({"/usr/bin/mdir", "-/", "-b", "-i", at, "::"});
    };
    EXPECT_EQ(listing(part), listing(sourceDisk + "@@" + std::to_string(source.start * 512)));
    fs::remove(part);
  }

  // The NTFS partition of the target: clean for ntfsfix and ntfsinfo, every
  // file of the source's partition equal.
  void ExpectNtfsRestored(std::uint64_t start, std::uint64_t sectors) {
    ExpectNtfsRestored(start, sectors, Files().at("ntfs"));
  }
  void ExpectNtfsRestored(std::uint64_t start, std::uint64_t sectors,
                          const std::map<std::string, std::string>& files) {
    SCOPED_TRACE("ntfs");
    const std::string part = Root().Under("ntfs.part");
    WriteWholeFile(part, disktest::ReadRange(Target(), start * 512, sectors * 512));
    const auto fix = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", part});
    EXPECT_EQ(fix.exitCode, 0) << fix.output;
    const auto info = keepline::testing::RunProgram({"/usr/bin/ntfsinfo", "-f", "-m", part});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    for (const auto& [name, content] : files) {
      // The file alone, without the warning on the check the restore asks for.
      const auto read = keepline::testing::RunProgram(
          {"/bin/sh", "-c", "exec /usr/bin/ntfscat -f \"$0\" \"$1\" 2>/dev/null", part, name});
      EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
    }
    fs::remove(part);
  }

  void ExpectTargetUnchanged(std::uint64_t bytes) {
    EXPECT_TRUE(ReadWholeFile(Target()) == TargetNoise(bytes)) << "the target disk was written";
  }

  // What a target holds before the restore.
  static const std::string& TargetNoise(std::uint64_t bytes) {
    static std::map<std::uint64_t, std::string> noise;
    auto it = noise.find(bytes);
    if (it == noise.end()) it = noise.emplace(bytes, Noise(bytes, 99)).first;
    return it->second;
  }

  // The disk routines' log lines of the test so far.
  std::string DiskLog() {
    std::lock_guard<std::mutex> lock(m_logLock);
    return m_diskLog;
  }
  void TearDown() override {
    imgcore::SetDiskLogHook(nullptr);
    MachineRootTest::TearDown();
  }
  std::mutex m_logLock;
  std::string m_diskLog;
};

TEST_F(WholeDiskRestoreTest, OntoADiskOfTheSameSizeTheSourceLayoutComesBackAndEachPartitionIsRebuilt) {
  MakeTarget(kDiskBytes);
  Restore(7);
  const std::string report = ReportText(7);
  EXPECT_EQ(Layout(Target()), Layout(s_disk)) << report << DiskLog();

  // Each imaged partition got a letter of the drive table, found by its
  // place: D, E and F, as nobody had given them one before.
  for (const auto& [letter, number] : {std::pair{'D', 1}, {'E', 2}, {'F', 3}}) {
    auto entry = platform::FindDrive(static_cast<char16_t>(letter));
    ASSERT_TRUE(entry) << letter;
    EXPECT_EQ(entry->disk, 1);
    EXPECT_EQ(entry->partition, number);
  }
  EXPECT_FALSE(platform::FindDrive(u'G'));
  EXPECT_NE(report.find("Partition: 1 \r\nImage file: C:\\sets\\Disk_D.QPF \r\nDrive: D: \r\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("Partition: 3 \r\nImage file: C:\\sets\\Disk_F.QPF \r\nDrive: F: \r\n"), std::string::npos)
      << report;

  // The FAT partitions are rebuilt from their images, with the source's
  // boot parameters and serials.
  ExpectFatRestored(kFat32, kFat32.start, kFat32.sectors);
  ExpectFatRestored(kFat16, kFat16.start, kFat16.sectors);
  ExpectNtfsRestored(kNtfs.start, kNtfs.sectors);
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
  EXPECT_EQ(disktest::ReadRange(Target(), kFat32.start * 512 + 0x0B, 0x5A - 0x0B),
            disktest::ReadRange(s_disk, kFat32.start * 512 + 0x0B, 0x5A - 0x0B));

  // The partition nobody imaged keeps its bytes: its first sectors in the
  // set carry no boot signature, so the table walk writes nothing there.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written;
  for (const Part* p : {&kFat32, &kFat16, &kNtfs}) written.emplace_back(p->start, p->start + p->sectors);
  ExpectOnlyWithin(written, kDiskBytes);
}

// The job reports only once every table, boot sector and partition it wrote
// is on the target's medium; a flush that fails, a partition's or the
// disk's at the end, fails the job and names the target.
TEST_F(WholeDiskRestoreTest, TheJobEndsWithWhatItWroteFlushedOrFailsNamingTheTarget) {
  MakeTarget(kDiskBytes);
  int syncs = 0;
  {
    disktest::CountingEnv counting(Target());
    platform::ScopedEnv scope(counting);
    Restore(7);
    syncs = counting.syncs();
    EXPECT_EQ(counting.writesUnsynced(), 0);
  }
  const std::string done = ReportText(7);
  EXPECT_NE(done.find("KPL040"), std::string::npos) << done;
  // Each of the three imaged partitions, then the disk.
  EXPECT_GE(syncs, 4);
  const struct {
    const char* name;
    int skip;
  } cases[] = {{"the first partition's flush", 0}, {"the disk's last flush", syncs - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTarget(kDiskBytes);
    disktest::CountingEnv failing(Target());
    failing.FailSyncsAfter(c.skip);
    {
      platform::ScopedEnv scope(failing);
      Restore(8);
    }
    const std::string report = ReportText(8);
    EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
    EXPECT_NE(report.find("did not reach " + Target() + ": its flush failed"), std::string::npos) << report;
  }
}

// A partition that holds more than the writer's interval between syncs:
// its image segment is synced as it grows, and the restore's target as it
// is written, besides at their ends. The system reports a failed
// write-back to one sync only, so one that fails on the way fails the job
// as a failed closing sync does, though every sync after it succeeds.
TEST_F(WholeDiskRestoreTest, ALargePartitionIsSyncedOnTheWayBothWaysAndAFailedSyncThereFailsTheJob) {
  constexpr std::uint64_t kLargeDisk = 80ull << 20;
  const Part large{"large", 2048, 147456, 'D'};
  const std::map<std::string, std::string> files{{"/LARGE.BIN", Noise(40000000, 11)}};
  const std::string disk = Root().Under("large.img");
  disktest::MakeSparseFile(disk, kLargeDisk);
  disktest::Sfdisk(disk, "label: dos\nstart=2048, size=147456, type=6\n");
  disktest::MakeFat(disk, large.start, large.sectors, 16, "LARGE", {"-s", "8"});
  WriteWholeFile(Root().Under("put.bin"), files.begin()->second);
  disktest::Run({"/usr/bin/mcopy", "-i", disk + "@@" + std::to_string(large.start * 512), Root().Under("put.bin"),
                 "::/LARGE.BIN"});
  fs::remove(Root().Under("put.bin"));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\n[disks]\n0=" + disk + "\n");
  WriteWholeFile(Data("jobs/1.bjf"), disktest::WholeDiskJobXml(0, 0, 0));
  const std::string segment = Root().OnC("sets") + "/Disk_D.QPF";
  const std::u16string segmentPath = u"C:\\sets\\Disk_D.QPF";
  auto backupReport = [&](int id) {
    const std::string folder = Data("Reports/Backup/Image/Disk_" + std::to_string(id) + "_report");
    std::string text;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) text += Utf16FileText(ReadWholeFile(entry.path()));
    // The report's times differ from run to run.
    return std::regex_replace(text, std::regex("[0-9]+[-/.:][0-9]+[-/.:][0-9]+"), "T");
  };
  auto freshSets = [&] {
    fs::remove_all(Root().OnC("sets"));
    fs::create_directories(Root().OnC("sets"));
  };

  int segmentSyncs = 0;
  {
    freshSets();
    disktest::CountingEnv counting(segment);
    platform::ScopedEnv scope(counting);
    ASSERT_EQ(disktest::RunWholeDiskBackup(1), 0) << backupReport(1);
    segmentSyncs = counting.syncs();
  }
  ASSERT_GE(fs::file_size(segment), imgcore::kFlushBehindBytes);
  EXPECT_GE(segmentSyncs, 2) << "the segment was synced at its close only";
  const std::string setFolder = Root().Under("large-set");
  fs::copy(Root().OnC("sets"), setFolder, fs::copy_options::recursive);

  // The segment's first sync (one on the way) failing, and its last (the
  // closing one): the same code and the same report; and the first of a
  // segment cut at 36 MiB, whose sync at the cut would succeed.
  const struct {
    const char* name;
    int skip, spanMiB;
  } backupCases[] = {{"a sync on the way", 0, 0}, {"the closing sync", segmentSyncs - 1, 0},
                     {"a sync on the way of a segment cut", 0, 36}};
  std::vector<std::pair<int, std::string>> failed;
  int id = 1;
  for (const auto& c : backupCases) {
    SCOPED_TRACE(c.name);
    freshSets();
    WriteWholeFile(Data("jobs/" + std::to_string(++id) + ".bjf"), disktest::WholeDiskJobXml(0, 0, c.spanMiB));
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    const int rule = faults.Fail(platform::FaultOp::Sync, segmentPath.c_str(), EIO, c.skip, 1);
    const int result = disktest::RunWholeDiskBackup(static_cast<unsigned>(id));
    failed.emplace_back(result, backupReport(id));
    EXPECT_EQ(faults.Hits(rule), 1);
    EXPECT_EQ(failed.back().first, 1133) << failed.back().second;
    EXPECT_NE(failed.back().second.find("KPL133; Cannot write file! C:\\sets\\Disk_D.QPF: Input/output error"),
              std::string::npos)
        << failed.back().second;
  }
  EXPECT_EQ(failed[0], failed[1]);
  EXPECT_FALSE(fs::exists(Root().OnC("sets/Disk_D_001.QPF"))) << "the cut went on past a failed sync";

  // The restore of the set onto a disk of the same size.
  fs::remove_all(Root().OnC("sets"));
  fs::copy(setFolder, Root().OnC("sets"), fs::copy_options::recursive);
  MakeTarget(kLargeDisk);
  {
    disktest::CountingEnv counting(Target());
    platform::ScopedEnv scope(counting);
    Restore(7);
    // The partition's flush and the disk's, and at least one on the way.
    EXPECT_GE(counting.syncs(), 3) << "the target was synced at the partition's end only";
    EXPECT_EQ(counting.writesUnsynced(), 0);
  }
  const std::string done = ReportText(7);
  ASSERT_NE(done.find("KPL040"), std::string::npos) << done << DiskLog();
  ExpectFatRestored(large, large.start, large.sectors, files, disk);
  {
    // Only the target's first sync fails: one on the way.
    MakeTarget(kLargeDisk);
    disktest::CountingEnv counting(Target());
    platform::FaultEnv faults(&counting);
    platform::ScopedEnv scope(faults);
    const int rule = faults.Fail(platform::FaultOp::Sync, Target(), EIO, 0, 1);
    Restore(8);
    EXPECT_EQ(faults.Hits(rule), 1);
    EXPECT_GE(counting.syncs(), 2) << "the failed sync was not one on the way";
  }
  const std::string report = ReportText(8);
  EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
  EXPECT_NE(report.find("did not reach " + Target() + ": its flush failed"), std::string::npos) << report;
  fs::remove(disk);
  fs::remove_all(setFolder);
}

// A set stored without compression in 2 MiB segments: the NTFS image's
// streams run over several segments, and the restore leaves some of them
// unread (they need not be placed), so the next one it reads starts in a
// later segment than the one open. Every partition comes back.
TEST_F(WholeDiskRestoreTest, AStoredSetInSmallSegmentsRestoresEveryPartitionEqual) {
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=2\n"
                          "F=;disk=0;partition=3\n[disks]\n0=" + s_disk + "\n");
  fs::create_directories(Root().OnC("small"));
  WriteWholeFile(Data("jobs/1.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Disk\" major_type=\"image\" "
                 "minor_type=\"completed_backup\" compression=\"0\" span_size=\"2\"><source><host name=\"local\">"
                 "<filesystem><node hd_number=\"0\"/></filesystem></host></source><destination media=\"\">"
                 "<path value=\"C:\\small\\Disk.QPS\"/></destination></job_def>\n");
  {
    CFerrow32Doc doc;
    JobFrame frame;
    int result = -2;
    ASSERT_EQ(imgcore::RunDiskBackupJob(doc, &frame.context, 1, &result), 0);
    ASSERT_EQ(result, 0);
  }
  ASSERT_TRUE(fs::exists(Root().OnC("small/Disk_F_001.QPF"))) << "the NTFS image is cut into segments";
  MakeTarget(kDiskBytes);
  Restore(90, "C:\\small\\Disk.QPS");
  const std::string report = ReportText(90);
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
  EXPECT_EQ(Layout(Target()), Layout(s_disk));
  ExpectFatRestored(kFat32, kFat32.start, kFat32.sectors);
  ExpectFatRestored(kFat16, kFat16.start, kFat16.sectors);
  ExpectNtfsRestored(kNtfs.start, kNtfs.sectors);
}

TEST_F(WholeDiskRestoreTest, OntoASmallerDiskThePlannedLayoutKeepsEachPartitionsUsedSectors) {
  MakeTarget(kSmallDiskBytes);
  Restore(8);
  const std::string report = ReportText(8);
  const auto parts = Partitions(Target());
  ASSERT_EQ(parts.size(), 4u) << report << DiskLog();
  DiskSetInfo* info = nullptr;
  ASSERT_EQ(imgcore::ReadDiskSetInfo(u"C:\\sets\\Disk.QPS", &info), 0u);
  std::unique_ptr<DiskSetInfo> set(info);
  ASSERT_EQ(set->partitions.size(), 4u);
  const std::uint64_t sectors = kSmallDiskBytes / (255 * 63 * 512) * 255 * 63;
  std::uint64_t at = 63;
  auto p = set->partitions.begin();
  for (size_t i = 0; i < parts.size(); ++i, ++p) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].first, at) << "back to back from sector 63";
    const std::uint64_t kept = (*p)->imaged ? (*p)->usedBytes / 512 : kParts[i]->sectors;
    EXPECT_GE(parts[i].second, kept);
    at += parts[i].second;
  }
  EXPECT_LE(at, sectors);
  // Each share of the free sectors follows the whole percent of the used
  // sectors a partition holds.
  std::uint64_t usedTotal = 0;
  std::vector<std::uint64_t> used;
  p = set->partitions.begin();
  for (size_t i = 0; i < parts.size(); ++i, ++p) {
    used.push_back((*p)->imaged ? (*p)->usedBytes : kParts[i]->sectors * 512);
    usedTotal += used.back() / 512;
  }
  const std::uint64_t free = sectors - 63 - usedTotal;
  for (size_t i = 0; i < parts.size(); ++i)
    EXPECT_EQ(parts[i].second, (used[i] * 100 / 512) / usedTotal * free / 100 + used[i] / 512) << i;
  // The table's types and boot flag are the source's.
  const std::string dump = disktest::Run({"/usr/sbin/sfdisk", "-d", Target()});
  EXPECT_NE(dump.find("type=c, bootable"), std::string::npos) << dump;
  EXPECT_NE(dump.find("type=7"), std::string::npos) << dump;
  EXPECT_NE(dump.find("type=83"), std::string::npos) << dump;

  ExpectFatRestored(kFat32, parts[0].first, parts[0].second);
  ExpectFatRestored(kFat16, parts[1].first, parts[1].second);
  ExpectNtfsRestored(parts[2].first, parts[2].second);
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written;
  for (size_t i = 0; i < 3; ++i) written.emplace_back(parts[i].first, parts[i].first + parts[i].second);
  ExpectOnlyWithin(written, kSmallDiskBytes);
}

// Sets the job's command word to cancel when a file whose path ends so is
// opened for the `nth` time.
class CancelOnOpen : public platform::EnvWrapper {
 public:
  CancelOnOpen(std::string tail, int nth, JobCommandWord* word)
      : EnvWrapper(nullptr), m_tail(std::move(tail)), m_nth(nth), m_word(word) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int result = EnvWrapper::Open(path, flags, mode, fd);
    const bool match =
        path.size() >= m_tail.size() && path.compare(path.size() - m_tail.size(), m_tail.size(), m_tail) == 0;
    if (result == 0 && match && ++m_opens == m_nth) m_word->store(kJobCommandCancel);
    return result;
  }
  int opens() const { return m_opens; }

 private:
  std::string m_tail;
  int m_nth, m_opens = 0;
  JobCommandWord* m_word;
};

// Cancelled while the second partition is rebuilt: the first stays
// restored, the second is left an empty file system, the third is not
// touched, and the report ends with the cancel.
TEST_F(WholeDiskRestoreTest, ACancelEndsTheJobInsideThePartitionAtHand) {
  MakeTarget(kDiskBytes);
  JobFrame frame;
  // The set reader opens the image once to find it; the rebuild opens it
  // again.
  CancelOnOpen cancel("/sets/Disk_E.QPF", 2, &frame.word);
  {
    platform::ScopedEnv scope(cancel);
    Restore(10, "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>", &frame);
  }
  const std::string report = ReportText(10);
  EXPECT_GE(cancel.opens(), 2);
  EXPECT_NE(report.find("KPL121; User cancelled: "), std::string::npos) << report;
  EXPECT_EQ(report.find("KPL100"), std::string::npos) << report;
  ExpectFatRestored(kFat32, kFat32.start, kFat32.sectors);
  const std::string part = Root().Under("fat16.part");
  WriteWholeFile(part, disktest::ReadRange(Target(), kFat16.start * 512, kFat16.sectors * 512));
  const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  const auto listing = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-b", "-i", part, "::"});
  EXPECT_EQ(listing.output.find("A.BIN"), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("SUB"), std::string::npos) << listing.output;
  // The NTFS partition holds no fresh file system: beyond the blocks of the
  // set's table area its bytes are the noise they were.
  const std::string ntfsTail = disktest::ReadRange(Target(), (kNtfs.start + 64) * 512, 4096 * 512);
  EXPECT_TRUE(ntfsTail == TargetNoise(kDiskBytes).substr((kNtfs.start + 64) * 512, 4096 * 512));
}

// Set files that must be refused before the target changes, each with its
// code in the report.
TEST_F(WholeDiskRestoreTest, CraftedSetsAndJobsAreRefusedWithTheTargetUnchanged) {
  // The set's own table area, and a tail of our own behind it.
  const std::string original = ReadWholeFile(Root().OnC("sets/Disk.QPS"));
  const std::string trailer = original.substr(original.size() - 52);
  const std::uint64_t headerAt = static_cast<unsigned char>(trailer[8]) |
                                 (static_cast<unsigned char>(trailer[9]) << 8) |
                                 (static_cast<unsigned char>(trailer[10]) << 16) |
                                 (static_cast<std::uint64_t>(static_cast<unsigned char>(trailer[11])) << 24);
  DiskSetInfo* info = nullptr;
  ASSERT_EQ(imgcore::ReadDiskSetInfo(u"C:\\sets\\Disk.QPS", &info), 0u);
  std::unique_ptr<DiskSetInfo> set(info);
  auto craft = [&](const std::string& name, const std::function<void(imgcore::DiskSetTail&)>& change) {
    imgcore::DiskSetTail tail;
    tail.setName = u"crafted";
    for (const PartitionImageInfo* p : set->partitions) {
      imgcore::DiskSetPartitionEntry e{};
      e.imaged = p->imaged;
      e.driveLetter = p->driveLetter;
      e.volumeBytes = p->totalBytes;
      e.usedBytes = p->usedBytes;
      e.fileSystem = p->fileSystem;
      tail.entries.push_back(e);
      tail.imageNames.push_back(p->imaged ? CString(p->path) : CString());
    }
    change(tail);
    const std::string path = Root().OnC("sets/" + name);
    WriteWholeFile(path, original.substr(0, headerAt));
    platform::FileHandle file = platform::CreateFileW(CString(u"C:\\sets\\") + platform::FromUtf8(name),
                                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                      FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(imgcore::WriteDiskSetTail(file, tail), 0u);
  };
  craft("Many.QPS", [](imgcore::DiskSetTail& t) {
    while (t.entries.size() < 200) {
      t.entries.push_back(imgcore::DiskSetPartitionEntry{});
      t.imageNames.push_back(CString());
    }
  });
  craft("Long.QPS", [](imgcore::DiskSetTail& t) { t.imageNames[1] = CString(u"C:\\") + CString(std::u16string(3997, u'x')); });
  craft("OnTarget.QPS", [](imgcore::DiskSetTail& t) { t.imageNames[2] = u"W:\\Disk_F.QPF"; });
  craft("Extra.QPS", [](imgcore::DiskSetTail& t) {
    t.entries.push_back(imgcore::DiskSetPartitionEntry{});
    t.imageNames.push_back(CString());
  });
  fs::copy_file(Root().OnC("sets/Disk_F.QPF"), Root().OnC("w/Disk_F.QPF"));
  fs::copy_file(Root().OnC("sets/Disk.QPS"), Root().OnC("w/Disk.QPS"));

  struct Case {
    const char* what;
    std::string set, destination;
    std::string line;      // the report line of the code
    bool unchanged = true; // the target's bytes after the job
    std::uint64_t disk = 16ull << 20;  // a refusal comes before any size matters
  };
  const Case cases[] = {
      {"200 partitions", "C:\\sets\\Many.QPS", "<path hd_number=\"1\"/>", "KPL132; Cannot read file!"},
      {"a path of 4,000 characters", "C:\\sets\\Long.QPS", "<path hd_number=\"1\"/>", "KPL132; Cannot read file!"},
      {"an image on the target disk", "C:\\sets\\OnTarget.QPS", "<path hd_number=\"1\"/>",
       "The drive image file lies on the drive it would restore."},
      {"the set on the target disk", "W:\\Disk.QPS", "<path hd_number=\"1\"/>",
       "The drive image file lies on the drive it would restore."},
      {"no disk number", "C:\\sets\\Disk.QPS", "<path/>", "KPL107; Initialize failed!"},
      {"a disk not in the table", "C:\\sets\\Disk.QPS", "<path hd_number=\"5\"/>", "KPL107; Initialize failed!"},
      {"no destination path", "C:\\sets\\Disk.QPS", "", "KPL124; The destination is empty!"},
      {"a set file that is not there", "C:\\sets\\None.QPS", "<path hd_number=\"1\"/>", "KPL131; Cannot create file!"},
      {"a disk too small for the used sectors", "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>",
       "KPL101; Not enough space!", true, 8ull << 20},
      {"a disk that never shows the set's partitions", "C:\\sets\\Extra.QPS", "<path hd_number=\"1\"/>",
       "KPL107; Initialize failed!", false, kDiskBytes},
  };
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTarget(c.disk, "W=c/w;disk=1;partition=1\n");
    Restore(++id, c.set, c.destination);
    const std::string report = ReportText(id);
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    EXPECT_NE(report.find("KPL100; Error end: "), std::string::npos) << report;
    EXPECT_NE(report.find("End Job Report"), std::string::npos) << report;
    EXPECT_EQ(report.find("Partition: "), std::string::npos) << report;
    if (c.unchanged) ExpectTargetUnchanged(c.disk);
  }
}

// The library's entry point in a process of its own, as the backup service
// calls it: it answers 0 whatever the job's outcome, which the report tells.
// Without mkfs.fat or mkntfs the restore writes nothing of the target, and
// its job log names the missing program and the package that brings it.
// The folder searched for the formatters holds the other one only.
TEST_F(WholeDiskRestoreTest, WithoutAFormatterNothingIsWrittenAndTheJobLogNamesWhatToInstall) {
  struct Case {
    const char* present;
    const char* line;
  };
  const Case cases[] = {
      {"mkntfs", "needs mkfs.fat, which is not installed: install the dosfstools package (apt-get install dosfstools)"},
      {"mkfs.fat", "needs mkntfs, which is not installed: install the ntfs-3g package (apt-get install ntfs-3g)"},
  };
  MakeTarget(kDiskBytes);
  const std::string before = ReadWholeFile(Target());
  const std::string folder = Root().Under("formatters");
  struct Restored {
    ~Restored() { imgcore::SetFormatterFolders({}); }
  } restored;
  int id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_symlink(std::string("/usr/sbin/") + c.present, folder + "/" + c.present);
    imgcore::SetFormatterFolders({folder});
    WriteRestoreJob(++id, "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>");
    const std::string logPath = Root().Under("job" + std::to_string(id) + ".log");
    const int fd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      CFerrow32Doc doc;
      JobFrame frame;
      doc.AttachJobContext(&frame.context, static_cast<DWORD>(id));
      doc.JobLog().Open(&frame.lock, platform::FileHandle::Adopt(fd, logPath, true, true, false),
                        static_cast<DWORD>(id));
      EXPECT_EQ(doc.RunWholeDiskRestore(id), -1);
      doc.JobLog().Close();
    }
    imgcore::SetFormatterFolders({});
    const std::string log = Utf16FileText(ReadWholeFile(logPath));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find(c.present + std::string(", which")), std::string::npos) << "the one there is not named: " << log;
    EXPECT_TRUE(ReadWholeFile(Target()) == before) << "the target keeps what it held";
  }
}

TEST_F(WholeDiskRestoreTest, TheEntryPointAnswersZeroAndTheReportTellsTheOutcome) {
  // A letter the drive table already gives a partition of the target is
  // that partition's; the others get the first free ones.
  MakeTarget(kDiskBytes, "D=c/w\nG=;disk=1;partition=1\n");
  WriteRestoreJob(9, "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>");
  fs::create_directories(Root().OnC("Programs/Logs"));
  const std::string host = Root().OnC("Programs/imgcore_test_host");
  fs::copy_file(IMGCORE_TEST_HOST, host);
  const auto run = keepline::testing::RunProgram({host, IMGCORE_LIBRARY, "StartRestoreHD", "9", "0"}, 120);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "0\n");
  EXPECT_EQ(Layout(Target()), Layout(s_disk));
  const std::string report = ReportText(9);
  EXPECT_NE(report.find("KPL001; Start Job Report"), std::string::npos) << report;
  EXPECT_NE(report.find("Image file: C:\\sets\\Disk_D.QPF \r\nDrive: G: \r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Image file: C:\\sets\\Disk_E.QPF \r\nDrive: E: \r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Image file: C:\\sets\\Disk_F.QPF \r\nDrive: F: \r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
  const std::string ini = ReadWholeFile(Root().Under("etc/keepline/platform.ini"));
  EXPECT_NE(ini.find("E=;disk=1;partition=2"), std::string::npos) << ini;
  EXPECT_EQ(ini.find(";disk=1;partition=1"), ini.rfind(";disk=1;partition=1")) << "no second letter: " << ini;
  EXPECT_NE(report.find("End Job Report"), std::string::npos) << report;
}

// The set file and its partition images are read with the rights of the
// job's user alone (the user at the console, else the machine's default
// job user), never with the service's, while the target disk is written
// with the service's: a set that user may not read ends as a set file that
// cannot be opened, the target untouched; one his group may read comes back.
TEST_F(WholeDiskRestoreTest, TheSetIsReadWithTheJobUsersRightsAloneNeverTheServices) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a console user";
  const disktest::TempUser account("klwr");
  ASSERT_NE(account.uid, 0u);
  const passwd* entry = ::getpwnam(account.name.c_str());
  ASSERT_NE(entry, nullptr);
  const gid_t group = entry->pw_gid;
  ::chmod(Root().Path().c_str(), 0755);
  fs::create_directories(Root().OnC("Programs/Logs"));
  const std::string host = Root().OnC("Programs/imgcore_test_host");
  fs::copy_file(IMGCORE_TEST_HOST, host);
  for (const char* folder : {"identity/logind/seats", "identity/logind/sessions", "identity/proc"})
    fs::create_directories(Root().Under(folder));
  const std::string sets = Root().OnC("sets");

  struct Case {
    const char* name;
    bool seated;       // the throw-away user is at the console (else the default job user when `defaultUser`)
    bool defaultUser;
    mode_t folderMode;  // of the sets folder, root's and in the user's group
    mode_t fileMode;    // of every file of the set, likewise
    bool readable;
  };
  const Case cases[] = {
      {"a user at the console: the set in a folder only root may enter", true, false, 0700, 0644, false},
      {"a user at the console: a set his group may read, others not", true, false, 0750, 0640, true},
      {"a user at the console: the set file alone readable, its images root's", true, false, 0755, 0600, false},
      {"nobody at the console: a set the default job user may not read", false, true, 0700, 0644, false},
      {"nobody at the console and no default job user", false, false, 0755, 0644, false},
  };
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_EQ(::chown(sets.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(sets.c_str(), c.folderMode), 0);
    for (const auto& file : fs::directory_iterator(sets)) {
      ASSERT_EQ(::chown(file.path().c_str(), 0, group), 0);
      ASSERT_EQ(::chmod(file.path().c_str(), c.fileMode), 0);
    }
    // The third case: the set file may be read, its partition images not.
    if (c.fileMode == 0600) ::chmod((sets + "/Disk.QPS").c_str(), 0644);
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
    } else {
      fs::remove(JobUserSettingsPath());
    }
    WriteWholeFile(Target(), TargetNoise(kDiskBytes));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_disk + "\n1=" + Target() +
                            "\n[identity]\nlogind=identity/logind\nutmp=identity/utmp\nproc=identity/proc\n");
    WriteRestoreJob(id, "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>");
    const auto run = keepline::testing::RunProgram({host, IMGCORE_LIBRARY, "StartRestoreHD", std::to_string(id), "0"}, 120);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string report = ReportText(id);
    if (c.readable) {
      EXPECT_EQ(Layout(Target()), Layout(s_disk));
      ExpectFatRestored(kFat16, kFat16.start, kFat16.sectors);
      EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
      EXPECT_NE(report.find("KPL100; Error end: "), std::string::npos) << report;
      if (c.fileMode != 0600) {
        // What a set file that is not there gives; the disk is not touched.
        EXPECT_NE(report.find("KPL131; Cannot create file!"), std::string::npos) << report;
        ExpectTargetUnchanged(kDiskBytes);
      } else {
        // The set file opens, its first image does not: the job ends
        // there, and nothing of any image reaches the target.
        EXPECT_NE(report.find("KPL130; Cannot open file!"), std::string::npos) << report;
        const std::string source = ReadWholeFile(s_disk), after = ReadWholeFile(Target());
        for (const auto& [part, files] : Files()) {
          for (const auto& [name, content] : files) {
            if (content.size() < 512) continue;
            const std::string probe = content.substr(0, 512);
            ASSERT_NE(source.find(probe), std::string::npos) << part << name;
            EXPECT_EQ(after.find(probe), std::string::npos) << part << name << " reached the target";
          }
        }
      }
    }
  }
  // The set's facts as the restore pages ask for them: nothing for a
  // reader who may not read it.
  ASSERT_EQ(::chmod(sets.c_str(), 0700), 0);
  WriteWholeFile(Root().Under("identity/logind/seats/seat0"), "ACTIVE=c1\n");
  WriteWholeFile(Root().Under("identity/logind/sessions/c1"),
                 "UID=" + std::to_string(account.uid) + "\nUSER=" + account.name +
                     "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  DiskSetInfo* info = nullptr;
  EXPECT_EQ(imgcore::ReadDiskSetInfo(u"C:\\sets\\Disk.QPS", &info), 1131u);
  std::unique_ptr<DiskSetInfo> freed(info);
  ASSERT_EQ(::chmod(sets.c_str(), 0750), 0);
  DiskSetInfo* readable = nullptr;
  EXPECT_EQ(imgcore::ReadDiskSetInfo(u"C:\\sets\\Disk.QPS", &readable), 0u);
  std::unique_ptr<DiskSetInfo> freedToo(readable);
  EXPECT_EQ(readable ? readable->partitions.size() : 0u, 4u);
}


// A disk whose third entry overlaps the first two, written by a script
// where sfdisk would refuse it: the whole-disk backup images the two sound
// partitions, names the one left out and why in its report, and does not
// end as a success.
TEST_F(WholeDiskRestoreTest, APartitionLeftOutForOverlappingIsNamedAndTheJobSaysSo) {
  const std::string disk = Root().Under("overlap.img");
  disktest::MakeSparseFile(disk, 64ull << 20);
  disktest::Sfdisk(disk, "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=40960, type=6\n");
  for (const std::uint64_t start : {2048ull, 43008ull}) {
    disktest::MakeFat(disk, start, 40960, 16, "", {"-s", "4"});
    WriteWholeFile(Root().Under("put.bin"), Noise(300000, static_cast<unsigned>(start)));
    disktest::Run({"/usr/bin/mcopy", "-i", disk + "@@" + std::to_string(start * 512), Root().Under("put.bin"),
                   "::/DATA.BIN"});
  }
  // The third entry: type 06h from sector 40960, 8,192 sectors.
  disktest::Run({"/usr/bin/python3", "-c",
                 "import struct,sys\nf=open(sys.argv[1],'r+b')\nf.seek(446+32)\n"
                 "f.write(struct.pack('<B3sB3sII',0,b'\\0\\0\\0',6,b'\\0\\0\\0',40960,8192))\n",
                 disk});
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=2\n[disks]\n0=" +
                          disk + "\n");
  fs::create_directories(Root().OnC("ov"));
  WriteWholeFile(Data("jobs/40.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"40\" name=\"Overlap\" major_type=\"image\" "
                 "minor_type=\"completed_backup\" compression=\"1\"><source><host name=\"local\"><filesystem>"
                 "<node hd_number=\"0\"/></filesystem></host></source><destination media=\"\">"
                 "<path value=\"C:\\ov\\Ov.QPS\"/></destination></job_def>\n");
  CFerrow32Doc doc;
  JobFrame frame;
  int result = -2;
  ASSERT_EQ(imgcore::RunDiskBackupJob(doc, &frame.context, 40, &result), 0);
  EXPECT_EQ(result, 1142);
  std::string report;
  const std::string folder = Data("Reports/Backup/Image/Overlap_40_report");
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) report = Utf16FileText(ReadWholeFile(entry.path().string()));
  EXPECT_NE(report.find("the entry of type 06h (start 40960, 8192 sectors) in the table at sector 0 is left out: "
                        "it overlaps an earlier partition"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL141; Operation completed with some files not backed up"), std::string::npos) << report;
  // The two sound partitions are in the set.
  DiskSetInfo* info = nullptr;
  ASSERT_EQ(imgcore::ReadDiskSetInfo(u"C:\\ov\\Ov.QPS", &info), 0u);
  std::unique_ptr<DiskSetInfo> set(info);
  ASSERT_EQ(set->partitions.size(), 2u);
  for (const PartitionImageInfo* p : set->partitions) EXPECT_EQ(p->imaged, 1);

  // Its restore brings both back, leaves the overlapping entry out of the
  // table and says so.
  WriteWholeFile(Target(), TargetNoise(64ull << 20));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + disk + "\n1=" + Target() + "\n");
  Restore(41, "C:\\ov\\Ov.QPS");
  const std::string restored = ReportText(41);
  EXPECT_NE(restored.find("the entry of type 06h (start 40960, 8192 sectors) in the table at sector 0 is left out: "
                          "it overlaps an earlier partition"),
            std::string::npos)
      << restored << DiskLog();
  EXPECT_EQ(restored.find("KPL040"), std::string::npos) << restored;
  EXPECT_NE(restored.find("KPL141; Operation completed with some files not restored"), std::string::npos) << restored;
  const auto parts = Partitions(Target());
  ASSERT_EQ(parts.size(), 2u) << disktest::Run({"/usr/sbin/sfdisk", "-d", Target()});
  for (const auto& [start, sectors] : parts) {
    const std::string part = Root().Under("restored.part");
    WriteWholeFile(part, disktest::ReadRange(Target(), start * 512, sectors * 512));
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::/DATA.BIN", "-"});
    EXPECT_TRUE(read.exitCode == 0 && read.output == Noise(300000, static_cast<unsigned>(start))) << start;
  }
}

// A disk whose chain of extended boot records loops: sfdisk makes a primary
// and two logical drives, and the second record's link is then pointed back
// at the first one. The backup names the loop and images the three drives;
// the restore writes the chain without the link back, brings the three
// back, names the link it left out and does not end as a success.
TEST_F(WholeDiskRestoreTest, AChainOfExtendedRecordsThatLoopsIsRestoredWithoutTheLinkBack) {
  const std::string disk = Root().Under("loop.img");
  constexpr std::uint64_t kLoopDiskBytes = 64ull << 20;
  disktest::MakeSparseFile(disk, kLoopDiskBytes);
  disktest::Sfdisk(disk,
                   "label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=86016, type=5\n"
                   "start=45056, size=40960, type=6\nstart=88064, size=40960, type=6\n");
  const std::uint64_t starts[] = {2048, 45056, 88064};
  for (const std::uint64_t start : starts) {
    disktest::MakeFat(disk, start, 40960, 16, "", {"-s", "4"});
    WriteWholeFile(Root().Under("put.bin"), Noise(300000, static_cast<unsigned>(start)));
    disktest::Run({"/usr/bin/mcopy", "-i", disk + "@@" + std::to_string(start * 512), Root().Under("put.bin"),
                   "::/DATA.BIN"});
  }
  // The second record (sector 86016) links to the extended partition's own
  // start: the first record again.
  disktest::Run({"/usr/bin/python3", "-c",
                 "import struct,sys\nf=open(sys.argv[1],'r+b')\nf.seek(86016*512+446+16)\n"
                 "f.write(struct.pack('<B3sB3sII',0,b'\\0\\0\\0',5,b'\\0\\0\\0',0,43008))\n",
                 disk});
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=5\n"
                          "F=;disk=0;partition=6\n[disks]\n0=" + disk + "\n");
  fs::create_directories(Root().OnC("lp"));
  WriteWholeFile(Data("jobs/60.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"60\" name=\"Loop\" major_type=\"image\" "
                 "minor_type=\"completed_backup\" compression=\"1\"><source><host name=\"local\"><filesystem>"
                 "<node hd_number=\"0\"/></filesystem></host></source><destination media=\"\">"
                 "<path value=\"C:\\lp\\Lp.QPS\"/></destination></job_def>\n");
  CFerrow32Doc doc;
  JobFrame frame;
  int result = -2;
  ASSERT_EQ(imgcore::RunDiskBackupJob(doc, &frame.context, 60, &result), 0);
  std::string report;
  const std::string folder = Data("Reports/Backup/Image/Loop_60_report");
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) report = Utf16FileText(ReadWholeFile(entry.path().string()));
  EXPECT_NE(report.find("comes back to an earlier record"), std::string::npos) << report;
  DiskSetInfo* info = nullptr;
  ASSERT_EQ(imgcore::ReadDiskSetInfo(u"C:\\lp\\Lp.QPS", &info), 0u) << report;
  std::unique_ptr<DiskSetInfo> set(info);
  ASSERT_EQ(set->partitions.size(), 3u) << report;
  for (const PartitionImageInfo* p : set->partitions) EXPECT_EQ(p->imaged, 1);

  WriteWholeFile(Target(), TargetNoise(kLoopDiskBytes));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + disk + "\n1=" + Target() + "\n");
  Restore(61, "C:\\lp\\Lp.QPS");
  const std::string restored = ReportText(61);
  EXPECT_NE(restored.find("the entry of type 05h (start 0, 43008 sectors) in the table at sector 86016 is left out: "
                          "the chain of extended boot records comes back to an earlier record"),
            std::string::npos)
      << restored << DiskLog();
  EXPECT_EQ(restored.find("KPL040"), std::string::npos) << restored;
  EXPECT_NE(restored.find("KPL141; Operation completed with some files not restored"), std::string::npos) << restored;
  // The chain ends at the second record now: sfdisk reads it without a word.
  const auto verify = keepline::testing::RunProgram({"/usr/sbin/sfdisk", "-V", Target()});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_EQ(disktest::ReadRange(Target(), 86016 * 512 + 446 + 16, 16), std::string(16, '\0'));
  const auto parts = Partitions(Target());
  ASSERT_EQ(parts.size(), 4u) << disktest::Run({"/usr/sbin/sfdisk", "-d", Target()});
  for (const std::uint64_t start : starts) {
    SCOPED_TRACE(start);
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == start; }));
    const std::string part = Root().Under("restored.part");
    WriteWholeFile(part, disktest::ReadRange(Target(), start * 512, 40960 * 512));
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::/DATA.BIN", "-"});
    EXPECT_TRUE(read.exitCode == 0 && read.output == Noise(300000, static_cast<unsigned>(start))) << start;
  }

  // Onto a smaller disk the planned chain leaves the link out as well.
  constexpr std::uint64_t kSmallLoopBytes = 48ull << 20;
  WriteWholeFile(Target(), TargetNoise(kSmallLoopBytes));
  Restore(62, "C:\\lp\\Lp.QPS");
  const std::string planned = ReportText(62);
  EXPECT_NE(planned.find("comes back to an earlier record"), std::string::npos) << planned << DiskLog();
  EXPECT_NE(planned.find("KPL141; Operation completed with some files not restored"), std::string::npos) << planned;
  const auto plannedCheck = keepline::testing::RunProgram({"/usr/sbin/sfdisk", "-V", Target()});
  EXPECT_EQ(plannedCheck.exitCode, 0) << plannedCheck.output;
  const auto plannedParts = Partitions(Target());
  ASSERT_EQ(plannedParts.size(), 4u) << disktest::Run({"/usr/sbin/sfdisk", "-d", Target()});
  std::size_t k = 0;
  for (const std::size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    const auto& [start, sectors] = plannedParts[i];
    EXPECT_LE(start + sectors, kSmallLoopBytes / 512);
    const std::string part = Root().Under("restored.part");
    WriteWholeFile(part, disktest::ReadRange(Target(), start * 512, sectors * 512));
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::/DATA.BIN", "-"});
    EXPECT_TRUE(read.exitCode == 0 && read.output == Noise(300000, static_cast<unsigned>(starts[k++])));
  }
}

// A 160 MiB disk whose data partitions all fit smaller disks: a primary
// FAT16 partition and an extended partition with two logical FAT16 drives,
// made by sfdisk and mkfs.fat and backed up once per build. The planned
// layout keeps the extended partition on the target and its logical drives
// inside it.
constexpr std::uint64_t kExtendedDiskBytes = 160ull << 20;
constexpr Part kPrimary{"primary", 2048, 81920, 'D'};
constexpr Part kLogical1{"logical1", 86016, 81920, 'E'};
constexpr Part kLogical2{"logical2", 169984, 81920, 'F'};

const std::map<std::string, std::string>& ExtendedFiles(const std::string& part) {
  static const auto* files = new std::map<std::string, std::map<std::string, std::string>>{
      {"primary", {{"/ONE.BIN", Noise(3000000, 21)}, {"/DIR/TWO.TXT", Text(200000, 22)}}},
      {"logical1", {{"/THREE.BIN", Noise(2500000, 23)}, {"/FOUR.TXT", Text(100000, 24)}}},
      {"logical2", {{"/FIVE.BIN", Noise(4000000, 25)}, {"/SUB/SIX.TXT", Text(50000, 26)}}},
  };
  return files->at(part);
}

class ExtendedDiskRestoreTest : public WholeDiskRestoreTest {
 protected:
  static inline std::string s_extFolder, s_extDisk, s_extSet;

  static void SetUpTestSuite() {
    s_extFolder = std::string(WDRESTORE_FIXTURE) + "-extended";
    disktest::SharedFixture fixture(s_extFolder, "extended fixture 1\n");
    ASSERT_TRUE(fixture.locked());
    s_extDisk = s_extFolder + "/source.img";
    s_extSet = s_extFolder + "/sets";
    if (fixture.Current()) return;
    fixture.Clear();
    disktest::MakeSparseFile(s_extDisk, kExtendedDiskBytes);
    disktest::Sfdisk(s_extDisk,
                     "label: dos\nlabel-id: 0x4b504c36\n"
                     "start=2048, size=81920, type=6\n"
                     "start=83968, size=243712, type=5\n"
                     "start=86016, size=81920, type=6\n"
                     "start=169984, size=81920, type=6\n");
    for (const Part* p : {&kPrimary, &kLogical1, &kLogical2}) {
      disktest::MakeFat(s_extDisk, p->start, p->sectors, 16, "", {"-s", "4"});
      const std::string at = s_extDisk + "@@" + std::to_string(p->start * 512);
      for (const auto& [name, content] : ExtendedFiles(p->name)) {
        const std::string folder = name.substr(0, name.rfind('/'));
        if (!folder.empty()) keepline::testing::RunProgram({"/usr/bin/mmd", "-D", "s", "-i", at, "::" + folder});
        WriteWholeFile(s_extFolder + "/put.bin", content);
        disktest::Run({"/usr/bin/mcopy", "-i", at, s_extFolder + "/put.bin", "::" + name});
      }
    }
    fs::remove(s_extFolder + "/put.bin");
    BackUpDisk(s_extDisk,
               "[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=5\n"
               "F=;disk=0;partition=6\n",
               s_extSet);
    fixture.MarkCurrent();
  }

  void SetUp() override { UseSet(s_extSet); }

  void MakeExtendedTarget(std::uint64_t bytes) {
    WriteWholeFile(Target(), TargetNoise(bytes));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_extDisk + "\n1=" + Target() + "\n");
  }

  // sfdisk's JSON of a disk image with its path taken out.
  static std::string JsonLayout(const std::string& image) {
    return std::regex_replace(disktest::Run({"/usr/sbin/sfdisk", "-J", image}), std::regex(image), "DISK");
  }

  // The three data partitions of the target where the source had them:
  // clean for fsck.fat, every file equal.
  void ExpectSourcePartitionsRestored() {
    for (const Part* p : {&kPrimary, &kLogical1, &kLogical2}) {
      SCOPED_TRACE(p->name);
      const std::string part = Root().Under(std::string(p->name) + ".part");
      WriteWholeFile(part, disktest::ReadRange(Target(), p->start * 512, p->sectors * 512));
      const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
      EXPECT_EQ(check.exitCode, 0) << check.output;
      for (const auto& [name, content] : ExtendedFiles(p->name)) {
        const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::" + name, "-"});
        EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
      }
      fs::remove(part);
    }
  }
};

// The source's extended partition ends at its disk's last sector, past the
// last whole cylinder: a target of the same size, or larger, still takes
// the source's table unchanged.
TEST_F(ExtendedDiskRestoreTest, OntoADiskOfTheSourcesSizeOrLargerTheSourceTableComesBack) {
  int id = 50;
  for (const std::uint64_t bytes : {kExtendedDiskBytes, kExtendedDiskBytes + 512, std::uint64_t{200} << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    MakeExtendedTarget(bytes);
    Restore(id);
    const std::string report = ReportText(id++);
    EXPECT_EQ(JsonLayout(Target()), JsonLayout(s_extDisk)) << report << DiskLog();
    EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
    ExpectSourcePartitionsRestored();
  }
}

TEST_F(ExtendedDiskRestoreTest, OntoSmallerDisksTheExtendedPartitionHoldsItsLogicalDrives) {
  int id = 30;
  for (const std::uint64_t mib : {130ull, 100ull}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::uint64_t bytes = mib << 20;
    MakeExtendedTarget(bytes);
    Restore(id);
    const std::string report = ReportText(id++);
    EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
    // The closing total is what the restore wrote: every file's bytes.
    std::uint64_t fileBytes = 0;
    for (const Part* p : {&kPrimary, &kLogical1, &kLogical2})
      for (const auto& [name, data] : ExtendedFiles(p->name)) fileBytes += data.size();
    EXPECT_NE(report.find("KPL030; Total bytes after backup: " + std::to_string(fileBytes) + " \r\n"),
              std::string::npos)
        << report;
    // sfdisk lists the primary, the extended partition and its two drives.
    const std::string dump = disktest::Run({"/usr/sbin/sfdisk", "-d", Target()});
    const auto parts = Partitions(Target());
    ASSERT_EQ(parts.size(), 4u) << dump << report << DiskLog();
    EXPECT_NE(dump.find("type=5"), std::string::npos) << dump;
    const auto& extended = parts[1];
    EXPECT_LE(extended.first + extended.second, bytes / 512) << dump;
    for (const std::size_t i : {0u, 2u, 3u}) {
      SCOPED_TRACE(i);
      const auto& p = parts[i];
      EXPECT_LE(p.first + p.second, bytes / 512) << dump;
      if (i > 0) {
        EXPECT_GT(p.first, extended.first) << dump;
        EXPECT_LE(p.first + p.second, extended.first + extended.second) << dump;
      }
      const Part& source = i == 0 ? kPrimary : i == 2 ? kLogical1 : kLogical2;
      const std::string part = Root().Under(std::string(source.name) + ".part");
      WriteWholeFile(part, disktest::ReadRange(Target(), p.first * 512, p.second * 512));
      const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
      EXPECT_EQ(check.exitCode, 0) << check.output;
      for (const auto& [name, content] : ExtendedFiles(source.name)) {
        const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::" + name, "-"});
        EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
      }
      fs::remove(part);
    }
  }
}

// A 24 MiB disk with two FAT12 volumes, one under type 01 and one under type
// 06, and a FAT16 volume under type 06, made by sfdisk and mkfs.fat, filled
// by mtools (a file fragmented by a deletion among them) and backed up once
// per build. The file system of each restored partition follows its volume,
// not its type byte.
constexpr std::uint64_t kTwelveDiskBytes = 24ull << 20;
constexpr Part kTwelveA{"twelveA", 2048, 4096, 'D'};     // type 01
constexpr Part kTwelveB{"twelveB", 6144, 8192, 'E'};     // type 06
constexpr Part kSixteen{"sixteen", 14336, 32768, 'F'};   // type 06
const Part* const kTwelveParts[] = {&kTwelveA, &kTwelveB, &kSixteen};

const std::map<std::string, std::string>& TwelveFiles(const std::string& part) {
  static const auto* files = new std::map<std::string, std::map<std::string, std::string>>{
      {"twelveA", {{"/SMALL.TXT", Text(3000, 31)}, {"/SUB/NOISE.BIN", Noise(400000, 32)},
                   {"/SUB/DEEP/NOTE.TXT", Text(9000, 33)}, {"/FRAG.BIN", Noise(700000, 34)}}},
      {"twelveB", {{"/BOOK.TXT", Text(1000000, 35)}, {"/DIR/PIECE.BIN", Noise(60000, 36)},
                   {"/FRAG.BIN", Noise(900000, 37)}, {"/EMPTY.DAT", ""}}},
      {"sixteen", {{"/LARGE.BIN", Noise(3000000, 38)}, {"/SUB/TEXT.TXT", Text(100000, 39)}}},
  };
  return files->at(part);
}

class FatTwelveDiskRestoreTest : public WholeDiskRestoreTest {
 protected:
  static inline std::string s_twFolder, s_twDisk, s_twSet;

  static void SetUpTestSuite() {
    s_twFolder = std::string(WDRESTORE_FIXTURE) + "-fat12";
    disktest::SharedFixture fixture(s_twFolder, "fat12 fixture 1\n");
    ASSERT_TRUE(fixture.locked());
    s_twDisk = s_twFolder + "/source.img";
    s_twSet = s_twFolder + "/sets";
    if (fixture.Current()) return;
    fixture.Clear();
    disktest::MakeSparseFile(s_twDisk, kTwelveDiskBytes);
    disktest::Sfdisk(s_twDisk,
                     "label: dos\nlabel-id: 0x4b504c37\n"
                     "start=2048, size=4096, type=1\n"
                     "start=6144, size=8192, type=6\n"
                     "start=14336, size=32768, type=6\n");
    disktest::MakeFat(s_twDisk, kTwelveA.start, kTwelveA.sectors, 12, "TWELVEA", {"-s", "1"});
    disktest::MakeFat(s_twDisk, kTwelveB.start, kTwelveB.sectors, 12, "TWELVEB", {"-s", "4"});
    disktest::MakeFat(s_twDisk, kSixteen.start, kSixteen.sectors, 16, "SIXTEEN", {"-s", "4"});
    for (const Part* p : kTwelveParts) {
      const std::string at = s_twDisk + "@@" + std::to_string(p->start * 512);
      // A file written between two others and deleted leaves a gap that
      // the larger file behind it fills in part: FRAG.BIN is fragmented.
      WriteWholeFile(s_twFolder + "/put.bin", Noise(30000, 40));
      disktest::Run({"/usr/bin/mcopy", "-i", at, s_twFolder + "/put.bin", "::/GAP.BIN"});
      for (const auto& [name, content] : TwelveFiles(p->name)) {
        if (name == "/FRAG.BIN") continue;
        std::string folder = name.substr(0, name.rfind('/'));
        for (std::size_t cut = folder.find('/', 1); !folder.empty(); cut = folder.find('/', cut + 1)) {
          keepline::testing::RunProgram({"/usr/bin/mmd", "-D", "s", "-i", at, "::" + folder.substr(0, cut)});
          if (cut == std::string::npos) break;
        }
        WriteWholeFile(s_twFolder + "/put.bin", content);
        disktest::Run({"/usr/bin/mcopy", "-i", at, s_twFolder + "/put.bin", "::" + name});
      }
      disktest::Run({"/usr/bin/mdel", "-i", at, "::/GAP.BIN"});
      if (TwelveFiles(p->name).count("/FRAG.BIN")) {
        WriteWholeFile(s_twFolder + "/put.bin", TwelveFiles(p->name).at("/FRAG.BIN"));
        disktest::Run({"/usr/bin/mcopy", "-i", at, s_twFolder + "/put.bin", "::/FRAG.BIN"});
      }
    }
    fs::remove(s_twFolder + "/put.bin");
    BackUpDisk(s_twDisk,
               "[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=2\n"
               "F=;disk=0;partition=3\n",
               s_twSet);
    fixture.MarkCurrent();
  }

  void SetUp() override { UseSet(s_twSet); }
};

TEST_F(FatTwelveDiskRestoreTest, EachFatPartitionComesBackWithTheFileSystemOfItsVolume) {
  // The source as the tools read it, so that a fault of the fixture shows
  // as such.
  auto listing = [](const std::string& at) { return disktest::Run({"/usr/bin/mdir", "-/", "-b", "-i", at, "::"}); };
  for (const Part* p : kTwelveParts) {
    const std::string at = s_twDisk + "@@" + std::to_string(p->start * 512);
    for (const auto& [name, content] : TwelveFiles(p->name))
      ASSERT_EQ(disktest::Run({"/usr/bin/mcopy", "-n", "-i", at, "::" + name, "-"}), content) << p->name << name;
  }
  WriteWholeFile(Target(), TargetNoise(kTwelveDiskBytes));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_twDisk + "\n1=" + Target() + "\n");
  Restore(70);
  const std::string report = ReportText(70);
  EXPECT_EQ(Layout(Target()), Layout(s_twDisk)) << report << DiskLog();
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
  for (const Part* p : kTwelveParts) {
    SCOPED_TRACE(p->name);
    const std::string part = Root().Under(std::string(p->name) + ".part");
    WriteWholeFile(part, disktest::ReadRange(Target(), p->start * 512, p->sectors * 512));
    EXPECT_EQ(disktest::ReadRange(part, 0x36, 8), p == &kSixteen ? "FAT16   " : "FAT12   ");
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    for (const auto& [name, content] : TwelveFiles(p->name)) {
      const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::" + name, "-"});
      EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
    }
    const auto restored = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-b", "-i", part, "::"});
    EXPECT_EQ(restored.output, listing(s_twDisk + "@@" + std::to_string(p->start * 512)));
    fs::remove(part);
  }
}

// Cancelled while the FAT12 volume under type 06h is rebuilt: it is left an
// empty FAT12 file system that fsck.fat passes, the one before it restored.
TEST_F(FatTwelveDiskRestoreTest, ACancelLeavesTheFat12PartitionAtHandEmptyAndSound) {
  WriteWholeFile(Target(), TargetNoise(kTwelveDiskBytes));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_twDisk + "\n1=" + Target() + "\n");
  JobFrame frame;
  // The set reader opens the image once to find it; the rebuild opens it
  // again.
  CancelOnOpen cancel("/sets/Disk_E.QPF", 2, &frame.word);
  {
    platform::ScopedEnv scope(cancel);
    Restore(71, "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>", &frame);
  }
  const std::string report = ReportText(71);
  EXPECT_NE(report.find("KPL121; User cancelled: "), std::string::npos) << report;
  for (const Part* p : {&kTwelveA, &kTwelveB}) {
    SCOPED_TRACE(p->name);
    const std::string part = Root().Under(std::string(p->name) + ".part");
    WriteWholeFile(part, disktest::ReadRange(Target(), p->start * 512, p->sectors * 512));
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const auto listing = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-b", "-i", part, "::"});
    EXPECT_EQ(listing.output.find("FRAG.BIN") != std::string::npos, p == &kTwelveA) << listing.output;
    fs::remove(part);
  }
}

// Onto a smaller disk the planned partitions get new sizes: each is
// formatted with the FAT width its new size and cluster size take (a FAT12
// partition that grows past 4,084 clusters becomes FAT16, a FAT16 one that
// shrinks below 4,085 FAT12), and every file comes back; or, when no plan
// gives each partition room for a sound file system, the job says so
// before it writes anything.
TEST_F(FatTwelveDiskRestoreTest, OntoASmallerDiskEachPlannedFatPartitionComesBackWhole) {
  constexpr std::uint64_t kSmallBytes = 20ull << 20;
  WriteWholeFile(Target(), TargetNoise(kSmallBytes));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_twDisk + "\n1=" + Target() + "\n");
  Restore(72);
  const std::string report = ReportText(72);
  if (report.find("KPL101") != std::string::npos) {
    EXPECT_EQ(report.find("Partition: "), std::string::npos) << report;
    ExpectTargetUnchanged(kSmallBytes);
    return;
  }
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
  const auto parts = Partitions(Target());
  ASSERT_EQ(parts.size(), 3u) << disktest::Run({"/usr/sbin/sfdisk", "-d", Target()});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part* p = kTwelveParts[i];
    SCOPED_TRACE(p->name);
    EXPECT_LE(parts[i].first + parts[i].second, kSmallBytes / 512);
    const std::string part = Root().Under(std::string(p->name) + ".part");
    WriteWholeFile(part, disktest::ReadRange(Target(), parts[i].first * 512, parts[i].second * 512));
    const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    for (const auto& [name, content] : TwelveFiles(p->name)) {
      const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", part, "::" + name, "-"});
      EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
    }
    fs::remove(part);
  }
}

// A 192 MiB disk with FAT16, NTFS, FAT32 (512-byte clusters, little used)
// and FAT12 primaries, made by sfdisk, mkfs.fat and mkntfs, filled with
// mtools and ntfscp and backed up once per build, restored onto smaller
// disks (55 MiB leaves little beyond what each file system needs): each
// restore brings every file back equal in partitions of valid
// file systems, in the source's order, or refuses before the target
// changes.
constexpr std::uint64_t kFourDiskBytes = 192ull << 20;
constexpr Part kFourFat16{"fat16", 2048, 65536, 'D'};
constexpr Part kFourNtfs{"ntfs", 67584, 131072, 'E'};
constexpr Part kFourFat32{"fat32", 198656, 163840, 'F'};
constexpr Part kFourFat12{"fat12", 362496, 8192, 'G'};

const std::map<std::string, std::string>& FourFiles(const std::string& part) {
  static const auto* files = new std::map<std::string, std::map<std::string, std::string>>{
      {"fat16", {{"/A16.BIN", Noise(1500000, 41)}, {"/SUB/B16.TXT", Text(300000, 42)}, {"/EMPTY.DAT", ""}}},
      {"ntfs", {{"/data.bin", Noise(2000000, 43)}, {"/note.txt", Text(500000, 44)}, {"/tiny.txt", "resident"}}},
      {"fat32", {{"/W32.BIN", Noise(400000, 45)}, {"/DIR/W32.TXT", Text(150000, 46)}}},
      {"fat12", {{"/T12.BIN", Noise(300000, 47)}, {"/T12.TXT", Text(40000, 48)}}},
  };
  return files->at(part);
}

class FourPrimariesRestoreTest : public WholeDiskRestoreTest {
 protected:
  static inline std::string s_fourFolder, s_fourDisk, s_fourSet;

  static void SetUpTestSuite() {
    s_fourFolder = std::string(WDRESTORE_FIXTURE) + "-four";
    disktest::SharedFixture fixture(s_fourFolder, "four primaries fixture 1\n");
    ASSERT_TRUE(fixture.locked());
    s_fourDisk = s_fourFolder + "/source.img";
    s_fourSet = s_fourFolder + "/sets";
    if (fixture.Current()) return;
    fixture.Clear();
    disktest::MakeSparseFile(s_fourDisk, kFourDiskBytes);
    disktest::Sfdisk(s_fourDisk,
                     "label: dos\nlabel-id: 0x4b504c37\n"
                     "start=2048, size=65536, type=6\n"
                     "start=67584, size=131072, type=7\n"
                     "start=198656, size=163840, type=c\n"
                     "start=362496, size=8192, type=1\n");
    disktest::MakeFat(s_fourDisk, kFourFat16.start, kFourFat16.sectors, 16, "SIXTEEN", {"-s", "4"});
    disktest::MakeFat(s_fourDisk, kFourFat32.start, kFourFat32.sectors, 32, "THIRTYTWO", {"-s", "1"});
    disktest::MakeFat(s_fourDisk, kFourFat12.start, kFourFat12.sectors, 12, "TWELVE");
    for (const Part* p : {&kFourFat16, &kFourFat32, &kFourFat12}) {
      const std::string at = s_fourDisk + "@@" + std::to_string(p->start * 512);
      for (const auto& [name, content] : FourFiles(p->name)) {
        const std::string folder = name.substr(0, name.rfind('/'));
        if (!folder.empty()) keepline::testing::RunProgram({"/usr/bin/mmd", "-D", "s", "-i", at, "::" + folder});
        WriteWholeFile(s_fourFolder + "/put.bin", content);
        disktest::Run({"/usr/bin/mcopy", "-i", at, s_fourFolder + "/put.bin", "::" + name});
      }
    }
    const std::string part = s_fourFolder + "/ntfs.part";
    disktest::MakeSparseFile(part, kFourNtfs.sectors * 512);
    disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", "4096", "-p", std::to_string(kFourNtfs.start), "-H",
                   "255", "-S", "63", "-L", "NTFSVOL", part});
    for (const auto& [name, content] : FourFiles("ntfs")) {
      WriteWholeFile(s_fourFolder + "/put.bin", content);
      disktest::Run({"/usr/sbin/ntfscp", part, s_fourFolder + "/put.bin", name});
    }
    disktest::WriteRange(s_fourDisk, kFourNtfs.start * 512, ReadWholeFile(part));
    fs::remove(part);
    fs::remove(s_fourFolder + "/put.bin");
    BackUpDisk(s_fourDisk,
               "[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=2\n"
               "F=;disk=0;partition=3\nG=;disk=0;partition=4\n",
               s_fourSet);
    fixture.MarkCurrent();
  }

  void SetUp() override { UseSet(s_fourSet); }

  // Start, size and type of each partition as sfdisk -J lists them.
  struct Listed {
    std::uint64_t start, size;
    std::string type;
  };
  static std::vector<Listed> ListedPartitions(const std::string& image) {
    std::vector<Listed> out;
    const std::string json = disktest::Run({"/usr/sbin/sfdisk", "-J", image});
    const std::regex entry("\"start\": *([0-9]+),\\s*\"size\": *([0-9]+),\\s*\"type\": *\"([0-9a-f]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it)
      out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
    return out;
  }

  // The clusters of the FAT at a sector of the target, by its boot sector.
  std::uint64_t FatClusters(std::uint64_t start) {
    const std::string boot = disktest::ReadRange(Target(), start * 512, 512);
    auto le = [&](std::size_t at, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(boot[at + static_cast<std::size_t>(i)]);
      return v;
    };
    const std::uint64_t total = le(0x13, 2) != 0 ? le(0x13, 2) : le(0x20, 4);
    const std::uint64_t fat = le(0x16, 2) != 0 ? le(0x16, 2) : le(0x24, 4);
    const std::uint64_t meta =
        le(0x0E, 2) + static_cast<unsigned char>(boot[0x10]) * fat + (le(0x11, 2) * 32 + 511) / 512;
    const unsigned perCluster = static_cast<unsigned char>(boot[0x0D]);
    return perCluster == 0 || meta > total ? 0 : (total - meta) / perCluster;
  }
};

TEST_F(FourPrimariesRestoreTest, OntoSmallerDisksEveryFileComesBackOrNothingIsWritten) {
  int id = 50;
  for (const std::uint64_t mib : {150ull, 130ull, 100ull, 55ull, 40ull}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::uint64_t bytes = mib << 20;
    WriteWholeFile(Target(), TargetNoise(bytes));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_fourDisk + "\n1=" + Target() + "\n");
    Restore(id);
    const std::string report = ReportText(id++);
    // 40 MiB cannot hold the least a FAT32 of 512-byte clusters needs.
    if (mib == 40) {
      EXPECT_NE(report.find("KPL101; Not enough space!"), std::string::npos) << report << DiskLog();
    }
    if (report.find("KPL101") != std::string::npos) {
      // Refused: the partition that does not fit is named, and the target
      // is as it was.
      EXPECT_EQ(mib, 40u) << report << DiskLog();
      EXPECT_NE(report.find("Partition 3 does not fit the target disk: FAT32 of 512-byte clusters"), std::string::npos)
          << report;
      EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
      ExpectTargetUnchanged(bytes);
      continue;
    }
    const auto parts = ListedPartitions(Target());
    ASSERT_EQ(parts.size(), 4u) << report << DiskLog();
    const char* types[] = {"6", "7", "c", "1"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].type, types[i]) << i;
      EXPECT_LE(parts[i].start + parts[i].size, bytes / 512) << i;
      if (i > 0) {
        EXPECT_GE(parts[i].start, parts[i - 1].start + parts[i - 1].size) << "in the source's order";
      }
    }
    const std::uint64_t c16 = FatClusters(parts[0].start), c32 = FatClusters(parts[2].start);
    EXPECT_TRUE(c16 >= 4085 && c16 <= 65524) << c16;
    EXPECT_GE(c32, 65525u);
    ExpectFatRestored(kFourFat16, parts[0].start, parts[0].size, FourFiles("fat16"), s_fourDisk);
    ExpectNtfsRestored(parts[1].start, parts[1].size, FourFiles("ntfs"));
    {
      // ntfsls lists the same root on both.
      auto listing = [this](const std::string& disk, std::uint64_t start, std::uint64_t sectors) {
        const std::string part = Root().Under("listed.part");
        WriteWholeFile(part, disktest::ReadRange(disk, start * 512, sectors * 512));
        const auto listed = keepline::testing::RunProgram(
            {"/bin/sh", "-c", "exec /usr/bin/ntfsls -f \"$0\" 2>/dev/null", part});
        fs::remove(part);
        return listed.output;
      };
      const std::string restored = listing(Target(), parts[1].start, parts[1].size);
      EXPECT_NE(restored.find("data.bin"), std::string::npos) << restored;
      EXPECT_EQ(restored, listing(s_fourDisk, kFourNtfs.start, kFourNtfs.sectors));
    }
    ExpectFatRestored(kFourFat32, parts[2].start, parts[2].size, FourFiles("fat32"), s_fourDisk);
    if (report.find("KPL040") != std::string::npos) {
      // A complete restore: the FAT12 drive too.
      const std::uint64_t c12 = FatClusters(parts[3].start);
      EXPECT_TRUE(c12 > 0 && c12 < 4085) << c12;
      ExpectFatRestored(kFourFat12, parts[3].start, parts[3].size, FourFiles("fat12"), s_fourDisk);
    } else {
      // The one the restore does not bring back is named, and the job says so.
      EXPECT_NE(report.find("Partition 4 (C:\\sets\\Disk_G.QPF) is not restored: "), std::string::npos) << report;
      EXPECT_NE(report.find("KPL141; Operation completed with some files not restored"), std::string::npos) << report;
    }
  }
}

// A disk of two NTFS primaries of 2048- and 4096-byte clusters, made by
// sfdisk and mkntfs and filled by ntfscp to a few clusters short of full,
// backed up once per build: onto a disk of its own size and onto a larger
// one every file comes back equal in a volume ntfsfix finds clean.
constexpr std::uint64_t kFullNtfsDiskBytes = 66ull << 20;
constexpr Part kFullNtfs2k{"ntfs2k", 2048, 65536, 'D'};
constexpr Part kFullNtfs4k{"ntfs4k", 67584, 65536, 'E'};

const std::map<std::string, std::string>& FullNtfsFiles(const std::string& part) {
  static const auto* files = new std::map<std::string, std::map<std::string, std::string>>{
      {"ntfs2k",
       {{"/big.bin", Noise(20000000, 61)}, {"/mid.bin", Noise(8500000, 62)}, {"/book.txt", Text(1500000, 63)},
        {"/tiny.txt", "resident"}}},
      {"ntfs4k",
       {{"/big.bin", Noise(20000000, 64)}, {"/mid.bin", Noise(8500000, 65)}, {"/book.txt", Text(1500000, 66)},
        {"/tiny.txt", "resident"}}},
  };
  return files->at(part);
}

class FullNtfsDiskRestoreTest : public WholeDiskRestoreTest {
 protected:
  static inline std::string s_fullFolder, s_fullDisk, s_fullSet;

  static void SetUpTestSuite() {
    s_fullFolder = std::string(WDRESTORE_FIXTURE) + "-fullntfs";
    disktest::SharedFixture fixture(s_fullFolder, "full ntfs fixture 1\n");
    ASSERT_TRUE(fixture.locked());
    s_fullDisk = s_fullFolder + "/source.img";
    s_fullSet = s_fullFolder + "/sets";
    if (fixture.Current()) return;
    fixture.Clear();
    disktest::MakeSparseFile(s_fullDisk, kFullNtfsDiskBytes);
    disktest::Sfdisk(s_fullDisk,
                     "label: dos\nlabel-id: 0x4b504c38\n"
                     "start=2048, size=65536, type=7\n"
                     "start=67584, size=65536, type=7\n");
    for (const auto& [p, cluster] : {std::pair{&kFullNtfs2k, "2048"}, std::pair{&kFullNtfs4k, "4096"}}) {
      const std::string part = s_fullFolder + "/ntfs.part";
      disktest::MakeSparseFile(part, p->sectors * 512);
      disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", cluster, "-p", std::to_string(p->start), "-H", "255",
                     "-S", "63", "-L", p->name, part});
      for (const auto& [name, content] : FullNtfsFiles(p->name)) {
        WriteWholeFile(s_fullFolder + "/put.bin", content);
        disktest::Run({"/usr/sbin/ntfscp", part, s_fullFolder + "/put.bin", name});
      }
      disktest::WriteRange(s_fullDisk, p->start * 512, ReadWholeFile(part));
      fs::remove(part);
    }
    fs::remove(s_fullFolder + "/put.bin");
    BackUpDisk(s_fullDisk, "[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=2\n", s_fullSet);
    fixture.MarkCurrent();
  }

  void SetUp() override { UseSet(s_fullSet); }
};

TEST_F(FullNtfsDiskRestoreTest, NearlyFullVolumesOfLargeClustersComeBackWholeOntoTheSourcesSizeAndLarger) {
  int id = 70;
  for (const std::uint64_t bytes : {kFullNtfsDiskBytes, std::uint64_t{80} << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    WriteWholeFile(Target(), TargetNoise(bytes));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_fullDisk + "\n1=" + Target() + "\n");
    Restore(id);
    const std::string report = ReportText(id++);
    EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
    for (const Part* p : {&kFullNtfs2k, &kFullNtfs4k}) {
      SCOPED_TRACE(p->name);
      ExpectNtfsRestored(p->start, p->sectors, FullNtfsFiles(p->name));
    }
  }
}

// Sets the job's command word to cancel once `bytes` have been read from
// the last opened file whose path ends so, inside the rebuild's walk.
class CancelAfterReading : public platform::EnvWrapper {
 public:
  CancelAfterReading(std::string tail, std::size_t bytes, JobCommandWord* word)
      : EnvWrapper(nullptr), m_tail(std::move(tail)), m_bytes(bytes), m_word(word) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int result = EnvWrapper::Open(path, flags, mode, fd);
    if (result == 0 && path.size() >= m_tail.size() &&
        path.compare(path.size() - m_tail.size(), m_tail.size(), m_tail) == 0) {
      m_fd = *fd;
      m_read = 0;
    }
    return result;
  }
  // The image's number is given to the next file opened once it is closed
  // (the plan reads each image's head first): that file's reads are not
  // the image's.
  int Close(int fd) override {
    if (fd == m_fd) m_fd = -1;
    return EnvWrapper::Close(fd);
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    const int result = EnvWrapper::Read(fd, buffer, count, done);
    if (result == 0 && fd == m_fd && done != nullptr && (m_read += *done) >= m_bytes) {
      m_word->store(kJobCommandCancel);
      m_cancelled = true;
    }
    return result;
  }
  bool cancelled() const { return m_cancelled; }

 private:
  std::string m_tail;
  std::size_t m_bytes, m_read = 0;
  int m_fd = -1;
  bool m_cancelled = false;
  JobCommandWord* m_word;
};

// The second partition's rebuild ended part way (cancelled once a third of
// its image is read): the partition is left an empty NTFS volume that
// ntfsfix finds clean, never one whose $MFT and mirror disagree; the report
// names the partition and the reason, and the first is restored whole.
TEST_F(FullNtfsDiskRestoreTest, ARebuildThatEndsPartWayLeavesAnEmptyCleanVolumeAndSaysWhy) {
  WriteWholeFile(Target(), TargetNoise(kFullNtfsDiskBytes));
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_fullDisk + "\n1=" + Target() + "\n");
  JobFrame frame;
  CancelAfterReading cancel("/sets/Disk_E.QPF", 10u << 20, &frame.word);
  {
    platform::ScopedEnv scope(cancel);
    Restore(80, "C:\\sets\\Disk.QPS", "<path hd_number=\"1\"/>", &frame);
  }
  EXPECT_TRUE(cancel.cancelled());
  const std::string report = ReportText(80);
  EXPECT_NE(report.find("KPL121; User cancelled: "), std::string::npos) << report;
  EXPECT_NE(report.find("(C:\\sets\\Disk_E.QPF) is not restored: its rebuild ended with 1121"), std::string::npos)
      << report << DiskLog();
  EXPECT_NE(report.find("it is left an empty NTFS volume."), std::string::npos) << report;
  ExpectNtfsRestored(kFullNtfs2k.start, kFullNtfs2k.sectors, FullNtfsFiles("ntfs2k"));
  const std::string part = Root().Under("ntfs.part");
  WriteWholeFile(part, disktest::ReadRange(Target(), kFullNtfs4k.start * 512, kFullNtfs4k.sectors * 512));
  const auto fix = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", part});
  EXPECT_EQ(fix.exitCode, 0) << fix.output;
  const auto listed =
      keepline::testing::RunProgram({"/bin/sh", "-c", "exec /usr/bin/ntfsls -f \"$0\" 2>/dev/null", part});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.output.find("big.bin"), std::string::npos) << listed.output;
}
}  // namespace

// An 80 MiB disk whose primaries are a one-table FAT32 of 512-byte clusters
// filled to its last cluster and a Linux partition (type 83h, never imaged)
// in front of the extended partition, which holds an NTFS drive of 4 KiB
// clusters filled well past half its clusters and two FAT16 drives; made by
// sfdisk, mkfs.fat, mkntfs, mtools and ntfscp and backed up once per build.
namespace {

constexpr std::uint64_t kTypesDiskBytes = 80ull << 20;
constexpr Part kTypesFat32{"fat32", 2048, 69632, 'D'};
constexpr Part kTypesLinux{"linux", 71680, 2048, 0};
constexpr Part kTypesNtfs{"ntfs", 75776, 32768, 'E'};
constexpr Part kTypesFat16{"fat16", 110592, 40960, 'F'};
constexpr Part kTypesLast{"last", 153600, 8192, 'G'};

class DiskTypesRestoreTest : public WholeDiskRestoreTest {
 protected:
  static inline std::string s_tyFolder, s_tyDisk, s_tySet;
  static inline std::map<std::string, std::map<std::string, std::string>> s_tyFiles;

  // The files of each partition; the FAT32's last file takes every cluster
  // its others leave, whose count the fixture keeps beside the disk.
  static void MakeFiles() {
    s_tyFiles["fat32"] = {{"/A32.BIN", Noise(200000, 51)}, {"/SUB/B32.TXT", Text(50000, 52)}};
    s_tyFiles["ntfs"] = {{"/big1.bin", Noise(7000000, 53)}, {"/big2.bin", Noise(5000000, 54)},
                         {"/note.txt", Text(2000, 55)}};
    s_tyFiles["fat16"] = {{"/C16.BIN", Noise(600000, 56)}, {"/DIR/D16.TXT", Text(90000, 57)}};
    s_tyFiles["last"] = {{"/E16.BIN", Noise(300000, 60)}};
  }

  static std::uint64_t FreeBytes(const std::string& at) {
    std::string text = disktest::Run({"/usr/bin/mdir", "-i", at, "::"});
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    std::smatch m;
    return std::regex_search(text, m, std::regex("([0-9]+)bytesfree")) ? std::stoull(m[1]) : ~0ull;
  }

  static void SetUpTestSuite() {
    s_tyFolder = std::string(WDRESTORE_FIXTURE) + "-types";
    disktest::SharedFixture fixture(s_tyFolder, "types fixture 2\n");
    ASSERT_TRUE(fixture.locked());
    s_tyDisk = s_tyFolder + "/source.img";
    s_tySet = s_tyFolder + "/sets";
    MakeFiles();
    if (fixture.Current()) {
      const std::string last = ReadWholeFile(s_tyFolder + "/last-bytes");
      s_tyFiles["fat32"]["/LAST.BIN"] = Noise(std::stoull(last), 58);
      return;
    }
    fixture.Clear();
    disktest::MakeSparseFile(s_tyDisk, kTypesDiskBytes);
    disktest::Sfdisk(s_tyDisk, "label: dos\nlabel-id: 0x4b504c38\n"
                               "start=2048, size=69632, type=c\n"
                               "start=71680, size=2048, type=83\n"
                               "start=73728, size=88064, type=5\n"
                               "start=75776, size=32768, type=7\n"
                               "start=110592, size=40960, type=6\n"
                               "start=153600, size=8192, type=6\n");
    disktest::WriteRange(s_tyDisk, kTypesLinux.start * 512, Noise(kTypesLinux.sectors * 512, 59));
    disktest::MakeFat(s_tyDisk, kTypesFat32.start, kTypesFat32.sectors, 32, "ONETABLE", {"-s", "1", "-f", "1"});
    disktest::MakeFat(s_tyDisk, kTypesFat16.start, kTypesFat16.sectors, 16, "SIXTEEN", {"-s", "1"});
    disktest::MakeFat(s_tyDisk, kTypesLast.start, kTypesLast.sectors, 16, "LASTONE", {"-s", "1"});
    for (const Part* p : {&kTypesFat32, &kTypesFat16, &kTypesLast}) {
      const std::string at = s_tyDisk + "@@" + std::to_string(p->start * 512);
      auto put = [&](const std::string& name, const std::string& content) {
        const std::string folder = name.substr(0, name.rfind('/'));
        if (!folder.empty()) keepline::testing::RunProgram({"/usr/bin/mmd", "-D", "s", "-i", at, "::" + folder});
        WriteWholeFile(s_tyFolder + "/put.bin", content);
        disktest::Run({"/usr/bin/mcopy", "-i", at, s_tyFolder + "/put.bin", "::" + name});
      };
      for (const auto& [name, content] : s_tyFiles[p->name]) put(name, content);
      if (p == &kTypesFat32) {
        const std::uint64_t free = FreeBytes(at);
        ASSERT_GT(free, 0u);
        s_tyFiles["fat32"]["/LAST.BIN"] = Noise(free, 58);
        put("/LAST.BIN", s_tyFiles["fat32"]["/LAST.BIN"]);
        ASSERT_EQ(FreeBytes(at), 0u) << "the FAT32 is not filled to its last cluster";
        WriteWholeFile(s_tyFolder + "/last-bytes", std::to_string(free));
      }
    }
    const std::string part = s_tyFolder + "/ntfs.part";
    disktest::MakeSparseFile(part, kTypesNtfs.sectors * 512);
    disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", "4096", "-p", std::to_string(kTypesNtfs.start), "-H",
                   "255", "-S", "63", "-L", "FULLNTFS", part});
    for (const auto& [name, content] : s_tyFiles["ntfs"]) {
      WriteWholeFile(s_tyFolder + "/put.bin", content);
      disktest::Run({"/usr/sbin/ntfscp", part, s_tyFolder + "/put.bin", name});
    }
    disktest::WriteRange(s_tyDisk, kTypesNtfs.start * 512, ReadWholeFile(part));
    fs::remove(part);
    fs::remove(s_tyFolder + "/put.bin");
    BackUpDisk(s_tyDisk,
               "[drives]\nC=c\nV=var/lib\nD=;disk=0;partition=1\nE=;disk=0;partition=5\n"
               "F=;disk=0;partition=6\nG=;disk=0;partition=7\n",
               s_tySet);
    fixture.MarkCurrent();
  }

  void SetUp() override { UseSet(s_tySet); }

  // The restore onto a target of `bytes` of noise: its report.
  std::string RestoreOnto(std::uint64_t bytes, int id) {
    WriteWholeFile(Target(), TargetNoise(bytes));
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n[disks]\n0=" + s_tyDisk + "\n1=" + Target() + "\n");
    Restore(id);
    return ReportText(id);
  }

  // Start, size and type of each entry sfdisk lists, the extended one too.
  struct Listed {
    std::uint64_t start, size;
    std::string type;
  };
  static std::vector<Listed> ListedPartitions(const std::string& image) {
    std::vector<Listed> out;
    const std::string json = disktest::Run({"/usr/sbin/sfdisk", "-J", image});
    const std::regex entry("\"start\": *([0-9]+),\\s*\"size\": *([0-9]+),\\s*\"type\": *\"([0-9a-f]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), entry); it != std::sregex_iterator(); ++it)
      out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
    return out;
  }
};

// The Linux partition in front of the extended one keeps its place in the
// table and its whole size, and the logical drives behind it come back,
// onto the source's size, one sector more, a larger disk and a smaller one
// (planned: there the saved links of the chain lie past the disk's end, and
// each is rewritten to its planned record).
TEST_F(DiskTypesRestoreTest, ALinuxPartitionBeforeTheExtendedOneKeepsItsPlaceAndTheDrivesBehindItComeBack) {
  int id = 10;
  for (const std::uint64_t bytes : std::vector<std::uint64_t>{kTypesDiskBytes, kTypesDiskBytes + 512, 120ull << 20, 72ull << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    const std::string report = RestoreOnto(bytes, id++);
    EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
    const auto parts = ListedPartitions(Target());
    ASSERT_EQ(parts.size(), 6u) << report << DiskLog();
    const char* types[] = {"c", "83", "5", "7", "6", "6"};
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].type, types[i]) << i;
    EXPECT_GE(parts[1].size, kTypesLinux.sectors);
    EXPECT_GE(parts[1].start, parts[0].start + parts[0].size);
    EXPECT_GE(parts[2].start, parts[1].start + parts[1].size);
    if (bytes >= kTypesDiskBytes) {
      EXPECT_EQ(parts[1].start, kTypesLinux.start);
      EXPECT_EQ(parts[1].size, kTypesLinux.sectors);
    }
    ExpectFatRestored(kTypesFat16, parts[4].start, parts[4].size, s_tyFiles["fat16"], s_tyDisk);
    ExpectFatRestored(kTypesLast, parts[5].start, parts[5].size, s_tyFiles["last"], s_tyDisk);
  }
}

// A one-table FAT32 filled to its last cluster needs a target formatted
// with one table too: with two it holds fewer clusters than the image uses.
TEST_F(DiskTypesRestoreTest, AOneTableFat32FilledToItsLastClusterComesBackWhole) {
  int id = 20;
  for (const std::uint64_t bytes : std::vector<std::uint64_t>{kTypesDiskBytes, 120ull << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    const std::string report = RestoreOnto(bytes, id++);
    EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
    EXPECT_EQ(disktest::ReadRange(Target(), kTypesFat32.start * 512 + 0x10, 1), std::string(1, '\1'));
    ExpectFatRestored(kTypesFat32, kTypesFat32.start, kTypesFat32.sectors, s_tyFiles["fat32"], s_tyDisk);
  }
}

// An NTFS drive whose files take more clusters than the half behind its
// mirror comes back onto a partition of its own size: its data is not held
// behind the mirror alone.
TEST_F(DiskTypesRestoreTest, AnNtfsDriveFilledPastHalfItsClustersComesBackOntoItsOwnSize) {
  const std::string report = RestoreOnto(kTypesDiskBytes, 30);
  EXPECT_NE(report.find("KPL040"), std::string::npos) << report << DiskLog();
  ExpectNtfsRestored(kTypesNtfs.start, kTypesNtfs.sectors, s_tyFiles["ntfs"]);
}

// A restore that fails part way (the NTFS drive's image is gone) leaves no
// half-made file system: the drive it ended in and the FAT16 drive behind
// it, which held only the saved first sectors, are empty, sound file
// systems, each named in the report; the FAT32 before them stays restored.
TEST_F(DiskTypesRestoreTest, ARestoreThatFailsPartWayLeavesEmptySoundFileSystemsAndNamesThem) {
  fs::remove(Root().OnC("sets/Disk_E.QPF"));
  const std::string report = RestoreOnto(kTypesDiskBytes, 40);
  EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
  EXPECT_NE(report.find("KPL100"), std::string::npos) << report;
  EXPECT_NE(report.find("Partition 3 (C:\\sets\\Disk_E.QPF) is not restored: it is left an empty file system"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Partition 4 (C:\\sets\\Disk_F.QPF) is not restored: it is left an empty file system"),
            std::string::npos)
      << report;
  ExpectFatRestored(kTypesFat32, kTypesFat32.start, kTypesFat32.sectors, s_tyFiles["fat32"], s_tyDisk);
  {
    const std::string part = Root().Under("ntfs.part");
    WriteWholeFile(part, disktest::ReadRange(Target(), kTypesNtfs.start * 512, kTypesNtfs.sectors * 512));
    const auto fix = keepline::testing::RunProgram({"/usr/bin/ntfsfix", "-n", part});
    EXPECT_EQ(fix.exitCode, 0) << fix.output;
    const auto listed =
        keepline::testing::RunProgram({"/bin/sh", "-c", "exec /usr/bin/ntfsls -f \"$0\" 2>/dev/null", part});
    EXPECT_EQ(listed.output.find("big1.bin"), std::string::npos) << listed.output;
  }
  const std::string part = Root().Under("fat16.part");
  WriteWholeFile(part, disktest::ReadRange(Target(), kTypesFat16.start * 512, kTypesFat16.sectors * 512));
  const auto check = keepline::testing::RunProgram({"/usr/sbin/fsck.fat", "-n", part});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  const auto listing = keepline::testing::RunProgram({"/usr/bin/mdir", "-/", "-b", "-i", part, "::"});
  EXPECT_EQ(listing.output.find("C16.BIN"), std::string::npos) << listing.output;
}

}  // namespace
