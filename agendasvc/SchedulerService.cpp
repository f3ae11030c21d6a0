#include "agendasvc/SchedulerService.h"

#include "agendasvc/AgentJobStarter.h"

#include "agendasvc/CommandChannel.h"
#include "agendasvc/CommandServer.h"
#include "agendasvc/IdleMonitor.h"
#include "agendasvc/JobDefinitionLoader.h"
#include "agendasvc/JobRunner.h"
#include "agendasvc/JobTableFile.h"
#include "agendasvc/LocalEvent.h"
#include "agendasvc/LocalHost.h"
#include "agendasvc/SchedulerLog.h"
#include "agendasvc/SchedulerTick.h"
#include "common/DataFolder.h"
#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/services/ServiceDispatcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

// Everything the running body owns. Made once per process and never freed:
// threads that are not waited for at stop keep using it until the process ends.
struct CSchedulerRuntime {
  CLocalEvent stopEvent{false, false};  // "_STOP_EVENT_"
  // "_EXIT_": manual reset, so that every thread waiting for it ends.
  CLocalEvent exitEvent{true, false};
  // Ends the main thread's wait early: a stop, or a job that just arrived.
  CLocalEvent mainWake{false, false};
  std::shared_ptr<CSchedulerChannelServer> channel;
  CString dataFolder;
  std::unique_ptr<CJobScheduler> table;
  CSystemClock clock;
  CIdleState idle;
  LocalHostIdentity identity;
  std::unique_ptr<CServiceManagerControl> backupService;
  std::unique_ptr<CJobRunner> runner;
  std::unique_ptr<CJobDefinitionLoader> loader;
  std::unique_ptr<CSchedulerTick> tick;
  std::unique_ptr<CSchedulerCommandServer> server;
  std::unique_ptr<CProcStatSource> cpuSource;
  std::unique_ptr<CIdleMonitor> idleMonitor;
  std::unique_ptr<CHeartbeat> heartbeat;
};

namespace {

void Print(const CString& text) {
  const std::string utf8 = platform::ToUtf8(text.str());
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

void RaiseThreadPriority() {
  // Above normal; without the right to raise it the thread keeps normal priority.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -1);
}

}  // namespace

CSchedulerService& CSchedulerService::Instance() {
  static CSchedulerService* service = new CSchedulerService();
  return *service;
}

CSchedulerService::CSchedulerService() : m_log(new CSchedulerLog()), m_runtime(new CSchedulerRuntime()) {}

BOOL CSchedulerService::ReportServiceStatus(DWORD state, DWORD serviceExitCode, DWORD waitHintMs,
                                            ServiceErrorInfo* record) {
  std::lock_guard guard(m_reportLock);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  status.dwWin32ExitCode = serviceExitCode != 0 ? DWORD{ERROR_SERVICE_SPECIFIC_ERROR} : DWORD{0};
  status.dwServiceSpecificExitCode = serviceExitCode;
  status.dwWaitHint = waitHintMs;
  if (state == SERVICE_STOPPED || state == SERVICE_RUNNING || state == SERVICE_PAUSED)
    m_checkPoint = 0;
  else
    ++m_checkPoint;
  status.dwCheckPoint = m_checkPoint;
  if (platform::SetServiceStatus(m_statusHandle, &status)) return TRUE;
  FormatServiceError(record, kFormatText | kFormatSystemMessage, kErrorReportStatus, kTextReportStatus);
  return FALSE;
}

void CSchedulerService::RequestStop() {
  m_runtime->stopEvent.Set();
  m_runtime->exitEvent.Set();
  m_runtime->mainWake.Set();
}

void CSchedulerService::CtrlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      m_state = SERVICE_STOP_PENDING;
      ReportServiceStatus(SERVICE_STOP_PENDING, 0, 5000, nullptr);
      RequestStop();
      break;
    case kLogLevelControl: {
      LONG level = 2;
      if (!m_log->ReadLogLevel(u"2", level)) level = 2;
      m_log->SetLogLevel(level);
      ReportServiceStatus(m_state, 0, 5000, nullptr);
      break;
    }
    default:
      ReportServiceStatus(m_state, 0, 5000, nullptr);
  }
}

bool CSchedulerService::ConsoleHandler(DWORD controlType) {
  if (controlType != CTRL_C_EVENT && controlType != CTRL_BREAK_EVENT) return false;
  CString line;
  line.Format(u"Stopping %s.\n", kSchedulerDisplayName);
  Print(line);
  RequestStop();
  return true;
}

void CSchedulerService::ServiceMain(DWORD, LPWSTR*) {
  m_statusHandle = platform::RegisterServiceCtrlHandler(kSchedulerServiceName, SchedulerCtrlHandler);
  if (!m_statusHandle) {
    m_log->ReportSchedulerEvent(kTextRegisterHandler, 2, true);
    return;
  }
  m_state = SERVICE_START_PENDING;
  int result = 0;
  if (ReportServiceStatus(SERVICE_START_PENDING, 0, 5000, nullptr)) result = RunSchedulerService();
  StopCleanup();
  m_state = SERVICE_STOPPED;
  ReportServiceStatus(SERVICE_STOPPED, static_cast<DWORD>(result), 0, nullptr);
}

int CSchedulerService::RunSchedulerService() {
  CSchedulerRuntime& rt = *m_runtime;
  CSchedulerLog& log = *m_log;
  if (!m_console && !ReportServiceStatus(SERVICE_START_PENDING, 0, 5000, nullptr)) return ERROR_GEN_FAILURE;

  // The channel's objects are made here, by the scheduler, and by no one else.
  DWORD error = 0;
  rt.channel = CSchedulerChannelServer::Create(ReadChannelSecurity(), error);
  if (!rt.channel) {
    platform::SetLastError(error);
    CString message;
    message.Format(u"create the command channel fail! error code:%u", static_cast<unsigned>(error));
    log.ReportSchedulerEvent(message, 2, false);
    return static_cast<int>(error ? error : ERROR_GEN_FAILURE);
  }

  if (!m_console) {
    m_state = SERVICE_RUNNING;
    if (!ReportServiceStatus(SERVICE_RUNNING, 0, 5000, nullptr)) return 0;
  }

  rt.dataFolder = GetAppDataFolder();
  if (rt.dataFolder.IsEmpty()) {
    CString message;
    message.Format(u"Create Log Dir Error! LastError code:%u\n", static_cast<unsigned>(platform::GetLastError()));
    log.ReportSchedulerEvent(message, 2, true);
    return ERROR_PATH_NOT_FOUND;
  }
  rt.dataFolder += u"\\";
  log.SetDataFolder(rt.dataFolder);

  rt.table = std::make_unique<CJobScheduler>(rt.dataFolder);
  rt.table->SetTimerId(1);

  for (const char16_t* folder : {u"Logs", u"Jobs"}) {
    if (!platform::CreateDirectoryW(rt.dataFolder + folder) && platform::GetLastError() != ERROR_ALREADY_EXISTS) {
      CString message;
      message.Format(u"Create Log Dir Error! LastError code:%u\n", static_cast<unsigned>(platform::GetLastError()));
      log.ReportSchedulerEvent(message, 2, true);
      return static_cast<int>(platform::GetLastError());
    }
  }

  rt.identity = GetLocalHostIdentity(&log);
  log.WriteSchedulerLog(u"server start");
  log.WriteSchedulerLog(u"local host name:" + rt.identity.name);
  CString addresses;
  for (size_t i = 0; i < rt.identity.addresses.size(); ++i) {
    if (i) addresses += u";";
    addresses += rt.identity.addresses[i];
  }
  log.WriteSchedulerLog(u"local host ip:" + addresses);

  LONG level = 2;
  if (!log.ReadLogLevel(u"2", level)) level = 2;
  log.SetLogLevel(level);

  const CString tablePath = rt.dataFolder + u"Logs\\Jobs.log";
  std::vector<JobLogRecord> records;
  ReadJobTable(tablePath, records, log);

  rt.backupService = std::make_unique<CServiceManagerControl>();
  rt.runner = std::make_unique<CJobRunner>(log, *rt.backupService, rt.identity, rt.dataFolder);
  // Jobs whose sources are elsewhere go to that machine's agent.
  rt.runner->SetRemoteHook([&log, runner = rt.runner.get()](CScheduledJob& job) {
    RunRemoteJob(job, log, runner->JobFilePath(job.GetJobId()), runner->LibraryPath("Agentshim"));
  });
  rt.loader = std::make_unique<CJobDefinitionLoader>(rt.dataFolder, log, rt.identity);
  LoadJobFolder(*rt.table, *rt.loader, records, rt.clock.Now());
  {
    auto lock = rt.table->Lock();
    WriteJobTable(*rt.table, log);
  }
  records.clear();

  rt.tick = std::make_unique<CSchedulerTick>(*rt.table, log, rt.clock, *rt.runner, rt.idle);
  // The clients' temporary folder exists before the first client needs it.
  char16_t temp[MAX_PATH + 1] = {};
  platform::GetTempPathW(MAX_PATH + 1, temp);
  rt.server = std::make_unique<CSchedulerCommandServer>(*rt.table, log, *rt.loader, *rt.runner,
                                                        platform::TempFolderLinux());
  rt.server->SetJobArrived([&rt] { rt.mainWake.Set(); });
  rt.cpuSource = std::make_unique<CProcStatSource>();
  rt.idleMonitor = std::make_unique<CIdleMonitor>(*rt.cpuSource, rt.idle, rt.exitEvent);
  rt.heartbeat = std::make_unique<CHeartbeat>(log);

  std::thread([&rt] {
    RaiseThreadPriority();
    auto channel = rt.channel;
    rt.server->Serve(*channel, rt.exitEvent);
  }).detach();
  rt.idleMonitor->Start();
  rt.heartbeat->Start();
  std::thread([&rt] { rt.runner->PreloadBackupLibrary(); }).detach();

  // The one-second timer: a tick per period, a stop seen at once, and a job
  // just sent launched at once instead of at the next tick.
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + std::chrono::milliseconds(1000);
  while (true) {
    const auto now = Clock::now();
    const auto wait = next > now ? std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() : 0;
    const DWORD woken = rt.mainWake.Wait(static_cast<DWORD>(wait));
    if (rt.stopEvent.IsSet()) break;
    if (woken == WAIT_OBJECT_0) {
      try {
        rt.tick->LaunchWaitingNowJobs();
      } catch (...) {
        log.WriteSchedulerLog(u"the tick failed");
      }
      continue;
    }
    try {
      rt.tick->SchedulerTick();
    } catch (...) {
      log.WriteSchedulerLog(u"the tick failed");
    }
    next += std::chrono::milliseconds(1000);
    if (next < Clock::now()) next = Clock::now() + std::chrono::milliseconds(1000);
  }

  {
    auto lock = rt.table->Lock();
    WriteJobTable(*rt.table, log);
  }
  rt.table->SetTimerId(0);
  rt.heartbeat->Stop();
  return 0;
}

void CSchedulerService::StopCleanup() {
  CSchedulerRuntime& rt = *m_runtime;
  if (!m_console) {
    m_state = SERVICE_STOP_PENDING;
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 5000, nullptr);
  }
  rt.stopEvent.Reset();
  rt.exitEvent.Set();
  // Clients see no scheduler from now on; a thread still inside a command
  // keeps its objects.
  if (rt.channel) rt.channel->Withdraw();
  m_log->WriteSchedulerLog(u"service stop");
}

void SchedulerServiceMain(DWORD argc, LPWSTR* argv) { CSchedulerService::Instance().ServiceMain(argc, argv); }

void SchedulerCtrlHandler(DWORD control) { CSchedulerService::Instance().CtrlHandler(control); }

bool SchedulerConsoleHandler(DWORD controlType) { return CSchedulerService::Instance().ConsoleHandler(controlType); }

int RunSchedulerInConsole() {
  CSchedulerService& service = CSchedulerService::Instance();
  service.SetConsoleMode(true);
  CString line;
  line.Format(u"Debugging %s.\n", kSchedulerDisplayName);
  Print(line);
  // The keys arrive as signals; one thread takes them, every other thread
  // has them blocked (the mask is inherited by the threads made later).
  static sigset_t keys;
  sigemptyset(&keys);
  sigaddset(&keys, SIGINT);
  sigaddset(&keys, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &keys, nullptr);
  std::thread([] {
    int signal = 0;
    while (sigwait(&keys, &signal) == 0)
      SchedulerConsoleHandler(signal == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT);
  }).detach();
  const int result = service.RunSchedulerService();
  service.StopCleanup();
  return result;
}
