#include "platform/core/FileTime.h"
#include "platform/files/Env.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/files/tests/FileTestRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FileAttributeTest : public platform::testing::FileTestRoot {
 protected:
  void SetUp() override {
    FileTestRoot::SetUp();
    fs::create_directories(COnLinux("Dir"));
    WriteText(COnLinux("Dir/a.txt"), "a");
  }
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
  // results compare directly with octal modes.
  mode_t Mode(const std::string& linux) {
    struct stat st;
    EXPECT_EQ(stat(linux.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  void TouchWriteTime(const std::string& linux, time_t seconds) {
    // The first entry is the access time, which UTIME_OMIT leaves as it was; only the write time
    // moves.
    struct timespec t[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, linux.c_str(), t, 0), 0);
  }
};

TEST_F(FileAttributeTest, PlainFilesFoldersAndMissingPaths) {
  // The file on disk is a.txt, so this also shows that the lookup ignores case.
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\A.TXT"), FILE_ATTRIBUTE_ARCHIVE) << "never stored: archive, as Windows";
  EXPECT_EQ(GetFileAttributesW(u"C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\missing.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing last component is "file not found"; a missing folder on the way, or a file used as a
  // folder as in a.txt\x below, is "path not found".
  EXPECT_EQ(GetFileAttributesW(u"C:\\Missing\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetFileAttributesW(u"C:\\Dir\\missing.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileAttributeTest, ReadOnlyComesFromTheMode) {
  const std::string linux = COnLinux("Dir/a.txt");
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  // All three write bits must go, not just the owner's.
  EXPECT_EQ(Mode(linux) & 0222, 0u);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_NE(Mode(linux) & S_IWUSR, 0u);
  // This bypasses the layer, so the next answer can only be right if the bit is read from the mode
  // each time rather than remembered.
  chmod(linux.c_str(), 0444);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY)
      << "a mode set elsewhere counts too";
}

TEST_F(FileAttributeTest, HiddenSystemAndArchiveLiveInTheXattr) {
  if (!XattrsWork(COnLinux())) GTEST_SKIP() << "no user xattrs on this file system";
  const std::string linux = COnLinux("Dir/a.txt");
  // Archive is left out on purpose: a file with nothing stored reports it, so an exact match
  // proves that its absence was stored.
  const DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", wanted));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), wanted) << "archive cleared";
  char raw[32];
  EXPECT_EQ(getxattr(linux.c_str(), "user.keepline.attrib", raw, sizeof raw), 16);
  // Hidden (2) and system (4) make 6 in the first byte. Read-only was requested too but is not
  // stored here, because the mode already holds it.
  EXPECT_EQ(raw[0], static_cast<char>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

  // Changing hidden on a read-only file keeps it read-only.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_READONLY));
  // Setting replaces the whole set: hidden and system were not passed this time, so they are gone.
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Mode(linux) & 0222, 0u);

  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_NORMAL));
  // NORMAL means that no other bit is set. It differs from the archive answer of a file whose
  // attributes were never stored.
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), FILE_ATTRIBUTE_NORMAL);

  // Taking write permission from a folder would stop files being created in it, so its read-only
  // bit must be kept apart from the mode.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  EXPECT_NE(Mode(COnLinux("Dir")) & S_IWUSR, 0u) << "a read-only folder stays usable";
}

TEST_F(FileAttributeTest, ArchiveReturnsWhenTheContentsChange) {
  if (!XattrsWork(COnLinux())) GTEST_SKIP() << "no user xattrs on this file system";
  const std::string linux = COnLinux("Dir/a.txt");
  // A fixed time in the past makes the later changes of write time certain, whatever the
  // resolution of the clock.
  TouchWriteTime(linux, 1000000000);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), FILE_ATTRIBUTE_NORMAL);

  // A time set through the layer is no change of contents...
  {
    FileHandle h = CreateFileW(u"C:\\Dir\\a.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
    ASSERT_TRUE(h);
    FILETIME t = UnixToFileTime(1050000000);
    // The write time moves from 1000000000 to 1050000000, yet archive must stay clear: setting the
    // time has to carry the stored bits along with it.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  }
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), FILE_ATTRIBUTE_NORMAL);
  // ...a write by anyone is.
  WriteText(linux, "changed");
  TouchWriteTime(linux, 1100000000);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\a.txt"), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileAttributeTest, CreationAppliesRequestedAttributes) {
  FileHandle h = CreateFileW(u"C:\\Dir\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(h);
  DWORD n;
  EXPECT_TRUE(WriteFile(h, "x", 1, &n)) << "the creating handle may still write";
  h.Close();
  // Archive is expected although it was not requested. Read-only needs only the mode, so it
  // survives without extended attributes, while hidden does not.
  DWORD expected = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  if (XattrsWork(COnLinux())) expected |= FILE_ATTRIBUTE_HIDDEN;
  EXPECT_EQ(GetFileAttributesW(u"C:\\Dir\\new.txt"), expected);
}

// The bits of an entry read from its folder's descriptor (as a listing
// reads them) and those of an open file read after a listing of its xattr
// names are the bits its path gives; a list without the attribute xattr is
// taken at its word: nothing is read.
TEST_F(FileAttributeTest, BitsFromTheFolderOrTheListedNamesAreThePathsOwn) {
  if (!XattrsWork(COnLinux())) GTEST_SKIP() << "no user xattrs on this file system";
  struct Case {
    const char* name;
    DWORD stored;        // 0: never stored
    bool writtenSince;   // the write time moved after the bits were stored
    bool otherXattr;     // a user xattr of its own besides
  };
  const Case cases[] = {
      {"never.txt", 0, false, false},
      {"hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, false, true},
      {"cleared.txt", FILE_ATTRIBUTE_NORMAL, false, false},
      {"rewritten.txt", FILE_ATTRIBUTE_HIDDEN, true, false},
      {"locked.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_TEMPORARY, false, true},
      {"other.txt", 0, false, true},
  };
  const std::string folder = COnLinux("Dir");
  // An O_PATH descriptor cannot be read from; it serves only as a starting point for calls
  // relative to the folder.
  const int dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/" + c.name;
    WriteText(path, "data");
    // Order matters: the time is fixed before the bits are stored and moved afterwards only for
    // writtenSince, which is what makes those bits out of date.
    TouchWriteTime(path, 1000000000);
    if (c.otherXattr) {
      ASSERT_EQ(setxattr(path.c_str(), "user.note", "n", 1, 0), 0);
    }
    if (c.stored) {
      ASSERT_TRUE(SetFileAttributesLinux(path, c.stored));
    }
    if (c.writtenSince) TouchWriteTime(path, 1100000000);
    const DWORD expected = GetFileAttributesLinux(path);
    FileStat st;
    // Taken after every change, because the calls below work from this mode and write time.
    ASSERT_EQ(CurrentEnv().Stat(path, &st), 0);
    EXPECT_EQ(GetFileAttributesAt(dirFd, folder, c.name, st), expected);
    // With no descriptor, the folder's path has to be enough.
    EXPECT_EQ(GetFileAttributesAt(-1, folder, c.name, st), expected);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char names[256];
    const ssize_t n = flistxattr(fd, names, sizeof names);
    // Zero is a valid result: the file has no extended attributes.
    ASSERT_GE(n, 0);
    EXPECT_EQ(GetFileAttributesFromNames(fd, path, st, std::string_view(names, static_cast<size_t>(n))), expected);
    // The length 10 covers the nine letters and the closing NUL, as flistxattr would return them.
    // For hidden.txt the answer is then archive alone, although hidden and system are stored;
    // read-only still comes from the mode in st.
    EXPECT_EQ(GetFileAttributesFromNames(fd, path, st, std::string_view("user.note\0", 10)),
              (expected & FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_ARCHIVE)
        << "a list without the bits is not looked past";
    ::close(fd);
  }
  ::close(dirFd);
}

}  // namespace
