// Outside programs and the result viewer, started with an argument vector
// and never through a shell, so a path with blanks or shell characters is
// one argument and nothing else.
#pragma once

#include <string>
#include <vector>

namespace vaultdesk::tools {

// Starts the program (a path, or a name looked up in PATH); false when it
// cannot be started. It is not waited for; a thread reaps it.
bool StartProgram(const std::vector<std::string>& argv);

// The viewer's argument vector for a file: the configured viewer (the
// environment's KEEPLINE_TEXT_VIEWER, one program path, no arguments of its
// own) or xdg-open, then the file.
std::vector<std::string> ViewerCommand(const std::string& file);

}  // namespace vaultdesk::tools
