#include "twinsvc/implementation/EngineUtilities.h"

#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileAttributes.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace twinsvc;

namespace {

// The tables of one-argument functions leave b null and do not use it.
struct PathCase {
  const char16_t* a;
  const char16_t* b;
  const char16_t* expected;
};

// Exactly one backslash joins the parts, however many they bring along. If one part is empty or
// null the other is the result, and a name without a folder loses its leading backslash.
TEST(EngineUtilities, JoinPathTable) {
  const PathCase cases[] = {
      {u"C:\\a\\", u"\\b", u"C:\\a\\b"},
      {u"C:\\a", u"b", u"C:\\a\\b"},
      {u"C:\\a", u"\\\\b", u"C:\\a\\b"},
      {u"", u"\\b", u"b"},
      {nullptr, u"b", u"b"},
      {u"C:\\a", u"", u"C:\\a"},
      {u"C:\\a", nullptr, u"C:\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.a, c.b), CString(c.expected)) << CStringA(CString(c.expected)).GetString();
  EXPECT_EQ(std::u16string(heap_join(u"", u"x").get()), u"x");
  EXPECT_EQ(std::u16string(heap_join(u"C:\\d", nullptr).get()), u"C:\\d");
  EXPECT_EQ(std::u16string(heap_join(u"C:\\d\\", u"\\x").get()), u"C:\\d\\x");
  // Null stays null here, while heap_join above takes a null part as empty text.
  EXPECT_EQ(heap_copy(nullptr), nullptr);
}

// Backslashes at the end are ignored before the last component is cut off, and runs inside the
// path shrink to one. The pair that opens a network path stays.
TEST(EngineUtilities, ParentAndLastComponentTable) {
  const PathCase parents[] = {
      {u"\\\\server\\share\\dir\\\\", nullptr, u"\\\\server\\share"},
      {u"C:\\a\\\\b", nullptr, u"C:\\a"},
      {u"C:\\a\\\\\\b\\c", nullptr, u"C:\\a\\b"},
      {u"C:\\a", nullptr, u"C:"},
      {u"name", nullptr, u""},
      {u"", nullptr, u""},
      {nullptr, nullptr, u""},
  };
  for (const auto& c : parents) EXPECT_EQ(parent_folder(c.a), CString(c.expected));
  const PathCase lasts[] = {
      {u"C:\\", nullptr, u"C:"},
      {u"C:\\a\\b\\\\", nullptr, u"b"},
      {u"b", nullptr, u"b"},
      {u"", nullptr, u""},
  };
  for (const auto& c : lasts) EXPECT_EQ(last_component(c.a), CString(c.expected));
  EXPECT_EQ(collapse_backslashes(u"a\\\\\\b\\c"), CString(u"a\\b\\c"));
}

TEST(EngineUtilities, DriveRootAndSystemFolder) {
  EXPECT_TRUE(is_drive_root(u"C:"));
  EXPECT_TRUE(is_drive_root(u"d:\\"));
  EXPECT_FALSE(is_drive_root(u"C:\\a"));
  // A root is a letter, a colon and at most one backslash.
  EXPECT_FALSE(is_drive_root(u"C:\\\\"));
  EXPECT_FALSE(is_drive_root(u"1:"));
  EXPECT_TRUE(in_system_volume_information(u"C:\\system volume information"));
  EXPECT_TRUE(in_system_volume_information(u"E:\\System Volume Information\\x"));
  // The folder counts only directly under the drive; the same name deeper down is ordinary data.
  // Upper and lower case make no difference.
  EXPECT_FALSE(in_system_volume_information(u"C:\\data\\System Volume Information"));
}

TEST(EngineUtilities, Utf8RefusesUnpairedSurrogates) {
  std::unique_ptr<char[]> out;
  const char16_t good[] = u"C:\\caf\u00e9\\\U0001F600";
  // The length leaves out the terminator, and the result is likewise read by its returned length.
  int n = utf16_to_utf8(good, static_cast<int>(std::u16string_view(good).size()), out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out.get(), static_cast<size_t>(n)), "C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  // A surrogate without its partner has no UTF-8 form, so the whole text is refused. `out` still
  // held the previous result and has to come back null, so that stale text is not used.
  EXPECT_EQ(utf16_to_utf8(lone, 3, out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t low[] = {0xDC80};
  EXPECT_EQ(utf16_to_utf8(low, 1, out), 0);
  // Empty text also gives 0, so the return value alone does not tell it from a failure.
  EXPECT_EQ(utf16_to_utf8(u"", 0, out), 0);
}

TEST(EngineUtilities, VariantTime) {
  SYSTEMTIME st{2000, 1, 6, 1, 12, 0, 0, 0};
  FILETIME ft;
  ASSERT_TRUE(platform::SystemTimeToFileTime(&st, &ft));
  // Variant times count days from 30 December 1899. 1 January 2000 is day 36526, and noon adds a
  // half.
  EXPECT_DOUBLE_EQ(filetime_to_variant_time(ft), 36526.5);
  SYSTEMTIME before{1899, 12, 0, 29, 6, 0, 0, 0};
  ASSERT_TRUE(platform::SystemTimeToFileTime(&before, &ft));
  // Before that date the day is negative but the time of day still counts away from zero: 29
  // December 1899 at 06:00 is -1 and a quarter, written -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(filetime_to_variant_time(ft), -1.25);
  FILETIME bad{0xFFFFFFFFu, 0xFFFFFFFFu};
  // A time out of range gives 0.
  EXPECT_EQ(filetime_to_variant_time(bad), 0);
}

class EngineFiles : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    fs::create_directories(Root().OnC());
  }
};

TEST_F(EngineFiles, MakeDirectoryChain) {
  EXPECT_EQ(make_directory_chain(u"C:\\one\\two\\three"), 0u);
  EXPECT_TRUE(fs::is_directory(Root().OnC("one/two/three")));
  // A chain that already exists is a success, with or without a backslash at the end.
  EXPECT_EQ(make_directory_chain(u"C:\\one\\two\\three\\"), 0u);
  keepline::testing::WriteWholeFile(Root().OnC("file"), "x");
  // A file stands where a folder is needed. The error comes back both as the result and as the
  // last error.
  EXPECT_EQ(make_directory_chain(u"C:\\file\\b\\c"), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(make_directory_chain(u""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(is_directory(u"C:\\one\\two"));
  EXPECT_FALSE(is_directory(u"C:\\file"));
}

TEST_F(EngineFiles, DeleteTreeRemovesReadOnlyFilesAndNeverFollowsLinks) {
  fs::create_directories(Root().OnC("tree/sub/deeper"));
  fs::create_directories(Root().OnC("outside/inner"));
  keepline::testing::WriteWholeFile(Root().OnC("outside/keep.txt"), "keep");
  keepline::testing::WriteWholeFile(Root().OnC("outside/inner/keep2.txt"), "keep");
  keepline::testing::WriteWholeFile(Root().OnC("tree/sub/ro.txt"), "ro");
  ASSERT_TRUE(platform::SetFileAttributesW(u"C:\\tree\\sub\\ro.txt", FILE_ATTRIBUTE_READONLY));
  keepline::testing::WriteWholeFile(Root().OnC("tree/sub/deeper/f"), "f");
  // Links inside the tree, one to a folder and one to a file, both lead outside it. Following
  // either would delete the files checked below.
  fs::create_directory_symlink(Root().OnC("outside"), Root().OnC("tree/sub/link"));
  fs::create_symlink(Root().OnC("outside/keep.txt"), Root().OnC("tree/filelink"));

  EXPECT_EQ(delete_tree(u"C:\\tree"), 0u);
  // symlink_status looks at the name itself, so even a link left dangling would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root().OnC("tree"))));
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("outside/keep.txt")), "keep");
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("outside/inner/keep2.txt")), "keep");

  // The top itself a link: the link goes, the folder it names stays.
  fs::create_directory_symlink(Root().OnC("outside"), Root().OnC("toplink"));
  EXPECT_EQ(delete_tree(u"C:\\toplink"), 0u);
  EXPECT_TRUE(fs::exists(Root().OnC("outside/inner/keep2.txt")));
  EXPECT_EQ(delete_tree(u"C:\\missing"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(delete_tree(nullptr), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(EngineFiles, DeleteTreeStopsAtTheFirstFailure) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "needs root to switch users";
  fs::create_directories(Root().OnC("locked/inner"));
  keepline::testing::WriteWholeFile(Root().OnC("locked/inner/f"), "f");
  ::chmod(Root().OnC("locked/inner").c_str(), 0555);
  ::chmod(Root().Path().c_str(), 0755);
  // An ordinary user cannot empty a folder it may not write.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // _exit ends the child without running the test framework's own cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(delete_tree(u"C:\\locked") == ERROR_ACCESS_DENIED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(fs::exists(Root().OnC("locked/inner/f")));
  ::chmod(Root().OnC("locked/inner").c_str(), 0755);
}

TEST_F(EngineFiles, RemoveFileAndDirectory) {
  keepline::testing::WriteWholeFile(Root().OnC("a.txt"), "a");
  ASSERT_TRUE(platform::SetFileAttributesW(u"C:\\a.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // The read-only and hidden attributes do not stop the removal.
  EXPECT_EQ(remove_file(u"C:\\a.txt"), 0u);
  EXPECT_FALSE(fs::exists(Root().OnC("a.txt")));
  EXPECT_EQ(remove_file(u"C:\\a.txt"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(remove_file(u""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  fs::create_directories(Root().OnC("d/e"));
  // Only an empty folder is removed, so what lies inside stays.
  EXPECT_EQ(remove_directory(u"C:\\d"), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(fs::exists(Root().OnC("d/e")));
  EXPECT_EQ(remove_directory(u"C:\\d\\e"), 0u);
  // A link to a file outside: the link goes, the file stays with its mode.
  keepline::testing::WriteWholeFile(Root().OnC("target"), "t");
  ::chmod(Root().OnC("target").c_str(), 0444);
  fs::create_symlink(Root().OnC("target"), Root().OnC("d/link"));
  EXPECT_EQ(remove_file(u"C:\\d\\link"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(Root().OnC("target").c_str(), &st), 0);
  // An unchanged mode shows that removing the link did not make its target writable on the way.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(EngineFiles, SameFileAllowsTwoSecondsAcrossTheHighHalf) {
  keepline::testing::WriteWholeFile(Root().OnC("src"), "same size");
  keepline::testing::WriteWholeFile(Root().OnC("dst"), "same size");
  keepline::testing::WriteWholeFile(Root().OnC("other"), "another size");
  // Sets both access and modification time. A failed ASSERT leaves only this lambda, not the test.
  auto setTime = [&](const char* name, std::uint64_t ticks) {
    struct timespec ts = platform::FileTimeToTimespec(platform::U64ToFileTime(ticks));
    struct timespec both[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, Root().OnC(name).c_str(), both, 0), 0);
  };
  // Two times on either side of a step of the high half, 1 s apart.
  std::uint64_t step = (static_cast<std::uint64_t>(0x01D9F000u) << 32);
  // Half a second before and after the step. The high halves differ by one and the low halves by
  // almost their full range, so the times have to be compared as whole 64-bit values.
  setTime("src", step - 5000000);
  setTime("dst", step + 5000000);
  EXPECT_TRUE(same_file(u"C:\\dst", u"C:\\src"));
  // 16,000,000 and 5,000,000 steps of 100 ns make 2.1 s, just over the limit.
  setTime("dst", step + 16000000);  // 2.1 s
  EXPECT_FALSE(same_file(u"C:\\dst", u"C:\\src"));
  // The same time as src but 12 bytes against 9: the size has to match as well.
  setTime("other", step - 5000000);
  EXPECT_FALSE(same_file(u"C:\\other", u"C:\\src"));
  EXPECT_FALSE(same_file(u"C:\\missing", u"C:\\src"));
}

TEST_F(EngineFiles, SameFileReadsUncPathsThroughTheConsoleUserHook) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "the hook serves the service account";
  int calls = 0;
  set_console_user_attribute_reader([&](const char16_t* path, FileAttributeData& out) {
    ++calls;
    // Both paths get the same answer, so they compare as the same file although neither exists.
    out = FileAttributeData{0, 4, FILETIME{1, 1}};
    return true;
  });
  EXPECT_TRUE(same_file(u"\\\\host\\share\\a", u"\\\\host\\share\\b"));
  // One call for each of the two paths.
  EXPECT_EQ(calls, 2);
  // The hook refers to the local `calls`, so it has to be removed before the test ends.
  set_console_user_attribute_reader(nullptr);
}

TEST(EngineTime, LocalNowIsLocalWallClock) {
  // Tokyo is nine hours ahead of UTC all year, so the expected difference does not depend on the
  // date.
  keepline::testing::ScopedTz tz("Asia/Tokyo");
  std::uint64_t local = local_now_u64();
  std::uint64_t utc = platform::FileTimeToU64(platform::Now());
  // Steps of 100 ns become seconds, 32400 expected. The tolerance of 5 s covers the time between
  // the two clock readings.
  std::int64_t diff = static_cast<std::int64_t>(local - utc) / 10000000;
  EXPECT_NEAR(static_cast<double>(diff), 9 * 3600.0, 5.0);
}

}  // namespace
