// The agent's program and job runner: the command line and its exit codes,
// the backup and restore rights, the job file read through the job XML
// layer, and the two kinds of job. A backup groups this computer's source
// paths by drive and runs one worker thread with its own connection per
// group, started a second apart; a restore asks the service for the job's
// set and writes what comes back. The main thread runs the runner.
#pragma once

#include "platform/core/String.h"
#include "vaultcmd/TransferContext.h"

#include <string>
#include <vector>

// Exit codes of the program.
inline constexpr int kExitRan = 0;
inline constexpr int kExitFailed = 1;              // the job ran and failed
inline constexpr int kExitUsage = -1;              // no argument, or the job file's folder is missing
inline constexpr int kExitNoComponentLibrary = -2; // never on Linux: no COM to start
inline constexpr int kExitNoSocketLibrary = -5;    // never on Linux: no socket library to start
inline constexpr int kExitOldSocketLibrary = -6;   // never on Linux
inline constexpr int kExitNoBackupRights = -10;

// The whole program: argv[1] is the job file; two more arguments are taken
// and have no effect.
int RunVaultcmd(int argc, char** argv);

// Groups source paths in order: a path whose first character is the first
// character of the previous group's paths joins it, any other opens a new
// group.
std::vector<std::vector<CString>> GroupSourcePaths(const std::vector<CString>& paths);

// The settings of "Vaultcmd.ini" beside the program ([Vaultcmd] port, the
// service's port, 8384; RemoteRetryLimit, the 100 ms steps a send or receive
// waits for a silent peer, 3000).
struct AgentIniSettings {
  CString port = u"8384";
  DWORD retryLimit = 3000;
};
AgentIniSettings ReadAgentIni(const std::string& iniPath);
