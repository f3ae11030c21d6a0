// The partition and disk target pages over a scripted disk source: the
// columns and their places, one target across every map, the disks the
// disk page leaves out, the loaded job's ticks, and the mounted-target
// report; the real disk source on a machine root with disk image files.
#include "jobdef/document/Tarvik32Doc.h"
#include "platform/files/MountTable.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/restore/image/ImageTargetPages.h"
#include "testing/MountTableReads.h"
#include "testing/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace vaultdesk::restore {
namespace {

// Checks how the two target pages turn a list of disks into maps with tickable rows and report the
// one target chosen. A test fills ScriptedDisks, calls Refresh to build the maps, clicks rows
// through the PartitionPage or DiskPage helper and then asks the page for its target. A loaded
// job's target reaches the page through the document and the host's jobLoaded flag, both set
// before Refresh. The last tests leave the pages aside and question the machine's own disk source,
// using a drive table, the live mount table and a made-up sysfs tree.
std::string PageU8(const CString& s) { return platform::ToUtf8(s.GetString()); }

// Answers from its fields at the moment of the call, so a test may fill them after the page is
// built, as long as it does so before Refresh.
class ScriptedDisks : public IImageTargetDisks {
 public:
  std::vector<backup::DiskRecord> disks;
  std::optional<backup::DiskRecord> removable;
  std::map<std::u16string, int> driveDisk;  // "D:" -> disk number
  CString systemDrive = u"C:\\";
  std::map<std::u16string, CString> mounts;
  int fills = 0;

  // Works on a copy, so clearing the volumes for a disks-only request leaves the scripted list
  // whole for the next call.
  std::vector<backup::DiskRecord> HardDisks(int kind) override {
    ++fills;
    std::vector<backup::DiskRecord> out = disks;
    if (kind == backup::kFillDisksOnly)
      for (auto& d : out) d.volumes.clear();
    return out;
  }
  std::optional<backup::DiskRecord> RemovableDrives() override { return removable; }
  // Looks up the first two characters in capitals, so "d:\sets\whole.QPS" is found under "D:". An
  // unlisted drive or an empty path gives -1, meaning no disk.
  int FindDiskOfDrive(const CString& path) override {
    const auto at = driveDisk.find(path.Left(2).MakeUpper().GetString());
    return at == driveDisk.end() ? -1 : at->second;
  }
  CString SystemDrive() override { return systemDrive; }
  // Matches the whole string as given, unlike FindDiskOfDrive: a mount stored under "D:" is not
  // found for "d:" or "D:\".
  CString MountPointOfDrive(const CString& drivePath) override {
    const auto at = mounts.find(drivePath.GetString());
    return at == mounts.end() ? CString() : at->second;
  }
};

class Host : public IRestorePageHost {
 public:
  void GoToStep(int step) override { currentStep = step; }
  CRestoreSourcePage* GetActiveSourceView() override { return nullptr; }
  int IsImageRestore() override { return 1; }
};

// The disk's path is its bare number as text, which is what DiskPage::Listed returns, so Disk(2,
// ...) is listed as "2". A volume's path is the drive as passed, such as "E:", and that is what
// the partition page reports as target.
backup::DiskRecord Disk(int number, std::initializer_list<const char16_t*> drives, ULONGLONG size = 0) {
  backup::DiskRecord d;
  d.name.Format(u"Disk %d", number);
  d.info = u"summary";
  d.path.Format(u"%d", number);
  d.size = size;
  for (const char16_t* drive : drives) {
    backup::VolumeRecord v;
    v.path = drive;
    v.name.Format(u"VOL(%s)  FAT32", drive);
    v.info = u"Total: 10 MB  Used: 1 MB";
    d.volumes.push_back(v);
  }
  return d;
}

// The page is declared last because its initialiser uses the document, the host and the disks, and
// members are built in the order of declaration.
struct PartitionPage {
  PartitionPage() : page(Context(), disks) {}
  RestoreStepContext Context() {
    RestoreStepContext c;
    c.document = &doc;
    c.host = &host;
    return c;
  }
  // Clicks a partition row of map `m`.
  void Tick(int m, int row) {
    auto& map = *page.Maps()[static_cast<std::size_t>(m)];
    // The click point is taken from the row's checkRect, so the map is laid out first. A failed
    // ASSERT leaves this helper but not the calling test, and a second click on the same row takes
    // the tick away.
    map.Layout(330);
    const auto& r = map.Roots().front()->children[static_cast<std::size_t>(row)]->checkRect;
    ASSERT_TRUE(map.OnLButtonUp(r.left + 1, r.top + 1));
  }
  // An empty string means that no partition is ticked.
  std::string Target() {
    CString out;
    page.GetTargetPartition(out);
    return PageU8(out);
  }
  CTarvik32Doc doc;
  Host host;
  ScriptedDisks disks;
  CImageTargetPartitionPage page;
};

// Columns start at 20 and step by 330, giving 20, 350 and 680, and the third ends at 1010. A
// client 800 wide needs the horizontal bar, while one of exactly 1010 does not. Scrolling by 30
// moves the maps from 66 to 36 and the label from 40 to 10.
TEST(ImageTargetPartitionPage, ColumnsFromTwentyEvery330AndTheHorizontalBar) {
  PartitionPage p;
  p.disks.disks = {Disk(0, {u"C:"}), Disk(1, {u"D:", u"E:"}), Disk(2, {u"F:"})};
  struct Case {
    int scrollY, clientWidth;
    std::vector<int> lefts;
    int top;
    bool horizontal;
  } cases[] = {{0, 800, {20, 350, 680}, 66, true}, {30, 1010, {20, 350, 680}, 36, false}};
  for (const auto& c : cases) {
    p.page.OnSize(c.clientWidth, 300);
    p.page.scrollY = c.scrollY;
    p.page.Refresh();
    // The same page is refreshed in both rounds, so a count of three also shows that Refresh
    // replaces the maps and does not add to them.
    ASSERT_EQ(p.page.Maps().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p.page.Maps()[i]->Left(), c.lefts[i]);
      EXPECT_EQ(p.page.Maps()[i]->Top(), c.top);
      EXPECT_FALSE(p.page.Maps()[i]->rootTickable);
    }
    EXPECT_EQ(p.page.contentWidth, 1010);
    EXPECT_EQ(p.page.bars.horizontalShown, c.horizontal) << c.clientWidth;
    ASSERT_EQ(p.page.labels.size(), 1u);
    EXPECT_EQ(p.page.labels[0].rect.top, 40 - c.scrollY);
    // The tallest map (two partitions) decides the scrolled height, from
    // where the maps were first placed.
    EXPECT_EQ(p.page.contentHeight, 20 + 88 + 2 * 108 + c.top);
    EXPECT_EQ(p.page.scrollY, c.scrollY);
  }
}

// Without hard disks the removable column moves into the first place, at 20. It has no volumes, so
// it is shown greyed and offers no target.
TEST(ImageTargetPartitionPage, RemovableColumnGreyedWhenEmptyAndNoDisksLeavesOnlyLabels) {
  PartitionPage p;
  backup::DiskRecord removable = Disk(9, {});
  removable.name = u"Removable Drives";
  p.disks.removable = removable;
  p.page.Refresh();
  ASSERT_EQ(p.page.Maps().size(), 1u);
  EXPECT_TRUE(p.page.Maps()[0]->greyed);
  EXPECT_TRUE(p.page.Maps()[0]->removable);
  ASSERT_EQ(p.page.labels.size(), 2u);
  EXPECT_EQ(p.page.labels[1].stringId, kRemovableLabelId);
  EXPECT_EQ(p.page.labels[1].rect.left, 20);
  EXPECT_EQ(p.Target(), "");
}

// Ticks are exclusive over the whole page, not just within one disk's map.
TEST(ImageTargetPartitionPage, OneTargetAcrossEveryMap) {
  PartitionPage p;
  p.disks.disks = {Disk(0, {u"C:", u"D:"}), Disk(1, {u"E:", u"F:"})};
  p.page.Refresh();
  p.Tick(0, 0);
  EXPECT_EQ(p.Target(), "C:");
  p.Tick(0, 1);  // another of disk 0: only the second
  EXPECT_EQ(p.Target(), "D:");
  // A partition of disk 1 takes the tick from disk 0: a restore has one target.
  p.Tick(1, 1);
  EXPECT_EQ(p.Target(), "F:");
  // Counted over both maps, so a tick left behind on disk 0 would make this 2.
  EXPECT_EQ(p.page.Selection().size(), 1u);
  EXPECT_TRUE(p.page.Maps()[0]->Ticked().empty());
  // Unticking it leaves none.
  p.Tick(1, 1);
  EXPECT_EQ(p.Target(), "");
}

// The stored path must equal a listed one exactly: "e:" does not tick "E:", and "Q:" matches
// nothing. With jobLoaded at 0 even a matching path is ignored, so the flag and the path are both
// set before Refresh.
TEST(ImageTargetPartitionPage, LoadedTargetTickedExactlyAndMountedOrSystemTargetsReported) {
  struct Case {
    const char16_t* loaded;
    bool jobLoaded;
    const char* target;
  } cases[] = {{u"E:", true, "E:"}, {u"e:", true, ""}, {u"Q:", true, ""}, {u"E:", false, ""}};
  for (const auto& c : cases) {
    PartitionPage p;
    p.disks.disks = {Disk(0, {u"C:", u"D:"}), Disk(1, {u"E:"})};
    p.host.jobLoaded = c.jobLoaded ? 1 : 0;
    p.doc.GetLoadedJobItems()->m_restoreTargetPath = c.loaded;
    p.page.Refresh();
    EXPECT_EQ(p.Target(), c.target) << PageU8(c.loaded);
  }
  PartitionPage p;
  p.disks.disks = {Disk(0, {u"C:", u"D:"})};
  // The scripted lookup is exact, so the page has to ask with the volume's path as it stands, "D:"
  // without a backslash.
  p.disks.mounts[u"D:"] = u"/srv/d";
  p.page.Refresh();
  p.Tick(0, 1);
  EXPECT_EQ(PageU8(p.page.GetTargetMountPoint()), "/srv/d");
  EXPECT_FALSE(p.page.IsTargetSystemPartition());
  p.Tick(0, 0);
  EXPECT_EQ(PageU8(p.page.GetTargetMountPoint()), "");
  // The target reads "C:" while the scripted system drive reads "C:\", so the page must see the
  // two as the same drive.
  EXPECT_TRUE(p.page.IsTargetSystemPartition());
}

struct DiskPage {
  // The lambda reads imagePath through this, so the object must stay where it was built. As
  // imagePath is declared ahead of page, it is ready before the page could first ask for it.
  explicit DiskPage(CString image = CString()) : imagePath(image), page(Context(), disks, [this] { return imagePath; }) {}
  RestoreStepContext Context() {
    RestoreStepContext c;
    c.document = &doc;
    c.host = &host;
    return c;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const auto& row : page.Map()->Roots().front()->children) out.push_back(PageU8(row->node->GetPath()));
    return out;
  }
  // The row counts the disks that are listed, not disk numbers: with disks 0 and 1 left out, row 0
  // is disk 2.
  void Tick(int row) {
    page.Map()->Layout(310);
    const auto& r = page.Map()->Roots().front()->children[static_cast<std::size_t>(row)]->checkRect;
    ASSERT_TRUE(page.Map()->OnLButtonUp(r.left, r.top));
  }
  CString imagePath;
  CTarvik32Doc doc;
  Host host;
  ScriptedDisks disks;
  CImageTargetDiskPage page;
};

// An image on D: rules out disk 1 and the system drive rules out disk 0, which leaves 2. An image
// on C: lies on the system disk, so one disk drops out, not two. An empty image path finds no disk
// and leaves just the system disk out.
TEST(ImageTargetDiskPage, LeavesOutTheImagesDiskAndTheSystemDisk) {
  struct Case {
    const char16_t* image;
    std::vector<std::string> listed;
  } cases[] = {{u"D:\\sets\\whole.QPS", {"2"}}, {u"C:\\sets\\whole.QPS", {"1", "2"}}, {u"", {"1", "2"}}};
  for (const auto& c : cases) {
    DiskPage p(c.image);
    p.disks.disks = {Disk(0, {u"C:"}, 100), Disk(1, {u"D:"}, 200), Disk(2, {u"E:"}, 300)};
    p.disks.driveDisk = {{u"C:", 0}, {u"D:", 1}, {u"E:", 2}};
    p.page.Refresh();
    EXPECT_EQ(p.Listed(), c.listed) << PageU8(c.image);
    EXPECT_EQ(PageU8(p.page.Map()->Roots().front()->text2), "All Hard Discs");
    // With nothing ticked the number is -1, because 0 is a real disk number, and the size is 0.
    EXPECT_EQ(p.page.GetTargetDiskNumber(), -1);
    EXPECT_EQ(p.page.GetTargetDiskSize(), 0u);
  }
  DiskPage p(u"D:\\sets\\whole.QPS");
  p.disks.disks = {Disk(0, {u"C:"}, 100), Disk(1, {u"D:"}, 200), Disk(2, {u"E:"}, 300)};
  p.disks.driveDisk = {{u"C:", 0}, {u"D:", 1}, {u"E:", 2}};
  p.page.Refresh();
  p.Tick(0);
  EXPECT_EQ(p.page.GetTargetDiskNumber(), 2);
  EXPECT_EQ(p.page.GetTargetDiskSize(), 300u);
  EXPECT_EQ(p.page.contentWidth, 330);
  EXPECT_EQ(p.page.Map()->Left(), 20);
}

// A stored number is ticked only if that disk is listed: 3 is, 0 is the system disk, and 7 and -1
// match none. The first Refresh uses up the job by setting jobLoaded to 0, so the second builds a
// map without ticks even where the first found its disk.
TEST(ImageTargetDiskPage, LoadedDiskNumberTickedOnTheFirstRefreshOnly) {
  struct Case {
    int loaded;
    int ticked;
  } cases[] = {{3, 3}, {0, -1} /* the system disk is not listed */, {7, -1}, {-1, -1}};
  for (const auto& c : cases) {
    DiskPage p;
    p.disks.disks = {Disk(0, {u"C:"}, 1), Disk(1, {u"D:"}, 2), Disk(2, {u"E:"}, 3), Disk(3, {u"F:"}, 4)};
    p.disks.driveDisk = {{u"C:", 0}};
    p.host.jobLoaded = 1;
    p.doc.GetLoadedJobItems()->m_targetDiskNumber = c.loaded;
    p.page.Refresh();
    EXPECT_EQ(p.page.GetTargetDiskNumber(), c.ticked) << c.loaded;
    EXPECT_EQ(p.host.jobLoaded, 0);
    p.page.Refresh();  // the refresh command: nothing ticked again
    EXPECT_EQ(p.page.GetTargetDiskNumber(), -1) << c.loaded;
  }
}

// Disk 0 is left out as the system disk, so the two clicks fall on disks 1 and 2, and the later
// one wins.
TEST(ImageTargetDiskPage, TickingADiskUnticksTheOther) {
  DiskPage p;
  p.disks.disks = {Disk(0, {u"C:"}, 1), Disk(1, {u"D:"}, 2), Disk(2, {u"E:"}, 3)};
  p.disks.driveDisk = {{u"C:", 0}};
  p.page.Refresh();
  p.Tick(0);
  p.Tick(1);
  EXPECT_EQ(p.page.GetTargetDiskNumber(), 2);
  EXPECT_EQ(p.page.Selection().size(), 1u);
}

}  // namespace
}  // namespace vaultdesk::restore

namespace vaultdesk::restore {
namespace {

// The disk source of this machine: the drive that maps "/" is the system
// drive, and a drive whose folder is where a file system is mounted is
// reported mounted (a folder that merely lies on one is not).
TEST(SystemImageTargetDisks, SystemDriveAndMountedDrivesFromTheDriveTable) {
  keepline::testing::TempMachineRoot root;
  const std::string plain = root.Under("plain");
  std::filesystem::create_directories(plain);
  // The table is written before the disk source is made. E lies inside the temporary root, which
  // is no mount point itself, while /proc is one.
  root.WritePlatformIni("[drives]\nC=/\nD=/proc\nE=" + plain + "\n");
  auto disks = MakeSystemImageTargetDisks();
  EXPECT_EQ(PageU8(disks->SystemDrive()), "C:\\");
  // Small letters and a trailing backslash are accepted here, so "d:\" reads like "D:". A drive
  // that is not in the table and an empty string give an empty mount point.
  struct Case {
    const char16_t* drive;
    const char* mountPoint;
  } cases[] = {{u"D:", "/proc"}, {u"d:\\", "/proc"}, {u"E:", ""}, {u"C:", "/"}, {u"Q:", ""}, {u"", ""}};
  for (const auto& c : cases) EXPECT_EQ(PageU8(disks->MountPointOfDrive(c.drive)), c.mountPoint) << PageU8(c.drive);
}

// A drive whose device is the source of a mount reads where that is
// mounted, from the kept mount table: many asks read it at most once (a
// change elsewhere on the machine costs one read more).
TEST(SystemImageTargetDisks, ADrivesDeviceMountedElsewhereReadsItsMountPoint) {
  // Holding the shared pointer keeps the entries alive while the loop walks over them.
  const std::shared_ptr<const platform::MountTable> table = platform::CurrentMountTable();
  std::string device, point;
  for (const platform::MountEntry& mount : table->Entries()) {
    struct stat st {};
    char resolved[PATH_MAX];
    // Three conditions pick a usable mount: a source under /dev/, one that is a block device, and
    // one whose links resolve. The resolved name goes into the drive table, so a mount listed
    // under a link such as /dev/mapper/name must still be matched to its real device.
    if (mount.source.rfind("/dev/", 0) == 0 && ::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        ::realpath(mount.source.c_str(), resolved)) {
      device = resolved;
      point = mount.point;
      break;
    }
  }
  // A container often has no such mount, and then there is nothing to compare with.
  if (device.empty()) GTEST_SKIP() << "no block device is mounted here";
  keepline::testing::TempMachineRoot root;
  // G names a device that does not exist, for the answer "not mounted"; that answer too must come
  // without a new read for each ask.
  root.WritePlatformIni("[drives]\nC=/\nF=;device=" + device + "\nG=;device=" + root.Under("no-device") + "\n");
  auto disks = MakeSystemImageTargetDisks();
  constexpr int kElsewhere = 2;
  keepline::testing::MountTableReads reads;
  const struct {
    const char16_t* drive;
    std::string mountPoint;
  } cases[] = {{u"F:", point}, {u"G:", ""}};
  for (const auto& c : cases) {
    // This first ask may fill the table, so it is made before the counts are taken.
    EXPECT_EQ(PageU8(disks->MountPointOfDrive(c.drive)), c.mountPoint) << PageU8(c.drive);
    const int before = reads.Count();
    const long calls = keepline::testing::MountTableReads::ProcessReadCalls();
    ASSERT_GE(calls, 0) << "/proc/self/io tells the process's read calls";
    // The 200 asks may cost at most two reads of the table. The second limit is on the read calls
    // of the whole process: 20 is far below 200, so an ask cannot cost a read of its own.
    for (int i = 0; i < 200; ++i) disks->MountPointOfDrive(c.drive);
    EXPECT_LE(reads.Count() - before, kElsewhere) << PageU8(c.drive);
    EXPECT_LE(keepline::testing::MountTableReads::ProcessReadCalls() - calls, 20) << PageU8(c.drive);
  }
}

}  // namespace
}  // namespace vaultdesk::restore

namespace vaultdesk::restore {
namespace {

// The system disk from the device mounted at "/": the disk itself, or the
// disk whose sysfs folder holds the partition's.
TEST(SystemImageTargetDisks, DiskOfTheRootDeviceBySysfs) {
  // Builds a small sysfs: real folders under sys/devices, with the partition's inside its disk's,
  // and links to them from sys/class/block. The parent disk shows only after the link is resolved,
  // since next to the link itself lies just the class folder.
  keepline::testing::TempMachineRoot root;
  const std::string sysfs = root.Under("sys/class/block");
  std::filesystem::create_directories(root.Under("sys/devices/sdb/sdb2"));
  std::filesystem::create_directories(root.Under("sys/devices/sdc"));
  std::filesystem::create_directories(sysfs);
  // Of the three devices, only sdb2 gets this file; sdb and sdc have none and are to be taken as
  // disks themselves.
  keepline::testing::WriteWholeFile(root.Under("sys/devices/sdb/sdb2/partition"), "2\n");
  std::filesystem::create_symlink(root.Under("sys/devices/sdb/sdb2"), sysfs + "/sdb2");
  std::filesystem::create_symlink(root.Under("sys/devices/sdb"), sysfs + "/sdb");
  std::filesystem::create_symlink(root.Under("sys/devices/sdc"), sysfs + "/sdc");
  // The number comes from this list and not from the letter in the name: sdb2 resolves to
  // .../sdb/sdb2, its parent is sdb, and /dev/sdb stands here as 1.
  const std::vector<platform::DiskEntry> disks = {{0, "/dev/sda"}, {1, "/dev/sdb"}, {2, "/dev/sdc"}};
  struct Case {
    const char* device;
    int disk;
  } cases[] = {{"/dev/sdb2", 1}, {"/dev/sdb", 1}, {"/dev/sdc", 2}, {"/dev/sdd1", -1}, {"/dev/mapper/vg-root", -1}};
  // Neither /dev/sdd1 nor /dev/mapper/vg-root has an entry in the made-up sysfs, and both give -1,
  // not a guessed disk.
  for (const auto& c : cases) EXPECT_EQ(DiskNumberOfDevice(c.device, disks, sysfs), c.disk) << c.device;
}

}  // namespace
}  // namespace vaultdesk::restore
