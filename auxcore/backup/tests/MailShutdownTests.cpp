// The mail program shut-down with real processes: copies of /bin/sleep named
// as the mail program, run as the console user of a private machine root (a
// throw-away user when the tests run as root) or as another user, and a
// stand-in prompt program beside this test program that answers the
// count-down notice (MailShutdownFakePromptbox.cpp).
#include "auxcore/backup/MailShutdown.h"

#include "common/tests/SessionTestSupport.h"
#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserProcess.h"

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;

class MailShutdownTest : public session_test::SessionMachine {
 protected:
  void SetUp() override {
    SessionMachine::SetUp();
    if (AsRoot()) LogUserOn();
    fs::create_directories(m_root + "/shared");
    chmod((m_root + "/shared").c_str(), 0777);
    fs::create_directories(m_root + "/bin");
  }
  void TearDown() override {
    platform::RevertToSelf();
    for (pid_t pid : m_children) platform::TerminateProcess(pid);
    SessionMachine::TearDown();
  }

  void Answer(int answer) { Write("fixture/countdown", std::to_string(answer) + "\n"); }

  // Runs a copy of sleep under the given program name as the user, once the
  // process shows that name.
  pid_t StartAs(const platform::UserAccount& user, const std::string& programName) {
    const std::string program = m_root + "/bin/" + programName;
    if (!fs::exists(program)) {
      fs::copy_file("/bin/sleep", program);
      chmod(program.c_str(), 0755);
    }
    platform::ProcessStart start;
    start.argv = {program, "120"};
    const pid_t pid = platform::StartProcessAsUser(user, start);
    if (pid <= 0) return pid;
    m_children.push_back(pid);
    for (int i = 0; i < 250; ++i) {
      char target[4096];
      const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == program) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
  }

  // True when the process ended by the signal to end; it is then reaped.
  bool EndedByTerminate(pid_t pid) {
    DWORD code = 0;
    if (platform::WaitForProcess(pid, 5000, &code) != WAIT_OBJECT_0) return false;
    m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
    return code == 128 + SIGTERM;
  }
  static bool StillRunning(pid_t pid) { return platform::WaitForProcess(pid, 0) == WAIT_TIMEOUT; }

  int TimesAsked() {
    std::ifstream in(m_root + "/shared/asked");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == "3" ? 1 : 0;
    return count;
  }

  std::vector<pid_t> m_children;
};

TEST_F(MailShutdownTest, TheUsersMailProgramEndsOnTheAnswerAndAnotherUsersIsLeftAlone) {
  if (!AsRoot()) GTEST_SKIP() << "needs root to run a process of another user";
  auto other = platform::LookUpUser("nobody");
  ASSERT_TRUE(other);
  const pid_t foreign = StartAs(*other, "OUTLOOK.EXE");
  const pid_t own = StartAs(m_user, "OUTLOOK.EXE");
  ASSERT_GT(foreign, 0);
  ASSERT_GT(own, 0);
  EXPECT_EQ(FindMailClientProcess(m_user.uid), own);
  Answer(1);

  ShutDownMailClient();

  EXPECT_EQ(TimesAsked(), 1);
  EXPECT_TRUE(EndedByTerminate(own));
  EXPECT_TRUE(StillRunning(foreign));
  EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, m_user.uid) << "the console user's identity again";
}

TEST_F(MailShutdownTest, AnyOtherAnswerKeepsTheMailProgramRunning) {
  const pid_t own = StartAs(m_user, "OUTLOOK.EXE");
  ASSERT_GT(own, 0);
  Answer(2);
  ShutDownMailClient();
  EXPECT_EQ(TimesAsked(), 1);
  EXPECT_TRUE(StillRunning(own));
}

TEST_F(MailShutdownTest, OnlyTheFirstMailProgramIsHandledAndTheNameIgnoresCase) {
  const pid_t first = StartAs(m_user, "outlook.exe");
  const pid_t second = StartAs(m_user, "OUTLOOK.EXE");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_LT(first, second) << "process ids wrapped; the order is not the start order";
  Answer(1);
  ShutDownMailClient();
  EXPECT_EQ(TimesAsked(), 1);
  EXPECT_TRUE(EndedByTerminate(first));
  EXPECT_TRUE(StillRunning(second));
}

TEST_F(MailShutdownTest, WithoutAMailProgramNobodyIsAsked) {
  const pid_t other = StartAs(m_user, "OUTLOOK.EXE.bak");
  ASSERT_GT(other, 0);
  Answer(1);
  ShutDownMailClient();
  EXPECT_EQ(TimesAsked(), 0);
  EXPECT_TRUE(StillRunning(other));
}

}  // namespace
