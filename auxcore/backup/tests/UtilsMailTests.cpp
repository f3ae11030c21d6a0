// The mail program start against a stand-in Mailnote beside this test
// program (UtilsFakeMailnote.cpp): it records its uid and arguments. As root
// the console user is a throw-away account that a logind fixture makes the
// seat's active user; otherwise the program runs as oneself.
#include "auxcore/backup/MailNotifier.h"
#include "auxcore/backup/tests/UtilsTestRoot.h"
#include "common/ConsoleUser.h"
#include "common/JobLog.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

namespace {

using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

// Launches the mail program through LaunchMailNotifier and judges the outcome by the return value,
// the job log and what the program leaves in the root's mail folder. SetUp builds a machine root
// whose identity settings point at fixture folders and settles which uid the program is expected
// to run as. As root a test calls LogUserOn first when it wants somebody at the console, since
// SetUp leaves the seat empty. Started and Record read what the latest launch left, so a test that
// needs a new record removes the old one first.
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
    // The program writes here under its own uid; chmod sets the mode exactly, where the umask
    // would trim what create_directories gives.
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

  // The seat file names session c1 and the session file of that name gives the account, so the two
  // have to agree. m_name is filled only as root, which is when the tests call this.
  void LogUserOn() {
    WriteWholeFile(m_root + "/fixture/logind/seats/seat0", "ACTIVE=c1\n");
    WriteWholeFile(m_root + "/fixture/logind/sessions/c1", "UID=" + std::to_string(m_uid) + "\nUSER=" + m_name +
                                                          "\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  }

  bool Started() const { return std::filesystem::exists(m_root + "/mail/started"); }

  // A job log over a file of the test's own; its text in UTF-8.
  struct Log {
    // Stands before log so that it is destroyed after it, because Open hands log a pointer to it.
    CLogLock lock;
    CJobLog log;
    std::string path;
    explicit Log(const std::string& file) : path(file) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      log.Open(&lock, platform::FileHandle::Adopt(fd, file, true, true, false), 7);
    }
    std::string Text() const {
      const std::string bytes = ReadWholeFile(path);
      std::u16string units;
      // Starts behind the two bytes of the byte order mark and joins low and high byte: 4B 00
      // gives 0x004B, K. The casts keep a byte such as E4 from being sign-extended where char is
      // signed, and a lone last byte is dropped.
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
      return platform::ToUtf8(units);
    }
  };

  void WriteSecret(const std::string& text, mode_t mode) {
    std::filesystem::create_directories(m_root + "/etc/keepline");
    WriteWholeFile(m_root + "/etc/keepline/mail.secret", text);
    chmod((m_root + "/etc/keepline/mail.secret").c_str(), mode);
  }

  // The uid line and the arguments the stand-in recorded.
  std::pair<std::string, std::vector<std::string>> Record() const {
    std::ifstream in(m_root + "/mail/started", std::ios::binary);
    std::string uid;
    std::getline(in, uid);
    // Empty arguments survive, since each one ends in its own NUL: two NULs after the uid line
    // give two empty strings. Without a record both results are empty.
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return {uid, args};
  }

  std::string m_root;
  std::string m_name;
  uid_t m_uid = 0;
};

// No shell or quoting may come between the texts and the program: quotes, semicolons, backquotes
// and leading dashes arrive as plain characters, an empty text as an empty argument, and umlauts
// as UTF-8.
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
  // The length is given because a plain literal would end at its NUL. As argv strings end there
  // too, such a text would reach the program cut short.
  EXPECT_EQ(LaunchMailNotifier(CString(std::u16string(u"a\0b", 3)), u"C:\\r.txt"), -1);
  EXPECT_EQ(LaunchMailNotifier(u"a@example.org", CString(std::u16string(u"C:\\r\0x", 6))), -1);
  EXPECT_FALSE(Started());
}

TEST_F(MailStart, NobodyAtTheConsoleAndNoJobUserMeansNoMailAndALogLine) {
  if (geteuid() != 0) GTEST_SKIP() << "as a user the program always runs as oneself";
  Log log(m_root + "/job.log");
  EXPECT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt", &log.log), -1);
  EXPECT_FALSE(Started());
  EXPECT_NE(log.Text().find(platform::ToUtf8(kNoMailUserLine)), std::string::npos) << log.Text();
}

TEST_F(MailStart, NobodyAtTheConsoleRunsItAsTheJobUserOfTheMachineSetting) {
  if (geteuid() != 0) GTEST_SKIP() << "as a user the program always runs as oneself";
  std::filesystem::create_directories(m_root + "/etc/keepline");
  WriteWholeFile(JobUserSettingsPath(), "[job_user]\ndefault=" + m_name + "\n");
  chmod(JobUserSettingsPath().c_str(), 0644);
  CJobUserScope scope(7);
  ASSERT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt"), 0);
  ASSERT_TRUE(Started());
  EXPECT_EQ(Record().first, std::to_string(m_uid));
}

TEST_F(MailStart, ThePasswordTravelsOnStandardInputFromTheServicesOwnSecretOnly) {
  if (geteuid() == 0) LogUserOn();
  WriteSecret("s3cret pass\n", 0600);
  ASSERT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt"), 0);
  // The line end of the secret file is not part of the password, the blank inside it is: 12 bytes
  // in the file, 11 on standard input.
  EXPECT_EQ(ReadWholeFile(m_root + "/mail/stdin"), "s3cret pass");
  for (const std::string& arg : Record().second) EXPECT_EQ(arg.find("s3cret"), std::string::npos);

  // A secret that others may read is not handed on, and the log says why.
  std::filesystem::remove(m_root + "/mail/started");
  WriteSecret("s3cret pass\n", 0644);
  Log log(m_root + "/job.log");
  ASSERT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt", &log.log), 0);
  EXPECT_EQ(ReadWholeFile(m_root + "/mail/stdin"), "");
  EXPECT_NE(log.Text().find("mail.secret may be read by others"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
}

// A job's thread acts as the job's user, who may not read the secret: it
// is read with the service's rights all the same, and the thread is still
// the user's after. A secret there that cannot be read is a job log line
// and a line at the end of the report the mail carries.
TEST_F(MailStart, TheSecretIsReadWithTheServicesRightsFromAThreadActingAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  LogUserOn();
  Root().WritePlatformIni("[drives]\nC=c\n[identity]\nlogind=fixture/logind\nutmp=fixture/utmp\nproc=fixture/proc\n");
  std::filesystem::create_directories(m_root + "/c");
  // The count is needed because the text holds NULs: two bytes of byte order mark, then K, CR and
  // LF in two bytes each make 8.
  WriteWholeFile(m_root + "/c/r.txt", std::string("\xFF\xFEK\0\r\0\n\0", 8));
  WriteSecret("s3cret pass\n", 0600);
  const auto account = platform::LookUpUser(m_name);
  ASSERT_TRUE(account.has_value());
  {
    platform::ImpersonationGuard user(*account);
    ASSERT_TRUE(user.ok());
    // Proves the premise: if this thread could open the secret itself, the launch would show
    // nothing about whose rights are used.
    ASSERT_EQ(::open((m_root + "/etc/keepline/mail.secret").c_str(), O_RDONLY | O_CLOEXEC), -1) << "the user reads it";
    ASSERT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt"), 0);
    EXPECT_EQ(platform::CurrentThreadFsUid(), m_uid);
  }
  EXPECT_EQ(ReadWholeFile(m_root + "/mail/stdin"), "s3cret pass");

  std::filesystem::remove(m_root + "/etc/keepline/mail.secret");
  // The link's target does not exist, so something is there under the name but opening it fails
  // even for root, whom file modes would not stop.
  std::filesystem::create_symlink(m_root + "/c/elsewhere", m_root + "/etc/keepline/mail.secret");
  Log log(m_root + "/job.log");
  {
    platform::ImpersonationGuard user(*account);
    ASSERT_EQ(LaunchMailNotifier(u"a@example.org", u"C:\\r.txt", &log.log), 0);
  }
  EXPECT_NE(log.Text().find(platform::ToUtf8(kMailSecretUnreadableLine)), std::string::npos) << log.Text();
  const std::string report = ReadWholeFile(m_root + "/c/r.txt");
  std::u16string units;
  for (std::size_t i = 2; i + 1 < report.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(report[i]) | (static_cast<unsigned char>(report[i + 1]) << 8));
  // The line follows the report's last line end and brings its own. The exact match also shows
  // that the first launch, which had a readable secret, added nothing.
  EXPECT_EQ(platform::ToUtf8(units), "K\r\n" + platform::ToUtf8(kMailSecretUnreadableLine) + "\r\n");
}

TEST_F(MailStart, AMailNotSentPutsTheProgramsLineInTheJobLog) {
  if (geteuid() == 0) LogUserOn();
  Log log(m_root + "/job.log");
  EXPECT_EQ(LaunchMailNotifier(u"fail", u"C:\\r.txt", &log.log), -1);
  EXPECT_NE(log.Text().find("Mailnote: mail to 127.0.0.1:25 not sent: 550 refused"), std::string::npos) << log.Text();
}

TEST_F(MailStart, AProgramThatDoesNotEndIsLeftRunningAfterTheLimit) {
  if (geteuid() == 0) LogUserOn();
  SetMailWaitLimit(200);
  EXPECT_EQ(LaunchMailNotifier(u"hang", u"C:\\r.txt"), 0);
  EXPECT_FALSE(Started()) << "the launch came back while the program still ran";
  WriteWholeFile(m_root + "/mail/release", "");
  // Waits up to about 10 s (200 times 50 ms), so that the root is not taken down under a program
  // that is still writing to it.
  for (int i = 0; i < 200 && !Started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Started()) << "the program went on and finished on its own";
}

}  // namespace
