// The restore's cost per file, through the real libAuxcore.so: the system
// calls a restore of 10,000 small files makes per file (strace -c -f on a
// second process of this program that runs the job), the status files of
// backup and restore that keep the job's state and not a record per file,
// and a chain restore that takes each file once, from the newest set.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/SetBlocks.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "auxcore/restore/tests/RoundTripSupport.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

using namespace backupjob_test;
using keepline::testing::RunProgram;
using roundtrip_test::Call;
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

std::string StatusPath(const std::string& root, int id, int number = 0) {
  return DataFolder(root) + "/Reports/Restore/Standard/Restore_" + std::to_string(id) +
         (number ? "." + std::to_string(number) : std::string()) + ".txt";
}

// The result lines of a status file: its codes from 100 up, in order.
std::string EndCodes(const std::string& path) {
  const std::string text = ReadUtf16(path);
  std::string codes;
  for (size_t at = 0; (at = text.find("KPL1", at)) != std::string::npos; at += 6) codes += text.substr(at, 6) + " ";
  return codes;
}

// A field of /proc/self/io: write_bytes (what this process made the page
// cache send to storage) or wchar (what it handed to write calls).
std::uint64_t IoOfThisProcess(const std::string& field) {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == field + ":") return value;
  }
  return 0;
}

std::map<std::string, std::string> Items(const std::string& top);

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
    const auto run = RunProgram({"/usr/bin/strace", "-f", "-c", "-o", summary, self}, 240);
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
  const std::uint64_t beforeChain = IoOfThisProcess("write_bytes"), beforeChainCalls = IoOfThisProcess("wchar");
  EXPECT_EQ(Call(Lib().restore, 183), 0) << ReadUtf16(StatusPath(m_root, 183));
  const std::uint64_t chainBytes = IoOfThisProcess("write_bytes") - beforeChain;
  const std::uint64_t chainCalls = IoOfThisProcess("wchar") - beforeChainCalls;

  WriteRestoreJob(m_root, 184, full, "C:\\outFull\\", "C:\\chain", false);
  const std::uint64_t beforeFull = IoOfThisProcess("write_bytes"), beforeFullCalls = IoOfThisProcess("wchar");
  EXPECT_EQ(Call(Lib().restore, 184), 0) << ReadUtf16(StatusPath(m_root, 184));
  const std::uint64_t fullBytes = IoOfThisProcess("write_bytes") - beforeFull;
  const std::uint64_t fullCalls = IoOfThisProcess("wchar") - beforeFullCalls;

  // The large file twice would be 8 MiB more; the reports differ by a few lines.
  EXPECT_GT(fullBytes, 8u << 20) << "write_bytes of /proc/self/io counts nothing here";
  EXPECT_LE(chainBytes, fullBytes + (1u << 20)) << "write_bytes: chain " << chainBytes << ", full " << fullBytes;
  EXPECT_LE(chainCalls, fullCalls + (64u << 10)) << "wchar: chain " << chainCalls << ", full " << fullCalls;
  EXPECT_EQ(Items(m_root + "/outChain/chain"), Items(src));
  const auto diff = RunProgram({"/usr/bin/diff", "-r", m_root + "/outChain/chain", m_root + "/outFull/chain"});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

// The report of the run as it is kept, its clock texts aside (the start
// and end of two runs differ).
std::string ReportWithoutTimes(const std::string& path, const std::string& target) {
  std::string text = ReadUtf16(path);
  // The two runs restore into two folders.
  for (size_t at = 0; (at = text.find(target, at)) != std::string::npos;) text.replace(at, target.size(), "C:\\T");
  for (size_t at = 0; (at = text.find_first_of("0123456789", at)) != std::string::npos;) {
    // Dates and times are n/n/n and n:n:n; other numbers stay.
    size_t end = text.find_first_not_of("0123456789/: APM", at);
    if (end == std::string::npos) end = text.size();
    const std::string run = text.substr(at, end - at);
    if (run.find('/') != std::string::npos || run.find(':') != std::string::npos) text.replace(at, end - at, "#");
    else at = end;
    ++at;
  }
  return text;
}

// Kind and mode, owner, group, size, modification time and every extended
// attribute (ACLs and user attributes) of each item below `top`, read in
// this process.
std::map<std::string, std::string> Items(const std::string& top) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    const std::string path = item.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream out;
    out << std::oct << st.st_mode << std::dec << " " << st.st_uid << " " << st.st_gid << " "
        << (S_ISDIR(st.st_mode) ? 0 : st.st_size) << " " << st.st_mtim.tv_sec;  // a set keeps whole seconds
    char names[4096];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> list;
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) list.emplace_back(names + i);
    std::sort(list.begin(), list.end());
    for (const std::string& name : list) {
      char value[4096];
      const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
      out << " " << name << "=" << std::string(value, v > 0 ? static_cast<size_t>(v) : 0);
    }
    items[fs::relative(item.path(), top).string()] = out.str();
  }
  return items;
}

// What a restore left in its target: each file's bytes by its path.
std::map<std::string, std::string> Leftovers(const std::string& top) {
  std::map<std::string, std::string> files;
  if (!fs::exists(top)) return files;
  for (const auto& item : fs::recursive_directory_iterator(top)) {
    if (item.is_regular_file()) files[fs::relative(item.path(), top).string()] = ReadAll(item.path());
  }
  return files;
}

// Two restores left the same files. A difference names the paths and
// sizes only: gtest's own diff of two maps of many-MiB files builds a table
// of lines times lines and runs the machine out of memory.
testing::AssertionResult SameFiles(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  if (a == b) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  std::set<std::string> paths;
  for (const auto& [path, bytes] : a) paths.insert(path);
  for (const auto& [path, bytes] : b) paths.insert(path);
  for (const std::string& path : paths) {
    const auto x = a.find(path), y = b.find(path);
    if (x == a.end()) failure << path << ": only in the second (" << y->second.size() << " bytes)\n";
    else if (y == b.end()) failure << path << ": only in the first (" << x->second.size() << " bytes)\n";
    else if (x->second != y->second)
      failure << path << ": " << x->second.size() << " bytes against " << y->second.size() << "\n";
  }
  return failure;
}

class FilePipelineWorkers : public FilePipeline {
 protected:
  // A tree of many-chunk files (text and random) and small ones, backed up
  // with LZ and AES once for the whole program.
  void SetUp() override {
    FilePipeline::SetUp();
    if (!fs::exists(m_root + "/work/src")) {
      MakeSmallFiles(m_root + "/work/src/small", 60);
      for (int i = 0; i < 4; ++i) {
        WriteAll(m_root + "/work/src/large" + std::to_string(i) + ".txt", TextBytes(3 << 20, 10 + i));
        WriteAll(m_root + "/work/src/large" + std::to_string(i) + ".bin", RandomBytes(2 << 20, 20 + i));
      }
      // Past what the walk reads into memory for its file workers: its worker reads it from the volume.
      WriteAll(m_root + "/work/src/huge.bin", RandomBytes(6 << 20, 30));
      fs::create_directories(m_root + "/work/src/empty");
      ASSERT_EQ(RunProgram({"/usr/bin/chmod", "0640", m_root + "/work/src/large1.txt"}).exitCode, 0);
      Backup(85, "work\\src");
    }
    m_set = "C:\\dest85\\Pipe85.QBS";
  }

  // Restores the set into C:\<target> with the given workers; the end code.
  int Restore(int id, const std::string& target, int workers, const std::string& set = std::string(),
              JobCommandWord* word = nullptr) {
    WriteRestoreJob(m_root, id, set.empty() ? m_set : set, "C:\\" + target + "\\", "C:\\work\\src", false, workers);
    JobCommandWord own{0};
    CLogLock lock;
    JobRunControl control;
    control.commandWord = word ? word : &own;
    control.logLock = &lock;
    return Lib().restore(id, &control);
  }

  std::string Report(int id, int number) {
    return DataFolder(m_root) + "/Reports/Restore/Standard/Restore_" + std::to_string(id) + "_report" +
           (number ? "." + std::to_string(number) : std::string()) + ".txt";
  }

  std::string m_set;
};

// One worker and four: the same tree (bytes, modes, owners, times) and the same report.
TEST_F(FilePipelineWorkers, OneWorkerAndFourRestoreTheSameTreeAndReport) {
  ASSERT_EQ(Restore(191, "one", 1), 0);
  ASSERT_EQ(Restore(191, "four", 4), 0);
  for (const char* target : {"/one/work/src", "/four/work/src"}) {
    const auto diff = RunProgram({"/usr/bin/diff", "-r", m_root + "/work/src", m_root + target});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }
  const auto source = Items(m_root + "/work/src");
  EXPECT_EQ(source.size(), 60u + 2u + 9u + 1u);  // files, their two folders, the large ones, the empty folder
  EXPECT_EQ(Items(m_root + "/one/work/src"), source);
  EXPECT_EQ(Items(m_root + "/four/work/src"), source);
  EXPECT_EQ(ReportWithoutTimes(Report(191, 0), "C:\\one"), ReportWithoutTimes(Report(191, 1), "C:\\four"));
}

// Faults end the same way with one worker and with four: a damaged block,
// writes that fail (the file-size limit stands in for a full disk), a cancel.
TEST_F(FilePipelineWorkers, FaultsEndWithTheSameCodesLinesAndLeftoversWithOneWorkerAndFour) {
  // A damaged copy of the set: bytes flipped in the middle of its volume.
  fs::create_directories(m_root + "/damaged");
  std::string volume;
  for (const auto& item : fs::directory_iterator(m_root + "/dest85")) {
    if (item.path().extension() == ".QBF") volume = item.path().filename().string();
    fs::copy_file(item.path(), m_root + "/damaged/" + item.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  ASSERT_FALSE(volume.empty());
  {
    std::fstream f(m_root + "/damaged/" + volume, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(m_root + "/damaged/" + volume) / 2));
    f.write("\x55\xAA\x55\xAA", 4);
  }
  // The volume itself, not the descriptor (which names the volume beside the set).
  const int damagedOne = Restore(192, "damagedOne", 1, "C:\\damaged\\" + volume);
  const int damagedFour = Restore(192, "damagedFour", 4, "C:\\damaged\\" + volume);
  EXPECT_NE(damagedOne, 0);
  EXPECT_EQ(damagedOne, damagedFour);
  EXPECT_EQ(EndCodes(StatusPath(m_root, 192)), EndCodes(StatusPath(m_root, 192, 1)));
  EXPECT_NE(EndCodes(StatusPath(m_root, 192)).find("KPL141"), std::string::npos) << ReadUtf16(StatusPath(m_root, 192));
  EXPECT_EQ(ReportWithoutTimes(Report(192, 0), "C:\\damagedOne"), ReportWithoutTimes(Report(192, 1), "C:\\damagedFour"));
  EXPECT_NE(ReadUtf16(Report(192, 0)).find("KPL021"), std::string::npos) << ReadUtf16(Report(192, 0));
  EXPECT_TRUE(SameFiles(Leftovers(m_root + "/damagedOne"), Leftovers(m_root + "/damagedFour")));

  // Writes beyond 1 MiB fail: every large file fails, the small ones come back.
  {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int fullOne = Restore(193, "fullOne", 1);
    const int fullFour = Restore(193, "fullFour", 4);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_NE(fullOne, 0);
    EXPECT_EQ(fullOne, fullFour);
    EXPECT_EQ(EndCodes(StatusPath(m_root, 193)), EndCodes(StatusPath(m_root, 193, 1)));
    EXPECT_EQ(ReportWithoutTimes(Report(193, 0), "C:\\fullOne"), ReportWithoutTimes(Report(193, 1), "C:\\fullFour"));
    const auto one = Leftovers(m_root + "/fullOne");
    EXPECT_TRUE(SameFiles(one, Leftovers(m_root + "/fullFour")));
    EXPECT_EQ(one.count("work/src/large0.txt"), 0u) << "a file that could not be written whole stays away";
    EXPECT_EQ(one.count("work/src/small/d0/f7.txt"), 1u);
  }

  // A cancel while a large file is being written: 1121 either way, and no
  // file left that is not whole.
  for (const int workers : {1, 4}) {
    const std::string target = "cancel" + std::to_string(workers);
    JobCommandWord word{0};
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      // Waits for the first large file to appear, then cancels.
      while (!done && !fs::exists(m_root + "/" + target + "/work/src/large0.bin"))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      word = kJobCommandCancel;
    });
    const int rc = Restore(194 + workers, target, workers, std::string(), &word);
    done = true;
    canceller.join();
    EXPECT_EQ(rc, -1) << workers;
    EXPECT_EQ(EndCodes(StatusPath(m_root, 194 + workers)), "KPL121 ") << ReadUtf16(StatusPath(m_root, 194 + workers));
    for (const auto& [path, bytes] : Leftovers(m_root + "/" + target))
      // Not EXPECT_EQ: its diff of two large texts would not fit in memory.
      EXPECT_TRUE(bytes == ReadAll(m_root + "/" + path)) << workers << " " << path;
  }
}

// Where a FILE record of the volume lies, found by its path's end.
struct RecordAt {
  size_t offset = 0;  // of the record in the volume
  FileBlock block{};
};
RecordAt FindRecord(const std::string& volume, const std::u16string& pathEnd) {
  const std::string bytes = ReadAll(volume);
  RecordAt found;
  if (bytes.size() < kEsetBlockSize) return found;
  EsetBlock eset{};
  std::memcpy(&eset, bytes.data() + bytes.size() - kEsetBlockSize, kEsetBlockSize);
  SsetBlock sset{};
  if (eset.ssetPosition + kSsetBlockSize > bytes.size()) return found;
  std::memcpy(&sset, bytes.data() + eset.ssetPosition, kSsetBlockSize);
  size_t at = eset.ssetPosition + kSsetBlockSize + (sset.pathBytes & 0xFFFF) + sset.labelBytes + sset.passwordBytes +
              sset.listBytes;
  while (at + kFileBlockSize <= bytes.size() - kEsetBlockSize) {
    FileBlock block{};
    std::memcpy(&block, bytes.data() + at, kFileBlockSize);
    if (std::memcmp(block.header.type, "FILE", 4) != 0) break;
    const size_t length = block.pathBytes & 0xFFFF;
    std::u16string path;
    for (size_t i = 0; i + 1 < length; i += 2) {
      const char16_t ch = static_cast<char16_t>(static_cast<BYTE>(bytes[at + kFileBlockSize + i]) |
                                                (static_cast<BYTE>(bytes[at + kFileBlockSize + i + 1]) << 8));
      if (ch == 0) break;
      path += ch;
    }
    if (path.size() >= pathEnd.size() && path.compare(path.size() - pathEnd.size(), pathEnd.size(), pathEnd) == 0) {
      found.offset = at;
      found.block = block;
      return found;
    }
    at += kFileBlockSize + length;
  }
  return found;
}

void Overwrite(const std::string& file, size_t offset, const void* data, size_t length) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// Damaged sets, as a disk or a hostile copy leaves them: sizes, lengths and
// positions read from the volume that the format does not allow. Each ends
// with the damaged entry's lines and code, the same with one worker and
// four, every other file whole, and the restore never holds more than a
// few hundred MiB whatever the damaged bytes claim: it runs in a child
// that is stopped when it grows past that.
TEST_F(FilePipelineWorkers, DamagedSetsEndWithTheirLinesInBoundedMemory) {
  std::string volume;
  for (const auto& item : fs::directory_iterator(m_root + "/dest85"))
    if (item.path().extension() == ".QBF") volume = item.path().filename().string();
  ASSERT_FALSE(volume.empty());
  const std::string original = m_root + "/dest85/" + volume;
  // huge.bin: read by its worker from the volume; large0.txt: read into memory first.
  const RecordAt huge = FindRecord(original, u"huge.bin"), large = FindRecord(original, u"large0.txt");
  ASSERT_NE(huge.offset, 0u);
  ASSERT_NE(large.offset, 0u);
  const QWORD volumeSize = fs::file_size(original);
  constexpr size_t kVolumePosition = offsetof(FileBlock, header) + offsetof(SetBlockHeader, volumePosition);
  constexpr size_t kStoredSize = offsetof(FileBlock, header) + offsetof(SetBlockHeader, storedSize);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* damaged;  // the path whose entry fails; empty: the set cannot be read
  };
  auto field64 = [](const std::string& file, size_t offset, QWORD value) { Overwrite(file, offset, &value, 8); };
  const Case cases[] = {
      {"chunkbeyondmax",
       [&](const std::string& v) {
         // A chunk header of the 9-byte form claiming more than a chunk may hold, less than the entry has.
         const BYTE header[5] = {0x03, 0x01, 0x00, 0x18, 0x00};  // 1.5 MiB
         Overwrite(v, huge.block.header.volumePosition, header, sizeof header);
         Overwrite(v, large.block.header.volumePosition, header, sizeof header);
       },
       "huge.bin"},
      {"offsetoff16",
       [&](const std::string& v) {
         field64(v, huge.offset + kVolumePosition, huge.block.header.volumePosition + 16);
         field64(v, large.offset + kVolumePosition, large.block.header.volumePosition + 16);
       },
       "huge.bin"},
      {"storedbeyondvolume",
       [&](const std::string& v) {
         field64(v, huge.offset + kStoredSize, volumeSize * 1024);
         field64(v, large.offset + kStoredSize, QWORD{1} << 62);
       },
       "huge.bin"},
      {"storedjustpastvolume",
       [&](const std::string& v) {
         // Small enough to be read into memory by the walk; more than is there.
         field64(v, large.offset + kStoredSize, volumeSize - large.block.header.volumePosition + 1);
       },
       "large0.txt"},
      {"namebeyondentry",
       [&](const std::string& v) {
         const DWORD length = 0xFFFF;
         Overwrite(v, huge.offset + offsetof(FileBlock, pathBytes), &length, 4);
       },
       ""},
  };
  int id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string copy = m_root + "/dmg" + c.name;
    fs::create_directories(copy);
    for (const auto& item : fs::directory_iterator(m_root + "/dest85"))
      fs::copy_file(item.path(), copy + "/" + item.path().filename().string(), fs::copy_options::overwrite_existing);
    c.damage(copy + "/" + volume);
    int codes[2] = {0, 0};
    for (const int workers : {1, 4}) {
      // The restore in a child whose growth past the bound stops it (exit 99).
      int pipeFd[2];
      ASSERT_EQ(pipe(pipeFd), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(pipeFd[0]);
        std::thread([] {
          constexpr long kBoundPages = (768L << 20) / 4096;
          for (;;) {
            long size = 0, resident = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
              if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
              std::fclose(f);
            }
            if (resident > kBoundPages) _exit(99);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }).detach();
        const int rc = Restore(id, std::string("dmg") + c.name + std::to_string(workers), workers,
                               "C:\\dmg" + std::string(c.name) + "\\" + volume);
        if (write(pipeFd[1], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc)) _exit(98);
        _exit(0);
      }
      close(pipeFd[1]);
      int rc = 0;
      const ssize_t got = read(pipeFd[0], &rc, sizeof rc);
      close(pipeFd[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << workers;
      ASSERT_EQ(WEXITSTATUS(status), 0) << workers << ": the restore grew past its memory bound";
      ASSERT_EQ(got, static_cast<ssize_t>(sizeof rc));
      codes[workers == 1 ? 0 : 1] = rc;
    }
    EXPECT_NE(codes[0], 0);
    EXPECT_EQ(codes[0], codes[1]);
    const std::string one = std::string("dmg") + c.name + "1", four = std::string("dmg") + c.name + "4";
    EXPECT_EQ(EndCodes(StatusPath(m_root, id)), EndCodes(StatusPath(m_root, id, 1)));
    EXPECT_EQ(ReportWithoutTimes(Report(id, 0), "C:\\" + one), ReportWithoutTimes(Report(id, 1), "C:\\" + four));
    const auto left = Leftovers(m_root + "/" + one);
    EXPECT_TRUE(SameFiles(left, Leftovers(m_root + "/" + four)));
    if (*c.damaged != 0) {
      // The damaged entry is reported; every other file comes back whole.
      const std::string report = ReadUtf16(Report(id, 0));
      EXPECT_NE(report.find(std::string("work\\src\\") + c.damaged), std::string::npos) << report;
      EXPECT_NE(EndCodes(StatusPath(m_root, id)).find("KPL141"), std::string::npos) << ReadUtf16(StatusPath(m_root, id));
      for (const auto& item : fs::recursive_directory_iterator(m_root + "/work/src")) {
        if (!item.is_regular_file()) continue;
        const std::string path = "work/src/" + fs::relative(item.path(), m_root + "/work/src").string();
        if (path.find("huge.bin") != std::string::npos || path.find("large0.txt") != std::string::npos) continue;
        const auto found = left.find(path);
        EXPECT_TRUE(found != left.end() && found->second == ReadAll(item.path())) << path;
      }
    }
    for (const std::string& target : {one, four}) fs::remove_all(m_root + "/" + target);
    fs::remove_all(copy);
  }
}

// Items in the way of the restore (a folder where a file goes, an older
// file to replace, a folder where a large file goes, a link where a file
// goes, a file where a folder goes): the same lines in the same order, the
// same tree and the same end with one worker and with four.
TEST_F(FilePipelineWorkers, ItemsInTheWayGiveTheSameLinesAndTreeWithOneWorkerAndFour) {
  std::map<int, int> codes;
  for (const int workers : {1, 4}) {
    const std::string base = m_root + "/inWay" + std::to_string(workers) + "/work/src";
    fs::create_directories(base + "/small/d0/f3.txt/inner");
    WriteAll(base + "/small/d0/f3.txt/inner/keep", "kept");
    WriteAll(base + "/small/d0/f9.txt", "older");
    WriteAll(base + "/empty", "a file where a folder goes");
    fs::create_directories(base + "/large2.bin/inner");
    fs::create_symlink(m_root + "/work/src/large3.txt", base + "/large0.txt");
    codes[workers] = Restore(196, "inWay" + std::to_string(workers), workers);
  }
  EXPECT_EQ(codes[1], codes[4]);
  const std::string one = ReportWithoutTimes(Report(196, 0), "C:\\inWay1");
  EXPECT_EQ(one, ReportWithoutTimes(Report(196, 1), "C:\\inWay4"));
  for (const char* name : {"f3.txt", "large0.txt", "large2.bin"})
    EXPECT_NE(one.find(name), std::string::npos) << name << "\n" << one;
  // Replaced; and a folder's place taken by a file is no line, as before.
  for (const char* name : {"f9.txt", "empty"}) EXPECT_EQ(one.find(name), std::string::npos) << name << "\n" << one;
  const auto left = Leftovers(m_root + "/inWay1");
  EXPECT_TRUE(SameFiles(left, Leftovers(m_root + "/inWay4")));
  EXPECT_EQ(left.at("work/src/small/d0/f3.txt/inner/keep"), "kept");
  EXPECT_EQ(left.at("work/src/small/d0/f9.txt"), ReadAll(m_root + "/work/src/small/d0/f9.txt"));
  EXPECT_EQ(left.at("work/src/large0.bin"), ReadAll(m_root + "/work/src/large0.bin"));
  EXPECT_TRUE(fs::is_symlink(m_root + "/inWay4/work/src/large0.txt")) << "a link in the way is not followed";
  EXPECT_EQ(ReadAll(m_root + "/work/src/large3.txt"), TextBytes(3 << 20, 13)) << "nothing written through it";
}

// Files around the size the walk hands its file workers whole, and one of
// many blocks, in each of the four ways a set stores data: restored with
// one worker and with four, the same tree (bytes, modes, times) and report.
TEST_F(FilePipelineWorkers, LargeFilesOfEveryTransformRestoreTheSameWithOneWorkerAndFour) {
  const std::string tree = m_root + "/work/sizes";
  if (!fs::exists(tree)) {
    constexpr size_t kMiB = 1u << 20;
    WriteAll(tree + "/below.bin", RandomBytes(4 * kMiB - 1, 41));
    WriteAll(tree + "/at.bin", RandomBytes(4 * kMiB, 42));
    WriteAll(tree + "/above.txt", TextBytes(4 * kMiB + 1, 43));
    WriteAll(tree + "/many.txt", TextBytes(40 * kMiB + 7, 44));
    ASSERT_EQ(RunProgram({"/usr/bin/chmod", "0600", tree + "/at.bin"}).exitCode, 0);
  }
  struct Mode {
    const char* name;
    bool lz;
    bool aes;
    int spanMiB;  // volumes of this size: a file's stream goes on in the next one
  };
  const Mode modes[] = {{"lz", true, false, 0},
                        {"aes", false, true, 0},
                        {"lzaes", true, true, 0},
                        {"plain", false, false, 0},
                        {"aesspanned", false, true, 11}};
  int id = 200;
  for (const Mode& mode : modes) {
    ++id;
    SCOPED_TRACE(mode.name);
    fs::create_directories(m_root + "/dest" + std::to_string(id));
    JobSpec job;
    job.id = id;
    job.name = "Sizes" + std::to_string(id);
    job.compression = mode.lz;
    if (mode.aes) {
      job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
      job.keySize = 256;
    }
    job.spanMiB = mode.spanMiB;
    job.sources = {"C:\\work\\sizes"};
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    ASSERT_EQ(Call(Lib().backup, id), 0);
    const std::string one = std::string("sizes1") + mode.name, four = std::string("sizes4") + mode.name;
    WriteRestoreJob(m_root, id + 100, job.destination, "C:\\" + one + "\\", "C:\\work\\sizes", false, 1);
    ASSERT_EQ(Call(Lib().restore, id + 100), 0);
    WriteRestoreJob(m_root, id + 100, job.destination, "C:\\" + four + "\\", "C:\\work\\sizes", false, 4);
    ASSERT_EQ(Call(Lib().restore, id + 100), 0);
    const auto source = Items(tree);
    for (const std::string& target : {one, four}) {
      const auto diff = RunProgram({"/usr/bin/diff", "-r", tree, m_root + "/" + target + "/work/sizes"});
      EXPECT_EQ(diff.exitCode, 0) << target << diff.output;
      EXPECT_EQ(Items(m_root + "/" + target + "/work/sizes"), source) << target;
    }
    EXPECT_EQ(ReportWithoutTimes(Report(id + 100, 0), "C:\\" + one), ReportWithoutTimes(Report(id + 100, 1), "C:\\" + four));
    fs::remove_all(m_root + "/" + one);
    fs::remove_all(m_root + "/" + four);
  }
}

// Large files one after another and between small ones, which the pool's
// workers read from the volume and write while the walk goes on: restored with one worker
// and with four from a set in one volume and from one whose volumes end
// inside them, and with the faults a large file meets half way (damaged
// blocks, a full disk, a cancel), each ends as with one worker.
TEST_F(FilePipelineWorkers, LargeFilesInARowEndAsWithOneWorkerWhateverBefallsThem) {
  // The job's replace modes.
  enum : int { kReplaceWhatStands = 0, kKeepWhatStands = 1 };
  const std::string tree = m_root + "/work/row";
  constexpr size_t kMiB = 1u << 20;
  if (!fs::exists(tree)) {
    WriteAll(tree + "/a0.txt", TextBytes(1000, 61));
    WriteAll(tree + "/b1.bin", RandomBytes(5 * kMiB + 3, 62));
    WriteAll(tree + "/b2.txt", TextBytes(9 * kMiB, 63));
    WriteAll(tree + "/c3.txt", TextBytes(70000, 64));
    WriteAll(tree + "/d4.bin", RandomBytes(6 * kMiB, 65));
    WriteAll(tree + "/e5.txt", TextBytes(1, 66));
    WriteAll(tree + "/f6.bin", RandomBytes(12 * kMiB + 11, 67));
    WriteAll(tree + "/g7.txt", TextBytes(5000, 68));
    WriteAll(tree + "/h8.txt", TextBytes(7 * kMiB, 69));
    ASSERT_EQ(RunProgram({"/usr/bin/chmod", "0604", tree + "/d4.bin"}).exitCode, 0);
  }
  const auto source = Items(tree);
  // Restores `set` into C:\<name><workers> for one worker and four (after
  // `prepare` on the target's folder of the tree) with the replace mode
  // given; the end code.
  const auto both = [&](int id, const std::string& set, const std::string& name, rlim_t sizeLimit = 0,
                        const std::string& cancelAt = std::string(), int replace = kReplaceWhatStands,
                        const std::function<void(const std::string&)>& prepare = nullptr) {
    std::map<int, int> codes;
    for (const int workers : {1, 4}) {
      const std::string target = name + std::to_string(workers);
      WriteRestoreJob(m_root, id, set, "C:\\" + target + "\\", "C:\\work\\row", false, workers);
      if (replace != kReplaceWhatStands) {
        const std::string job = DataFolder(m_root) + "/Jobs/" + std::to_string(id) + ".bjf";
        std::string text = ReadAll(job);
        text.replace(text.find("replace=\"0\""), 11, "replace=\"" + std::to_string(replace) + "\"");
        WriteAll(job, text);
      }
      if (prepare) prepare(m_root + "/" + target + "/work/row");
      struct rlimit old {};
      EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
      const auto previous = std::signal(SIGXFSZ, SIG_IGN);
      if (sizeLimit != 0) {
        struct rlimit small = old;
        small.rlim_cur = sizeLimit;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      JobCommandWord word{0};
      std::atomic<bool> done{false};
      std::thread canceller;
      if (!cancelAt.empty()) {
        // Once the file's first bytes are in, while the rest is on its way.
        canceller = std::thread([&] {
          const std::string file = m_root + "/" + target + "/work/row/" + cancelAt;
          std::error_code ec;
          while (!done && !(fs::exists(file, ec) && fs::file_size(file, ec) > 0))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          word = kJobCommandCancel;
        });
      }
      CLogLock lock;
      JobRunControl control;
      control.commandWord = &word;
      control.logLock = &lock;
      codes[workers] = Lib().restore(id, &control);
      done = true;
      if (canceller.joinable()) canceller.join();
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(codes[1], codes[4]);
    EXPECT_EQ(EndCodes(StatusPath(m_root, id)), EndCodes(StatusPath(m_root, id, 1)));
    EXPECT_EQ(ReportWithoutTimes(Report(id, 0), "C:\\" + name + "1"), ReportWithoutTimes(Report(id, 1), "C:\\" + name + "4"));
    return codes[1];
  };

  struct Mode {
    const char* name;
    bool lz, aes;
    int spanMiB;
  };
  const Mode modes[] = {{"rowlzaes", true, true, 0}, {"rowspanlzaes", true, true, 11}, {"rowspanplain", false, false, 11}};
  int id = 400;
  std::string oneVolume;  // the volume of the first set
  for (const Mode& mode : modes) {
    ++id;
    SCOPED_TRACE(mode.name);
    const std::string dest = m_root + "/dest" + std::to_string(id);
    fs::create_directories(dest);
    JobSpec job;
    job.id = id;
    job.name = "Row" + std::to_string(id);
    job.compression = mode.lz;
    if (mode.aes) {
      job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
      job.keySize = 256;
    }
    job.spanMiB = mode.spanMiB;
    job.sources = {"C:\\work\\row"};
    job.destination = "C:\\dest" + std::to_string(id) + "\\" + job.name + ".QBS";
    WriteJob(m_root, job);
    ASSERT_EQ(Call(Lib().backup, id), 0);
    std::vector<std::string> volumes;
    for (const auto& item : fs::directory_iterator(dest))
      if (item.path().extension() == ".QBF") volumes.push_back(item.path().string());
    if (mode.spanMiB != 0) {
      EXPECT_GE(volumes.size(), 3u) << "the volumes end inside large files";
    } else {
      oneVolume = volumes.at(0);
    }
    EXPECT_EQ(both(id + 100, job.destination, mode.name), 0);
    for (const std::string& target : {std::string(mode.name) + "1", std::string(mode.name) + "4"}) {
      const auto diff = RunProgram({"/usr/bin/diff", "-r", tree, m_root + "/" + target + "/work/row"});
      EXPECT_EQ(diff.exitCode, 0) << target << diff.output;
      EXPECT_EQ(Items(m_root + "/" + target + "/work/row"), source) << target;
      fs::remove_all(m_root + "/" + target);
    }
  }
  ASSERT_FALSE(oneVolume.empty());

  // Damaged blocks at a quarter, half and three quarters of the volume: in
  // large files (their lines and the files that stay away the same).
  {
    fs::create_directories(m_root + "/rowdamaged");
    const std::string copy = m_root + "/rowdamaged/" + fs::path(oneVolume).filename().string();
    fs::copy_file(oneVolume, copy, fs::copy_options::overwrite_existing);
    const auto size = fs::file_size(copy);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto at : {size / 4, size / 2, size * 3 / 4}) {
      f.seekp(static_cast<std::streamoff>(at));
      f.write("\x55\xAA\x55\xAA", 4);
    }
    f.close();
    EXPECT_NE(both(510, "C:\\rowdamaged\\" + fs::path(oneVolume).filename().string(), "rowdamaged"), 0);
    const auto left = Leftovers(m_root + "/rowdamaged1");
    EXPECT_TRUE(SameFiles(left, Leftovers(m_root + "/rowdamaged4")));
    EXPECT_LT(left.size(), source.size()) << "some large file stays away";
    EXPECT_EQ(left.at("work/row/a0.txt"), TextBytes(1000, 61));
  }
  // Writes past 8 MiB fail half way through the largest files.
  {
    EXPECT_NE(both(511, "C:\\dest401\\Row401.QBS", "rowfull", 8 * kMiB), 0);
    const auto left = Leftovers(m_root + "/rowfull1");
    EXPECT_TRUE(SameFiles(left, Leftovers(m_root + "/rowfull4")));
    for (const char* gone : {"work/row/b2.txt", "work/row/f6.bin"}) EXPECT_EQ(left.count(gone), 0u) << gone;
    for (const char* kept : {"work/row/d4.bin", "work/row/g7.txt", "work/row/h8.txt"})
      EXPECT_EQ(left.at(kept), ReadAll(tree + "/" + fs::path(kept).filename().string())) << kept;
  }
  // Large files whose names are taken: left alone when the replace mode
  // says so (their bytes never read), else replaced whole.
  const auto older = [](const std::string& top) {
    for (const char* name : {"b2.txt", "d4.bin", "f6.bin"}) WriteAll(top + "/" + name, std::string("older ") + name);
  };
  for (const int replace : {kKeepWhatStands, kReplaceWhatStands}) {
    const std::string name = "rowtaken" + std::to_string(replace);
    EXPECT_EQ(both(513 + replace, "C:\\dest401\\Row401.QBS", name, 0, std::string(), replace, older), 0);
    const auto left = Leftovers(m_root + "/" + name + "1");
    EXPECT_TRUE(SameFiles(left, Leftovers(m_root + "/" + name + "4")));
    EXPECT_EQ(left.size(), source.size());
    for (const char* taken : {"b2.txt", "d4.bin", "f6.bin"})
      EXPECT_EQ(left.at(std::string("work/row/") + taken),
                replace == kKeepWhatStands ? std::string("older ") + taken : ReadAll(tree + "/" + taken))
          << taken;
    EXPECT_EQ(left.at("work/row/h8.txt"), ReadAll(tree + "/h8.txt"));
  }
  // A cancel while the largest file is being written: 1121 either way, and
  // only whole files left.
  {
    EXPECT_EQ(both(512, "C:\\dest401\\Row401.QBS", "rowcancel", 0, "f6.bin"), -1);
    EXPECT_EQ(EndCodes(StatusPath(m_root, 512)), "KPL121 ");
    for (const int workers : {1, 4})
      for (const auto& [path, bytes] : Leftovers(m_root + "/rowcancel" + std::to_string(workers)))
        EXPECT_TRUE(bytes == ReadAll(m_root + "/" + path)) << workers << " " << path;
  }
}

// A set enciphered without the codec: its large files' blocks are deciphered
// by the workers. A damaged block, writes that fail and a volume cut short
// end as with one worker.
TEST_F(FilePipelineWorkers, CipherOnlyFaultsEndAsWithOneWorker) {
  const std::string tree = m_root + "/work/cipher";
  if (!fs::exists(tree)) {
    WriteAll(tree + "/a.bin", RandomBytes(3 << 20, 51));
    WriteAll(tree + "/b.txt", TextBytes(9 << 20, 52));
    WriteAll(tree + "/c.txt", TextBytes(1000, 53));
  }
  constexpr int id = 210;
  fs::create_directories(m_root + "/dest210");
  JobSpec job;
  job.id = id;
  job.name = "Cipher210";
  job.password = "c3RvcmVkIGZvcm0gb2YgdGhlIHBhc3N3b3Jk";
  job.keySize = 128;
  job.sources = {"C:\\work\\cipher"};
  job.destination = "C:\\dest210\\Cipher210.QBS";
  WriteJob(m_root, job);
  ASSERT_EQ(Call(Lib().backup, id), 0);
  std::string volume;
  for (const auto& item : fs::directory_iterator(m_root + "/dest210"))
    if (item.path().extension() == ".QBF") volume = item.path().filename().string();
  ASSERT_FALSE(volume.empty());
  const std::string volumePath = m_root + "/dest210/" + volume;
  const auto size = fs::file_size(volumePath);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;  // on the copy of the volume
    bool fullDisk;
  };
  const Case cases[] = {
      {"flipped", [&](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         f.write("\x55\xAA\x55\xAA", 4);
       }, false},
      // The last block of the large file damaged: its padding does not hold.
      {"tail", [&](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size * 9 / 10));
         f.write("\x55\xAA\x55\xAA\x55\xAA\x55\xAA\x55\xAA\x55\xAA\x55\xAA\x55\xAA\x55", 17);
       }, false},
      {"full", [](const std::string&) {}, true},
  };
  int restoreId = 310;
  for (const Case& c : cases) {
    ++restoreId;
    SCOPED_TRACE(c.name);
    const std::string copy = m_root + "/" + c.name;
    fs::create_directories(copy);
    fs::copy_file(volumePath, copy + "/" + volume, fs::copy_options::overwrite_existing);
    c.damage(copy + "/" + volume);
    std::map<int, int> codes;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    for (const int workers : {1, 4}) {
      WriteRestoreJob(m_root, restoreId, "C:\\" + std::string(c.name) + "\\" + volume,
                      "C:\\" + std::string(c.name) + std::to_string(workers) + "\\", "C:\\work\\cipher", false, workers);
      if (c.fullDisk) {
        struct rlimit small = old;
        small.rlim_cur = 5 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      codes[workers] = Call(Lib().restore, restoreId);
      setrlimit(RLIMIT_FSIZE, &old);
    }
    std::signal(SIGXFSZ, previous);
    EXPECT_NE(codes[1], 0);
    EXPECT_EQ(codes[1], codes[4]);
    EXPECT_EQ(EndCodes(StatusPath(m_root, restoreId)), EndCodes(StatusPath(m_root, restoreId, 1)));
    const std::string one = ReportWithoutTimes(Report(restoreId, 0), "C:\\" + std::string(c.name) + "1");
    EXPECT_EQ(one, ReportWithoutTimes(Report(restoreId, 1), "C:\\" + std::string(c.name) + "4"));
    EXPECT_NE(one.find("b.txt"), std::string::npos) << one;
    const auto left = Leftovers(m_root + "/" + c.name + "1");
    EXPECT_TRUE(SameFiles(left, Leftovers(m_root + "/" + c.name + "4")));
    EXPECT_EQ(left.count("work/cipher/b.txt"), 0u) << "a file that could not be restored whole stays away";
    EXPECT_EQ(left.at("work/cipher/c.txt"), TextBytes(1000, 53));
  }
}

// The second process: runs the restore job the first one wrote, in its
// machine root (inherited), through the library, and ends before any test
// of the program is listed or run (a test of its own would show in every
// run as one that never runs).
[[maybe_unused]] const bool kRanAsChild = [] {
  const char* id = std::getenv(kChildJob);
  if (id == nullptr) return false;
  void* handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(2);
  }
  auto restore = reinterpret_cast<StartLocalRestoreFn>(dlsym(handle, "StartLocalRestore"));
  if (restore == nullptr) std::exit(3);
  std::exit(Call(restore, std::atoi(id)) == 0 ? 0 : 1);
}();

}  // namespace
