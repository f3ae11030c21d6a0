// Starting a test's helper server (a Python FTP or SMTP server, say) as a
// child process whose standard output and error go to one log file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// argv[0] is the program's path. The log is appended to, so that a server
// started again in one test keeps what its first run said. False when the
// program could not be started.
inline bool SpawnLogged(std::vector<std::string> argv, const std::string& logFile, pid_t* pid) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace testing_support
