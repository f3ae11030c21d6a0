// The options of the Vaultsvc program when it is run from a console: install,
// remove, start and stop the service through the service manager, and write
// its settings. Runs on the calling thread; answers the exit code (0 done,
// 1 failed).
#pragma once

#include <ostream>
#include <string>
#include <vector>

// `args` are the arguments after the program name (at least one).
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out);

// Runs the dispatcher for QvrVaultsvc; answers 1 when the program was not
// started by the service manager.
int RunAsService();
