#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/snapshot/SnapshotProvider.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

class SnapshotProviderTest : public keepline::testing::MachineRootTest {};

std::string MountOfByStat(const std::string& path) {
  auto r = RunProgram({"/usr/bin/stat", "-c", "%m", path});
  EXPECT_EQ(r.exitCode, 0);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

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
  EXPECT_EQ(MountPointOf(Root().OnC("missing/deeper")), MountOfByStat(Root().OnC()));
}

TEST_F(SnapshotProviderTest, VolumePathKeepsTheFormItWasGiven) {
  Root().WritePlatformIni("[drives]\nC=c\nD=/\n[unc]\n\\\\host\\share=c\n");
  WriteWholeFile(Root().OnC("a.txt"), "x");
  EXPECT_EQ(Volume(u"C:\\a.txt"), u"C:\\");
  EXPECT_EQ(Volume(u"\\\\?\\C:\\a.txt"), u"\\\\?\\C:\\");
  EXPECT_EQ(Volume(u"\\\\host\\share\\a.txt"), u"\\\\host\\share\\");
  EXPECT_EQ(Volume(u"\\\\host\\share"), u"\\\\host\\share\\");
  // A volume mounted in a folder of the drive.
  EXPECT_EQ(Volume(u"D:\\proc\\self\\status"), u"D:\\proc\\");
  EXPECT_EQ(Volume(u"D:\\PROC\\self"), u"D:\\PROC\\");
  EXPECT_EQ(Volume(u"C:\\a.txt", 3), u"error 206");
  EXPECT_EQ(Volume(u"a\\b"), u"error 123");
  EXPECT_EQ(Volume(u"\\\\host"), u"error 123");
}

TEST_F(SnapshotProviderTest, TheSettingNamesTheBackend) {
  EXPECT_STREQ(CurrentSnapshotProvider().Name(), "auto");
  for (const char* name : {"live", "btrfs", "lvm", "auto"}) {
    Root().WritePlatformIni(std::string("[drives]\nC=c\n[snapshot]\nprovider=") + name + "\n");
    EXPECT_STREQ(CurrentSnapshotProvider().Name(), name);
  }
  Root().WritePlatformIni("[drives]\nC=c\n[snapshot]\nprovider=zfs\n");
  EXPECT_STREQ(CurrentSnapshotProvider().Name(), "auto");
  // No file system here can be taken: the automatic choice reads it live.
  std::unique_ptr<SnapshotSet> set;
  ASSERT_EQ(CurrentSnapshotProvider().Take({"/proc"}, &set), 0);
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
    ScopedSnapshotProvider scope(fake);
    EXPECT_STREQ(CurrentSnapshotProvider().Name(), "fake");
  }
  EXPECT_STREQ(CurrentSnapshotProvider().Name(), "auto");
}

}  // namespace
