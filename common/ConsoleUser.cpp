#include "common/ConsoleUser.h"

#include "platform/core/Errors.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserProcess.h"

#include <unistd.h>

std::optional<platform::ConsoleUser> ConsoleUserForStart() {
  if (geteuid() != 0) {
    auto self = platform::LookUpUser(geteuid());
    if (!self) return std::nullopt;
    platform::ConsoleUser user;
    user.account = *self;
    user.source = "self";
    return user;
  }
  return platform::FindConsoleUser(platform::ConsoleUserSourcesFromSettings());
}

int ImpersonateConsoleUser(const BYTE* driveTable) {
  if (geteuid() != 0) return 0;
  // GetStoredCredentials never has a stored user here, so the console user's
  // identity is the only one to take.
  auto console = platform::FindConsoleUser(platform::ConsoleUserSourcesFromSettings());
  if (!console) return -1;
  if (!platform::ImpersonateUser(console->account)) return -1;
  for (int letter = 'C'; letter <= 'Z'; ++letter) {
    if (!driveTable || driveTable[letter - 'A' + 1] != 0) ReconnectNetworkDrive(static_cast<char16_t>(letter));
  }
  return 0;
}

void ReconnectNetworkDrive(char16_t) {}

int GetStoredCredentials(char16_t* userBuffer, char16_t* passwordBuffer) {
  if (!userBuffer || !passwordBuffer) return -1;
  return -1;
}

pid_t StartAsConsoleUser(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  auto user = ConsoleUserForStart();
  if (!user) return -1;
  platform::ProcessStart start;
  start.argv = argv;
  if (!user->display.empty()) start.environment.push_back("DISPLAY=" + user->display);
  start.environment.insert(start.environment.end(), environment.begin(), environment.end());
  return platform::StartProcessAsUser(user->account, start);
}

int RunJobScript(const CString& command) {
  pid_t pid = StartAsConsoleUser({"/bin/sh", "-c", platform::ToUtf8(command.str())});
  if (pid < 0) return -1;
  // The script is the job's own work: the job waits for it as long as it runs.
  platform::WaitForProcess(pid, INFINITE, nullptr);
  return 0;
}
