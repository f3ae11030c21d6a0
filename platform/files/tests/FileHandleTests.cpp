#include "platform/core/FileTime.h"
#include "platform/files/FileHandle.h"
#include "platform/files/tests/FileTestRoot.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

using namespace platform;
namespace fs = std::filesystem;

namespace {

class FileHandleTest : public platform::testing::FileTestRoot {};

// One row of the disposition table. lastError is expected on success too: CREATE_ALWAYS and
// OPEN_ALWAYS open an existing file and still report ERROR_ALREADY_EXISTS.
struct DispositionCase {
  DWORD disposition;
  bool exists;
  bool opens;
  DWORD lastError;
  const char* contentAfter;  // nullptr: the file must not exist
};

TEST_F(FileHandleTest, DispositionsOnExistingAndMissingFiles) {
  const DispositionCase cases[] = {
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
    std::string linux = COnLinux("f.txt");
    // Clears what the previous row left, so that a "missing" row really starts without the file.
    fs::remove(linux);
    if (c.exists) WriteText(linux, "old");
    // A stale value, so the rows expecting ERROR_SUCCESS prove that a successful open resets the
    // last error.
    SetLastError(12345);
    FileHandle h = CreateFileW(u"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(h.IsValid(), c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    h.Close();
    if (c.contentAfter) {
      EXPECT_EQ(ReadText(linux), c.contentAfter);
    } else {
      // A refused open must not leave an empty file behind.
      EXPECT_FALSE(fs::exists(linux));
    }
  }
}

TEST_F(FileHandleTest, MissingFolderOnTheWayIsPathNotFound) {
  // Two of these dispositions may create a file, but none of them may create the folder.
  for (DWORD d : {CREATE_NEW, OPEN_EXISTING, OPEN_ALWAYS}) {
    FileHandle h = CreateFileW(u"C:\\NoSuchFolder\\f.txt", GENERIC_WRITE, 0, nullptr, d, 0);
    EXPECT_FALSE(h);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << d;
  }
  // This test never makes f.txt, yet the error is not "file not found": the access is checked
  // before the file is looked up.
  FileHandle bad = CreateFileW(u"C:\\f.txt", GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0);
  EXPECT_FALSE(bad);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "truncating needs write access";
}

TEST_F(FileHandleTest, ExistingNameIsFoundWhateverItsCase) {
  fs::create_directories(COnLinux("Data"));
  WriteText(COnLinux("Data/Report.TXT"), "hello");
  FileHandle h = CreateFileW(u"c:\\data\\report.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(h);
  char buffer[16] = {};
  DWORD read = 0;
  // The buffer is larger than the file, so a short read of 5 bytes counts as success.
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::string(buffer, read), "hello");
  EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 0u) << "end of file is success with no bytes";
}

TEST_F(FileHandleTest, FolderOpensOnlyWithBackupSemantics) {
  fs::create_directories(COnLinux("Dir"));
  FileHandle plain = CreateFileW(u"C:\\Dir", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
  EXPECT_FALSE(plain);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FileHandle dir = CreateFileW(u"C:\\Dir", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir.IsDirectory());
  // A folder handle answers questions about the folder, such as its times, but reading bytes from
  // it fails.
  FILETIME write{};
  EXPECT_TRUE(GetFileTime(dir, nullptr, nullptr, &write));
  EXPECT_NE(FileTimeToU64(write), 0u);
  char b;
  DWORD n;
  EXPECT_FALSE(ReadFile(dir, &b, 1, &n));
}

TEST_F(FileHandleTest, SparseFileBeyondFourGiB) {
  FileHandle h = CreateFileW(u"C:\\big.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0);
  ASSERT_TRUE(h);
  // 5368709123, which does not fit in 32 bits. Nothing is written before that offset, so the file
  // takes almost no disk space where sparse files are supported.
  const LONGLONG far = 5LL * 1024 * 1024 * 1024 + 3;
  LARGE_INTEGER to, at;
  to.QuadPart = far;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
  EXPECT_EQ(at.QuadPart, far);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "tail", 4, &written));
  EXPECT_EQ(written, 4u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, far + 4);

  // The file ends at far + 4, so four bytes back from the end is far again.
  to.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_END));
  EXPECT_EQ(at.QuadPart, far);
  char buffer[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::string(buffer, read), "tail");

  // The 32-bit form with its high part, into the hole: zeros.
  LONG high = 1;
  // high is both input and output: 1 in the high half and 16 in the low half give position
  // 4294967312.
  DWORD low = SetFilePointer(h, 16, &high, FILE_BEGIN);
  EXPECT_EQ(low, 16u);
  EXPECT_EQ(high, 1);
  ASSERT_TRUE(ReadFile(h, buffer, 4, &read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
  // The read of 4 bytes left the pointer at 2^32 + 20. Going back 100 gives 2^32 - 80, which
  // crosses the 4 GiB line and so needs true 64-bit arithmetic.
  to.QuadPart = -100;
  ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_CURRENT));
  EXPECT_EQ(at.QuadPart, (1LL << 32) + 20 - 100);

  to.QuadPart = -1;
  EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // The distance is still -1, but the unknown method is reported first.
  EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  to.QuadPart = (1LL << 32) + 1;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  // The file is cut at the current pointer, from 5 GiB + 7 bytes down to 4 GiB + 1.
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, (1LL << 32) + 1);
}

TEST_F(FileHandleTest, AccessIsCheckedAndInvalidHandlesRefused) {
  WriteText(COnLinux("r.txt"), "abc");
  FileHandle reader = CreateFileW(u"C:\\r.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(reader);
  // A nonzero start shows that the refused write sets the count to 0 itself.
  DWORD n = 7;
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(SetEndOfFile(reader));

  // Moving transfers ownership: the source becomes invalid and its later use fails with
  // ERROR_INVALID_HANDLE.
  FileHandle moved = std::move(reader);
  EXPECT_FALSE(reader);
  EXPECT_TRUE(moved);
  char b;
  EXPECT_FALSE(ReadFile(reader, &b, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(moved));
  // The first close must have invalidated the object, or this would close the same descriptor
  // twice.
  EXPECT_FALSE(CloseHandle(moved));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileHandleTest, TimesRoundTrip) {
  FileHandle h = CreateFileW(u"C:\\t.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0);
  ASSERT_TRUE(h);
  // The third field is the day of the week; 14 is the day of the month.
  SYSTEMTIME st{2004, 7, 0, 14, 9, 30, 15, 250};
  FILETIME write, access, creation{1, 1};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &write));
  // The access time lies 1.234567 seconds after the write time, so swapping the two would show.
  access = U64ToFileTime(FileTimeToU64(write) + 12345670);  // 100 ns units survive
  FILETIME createdBefore{};
  ASSERT_TRUE(GetFileTime(h, &createdBefore, nullptr, nullptr));
  ASSERT_TRUE(SetFileTime(h, &creation, &access, &write));
  FILETIME c{}, a{}, w{};
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(FileTimeToU64(w), FileTimeToU64(write));
  EXPECT_EQ(FileTimeToU64(a), FileTimeToU64(access));
  // creation{1, 1} has 1 in each half, which is 1 + 2^32. The call succeeds, but the value is
  // ignored.
  EXPECT_NE(FileTimeToU64(c), 1ull + (1ull << 32)) << "creation time is not settable";

  // A null or zero time is left alone.
  FILETIME zero{};
  FILETIME later = U64ToFileTime(FileTimeToU64(write) + kTicksPerSecond);
  ASSERT_TRUE(SetFileTime(h, nullptr, &zero, &later));
  ASSERT_TRUE(GetFileTime(h, nullptr, &a, &w));
  EXPECT_EQ(FileTimeToU64(a), FileTimeToU64(access));
  EXPECT_EQ(FileTimeToU64(w), FileTimeToU64(later));

  // Asks the kernel directly, so that an error made alike in setting and getting cannot hide.
  struct stat s;
  ASSERT_EQ(stat(COnLinux("t.txt").c_str(), &s), 0);
  EXPECT_EQ(FileTimeToUnix(later), s.st_mtim.tv_sec);
}

}  // namespace
