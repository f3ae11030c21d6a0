/*
 * Checks the translation between Windows and Linux paths, and the drive, share and disk tables
 * behind it, which come from platform.ini under a machine root. The fixture makes a temporary root
 * with real folders and one file, writes a table there, and the tests compare results with paths
 * below that root. A test that needs other drives writes a new ini and expects the next lookup to
 * follow it. The pattern table needs no root, and the optical and removable tests each set up
 * their own.
 */
#include "platform/core/Errors.h"
#include "platform/paths/PathMap.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A private machine root with a drive table of our own.
class PathMapTest : public keepline::testing::MachineRootTest {
 protected:
  PathMapTest() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  // The folders and 1.BJF must exist on disk with this spelling, because lookups that ignore case
  // are expected to return the names of the real entries.
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    fs::create_directories(m_root + "/srv/c/Program Files/Keepline/Jobs");
    fs::create_directories(m_root + "/srv/d");
    fs::create_directories(m_root + "/mnt/share/Data");
    std::ofstream(m_root + "/srv/c/Program Files/Keepline/Jobs/1.BJF") << "x";
    // Each line covers another form: a relative folder, a lower-case letter with a colon, an empty
    // folder with only a device, and an unknown option. m_root is spelled out for D and the share
    // because absolute paths in the ini are taken as they are and not placed under the root.
    WriteIni(
        "[drives]\n"
        "; C lies under the root, D is given absolute with a raw image\n"
        "C=srv/c\n"
        "d:=" + m_root + "/srv/d;image=" + m_root + "/img/d.img\n"
        "E=;device=/dev/sdb1\n"
        "Q=/x;bogus=1\n"
        "[unc]\n"
        "\\\\Server\\Backups=" + m_root + "/mnt/share\n"
        "[disks]\n"
        "0=/dev/sda\n"
        "1=img/disk1.img\n");
  }
  void WriteIni(const std::string& text) { Root().WritePlatformIni(text); }
  // Turns a failed conversion into text that matches no expected path, so that a failure shows up
  // as a plain mismatch and an empty optional is never dereferenced.
  std::string Linux(const char16_t* w) {
    auto r = ToLinuxPath(w);
    return r ? *r : std::string("<fail>");
  }

  std::string m_root;
};

TEST_F(PathMapTest, MachineRootFolders) {
  EXPECT_EQ(MachineRoot(), m_root);
  EXPECT_EQ(ConfigFolder(), m_root + "/etc/keepline");
  EXPECT_EQ(StateFolder(), m_root + "/var/lib");
  EXPECT_EQ(RuntimeFolder(), m_root + "/run/keepline");
  EXPECT_EQ(UnderMachineRoot("/a/b"), m_root + "/a/b");
  // Trailing slashes of the variable are dropped, so root plus "//" still gives the plain root.
  // The variable is changed between calls without a reload, so MachineRoot has to follow its
  // current value.
  setenv("KEEPLINE_ROOT", (m_root + "//").c_str(), 1);
  EXPECT_EQ(MachineRoot(), m_root);
  unsetenv("KEEPLINE_ROOT");
  EXPECT_EQ(MachineRoot(), "/");
  // A relative argument is joined to the root "/" with exactly one slash: "etc/keepline" becomes
  // "/etc/keepline".
  EXPECT_EQ(UnderMachineRoot("etc/keepline"), "/etc/keepline");
}

TEST_F(PathMapTest, TablesParse) {
  auto drives = DriveTable();
  ASSERT_EQ(drives.size(), 3u) << "Q has an unknown option and is skipped";
  // The checks by index rely on the order C, D, E, which is both the order of the ini lines and
  // that of the letters.
  EXPECT_EQ(drives[0].letter, u'C');
  EXPECT_EQ(drives[0].folder, m_root + "/srv/c");
  EXPECT_EQ(drives[1].letter, u'D');
  EXPECT_EQ(drives[1].image, m_root + "/img/d.img");
  EXPECT_EQ(drives[2].letter, u'E');
  // An empty folder does not drop the row: E stays in the table for its device, although paths on
  // it cannot be converted to files.
  EXPECT_EQ(drives[2].folder, "");
  EXPECT_EQ(drives[2].device, "/dev/sdb1");
  ASSERT_TRUE(FindDrive(u'd'));
  EXPECT_FALSE(FindDrive(u'Q'));

  auto unc = UncTable();
  ASSERT_EQ(unc.size(), 1u);
  EXPECT_EQ(unc[0].share, u"\\\\Server\\Backups");

  ASSERT_TRUE(FindDisk(1));
  // The relative image path is placed under the machine root, while disk 0 keeps its absolute
  // device path.
  EXPECT_EQ(FindDisk(1)->path, m_root + "/img/disk1.img");
  EXPECT_EQ(FindDisk(0)->path, "/dev/sda");
  EXPECT_FALSE(FindDisk(2));
}

TEST_F(PathMapTest, PartitionWindows) {
  WriteIni(
      "[drives]\n"
      "H=;disk=0;partition=5\n"
      "I=/srv/i; Disk = 1 ; partition=2\n"
      "J=;disk=0\n"
      "K=;partition=1\n"
      "L=;disk=0;partition=1;image=/x.img\n"
      "M=;disk=x;partition=1\n"
      "N=;image=/n.img\n");
  auto h = FindDrive(u'H');
  ASSERT_TRUE(h);
  EXPECT_EQ(h->disk, 0);
  EXPECT_EQ(h->partition, 5);
  EXPECT_TRUE(h->image.empty() && h->device.empty());
  auto i = FindDrive(u'I');
  ASSERT_TRUE(i);
  EXPECT_EQ(i->folder, "/srv/i");
  EXPECT_EQ(i->disk, 1);
  EXPECT_EQ(i->partition, 2);
  // A disk without a partition, a partition without a disk, a window that is
  // also a whole volume and a number that is no number are all refused.
  for (char16_t letter : {u'J', u'K', u'L', u'M'}) EXPECT_FALSE(FindDrive(letter)) << char(letter);
  auto n = FindDrive(u'N');
  ASSERT_TRUE(n);
  // Disk 0 is a valid number, as H shows, so "no disk" has to be -1; for the partition, 0 means
  // none.
  EXPECT_EQ(n->disk, -1);
  EXPECT_EQ(n->partition, 0);
}

TEST_F(PathMapTest, DefaultDriveCIsRoot) {
  WriteIni("[drives]\nD=/srv/d\n");
  // With no C line in the ini, C: stands for the real "/", not for the temporary machine root.
  EXPECT_EQ(FindDrive(u'C')->folder, "/");
  EXPECT_EQ(Linux(u"C:\\etc"), "/etc");
  EXPECT_EQ(*ToWindowsPath("/usr/lib"), u"C:\\usr\\lib");
  fs::remove(m_root + "/etc/keepline/platform.ini");
  // The ini was removed directly and not through WriteIni, so the tables are reloaded by hand
  // before they are read again. Only the default C: is left, hence one row.
  ReloadPathTables();
  EXPECT_EQ(DriveTable().size(), 1u);
  EXPECT_EQ(Linux(u"c:\\"), "/");
}

TEST_F(PathMapTest, WindowsToLinux) {
  const std::string c = m_root + "/srv/c";
  // The rows with ".." show that it is settled by name and stops at the root of the drive or
  // share. In "C:\a\..\..\b" the first ".." cancels a, the second has nothing left to remove, and
  // b lands directly in the folder of C:. Likewise "\\Server\Backups\..\..\x" stays inside the
  // share as x.
  struct Case {
    const char16_t* in;
    std::string out;
  } cases[] = {
      {u"C:\\Program Files\\Keepline\\Jobs\\1.BJF", c + "/Program Files/Keepline/Jobs/1.BJF"},
      // Case mismatches resolve to the real entries.
      {u"c:\\program files\\KEEPLINE\\jobs\\1.bjf", c + "/Program Files/Keepline/Jobs/1.BJF"},
      // Missing components keep their spelling, below the last real one.
      {u"C:\\PROGRAM FILES\\New Folder\\Sub\\a.TXT", c + "/Program Files/New Folder/Sub/a.TXT"},
      {u"C:/program files/keepline", c + "/Program Files/Keepline"},
      {u"\\\\?\\C:\\Program Files\\.\\Keepline\\..\\Keepline", c + "/Program Files/Keepline"},
      {u"C:\\..\\..\\..\\etc\\passwd", c + "/etc/passwd"},
      {u"C:\\a\\..\\..\\b", c + "/b"},
      {u"C:", c},
      {u"C:\\", c},
      {u"C:\\\\Program Files\\\\", c + "/Program Files"},
      {u"D:\\x.qbf", m_root + "/srv/d/x.qbf"},
      {u"\\\\server\\BACKUPS\\data\\f", m_root + "/mnt/share/Data/f"},
      {u"\\\\?\\UNC\\Server\\Backups\\Data", m_root + "/mnt/share/Data"},
      {u"\\\\Server\\Backups\\..\\..\\x", m_root + "/mnt/share/x"},
  };
  for (const auto& k : cases) EXPECT_EQ(Linux(k.in), k.out) << CStringA(CString(k.in)).GetString();
}

TEST_F(PathMapTest, ANameWithoutAnyEntryIsToldAbsent) {
  const std::string jobs = m_root + "/srv/c/Program Files/Keepline/Jobs";
  // The target is never created, so a check that followed the link would find nothing; the two
  // dangling rows below expect the link itself to count.
  fs::create_symlink(jobs + "/nowhere", jobs + "/dangling");
  struct Case {
    const char16_t* in;
    bool absent;
  } cases[] = {
      {u"C:\\Program Files\\Keepline\\Jobs\\1.BJF", false},
      {u"C:\\program files\\keepline\\jobs\\1.bjf", false},
      {u"C:\\Program Files\\Keepline\\Jobs\\2.BJF", true},
      {u"C:\\Program Files\\New Folder\\Sub\\a.TXT", true},
      // A link is an entry, wherever it leads.
      {u"C:\\Program Files\\Keepline\\Jobs\\dangling", false},
      {u"C:\\Program Files\\Keepline\\Jobs\\DANGLING", false},
      {u"C:\\", false},
  };
  for (const auto& k : cases) {
    // Starts with the opposite of the expected value, so the row passes only if the call really
    // writes the flag, for true as well as for false.
    bool absent = !k.absent;
    auto linux = ToLinuxPath(k.in, &absent);
    ASSERT_TRUE(linux);
    // Asking for the flag must not change the path that is returned.
    EXPECT_EQ(*linux, Linux(k.in));
    EXPECT_EQ(absent, k.absent) << CStringA(CString(k.in)).GetString();
  }
}

// Names read from a set or a listing are taken as written; a name a person
// gives selects every entry of its folder that matches it without case,
// the exact one first.
TEST_F(PathMapTest, ExactNamesAndEveryMatchWithoutCase) {
  const std::string c = m_root + "/srv/c";
  // The drive letter still matches without case, but "program files" keeps its spelling although
  // "Program Files" exists on disk. In the next check the share matches without case too, and ".."
  // removes "data" by name.
  EXPECT_EQ(ToLinuxPathExact(u"c:\\program files\\KEEPLINE\\x.h").value_or("<fail>"),
            c + "/program files/KEEPLINE/x.h");
  EXPECT_EQ(ToLinuxPathExact(u"\\\\server\\BACKUPS\\data\\..\\f").value_or("<fail>"), m_root + "/mnt/share/f");
  EXPECT_FALSE(ToLinuxPathExact(u"relative\\x"));

  const std::string folder = c + "/cases";
  fs::create_directories(folder);
  // Three of the names differ only in case, so this needs a file system that keeps them as
  // separate files.
  for (const char* name : {"X.h", "x.h", "X.H", "other.h"}) std::ofstream(folder + "/" + name) << name;
  // After the exact name the others follow in byte order: "X.H" comes before "X.h" because 'H' is
  // 0x48 and 'h' is 0x68. The next check has no exact entry for "x.H", so all three are simply in
  // byte order.
  EXPECT_EQ(FindNamesNoCase(folder, u"x.h"), (std::vector<std::string>{"x.h", "X.H", "X.h"}));
  EXPECT_EQ(FindNamesNoCase(folder, u"x.H"), (std::vector<std::string>{"X.H", "X.h", "x.h"}));
  EXPECT_EQ(FindNamesNoCase(folder, u"none.h"), std::vector<std::string>());
  // A folder that does not exist gives an empty list, the same as a folder without a match.
  EXPECT_EQ(FindNamesNoCase(folder + "/missing", u"x.h"), std::vector<std::string>());
}

TEST_F(PathMapTest, WindowsToLinuxFailures) {
  struct Case {
    // A string and not a pointer, because one input holds a null character: its length of 6 counts
    // C, colon, backslash, a, the null and b. Through a pointer it would end after a and be a
    // valid path.
    std::u16string in;
    DWORD error;
  } cases[] = {
      {u"Z:\\a", ERROR_PATH_NOT_FOUND},                 // unmapped drive
      {u"E:\\a", ERROR_PATH_NOT_FOUND},                 // raw-only drive has no files
      {u"\\\\other\\share\\a", ERROR_PATH_NOT_FOUND},   // unmapped share
      {u"relative\\a", ERROR_INVALID_NAME},
      {u"\\rooted", ERROR_INVALID_NAME},
      {u"C:relative", ERROR_INVALID_NAME},
      {u"\\\\host", ERROR_INVALID_NAME},
      {u"\\\\.\\PhysicalDrive0", ERROR_INVALID_NAME},
      {std::u16string(u"C:\\a\0b", 6), ERROR_INVALID_NAME},
      {u"", ERROR_INVALID_NAME},
  };
  for (const auto& k : cases) {
    // Cleared for each row, so that a code left by the row before cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(ToLinuxPath(k.in)) << CStringA(CString(k.in)).GetString();
    EXPECT_EQ(GetLastError(), k.error) << CStringA(CString(k.in)).GetString();
  }
}

TEST_F(PathMapTest, LinuxToWindows) {
  // A drive's root gets its closing backslash, "C:\", whether or not the Linux path ends in a
  // slash, while a share's root is written without one.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {m_root + "/srv/c/Program Files/a.txt", u"C:\\Program Files\\a.txt"},
      {m_root + "/srv/c", u"C:\\"},
      {m_root + "/srv/c/", u"C:\\"},
      {m_root + "/srv/d/x/../y", u"D:\\y"},
      {m_root + "/mnt/share/Data/f", u"\\\\Server\\Backups\\Data\\f"},
      {m_root + "/mnt/share", u"\\\\Server\\Backups"},
  };
  for (const auto& k : cases) {
    auto w = ToWindowsPath(k.in);
    ASSERT_TRUE(w) << k.in;
    EXPECT_EQ(w->str(), k.out) << k.in;
  }
  // Folders beside a table folder are not inside it.
  EXPECT_FALSE(ToWindowsPath(m_root + "/srv/cc/x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(ToWindowsPath("relative/x"));

  // The longest folder wins over C: = "/".
  WriteIni("[drives]\nC=/\nD=" + m_root + "/srv/d\n");
  EXPECT_EQ(ToWindowsPath(m_root + "/srv/d/z")->str(), u"D:\\z");
  // C: is "/" here, so the temporary root itself becomes part of the Windows path: a root of
  // /tmp/r would give "C:\tmp\r\srv\x".
  std::u16string rootW = FromUtf8(m_root);
  std::replace(rootW.begin(), rootW.end(), u'/', u'\\');
  EXPECT_EQ(ToWindowsPath(m_root + "/srv/x")->str(), u"C:" + rootW + u"\\srv\\x");
}

TEST_F(PathMapTest, RoundTrip) {
  auto linux = ToLinuxPath(u"c:\\PROGRAM FILES\\keepline\\Jobs\\1.bjf");
  ASSERT_TRUE(linux);
  auto back = ToWindowsPath(*linux);
  ASSERT_TRUE(back);
  // The spelling comes from the entries on disk and not from the input, because the first
  // conversion already resolved every component to its real name.
  EXPECT_EQ(back->str(), u"C:\\Program Files\\Keepline\\Jobs\\1.BJF");
}

TEST(MatchPattern, Table) {
  // The rows follow the DOS rules for dots: "*.*" also takes names without a dot, "*." takes only
  // those, and "data.*" takes plain "data". A "?" stands for one character, so "job?.bjf" refuses
  // job12.bjf. Case is ignored beyond ASCII as well, as the accented row shows.
  struct Case {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*.QBS", u"set1.qbs", true},
      {u"*.qbs", u"SET1.QBS", true},
      {u"*.qbs", u"set1.qbsx", false},
      {u"*.*", u"README", true},
      {u"*.*", u"a.b.c", true},
      {u"*", u"anything", true},
      {u"*.", u"README", true},
      {u"*.", u"a.txt", false},
      {u"job?.bjf", u"JOB1.BJF", true},
      {u"job?.bjf", u"job12.bjf", false},
      {u"*_report*", u"Daily_1_report.2", true},
      {u"a*b*c", u"aXbYbZc", true},
      {u"a*b*c", u"aXbYbZ", false},
      {u"1.bjf", u"1.BJF", true},
      {u"\u00E9*", u"\u00C9t\u00E9", true},
      {u"data.*", u"data", true},
      {u"", u"x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match)
        << CStringA(CString(c.pattern)).GetString() << " ~ " << CStringA(CString(c.name)).GetString();
}

}  // namespace

TEST(PathMapOptical, OpticalLetterIsInTheTable) {
  keepline::testing::TempMachineRoot root;
  root.WritePlatformIni("[drives]\nC=c\nG=;optical=/var/discs/g\n");
  auto g = platform::FindDrive(u'G');
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->optical, "/var/discs/g");
  // An optical letter needs no folder: the empty field before the semicolon stays empty and the
  // row is still found.
  EXPECT_TRUE(g->folder.empty());
}

// A real drive's libburn address is kept as written: it is no path of the table.
TEST(PathMapOptical, ALibburnAddressMakesTheLetterARealOpticalDrive) {
  keepline::testing::TempMachineRoot root;
  root.WritePlatformIni("[drives]\nC=c\nW=;burn=/dev/sr0\nX=;optical=x;burn=stdio:discs/x.img\n");
  auto w = platform::FindDrive(u'W');
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->burn, "/dev/sr0");
  EXPECT_TRUE(w->optical.empty());
  auto x = platform::FindDrive(u'X');
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->burn, "stdio:discs/x.img");
  // On the same line the optical path is placed under the machine root, while the path inside the
  // burn address stays relative.
  EXPECT_EQ(x->optical, root.Under("x"));
}

TEST(PathMapRemovable, ARemovableLetterIsMarked) {
  keepline::testing::TempMachineRoot root;
  // The option is a bare word without a value, is read without regard to case, and can stand
  // beside others such as image.
  root.WritePlatformIni("[drives]\nC=c\nR=r;removable\nS=s;Removable;image=x.img\n");
  auto r = platform::FindDrive(u'R');
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->removable);
  auto s = platform::FindDrive(u'S');
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->removable);
  EXPECT_FALSE(platform::FindDrive(u'C')->removable);
}
