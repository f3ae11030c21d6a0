// The local backup job killed in the middle of an incremental run: the run
// goes on in a child process of the test (the real engine, forked), whose
// file layer raises SIGKILL at a chosen call (a source file opened by the
// walk, a write into the volume, the rename that puts the descriptor in
// place). The next run in this process must name and remove what the dead
// run left unfinished, keep every volume whose trailer is whole, write its
// descriptor chained to the newest good set, and the chain must restore to
// the tree as it is now.
#include "auxcore/backup/EngineJobs.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/LocalRestoreJob.h"
#include "common/JobContext.h"
#include "common/JobLog.h"
#include "common/LogLock.h"
#include "platform/files/Env.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

using namespace backupjob_test;

namespace {

enum class KillPoint { kWalk, kVolume, kDescriptorRename };

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Kills the process at the chosen call.
class KillEnv : public platform::EnvWrapper {
 public:
  KillEnv(KillPoint point, std::string walkFile, std::string destination)
      : EnvWrapper(nullptr), m_point(point), m_walkFile(std::move(walkFile)), m_destination(std::move(destination)) {}

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    if (m_point == KillPoint::kWalk && path == m_walkFile) ::raise(SIGKILL);
    const int rc = Target()->Open(path, flags, mode, fd);
    if (rc == 0 && (flags & O_CREAT) && path.rfind(m_destination, 0) == 0 && EndsWith(path, ".QBF")) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_volumes.insert(*fd);
    }
    return rc;
  }
  // The walk's files are opened relative to their folders.
  int OpenAt(int dirFd, const std::string& folder, const std::string& name, int flags, mode_t mode, int* fd) override {
    if (m_point == KillPoint::kWalk && folder + "/" + name == m_walkFile) ::raise(SIGKILL);
    return Target()->OpenAt(dirFd, folder, name, flags, mode, fd);
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    if (m_point == KillPoint::kVolume) {
      std::lock_guard<std::mutex> lock(m_lock);
      // Well inside the changed large file's data.
      if (m_volumes.count(fd) && (m_written += count) > (1u << 20)) ::raise(SIGKILL);
    }
    return Target()->Write(fd, buffer, count, done);
  }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    if (m_point == KillPoint::kDescriptorRename && EndsWith(from, ".QBS.tmp")) ::raise(SIGKILL);
    return Target()->Rename(from, to, replace);
  }

 private:
  KillPoint m_point;
  std::string m_walkFile;
  std::string m_destination;
  std::mutex m_lock;
  std::set<int> m_volumes;
  std::size_t m_written = 0;
};

void AgeTree(const std::string& top) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(top)) fs::last_write_time(e.path(), old);
}

// A change that an incremental run sees whatever the second of its set time.
void Change(const std::string& path, const std::string& content) {
  WriteAll(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(3));
}

std::map<std::string, std::string> TreeFiles(const std::string& top) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), top).string()] = ReadAll(e.path());
  }
  return files;
}

struct CrashCase {
  const char* label;
  KillPoint point;
  std::vector<std::string> unfinished;  // what the dead run leaves, to be removed
  std::vector<std::string> whole;       // what it leaves whole, to be kept
};

class BackupJobCrash : public ::testing::TestWithParam<CrashCase> {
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

  // Runs the job in a child process that the file layer kills; true when
  // the child died of SIGKILL.
  bool RunKilled(int id, KillPoint point) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      KillEnv env(point, Root() + "/src/sub/x.txt", Root() + "/dest/");
      platform::ScopedEnv scope(env);
      Run(id);
      ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  JobCommandWord m_word{0};
  CLogLock m_lock;
  JobRunControl m_control;
};

TEST_P(BackupJobCrash, NextRunCleansUpChainsToTheNewestGoodSetAndRestores) {
  const CrashCase& c = GetParam();
  const std::string src = Root() + "/src";
  const std::string dest = Root() + "/dest";
  WriteAll(src + "/a.txt", TextBytes(20000, 60));
  WriteAll(src + "/sub/x.txt", "x, first");
  WriteAll(src + "/big.bin", RandomBytes(3u << 20, 61));
  AgeTree(src);
  fs::create_directories(dest);
  JobSpec job;
  job.minorType = "incremental_backup";
  job.compression = true;
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Daily.QBS";
  WriteJob(Root(), job);
  ASSERT_EQ(Run(job.id), 0);
  ASSERT_NE(ReadUtf16(ReportFolder(Root(), job, 0) / "PC1_C.txt").find("KPL040"), std::string::npos);
  const std::string fullVolume = ReadAll(dest + "/Daily_PC1_C.QBF");

  Change(src + "/sub/x.txt", "x, second");
  Change(src + "/big.bin", RandomBytes(3u << 20, 62));
  Change(src + "/new.txt", "new in the killed run");
  ASSERT_TRUE(RunKilled(job.id, c.point)) << "the child was not killed";
  for (const std::string& name : c.unfinished) ASSERT_TRUE(fs::exists(dest + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(dest + "/Daily.1.QBS"));
  std::map<std::string, std::string> whole;
  for (const std::string& name : c.whole) whole[name] = ReadAll(dest + "/" + name);

  Change(src + "/a.txt", "a, changed after the crash");
  ASSERT_EQ(Run(job.id), 0);
  const std::string status = ReadUtf16(ReportFolder(Root(), job, 2) / "PC1_C.txt");
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  for (const std::string& name : c.unfinished) {
    EXPECT_FALSE(fs::exists(dest + "/" + name)) << name << " was left";
    EXPECT_NE(status.find("C:\\dest\\" + name), std::string::npos) << name << " is not named in\n" << status;
  }
  for (const auto& [name, bytes] : whole) EXPECT_EQ(ReadAll(dest + "/" + name), bytes) << name;
  EXPECT_EQ(ReadAll(dest + "/Daily_PC1_C.QBF"), fullVolume);

  const Fields d = ParseSetFile("descriptor", dest + "/Daily.2.QBS");
  ASSERT_EQ(Get(d, "bad"), "");
  EXPECT_EQ(Num(d, "chain.count"), 2);
  EXPECT_EQ(Get(d, "chain.0"), "C:\\dest\\Daily_PC1_C.QBF");
  EXPECT_EQ(Get(d, "chain.1"), "C:\\dest\\Daily.2_PC1_C.QBF");

  // The chain restores the tree as it is now.
  WriteAll(DataFolder(Root()) + "/Jobs/90.bjf",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"90\" name=\"Restore\" major_type=\"standard\" "
           "minor_type=\"restore\" replace=\"0\" accumulative_restore=\"1\"><source><host name=\"PC1\" "
           "ip=\"10.0.0.1\"><filesystem><node path=\"C:\\src\"/></filesystem></host></source><destination "
           "host=\"\" ip=\"\"><path value=\"C:\\restored\"/></destination><backup_file path=\"C:\\dest\\Daily.2.QBS\" "
           "host=\"PC1\" ip=\"10.0.0.1\"/><notification email=\"\" from=\"\"/></job_def>\n");
  fs::create_directories(Root() + "/restored");
  CJobLog log;
  log.Open(nullptr, platform::FileHandle(), 90);
  JobCommandWord word{0};
  CLocalRestoreJob restore(log, &word, nullptr, nullptr);
  EXPECT_EQ(restore.Run(nullptr, 90), 0u);
  EXPECT_EQ(TreeFiles(Root() + "/restored/src"), TreeFiles(src));
}

INSTANTIATE_TEST_SUITE_P(
    At, BackupJobCrash,
    ::testing::Values(CrashCase{"TheWalk", KillPoint::kWalk, {"Daily.1_PC1_C.QBF"}, {}},
                      CrashCase{"AVolumeWrite", KillPoint::kVolume, {"Daily.1_PC1_C.QBF"}, {}},
                      CrashCase{"TheDescriptorRename", KillPoint::kDescriptorRename, {"Daily.1.QBS.tmp"},
                                {"Daily.1_PC1_C.QBF"}}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.label); });

}  // namespace
