/*
 * Tests the stored form of job passwords and the choice of key. Encoding puts the clear text into
 * a fixed buffer of 35 UTF-16 units, scrambles it with a repeating key and writes it as base64;
 * decoding goes back the same way. Most tests pass the key explicitly and so do not depend on the
 * machine. The last test leaves it out, and needs a temporary machine root because the key then
 * comes from the registry.
 */
#include "jobdef/JobPassword.h"
#include "jobdef/tests/JobDefTestSupport.h"

#include "platform/core/Errors.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

using jobdef_test::TempMachineRoot;

namespace {

// Checks the character set only: = is accepted at each position, and an empty text passes.
bool IsBase64Text(const CString& text) {
  for (char16_t ch : text.str()) {
    const bool ok = (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') ||
                    ch == u'+' || ch == u'/' || ch == u'=';
    if (!ok) return false;
  }
  return true;
}

const std::u16string_view kKey = kDefaultJobPasswordKey;

// 35 units are 70 bytes, that is 23 groups of three and one byte over. This makes 24 groups of
// four characters, 96 in all, the last one ending in ==.
TEST(JobPassword, StoredFormIsAlways96Base64Characters) {
  // The lengths 33, 34 and 35 lie around the limit of 34. The last text has three characters but
  // four units, as one of them needs a surrogate pair.
  const CString passwords[] = {u"", u"a", u"secret", CString(u'x', 33), CString(u'y', 34), CString(u'z', 35),
                               CString(u'w', 200), u"\u00e9\u4e2d\U0001F600"};
  for (const CString& password : passwords) {
    const CString stored = EncodePassword(password, kKey);
    EXPECT_EQ(stored.GetLength(), kStoredPasswordChars) << password.GetLength();
    EXPECT_EQ(stored.Right(2), CString(u"=="));
    EXPECT_TRUE(IsBase64Text(stored));
    EXPECT_EQ(stored.Find(u'\r'), -1);
    EXPECT_EQ(stored.Find(u'\n'), -1);
  }
}

// One of the 35 units is kept for the closing zero, which leaves 34 for the password. Longer input
// is cut without an error.
TEST(JobPassword, RoundTripsUpTo34CharactersAndCutsLongerOnes) {
  struct Case {
    CString clear;
    CString decoded;
  };
  const CString thirtyFour(u"abcdefghijklmnopqrstuvwxyz01234567");
  // Guards the literal: 26 letters and 8 digits. A miscount would shift the cases that sit on the
  // limit.
  ASSERT_EQ(thirtyFour.GetLength(), 34);
  const Case cases[] = {
      {u"", u""},
      {u"p", u"p"},
      {u"Pa55 w\u00f6rd!", u"Pa55 w\u00f6rd!"},
      {thirtyFour, thirtyFour},
      {thirtyFour + u"8", thirtyFour},
      {thirtyFour + u"89abcdef", thirtyFour},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodePassword(EncodePassword(c.clear, kKey), kKey), c.decoded) << c.clear.GetLength();
  }
}

TEST(JobPassword, EmptyStoredTextIsTheEmptyPassword) {
  EXPECT_EQ(DecodePassword(CString(), kKey), CString());
  EXPECT_EQ(DecodePassword(CString()), CString());
  // The empty password still scrambles to a non-trivial stored form.
  EXPECT_NE(EncodePassword(CString(), kKey), CString(u'A', 94) + u"==");
}

// Decodes with the base64 program and undoes the scrambling by hand, so an error shared by the
// encoder and decoder of this library cannot hide.
TEST(JobPassword, StoredBytesAreTheScrambledLittleEndianBuffer) {
  const std::string base64 = jobdef_test::FindProgram("base64");
  if (base64.empty()) GTEST_SKIP() << "base64 is not installed";
  TempMachineRoot root;
  const CString clear(u"Ab\u20ac");
  const CString stored = EncodePassword(clear, kKey);
  const std::string in = root.Under("stored.txt"), out = root.Under("decoded.bin");
  jobdef_test::WriteWholeFile(in, CStringA(stored).str());
  const pid_t child = ::fork();
  if (child == 0) {
    // The child takes its input and output from the two files. It has to leave through _exit, or a
    // second copy of the test program would run on; 126 and 127 make the status check in the
    // parent fail.
    if (!std::freopen(in.c_str(), "rb", stdin) || !std::freopen(out.c_str(), "wb", stdout)) ::_exit(126);
    ::execl(base64.c_str(), base64.c_str(), "-d", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string bytes = jobdef_test::ReadWholeFile(out);
  ASSERT_EQ(bytes.size(), 70u);
  for (size_t i = 0; i < 35; ++i) {
    // Low byte first. The casts to unsigned char keep a byte of 0x80 or more from being widened as
    // a negative number.
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    // The password has three units, so from index 3 on the buffer must hold zeros.
    const char16_t plain = i < static_cast<size_t>(clear.GetLength()) ? clear[static_cast<int>(i)] : u'\0';
    // Each unit was XORed with the key and inverted; the key starts over after 18 units, so unit
    // 18 uses kKey[0] again. The cast drops the upper bits that ~ sets after promotion to int.
    EXPECT_EQ(static_cast<char16_t>(~(unit ^ kKey[i % 18])), plain) << i;
  }
}

TEST(JobPassword, UnscrambleInvertsScramble) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    // Lengths run from 0 to 79 and thus cover the empty buffer and ones longer than the key. An
    // empty buffer cannot change, hence the condition below.
    std::u16string buffer(static_cast<size_t>(random() % 80), u'\0');
    for (char16_t& unit : buffer) unit = static_cast<char16_t>(random());
    std::u16string scrambled = buffer;
    ScramblePassword(scrambled.data(), scrambled.size(), kKey);
    if (!buffer.empty()) {
      EXPECT_NE(scrambled, buffer);
    }
    UnscramblePassword(scrambled.data(), scrambled.size(), kKey);
    EXPECT_EQ(scrambled, buffer);
  }
}

TEST(JobPassword, StoredTextOfOtherFormsDecodesWithoutHarm) {
  const CString stored = EncodePassword(u"hunter2", kKey);
  // Line breaks and blanks from a wrapping encoder are skipped.
  CString wrapped = stored.Left(76) + u"\r\n" + stored.Mid(76);
  EXPECT_EQ(DecodePassword(wrapped, kKey), CString(u"hunter2"));
  EXPECT_EQ(DecodePassword(u" " + stored + u" \n", kKey), CString(u"hunter2"));
  // Cut short: as many units as the text carries.
  EXPECT_EQ(DecodePassword(stored.Left(8), kKey), CString(u"hun"));
  EXPECT_EQ(DecodePassword(stored.Left(1), kKey), CString());

  // Not base64 at all, over-long, or odd: some password, never a crash.
  const CString odd[] = {u"!!!!", u"====", u"\u00e9\u00e9\u00e9\u00e9", CString(u'A', 5000),
                         CString(u'/', 4097), stored + stored + stored};
  for (const CString& text : odd) {
    const CString decoded = DecodePassword(text, kKey);
    // Each character carries 6 bits and a unit takes 16, so n characters give at most n * 3 / 8
    // units; the 1 allows for rounding. For 5000 characters the limit is 1876.
    EXPECT_LE(decoded.GetLength(), text.GetLength() * 3 / 8 + 1);
  }
  // A longer stored form keeps units beyond 34 when they are not zero.
  std::u16string units(40, u'q');
  units.push_back(u'\0');
  ScramblePassword(units.data(), units.size(), kKey);
  std::string bytes;
  for (char16_t unit : units) bytes += static_cast<char>(unit & 0xFF), bytes += static_cast<char>(unit >> 8);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  CString longForm;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    longForm += static_cast<char16_t>(kAlphabet[(group >> 18) & 63]);
    longForm += static_cast<char16_t>(kAlphabet[(group >> 12) & 63]);
    // A position without a source byte becomes =, which happens only in the last group.
    longForm += i + 1 < bytes.size() ? static_cast<char16_t>(kAlphabet[(group >> 6) & 63]) : u'=';
    longForm += i + 2 < bytes.size() ? static_cast<char16_t>(kAlphabet[group & 63]) : u'=';
  }
  // All 40 units come back, so the limit of 34 belongs to encoding and not to decoding.
  EXPECT_EQ(DecodePassword(longForm, kKey), CString(u'q', 40));
}

// The stored form has no mark for a wrong key: decoding then returns other text and no error.
TEST(JobPassword, OtherKeyGivesOtherPassword) {
  const CString stored = EncodePassword(u"topsecret", kKey);
  EXPECT_NE(DecodePassword(stored, u"ZZZZZZZZZZZZZZZZZZ"), CString(u"topsecret"));
  EXPECT_NE(EncodePassword(u"topsecret", u"ZZZZZZZZZZZZZZZZZZ"), stored);
}

// Sets the key in the machine hive, so the caller needs a live TempMachineRoot. A failed assertion
// leaves only this helper and the calling test goes on.
void SetKeySetting(const CString& value) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kJobSettingsKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kJobPasswordKeyValue, value), ERROR_SUCCESS);
}

// The setting is looked up on each use, so a change counts at once. Passwords stored under the
// earlier key no longer decode until that key is back, as the step that sets the default
// explicitly shows.
TEST(JobPassword, KeyComesFromTheMachineSetting) {
  TempMachineRoot root;
  EXPECT_EQ(JobPasswordKey(), CString(kDefaultJobPasswordKey));
  const CString stored = EncodePassword(u"topsecret");
  EXPECT_EQ(stored, EncodePassword(u"topsecret", kKey));

  SetKeySetting(u"0123456789abcdefgh");
  EXPECT_EQ(JobPasswordKey(), CString(u"0123456789abcdefgh"));
  EXPECT_NE(DecodePassword(stored), CString(u"topsecret"));
  const CString storedWithSetting = EncodePassword(u"topsecret");
  EXPECT_NE(storedWithSetting, stored);
  EXPECT_EQ(DecodePassword(storedWithSetting), CString(u"topsecret"));

  SetKeySetting(kDefaultJobPasswordKey);
  EXPECT_EQ(DecodePassword(stored), CString(u"topsecret"));

  // An empty setting is no key: the default stands.
  SetKeySetting(u"");
  EXPECT_EQ(JobPasswordKey(), CString(kDefaultJobPasswordKey));
  EXPECT_EQ(DecodePassword(stored), CString(u"topsecret"));
}

}  // namespace
