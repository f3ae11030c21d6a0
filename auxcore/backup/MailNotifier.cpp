#include "auxcore/backup/MailNotifier.h"

#include "common/ConsoleUser.h"
#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/identity/UserProcess.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<DWORD> g_waitLimit{kDefaultMailWaitLimitMs};

std::string ProgramFolder() {
  const std::string program = platform::ModuleLinuxPath(nullptr);
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

bool HasControlCharacter(const CString& text) {
  for (char16_t unit : text.str()) {
    if (unit < 0x20 || unit == 0x7F) return true;
  }
  return false;
}

bool HasNul(const CString& text) { return text.str().find(u'\0') != std::u16string::npos; }

}  // namespace

void SetMailWaitLimit(DWORD milliseconds) { g_waitLimit.store(milliseconds); }
DWORD MailWaitLimit() { return g_waitLimit.load(); }

int LaunchMailNotifier(const CString& recipients, const CString& attachments) {
  // A recipient with a line break could add mail headers; a NUL would cut
  // an argument short. Neither belongs in a job's address list.
  if (HasControlCharacter(recipients) || HasNul(attachments)) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const std::string folder = ProgramFolder();
  if (folder.empty()) return -1;
  const std::vector<std::string> argv = {folder + "/" + kMailProgramName, platform::ToUtf8(recipients.str()),
                                         platform::ToUtf8(attachments.str())};
  const pid_t pid = StartAsConsoleUser(argv);
  if (pid < 0) return -1;
  if (platform::WaitForProcess(pid, MailWaitLimit(), nullptr) == WAIT_TIMEOUT) {
    // The mail may still go out; the program is left to finish and is
    // reaped when it does, so it never lingers as a zombie.
    std::thread([pid] { platform::WaitForProcess(pid, INFINITE, nullptr); }).detach();
  }
  return 0;
}

int LaunchMailNotifier(const CString& recipients, const CString& sender, const CString& attachment) {
  (void)sender;
  return LaunchMailNotifier(recipients, attachment);
}
