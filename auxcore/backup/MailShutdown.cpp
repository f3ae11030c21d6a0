#include "auxcore/backup/MailShutdown.h"

#include "common/ConsoleUser.h"
#include "common/PromptClient.h"
#include "platform/identity/Impersonation.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kProcFolder[] = "/proc";
// Time the mail program gets to close its stores after being asked to end.
constexpr int kGraceMs = 10000;
constexpr int kKillWaitMs = 5000;
constexpr size_t kMaxStatusBytes = 64 * 1024;

class PidFd {
 public:
  explicit PidFd(pid_t pid) : m_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0u))) {}
  ~PidFd() {
    if (m_fd >= 0) close(m_fd);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  bool Valid() const { return m_fd >= 0; }
  bool Signal(int signal) const { return syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0u) == 0; }
  // While the process lives, its pid names no other process.
  bool Alive() const { return Signal(0); }
  bool WaitForExit(int timeoutMs) const {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }

 private:
  int m_fd;
};

std::string ProcPath(pid_t pid, const char* entry) {
  return std::string(kProcFolder) + "/" + std::to_string(pid) + "/" + entry;
}

bool ProcessIds(std::vector<pid_t>* ids) {
  DIR* folder = opendir(kProcFolder);
  if (!folder) return false;
  while (dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && end && *end == '\0') ids->push_back(static_cast<pid_t>(pid));
  }
  closedir(folder);
  std::sort(ids->begin(), ids->end());
  return true;
}

bool IsMailProgramName(const std::string& name) {
  return !name.empty() && platform::EqualsNoCase(platform::FromUtf8(name), kMailProgramName);
}

// The executable's name, or the process name, which is what a program run
// under a Windows loader shows.
bool RunsMailProgram(pid_t pid) {
  char target[4096];
  const ssize_t length = readlink(ProcPath(pid, "exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    const std::string exe(target, static_cast<size_t>(length));
    if (IsMailProgramName(exe.substr(exe.rfind('/') + 1))) return true;
  }
  std::ifstream comm(ProcPath(pid, "comm"));
  std::string name;
  std::getline(comm, name);
  return IsMailProgramName(name);
}

bool OwnedWhollyBy(pid_t pid, uid_t owner) {
  std::ifstream status(ProcPath(pid, "status"));
  std::string line;
  size_t read = 0;
  while (read < kMaxStatusBytes && std::getline(status, line)) {
    read += line.size() + 1;
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long id = 0;
    int count = 0;
    while (fields >> id) {
      if (id != static_cast<long>(owner)) return false;
      ++count;
    }
    return count == 4;
  }
  return false;
}

bool IsOwnersMailClient(pid_t pid, uid_t owner) { return OwnedWhollyBy(pid, owner) && RunsMailProgram(pid); }

}  // namespace

pid_t FindMailClientProcess(uid_t owner) {
  std::vector<pid_t> ids;
  if (!ProcessIds(&ids)) return 0;
  for (pid_t pid : ids) {
    if (IsOwnersMailClient(pid, owner)) return pid;
  }
  return 0;
}

void ShutDownMailClient() {
  // The service's own rights, so that the user's process can be signalled.
  platform::RevertToSelf();
  std::vector<pid_t> ids;
  if (!ProcessIds(&ids)) return;

  // Only the console user's own mail program: a process of another user (or
  // one running with other rights) is never ended on this user's answer.
  if (auto console = ConsoleUserForStart()) {
    const uid_t owner = console->account.uid;
    for (pid_t pid : ids) {
      if (!IsOwnersMailClient(pid, owner)) continue;
      PidFd process(pid);
      // Checked again through the handle, so that a pid reused since the
      // scan is not taken for the mail program.
      if (!process.Valid() || !IsOwnersMailClient(pid, owner) || !process.Alive()) continue;
      CString none;
      if (SendPromptRequest(CString(), 0, kPromptRequestCountDown, &none) == 1 && process.Alive()) {
        // Asked first, so that the stores are closed cleanly; forced when
        // the program does not end.
        process.Signal(SIGTERM);
        if (!process.WaitForExit(kGraceMs)) {
          process.Signal(SIGKILL);
          process.WaitForExit(kKillWaitMs);
        }
      }
      break;
    }
  }
  ImpersonateConsoleUser(nullptr);
}
