// The process's mount table: lines as the kernel writes them, the mount a
// folder lies on, and the current table read once and again only after a
// mount came or went.
#include "platform/files/MountTable.h"
#include "testing/MountTableReads.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using platform::MountEntry;
using platform::MountTable;
namespace fs = std::filesystem;

namespace {

std::string Described(const MountEntry* e) { return e ? e->point + " " + e->type + " " + e->source : "none"; }

TEST(MountTableTest, LinesAndLookups) {
  const fs::path dir = fs::canonical(fs::temp_directory_path()) / ("kpl-mounts-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data" / "deep");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "data" / "deep", dir / "other" / "to-deep");
  struct Remove {
    fs::path at;
    ~Remove() { fs::remove_all(at); }
  } remove{dir};
  const std::string d = dir.string();
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / " + d + "/data rw master:2 shared:3 - nfs4 fs1:/export rw\n"
      "31 30 0:41 / " + d + "/data rw - cifs //fs1/second rw\n"             // stacked: the last wins
      "32 22 0:42 / " + d + "/data/deep rw - fuse.sshfs u@nas:/srv/my\\040data rw\n"
      "33 22 0:43 / /mnt/my\\040share rw - tmpfs tmp\\134fs rw\n"           // escaped blank and backslash
      "34 22 0:44 / /no/separator rw ext4 /dev/sdb1 rw\n"                   // no "-": left out
      "35 22\n"                                                             // cut short: left out
      "\n";
  const MountTable table = MountTable::Parse(text);
  ASSERT_EQ(table.Entries().size(), 5u);
  const struct {
    const char* name;
    std::string path;
    bool exact;
    std::string mount;
  } cases[] = {
      {"root", "/", true, "/ ext4 /dev/sda1"},
      {"stacked mounts: the last", d + "/data", true, d + "/data cifs //fs1/second"},
      {"escaped point and source", "/mnt/my share", true, "/mnt/my share tmpfs tmp\\fs"},
      {"no such mount point", d + "/other", true, "none"},
      {"a file below a mount", d + "/data/deep/x/y", false, d + "/data/deep fuse.sshfs u@nas:/srv/my data"},
      {"the longest point above", d + "/data/deep", false, d + "/data/deep fuse.sshfs u@nas:/srv/my data"},
      {"between two mounts", d + "/data", false, d + "/data cifs //fs1/second"},
      {"a link is followed", d + "/other/to-deep/file", false, d + "/data/deep fuse.sshfs u@nas:/srv/my data"},
      {"not below any other", d + "/other", false, "/ ext4 /dev/sda1"},
      {"a name alike but beside", d + "/database", false, "/ ext4 /dev/sda1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Described(c.exact ? table.At(c.path) : table.Holding(c.path)), c.mount);
  }
  // Each mount's device numbers, as st_dev gives them.
  std::string devices;
  for (const MountEntry& e : table.Entries()) devices += e.devices + " ";
  EXPECT_EQ(devices, "8:1 0:40 0:41 0:42 0:43 ");
  EXPECT_TRUE(MountTable::Parse("").Entries().empty());
}

// Many lookups read the table once; a mount and an unmount are each seen on
// the next lookup. The machine's other programs may mount meanwhile (each
// such change costs one read more), so a few reads are let pass.
TEST(MountTableTest, TheCurrentTableIsReadAgainOnlyAfterAChange) {
  constexpr int kElsewhere = 2;
  keepline::testing::MountTableReads reads;
  const auto first = platform::CurrentMountTable();
  ASSERT_FALSE(first->Entries().empty());
  ASSERT_NE(first->Holding("/"), nullptr);
  int before = reads.Count();
  EXPECT_LE(before, 1);
  for (int i = 0; i < 500; ++i) platform::CurrentMountTable()->Holding("/");
  EXPECT_LE(reads.Count() - before, kElsewhere) << "500 lookups, no change of our own";

  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "a mount of its own needs root";
  const fs::path point = fs::canonical(fs::temp_directory_path()) / ("kpl-mount-" + std::to_string(::getpid()));
  fs::create_directories(point);
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) keepline::testing::RunProgram({"umount", at.string()});
      fs::remove_all(at);
    }
  } unmount{point};
  before = reads.Count();
  unmount.mounted =
      keepline::testing::RunProgram({"mount", "-t", "tmpfs", "-o", "size=64k", "kpltestfs", point.string()}).exitCode == 0;
  ASSERT_TRUE(unmount.mounted);
  EXPECT_EQ(Described(platform::CurrentMountTable()->At(point.string())), point.string() + " tmpfs kpltestfs");
  EXPECT_EQ(Described(platform::CurrentMountTable()->Holding(point.string() + "/a/b")),
            point.string() + " tmpfs kpltestfs");
  for (int i = 0; i < 500; ++i) platform::CurrentMountTable()->Holding("/");
  EXPECT_GE(reads.Count() - before, 1);
  EXPECT_LE(reads.Count() - before, 1 + kElsewhere);

  ASSERT_EQ(keepline::testing::RunProgram({"umount", point.string()}).exitCode, 0);
  unmount.mounted = false;
  before = reads.Count();
  EXPECT_EQ(platform::CurrentMountTable()->At(point.string()), nullptr) << "the unmount is seen";
  EXPECT_GE(reads.Count() - before, 1);
}

// The kernel's pseudo file systems are told by the table's type (tmpfs and
// the disk kinds are none), the machine's own /proc and /sys are found
// through the table and by statfs alike, a folder below them too, a
// temporary folder is none; as root, a proc file system mounted in a
// private folder is one there and below, and the folder beside it is not.
TEST(MountTableTest, PseudoFileSystemsAreToldByTypeAndByWhereAFolderLies) {
  for (const char* type : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "debugfs", "tracefs",
                           "securityfs", "pstore", "bpf", "configfs", "fusectl", "mqueue", "binfmt_misc"})
    EXPECT_TRUE(platform::IsPseudoFileSystemType(type)) << type;
  for (const char* type : {"tmpfs", "ext4", "xfs", "btrfs", "nfs4", "cifs", "fuse.sshfs", "overlay", "", "Proc", "procfs"})
    EXPECT_FALSE(platform::IsPseudoFileSystemType(type)) << type;

  EXPECT_TRUE(platform::LiesOnPseudoFileSystem("/proc"));
  EXPECT_TRUE(platform::LiesOnPseudoFileSystem("/proc/self/fd"));
  EXPECT_TRUE(platform::LiesOnPseudoFileSystem("/sys/kernel"));
  const fs::path dir = fs::canonical(fs::temp_directory_path()) / ("kpl-pseudo-" + std::to_string(::getpid()));
  fs::create_directories(dir / "plain");
  fs::create_directories(dir / "kernel");
  struct Remove {
    fs::path at;
    bool mounted = false;
    ~Remove() {
      if (mounted) keepline::testing::RunProgram({"umount", "-l", (at / "kernel").string()});
      fs::remove_all(at);
    }
  } remove{dir};
  EXPECT_FALSE(platform::LiesOnPseudoFileSystem(dir.string()));
  EXPECT_FALSE(platform::LiesOnPseudoFileSystem((dir / "plain").string()));
  EXPECT_FALSE(platform::LiesOnPseudoFileSystem(""));

  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "a mount of its own needs root";
  remove.mounted =
      keepline::testing::RunProgram({"mount", "-t", "proc", "kpltestproc", (dir / "kernel").string()}).exitCode == 0;
  ASSERT_TRUE(remove.mounted);
  EXPECT_TRUE(platform::LiesOnPseudoFileSystem((dir / "kernel").string()));
  EXPECT_TRUE(platform::LiesOnPseudoFileSystem((dir / "kernel/self/fd").string()));
  EXPECT_FALSE(platform::LiesOnPseudoFileSystem((dir / "plain").string()));
}

}  // namespace
