/*
 * Exercises the fault-injecting file layer mostly through the Win32-style calls above it. The
 * fixture installs a FaultEnv as the current Env; each test sets rules on a path, makes file calls
 * and checks results, error codes and what is left on disk. Rules stay in force until Clear, so
 * the order of rule and call matters. The last test calls the Env directly, with an open folder
 * and a name.
 */
#include "platform/files/FaultEnv.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/tests/FileTestRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FaultEnvTest : public platform::testing::FileTestRoot {
 protected:
  void SetUp() override {
    FileTestRoot::SetUp();
    fs::create_directories(COnLinux("Backup"));
    fs::create_directories(COnLinux("Data"));
    WriteText(COnLinux("Data/in.txt"), std::string(100, 'x'));
    m_scope = std::make_unique<ScopedEnv>(m_faults);
  }
  // The scope ends first, so the base class tears down without injected faults.
  void TearDown() override {
    m_scope.reset();
    FileTestRoot::TearDown();
  }
  FileHandle Create(const char16_t* path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
  }

  FaultEnv m_faults;
  // Declared after m_faults and so destroyed before it: the scope must not outlive the layer it
  // installed.
  std::unique_ptr<ScopedEnv> m_scope;
};

TEST_F(FaultEnvTest, ScopeInstallsAndRestores) {
  EXPECT_EQ(&CurrentEnv(), &m_faults);
  // TearDown resets the pointer again, which does nothing on an empty one.
  m_scope.reset();
  EXPECT_EQ(&CurrentEnv(), &RealEnv());
}

TEST_F(FaultEnvTest, DiskFullAfterABudgetOfBytes) {
  m_faults.DiskFullAfter(100, u"C:\\Backup");
  FileHandle h = Create(u"C:\\Backup\\v1.qbf");
  ASSERT_TRUE(h);
  char block[64] = {};
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, block, 64, &written));
  // The first 64 bytes leave 100 - 64 = 36 of the budget, so this call writes 36 and then fails.
  // The count is set although the result is FALSE.
  EXPECT_FALSE(WriteFile(h, block, 64, &written));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 36u) << "what fitted reached the file";
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 100);

  FileHandle elsewhere = Create(u"C:\\Data\\free.txt");
  EXPECT_TRUE(WriteFile(elsewhere, block, 64, &written)) << "other folders are not full";
}

TEST_F(FaultEnvTest, FolderLimitCountsWhatTheFolderHolds) {
  WriteText(COnLinux("Backup/old.qbf"), std::string(3000, 'o'));
  // The 3000 bytes already there count against the limit: 10000 - 3000 leaves 7000.
  m_faults.LimitFolder(u"C:\\Backup", 10000);
  ULARGE_INTEGER available, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Backup\\", &available, &total, &free));
  EXPECT_EQ(total.QuadPart, 10000u);
  EXPECT_EQ(available.QuadPart, 7000u);

  std::string block(5000, 'b');
  DWORD written = 0;
  {
    FileHandle a = Create(u"C:\\Backup\\a.qbf");
    EXPECT_TRUE(WriteFile(a, block.data(), 5000, &written));
    // Overwriting in place does not grow the folder.
    LARGE_INTEGER start{};
    ASSERT_TRUE(SetFilePointerEx(a, start, nullptr, FILE_BEGIN));
    EXPECT_TRUE(WriteFile(a, block.data(), 5000, &written));
    // The second pass rewrote bytes 0 to 4999, so the folder still holds 3000 + 5000 = 8000. This
    // write starts at 5000 and grows the file, and only 2000 bytes fit.
    EXPECT_FALSE(WriteFile(a, block.data(), 5000, &written));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 2000u);
  }
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Backup", &available, &total, &free));
  EXPECT_EQ(available.QuadPart, 0u);

  // Deleting the old set makes room again.
  ASSERT_TRUE(DeleteFileW(u"C:\\Backup\\old.qbf"));
  FileHandle b = Create(u"C:\\Backup\\b.qbf");
  // Without old.qbf only the 7000 bytes of a.qbf count, so exactly 3000 fit and one more byte
  // fails.
  EXPECT_TRUE(WriteFile(b, block.data(), 3000, &written));
  EXPECT_FALSE(WriteFile(b, block.data(), 1, &written));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

TEST_F(FaultEnvTest, ShortReadsAndAnEarlyEnd) {
  int rule = m_faults.ShortReads(u"C:\\Data", 7);
  FileHandle h = CreateFileW(u"C:\\Data\\in.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(h);
  char buffer[200];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 100u) << "ReadFile keeps reading through short reads";
  // 100 bytes in pieces of at most 7 take at least 15 reads.
  EXPECT_GT(m_faults.Hits(rule), 10);

  // The short-read rule has to go before the next one is tried. The handle stays open across the
  // change, which shows that a new rule also reaches files opened earlier.
  m_faults.Clear();
  m_faults.EndReadsAt(u"C:\\Data\\in.txt", 40);
  LARGE_INTEGER start{};
  // The first read left the position at 100, beyond the early end at 40.
  ASSERT_TRUE(SetFilePointerEx(h, start, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 40u) << "the caller sees a file that ends early";
}

// One row of the table: the operation made to fail, the errno injected, and the Win32 code the
// caller must see.
struct ErrorCase {
  unsigned op;
  int error;
  DWORD expected;
};

TEST_F(FaultEnvTest, InjectedErrorsReachTheCallerAsWin32Codes) {
  const ErrorCase cases[] = {
      {FaultOp::Open, EACCES, ERROR_ACCESS_DENIED},
      {FaultOp::Open, EBUSY, ERROR_SHARING_VIOLATION},
      {FaultOp::Read, EIO, ERROR_GEN_FAILURE},
      {FaultOp::Write, EIO, ERROR_GEN_FAILURE},
      {FaultOp::Write, ENOSPC, ERROR_DISK_FULL},
      {FaultOp::Sync, EIO, ERROR_GEN_FAILURE},
      {FaultOp::Truncate, EIO, ERROR_GEN_FAILURE},
      {FaultOp::Rename, EIO, ERROR_GEN_FAILURE},
      {FaultOp::Rename, EACCES, ERROR_ACCESS_DENIED},
      {FaultOp::Unlink, EACCES, ERROR_ACCESS_DENIED},
      {FaultOp::MakeDir, EROFS, ERROR_ACCESS_DENIED},
      {FaultOp::ReadDir, EIO, ERROR_GEN_FAILURE},
      {FaultOp::StatVfs, EIO, ERROR_GEN_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << " errno " << c.error);
    // Drops the previous turn's rule, so that one fault is active at a time and the open below
    // succeeds.
    m_faults.Clear();
    WriteText(COnLinux("Data/f.txt"), "content");
    FileHandle h = CreateFileW(u"C:\\Data\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(h);
    // Set only after h is open: the Open row then fails on its second open, and the rows working
    // on a handle have a good one. The folder prefix covers f.txt, the new folder Sub and the
    // folder itself.
    int rule = m_faults.Fail(c.op, u"C:\\Data", c.error);
    char buffer[8];
    DWORD n = 0;
    // Starts as TRUE so that an operation without a case below fails the test.
    BOOL ok = TRUE;
    switch (c.op) {
      case FaultOp::Open: {
        FileHandle again = CreateFileW(u"C:\\Data\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
        ok = again.IsValid();
        break;
      }
      case FaultOp::Read: ok = ReadFile(h, buffer, sizeof buffer, &n); break;
      case FaultOp::Write: ok = WriteFile(h, "abc", 3, &n); break;
      case FaultOp::Sync: ok = FlushFileBuffers(h); break;
      case FaultOp::Truncate: ok = SetEndOfFile(h); break;
      // Without MOVEFILE_COPY_ALLOWED, so the rename error itself is what comes back.
      case FaultOp::Rename: ok = MoveFileExW(u"C:\\Data\\f.txt", u"C:\\Data\\g.txt", 0); break;
      case FaultOp::Unlink: ok = DeleteFileW(u"C:\\Data\\f.txt"); break;
      case FaultOp::MakeDir: ok = CreateDirectoryW(u"C:\\Data\\Sub"); break;
      case FaultOp::ReadDir: {
        WIN32_FIND_DATAW data;
        ok = FindFirstFileW(u"C:\\Data\\*", &data).IsValid();
        break;
      }
      case FaultOp::StatVfs: {
        ULARGE_INTEGER a;
        ok = GetDiskFreeSpaceExW(u"C:\\Data", &a, nullptr, nullptr);
        break;
      }
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.expected);
    // Exactly one hit: the fault came from the call under test, and the call did not try again.
    EXPECT_EQ(m_faults.Hits(rule), 1);
  }
  m_faults.Clear();
  EXPECT_EQ(ReadText(COnLinux("Data/f.txt")), "content") << "nothing was damaged";
}

TEST_F(FaultEnvTest, SkipCountAndPrefixLimitAFault) {
  // The last two arguments let one matching call pass and then fail one: write "1" succeeds, "2"
  // fails and "3" succeeds.
  int rule = m_faults.Fail(FaultOp::Write, u"C:\\Backup", EIO, 1, 1);
  FileHandle h = Create(u"C:\\Backup\\v.qbf");
  FileHandle other = Create(u"C:\\Data\\v.qbf");
  DWORD n;
  // Lies outside the prefix and must not use up the skipped call; if it did, the next write would
  // already fail.
  EXPECT_TRUE(WriteFile(other, "1", 1, &n));
  EXPECT_TRUE(WriteFile(h, "1", 1, &n));
  EXPECT_FALSE(WriteFile(h, "2", 1, &n));
  EXPECT_TRUE(WriteFile(h, "3", 1, &n));
  EXPECT_EQ(m_faults.Hits(rule), 1);
  // "C:\Backup" does not cover "C:\Backup2".
  fs::create_directories(COnLinux("Backup2"));
  m_faults.Fail(FaultOp::Open, u"C:\\Backup", EIO);
  EXPECT_TRUE(Create(u"C:\\Backup2\\x").IsValid());
  EXPECT_FALSE(Create(u"C:\\Backup\\x").IsValid());
}

TEST_F(FaultEnvTest, FailedCopyLeavesNoPartialTarget) {
  WriteText(COnLinux("Backup/keep.qbf"), "previous set");
  m_faults.DiskFullAfter(50, u"C:\\Backup");
  // The source has 100 bytes and the budget is 50, so the copy breaks off midway. The old target
  // must keep its text, and the entry count of 1 shows that no temporary file stays behind.
  EXPECT_FALSE(CopyFileW(u"C:\\Data\\in.txt", u"C:\\Backup\\keep.qbf", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(ReadText(COnLinux("Backup/keep.qbf")), "previous set");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(COnLinux("Backup"))) ++entries;
  EXPECT_EQ(entries, 1);

  // A move whose copy fails keeps its source.
  m_faults.Fail(FaultOp::Rename, u"C:\\Data\\in.txt", EXDEV);
  EXPECT_FALSE(MoveFileExW(u"C:\\Data\\in.txt", u"C:\\Backup\\in.txt", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(ReadText(COnLinux("Data/in.txt")), std::string(100, 'x'));
  EXPECT_FALSE(fs::exists(COnLinux("Backup/in.txt")));
}

}  // namespace

namespace {

// The rules are given as whole Linux paths while the calls pass folder and name apart, so a match
// needs the two joined. These calls return an errno, 0 for success, not a Win32 code.
TEST_F(FaultEnvTest, CallsFromAnOpenFolderMatchTheRulesByFolderAndName) {
  const std::string backup = COnLinux("Backup");
  int dir = ::open(backup.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Env& env = CurrentEnv();
  m_faults.Fail(FaultOp::Open, backup + "/busy", EACCES);
  m_faults.Fail(FaultOp::Rename, backup + "/stuck", EIO);
  m_faults.Fail(FaultOp::Unlink, backup + "/kept", EPERM);
  m_faults.Fail(FaultOp::MakeDir, backup + "/nofolder", ENOSPC);
  m_faults.DiskFullAfter(10, backup + "/small");
  int fd = -1;
  EXPECT_EQ(env.OpenAt(dir, backup, "busy", O_WRONLY | O_CREAT | O_CLOEXEC, 0666, &fd), EACCES);
  ASSERT_EQ(env.OpenAt(dir, backup, "small", O_WRONLY | O_CREAT | O_CLOEXEC, 0666, &fd), 0);
  std::size_t done = 0;
  // Its descriptor is known by its path: the disk is full after 10 bytes.
  EXPECT_EQ(env.Write(fd, "0123456789abcdef", 16, &done), 0);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(env.Write(fd, "abcdef", 6, &done), ENOSPC);
  EXPECT_EQ(env.Close(fd), 0);
  // The rule names the target, not the source. As the rename fails, "small" is still there for the
  // next line to rename.
  EXPECT_EQ(env.RenameAt(dir, backup, "small", dir, backup, "stuck", true), EIO);
  // The rule on "kept" is for Unlink alone, so renaming to that name works.
  EXPECT_EQ(env.RenameAt(dir, backup, "small", dir, backup, "kept", false), 0);
  EXPECT_EQ(env.UnlinkAt(dir, backup, "kept", false), EPERM);
  EXPECT_EQ(env.MakeDirAt(dir, backup, "nofolder", 0777), ENOSPC);
  EXPECT_EQ(env.MakeDirAt(dir, backup, "folder", 0777), 0);
  EXPECT_EQ(env.UnlinkAt(dir, backup, "folder", true), 0);
  m_faults.Clear();
  EXPECT_EQ(env.UnlinkAt(dir, backup, "kept", false), 0);
  // Empty also means that the refused open of "busy" and the refused "nofolder" created nothing.
  EXPECT_TRUE(fs::is_empty(backup));
  ::close(dir);
}

}  // namespace
