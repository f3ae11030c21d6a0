// The desktop application's command line: the switches "sp", "s", "i" and
// "d" (with "/" or "-", any case) and the file to open.
#pragma once

#include <string>
#include <vector>

namespace vaultdesk {

struct CommandLine {
  bool showSplash = true;
  bool start = false;    // "s": step the backup page to its start page
  bool import = false;   // "i": open the file argument and end, no window
  bool debug = false;    // "d": read by nothing
  std::string file;      // the last argument that is no switch
};

// argv[0] is the program.
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

}  // namespace vaultdesk
