/*
 * Checks the calls that create, remove, delete, move and copy whole files and folders, and those
 * that report temporary names, the program's own path and free space. Each test compares the
 * result and last error of a call with what is then found on the Linux side. Moves and copies get
 * the closest look: a target must appear whole or not at all, so tests count the entries of a
 * folder to catch leftovers. Cases that a machine may not offer, such as a second file system or a
 * full disk, are forced by a FaultEnv, which a ScopedEnv puts in place for one block.
 */
#include "platform/core/FileTime.h"
#include "platform/files/FaultEnv.h"
#include "platform/files/FileAttributes.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/files/tests/FileTestRoot.h"
#include "platform/paths/PathMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FileSystemTest : public platform::testing::FileTestRoot {
 protected:
  static struct stat Stat(const std::string& linux) {
    struct stat st {};
    EXPECT_EQ(stat(linux.c_str(), &st), 0) << linux;
    return st;
  }
  static void SetWriteTime(const std::string& linux, time_t seconds) {
    // The access time is set ten seconds earlier than the write time, so the two cannot be
    // mistaken for each other.
    struct timespec t[2] = {{seconds - 10, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, linux.c_str(), t, 0), 0);
  }
  // Leftover temporary copies in a folder.
  static int Entries(const std::string& linux) {
    int n = 0;
    // The iterator leaves out "." and ".." but does report other dot files, so a leftover is
    // counted even under a hidden name. Subfolders count as one entry each.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(linux)) ++n;
    return n;
  }
};

TEST_F(FileSystemTest, CreateAndRemoveFolders) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\Jobs"));
  // Linux would allow both names side by side; the layer has to treat them as one.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\jobs"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last component may be created here; making the parents as well is the task of
  // CreateDirectoryTree.
  EXPECT_FALSE(CreateDirectoryW(u"C:\\No\\Parent"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_TRUE(CreateDirectoryTree(u"C:\\jobs\\A\\B\\C"));
  EXPECT_TRUE(fs::is_directory(COnLinux("Jobs/A/B/C"))) << "existing components keep their case";
  EXPECT_TRUE(CreateDirectoryTree(u"C:\\Jobs\\A\\B\\C\\")) << "an existing folder is success";
  WriteText(COnLinux("file"), "x");
  // A file stands where a folder is needed, which counts as a bad path rather than an existing
  // name.
  EXPECT_FALSE(CreateDirectoryTree(u"C:\\file\\sub"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Jobs\\A"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // The three failures differ: the name is a file, the last component is missing, or a folder on
  // the way is missing.
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\file"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Jobs\\Gone"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Gone\\Gone"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\JOBS\\A\\B\\C"));
  EXPECT_FALSE(fs::exists(COnLinux("Jobs/A/B/C")));
}

TEST_F(FileSystemTest, DeleteRefusesFoldersAndReadOnlyFiles) {
  fs::create_directories(COnLinux("Dir"));
  WriteText(COnLinux("Dir/a.txt"), "a");
  // On Linux, deleting depends on the permissions of the folder, not on the mode of the file. The
  // refusal below therefore has to come from the layer's own check.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(u"C:\\Dir\\a.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"C:\\Dir"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"C:\\Dir\\none.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(u"C:\\None\\none.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Dir\\a.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(u"C:\\dir\\A.txt"));
  EXPECT_FALSE(fs::exists(COnLinux("Dir/a.txt")));
}

TEST_F(FileSystemTest, MoveOnOneFileSystem) {
  WriteText(COnLinux("a.txt"), "a");
  WriteText(COnLinux("b.txt"), "b");
  // A plain rename() would silently replace b.txt, so the existing target has to be noticed
  // without the flag.
  EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadText(COnLinux("b.txt")), "b");
  EXPECT_TRUE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadText(COnLinux("b.txt")), "a");
  EXPECT_FALSE(fs::exists(COnLinux("a.txt")));
  EXPECT_FALSE(MoveFileExW(u"C:\\a.txt", u"C:\\c.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(u"C:\\b.txt", u"C:\\No\\c.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  fs::create_directories(COnLinux("Dir"));
  // The replace flag covers files only.
  EXPECT_FALSE(MoveFileExW(u"C:\\b.txt", u"C:\\Dir", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a folder is never replaced";
  EXPECT_TRUE(MoveFileExW(u"C:\\Dir", u"C:\\Dir2", 0));
  EXPECT_TRUE(fs::is_directory(COnLinux("Dir2")));
}

// The copy-and-delete road: on a real second file system when the machine
// has one, and always through an Env that answers EXDEV.
void CheckCrossDeviceMove(FileSystemTest* t, const std::string& from, const std::string& to,
                          const char16_t* fromW, const char16_t* toW) {
  FileSystemTest::WriteText(from, "payload");
  // The mode and the odd nanoseconds are there to be lost: a copy that took default permissions or
  // whole seconds would fail the checks below.
  chmod(from.c_str(), 0640);
  struct timespec times[2] = {{1200000000, 500}, {1300000000, 700}};
  ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  // Without MOVEFILE_COPY_ALLOWED the move must fail and leave the source in place, since the next
  // call moves that same file.
  EXPECT_FALSE(MoveFileExW(fromW, toW, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(MoveFileExW(fromW, toW, MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(FileSystemTest::ReadText(to), "payload");
  struct stat st {};
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 700);
  // An existing target needs MOVEFILE_REPLACE_EXISTING on this road too.
  FileSystemTest::WriteText(from, "second");
  // The first move deleted the source, so it was written anew; this refusal must keep it, because
  // the last move needs it.
  EXPECT_FALSE(MoveFileExW(fromW, toW, MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(fromW, toW, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(FileSystemTest::ReadText(to), "second");
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsCopiesAndDeletes) {
  // On a single file system a rename would simply succeed, and the copy would never be tried.
  if (Stat(COnLinux()).st_dev == Stat(DOnLinux()).st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  CheckCrossDeviceMove(this, COnLinux("m.txt"), DOnLinux("m.txt"), u"C:\\m.txt", u"D:\\m.txt");
  fs::create_directories(COnLinux("Folder"));
  EXPECT_FALSE(MoveFileExW(u"C:\\Folder", u"D:\\Folder", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE) << "folders move on one volume only";
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsForcedThroughTheEnv) {
  FaultEnv faults;
  // Declared after faults, so it is destroyed first, while the environment it refers to still
  // exists.
  ScopedEnv scope(faults);
  // The fault is tied to the source path, so both folders can lie on one file system and the moves
  // still take the copying road.
  faults.Fail(FaultOp::Rename, COnLinux("x.txt"), EXDEV);
  fs::create_directories(COnLinux("Other"));
  CheckCrossDeviceMove(this, COnLinux("x.txt"), COnLinux("Other/x.txt"), u"C:\\x.txt", u"C:\\Other\\x.txt");
  EXPECT_EQ(Entries(COnLinux("Other")), 1) << "no temporary copy left behind";
}

TEST_F(FileSystemTest, CopyKeepsDataTimeAndAttributes) {
  WriteText(COnLinux("src.txt"), "source");
  // An old, fixed time shows up a copy that merely kept the moment of its creation.
  SetWriteTime(COnLinux("src.txt"), 1234567890);
  // The attributes come after the time: a write time moved later would bring the archive bit back.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\src.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  // Read back instead of assumed, because hidden is lost where the file system has no user
  // extended attributes.
  const DWORD attributes = GetFileAttributesW(u"C:\\src.txt");
  ASSERT_TRUE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
  EXPECT_EQ(ReadText(COnLinux("dst.txt")), "source");
  EXPECT_EQ(Stat(COnLinux("dst.txt")).st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(GetFileAttributesW(u"C:\\dst.txt"), attributes);

  // The last argument is "fail if it exists": TRUE reports the existing file, while FALSE gets as
  // far as the read-only check.
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a read-only target is not replaced";
  // Needed twice: for the test's own write to dst.txt and for the replacement that follows.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\dst.txt", FILE_ATTRIBUTE_NORMAL));
  WriteText(COnLinux("dst.txt"), "old");
  EXPECT_TRUE(CopyFileW(u"C:\\src.txt", u"C:\\dst.txt", FALSE));
  EXPECT_EQ(ReadText(COnLinux("dst.txt")), "source");
  EXPECT_FALSE(CopyFileW(u"C:\\missing.txt", u"C:\\x.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // src.txt and dst.txt only, so neither the refused copies nor the successful ones left anything
  // else.
  EXPECT_EQ(Entries(COnLinux()), 2);
}

// What a progress routine was told, and when it cancels.
struct ProgressLog {
  std::vector<std::pair<LONGLONG, LONGLONG>> calls;  // (size, transferred)
  // A negative value never cancels; 0 cancels at the first call, before any data has been copied.
  LONGLONG cancelAfter = -1;                          // transferred bytes
  DWORD answer = PROGRESS_CANCEL;
  BOOL* cancelWord = nullptr;                          // set instead of answering
};

// The progress routine handed to CopyFileExW. It logs each call in the ProgressLog passed as data,
// and expects null for both file handles, so a routine used with this layer cannot rely on them.
DWORD RecordProgress(LARGE_INTEGER size, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                     void* source, void* target, void* data) {
  auto* log = static_cast<ProgressLog*>(data);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(target, nullptr);
  log->calls.emplace_back(size.QuadPart, transferred.QuadPart);
  if (log->cancelAfter >= 0 && transferred.QuadPart >= log->cancelAfter) {
    if (log->cancelWord) {
      *log->cancelWord = 1;
      // Answering "continue" leaves the cancel word as the only thing that can stop the copy.
      return PROGRESS_CONTINUE;
    }
    return log->answer;
  }
  return PROGRESS_CONTINUE;
}

TEST_F(FileSystemTest, CopyWithProgressIsWholeOrAbsent) {
  // 2.5 times 1048576, plus 17 bytes so that the last chunk does not end on a round size.
  const std::string data(2621440 + 17, 'd');  // two and a half chunks
  WriteText(COnLinux("src.qbf"), data);
  SetWriteTime(COnLinux("src.qbf"), 1234567890);
  ProgressLog log;
  ASSERT_TRUE(CopyFileExW(u"C:\\src.qbf", u"C:\\dst.qbf", RecordProgress, &log, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  EXPECT_EQ(ReadText(COnLinux("dst.qbf")), data);
  EXPECT_EQ(Stat(COnLinux("dst.qbf")).st_mtim.tv_sec, 1234567890);
  const LONGLONG size = static_cast<LONGLONG>(data.size());
  // One call before any data, then one after each chunk: 0, 1048576, 2097152 and finally the full
  // 2621457.
  const std::vector<std::pair<LONGLONG, LONGLONG>> expected = {
      {size, 0}, {size, 1048576}, {size, 2097152}, {size, size}};
  EXPECT_EQ(log.calls, expected);

  // Flag 1 keeps an existing target; flag 8 replaces it.
  WriteText(COnLinux("old.qbf"), "old");
  EXPECT_FALSE(CopyFileExW(u"C:\\src.qbf", u"C:\\old.qbf", nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadText(COnLinux("old.qbf")), "old");
  ASSERT_TRUE(CopyFileExW(u"C:\\src.qbf", u"C:\\old.qbf", nullptr, nullptr, nullptr,
                          COPY_FILE_ALLOW_DECRYPTED_DESTINATION));
  EXPECT_EQ(ReadText(COnLinux("old.qbf")), data);

  // Cancelled by the routine (cancel and stop), by the cancel word before
  // the data and by the word set during the copy: no target, nothing left.
  struct Cancel {
    const char* what;
    LONGLONG after;
    DWORD answer;
    bool word;
    BOOL wordBefore;
  };
  // With the threshold at 1048576 the copy is stopped after its first chunk, so partial data
  // exists that has to be cleaned up. At 0 it stops before the data, and at -1 the routine itself
  // never cancels.
  const Cancel cancels[] = {{"routine cancels", 1048576, PROGRESS_CANCEL, false, 0},
                            {"routine stops", 0, PROGRESS_STOP, false, 0},
                            {"word set before", -1, PROGRESS_CONTINUE, false, 1},
                            {"word set during", 1048576, PROGRESS_CONTINUE, true, 0}};
  for (const Cancel& c : cancels) {
    ProgressLog cancelLog;
    // The word is passed to the copy in every case, but only "word set during" lets the routine
    // change it.
    BOOL word = c.wordBefore;
    cancelLog.cancelAfter = c.after;
    cancelLog.answer = c.answer;
    if (c.word) cancelLog.cancelWord = &word;
    EXPECT_FALSE(CopyFileExW(u"C:\\src.qbf", u"C:\\cut.qbf", RecordProgress, &cancelLog, &word,
                             COPY_FILE_FAIL_IF_EXISTS))
        << c.what;
    // All four ways of cancelling must look the same to the caller.
    EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED) << c.what;
    EXPECT_FALSE(fs::exists(COnLinux("cut.qbf"))) << c.what;
  }
  EXPECT_EQ(Entries(COnLinux()), 3) << "src, dst and old only";

  // The disk fills in the second chunk: 112, no target, the source whole.
  {
    FaultEnv faults;
    ScopedEnv scope(faults);
    // 1500000 lies between the first chunk's end at 1048576 and the second's at 2097152, so the
    // failure comes with data already written.
    faults.DiskFullAfter(1500000, COnLinux("full"));
    fs::create_directories(COnLinux("full"));
    EXPECT_FALSE(CopyFileExW(u"C:\\src.qbf", u"C:\\full\\src.qbf", nullptr, nullptr, nullptr, 1));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // The folder must be empty: neither a cut target nor a temporary copy may remain.
    EXPECT_EQ(Entries(COnLinux("full")), 0);
  }
  EXPECT_EQ(ReadText(COnLinux("src.qbf")), data);
}

TEST_F(FileSystemTest, TemporaryFolderAndNames) {
  char16_t buffer[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buffer);
  ASSERT_GT(n, 0u);
  std::u16string temp(buffer, n);
  EXPECT_EQ(temp, ToWindowsPath(m_root + "/tmp")->str() + u"\\");
  EXPECT_TRUE(fs::is_directory(m_root + "/tmp"));
  // On success the length leaves out the closing NUL; when the buffer is too small, the result
  // counts it, hence n + 1.
  EXPECT_EQ(GetTempPathW(3, buffer), n + 1) << "too small: the size needed";

  char16_t name1[MAX_PATH], name2[MAX_PATH];
  // The number 0 asks for a free name and creates the file, which is why the second call cannot
  // return the same one. Only three letters of the prefix are used, so "kplx" becomes "kpl".
  UINT u1 = GetTempFileNameW(temp.c_str(), u"kplx", 0, name1);
  UINT u2 = GetTempFileNameW(temp.c_str(), u"kplx", 0, name2);
  ASSERT_NE(u1, 0u);
  ASSERT_NE(u2, 0u);
  EXPECT_NE(u1, u2);
  std::u16string s1(name1);
  EXPECT_EQ(s1.substr(0, temp.size() + 3), temp + u"kpl");
  EXPECT_EQ(s1.substr(s1.size() - 4), u".TMP");
  EXPECT_EQ(GetFileAttributesW(name1), FILE_ATTRIBUTE_ARCHIVE) << "the file was created";

  // Only the low 16 bits of a given number count: 0x1ABCD becomes 0xABCD. The folder already ends
  // in a backslash, and no second one is added.
  EXPECT_EQ(GetTempFileNameW(u"C:\\", u"ab", 0x1ABCD, name1), 0xABCDu);
  EXPECT_EQ(std::u16string(name1), u"C:\\abABCD.TMP");
  EXPECT_FALSE(fs::exists(COnLinux("abABCD.TMP"))) << "a given number only names";
  EXPECT_EQ(GetTempFileNameW(u"C:\\Missing", u"ab", 0, name1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST_F(FileSystemTest, OwnModuleAndFolder) {
  char16_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  auto back = ToLinuxPath(std::u16string_view(buffer, n));
  ASSERT_TRUE(back);
  // Both sides are resolved, so a symbolic link on the way to the program does not matter.
  EXPECT_EQ(fs::canonical(*back), fs::canonical("/proc/self/exe"));
  // A buffer of 4 receives three characters and the closing NUL. The result is then the buffer
  // size, not the length of the text.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[3], 0);

  // An address inside a shared library names that library.
  void (*inLibrary)() = &std::terminate;
  // This holds only when the C++ library is linked dynamically; in a static build the address
  // would belong to the program itself.
  std::string library = ModuleLinuxPath(reinterpret_cast<const void*>(inLibrary));
  EXPECT_NE(library.find("libstdc++"), std::string::npos) << library;

  CString folder = GetModuleFolder();
  EXPECT_EQ(*ToLinuxPath(folder.str()), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST_F(FileSystemTest, FreeSpaceOfAVolume) {
  ULARGE_INTEGER available, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &available, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  // Space open to the caller can be less than the free space, because a file system may hold some
  // back for root.
  EXPECT_LE(available.QuadPart, free.QuadPart);
  // The volume exists, but the folder named must exist too.
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\Nowhere\\", &available, &total, &free));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
