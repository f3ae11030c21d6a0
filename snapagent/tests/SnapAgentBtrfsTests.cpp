// The shadow-copy agent over the btrfs backend on a real btrfs file system:
// an image made by mkfs.btrfs and mounted through a loop device (root only;
// CI runs as root), with drive C: on it and the backend chosen by the
// setting, as a machine would have it.
#include "platform/core/String.h"
#include "platform/paths/PathMap.h"
#include "platform/snapshot/BtrfsSnapshot.h"
#include "platform/snapshot/LvmSnapshot.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "snapagent/SnapAgent.h"
#include "testing/TestSupport.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

// Mounts a newly made file system for each test, so the subvolume list starts out empty and the
// tests can compare snapshot counts with plain numbers such as 1 or 0.
class BtrfsSnapshots : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // GTEST_SKIP returns from SetUp, so the test body does not run, but TearDown still does and
    // finds m_mounted false.
    if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "mounting a btrfs image needs root";
    m_image = Root().Under("btrfs.img");
    m_mount = Root().Under("vol");
    fs::create_directories(m_mount);
    { std::ofstream(m_image).close(); }
    // resize_file needs an existing file, hence the empty one made just before. 128 shifted left
    // by 20 bits is 134,217,728 bytes.
    fs::resize_file(m_image, 128ull << 20);
    const auto mkfs = RunProgram({"/usr/sbin/mkfs.btrfs", "-q", m_image});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;
    const auto mount = RunProgram({"/bin/mount", "-o", "loop", m_image, m_mount});
    ASSERT_EQ(mount.exitCode, 0) << "the kernel could not mount the btrfs image: " << mount.output;
    // Set after the mount has succeeded: a failed ASSERT above leaves SetUp early, and TearDown
    // then has nothing to unmount.
    m_mounted = true;
    // C: becomes the mount point itself, so C:\data\a.txt in the tests is data/a.txt at the top of
    // the btrfs volume.
    Root().WritePlatformIni("[drives]\nC=" + m_mount + "\n[snapshot]\nprovider=btrfs\n");
    WriteWholeFile(m_mount + "/data/a.txt", "as it was");
    WriteWholeFile(m_mount + "/data/b.txt", "second");
  }
  void TearDown() override {
    if (m_mounted) RunProgram({"/bin/umount", m_mount});
    MachineRootTest::TearDown();
  }

  // The snapshots of the file system, by `btrfs subvolume list`.
  std::vector<std::string> Snapshots() {
    const auto list = RunProgram({"/usr/bin/btrfs", "subvolume", "list", m_mount});
    EXPECT_EQ(list.exitCode, 0) << list.output;
    std::vector<std::string> paths;
    std::istringstream in(list.output);
    // Keeps what follows the last space: a line ending in "path .keepline-snapshots/snap-x" gives
    // ".keepline-snapshots/snap-x". This relies on snapshot paths without spaces.
    for (std::string line; std::getline(in, line);) paths.push_back(line.substr(line.rfind(' ') + 1));
    return paths;
  }

  static std::string Linux(const char16_t* windows) { return *platform::ToLinuxPath(windows); }

  std::string m_image, m_mount;
  bool m_mounted = false;
};

TEST_F(BtrfsSnapshots, TheSettingPicksTheBackendAndOnlySubvolumeRootsCanBeTaken) {
  EXPECT_STREQ(platform::CurrentSnapshotProvider().Name(), "btrfs");
  platform::BtrfsSnapshotProvider btrfs;
  EXPECT_TRUE(btrfs.CanSnapshot(m_mount));
  // A plain folder inside the volume is no subvolume root, and the test root on the next line lies
  // outside the mounted image.
  EXPECT_FALSE(btrfs.CanSnapshot(m_mount + "/data"));
  EXPECT_FALSE(btrfs.CanSnapshot(Root().Path()));
  platform::AutoSnapshotProvider automatic;
  EXPECT_TRUE(automatic.CanSnapshot(m_mount));
  // No device mapper in this kernel: the LVM backend takes nothing.
  platform::LvmSnapshotProvider lvm;
  EXPECT_EQ(lvm.CanSnapshot(m_mount), platform::DeviceMapperPresent());
  std::unique_ptr<platform::SnapshotSet> set;
  if (!platform::DeviceMapperPresent()) {
    EXPECT_EQ(lvm.Take({m_mount}, &set), EOPNOTSUPP);
  }
  // Without the [snapshot] section the choice falls back to "auto". The change takes effect in the
  // running process, so the provider is not fixed by the first lookup.
  Root().WritePlatformIni("[drives]\nC=" + m_mount + "\n");
  EXPECT_STREQ(platform::CurrentSnapshotProvider().Name(), "auto");
}

TEST_F(BtrfsSnapshots, AFileRewrittenAfterTheStartReadsAsItWasAndCompletionLeavesNoSnapshot) {
  struct stat folder {};
  {
    // The inner scope ends the agent's life before the last check, which thus also covers its
    // destructor after an explicit completion.
    CSnapAgent agent;
    char16_t path[MAX_PATH] = {};
    int length = MAX_PATH;
    ASSERT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", path, length), 0);
    ASSERT_EQ(Snapshots().size(), 1u);
    WriteWholeFile(m_mount + "/data/a.txt", "changed since");
    EXPECT_EQ(ReadWholeFile(Linux(path)), "as it was") << platform::ToUtf8(path);
    EXPECT_EQ(std::u16string(path).rfind(u"C:\\.keepline-snapshots\\snap-", 0), 0u) << platform::ToUtf8(path);
    // The snapshots lie where only the service may look.
    ASSERT_EQ(stat((m_mount + "/.keepline-snapshots").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.st_uid, 0u);
    // Read-only: the frozen view cannot be changed.
    EXPECT_EQ(open(Linux(path).c_str(), O_WRONLY), -1);
    EXPECT_EQ(agent.VssBackupComplete(), 0);
    EXPECT_TRUE(Snapshots().empty());
  }
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(BtrfsSnapshots, TwoPathsOnOneVolumeShareOneSnapshot) {
  CSnapAgent agent;
  const char16_t* paths[] = {u"C:\\data\\a.txt", u"C:\\data\\b.txt"};
  char16_t a[MAX_PATH] = {}, b[MAX_PATH] = {};
  char16_t* out[] = {a, b};
  ASSERT_EQ(agent.VssStartBackup2(paths, out, 2), 0);
  EXPECT_EQ(Snapshots().size(), 1u);
  const std::u16string first(a), second(b);
  // Cutting at the last backslash leaves the folder inside the snapshot, which has to be the same
  // for both files.
  EXPECT_EQ(first.substr(0, first.rfind(u'\\')), second.substr(0, second.rfind(u'\\')));
  EXPECT_EQ(ReadWholeFile(Linux(a)), "as it was");
  EXPECT_EQ(ReadWholeFile(Linux(b)), "second");
  EXPECT_EQ(agent.VssBackupComplete(), 0);
  EXPECT_TRUE(Snapshots().empty());
}

TEST_F(BtrfsSnapshots, AKilledAgentsSnapshotIsGoneAfterTheNextTake) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* agent = new CSnapAgent();  // never completed: the run dies holding it
    char16_t path[MAX_PATH] = {};
    int length = MAX_PATH;
    const int rc = agent->VssStartBackup(u"C:\\data\\a.txt", path, length);
    // SIGKILL leaves no chance for a destructor, so the snapshot stays behind. The _exit(3) is
    // reached when the start failed; the parent then sees a normal exit and WIFSIGNALED is false.
    if (rc == 0) kill(getpid(), SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not take its snapshot";
  const std::vector<std::string> left = Snapshots();
  ASSERT_EQ(left.size(), 1u);

  CSnapAgent agent;
  char16_t path[MAX_PATH] = {};
  int length = MAX_PATH;
  ASSERT_EQ(agent.VssStartBackup(u"C:\\data\\a.txt", path, length), 0);
  const std::vector<std::string> now = Snapshots();
  ASSERT_EQ(now.size(), 1u);
  // The count is 1 before and after, so it takes the name to tell whether the old snapshot was
  // replaced or merely left in place.
  EXPECT_NE(now[0], left[0]);
  EXPECT_FALSE(fs::exists(m_mount + "/" + left[0] + ".lock"));
  EXPECT_EQ(agent.VssBackupComplete(), 0);
  EXPECT_TRUE(Snapshots().empty());
}

}  // namespace
