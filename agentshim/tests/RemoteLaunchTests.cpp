// The scheduler's hand-over of a remote job to the agents of its hosts,
// through libAgentshim.so loaded by path, to a real Peerlisthost on 127.0.0.1.
#include "agendasvc/AgentJobStarter.h"
#include "agendasvc/SchedulerLog.h"
#include "jobdef/JobDefFormat.h"
#include "peerlist/tests/AgentTestSupport.h"

#include "platform/core/String.h"
#include "platform/eventlog/EventLog.h"
#include "testing/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

// Names that do not resolve and send no query: a label longer than 63
// characters fails before any name server is asked.
const std::u16string kNoSuchHost = u"pc2-" + std::u16string(70, u'x') + u".invalid";
// The label has 74 characters, "pc3-" and 70 more. Its own prefix keeps its log lines apart from
// those of kNoSuchHost.
const std::u16string kOtherNoSuchHost = u"pc3-" + std::u16string(70, u'x') + u".invalid";

// Sets up the scheduler's data folder, one job file and a script for the agent to run in place of
// a real backup. Tests judge a hand-over by the job's status, the scheduler's log and the number
// of script starts.
class RemoteLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    m_root->WritePlatformIni("[drives]\nC=c\n[eventlog]\nfile=eventlog.txt\n");
    fs::create_directories(m_root->OnC("data/Logs"));
    fs::create_directories(m_root->OnC("data/jobs"));
    // The password attribute holds a marker word that the first test looks for in both logs.
    WriteWholeFile(m_root->OnC("data/jobs/31.bjf"),
                   "<?xml version=\"1.0\"?>\n<job_def id=\"31\" major_type=\"standard\" password=\"scrambled\"/>\n");
    m_standIn = m_root->Under("standin.sh");
    // Each start appends one line with its argument count, which Runs counts. The exec then turns
    // the shell into a long sleep under the same process id, so a run stays alive until it is
    // killed; the redirections keep it from holding the agent's standard streams open.
    WriteWholeFile(m_standIn, "#!/bin/sh\necho \"$#\" >> \"" + m_root->Under("runs") + "\"\nexec sleep 600 </dev/null >/dev/null 2>&1\n");
    ::chmod(m_standIn.c_str(), 0755);
  }
  std::shared_ptr<CScheduledJob> Job(std::vector<SourceHost> hosts) {
    auto job = CreateScheduledJob(kCategoryNow, 31, u"remote", 0, 0);
    job->SetTypeWord(u"standard");
    job->SetKindWord(u"backup");
    for (const auto& h : hosts) job->AddSourceHost(h);
    // The job starts out as running, so a status of handed over or failed afterwards was set by
    // RunRemoteJob.
    job->SetStatus(kJobStatusRunning);
    return job;
  }
  // A log that does not exist yet reads as empty text, so a search in it fails as an expectation
  // and not as a read error.
  std::string SchedulerLogText() {
    const std::string path = m_root->OnC("data/Logs/Scheduler.log");
    return fs::exists(path) ? ReadWholeFile(path) : std::string();
  }
  std::string EventLogText() {
    std::string text;
    for (const auto& r : platform::ReadEventLogFile(m_root->Under("eventlog.txt")))
      for (const CString& s : r.strings) text += platform::ToUtf8(s.str()) + "\n";
    return text;
  }
  // One line feed per start of the script; no file means no start yet.
  std::size_t Runs() {
    const std::string path = m_root->Under("runs");
    if (!fs::exists(path)) return 0;
    const std::string text = ReadWholeFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  std::string m_standIn;
  // The same file as data/jobs/31.bjf in SetUp, in the drive form that the log messages repeat.
  const CString m_jobFile = u"C:\\data\\jobs\\31.bjf";
};


// Three hand-overs share one log: a host reached only by its address, a pair with one bad host,
// and an agent that has stopped.
TEST_F(RemoteLaunchTest, TheAgentOfTheJobsHostTakesItsFile) {
  agenttest::AgentHost host({"-b", m_standIn, "--allow", "127.0.0.1"});
  CSchedulerLog log(u"C:\\data\\");
  // "pc2" does not resolve; its address does.
  auto job = Job({{kNoSuchHost, u"127.0.0.1"}});
  // The host's name is tried first and fails, then its address works. The job still counts as
  // handed over, and the log keeps both attempts.
  RunRemoteJob(*job, log, m_jobFile, KEEPLINE_AGENTSHIM, host.Port());
  EXPECT_EQ(job->GetStatus(), kJobStatusHandedOver);
  // The status only says that the agent took the file. The script writes its line from a process
  // of its own, perhaps later, so the count is polled.
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return Runs() == 1; }, 30));
  const std::string text = SchedulerLogText();
  EXPECT_NE(text.find("start job C:\\data\\jobs\\31.bjf from host " + platform::ToUtf8(kNoSuchHost)), std::string::npos) << text;
  // 11001 is the Winsock code for a host that was not found.
  EXPECT_NE(text.find("Unable to connect peer error code:11001"), std::string::npos) << text;
  EXPECT_NE(text.find("start job C:\\data\\jobs\\31.bjf from host 127.0.0.1"), std::string::npos);
  EXPECT_NE(text.find("job file C:\\data\\jobs\\31.bjf has been send to computer 127.0.0.1 by agent"), std::string::npos);
  EXPECT_EQ(text.find("scrambled"), std::string::npos) << "the job file never reaches the log";
  EXPECT_EQ(EventLogText().find("scrambled"), std::string::npos);

  // A second host that fails leaves the job failed.
  auto two = Job({{u"127.0.0.1", u""}, {kOtherNoSuchHost, u""}});
  RunRemoteJob(*two, log, m_jobFile, KEEPLINE_AGENTSHIM, host.Port());
  EXPECT_EQ(two->GetStatus(), kJobStatusFailed);
  {  // The runs end here (a stopped agent leaves them running): killed until none is listed.
    // Each round asks to kill job 31 again until the agent answers 550, that is, finds none left.
    // No logon is needed because this agent was started with --allow for the address. Without this
    // step the sleeping scripts would outlive the test.
    agenttest::Client client(host.Port());
    EXPECT_TRUE(keepline::testing::WaitUntil(
        [&] { return client.Ask("kill 31") == "550 Requested action not taken.\n.\n"; }, 30));
  }

  // The agent stopped: a failure, with the connect message.
  const std::uint16_t port = host.Port();
  host.Stop();
  auto stopped = Job({{u"127.0.0.1", u""}});
  RunRemoteJob(*stopped, log, m_jobFile, KEEPLINE_AGENTSHIM, port);
  EXPECT_EQ(stopped->GetStatus(), kJobStatusFailed);
  // 10061 is the Winsock code for a refused connection: nothing listens on the saved port any
  // more.
  EXPECT_NE(SchedulerLogText().find("Unable to connect peer error code:10061"), std::string::npos);
}

TEST_F(RemoteLaunchTest, AnAgentThatRefusesOrNoLibraryFailsTheJob) {
  // Without a logon or an allowed address the agent answers 530: not taken.
  agenttest::AgentHost host({"-b", m_standIn});
  CSchedulerLog log(u"C:\\data\\");
  auto job = Job({{u"127.0.0.1", u""}});
  RunRemoteJob(*job, log, m_jobFile, KEEPLINE_AGENTSHIM, host.Port());
  EXPECT_EQ(job->GetStatus(), kJobStatusFailed);
  // 1326 is ERROR_LOGON_FAILURE, which is how the agent's 530 reaches the log.
  EXPECT_NE(SchedulerLogText().find("Unable to start a job error code:1326"), std::string::npos) << SchedulerLogText();
  EXPECT_EQ(Runs(), 0u);

  // The host and port are those of the live agent; only the library path is wrong, so the failure
  // comes before any connection.
  auto missing = Job({{u"127.0.0.1", u""}});
  RunRemoteJob(*missing, log, m_jobFile, m_root->Under("nowhere/libAgentshim.so"), host.Port());
  EXPECT_EQ(missing->GetStatus(), kJobStatusFailed);
  EXPECT_NE(SchedulerLogText().find("Unable to load AGENTSHIM_DLL."), std::string::npos);
}

// Two hand-overs with the same credentials, where only the mode of the settings file differs: 0644
// fails, 0600 succeeds.
TEST_F(RemoteLaunchTest, ALogonFromTheRootOnlySettingsComesFirst) {
  agenttest::ThrowawayUser user;
  agenttest::WriteAgentPamConfig(m_root->Path());
  // No --allow here, so a logon is the only way in, by a user whose group is named as the operator
  // group.
  agenttest::AgentHost host({"-b", m_standIn, "--operator-group", user.Group()});
  const std::string settings = m_root->Under("etc/keepline/agents.ini");
  // The section name is the host exactly as the job names it.
  WriteWholeFile(settings, "[127.0.0.1]\nuser=" + user.Name() + "\npassword=" + user.Password() + "\n");
  CSchedulerLog log(u"C:\\data\\");
  ::chmod(settings.c_str(), 0644);
  auto open = Job({{u"127.0.0.1", u""}});
  RunRemoteJob(*open, log, m_jobFile, KEEPLINE_AGENTSHIM, host.Port());
  EXPECT_EQ(open->GetStatus(), kJobStatusFailed) << "a readable settings file names no credential";
  ::chmod(settings.c_str(), 0600);
  auto job = Job({{u"127.0.0.1", u""}});
  RunRemoteJob(*job, log, m_jobFile, KEEPLINE_AGENTSHIM, host.Port());
  EXPECT_EQ(job->GetStatus(), kJobStatusHandedOver);
  // One start in all, so the attempt with the readable file added none.
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return Runs() == 1; }, 30));
  EXPECT_EQ(SchedulerLogText().find(user.Password()), std::string::npos);
  agenttest::Client client(host.Port());
  // This client has a session of its own and must log on before it may kill the run, which would
  // otherwise sleep on.
  EXPECT_EQ(client.Ask("logon " + user.Name() + " " + user.Password()), "230 User logged in, proceed.\n.\n");
  EXPECT_EQ(client.Ask("kill 31"), "250 Requested file action okay, completed.\n.\n");
}

}  // namespace
