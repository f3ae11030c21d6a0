/*
 * Runs the scheduler program's command line: an option installs, removes, starts, stops or adjusts
 * the service and yields an exit code, while a start without an option hands the process to the
 * service dispatcher. SchedulerMain picks the branch and calls the routines above it, which open
 * handles of their own, act on the named service and report by return value. A failing step that
 * has a record goes through FormatServiceError, which reads the thread's last error code, so it
 * has to run before another platform call can change that code. SchedulerMain or the install
 * routine then prints the record or picks a sentence by its code.
 */
#include "agendasvc/ServiceControl.h"

#include "agendasvc/SchedulerLog.h"
#include "agendasvc/SchedulerService.h"
#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileSystem.h"
#include "platform/services/ServiceCapabilities.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/services/ServiceManager.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Counted in UTF-16 units, and applied to the caller's text, to the system message and again to
// the two joined.
constexpr int kMaxErrorText = 200;

// Writes by byte count instead of through a format, so a percent sign in the text stays as it is.
// The flush keeps the order right when lines on standard error follow or precede.
void Print(const CString& text) {
  const std::string utf8 = platform::ToUtf8(text.str());
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

void PrintError(const ServiceErrorInfo& record) {
  CString line;
  line.Format(u"(%u)%s\n", static_cast<unsigned>(record.code), record.text.GetString());
  Print(line);
}

// System messages may end in a line break or contain one; both characters are removed throughout,
// so that the record prints as a single line.
CString SystemMessage(DWORD error) {
  CString text(platform::Win32ErrorText(error));
  text.Remove(u'\r');
  text.Remove(u'\n');
  return text.Left(kMaxErrorText);
}

// The wait of StartServiceAndWait and StopServiceAndWait: a poll at most
// every second until the state or the end of the time.
bool PollForState(SC_HANDLE service, DWORD state, DWORD waitMs) {
  // Only the sleeps are counted, not the time the queries take. With waitMs 2500 the sleeps are
  // 1000, 1000 and 500, with four queries in all; with 0 there is one query and no sleep. A failed
  // query counts as "not yet" and is tried again.
  DWORD remaining = waitMs;
  SERVICE_STATUS status{};
  while (true) {
    if (platform::QueryServiceStatus(service, &status) && status.dwCurrentState == state) return true;
    if (remaining == 0) return false;
    const DWORD step = std::min<DWORD>(1000, remaining);
    platform::Sleep(step);
    remaining -= step;
  }
}

// Opens the named service through a manager handle of its own, and records
// which of the two opens failed as every command reports it.
bool OpenNamedService(const char16_t* machine, const char16_t* name, ServiceErrorInfo* record,
                      platform::ScopedServiceHandle& manager, platform::ScopedServiceHandle& service) {
  // Both handles belong to the caller, who declares the manager first; the service handle is thus
  // destroyed before the manager it was opened through.
  manager = platform::ScopedServiceHandle(platform::OpenSCManager(machine, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorOpenManager, kTextOpenManager);
    return false;
  }
  service = platform::ScopedServiceHandle(platform::OpenService(manager.Get(), name, SERVICE_ALL_ACCESS));
  if (!service) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorOpenService, kTextOpenService);
    return false;
  }
  return true;
}

// Accepts the slash as well, so an absolute path as the first argument is also taken for an
// option.
bool IsOption(const char* arg) { return arg && (arg[0] == '-' || arg[0] == '/'); }

bool EqualsWordNoCase(const char* arg, const char* word) {
  return CString(arg).CompareNoCase(CString(word)) == 0;
}

}  // namespace

void FormatServiceError(ServiceErrorInfo* record, DWORD flags, DWORD code, const CString& text) {
  if (!record) return;
  // Read before any string work, which could change the code, and put back at the end so that the
  // caller still finds it.
  const DWORD lastError = platform::GetLastError();
  record->code = code;
  CString combined;
  if (flags & kFormatText) {
    combined = text.Left(kMaxErrorText);
    if (flags & kFormatSystemMessage) combined += u":";
  }
  if (flags & kFormatSystemMessage) combined += SystemMessage(lastError);
  // The joined text is cut once more: a text of 20 characters and the colon leave 179 for the
  // system message, whose end is lost first.
  record->text = combined.Left(kMaxErrorText);
  platform::SetLastError(lastError);
}

// Makes the entry only; it neither starts the service nor sets its description. An existing
// service of the same name is not looked for beforehand, so whatever CreateService refuses ends in
// the record with the system's message.
BOOL CreateServiceEntry(const char16_t* machine, const char16_t* name, const CString& programPath,
                        const char16_t* displayName, DWORD startType, const std::vector<CString>& dependencies,
                        ServiceErrorInfo* record) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(machine, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorOpenManager, kTextOpenManager);
    return FALSE;
  }
  // An automatic service also gets its systemd unit, so that it starts at boot.
  const DWORD flags = startType == SERVICE_AUTO_START ? platform::kCreateSystemdUnit : 0;
  platform::ScopedServiceHandle service(platform::CreateService(
      manager.Get(), name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
      startType, SERVICE_ERROR_NORMAL, {programPath}, dependencies, flags));
  if (!service) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorCreateService, kTextCreateService);
    return FALSE;
  }
  return TRUE;
}

BOOL SetServiceDescription(const char16_t* machine, const char16_t* name, const CString& description,
                           ServiceErrorInfo* record) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(machine, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorOpenManager, kTextOpenManager);
    return FALSE;
  }
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), name, SERVICE_ALL_ACCESS));
  // Holds just a pointer into the description's buffer, so the string must outlive the
  // ChangeServiceConfig2 call.
  SERVICE_DESCRIPTIONW info{description.GetString()};
  // The order matters: an empty service handle ends the test before the change is tried. Both
  // failures give the same code and text; the system message tells them apart.
  if (!service || !platform::ChangeServiceConfig2(service.Get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorOpenService, kTextOpenService);
    return FALSE;
  }
  return TRUE;
}

// Succeeds only when the start is accepted and the service is seen running within waitMs. The
// record gets no system message here, because after a wait that ran out the last error need not
// belong to the start.
BOOL StartServiceAndWait(const char16_t* machine, const char16_t* name, DWORD waitMs, ServiceErrorInfo* record) {
  platform::ScopedServiceHandle manager, service;
  if (!OpenNamedService(machine, name, record, manager, service)) return FALSE;
  if (platform::StartService(service.Get()) && PollForState(service.Get(), SERVICE_RUNNING, waitMs)) return TRUE;
  FormatServiceError(record, kFormatText, kErrorStartService, kTextStartService);
  return FALSE;
}

BOOL StopServiceAndWait(const char16_t* machine, const char16_t* name, DWORD waitMs, ServiceErrorInfo* record) {
  platform::ScopedServiceHandle manager, service;
  if (!OpenNamedService(machine, name, record, manager, service)) return FALSE;
  SERVICE_STATUS status{};
  // A service that is stopped already has nothing left to do.
  if (platform::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_STOPPED) return TRUE;
  // The stop control only asks for the stop; the poll finds out whether it took place. A refused
  // control skips the wait.
  if (platform::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status) &&
      PollForState(service.Get(), SERVICE_STOPPED, waitMs))
    return TRUE;
  FormatServiceError(record, kFormatText, kErrorStopService, kTextStopService);
  return FALSE;
}

BOOL StopAndDeleteService(const char16_t* machine, const char16_t* name, DWORD waitMs, ServiceErrorInfo* record) {
  platform::ScopedServiceHandle manager, service;
  if (!OpenNamedService(machine, name, record, manager, service)) return FALSE;
  SERVICE_STATUS status{};
  // A service that is not running refuses the control, and the wait is skipped. The result of the
  // poll is not used: the delete is tried even when the service is still running after waitMs, and
  // its result alone decides the return value.
  if (platform::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status))
    PollForState(service.Get(), SERVICE_STOPPED, waitMs);
  if (!platform::DeleteService(service.Get())) {
    FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorDeleteService, kTextDeleteService);
    return FALSE;
  }
  return TRUE;
}

// TRUE means that the service exists and could be opened, not that it received the control.
BOOL SendLogLevelControl(const char16_t* machine, const char16_t* name) {
  platform::ScopedServiceHandle manager(platform::OpenSCManager(machine, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return FALSE;
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), name, SERVICE_ALL_ACCESS));
  if (!service) return FALSE;
  SERVICE_STATUS status{};
  // A stopped service reads the stored level at its next start.
  platform::ControlService(service.Get(), kLogLevelControl, &status);
  return TRUE;
}

bool InstallSchedulerService(const CString& startType) {
  const std::string self = platform::ModuleLinuxPath(nullptr);
  // Checked before anything is registered, since this path becomes the command of the service
  // entry. The limit of 512 is in bytes of UTF-8, not characters.
  if (self.empty() || self.size() > 512) {
    CString line;
    line.Format(u"Unable to install %s - can not get moudle file name\n", kSchedulerDisplayName);
    Print(line);
    return false;
  }
  ServiceErrorInfo record;
  // Only the exact lower-case word "manual" gives a start on demand; any other text, even an empty
  // one, gives automatic start.
  const DWORD start = startType == u"manual" ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
  if (!CreateServiceEntry(nullptr, kSchedulerServiceName, CString(platform::FromUtf8(self)), kSchedulerDisplayName,
                          start, {}, &record)) {
    PrintError(record);
    return false;
  }
  const CString description(platform::FromCodePage(platform::ToCodePage(kSchedulerDescription)));
  // Neither the result nor an error record is asked for: the entry already exists, and a missing
  // description does not make the installation fail.
  SetServiceDescription(nullptr, kSchedulerServiceName, description, nullptr);
  return true;
}

void ShowUsage(const CString& programPath) {
  // The later of the two separators wins. For "/usr/bin/agenda" the last one is at 8 and Mid(9)
  // gives "agenda"; without a separator both searches give -1 and Mid(0) keeps the whole name.
  int cut = std::max(programPath.ReverseFind(u'\\'), programPath.ReverseFind(u'/'));
  CString line;
  line.Format(u"%s   [option]\n", programPath.Mid(cut + 1).GetString());
  Print(line);
  line.Format(u"%s\n", u"option:");
  Print(line);
  // In each row the first cell is the format and the second its argument, so the option is printed
  // ahead of the description. A new row needs exactly one %s in its first cell.
  const char16_t* rows[][2] = {
      {u"%s ---------help\t\t\t\t\t   \n", u"-?\t        \t  "},
      {u"%s ---------install it as a service   \n", u"-install [-auto]          "},
      {u"%s ---------start service             \n", u"-start\t\t\t  "},
      {u"%s ---------stop  service             \n", u"-stop\t\t\t  "},
      {u"%s ---------remove  the service       \n", u"-remove\t\t\t  "},
      {u"%s ---------set service log level     \n", u"-loglevel [0|1|2]\t  "},
  };
  for (const auto& row : rows) {
    line.Format(row[0], row[1]);
    Print(line);
  }
}

// Only the first argument selects an option, in any letter case. A first argument without a
// leading dash or slash is ignored and leads to the service path like an empty command line.
int SchedulerMain(int argc, char** argv) {
  const CString program(argc > 0 ? argv[0] : "QvrAgendasvc");
  if (argc > 1 && IsOption(argv[1])) {
    // Drops a single character, so "--help" arrives here as "-help", which the help branch
    // compares with.
    const char* word = argv[1] + 1;
    if (EqualsWordNoCase(word, "install")) {
      bool automatic = false;
      // Both "auto" and "-auto" are accepted. The test of second[0] keeps second + 1 inside the
      // string when the argument is empty. With any other number of arguments the start stays
      // manual.
      if (argc == 3) {
        const char* second = argv[2];
        automatic = EqualsWordNoCase(second, "auto") || (second[0] && EqualsWordNoCase(second + 1, "auto"));
      }
      return InstallSchedulerService(automatic ? u"auto" : u"manual") ? 0 : 1;
    }
    if (EqualsWordNoCase(word, "remove")) {
      ServiceErrorInfo record;
      if (StopAndDeleteService(nullptr, kSchedulerServiceName, 30000, &record)) return 0;
      PrintError(record);
      return 1;
    }
    // "start" and "stop" print nothing on standard output; a failure is named on standard error.
    if (EqualsWordNoCase(word, "start") || EqualsWordNoCase(word, "stop")) {
      const bool start = EqualsWordNoCase(word, "start");
      ServiceErrorInfo record;
      // Both functions have the same signature, so the conditional can choose between them. The
      // 5000 ms have to agree with the "5 seconds" in the sentences below.
      if ((start ? StartServiceAndWait : StopServiceAndWait)(nullptr, kSchedulerServiceName, 5000, &record)) return 0;
      const char* why = record.code == kErrorOpenManager ? "the service manager cannot be opened"
                        : record.code == kErrorOpenService ? "the service is not installed (use -install)"
                        : start ? "it was not running within 5 seconds (see Logs/Scheduler.log)"
                                : "it had not stopped within 5 seconds";
      std::fprintf(stderr, "QvrAgendasvc: the service QvrAgendasvc did not %s: %s (%u)\n", start ? "start" : "stop",
                   why, static_cast<unsigned>(record.code));
      return 1;
    }
    if (EqualsWordNoCase(word, "loglevel")) {
      // A missing level, or one argument too many, becomes an empty string and so fails the check
      // that follows.
      const std::string value = argc == 3 ? argv[2] : "";
      if (value != "0" && value != "1" && value != "2") {
        Print(u"\nerror command format or content!\n");
        ShowUsage(program);
        return 1;
      }
      CSchedulerLog log;
      const CString text(value.c_str());
      // Stored before the control goes out, so that the new level is already in place when the
      // service handles it.
      const bool stored = log.WriteLogLevel(text);
      CString line;
      const bool sent = SendLogLevelControl(nullptr, kSchedulerServiceName);
      // The check above left a single digit, so the subtraction gives 0, 1 or 2.
      line.Format(sent ? u"set loglevel to %d   " : u"set loglevel to %d   fail!", value[0] - '0');
      Print(line);
      // Both steps must succeed for exit code 0; the control is sent even if the level could not
      // be stored.
      return stored && sent ? 0 : 1;
    }
    if (EqualsWordNoCase(word, "debug")) return RunSchedulerInConsole() == 0 ? 0 : 1;
    // "--help" is how a Linux user asks; it is the help option, not an unknown one.
    if (EqualsWordNoCase(word, "?") || EqualsWordNoCase(word, "help") || EqualsWordNoCase(word, "-help")) {
      ShowUsage(program);
      return 0;
    }
    std::fprintf(stderr, "QvrAgendasvc: unknown option %s; the options are:\n", argv[1]);
    ShowUsage(program);
    // Differs from the 1 of a known option that failed, so a script can tell the two apart.
    return 2;
  }

  // Before the dispatcher's first thread, so that every thread of the
  // service holds no more than its jobs need. The bounding set keeps the
  // backup service's too, with CAP_SETPCAP, by which that service narrows
  // its own bounding set: a job starts that service when it does not run.
  if (const DWORD error =
          platform::LimitProcessCapabilities(platform::kSchedulerCapabilities, platform::kSchedulerBound))
    std::fprintf(stderr, "QvrAgendasvc: the capabilities its jobs do not need cannot be dropped: %s\n",
                 platform::ToUtf8(platform::Win32ErrorText(error)).c_str());
  // The pair of null pointers ends the table; the dispatcher reads entries up to it.
  static const SERVICE_TABLE_ENTRYW table[] = {{kSchedulerServiceName, SchedulerServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcher(table)) {
    // Started from a console without an option: nothing to do.
    if (platform::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr,
                   "QvrAgendasvc: not started by the service manager; install and start the service with "
                   "-install and -start, run it here with -debug, or see -? for the options\n");
      return 0;
    }
    // Any other dispatcher failure goes to the scheduler's own log. The folder is set before the
    // write, with the trailing backslash added here, and is left as it was when no data folder is
    // known.
    CSchedulerLog& log = CSchedulerService::Instance().Log();
    const CString data = GetAppDataFolder();
    if (!data.IsEmpty()) log.SetDataFolder(data + u"\\");
    log.WriteBoth(kTextStartDispatcher, 2, true);
  }
  return 0;
}
