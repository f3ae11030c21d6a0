// The local backup job with faults injected at the file layer (the tests run
// as root, so unreadable items and a full destination come from the fault
// seam): items that cannot be opened, read or listed are reported, counted
// and left out while the set is kept; a destination that fills up ends the
// job with "not enough space", removes the new set and leaves the earlier
// one as it was. The job runs in this process through RunLocalBackupJob,
// the function behind StartLocalBackup.
#include "auxcore/backup/CatalogBooking.h"
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/LocalBackupJob.h"
#include "auxcore/backup/LocalDataSink.h"
#include "auxcore/backup/ReportFile.h"
#include "auxcore/backup/ServiceIdentity.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "platform/files/FaultEnv.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

using namespace backupjob_test;

namespace {

class BackupJobFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    WriteTestPlatformIni(m_root->Path());
    platform::ReloadPathTables();
    m_control.commandWord = &m_word;
    m_control.logLock = &m_lock;
  }
  void TearDown() override {
    m_root.reset();
    platform::ReloadPathTables();
  }
  const std::string& Root() const { return m_root->Path(); }
  int Run(int id) { return RunLocalBackupJob(id, &m_control); }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  JobCommandWord m_word{0};
  CLogLock m_lock;
  JobRunControl m_control;
};

TEST_F(BackupJobFaults, UnreadableItemsAreReportedCountedAndLeftOut) {
  const std::string src = Root() + "/src";
  const std::string broken = RandomBytes(300000, 21);
  WriteAll(src + "/ok.txt", TextBytes(20000, 20));
  WriteAll(src + "/locked.txt", "no access");
  WriteAll(src + "/broken.bin", broken);
  WriteAll(src + "/closed/inside.txt", "not listed");
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.compression = true;
  job.password = "stored-form";
  job.keySize = 128;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);

  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  faults.Fail(platform::FaultOp::Open, src + "/locked.txt", EACCES);
  faults.Fail(platform::FaultOp::Read, src + "/broken.bin", EIO, 1);
  faults.Fail(platform::FaultOp::ReadDir, src + "/closed", EACCES);
  ASSERT_EQ(Run(job.id), 0);

  const fs::path reports = ReportFolder(Root(), job, 0);
  const std::string status = ReadUtf16(reports / "PC1_C.txt");
  const std::string report = ReadUtf16(reports / "PC1_C_Report.txt");
  for (const char* item : {"C:\\src\\locked.txt", "C:\\src\\broken.bin", "C:\\src\\closed"}) {
    const std::string line = std::string("KPL021; The File name: ") + item + "\r\nKPL022; Status: ";
    EXPECT_NE(status.find(line), std::string::npos) << item << "\n" << status;
    EXPECT_NE(report.find(line), std::string::npos) << item;
  }
  EXPECT_NE(status.find("KPL141"), std::string::npos);
  EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos);
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << "reported as a clean success";

  // The set stays, with its descriptor, and holds what could be read.
  const SetReadBack set = ReadBackSet(Root() + "/dest/Daily_PC1_C.QBF", true, true, u"stored-form", 128);
  ASSERT_EQ(set.problem, "");
  ASSERT_NE(FindFile(set, "C:\\src\\ok.txt"), nullptr);
  EXPECT_EQ(FindFile(set, "C:\\src\\ok.txt")->data, TextBytes(20000, 20));
  EXPECT_EQ(FindFile(set, "C:\\src\\locked.txt"), nullptr);
  EXPECT_EQ(FindFile(set, "C:\\src\\closed\\inside.txt"), nullptr);
  const StoredFile* part = FindFile(set, "C:\\src\\broken.bin");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->flags & 0x12, 0x12);
  EXPECT_LT(part->data.size(), broken.size());
  EXPECT_EQ(broken.compare(0, part->data.size(), part->data), 0);
  const Fields trailer = ParseSetFile("volume", Root() + "/dest/Daily_PC1_C.QBF");
  bool lockedMarked = false;
  for (long long i = 0; i < Num(trailer, "records.count"); ++i) {
    const std::string r = "records." + std::to_string(i) + ".";
    if (Get(trailer, r + "path") == "locked.txt") lockedMarked = (Num(trailer, r + "flags") & 0x10) != 0;
  }
  EXPECT_TRUE(lockedMarked);
  EXPECT_EQ(Get(ParseSetFile("descriptor", Root() + "/dest/Daily.QBS"), "bad"), "");
}

TEST_F(BackupJobFaults, FullDestinationEndsWithNotEnoughSpaceAndKeepsTheEarlierSet) {
  const std::string src = Root() + "/src";
  WriteAll(src + "/data.bin", RandomBytes(400000, 30));
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  ASSERT_EQ(Run(job.id), 0);
  ASSERT_NE(ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt").find("KPL040"), std::string::npos);
  const std::string volume = ReadAll(Root() + "/dest/Daily_PC1_C.QBF");
  const std::string descriptor = ReadAll(Root() + "/dest/Daily.QBS");

  WriteAll(src + "/more.bin", RandomBytes(400000, 31));
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  // Room for what is there and 64 KiB more.
  faults.LimitFolder(Root() + "/dest", volume.size() + descriptor.size() + 65536);
  ASSERT_EQ(Run(job.id), 0);

  const std::string status = ReadUtf16(ReportFolder(Root(), job, 1) / "PC1_C.txt");
  EXPECT_NE(status.find("KPL101; Not enough space!"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos);
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << "reported as success";
  const std::string report = ReadUtf16(ReportFolder(Root(), job, 1) / "PC1_C_Report.txt");
  EXPECT_NE(report.find("KPL101"), std::string::npos) << report;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Root() + "/dest")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Daily.QBS", "Daily_PC1_C.QBF"}));
  EXPECT_EQ(ReadAll(Root() + "/dest/Daily_PC1_C.QBF"), volume);
  EXPECT_EQ(ReadAll(Root() + "/dest/Daily.QBS"), descriptor);
}

// Records every sync through the file layer: the path of the descriptor it
// was given, and whether the status file had its end line by then; the
// first sync of `failing` (that path exactly) answers EIO.
class SyncRecordingEnv : public platform::EnvWrapper {
 public:
  SyncRecordingEnv(std::string status, std::string failing = "")
      : EnvWrapper(nullptr), m_status(std::move(status)), m_failing(std::move(failing)) {}
  int Sync(int fd) override {
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    const std::string path = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("?");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_synced.push_back(path);
    if (fs::exists(m_status) && ReadUtf16(m_status).find("KPL040") != std::string::npos) m_afterEnd = true;
    if (path == m_failing) {
      m_failing.clear();
      ++m_failed;
      return EIO;
    }
    return EnvWrapper::Sync(fd);
  }
  int Failed() const { return m_failed; }
  std::vector<std::string> Synced() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_synced;
  }
  bool AfterEnd() const { return m_afterEnd; }

 private:
  std::string m_status;
  std::string m_failing;
  std::mutex m_mutex;
  std::vector<std::string> m_synced;
  bool m_afterEnd = false;
  int m_failed = 0;
};

// A set the report calls complete is on the disk: every volume is synced
// once it is closed, the descriptor before its name goes in place, the
// folder after the renames that publish the set, all before the end line;
// a sync the disk refuses ends the job with a write failure, a closed
// volume's as the last one's.
TEST_F(BackupJobFaults, EveryVolumeTheDescriptorAndTheFolderAreSyncedBeforeTheEndLine) {
  const std::string src = Root() + "/src";
  WriteAll(src + "/data.bin", RandomBytes(2600000, 50));
  WriteAll(src + "/small.txt", TextBytes(3000, 51));
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.spanMiB = 11;  // about 1 MB of data per volume
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  fs::create_directories(DataFolder(Root()) + "/Logs");
  const std::string dest = fs::canonical(Root() + "/dest").string();
  {
    SyncRecordingEnv syncs((ReportFolder(Root(), job, 0) / "PC1_C.txt").string());
    platform::ScopedEnv scope(syncs);
    ASSERT_EQ(Run(job.id), 0);
    const std::string status = ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt");
    ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
    std::vector<std::string> volumes;
    for (const auto& e : fs::directory_iterator(Root() + "/dest"))
      if (e.path().extension() == ".QBF") volumes.push_back(e.path().filename().string());
    ASSERT_GE(volumes.size(), 3u);
    const std::vector<std::string> synced = syncs.Synced();
    auto count = [&](const std::string& path) { return std::count(synced.begin(), synced.end(), path); };
    // Each volume was synced once: a closed one under its closed name
    // (it goes to the disk beside the next), the last under the job's own.
    for (const std::string& volume : volumes)
      EXPECT_EQ(count(dest + "/" + volume), 1) << volume << " " << ::testing::PrintToString(synced);
    EXPECT_EQ(count(dest + "/Daily.QBS.tmp"), 1) << ::testing::PrintToString(synced);
    const auto descriptor = std::find(synced.begin(), synced.end(), dest + "/Daily.QBS.tmp");
    EXPECT_NE(std::find(descriptor, synced.end(), dest), synced.end()) << "the folder after the descriptor's rename";
    EXPECT_FALSE(syncs.AfterEnd());
  }

  // The disk refuses a sync: a write failure, never success.
  for (const char* which : {"/Daily_PC1_C_001.QBF", "/Daily_PC1_C.QBF", "/Daily.QBS.tmp", ""}) {
    fs::remove_all(Root() + "/dest");
    fs::create_directories(Root() + "/dest");
    const std::string statusPath = (ReportFolder(Root(), job, 0) / "PC1_C.txt").string();
    fs::remove_all(ReportFolder(Root(), job, 0));
    fs::remove(DataFolder(Root()) + "/Logs/Vaultsvc.log");
    SyncRecordingEnv syncs(statusPath, dest + which);
    platform::ScopedEnv scope(syncs);
    ASSERT_EQ(Run(job.id), 0);
    EXPECT_EQ(syncs.Failed(), 1) << which;
    const std::string status = ReadUtf16(statusPath);
    EXPECT_EQ(status.find("KPL040"), std::string::npos) << which << ": " << status;
    EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << which << ": " << status;
    const std::string log = ReadUtf16(DataFolder(Root()) + "/Logs/Vaultsvc.log");
    EXPECT_NE(log.find("Write file error!"), std::string::npos) << which << ": " << log;
    // What the failed set had written is gone, its closed volumes too.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Root() + "/dest")) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << which << ": " << ::testing::PrintToString(left);
  }
}

// Changes a file that the walk has already read, as a user would while the
// run is still going on, when the walk opens another chosen file; then lets
// the clock pass into the next second, so that the run ends later than the
// change.
class ChangeDuringWalkEnv : public platform::EnvWrapper {
 public:
  ChangeDuringWalkEnv(std::string trigger, std::string changed, std::string content)
      : EnvWrapper(nullptr), m_trigger(std::move(trigger)), m_changed(std::move(changed)),
        m_content(std::move(content)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (path == m_trigger && !m_done) {
      m_done = true;
      WriteAll(m_changed, m_content);
      const std::time_t changedAt = std::time(nullptr);
      for (int i = 0; i < 400 && std::time(nullptr) <= changedAt; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return EnvWrapper::Open(path, flags, mode, fd);
  }
  bool Done() const { return m_done; }

 private:
  std::string m_trigger, m_changed, m_content;
  std::atomic<bool> m_done{false};
};

TEST_F(BackupJobFaults, AFileChangedWhileTheWalkWentOnIsInTheNextIncrementalSet) {
  const std::string src = Root() + "/src";
  WriteAll(src + "/early.txt", "as the first run read it");
  WriteAll(src + "/sub/late.txt", TextBytes(20000, 41));
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.minorType = "incremental_backup";
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  // One worker reads the files in the walk's order, so the change below
  // lands after early.txt was read (with more, it may be read either way).
  job.workers = 1;
  WriteJob(Root(), job);
  // The set keeps the start to the second: the files are older than that.
  const std::time_t written = std::time(nullptr);
  for (int i = 0; i < 400 && std::time(nullptr) <= written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    // The files of a folder come before its subfolders: early.txt has been
    // read when late.txt is opened.
    ChangeDuringWalkEnv env(src + "/sub/late.txt", src + "/early.txt", "changed while the first run went on");
    platform::ScopedEnv scope(env);
    ASSERT_EQ(Run(job.id), 0);
    ASSERT_TRUE(env.Done());
  }
  const SetReadBack first = ReadBackSet(Root() + "/dest/Daily_PC1_C.QBF", false, false, u"", 0);
  ASSERT_EQ(first.problem, "");
  ASSERT_NE(FindFile(first, "C:\\src\\early.txt"), nullptr);
  EXPECT_EQ(FindFile(first, "C:\\src\\early.txt")->data, "as the first run read it");

  ASSERT_EQ(Run(job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(Root(), job, 1) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status;
  const SetReadBack second = ReadBackSet(Root() + "/dest/Daily.1_PC1_C.QBF", false, false, u"", 0);
  ASSERT_EQ(second.problem, "");
  const StoredFile* early = FindFile(second, "C:\\src\\early.txt");
  ASSERT_NE(early, nullptr) << "the change made during the first run is in no set";
  EXPECT_EQ(early->data, "changed while the first run went on");
  EXPECT_EQ(FindFile(second, "C:\\src\\sub\\late.txt"), nullptr) << "unchanged since the first run began";
}

// What a failing system throws at a point of the run, counted from the
// first call: the thread library when no thread can be made, the allocator
// when memory runs out in the middle of a group's walk.
std::atomic<int> g_faultCalls{0};
std::atomic<int> g_faultAt{0};
BackupFaultPoint g_faultPoint = BackupFaultPoint::kStartGroupThread;

void ThrowingHook(BackupFaultPoint point) {
  if (point != g_faultPoint) return;
  const int call = ++g_faultCalls;
  if (call < g_faultAt) return;
  if (point == BackupFaultPoint::kStartGroupThread)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (call == g_faultAt) throw std::bad_alloc();
}

struct HookScope {
  HookScope(BackupFaultPoint point, int at) {
    g_faultPoint = point;
    g_faultAt = at;
    g_faultCalls = 0;
    SetBackupFaultHook(ThrowingHook);
  }
  ~HookScope() { SetBackupFaultHook(nullptr); }
};

TEST_F(BackupJobFaults, NoThreadOrNoMemoryStillEndsEverySetAndItsStatusFile) {
  struct Case {
    const char* label;
    BackupFaultPoint point;
    int at;           // the first failing call
    bool kept;        // the sets are complete and described
    bool server;      // a second group, on the server
  };
  const Case cases[] = {
      {"no thread for any group", BackupFaultPoint::kStartGroupThread, 1, true, true},
      {"no thread for the second group", BackupFaultPoint::kStartGroupThread, 2, true, true},
      // One group, so that the failing call is known to be its.
      {"memory runs out in the walk", BackupFaultPoint::kBookEntry, 4, false, false},
  };
  int id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "src" + std::to_string(++id);
    WriteAll(Root() + "/" + name + "/a.txt", TextBytes(30000, 50));
    WriteAll(Root() + "/" + name + "/b.bin", RandomBytes(300000, 51));
    WriteAll(Root() + "/" + name + "/sub/c.txt", "c");
    WriteAll(Root() + "/share/" + name + "/d.txt", "on the server");
    const std::string dest = Root() + "/dest" + std::to_string(id);
    fs::create_directories(dest);
    JobSpec job;
    job.id = id;
    job.sources = {"C:\\" + name};
    if (c.server) job.sources.push_back("\\\\srv1\\share\\" + name);
    job.destination = "C:\\dest" + std::to_string(id) + "\\Daily.QBS";
    WriteJob(Root(), job);
    {
      HookScope hook(c.point, c.at);
      ASSERT_EQ(Run(job.id), 0);
      EXPECT_GE(g_faultCalls.load(), c.at);
    }
    const fs::path reports = ReportFolder(Root(), job, 0);
    for (const char* group : {"PC1_C.txt", "PC1_srv1.txt"}) {
      SCOPED_TRACE(group);
      if (!c.server && std::string(group) == "PC1_srv1.txt") continue;
      const std::string status = ReadUtf16(reports / group);
      const std::string end = "End Job Report\r\n";
      ASSERT_GE(status.size(), end.size()) << status;
      EXPECT_EQ(status.substr(status.size() - end.size()), end) << status;
      if (c.kept) {
        EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
      }
    }
    if (c.kept) {
      EXPECT_TRUE(fs::exists(dest + "/Daily.QBS"));
      EXPECT_EQ(ReadBackSet(dest + "/Daily_PC1_C.QBF", false, false, u"", 0).problem, "");
      if (c.server) {
        EXPECT_EQ(ReadBackSet(dest + "/Daily_PC1_srv1.QBF", false, false, u"", 0).problem, "");
      }
    } else {
      const std::string status = ReadUtf16(reports / "PC1_C.txt");
      EXPECT_NE(status.find("KPL102; Memory allocation failed!"), std::string::npos) << status;
      EXPECT_NE(status.find("KPL100; Error end: "), std::string::npos) << status;
      // The failed group's volume is gone; no descriptor names a broken set.
      EXPECT_FALSE(fs::exists(dest + "/Daily_PC1_C.QBF"));
      EXPECT_FALSE(fs::exists(dest + "/Daily.QBS"));
    }
  }
}

// Every file of a tree gets a write time an hour back, so that only files
// changed later count as changed for an incremental run.
void AgeTree(const std::string& top) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(top)) fs::last_write_time(e.path(), old);
}

// A change that an incremental run sees whatever the second of its set time.
void Change(const std::string& path, const std::string& content) {
  WriteAll(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(3));
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ChainOf(const Fields& d) {
  std::vector<std::string> chain;
  for (long long i = 0; i < Num(d, "chain.count"); ++i) chain.push_back(Get(d, "chain." + std::to_string(i)));
  return chain;
}

// Runs of one incremental job, one letter a run: "o" a run that succeeds,
// "f" one that fails (its destination full), "r" the report folders
// removed before the next run.
struct ChainCase {
  const char* label;
  const char* runs;
  const char* descriptor;              // the newest descriptor afterwards
  std::vector<std::string> chain;      // its chain list
};

class DescriptorChain : public BackupJobFaults, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(DescriptorChain, FollowsTheNewestSetAndNeverReusesARunNumber) {
  const ChainCase& c = GetParam();
  const std::string src = Root() + "/src";
  WriteAll(src + "/same.txt", TextBytes(30000, 40));
  WriteAll(src + "/changed.txt", "first");
  AgeTree(src);
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.minorType = "incremental_backup";
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);

  std::map<std::string, std::string> kept;  // files of good runs, as they were written
  int run = 0;
  for (const char* step = c.runs; *step; ++step) {
    if (*step == 'r') {
      fs::remove_all(DataFolder(Root()) + "/Reports");
      continue;
    }
    Change(src + "/changed.txt", "run " + std::to_string(run++));
    const auto before = FolderNames(Root() + "/dest");
    if (*step == 'f') {
      platform::FaultEnv faults;
      platform::ScopedEnv scope(faults);
      std::uint64_t used = 0;
      for (const std::string& name : before) used += fs::file_size(Root() + "/dest/" + name);
      faults.LimitFolder(Root() + "/dest", used + 65536);
      ASSERT_EQ(Run(job.id), 0);
      EXPECT_EQ(FolderNames(Root() + "/dest"), before) << "a failed run left or removed files";
    } else {
      ASSERT_EQ(Run(job.id), 0);
    }
    for (const std::string& name : before) {
      if (kept.count(name)) {
        EXPECT_EQ(ReadAll(Root() + "/dest/" + name), kept[name]) << name << " was written over";
      }
    }
    if (*step == 'o') {
      for (const std::string& name : FolderNames(Root() + "/dest")) {
        if (!kept.count(name)) kept[name] = ReadAll(Root() + "/dest/" + name);
      }
    }
  }
  const fs::path descriptor = Root() + "/dest/" + c.descriptor;
  ASSERT_TRUE(fs::exists(descriptor)) << "no descriptor; the destination holds:\n"
                                      << ::testing::PrintToString(FolderNames(Root() + "/dest"));
  const Fields d = ParseSetFile("descriptor", descriptor);
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_EQ(ChainOf(d), c.chain);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DescriptorChain,
    ::testing::Values(
        ChainCase{"AfterAFailedRun", "ofo", "Daily.2.QBS",
                  {"C:\\dest\\Daily_PC1_C.QBF", "C:\\dest\\Daily.2_PC1_C.QBF"}},
        ChainCase{"AfterTwoFailedRuns", "ooffo", "Daily.4.QBS",
                  {"C:\\dest\\Daily_PC1_C.QBF", "C:\\dest\\Daily.1_PC1_C.QBF", "C:\\dest\\Daily.4_PC1_C.QBF"}},
        ChainCase{"ReportFoldersRemoved", "oro", "Daily.1.QBS",
                  {"C:\\dest\\Daily_PC1_C.QBF", "C:\\dest\\Daily.1_PC1_C.QBF"}},
        ChainCase{"ReportFoldersRemovedThenAFailure", "oorfo", "Daily.3.QBS",
                  {"C:\\dest\\Daily_PC1_C.QBF", "C:\\dest\\Daily.1_PC1_C.QBF", "C:\\dest\\Daily.3_PC1_C.QBF"}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.label); });

// A descriptor that cannot be put in place fails the job: the report must
// not say the set was saved while no restore of the job can find it.
struct DescriptorFault {
  const char* label;
  unsigned op;
  const char* suffix;  // of the path the fault hits
};

class DescriptorFaults : public BackupJobFaults, public ::testing::WithParamInterface<DescriptorFault> {};

TEST_P(DescriptorFaults, FailTheJobInItsReport) {
  const DescriptorFault& c = GetParam();
  WriteAll(Root() + "/src/a.txt", "data");
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(c.op, Root() + "/dest/Daily.QBS" + c.suffix, EIO);
    ASSERT_EQ(Run(job.id), 0);
  }
  const std::string status = ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt");
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  // The file and the system's reason, here the fault's.
  EXPECT_NE(status.find("KPL133; Cannot write file! C:\\dest\\Daily.QBS: Input/output error\r\nKPL100; Error end: "),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("End Job Report"), std::string::npos) << status;
  const std::string report = ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C_Report.txt");
  EXPECT_NE(report.find("KPL133"), std::string::npos) << report;
  // Nothing of the run is left: neither an undescribed set nor a temporary.
  EXPECT_EQ(FolderNames(Root() + "/dest"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Each, DescriptorFaults,
    ::testing::Values(DescriptorFault{"CreateFails", platform::FaultOp::Open, ".tmp"},
                      DescriptorFault{"WriteFails", platform::FaultOp::Write, ".tmp"},
                      DescriptorFault{"RenameFails", platform::FaultOp::Rename, ""}),
    [](const ::testing::TestParamInfo<DescriptorFault>& info) { return std::string(info.param.label); });

// Reads of the set's volumes opened for reading (the verification's) see
// the first data byte changed.
class FlipFirstByteEnv : public platform::EnvWrapper {
 public:
  explicit FlipFirstByteEnv(std::string folder) : EnvWrapper(nullptr), m_folder(std::move(folder)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int rc = Target()->Open(path, flags, mode, fd);
    if (rc == 0 && (flags & O_ACCMODE) == O_RDONLY && path.rfind(m_folder, 0) == 0 && path.size() > 4 &&
        path.compare(path.size() - 4, 4, ".QBF") == 0) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_fds.insert(*fd);
    }
    return rc;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_fds.erase(fd);
    }
    return Target()->Close(fd);
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    std::int64_t position = -1;
    bool watched;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      watched = m_fds.count(fd) != 0;
    }
    if (watched) Target()->Seek(fd, 0, SEEK_CUR, &position);
    const int rc = Target()->Read(fd, buffer, count, done);
    if (rc == 0 && position == 0 && *done > 0) static_cast<unsigned char*>(buffer)[0] ^= 0x5A;
    return rc;
  }

 private:
  std::string m_folder;
  std::mutex m_lock;
  std::set<int> m_fds;
};

TEST_F(BackupJobFaults, SetWhoseCheckFindsADifferenceKeepsItsDescriptor) {
  WriteAll(Root() + "/src/a.txt", TextBytes(5000, 50));
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.compare = true;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  {
    FlipFirstByteEnv flip(Root() + "/dest/");
    platform::ScopedEnv scope(flip);
    ASSERT_EQ(Run(job.id), 0);
  }
  const std::string status = ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL141; Operation completed with some files not backed up"), std::string::npos) << status;
  EXPECT_EQ(FolderNames(Root() + "/dest"), (std::vector<std::string>{"Daily.QBS", "Daily_PC1_C.QBF"}));
  const Fields d = ParseSetFile("descriptor", Root() + "/dest/Daily.QBS");
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_EQ(Get(d, "own.0"), "C:\\dest\\Daily_PC1_C.QBF");
}



// A catalog larger than the job keeps in memory goes through the spill file
// beside the volumes: the set reads back whole through the independent
// parser, its total counts every file, and no spill file stays.
TEST_F(BackupJobFaults, ACatalogBeyondTheMemoryThresholdIsWholeInTheSet) {
  const std::string src = Root() + "/src";
  const int files = static_cast<int>(kCatalogSpillEntries) + 400;
  for (int i = 0; i < files; ++i) WriteAll(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "ab");
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  ASSERT_EQ(Run(job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt");
  ASSERT_NE(status.find("KPL040"), std::string::npos) << status.substr(0, 2000);
  const SetReadBack set = ReadBackSet(Root() + "/dest/Daily_PC1_C.QBF", false, false, u"", 0);
  ASSERT_EQ(set.problem, "");
  EXPECT_EQ(set.files.size(), static_cast<size_t>(files));
  EXPECT_EQ(set.folders.size(), 8u);
  const Fields trailer = ParseSetFile("volume", Root() + "/dest/Daily_PC1_C.QBF");
  long long stored = 0;
  for (long long i = 0; i < Num(trailer, "records.count"); ++i) {
    const std::string r = "records." + std::to_string(i) + ".";
    if (Num(trailer, r + "flags") != 0) stored += Num(trailer, r + "stored_size");
  }
  EXPECT_GT(stored, 2ll * files);
  EXPECT_NE(status.find("KPL030; Total bytes after backup: " + std::to_string(stored) + "\r\n"), std::string::npos);
  EXPECT_EQ(FolderNames(Root() + "/dest"), (std::vector<std::string>{"Daily.QBS", "Daily_PC1_C.QBF"}));
}


// A file that another open holds for writing is stored as it was when its
// volume's snapshot was taken: the volume is a real btrfs file system (an
// image mounted through a loop device), and the live file is rewritten the
// moment the engine opens the file inside the snapshot.
class RewriteOnSnapshotOpen : public platform::EnvWrapper {
 public:
  RewriteOnSnapshotOpen(std::string live, std::string text) : EnvWrapper(nullptr), m_live(std::move(live)), m_text(std::move(text)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (path.find("/.keepline-snapshots/snap-") != std::string::npos && path.find(".lock") == std::string::npos) {
      ++opens;
      WriteAll(m_live, m_text);
    }
    return EnvWrapper::Open(path, flags, mode, fd);
  }
  int opens = 0;

 private:
  std::string m_live, m_text;
};

TEST_F(BackupJobFaults, AHeldFileIsStoredAsAtTheSnapshotOfItsBtrfsVolume) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "mounting a btrfs image needs root";
  const std::string image = Root() + "/btrfs.img";
  const std::string vol = Root() + "/vol";
  fs::create_directories(vol);
  { std::ofstream(image).close(); }
  fs::resize_file(image, 128ull << 20);
  ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/mkfs.btrfs", "-q", image}).exitCode, 0);
  const auto mount = keepline::testing::RunProgram({"/bin/mount", "-o", "loop", image, vol});
  ASSERT_EQ(mount.exitCode, 0) << mount.output;
  struct Unmount {
    std::string at;
    ~Unmount() { keepline::testing::RunProgram({"/bin/umount", at}); }
  } unmount{vol};
  WriteAll(vol + "/data/held.log", "line one\n");
  WriteAll(vol + "/data/quiet.txt", "not held");
  const int writer = ::open((vol + "/data/held.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.sources = {"C:\\vol"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);

  RewriteOnSnapshotOpen env(vol + "/data/held.log", "rewritten while the backup ran\n");
  {
    platform::ScopedEnv scope(env);
    ASSERT_EQ(Run(job.id), 0);
  }
  ::close(writer);
  EXPECT_EQ(env.opens, 1) << "only the held file is read through a snapshot";
  const std::string status = ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt");
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  const SetReadBack set = ReadBackSet(Root() + "/dest/Daily_PC1_C.QBF", false, false, u"", 0);
  ASSERT_EQ(set.problem, "");
  ASSERT_NE(FindFile(set, "C:\\vol\\data\\held.log"), nullptr);
  EXPECT_EQ(FindFile(set, "C:\\vol\\data\\held.log")->data, "line one\n");
  EXPECT_EQ(FindFile(set, "C:\\vol\\data\\quiet.txt")->data, "not held");
  // The service's snapshot store at the top of the volume is no part of it.
  for (const StoredFile& f : set.files) EXPECT_EQ(f.path.find(".keepline-snapshots"), std::string::npos) << f.path;
  for (const std::string& f : set.folders) EXPECT_EQ(f.find(".keepline-snapshots"), std::string::npos) << f;
  // Every snapshot is gone with the job.
  const auto list = keepline::testing::RunProgram({"/usr/bin/btrfs", "subvolume", "list", vol});
  EXPECT_EQ(list.output, "");
}

// The data of files stored whole fills more volumes of the span size than
// a set can number (each 11 MiB volume takes about 1 MB besides its
// trailer's room): the job says so and what to do before it writes a
// volume, and leaves nothing at the destination. The large file's blocks
// are allocated, not written.
TEST_F(BackupJobFaults, ASetThatWouldNeedMoreThan255VolumesIsRefusedBeforeAVolumeIsWritten) {
  const std::string src = Root() + "/src";
  WriteAll(src + "/small.txt", TextBytes(5000, 40));
  {
    const int fd = ::open((src + "/large.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int allocated = ::posix_fallocate(fd, 0, 300000000);
    ::close(fd);
    if (allocated == EOPNOTSUPP) GTEST_SKIP() << "the test folder's file system allocates no blocks ahead";
    ASSERT_EQ(allocated, 0);
  }
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.spanMiB = 11;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  ASSERT_EQ(Run(job.id), 0);

  const std::string why =
      "The set would need more than 255 volumes of 11 MB: choose a larger span size and run the job again.\r\n";
  const fs::path reports = ReportFolder(Root(), job, 0);
  const std::string status = ReadUtf16(reports / "PC1_C.txt");
  EXPECT_NE(status.find(why + "KPL122; Fatal Error!\r\nKPL100; Error end: "), std::string::npos) << status;
  EXPECT_EQ(status.find("KPL020"), std::string::npos) << "no file was taken: " << status;
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  const std::string report = ReadUtf16(reports / "PC1_C_Report.txt");
  EXPECT_NE(report.find(why), std::string::npos) << report;
  EXPECT_NE(report.find("KPL122; Fatal Error!\r\nKPL100; Error end: "), std::string::npos) << report;
  EXPECT_TRUE(fs::is_empty(Root() + "/dest"));
}

// Found out only at the switch past the 255th volume (the data compressed
// or sparse, so its volumes could not be counted before): the status and
// report files say why the set ends and what to do.
TEST_F(BackupJobFaults, TheSwitchPastThe255thVolumeSaysWhyTheSetEnds) {
  fs::create_directories(Root() + "/dest");
  fs::create_directories(Root() + "/reports");
  CBackupJobContext job;
  job.spanSizeMiB = 1;
  SetWriterOptions options;
  options.spanSizeMiB = 1;
  job.writer = std::make_unique<CSetVolumeWriter>(options, nullptr);
  ASSERT_EQ(job.writer->Create(u"C:\\dest\\many.QBF"), 0);
  for (int i = 1; i < 255; ++i) {
    ASSERT_EQ(job.writer->Write("data", 4), 0);
    ASSERT_EQ(job.writer->SwitchVolume({}), 0) << i;
  }
  ASSERT_EQ(job.writer->VolumeNumber(), 255);
  job.StatusFile() = CreateServiceReportFile(u"C:\\reports\\status.txt");
  job.ReportFile() = CreateServiceReportFile(u"C:\\reports\\report.txt");
  ASSERT_TRUE(job.StatusFile().IsValid());
  ASSERT_TRUE(job.ReportFile().IsValid());
  WriteUnicodeMark(&job.StatusFile());
  WriteUnicodeMark(&job.ReportFile());

  auto* entry = new CCatalogEntry();
  entry->SetFlags(CCatalogEntry::kFlagData);
  job.engine.Entries().AddEntry(entry);
  LocalSinkState sink;
  sink.mode = 1;
  sink.booking.entry = entry;
  sink.roomLeft = 4;
  DWORD length = 4;
  EXPECT_EQ(WriteLocalVolumeData(reinterpret_cast<const BYTE*>("more"), &length, &sink, &job),
            kSetResultTooManyVolumes);
  job.StatusFile().Close();
  job.ReportFile().Close();
  const std::string why =
      "The set would need more than 255 volumes of 1 MB: choose a larger span size and run the job again.\r\n";
  EXPECT_EQ(ReadUtf16(Root() + "/reports/status.txt"), why);
  EXPECT_EQ(ReadUtf16(Root() + "/reports/report.txt"), why);
  job.engine.Entries().DeleteAll();
  job.writer.reset();
}

}  // namespace

namespace {

// A system call on the set's files that fails names the file and the
// system's reason on its line in the status file, where the job manager
// reads it, and in the report, and the job log says it with the code, so
// that "Cannot create file!" alone never leaves a person guessing. The
// faults come from the file layer's seam where root would pass; a folder in
// a volume's place and a destination under a file are real.
struct SystemFailure {
  const char* label;
  std::function<void(const std::string& root, platform::FaultEnv& faults)> arrange;
  const char* destination;  // of the job
  const char* line;         // of the status file and the report
};

class SystemFailures : public BackupJobFaults, public ::testing::WithParamInterface<SystemFailure> {};

TEST_P(SystemFailures, NameThePathAndTheSystemsReason) {
  const SystemFailure& c = GetParam();
  // Seeded data larger than the full disk's room.
  WriteAll(Root() + "/src/a.bin", RandomBytes(300000, 95));
  WriteAll(Root() + "/src/b.txt", TextBytes(20000, 96));
  fs::create_directories(Root() + "/dest");
  JobSpec job;
  job.sources = {"C:\\src"};
  job.destination = c.destination;
  WriteJob(Root(), job);
  // The service's log folder, made where the service starts.
  fs::create_directories(DataFolder(Root()) + "/Logs");
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    c.arrange(Root(), faults);
    ASSERT_EQ(Run(job.id), 0);
  }
  const fs::path reports = ReportFolder(Root(), job, 0);
  const std::string status = ReadUtf16(reports / "PC1_C.txt");
  const std::string report = ReadUtf16(reports / "PC1_C_Report.txt");
  const std::string line = std::string(c.line) + "\r\n";
  EXPECT_NE(status.find(line + "KPL100; Error end: "), std::string::npos) << status;
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_EQ(status.find("KPL040"), std::string::npos) << status;
  // The log's line: the same file and reason, then the code.
  const std::string failure = std::string(c.line).substr(std::string(c.line).find("! ") + 2);
  const std::string log = ReadUtf16(DataFolder(Root()) + "/Logs/Vaultsvc.log");
  EXPECT_NE(log.find(failure + " [LastError = "), std::string::npos) << log;
}

// Without its status file a job has no line a person reads but the log's:
// that one names the status file and the reason.
TEST_F(BackupJobFaults, AStatusFileThatCannotBeMadeIsNamedInTheLog) {
  WriteAll(Root() + "/src/a.txt", "data");
  fs::create_directories(Root() + "/dest");
  fs::create_directories(DataFolder(Root()) + "/Logs");
  JobSpec job;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scope(faults);
    faults.Fail(platform::FaultOp::Open, (ReportFolder(Root(), job, 0) / "PC1_C.txt").string(), EACCES);
    Run(job.id);
  }
  EXPECT_FALSE(fs::exists(ReportFolder(Root(), job, 0) / "PC1_C.txt"));
  const std::string log = ReadUtf16(DataFolder(Root()) + "/Logs/Vaultsvc.log");
  EXPECT_NE(log.find("Create file error! "), std::string::npos) << log;
  EXPECT_NE(log.find("\\PC1_C.txt: Permission denied [LastError = 5]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Each, SystemFailures,
    ::testing::Values(
        SystemFailure{"DestinationRefused",
                      [](const std::string& root, platform::FaultEnv& faults) {
                        faults.Fail(platform::FaultOp::Open, root + "/dest/Daily_PC1_C.QBF", EACCES);
                      },
                      "C:\\dest\\Daily.QBS", "KPL131; Cannot create file! C:\\dest\\Daily_PC1_C.QBF: Permission denied"},
        // Code 5 as well, told apart by the system's word.
        SystemFailure{"ReadOnlyFileSystem",
                      [](const std::string& root, platform::FaultEnv& faults) {
                        faults.Fail(platform::FaultOp::Open, root + "/dest/Daily_PC1_C.QBF", EROFS);
                      },
                      "C:\\dest\\Daily.QBS",
                      "KPL131; Cannot create file! C:\\dest\\Daily_PC1_C.QBF: Read-only file system"},
        SystemFailure{"DestinationUnderAFile",
                      [](const std::string& root, platform::FaultEnv&) { WriteAll(root + "/plain", "a file"); },
                      "C:\\plain\\Daily.QBS", "KPL131; Cannot create file! C:\\plain\\Daily_PC1_C.QBF: Not a directory"},
        SystemFailure{"MissingFolder", [](const std::string&, platform::FaultEnv&) {},
                      "C:\\gone\\Daily.QBS", "KPL131; Cannot create file! C:\\gone\\Daily_PC1_C.QBF: No such file or directory"},
        SystemFailure{"WriteFails",
                      [](const std::string& root, platform::FaultEnv& faults) {
                        faults.Fail(platform::FaultOp::Write, root + "/dest/Daily_PC1_C.QBF", EIO);
                      },
                      "C:\\dest\\Daily.QBS", "KPL133; Cannot write file! C:\\dest\\Daily_PC1_C.QBF: Input/output error"},
        // A disk that fills while the job writes, after the room it had
        // at the start was counted.
        SystemFailure{"DiskFilledOnTheWay",
                      [](const std::string& root, platform::FaultEnv& faults) {
                        faults.Fail(platform::FaultOp::Write, root + "/dest/Daily_PC1_C.QBF", ENOSPC, 1);
                      },
                      "C:\\dest\\Daily.QBS",
                      "KPL133; Cannot write file! C:\\dest\\Daily_PC1_C.QBF: No space left on device"}),
    [](const ::testing::TestParamInfo<SystemFailure>& info) { return std::string(info.param.label); });

}  // namespace
