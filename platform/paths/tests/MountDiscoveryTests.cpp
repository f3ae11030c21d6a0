/*
 * Checks how mounted volumes are given drive letters, and how they keep them across reloads. Most
 * tests lay out a throwaway machine root with sysfs, device nodes and a mount table, call
 * ReloadPathTables and then ask DriveTable, the path converters and the letter state file what
 * came of it. Volumes must be described and the table written before the reload, since lookups
 * answer from what was loaded. The state file carries letters from one reload to the next, so
 * several tests run a sequence of reloads over one root. The last test does the same against the
 * real kernel, in a forked child with its own mount namespace.
 */
#include "platform/paths/MountDiscovery.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

using namespace platform;
namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

// The first 4 KiB of a small ext2 file system: enough for libblkid to read
// its UUID, which each fake device patches in.
const std::string& Ext2Head() {
  // Built on the first call and shared from then on, so mkfs runs once per process. An empty
  // string stands for a missing or failing mkfs, and Device asserts on it.
  static const std::string head = [] {
    keepline::testing::TempMachineRoot scratch(keepline::testing::TempMachineRoot::Layout::Empty);
    const std::string image = scratch.Under("fs.img");
    { std::ofstream(image).close(); }
    fs::resize_file(image, 256 * 1024);
    std::string mkfs = keepline::testing::FindProgram("mkfs.ext2");
    for (const char* at : {"/usr/sbin/mkfs.ext2", "/sbin/mkfs.ext2"})
      if (mkfs.empty() && ::access(at, X_OK) == 0) mkfs = at;
    if (mkfs.empty()) return std::string();
    // -F lets mkfs work on a plain file. Metadata checksums are turned off because Device
    // overwrites the UUID in the superblock, which would leave a superblock checksum that no
    // longer matches.
    const auto made = keepline::testing::RunProgram({mkfs, "-q", "-F", "-N", "16", "-O", "^metadata_csum", image});
    if (made.exitCode != 0) return std::string();
    // The ext2 superblock lies at bytes 1024 to 2047, so the first 4096 bytes hold it whole.
    return ReadWholeFile(image).substr(0, 4096);
  }();
  return head;
}

// 16 bytes from "aabbccdd-eeff-...".
std::string UuidBytes(const std::string& uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex += c;
  std::string out;
  // Takes two hex digits at a time: "0a0a" gives the bytes 0x0a 0x0a, and the 32 digits of a full
  // UUID give 16. A lone last digit is dropped, and std::stoi throws on text that is not hex.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes a mountinfo field as the kernel does, with octal escapes for the characters that would
// split a field or a line. The backslash is escaped too, or a folder name holding a literal \040
// would read back as a space. Each character is handled once, so the added backslashes are not
// escaped again: "USB STICK" becomes "USB\040STICK".
std::string EscapeField(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') out += "\\040";
    else if (c == '\t') out += "\\011";
    else if (c == '\n') out += "\\012";
    else if (c == '\\') out += "\\134";
    else out += c;
  }
  return out;
}

// Where a reader can find the UUID of a fake device: nowhere, in the ext2 head written to its
// node, or in the name of a link under /dev/disk/by-uuid.
enum class UuidFrom { None, Superblock, Link };

// One file system with its device and mount. Device writes the hardware side of it and Line the
// mount side, so a test can describe a device that is not mounted, or mount one device twice.
struct FakeVolume {
  std::string name;  // kernel name of the device
  std::string disk;  // its disk's (the same for a whole-disk file system)
  int major = 8, minor = 0;
  std::string point;
  std::string type = "ext4";
  UuidFrom from = UuidFrom::None;
  // With Superblock this must have 32 hex digits, as its 16 bytes are patched in. With Link any
  // file name will do, such as vfat's "1234-ABCD".
  std::string uuid;
  bool removable = false;
  // The folder of the file system that is mounted. Anything but "/" makes the line a bind mount of
  // a part of it.
  std::string fsRoot = "/";
};

FakeVolume Vol(std::string name, std::string disk, int major, int minor, std::string point,
               std::string type = "ext4", UuidFrom from = UuidFrom::None, std::string uuid = "",
               bool removable = false) {
  FakeVolume v;
  v.name = std::move(name);
  v.disk = std::move(disk);
  v.major = major;
  v.minor = minor;
  v.point = std::move(point);
  v.type = std::move(type);
  v.from = from;
  v.uuid = std::move(uuid);
  v.removable = removable;
  return v;
}

// A private machine's kernel views: sysfs folders and links, device files
// (an ext2 head with the UUID, or udev's by-uuid link) and the mount table.
class FakeMachine {
 public:
  explicit FakeMachine(std::string root) : m_root(std::move(root)) {}

  // May be called again for the same volume: the files are written anew and the links replaced, so
  // a test can change what a device shows between two reloads. It returns void because
  // ASSERT_FALSE needs that, and a failure there ends only this call, not the test.
  void Device(const FakeVolume& v) {
    const std::string diskFolder = m_root + "/sys/devices/virtual/block/" + v.disk;
    // As in sysfs, a partition's folder lies inside its disk's: vda1 is at block/vda/vda1, while
    // loop3, its own disk, is at block/loop3. The removable flag is written to the disk's folder
    // only, so for a partition it has to be looked up one level higher.
    const std::string folder = v.name == v.disk ? diskFolder : diskFolder + "/" + v.name;
    fs::create_directories(folder);
    WriteWholeFile(diskFolder + "/removable", v.removable ? "1\n" : "0\n");
    if (v.name != v.disk) WriteWholeFile(folder + "/partition", "1\n");
    // The target is relative, so it resolves inside the fake root: from /sys/dev/block or
    // /sys/class/block, "../.." is that root's /sys. An absolute target would lead to the real
    // machine's sysfs.
    const std::string target = v.name == v.disk ? "../../devices/virtual/block/" + v.disk
                                                : "../../devices/virtual/block/" + v.disk + "/" + v.name;
    fs::create_directories(m_root + "/sys/dev/block");
    fs::create_directories(m_root + "/sys/class/block");
    Relink(target, m_root + "/sys/dev/block/" + std::to_string(v.major) + ":" + std::to_string(v.minor));
    Relink(target, m_root + "/sys/class/block/" + v.name);
    fs::create_directories(m_root + "/dev/disk/by-uuid");
    const std::string node = m_root + "/dev/" + v.name;
    fs::remove(node);
    if (v.from == UuidFrom::Superblock) {
      std::string head = Ext2Head();
      ASSERT_FALSE(head.empty()) << "mkfs.ext2 is needed for the fixture";
      // The superblock starts at byte 1024 and its UUID field 104 bytes further on, hence 1128.
      // The UUID must give exactly 16 bytes, or everything after it would shift.
      head.replace(1128, 16, UuidBytes(v.uuid));
      WriteWholeFile(node, head);
    } else {
      // An empty node has no superblock, so the UUID is known only if there is a link for it.
      WriteWholeFile(node, "");
    }
    if (v.from == UuidFrom::Link) Relink("../../" + v.name, m_root + "/dev/disk/by-uuid/" + v.uuid);
  }

  // One mountinfo line. Line(40, ...) for vda1 at "/" gives "40 1 254:1 / / rw,relatime shared:40
  // - ext4 /dev/vda1 rw". The source is written without the fake root, as the kernel would, while
  // the devices expected from DriveTable carry it.
  static std::string Line(int id, const FakeVolume& v) {
    return std::to_string(id) + " 1 " + std::to_string(v.major) + ":" + std::to_string(v.minor) + " " +
           EscapeField(v.fsRoot) + " " + EscapeField(v.point) + " rw,relatime shared:" + std::to_string(id) +
           " - " + v.type + " /dev/" + v.name + " rw\n";
  }

  // Replaces the whole table. The change is seen at the next ReloadPathTables.
  void Mounts(const std::string& text) {
    fs::create_directories(m_root + "/proc/self");
    WriteWholeFile(m_root + "/proc/self/mountinfo", text);
  }

  // The kernel's own mounts and others that are no local volume.
  static std::string Noise() {
    // These all have major number 0, but so does the btrfs line in the first test, which must get
    // a letter, so the number alone cannot rule a mount out. The last line has a source under /dev
    // that is no volume either. Ids 20 to 29 stay clear of those that callers add after them.
    return "20 1 0:20 / /proc rw - proc proc rw\n"
           "21 1 0:21 / /sys rw - sysfs sysfs rw\n"
           "22 1 0:22 / /dev rw - devtmpfs udev rw\n"
           "23 1 0:23 / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n"
           "24 22 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
           "25 21 0:25 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
           "26 1 0:60 / /home/ann/remote rw - fuse.sshfs ann@host: rw\n"
           "27 1 0:61 / /net/fs1 rw - nfs4 fs1:/export rw\n"
           "28 1 0:62 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
           "29 1 0:63 / /run/user/1000/doc rw - fuse /dev/fuse rw\n";
  }

  std::string Folder(const std::string& point) const { return point == "/" ? m_root : m_root + point; }

 private:
  // create_symlink throws if the name exists, so an old link goes first. fs::remove takes away the
  // link itself, not its target, and does nothing if there is none.
  static void Relink(const std::string& target, const std::string& link) {
    fs::remove(link);
    fs::create_symlink(target, link);
  }
  std::string m_root;
};

// Gives each test a machine of its own inside an empty root. FakeMachine is made only after the
// base's SetUp, as it needs the path of that root.
class MountDiscoveryTest : public keepline::testing::MachineRootTest {
 protected:
  MountDiscoveryTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_machine = std::make_unique<FakeMachine>(Root().Path());
  }
  FakeMachine& Machine() { return *m_machine; }

  // The discovered letter of the volume mounted at `point`; 0 for none.
  char16_t LetterAt(const std::string& point) {
    // Compares with the plain mount point under the fake root, not its escaped form. It reads the
    // table as loaded, so a mount table written since the last reload has no effect here.
    for (const DriveEntry& d : DriveTable())
      if (d.folder == Machine().Folder(point)) return d.letter;
    return 0;
  }

 private:
  std::unique_ptr<FakeMachine> m_machine;
};

// Ten file systems are described and seven get a letter. The squashfs image and the disc get none,
// and sde1 is hidden by the later mount on the same folder. The ext2 image on loop4 does get one,
// so being a loop device is no reason to be left out.
TEST_F(MountDiscoveryTest, EachKindOfMountIsGivenALetterOrLeftOut) {
  const std::vector<FakeVolume> volumes = {
      Vol("vda1", "vda", 254, 1, "/", "ext4", UuidFrom::Superblock, "0a0a0a0a-0000-4000-8000-000000000001"),
      Vol("vda2", "vda", 254, 2, "/home", "ext4", UuidFrom::Superblock, "0a0a0a0a-0000-4000-8000-000000000002"),
      Vol("sdb1", "sdb", 8, 17, "/media/ann/USB STICK", "vfat", UuidFrom::Link, "1234-ABCD", true),
      Vol("sdc1", "sdc", 8, 33, "/mnt/win", "fuseblk"),
      Vol("sde1", "sde", 8, 65, "/mnt/stack", "ext4"),
      Vol("sdf1", "sdf", 8, 81, "/mnt/stack", "xfs"),
      Vol("loop3", "loop3", 7, 3, "/snap/core/1", "squashfs"),
      Vol("sr0", "sr0", 11, 0, "/media/ann/DISC", "iso9660", UuidFrom::None, "", true),
      Vol("loop4", "loop4", 7, 4, "/srv/image", "ext2"),
  };
  std::string mounts = FakeMachine::Noise();
  int id = 40;
  // Lines keep the order of the vector, which puts sdf1 after sde1 at /mnt/stack. The later mount
  // is the one that can be reached there.
  for (const FakeVolume& v : volumes) {
    Machine().Device(v);
    mounts += FakeMachine::Line(id++, v);
  }
  // A folder of /home bound elsewhere, and /home a second time: no volumes of their own.
  FakeVolume bind = volumes[1];
  bind.point = "/srv/music";
  bind.fsRoot = "/ann/Music";
  mounts += FakeMachine::Line(id++, bind);
  // The same device and the whole of it, but on a later line, so /home keeps the letter and
  // /mnt/again gets none.
  FakeVolume again = volumes[1];
  again.point = "/mnt/again";
  mounts += FakeMachine::Line(id++, again);
  // btrfs shows an anonymous device number: the source names the device.
  FakeVolume btrfs = Vol("sdd1", "sdd", 8, 49, "/data", "btrfs", UuidFrom::Link, "bbbbbbbb-0000-4000-8000-00000000000d");
  // Registered under 8:49, while the line below says 0:45. There is no /sys/dev/block/0:45, so
  // only the source name /dev/sdd1 leads to the device.
  Machine().Device(btrfs);
  mounts += std::to_string(id++) + " 1 0:45 / /data rw - btrfs /dev/sdd1 rw\n";
  Machine().Mounts(mounts);
  ReloadPathTables();

  const std::string r = Root().Path();
  struct Expected {
    char16_t letter;
    std::string folder, device;
    bool removable;
  };
  // Fixed volumes first in mount point order, then the removable stick.
  const std::vector<Expected> expected = {
      {u'C', "/", r + "/dev/vda1", false},          {u'D', r + "/data", r + "/dev/sdd1", false},
      {u'E', r + "/home", r + "/dev/vda2", false},  {u'F', r + "/mnt/stack", r + "/dev/sdf1", false},
      {u'G', r + "/mnt/win", r + "/dev/sdc1", false}, {u'H', r + "/srv/image", r + "/dev/loop4", false},
      {u'I', r + "/media/ann/USB STICK", r + "/dev/sdb1", true},
  };
  const std::vector<DriveEntry> table = DriveTable();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].folder);
    EXPECT_EQ(table[i].letter, expected[i].letter);
    EXPECT_EQ(table[i].folder, expected[i].folder);
    EXPECT_EQ(table[i].device, expected[i].device);
    EXPECT_EQ(table[i].removable, expected[i].removable);
  }
  EXPECT_EQ(ToWindowsPath(r + "/media/ann/USB STICK/a b.txt"), CString(u"I:\\a b.txt"));
  EXPECT_EQ(ToLinuxPath(u"E:\\ann"), r + "/home/ann");
  // What a person sees and types: the mount point, stored under its letter.
  EXPECT_EQ(ShownPath(u"I:\\a"), CString(FromUtf8(r + "/media/ann/USB STICK/a")));
  EXPECT_EQ(StoredPath(FromUtf8(r + "/home/ann/x")), CString(u"E:\\ann\\x"));

  // Kept with the UUID libblkid read, udev's link's, or none (by mount point).
  const auto records = ParseDriveLetterRecords(ReadWholeFile(DriveLetterStatePath()));
  // Seven letters but six records: C, the letter of "/", is not kept. The records run in letter
  // order, so index 0 is D, 3 is G (/mnt/win, without a UUID) and 5 is I (the stick).
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].uuid, btrfs.uuid);
  EXPECT_EQ(records[1].uuid, volumes[1].uuid);
  EXPECT_EQ(records[3].uuid, "");
  EXPECT_EQ(records[5].uuid, "1234-ABCD");
  // The state holds the mount point as the machine sees it, without the fake root that DriveTable
  // puts in front.
  EXPECT_EQ(records[5].point, "/media/ann/USB STICK");
  EXPECT_NE(ReadWholeFile(DriveLetterStatePath()).find("/media/ann/USB\\040STICK"), std::string::npos);
}

// A seeded machine: volumes come, go, move and change order between runs;
// a volume keeps its letter, a letter of one that went is not given away.
TEST_F(MountDiscoveryTest, LettersStayWithTheirFileSystemsAcrossRuns) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Drops the letters kept for the seed before. Its device files and sysfs entries stay, but do
    // no harm, as the new mount table does not name its mounts.
    fs::remove_all(Root().Under("var"));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Names that need each of the four escapes, and one with a character of more than one byte.
    // make() appends a number, so no two mount points are equal.
    const char* const names[] = {"data", "USB STICK", "tab\there", "back\\slash", "Müll", "new\nline", "x"};
    int next = 0;
    // The counter goes into the device name, the numbers, the mount point and the UUID, so they
    // are all unique within a seed. The loop below also draws on it for moved mount points.
    auto make = [&] {
      FakeVolume v;
      v.disk = "sd" + std::to_string(next);
      v.name = v.disk + "p1";
      v.major = 8 + next / 200;
      v.minor = next % 200 + 1;
      v.point = (pick(2) ? "/mnt/" : "/media/ann/") + std::string(names[pick(7)]) + std::to_string(next);
      // Relies on UuidFrom having exactly the values 0 to 2.
      v.from = static_cast<UuidFrom>(pick(3));
      char uuid[40];
      // 36 characters and the closing zero fit in the 40. Seed 3 with next 10 gives
      // "00000003-0000-4000-8000-00000000000a", which has the 32 digits that a superblock needs.
      std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", seed, next);
      if (v.from != UuidFrom::None) v.uuid = uuid;
      v.removable = pick(3) == 0;
      ++next;
      return v;
    };
    std::vector<FakeVolume> present;
    // 1 to 12 volumes here and at most 5 added later make 17, below the 23 letters from D to Z, so
    // letters never run out in this test.
    for (int n = 1 + pick(12); n > 0; --n) present.push_back(make());
    // Takes a copy, so the shuffle leaves the caller's order alone. As the table comes in a new
    // order on each run, a letter that depended on line order would show up as a change.
    auto run = [&](std::vector<FakeVolume> vs) {
      std::shuffle(vs.begin(), vs.end(), rng);
      std::string mounts = FakeMachine::Noise();
      int id = 100;
      for (const FakeVolume& v : vs) {
        Machine().Device(v);
        mounts += FakeMachine::Line(id++, v);
      }
      Machine().Mounts(mounts);
      ReloadPathTables();
      std::map<std::string, char16_t> letters;  // by device name
      for (const FakeVolume& v : vs) letters[v.name] = LetterAt(v.point);
      return letters;
    };
    const auto first = run(present);
    std::set<char16_t> given;
    for (const auto& [name, letter] : first) {
      // No volume is mounted at "/", so C must not turn up. A volume without a letter, reported as
      // 0, fails here too.
      EXPECT_TRUE(letter >= u'D' && letter <= u'Z') << name;
      EXPECT_TRUE(given.insert(letter).second) << "letter given twice";
    }

    // Some go, some come, those with a UUID may move to another mount point.
    std::vector<FakeVolume> second;
    for (FakeVolume v : present) {
      if (pick(3) == 0) continue;
      // Only volumes with a UUID may move. For the others the mount point is all they are known
      // by, and a move would make them new volumes.
      if (v.from != UuidFrom::None && pick(3) == 0) v.point = "/mnt/moved" + std::to_string(next++);
      second.push_back(v);
    }
    std::vector<FakeVolume> added;
    for (int n = pick(6); n > 0; --n) added.push_back(make());
    second.insert(second.end(), added.begin(), added.end());
    const auto after = run(second);
    std::set<char16_t> seen;
    for (const FakeVolume& v : second) {
      const char16_t letter = after.at(v.name);
      // Device names are not used twice within a seed, so a name missing from the first run is a
      // volume that was just added.
      const bool isNew = first.count(v.name) == 0;
      if (isNew) {
        EXPECT_EQ(given.count(letter), 0u) << "a kept letter was given to " << v.point;
      } else {
        EXPECT_EQ(letter, first.at(v.name)) << v.point;
      }
      EXPECT_TRUE(seen.insert(letter).second) << "letter given twice";
    }
    // Volumes that went still have their record. With 5 at first, 2 of them gone and 3 added, the
    // file holds 8, not 6.
    EXPECT_EQ(ParseDriveLetterRecords(ReadWholeFile(DriveLetterStatePath())).size(), given.size() + added.size());

    // Nothing changed: the same letters, the state file left as it was.
    const std::string state = ReadWholeFile(DriveLetterStatePath());
    // The lines are shuffled again, so this also shows that their order alone does not cause the
    // state to be rewritten.
    EXPECT_EQ(run(second), after);
    EXPECT_EQ(ReadWholeFile(DriveLetterStatePath()), state);
  }
}

TEST_F(MountDiscoveryTest, WhenTheLettersRunOutNewVolumesGetNone) {
  std::vector<FakeVolume> volumes;
  for (int i = 0; i < 25; ++i) {
    char point[32], uuid[40];
    // Two digits make name order equal number order: v02 sorts before v10, where "v10" would come
    // before "v2". The letters expected below count on it.
    std::snprintf(point, sizeof point, "/mnt/v%02d", i);
    std::snprintf(uuid, sizeof uuid, "cccccccc-0000-4000-8000-%012d", i);
    volumes.push_back(Vol("sd" + std::to_string(i), "sd" + std::to_string(i), 8, 16 * i, point, "ext4", UuidFrom::Link, uuid));
  }
  auto run = [&](const std::vector<FakeVolume>& vs) {
    std::string mounts;
    for (std::size_t i = 0; i < vs.size(); ++i) {
      Machine().Device(vs[i]);
      mounts += FakeMachine::Line(static_cast<int>(i) + 10, vs[i]);
    }
    Machine().Mounts(mounts);
    ReloadPathTables();
  };
  run(volumes);
  // D to Z are 23 letters, so index 22 gets Z and the last two volumes get none.
  for (int i = 0; i < 23; ++i) EXPECT_EQ(LetterAt(volumes[i].point), u'D' + i) << i;
  EXPECT_EQ(LetterAt(volumes[23].point), 0);
  EXPECT_EQ(LetterAt(volumes[24].point), 0);
  // The 23 letters and one entry besides, although no volume is mounted at "/".
  EXPECT_EQ(DriveTable().size(), 24u);

  // Three go: their letters stay theirs, so the two without one still have none.
  std::vector<FakeVolume> fewer(volumes.begin() + 3, volumes.end());
  run(fewer);
  EXPECT_EQ(LetterAt(volumes[23].point), 0);
  EXPECT_EQ(LetterAt(volumes[3].point), u'G');
  // All 23 records are still there, those of the three missing volumes included, and there is none
  // for the two without a letter. It is an ASSERT because the erase below needs at least three.
  ASSERT_EQ(ParseDriveLetterRecords(ReadWholeFile(DriveLetterStatePath())).size(), 23u);

  // Freed by hand (the lines taken out), the letters go to the two.
  auto records = ParseDriveLetterRecords(ReadWholeFile(DriveLetterStatePath()));
  // Records come in letter order, so these are D, E and F, the letters of the three volumes that
  // went. The two waiting then take D and E, in mount point order, and F stays free.
  records.erase(records.begin(), records.begin() + 3);
  WriteWholeFile(DriveLetterStatePath(), FormatDriveLetterRecords(records));
  run(fewer);
  EXPECT_EQ(LetterAt(volumes[23].point), u'D');
  EXPECT_EQ(LetterAt(volumes[24].point), u'E');
}

TEST_F(MountDiscoveryTest, PinnedLettersWinAndTheDiscoveredFillTheRest) {
  const std::vector<FakeVolume> volumes = {
      Vol("sda1", "sda", 8, 1, "/data", "ext4", UuidFrom::Superblock, "dddddddd-0000-4000-8000-000000000001"),
      Vol("sda2", "sda", 8, 2, "/home", "ext4", UuidFrom::Superblock, "dddddddd-0000-4000-8000-000000000002"),
      Vol("sda3", "sda", 8, 3, "/mnt/x", "ext4"),
      Vol("sdb1", "sdb", 8, 17, "/mnt/raw", "ext4"),
  };
  std::string mounts;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    Machine().Device(volumes[i]);
    mounts += FakeMachine::Line(static_cast<int>(i) + 10, volumes[i]);
  }
  Machine().Mounts(mounts);
  ReloadPathTables();
  // The letters follow the mount points, not the lines of the table: /mnt/raw is listed after
  // /mnt/x but comes before it.
  EXPECT_EQ(LetterAt("/data"), u'D');
  EXPECT_EQ(LetterAt("/home"), u'E');
  EXPECT_EQ(LetterAt("/mnt/raw"), u'F');
  EXPECT_EQ(LetterAt("/mnt/x"), u'G');

  // D pinned elsewhere, E pinned to /home itself, K to /mnt/raw's device,
  // and C to a folder: /data moves to the first free letter, /home and
  // /mnt/raw have no second letter, and "/" has no volume to give C.
  const std::string r = Root().Path();
  // C and D are relative and taken from the root, E is an absolute path, and K names only a
  // device. The new pins show in the next lookups without a call to ReloadPathTables in between.
  Root().WritePlatformIni("[drives]\nC=c\nD=srv/d\nE=" + r + "/home\nK=;device=" + r + "/dev/sdb1\n");
  // D, E and K are pinned, G is held by /mnt/x, and F is still kept for /mnt/raw although that
  // volume now shows as K. H is the first one left.
  EXPECT_EQ(LetterAt("/data"), u'H');
  EXPECT_EQ(LetterAt("/mnt/x"), u'G');
  const auto table = DriveTable();
  std::vector<std::u16string> letters;
  for (const DriveEntry& d : table) letters.push_back(std::u16string(1, d.letter));
  EXPECT_EQ(letters, (std::vector<std::u16string>{u"C", u"D", u"E", u"G", u"H", u"K"}));
  EXPECT_EQ(FindDrive(u'C')->folder, r + "/c");
  EXPECT_EQ(FindDrive(u'E')->device, "") << "the pinned entry as written";
  const auto records = ParseDriveLetterRecords(ReadWholeFile(DriveLetterStatePath()));
  // E, F, G and H, for /home, /mnt/raw, /mnt/x and /data. The pins themselves are not recorded, so
  // there is no C, D or K.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].letter, u'E') << "/home's letter is still its own";
  EXPECT_EQ(records[3].letter, u'H');
  EXPECT_EQ(records[3].point, "/data");
}

TEST_F(MountDiscoveryTest, WithoutItsUuidAVolumeIsKnownByItsMountPoint) {
  FakeVolume stick = Vol("sdb1", "sdb", 8, 17, "/media/ann/STICK", "ext2", UuidFrom::Superblock,
                   "eeeeeeee-0000-4000-8000-000000000001", true);
  FakeVolume other = Vol("sdc1", "sdc", 8, 33, "/mnt/other", "ext4");
  // Rewrites sdb1 as the given variant and reloads. The state file is not reset between calls, so
  // each answer below depends on the calls before it.
  auto run = [&](const FakeVolume& v) {
    Machine().Device(v);
    Machine().Device(other);
    Machine().Mounts(FakeMachine::Line(10, other) + FakeMachine::Line(11, v));
    ReloadPathTables();
    return LetterAt(v.point);
  };
  // /mnt/other is fixed and takes D first; the removable stick comes after it.
  EXPECT_EQ(run(stick), u'E');
  // A user who may not read the device: the same letter, by the mount point.
  FakeVolume unread = stick;
  // The uuid text stays in the struct, but Device ignores it now and writes an empty node.
  unread.from = UuidFrom::None;
  EXPECT_EQ(run(unread), u'E');
  // Another stick at that mount point is another file system.
  FakeVolume another = stick;
  another.uuid = "eeeeeeee-0000-4000-8000-000000000002";
  // A UUID that differs from the recorded one outweighs the equal mount point. E stays reserved
  // for the first stick, so this one gets F.
  EXPECT_EQ(run(another), u'F');
  // The first, now at another point, is known by its UUID.
  FakeVolume moved = stick;
  moved.point = "/media/ann/STICK1";
  EXPECT_EQ(run(moved), u'E');
}

TEST_F(MountDiscoveryTest, TheMountTableIsReadOncePerLoadOfTheTables) {
  FakeVolume a = Vol("sda1", "sda", 8, 1, "/a");
  FakeVolume b = Vol("sdb1", "sdb", 8, 17, "/b");
  Machine().Device(a);
  Machine().Device(b);
  Machine().Mounts(FakeMachine::Line(10, a));
  ReloadPathTables();
  EXPECT_EQ(LetterAt("/a"), u'D');
  // Both devices were there from the start, so the mount table is the only thing that changes.
  Machine().Mounts(FakeMachine::Line(10, a) + FakeMachine::Line(11, b));
  EXPECT_EQ(LetterAt("/b"), 0) << "kept until the tables are reloaded";
  ReloadPathTables();
  EXPECT_EQ(LetterAt("/b"), u'E');
}

TEST(DriveLetterRecordsTest, LinesThatDoNotParseAreLeftOut) {
  const std::string text =
      "# comment\n"
      "D\tu1\t/mnt/a\\040b\n"
      "C\tu2\t/c\n"           // C is never discovered
      "E\t-\t/mnt/e\n"
      "D\tu3\t/mnt/again\n"   // D twice: the first
      "F\tu4\trelative\n"
      "GG\tu5\t/g\n"
      "H u6 /h\n"
      "Z\t\t/z\n";
  const auto records = ParseDriveLetterRecords(text);
  // D, E and Z remain. The line starting with H has spaces where tabs must be, "GG" is more than
  // one letter, and "relative" is no absolute path.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].point, "/mnt/a b");
  // A "-" in the UUID field is read as no UUID.
  EXPECT_EQ(records[1].uuid, "");
  EXPECT_EQ(records[2].letter, u'Z');
  // Two of the three have no UUID and one has a space in its path, so the written form must carry
  // both through a second parse.
  EXPECT_EQ(ParseDriveLetterRecords(FormatDriveLetterRecords(records)).size(), 3u);
  EXPECT_EQ(ParseDriveLetterRecords(FormatDriveLetterRecords(records))[0].point, "/mnt/a b");
}

// The real machine: a loop-mounted ext2 image in a mount namespace of the
// test's own, read from the kernel's own mountinfo, sysfs and libblkid. The
// state folder is a tmpfs of that namespace, so the machine's is untouched;
// the namespace, its mounts and (autoclear) its loop devices end with the
// child.
TEST(MountDiscoveryMachineTest, ALoopMountedFileSystemOfThisMachineGetsAStableLetter) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root for a mount namespace and loop devices";
  if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no loop devices here";
  keepline::testing::TempMachineRoot scratch(keepline::testing::TempMachineRoot::Layout::Empty);
  const std::string work = scratch.Path();
  // Set before the fork, as the child takes over the environment it finds at that point.
  keepline::testing::ScopedEnvVar realRoot("KEEPLINE_ROOT", nullptr);
  const std::string image = work + "/fs.img";
  { std::ofstream(image).close(); }
  fs::resize_file(image, 4 << 20);
  std::string mkfs = "/usr/sbin/mkfs.ext2";
  if (::access(mkfs.c_str(), X_OK) != 0) mkfs = "/sbin/mkfs.ext2";
  const std::string uuid = "5a5a5a5a-1234-4abc-8def-0123456789ab";
  // The UUID is chosen here so that the child can look for exactly this one in the state file.
  ASSERT_EQ(keepline::testing::RunProgram({mkfs, "-q", "-F", "-U", uuid, image}).exitCode, 0);
  fs::create_directories(work + "/mnt/first place");
  fs::create_directories(work + "/mnt/second");
  fs::create_directories(work + "/mnt/memory");
  const std::string report = work + "/report";

  // unshare changes the calling process only, so the mounts are made in a child and the test
  // process keeps its own view of the machine.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream out(report);
    // A gtest failure in the child would not reach the parent, so the reason goes to the report
    // file and the verdict into the exit code: 77 where the machine does not allow the set-up,
    // which becomes a skip, and 1 for a wrong result. _Exit runs no destructors, so the child does
    // not clean up the parent's scratch folder, and std::endl has to flush the text first.
    auto fail = [&](const std::string& what, int code = 1) {
      out << what << std::endl;
      std::_Exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare: " + std::string(std::strerror(errno)), 77);
    // Must come before the first mount. Under shared propagation, the mounts below would also
    // appear in the namespace the child came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts", 77);
    if (::mount("kpltest", "/var/lib", "tmpfs", 0, "mode=0755") != 0) fail("tmpfs over /var/lib", 77);
    if (::access("/etc/keepline", F_OK) == 0 && ::mount("kpltest", "/etc/keepline", "tmpfs", 0, "mode=0755") != 0)
      fail("tmpfs over /etc/keepline", 77);
    const auto mounted = keepline::testing::RunProgram({"mount", "-o", "loop", image, work + "/mnt/first place"});
    if (mounted.exitCode != 0) fail("loop mount: " + mounted.output, 77);
    if (::mount("kpltest", (work + "/mnt/memory").c_str(), "tmpfs", 0, nullptr) != 0) fail("tmpfs mount", 77);
    ReloadPathTables();
    const auto first = ToWindowsPath(work + "/mnt/first place/a");
    // C would mean that the path was mapped through "/" and the loop mount was missed.
    if (!first || first->GetLength() < 2 || (*first)[0] < u'D') fail("no letter for the loop mount");
    const char16_t letter = (*first)[0];
    const auto entry = FindDrive(letter);
    if (!entry || entry->folder != work + "/mnt/first place") fail("folder " + (entry ? entry->folder : "-"));
    // rfind from position 0 tests for the prefix, as the kernel may hand out any loop number.
    if (entry->device.rfind("/dev/loop", 0) != 0 || entry->removable) fail("device " + entry->device);
    for (const DriveEntry& d : DriveTable())
      if (d.folder == work + "/mnt/memory") fail("a tmpfs was given a letter");
    const auto records = ParseDriveLetterRecords(ReadWholeFile(DriveLetterStatePath()));
    const bool kept = std::any_of(records.begin(), records.end(),
                                  [&](const DriveLetterRecord& r) { return r.letter == letter && r.uuid == uuid; });
    if (!kept) fail("the state does not keep the UUID:\n" + ReadWholeFile(DriveLetterStatePath()));
    // Mounted again elsewhere, the same file system has the same letter.
    if (keepline::testing::RunProgram({"umount", work + "/mnt/first place"}).exitCode != 0) fail("umount");
    if (keepline::testing::RunProgram({"mount", "-o", "loop", image, work + "/mnt/second"}).exitCode != 0)
      fail("second loop mount");
    ReloadPathTables();
    const auto again = FindDrive(letter);
    if (!again || again->folder != work + "/mnt/second") fail("the letter did not follow the file system");
    keepline::testing::RunProgram({"umount", work + "/mnt/second"});
    out << "ok" << std::endl;
    std::_Exit(0);
  }
  int status = 0;
  // The report is read only after the child has ended, so its text is complete.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string said = ReadWholeFile(report);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

}  // namespace
