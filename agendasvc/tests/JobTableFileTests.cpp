// The job table file written and read back, damaged tables ignored and
// rebuilt, and the log level gating event-log entries.
#include "AgendaTestSupport.h"

#include "agendasvc/JobTableFile.h"
#include "jobdef/JobDefFormat.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"

#include <sys/stat.h>

using agenda_test::T;
namespace fs = std::filesystem;

namespace {

class JobTableFileTest : public agenda_test::MachineRootTest {
 protected:
  CString TablePath() const { return m_dataFolder + u"Logs\\Jobs.log"; }
  std::string TableText() const { return ReadText(m_dataLinux + "/Logs/Jobs.log"); }
};

TEST_F(JobTableFileTest, LinesHaveTheStoredFormAndReadBack) {
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  auto nightly = CreateScheduledJob(kCategoryDaily, 12, u"Nightly", T("2009-05-01 22:00:00"), 0);
  nightly->SetStatus(2);
  table.Append(nightly);
  auto bracket = CreateScheduledJob(kCategoryOnce, 13, u"a[b", T("2009-05-01 22:00:00"), 0);
  table.Append(bracket);
  auto closing = CreateScheduledJob(kCategoryOnce, 14, u"a]b", T("2009-05-01 22:00:00"), 0);
  closing->SetStatus(5);
  table.Append(closing);
  auto deleted = CreateScheduledJob(kCategoryOnce, 15, u"gone", T("2009-05-01 22:00:00"), 0);
  deleted->SetFlag(kJobFlagDeleted);
  table.Append(deleted);

  ASSERT_EQ(WriteJobTable(table, log), 0);
  const std::string text = TableText();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "job id[12]  job name[Nightly] nStatus[2] nType[4]    startTime[2009-05-01 22:00:00]  nFlag[0] \r\n");
  EXPECT_EQ(text.find("gone"), std::string::npos);

  std::vector<JobLogRecord> records;
  ASSERT_TRUE(ReadJobTable(TablePath(), records, log));
  // The name with "]" reads back with seven fields: reported and not restored.
  EXPECT_EQ(records, (std::vector<JobLogRecord>{{12, 2, 0}, {13, 0, 0}}));
  EXPECT_NE(SchedulerLogText().find("The File Logs\\Jobs.log was modified!"), std::string::npos);
}

// The table names every user's jobs, so only root and the administrators'
// group read it, whether it was written or created empty.
TEST_F(JobTableFileTest, OnlyRootAndTheAdministratorsReadTheTable) {
  CSchedulerLog log(m_dataFolder);
  const std::string tableFile = m_dataLinux + "/Logs/Jobs.log";
  std::vector<JobLogRecord> records;
  ASSERT_TRUE(ReadJobTable(TablePath(), records, log));
  struct stat created {};
  ASSERT_EQ(::stat(tableFile.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0640u);

  CJobScheduler table(m_dataFolder);
  table.Append(CreateScheduledJob(kCategoryDaily, 12, u"Nightly", T("2009-05-01 22:00:00"), 0));
  ASSERT_EQ(WriteJobTable(table, log), 0);
  struct stat written {};
  ASSERT_EQ(::stat(tableFile.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 07777, 0640u);
  EXPECT_EQ(written.st_uid, 0u);
}

TEST_F(JobTableFileTest, MissingTableIsCreatedEmptyAndDamagedOneIsIgnoredAndRebuilt) {
  CSchedulerLog log(m_dataFolder);
  std::vector<JobLogRecord> records;
  EXPECT_FALSE(ReadJobTable(CString(), records, log));
  ASSERT_TRUE(ReadJobTable(TablePath(), records, log));
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(fs::exists(m_dataLinux + "/Logs/Jobs.log"));

  std::string garbage = "job id[7]  job name[x] nStatus[2] nType[4]    startTime[t]  nFlag[0] \r\n";
  garbage += "job id[x8]  job name[x] nStatus[2] nType[4]    startTime[t]  nFlag[0] \r\n";
  garbage += "job id[9]  job name[x] nStatus[99999999999] nType[4]    startTime[t]  nFlag[0] \r\n";
  for (int i = 0; i < 5000; ++i) garbage += std::string(1, static_cast<char>(i * 37 % 256)) + "]][[\n";
  garbage += std::string(300000, '[');
  std::ofstream(m_dataLinux + "/Logs/Jobs.log", std::ios::binary) << garbage;
  ASSERT_TRUE(ReadJobTable(TablePath(), records, log));
  EXPECT_EQ(records, (std::vector<JobLogRecord>{{7, 2, 0}}));
  // Reported, but not once per line of garbage.
  const std::string text = SchedulerLogText();
  size_t reports = 0;
  for (size_t at = text.find("was modified!"); at != std::string::npos; at = text.find("was modified!", at + 1))
    ++reports;
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 16u);

  CJobScheduler table(m_dataFolder);
  table.Append(CreateScheduledJob(kCategoryDaily, 7, u"x", T("2023-06-01 06:30:00"), 0));
  ASSERT_EQ(WriteJobTable(table, log), 0);
  records.clear();
  ASSERT_TRUE(ReadJobTable(TablePath(), records, log));
  EXPECT_EQ(records, (std::vector<JobLogRecord>{{7, 0, 0}}));
}

TEST_F(JobTableFileTest, UnwritableTableIsReportedAsAFailure) {
  fs::remove_all(m_dataLinux + "/Logs");
  CSchedulerLog log(m_dataFolder);
  CJobScheduler table(m_dataFolder);
  EXPECT_EQ(WriteJobTable(table, log), -1);
  auto events = platform::ReadEventLogFile(EventsPath());
  ASSERT_FALSE(events.empty());
  EXPECT_NE(CStringA(events.back().strings.at(0)).str().find("Cannot write job file"), std::string::npos);
}

TEST_F(JobTableFileTest, LogLevelGatesEventEntries) {
  CSchedulerLog log(m_dataFolder);
  LONG level = -1;
  ASSERT_TRUE(log.ReadLogLevel(u"2", level));
  EXPECT_EQ(level, 2);

  struct Row {
    const char* stored;
    LONG level;
    bool ok;
  } rows[] = {{"1", 1, true}, {"7", 2, true}, {"00000000000000000001", 1, true}, {"abc", 0, false}};
  for (const Row& r : rows) {
    ASSERT_TRUE(log.WriteLogLevel(CString(r.stored).str() == u"abc" ? CString(u"0") : CString(r.stored)));
    if (CString(r.stored) == u"abc") {
      platform::RegistryKey key;
      ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, kLogLevelKey, key), 0u);
      key.SetString(kLogLevelValue, u"abc", platform::REG_EXPAND_SZ);
    }
    level = -1;
    log.ReadLogLevel(u"2", level);
    EXPECT_EQ(level, r.level) << r.stored;
  }
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, kLogLevelKey, key), 0u);
  CString stored;
  key.QueryString(kLogLevelValue, stored);
  EXPECT_EQ(stored, CString(u"0"));

  struct Gate {
    LONG level;
    int importance;
    bool reported;
  } gates[] = {{0, 2, false}, {1, 0, false}, {1, 2, true}, {2, 0, true}};
  for (const Gate& g : gates) {
    const size_t before = platform::ReadEventLogFile(EventsPath()).size();
    log.SetLogLevel(g.level);
    log.WriteBoth(u"gate", g.importance);
    auto events = platform::ReadEventLogFile(EventsPath());
    EXPECT_EQ(events.size(), before + (g.reported ? 1 : 0)) << g.level << " " << g.importance;
    if (g.reported) {
      EXPECT_EQ(events.back().source, CString(u"Agendasvc"));
      EXPECT_EQ(events.back().type, 1);
      EXPECT_EQ(events.back().eventId, 1000u);
      EXPECT_EQ(events.back().strings.at(0), CString(u"Agendasvc:\ngate\n"));
    }
  }
  // Every report registers the source with its message file.
  platform::RegistryKey source;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, kEventSourceKey, source), 0u);
  DWORD types = 0;
  source.QueryDword(u"TypesSupported", types);
  EXPECT_EQ(types, 7u);
  EXPECT_NE(SchedulerLogText().find("] gate\r\n"), std::string::npos);
}

TEST_F(JobTableFileTest, HeartbeatWritesItsLines) {
  CSchedulerLog log(m_dataFolder);
  {
    CHeartbeat heartbeat(log, 60000);
    heartbeat.Start();
  }
  const std::string text = SchedulerLogText();
  EXPECT_NE(text.find("Agendasvc service is runing...   "), std::string::npos);
  EXPECT_NE(text.find("Agendasvc service is stoped...   "), std::string::npos);
}

}  // namespace
