/*
 * Tests backup sessions that read a file as one byte stream and restore a file from such a stream,
 * inside a private machine root whose C drive is a host folder. The fixtures put known text in a
 * file, and a session opens it live, through a snapshot or after a refused first open. Since live
 * and frozen copies hold different text, the bytes read back tell which one the session used.
 * Later tests switch user identity to check restore rights and backup privileges, and these need
 * root.
 */
#include "auxcore/backup/BackupPrivilege.h"
#include "auxcore/backup/SnapshotSession.h"
#include "platform/core/Errors.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "snapagent/SnapAgent.h"
#include "testing/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

// Gives each test a fresh C:\data\held.txt holding "live contents", the text that marks a read of
// the live file.
class SnapshotSessionTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    WriteWholeFile(Root().OnC("data/held.txt"), "live contents");
  }
  // The whole stream of an opened source, read in 1000-byte pieces.
  static std::vector<BYTE> ReadAll(CSnapshotSession& s) {
    // The loop ends on 0 and on a negative result alike, so a failed read shows up as a short
    // stream and is caught by the caller's check of the contents.
    std::vector<BYTE> out;
    BYTE buffer[1000];
    for (int n; (n = s.ReadStream(buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    return out;
  }
  // The data record's bytes in a stream (the first record).
  static std::string DataOf(const std::vector<BYTE>& stream) {
    // A record starts with a 20-byte header whose bytes 8 to 15 hold the data size, lowest byte
    // first. "live contents" has 13 characters, so byte 8 is 13, the other seven are 0, and the
    // text is bytes 20 to 32. A stream shorter than a header gives an empty string.
    if (stream.size() < 20) return "";
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(stream[8 + i]) << (8 * i);
    return std::string(stream.begin() + 20, stream.begin() + 20 + static_cast<long>(size));
  }
};

TEST_F(SnapshotSessionTest, FileIsBackedUpAndRestoredWithItsStreams) {
  const std::string src = Root().OnC("data/held.txt");
  // An unusual mode, so that a restored file created with common default permissions could not
  // match it by chance.
  chmod(src.c_str(), 0604);
  ASSERT_EQ(setxattr(src.c_str(), "user.note", "n", 1, 0), 0);
  std::vector<BYTE> stream;
  {
    CSnapshotSession source;
    ASSERT_EQ(source.OpenSource(u"C:\\data\\held.txt"), 0);
    EXPECT_TRUE(source.IsReading());
    EXPECT_FALSE(source.HasAgent());
    stream = ReadAll(source);
    EXPECT_EQ(source.CloseTarget(), 0);
  }
  EXPECT_EQ(DataOf(stream), "live contents");

  // Into a folder that does not exist yet: the parents are made.
  CSnapshotSession target;
  ASSERT_EQ(target.CreateRestoreFile(u"C:\\restore\\deep\\held.txt"), 0) << platform::GetLastError();
  EXPECT_FALSE(target.IsReading());
  // Pieces of 7 bytes do not line up with the 20-byte header: it arrives as 7, 7 and 6 bytes, and
  // the third piece already carries the first data byte. The session must therefore keep its
  // parsing state between writes.
  for (std::size_t at = 0; at < stream.size(); at += 7)
    ASSERT_EQ(target.WriteStream(stream.data() + at, static_cast<DWORD>(std::min<std::size_t>(7, stream.size() - at))), 0);
  FILETIME when{0x256D4000u, 0x01BF53EBu};  // 2000-01-01
  EXPECT_EQ(target.SetTargetTimes(nullptr, &when, &when), 0);
  EXPECT_EQ(target.CloseTarget(), 0);

  const std::string dst = Root().OnC("restore/deep/held.txt");
  EXPECT_EQ(ReadWholeFile(dst), "live contents");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // A FILETIME counts 100 ns steps from 1601. The value above is 12591158400 seconds, and taking
  // off the 11644473600 seconds between 1601 and 1970 leaves 946684800.
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  char value[4];
  EXPECT_EQ(getxattr(dst.c_str(), "user.note", value, sizeof value), 1);
}

TEST_F(SnapshotSessionTest, CutRestoreStreamIsReportedAtClose) {
  CSnapshotSession target;
  ASSERT_EQ(target.CreateRestoreFile(u"C:\\cut.txt"), 0);
  // Header of a record with id 1 that announces 100 data bytes. Just 3 follow, and each write
  // still succeeds because more could come; the shortage can be known only at close.
  BYTE head[20] = {1, 0, 0, 0, 0, 0, 0, 0, 100};
  ASSERT_EQ(target.WriteStream(head, sizeof head), 0);
  ASSERT_EQ(target.WriteStream(reinterpret_cast<const BYTE*>("abc"), 3), 0);
  EXPECT_EQ(target.CloseTarget(), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // An id the session does not accept is refused by the write that completes the header, without
  // waiting for close.
  BYTE unknown[20] = {42};
  CSnapshotSession other;
  ASSERT_EQ(other.CreateRestoreFile(u"C:\\unknown.txt"), 0);
  EXPECT_EQ(other.WriteStream(unknown, sizeof unknown), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(SnapshotSessionTest, UncPathIsUsedAsItIs) {
  // Maps \\host\share to the folder behind C:\data, so the UNC path below reaches the same
  // held.txt as the drive path does.
  Root().WritePlatformIni("[drives]\nC=c\n[unc]\n\\\\host\\share=c/data\n");
  CSnapshotSession source;
  ASSERT_EQ(source.OpenSource(u"\\\\host\\share\\held.txt"), 0);
  EXPECT_EQ(DataOf(ReadAll(source)), "live contents");
}

TEST_F(SnapshotSessionTest, MissingSourceIsNotOpened) {
  CSnapshotSession missing;
  EXPECT_EQ(missing.OpenSource(u"C:\\data\\none.txt"), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A held file: the first open of it answers a sharing violation.
class HeldFileTest : public SnapshotSessionTest {
 protected:
  void SetUp() override {
    SnapshotSessionTest::SetUp();
    m_log = open(Root().Under("agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CSnapAgent().VssSetting(_Vss_Agent_Setting{0, 2, m_log});
    // Added after the base fixture has written the file, so that setup cannot use up the single
    // failure. A second open of the same path succeeds, which is what the fallback to the live
    // file relies on.
    m_rule = m_faults.Fail(platform::FaultOp::Open, Root().OnC("data/held.txt"), EBUSY, 0, 1);
  }
  void TearDown() override {
    // Changes the agent's settings while the log descriptor handed over in SetUp is still open;
    // closing comes after.
    CSnapAgent().VssSetting(1, 0);
    close(m_log);
    SnapshotSessionTest::TearDown();
  }
  platform::FaultEnv m_faults;
  // Declared after m_faults, so it is destroyed first and never refers to a fault environment that
  // is already gone.
  platform::ScopedEnv m_scope{m_faults};
  int m_log = -1;
  int m_rule = 0;
};

TEST_F(HeldFileTest, WithoutSnapshotOrComponentTheLiveFileIsRead) {
  CSnapshotSession source;
  ASSERT_EQ(source.OpenSource(u"C:\\data\\held.txt"), 0);
  // The one hit is the refused first open; the session then got the live file with another open.
  EXPECT_EQ(m_faults.Hits(m_rule), 1);
  // The agent was asked and took no snapshot; it stays with the session.
  EXPECT_TRUE(source.HasAgent());
  EXPECT_EQ(source.SnapshotPath()[0], 0);
  EXPECT_EQ(ReadWholeFile(Root().Under("agent.log")).rfind("There was a COM failure 0x8004230c", 0), 0u);
  EXPECT_EQ(DataOf(ReadAll(source)), "live contents");
}

TEST_F(HeldFileTest, WithoutTheComponentTriedTheOpenFails) {
  CSnapshotSession source;
  // With this off, the live file is not tried again after the refusal, so the sharing violation
  // from the first open becomes the final result.
  source.SetUseOpenFileComponent(0);
  EXPECT_EQ(source.OpenSource(u"C:\\data\\held.txt"), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

// Snapshot provider that accepts any path and serves a prepared folder as the snapshot. Each set
// counts itself in live while it exists, so a test can see when the session lets go of it. The
// sets point back to the provider, which must outlive them.
class FrozenProvider : public platform::SnapshotProvider {
 public:
  explicit FrozenProvider(std::string root) : m_root(std::move(root)) {}
  const char* Name() const override { return "frozen"; }
  bool CanSnapshot(const std::string&) override { return true; }
  int Take(const std::vector<std::string>&, std::unique_ptr<platform::SnapshotSet>* set) override {
    *set = std::make_unique<Set>(this);
    return 0;
  }
  int live = 0;

 private:
  struct Set : platform::SnapshotSet {
    explicit Set(FrozenProvider* p) : owner(p) { ++owner->live; }
    ~Set() override { --owner->live; }
    bool Taken() const override { return true; }
    std::string Root(std::size_t) const override { return owner->m_root; }
    FrozenProvider* owner;
  };
  std::string m_root;
};

TEST_F(HeldFileTest, ThroughAShadowCopyTheFrozenFileIsReadAndReleasedWithTheSession) {
  FrozenProvider provider(Root().OnC("snap"));
  platform::ScopedSnapshotProvider scope(provider);
  // The session looks for the whole host path of the live file below the snapshot root. If C were
  // /r/c, the frozen copy would be /r/c/snap/r/c/data/held.txt.
  WriteWholeFile(Root().OnC("snap") + Root().OnC("data/held.txt"), "frozen contents");
  {
    CSnapshotSession source;
    ASSERT_EQ(source.OpenSource(u"C:\\data\\held.txt"), 0);
    EXPECT_NE(source.SnapshotPath()[0], 0);
    EXPECT_EQ(provider.live, 1);
    EXPECT_EQ(DataOf(ReadAll(source)), "frozen contents");
  }
  // No CloseTarget was called, so the session's destructor alone must release the snapshot.
  EXPECT_EQ(provider.live, 0);
}

// Held as it is on this system: another open of the file is writing it.
TEST_F(SnapshotSessionTest, AFileOpenForWritingElsewhereIsReadFromTheSnapshotElseAsItStands) {
  const std::string live = Root().OnC("data/held.txt");
  FrozenProvider provider(Root().OnC("snap"));
  WriteWholeFile(Root().OnC("snap") + live, "frozen contents");
  {
    const int reader = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A read-only open, including the one being asked about, does not count as a writer.
    EXPECT_FALSE(platform::IsOpenForWritingElsewhere(reader));
    const int writer = open(live.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(platform::IsOpenForWritingElsewhere(reader));
    close(reader);
    {
      platform::ScopedSnapshotProvider scope(provider);
      CSnapshotSession source;
      source.SetUseOpenFileComponent(0);
      ASSERT_EQ(source.OpenSource(u"C:\\data\\held.txt"), 0);
      EXPECT_NE(source.SnapshotPath()[0], 0);
      EXPECT_EQ(DataOf(ReadAll(source)), "frozen contents");
    }
    // Where no snapshot can be had the writer does not keep the backup out.
    CSnapshotSession source;
    // Unlike a refused open, a file that merely has a writer can still be read live with this
    // setting off.
    source.SetUseOpenFileComponent(0);
    ASSERT_EQ(source.OpenSource(u"C:\\data\\held.txt"), 0);
    EXPECT_EQ(source.SnapshotPath()[0], 0);
    EXPECT_EQ(DataOf(ReadAll(source)), "live contents");
    close(writer);
  }
  // Not held: no snapshot is asked for.
  platform::ScopedSnapshotProvider scope(provider);
  CSnapshotSession source;
  // The provider is available and the writer is closed, so the missing agent shows that the
  // snapshot path is entered only for a held file.
  ASSERT_EQ(source.OpenSource(u"C:\\data\\held.txt"), 0);
  EXPECT_FALSE(source.HasAgent());
  EXPECT_EQ(DataOf(ReadAll(source)), "live contents");
}

// Runs `body` on a thread impersonating nobody (uid 65534).
template <typename Body>
void AsNobody(Body body) {
  platform::UserAccount nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.name = "nobody";
  platform::ImpersonationGuard guard(nobody);
  // A failed assertion returns from this helper only: the body is skipped and the calling test
  // carries on, marked as failed.
  ASSERT_TRUE(guard.ok());
  body();
}

TEST_F(SnapshotSessionTest, RestoreOpensFollowTheUsersRights) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to impersonate";
  // The other user must be able to pass through these folders, or the opens below would fail for a
  // reason not under test.
  chmod(Root().Path().c_str(), 0755);
  chmod(Root().OnC().c_str(), 0755);
  const std::string mine = Root().OnC("mine");
  const std::string locked = Root().OnC("locked");
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  WriteWholeFile(mine + "/ro.txt", "old");
  ASSERT_EQ(chown((mine + "/ro.txt").c_str(), 65534, 65534), 0);
  // Mode 0444 stops even the owner from opening the file for writing, but an owner may change the
  // mode, which is what the restore depends on.
  ASSERT_EQ(chmod((mine + "/ro.txt").c_str(), 0444), 0);

  AsNobody([&] {
    // A read-only file of the user's in the way: made writable, then replaced.
    CSnapshotSession ro;
    EXPECT_EQ(ro.CreateRestoreFile(u"C:\\mine\\ro.txt"), 0) << platform::GetLastError();
    ro.CloseTarget();
    // A folder only root may write: the user is no administrator, so the
    // service's rights are not borrowed.
    CSnapshotSession refused;
    EXPECT_EQ(refused.CreateRestoreFile(u"C:\\locked\\x.txt"), -1);
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Checks that the refused attempt did not leave the thread running with root's file rights.
    EXPECT_NE(platform::CurrentThreadIdentity().fsuid, 0u);
    CSnapshotSession folder;
    EXPECT_EQ(folder.OpenRestoreFolder(u"C:\\mine"), 0);
  });
  // The old text is gone and nothing was written in its place, since the session was closed
  // without a stream.
  EXPECT_EQ(ReadWholeFile(mine + "/ro.txt"), "");
  EXPECT_NE(access((locked + "/x.txt").c_str(), F_OK), 0);
}

TEST_F(SnapshotSessionTest, RightsAreOnForRootAndOffForAPlainUser) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root";
  EXPECT_EQ(EnableBackupPrivilege(TRUE), 1);
  EXPECT_EQ(EnableBackupPrivilege(FALSE), 1);
  // Dropping all three user ids cannot be undone, so it happens in a child and the test process
  // stays root.
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first and the user id last, because changing groups needs the rights that the last
    // call gives up. Exit code 90 means the drop failed, 1 that a privilege call gave an
    // unexpected answer.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(90);
    _exit(EnableBackupPrivilege(TRUE) == 0 && EnableBackupPrivilege(FALSE) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
