// The scheduler service process: the start-up order (events, command
// channel, data folder, logs, job table load), the one-second timer on the
// main thread, the command server, idle monitor and heartbeat threads, and
// the orderly stop, in service mode (through the platform's dispatcher) and
// in the console. One instance per process (Instance()); the control and
// console handlers may run on other threads. Job threads, the command server
// and the monitor are never waited for at stop: the process ends with them,
// so the objects they use are made once and never freed.
#pragma once

#include "agendasvc/ServiceControl.h"
#include "platform/services/ServiceTypes.h"

#include <atomic>
#include <memory>
#include <mutex>

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;

class CSchedulerLog;
struct CSchedulerRuntime;

class CSchedulerService {
 public:
  static CSchedulerService& Instance();

  void SetConsoleMode(bool console) { m_console = console; }
  bool IsConsoleMode() const { return m_console; }

  // The body: returns 0 when the service stopped after running, else the
  // Win32 code of the start-up step that failed.
  int RunSchedulerService();
  void StopCleanup();
  void ServiceMain(DWORD argc, LPWSTR* argv);
  void CtrlHandler(DWORD control);
  bool ConsoleHandler(DWORD controlType);
  BOOL ReportServiceStatus(DWORD state, DWORD serviceExitCode, DWORD waitHintMs, ServiceErrorInfo* record);

  CSchedulerLog& Log() { return *m_log; }

 private:
  CSchedulerService();
  void RequestStop();

  bool m_console = false;
  SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  std::atomic<DWORD> m_state{SERVICE_STOPPED};
  DWORD m_checkPoint = 0;
  std::mutex m_reportLock;
  CSchedulerLog* m_log;
  CSchedulerRuntime* m_runtime;
};

void SchedulerServiceMain(DWORD argc, LPWSTR* argv);
void SchedulerCtrlHandler(DWORD control);
bool SchedulerConsoleHandler(DWORD controlType);
// Runs the body in the console until the interrupt or break key (SIGINT,
// SIGQUIT). Answers the body's result.
int RunSchedulerInConsole();
