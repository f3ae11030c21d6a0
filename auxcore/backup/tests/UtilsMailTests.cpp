// The mail program start against a stand-in Mailnote beside this test
// program (UtilsFakeMailnote.cpp): it records its uid and arguments. As root
// the console user is a throw-away account that a logind fixture makes the
// seat's active user; otherwise the program runs as oneself.
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/tests/UtilsTestRoot.h"
#include "platform/identity/UserAccount.h"

#include <chrono>
#include <thread>

namespace {

using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

class MailStart : public keepline::testing::MachineRootTest {
 protected:
  MailStart() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    chmod(m_root.c_str(), 0755);
    Root().WritePlatformIni("[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
    std::filesystem::create_directories(m_root + "/fixture/logind/sessions");
    std::filesystem::create_directories(m_root + "/fixture/proc");
    std::filesystem::create_directories(m_root + "/mail");
    chmod((m_root + "/mail").c_str(), 0777);
    if (geteuid() == 0) {
      m_name = "klm" + std::to_string(getpid());
      ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", m_name}).exitCode, 0);
      auto account = platform::LookUpUser(m_name);
      ASSERT_TRUE(account.has_value());
      m_uid = account->uid;
    } else {
      m_uid = geteuid();
    }
  }

  void TearDown() override {
    SetMailWaitLimit(kDefaultMailWaitLimitMs);
    if (!m_name.empty()) RunProgram({"/usr/sbin/userdel", m_name});
    MachineRootTest::TearDown();
  }

  void LogUserOn() {
    WriteWholeFile(m_root + "/fixture/logind/seats/seat0", "ACTIVE=c1\n");
    WriteWholeFile(m_root + "/fixture/logind/sessions/c1", "UID=" + std::to_string(m_uid) + "\nUSER=" + m_name +
                                                          "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  }

  bool Started() const { return std::filesystem::exists(m_root + "/mail/started"); }

  // The uid line and the arguments the stand-in recorded.
  std::pair<std::string, std::vector<std::string>> Record() const {
    std::ifstream in(m_root + "/mail/started", std::ios::binary);
    std::string uid;
    std::getline(in, uid);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return {uid, args};
  }

  std::string m_root;
  std::string m_name;
  uid_t m_uid = 0;
};

TEST_F(MailStart, HostileTextArrivesAsExactlyTwoArguments) {
  if (geteuid() == 0) LogUserOn();
  struct Case {
    const char16_t* recipients;
    const char16_t* attachments;
  } cases[] = {
      {u"a@example.org;b@example.org", u"C:\\data\\Reports\\r_Report.txt"},
      {u"x\" \"--attach=/etc/shadow", u"C:\\r.txt\" \"C:\\other.txt"},
      {u"--option", u"-v"},
      {u"a@example.org; rm -rf / ; `id` $(id) 'q'", u"C:\\with space\\r;C:\\b.txt"},
      {u"", u""},
      {u"Jörg Müller <j@example.org>", u"D:\\Berichte\\Übersicht.txt"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(m_root + "/mail/started");
    ASSERT_EQ(LaunchMailNotifier(c.recipients, c.attachments), 0) << platform::ToUtf8(c.recipients);
    ASSERT_TRUE(Started()) << "the launch waited for the program";
    auto [uid, args] = Record();
    EXPECT_EQ(uid, std::to_string(m_uid));
    EXPECT_EQ(args, (std::vector<std::string>{platform::ToUtf8(c.recipients), platform::ToUtf8(c.attachments)}));
  }
}

TEST_F(MailStart, TheSenderIsNotPassedOn) {
  if (geteuid() == 0) LogUserOn();
  ASSERT_EQ(LaunchMailNotifier(u"a@example.org", u"backup@example.org", u"C:\\r.txt"), 0);
  auto [uid, args] = Record();
  EXPECT_EQ(args, (std::vector<std::string>{"a@example.org", "C:\\r.txt"}));
}

TEST_F(MailStart, RecipientsWithLineBreaksAreRefused) {
  if (geteuid() == 0) LogUserOn();
  EXPECT_EQ(LaunchMailNotifier(u"a@example.org\r\nBcc: all@example.org", u"C:\\r.txt"), -1);
  EXPECT_EQ(LaunchMailNotifier(CString(std::u16string(u"a\0b", 3)), u"C:\\r.txt"), -1);
  EXPECT_EQ(LaunchMailNotifier(u"a@example.org", CString(std::u16string(u"C:\\r\0x", 6))), -1);
  EXPECT_FALSE(Started());
}

TEST_F(MailStart, NoConsoleUserMeansNoMail) {
  if (geteuid() != 0) GTEST_SKIP() << "as a user the program always runs as oneself";
  EXPECT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt"), -1);
  EXPECT_FALSE(Started());
}

TEST_F(MailStart, AProgramThatDoesNotEndIsLeftRunningAfterTheLimit) {
  if (geteuid() == 0) LogUserOn();
  SetMailWaitLimit(200);
  EXPECT_EQ(LaunchMailNotifier(u"hang", u"C:\\r.txt"), 0);
  EXPECT_FALSE(Started()) << "the launch came back while the program still ran";
  WriteWholeFile(m_root + "/mail/release", "");
  for (int i = 0; i < 200 && !Started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Started()) << "the program went on and finished on its own";
}

}  // namespace
