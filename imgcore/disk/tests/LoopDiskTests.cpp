// A real block device from end to end: a loop device (losetup -P) holding
// a master boot record with a FAT32 and an NTFS partition, found by the disk
// discovery with no [disks] entry, backed up whole by the engine and restored
// onto a second loop device, whose partitions then hold the same files; its
// FAT32 volume also goes onto a loop disk's unformatted partition, and the
// whole disk onto one with no partition table. The
// machine root sees the real sysfs and /dev. Every loop device is detached
// when the test ends, also when it fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"
#include "imgcore/disk/DiskDevice.h"
#include "imgcore/disk/tests/DiskTestSupport.h"
#include "platform/files/Env.h"
#include "platform/paths/DiskDiscovery.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

constexpr char kDataFolder[] = "var/lib/Morvane Holdwerks/Qvr Keepline 5";
constexpr std::uint64_t kDiskBytes = 64ull << 20;
constexpr std::uint64_t kFatStart = 2048, kFatSectors = 81920;
constexpr std::uint64_t kNtfsStart = 83968, kNtfsSectors = 16384;

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const std::map<std::string, std::string>& FatFiles() {
  static const auto* files = new std::map<std::string, std::string>{
      {"/NOISE.BIN", Noise(3000000, 1)}, {"/NOTE.TXT", std::string(70000, 'n')}, {"/EMPTY.DAT", ""}};
  return *files;
}
const std::map<std::string, std::string>& NtfsFiles() {
  static const auto* files = new std::map<std::string, std::string>{
      {"/data.bin", Noise(400000, 2)}, {"/tiny.txt", "resident"}};
  return *files;
}

// One attached loop device; detached again with the object.
class LoopDevice {
 public:
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() { Detach(); }
  // Attaches the image with its partitions scanned; the reason when it cannot.
  std::string Attach(const std::string& image) {
    const auto r = RunProgram({"/usr/sbin/losetup", "--find", "--show", "--partscan", image});
    std::string path = r.output;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (r.exitCode != 0 || path.rfind("/dev/loop", 0) != 0) return "losetup could not attach a loop device: " + r.output;
    m_path = path;
    return {};
  }
  void Detach() {
    if (m_path.empty()) return;
    const auto r = RunProgram({"/usr/sbin/losetup", "--detach", m_path});
    EXPECT_EQ(r.exitCode, 0) << "detaching " << m_path << ": " << r.output;
    m_path.clear();
  }
  const std::string& path() const { return m_path; }
  std::string name() const { return fs::path(m_path).filename().string(); }

 private:
  std::string m_path;
};

// Counts as CountingEnv does, and runs `once` at the first write through a
// descriptor opened on `path`: a whole-disk restore's first write to its
// target is the partition table, and the tables are reloaded after it.
class FirstWriteEnv : public disktest::CountingEnv {
 public:
  FirstWriteEnv(const std::string& path, std::function<void()> once)
      : CountingEnv(path), m_path(path), m_once(std::move(once)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int r = CountingEnv::Open(path, flags, mode, fd);
    std::lock_guard<std::mutex> lock(m_lock);
    if (r == 0 && path == m_path) m_fds.insert(*fd);
    return r;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_fds.erase(fd);
    }
    return CountingEnv::Close(fd);
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    std::function<void()> once;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_fds.count(fd)) std::swap(once, m_once);
    }
    if (once) once();
    return CountingEnv::Write(fd, buffer, count, done);
  }

 private:
  std::string m_path;
  std::mutex m_lock;
  std::set<int> m_fds;
  std::function<void()> m_once;
};

// The kernel's number of a loop device ("/dev/loop7": 7); the discovery
// lists loop devices in that order.
int LoopNumber(const std::string& path) { return std::stoi(fs::path(path).filename().string().substr(4)); }

// Detaches what an earlier run that was killed left attached to `image`.
void DetachStale(const std::string& image) {
  const auto r = RunProgram({"/usr/sbin/losetup", "--noheadings", "--output", "NAME", "--associated", image});
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("/dev/loop", 0) == 0) RunProgram({"/usr/sbin/losetup", "--detach", line});
}

class LoopDiskTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices can only be attached by root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this kernel offers no loop devices (/dev/loop-control)";
    // A folder of each test's own: the tests run side by side, and each
    // detaches only what a killed run of itself left on its own images.
    m_folder = std::string(LOOPDISK_SCRATCH) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(m_folder);
    for (const char* name : {"source.img", "target.img", "second.img", "other.img"})
      DetachStale(m_folder + "/" + name);
    disktest::SetDefaultJobUser();
    fs::create_directories(Root().OnC("sets"));
    fs::create_directories(Data("jobs"));
    // The machine as it is: its own sysfs and /dev.
    fs::create_directory_symlink("/sys", Root().Under("sys"));
    fs::create_directory_symlink("/dev", Root().Under("dev"));
  }
  void TearDown() override {
    m_other.Detach();
    m_second.Detach();
    m_target.Detach();
    m_source.Detach();
    if (!m_folder.empty()) fs::remove_all(m_folder);
    MachineRootTest::TearDown();
  }

  std::string Data(const std::string& relative) { return Root().Under(std::string(kDataFolder) + "/" + relative); }
  std::string Report(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Data("Reports/" + folder), error))
      return disktest::Utf16FileText(ReadWholeFile(entry.path().string()));
    return "(no report)";
  }

  void MakeSourceImage(const std::string& image) {
    disktest::MakeSparseFile(image, kDiskBytes);
    disktest::Sfdisk(image, "label: dos\nlabel-id: 0x6c6f6f70\n"
                            "start=2048, size=81920, type=c\n"
                            "start=83968, size=16384, type=7\n");
    disktest::MakeFat(image, kFatStart, kFatSectors, 32, "LOOPFAT", {"-s", "1"});
    const std::string at = image + "@@" + std::to_string(kFatStart * 512);
    for (const auto& [name, content] : FatFiles()) {
      WriteWholeFile(m_folder + "/put.bin", content);
      disktest::Run({"/usr/bin/mcopy", "-i", at, m_folder + "/put.bin", "::" + name});
    }
    const std::string part = m_folder + "/ntfs.part";
    disktest::MakeSparseFile(part, kNtfsSectors * 512);
    disktest::Run({"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", "4096", "-p", std::to_string(kNtfsStart), "-H", "255",
                   "-S", "63", "-L", "LOOPNTFS", part});
    for (const auto& [name, content] : NtfsFiles()) {
      WriteWholeFile(m_folder + "/put.bin", content);
      disktest::Run({"/usr/sbin/ntfscp", part, m_folder + "/put.bin", name});
    }
    disktest::WriteRange(image, kNtfsStart * 512, ReadWholeFile(part));
    fs::remove(part);
    fs::remove(m_folder + "/put.bin");
  }

  // The disk table's entry of a device, found with no [disks] entry.
  std::optional<platform::DiskEntry> Discovered(const LoopDevice& device) {
    for (const auto& d : platform::DiskTable())
      if (fs::path(d.path).filename() == device.name()) return d;
    return std::nullopt;
  }

  static std::string Layout(const std::string& device) {
    const std::string dump = disktest::Run({"/usr/sbin/sfdisk", "-d", device});
    return std::regex_replace(dump, std::regex(device), "DISK");
  }

  // What differs on the FAT32 volume of `sectors` at `start` of a device
  // from the source's: fsck.fat's complaint and each file that is not
  // equal; empty when it is clean and every file is there.
  std::string FatDifferences(const std::string& device, std::uint64_t start, std::uint64_t sectors,
                             const std::string& name) {
    const std::string fat = m_folder + "/" + name + ".part";
    WriteWholeFile(fat, disktest::ReadRange(device, start * 512, sectors * 512));
    std::string wrong;
    const auto fsck = RunProgram({"/usr/sbin/fsck.fat", "-n", fat});
    if (fsck.exitCode != 0) wrong += "fsck.fat: " + fsck.output.substr(0, 400) + "\n";
    for (const auto& [file, content] : FatFiles()) {
      const auto read = RunProgram({"/usr/bin/mcopy", "-n", "-i", fat, "::" + file, "-"});
      if (read.exitCode != 0 || read.output != content) wrong += file + " differs\n";
    }
    fs::remove(fat);
    return wrong;
  }

  std::string m_folder;
  LoopDevice m_source, m_target, m_second, m_other;
};

TEST_F(LoopDiskTest, ADiscoveredLoopDiskIsImagedAndRestoredOntoAnotherWithTheSameFiles) {
  const std::string sourceImage = m_folder + "/source.img", targetImage = m_folder + "/target.img";
  MakeSourceImage(sourceImage);
  WriteWholeFile(targetImage, Noise(kDiskBytes, 9));
  for (auto [device, image] : {std::pair{&m_source, sourceImage}, std::pair{&m_target, targetImage}}) {
    const std::string why = device->Attach(image);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n");  // no [disks]: the machine's own

  const auto source = Discovered(m_source), target = Discovered(m_target);
  ASSERT_TRUE(source && target) << "the loop devices are not in the disk table";
  EXPECT_TRUE(source->discovered);
  EXPECT_EQ(source->size, kDiskBytes);
  ASSERT_EQ(source->partitions.size(), 2u);
  EXPECT_EQ(source->partitions[0].fileSystem, "vfat");
  EXPECT_EQ(source->partitions[0].start, kFatStart * 512);
  // Where the kernel scanned the table, the partition has its own device.
  if (fs::exists("/sys/block/" + m_source.name() + "/" + m_source.name() + "p1")) {
    EXPECT_EQ(source->partitions[0].device, Root().Under("dev/" + m_source.name() + "p1"));
  }
  EXPECT_EQ(source->partitions[1].fileSystem, "ntfs");
  EXPECT_EQ(source->partitions[1].size, kNtfsSectors * 512);

  // The engine images the partitions that have a drive letter: the two
  // partitions are mounted nowhere, and each is a window onto its partition
  // of the discovered disk with a letter of its own, with nothing written.
  const int number = source->number;
  std::map<int, char16_t> windows;
  for (const auto& drive : platform::DriveTable())
    if (drive.disk == number) windows[drive.partition] = drive.letter;
  ASSERT_EQ(windows.size(), 2u) << "partitions 1 and 2 have letters";
  EXPECT_TRUE(windows.count(1) && windows.count(2));
  WriteWholeFile(Data("jobs/1.bjf"), disktest::WholeDiskJobXml(number, 1, 0));
  ASSERT_EQ(disktest::RunWholeDiskBackup(1), 0) << Report("Backup/Image/Disk_1_report");
  const std::string backup = Report("Backup/Image/Disk_1_report");
  EXPECT_EQ(backup.find("Total bytes after backup: 0 "), std::string::npos) << "nothing was imaged:\n" << backup;

  const auto targetNow = Discovered(m_target);
  ASSERT_TRUE(targetNow);
  WriteWholeFile(Data("jobs/2.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"2\" name=\"Restore\" major_type=\"image\" "
                 "minor_type=\"restore\"><source><host name=\"local\"><filesystem><node path=\"C:\\sets\\Disk.QPS\"/>"
                 "</filesystem></host></source><destination><path hd_number=\"" +
                     std::to_string(targetNow->number) + "\"/></destination></job_def>\n");
  auto restore = [&] {
    CFerrow32Doc doc;
    JobCommandWord word{0};
    CLogLock lock;
    JobRunControl context;
    context.commandWord = &word;
    context.logLock = &lock;
    doc.AttachJobContext(&context, 2);
    return imgcore::RunWholeDiskRestoreJob(doc, 2);
  };
  {
    // The device's direct writes may sit in its write cache: the job ends
    // with a flush of the device after the last of them.
    disktest::CountingEnv counting(targetNow->path);
    platform::ScopedEnv scope(counting);
    ASSERT_EQ(restore(), 0);
    EXPECT_GE(counting.syncs(), 1);
    EXPECT_GE(counting.writes(), 1) << "the restore wrote the device through another path";
    EXPECT_EQ(counting.writesUnsynced(), 0);
  }
  EXPECT_NE(Report("Restore/Image/Restore_2_report").find("KPL040"), std::string::npos)
      << Report("Restore/Image/Restore_2_report");

  EXPECT_EQ(Layout(m_target.path()), Layout(m_source.path()));
  // The restored partitions, read from the target device's bytes: clean for
  // fsck.fat and ntfsfix, every file equal.
  const std::string fat = m_folder + "/restored-fat.part";
  WriteWholeFile(fat, disktest::ReadRange(m_target.path(), kFatStart * 512, kFatSectors * 512));
  const auto fsck = RunProgram({"/usr/sbin/fsck.fat", "-n", fat});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  for (const auto& [name, content] : FatFiles()) {
    const auto read = RunProgram({"/usr/bin/mcopy", "-n", "-i", fat, "::" + name, "-"});
    EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
  }
  const std::string ntfs = m_folder + "/restored-ntfs.part";
  WriteWholeFile(ntfs, disktest::ReadRange(m_target.path(), kNtfsStart * 512, kNtfsSectors * 512));
  const auto fix = RunProgram({"/usr/bin/ntfsfix", "-n", ntfs});
  EXPECT_EQ(fix.exitCode, 0) << fix.output;
  for (const auto& [name, content] : NtfsFiles()) {
    const auto read =
        RunProgram({"/bin/sh", "-c", "exec /usr/bin/ntfscat -f \"$0\" \"$1\" 2>/dev/null", ntfs, name});
    EXPECT_TRUE(read.exitCode == 0 && read.output == content) << name << ": " << read.output.substr(0, 200);
  }

  // A flush of the device that fails is the job's failure, the device named.
  {
    disktest::CountingEnv failing(targetNow->path);
    failing.FailSyncsAfter(0);
    platform::ScopedEnv scope(failing);
    ASSERT_EQ(restore(), 0);
  }
  // The second run of the job reports into a folder of its own.
  const std::string failed = Report("Restore/Image/Restore_2_report.1");
  EXPECT_EQ(failed.find("KPL040"), std::string::npos) << failed;
  EXPECT_NE(failed.find("did not reach " + targetNow->path + ": its flush failed"), std::string::npos) << failed;
}

// Disks found on the machine are numbered in their order, so a disk found
// before the target that is detached or attached while a whole-disk
// restore runs renumbers the target. The restore reloads the tables part
// way (its new partitions get letters); it still writes onto the disk it
// began with, all of it, touches no other disk, and a failure names that
// disk's device. Each case makes the other disk come or go right after the
// restore wrote the target's partition table. (Where other loop devices
// come and go beside the test, the other disk may land after the target:
// then the case renumbers nothing and shows less.)
TEST_F(LoopDiskTest, AWholeDiskRestoreKeepsItsTargetWhileADiskBeforeItComesOrGoes) {
  struct Case {
    const char* what;
    bool attachedPartWay;  // else detached part way
    bool flushFails;
  };
  const Case cases[] = {
      {"a disk before the target is detached", false, false},
      {"a disk before the target is detached and the target's flush fails", false, true},
      {"a disk before the target is attached", true, false},
  };
  const std::string sourceImage = m_folder + "/source.img", targetImage = m_folder + "/target.img",
                    otherImage = m_folder + "/other.img";
  int jobId = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++jobId;
    m_other.Detach();
    m_target.Detach();
    m_source.Detach();
    fs::remove_all(Root().OnC("sets"));
    fs::create_directories(Root().OnC("sets"));
    MakeSourceImage(sourceImage);
    WriteWholeFile(targetImage, Noise(kDiskBytes, 9));
    disktest::MakeSparseFile(otherImage, 1 << 20);
    // The other disk first, so that the kernel gives it the lower number.
    for (auto [device, image] : {std::pair{&m_other, otherImage}, std::pair{&m_source, sourceImage},
                                 std::pair{&m_target, targetImage}}) {
      const std::string why = device->Attach(image);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    // A loop device freed meanwhile beside the test: attached again, the
    // other disk takes the lowest free number.
    for (int tries = 0; tries < 5 && LoopNumber(m_other.path()) > LoopNumber(m_target.path()); ++tries) {
      m_other.Detach();
      const std::string why = m_other.Attach(otherImage);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    if (LoopNumber(m_other.path()) > LoopNumber(m_target.path()))
      GTEST_SKIP() << "the kernel gave the other disk a number after the target's";
    // The disk to be attached part way is not there when the job begins.
    if (c.attachedPartWay) m_other.Detach();
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n");
    const auto source = Discovered(m_source), target = Discovered(m_target);
    ASSERT_TRUE(source && target) << "the loop devices are not in the disk table";
    const std::string sourceBytes = ReadWholeFile(sourceImage);

    WriteWholeFile(Data("jobs/1.bjf"), disktest::WholeDiskJobXml(source->number, 1, 0));
    ASSERT_EQ(disktest::RunWholeDiskBackup(1), 0);
    const std::string id = std::to_string(jobId);
    WriteWholeFile(Data("jobs/" + id + ".bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + id +
                       "\" name=\"Restore\" major_type=\"image\" minor_type=\"restore\"><source><host name=\"local\">"
                       "<filesystem><node path=\"C:\\sets\\Disk.QPS\"/></filesystem></host></source><destination>"
                       "<path hd_number=\"" + std::to_string(target->number) + "\"/></destination></job_def>\n");
    std::string otherWhy;
    FirstWriteEnv env(target->path, [&] {
      if (c.attachedPartWay) otherWhy = m_other.Attach(otherImage);
      else m_other.Detach();
    });
    if (c.flushFails) env.FailSyncsAfter(0);
    {
      platform::ScopedEnv scope(env);
      CFerrow32Doc doc;
      JobCommandWord word{0};
      CLogLock lock;
      JobRunControl context;
      context.commandWord = &word;
      context.logLock = &lock;
      doc.AttachJobContext(&context, static_cast<int>(jobId));
      ASSERT_EQ(imgcore::RunWholeDiskRestoreJob(doc, static_cast<DWORD>(jobId)), 0);
    }
    ASSERT_EQ(otherWhy, "");
    const std::string report = Report("Restore/Image/Restore_" + id + "_report");
    EXPECT_EQ(report.find("did not reach :"), std::string::npos) << report;
    if (c.flushFails) {
      EXPECT_EQ(report.find("KPL040"), std::string::npos) << report;
      EXPECT_NE(report.find("did not reach " + target->path + ": its flush failed"), std::string::npos) << report;
    } else {
      EXPECT_NE(report.find("KPL040"), std::string::npos) << report;
      EXPECT_EQ(env.writesUnsynced(), 0);
      EXPECT_EQ(Layout(m_target.path()), Layout(m_source.path()));
      EXPECT_EQ(FatDifferences(m_target.path(), kFatStart, kFatSectors, "kept-target"), "");
    }
    // No other disk was written.
    EXPECT_TRUE(ReadWholeFile(sourceImage) == sourceBytes) << "the restore wrote onto the source disk";
    EXPECT_EQ(ReadWholeFile(otherImage), std::string(1 << 20, '\0')) << "the restore wrote onto the other disk";
  }
}

// What a process that loads the tables afresh, as the service does for a
// job, reaches under a disk number and under a drive letter: the disk's
// device, then the disk and partition of the letter's window, a line each.
std::string ReachedInAnotherProcess(int disk, char16_t letter) {
  return keepline::testing::AnswerInChild([&] {
    platform::ReloadPathTables();
    std::string answer = imgcore::PhysicalDrivePath(disk).value_or("(none)") + "\n";
    if (const auto drive = platform::FindDrive(letter)) {
      const auto entry = drive->disk >= 0 ? platform::FindDisk(drive->disk) : std::nullopt;
      answer += (entry ? entry->path : "(none)") + "\n" + std::to_string(drive->partition);
    }
    return answer;
  });
}

// A person picks a disk and a partition's letter in one process (the
// desktop, whose tables are loaded when it starts); a loop device before
// that disk in the kernel's order then comes or goes, and the job runs in
// another process (the service's engine) under the number and the letter
// it was given: both still reach that disk and that partition.
TEST_F(LoopDiskTest, ADiskNumberAndALetterTakenInOneProcessReachTheSameDiskInAnotherWhileDisksComeAndGo) {
  const std::string targetImage = m_folder + "/target.img", otherImage = m_folder + "/other.img";
  disktest::MakeSparseFile(targetImage, 48ull << 20);
  disktest::Sfdisk(targetImage, "label: dos\nstart=2048, size=81920, type=c\n");
  disktest::MakeFat(targetImage, kFatStart, kFatSectors, 32, "PICKED", {"-s", "1"});
  disktest::MakeSparseFile(otherImage, 1 << 20);
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "a disk before it is attached" : "a disk before it is detached");
    m_other.Detach();
    m_target.Detach();
    fs::remove(platform::DiskNumberStatePath());
    for (auto [device, image] : {std::pair{&m_other, otherImage}, std::pair{&m_target, targetImage}}) {
      const std::string why = device->Attach(image);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    for (int tries = 0; tries < 5 && LoopNumber(m_other.path()) > LoopNumber(m_target.path()); ++tries) {
      m_other.Detach();
      const std::string why = m_other.Attach(otherImage);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    if (LoopNumber(m_other.path()) > LoopNumber(m_target.path()))
      GTEST_SKIP() << "the kernel gave the other disk a number after the target's";
    if (attached) m_other.Detach();
    // The desktop's start: the disk and its partition's letter as it lists them.
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n");
    platform::ReloadPathTables();
    const auto target = Discovered(m_target);
    ASSERT_TRUE(target && target->partitions.size() == 1u) << "the loop device is not in the disk table";
    char16_t letter = 0;
    for (const auto& drive : platform::DriveTable())
      if (drive.disk == target->number && drive.partition == 1) letter = drive.letter;
    ASSERT_TRUE(letter) << "the FAT partition has no letter";

    std::string why;
    if (attached) why = m_other.Attach(otherImage);
    else m_other.Detach();
    ASSERT_EQ(why, "");
    std::istringstream reached(ReachedInAnotherProcess(target->number, letter));
    std::string disk, windowDisk, windowPartition;
    std::getline(reached, disk);
    std::getline(reached, windowDisk);
    std::getline(reached, windowPartition);
    EXPECT_TRUE(platform::SameDevice(disk, m_target.path()))
        << "disk " << target->number << " reaches " << disk << " in the other process, not " << m_target.path();
    EXPECT_TRUE(platform::SameDevice(windowDisk, m_target.path()) && windowPartition == "1")
        << static_cast<char>(letter) << ": reaches partition " << windowPartition << " of " << windowDisk
        << " in the other process, not 1 of " << m_target.path();
    platform::ReloadPathTables();
    ASSERT_TRUE(Discovered(m_target));
    EXPECT_EQ(Discovered(m_target)->number, target->number) << "and in this one, reloaded";
  }
}

// Disks that hold no volume yet receive one: a partition image goes onto a
// loop disk whose one partition holds no file system (found by the
// discovery and given a letter of its own, with nothing written), and the
// whole disk goes onto a loop disk with no partition table at all.
TEST_F(LoopDiskTest, AnUnformattedPartitionAndAnEmptyDiskReceiveTheImagesOfALoopDisk) {
  const std::string sourceImage = m_folder + "/source.img", emptyImage = m_folder + "/target.img",
                    rawImage = m_folder + "/second.img";
  MakeSourceImage(sourceImage);
  disktest::MakeSparseFile(emptyImage, kDiskBytes);
  disktest::MakeSparseFile(rawImage, kDiskBytes);
  constexpr std::uint64_t kRawStart = 4096, kRawSectors = 90000;
  disktest::Sfdisk(rawImage, "label: dos\nstart=4096, size=90000, type=c\n");
  for (auto [device, image] : {std::pair{&m_source, sourceImage}, std::pair{&m_target, emptyImage},
                               std::pair{&m_second, rawImage}}) {
    const std::string why = device->Attach(image);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n");  // no [disks]: the machine's own
  const auto source = Discovered(m_source), empty = Discovered(m_target), raw = Discovered(m_second);
  ASSERT_TRUE(source && empty && raw) << "the loop devices are not in the disk table";
  EXPECT_TRUE(empty->partitions.empty());
  ASSERT_EQ(raw->partitions.size(), 1u);
  EXPECT_EQ(raw->partitions[0].fileSystem, "");
  char16_t from = 0, onto = 0;
  for (const auto& drive : platform::DriveTable()) {
    if (drive.disk == source->number && drive.partition == 1) from = drive.letter;
    if (drive.disk == raw->number && drive.partition == 1) onto = drive.letter;
    EXPECT_NE(drive.disk, empty->number) << "a disk with no partition has no volume";
  }
  ASSERT_TRUE(from && onto) << "the FAT partition and the unformatted one have letters";

  // The FAT32 volume's image restored onto the unformatted partition.
  CFerrow32Doc backupDoc;
  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl context;
  context.commandWord = &word;
  context.logLock = &lock;
  const std::string letter(1, static_cast<char>(from)), target(1, static_cast<char>(onto));
  WriteWholeFile(Data("jobs/2.bjf"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"2\" name=\"Vol\" "
                                     "major_type=\"image\" compression=\"1\" span_size=\"0\"><destination><path "
                                     "value=\"C:\\sets\\vol.qpf\"/></destination><source><host name=\"local\">"
                                     "<filesystem><node path=\"" + letter + ":\\\"/></filesystem></host></source>"
                                     "</job_def>\n");
  backupDoc.AttachJobContext(&context, 2);
  ASSERT_EQ(imgcore::RunImageBackupJob(backupDoc, 2), 0) << Report("Backup/Image/Vol_2_report");
  WriteWholeFile(Data("jobs/3.bjf"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"3\" name=\"Back\" "
                                     "major_type=\"image\" minor_type=\"restore\"><source><host><filesystem><node "
                                     "path=\"C:\\sets\\vol_" + letter + ".QPF\"/></filesystem></host></source>"
                                     "<destination><path value=\"" + target + ":\\\"/></destination></job_def>");
  {
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, 3);
    EXPECT_EQ(imgcore::RunImageRestoreJob(doc, 3), 0) << Report("Restore/Image/Back_3_report");
  }
  EXPECT_EQ(FatDifferences(m_second.path(), kRawStart, kRawSectors, "onto-partition"), "");

  // The whole disk onto the disk with no partition table.
  WriteWholeFile(Data("jobs/1.bjf"), disktest::WholeDiskJobXml(source->number, 1, 0));
  ASSERT_EQ(disktest::RunWholeDiskBackup(1), 0) << Report("Backup/Image/Disk_1_report");
  WriteWholeFile(Data("jobs/4.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"4\" name=\"Whole\" major_type=\"image\" "
                 "minor_type=\"restore\"><source><host name=\"local\"><filesystem><node path=\"C:\\sets\\Disk.QPS\"/>"
                 "</filesystem></host></source><destination><path hd_number=\"" +
                     std::to_string(empty->number) + "\"/></destination></job_def>\n");
  {
    CFerrow32Doc doc;
    doc.AttachJobContext(&context, 4);
    ASSERT_EQ(imgcore::RunWholeDiskRestoreJob(doc, 4), 0) << Report("Restore/Image/Whole_4_report");
  }
  EXPECT_EQ(Layout(m_target.path()), Layout(m_source.path()));
  EXPECT_EQ(FatDifferences(m_target.path(), kFatStart, kFatSectors, "onto-disk"), "");
}

// The same engine over disk images: a disk number before the source's that
// cannot be read (a device the service may not open) does not hide it.
class UnreadableDiskTest : public keepline::testing::MachineRootTest {};

TEST_F(UnreadableDiskTest, TheDiskAfterOneThatCannotBeReadIsImaged) {
  disktest::SetDefaultJobUser();
  fs::create_directories(Root().OnC("sets"));
  fs::create_directories(Root().Under(std::string(kDataFolder) + "/jobs"));
  const std::string disk = Root().Under("disk1.img");
  disktest::MakeSparseFile(disk, 48ull << 20);
  disktest::Sfdisk(disk, "label: dos\nstart=2048, size=81920, type=c\n");
  disktest::MakeFat(disk, kFatStart, kFatSectors, 32, "AFTER", {"-s", "1"});
  WriteWholeFile(Root().Under("put.bin"), FatFiles().at("/NOISE.BIN"));
  disktest::Run({"/usr/bin/mcopy", "-i", disk + "@@" + std::to_string(kFatStart * 512), Root().Under("put.bin"),
                 "::/NOISE.BIN"});
  Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\nD=;disk=1;partition=1\n[disks]\n0=" +
                          Root().Under("unreadable.img") + "\n1=" + disk + "\n");
  WriteWholeFile(Root().Under(std::string(kDataFolder) + "/jobs/1.bjf"), disktest::WholeDiskJobXml(1, 1, 0));
  EXPECT_EQ(disktest::RunWholeDiskBackup(1), 0);
  std::error_code error;
  std::uintmax_t stored = 0;
  for (const auto& entry : fs::directory_iterator(Root().OnC("sets"), error)) stored += entry.file_size();
  EXPECT_GT(stored, 3000000u) << "the volume's files are in the set";
}

}  // namespace
