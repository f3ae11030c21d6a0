// The compare page's agent of the computer a set came from: the agent
// library's host search finds the computer, the logon dialog gives the
// user and password, and the run logs on with them before any listing.
#pragma once

#include "vaultdesk/tools/compare/CompareRun.h"

#include <functional>
#include <memory>
#include <string>

class IUiServices;

namespace vaultdesk::compare {

// The maker behind ComparePageServices::agentFor: null when the search does
// not answer for `computer` (whatever its letter case). The logon dialog
// runs when the run logs on; a cancelled dialog or an empty user stops the
// run before anything is listed. `ui` outlives every agent made.
std::function<std::unique_ptr<IAgentFileSystem>(const CString& computer)> SearchedAgentMaker(
    IUiServices& ui, std::string agentLibrary, unsigned short searchPort = 10001, unsigned searchTimeoutMs = 1000,
    unsigned short agentPort = 10000);

}  // namespace vaultdesk::compare
