#include "platform/identity/UserProcess.h"

#include "platform/core/Errors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace platform {
namespace {

// Everything the child needs, built before fork so the child allocates nothing.
struct ChildPlan {
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<gid_t> groups;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string folder;
  int fds[3] = {-1, -1, -1};
};

std::string DefaultPath(uid_t uid) {
  return uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                  : "/usr/local/bin:/usr/bin:/bin";
}

void WriteErrno(int fd, int err) {
  ssize_t ignored = write(fd, &err, sizeof err);
  (void)ignored;
}

// The child side: async-signal-safe calls only.
[[noreturn]] void RunChild(const ChildPlan& plan, int errFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) sigaction(sig, &dfl, nullptr);

  // Sources below 3 could be overwritten by an earlier dup2: move them first.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.fds[i];
    if (src[i] >= 0 && src[i] < 3 && src[i] != i) src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (src[i] < 0) {
      WriteErrno(errFd, errno ? errno : EBADF);
      _exit(127);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] == i) {
      fcntl(i, F_SETFD, 0);
    } else if (dup2(src[i], i) < 0) {
      WriteErrno(errFd, errno);
      _exit(127);
    }
  }
  if (errFd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(errFd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(errFd + 1), ~0u, 0u);

  if (plan.switchUser) {
    if (syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0 ||
        syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
        syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
      WriteErrno(errFd, errno);
      _exit(127);
    }
  }
  if (plan.folder.empty() || chdir(plan.folder.c_str()) != 0) {
    if (chdir("/") != 0) {
      WriteErrno(errFd, errno);
      _exit(127);
    }
  }
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  WriteErrno(errFd, errno);
  _exit(127);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void Reset(int fd = -1) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

DWORD ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

}  // namespace

pid_t StartProcessAsUser(const UserAccount& account, const ProcessStart& start) {
  if (start.argv.empty() || start.argv[0].empty() || start.argv[0][0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  ChildPlan plan;
  const uid_t self = geteuid();
  plan.switchUser = self == 0 || account.uid != self;
  if (plan.switchUser && self != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return -1;
  }
  plan.uid = account.uid;
  plan.gid = account.gid;
  if (plan.switchUser) plan.groups = LoginGroups(account);
  plan.folder = start.workingFolder.empty() ? account.home : start.workingFolder;

  plan.envStore.push_back("HOME=" + account.home);
  plan.envStore.push_back("USER=" + account.name);
  plan.envStore.push_back("LOGNAME=" + account.name);
  plan.envStore.push_back("PATH=" + DefaultPath(account.uid));
  plan.envStore.push_back("SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell));
  if (const char* root = std::getenv("KEEPLINE_ROOT")) plan.envStore.push_back(std::string("KEEPLINE_ROOT=") + root);
  for (const std::string& e : start.environment) plan.envStore.push_back(e);
  for (std::string& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  std::vector<std::string> args = start.argv;
  for (std::string& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);

  Fd devNull;
  const int wanted[3] = {start.stdinFd, start.stdoutFd, start.stderrFd};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] >= 0) {
      plan.fds[i] = wanted[i];
      continue;
    }
    if (devNull.get() < 0) devNull.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    plan.fds[i] = devNull.get();
  }

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  Fd readEnd(errPipe[0]);
  Fd writeEnd(errPipe[1]);
  if (writeEnd.get() < 3) {
    // A parent started without standard descriptors: keep the report channel
    // clear of the child's 0, 1 and 2.
    writeEnd.Reset(fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (writeEnd.get() < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
  }

  pid_t pid = fork();
  if (pid < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (pid == 0) RunChild(plan, writeEnd.get());

  writeEnd.Reset();
  int childErr = 0;
  ssize_t got;
  do {
    got = read(readEnd.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SetLastError(Win32FromErrno(childErr));
    return -1;
  }
  return pid;
}

DWORD WaitForProcess(pid_t pid, DWORD timeoutMs, DWORD* exitCode) {
  if (pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (timeoutMs != INFINITE) {
    Fd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)));
    if (pidFd.get() < 0) {
      SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{pidFd.get(), POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
      if (rc > 0) break;
      if (rc == 0 && Clock::now() >= deadline) return WAIT_TIMEOUT;
      if (rc < 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        return WAIT_FAILED;
      }
    }
  }
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) {
    SetLastErrorFromErrno();
    return WAIT_FAILED;
  }
  if (exitCode) *exitCode = ExitCodeOf(status);
  return WAIT_OBJECT_0;
}

void TerminateProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  WaitForProcess(pid, INFINITE, nullptr);
}

}  // namespace platform
