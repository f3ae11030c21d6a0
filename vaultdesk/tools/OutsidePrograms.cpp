/*
 * Starts other programs without a shell and without waiting for them. ViewerCommand builds an
 * argument list of the form StartProgram takes.
 */
#include "vaultdesk/tools/OutsidePrograms.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace vaultdesk::tools {

bool StartProgram(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return false;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // argv points into copy, since posix_spawnp wants writable strings.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The detached thread collects the child's exit status, so that no zombie remains.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

std::vector<std::string> ViewerCommand(const std::string& file) {
  const char* configured = std::getenv("KEEPLINE_TEXT_VIEWER");
  // An unset or empty variable means xdg-open; a set one is taken whole as the program name, not
  // split at blanks.
  return {configured && *configured ? std::string(configured) : std::string("xdg-open"), file};
}

}  // namespace vaultdesk::tools
