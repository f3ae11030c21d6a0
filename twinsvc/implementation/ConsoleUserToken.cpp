/*
 * Starts job scripts as an ordinary user, and lets a thread act as the console user while it opens
 * UNC paths. run_script settles the account, starts the shell and hands the process to a watcher
 * thread, which posts the exit code to the dispatcher, where the caller's callback runs. The
 * packet object is made before the first check, so refused and failed starts report their end by
 * the same route as finished ones.
 */
#include "twinsvc/implementation/ConsoleUserToken.h"

#include "common/ConsoleUser.h"
#include "platform/core/Errors.h"
#include "platform/identity/ConsoleUser.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserProcess.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace twinsvc {

namespace {

bool IsUnc(const char16_t* p) { return p && p[0] == u'\\' && p[1] == u'\\'; }

// Delivers a script's end on the dispatcher thread.
class ScriptEnd : public Completion_Handler {
 public:
  explicit ScriptEnd(std::function<void(DWORD)> done) : m_done(std::move(done)) {}
  // The exit code travels as the packet's byte count. The callback is moved out first because the
  // object deletes itself here; an end must therefore be posted exactly once.
  void handle_completion(DWORD, DWORD bytes, void*) override {
    auto done = std::move(m_done);
    delete this;
    if (done) done(bytes);
  }

 private:
  std::function<void(DWORD)> m_done;
};

// One thread that waits on the pidfds of every running script and posts
// each end to the dispatcher; made on first use, lives with the process.
class ProcessWatcher {
 public:
  static ProcessWatcher& instance() {
    static ProcessWatcher* watcher = new ProcessWatcher();  // outlives every static user
    return *watcher;
  }

  // Takes over `end` only when it answers true; on false the entry is gone again and the caller
  // still has to deliver it. A pidfd turns readable when its process ends, so a script that ended
  // before this call still raises the event.
  bool watch(pid_t pid, ScriptEnd* end, Completion_Port_Dispatcher* dispatcher) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiting[pidfd] = Waiter{pid, end, dispatcher};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
      m_waiting.erase(pidfd);
      ::close(pidfd);
      return false;
    }
    return true;
  }

 private:
  struct Waiter {
    pid_t pid;
    ScriptEnd* end;
    Completion_Port_Dispatcher* dispatcher;
  };

  ProcessWatcher() {
    // Run waits on m_epoll, so it is set before the thread starts.
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    platform::BeginServiceThread();
    for (;;) {
      epoll_event events[16];
      int n = ::epoll_wait(m_epoll, events, 16, -1);
      // A failed or interrupted wait gives -1, which skips this loop and waits again.
      for (int i = 0; i < n; ++i) {
        int pidfd = events[i].data.fd;
        Waiter w{};
        {
          // The lock covers the map alone, so a caller of watch is not held up by the wait and the
          // post below.
          std::lock_guard<std::mutex> lock(m_lock);
          auto it = m_waiting.find(pidfd);
          if (it == m_waiting.end()) continue;
          w = it->second;
          m_waiting.erase(it);
        }
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, pidfd, nullptr);
        ::close(pidfd);
        DWORD code = 0;
        platform::WaitForProcess(w.pid, INFINITE, &code);
        w.dispatcher->port().Post(code, w.end, nullptr);
      }
    }
  }

  int m_epoll = -1;
  std::mutex m_lock;
  // Keyed by pidfd. An entry is erased before its descriptor is closed, so a reused number cannot
  // meet an old entry.
  std::map<int, Waiter> m_waiting;
};

// The callback gets exit code 0 here too; only run_script's -1 tells that nothing was started.
void PostNow(ScriptEnd* end, Completion_Port_Dispatcher* dispatcher) { dispatcher->port().Post(0, end, nullptr); }

}  // namespace

bool running_as_system() { return ::geteuid() == 0; }

std::optional<platform::UserAccount> console_user_account() {
  if (auto console = platform::FindConsoleUser(platform::ConsoleUserSourcesFromSettings())) return console->account;
  // Outside an engine job's scope the setting answers its default user.
  CString name;
  if (GetStoredCredentials(name) == 0 && !name.IsEmpty()) {
    if (auto account = platform::LookUpUser(platform::ToUtf8(name.str()))) return account;
  }
  platform::SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
  return std::nullopt;
}

int impersonate_console_user() {
  auto account = console_user_account();
  if (!account) return 0;
  return platform::ImpersonateUser(*account) ? 1 : 0;
}

ConsoleUserScope::ConsoleUserScope(const char16_t* path) {
  if (!IsUnc(path) || !running_as_system()) return;
  // A thread that acts as a job's owner already goes on as that owner.
  if (platform::IsImpersonating()) return;
  // Stays false on each early return and on a failed switch, so the destructor reverts only what
  // this scope itself began.
  m_active = impersonate_console_user() == 1;
}

ConsoleUserScope::~ConsoleUserScope() {
  if (m_active) platform::RevertToSelf();
}

CString script_first_word(const CString& script) {
  CString text = script;
  text.TrimLeft();
  int end = text.FindOneOf(u" \t\r\n");
  return end < 0 ? text : text.Left(end);
}

int run_script(DWORD jobId, const CString& script, std::function<void(DWORD)> done,
               Completion_Port_Dispatcher* dispatcher, const platform::UserAccount* asUser) {
  if (!dispatcher) dispatcher = &Completion_Port_Dispatcher::instance();
  auto* end = new ScriptEnd(std::move(done));
  CString trimmed = script;
  // Trimmed only for the emptiness test; the shell gets the text as it was given.
  trimmed.Trim();
  if (trimmed.IsEmpty()) {
    PostNow(end, dispatcher);
    return -1;
  }
  const CString word = script_first_word(script);
  if (script.GetLength() > kMaxScriptChars) {
    TWINSVC_LOG(service_logger(), LM_ERROR,
                u"Refused script '%s' of job(id=%u): %d characters, more than %d.\n", word.GetString(), jobId,
                script.GetLength(), kMaxScriptChars);
    PostNow(end, dispatcher);
    return -1;
  }
  std::optional<platform::UserAccount> account;
  // A job user with uid 0 is passed over, and the script then goes to the console user as if none
  // had been given.
  if (asUser && asUser->uid != 0) {
    account = *asUser;
  } else if (running_as_system()) {
    account = console_user_account();
    if (!account) {
      TWINSVC_LOG(service_logger(), LM_WARNING,
                  u"Skip script '%s' of job(id=%u): no user is logged on at the console and no job user is set.\n",
                  word.GetString(), jobId);
      PostNow(end, dispatcher);
      return -1;
    }
  } else {
    account = platform::LookUpUser(::geteuid());
  }
  // Stays -1 when no account was found, so that case ends in the launch failure below.
  pid_t pid = -1;
  if (account) {
    platform::ProcessStart start;
    start.argv = {"/bin/sh", "-c", platform::ToUtf8(script.str())};
    pid = platform::StartProcessAsUser(*account, start);
  }
  if (pid < 0) {
    TWINSVC_LOG(service_logger(), LM_ERROR, u"Failed to launch script '%s' of job(id=%u): %m\n", word.GetString(),
                jobId);
    PostNow(end, dispatcher);
    return -1;
  }
  TWINSVC_LOG(service_logger(), LM_INFO, u"Launch script '%s' of job(id=%u)\n", word.GetString(), jobId);
  if (!ProcessWatcher::instance().watch(pid, end, dispatcher)) {
    // No pidfd: wait on a thread of its own rather than on the dispatcher.
    std::thread([pid, end, dispatcher] {
      platform::BeginServiceThread();
      DWORD code = 0;
      platform::WaitForProcess(pid, INFINITE, &code);
      dispatcher->port().Post(code, end, nullptr);
    }).detach();
  }
  return 0;
}

}  // namespace twinsvc
