/*
 * Installs, starts, controls and queries services through handles in the Win32 manner. A handle
 * holds just a name and access rights, so calls read the service's files again and see what other
 * processes changed. Where systemd has the service's unit, start and stop go through systemctl,
 * and its view of the unit is merged with the status record. Elsewhere StartService forks the
 * program itself, holds it on a pipe until a start-pending record is written, then waits for its
 * dispatcher to connect. Controls travel over the program's control socket, apart from stop and
 * shutdown under systemd.
 */
#include "platform/services/ServiceManager.h"

#include "platform/core/Errors.h"
#include "platform/host/HostName.h"
#include "platform/paths/PathMap.h"
#include "platform/services/ControlChannel.h"
#include "platform/services/ServiceFiles.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

// What an SC_HANDLE points to. A manager handle has an empty name; a service handle carries the
// name its calls use to find the record, the status and the socket.
struct ServiceHandleObject {
  bool manager = false;
  DWORD access = 0;
  CString name;  // as the record spells it
};

namespace platform {

namespace {

using svc::EffectiveStatus;
using svc::ReadStatusRecord;
using svc::ServiceStatusRecord;

// Live handles, so that a closed or foreign handle answers
// ERROR_INVALID_HANDLE instead of being used after it was freed.
std::mutex g_handlesLock;
std::unordered_set<SC_HANDLE> g_handles;

// The rights are stored as asked for, and Lookup tests them at each call.
SC_HANDLE NewHandle(bool manager, DWORD access, CString name) {
  auto* handle = new ServiceHandleObject{manager, access, std::move(name)};
  std::lock_guard<std::mutex> lock(g_handlesLock);
  g_handles.insert(handle);
  return handle;
}

// The handle's data, or nullopt with the last error set.
std::optional<ServiceHandleObject> Lookup(SC_HANDLE handle, bool manager, DWORD access) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  // Set membership is tested before the handle is dereferenced, since a closed handle points to
  // freed memory. The kind must match too, so a service handle is refused where a manager handle
  // is needed.
  if (!handle || !g_handles.count(handle) || handle->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // Every bit asked for must have been requested at opening; having one of two is not enough.
  if ((handle->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  // Returned as a copy, so the caller can go on after the lock is released even if another thread
  // closes the handle.
  return *handle;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

SC_HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

bool IsLocalMachine(LPCWSTR machineName) {
  if (!machineName || !*machineName) return true;
  // Leading backslashes are stripped, so \\HOST is compared as HOST. A null or empty name and a
  // single dot also mean this machine.
  CString machine{machineName};
  while (machine.GetLength() > 0 && machine[0] == u'\\') machine = machine.Mid(1);
  if (machine == CString{u"."}) return true;
  CString host;
  if (!GetComputerNameString(host)) return false;
  return machine.CompareNoCase(host) == 0;
}

SERVICE_STATUS ToStatus(const SERVICE_STATUS_PROCESS& s) {
  return SERVICE_STATUS{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                        s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
}

// Where systemd runs (its runtime folder "run/systemd/system" exists under
// the machine root), it supervises the services: the manager writes and
// enables their units and hands start, stop and status to systemctl (the
// machine root's "usr/bin/systemctl"), so that systemd and this manager
// never both supervise one process. Elsewhere (a container, a test's root)
// the manager starts and watches the programs itself.
bool SystemdRuns() {
  struct stat st{};
  return ::stat(UnderMachineRoot("run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string UnitName(std::u16string_view name) { return ServiceKey(name) + ".service"; }

// A service whose unit systemd has (written by CreateService).
bool SystemdManaged(std::u16string_view name) {
  if (!SystemdRuns()) return false;
  struct stat st{};
  // lstat does not follow links, so a symbolic link at the unit's path does not count as a unit
  // the manager wrote.
  return ::lstat(ServiceSystemdUnitPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs systemctl with `args` (no shell) and answers its exit status, -1 when
// it could not run. Its standard output goes to `out` when given.
int RunSystemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string program = UnderMachineRoot("usr/bin/systemctl");
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the word list is complete, because growing the vector could move
  // the strings.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Duplicating onto descriptor 1 leaves that copy open across exec, while the pipe's own two
  // descriptors close there.
  if (out) ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or the read loop would never see end of
  // file. Output is read before waiting, so systemctl cannot block on a full pipe.
  if (out) {
    ::close(pipeFds[1]);
    if (spawned == 0) {
      char buffer[1024];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out->append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // An end by a signal has no exit status and also answers -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The state systemd keeps of the unit, in the manager's terms; the record the
// program's dispatcher writes fills in what systemd does not know (pending
// controls, pause, exit codes).
std::optional<SERVICE_STATUS_PROCESS> SystemdStatus(std::u16string_view name,
                                                    const SERVICE_STATUS_PROCESS& recorded) {
  std::string text;
  if (RunSystemctl({"show", "--property=ActiveState", "--property=MainPID", UnitName(name)}, &text) != 0)
    return std::nullopt;
  std::string active;
  DWORD mainPid = 0;
  size_t start = 0;
  // Takes the lines in either order. "ActiveState=active" followed by "MainPID=812" gives "active"
  // and 812.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
    if (line.starts_with("MainPID=")) mainPid = static_cast<DWORD>(std::strtoul(std::string(line.substr(8)).c_str(), nullptr, 10));
    start = end + 1;
  }
  if (active.empty()) return std::nullopt;
  SERVICE_STATUS_PROCESS status = recorded;
  // Whether the record, already checked against the live process, says anything but stopped. Where
  // systemd and the record agree that the service runs, the record's finer state, such as paused,
  // is kept.
  const bool running = recorded.dwCurrentState != SERVICE_STOPPED;
  if (active == "active" || active == "reloading") {
    // The unit is active but the record says stopped, for example when the service has reported
    // stopped and its process is still leaving.
    if (!running) status.dwCurrentState = SERVICE_STOP_PENDING;
  } else if (active == "activating") {
    // The program has not written a live record yet, so the state comes from systemd alone.
    if (!running) status.dwCurrentState = SERVICE_START_PENDING;
  } else if (active == "deactivating") {
    if (running) status.dwCurrentState = SERVICE_STOP_PENDING;
  } else {
    // inactive or failed: nothing of the service runs any more.
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = 0;
    // The record still claimed a live service, so it did not report its own stop. If it had, its
    // exit code would be kept.
    if (running) status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    mainPid = 0;
  }
  // systemd's process id wins over the recorded one, and a stopped service has none.
  if (status.dwCurrentState != SERVICE_STOPPED && mainPid) status.dwProcessId = mainPid;
  if (status.dwCurrentState == SERVICE_STOPPED) status.dwProcessId = 0;
  return status;
}

SERVICE_STATUS_PROCESS RecordedStatus(std::u16string_view name) {
  return EffectiveStatus(ReadStatusRecord(ServiceStatusPath(name)));
}

SERVICE_STATUS_PROCESS CurrentStatus(std::u16string_view name) {
  SERVICE_STATUS_PROCESS recorded = RecordedStatus(name);
  if (!SystemdManaged(name)) return recorded;
  // If systemctl fails or answers without a state, the record alone decides.
  return SystemdStatus(name, recorded).value_or(recorded);
}

// Ends a failed start in the files. Process id and connected flag stay zero, so readers see
// stopped with this exit code and not a start that is still pending.
DWORD WriteStoppedRecord(std::u16string_view name, DWORD serviceType, DWORD exitCode) {
  ServiceStatusRecord record{};
  record.magic = svc::kStatusMagic;
  record.version = svc::kStatusVersion;
  record.status.dwServiceType = serviceType;
  record.status.dwCurrentState = SERVICE_STOPPED;
  record.status.dwWin32ExitCode = exitCode;
  return svc::WriteStatusRecord(ServiceStatusPath(name), record);
}

// Owns a descriptor until it is released or goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  // Closes the descriptor held and takes over the new one. Called without an argument it just
  // closes, which the start code uses to signal end of file.
  void Reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// Both ends are close-on-exec, so a program started meanwhile does not keep a pipe open and hide
// its end of file.
struct PipePair {
  Fd read, write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

// Reads one small value, waiting up to `ms`; false on EOF, error or time-out.
bool ReadValue(int fd, void* value, size_t size, int ms) {
  return svc::ReadExactly(fd, value, size, svc::MonotonicMs() + ms);
}

// If the caller runs with standard input closed, open may return 0. The descriptor is then
// duplicated to 3 or above and the low one closed, with fcntl's errno kept for the caller. A
// failed open passes through as -1.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// The home folder of the effective user, or "/" when the lookup fails or the entry is not an
// absolute path.
std::string HomeFolder() {
  char buffer[4096];
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

// The service's small environment: what the manager gives every program,
// not the starter's own.
std::vector<std::string> ServiceEnvironment(std::u16string_view name) {
  std::vector<std::string> env;
  env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("HOME=" + HomeFolder());
  if (const char* root = std::getenv("KEEPLINE_ROOT"); root && *root) env.push_back("KEEPLINE_ROOT=" + MachineRoot());
  env.push_back(std::string(svc::kServiceNameVariable) + "=" + ToUtf8(name));
  // The system bus the starter names is the machine's (a private one under
  // a test's machine root).
  for (const char* keep : {"LANG", "LC_ALL", "TZ", "DBUS_SYSTEM_BUS_ADDRESS"})
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  // Sanitizer settings travel, so an instrumented service reports as its tests ask.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry{*e};
    size_t eq = entry.find('=');
    // Matches by ending, so ASAN_OPTIONS and UBSAN_OPTIONS both pass.
    if (eq != std::string_view::npos && entry.substr(0, eq).ends_with("SAN_OPTIONS")) env.emplace_back(entry);
  }
  return env;
}

// Runs in the grandchild between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecService(int goFd, int errFd, int nullFd, int logFd, char* const* argv, char* const* envp) {
  char go = 0;
  ssize_t n;
  do n = ::read(goFd, &go, 1);
  while (n < 0 && errno == EINTR);
  // End of file without a byte means the starter gave up, so the program is never executed.
  if (n != 1) ::_exit(127);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals and the signal mask survive exec, so both are reset here; otherwise the
  // service would inherit the starter's. The calls for SIGKILL and SIGSTOP fail without effect.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = 0;
  if (::dup2(nullFd, 0) < 0 || ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0 || ::chdir("/") != 0) err = errno;
  for (int fd = 0; fd < 3 && err == 0; ++fd) ::fcntl(fd, F_SETFD, 0);
  // The other descriptors are marked close-on-exec and not closed at once, because the error pipe
  // must still work if execve fails. When it succeeds, the pipe closes and the starter reads end
  // of file.
  if (err == 0) {
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv, envp);
    err = errno;
  }
  ssize_t ignored = ::write(errFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Forks the program detached; answers its pid or 0 with the last error. The
// program waits on `go` until its status record is in place.
pid_t LaunchDetached(const ServiceConfig& config, PipePair& go, PipePair& err) {
  // Arguments, environment and pointer arrays are all built before the fork, since allocating
  // memory in the child of a threaded process could deadlock.
  std::vector<std::string> args;
  for (const CString& a : config.command) args.push_back(ToUtf8(a.str()));
  std::vector<std::string> env = ServiceEnvironment(config.name.str());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (DWORD error = svc::MakeFolders(ServiceRuntimeFolder(), 0755)) {
    SetLastError(error);
    return 0;
  }
  // Both above 2, so that moving them onto 0, 1 and 2 cannot overwrite one another.
  Fd nullFd(AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  // Truncated at each start, so the log holds the output of the latest run.
  Fd logFd(AboveStdio(::open(ServiceLogPath(config.name.str()).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)));
  // Carries the program's process id back, because the second fork returns it only to the
  // intermediate child.
  PipePair pidPipe;
  if (nullFd.Get() < 0 || logFd.Get() < 0 || !pidPipe.Open()) {
    SetLastErrorFromErrno();
    return 0;
  }
  pid_t first = ::fork();
  if (first < 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  if (first == 0) {
    // The intermediate child leaves at once, so the program belongs to no
    // caller's process tree and the caller has nothing to reap.
    ::setsid();
    pid_t second = ::fork();
    if (second == 0) {
      // Only the go pipe's far end tells the program that the starter gave up.
      ::close(go.write.Get());
      ::close(err.read.Get());
      ::close(pidPipe.read.Get());
      ::close(pidPipe.write.Get());
      ExecService(go.read.Get(), err.write.Get(), nullFd.Get(), logFd.Get(), argv.data(), envp.data());
    }
    // A positive value is the program's process id and a negative one an errno: a fork refused
    // with EAGAIN, 11 on Linux, travels as -11 and is turned back below.
    int value = second > 0 ? second : -errno;
    ssize_t ignored = ::write(pidPipe.write.Get(), &value, sizeof value);
    (void)ignored;
    ::_exit(0);
  }
  // The parent drops the ends it does not use. With its own copies open, reading the pid and error
  // pipes would not end when the children exit or exec.
  pidPipe.write.Reset();
  go.read.Reset();
  err.write.Reset();
  int value = 0;
  bool got = ReadValue(pidPipe.read.Get(), &value, sizeof value, 10000);
  int status = 0;
  // Reaps the intermediate child, which exits right after sending the id, so no zombie is left in
  // the caller.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got || value <= 0) {
    SetLastError(got ? Win32FromErrno(-value) : ERROR_SERVICE_NO_THREAD);
    return 0;
  }
  return static_cast<pid_t>(value);
}

// systemd starts the unit (for a unit of Type=notify, systemctl returns once
// the service reported running or failed); the program's dispatcher connects
// as it does under this manager.
BOOL StartUnderSystemd(std::u16string_view name) {
  if (CurrentStatus(name).dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  if (RunSystemctl({"start", UnitName(name)}) != 0) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  const std::string statusPath = ServiceStatusPath(name);
  long long deadline = svc::MonotonicMs() + kServiceStartTimeoutMs;
  for (;;) {
    // Success from systemctl is not enough: a record with the connected flag from a live process
    // must also appear. It is polled every 10 ms until the start time-out.
    std::optional<ServiceStatusRecord> record = ReadStatusRecord(statusPath);
    if (record && (record->flags & svc::kStatusDispatcherConnected) &&
        svc::IsSameProcessAlive(static_cast<pid_t>(record->processId), record->processStart))
      return TRUE;
    if (svc::MonotonicMs() >= deadline) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

SC_HANDLE OpenSCManager(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (!IsLocalMachine(machineName)) return FailHandle(ERROR_NOT_SUPPORTED);
  // The connect right is added whatever was asked for, so the handle can always open services.
  return NewHandle(true, desiredAccess | SC_MANAGER_CONNECT, CString{});
}

// Checks every argument before touching a file, then writes the record, then the systemd unit
// where one is wanted. If the unit step fails, the record is removed again, so a service is not
// left half installed.
SC_HANDLE CreateService(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                        DWORD serviceType, DWORD startType, DWORD errorControl, const std::vector<CString>& command,
                        const std::vector<CString>& dependencies, DWORD createFlags) {
  if (!Lookup(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!serviceName || !IsValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
  // The program must be an absolute path: it is passed to execve, which does not search PATH.
  if (command.empty() || command.front().IsEmpty() || command.front()[0] != u'/') return FailHandle(ERROR_INVALID_PARAMETER);
  if (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START && startType != SERVICE_DISABLED)
    return FailHandle(ERROR_INVALID_PARAMETER);
  if ((serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) == 0)
    return FailHandle(ERROR_INVALID_PARAMETER);
  for (const CString& dependency : dependencies)
    if (!IsValidServiceName(dependency.str())) return FailHandle(ERROR_INVALID_NAME);
  ServiceConfig config;
  config.name = serviceName;
  config.displayName = displayName && *displayName ? CString{displayName} : CString{serviceName};
  config.serviceType = serviceType;
  config.startType = startType;
  config.errorControl = errorControl;
  config.command = command;
  config.dependencies = dependencies;
  if (DWORD error = WriteServiceRecord(config, true)) return FailHandle(error);
  const bool systemd = SystemdRuns();
  // The flag alone writes a unit even where systemd does not run; it is loaded and enabled only
  // where it does.
  if ((createFlags & kCreateSystemdUnit) || systemd) {
    const std::string unitPath = ServiceSystemdUnitPath(config.name.str());
    DWORD error = svc::MakeFolders(unitPath.substr(0, unitPath.rfind('/')), 0755);
    if (!error) error = svc::ReplaceFile(unitPath, FormatSystemdUnit(config), 0644);
    // systemd reads the new unit, and starts an automatic service at boot.
    if (!error && systemd &&
        (RunSystemctl({"daemon-reload"}) != 0 ||
         (startType == SERVICE_AUTO_START && RunSystemctl({"enable", UnitName(config.name.str())}) != 0)))
      error = ERROR_GEN_FAILURE;
    if (error) {
      if (systemd) {
        ::unlink(unitPath.c_str());
        // Reloaded after the unit file is gone, so that systemd forgets it.
        RunSystemctl({"daemon-reload"});
      }
      ::unlink(ServiceRecordPath(config.name.str()).c_str());
      return FailHandle(error);
    }
  }
  return NewHandle(false, desiredAccess, config.name);
}

SC_HANDLE OpenService(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  if (!Lookup(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  if (!serviceName || !IsValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
  DWORD error = 0;
  // Reading the record proves that the service exists and gives the stored spelling of its name,
  // which the handle keeps in place of the caller's.
  std::optional<ServiceConfig> config = ReadServiceRecord(serviceName, &error);
  if (!config) return FailHandle(error);
  return NewHandle(false, desiredAccess, config->name);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    // Of two threads closing one handle, only the one whose erase succeeds goes on to delete it;
    // the other gets ERROR_INVALID_HANDLE.
    if (!handle || !g_handles.erase(handle)) return Fail(ERROR_INVALID_HANDLE);
  }
  delete handle;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  std::optional<ServiceHandleObject> h = Lookup(service, false, SERVICE_DELETE);
  if (!h) return FALSE;
  // Asked before anything is removed, because the answer depends on the unit file. The disable
  // below likewise runs while that file is still there.
  const bool systemd = SystemdManaged(h->name.str());
  if (::unlink(ServiceRecordPath(h->name.str()).c_str()) != 0)
    return Fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : Win32FromErrno(errno));
  // A running instance keeps running until it is stopped, under systemd too.
  if (systemd) RunSystemctl({"disable", "--quiet", UnitName(h->name.str())});
  ::unlink(ServiceSystemdUnitPath(h->name.str()).c_str());
  if (systemd) RunSystemctl({"daemon-reload"});
  return TRUE;
}

BOOL ChangeServiceConfig2(SC_HANDLE service, DWORD infoLevel, const void* info) {
  std::optional<ServiceHandleObject> h = Lookup(service, false, SERVICE_CHANGE_CONFIG);
  if (!h) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return Fail(ERROR_INVALID_PARAMETER);
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // The record folder's lock keeps two changers from losing each other's update.
  if (DWORD error = svc::MakeFolders(ServiceRecordFolder(), 0755)) return Fail(error);
  svc::FileLock lock(ServiceRecordFolder() + "/.lock");
  if (lock.Error()) return Fail(lock.Error());
  DWORD error = 0;
  // Read inside the lock, so the write below starts from the latest record and changes just the
  // description. A null description clears it.
  std::optional<ServiceConfig> config = ReadServiceRecord(h->name.str(), &error);
  if (!config) return Fail(error);
  LPCWSTR text = static_cast<const SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  config->description = text ? CString{text} : CString{};
  if (DWORD write = WriteServiceRecord(*config, false)) return Fail(write);
  return TRUE;
}

BOOL QueryServiceConfig(SC_HANDLE service, ServiceConfig* config) {
  std::optional<ServiceHandleObject> h = Lookup(service, false, SERVICE_QUERY_CONFIG);
  if (!h) return FALSE;
  if (!config) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  std::optional<ServiceConfig> stored = ReadServiceRecord(h->name.str(), &error);
  if (!stored) return Fail(error);
  *config = std::move(*stored);
  return TRUE;
}

// Under systemd the start is handed over. Otherwise the program is forked but held, its
// start-pending record is written, it is let go, and the call waits for its dispatcher to connect.
// A failure after the release leaves a stopped record with the reason, unless the program had died
// or its record was replaced.
BOOL StartService(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) {
  std::optional<ServiceHandleObject> h = Lookup(service, false, SERVICE_START);
  if (!h) return FALSE;
  if (numArgs > 0) return Fail(ERROR_NOT_SUPPORTED);
  DWORD error = 0;
  std::optional<ServiceConfig> config = ReadServiceRecord(h->name.str(), &error);
  if (!config) return Fail(error);
  if (config->startType == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (DWORD folder = svc::MakeFolders(ServiceRuntimeFolder(), 0755)) return Fail(folder);
  const std::u16string& name = config->name.str();
  const std::string statusPath = ServiceStatusPath(name);
  if (SystemdManaged(name)) return StartUnderSystemd(name);

  pid_t pid = 0;
  PipePair go, err;
  {
    // Held from the check to the start-pending record, so that two starters
    // cannot both find the service stopped.
    svc::FileLock lock(ServiceLockPath(name));
    if (lock.Error()) return Fail(lock.Error());
    if (CurrentStatus(name).dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (!go.Open() || !err.Open()) return Fail(SetLastErrorFromErrno());
    pid = LaunchDetached(*config, go, err);
    if (pid == 0) return FALSE;
    // Must be in place before the go byte: the program's dispatcher refuses to connect when the
    // record names another live process, and finds its own id here.
    ServiceStatusRecord record{};
    record.magic = svc::kStatusMagic;
    record.version = svc::kStatusVersion;
    record.processId = static_cast<DWORD>(pid);
    // Exec changes neither process id nor start time, so the value taken from the waiting child
    // stays right for the program.
    record.processStart = svc::ProcessStartTicks(pid).value_or(0);
    record.status.dwServiceType = config->serviceType;
    record.status.dwCurrentState = SERVICE_START_PENDING;
    if (DWORD write = svc::WriteStatusRecord(statusPath, record)) {
      go.write.Reset();  // the program sees EOF and leaves without exec
      return Fail(write);
    }
    char byte = 'g';
    if (::write(go.write.Get(), &byte, 1) != 1) {
      go.write.Reset();
      WriteStoppedRecord(name, config->serviceType, ERROR_SERVICE_NO_THREAD);
      return Fail(ERROR_SERVICE_NO_THREAD);
    }
    go.write.Reset();
  }

  // The error pipe closes at a successful exec and carries errno otherwise.
  int execErrno = 0;
  // A value read means that exec failed: an errno of 2, ENOENT, ends up in the stopped record as
  // its Win32 code. End of file makes the read answer false, and the start goes on.
  if (ReadValue(err.read.Get(), &execErrno, sizeof execErrno, 10000) && execErrno != 0) {
    WriteStoppedRecord(name, config->serviceType, Win32FromErrno(execErrno));
    return Fail(Win32FromErrno(execErrno));
  }

  // The start lock is already released here. A second starter is still refused, because it finds
  // the record start-pending.
  long long deadline = svc::MonotonicMs() + kServiceStartTimeoutMs;
  for (;;) {
    std::optional<ServiceStatusRecord> record = ReadStatusRecord(statusPath);
    if (record && record->processId == static_cast<DWORD>(pid) && (record->flags & svc::kStatusDispatcherConnected))
      return TRUE;
    // The program ended before connecting, or its record was replaced or removed. There is no
    // point in waiting for the deadline.
    if (!record || record->processId != static_cast<DWORD>(pid) ||
        !svc::IsSameProcessAlive(pid, record->processStart))
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // The process was confirmed alive just above, so the kill reaches this program and not a later
    // one with its id.
    if (svc::MonotonicMs() >= deadline) {
      ::kill(pid, SIGKILL);
      WriteStoppedRecord(name, config->serviceType, ERROR_SERVICE_REQUEST_TIMEOUT);
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Finds the right the control needs, checks the service is not stopped, then sends stop and
// shutdown through systemd where it has the unit and everything else over the control socket. The
// status is filled in for refused controls too, once the handle has been accepted.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD right = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    default:
      if (control < SERVICE_CONTROL_USER_FIRST || control > SERVICE_CONTROL_USER_LAST)
        return Fail(ERROR_INVALID_PARAMETER);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  std::optional<ServiceHandleObject> h = Lookup(service, false, right);
  if (!h) return FALSE;
  const std::u16string& name = h->name.str();
  SERVICE_STATUS_PROCESS now = CurrentStatus(name);
  if (status) *status = ToStatus(now);
  if (now.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  // systemd stops what it started (its SIGTERM becomes the shutdown control
  // in the program); the caller waits for the stopped state as before.
  if ((control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) && SystemdManaged(name)) {
    if (RunSystemctl({"stop", "--no-block", UnitName(name)}) != 0) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // systemctl returns without waiting, so stop-pending is answered here and not read back.
    now.dwCurrentState = SERVICE_STOP_PENDING;
    if (status) *status = ToStatus(now);
    return TRUE;
  }
  SERVICE_STATUS reply{};
  bool replied = false;
  DWORD result = svc::SendServiceControl(ServiceControlPath(name), control, kServiceControlTimeoutMs, &reply, &replied);
  // A reply carries the service's own status even when it refuses the control, and that is newer
  // than the one read above.
  if (replied) {
    if (status) *status = reply;
  } else if (result == ERROR_SERVICE_NOT_ACTIVE) {
    // Nobody listens: either the process is gone, or it has not connected
    // (or has already left its dispatcher).
    now = CurrentStatus(name);
    if (status) *status = ToStatus(now);
    // With no listener the fresh status decides: a service still start-pending answers
    // ERROR_SERVICE_CANNOT_ACCEPT_CTRL, one whose process has gone answers
    // ERROR_SERVICE_NOT_ACTIVE.
    result = now.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  if (result != ERROR_SUCCESS) return Fail(result);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  SERVICE_STATUS_PROCESS full{};
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &full)) return FALSE;
  *status = ToStatus(full);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, SERVICE_STATUS_PROCESS* status) {
  std::optional<ServiceHandleObject> h = Lookup(service, false, SERVICE_QUERY_STATUS);
  if (!h) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_PARAMETER);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  *status = CurrentStatus(h->name.str());
  return TRUE;
}

// Queries at least once, so a state already reached succeeds even with a time-out of 0. On a
// time-out `last` holds the final status seen.
BOOL WaitForServiceState(SC_HANDLE service, DWORD state, DWORD timeoutMs, DWORD pollMs, SERVICE_STATUS* last) {
  long long deadline = svc::MonotonicMs() + timeoutMs;
  // An interval of 0 would make the loop spin.
  if (pollMs == 0) pollMs = 1;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return FALSE;
    if (last) *last = status;
    if (status.dwCurrentState == state) return TRUE;
    long long left = deadline - svc::MonotonicMs();
    if (left <= 0) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // Sleeps no longer than the time left: with 30 ms left and a 250 ms interval it sleeps 30 ms,
    // then queries a last time.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, pollMs)));
  }
}

// A service that is already stopped counts as success. Other refusals return at once, such as one
// from a service already stopping. The handle needs both the stop and the query-status right.
BOOL StopServiceWithin(SC_HANDLE service, DWORD timeoutMs) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return FALSE;
  return WaitForServiceState(service, SERVICE_STOPPED, timeoutMs);
}

// Answers true for the running state alone. Pending and paused services, names not installed and
// failed queries all answer false.
bool IsServiceRunning(LPCWSTR serviceName) {
  ScopedServiceHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  ScopedServiceHandle service(OpenService(manager.Get(), serviceName, SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  return service && QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
}

}  // namespace platform
