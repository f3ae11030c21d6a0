// The power action after a finished backup against python3-dbusmock's login
// manager on a private bus: one interactive power-off for a backup's report,
// however often it is parsed, and none for a restore's.
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/JobTexts.h"
#include "vaultdesk/jobs/ReportParser.h"
#include "vaultdesk/jobs/tests/JobsTestSupport.h"
#include "vaultdesk/shell/Logind.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

extern char** environ;

namespace {

using jobs_test::DataFolderTest;
using jobs_test::Header;
using jobs_test::ReportBytes;
using keepline::testing::ReadWholeFile;

// Each test gets its own bus daemon and mock login manager, both kept under the fixture's root
// folder. SetUp must bring them up in order: bus, environment variable, mock, then the wait for
// its name.
class AfterBackupPowerTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // A skip returns from SetUp at once, but TearDown still runs, so both process ids must still
    // be -1 at this point.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    if (::access("/usr/lib/python3/dist-packages/dbusmock/templates/logind.py", R_OK) != 0)
      GTEST_SKIP() << "python3-dbusmock is not installed (scripts/setup installs it)";
    const std::string config = Root().Under("bus.conf");
    // A bus denies what no policy allows: without the own rule the mock could not take
    // org.freedesktop.login1, and without the send and receive rules no call would reach it.
    keepline::testing::WriteWholeFile(
        config, "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + Root().Under("bus") +
                    "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                    "    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n"
                    "    <allow send_type=\"signal\"/>\n    <allow send_type=\"method_return\"/>\n"
                    "    <allow send_type=\"error\"/>\n    <allow receive_type=\"method_call\"/>\n"
                    "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n"
                    "    <allow receive_type=\"signal\"/>\n  </policy>\n</busconfig>\n");
    // With --fork the started program exits once the daemon is in the background, so its exit code
    // tells whether the bus came up. Address and process id both go to standard output, one per
    // line, and are read back in that order.
    auto started = keepline::testing::RunProgram({"/usr/bin/dbus-daemon", "--config-file=" + config, "--fork",
                                                  "--print-address=1", "--print-pid=1", "--nosyslog"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    std::istringstream lines(started.output);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    m_bus = static_cast<pid_t>(std::stol(pid));
    // Must be set before the spawn below, which hands environ to the mock, and before this process
    // looks for the name on the system bus.
    m_busVar = std::make_unique<keepline::testing::ScopedEnvVar>("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    std::vector<std::string> args{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                                  "-l", Log()};
    // These pointers lead into the strings of args, so args must not change or go away before the
    // spawn; posix_spawn needs the closing null.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&m_mock, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // The spawn returns before the mock has claimed its name, so a test that began at once could
    // find no login manager.
    ASSERT_TRUE(keepline::testing::WaitUntil(
        [] { return vaultdesk::SystemBusHasOwner("org.freedesktop.login1"); }, 20));
  }
  // The mock goes first, while its bus is still there. It is a direct child and is reaped with
  // waitpid; the daemon forked itself away from the program that was started, so it is only
  // signalled. The > 0 checks matter: kill with -1 would signal every process this user may
  // signal.
  void TearDown() override {
    if (m_mock > 0) {
      ::kill(m_mock, SIGTERM);
      ::waitpid(m_mock, nullptr, 0);
    }
    if (m_bus > 0) ::kill(m_bus, SIGTERM);
    m_busVar.reset();
    DataFolderTest::TearDown();
  }
  std::string Log() { return Root().Under("logind.log"); }
  // Counts occurrences of the text in the whole log so far, not since the last call, so the
  // expected number is a running total for the test.
  int PowerOffs() {
    const std::string log = ReadWholeFile(Log());
    int n = 0;
    for (std::size_t at = log.find("PowerOff"); at != std::string::npos; at = log.find("PowerOff", at + 1)) ++n;
    return n;
  }

  // Parses the report of job 7 as the monitor does, the actions as the
  // jobs page runs them with the options saying "shut down".
  ParseEnd Parse(int minor) {
    JobRecordRef record = JobRecordRef::Adopt(JobStatusRecord::Create());
    record->Update([&](JobRecordFields& f) {
      f.jobId = 7;
      f.name = CString(u"Nightly");
      f.majorType = kRecordFile;
      f.minorType = minor;
      f.reportPath = Win(u"Reports\\backup\\standard\\Nightly_7.txt");
    });
    CJobPaths paths(m_data);
    CAfterJobActions actions(paths, {nullptr, [] { return 2; }, [](AfterJobPower power) {
                                       std::string why;
                                       EXPECT_TRUE(vaultdesk::RunAfterBackupPower(power, &why)) << why;
                                     }});
    // The context holds pointers and references to locals of this method, so it must not be used
    // after Parse returns.
    ReportParseContext context;
    CStopEvent stop;
    context.stop = &stop;
    context.paths = &paths;
    // The record, paths and actions are new on each call, while this cache belongs to the fixture
    // and carries over from one parse to the next.
    context.endTimes = &m_endTimes;
    context.pollMs = 5;
    context.post = [](JobStatusRecord&) {};
    context.jobState = [](int) { return JobSlotState::kCannotAsk; };
    context.afterJob = [&](const JobRecordFields& fields) { actions.Run(fields); };
    return ParseReport(*record, nullptr, context);
  }

  // Overwrites the same report file each time; only the day differs, so "03" gives an end of
  // 12/03/08 02:05:09 PM and "04" the same time a day later.
  void WriteReport(const char16_t* day) {
    std::vector<std::u16string> lines = Header();
    lines.push_back(std::u16string(u"KPL006; Backup Job Started: 12/") + day + u"/08 02:00:00 PM");
    lines.push_back(std::u16string(u"KPL040; Backup Job Ended: 12/") + day + u"/08 02:05:09 PM");
    Write(u"Reports\\backup\\standard\\Nightly_7_report.txt", ReportBytes(lines));
  }

  CStatusTextCache m_endTimes;
  pid_t m_bus = -1;
  pid_t m_mock = -1;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_busVar;
};

TEST_F(AfterBackupPowerTest, OnePowerOffPerFinishedBackupNoneForARestore) {
  WriteReport(u"03");
  EXPECT_EQ(Parse(1), ParseEnd::kEnded);
  EXPECT_EQ(PowerOffs(), 1) << ReadWholeFile(Log());
  EXPECT_NE(ReadWholeFile(Log()).find("PowerOff True"), std::string::npos) << "asked interactively";
  EXPECT_EQ(Parse(1), ParseEnd::kEnded);
  EXPECT_EQ(PowerOffs(), 1) << "the next second's parse of the same run";
  // A restore that ends later runs its sound only.
  WriteReport(u"04");
  // The new day gives this run an end time not seen before, so the count staying at 1 is down to
  // the restore type and not to a repeated report.
  EXPECT_EQ(Parse(kJobMinorRestore), ParseEnd::kEnded);
  EXPECT_EQ(PowerOffs(), 1);
}

}  // namespace
