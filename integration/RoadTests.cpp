// The road of a file job end to end in a private machine root: copies of
// the built services installed and started through their own command lines,
// job files written with the job XML layer and handed to the scheduler with
// libJobkick.so, the backup service running them in libAuxcore.so, and the
// sets, reports and logs read back. As root the console user is a
// throw-away ordinary user made for each test, who owns the sources, the
// sets and the restore targets; some tests leave the console empty. Every
// wait is bounded.
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/VolumeTrailer.h"
#include "demo/Road.h"
#include "integration/RoadTestSupport.h"
#include "platform/services/ServiceRecord.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/SpawnLogged.h"
#include "testing/TestSupport.h"
#include "vaultsvc/VaultService.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

using keepline::testing::WaitUntil;

// Bytes that do not compress, cheaply.
std::string NoiseBytes(size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&bytes[i], &x, std::min<size_t>(8, size - i));
  }
  return bytes;
}

// Where the tests put the throw-away user: at the console (a plain user or
// an administrator), or nowhere, nobody being at the console.
enum class Seat { User, Administrator, Nobody };

class RoadTest : public keepline::testing::MachineRootTest {
 protected:
  explicit RoadTest(Seat seat = Seat::User) : m_seat(seat) {}

  void SetUp() override {
    MachineRootTest::SetUp();
    m_road = std::make_unique<CKeeplineRoad>(Root().Path(), KEEPLINE_PROGRAMS);
    if (keepline::testing::RunningAsRoot()) {
      static int counter = 0;
      m_user = "klroad" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
      std::vector<std::string> add = {"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh"};
      if (m_seat == Seat::Administrator) add.insert(add.end(), {"-G", "sudo"});
      add.push_back(m_user);
      ASSERT_EQ(keepline::testing::RunProgram(add).exitCode, 0) << "useradd " << m_user;
      const passwd* account = ::getpwnam(m_user.c_str());
      ASSERT_NE(account, nullptr);
      m_uid = account->pw_uid;
      m_gid = account->pw_gid;
      m_road->SetConsoleUser(m_seat == Seat::Nobody ? std::string() : m_user);
    } else {
      m_uid = ::geteuid();
      m_gid = ::getegid();
    }
    BeforePrepare();
    ASSERT_TRUE(m_road->Prepare()) << m_road->Failure();
    fs::create_directories(Sets());
    GiveToUser(Sets());
    ASSERT_TRUE(m_road->StartServices()) << m_road->Failure();
  }
  // Drives and disks a fixture adds to the tables.
  virtual void BeforePrepare() {}
  void TearDown() override {
    RemoveServices();
    if (!m_user.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", m_user});
    MachineRootTest::TearDown();
  }
  void RemoveServices() { EndRoad(m_road, Root().Path()); }

  // The tree becomes the test user's, as a user's own files are.
  void GiveToUser(const std::string& path) {
    if (m_user.empty()) return;
    ASSERT_EQ(::lchown(path.c_str(), m_uid, m_gid), 0) << path;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ASSERT_EQ(::lchown(it->path().c_str(), m_uid, m_gid), 0) << it->path();
  }
  // A folder of the user's own (a restore target).
  std::string UserFolder(const std::string& name) {
    const std::string folder = Root().OnC(name);
    fs::create_directories(folder);
    GiveToUser(folder);
    return folder;
  }
  static uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  std::string Sample() { return Root().OnC("sample"); }
  std::string Sets() { return Root().OnC("sets"); }

  void WriteSampleTree() {
    fs::create_directories(Sample() + "/docs/deep");
    fs::create_directories(Sample() + "/empty folder");
    WriteWholeFile(Sample() + "/top.txt", "a file directly in the selected folder\n");
    WriteWholeFile(Sample() + "/empty.dat", "");
    WriteWholeFile(Sample() + "/docs/notes.txt", std::string(5000, 'n'));
    WriteWholeFile(Sample() + "/docs/deep/Grüße.txt", "non-ASCII name\n");
    WriteWholeFile(Sample() + "/docs/noise.bin", NoiseBytes(300000, 1));
    GiveToUser(Sample());
  }

  // Hands the job over and waits for its report's end line.
  RoadReport RunJob(int id, const std::string& name, const std::string& kind) {
    const auto known = m_road->ReportFolders(id, name, kind);
    EXPECT_TRUE(m_road->HandOver(id)) << m_road->Failure();
    const auto folder = m_road->WaitForEngineStart(id, name, kind, known, 60);
    EXPECT_TRUE(folder) << m_road->Failure();
    if (!folder) return {};
    const auto report = m_road->WaitForReport(*folder, 180);
    EXPECT_TRUE(report) << m_road->Failure();
    return report ? *report : RoadReport{};
  }

  RoadBackupJob Backup(int id, const std::string& name) {
    RoadBackupJob job;
    job.id = id;
    job.name = name;
    job.source = Sample();
    job.destination = Sets();
    return job;
  }

  std::string ServiceLog() { return ReadUtf16File(m_road->ServiceLog()); }
  bool ServiceLogHas(const std::string& text) { return ServiceLog().find(text) != std::string::npos; }
  static bool HasLine(const RoadReport& report, const std::string& text) {
    return std::any_of(report.kplLines.begin(), report.kplLines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  Seat m_seat;
  std::string m_user;  // empty when the tests do not run as root
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::unique_ptr<CKeeplineRoad> m_road;
};

TEST_F(RoadTest, ABackupAndItsRestoreTakeTheRoadThroughBothServices) {
  WriteSampleTree();
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadBackup"))) << m_road->Failure();
  const RoadReport backup = RunJob(1, "RoadBackup", "Backup");
  ASSERT_EQ(backup.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(backup.kplLines);
  // The scheduler took the file into the jobs folder and handed the job on
  // with the file-backup code; the engine ran inside the backup service.
  EXPECT_TRUE(fs::exists(m_road->JobsFolder() + "/1.bjf"));
  EXPECT_FALSE(fs::exists(Root().Under("tmp/1.bjf")));
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();
  EXPECT_TRUE(ServiceLogHas("Get a backup local job. Job id is: 1\r\n")) << ServiceLog();
  EXPECT_TRUE(fs::exists(Sets() + "/RoadBackup.QBS"));
  bool volume = false;
  for (const auto& entry : fs::directory_iterator(Sets()))
    if (entry.path().extension() == ".QBF" && entry.file_size() > 300000) volume = true;
  EXPECT_TRUE(volume);
  // The set is the user's; the report is the service's own.
  EXPECT_EQ(OwnerOf(Sets() + "/RoadBackup.QBS"), m_uid);
  for (const auto& entry : fs::directory_iterator(Sets())) EXPECT_EQ(OwnerOf(entry.path()), m_uid) << entry.path();
  for (const auto& entry : fs::directory_iterator(backup.folder)) EXPECT_EQ(OwnerOf(entry.path()), 0u) << entry.path();
  EXPECT_TRUE(fs::exists(m_road->SchedulerLog()));
  EXPECT_NE(ReadWholeFile(m_road->JobTable()).find("job id[1]"), std::string::npos);

  RoadRestoreJob restore;
  restore.id = 2;
  restore.name = "RoadRestore";
  restore.set = Sets() + "/RoadBackup.QBS";
  restore.select = Sample();
  restore.target = UserFolder("restored");
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  const RoadReport restored = RunJob(2, "RoadRestore", "Restore");
  ASSERT_EQ(restored.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(restored.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Restore local job end. Job id is: 2 \r\n", 30)) << ServiceLog();
  EXPECT_TRUE(ServiceLogHas("Get a restore local job. Job id is: 2 \r\n")) << ServiceLog();
  const TreeComparison comparison = CompareRestoredTree(Sample(), restore.target);
  EXPECT_TRUE(comparison.same) << comparison.difference;
  // Restored with the user's rights: the user owns what came back.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(restore.target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    EXPECT_EQ(OwnerOf(it->path()), m_uid) << it->path();
}

TEST_F(RoadTest, ACancelThroughTheSchedulerEndsTheReportCancelled) {
  // A file so large that the job is certainly still storing it when the
  // cancel arrives, however fast the build: 4 GiB of zeros, allocated but
  // never written (a sparse file would travel as its data ranges alone).
  fs::create_directories(Sample());
  WriteWholeFile(Sample() + "/first.txt", "stored before the large file\n");
  {
    const int fd = ::open((Sample() + "/large.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 4ll << 30), 0);
    ::close(fd);
  }
  GiveToUser(Sample());
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadCancel"))) << m_road->Failure();
  const auto known = m_road->ReportFolders(1, "RoadCancel", "Backup");
  ASSERT_TRUE(m_road->HandOver(1)) << m_road->Failure();
  const auto folder = m_road->WaitForEngineStart(1, "RoadCancel", "Backup", known, 60);
  ASSERT_TRUE(folder) << m_road->Failure();
  // The engine is inside the large file: its name and then a percent line.
  auto insideLargeFile = [&] {
    const RoadReport now = CKeeplineRoad::ReadReport(*folder);
    const auto name = std::find_if(now.kplLines.begin(), now.kplLines.end(), [](const std::string& line) {
      return line.find("KPL021") != std::string::npos && line.find("large.bin") != std::string::npos;
    });
    return name != now.kplLines.end() && std::any_of(name, now.kplLines.end(), [](const std::string& line) {
             return line.find("KPL027") != std::string::npos;
           });
  };
  ASSERT_TRUE(WaitUntil(insideLargeFile, 120)) << ::testing::PrintToString(CKeeplineRoad::ReadReport(*folder).kplLines);
  ASSERT_TRUE(m_road->Cancel(1)) << m_road->Failure();
  const auto report = m_road->WaitForReport(*folder, 120);
  ASSERT_TRUE(report) << m_road->Failure();
  EXPECT_EQ(report->endLine.substr(0, 6), "KPL121") << ::testing::PrintToString(report->kplLines);
  EXPECT_FALSE(HasLine(*report, "KPL040")) << ::testing::PrintToString(report->kplLines);
  EXPECT_TRUE(m_road->WaitForLogLine("Get user cancel message. Job id is: 1 \r\n", 30)) << ServiceLog();
  EXPECT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 60)) << ServiceLog();
}

// The migration job's log and report lines, as UTF-8 text.
std::string MigrationFile(const CKeeplineRoad& road, const std::string& name) {
  return ReadUtf16File(road.DataFolder() + "/Reports/Migrate/" + name);
}

TEST_F(RoadTest, AMigrationJobMovesTheSetsInTheSchedulerAndACancelStopsItLeavingTheSource) {
  // Sets of the user's, moved by the scheduler through libMigrate.so.
  const std::string from = Root().OnC("old sets");
  fs::create_directories(from);
  WriteWholeFile(from + "/Weekly.qbf", NoiseBytes(1500000, 3));
  WriteWholeFile(from + "/Weekly.QBS", NoiseBytes(900, 4));
  WriteWholeFile(from + "/readme.txt", "not a set");
  GiveToUser(from);
  const std::string to = UserFolder("archive");
  RoadMigrationJob job;
  job.id = 5;
  job.name = "RoadMigrate";
  job.sources = {from};
  job.destination = to;
  ASSERT_TRUE(m_road->WriteMigrationJob(job)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(5)) << m_road->Failure();
  const std::string report = "RoadMigrate_5_report.txt";
  ASSERT_TRUE(WaitUntil([&] { return MigrationFile(*m_road, report).find("End Job Report") != std::string::npos; }, 120))
      << MigrationFile(*m_road, report) << ReadWholeFile(m_road->SchedulerLog());
  EXPECT_NE(MigrationFile(*m_road, report).find("KPL040"), std::string::npos) << MigrationFile(*m_road, report);
  EXPECT_EQ(ReadWholeFile(to + "/Weekly.qbf"), NoiseBytes(1500000, 3));
  EXPECT_EQ(ReadWholeFile(to + "/Weekly.QBS"), NoiseBytes(900, 4));
  EXPECT_FALSE(fs::exists(from + "/Weekly.qbf"));
  EXPECT_FALSE(fs::exists(from + "/Weekly.QBS"));
  EXPECT_TRUE(fs::exists(from + "/readme.txt"));
  // Copied as the console user, whose files they are.
  EXPECT_EQ(OwnerOf(to + "/Weekly.qbf"), m_uid);
  ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(m_road->SchedulerLog()).find("5.bjf is called") != std::string::npos; }, 30));
  EXPECT_EQ(ReadWholeFile(m_road->SchedulerLog()).find("call Migrate command halt"), std::string::npos)
      << ReadWholeFile(m_road->SchedulerLog());

  // A set so large that the copy is certainly still running when the cancel
  // arrives: 4 GiB of zeros, sparse on disk; the copy stops in its chunk.
  const std::string big = Root().OnC("big sets");
  fs::create_directories(big);
  {
    std::ofstream large(big + "/Large.qbf", std::ios::binary);
  }
  fs::resize_file(big + "/Large.qbf", 4ull << 30);
  GiveToUser(big);
  job.id = 6;
  job.sources = {big};
  ASSERT_TRUE(m_road->WriteMigrationJob(job)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(6)) << m_road->Failure();
  const std::string log = "RoadMigrate_6.txt";
  ASSERT_TRUE(WaitUntil([&] { return MigrationFile(*m_road, log).find("KPL027") != std::string::npos; }, 120))
      << MigrationFile(*m_road, log);
  ASSERT_TRUE(m_road->Cancel(6)) << m_road->Failure();
  const std::string cancelled = "RoadMigrate_6_report.txt";
  ASSERT_TRUE(
      WaitUntil([&] { return MigrationFile(*m_road, cancelled).find("End Job Report") != std::string::npos; }, 120))
      << MigrationFile(*m_road, cancelled);
  EXPECT_NE(MigrationFile(*m_road, cancelled).find("KPL121"), std::string::npos) << MigrationFile(*m_road, cancelled);
  EXPECT_EQ(MigrationFile(*m_road, cancelled).find("KPL040"), std::string::npos);
  EXPECT_EQ(fs::file_size(big + "/Large.qbf"), 4ull << 30);
  EXPECT_FALSE(fs::exists(to + "/Large.qbf"));
  for (const auto& entry : fs::directory_iterator(to))
    EXPECT_TRUE(entry.path().filename() == "Weekly.qbf" || entry.path().filename() == "Weekly.QBS") << entry.path();
}

TEST_F(RoadTest, ASecondRunOfAnIncrementalJobStoresOnlyWhatChanged) {
  // The files a set holds, read back from the trailers of its volumes (the
  // status file keeps the job's state, not a line per file).
  auto storedIn = [&](const std::string& prefix) {
    std::set<std::string> stored;
    for (const auto& entry : fs::directory_iterator(Sets())) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(prefix, 0) != 0 || entry.path().extension() != ".QBF") continue;
      const std::string bytes = ReadWholeFile(entry.path().string());
      CMemoryByteSource source(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
      VolumeTrailer trailer;
      EXPECT_EQ(ReadVolumeTrailer(source, &trailer, true), kSetResultOk) << file;
      std::string folder;
      for (const TrailerRecord& record : trailer.records) {
        if (record.block.kind == kEntryKindFolder) folder = platform::ToUtf8(record.path.str());
        if (record.block.kind == kEntryKindFile) stored.insert(folder + "\\" + platform::ToUtf8(record.path.str()));
      }
    }
    return stored;
  };
  WriteSampleTree();
  // Set times count in whole seconds: a file written in the second the
  // first run starts is stored again by the next, so the tree is older.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  RoadBackupJob job = Backup(1, "RoadIncremental");
  job.incremental = true;
  ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
  const RoadReport first = RunJob(1, "RoadIncremental", "Backup");
  ASSERT_EQ(first.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(first.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();
  EXPECT_EQ(storedIn("RoadIncremental_").count("C:\\sample\\top.txt"), 1u)
      << ::testing::PrintToString(storedIn("RoadIncremental_"));

  // The change must fall in a later second than the first set's time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WriteWholeFile(Sample() + "/docs/changed.txt", "new after the first run\n");
  WriteWholeFile(Sample() + "/top.txt", "changed after the first run\n");
  ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
  const RoadReport second = RunJob(1, "RoadIncremental", "Backup");
  ASSERT_EQ(second.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(second.kplLines);
  EXPECT_NE(second.folder, first.folder);
  // The second run adds its own volume to the set.
  bool secondVolume = false;
  std::string sets;
  for (const auto& entry : fs::directory_iterator(Sets())) {
    const std::string file = entry.path().filename().string();
    sets += file + " ";
    if (file.rfind("RoadIncremental.1_", 0) == 0 && entry.path().extension() == ".QBF") secondVolume = true;
  }
  EXPECT_TRUE(secondVolume) << sets;
  EXPECT_TRUE(fs::exists(Sets() + "/RoadIncremental.QBS")) << sets;

  // The second set, read back from its volumes, holds exactly the changed
  // and the new file.
  const std::set<std::string> stored = storedIn("RoadIncremental.1_");
  const std::string sample = "C:\\sample";
  EXPECT_EQ(stored, (std::set<std::string>{sample + "\\docs\\changed.txt", sample + "\\top.txt"}))
      << ::testing::PrintToString(stored);
}

TEST_F(RoadTest, ANowJobAndADueDailyJobReachTheServiceWithTheirCodesAndTheirSetsAppear) {
  WriteSampleTree();
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadNow"))) << m_road->Failure();
  RoadBackupJob daily = Backup(2, "RoadDaily");
  // Due a few seconds from now by the real clock; the tick's window takes it.
  daily.dailyAt = static_cast<std::int64_t>(std::time(nullptr)) + 5;
  ASSERT_TRUE(m_road->WriteBackupJob(daily)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(2)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(1)) << m_road->Failure();

  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 90)) << ServiceLog();
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 2 \r\n", 90)) << ServiceLog();
  // Code 613 for both: the file-backup request of the job-state channel.
  EXPECT_TRUE(ServiceLogHas("Get a backup local job. Job id is: 1\r\n")) << ServiceLog();
  EXPECT_TRUE(ServiceLogHas("Get a backup local job. Job id is: 2\r\n")) << ServiceLog();
  EXPECT_TRUE(fs::exists(Sets() + "/RoadNow.QBS"));
  EXPECT_TRUE(fs::exists(Sets() + "/RoadDaily.QBS"));
  for (auto [id, name] : {std::pair{1, "RoadNow"}, std::pair{2, "RoadDaily"}}) {
    const auto folders = m_road->ReportFolders(id, name, "Backup");
    ASSERT_EQ(folders.size(), 1u) << name;
    EXPECT_EQ(CKeeplineRoad::ReadReport(folders[0]).endLine.substr(0, 6), "KPL040") << name;
  }
  // The daily job ran once and waits for tomorrow.
  EXPECT_EQ(ServiceLog().find("Get a backup local job. Job id is: 2\r\n"),
            ServiceLog().rfind("Get a backup local job. Job id is: 2\r\n"));
}

TEST_F(RoadTest, ANowJobReachesTheEngineWithoutWaitingForTheTickOrThePoll) {
  WriteSampleTree();
  // The first hand-over also loads the engine library into the scheduler.
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadFirst"))) << m_road->Failure();
  const RoadReport first = RunJob(1, "RoadFirst", "Backup");
  ASSERT_EQ(first.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(first.kplLines);
  // The scheduler's tick and the backup service's look at its channel both
  // come once a second: a hand-over that waited for them would take about
  // that long, twice, in the middle.
  std::vector<double> seconds;
  for (int id = 2; id <= 4; ++id) {
    const std::string name = "RoadQuick" + std::to_string(id);
    ASSERT_TRUE(m_road->WriteBackupJob(Backup(id, name))) << m_road->Failure();
    const auto known = m_road->ReportFolders(id, name, "Backup");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_road->HandOver(id)) << m_road->Failure();
    const auto folder = m_road->WaitForEngineStart(id, name, "Backup", known, 60);
    ASSERT_TRUE(folder) << m_road->Failure();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(m_road->WaitForReport(*folder, 120)) << m_road->Failure();
  }
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LT(seconds[1], 1.0) << ::testing::PrintToString(seconds);
}

// A destination folder of root's that the console user may not write in:
// the job ends saying which volume it could not make and the system's
// reason, in its status file (where the job manager reads it), its report
// and the service's log, and nothing is written there with root's rights.
TEST_F(RoadTest, ADestinationTheUserMayNotWriteInIsNamedWithTheReason) {
  if (m_user.empty()) GTEST_SKIP() << "a throw-away user needs root";
  WriteSampleTree();
  ASSERT_EQ(::lchown(Sets().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(Sets().c_str(), 0755), 0);
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "big100k"))) << m_road->Failure();
  const RoadReport ending = RunJob(1, "big100k", "Backup");
  // The status file has its end line before the report gets its closing
  // lines: both are whole once the service logs the job's end.
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();
  const RoadReport backup = CKeeplineRoad::ReadReport(ending.folder);
  EXPECT_EQ(backup.endLine.substr(0, 6), "KPL100") << ::testing::PrintToString(backup.kplLines);
  const std::string line = "KPL131; Cannot create file! C:\\sets\\big100k_";
  int lines = 0;
  for (const std::string& kpl : backup.kplLines)
    if (kpl.find(line) != std::string::npos && kpl.find("_C.QBF: Permission denied") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2) << "the status file's and the report's\n" << ::testing::PrintToString(backup.kplLines);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("Create file error! C:\\sets\\big100k_"), std::string::npos) << log;
  EXPECT_NE(log.find("_C.QBF: Permission denied [LastError = 5]"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(Sets())) << "written with root's rights";
}

// A file of root's that the user may not read lies among the user's sources.
std::string WriteRootOnlyFile(const std::string& path) {
  WriteWholeFile(path, "root's own secret\n");
  ::chown(path.c_str(), 0, 0);
  ::chmod(path.c_str(), 0600);
  return path;
}

// With an ordinary user at the console the job has that user's rights and
// no more: a source the user cannot read is reported and not stored, and a
// restore target the user cannot write is refused, not written as root.
TEST_F(RoadTest, AnOrdinaryConsoleUsersRightsBoundWhatTheJobsReadAndWrite) {
  if (m_user.empty()) GTEST_SKIP() << "a throw-away user needs root";
  WriteSampleTree();
  WriteRootOnlyFile(Sample() + "/docs/secret.txt");
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadUser"))) << m_road->Failure();
  const RoadReport backup = RunJob(1, "RoadUser", "Backup");
  EXPECT_EQ(backup.endLine.substr(0, 6), "KPL100") << ::testing::PrintToString(backup.kplLines);
  EXPECT_TRUE(HasLine(backup, "KPL141")) << ::testing::PrintToString(backup.kplLines);
  EXPECT_TRUE(HasLine(backup, "secret.txt")) << ::testing::PrintToString(backup.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();
  ASSERT_TRUE(fs::exists(Sets() + "/RoadUser.QBS"));
  EXPECT_EQ(OwnerOf(Sets() + "/RoadUser.QBS"), m_uid);

  RoadRestoreJob restore;
  restore.id = 2;
  restore.name = "RoadUserRestore";
  restore.set = Sets() + "/RoadUser.QBS";
  restore.select = Sample();
  restore.target = UserFolder("mine");
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  const RoadReport restored = RunJob(2, "RoadUserRestore", "Restore");
  EXPECT_EQ(restored.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(restored.kplLines);
  std::string top, secret;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(restore.target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    EXPECT_EQ(OwnerOf(it->path()), m_uid) << it->path();
    if (it->path().filename() == "top.txt") top = it->path();
    if (it->path().filename() == "secret.txt") secret = it->path();
  }
  ASSERT_FALSE(top.empty()) << "nothing restored under " << restore.target;
  EXPECT_EQ(ReadWholeFile(top), "a file directly in the selected folder\n");
  EXPECT_TRUE(secret.empty()) << "a file the user could not read came back: " << secret;

  // root's folder: the user may enter it but not write in it.
  RoadRestoreJob refused = restore;
  refused.id = 3;
  refused.name = "RoadRefused";
  refused.target = Root().OnC("roots");
  fs::create_directories(refused.target);
  ::chmod(refused.target.c_str(), 0755);
  ASSERT_TRUE(m_road->WriteRestoreJob(refused)) << m_road->Failure();
  const RoadReport denied = RunJob(3, "RoadRefused", "Restore");
  EXPECT_NE(denied.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(denied.kplLines);
  EXPECT_TRUE(fs::is_empty(refused.target)) << "written with root's rights";
  // Reports and log lines of every job, made by the service; the job's end
  // is logged just after its report ends.
  EXPECT_TRUE(WaitUntil([&] { return ServiceLogHas("Restore local job end. Job id is: 3 \r\n"); }, 30)) << ServiceLog();
}

// An ordinary user's own files in groups of every kind come back whole:
// data, mode and times whatever the group; a group the user is in is
// given, any other stays the user's (its set-id bit with it), and the
// report says how many kept the user's.
TEST_F(RoadTest, AnOrdinaryUsersFilesInGroupsNotTheirsComeBackWhole) {
  if (m_user.empty()) GTEST_SKIP() << "a throw-away user needs root";
  using keepline::testing::RunProgram;
  const std::string in = "klgi" + std::to_string(::getpid()), out = "klgo" + std::to_string(::getpid());
  ASSERT_EQ(RunProgram({"/usr/sbin/groupadd", in}).exitCode, 0);
  struct Groups {
    std::vector<std::string> names;
    ~Groups() {
      for (const auto& name : names) RunProgram({"/usr/sbin/groupdel", name});
    }
  } groups{{in}};
  ASSERT_EQ(RunProgram({"/usr/sbin/groupadd", out}).exitCode, 0);
  groups.names.push_back(out);
  ASSERT_EQ(RunProgram({"/usr/sbin/usermod", "-a", "-G", in, m_user}).exitCode, 0);
  const gid_t inGid = ::getgrnam(in.c_str())->gr_gid, outGid = ::getgrnam(out.c_str())->gr_gid;

  WriteSampleTree();
  fs::create_directories(Sample() + "/group root");
  WriteWholeFile(Sample() + "/group root/inner.txt", "the user's own file in a folder of group root\n");
  struct Special {
    std::string name;
    gid_t stored;
    mode_t mode;
    gid_t restored;
    mode_t restoredMode;
  };
  const std::vector<Special> specials = {
      {"group root", 0, 0750, m_gid, 0750},
      {"root.txt", 0, 0640, m_gid, 0640},
      {"other.txt", outGid, 0604, m_gid, 0604},
      {"in.txt", inGid, 0660, inGid, 0660},
      {"setid.bin", 0, 02750, m_gid, 0750},
      {"setid in.bin", inGid, 02750, inGid, 02750},
  };
  for (const Special& s : specials)
    if (!fs::exists(Sample() + "/" + s.name)) WriteWholeFile(Sample() + "/" + s.name, s.name + NoiseBytes(70000, 3));
  GiveToUser(Sample());
  const timespec times[2] = {{1500000000, 0}, {1600000000, 123456700}};
  for (const Special& s : specials) {
    const std::string path = Sample() + "/" + s.name;
    ASSERT_EQ(::lchown(path.c_str(), m_uid, s.stored), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), s.mode), 0) << path;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadGroups"))) << m_road->Failure();
  const RoadReport backup = RunJob(1, "RoadGroups", "Backup");
  ASSERT_EQ(backup.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(backup.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();

  RoadRestoreJob restore;
  restore.id = 2;
  restore.name = "RoadGroupsRestore";
  restore.set = Sets() + "/RoadGroups.QBS";
  restore.select = Sample();
  restore.target = UserFolder("groups");
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  const RoadReport restored = RunJob(2, "RoadGroupsRestore", "Restore");
  EXPECT_EQ(restored.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(restored.kplLines);
  EXPECT_TRUE(HasLine(restored, "KPL144; Files that kept the restoring user's owner or group: 4"))
      << ::testing::PrintToString(restored.kplLines);
  const TreeComparison comparison = CompareRestoredTree(Sample(), restore.target);
  ASSERT_TRUE(comparison.same) << comparison.difference;
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Sample(), comparison.restoredRoot});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  for (const Special& s : specials) {
    struct stat st {};
    const std::string path = comparison.restoredRoot + "/" + s.name;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, m_uid) << path;
    EXPECT_EQ(st.st_gid, s.restored) << path;
    EXPECT_EQ(st.st_mode & 07777, s.restoredMode) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec) << path;
  }
  EXPECT_TRUE(WaitUntil([&] { return ServiceLogHas("Restore local job end. Job id is: 2 \r\n"); }, 30)) << ServiceLog();
}

// The report mail of a job run for an ordinary user at the console logs on
// with the password that only the service may read, and carries the report.
TEST_F(RoadTest, AJobsReportMailLogsOnWithTheServicesSecretAndCarriesTheReport) {
  if (m_user.empty()) GTEST_SKIP() << "a throw-away user needs root";
  using keepline::testing::RunProgram;
  const std::string work = Root().Under("smtp");
  fs::create_directories(work + "/mailbox");
  pid_t server = -1;
  ASSERT_TRUE(testing_support::SpawnLogged({"/usr/bin/python3", SMTP_TEST_SERVER, "--port-file", work + "/port",
                                            "--mailbox", work + "/mailbox", "--user", "reporter", "--password",
                                            "road pass", "--auth-log", work + "/auth.log"},
                                           work + "/smtp.out", &server));
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work + "/port"); }, 30)) << ReadWholeFile(work + "/smtp.out");
  const std::string port = ReadWholeFile(work + "/port");
  WriteWholeFile(Root().Under("etc/keepline/mail.ini"), "[smtp]\nserver=127.0.0.1\nport=" + port +
                                                          "\nfrom=backup@example.org\nuser=reporter\n");
  ::chmod(Root().Under("etc/keepline/mail.ini").c_str(), 0644);
  WriteWholeFile(Root().Under("etc/keepline/mail.secret"), "road pass\n");
  ::chmod(Root().Under("etc/keepline/mail.secret").c_str(), 0600);

  WriteSampleTree();
  RoadBackupJob job = Backup(1, "RoadMail");
  job.mailTo = "ops@example.org";
  ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
  const RoadReport backup = RunJob(1, "RoadMail", "Backup");
  ASSERT_EQ(backup.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(backup.kplLines);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(work + "/mailbox/1.eml"); }, 60))
      << ServiceLog() << ReadWholeFile(work + "/smtp.out");
  EXPECT_EQ(ReadWholeFile(work + "/auth.log"), "reporter ok\n");
  std::string report;
  for (const auto& entry : fs::directory_iterator(backup.folder))
    if (entry.path().filename().string().find("_Report.txt") != std::string::npos) report = entry.path();
  ASSERT_FALSE(report.empty()) << backup.folder;
  const auto read = RunProgram({"/usr/bin/python3", READ_MAIL, work + "/mailbox/1.eml"});
  const std::string sha = RunProgram({"/usr/bin/sha256sum", report}).output.substr(0, 64);
  const std::string attached = "attachment\t" + fs::path(report).filename().string() + "\t" +
                               std::to_string(fs::file_size(report)) + "\t" + sha;
  EXPECT_NE(read.output.find(attached), std::string::npos) << read.output << "\nwanted: " << attached;
  EXPECT_EQ(ServiceLog().find("mail.secret"), std::string::npos) << ServiceLog();
}

class RoadAdministratorTest : public RoadTest {
 protected:
  RoadAdministratorTest() : RoadTest(Seat::Administrator) {}
};

// An administrator's restore may retry with the service's rights what the
// user's own rights refused: the target folder of root's that a plain
// user's restore leaves untouched.
TEST_F(RoadAdministratorTest, TheServicesRightsTakeOverWhereTheAdministratorsOwnFail) {
  if (m_user.empty()) GTEST_SKIP() << "a throw-away user needs root";
  WriteSampleTree();
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadAdmin"))) << m_road->Failure();
  const RoadReport backup = RunJob(1, "RoadAdmin", "Backup");
  EXPECT_EQ(backup.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(backup.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();
  EXPECT_EQ(OwnerOf(Sets() + "/RoadAdmin.QBS"), m_uid);

  RoadRestoreJob restore;
  restore.id = 2;
  restore.name = "RoadAdminRestore";
  restore.set = Sets() + "/RoadAdmin.QBS";
  restore.select = Sample();
  restore.target = Root().OnC("roots");
  fs::create_directories(restore.target);
  ::chmod(restore.target.c_str(), 0755);
  ASSERT_TRUE(m_road->WriteRestoreJob(restore)) << m_road->Failure();
  const RoadReport restored = RunJob(2, "RoadAdminRestore", "Restore");
  EXPECT_EQ(restored.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(restored.kplLines);
  const TreeComparison comparison = CompareRestoredTree(Sample(), restore.target);
  EXPECT_TRUE(comparison.same) << comparison.difference;
}

class RoadNobodyTest : public RoadTest {
 protected:
  RoadNobodyTest() : RoadTest(Seat::Nobody) {}
};

// Nobody at the console: a job without a stored user ends with 1034 and
// says so, having read and written nothing; with the setting it runs with
// the stored user's rights.
TEST_F(RoadNobodyTest, AJobTakesTheStoredUserOrEndsSayingNoUserIsLoggedOn) {
  if (m_user.empty()) GTEST_SKIP() << "a throw-away user needs root";
  WriteSampleTree();
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "RoadNoUser"))) << m_road->Failure();
  const RoadReport none = RunJob(1, "RoadNoUser", "Backup");
  EXPECT_EQ(none.endLine.substr(0, 6), "KPL100") << ::testing::PrintToString(none.kplLines);
  EXPECT_TRUE(HasLine(none, "KPL034")) << ::testing::PrintToString(none.kplLines);
  EXPECT_FALSE(HasLine(none, "KPL040")) << ::testing::PrintToString(none.kplLines);
  EXPECT_FALSE(HasLine(none, "top.txt")) << ::testing::PrintToString(none.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 1 \r\n", 30)) << ServiceLog();
  EXPECT_TRUE(ServiceLogHas("No user is logged on")) << ServiceLog();
  EXPECT_FALSE(fs::exists(Sets() + "/RoadNoUser.QBS"));
  EXPECT_TRUE(fs::is_empty(Sets()));

  ASSERT_TRUE(m_road->WriteJobUserSetting("[job_user]\ndefault=" + m_user + "\n")) << m_road->Failure();
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(2, "RoadStoredUser"))) << m_road->Failure();
  const RoadReport stored = RunJob(2, "RoadStoredUser", "Backup");
  EXPECT_EQ(stored.endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(stored.kplLines);
  ASSERT_TRUE(m_road->WaitForLogLine("Backup local job end. Job id is: 2 \r\n", 30)) << ServiceLog();
  ASSERT_TRUE(fs::exists(Sets() + "/RoadStoredUser.QBS"));
  EXPECT_EQ(OwnerOf(Sets() + "/RoadStoredUser.QBS"), m_uid);
}

// A whole-disk job: the scheduler hands it on with the whole-disk code, and
// the backup service images the disk of the disk table through
// libImgcore.so into the user's folder.
class RoadWholeDiskTest : public RoadTest {
 protected:
  void BeforePrepare() override {
    char pattern[] = "/tmp/roaddiskXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_diskFolder = pattern;
    const std::string disk = m_diskFolder + "/disk0.img";
    { std::ofstream(disk, std::ios::binary).close(); }
    fs::resize_file(disk, 24ull << 20);
    WriteWholeFile(m_diskFolder + "/table", "label: dos\nstart=2048, size=40960, type=6\n");
    auto run = [](const std::vector<std::string>& argv) {
      const auto r = keepline::testing::RunProgram(argv, 60);
      EXPECT_EQ(r.exitCode, 0) << argv.front() << ": " << r.output;
    };
    run({"/bin/sh", "-c", "/usr/sbin/sfdisk -q --no-reread --no-tell-kernel '" + disk + "' < '" + m_diskFolder + "/table'"});
    run({"/usr/sbin/mkfs.fat", "-F", "16", "--offset", "2048", "-h", "2048", disk, "20480"});
    WriteWholeFile(m_diskFolder + "/data.bin", NoiseBytes(200000, 3));
    run({"/usr/bin/mcopy", "-i", disk + "@@1048576", m_diskFolder + "/data.bin", "::/DATA.BIN"});
    m_road->AddDisk(0, disk);
    m_road->AddDrive('F', ";disk=0;partition=1");
  }
  void TearDown() override {
    RoadTest::TearDown();
    std::error_code ignored;
    if (!m_diskFolder.empty()) fs::remove_all(m_diskFolder, ignored);
  }
  std::string m_diskFolder;
};

TEST_F(RoadWholeDiskTest, AWholeDiskJobTakesTheRoadWithTheWholeDiskCode) {
  RoadBackupJob job = Backup(1, "RoadDisk");
  job.disk = 0;
  ASSERT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
  ASSERT_TRUE(m_road->HandOver(1)) << m_road->Failure();
  const std::string folder = m_road->DataFolder() + "/Reports/Backup/Image/RoadDisk_1_report";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder); }, 60)) << ServiceLog();
  const auto report = m_road->WaitForReport(folder, 180);
  ASSERT_TRUE(report) << m_road->Failure();
  ASSERT_EQ(report->endLine.substr(0, 6), "KPL040") << ::testing::PrintToString(report->kplLines);
  EXPECT_TRUE(ServiceLogHas("Get a backup HD job. Job id is: 1")) << ServiceLog();
  const std::string set = ReadWholeFile(Sets() + "/RoadDisk.QPS");
  ASSERT_GE(set.size(), 52u);
  EXPECT_EQ(set.substr(set.size() - 52, 4), "ESEH");
  const std::string image = ReadWholeFile(Sets() + "/RoadDisk_F.QPF");
  ASSERT_GE(image.size(), 200000u);
  EXPECT_EQ(image.substr(image.size() - 52, 4), "ESEP");
  // The set is the console user's, as a file set is.
  for (const auto& entry : fs::directory_iterator(Sets())) EXPECT_EQ(OwnerOf(entry.path()), m_uid) << entry.path();
}

// A volume image job: the scheduler hands it on with the image code, and
// the backup service images the drive's raw FAT volume through
// libImgcore.so into the user's folder; a second run continues the chain
// with an image of the changed clusters only.
class RoadVolumeImageTest : public RoadTest {
 protected:
  void BeforePrepare() override {
    char pattern[] = "/tmp/roadvolXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_volumeFolder = pattern;
    m_volume = m_volumeFolder + "/fat16.img";
    { std::ofstream(m_volume, std::ios::binary).close(); }
    fs::resize_file(m_volume, 16ull << 20);
    Run({"/usr/sbin/mkfs.fat", "-F", "16", "-s", "4", m_volume});
    Put("first.bin", NoiseBytes(300000, 5));
    m_road->AddDrive('F', ";image=" + m_volume);
    // An image restore's target volume, written raw by the service.
    m_target = m_volumeFolder + "/target.img";
    { std::ofstream(m_target, std::ios::binary).close(); }
    m_road->AddDrive('G', ";image=" + m_target);
  }
  void TearDown() override {
    RoadTest::TearDown();
    std::error_code ignored;
    if (!m_volumeFolder.empty()) fs::remove_all(m_volumeFolder, ignored);
  }
  void Run(const std::vector<std::string>& argv) {
    const auto r = keepline::testing::RunProgram(argv, 60);
    EXPECT_EQ(r.exitCode, 0) << argv.front() << ": " << r.output;
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteWholeFile(m_volumeFolder + "/" + name, bytes);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    Run({"/usr/bin/mcopy", "-o", "-i", m_volume, m_volumeFolder + "/" + name, "::/" + name});
  }
  // Runs job `id` through the scheduler and answers its report's end line.
  std::string RunImageJob(int id, bool incremental) {
    RoadBackupJob job = Backup(id, "RoadVolume");
    job.volume = 'F';
    job.incremental = incremental;
    EXPECT_TRUE(m_road->WriteBackupJob(job)) << m_road->Failure();
    EXPECT_TRUE(m_road->HandOver(id)) << m_road->Failure();
    const std::string folder = m_road->DataFolder() + "/Reports/Backup/Image/RoadVolume_" + std::to_string(id) + "_report";
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(folder); }, 60)) << ServiceLog();
    const auto report = m_road->WaitForReport(folder, 180);
    EXPECT_TRUE(report) << m_road->Failure();
    return report ? report->endLine : std::string();
  }
  std::set<std::string> ImagesInSets() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Sets()))
      if (entry.path().extension() == ".QPF") names.insert(entry.path().filename().string());
    return names;
  }
  std::string m_volumeFolder;
  std::string m_volume;
  std::string m_target;
};

TEST_F(RoadVolumeImageTest, AVolumeImageJobTakesTheRoadAndItsSecondRunContinuesTheChain) {
  ASSERT_EQ(RunImageJob(1, false).substr(0, 6), "KPL040") << ServiceLog();
  EXPECT_TRUE(ServiceLogHas("Get a image backup job. Job id is: 1")) << ServiceLog();
  const std::set<std::string> first = ImagesInSets();
  ASSERT_EQ(first, std::set<std::string>{"RoadVolume_F.QPF"});
  const std::string full = ReadWholeFile(Sets() + "/RoadVolume_F.QPF");
  ASSERT_GE(full.size(), 300000u);
  EXPECT_EQ(full.substr(full.size() - 52, 4), "ESEP");
  EXPECT_EQ(OwnerOf(Sets() + "/RoadVolume_F.QPF"), m_uid);

  Put("second.bin", NoiseBytes(100000, 6));
  ASSERT_EQ(RunImageJob(2, true).substr(0, 6), "KPL040") << ServiceLog();
  std::set<std::string> added = ImagesInSets();
  for (const auto& name : first) added.erase(name);
  ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(ImagesInSets());
  const std::string changed = ReadWholeFile(Sets() + "/" + *added.begin());
  EXPECT_EQ(changed.substr(changed.size() - 52, 4), "ESEP");
  // Only what changed: the new file's clusters, not the first file's again.
  EXPECT_GE(changed.size(), 100000u);
  EXPECT_LT(changed.size(), 300000u);
  for (const auto& name : ImagesInSets()) EXPECT_EQ(OwnerOf(Sets() + "/" + name), m_uid) << name;
}

// An image restore through the services reads the set as the console user
// alone: his own set comes back onto the target; once only root may read it,
// the job ends as for a set that cannot be opened and no byte of the set
// reaches the target.
TEST_F(RoadVolumeImageTest, AnImageRestoreReadsTheSetAsTheConsoleUserAlone) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to act for a console user";
  ASSERT_EQ(RunImageJob(1, false).substr(0, 6), "KPL040") << ServiceLog();
  const std::string set = Sets() + "/RoadVolume_F.QPF";
  ASSERT_EQ(OwnerOf(set), m_uid);
  for (const bool rootsAlone : {false, true}) {
    SCOPED_TRACE(rootsAlone ? "a set only root may read" : "the user's own set");
    if (rootsAlone) {
      ASSERT_EQ(::chown(set.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(set.c_str(), 0600), 0);
    }
    { std::ofstream(m_target, std::ios::binary | std::ios::trunc).close(); }
    fs::resize_file(m_target, 16ull << 20);
    const int id = rootsAlone ? 4 : 3;
    ASSERT_TRUE(m_road->WriteImageRestoreJob(id, "RoadImageBack", set, 'G')) << m_road->Failure();
    ASSERT_TRUE(m_road->HandOver(id)) << m_road->Failure();
    const std::string folder =
        m_road->DataFolder() + "/Reports/Restore/Image/RoadImageBack_" + std::to_string(id) + "_report";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder); }, 60)) << ServiceLog();
    const auto report = m_road->WaitForReport(folder, 180);
    ASSERT_TRUE(report) << m_road->Failure();
    const std::string lines = ::testing::PrintToString(report->kplLines);
    const auto read = keepline::testing::RunProgram({"/usr/bin/mcopy", "-n", "-i", m_target, "::/first.bin", "-"});
    if (rootsAlone) {
      EXPECT_EQ(report->endLine.substr(0, 6), "KPL100") << lines;
      EXPECT_TRUE(HasLine(*report, "KPL125; Wrong image file!")) << lines;
      EXPECT_TRUE(ReadWholeFile(m_target) == std::string(16ull << 20, '\0')) << "the target was written";
    } else {
      EXPECT_EQ(report->endLine.substr(0, 6), "KPL040") << lines << ServiceLog();
      EXPECT_TRUE(read.exitCode == 0 && read.output == NoiseBytes(300000, 5)) << read.output.substr(0, 200);
    }
  }
}


// The road with the continuous protection service: a system bus of the
// machine root's own with the policy Twinsvc's registration installs, the
// service started by the service manager, and a clean end that leaves no
// bus, record or policy behind.
class RoadShadowServiceTest : public RoadTest {
 protected:
  void BeforePrepare() override { m_road->EnableShadowService(); }
};

TEST_F(RoadShadowServiceTest, TheShadowServiceServesOnAPrivateSystemBusAndGoesWithTheRoad) {
  const std::string address = m_road->SystemBusAddress();
  ASSERT_FALSE(address.empty());
  const char* variable = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(std::string(variable), address);
  EXPECT_TRUE(fs::exists(Root().Under("etc/dbus-1/system.d/Keepline.Twinsvc.conf")));
  // The console user, not root, reaches the service's controller.
  std::vector<std::string> call = {"/usr/bin/busctl", "--address=" + address, "call", "Keepline.Twinsvc",
                                   "/Twinsvc/JobController", "Keepline.Twinsvc.IJobController", "Count"};
  if (!m_user.empty()) call.insert(call.begin(), {"/usr/bin/setpriv", "--reuid=" + m_user, "--regid=" + std::to_string(m_gid), "--clear-groups"});
  const auto answer = keepline::testing::RunProgram(call);
  EXPECT_EQ(answer.exitCode, 0) << answer.output;
  EXPECT_EQ(answer.output, "i 0\n");
  // The file road still runs beside it.
  WriteSampleTree();
  ASSERT_TRUE(m_road->WriteBackupJob(Backup(1, "Beside"))) << m_road->Failure();
  EXPECT_FALSE(RunJob(1, "Beside", "Backup").endLine.empty());

  ASSERT_TRUE(m_road->StopAndRemoveServices()) << m_road->Failure();
  EXPECT_TRUE(m_road->SystemBusAddress().empty());
  EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
  EXPECT_NE(keepline::testing::RunProgram({"/usr/bin/busctl", "--address=" + address, "list"}).exitCode, 0)
      << "the bus ended";
  EXPECT_FALSE(fs::exists(Root().Under("etc/dbus-1/system.d/Keepline.Twinsvc.conf")));
  EXPECT_FALSE(fs::exists(platform::ServiceRecordPath(u"Twinsvc")));
}

}  // namespace
