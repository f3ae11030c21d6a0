/*
 * Checks file searches and volume queries against a real folder tree whose drives come from the
 * test root's ini. The fixture fills C:\Set straight through Linux calls, so the layer meets files
 * it did not make itself. Searches are compared with fixed name lists, with open handles, and with
 * answers for the same entries by full path. One test forks so that an ordinary user can repeat
 * the comparison. The volume tests replace the drive table and measure the answers against statfs
 * and statvfs.
 */
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/FindFile.h"
#include "platform/files/Volume.h"
#include "platform/files/tests/FileTestRoot.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FindFileTest : public platform::testing::FileTestRoot {
 protected:
  void SetUp() override {
    FileTestRoot::SetUp();
    fs::create_directories(COnLinux("Set/Sub"));
    // b.TXT is made before a.txt, so a search answering in order of creation would fail the lists
    // expected below.
    WriteText(COnLinux("Set/b.TXT"), "bb");
    WriteText(COnLinux("Set/a.txt"), "a");
    WriteText(COnLinux("Set/c.log"), "ccc");
    WriteText(COnLinux("top.txt"), "t");
  }
  // Every name a search hands out, in order; "!<code>" when it fails.
  std::vector<std::string> Names(const char16_t* pattern) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    FindHandle h = FindFirstFileW(pattern, &data);
    // A failed search becomes a list of one item, such as "!3", so tests compare errors and names
    // in the same way.
    if (!h) return {"!" + std::to_string(GetLastError())};
    // FindFirstFileW has already filled in the first entry, so it is stored before the first call
    // for the next one.
    do names.push_back(ToUtf8(data.cFileName));
    while (FindNextFileW(h, &data));
    // The error is checked before FindClose, which could set another.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return names;
  }
};

using List = std::vector<std::string>;

TEST_F(FindFileTest, PatternsDotsAndOrder) {
  // By bytes, "Sub" would come before "a.txt", as 'S' is 0x53 and 'a' is 0x61. Its place at the
  // end shows an order that disregards case.
  EXPECT_EQ(Names(u"C:\\Set\\*"), (List{".", "..", "a.txt", "b.TXT", "c.log", "Sub"}));
  // "*.*" must match names without a dot too, here Sub.
  EXPECT_EQ(Names(u"c:\\set\\*.*"), (List{".", "..", "a.txt", "b.TXT", "c.log", "Sub"}));
  EXPECT_EQ(Names(u"C:\\Set\\*.txt"), (List{"a.txt", "b.TXT"}));
  EXPECT_EQ(Names(u"C:\\Set\\?.LOG"), (List{"c.log"}));
  // The name comes back as it is stored, not as the pattern spells it.
  EXPECT_EQ(Names(u"C:\\Set\\B.txt"), (List{"b.TXT"}));
  EXPECT_EQ(Names(u"C:\\Set\\sub"), (List{"Sub"}));
  EXPECT_EQ(Names(u"C:\\*"), (List{"Set", "top.txt"})) << "a drive root has no dots";
}

TEST_F(FindFileTest, ErrorsAsWindowsGivesThem) {
  // A folder that exists but holds no match gives 2. A missing folder, a file used as a folder, a
  // relative pattern and an unmapped drive give 3.
  EXPECT_EQ(Names(u"C:\\Set\\*.xyz"), (List{"!2"}));
  EXPECT_EQ(Names(u"C:\\Nowhere\\*"), (List{"!3"}));
  EXPECT_EQ(Names(u"C:\\top.txt\\*"), (List{"!3"}));
  EXPECT_EQ(Names(u"relative*"), (List{"!3"}));
  EXPECT_EQ(Names(u"Q:\\*"), (List{"!3"})) << "unmapped drive";
  FindHandle none;
  WIN32_FIND_DATAW data;
  EXPECT_FALSE(FindNextFileW(none, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FindFileTest, RecordCarriesAttributesTimesAndSize) {
  {
    // The inner block destroys this handle before the search and before the file is opened again
    // below.
    FileHandle h = CreateFileW(u"C:\\Set\\huge.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0);
    ASSERT_TRUE(h);
    LARGE_INTEGER at;
    // The size is 2^32 + 9, so the high half must be 1 and the low half 9. A size cut to 32 bits
    // would show as 9 with a high half of 0. The test gets this size by setting the end of the
    // file, without writing 4 GiB.
    at.QuadPart = (1LL << 32) + 9;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
  }
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFileW(u"C:\\Set\\HUGE.BIN", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(data.nFileSizeHigh, 1u);
  EXPECT_EQ(data.nFileSizeLow, 9u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(data.cAlternateFileName[0], 0);
  // Times are compared with those of an open handle instead of a clock, so the test does not
  // depend on when it runs.
  FileHandle f = CreateFileW(u"C:\\Set\\huge.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(f, &c, &a, &w));
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, w.dwLowDateTime);
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, w.dwHighDateTime);
  EXPECT_EQ(data.ftCreationTime.dwLowDateTime, c.dwLowDateTime);

  FindHandle d = FindFirstFileW(u"C:\\Set\\Sub", &data);
  ASSERT_TRUE(d);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data.nFileSizeLow, 0u);
}

TEST_F(FindFileTest, EntriesRemovedDuringTheSearchAreSkipped) {
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFileW(u"C:\\Set\\*.txt", &data);
  ASSERT_TRUE(h);
  EXPECT_EQ(ToUtf8(data.cFileName), "a.txt");
  // b.TXT is the only match left after a.txt. With it gone, the search must end as a finished one
  // does, not report a missing file.
  fs::remove(COnLinux("Set/b.TXT"));
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}



// Every entry a search of `folder` hands out ("name attributes size write
// time"), and the same from the calls that take the entry's full path.
struct Listing {
  // Maps sort by name, so the order in which either way meets the entries does not matter.
  std::map<std::string, std::string> found, byPath;
};

// The result is plain text so that it can cross a pipe and be read in a failure message. A hidden
// system file of 10 bytes starts with "6 10 ", followed by the two halves of its write time.
std::string Describe(DWORD attributes, std::uint64_t size, FILETIME written) {
  return std::to_string(attributes) + " " + std::to_string(size) + " " + std::to_string(written.dwHighDateTime) + ":" +
         std::to_string(written.dwLowDateTime);
}

Listing ListBothWays(const std::u16string& folder, const std::string& linuxFolder) {
  Listing out;
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFileW((folder + u"\\*").c_str(), &data);
  // A search that cannot start leaves both maps empty, and two empty maps are equal. The caller
  // must therefore also look for entries it knows.
  if (!h) return out;
  do {
    const std::string name = ToUtf8(data.cFileName);
    // directory_iterator leaves out the dots, so the search's own are dropped to match.
    if (name == "." || name == "..") continue;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    out.found[name] = Describe(data.dwFileAttributes,
                               (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, data.ftLastWriteTime);
  } while (FindNextFileW(h, &data));
  for (const auto& e : fs::directory_iterator(linuxFolder)) {
    const std::string name = e.path().filename().string();
    const DWORD attributes = GetFileAttributesW((folder + u"\\" + FromUtf8(name)).c_str());
    struct stat st;
    // stat follows links, so a link is described by its target's size and time.
    if (attributes == INVALID_FILE_ATTRIBUTES || ::stat(e.path().c_str(), &st) != 0) continue;  // a dangling link
    // Linux reports a size of its own for a folder, often 4096, while a search record gives 0.
    out.byPath[name] = Describe(attributes, S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size),
                                TimespecToFileTime(st.st_mtim));
  }
  return out;
}

std::string Lines(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, what] : entries) text += name + " " + what + "\n";
  return text;
}


// A search looks at each entry from the open folder, a path call walks the
// whole path: both answer the same for every kind of entry, also for an
// ordinary user among files of another user that it may not read.
TEST_F(FindFileTest, EntriesAnswerWhatTheirPathsAnswer) {
  const std::string mixed = COnLinux("Mixed");
  fs::create_directories(mixed + "/Plain");
  fs::create_directories(mixed + "/Marked");
  // Each file holds its own name as text, so its size is the length of its name.
  for (const char* name : {"plain.txt", "hidden.txt", "cleared.txt", "changed.txt", "readonly.txt", ".dotfile",
                           ".hidden-dot", "theirs-private", "theirs-open"})
    WriteText(mixed + "/" + name, name);
  const struct {
    const char16_t* name;
    DWORD attributes;
  } stored[] = {
      {u"hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {u"cleared.txt", FILE_ATTRIBUTE_NORMAL},
      {u"changed.txt", FILE_ATTRIBUTE_NORMAL},
      {u"readonly.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
      {u".hidden-dot", FILE_ATTRIBUTE_HIDDEN},
      {u"Marked", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
      {u"theirs-private", FILE_ATTRIBUTE_HIDDEN},
      {u"theirs-open", FILE_ATTRIBUTE_HIDDEN},
  };
  // The bits are stored while the test still owns the files, before any change of owner or mode
  // below.
  for (const auto& s : stored)
    ASSERT_TRUE(SetFileAttributesW((u"C:\\Mixed\\" + std::u16string(s.name)).c_str(), s.attributes)) << ToUtf8(s.name);
  // Written after its bits were stored: the archive bit is back.
  WriteText(mixed + "/changed.txt", "written again, later and longer");
  // UTIME_OMIT leaves the access time alone. The write time is set to 2000000000 seconds, in 2033,
  // so it differs from the time the bits were stored even if both writes fell into one tick of the
  // clock.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (mixed + "/changed.txt").c_str(), later, 0), 0);
  fs::create_symlink("hidden.txt", mixed + "/link-to-hidden");
  fs::create_directory_symlink("Marked", mixed + "/link-to-folder");
  fs::create_symlink("nowhere", mixed + "/dangling");
  ASSERT_EQ(mkfifo((mixed + "/pipe").c_str(), 0644), 0);

  std::string found, byPath;
  if (keepline::testing::RunningAsRoot()) {
    // The ordinary user owns the folder, closed to everyone else; two files
    // in it are root's, one of them closed to the user.
    for (const std::string& f : {m_root, COnLinux()}) ASSERT_EQ(chmod(f.c_str(), 0755), 0);
    for (const auto& e : fs::recursive_directory_iterator(mixed)) {
      if (e.path().filename().string().rfind("theirs", 0) != 0) {
        // lchown changes a link itself and not its target, so it works on the dangling link too.
        // The iterator does not hand out the folder it starts from, which is why that one is
        // changed separately afterwards.
        ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_EQ(chown(mixed.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(mixed.c_str(), 0700), 0);
    ASSERT_EQ(chmod((mixed + "/theirs-private").c_str(), 0600), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Giving up root cannot be undone in this process, so a child does it and sends its two
    // listings back through the pipe.
    pid_t pid = fork();
    if (pid == 0) {
      close(pipeFds[0]);
      // Groups go first and the user last, because without root the process could no longer change
      // its groups. Exit code 90 means this switch failed, 91 that the text was not written whole.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(90);
      const Listing l = ListBothWays(u"C:\\Mixed", mixed);
      const std::string text = Lines(l.found) + "\f" + Lines(l.byPath);
      _exit(write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 91);
    }
    // While the parent holds a write end open, read would never report the end and the loop below
    // would hang.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // The pipe is emptied before waitpid. In the other order, a text larger than the pipe holds
    // would block the child in write while the parent waits for it.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t split = text.find('\f');
    ASSERT_NE(split, std::string::npos);
    found = text.substr(0, split);
    byPath = text.substr(split + 1);
  } else {
    const Listing l = ListBothWays(u"C:\\Mixed", mixed);
    found = Lines(l.found);
    byPath = Lines(l.byPath);
  }
  EXPECT_EQ(found, byPath);
  // Not two empty answers: the stored bits are there, the links answered
  // for their targets, the dangling one left out.
  const DWORD hidden = XattrsWork(COnLinux()) ? FILE_ATTRIBUTE_HIDDEN : 0;
  const DWORD system = XattrsWork(COnLinux()) ? FILE_ATTRIBUTE_SYSTEM : 0;
  const DWORD normalFile = hidden ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  EXPECT_NE(found.find("hidden.txt " + std::to_string((hidden | system) ? (hidden | system) : FILE_ATTRIBUTE_ARCHIVE) + " "),
            std::string::npos) << found;
  EXPECT_NE(found.find("link-to-hidden " + std::to_string((hidden | system) ? (hidden | system) : FILE_ATTRIBUTE_ARCHIVE) + " "),
            std::string::npos) << found;
  EXPECT_NE(found.find("link-to-folder " + std::to_string(FILE_ATTRIBUTE_DIRECTORY | hidden |
                                                          (hidden ? FILE_ATTRIBUTE_READONLY : 0)) + " 0 "),
            std::string::npos) << found;
  EXPECT_NE(found.find("cleared.txt " + std::to_string(normalFile ? normalFile : FILE_ATTRIBUTE_NORMAL) + " "),
            std::string::npos) << found;
  // 31 is the length of the second text; the first was 11 bytes long.
  EXPECT_NE(found.find("changed.txt " + std::to_string(FILE_ATTRIBUTE_ARCHIVE) + " 31 "), std::string::npos) << found;
  EXPECT_NE(found.find("pipe " + std::to_string(FILE_ATTRIBUTE_ARCHIVE) + " 0 "), std::string::npos) << found;
  EXPECT_NE(found.find("Plain " + std::to_string(FILE_ATTRIBUTE_DIRECTORY) + " 0 "), std::string::npos) << found;
  EXPECT_EQ(found.find("dangling"), std::string::npos) << found;
  if (keepline::testing::RunningAsRoot()) {
    // The user may read the bits of the file open to it, not of the other.
    EXPECT_NE(found.find("theirs-open " + std::to_string(hidden ? hidden : FILE_ATTRIBUTE_ARCHIVE) + " "),
              std::string::npos) << found;
    EXPECT_NE(found.find("theirs-private " + std::to_string(FILE_ATTRIBUTE_ARCHIVE) + " "), std::string::npos) << found;
  }
}

// More searches open at once than keep their folder open: the later ones
// look at their entries by path, and answer the same.
TEST_F(FindFileTest, SearchesBeyondTheOpenFolderBoundAnswerAlike) {
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Set\\a.txt", FILE_ATTRIBUTE_HIDDEN));
  fs::create_symlink("b.TXT", COnLinux("Set/link"));
  // The handles stay in this vector until the test ends, so all 300 searches are open together
  // before the first is read on.
  std::vector<FindHandle> open;
  for (int i = 0; i < 300; ++i) {
    WIN32_FIND_DATAW data;
    open.push_back(FindFirstFileW(u"C:\\Set\\*", &data));
    ASSERT_TRUE(open.back());
  }
  std::vector<std::string> answers;
  for (FindHandle& h : open) {
    std::string text;
    WIN32_FIND_DATAW data;
    while (FindNextFileW(h, &data))
      text += ToUtf8(data.cFileName) + " " + std::to_string(data.dwFileAttributes) + " " +
              std::to_string(data.nFileSizeLow) + "; ";
    answers.push_back(text);
  }
  for (const std::string& a : answers) EXPECT_EQ(a, answers.front());
  const DWORD hidden = XattrsWork(COnLinux()) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_ARCHIVE;
  // "." is missing because FindFirstFileW already handed it out. 16 marks a folder and 32 the
  // archive bit, and the link shows the 2 bytes of b.TXT.
  EXPECT_EQ(answers.back(), ".. 16 0; a.txt " + std::to_string(hidden) + " 1; b.TXT 32 2; c.log 32 3; link 32 2; Sub 16 0; ");
}

TEST_F(FindFileTest, TheEightBitFormSpeaksTheAnsiCodePage) {
  WriteText(COnLinux("Set/caf\xC3\xA9.txt"), "x");
  WIN32_FIND_DATAA fd;
  // The é is two bytes in the Linux name, C3 A9, but one in the code page: E9, or C9 as a capital.
  // The search must convert both ways and match without regard to case.
  FindHandle h = FindFirstFileA("C:\\Set\\CAF\xC9.TXT", &fd);
  ASSERT_TRUE(h);
  EXPECT_STREQ(fd.cFileName, "caf\xE9.txt");
  EXPECT_EQ(fd.nFileSizeLow, 1u);
  std::vector<std::string> names;
  FindHandle all = FindFirstFileA("C:\\Set\\*", &fd);
  ASSERT_TRUE(all);
  do names.push_back(fd.cFileName);
  while (FindNextFileA(all, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_NE(std::find(names.begin(), names.end(), "caf\xE9.txt"), names.end());
}

TEST_F(FindFileTest, DriveTypesComeFromTheDriveTable) {
  // This replaces the table from SetUp, so E: is now an optical drive and D: is gone.
  Root().WritePlatformIni("[drives]\nC=c\nE=;optical=discs\nR=r;removable\nT=/dev/shm\nW=;burn=/dev/sr0\n");
  // The test root's own file system decides C: (a temporary folder may lie on tmpfs).
  struct statfs cfs {};
  ASSERT_EQ(::statfs(COnLinux("").c_str(), &cfs), 0);
  const UINT cType = cfs.f_type == 0x01021994 ? DRIVE_RAMDISK : DRIVE_FIXED;
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), cType);
  EXPECT_EQ(GetDriveTypeW(nullptr), cType);
  struct statfs shm {};
  ASSERT_EQ(::statfs("/dev/shm", &shm), 0);
  ASSERT_EQ(shm.f_type, 0x01021994) << "/dev/shm is expected on tmpfs";
  EXPECT_EQ(GetDriveTypeW(u"T:\\"), DRIVE_RAMDISK);
  EXPECT_EQ(GetDriveTypeW(u"e:"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeW(u"W:"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeW(u"R:\\"), DRIVE_REMOVABLE);
  // A share is told by the form of its path and needs no entry in the table.
  EXPECT_EQ(GetDriveTypeW(u"\\\\host\\share\\"), DRIVE_REMOTE);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"relative"), DRIVE_NO_ROOT_DIR);
}

TEST_F(FindFileTest, VolumeInformationAndFreeSpaceComeFromTheDrivesFolder) {
  Root().WritePlatformIni("[drives]\nC=c\nE=;optical=discs\nF=;image=f.img\nG=gone\nT=/dev/shm\n");
  char16_t label[36], fsName[64];
  DWORD serial = 0, longest = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"c:\\", label, 36, &serial, &longest, &flags, fsName, 64));
  struct statfs cfs {};
  ASSERT_EQ(::statfs(COnLinux("").c_str(), &cfs), 0);
  int id[2];
  // The id is copied out as two ints, as the fields of fsid_t have no portable name. The serial is
  // their XOR: 0x12 and 0x30 would give 0x22.
  std::memcpy(id, &cfs.f_fsid, sizeof(id));
  EXPECT_EQ(serial, static_cast<DWORD>(id[0]) ^ static_cast<DWORD>(id[1]));
  EXPECT_EQ(longest, static_cast<DWORD>(cfs.f_namelen));
  EXPECT_NE(flags & FILE_UNICODE_ON_DISK, 0u);
  EXPECT_NE(std::u16string(fsName), u"unknown");
  // Outputs that are not wanted may be null. The size of 3 counts the closing zero, which leaves
  // two characters of "tmpfs".
  ASSERT_TRUE(GetVolumeInformationW(u"T:", nullptr, 0, nullptr, nullptr, nullptr, fsName, 3));
  EXPECT_EQ(std::u16string(fsName), u"tm");  // cut to its size

  DWORD perCluster = 0, perSector = 0, freeClusters = 0, clusters = 0;
  ASSERT_TRUE(GetDiskFreeSpaceW(u"C:\\", &perCluster, &perSector, &freeClusters, &clusters));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(COnLinux("").c_str(), &vfs), 0);
  // Only the product is fixed, not how it is split: 8 sectors of 512 bytes would do for a block of
  // 4096.
  EXPECT_EQ(std::uint64_t{perCluster} * perSector, vfs.f_frsize);
  // A count too large for 32 bits is held at the highest value instead of wrapping. The free
  // clusters are not compared, as other programs may write meanwhile.
  EXPECT_EQ(clusters, std::min<std::uint64_t>(vfs.f_blocks, 0xFFFFFFFFu));

  const struct {
    const char16_t* root;
    DWORD error;
  } failures[] = {
      {u"E:\\", ERROR_NOT_READY},             // optical drive, no medium mounted
      {u"F:\\", ERROR_UNRECOGNIZED_VOLUME},   // raw access only
      {u"G:\\", ERROR_NOT_READY},             // its folder is missing
      {u"Q:\\", ERROR_PATH_NOT_FOUND},        // not in the table
      {u"relative", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& f : failures) {
    // Clearing the error before each call keeps one left by an earlier call from passing as this
    // one's.
    SetLastError(0);
    EXPECT_FALSE(GetVolumeInformationW(f.root, label, 36, &serial, &longest, &flags, fsName, 64));
    EXPECT_EQ(GetLastError(), f.error);
    SetLastError(0);
    EXPECT_FALSE(GetDiskFreeSpaceW(f.root, &perCluster, &perSector, &freeClusters, &clusters));
    EXPECT_EQ(GetLastError(), f.error);
  }
}

}  // namespace
