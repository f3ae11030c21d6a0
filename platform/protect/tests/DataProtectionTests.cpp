// Per-user data protection: sealing, the key file, and what does not open.
#include "platform/protect/DataProtection.h"

#include "platform/core/Errors.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using keepline::testing::ScopedEnvVar;

// Points HOME into the test's own machine root, so that the key file is made there and not in the
// home folder of whoever runs the tests.
class DataProtectionTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    home = std::make_unique<ScopedEnvVar>("HOME", Root().Under("home").c_str());
  }
  // The override of HOME ends before the base class tears down, the reverse of the order in SetUp.
  void TearDown() override {
    home.reset();
    MachineRootTest::TearDown();
  }
  std::unique_ptr<ScopedEnvVar> home;
};

TEST_F(DataProtectionTest, SealedDataOpensAgainAndHidesTheText) {
  const std::string key = platform::DataProtectionKeyPath();
  EXPECT_EQ(key, Root().Under("home") + "/.config/keepline/protect.key");
  struct stat st{};
  ASSERT_NE(::stat(key.c_str(), &st), 0) << "no key before the first use";

  std::string sealed, again, plain;
  ASSERT_EQ(platform::ProtectData("ftp-secret", sealed), ERROR_SUCCESS);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Version, nonce, the 10 characters of "ftp-secret" and the tag: 39 bytes, since GCM does not
  // pad the text.
  EXPECT_EQ(sealed.size(), 1 + 12 + 10 + 16u);
  EXPECT_EQ(sealed.find("ftp-secret"), std::string::npos);
  ASSERT_EQ(platform::ProtectData("ftp-secret", again), ERROR_SUCCESS);
  EXPECT_NE(sealed, again) << "a fresh nonce each time";
  ASSERT_EQ(platform::UnprotectData(sealed, plain), ERROR_SUCCESS);
  EXPECT_EQ(plain, "ftp-secret");
  ASSERT_EQ(platform::ProtectData("", again), ERROR_SUCCESS);
  ASSERT_EQ(platform::UnprotectData(again, plain), ERROR_SUCCESS);
  EXPECT_EQ(plain, "");
}

TEST_F(DataProtectionTest, DamagedDataOrAnotherKeyDoesNotOpen) {
  std::string sealed, plain = "untouched";
  ASSERT_EQ(platform::ProtectData("ftp-secret", sealed), ERROR_SUCCESS);
  // One position in each part of the 39 bytes: 0 is the version, 5 lies in the nonce, 39 / 2 = 19
  // in the cipher text (bytes 13 to 22), and 38 is the last byte of the tag.
  for (size_t at : {size_t{0}, size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
    std::string damaged = sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    EXPECT_EQ(platform::UnprotectData(damaged, plain), static_cast<DWORD>(ERROR_INVALID_DATA)) << at;
  }
  // 20 bytes are fewer than the 29 of the shortest sealed form, so this is refused by length
  // before the key is read.
  EXPECT_EQ(platform::UnprotectData(sealed.substr(0, 20), plain), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(plain, "untouched");

  // Another user (another home, another key) cannot open it; opening makes no key.
  ScopedEnvVar other("HOME", Root().Under("other").c_str());
  // This home has no key file yet, so the error is that of the missing file; the check asks only
  // that it is not success.
  EXPECT_NE(platform::UnprotectData(sealed, plain), static_cast<DWORD>(ERROR_SUCCESS));
  struct stat st{};
  EXPECT_NE(::stat(platform::DataProtectionKeyPath().c_str(), &st), 0);
  std::string foreign;
  ASSERT_EQ(platform::ProtectData("x", foreign), ERROR_SUCCESS);
  // ProtectData has now made a key in this home, so the call gets as far as the tag, which does
  // not match under the other key.
  EXPECT_EQ(platform::UnprotectData(sealed, plain), static_cast<DWORD>(ERROR_INVALID_DATA));
}

}  // namespace
