/*
 * Runs a service program's own side of the service manager. The dispatcher takes the service's
 * name from the environment, binds the control socket, writes a start-pending record, starts the
 * service main on a detached thread and then polls on the calling thread. The service main
 * registers a handler and reports its states, and both go into one shared Dispatcher under its
 * mutex. Reporting stopped sets a flag and writes to a wake pipe, which ends the poll loop. The
 * SIGTERM handler uses the same pipe. Registering needs an active dispatcher, and reporting a
 * status needs a registered handler.
 */
#include "platform/services/ServiceDispatcher.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/services/ControlChannel.h"
#include "platform/services/ServiceFiles.h"
#include "platform/services/ServiceRecord.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

struct ServiceStatusObject {
  int unused = 0;
};

namespace platform {

using namespace svc;

namespace {

// How long a connected peer may take to send its request.
constexpr long long kRequestTimeoutMs = 2000;

// State shared by the dispatching thread and the service's own threads. Handlers must not be
// called with the lock held, because they may report a status, which takes the same non-recursive
// mutex.
struct Dispatcher {
  std::mutex lock;
  bool active = false;
  // Set when stopped is reported or the service thread cannot start, and not cleared again, so a
  // second dispatch in the same process is refused.
  bool finished = false;
  bool registered = false;
  CString name;       // the name the program was started as
  CString tableName;  // the dispatch table's entry
  std::string statusPath;
  QWORD processStart = 0;
  SERVICE_STATUS status{};
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPVOID context = nullptr;
  // The wake pipe's write end, or -1 outside a dispatch. Cleanup sets it to -1 under the lock
  // before closing the pipe, so a late status report cannot write to a closed descriptor.
  int wakeWrite = -1;
  std::string notifySocket;  // systemd's, when it started the program
};

// Tells systemd, when it started the program (a unit of Type=notify), what
// the service reported: it is ready once running, and stopping.
void NotifySystemd(const std::string& socketPath, const char* message) {
  if (socketPath.empty()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // "@name" is a socket of the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = 0;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The length covers just the name's own bytes. In the abstract namespace trailing zeros would
  // count as part of the name and address a different socket.
  ssize_t ignored = ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size()));
  (void)ignored;
  ::close(fd);
}

// Never destroyed: the service main thread may still run while the process
// exits.
Dispatcher& TheDispatcher() {
  static Dispatcher* dispatcher = new Dispatcher;
  return *dispatcher;
}

// Its address is the one handle value given out, and SetServiceStatus compares against it. Nothing
// is stored in the object.
ServiceStatusObject g_statusObject;
// The wake pipe's write end again, held in an atomic outside Dispatcher because a signal handler
// cannot take the mutex.
std::atomic<int> g_signalFd{-1};

// Only passes the signal on as a byte. The poll loop later turns it into a control on the
// dispatching thread, where locks may be taken.
void OnTerminate(int) {
  int fd = g_signalFd.load();
  if (fd >= 0) {
    char byte = 'T';
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Caller holds the lock.
DWORD WriteRecordLocked(Dispatcher& d) {
  svc::ServiceStatusRecord record{};
  record.magic = svc::kStatusMagic;
  record.version = svc::kStatusVersion;
  // Process id and start time together let a reader tell this process from a later one that was
  // given the same id.
  record.processId = static_cast<DWORD>(::getpid());
  // StartService waits for this flag. The record it writes itself leaves the flag clear, so the
  // flag shows that the program really reached its dispatcher.
  record.flags = svc::kStatusDispatcherConnected;
  record.processStart = d.processStart;
  record.status = d.status;
  return svc::WriteStatusRecord(d.statusPath, record);
}

// In Win32 numbering this lets through 1 to 5 and 128 to 255, so 6 and 127 are both refused.
bool IsControlCode(DWORD control) {
  return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_SHUTDOWN) ||
         (control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST);
}

// Checks a control against the current state under the lock, copies the handler out, then calls it
// with the lock released. The result is the Win32 code that goes back to the sender.
DWORD Deliver(Dispatcher& d, DWORD control) {
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handlerEx;
  LPVOID context;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (!IsControlCode(control)) return ERROR_INVALID_PARAMETER;
    if (d.finished || d.status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (!d.registered) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    bool user = control >= SERVICE_CONTROL_USER_FIRST;
    // Interrogate and user-defined codes skip both the stop-pending test and the accept mask. The
    // other controls need their bit: pause and continue share one, stop and shutdown have one
    // each.
    if (control != SERVICE_CONTROL_INTERROGATE && !user) {
      if (d.status.dwCurrentState == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      DWORD needed = control == SERVICE_CONTROL_STOP       ? SERVICE_ACCEPT_STOP
                     : control == SERVICE_CONTROL_SHUTDOWN ? SERVICE_ACCEPT_SHUTDOWN
                                                           : SERVICE_ACCEPT_PAUSE_CONTINUE;
      if (!(d.status.dwControlsAccepted & needed)) return ERROR_INVALID_SERVICE_CONTROL;
    }
    handler = d.handler;
    handlerEx = d.handlerEx;
    context = d.context;
  }
  // Registering one kind of handler clears the other, so just one is set here. An extended
  // handler's return value becomes the result; a plain handler returns nothing, so success is
  // answered for it.
  if (handlerEx) return handlerEx(control, 0, nullptr, context);
  handler(control);
  return ERROR_SUCCESS;
}

// Handles one request and one reply; the caller closes the connection. It runs on the dispatching
// thread, so a peer that connects and stays silent holds up other controls for at most the
// two-second request time-out.
void Serve(Dispatcher& d, int fd) {
  ControlReply reply{};
  reply.magic = kControlReplyMagic;
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only root and the service's own user may control it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != 0 && peer.uid != ::geteuid())) {
    // The request is read and dropped: closing with it unread would reset
    // the connection, and the caller would see that instead of the refusal.
    ControlRequest ignored{};
    svc::ReadExactly(fd, &ignored, sizeof ignored, svc::MonotonicMs() + kRequestTimeoutMs);
    reply.result = ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(d.lock);
    reply.status = d.status;
  } else {
    ControlRequest request{};
    // A short, late or foreign request gets no reply at all; the peer just sees the connection
    // close.
    if (!svc::ReadExactly(fd, &request, sizeof request, svc::MonotonicMs() + kRequestTimeoutMs) ||
        request.magic != kControlRequestMagic || request.version != kControlVersion)
      return;
    reply.result = Deliver(d, request.control);
    // Read after the handler has returned, so the reply shows a state the handler reported, for
    // example stop-pending after a stop.
    std::lock_guard<std::mutex> lock(d.lock);
    reply.status = d.status;
  }
  svc::WriteExactly(fd, &reply, sizeof reply);
}

// SIGTERM, as a machine going down sends it: the shutdown control where the
// service takes it, else stop, else the signal's own default.
void OnTerminateRequest(Dispatcher& d) {
  DWORD accepted;
  bool registered;
  {
    // The mask is copied and the lock released before Deliver, which locks the same mutex itself.
    std::lock_guard<std::mutex> lock(d.lock);
    accepted = d.status.dwControlsAccepted;
    registered = d.registered && !d.finished;
  }
  // A service that accepts both stop and shutdown gets shutdown alone. One that has not registered
  // yet, or accepts neither, falls to the last branch, where the signal's default action ends the
  // process.
  if (registered && (accepted & SERVICE_ACCEPT_SHUTDOWN)) {
    Deliver(d, SERVICE_CONTROL_SHUTDOWN);
  } else if (registered && (accepted & SERVICE_ACCEPT_STOP)) {
    Deliver(d, SERVICE_CONTROL_STOP);
  } else {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
  }
}

}  // namespace

// Blocks the calling thread until the service has stopped. Resources are acquired in order
// (socket, pipe, shared state, signal handler, thread), and a failure at one step undoes the steps
// before it.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.active || d.finished) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  const char* variable = std::getenv(kServiceNameVariable);
  if (!variable || !*variable) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Copied before the variable is removed, since getenv points into the environment itself.
  CString name{FromUtf8(variable)};
  // Programs the service starts are not services themselves, nor systemd's.
  ::unsetenv(kServiceNameVariable);
  std::string notifySocket;
  if (const char* notify = std::getenv("NOTIFY_SOCKET"); notify && *notify) notifySocket = notify;
  ::unsetenv("NOTIFY_SOCKET");
  if (!IsValidServiceName(name.str())) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  const SERVICE_TABLE_ENTRYW* entry = nullptr;
  int entries = 0;
  // The walk ends at the first entry with a null name or procedure, and the first match, ignoring
  // case, wins. With one entry "Backup" and a start name of "Backup2" that entry is still used;
  // with two entries and no match the call fails.
  for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName && e->lpServiceProc; ++e, ++entries)
    if (!entry && name.CompareNoCase(e->lpServiceName) == 0) entry = e;
  // An own-process service need not spell its one entry as it was installed.
  if (!entry && entries == 1) entry = table;
  if (!entry) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  // A program that inherited the variable while the service runs elsewhere
  // does not take the service over.
  std::string statusPath = ServiceStatusPath(name.str());
  // The process id is nonzero only for a live service that is not stopped. Finding our own id is
  // normal: StartService writes it into the record before this program is executed, and exec keeps
  // the id.
  SERVICE_STATUS_PROCESS current = EffectiveStatus(ReadStatusRecord(statusPath));
  if (current.dwProcessId != 0 && current.dwProcessId != static_cast<DWORD>(::getpid()))
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD ignored = 0;
  // A record that cannot be read is no failure here; the type just stays own-process.
  if (std::optional<ServiceConfig> config = ReadServiceRecord(name.str(), &ignored)) serviceType = config->serviceType;

  if (DWORD error = MakeFolders(ServiceRuntimeFolder(), 0755)) return Fail(error);
  std::string controlPath = ServiceControlPath(name.str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is needed for the terminating zero. With Linux's 108-byte sun_path a path of 107
  // bytes fits and one of 108 is refused.
  if (controlPath.size() >= sizeof address.sun_path) return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(address.sun_path, controlPath.c_str(), controlPath.size() + 1);

  // Binding fails while a socket file of that name exists, so one left by an earlier run is
  // unlinked first. The mode is set before listen, so no peer can connect while wider permissions
  // apply.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Fail(SetLastErrorFromErrno());
  ::unlink(controlPath.c_str());
  // Device and inode of the socket bound here, by which cleanup recognises its own file.
  struct stat socketStat{};
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(controlPath.c_str(), 0600) != 0 || ::stat(controlPath.c_str(), &socketStat) != 0 ||
      ::listen(listener, 16) != 0) {
    DWORD error = SetLastErrorFromErrno();
    ::close(listener);
    return Fail(error);
  }
  int wake[2];
  // Non-blocking at both ends: the drain loop below stops when the pipe is empty, and a full pipe
  // cannot stall the signal handler.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    DWORD error = SetLastErrorFromErrno();
    ::close(listener);
    ::unlink(controlPath.c_str());
    return Fail(error);
  }
  auto cleanup = [&] {
    {
      std::lock_guard<std::mutex> lock(d.lock);
      d.wakeWrite = -1;
      d.active = false;
    }
    ::close(wake[0]);
    ::close(wake[1]);
    // A later instance may already have bound the name; leave its socket.
    struct stat now{};
    if (::stat(controlPath.c_str(), &now) == 0 && now.st_ino == socketStat.st_ino && now.st_dev == socketStat.st_dev)
      ::unlink(controlPath.c_str());
    ::close(listener);
  };

  {
    std::lock_guard<std::mutex> lock(d.lock);
    d.active = true;
    d.name = name;
    d.tableName = entry->lpServiceName;
    d.statusPath = statusPath;
    d.processStart = ProcessStartTicks(::getpid()).value_or(0);
    // No controls are accepted yet, so stop, pause and shutdown are refused until the service
    // reports a mask of its own.
    d.status = SERVICE_STATUS{serviceType, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    d.wakeWrite = wake[1];
    d.notifySocket = notifySocket;
    // Written once the socket is listening, so a starter that sees the connected flag can send a
    // control straight away.
    if (DWORD error = WriteRecordLocked(d)) {
      d.active = false;
      d.wakeWrite = -1;
      SetLastError(error);
    }
  }
  // Cleanup locks the same mutex, so the failure is only marked inside the block above and handled
  // here, after the lock is released.
  if (!TheDispatcher().active) {
    DWORD error = GetLastError();
    cleanup();
    return Fail(error);
  }

  struct sigaction previous{};
  struct sigaction onTerm{};
  onTerm.sa_handler = OnTerminate;
  // Interrupted calls in the service's threads resume. poll is not restarted even so, which is why
  // the loop accepts EINTR.
  onTerm.sa_flags = SA_RESTART;
  sigemptyset(&onTerm.sa_mask);
  // Stored before the handler is installed, so the first SIGTERM already finds the pipe.
  g_signalFd = wake[1];
  ::sigaction(SIGTERM, &onTerm, &previous);

  try {
    // The thread takes its own copies of the procedure and the name, because it is detached and
    // may outlive this call.
    std::thread([proc = entry->lpServiceProc, serviceName = name.str()]() mutable {
      std::vector<char16_t> text(serviceName.begin(), serviceName.end());
      text.push_back(0);
      LPWSTR argv[2] = {text.data(), nullptr};
      proc(1, argv);
    }).detach();
  } catch (const std::system_error&) {
    g_signalFd = -1;
    ::sigaction(SIGTERM, &previous, nullptr);
    {
      std::lock_guard<std::mutex> lock(d.lock);
      // Leaves a stopped record with the reason; otherwise the record would still say
      // start-pending.
      d.status.dwCurrentState = SERVICE_STOPPED;
      d.status.dwWin32ExitCode = ERROR_SERVICE_NO_THREAD;
      WriteRecordLocked(d);
      d.finished = true;
    }
    cleanup();
    return Fail(ERROR_SERVICE_NO_THREAD);
  }

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // The one-second limit only bounds how late a finished service is noticed if no wake byte
    // arrives.
    int ready = ::poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      char bytes[16];
      bool terminate = false;
      ssize_t n;
      // Drains the pipe, so several SIGTERMs that arrived together become one request. An 'S' byte
      // has no effect beyond waking the poll.
      while ((n = ::read(wake[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i) terminate |= bytes[i] == 'T';
      if (terminate) OnTerminateRequest(d);
    }
    {
      std::lock_guard<std::mutex> lock(d.lock);
      // The shutdown handler may have reported stopped before returning, and then no further
      // connection is served.
      if (d.finished) break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        Serve(d, connection);
        ::close(connection);
      }
    }
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.finished) break;
  }
  // The descriptor is withdrawn and the old signal action restored before cleanup closes the pipe,
  // so a later SIGTERM does not write to a closed descriptor.
  g_signalFd = -1;
  ::sigaction(SIGTERM, &previous, nullptr);
  cleanup();
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                   LPVOID context) {
  if (!serviceName || !handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.lock);
  // Either spelling is accepted, the name the program was started as or the one in its dispatch
  // table, ignoring case.
  if (!d.active || d.finished || (d.name.CompareNoCase(serviceName) != 0 && d.tableName.CompareNoCase(serviceName) != 0)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = nullptr;
  d.handlerEx = handler;
  d.context = context;
  d.registered = true;
  return &g_statusObject;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCWSTR serviceName, LPHANDLER_FUNCTION handler) {
  if (!serviceName || !handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.lock);
  if (!d.active || d.finished || (d.name.CompareNoCase(serviceName) != 0 && d.tableName.CompareNoCase(serviceName) != 0)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  d.handlerEx = nullptr;
  d.context = nullptr;
  d.registered = true;
  return &g_statusObject;
}

// Stores the status, writes the record, tells systemd and, for stopped, ends the dispatch loop. A
// failed record write does not cut this short: the new state still holds in this process, and the
// error is returned at the end.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.lock);
  if (handle != &g_statusObject || !d.active || d.finished || !d.registered) return Fail(ERROR_INVALID_HANDLE);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  d.status = *status;
  DWORD error = WriteRecordLocked(d);
  if (status->dwCurrentState == SERVICE_RUNNING) NotifySystemd(d.notifySocket, "READY=1");
  if (status->dwCurrentState == SERVICE_STOP_PENDING) NotifySystemd(d.notifySocket, "STOPPING=1");
  if (status->dwCurrentState == SERVICE_STOPPED) {
    d.finished = true;
    // Ends the poll wait at once instead of at its next time-out.
    if (d.wakeWrite >= 0) {
      char byte = 'S';
      ssize_t ignored = ::write(d.wakeWrite, &byte, 1);
      (void)ignored;
    }
  }
  if (error) return Fail(error);
  return TRUE;
}

}  // namespace platform
