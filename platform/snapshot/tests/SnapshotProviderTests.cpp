/*
 * Checks the mount look-ups, the Windows volume paths built on them and the choice of snapshot
 * backend against the running machine's own mounts. Expected mounts come from the stat program or
 * from /proc, which is a mount of its own on Linux. Tests that need drive letters or a backend
 * name write the platform settings first, and the next call must already follow them. Snapshot
 * sets are taken here without freezing anything, so only the part that mounts a file system needs
 * root.
 */
#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/snapshot/LvmSnapshot.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "testing/MountTableReads.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace platform;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

class SnapshotProviderTest : public keepline::testing::MachineRootTest {};

// Asks a separate program, so the expected value owes nothing to the look-ups under test. The
// newline stat prints is cut off, or no comparison would match.
std::string MountOfByStat(const std::string& path) {
  auto r = RunProgram({"/usr/bin/stat", "-c", "%m", path});
  EXPECT_EQ(r.exitCode, 0);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Folds the answer and the failure into one string, so that a test compares either with a single
// EXPECT_EQ: a refused call with last error 206 gives "error 206". The size is only what the call
// is told; it must not exceed the buffer's 300.
std::u16string Volume(const char16_t* path, DWORD size = 260) {
  char16_t buffer[300] = {};
  if (!GetVolumePathNameW(path, buffer, size)) return u"error " + FromUtf8(std::to_string(GetLastError()));
  return buffer;
}

TEST_F(SnapshotProviderTest, MountPointAgreesWithStat) {
  const std::string file = Root().OnC("a.txt");
  WriteWholeFile(file, "x");
  EXPECT_EQ(MountPointOf(file), MountOfByStat(file));
  EXPECT_EQ(MountPointOf("/proc/self/status"), "/proc");
  // A path that does not exist yet still has a mount: that of the folder it would be created
  // under.
  EXPECT_EQ(MountPointOf(Root().OnC("missing/deeper")), MountOfByStat(Root().OnC()));
}

// The mount look-ups answer from the process's kept mount table: a run of
// them reads it at most once, through the file layer or around it (the
// machine's other programs may mount meanwhile; each such change costs one
// read more), and a mount and its unmount are seen by the next look-up.
TEST_F(SnapshotProviderTest, MountLookupsReadTheTableOnceAndAgainAfterAChange) {
  using keepline::testing::MountTableReads;
  // Up to two mount changes by other programs are let pass in one run of look-ups; a third would
  // fail the test.
  constexpr int kElsewhere = 2;
  constexpr int kLookups = 300;
  // Reading /proc/self/io and a table read after a change elsewhere take a
  // few read calls; one read of the table per look-up takes 300 or more.
  constexpr long kReadCallsLetPass = 30;
  Root().WritePlatformIni("[drives]\nC=c\nD=/\n");
  const std::string file = Root().OnC("a.txt");
  WriteWholeFile(file, "x");
  const std::string fileMount = MountOfByStat(file);
  MountTableReads reads;
  const struct {
    const char* name;
    std::function<bool()> lookup;
  } cases[] = {
      {"the mount of a file", [&] { return MountPointOf(file) == fileMount; }},
      {"the mount of a missing path", [&] { return MountPointOf(Root().OnC("missing/deeper")) == fileMount; }},
      {"a mount of its own", [&] { return MountPointOf("/proc/self/status") == "/proc"; }},
      {"the source of a mount",
       [&] { return MountSourceOf("/proc") == std::make_pair(std::string("proc"), std::string("proc")); }},
      {"a folder where nothing is mounted", [&] { return !MountSourceOf("/proc/self").has_value(); }},
      {"the volume of a drive path", [&] { return Volume(u"D:\\proc\\self\\status") == u"D:\\proc\\"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first look-up may have to fill the table, so it runs before the counts are taken and
    // only the repeats are measured.
    ASSERT_TRUE(c.lookup());
    const int before = reads.Count();
    const long calls = MountTableReads::ProcessReadCalls();
    ASSERT_GE(calls, 0) << "/proc/self/io tells the process's read calls";
    int right = 0;
    for (int i = 0; i < kLookups; ++i) right += c.lookup() ? 1 : 0;
    EXPECT_EQ(right, kLookups);
    EXPECT_LE(reads.Count() - before, kElsewhere) << kLookups << " look-ups, no change of our own";
    // Catches table reads that the counter above does not see: they still add to the process's
    // read calls.
    EXPECT_LE(MountTableReads::ProcessReadCalls() - calls, kReadCallsLetPass) << kLookups << " look-ups";
  }

  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "a mount of its own needs root";
  // Blanks in the point and the source: the table writes them escaped.
  const std::string point = Root().OnC("with blank");
  std::filesystem::create_directories(point);
  // A failed ASSERT leaves the test at once; this guard then unmounts the point. The flag is set
  // only after a mount that worked and cleared after the explicit umount, so nothing is unmounted
  // twice.
  struct Unmount {
    std::string at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) keepline::testing::RunProgram({"umount", at});
    }
  } unmount{point};
  int before = reads.Count();
  unmount.mounted =
      keepline::testing::RunProgram({"mount", "-t", "tmpfs", "-o", "size=64k", "kpl src", point}).exitCode == 0;
  ASSERT_TRUE(unmount.mounted);
  // The mount table writes the blank as \040; both the point asked for and the source given back
  // must be in plain form.
  EXPECT_EQ(MountSourceOf(point), std::make_pair(std::string("kpl src"), std::string("tmpfs")));
  // Nothing exists below the point, yet the new mount must win over the file system that holds it.
  EXPECT_EQ(MountPointOf(point + "/a/b"), point);
  EXPECT_EQ(Volume(u"C:\\with blank\\a"), u"C:\\with blank\\");
  for (int i = 0; i < kLookups; ++i) MountPointOf(point);
  EXPECT_GE(reads.Count() - before, 1);
  // One read for the mount made here and two for changes elsewhere: at most 3 for the 303 calls
  // since the count was taken.
  EXPECT_LE(reads.Count() - before, 1 + kElsewhere);

  ASSERT_EQ(keepline::testing::RunProgram({"umount", point}).exitCode, 0);
  unmount.mounted = false;
  before = reads.Count();
  EXPECT_EQ(MountSourceOf(point), std::nullopt) << "the unmount is seen";
  EXPECT_EQ(MountPointOf(point + "/a/b"), fileMount);
  EXPECT_EQ(Volume(u"C:\\with blank\\a"), u"C:\\");
  EXPECT_GE(reads.Count() - before, 1);
}

TEST_F(SnapshotProviderTest, VolumePathKeepsTheFormItWasGiven) {
  Root().WritePlatformIni("[drives]\nC=c\nD=/\n[unc]\n\\\\host\\share=c\n");
  WriteWholeFile(Root().OnC("a.txt"), "x");
  EXPECT_EQ(Volume(u"C:\\a.txt"), u"C:\\");
  EXPECT_EQ(Volume(u"\\\\?\\C:\\a.txt"), u"\\\\?\\C:\\");
  EXPECT_EQ(Volume(u"\\\\host\\share\\a.txt"), u"\\\\host\\share\\");
  // A share named without its closing backslash gets one, since a volume path ends in a backslash.
  EXPECT_EQ(Volume(u"\\\\host\\share"), u"\\\\host\\share\\");
  // A volume mounted in a folder of the drive.
  EXPECT_EQ(Volume(u"D:\\proc\\self\\status"), u"D:\\proc\\");
  // The folder is matched to /proc without regard to case, but the answer keeps the caller's
  // capitals.
  EXPECT_EQ(Volume(u"D:\\PROC\\self"), u"D:\\PROC\\");
  // "C:\" is 3 characters and the terminating null makes 4, so a size of 3 is one too small.
  EXPECT_EQ(Volume(u"C:\\a.txt", 3), u"error 206");
  // A relative path and a server without a share name no volume: both are an invalid name, not a
  // missing file.
  EXPECT_EQ(Volume(u"a\\b"), u"error 123");
  EXPECT_EQ(Volume(u"\\\\host"), u"error 123");
}

TEST_F(SnapshotProviderTest, TheSettingNamesTheBackend) {
  EXPECT_STREQ(CurrentSnapshotProvider().Name(), "auto");
  for (const char* name : {"live", "btrfs", "lvm", "auto"}) {
    Root().WritePlatformIni(std::string("[drives]\nC=c\n[snapshot]\nprovider=") + name + "\n");
    EXPECT_STREQ(CurrentSnapshotProvider().Name(), name);
  }
  // A name that is no backend falls back to the automatic choice and is not an error.
  Root().WritePlatformIni("[drives]\nC=c\n[snapshot]\nprovider=zfs\n");
  EXPECT_STREQ(CurrentSnapshotProvider().Name(), "auto");
  // No file system here can be taken: the automatic choice reads it live.
  std::unique_ptr<SnapshotSet> set;
  ASSERT_EQ(CurrentSnapshotProvider().Take({"/proc"}, &set), 0);
  // Take answers 0 although nothing was frozen, so success alone does not prove a snapshot;
  // Taken() does.
  EXPECT_FALSE(set->Taken());
  EXPECT_EQ(set->Root(0), "/proc");
}

TEST_F(SnapshotProviderTest, LiveBackendTakesNoSnapshotAndPointsAtTheLiveVolumes) {
  SnapshotProvider& live = *SnapshotProviderNamed("live");
  EXPECT_STREQ(live.Name(), "live");
  EXPECT_FALSE(live.CanSnapshot("/"));
  std::unique_ptr<SnapshotSet> set;
  ASSERT_EQ(live.Take({"/", "/proc"}, &set), 0);
  EXPECT_FALSE(set->Taken());
  // Roots are indexed in the order the mounts were passed to Take.
  EXPECT_EQ(set->Root(0), "/");
  EXPECT_EQ(set->Root(1), "/proc");
}

TEST_F(SnapshotProviderTest, ScopedProviderIsSwappedBack) {
  struct Fake : SnapshotProvider {
    const char* Name() const override { return "fake"; }
    bool CanSnapshot(const std::string&) override { return true; }
    int Take(const std::vector<std::string>&, std::unique_ptr<SnapshotSet>*) override { return EIO; }
  } fake;
  {
    // The fake is declared outside this block so that it outlives the scope that installs it.
    ScopedSnapshotProvider scope(fake);
    EXPECT_STREQ(CurrentSnapshotProvider().Name(), "fake");
  }
  EXPECT_STREQ(CurrentSnapshotProvider().Name(), "auto");
}

}  // namespace
