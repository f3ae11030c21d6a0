// Vaultsvc: the backup service's program. Without arguments it runs as the
// service QvrVaultsvc; with an option it installs, controls or configures it.
#include "vaultsvc/CommandLine.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A peer that goes away mid-send must cost a failed send, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return RunAsService();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = RunCommandLine(args, std::cout);
  std::cout.flush();
  return code;
}
