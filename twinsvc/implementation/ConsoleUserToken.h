// Acting for the user at the console: the service runs as root, which must
// neither reach shares with its own rights nor run a job's scripts. UNC
// paths are opened while the calling thread impersonates the console user
// (per thread, through the identity layer); scripts run as that user
// through "/bin/sh -c" with the script text as one argument. With nobody
// at the console, the user the machine's job-user setting names as its
// default takes the console user's place; with no user at all a script is
// not run (never as root). A script's end arrives on the dispatcher thread
// as a packet, so no thread waits for it.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"
#include "platform/identity/UserAccount.h"

#include <sys/types.h>

#include <functional>
#include <optional>

namespace twinsvc {

class Completion_Port_Dispatcher;

// True when the service runs with root's rights (the system account).
bool running_as_system();

// The console user, else the default job user of the machine setting;
// nullopt with ERROR_NO_SUCH_LOGON_SESSION when there is neither.
std::optional<platform::UserAccount> console_user_account();

// Makes the calling thread act as the console user: 1 when it now does,
// 0 otherwise (nobody there, or the switch failed). The caller reverts
// with platform::RevertToSelf().
int impersonate_console_user();

// For the scope: impersonates the console user when the service runs as
// root and `path` is a UNC path; reverts on destruction.
class ConsoleUserScope {
 public:
  explicit ConsoleUserScope(const char16_t* path);
  ~ConsoleUserScope();
  ConsoleUserScope(const ConsoleUserScope&) = delete;
  ConsoleUserScope& operator=(const ConsoleUserScope&) = delete;
  bool impersonating() const { return m_active; }

 private:
  bool m_active = false;
};

// The longest script text accepted (the room the command line had); a
// longer one is refused, never cut.
inline constexpr int kMaxScriptChars = 766;

// Starts `script` as the console user; `done` runs on the dispatcher
// thread once the script has ended, or at once (as a packet) when it was
// not started: nobody to run it as, an over-long text, or a failed start
// (each logged to the service logger with `jobId` and the script's first
// word only, never its arguments). An empty script runs nothing. 0 when
// started, -1 when not. `asUser`, when given, runs it as that user instead
// of the console user (a job that user owns).
int run_script(DWORD jobId, const CString& script, std::function<void(DWORD exitCode)> done,
               Completion_Port_Dispatcher* dispatcher = nullptr, const platform::UserAccount* asUser = nullptr);

// The first blank-separated word of a script, for the log.
CString script_first_word(const CString& script);

}  // namespace twinsvc
