/*
 * Installs, removes and runs the service, depending on the command line. Installing writes
 * registry keys, two D-Bus files and, on request, a service entry; the LocalService value left in
 * the registry later decides whether a start without a switch goes through the service dispatcher
 * or stays in the foreground. Both ways end in the same server body, which claims the bus name,
 * starts the disk monitor, the dispatcher and the controller, and then sits in one poll loop.
 * Control requests and signals reach that loop only through an eventfd held in a global, and
 * leaving the loop starts the shutdown in a fixed order.
 */
#include "twinsvc/ServiceHost.h"

#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/eventlog/EventLog.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "platform/resources/StringResources.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceRecord.h"
#include "resources/twinsvc/TwinsvcStrings.h"
#include "twinsvc/BusObjects.h"
#include "twinsvc/CallerRights.h"
#include "twinsvc/Logger.h"
#include "twinsvc/implementation/CompletionPortDispatcher.h"
#include "twinsvc/implementation/DiskMonitor.h"
#include "twinsvc/implementation/JobOwner.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace twinsvc {

namespace {

constexpr char16_t kClassesRoot[] = u"SOFTWARE\\Classes";
constexpr char16_t kEventLogKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Twinsvc";
constexpr char16_t kTypeLibDescription[] = u"Twinsvc 1.0 Type Library";

// One row of the table that WriteClasses turns into registry keys and RemoveClasses deletes again.
// Both walk the same table, so a row added here is registered and removed without further code.
struct ClassEntry {
  const char16_t* clsid;
  const char16_t* progId;
  const char16_t* versionIndependent;
  const char16_t* friendlyName;
};

const ClassEntry kClasses[] = {
    {u"{8AA41EE8-42AD-4543-A03C-8872DB56F0DE}", u"Twinsvc.DirectorySource.1", u"Twinsvc.DirectorySource",
     u"CDirectorySource Object"},
    {u"{74ACE48A-64C3-4646-ACB9-1C6B7E55EFFD}", u"Twinsvc.Job.1", u"Twinsvc.Job", u"CJob Object"},
    {u"{492E610D-B14B-40BC-AA28-31BE1E5BC220}", u"Twinsvc.JobController.1", u"Twinsvc.JobController",
     u"CJobController Object"},
};

// The stop control and the signals of a foreground run end the loop
// through this descriptor.
std::atomic<int> g_stopFd{-1};
// Stays null in a foreground run, which turns every ReportStatus call into a no-op.
SERVICE_STATUS_HANDLE g_status = nullptr;
// Set once in TwinsvcMain, before the dispatcher can call ServiceMain. It decides whether
// RunServer reports the running state and whether LogEvent also prints to standard error.
bool g_asService = false;

CString Classes(const CString& sub) { return CString(kClassesRoot) + u"\\" + sub; }

// Registers the string table itself, so it does not depend on StartUp having run. A text that is
// missing and one that is empty both give the fallback.
CString Text(UINT id, const char16_t* fallback) {
  RegisterTwinsvcStrings();
  CString text = platform::LoadResourceString("Twinsvc", id);
  return text.IsEmpty() ? CString(fallback) : text;
}

// An information entry under the service's source; outside the service it
// also goes to the console.
void LogEvent(const CString& text) {
  // Without an event source the entry is dropped silently; reporting must not stop the work that
  // is being reported.
  if (HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, kServiceName)) {
    const char16_t* strings[1] = {text.GetString()};
    platform::ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    platform::DeregisterEventSource(source);
  }
  if (!g_asService) std::cerr << platform::ToUtf8(text.str()) << "\n";
}

// What a message box told the user: standard error and the event log.
void MessageBox(const CString& text) {
  if (HEVENTSOURCE source = platform::RegisterEventSourceW(nullptr, kServiceName)) {
    const char16_t* strings[1] = {text.GetString()};
    platform::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    platform::DeregisterEventSource(source);
  }
  std::cerr << platform::ToUtf8(std::u16string(kServiceName)) << ": " << platform::ToUtf8(text.str()) << "\n";
}

std::string ProgramPath() { return platform::ModuleLinuxPath(nullptr); }

// The program's path with its extension replaced.
std::string BesideProgram(const char* extension, const char* fallback) {
  // A dot counts as the start of an extension only behind the last slash. In /opt/app.d/Twinsvc
  // the dot is at 8 and the slash at 10, so nothing is cut and ".ini" is appended;
  // /opt/Twinsvc.bin becomes /opt/Twinsvc.ini.
  std::string path = ProgramPath();
  if (path.empty()) return fallback;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + extension;
}

// Where the program's Linux path has no Windows form, the Linux path itself is recorded, so the
// registry values are still filled.
CString ProgramWindowsPath() {
  auto windows = platform::ToWindowsPath(ProgramPath());
  return windows ? *windows : CString(platform::FromUtf8(ProgramPath()));
}

// Writes a sibling file and renames it over the target, so a reader finds either the old content
// or the complete new one. The sibling lies in the same folder because rename cannot cross file
// systems. False means the target was not replaced.
bool WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  std::string folder = path.substr(0, path.rfind('/'));
  // Each missing parent, root's and readable by everyone.
  for (size_t at = 1; at != std::string::npos && at <= folder.size();) {
    // For /usr/share/dbus-1 the passes create /usr, then /usr/share, and at npos the whole folder,
    // which ends the loop. The results of mkdir are ignored because existing folders fail too; a
    // folder that is really missing makes the open below fail.
    at = folder.find('/', at + 1);
    ::mkdir(folder.substr(0, at).c_str(), 0755);
  }
  const std::string temporary = path + ".new";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of writing
  // through it.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // A short write counts as a failure. fchmod is needed besides the mode given to open, since the
  // umask takes bits from that one and a leftover file would keep its old mode. fsync comes before
  // the rename so that the new name does not appear ahead of its data.
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                  ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The system bus lets no one own a name by default, so requestName in RunServer depends on this
// policy being installed.
const char kPolicy[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<!-- The continuous protection service: root owns the name, anyone may\n"
    "     call it; the service checks every call itself. -->\n"
    "<busconfig>\n"
    "  <policy user=\"root\">\n"
    "    <allow own=\"Keepline.Twinsvc\"/>\n"
    "  </policy>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"Keepline.Twinsvc\"/>\n"
    "    <allow receive_sender=\"Keepline.Twinsvc\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// Creates the key if needed and sets its default value, the one with the empty name. Returns 0 or
// the Win32 error.
DWORD SetDefault(const CString& path, const CString& value) {
  platform::RegistryKey key;
  DWORD e = platform::RegistryKey::Create(platform::Hive::LocalMachine, path, key);
  return e ? e : key.SetString(u"", value);
}

// The first error sticks: each later step is guarded by e, so the caller gets the code of the step
// that failed and not of a later one.
DWORD WriteClasses() {
  // The quotes keep a program path with blanks together as one command.
  const CString program = u"\"" + ProgramWindowsPath() + u"\"";
  DWORD e = 0;
  for (const ClassEntry& c : kClasses) {
    const CString clsidKey = Classes(CString(u"CLSID\\") + c.clsid);
    // The old class key goes first, so that the new values are written to a fresh key. The result
    // is ignored because on a first registration there is nothing to delete.
    platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, clsidKey);
    e = e ? e : SetDefault(Classes(c.progId), c.friendlyName);
    e = e ? e : SetDefault(Classes(CString(c.progId) + u"\\CLSID"), c.clsid);
    e = e ? e : SetDefault(Classes(c.versionIndependent), c.friendlyName);
    e = e ? e : SetDefault(Classes(CString(c.versionIndependent) + u"\\CLSID"), c.clsid);
    e = e ? e : SetDefault(Classes(CString(c.versionIndependent) + u"\\CurVer"), c.progId);
    e = e ? e : SetDefault(clsidKey, c.friendlyName);
    e = e ? e : SetDefault(clsidKey + u"\\ProgID", c.progId);
    e = e ? e : SetDefault(clsidKey + u"\\VersionIndependentProgID", c.versionIndependent);
    if (!e) {
      platform::RegistryKey key;
      e = platform::RegistryKey::Create(platform::Hive::LocalMachine, clsidKey + u"\\Programmable", key);
    }
    e = e ? e : SetDefault(clsidKey + u"\\LocalServer32", program);
    if (!e) {
      platform::RegistryKey key;
      // Opening is enough here, as the SetDefault just above has created the key; had it failed, e
      // would have skipped this block.
      e = platform::RegistryKey::Open(platform::Hive::LocalMachine, clsidKey + u"\\LocalServer32", key);
      e = e ? e : key.SetString(u"ThreadingModel", u"");
    }
    e = e ? e : SetDefault(clsidKey + u"\\TypeLib", kAppId);
    if (!e) {
      platform::RegistryKey key;
      e = platform::RegistryKey::Open(platform::Hive::LocalMachine, clsidKey, key);
      e = e ? e : key.SetString(u"AppID", kAppId);
    }
  }
  return e;
}

void RemoveClasses() {
  for (const ClassEntry& c : kClasses) {
    platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, Classes(c.progId));
    platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, Classes(c.versionIndependent));
    platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, Classes(CString(u"CLSID\\") + c.clsid));
  }
}

// ---------------------------------------------------------------------------
// The run

std::string OperatingSystemText() {
  // Joins the distribution's name with what uname reports. Either part may be missing, and with
  // neither the result is empty, so this only suits a log line.
  std::string name;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // "PRETTY_NAME=" has 12 characters. The value may stand in single or double quotes, and
    // stripping takes one character from each end.
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
  }
  struct utsname u {};
  if (::uname(&u) == 0) {
    if (!name.empty()) name += " ";
    name += std::string(u.sysname) + " " + u.release + " (" + u.version + ") " + u.machine;
  }
  return name;
}

// Looks up the effective user, whose rights the process really uses. When the account has no
// passwd entry, or the lookup fails, the numeric id is returned instead.
std::string ProcessUserName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(::geteuid());
}

// Controls are accepted only in the running state; while starting and once stopped the mask is 0.
// The exit code matters for the final SERVICE_STOPPED report, where ServiceMain passes the result
// of RunServer.
void ReportStatus(DWORD state, DWORD exitCode = 0) {
  if (!g_status) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  platform::SetServiceStatus(g_status, &status);
}

// Also runs inside a signal handler, so it may do no more than load the atomic and call write,
// which is async-signal-safe; no logging, locking or allocation belongs here. Before RunServer has
// set the descriptor it is -1 and the call does nothing. RunServer leaves the eventfd open, so a
// late call during shutdown still writes to the same object.
void Stop() {
  const int fd = g_stopFd.load();
  const std::uint64_t one = 1;
  if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
    // A full counter already asks the loop to stop.
  }
}

// Called by the service layer with each control. It only wakes the loop; the shutdown itself
// happens in RunServer after RunLoop has returned.
void Handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    // The service layer hands SIGTERM on as shutdown, and SIGTERM is all
    // systemd sends to stop a unit: ignored, `systemctl stop` would wait
    // for its time-out and a removed unit would leave the process running.
    case SERVICE_CONTROL_SHUTDOWN:
      Stop();
      break;
    // These need no action, but they have their own cases because the default branch would log
    // them as bad requests.
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      LogEvent(u"Bad service request");
  }
}

extern "C" void OnStopSignal(int) { Stop(); }

// A clock change cancels this timer: it is armed at the far end of time,
// absolute on the realtime clock, with cancel-on-set.
void ArmClockWatch(int fd) {
  struct itimerspec spec {};
  spec.it_value.tv_sec = static_cast<time_t>(0x7FFFFFFF);
  ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

// Everything the bus service does on this thread happens in one pass: drain the bus, collect,
// deliver events, drain again, then sleep in poll until the bus, the clock, the service or a stop
// request has something. It returns on a stop, a bus error or a failed poll; the caller does the
// shutdown.
void RunLoop(sdbus::IConnection& connection, BusService& service, int stopFd) {
  const int clockFd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (clockFd >= 0) ArmClockWatch(clockFd);
  for (;;) {
    try {
      // The connection may hold messages it has already read, and those do not make its descriptor
      // readable. It therefore has to be processed until it reports nothing left before the loop
      // sleeps, here and once more after the events went out.
      while (connection.processPendingRequest()) {
      }
      service.Collect();
      service.DeliverEvents();
      while (connection.processPendingRequest()) {
      }
    } catch (const sdbus::Error& e) {
      // sdbus::Error derives from std::exception, so its handler must stand before the general
      // one; otherwise a lost bus would be logged as a failed call and the loop would go on.
      TWINSVC_LOG(service_logger(), LM_ERROR, u"The bus connection failed: %s\n",
                  CString(platform::FromUtf8(e.getMessage())).GetString());
      break;
    } catch (const std::exception& e) {
      // One call that failed in an unforeseen way must not end the service.
      TWINSVC_LOG(service_logger(), LM_ERROR, u"A call failed: %s\n", CString(platform::FromUtf8(e.what())).GetString());
    }
    const sdbus::IConnection::PollData data = connection.getEventLoopPollData();
    int timeout = -1;
    // The bus gives microseconds and poll wants milliseconds, so the value is rounded up: 1500
    // becomes 2, and 400 becomes 1 and not 0, which would make the loop spin until the time is
    // reached. With no timeout -1 stays, and poll waits for a descriptor.
    if (auto relative = data.getRelativeTimeout()) timeout = static_cast<int>((relative->count() + 999) / 1000);
    // poll ignores entries with a negative descriptor and reports no events for them, so a failed
    // timerfd_create costs only the clock watch. The service's own descriptor is not tested below:
    // waking up is enough, as the next pass begins with draining, Collect and DeliverEvents.
    struct pollfd fds[4] = {{data.fd, data.events, 0},
                            {clockFd, POLLIN, 0},
                            {service.EventFd(), POLLIN, 0},
                            {stopFd, POLLIN, 0}};
    // A signal that interrupts poll is no error. If it called Stop, the eventfd is readable and
    // the next poll returns at once.
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) break;
    if (fds[3].revents & POLLIN) break;
    if (clockFd >= 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t expirations;
      // After the realtime clock was set, read fails with ECANCELED; an ordinary expiry returns a
      // count and posts nothing.
      if (::read(clockFd, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
        // Every scheduled job computes its next run anew.
        Completion_Port_Dispatcher::instance().post_clock_change();
      }
      // The watch is set again after either outcome, so that later clock changes are noticed as
      // well.
      ArmClockWatch(clockFd);
    }
  }
  if (clockFd >= 0) ::close(clockFd);
}

// The service's body, on the thread that is its main thread. 0 or the
// error that ended the start.
DWORD RunServer() {
  // Comes first, so that a stop during start-up is not lost: it stays in the counter, and
  // RunLoop's first poll sees it.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_stopFd = stopFd;
  // The service is built on a reference to the connection. Declared after it, it is destroyed
  // before it on every early return; the reset at the end keeps the same order.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<BusService> service;
  try {
    connection = sdbus::createSystemBusConnection();
    service = std::make_unique<BusService>(*connection);
    // The objects are exported before the name is requested, so that a client who sees the name
    // also finds them.
    service->Export();
    connection->requestName(kBusName);
  } catch (const sdbus::Error& e) {
    MessageBox(CString(platform::FromUtf8("Unable to serve on the system bus: " + e.getMessage())));
    return ERROR_SERVICE_SPECIFIC_ERROR;
  }
  // Calls that come now wait until the loop runs, with the job files
  // loaded by then.
  TWINSVC_LOG(service_logger(), LM_DEBUG, u"%s\n", CString(platform::FromUtf8(OperatingSystemText())).GetString());
  TWINSVC_LOG(service_logger(), LM_DEBUG, u"The user name of the current process is %s.\n",
              CString(platform::FromUtf8(ProcessUserName())).GetString());
  CString text;
  // From here on each failed step stops the disk monitor if it was already started, logs or passes
  // on the error and returns a non-zero code, as 0 would read as a normal end.
  if (Disk_Monitor::instance().start() != 0) {
    const DWORD e = platform::GetLastError();
    text.Format(u"Unable to initialize disk monitor, err=%u.", e);
    LogEvent(text);
    return e ? e : ERROR_GEN_FAILURE;
  }
  if (Completion_Port_Dispatcher::instance().start() != 0) {
    const DWORD e = platform::GetLastError();
    text.Format(u"Unable to initialize global I/O completion port dispatcher, err=%u.", e);
    LogEvent(text);
    Disk_Monitor::instance().stop();
    return e ? e : ERROR_GEN_FAILURE;
  }
  const HRESULT hr = service->StartController();
  if (FAILED(hr)) {
    Disk_Monitor::instance().stop();
    // HRESULT_CODE keeps the low 16 bits: 0x80070005 gives 5. A failure whose low bits are zero
    // would look like success, hence the general error in its place.
    return HRESULT_CODE(hr) ? HRESULT_CODE(hr) : ERROR_GEN_FAILURE;
  }
  // The running state is reported only now, when the controller has started, because from this
  // report on the service accepts stop and shutdown controls.
  if (g_asService) {
    ReportStatus(SERVICE_RUNNING);
    LogEvent(u"Service started");
  }
  // Blocks for the service's whole life. Afterwards the monitor stops first, then the service
  // shuts down while its connection still exists, then the name is released and the objects are
  // destroyed.
  RunLoop(*connection, *service, stopFd);
  Disk_Monitor::instance().stop();
  service->Shutdown();
  try {
    connection->releaseName(kBusName);
  } catch (const sdbus::Error&) {
    // The bus has gone; nothing is left to let go of.
  }
  service.reset();
  if (g_asService) LogEvent(u"Service stopped");
  return 0;
}

// The handler must be registered first, because ReportStatus needs the handle it returns.
// RunServer reports the running state itself and returns only at the end, so the last line always
// closes the sequence, with 0 or the error that ended the start.
void ServiceMain(DWORD, LPWSTR*) {
  g_status = platform::RegisterServiceCtrlHandler(kServiceName, Handler);
  if (!g_status) {
    LogEvent(u"Handler not installed");
    return;
  }
  ReportStatus(SERVICE_START_PENDING);
  const DWORD result = RunServer();
  ReportStatus(SERVICE_STOPPED, result);
}

void StartUp() {
  // The service log in the data folder, named after the program.
  const std::string program = ProgramPath();
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is the name. A dot at
  // position 0 is not an extension: .tool keeps its name and would log to .tool.log.
  std::string base = program.empty() ? "Twinsvc" : program.substr(program.rfind('/') + 1);
  if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  const CString folder = GetAppDataFolder();
  const CString logPath = folder.IsEmpty() || program.empty()
                              ? CString(u"Twinsvc.log")
                              : folder + u"\\" + CString(platform::FromUtf8(base + ".log"));
  // The service's log names every user's files: root's and the
  // administrators' alone.
  service_logger().set_on_open(
      [group = AdministratorsGroupId()](int fd) { share_job_file(fd, Job_Readers{group, {}}); });
  // The callback above has to be set by now, as open runs it on the file. A log that cannot be
  // opened is only reported as an event; the start goes on.
  if (service_logger().open(logPath.GetString()) != 0) {
    CString text;
    text.Format(u"Unable to initialize global logger, err=%u", platform::GetLastError());
    LogEvent(text);
  }
  service_logger().load_settings(BesideProgram(".ini", "Twinsvc.ini"));
  // The texts: the language's override files first, the built-in table last.
  RegisterTwinsvcStrings();
}

}  // namespace

std::string PolicyFilePath() { return platform::UnderMachineRoot("etc/dbus-1/system.d/Keepline.Twinsvc.conf"); }
std::string InterfaceFilePath() {
  return platform::UnderMachineRoot("usr/share/dbus-1/interfaces/Keepline.Twinsvc.xml");
}

// The first argument that starts with - or / and has at least one more character decides, without
// regard to case; later ones are not looked at. Others are skipped: "x -Service" gives Service,
// while "x" alone gives None, which TwinsvcMain then refuses because the list is not empty.
HostSwitch ParseSwitch(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    const std::u16string word = platform::FromUtf8(a.substr(1));
    if (platform::EqualsNoCase(word, u"RegServer")) return HostSwitch::RegServer;
    if (platform::EqualsNoCase(word, u"Service")) return HostSwitch::Service;
    if (platform::EqualsNoCase(word, u"UnregServer")) return HostSwitch::UnregServer;
    // "--help" and any other word after a switch character is no switch of ours: it must not start the server.
    return HostSwitch::Unknown;
  }
  return HostSwitch::None;
}

namespace {

// The service manager of the machine root starts an automatic service only
// when asked; at boot that is systemd's work, through the unit written with
// the service. Said on the console, as nothing else tells the one installing.
void SayHowItStartsAtBoot() {
  const std::string unit = platform::ServiceSystemdUnitPath(kServiceName);
  struct stat st {};
  // This folder exists only where systemd is the running init, which is the usual test for it.
  const bool systemd = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  if (systemd && platform::MachineRoot() == "/") {
    // systemctl names the unit by its file's name, not by the service's.
    std::string name = unit.substr(unit.rfind('/') + 1);
    // Cuts the 8 characters of ".service": Twinsvc.service has 15 and keeps the first 7. A name
    // that is nothing but the suffix is left alone.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".service") == 0) name.resize(name.size() - 8);
    std::printf("Twinsvc: the service Twinsvc is installed for automatic start; %s starts it at boot once "
                "enabled (systemctl enable %s); until then Svcwarden -s Twinsvc starts it\n",
                unit.c_str(), name.c_str());
  } else {
    std::printf("Twinsvc: the service Twinsvc is installed for automatic start, but %s, so nothing starts it at "
                "boot: start it with Svcwarden -s Twinsvc (the unit %s is written for a machine that runs systemd)\n",
                systemd ? "this machine root is not the system's" : "no systemd runs here", unit.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

// Works in stages: registry keys, the two bus files, the LocalService value, and last the service
// entry. A failed stage returns its error at once and leaves the earlier ones in place; running it
// again writes them anew.
DWORD RegisterServer(bool asService) {
  DWORD e = WriteClasses();
  e = e ? e : SetDefault(Classes(CString(u"AppID\\") + kAppId), kServiceName);
  if (!e) {
    platform::RegistryKey key;
    e = platform::RegistryKey::Create(platform::Hive::LocalMachine, Classes(u"AppID\\Twinsvc.EXE"), key);
    e = e ? e : key.SetString(u"AppID", kAppId);
  }
  if (!e) {
    platform::RegistryKey key;
    e = platform::RegistryKey::Create(platform::Hive::LocalMachine, kEventLogKey, key);
    e = e ? e : key.SetString(u"EventMessageFile", ProgramWindowsPath());
    // 7 is the sum of the error, warning and information event types (1, 2 and 4).
    e = e ? e : key.SetDword(u"TypesSupported", 7);
  }
  if (!e) {
    const CString typeLib = Classes(CString(u"TypeLib\\") + kAppId + u"\\1.0");
    e = SetDefault(typeLib, kTypeLibDescription);
    e = e ? e : SetDefault(typeLib + u"\\0\\win32", CString(platform::FromUtf8(InterfaceFilePath())));
  }
  if (e) {
    MessageBox(CString(u"Could not write the registration: ") + CString(platform::Win32ErrorText(e)));
    return e;
  }
  if (!WriteFileAtomically(InterfaceFilePath(), InterfaceDocument(), 0644) ||
      !WriteFileAtomically(PolicyFilePath(), kPolicy, 0644)) {
    e = platform::Win32FromErrno(errno);
    MessageBox(u"Could not write the bus policy");
    return e ? e : ERROR_WRITE_FAULT;
  }
  platform::RegistryKey appId;
  e = platform::RegistryKey::Open(platform::Hive::LocalMachine, Classes(CString(u"AppID\\") + kAppId), appId);
  if (e) return e;
  if (!asService) {
    // Switches an earlier service installation back to foreground starts, since TwinsvcMain tests
    // only for this value. That it may not exist is no error, so the result is ignored.
    appId.DeleteValue(u"LocalService");
    return 0;
  }
  e = appId.SetString(u"LocalService", kServiceName);
  if (e) return e;

  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    MessageBox(u"Could not open Service Manager");
    return platform::GetLastError();
  }
  // An existing service is left as it is.
  platform::ScopedServiceHandle existing(platform::OpenService(manager.Get(), kServiceName, SERVICE_QUERY_CONFIG));
  if (existing) return 0;
  const CString display = Text(kIdsDisplayName, kServiceName);
  // The command is the bare program path. Started without a switch, the program finds the
  // LocalService value and enters the dispatcher.
  platform::ScopedServiceHandle service(platform::CreateService(
      manager.Get(), kServiceName, display.GetString(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, {CString(platform::FromUtf8(ProgramPath()))}, {CString(u"RPCSS")},
      platform::kCreateSystemdUnit));
  if (!service) {
    const DWORD error = platform::GetLastError();
    MessageBox(u"Could not start service");
    return error ? error : ERROR_GEN_FAILURE;
  }
  const CString description = Text(kIdsDescription, u"");
  if (!description.IsEmpty()) {
    // The structure only points into the string, so description has to outlive the call. A
    // description that cannot be set does not fail the installation.
    SERVICE_DESCRIPTIONW info{description.GetString()};
    platform::ChangeServiceConfig2(service.Get(), SERVICE_CONFIG_DESCRIPTION, &info);
  }
  SayHowItStartsAtBoot();
  return 0;
}

// Deletes without checking whether each key or file exists, so it also clears up after a partial
// registration. Only the service manager steps that follow can return an error.
DWORD UnregisterServer() {
  RemoveClasses();
  platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, Classes(CString(u"AppID\\") + kAppId));
  platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, Classes(u"AppID\\Twinsvc.EXE"));
  platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, Classes(CString(u"TypeLib\\") + kAppId));
  platform::RegistryKey::DeleteKey(platform::Hive::LocalMachine, kEventLogKey);
  ::unlink(PolicyFilePath().c_str());
  ::unlink(InterfaceFilePath().c_str());

  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    MessageBox(u"Could not open Service Manager");
    return platform::GetLastError();
  }
  platform::ScopedServiceHandle service(
      platform::OpenService(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_DELETE));
  if (!service) {
    const DWORD e = platform::GetLastError();
    // Normal after a plain -RegServer, which creates no service entry.
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) return 0;
    MessageBox(u"Could not open service");
    return e;
  }
  SERVICE_STATUS status{};
  if (!platform::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD e = platform::GetLastError();
    // A service that is not running, or is already on its way to stop, is as good as stopped. Any
    // other refusal is reported, but the deletion is still tried.
    if (e != ERROR_SERVICE_NOT_ACTIVE && !(e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL &&
                                           platform::QueryServiceStatus(service.Get(), &status) &&
                                           status.dwCurrentState == SERVICE_STOP_PENDING))
      MessageBox(u"Could not stop service");
  } else {
    // Gives the service up to 30 seconds to finish its shutdown before its entry is deleted.
    platform::WaitForServiceState(service.Get(), SERVICE_STOPPED, 30000);
  }
  if (!platform::DeleteService(service.Get())) {
    MessageBox(u"Could not delete service");
    return platform::GetLastError();
  }
  return 0;
}

namespace {

int Usage() {
  std::fputs("usage: Twinsvc [-RegServer | -Service | -UnregServer]\n"
             "  without a switch it serves as the service Twinsvc (when installed with -Service) or in the foreground\n",
             stderr);
  return 2;
}

}  // namespace

// The arguments are checked before StartUp, so a mistyped call opens no log. The three switches
// return their Win32 error as the result, while a serving run ends in _exit and never returns to
// the caller.
int TwinsvcMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const HostSwitch choice = ParseSwitch(args);
  // An argument that is no switch asks for something this program does not do: say so, serve nothing.
  if (choice == HostSwitch::Unknown || (choice == HostSwitch::None && !args.empty())) return Usage();
  StartUp();
  switch (choice) {
    case HostSwitch::RegServer:
      return static_cast<int>(RegisterServer(false));
    case HostSwitch::Service:
      return static_cast<int>(RegisterServer(true));
    case HostSwitch::UnregServer:
      return static_cast<int>(UnregisterServer());
    default:
      break;
  }
  platform::RegistryKey appId;
  const DWORD e =
      platform::RegistryKey::Open(platform::Hive::LocalMachine, Classes(CString(u"AppID\\") + kAppId), appId);
  if (e) {
    std::fprintf(stderr, "Twinsvc: not registered on this machine (%s); run Twinsvc -RegServer or -Service first\n",
                 platform::ToUtf8(platform::Win32ErrorText(e)).c_str());
    return static_cast<int>(e);
  }
  CString localService;
  int result = 0;
  // The mere presence of the value, written by RegisterServer(true), selects the service path; its
  // text is not examined.
  if (appId.QueryString(u"LocalService", localService) == 0) {
    g_asService = true;
    // The null row ends the table. The call returns when the service has stopped, or with an error
    // if the dispatcher could not be reached.
    static const SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    if (!platform::StartServiceCtrlDispatcher(table)) result = static_cast<int>(platform::GetLastError());
  } else {
    // In the foreground no service layer turns signals into controls, so SIGTERM and Ctrl+C are
    // sent to Stop directly and lead to the same orderly shutdown.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    result = static_cast<int>(RunServer());
  }
  // The dispatcher's and the runtime's threads end with the process.
  std::fflush(nullptr);
  ::_exit(result);
}

}  // namespace twinsvc
