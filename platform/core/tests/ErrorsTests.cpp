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
