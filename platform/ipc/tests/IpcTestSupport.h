// A private machine root per test and small helpers for tests that run real
// child processes. Children report through their exit code and must leave
// with _exit so that nothing of the test framework runs twice.
#pragma once

#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace ipc_test {

// An empty root: the kernel-object folders are made by the code under test.
class MachineRoot : public keepline::testing::MachineRootTest {
 protected:
  MachineRoot() : MachineRootTest(keepline::testing::TempMachineRoot::Layout::Empty) {}
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
  }
  std::string m_root;
};

// Runs `body` in a child process; its result becomes the exit code.
inline pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit code, or -1 when it did not exit normally.
inline int Join(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A one-way byte channel between processes, with bounded reads.
class Pipe {
 public:
  Pipe() {
    if (pipe(m_fd) != 0) m_fd[0] = m_fd[1] = -1;
  }
  ~Pipe() {
    for (int fd : m_fd)
      if (fd >= 0) close(fd);
  }
  bool Send(char c = 'x') { return write(m_fd[1], &c, 1) == 1; }
  // True when a byte arrived within `ms`.
  bool Receive(int ms = 10000) {
    pollfd p{m_fd[0], POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && read(m_fd[0], &c, 1) == 1;
  }

 private:
  int m_fd[2];
};

}  // namespace ipc_test
