// Disk and volume images for the disk-layout tests, made by Debian's tools
// (sfdisk, mkfs.fat, mkntfs, mtools), and an Env that counts and fails the
// transfers of the files it watches.
#pragma once

#include "common/JobContext.h"
#include "platform/files/Env.h"
#include "testing/TestSupport.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace disktest {

// The disc in the first writer gets a session of its own holding "OLD.TXT".
void BurnOldFile();

// An empty sparse file of `bytes` bytes.
void MakeSparseFile(const std::string& path, std::uint64_t bytes);
// The UTF-8 text of a UTF-16LE file's bytes after its byte-order mark (a
// report or a log).
std::string Utf16FileText(const std::string& bytes);
// Runs the argument vector and expects exit status 0; answers its output.
std::string Run(const std::vector<std::string>& argv);
// sfdisk over an image with the script on its standard input.
std::string Sfdisk(const std::string& image, const std::string& script);
// mkfs.fat into the image at a sector offset; `fatBits` 12, 16 or 32.
void MakeFat(const std::string& image, std::uint64_t startSector, std::uint64_t sectors, int fatBits,
             const std::string& label = "", const std::vector<std::string>& extra = {});
// mkntfs on a part file of its own, copied into the image at the sector.
void MakeNtfs(const std::string& scratchFolder, const std::string& image, std::uint64_t startSector,
              std::uint64_t sectors, const std::string& label = "", int clusterBytes = 4096);
// What ntfsinfo -v says of a file's unnamed $DATA: its record, sizes and
// runs (lcn -1 for a hole).
struct DataFacts {
  std::uint64_t record = 0, realSize = 0;
  std::vector<std::array<std::int64_t, 3>> runs;  // vcn, lcn, length
};
DataFacts ParseNtfsInfo(const std::string& output);
DataFacts NtfsInfo(const std::string& image, const std::string& path);
// A DCL-imploded stream exploded whole; a failed explode fails the test.
std::string Explode(const std::string& in);
// The bytes [offset, offset + count) of a file.
std::string ReadRange(const std::string& path, std::uint64_t offset, std::size_t count);
void WriteRange(const std::string& path, std::uint64_t offset, const std::string& bytes);

// A fixture folder made once per build and shared by the test processes
// (each case runs in a process of its own): its lock is held while the
// object lives, and a "ready" file holding `version` marks it complete.
class SharedFixture {
 public:
  SharedFixture(std::string folder, std::string version);
  ~SharedFixture();
  SharedFixture(const SharedFixture&) = delete;
  SharedFixture& operator=(const SharedFixture&) = delete;
  bool locked() const { return m_lock >= 0; }
  // The folder holds the fixture of this version.
  bool Current() const;
  // Empties the folder for a new fixture.
  void Clear();
  // Marks the folder complete, unless a failure was recorded while it was
  // made (an assertion in a helper returns from that helper only): a
  // fixture whose making failed is made again by the next process.
  void MarkCurrent();

 private:
  std::string m_folder, m_version;
  int m_lock = -1;
};

// A throw-away account (no home, /bin/sh) named `prefix` and the process
// id, removed again with the object; uid 0 when useradd failed (the test
// fails then).
// The engine writes a job's sets as the job's user. With nobody at the
// console a test run by root names root as the machine's default job user
// (the setting of common/ConsoleUser.h), so the sets it checks are written
// as before; `name` names another user.
void SetDefaultJobUser(const std::string& name = "root");

struct TempUser {
  explicit TempUser(const std::string& prefix);
  ~TempUser();
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;
  std::string name;
  unsigned uid = 0;
};

// Counts the reads and writes of the descriptors opened on `path`, and
// fails them with EIO after `failAfter` transfers when that is set.
class CountingEnv : public platform::EnvWrapper {
 public:
  explicit CountingEnv(std::string path) : EnvWrapper(nullptr), m_path(std::move(path)) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buffer, std::size_t count, std::size_t* done) override;
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override;
  int Sync(int fd) override;
  int reads() const { return m_reads; }
  int writes() const { return m_writes; }
  // The flushes of the file, and the writes made since the last of them.
  int syncs() const { return m_syncs; }
  int writesUnsynced() const { return m_unsynced; }
  void Reset() { m_reads = m_writes = m_syncs = m_unsynced = 0; }
  // The next `skip` writes pass, then every write fails (-1: never).
  void FailWritesAfter(int skip) { m_failWritesAfter = skip; }
  void FailReadsAfter(int skip) { m_failReadsAfter = skip; }
  // The next `skip` flushes pass, then every flush fails (-1: never).
  void FailSyncsAfter(int skip) { m_failSyncsAfter = skip; }

 private:
  bool Watched(int fd);
  std::string m_path;
  std::mutex m_lock;
  std::set<int> m_fds;
  std::atomic<int> m_reads{0}, m_writes{0}, m_syncs{0}, m_unsynced{0};
  std::atomic<int> m_failWritesAfter{-1}, m_failReadsAfter{-1}, m_failSyncsAfter{-1};
};

// The job file of a whole-disk backup (id 1, name "Disk") of disk `hd` of
// the disk table into C:\sets\Disk.QPS.
std::string WholeDiskJobXml(int hd, int compression, int spanMiB);
// Runs whole-disk backup job `jobId`, whose job file is in place, with a
// command word and log lock of its own: the runner's result (-2 when the
// job did not start).
int RunWholeDiskBackup(unsigned jobId);

// Sets a job's command word to cancel once the file at `path` has taken
// `after` writes through the descriptors opened on it.
class CancelEnv : public platform::EnvWrapper {
 public:
  CancelEnv(std::string path, int after, JobCommandWord* word)
      : EnvWrapper(nullptr), m_path(std::move(path)), m_after(after), m_word(word) {}
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Close(int fd) override;
  int Write(int fd, const void* buffer, std::size_t count, std::size_t* done) override;
  int writes() const { return m_writes; }

 private:
  std::string m_path;
  int m_after;
  JobCommandWord* m_word;
  std::mutex m_lock;
  std::set<int> m_fds;
  std::atomic<int> m_writes{0};
};

}  // namespace disktest
