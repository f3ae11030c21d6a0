// The command server's verbs on a real job table, loader and launcher in a
// private machine root, with a stand-in libAuxcore.so.
#include "AgendaTestSupport.h"

#include "agendasvc/CommandServer.h"
#include "agendasvc/JobFiles.h"
#include "jobdef/JobDefFormat.h"
#include "platform/files/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reports the backup service as running without starting anything, so the runner can go straight
// on to the job.
class CRunningService : public IBackupServiceControl {
 public:
  bool EnsureRunning(CString&) override { return true; }
};

// Builds a small job definition due "now" by default. The id goes only into the XML; the caller
// picks the file name and keeps the two in step. A migration job gets its extra element.
std::string JobXml(int id, const std::string& name, const std::string& type = "standard",
                   const std::string& category = "now") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\" major_type=\"" + type + "\" minor_type=\"completed_backup\" state=\"1\"><schedule category=\"" +
         category + "\" year=\"2023\" month=\"6\" day=\"1\" hour=\"6\" minute=\"0\" second=\"0\" weekday=\"127\"/>" +
         (type == "migrate" ? "<migration mode=\"standard\"/>" : "") + "</job_def>\n";
}

class CommandServerTest : public agenda_test::MachineRootTest {
 protected:
  void SetUp() override {
    // Comes first, because the root and data folder used below are set there.
    MachineRootTest::SetUp();
    m_calls = m_root + "/calls.txt";
    ::setenv("AGENDASVC_FAKE_LOG", m_calls.c_str(), 1);
    m_table = std::make_unique<CJobScheduler>(m_dataFolder);
    m_log = std::make_unique<CSchedulerLog>(m_dataFolder);
    m_loader = std::make_unique<CJobDefinitionLoader>(m_dataFolder, *m_log, m_identity);
    m_runner = std::make_unique<CJobRunner>(*m_log, m_service, m_identity, m_dataFolder, AGENDASVC_FAKES);
    m_temp = platform::TempFolderLinux();
    fs::create_directories(m_temp);
    m_server = std::make_unique<CSchedulerCommandServer>(*m_table, *m_log, *m_loader, *m_runner, m_temp);
  }
  void TearDown() override {
    ::unsetenv("AGENDASVC_FAKE_LOG");
    MachineRootTest::TearDown();
  }
  // Executes on the test's own thread, so the results can be checked as soon as it returns. The
  // process's own uid serves as the known requester.
  void Run(const std::u16string& text) { m_server->Execute(CString(text), ::geteuid()); }
  std::string Calls() const { return ReadText(m_calls); }

  LocalHostIdentity m_identity{u"thishost", {u"10.0.0.1"}};
  CRunningService m_service;
  // The server is built on references to the four objects above it. Members are destroyed in
  // reverse order, so it goes before them; keep it declared after them.
  std::unique_ptr<CJobScheduler> m_table;
  std::unique_ptr<CSchedulerLog> m_log;
  std::unique_ptr<CJobDefinitionLoader> m_loader;
  std::unique_ptr<CJobRunner> m_runner;
  std::unique_ptr<CSchedulerCommandServer> m_server;
  std::string m_temp;
  std::string m_calls;
};

TEST_F(CommandServerTest, SendAddsAndReplacesAndAFailedLoadKeepsTheOldJob) {
  WriteJobFile("3.bjf", JobXml(3, "First"));
  Run(u"send_jobid;3");
  auto first = m_table->Find(3);
  ASSERT_TRUE(first);
  EXPECT_NE(TableText().find("job id[3]  job name[First]"), std::string::npos);
  // Moves the old object away from the waiting state, so the check below shows that the
  // replacement starts afresh and does not inherit the status.
  first->SetStatus(kJobStatusHandedOver);

  // No tick runs: the replace does not wait for one.
  WriteJobFile("3.bjf", JobXml(3, "Second"));
  Run(u"send_jobid;3");
  auto second = m_table->Find(3);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->GetJobName(), u"Second");
  EXPECT_EQ(second->GetStatus(), kJobStatusWaiting);
  EXPECT_EQ(m_table->Count(), 1u);

  // Cut off in the middle of the tag, so the load fails. The table must then still hold the very
  // same object, not merely an equal one.
  WriteJobFile("3.bjf", "<job_def id=\"3\"");
  Run(u"send_jobid;3");
  EXPECT_EQ(m_table->Find(3).get(), second.get());
}

TEST_F(CommandServerTest, AReplaceTakesTheNewDefinitionAtOnceAndARunningThreadKeepsTheOld) {
  WriteJobFile("4.bjf", JobXml(4, "Old"));
  Run(u"send_jobid;4");
  // A job thread that still runs the old object.
  const std::shared_ptr<CScheduledJob> running = m_table->Find(4);
  ASSERT_TRUE(running);
  WriteJobFile("4.bjf", JobXml(4, "New"));
  Run(u"send_jobid;4");
  ASSERT_TRUE(m_table->Find(4));
  EXPECT_EQ(m_table->Find(4)->GetJobName(), u"New");
  EXPECT_EQ(m_table->Count(), 1u);
  EXPECT_EQ(running->GetJobName(), u"Old");
  EXPECT_EQ(SchedulerLogText().find("Error From Memory"), std::string::npos);
  EXPECT_NE(TableText().find("job id[4]  job name[New]"), std::string::npos);
  // The table's text is written anew by the replacement, so the old name must be gone from it and
  // not just be followed by the new one.
  EXPECT_EQ(TableText().find("job name[Old]"), std::string::npos);
}

// A deleted job is hidden from Find at once but stays in the table, where Holds still sees it,
// until a purge. Sending it again must lift the mark from that job alone.
TEST_F(CommandServerTest, AJobSentAgainAfterItsDeleteReplacesItAndTheOtherDeleteStaysForTheTick) {
  fs::create_directories(m_dataLinux + "/Reports/Backup/Standard");
  WriteJobFile("4.bjf", JobXml(4, "Gone"));
  WriteJobFile("5.bjf", JobXml(5, "Old"));
  WriteJobFile("6.bjf", JobXml(6, "Deleted"));
  Run(u"send_jobid;4");
  Run(u"send_jobid;5");
  Run(u"send_jobid;6");
  Run(u"delete_jobid;4");
  Run(u"delete_jobid;5");
  // No tick has purged: job 5 comes back with its new file, job 4 stays
  // marked for the tick.
  WriteJobFile("5.bjf", JobXml(5, "New"));
  Run(u"send_jobid;5");
  ASSERT_TRUE(m_table->Find(5));
  EXPECT_EQ(m_table->Find(5)->GetJobName(), u"New");
  EXPECT_FALSE(m_table->Find(4));
  EXPECT_TRUE(m_table->Holds(4));
  // Counts the marked job 4 along with 5 and 6.
  EXPECT_EQ(m_table->Count(), 3u);
  ASSERT_TRUE(m_table->TakePurgeRequest());
  // Purges job 4 only. Had job 5 kept its delete mark, the result would be 2 and the new job would
  // be lost.
  EXPECT_EQ(m_table->Purge(), 1u);
  EXPECT_EQ(m_table->Count(), 2u);
  EXPECT_TRUE(m_table->Find(5));
  EXPECT_TRUE(m_table->Find(6));
}

TEST_F(CommandServerTest, OnlyAJobPutIntoTheTableWakesTheMainThread) {
  int arrived = 0;
  m_server->SetJobArrived([&] { ++arrived; });
  WriteJobFile("6.bjf", JobXml(6, "Now"));
  Run(u"send_jobid;6");
  EXPECT_EQ(arrived, 1);
  // Broken XML: nothing enters the table, so the callback must stay silent. Cancel and state
  // change act on a job that is already there and must not call it either.
  WriteJobFile("7.bjf", "<job_def id=\"7\"");
  Run(u"send_jobid;7");
  Run(u"cancel_jobid;6");
  Run(u"changestate_jobid;6;1");
  EXPECT_EQ(arrived, 1);
  // A job sent again is in the table at once and wakes it too.
  Run(u"send_jobid;6");
  EXPECT_EQ(arrived, 2);
}

TEST_F(CommandServerTest, ChangeStateCancelRestartAndTheIgnoredVerbs) {
  WriteJobFile("5.bjf", JobXml(5, "Std"));
  WriteJobFile("6.bjf", JobXml(6, "Mig", "migrate"));
  Run(u"send_jobid;5");
  Run(u"send_jobid;6");

  Run(u"changestate_jobid;5;0");
  EXPECT_EQ(m_table->Find(5)->GetFlag(), kJobFlagDisabled);
  EXPECT_EQ(m_table->Find(5)->GetEnabled(), 0);
  EXPECT_NE(TableText().find("nFlag[3]"), std::string::npos);
  Run(u"changestate_jobid;5;1");
  EXPECT_EQ(m_table->Find(5)->GetFlag(), kJobFlagActive);
  // Without a third field the state is unknown, and the flag must keep its value.
  Run(u"changestate_jobid;5");  // no state: nothing
  EXPECT_EQ(m_table->Find(5)->GetFlag(), kJobFlagActive);

  Run(u"cancel_jobid;5");
  EXPECT_EQ(Calls(), "5 612\n");
  EXPECT_EQ(m_table->Find(5)->GetFlag(), kJobFlagCancelled);
  Run(u"cancel_jobid;6");
  // A migration is stopped through its stop word instead. The file of calls must therefore stay
  // unchanged.
  EXPECT_EQ(*m_table->Find(6)->MigrationStopWord(), 1);
  EXPECT_EQ(Calls(), "5 612\n");
  EXPECT_NE(SchedulerLogText().find("user cancel job " + platform::ToUtf8(m_dataFolder.str()) + " 6.bjf"),
            std::string::npos)
      << SchedulerLogText();

  // A restart runs the job once and leaves the table's job as it was.
  const LONG status = m_table->Find(5)->GetStatus();
  Run(u"restart_jobid;5");
  EXPECT_EQ(Calls(), "5 612\n5 613\n");
  EXPECT_EQ(m_table->Find(5)->GetStatus(), status);
  // No job 77 is in the table.
  EXPECT_EQ(m_server->RunJobOnce(77), -1);

  const std::string before = SchedulerLogText();
  Run(u"pause_jobid;5");
  Run(u"stop_jobid;5");
  Run(u"send_jobid");
  EXPECT_EQ(Calls(), "5 612\n5 613\n");
  // The log only grows, so cutting off the earlier length leaves what these three commands wrote:
  // two lines, and no call to the library.
  const std::string added = SchedulerLogText().substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2) << added;
}

TEST_F(CommandServerTest, DeleteRemovesOnlyTheJobsOwnFilesInItsReportFolder) {
  WriteJobFile("4.bjf", JobXml(4, "Daily"));
  Run(u"send_jobid;4");
  const std::string reports = m_dataLinux + "/Reports/Backup/Standard";
  fs::create_directories(reports + "/Daily_4_report/sub");
  std::ofstream(reports + "/Daily_4_report/sub/a.txt") << "x";
  // Differs in case from the job name and is still the job's own file.
  std::ofstream(reports + "/daily_4.txt") << "x";
  std::ofstream(reports + "/Daily_4_report.2") << "x";
  // Begins with "Daily_4" too, but the next character is a digit, so it belongs to job 42. A plain
  // prefix match would remove it.
  std::ofstream(reports + "/Daily_42_report") << "job 42's";
  std::ofstream(reports + "/Other_4_report") << "x";
  std::ofstream(m_root + "/outside.txt") << "keep";
  // Both links lead to the test's whole root. The delete must remove the links themselves;
  // following one would take outside.txt and everything else with it.
  fs::create_symlink(m_root, reports + "/Daily_4_link");
  fs::create_directory_symlink(m_root, reports + "/Daily_4_dirlink");

  Run(u"delete_jobid;4");
  EXPECT_FALSE(fs::exists(reports + "/Daily_4_report"));
  EXPECT_FALSE(fs::exists(reports + "/daily_4.txt"));
  EXPECT_FALSE(fs::exists(reports + "/Daily_4_report.2"));
  EXPECT_FALSE(fs::is_symlink(reports + "/Daily_4_link"));
  EXPECT_FALSE(fs::is_symlink(reports + "/Daily_4_dirlink"));
  EXPECT_TRUE(fs::exists(reports + "/Daily_42_report"));
  EXPECT_TRUE(fs::exists(reports + "/Other_4_report"));
  EXPECT_TRUE(fs::exists(m_root + "/outside.txt"));
  EXPECT_FALSE(fs::exists(m_dataLinux + "/Jobs/4.bjf"));
  EXPECT_FALSE(m_table->Find(4));
  // The table entry is only marked, and the request tells the tick to purge it.
  EXPECT_TRUE(m_table->TakePurgeRequest());
}

// The job manager lists every job file of the folder; a file the table does
// not hold is deleted all the same, with its reports, and a file that is no
// job stays.
TEST_F(CommandServerTest, DeleteRemovesAJobFileTheTableDoesNotHold) {
  struct Case {
    const char* what;
    std::string file;
    std::string xml;
    std::string reportFolder;  // under Reports, empty for none
    std::string report;
    bool gone;
  };
  std::string refused = JobXml(7, "Refused", "image");
  // Swaps seven characters, day="1" for day="0". Day 0 does not exist, so the loader refuses the
  // file, yet the delete must still find the name and type in it.
  refused.replace(refused.find("day=\"1\""), 7, "day=\"0\"");
  // The report folder follows the job's type. The upper-case extension of the second row must be
  // found as well, and the last row, whose content is no job, must survive.
  const Case cases[] = {
      {"handed over, never announced", "6.bjf", JobXml(6, "Quiet"), "Backup/Standard", "Quiet_6.txt", true},
      {"refused by the loader", "7.BJF", refused, "Backup/Image", "Refused_7_report.3.txt", true},
      {"a migration", "8.bjf", JobXml(8, "Moving", "migrate"), "Migrate", "Moving_8.txt", true},
      {"no job file", "9.bjf", "not a job", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteJobFile(c.file, c.xml);
    const std::string reports = m_dataLinux + "/Reports/" + c.reportFolder;
    if (!c.report.empty()) {
      fs::create_directories(reports);
      std::ofstream(reports + "/" + c.report) << "x";
      // Shares the folder but not the job name, so it must stay.
      std::ofstream(reports + "/Other_" + c.file) << "keep";
    }
    // stoi stops at the dot: "7.BJF" gives 7.
    const int id = std::stoi(c.file);
    ASSERT_FALSE(m_table->Find(static_cast<DWORD>(id)));
    Run(u"delete_jobid;" + platform::FromUtf8(std::to_string(id)));
    EXPECT_EQ(!fs::exists(m_dataLinux + "/Jobs/" + c.file), c.gone);
    if (!c.report.empty()) {
      EXPECT_FALSE(fs::exists(reports + "/" + c.report));
      EXPECT_TRUE(fs::exists(reports + "/Other_" + c.file));
    }
  }
  EXPECT_EQ(m_table->Count(), 0u);
  // These jobs were never in the table, so there is nothing for a tick to purge.
  EXPECT_FALSE(m_table->TakePurgeRequest());
}

TEST_F(CommandServerTest, AJobNameCannotLeadTheDeleteOutOfItsReportFolder) {
  // Separators and wildcards each become an underscore while dots inside a longer name stay. A
  // name of dots alone is replaced whole, since it would still mean the parent folder.
  EXPECT_EQ(ReportNameOfJobName(u"..\\..\\Logs/x*?"), u".._.._Logs_x__");
  EXPECT_EQ(ReportNameOfJobName(u".."), u"__");
  // Three steps up from Reports/Backup/Standard is the data folder, so used as a path this name
  // would lead to Logs/Scheduler.log. With "_5.txt" added it would hit the file created below.
  WriteJobFile("5.bjf", JobXml(5, "..\\..\\..\\Logs\\Scheduler.log"));
  Run(u"send_jobid;5");
  ASSERT_TRUE(m_table->Find(5));
  const std::string logs = m_dataLinux + "/Logs";
  std::ofstream(logs + "/Scheduler.log_5.txt") << "keep";
  fs::create_directories(m_dataLinux + "/Reports/Backup/Standard");
  Run(u"delete_jobid;5");
  EXPECT_TRUE(fs::exists(logs + "/Scheduler.log_5.txt"));
  EXPECT_TRUE(fs::exists(logs + "/Scheduler.log"));
  EXPECT_FALSE(fs::exists(m_dataLinux + "/Jobs/5.bjf"));
}

TEST_F(CommandServerTest, MoveNeedsAKnownRequesterAndTheJobsFolder) {
  const CString temp = *platform::ToWindowsPath(m_temp);
  const CString jobs = m_dataFolder + u"jobs";
  std::ofstream(m_temp + "/8.bjf") << JobXml(8, "Moved");
  // Without a requester's uid nothing may be moved, even though both folders are right.
  m_server->Execute(u"move_jobfile;8;" + temp + u";" + jobs, std::nullopt);
  EXPECT_FALSE(fs::exists(m_dataLinux + "/Jobs/8.bjf"));
  // The requester is known this time, but the target is not the Jobs folder.
  m_server->Execute(u"move_jobfile;8;" + temp + u"\\;" + m_dataFolder + u"Logs\\", ::geteuid());
  EXPECT_FALSE(fs::exists(m_dataLinux + "/Logs/8.bjf"));
  // The folder is matched without regard to case, and the trailing backslash is optional in the
  // command.
  m_server->Execute(u"move_jobfile;8;" + temp + u"\\;" + m_dataFolder + u"JOBS\\", ::geteuid());
  EXPECT_TRUE(fs::exists(m_dataLinux + "/Jobs/8.bjf"));
  EXPECT_FALSE(fs::exists(m_temp + "/8.bjf"));
  const std::string log = SchedulerLogText();
  EXPECT_NE(log.find("move job file from "), std::string::npos);
  // The log must show a refusal with code 5, access denied, next to the success of the last move.
  EXPECT_NE(log.find("error code:5"), std::string::npos);
  EXPECT_NE(log.find(" success."), std::string::npos);
}

}  // namespace
