// The restore's cost per file, through the real libAuxcore.so: the system
// calls a restore of 10,000 small files makes per file (strace -c -f on a
// second process of this program that runs the job), the status files of
// backup and restore that keep the job's state and not a record per file,
// and a chain restore that takes each file once, from the newest set.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace backupjob_test;
using keepline::testing::RunProgram;
using roundtrip_test::Call;
using roundtrip_test::ExpectSameTree;
using roundtrip_test::Lib;
using roundtrip_test::WriteRestoreJob;

namespace {

constexpr const char* kChildJob = "KEEPLINE_PIPELINE_CHILD_JOB";

void MakeSmallFiles(const std::string& top, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string folder = top + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << std::string(90, static_cast<char>('a' + i % 26)) << i;
  }
}

// The calls of a strace -c summary, found by its header's "calls" column,
// without the allocator's own (a sanitizer build maps its memory piece by
// piece): what the restore's file work costs.
long TotalCalls(const std::string& summary) {
  std::istringstream in(summary);
  std::string line;
  int column = -1;
  long calls = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (column < 0) {
      for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "calls") column = static_cast<int>(i) - 1;  // "% time" is two words
      }
      continue;
    }
    if (words.size() < 2 || static_cast<int>(words.size()) <= column || words[0].find('.') == std::string::npos)
      continue;
    const std::string& name = words.back();
    if (name == "total") continue;
    if (name == "mmap" || name == "munmap" || name == "mprotect" || name == "brk" || name == "madvise") continue;
    calls += std::stol(words[static_cast<size_t>(column)]);
  }
  return column < 0 ? -1 : calls;
}

void NextSecond() {
  // The change of a file within the second of the set's time is not told apart.
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(1100));
}

// The backup's status file in its report folder (the one that is not the report).
std::string BackupStatus(const std::string& root, const std::string& folder) {
  for (const auto& item : fs::directory_iterator(DataFolder(root) + "/Reports/Backup/Standard/" + folder)) {
    const std::string name = item.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".txt" && name.find("report") == std::string::npos)
      return item.path().string();
  }
  ADD_FAILURE() << "no status file in " << folder;
  return {};
}

std::string StatusPath(const std::string& root, int id) {
  return DataFolder(root) + "/Reports/Restore/Standard/Restore_" + std::to_string(id) + ".txt";
}

std::uint64_t WriteBytesOfThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

class FilePipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    m_root = Lib().root.Path();
  }

  // Backs `source` (below C:) up as a full set with LZ and AES; the descriptor's Windows path.
  std::string Backup(int id, const std::string& source, const std::string& minorType = "completed_backup") {
    fs::create_directories(m_root + "/dest" + std::to_string(id));
    JobSpec job;
    job.id = id;
    job.name = "Pipe" + std::to_string(id);
    job.minorType = minorType;
    job.compression = true;
    job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
    job.keySize = 256;
    job.sources = {"C:\\" + source};
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    EXPECT_EQ(Call(Lib().backup, id), 0);
    return job.destination;
  }

  // Restores job `id` in a second process of this program under strace;
  // its system calls.
  long RestoreUnderStrace(int id) {
    const std::string summary = m_root + "/strace-" + std::to_string(id) + ".txt";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string idText = std::to_string(id);
    keepline::testing::ScopedEnvVar child(kChildJob, idText.c_str());
    // The leak check cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    keepline::testing::ScopedEnvVar noLeakCheck("ASAN_OPTIONS", options.c_str());
    const auto run = RunProgram({"/usr/bin/strace", "-f", "-c", "-o", summary, self,
                                 "--gtest_also_run_disabled_tests", "--gtest_filter=FilePipelineChild.DISABLED_Restore"},
                                240);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(summary);
    std::stringstream text;
    text << in.rdbuf();
    const long calls = TotalCalls(text.str());
    EXPECT_GT(calls, 0) << text.str();
    return calls;
  }

  std::string m_root;
};

TEST_F(FilePipeline, TenThousandFilesRestoreWithAtMostSixCallsEachAndStatusFilesOfTheJobsSize) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is missing (scripts/setup installs it)";
  MakeSmallFiles(m_root + "/few", 100);
  MakeSmallFiles(m_root + "/many", 10000);
  const std::string fewSet = Backup(81, "few");
  const std::string manySet = Backup(82, "many");

  WriteRestoreJob(m_root, 181, fewSet, "C:\\outFew\\", "C:\\few", false);
  WriteRestoreJob(m_root, 182, manySet, "C:\\outMany\\", "C:\\many", false);
  const long few = RestoreUnderStrace(181);
  const long many = RestoreUnderStrace(182);
  const double perFile = static_cast<double>(many - few) / (10000 - 100);
  EXPECT_LE(perFile, 6.0) << few << " calls for 100 files, " << many << " for 10,000";
  const auto diff = RunProgram({"/usr/bin/diff", "-r", m_root + "/many", m_root + "/outMany/many"});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;

  // The status files hold the job's state: 100 files or 10,000, the same size within 4 KiB.
  const auto restoreFew = fs::file_size(StatusPath(m_root, 181));
  const auto restoreMany = fs::file_size(StatusPath(m_root, 182));
  EXPECT_LE(restoreMany, restoreFew + 4096) << restoreFew << " " << restoreMany;
  const auto backupFew = fs::file_size(BackupStatus(m_root, "Pipe81_81_report"));
  const auto backupMany = fs::file_size(BackupStatus(m_root, "Pipe82_82_report"));
  EXPECT_LE(backupMany, backupFew + 4096) << backupFew << " " << backupMany;
  // The lines a reader of the tail looks for are there, in their forms.
  const std::string status = ReadUtf16(StatusPath(m_root, 182));
  for (const char* line : {"KPL020; The File No.: 10011\r\nKPL021; The File name: f9999.txt\r\n",
                           "KPL024; Percent: 100\r\n", "KPL040; Backup Job Ended: ", "End Job Report"})
    EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
}

// The newest state of a chain whose one large file changed: written once,
// from the newest set, so no more bytes than a restore of a full set of
// the same tree.
TEST_F(FilePipeline, AChainRestoreWritesEachFileOnceFromTheNewestSet) {
  const std::string src = m_root + "/chain";
  MakeSmallFiles(src, 40);
  WriteAll(src + "/large.bin", RandomBytes(8 << 20, 5));
  NextSecond();
  Backup(83, "chain", "incremental_backup");
  NextSecond();
  WriteAll(src + "/large.bin", RandomBytes(8 << 20, 6));
  ASSERT_EQ(Call(Lib().backup, 83), 0);
  const std::string newest = "C:\\dest83\\Pipe83.1.QBS";
  ASSERT_TRUE(fs::exists(m_root + "/dest83/Pipe83.1.QBS"));
  const std::string full = Backup(84, "chain");

  WriteRestoreJob(m_root, 183, newest, "C:\\outChain\\", "C:\\chain", true);
  const std::uint64_t beforeChain = WriteBytesOfThisProcess();
  EXPECT_EQ(Call(Lib().restore, 183), 0) << ReadUtf16(StatusPath(m_root, 183));
  const std::uint64_t chainBytes = WriteBytesOfThisProcess() - beforeChain;

  WriteRestoreJob(m_root, 184, full, "C:\\outFull\\", "C:\\chain", false);
  const std::uint64_t beforeFull = WriteBytesOfThisProcess();
  EXPECT_EQ(Call(Lib().restore, 184), 0) << ReadUtf16(StatusPath(m_root, 184));
  const std::uint64_t fullBytes = WriteBytesOfThisProcess() - beforeFull;

  EXPECT_GT(fullBytes, 8u << 20) << "write_bytes of /proc/self/io counts nothing here";
  EXPECT_LE(chainBytes, fullBytes + (64u << 10)) << "chain " << chainBytes << ", full " << fullBytes;
  ExpectSameTree(src, m_root + "/outChain/chain");
  const auto diff = RunProgram({"/usr/bin/diff", "-r", m_root + "/outChain/chain", m_root + "/outFull/chain"});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

// The second process: runs the restore job the first one wrote, in its
// machine root (inherited), through the library.
TEST(FilePipelineChild, DISABLED_Restore) {
  const char* id = std::getenv(kChildJob);
  ASSERT_NE(id, nullptr);
  void* handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto restore = reinterpret_cast<StartLocalRestoreFn>(dlsym(handle, "StartLocalRestore"));
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(Call(restore, std::atoi(id)), 0);
}

}  // namespace
