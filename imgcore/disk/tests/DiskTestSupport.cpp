/*
 * Makes the discs, disk images, accounts and job runs that the disk tests work on, and wraps file
 * access so that a test can count transfers, fail them or cancel a job in the middle. The image
 * makers go through Run, which records a bad exit status as a test failure but still returns, so a
 * caller carries on with whatever the tool left behind. A shared fixture is locked on
 * construction; its user then asks Current, and if that is false calls Clear, fills the folder and
 * ends with MarkCurrent. Both Env wrappers note a descriptor in Open and drop it in Close, because
 * the transfers in between carry a number and no path.
 */
#include "imgcore/disk/tests/DiskTestSupport.h"

#include "common/ConsoleUser.h"

#include "common/JobLog.h"
#include "imgcore/Ferrow32Doc.h"
#include "imgcore/ImageJobs.h"

#include "common/DclCodec.h"
#include "platform/core/String.h"
#include "platform/optical/Drive.h"
#include "platform/optical/Nodetree.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace disktest {

void BurnOldFile() {
  platform::CDReader_Init(0x80, nullptr);
  platform::CDrive* drive = platform::CDWriter_GetDrive(0);
  ASSERT_NE(drive, nullptr);
  platform::CNodetree32 tree;
  ASSERT_EQ(tree.OpenSession(drive, 1, u"OLD", 0, 8, 0, 1, 1, 0, 10, nullptr, 0, nullptr, 240, nullptr, nullptr, nullptr),
            0u);
  CString name(u"OLD.TXT");
  ASSERT_EQ(tree.VP_CreateFile(name, 0, 0, 1, 1), 0u);
  DWORD written = 0;
  // The 8 is the length of the text without its terminating zero.
  ASSERT_EQ(tree.VP_WriteFile("old data", 8, &written), 0u);
  ASSERT_EQ(tree.CloseSession(0, 0, 1), 0u);
  platform::CDReader_Deinit();
}

// Waits in flock until any other holder has let go. If the lock can't be opened or taken, m_lock
// ends at -1 and locked() answers false, so a caller has to ask before using the folder.
SharedFixture::SharedFixture(std::string folder, std::string version)
    : m_folder(std::move(folder)), m_version(std::move(version)) {
  fs::create_directories(m_folder);
  // The lock file stands beside the folder, not in it, so Clear can empty the folder without
  // removing the lock. O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor,
  // which would hold the lock beyond the destructor's close.
  m_lock = ::open((m_folder + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (m_lock >= 0 && ::flock(m_lock, LOCK_EX) != 0) {
    ::close(m_lock);
    m_lock = -1;
  }
}

SharedFixture::~SharedFixture() {
  if (m_lock >= 0) ::close(m_lock);
}

bool SharedFixture::Current() const {
  return fs::exists(m_folder + "/ready") && keepline::testing::ReadWholeFile(m_folder + "/ready") == m_version;
}

void SharedFixture::Clear() {
  // The marker goes first: if the process stops halfway through the removal, the next one finds no
  // "ready" file and makes the fixture again.
  fs::remove(m_folder + "/ready");
  for (const auto& entry : fs::directory_iterator(m_folder)) fs::remove_all(entry.path());
}

void SharedFixture::MarkCurrent() {
  if (::testing::Test::HasFailure()) return;
  keepline::testing::WriteWholeFile(m_folder + "/ready", m_version);
}

std::string Utf16FileText(const std::string& bytes) {
  std::u16string units;
  // Starts at 2 to pass the byte-order mark, and takes the low byte first: FF FE 41 00 42 00 gives
  // "AB". A single odd byte at the end is dropped. The casts to unsigned char keep bytes from 0x80
  // up from being sign-extended into the other half of the unit.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    units +=
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return platform::ToUtf8(units);
}

std::string Explode(const std::string& in) {
  // The two callbacks capture nothing, so the input, the place reached in it and the output travel
  // through the user pointer as one Io.
  struct Io {
    const std::string* in;
    size_t at = 0;
    std::string out;
  } io{&in, 0, {}};
  std::vector<char> work(dcl::kExplodeWorkSize);
  auto read = [](char* b, unsigned* n, void* p) -> unsigned {
    auto& s = *static_cast<Io*>(p);
    // *n is the room in the codec's buffer. The last piece may be shorter, and after it each call
    // returns 0, which stands for the end of the input.
    const size_t k = std::min<size_t>(*n, s.in->size() - s.at);
    std::memcpy(b, s.in->data() + s.at, k);
    s.at += k;
    return static_cast<unsigned>(k);
  };
  auto write = [](char* b, unsigned* n, void* p) { static_cast<Io*>(p)->out.append(b, *n); };
  EXPECT_EQ(dcl::explode(read, write, work.data(), &io), dcl::kOk);
  return io.out;
}

// Walks the output line by line with two states: inside a $DATA attribute, and inside its run
// list. A file whose $DATA is spread over several MFT records has one header for each; their runs
// are gathered in one list in output order, while record keeps the number from the last header.
DataFacts ParseNtfsInfo(const std::string& output) {
  std::istringstream out(output);
  DataFacts f;
  bool inData = false, inRuns = false;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("Dumping attribute", 0) == 0) {
      inData = line.find("$DATA (0x80)") != std::string::npos;
      inRuns = false;
      // 11 is the length of "mft record ", so the number is parsed from the character behind it.
      if (inData) f.record = std::stoull(line.substr(line.find("mft record ") + 11));
      continue;
    }
    if (!inData) continue;
    // The label has to begin within the first three characters of the line; the same words further
    // in are passed over.
    if (line.find("Data size:") != std::string::npos && line.find("Data size:") < 3) {
      f.realSize = std::stoull(line.substr(line.find(':') + 1));
    } else if (line.find("Runlist:") != std::string::npos) {
      inRuns = true;
    } else if (inRuns) {
      std::istringstream fields(line);
      std::string vcn, lcn, length;
      // A run line has three fields and begins with 0x. The column heading's place is not assumed:
      // the first line of another form ends the list until the next "Runlist:".
      if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) {
        inRuns = false;
        continue;
      }
      // An extent's list shows the VCNs that other extents map as unmapped.
      if (lcn == "<RL_NOT_MAPPED>") continue;
      // The fields are hexadecimal: "0x0 0x4 0x10" becomes {0, 4, 16}, and <HOLE> in the middle
      // becomes -1.
      f.runs.push_back({std::stoll(vcn, nullptr, 16), lcn == "<HOLE>" ? -1 : std::stoll(lcn, nullptr, 16),
                        std::stoll(length, nullptr, 16)});
    }
  }
  return f;
}

DataFacts NtfsInfo(const std::string& image, const std::string& path) {
  return ParseNtfsInfo(Run({"/usr/bin/ntfsinfo", "-F", path, "-v", image}));
}

// The process id keeps the names apart when several test processes run at once.
TempUser::TempUser(const std::string& prefix) : name(prefix + std::to_string(::getpid())) {
  const auto r =
      keepline::testing::RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", name});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  if (const passwd* account = ::getpwnam(name.c_str())) uid = account->pw_uid;
  EXPECT_NE(uid, 0u) << name;
}

TempUser::~TempUser() { keepline::testing::RunProgram({"/usr/sbin/userdel", name}); }

void MakeSparseFile(const std::string& path, std::uint64_t bytes) {
  fs::remove(path);
  // resize_file needs an existing file, so an empty one is made first. Growing it leaves a hole
  // that reads as zeros, and the removal above makes sure no old content survives.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, bytes);
}

std::string Run(const std::vector<std::string>& argv) {
  auto r = keepline::testing::RunProgram(argv, 120);
  std::string joined;
  for (const auto& a : argv) joined += a + " ";
  EXPECT_EQ(r.exitCode, 0) << joined << "\n" << r.output;
  return r.output;
}

std::string Sfdisk(const std::string& image, const std::string& script) {
  std::string scriptFile = image + ".sfdisk";
  // The temporary stream is closed at the end of this statement, so the script is on disk before
  // the shell opens it. Both paths are put in single quotes below and must not contain one
  // themselves.
  std::ofstream(scriptFile) << script;
  std::string out = Run({"/bin/sh", "-c", "/usr/sbin/sfdisk -q --no-reread --no-tell-kernel '" + image + "' < '" +
                                              scriptFile + "'"});
  fs::remove(scriptFile);
  return out;
}

// start and sectors count 512-byte sectors, but mkfs.fat takes its size in 1024-byte blocks, hence
// the halving: 65536 sectors are passed as 32768. The volume id is fixed so that it doesn't vary
// between runs.
void MakeFat(const std::string& image, std::uint64_t start, std::uint64_t sectors, int bits, const std::string& label,
             const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/sbin/mkfs.fat", "-F", std::to_string(bits), "--offset", std::to_string(start),
                                   "-h", std::to_string(start), "-i", "12345678"};
  if (!label.empty()) argv.insert(argv.end(), {"-n", label});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(image);
  argv.push_back(std::to_string(sectors / 2));
  Run(argv);
}

void MakeNtfs(const std::string& folder, const std::string& image, std::uint64_t start, std::uint64_t sectors,
              const std::string& label, int clusterBytes) {
  std::string part = folder + "/ntfs.part";
  MakeSparseFile(part, sectors * 512);
  std::vector<std::string> argv = {"/usr/sbin/mkntfs", "-Q", "-F", "-q", "-c", std::to_string(clusterBytes),
                                   "-p", std::to_string(start), "-H", "255", "-S", "63"};
  if (!label.empty()) argv.insert(argv.end(), {"-L", label});
  argv.push_back(part);
  Run(argv);
  // seek_bytes makes the seek a byte offset despite the 1 MiB block size: sector 2048 is byte
  // 1048576. notrunc keeps the image behind the volume. sparse skips blocks of zeros instead of
  // writing them, so the target range should already read as zeros.
  Run({"/usr/bin/dd", "if=" + part, "of=" + image, "bs=1M", "oflag=seek_bytes", "seek=" + std::to_string(start * 512),
       "conv=notrunc,sparse", "status=none"});
  fs::remove(part);
}

std::string ReadRange(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // A range that runs over the end of the file comes back shortened to the bytes really read.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteRange(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  // Opening with in as well as out keeps the existing content; out alone would truncate the file.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int CountingEnv::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  int r = EnvWrapper::Open(path, flags, mode, fd);
  if (r == 0 && path == m_path) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fds.insert(*fd);
  }
  return r;
}

int CountingEnv::Close(int fd) {
  {
    // The number is forgotten before the real close. Afterwards the system may give it to another
    // thread's Open at once, and a late erase would remove that new entry.
    std::lock_guard<std::mutex> lock(m_lock);
    m_fds.erase(fd);
  }
  return EnvWrapper::Close(fd);
}

bool CountingEnv::Watched(int fd) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fds.count(fd) != 0;
}

int CountingEnv::Read(int fd, void* buffer, std::size_t count, std::size_t* done) {
  if (Watched(fd)) {
    // Refused reads are counted too. The limit is compared with the count since the last Reset:
    // with 2, reads 0 and 1 pass and those from number 2 on fail.
    int n = m_reads++;
    if (m_failReadsAfter >= 0 && n >= m_failReadsAfter) return *done = 0, EIO;
  }
  return EnvWrapper::Read(fd, buffer, count, done);
}

int CountingEnv::Write(int fd, const void* buffer, std::size_t count, std::size_t* done) {
  if (Watched(fd)) {
    int n = m_writes++;
    if (m_failWritesAfter >= 0 && n >= m_failWritesAfter) return *done = 0, EIO;
    ++m_unsynced;
  }
  return EnvWrapper::Write(fd, buffer, count, done);
}

int CountingEnv::Sync(int fd) {
  if (Watched(fd)) {
    int n = m_syncs++;
    if (m_failSyncsAfter >= 0 && n >= m_failSyncsAfter) return EIO;
    // A refused flush returns above, so the writes it should have covered stay counted as
    // unsynced.
    m_unsynced = 0;
  }
  return EnvWrapper::Sync(fd);
}

int CancelEnv::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  const int result = EnvWrapper::Open(path, flags, mode, fd);
  std::lock_guard<std::mutex> hold(m_lock);
  if (result == 0 && path == m_path) m_fds.insert(*fd);
  return result;
}

int CancelEnv::Close(int fd) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_fds.erase(fd);
  }
  return EnvWrapper::Close(fd);
}

int CancelEnv::Write(int fd, const void* buffer, std::size_t count, std::size_t* done) {
  bool watched = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    watched = m_fds.count(fd) != 0;
  }
  // The command is set before the write is passed on, so that write still reaches the file.
  // Testing for equality sets it once, and writes to other files don't move the count.
  if (watched && ++m_writes == m_after) m_word->store(kJobCommandCancel);
  return EnvWrapper::Write(fd, buffer, count, done);
}

std::string WholeDiskJobXml(int hd, int compression, int spanMiB) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"1\" name=\"Disk\" major_type=\"image\" "
         "minor_type=\"completed_backup\" compression=\"" +
         std::to_string(compression) + "\" span_size=\"" + std::to_string(spanMiB) +
         "\" verification=\"0\"><source><host name=\"local\"><filesystem><node hd_number=\"" + std::to_string(hd) +
         "\"/></filesystem></host></source><destination media=\"\"><path value=\"C:\\sets\\Disk.QPS\"/>"
         "</destination></job_def>\n";
}

int RunWholeDiskBackup(unsigned jobId) {
  CFerrow32Doc doc;
  JobCommandWord own{0};
  CLogLock lock;
  JobRunControl context;
  context.commandWord = &own;
  context.logLock = &lock;
  // The -2 stays in place when the call returns without storing a result.
  int result = -2;
  EXPECT_EQ(imgcore::RunDiskBackupJob(doc, &context, jobId, &result), 0);
  return result;
}

void SetDefaultJobUser(const std::string& name) {
  // Without root nothing is written and the setting stays as it was.
  if (::geteuid() != 0) return;
  const std::string path = JobUserSettingsPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  keepline::testing::WriteWholeFile(path, "[job_user]\ndefault=" + name + "\n");
  ::chmod(path.c_str(), 0644);
}

}  // namespace disktest
