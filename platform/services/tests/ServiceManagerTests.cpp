// The service manager with real processes: the test program of this folder
// installed, started, controlled and stopped in a private machine root.
#include "platform/core/Errors.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/tests/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace platform;

namespace {

// The tests look for files under the lower-case key, such as keeplinetestservice.ctl, while the
// service main receives the name in the mixed case given here.
constexpr const char16_t* kName = u"KeeplineTestService";
// Limit for the waits that should succeed. The one wait that is meant to run out passes 1500
// instead, so that test does not take the full time.
constexpr DWORD kWaitMs = 10000;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about absence ask std::filesystem::exists instead.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a manager handle with all rights and installs the test program through Install.
// The program runs in another process, so the tests learn what happened inside it from files it
// leaves under m_root: "started", "control-<code>" and "console".
class ServiceManagerTest : public services_test::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_manager.Reset(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use m_manager
    // without checking it.
    ASSERT_TRUE(m_manager);
  }
  void TearDown() override {
    // Reverse order of SetUp: the handle is closed before the base class takes its part down.
    m_manager.Reset();
    MachineRootTest::TearDown();
  }

  // Installs the test program with a mode that picks its behaviour. On failure the returned holder
  // is empty and GetLastError has the reason, so callers must test it before use.
  ScopedServiceHandle Install(const char* mode, DWORD startType = SERVICE_DEMAND_START,
                              const char16_t* name = kName) {
    // The program's path comes first and is followed by its arguments, as ServiceConfig::command
    // requires. The root is passed along so that the program writes its files where the test looks
    // for them.
    std::vector<CString> command = {CString{KEEPLINE_TEST_SERVICE_PROGRAM}, CString{mode}, CString{m_root.c_str()}};
    return ScopedServiceHandle(CreateService(m_manager.Get(), name, u"Keepline Test Service", SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, startType,
                                             SERVICE_ERROR_NORMAL, command));
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed query
  // the test is marked failed but carries on with the returned structure.
  SERVICE_STATUS_PROCESS Status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &status));
    return status;
  }

  ScopedServiceHandle m_manager;
};

// Takes one service through its whole life. The steps build on each other: the refusals need it
// running, and the final delete comes after the second stop.
TEST_F(ServiceManagerTest, InstallStartControlStopRemove) {
  ScopedServiceHandle service = Install("normal", SERVICE_AUTO_START);
  ASSERT_TRUE(service) << GetLastError();
  // The trailing blanks and the line break are the point: a record holds one value per line, so CR
  // and LF must be escaped on writing and restored on reading.
  SERVICE_DESCRIPTIONW description{u"Line one.  \r\n"};
  ASSERT_TRUE(ChangeServiceConfig2(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description));
  ServiceConfig config;
  ASSERT_TRUE(QueryServiceConfig(service.Get(), &config));
  EXPECT_EQ(config.displayName.str(), u"Keepline Test Service");
  EXPECT_EQ(config.description.str(), u"Line one.  \r\n");
  EXPECT_EQ(config.startType, SERVICE_AUTO_START);
  // 0x10 | 0x100 is 0x110, which the record stores as decimal 272. The interactive flag has no
  // effect here but must still come back.
  EXPECT_EQ(config.serviceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  ASSERT_EQ(config.command.size(), 3u);
  EXPECT_EQ(config.command[1].str(), u"normal");

  EXPECT_EQ(Status(service.Get()).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(StartService(service.Get())) << GetLastError();
  // A successful StartService does not yet mean running, since the service may still be start
  // pending, hence the separate wait.
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  EXPECT_TRUE(IsServiceRunning(kName));
  SERVICE_STATUS_PROCESS running = Status(service.Get());
  // 0x1 | 0x4: the pause bit 0x2 is missing, which is why the pause control further down is
  // refused.
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_NE(running.dwProcessId, static_cast<DWORD>(getpid()));

  // The service main got the name; the program runs in a session of its own
  // and does not hand the service variable on.
  EXPECT_EQ(ReadText(m_root + "/started"),
            "KeeplineTestService\n1\n" + std::to_string(getsid(static_cast<pid_t>(running.dwProcessId))) + "\nclean\n");
  // Together with the session id compared above, this shows that the program left the session of
  // the process that started it.
  EXPECT_NE(getsid(static_cast<pid_t>(running.dwProcessId)), getsid(0));
  struct stat socketStat{};
  ASSERT_EQ(stat((m_root + "/run/keepline/services/keeplinetestservice.ctl").c_str(), &socketStat), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may connect to
  // the control socket.
  EXPECT_EQ(socketStat.st_mode & 0777, 0600u);

  // A second start is refused while it runs.
  EXPECT_FALSE(StartService(service.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS status{};
  // 200 lies in the service's own range of 128 to 255. The file control-200 proves that the
  // handler really received it.
  ASSERT_TRUE(ControlService(service.Get(), 200, &status)) << GetLastError();
  EXPECT_TRUE(std::filesystem::exists(m_root + "/control-200"));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  // Refusals: the handler's own answer, a control it does not accept, codes
  // that are no controls.
  EXPECT_FALSE(ControlService(service.Get(), 201, &status));
  // 201 is in the same range as 200, so it gets past the checks on the code, and the error is the
  // one the handler returned.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  // These are the edges of the two valid ranges: 0 and 6 lie just outside 1 to 5, 127 and 256 just
  // outside 128 to 255.
  for (DWORD code : {0u, 6u, 127u, 256u}) {
    EXPECT_FALSE(ControlService(service.Get(), code, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << code;
  }

  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs)) << GetLastError();
  SERVICE_STATUS_PROCESS stopped = Status(service.Get());
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  // SERVICE_CONTROL_STOP is 1, so this file shows that the service was asked to stop through its
  // handler and was not simply killed.
  EXPECT_TRUE(std::filesystem::exists(m_root + "/control-1"));
  EXPECT_FALSE(IsServiceRunning(kName));
  // A refused control still fills in the status: the check below expects stopped, although the
  // call itself failed.
  EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  // It can be started again after a stop.
  ASSERT_TRUE(StartService(service.Get())) << GetLastError();
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs));

  ASSERT_TRUE(DeleteService(service.Get()));
  // The old handle is still open at this point, yet the name can no longer be opened.
  ScopedServiceHandle again(OpenService(m_manager.Get(), kName, SERVICE_ALL_ACCESS));
  EXPECT_FALSE(again);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Each refusal is checked with its exact code, because callers written against Win32 branch on
// GetLastError.
TEST_F(ServiceManagerTest, ManagerErrorsCarryTheWin32Codes) {
  ScopedServiceHandle missing(OpenService(m_manager.Get(), u"NoSuchService", SERVICE_ALL_ACCESS));
  EXPECT_FALSE(missing);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  ScopedServiceHandle first = Install("normal");
  ASSERT_TRUE(first);
  // The failed second install must leave the first one intact, as its handle is used again below.
  ScopedServiceHandle second = Install("normal");
  EXPECT_FALSE(second);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  // Names compare without regard to case.
  ScopedServiceHandle upper = Install("normal", SERVICE_DEMAND_START, u"KEEPLINETESTSERVICE");
  // Both spellings give the key keeplinetestservice and therefore the same record file.
  EXPECT_FALSE(upper);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(first.Get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // The name becomes part of file paths, so one with "/" is refused before it can lead out of the
  // services folder.
  ScopedServiceHandle badName = Install("normal", SERVICE_DEMAND_START, u"../escape");
  EXPECT_FALSE(badName);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  ScopedServiceHandle relative(CreateService(m_manager.Get(), u"Relative", nullptr, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             {CString{u"bin/prog"}}));
  // The command is exec'd as it stands, so the program needs an absolute path. The refusal comes
  // at installation, not at the first start.
  EXPECT_FALSE(relative);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  ScopedServiceHandle disabled = Install("normal", SERVICE_DISABLED, u"Disabled");
  // Installing a disabled service works; only starting it is refused.
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(StartService(disabled.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));

  // A handle only has the rights it was opened with.
  ScopedServiceHandle queryOnly(OpenService(m_manager.Get(), kName, SERVICE_QUERY_STATUS));
  ASSERT_TRUE(queryOnly);
  // The handle carries only 0x0004, while starting needs 0x0010 and deleting 0x00010000, so both
  // calls fail although the service exists.
  EXPECT_FALSE(StartService(queryOnly.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteService(queryOnly.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // A closed handle is refused rather than used.
  SC_HANDLE closed = OpenService(m_manager.Get(), kName, SERVICE_ALL_ACCESS);
  // The handle is kept raw because it is closed by hand here; a ScopedServiceHandle would close it
  // a second time.
  ASSERT_TRUE(CloseServiceHandle(closed));
  EXPECT_FALSE(QueryServiceStatus(closed, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The first argument names another machine, and this manager serves only its own.
  EXPECT_FALSE(OpenSCManager(u"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT));
}

TEST_F(ServiceManagerTest, ProgramsThatCannotBeStartedFailTheStart) {
  ScopedServiceHandle absent(CreateService(m_manager.Get(), u"Absent", nullptr, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           {CString{(m_root + "/no-such-program").c_str()}}));
  // Installation does not check that the program exists, so a missing one shows up only at the
  // start.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(StartService(absent.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Status(absent.Get()).dwCurrentState, SERVICE_STOPPED);

  // A program that ends without ever connecting a dispatcher.
  ScopedServiceHandle notService(CreateService(m_manager.Get(), u"NotAService", nullptr, SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                               {CString{u"/bin/true"}}));
  ASSERT_TRUE(notService);
  // Unlike the missing program, /bin/true does run and exits with success. The start fails all the
  // same, because what counts is the dispatcher's connection.
  EXPECT_FALSE(StartService(notService.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(Status(notService.Get()).dwCurrentState, SERVICE_STOPPED);
}

// StartService succeeds here because the dispatcher connects, but the service stays start pending,
// and that must not count as running.
TEST_F(ServiceManagerTest, ServiceThatNeverReportsRunningIsNotRunning) {
  ScopedServiceHandle service = Install("never-running");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartService(service.Get())) << GetLastError();
  SERVICE_STATUS last{};
  EXPECT_FALSE(WaitForServiceState(service.Get(), SERVICE_RUNNING, 1500, 100, &last));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  // The wait hands back the last status it saw, so a caller can tell a slow start from a service
  // that has stopped.
  EXPECT_EQ(last.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_FALSE(IsServiceRunning(kName));
  // It takes no stop; but its process ending reads as stopped.
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  DWORD pid = Status(service.Get()).dwProcessId;
  // This must hold before the kill: a pid of 0 would send SIGKILL to the test's own process group.
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_STOPPED, kWaitMs));
  // A killed process cannot report an exit code, so the status carries ERROR_PROCESS_ABORTED
  // instead of 0.
  EXPECT_EQ(Status(service.Get()).dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
}

TEST_F(ServiceManagerTest, KilledServiceReadsAsStoppedAndCanStartAgain) {
  ScopedServiceHandle service = Install("normal");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartService(service.Get())) << GetLastError();
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  DWORD pid = Status(service.Get()).dwProcessId;
  // SIGKILL cannot be caught, so the program has no chance to report stopped or to remove its
  // control socket.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_STOPPED, kWaitMs));
  SERVICE_STATUS_PROCESS status = Status(service.Get());
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(status.dwProcessId, 0u);
  SERVICE_STATUS plain{};
  // Even a plain interrogate needs a live service; the socket file left behind does not make it
  // count as active.
  EXPECT_FALSE(ControlService(service.Get(), SERVICE_CONTROL_INTERROGATE, &plain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // The stale socket of the dead instance does not stop a new one.
  ASSERT_TRUE(StartService(service.Get())) << GetLastError();
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  // A new pid shows that a fresh process is running and that the status does not come from the old
  // instance.
  EXPECT_NE(Status(service.Get()).dwProcessId, pid);
  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs));
}

TEST_F(ServiceManagerTest, TerminateSignalBecomesTheShutdownControl) {
  ScopedServiceHandle service = Install("normal");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartService(service.Get()));
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  ASSERT_EQ(kill(static_cast<pid_t>(Status(service.Get()).dwProcessId), SIGTERM), 0);
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_STOPPED, kWaitMs));
  // SERVICE_CONTROL_SHUTDOWN is 5. The handler received it, so the service could end in an orderly
  // way, unlike after SIGKILL.
  EXPECT_TRUE(std::filesystem::exists(m_root + "/control-5"));
  EXPECT_EQ(Status(service.Get()).dwWin32ExitCode, 0u);  // it reported stopped itself
}

// Any user may look up the service and read its state, but only a permitted one may control it.
// The test tries this first with the socket closed to others and then with it open.
TEST_F(ServiceManagerTest, ControlsFromOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another uid";
  ScopedServiceHandle service = Install("normal");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartService(service.Get()));
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  // Let the other user reach the records; the socket itself stays 0600 first,
  // then is opened up, so that the peer check is what refuses.
  chmod(m_root.c_str(), 0755);
  // Runs the attempt in a child, as a process that gives up root cannot take it back. The exit
  // code names the step that failed, 10 to 14; 0 means the control was refused with access denied,
  // and -1 that the child did not exit normally.
  auto tryAsNobody = [&]() {
    pid_t child = fork();
    if (child == 0) {
      // The group goes first: once the uid is dropped, the process may no longer change its gid.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      ScopedServiceHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
      ScopedServiceHandle other(OpenService(manager.Get(), kName, SERVICE_ALL_ACCESS));
      if (!other) _exit(11);
      SERVICE_STATUS status{};
      // The query has to succeed, otherwise the refusal below could come from an unreadable record
      // instead of the check on controls.
      if (!QueryServiceStatus(other.Get(), &status) || status.dwCurrentState != SERVICE_RUNNING) _exit(12);
      if (ControlService(other.Get(), 200, &status)) _exit(13);
      // _exit skips destructors and exit handlers, so the child does not run the fixture's
      // clean-up while the parent still needs the service.
      _exit(GetLastError() == ERROR_ACCESS_DENIED ? 0 : 14);
    }
    int result = 0;
    waitpid(child, &result, 0);
    return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  };
  EXPECT_EQ(tryAsNobody(), 0);
  ASSERT_EQ(chmod((m_root + "/run/keepline/services/keeplinetestservice.ctl").c_str(), 0666), 0);
  EXPECT_EQ(tryAsNobody(), 0);
  // Neither attempt may have reached the handler. This has to come before root sends the same
  // code, which creates the file.
  EXPECT_FALSE(std::filesystem::exists(m_root + "/control-200"));
  // Root still controls it.
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service.Get(), 200, &status));
  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs));
}

// The same service name is installed and run under two roots at once, and neither may see or
// disturb the other.
TEST_F(ServiceManagerTest, TwoMachineRootsKeepTheirOwnServices) {
  ScopedServiceHandle service = Install("normal");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartService(service.Get()));
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));

  std::string other = services_test::MakeRoot();
  ASSERT_FALSE(other.empty());
  // From here on, names are looked up under the second root, and the programs started inherit the
  // variable.
  setenv("KEEPLINE_ROOT", other.c_str(), 1);
  {
    // The inner block closes the handles to the second root before its folder is removed.
    ScopedServiceHandle manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    EXPECT_FALSE(ScopedServiceHandle(OpenService(manager.Get(), kName, SERVICE_ALL_ACCESS)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(IsServiceRunning(kName));
    // The twin gets the second root as its argument, so its "started" file appears there and
    // cannot be confused with the first service's.
    std::vector<CString> command = {CString{KEEPLINE_TEST_SERVICE_PROGRAM}, CString{u"normal"}, CString{other.c_str()}};
    ScopedServiceHandle twin(CreateService(manager.Get(), kName, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command));
    ASSERT_TRUE(twin);
    ASSERT_TRUE(StartService(twin.Get())) << GetLastError();
    ASSERT_TRUE(WaitForServiceState(twin.Get(), SERVICE_RUNNING, kWaitMs));
    EXPECT_TRUE(std::filesystem::exists(other + "/started"));
    ASSERT_TRUE(StopServiceWithin(twin.Get(), kWaitMs));
  }
  services_test::KillServicesUnder(other);
  std::error_code ignored;
  // This overload reports failure through the error code instead of throwing, so a folder that
  // cannot be removed does not end the test.
  std::filesystem::remove_all(other, ignored);
  // This must come before the checks below: IsServiceRunning takes only a name and looks it up
  // under the current root.
  setenv("KEEPLINE_ROOT", m_root.c_str(), 1);
  // The first root's service never noticed.
  EXPECT_TRUE(IsServiceRunning(kName));
  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs));
}

TEST_F(ServiceManagerTest, ProgramStartedOutsideTheManagerRunsInConsoleMode) {
  // In this process: no service name in the environment.
  static const SERVICE_TABLE_ENTRYW table[] = {{kName, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // Without a connected dispatcher there is nothing to deliver controls, so registering a handler
  // fails too.
  EXPECT_FALSE(RegisterServiceCtrlHandler(kName, [](DWORD) {}));

  // The real program from a "console": it gets 1063 and chooses its console body.
  auto runDirectly = [&](bool withVariable) {
    // The result of an earlier run must go, or the second call could pass on the file the first
    // one left.
    std::filesystem::remove(m_root + "/console");
    pid_t child = fork();
    if (child == 0) {
      // Set after the fork, so only the child has the variable and the test's own environment
      // stays as it was.
      if (withVariable) setenv("KEEPLINE_SERVICE_NAME", "KeeplineTestService", 1);
      execl(KEEPLINE_TEST_SERVICE_PROGRAM, KEEPLINE_TEST_SERVICE_PROGRAM, "normal", m_root.c_str(), (char*)nullptr);
      // Reached only when the exec fails. 127 differs from the 3 expected of the console body, so
      // the two cannot be mixed up.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(runDirectly(false), 3);
  // 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, the code the dispatcher gave in this process
  // above.
  EXPECT_EQ(ReadText(m_root + "/console"), "1063");

  // A program that merely inherited the variable while the service runs does
  // not take the service over.
  ScopedServiceHandle service = Install("normal");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartService(service.Get()));
  ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
  // The variable now names a service that is running, but having it is not enough: the program
  // still gets 1063 and takes the console path.
  EXPECT_EQ(runDirectly(true), 3);
  EXPECT_EQ(ReadText(m_root + "/console"), "1063");
  EXPECT_TRUE(IsServiceRunning(kName));
  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs));
}

}  // namespace

namespace {

TEST_F(ServiceManagerTest, SystemdUnitIsWrittenOnlyWhenAskedAndGoesWithTheService) {
  // The program need not exist, since no service in this test is started.
  std::vector<CString> command = {CString{u"/opt/keepline/Vaultsvc"}};
  ScopedServiceHandle plain(CreateService(m_manager.Get(), u"Plain", nullptr, SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command));
  ASSERT_TRUE(plain);
  // Automatic start alone writes no unit; that takes the kCreateSystemdUnit flag.
  EXPECT_FALSE(std::filesystem::exists(m_root + "/etc/systemd/system/plain.service"));
  ScopedServiceHandle unit(CreateService(m_manager.Get(), u"WithUnit", nullptr, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command,
                                         {}, kCreateSystemdUnit));
  ASSERT_TRUE(unit);
  std::string text = ReadText(m_root + "/etc/systemd/system/withunit.service");
  EXPECT_NE(text.find("ExecStart=\"/opt/keepline/Vaultsvc\""), std::string::npos) << text;
  // The unit carries the root, so a program started by systemd works on the same records as this
  // manager.
  EXPECT_NE(text.find("KEEPLINE_ROOT=" + m_root), std::string::npos);
  ASSERT_TRUE(DeleteService(unit.Get()));
  EXPECT_FALSE(std::filesystem::exists(m_root + "/etc/systemd/system/withunit.service"));

  // A link planted where the unit goes is replaced, never written through.
  const std::string target = m_root + "/elsewhere";
  { std::ofstream(target) << "kept"; }
  // The target already has known content, so any write that followed the link would show in it.
  std::filesystem::create_symlink(target, m_root + "/etc/systemd/system/linked.service");
  ScopedServiceHandle linked(CreateService(m_manager.Get(), u"Linked", nullptr, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           command, {}, kCreateSystemdUnit));
  ASSERT_TRUE(linked);
  EXPECT_EQ(ReadText(target), "kept");
  // The name must now be a regular file holding the unit, not the link with its target left alone.
  EXPECT_FALSE(std::filesystem::is_symlink(m_root + "/etc/systemd/system/linked.service"));
  EXPECT_NE(ReadText(m_root + "/etc/systemd/system/linked.service").find("ExecStart="), std::string::npos);
}

// Where systemd runs, the manager hands the service to it: the unit is
// written, reloaded and enabled, start, stop and status go to systemctl (a
// stand-in that plays systemd's part under the machine root), and the
// program's dispatcher tells it when the service runs. Elsewhere systemctl is
// never called.
TEST_F(ServiceManagerTest, WhereSystemdRunsTheServiceGoesThroughSystemctl) {
  std::filesystem::create_directories(m_root + "/usr/bin");
  // Put in place before the first half, so the missing log there proves that systemctl was not
  // called, and not merely that there was none to call.
  std::filesystem::copy_file(KEEPLINE_FAKE_SYSTEMCTL, m_root + "/usr/bin/systemctl");
  const std::string log = m_root + "/systemctl.log";
  const std::string unit = m_root + "/etc/systemd/system/keeplinetestservice.service";

  {
    ScopedServiceHandle service = Install("normal", SERVICE_AUTO_START);
    ASSERT_TRUE(service);
    ASSERT_TRUE(StartService(service.Get()));
    ASSERT_TRUE(WaitForServiceState(service.Get(), SERVICE_RUNNING, kWaitMs));
    ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs));
    ASSERT_TRUE(DeleteService(service.Get()));
    // The log stays absent through a complete install, start, stop and delete, even with automatic
    // start.
    EXPECT_FALSE(std::filesystem::exists(log)) << ReadText(log);
    EXPECT_FALSE(std::filesystem::exists(unit));
  }
  // What the manager caught of the program's output when it started it.
  const std::string caught = m_root + "/run/keepline/services/keeplinetestservice.log";
  // The first half left this file. Without it, its absence later proves that the second start did
  // not go through the manager's own launch.
  std::filesystem::remove(caught);

  // This folder is the sign of a running systemd. Creating it switches the manager over, so it
  // must come after the first half.
  std::filesystem::create_directories(m_root + "/run/systemd/system");
  ScopedServiceHandle service = Install("normal", SERVICE_AUTO_START);
  ASSERT_TRUE(service) << GetLastError();
  // Install passes no unit flag; under systemd the unit is written anyway.
  const std::string text = ReadText(unit);
  // With Type=notify, systemd counts the service as started only once the program has reported
  // that it is ready.
  EXPECT_NE(text.find("Type=notify"), std::string::npos) << text;
  // The order matters: systemd must reload before it can know the new unit and enable it.
  EXPECT_EQ(ReadText(log), "daemon-reload\nenable keeplinetestservice.service\n");
  // Clears the log, so the calls checked at the end are only those made from the start onwards.
  std::filesystem::remove(log);

  ASSERT_TRUE(StartService(service.Get())) << GetLastError();
  SERVICE_STATUS_PROCESS running = Status(service.Get());
  // Needs no wait, unlike the first half: the start returns once the service has reported ready.
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(std::to_string(running.dwProcessId), ReadText(m_root + "/run/keeplinetestservice.service.pid"));
  // The program runs as systemd started it, not as a child of this manager.
  EXPECT_FALSE(std::filesystem::exists(caught));
  EXPECT_FALSE(StartService(service.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  ASSERT_TRUE(StopServiceWithin(service.Get(), kWaitMs)) << GetLastError();
  EXPECT_EQ(Status(service.Get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(DeleteService(service.Get()));
  EXPECT_FALSE(std::filesystem::exists(unit));
  const std::string calls = ReadText(log);
  EXPECT_NE(calls.find("start keeplinetestservice.service\n"), std::string::npos) << calls;
  // With --no-block, systemctl returns without waiting for the stop to finish, so the waiting and
  // its time limit stay with StopServiceWithin.
  EXPECT_NE(calls.find("stop --no-block keeplinetestservice.service\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("show --property=ActiveState --property=MainPID keeplinetestservice.service\n"),
            std::string::npos) << calls;
  // The delete must end with these two calls in this order: the unit is disabled, then the reload
  // lets systemd forget the removed file.
  EXPECT_TRUE(calls.ends_with("disable --quiet keeplinetestservice.service\ndaemon-reload\n")) << calls;
}

// The unit as systemd itself reads it.
TEST_F(ServiceManagerTest, TheWrittenUnitPassesSystemdsCheck) {
  // A real program is used because systemd-analyze also complains about a command it cannot find
  // or execute.
  std::vector<CString> command = {CString{KEEPLINE_TEST_SERVICE_PROGRAM}, CString{u"normal"}, CString{m_root.c_str()}};
  ScopedServiceHandle unit(CreateService(m_manager.Get(), u"Checked", u"A checked service", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command,
                                         {}, kCreateSystemdUnit));
  ASSERT_TRUE(unit);
  const std::string path = m_root + "/etc/systemd/system/checked.service";
  // Error output is merged into the pipe, as popen reads only standard output and the complaints
  // would otherwise be missed.
  const std::string verify = "systemd-analyze verify '" + path + "' 2>&1";
  FILE* pipe = ::popen(verify.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // Checked as well as the exit status, since a warning alone can leave that at 0.
  EXPECT_EQ(output, "");
}

}  // namespace
