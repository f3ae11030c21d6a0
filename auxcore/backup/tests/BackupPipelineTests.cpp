// The file backup on several workers against the same job on one: for the
// same tree and settings the volumes, the descriptor and the report files
// are the same bytes (the clock and the cipher's random bytes are pinned, so
// that two runs can be compared at all), with and without LZ and AES, in
// spanned volumes and to an FTP server on loopback; and a fault at any
// stage (a read error inside a file, a full disk, a cancel while the
// workers' queues are full, no memory in a worker) ends the job with the
// same code, the same report lines and the same files left behind. The job
// runs in this process through RunLocalBackupJob.
#include "auxcore/backup/LocalBackupJob.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/backup/tests/FtpServerSupport.h"
#include "common/AesStream.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "jobdef/JobPassword.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FaultEnv.h"
#include "platform/paths/PathMap.h"
#include "testing/SpawnLogged.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

using namespace backupjob_test;

namespace {

constexpr int kWorkers = 4;
// The byte budget of the pipeline on kWorkers workers or more (2 MiB each,
// 4 MiB at most).
constexpr int kBudgetMiB = 4;

void PinnedClock(FILETIME* now) { *now = platform::UnixToFileTime(1767261600, 0); }
void PinnedRandom(BYTE* out, size_t n) { std::memset(out, 0x5A, n); }

struct PinnedRun {
  PinnedRun() {
    platform::SetClockForTests(PinnedClock);
    CAesStream::SetRandomSourceForTests(PinnedRandom);
  }
  ~PinnedRun() {
    platform::SetClockForTests(nullptr);
    CAesStream::SetRandomSourceForTests(nullptr);
  }
};

// A tree of `files` files in folders of 100: most of a few KiB of text,
// every `bigEvery`-th of 300 KB (several blocks, half of them random, so
// that volumes of 1 MiB split them), some empty. Some files and a folder
// have stored attribute bits (hidden, system, read-only, the archive bit
// cleared, cleared and then written again), some a user xattr of their own
// or a second name.
void MakeTree(const std::string& folder, int files, int bigEvery = 40) {
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i) {
    const std::string path = folder + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
    std::string bytes;
    const auto seed = static_cast<unsigned>(i);
    if (i % bigEvery == 7) bytes = (i / bigEvery) % 2 ? RandomBytes(300000, seed) : TextBytes(300000, seed);
    else if (i % 13 != 5) bytes = TextBytes(static_cast<size_t>(50 + (i * 37) % 3000), seed);
    WriteAll(path, bytes);
    DWORD bits = 0;
    if (i % 7 == 3) bits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    else if (i % 11 == 4 || i % 23 == 6) bits = FILE_ATTRIBUTE_NORMAL;
    else if (i % 19 == 2) bits = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    if (bits != 0) {
      ASSERT_TRUE(platform::SetFileAttributesLinux(path, bits)) << path;
    }
    if (i % 23 == 6) {
      // Written since its bits were stored: the archive bit is back.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    if (i % 17 == 1) {
      ASSERT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0) << path;
    }
    // A second name, booked with the file's bits; its data is the first's.
    if (i % 29 == 3) fs::create_hard_link(path, folder + "/d" + std::to_string(i / 100) + "/g" + std::to_string(i) + ".dat");
  }
  if (files > 100) {
    ASSERT_TRUE(platform::SetFileAttributesLinux(folder + "/d1", FILE_ATTRIBUTE_HIDDEN)) << folder;
  }
}

// Reading a file or listing a folder would move its access time, which the
// set stores: every access time is put ahead of the clock, where the kernel
// leaves it alone.
void PinAccessTimes(const std::string& folder) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += 12 * 3600;
  times[0].tv_nsec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  std::vector<std::string> paths{folder};
  for (const auto& e : fs::recursive_directory_iterator(folder)) paths.push_back(e.path().string());
  for (const std::string& p : paths) ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every file under `folder`, by its path below it.
std::map<std::string, std::string> FilesUnder(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = ReadAll(e.path());
  }
  return files;
}

// The report files without the lines that tell the speed and the time left,
// which follow the wall clock.
std::map<std::string, std::string> ReportsOf(const fs::path& folder) {
  std::map<std::string, std::string> reports;
  for (const auto& [name, bytes] : FilesUnder(folder)) {
    (void)bytes;
    std::istringstream in(ReadUtf16(folder / name));
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find("KB/s") != std::string::npos || line.find("MB/s") != std::string::npos ||
          line.rfind("KPL026; Remaining:", 0) == 0)
        continue;
      kept += line + "\n";
    }
    reports[name] = kept;
  }
  return reports;
}

struct RunResult {
  int rc = -1;
  std::map<std::string, std::string> set;      // the destination's files
  std::map<std::string, std::string> reports;  // the report folder's files, as text
};

bool operator==(const RunResult& a, const RunResult& b) {
  return a.rc == b.rc && a.set == b.set && a.reports == b.reports;
}

std::string Describe(const RunResult& a, const RunResult& b) {
  std::ostringstream out;
  out << "rc " << a.rc << " / " << b.rc << "; files " << a.set.size() << " / " << b.set.size();
  for (const auto& [name, bytes] : a.set) {
    auto it = b.set.find(name);
    if (it == b.set.end()) out << "; only with one worker: " << name;
    else if (it->second != bytes) out << "; differs: " << name << " (" << bytes.size() << " / " << it->second.size() << " bytes)";
  }
  for (const auto& [name, text] : a.reports) {
    auto it = b.reports.find(name);
    if (it == b.reports.end() || it->second != text)
      out << "\n--- report " << name << " with one worker:\n" << text << "\n--- with " << kWorkers << ":\n"
          << (it == b.reports.end() ? std::string("(none)") : it->second);
  }
  return out.str();
}

class BackupPipeline : public ::testing::Test {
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

  // Runs the job with the given workers, takes what it left in `dest` and
  // its reports, and clears both, so that the next run starts as this one.
  RunResult RunWith(JobSpec job, int workers, const fs::path& dest) {
    job.workers = workers;
    WriteJob(Root(), job);
    m_word.store(0);
    RunResult r;
    {
      PinnedRun pinned;
      r.rc = RunLocalBackupJob(job.id, &m_control);
    }
    r.set = FilesUnder(dest);
    const fs::path reports = ReportFolder(Root(), job, 0);
    r.reports = ReportsOf(reports);
    std::error_code ec;
    fs::remove_all(reports, ec);
    for (const auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path(), ec);
    return r;
  }

  JobSpec Job(const std::string& codecs) const {
    JobSpec job;
    job.id = 61;
    job.name = "Pipe";
    job.compression = codecs.find("lz") != std::string::npos;
    if (codecs.find("aes") != std::string::npos) {
      job.password = platform::ToUtf8(EncodePassword(u"pipeline set").str());
      job.keySize = 256;
    }
    job.sources = {"C:\\src"};
    job.destination = "C:\\dest\\Pipe.QBS";
    return job;
  }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  JobCommandWord m_word{0};
  CLogLock m_lock;
  JobRunControl m_control;
};

struct IdentityCase {
  const char* name;
  int files;
  int bigEvery;
  const char* codecs;  // "", "lz", "aes", "lz+aes"
  int spanMiB;
  int largeFiles = 0;  // files of 6 MiB besides: their blocks are encoded by several workers
};

// A file of `bytes` whose blocks compress in turns well and not at all.
void WriteLargeFile(const std::string& path, size_t bytes, unsigned seed) {
  std::string data;
  for (unsigned part = 0; data.size() < bytes; ++part)
    data += part % 3 == 2 ? RandomBytes(700000, seed + part) : TextBytes(700000, seed + part);
  data.resize(bytes);
  WriteAll(path, data);
}

// A volume keeps 10 MiB free for its trailer: a span of 11 MiB holds about
// 1 MiB of data. The trailer's catalog of 20,000 entries needs more room.
constexpr int kSpan1MiB = 11;

TEST_F(BackupPipeline, WritesTheSameSetAsOneWorker) {
  const IdentityCase cases[] = {
      {"no file", 0, 40, "lz+aes", 0},
      {"one file", 1, 40, "lz+aes", 0},
      {"300 files, plain, 1 MiB volumes", 300, 40, "", kSpan1MiB},
      {"300 files, LZ, 1 MiB volumes", 300, 40, "lz", kSpan1MiB},
      {"300 files, AES, 1 MiB volumes", 300, 40, "aes", kSpan1MiB},
      {"300 files, LZ and AES, 1 MiB volumes", 300, 40, "lz+aes", kSpan1MiB},
      {"3000 files, plain, 1 MiB volumes", 3000, 100, "", kSpan1MiB},
      {"3000 files, LZ", 3000, 100, "lz", 0},
      {"3000 files, AES, 1 MiB volumes", 3000, 100, "aes", kSpan1MiB},
      {"3000 files, LZ and AES", 3000, 100, "lz+aes", 0},
      {"20000 files, LZ and AES, 6 MiB volumes", 20000, 1000, "lz+aes", kSpan1MiB + 5},
      {"large files, plain", 30, 40, "", 0, 2},
      {"large files, LZ, 1 MiB volumes", 30, 40, "lz", kSpan1MiB, 2},
      {"large files, AES", 30, 40, "aes", 0, 2},
      {"large files, LZ and AES, 1 MiB volumes", 30, 40, "lz+aes", kSpan1MiB, 2},
  };
  const std::string dest = Root() + "/dest";
  int made = -1;
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.files * 10 + c.largeFiles != made) {
      std::error_code ec;
      fs::remove_all(Root() + "/src", ec);
      if (c.files == 0) fs::create_directories(Root() + "/src");
      else MakeTree(Root() + "/src", c.files, c.bigEvery);
      for (int i = 0; i < c.largeFiles; ++i)
        WriteLargeFile(Root() + "/src/large/l" + std::to_string(i) + ".bin", (6u << 20) + 1000u * i, 900 + 10 * i);
      PinAccessTimes(Root() + "/src");
      made = c.files * 10 + c.largeFiles;
    }
    fs::create_directories(dest);
    JobSpec job = Job(c.codecs);
    job.spanMiB = c.spanMiB;
    const RunResult one = RunWith(job, 1, dest);
    const RunResult many = RunWith(job, kWorkers, dest);
    ASSERT_FALSE(one.set.empty()) << (one.reports.empty() ? std::string() : one.reports.begin()->second);
    if (c.spanMiB != 0) {
      EXPECT_GE(one.set.size(), 3u) << "the set spans volumes";
    }
    EXPECT_TRUE(one == many) << Describe(one, many);
    const auto status = one.reports.find("PC1_C.txt");
    ASSERT_NE(status, one.reports.end());
    EXPECT_NE(status->second.find("KPL040"), std::string::npos) << status->second;
  }
}

TEST_F(BackupPipeline, WritesTheSameSetToAnFtpServer) {
  FtpServer server;
  ASSERT_TRUE(server.Start(Root() + "/ftpwork"));
  MakeTree(Root() + "/src", 3000);
  PinAccessTimes(Root() + "/src");
  JobSpec job = Job("lz+aes");
  job.destination = "/backup/Pipe.QBS";
  job.ftpHost = "127.0.0.1";
  job.ftpUser = "backup";
  job.ftpPassword = platform::ToUtf8(EncodePassword(u"ftp-pass").str());
  job.ftpPort = server.Port();
  fs::create_directories(server.Root() / "backup");
  const RunResult one = RunWith(job, 1, server.Root());
  fs::create_directories(server.Root() / "backup");
  const RunResult many = RunWith(job, kWorkers, server.Root());
  ASSERT_EQ(one.rc, 0);
  EXPECT_NE(one.set.find("backup/Pipe_PC1_C.QBF"), one.set.end());
  EXPECT_TRUE(one == many) << Describe(one, many);
}

// A destination write that waits until the test lets it go: the third one
// (the writer's output, and so its writes, are the same with any number of
// workers); the source reads are counted.
class HeldWriteEnv : public platform::EnvWrapper {
 public:
  HeldWriteEnv(std::string source, std::string dest)
      : EnvWrapper(nullptr), m_source(std::move(source)), m_dest(std::move(dest)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override {
    const int rc = Target()->Open(path, flags, mode, fd);
    if (rc == 0) Note(path, *fd);
    return rc;
  }
  // The workers open the walk's files relative to their folders.
  int OpenAt(int dirFd, const std::string& folder, const std::string& name, int flags, mode_t mode, int* fd) override {
    const int rc = Target()->OpenAt(dirFd, folder, name, flags, mode, fd);
    if (rc == 0) Note(folder + "/" + name, *fd);
    return rc;
  }
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_sourceFds.count(fd)) ++m_reads;
    }
    m_changed.notify_all();
    return Target()->Read(fd, buffer, count, done);
  }
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override {
    {
      std::unique_lock<std::mutex> guard(m_mutex);
      if (!m_held && m_destFds.count(fd) && ++m_destWrites == 3) {
        m_held = true;
        m_holding = true;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return !m_holding; });
      }
    }
    return Target()->Write(fd, buffer, count, done);
  }
  // Waits until a write is held and at least `reads` source reads were made.
  bool WaitHeld(int reads, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, limit, [&] { return m_holding && m_reads >= reads; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_holding = false;
    }
    m_changed.notify_all();
  }
  int Reads() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_reads;
  }

 private:
  void Note(const std::string& path, int fd) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (path.rfind(m_source, 0) == 0) m_sourceFds.insert(fd);
    else m_sourceFds.erase(fd);
    if (path.rfind(m_dest, 0) == 0) m_destFds.insert(fd);
    else m_destFds.erase(fd);
  }

  std::string m_source, m_dest;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::set<int> m_sourceFds, m_destFds;
  int m_reads = 0;
  int m_destWrites = 0;
  bool m_held = false;
  bool m_holding = false;
};

std::atomic<bool> g_noMemory{false};
void NoMemoryHook(BackupFaultPoint point) {
  if (point == BackupFaultPoint::kEncodeBlock && g_noMemory.load()) throw std::bad_alloc();
}

TEST_F(BackupPipeline, FaultsEndTheJobAsOnOneWorker) {
  const std::string src = Root() + "/src";
  // 24 files of 1 MiB of random bytes: more than the workers' queues hold.
  for (int i = 0; i < 24; ++i) WriteAll(src + "/big/b" + std::to_string(100 + i) + ".bin", RandomBytes(1 << 20, 500 + i));
  MakeTree(src + "/small", 300);
  // A file whose blocks several workers encode.
  WriteLargeFile(src + "/large/l0.bin", 6u << 20, 950);
  PinAccessTimes(src);
  const std::string dest = Root() + "/dest";
  fs::create_directories(dest);

  struct Fault {
    const char* name;
    std::function<void(platform::FaultEnv&)> arm;
    const char* unreadable;  // the file the report names; null: the job fails
  };
  const Fault faults[] = {
      {"a read error in the middle of a file",
       [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Read, src + "/big/b105.bin", EIO, 2); }, "b105.bin"},
      {"a read error in the middle of a large file",
       [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Read, src + "/large/l0.bin", EIO, 13); }, "l0.bin"},
      {"the disk full during a write", [&](platform::FaultEnv& f) { f.DiskFullAfter(6 << 20, dest); }, nullptr},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    RunResult runs[2];
    for (int k = 0; k < 2; ++k) {
      platform::FaultEnv env;
      platform::ScopedEnv scope(env);
      fault.arm(env);
      runs[k] = RunWith(Job("lz+aes"), k == 0 ? 1 : kWorkers, dest);
    }
    EXPECT_TRUE(runs[0] == runs[1]) << Describe(runs[0], runs[1]);
    if (fault.unreadable) {
      EXPECT_EQ(runs[0].rc, 0);
      EXPECT_NE(runs[0].reports["PC1_C.txt"].find(fault.unreadable), std::string::npos);
    } else {
      EXPECT_TRUE(runs[0].set.empty()) << "a set that did not fit is removed";
      EXPECT_NE(runs[0].reports["PC1_C.txt"].find("KPL"), std::string::npos);
    }
  }

  {
    SCOPED_TRACE("no memory in a worker");
    g_noMemory = true;
    SetBackupFaultHook(NoMemoryHook);
    const RunResult one = RunWith(Job("lz"), 1, dest);
    const RunResult many = RunWith(Job("lz"), kWorkers, dest);
    SetBackupFaultHook(nullptr);
    g_noMemory = false;
    EXPECT_TRUE(one == many) << Describe(one, many);
    EXPECT_TRUE(one.set.empty());
  }

  {
    SCOPED_TRACE("a cancel while every queue is full");
    RunResult runs[2];
    int readsWhileHeld[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      m_word.store(0);
      HeldWriteEnv env(src, dest);
      platform::ScopedEnv scope(env);
      std::thread canceller([&] {
        // One worker reads nothing ahead; several fill the queue (its
        // budget, in reads of 256 KiB) and wait for the writer.
        const bool held = env.WaitHeld(k == 0 ? 0 : kBudgetMiB * 4);
        readsWhileHeld[k] = env.Reads();
        m_word.store(kJobCommandCancel);
        (void)held;
        env.Release();
      });
      JobSpec job = Job("");
      job.workers = k == 0 ? 1 : kWorkers;
      WriteJob(Root(), job);
      RunResult& r = runs[k];
      {
        PinnedRun pinned;
        r.rc = RunLocalBackupJob(job.id, &m_control);
      }
      canceller.join();
      r.set = FilesUnder(dest);
      r.reports = ReportsOf(ReportFolder(Root(), job, 0));
      std::error_code ec;
      fs::remove_all(ReportFolder(Root(), job, 0), ec);
      for (const auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path(), ec);
    }
    EXPECT_GE(readsWhileHeld[1], kBudgetMiB * 4) << "the workers read ahead while the writer waited";
    EXPECT_TRUE(runs[0] == runs[1]) << Describe(runs[0], runs[1]);
    EXPECT_NE(runs[0].reports["PC1_C.txt"].find("KPL"), std::string::npos);
  }
}

// While the writer is held inside a large file, the workers read that file
// ahead only as far as the byte budget (2 MiB per worker, 4 MiB at most)
// lets them: its blocks do not pile up whole in memory when the disk is
// slower than the reads; nor do the blocks of a large file after the one the
// writer is in. Then the job goes on and ends as usual.
TEST_F(BackupPipeline, HoldsTheFileBeingWrittenToTheByteBudget) {
  // Random bytes: without codecs the workers' blocks cost a copy each, so
  // without a bound they would read the whole file at once.
  constexpr int kFileMiB = 96;
  struct Case {
    const char* name;
    int earlierMiB;      // a file before the large one, inside which the writer is held; 0: none
    const char* codecs;  // as Job() takes them
    int bound;           // reads of 256 KiB that must not all come while the writer is held
    int workers;
  };
  const Case cases[] = {
      // The budget of all workers twice (the blocks queued and the batch the
      // writer took before it was held), plus the blocks out for encoding
      // and one in each worker's hands, is under half the large file; the
      // file before it may be read whole.
      {"the writer held in the large file", 0, "", kFileMiB * 4 / 2, kWorkers},
      {"the writer held in a file before the large one", 24, "", 24 * 4 + kFileMiB * 4 / 2, kWorkers},
      // Each block of random bytes waits in a cipher buffer of 512 KiB: the
      // budget twice over in those (the batch the writer holds, the blocks
      // queued or out for encoding), the two blocks written and the one
      // being read, whatever the workers' number. Blocks out for encoding,
      // when they did not count, came to two more for each worker.
      {"LZ and AES on many workers, the writer held in the large file", 0, "lz aes", 2 * kBudgetMiB * 2 + 4,
       4 * kWorkers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Root() + "/src";
    const std::string dest = Root() + "/dest";
    std::error_code ec;
    fs::remove_all(src, ec);
    fs::remove_all(dest, ec);
    if (c.earlierMiB != 0) WriteAll(src + "/a.bin", RandomBytes(static_cast<size_t>(c.earlierMiB) << 20, 76));
    WriteAll(src + "/large.bin", RandomBytes(static_cast<size_t>(kFileMiB) << 20, 77));
    PinAccessTimes(src);
    fs::create_directories(dest);
    static_assert(2 * kBudgetMiB * 4 + 3 * kWorkers < kFileMiB * 4 / 2);
    const int bound = c.bound;

    HeldWriteEnv env(src, dest);
    platform::ScopedEnv scope(env);
    bool readPastBound = true;
    int readsWhileHeld = 0;
    std::thread watcher([&] {
      // A state that must not come: the wait runs out in the sound case.
      readPastBound = env.WaitHeld(bound, std::chrono::seconds(3));
      readsWhileHeld = env.Reads();
      env.Release();
    });
    JobSpec job = Job(c.codecs);
    job.workers = c.workers;
    WriteJob(Root(), job);
    int rc = -1;
    {
      PinnedRun pinned;
      rc = RunLocalBackupJob(job.id, &m_control);
    }
    watcher.join();
    EXPECT_FALSE(readPastBound) << readsWhileHeld << " reads of 256 KiB while the writer was held";
    EXPECT_GT(readsWhileHeld, 4) << "the workers read ahead at all";
    EXPECT_EQ(rc, 0);
    EXPECT_GE(env.Reads(), (c.earlierMiB + kFileMiB) * 4) << "the files were read to their ends";
    fs::remove_all(ReportFolder(Root(), job, 0), ec);
  }
}

// The calls of a strace -f -o log by name, one line each (a call cut by
// another thread counts on its "unfinished" line, not on its "resumed"
// one), without the allocator's own (a sanitizer build maps its memory piece
// by piece): what the backup's file work costs. The log, not strace's -c
// table: the table leaves out the calls strace has no name for (such as
// getxattrat), which the log still shows as "syscall_0x...".
std::map<std::string, long> StraceCalls(const std::string& log) {
  std::istringstream in(log);
  std::map<std::string, long> byName;
  for (std::string line; std::getline(in, line);) {
    // The thread's id, padded to five columns: an id under 10000 is
    // followed by more than one space.
    size_t at = line.find_first_not_of("0123456789");
    if (at == std::string::npos || at == 0 || line[at] != ' ') continue;
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) continue;
    size_t end = at;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    if (end == at || end >= line.size() || line[end] != '(') continue;  // a signal, an exit or a resumed call
    const std::string name = line.substr(at, end - at);
    if (name == "mmap" || name == "munmap" || name == "mprotect" || name == "brk" || name == "madvise") continue;
    ++byName[name];
  }
  return byName;
}

constexpr const char* kCallsChildJob = "KEEPLINE_BACKUP_CALLS_CHILD_JOB";

// Backs 10,000 small files up (LZ and AES, two workers) in a second process
// of this program under strace -f, and 100 files the same way: the
// difference, per file, is what each file costs in system calls. Each file
// takes a listing look-up in the counting pass and in the walk, an open
// relative to its folder, an fstat, its xattr names (which also say that it
// has no stored attribute bits to read), one read and a close; the blocks
// of small files go to the volume many at a write, and the hand-overs
// between the threads add less than one futex call.
TEST(BackupCalls, TenThousandFilesBackUpWithAtMostEightCallsEach) {
  if (const char* child = std::getenv(kCallsChildJob)) {
    // The second process: the job the first one wrote, in its machine root.
    platform::ReloadPathTables();
    JobCommandWord word{0};
    CLogLock lock;
    JobRunControl control;
    control.commandWord = &word;
    control.logLock = &lock;
    std::exit(RunLocalBackupJob(std::atoi(child), &control) == 0 ? 0 : 1);
  }
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is missing (scripts/setup installs it)";
  keepline::testing::TempMachineRoot root;
  WriteTestPlatformIni(root.Path());
  platform::ReloadPathTables();
  auto makeFiles = [&](const std::string& top, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string folder = root.Path() + "/" + top + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) fs::create_directories(folder);
      WriteAll(folder + "/f" + std::to_string(i) + ".txt", std::string(90, static_cast<char>('a' + i % 26)));
    }
  };
  makeFiles("few", 100);
  makeFiles("many", 10000);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The leak check cannot run under a tracer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
  keepline::testing::ScopedEnvVar noLeakCheck("ASAN_OPTIONS", options.c_str());
  auto callsOf = [&](int id, const std::string& source) {
    JobSpec job;
    job.id = id;
    job.name = "Calls" + std::to_string(id);
    job.compression = true;
    job.password = platform::ToUtf8(EncodePassword(u"pipeline set").str());
    job.keySize = 256;
    job.workers = 2;
    job.sources = {"C:\\" + source};
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    fs::create_directories(root.Path() + "/dest" + std::to_string(id));
    WriteJob(root.Path(), job);
    const std::string summary = root.Path() + "/strace-" + std::to_string(id) + ".txt";
    const std::string idText = std::to_string(id);
    keepline::testing::ScopedEnvVar child(kCallsChildJob, idText.c_str());
    const auto run = keepline::testing::RunProgram(
        {"/usr/bin/strace", "-f", "-qq", "-o", summary, self, "--gtest_filter=BackupCalls.*"}, 240);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(root.Path() + "/dest" + std::to_string(id) + "/" + job.name + "_PC1_C.QBF")) << run.output;
    std::ifstream in(summary);
    std::stringstream text;
    text << in.rdbuf();
    std::map<std::string, long> calls = StraceCalls(text.str());
    long total = 0;
    for (const auto& [name, count] : calls) total += count;
    EXPECT_GT(total, 1000) << "the log does not read as strace -f's; it begins:\n" << text.str().substr(0, 2000);
    return calls;
  };
  std::map<std::string, long> few = callsOf(71, "few");
  const std::map<std::string, long> many = callsOf(72, "many");
  // Per file, by call: the difference between the two runs.
  long difference = 0;
  std::string table;
  for (const auto& [name, count] : many) few[name];
  for (const auto& [name, count] : few) {
    const long extra = (many.count(name) ? many.at(name) : 0) - count;
    difference += extra;
    char line[96];
    if (extra > (10000 - 100) / 50 || extra < -(10000 - 100) / 50) {
      std::snprintf(line, sizeof line, "  %-16s %6.2f\n", name.c_str(), static_cast<double>(extra) / (10000 - 100));
      table += line;
    }
  }
  const double perFile = static_cast<double>(difference) / (10000 - 100);
  EXPECT_LE(perFile, 8.0) << "per file:\n" << table;
  std::printf("%.2f calls per file:\n%s", perFile, table.c_str());
}

}  // namespace
