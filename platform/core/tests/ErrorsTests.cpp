#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(Errors, ErrnoMapsToTheCodesTheCallersTest) {
  struct {
    int err;
    DWORD code;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EEXIST, 183}, {ENOSPC, 112}, {ENOTEMPTY, 145}, {EXDEV, 17}};
  for (auto c : cases) EXPECT_EQ(platform::Win32FromErrno(c.err), c.code) << c.err;
}

TEST(Errors, LastErrorIsPerThread) {
  platform::SetLastError(5);
  std::thread([] {
    EXPECT_EQ(platform::GetLastError(), 0u);
    platform::SetLastError(2);
  }).join();
  EXPECT_EQ(platform::GetLastError(), 5u);
}

TEST(Errors, MessageTextsAsTheSystemGivesThem) {
  EXPECT_EQ(platform::Win32ErrorText(2), u"The system cannot find the file specified.\r\n");
  EXPECT_EQ(platform::HResultText(HRESULT_FROM_WIN32(5)), u"Access is denied.\r\n");
  EXPECT_EQ(platform::HResultText(E_FAIL), u"Unspecified error\r\n");
  EXPECT_TRUE(platform::Win32ErrorText(0xDEAD).empty());
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(2)), 0x80070002u);
}

// The reason a report gives is the system's word for the errno the last
// error came from, which tells apart what one Win32 code joins (a folder in
// the way, a read-only file system and a refused right are all code 5); a
// code set on its own gives its message text.
TEST(Errors, TheLastErrorsReasonIsTheSystemsWordForItsErrno) {
  struct {
    int err;
    const char16_t* reason;
  } cases[] = {{EACCES, u"Permission denied"}, {EISDIR, u"Is a directory"}, {EROFS, u"Read-only file system"},
               {ENOSPC, u"No space left on device"}, {ENOENT, u"No such file or directory"}};
  for (auto c : cases) {
    platform::SetLastError(platform::Win32FromErrno(c.err));
    EXPECT_EQ(platform::LastErrorReason(), c.reason) << c.err;
  }
  // The file layer's missing folder (code 3) from ENOENT.
  platform::Win32FromErrno(ENOENT);
  platform::SetLastError(3);
  EXPECT_EQ(platform::LastErrorReason(), u"No such file or directory");
  // A code not made from the errno last seen.
  platform::Win32FromErrno(EACCES);
  platform::SetLastError(112);
  EXPECT_EQ(platform::LastErrorReason(), u"There is not enough space on the disk");
  platform::SetLastError(0xDEAD);
  EXPECT_EQ(platform::LastErrorReason(), u"error 57005");
}
