// Starting a program as a local user and waiting for it: fork, the user's
// login groups, gid and uid, then exec of an argument vector (never a shell
// string) with the user's own small environment. The caller owns the pid and
// reaps it with WaitForProcess (or TerminateProcess). Thread-safe: the child
// does only async-signal-safe work between fork and exec.
#pragma once

#include "platform/core/Win32Types.h"
#include "platform/identity/UserAccount.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct ProcessStart {
  // argv[0] is the program's absolute path; no search path is used.
  std::vector<std::string> argv;
  // "NAME=value" entries set after the user's HOME, USER, LOGNAME, PATH and
  // SHELL (and KEEPLINE_ROOT, so the child sees the same machine).
  std::vector<std::string> environment;
  // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. The
  // child gets no other descriptor of the parent.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // Empty: the user's home folder (or "/" when it cannot be entered).
  std::string workingFolder;
};

// The child's pid, or -1 with the last error: ERROR_INVALID_PARAMETER for an
// empty or relative argv[0], ERROR_PRIVILEGE_NOT_HELD when a non-root caller
// asks for another user, else the Win32 form of the errno that stopped the
// switch or the exec (ERROR_FILE_NOT_FOUND for a missing program).
pid_t StartProcessAsUser(const UserAccount& account, const ProcessStart& start);

// Waits up to timeoutMs (INFINITE for no limit) for the child to end and
// reaps it: WAIT_OBJECT_0 with *exitCode (128 + the signal when a signal
// ended it), WAIT_TIMEOUT with the child still running, WAIT_FAILED.
DWORD WaitForProcess(pid_t pid, DWORD timeoutMs, DWORD* exitCode = nullptr);

// Kills the child and reaps it.
void TerminateProcess(pid_t pid);

}  // namespace platform
