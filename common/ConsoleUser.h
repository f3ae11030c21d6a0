// The engines' routines that act for the console user (the user at the
// machine's screen) while the engine runs in a root service: taking on that
// user's identity for file access, running a job script and starting a
// program as that user. Stateless; each call finds the console user afresh
// through the identity settings. Impersonation belongs to the calling thread.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/identity/ConsoleUser.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The user whose identity a program started for the console user gets: when
// the process runs as root, the console user (nullopt when nobody is logged
// on); otherwise the process's own user, as it cannot take on another.
std::optional<platform::ConsoleUser> ConsoleUserForStart();

// Makes the calling thread work as the console user; the caller goes back
// with platform::RevertToSelf(). 0 also when the process is not root (then
// nothing changes), -1 when there is no console user or the switch failed.
// `driveTable` (27 entries: 1 for A .. 26 for Z, non-zero marks a letter;
// none means every letter) selects the letters whose network connections are
// restored.
int ImpersonateConsoleUser(const BYTE* driveTable = nullptr);

// Restores the drive's network connection when it is unavailable. Shares are
// mounted by the system and reached through the UNC and drive tables; a user
// has no remembered connections to restore, so there is nothing to do.
void ReconnectNetworkDrive(char16_t driveLetter);

// The user name and password of the stored-credential library. That library
// is not part of this system: -1, nothing stored.
int GetStoredCredentials(char16_t* userBuffer, char16_t* passwordBuffer);

// Runs the job's script text through "/bin/sh -c" as the console user and
// waits until it ends. 0 when it ran (whatever its exit code), -1 when it
// could not be started as that user (never as root in its place).
int RunJobScript(const CString& command);

// Starts argv (argv[0] an absolute path) as ConsoleUserForStart()'s user with
// that user's environment (DISPLAY when the session names one) plus
// `environment`. The pid, or -1 with the last error set.
pid_t StartAsConsoleUser(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});
