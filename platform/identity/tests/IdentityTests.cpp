// Starting programs as a user and per-thread impersonation, against a real
// throw-away account (root only: the tests skip otherwise).
#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserProcess.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace platform {
namespace {

// A user with a home folder and one extra group, removed again in TearDown.
class ThrowAwayUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating a throw-away user needs root";
    static int counter = 0;
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
    m_group = "klg" + tag;
    m_name = "klu" + tag;
    char pattern[] = "/tmp/klid-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    chmod(m_folder.c_str(), 01777);
    ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/groupadd", m_group}).exitCode, 0);
    ASSERT_EQ(keepline::testing::RunProgram({"/usr/sbin/useradd", "-m", "-d", m_folder + "/home", "-s", "/bin/sh", "-G", m_group, m_name}).exitCode, 0);
    auto account = LookUpUser(m_name);
    ASSERT_TRUE(account.has_value());
    m_account = *account;
    group* g = getgrnam(m_group.c_str());
    ASSERT_NE(g, nullptr);
    m_extraGid = g->gr_gid;
  }

  void TearDown() override {
    if (!m_name.empty()) keepline::testing::RunProgram({"/usr/sbin/userdel", "-r", m_name});
    if (!m_group.empty()) keepline::testing::RunProgram({"/usr/sbin/groupdel", m_group});
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
  }

  // Output of a program started as the user.
  std::string RunAsUser(std::vector<std::string> argv, DWORD* exitCode = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe>";
    ProcessStart start;
    start.argv = std::move(argv);
    start.stdoutFd = fds[1];
    pid_t pid = StartProcessAsUser(m_account, start);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid < 0) return "<not started>";
    DWORD code = 0;
    EXPECT_EQ(WaitForProcess(pid, 10000, &code), WAIT_OBJECT_0);
    if (exitCode) *exitCode = code;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string m_name, m_group, m_folder;
  UserAccount m_account;
  gid_t m_extraGid = 0;
};

TEST_F(ThrowAwayUser, ChildRunsWithTheUsersIdsAndLoginGroups) {
  EXPECT_EQ(RunAsUser({"/usr/bin/id", "-u"}), std::to_string(m_account.uid));
  EXPECT_EQ(RunAsUser({"/usr/bin/id", "-g"}), std::to_string(m_account.gid));
  std::istringstream groups(RunAsUser({"/usr/bin/id", "-G"}));
  std::vector<gid_t> seen;
  for (gid_t g; groups >> g;) seen.push_back(g);
  std::sort(seen.begin(), seen.end());
  std::vector<gid_t> expected = {m_account.gid, m_extraGid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected) << "root's own groups must not leak into the child";
  EXPECT_EQ(RunAsUser({"/bin/pwd"}), m_account.home);
}

TEST_F(ThrowAwayUser, ChildGetsTheUsersEnvironmentOnly) {
  setenv("KEEPLINE_TEST_PARENT_ONLY", "secret", 1);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ProcessStart start;
  start.argv = {"/usr/bin/env"};
  start.environment = {"DISPLAY=:7"};
  start.stdoutFd = fds[1];
  pid_t pid = StartProcessAsUser(m_account, start);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  unsetenv("KEEPLINE_TEST_PARENT_ONLY");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitForProcess(pid, 10000), WAIT_OBJECT_0);
  EXPECT_NE(out.find("HOME=" + m_account.home + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("USER=" + m_name + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LOGNAME=" + m_name + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DISPLAY=:7\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("KEEPLINE_TEST_PARENT_ONLY"), std::string::npos) << out;
}

TEST_F(ThrowAwayUser, ProgramsThatCannotStartAnswerMinusOne) {
  struct Case {
    std::vector<std::string> argv;
    DWORD error;
  } cases[] = {
      {{"/nonexistent/program"}, ERROR_FILE_NOT_FOUND},
      {{"id", "-u"}, ERROR_INVALID_PARAMETER},
      {{}, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    ProcessStart start;
    start.argv = c.argv;
    EXPECT_EQ(StartProcessAsUser(m_account, start), -1);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A program the user may not execute.
  std::string locked = m_folder + "/locked";
  std::filesystem::copy_file("/usr/bin/true", locked);
  chmod(locked.c_str(), 0700);
  ProcessStart start;
  start.argv = {locked};
  EXPECT_EQ(StartProcessAsUser(m_account, start), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ThrowAwayUser, WaitReportsExitCodeAndTimeout) {
  DWORD code = 0;
  RunAsUser({"/usr/bin/false"}, &code);
  EXPECT_EQ(code, 1u);

  ProcessStart start;
  start.argv = {"/bin/sleep", "60"};
  pid_t pid = StartProcessAsUser(m_account, start);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitForProcess(pid, 20, &code), WAIT_TIMEOUT);
  TerminateProcess(pid);
  EXPECT_EQ(kill(pid, 0), -1) << "terminated child must be reaped";
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

Owner CreateAndStat(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  close(fd);
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

TEST_F(ThrowAwayUser, ImpersonationChangesOnlyTheCallingThread) {
  std::mutex mutex;
  std::condition_variable cv;
  int step = 0;
  Owner inThread{}, afterRevert{};
  ThreadIdentity threadIdentity;
  std::thread worker([&] {
    {
      ImpersonationGuard guard(m_account);
      EXPECT_TRUE(guard.ok());
      threadIdentity = CurrentThreadIdentity();
      std::unique_lock lock(mutex);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
      inThread = CreateAndStat(m_folder + "/by-worker");
    }
    afterRevert = CreateAndStat(m_folder + "/by-worker-reverted");
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return step == 1; });
    // The worker is impersonating right now: this thread stays root.
    Owner main = CreateAndStat(m_folder + "/by-main");
    EXPECT_EQ(main.uid, 0u);
    EXPECT_EQ(main.gid, 0u);
    ThreadIdentity mine = CurrentThreadIdentity();
    EXPECT_EQ(mine.fsuid, 0u);
    EXPECT_EQ(std::find(mine.groups.begin(), mine.groups.end(), m_extraGid), mine.groups.end())
        << "the user's groups must stay on the impersonating thread";
    step = 2;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(threadIdentity.fsuid, m_account.uid);
  EXPECT_EQ(threadIdentity.fsgid, m_account.gid);
  EXPECT_NE(std::find(threadIdentity.groups.begin(), threadIdentity.groups.end(), m_extraGid),
            threadIdentity.groups.end());
  EXPECT_EQ(inThread.uid, m_account.uid);
  EXPECT_EQ(inThread.gid, m_account.gid);
  EXPECT_EQ(afterRevert.uid, 0u);
  EXPECT_EQ(afterRevert.gid, 0u);
}

TEST_F(ThrowAwayUser, ImpersonatedThreadLosesRootsFileAccess) {
  std::string secret = m_folder + "/root-only";
  int fd = open(secret.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  std::thread([&] {
    ASSERT_TRUE(ImpersonateUser(m_account));
    EXPECT_TRUE(IsImpersonating());
    errno = 0;
    EXPECT_LT(open(secret.c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(RevertToSelf());
    EXPECT_FALSE(IsImpersonating());
    int again = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
  }).join();
}

// Ids and groups looked up once serve every later switch: the thread gets
// exactly them, loses root's file access, and has the service's back after.
TEST_F(ThrowAwayUser, GuardOfGivenIdsActsAsThemAndReverts) {
  std::string secret = m_folder + "/root-only-given";
  int fd = open(secret.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ThreadIdentity as;
  as.fsuid = m_account.uid;
  as.fsgid = m_account.gid;
  as.groups = LoginGroups(m_account);
  std::thread([&] {
    {
      ImpersonationGuard guard(as);
      ASSERT_TRUE(guard.ok());
      const ThreadIdentity now = CurrentThreadIdentity();
      EXPECT_EQ(now.fsuid, m_account.uid);
      EXPECT_EQ(now.fsgid, m_account.gid);
      EXPECT_NE(std::find(now.groups.begin(), now.groups.end(), m_extraGid), now.groups.end());
      errno = 0;
      EXPECT_LT(open(secret.c_str(), O_RDONLY | O_CLOEXEC), 0);
      EXPECT_EQ(errno, EACCES);
    }
    EXPECT_FALSE(IsImpersonating());
    EXPECT_EQ(CurrentThreadIdentity().groups, ServiceIdentity().groups);
    int again = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
  }).join();
}

TEST_F(ThrowAwayUser, NestedGuardReturnsToTheOuterUser) {
  auto nobody = LookUpUser("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  std::thread([&] {
    ImpersonationGuard outer(m_account);
    ASSERT_TRUE(outer.ok());
    {
      ImpersonationGuard inner(*nobody);
      ASSERT_TRUE(inner.ok());
      EXPECT_EQ(CurrentThreadIdentity().fsuid, nobody->uid);
    }
    EXPECT_EQ(CurrentThreadIdentity().fsuid, m_account.uid);
    EXPECT_EQ(CurrentThreadIdentity().fsgid, m_account.gid);
    EXPECT_TRUE(IsImpersonating());
  }).join();
}

// A thread made by an impersonating thread inherits the user's file-system
// ids from the kernel; its own identity is still the service's, and each
// way back to it gives the service's ids and groups, never the user's.
TEST_F(ThrowAwayUser, ThreadMadeWhileImpersonatingReturnsToTheService) {
  std::string secret = m_folder + "/root-only-too";
  int fd = open(secret.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* name;
    BOOL (*back)();
  };
  const Case cases[] = {{"RevertToSelf", &RevertToSelf}, {"BeginServiceThread", &BeginServiceThread}};
  const ThreadIdentity service = ServiceIdentity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadIdentity inherited, after;
    bool impersonatingAtStart = false, impersonatingAfter = true, backOk = false;
    Owner made{};
    int secretFd = -1;
    std::thread([&] {
      ImpersonationGuard guard(m_account);
      ASSERT_TRUE(guard.ok());
      std::thread([&] {
        inherited = CurrentThreadIdentity();
        impersonatingAtStart = IsImpersonating();
        backOk = c.back() != FALSE;
        after = CurrentThreadIdentity();
        impersonatingAfter = IsImpersonating();
        made = CreateAndStat(m_folder + "/by-child-" + c.name);
        secretFd = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
        if (secretFd >= 0) close(secretFd);
      }).join();
      // The creator's own impersonation is untouched by its child's revert.
      EXPECT_EQ(CurrentThreadIdentity().fsuid, m_account.uid);
    }).join();
    EXPECT_EQ(inherited.fsuid, m_account.uid);
    EXPECT_TRUE(impersonatingAtStart);
    EXPECT_TRUE(backOk);
    EXPECT_FALSE(impersonatingAfter);
    EXPECT_EQ(after.fsuid, 0u);
    EXPECT_EQ(after.fsgid, 0u);
    EXPECT_EQ(after.groups, service.groups);
    EXPECT_EQ(std::find(after.groups.begin(), after.groups.end(), m_extraGid), after.groups.end());
    EXPECT_EQ(made.uid, 0u);
    EXPECT_EQ(made.gid, 0u);
    EXPECT_GE(secretFd, 0) << "the service's own file access is back";
  }
}

}  // namespace
}  // namespace platform
