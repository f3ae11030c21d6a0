/*
 * Checks CSnapAgent by its return codes, the lines it logs and the number of snapshot sets still
 * held. The fixture points the process-wide log at a file, so a test can read back what the agent
 * wrote. Tests that need a successful snapshot install FolderProvider, which hands out a prepared
 * folder and counts its sets; the others meet the machine's own provider or stop before one is
 * needed. Provider, scope and agent are declared in that order, so the agent goes first and its
 * sets can still reach the provider.
 */
#include "platform/core/String.h"
#include "platform/files/Files.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "snapagent/SnapAgent.h"
#include "testing/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

// A provider whose "snapshot" of every volume is a folder the test filled
// with the frozen contents.
class FolderProvider : public platform::SnapshotProvider {
 public:
  explicit FolderProvider(std::string root) : m_root(std::move(root)) {}
  const char* Name() const override { return "folder"; }
  bool CanSnapshot(const std::string&) override { return true; }
  int Take(const std::vector<std::string>& mounts, std::unique_ptr<platform::SnapshotSet>* set) override {
    ++taken;
    lastMounts = mounts;
    *set = std::make_unique<Set>(this);
    return 0;
  }
  int taken = 0;
  // Rises in the constructor of Set and falls in its destructor, so it is the number of sets that
  // still exist: 1 during a session, 0 after its release.
  int live = 0;
  std::vector<std::string> lastMounts;

 private:
  struct Set : platform::SnapshotSet {
    explicit Set(FolderProvider* p) : owner(p) { ++owner->live; }
    ~Set() override { --owner->live; }
    bool Taken() const override { return true; }
    std::string Root(std::size_t) const override { return owner->m_root; }
    FolderProvider* owner;
  };
  std::string m_root;
};

class SnapAgentTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_logPath = Root().Under("agent.log");
    m_log = open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(m_log, 0);
    {
      CSnapAgent settings;
      // The handle and the level belong to the process, so they outlast this object and apply to
      // the agents the tests make. The 0 leaves the backup type as it is.
      settings.VssSetting(_Vss_Agent_Setting{0, 4, m_log});
    }
    ClearLog();  // what the settings object said as it went
    WriteWholeFile(Root().OnC("data/a.txt"), "live");
  }
  void TearDown() override {
    CSnapAgent settings;
    // Level 0 goes through the two-argument form, because a 0 in the struct would leave the level
    // as it was. It is set before the close, since this object's destructor runs after that and
    // has lines of its own to log.
    settings.VssSetting(1, 0);
    close(m_log);
    MachineRootTest::TearDown();
  }
  std::string Log() { return ReadWholeFile(m_logPath); }
  // The seek belongs to the truncation: the file is not opened with O_APPEND, so the next write
  // would otherwise land at the old offset, behind a gap of zero bytes.
  void ClearLog() { ASSERT_EQ(ftruncate(m_log, 0), 0); lseek(m_log, 0, SEEK_SET); }
  // The folder that stands for the snapshot of the C: folder's volume.
  std::string FrozenC(const std::string& relative) {
    // The file's whole host path is repeated below the snap folder: if OnC gives /r/c/snap and
    // /r/c/data/a.txt, the result is /r/c/snap/r/c/data/a.txt.
    return Root().OnC("snap") + Root().OnC(relative);
  }

  std::string m_logPath;
  int m_log = -1;
};

TEST_F(SnapAgentTest, NoPathIsAnInvalidParameter) {
  CSnapAgent agent;
  int length = MAX_PATH;
  char16_t out[MAX_PATH] = {};
  EXPECT_EQ(agent.VssStartBackup(nullptr, out, length), 100);
  EXPECT_EQ(Log(), "Invalid parameter.\r\n");
}

TEST_F(SnapAgentTest, FreshObjectHasNothingToComplete) {
  {
    CSnapAgent agent;
    EXPECT_EQ(agent.VssBackupComplete(), 100);
  }
  // The destructor's completion says the same once more.
  const std::string once = "Wrong calling sequence, call VssStartBackup first.\r\nInvalid data.\r\n";
  EXPECT_EQ(Log(), once + once);
}

TEST_F(SnapAgentTest, LiveFileSystemTakesNoSnapshot) {
  CSnapAgent agent;
  // The marker text shows that a failed start leaves the caller's buffer alone.
  char16_t out[MAX_PATH] = u"untouched";
  int length = MAX_PATH;
  EXPECT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", out, length), 1);
  EXPECT_EQ(std::u16string(out), u"untouched");
  const std::string log = Log();
  // The expected text stops at the open parenthesis, ahead of the source line number, so that
  // edits to the agent do not break the test.
  EXPECT_NE(log.find("Calling CreateVssBackupComponents\r\nCalling InitializeForBackup\r\n"
                     "Calling GatherWriterMetadata\r\nWaiting for writer metadata\r\n"
                     "Calling QueryStatus for GatherWriterMetadata\r\nCalling GetWriterMetadataCount\r\n"
                     "Calling StartSnapshotSet\r\nCalling GetVolumePathName\r\nCalling AddToSnapshotSet\r\n"
                     "There was a COM failure 0x8004230c - SnapAgent.cpp ("),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Calling SetBackupState"), std::string::npos);

  // The components stay after the failed start: completing them fails again.
  ClearLog();
  EXPECT_EQ(agent.VssBackupComplete(), 1);
  EXPECT_NE(Log().find("Wrong calling sequence, call VssStartBackup first.\r\nCalling BackupComplete\r\n"
                       "There was a COM failure 0x80042301"),
            std::string::npos)
      << Log();
}

TEST_F(SnapAgentTest, ResultLinesNeedLevelTwoAndDetailLinesLevelFour) {
  CSnapAgent agent;
  agent.VssSetting(1, 2);
  int length = 0;
  EXPECT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", nullptr, length), 1);
  std::string log = Log();
  EXPECT_EQ(log.find("Calling"), std::string::npos);
  EXPECT_EQ(log.rfind("There was a COM failure 0x8004230c", 0), 0u) << log;
  agent.VssSetting(1, 1);
  ClearLog();
  EXPECT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", nullptr, length), 1);
  EXPECT_EQ(Log(), "");
}

TEST_F(SnapAgentTest, SnapshotPathPointsIntoTheSnapshotAndCompletionReleasesIt) {
  FolderProvider provider(Root().OnC("snap"));
  platform::ScopedSnapshotProvider scope(provider);
  WriteWholeFile(FrozenC("data/a.txt"), "frozen");
  {
    CSnapAgent agent;
    char16_t out[MAX_PATH] = {};
    int length = MAX_PATH;
    ASSERT_EQ(agent.VssStartBackup(u"\\\\?\\C:\\data\\a.txt", out, length), 0) << Log();
    EXPECT_EQ(length, static_cast<int>(platform::StrLen16(out)));
    EXPECT_EQ(provider.live, 1);
    platform::FileHandle h = platform::CreateFileW(out, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(h.IsValid()) << platform::ToUtf8(out);
    char buffer[16] = {};
    DWORD got = 0;
    platform::ReadFile(h, buffer, sizeof buffer, &got);
    EXPECT_EQ(std::string(buffer, got), "frozen");

    ClearLog();
    EXPECT_EQ(agent.VssBackupComplete(), 0);
    EXPECT_EQ(Log(), "Calling BackupComplete\r\nBackup successfully completed.\r\n");
    // Checked inside the scope, so the release is the work of VssBackupComplete and not of the
    // destructor.
    EXPECT_EQ(provider.live, 0);
  }
  EXPECT_EQ(provider.taken, 1);
}

TEST_F(SnapAgentTest, PathThatDoesNotFitTheBufferIsRefusedAndReleased) {
  FolderProvider provider(Root().OnC("snap"));
  platform::ScopedSnapshotProvider scope(provider);
  CSnapAgent agent;
  char16_t out[12] = {};
  int length = 12;
  // The live path C:\data\a.txt alone has 13 characters, so the longer path inside the snapshot
  // cannot fit in 12. That path is known once the snapshot exists, hence the check below that the
  // refused start has released it.
  EXPECT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", out, length), 100);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(provider.live, 0);
}

TEST_F(SnapAgentTest, SecondStartReleasesTheFirstSession) {
  FolderProvider provider(Root().OnC("snap"));
  platform::ScopedSnapshotProvider scope(provider);
  CSnapAgent agent;
  int length = 0;
  ASSERT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", nullptr, length), 0);
  ASSERT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", nullptr, length), 0);
  EXPECT_EQ(provider.taken, 2);
  EXPECT_EQ(provider.live, 1);
  EXPECT_NE(Log().find("Wrong calling sequence, call VssCompleteBackup first."), std::string::npos);
  // The two kinds of start treat an open session differently: VssStartBackup releases it and takes
  // a new one, while this one answers 99 and leaves it, so live stays 1.
  EXPECT_EQ(agent.VssStartBackupNoWriter(u"C:\\data\\a.txt", nullptr, length), 99);
  EXPECT_EQ(provider.live, 1);
}

TEST_F(SnapAgentTest, CopiesShareTheSessionAndReleaseItOnce) {
  FolderProvider provider(Root().OnC("snap"));
  platform::ScopedSnapshotProvider scope(provider);
  {
    CSnapAgent agent;
    int length = 0;
    ASSERT_EQ(agent.VssStartBackupNoWriter(u"C:\\data\\a.txt", nullptr, length), 0);
    EXPECT_EQ(Log().find("Calling GatherWriterMetadata"), std::string::npos);
    CSnapAgent copy(agent);
    CSnapAgent assigned;
    assigned = agent;
    // Completing through one copy releases the session the three objects share. The check after
    // the scope shows that their destructors do not release it again, which would bring live below
    // 0.
    EXPECT_EQ(copy.VssBackupComplete(), 0);
    EXPECT_EQ(provider.live, 0);
  }
  EXPECT_EQ(provider.live, 0);
}

TEST_F(SnapAgentTest, TwoPathsOnOneVolumeShareOneSnapshot) {
  FolderProvider provider(Root().OnC("snap"));
  platform::ScopedSnapshotProvider scope(provider);
  WriteWholeFile(Root().OnC("data/b.txt"), "b");
  CSnapAgent agent;
  const char16_t* paths[] = {u"C:\\data\\a.txt", u"C:\\data\\b.txt"};
  char16_t first[MAX_PATH] = {}, second[MAX_PATH] = {};
  char16_t* outs[] = {first, second};
  ASSERT_EQ(agent.VssStartBackup2(paths, outs, 2), 0) << Log();
  const std::string log = Log();
  // Equal first and last positions mean the line is not repeated: the second path needs no further
  // volume in the set.
  EXPECT_EQ(log.find("Calling AddToSnapshotSet"), log.rfind("Calling AddToSnapshotSet"));
  EXPECT_EQ(provider.lastMounts.size(), 1u);
  std::u16string a(first), b(second);
  EXPECT_EQ(a.substr(0, a.size() - 5), b.substr(0, b.size() - 5));
  EXPECT_EQ(a.substr(a.size() - 10), u"data\\a.txt");
  EXPECT_EQ(agent.VssStartBackup2(nullptr, outs, 2), 100);
}

}  // namespace
