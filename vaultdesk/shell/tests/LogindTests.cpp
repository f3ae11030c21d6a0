// The login manager from python3-dbusmock on a private bus: the sleep
// inhibitor, the power actions, the one after a finished backup, and a
// machine without a manager.
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/shell/Logind.h"
#include "vaultdesk/shell/tests/ShellTestSupport.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

// Gives each test a private system bus and points DBUS_SYSTEM_BUS_ADDRESS at it, so that power
// calls reach a mock login manager and not the machine's own. SetUp starts the bus, and a test
// that needs the manager calls StartLogind before anything else. The mock logs the calls it
// receives, and the tests search that log for method names and arguments.
extern char** environ;

namespace vaultdesk {
namespace {

using keepline::testing::ReadWholeFile;

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    const std::string config = m_dir.Path() + "/bus.conf";
    // The open policy lets the mock claim the login manager's name and lets the test call it; a
    // system bus refuses both unless its configuration allows them.
    keepline::testing::WriteWholeFile(
        config,
        "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + m_dir.Path() +
            "/bus</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
            "    <allow send_type=\"method_return\"/>\n    <allow send_type=\"error\"/>\n"
            "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
            "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n  </policy>\n</busconfig>\n");
    // With --fork the launched program returns while the daemon runs on, so its exit code can be
    // checked and its output read to the end: first the address, then the pid.
    auto started = keepline::testing::RunProgram({"/usr/bin/dbus-daemon", "--config-file=" + config, "--fork",
                                                  "--print-address=1", "--print-pid=1", "--nosyslog"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    std::istringstream lines(started.output);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    m_bus = static_cast<pid_t>(std::stol(pid));
    // Set before the mock or a client connects, since the mock inherits it through environ. As a
    // member it outlasts the test body.
    m_busVar = std::make_unique<keepline::testing::ScopedEnvVar>("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
  }
  void TearDown() override {
    // The pid stays -1 when no mock was started. The guard matters because kill with -1 signals
    // every process the caller may signal.
    if (m_mock > 0) {
      ::kill(m_mock, SIGTERM);
      ::waitpid(m_mock, nullptr, 0);
    }
    // The daemon forked itself into the background and is not a child of this process, so it can
    // be signalled but not waited for.
    if (m_bus > 0) ::kill(m_bus, SIGTERM);
  }
  void StartLogind() {
    if (::access("/usr/lib/python3/dist-packages/dbusmock/templates/logind.py", R_OK) != 0)
      GTEST_SKIP() << "python3-dbusmock is not installed (scripts/setup installs it)";
    std::vector<std::string> args{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                                  "-l", Log()};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&m_mock, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // The spawn returns before Python has claimed the name, and a call made earlier would find no
    // manager.
    ASSERT_TRUE(keepline::testing::WaitUntil([] { return SystemBusHasOwner("org.freedesktop.login1"); }, 20));
  }
  std::string Log() const { return m_dir.Path() + "/logind.log"; }

  vaultdesk_test::TempDir m_dir;
  pid_t m_bus = -1;
  pid_t m_mock = -1;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_busVar;
};

TEST_F(LogindTest, InhibitorAndPowerActions) {
  StartLogind();
  SleepInhibitor inhibitor;
  std::string error;
  ASSERT_TRUE(inhibitor.Take(&error)) << error;
  EXPECT_TRUE(inhibitor.Held());
  const std::string log = ReadWholeFile(Log());
  EXPECT_NE(log.find("Inhibit \"sleep\" \"Vaultdesk\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"block\""), std::string::npos) << log;

  CPowerAction power;
  // Zero succeeds without a call. This is checked before ShutDown(1), because the log only grows
  // and would already hold a PowerOff afterwards.
  EXPECT_TRUE(power.ShutDown(0));
  EXPECT_EQ(ReadWholeFile(Log()).find("PowerOff"), std::string::npos);
  EXPECT_TRUE(power.ShutDown(1)) << power.Error();
  EXPECT_NE(ReadWholeFile(Log()).find("PowerOff False"), std::string::npos) << ReadWholeFile(Log());
  EXPECT_TRUE(power.Suspend(false)) << power.Error();
  EXPECT_TRUE(power.Hibernate(false)) << power.Error();
  // LogOff names the session to end from this variable, so the value must turn up in the
  // TerminateSession call below.
  keepline::testing::ScopedEnvVar session("XDG_SESSION_ID", "c7");
  EXPECT_TRUE(power.LogOff(true)) << power.Error();
  const std::string calls = ReadWholeFile(Log());
  EXPECT_NE(calls.find("Suspend False"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Hibernate False"), std::string::npos) << calls;
  EXPECT_NE(calls.find("TerminateSession \"c7\""), std::string::npos) << calls;
}

// Counts the lines of the manager's log that hold `call`.
int CountCalls(const std::string& log, const std::string& call) {
  int n = 0;
  for (std::size_t at = log.find(call); at != std::string::npos; at = log.find(call, at + 1)) ++n;
  return n;
}

TEST_F(LogindTest, AfterABackupOnlyTheOptionsActionRunsInteractively) {
  StartLogind();
  // The options callback captures this by reference, so each case changes the chosen action
  // without building the actions object again.
  int choice = 2;
  std::string why;
  CAfterJobActions actions(CJobPaths(CString(u"C:\\nowhere")),
                           {nullptr, [&] { return choice; },
                            [&](AfterJobPower power) { EXPECT_TRUE(RunAfterBackupPower(power, &why)) << why; }});
  struct Case {
    const char* what;
    int choice, major, minor;
    int powerOffs, suspends;
  };
  // The expected counts are running totals, since all cases share one log. The first row raises
  // the power-offs to 1 and the next four leave them there; the image backup raises the suspends
  // from 0 to 1, and the image restore adds nothing.
  const Case cases[] = {
      {"a file backup, power off", 2, kRecordFile, 1, 1, 0},
      {"a file restore", 2, kRecordFile, kJobMinorRestore, 1, 0},
      {"a migration", 2, kRecordMigration, 1, 1, 0},
      {"a continuous job", 2, kRecordContinuous, 1, 1, 0},
      {"options say nothing", 1, kRecordFile, 1, 1, 0},
      {"an image backup, suspend", 5, kRecordImage, 2, 1, 1},
      {"an image restore", 5, kRecordImage, kJobMinorRestore, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    choice = c.choice;
    JobRecordFields record;
    record.jobId = 4;
    record.majorType = c.major;
    record.minorType = c.minor;
    actions.Run(record);
    const std::string log = ReadWholeFile(Log());
    // Asked with authorisation allowed, never the non-interactive form.
    EXPECT_EQ(CountCalls(log, "PowerOff True"), c.powerOffs) << log;
    EXPECT_EQ(CountCalls(log, "Suspend True"), c.suspends) << log;
    // The direct calls in the test above log False as their argument, so a total of zero shows
    // that this path used only the other form.
    EXPECT_EQ(CountCalls(log, "PowerOff False") + CountCalls(log, "Suspend False"), 0) << log;
  }
  EXPECT_EQ(CountCalls(ReadWholeFile(Log()), "TerminateSession"), 0);
}

TEST_F(LogindTest, WithoutALoginManagerEachCallSaysWhy) {
  // StartLogind is not called, so the bus answers but nobody owns the login manager's name.
  SleepInhibitor inhibitor;
  std::string error;
  EXPECT_FALSE(inhibitor.Take(&error));
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_NE(error.find("no sleep inhibitor"), std::string::npos) << error;
  CPowerAction power;
  EXPECT_FALSE(power.ShutDown(1));
  EXPECT_NE(power.Error().find("PowerOff"), std::string::npos);
  EXPECT_FALSE(SystemBusHasOwner("Keepline.Twinsvc"));
  std::string why;
  EXPECT_TRUE(RunAfterBackupPower(1, &why)) << "nothing asked, nothing to fail";
  // Choice 4 asks for hibernation, and the reason handed back must name the method that failed.
  EXPECT_FALSE(RunAfterBackupPower(4, &why));
  EXPECT_NE(why.find("Hibernate"), std::string::npos) << why;
}

}  // namespace
}  // namespace vaultdesk
