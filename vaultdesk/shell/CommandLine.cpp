/*
 * Walks the arguments once, matching switch words without regard to case and keeping a file name
 * for whatever qualifies as one.
 */
#include "vaultdesk/shell/CommandLine.h"

#include <strings.h>

namespace vaultdesk {

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const bool flag = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
    // A path starting with "/" is a file, not a switch, unless it names one.
    const std::string word = flag ? arg.substr(1) : arg;
    auto is = [&](const char* name) { return ::strcasecmp(word.c_str(), name) == 0; };
    if (is("sp")) {
      line.showSplash = false;
    } else if (is("s")) {
      line.start = true;
      line.showSplash = false;
    } else if (is("i")) {
      line.import = true;
      line.showSplash = false;
    } else if (is("d")) {
      line.debug = true;
    } else if (!flag || arg[0] == '/') {
      // A later file replaces an earlier one. "/home/a" lands here because its word matches no
      // switch, while an unknown "-x" is dropped.
      line.file = arg;
    }
  }
  return line;
}

}  // namespace vaultdesk
