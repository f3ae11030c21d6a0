// The version-4 password check against digests made by sha256sum.
#include "auxcore/backup/EngineJobs.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

using keepline::testing::MachineRootTest;

class V4PasswordTest : public MachineRootTest {
 protected:
  // The stored text of a set: sha256sum's digest of the bytes, uppercase.
  std::string StoredText(const std::string& password) {
    const std::string path = Root().Under("pw.txt");
    keepline::testing::WriteWholeFile(path, password);
    const auto r = keepline::testing::RunProgram({"sha256sum", path});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string hex = r.output.substr(0, 64);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex;
  }
};

TEST_F(V4PasswordTest, DigestTextDecides) {
  const std::string stored = StoredText("Secret 42");
  EXPECT_EQ(0, VerifyVersion4Password(CString(stored.c_str()), u"Secret 42"));
  EXPECT_NE(0, VerifyVersion4Password(CString(stored.c_str()), u"secret 42"));
  EXPECT_NE(0, VerifyVersion4Password(CString(stored.c_str()), u""));
  // Only the first half right: the whole text is compared.
  std::string half = stored.substr(0, 32) + std::string(32, '0');
  EXPECT_NE(0, VerifyVersion4Password(CString(half.c_str()), u"Secret 42"));
  EXPECT_NE(0, VerifyVersion4Password(CString(stored.substr(0, 32).c_str()), u"Secret 42"));
  EXPECT_NE(0, VerifyVersion4Password(u"", u"Secret 42"));
}

TEST_F(V4PasswordTest, EmptyPasswordIsTheDigestOfNoBytes) {
  const std::string stored = StoredText("");
  EXPECT_EQ(0, VerifyVersion4Password(CString(stored.c_str()), u""));
  EXPECT_NE(0, VerifyVersion4Password(CString(stored.c_str()), u" "));
}

TEST_F(V4PasswordTest, PasswordsOver99BytesNeverMatch) {
  const std::string p99(99, 'k');
  const std::string p100(100, 'k');
  EXPECT_EQ(0, VerifyVersion4Password(CString(StoredText(p99).c_str()), CString(p99.c_str())));
  EXPECT_NE(0, VerifyVersion4Password(CString(StoredText(p100).c_str()), CString(p100.c_str())));
}

TEST_F(V4PasswordTest, PasswordIsHashedInTheAnsiCodePage) {
  // "Grüße" in code page 1252: the umlaut and sharp s are one byte each.
  const std::string ansi = "Gr\xfc\xdf" "e";
  EXPECT_EQ(0, VerifyVersion4Password(CString(StoredText(ansi).c_str()), u"Grüße"));
}

}  // namespace
