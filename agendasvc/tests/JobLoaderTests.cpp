// A jobs folder of crafted files: the good ones reach the table with what
// scheduling and launching need, the bad ones are reported and left out.
#include "AgendaTestSupport.h"

#include "agendasvc/JobDefinitionLoader.h"
#include "jobdef/JobDefFormat.h"
#include "platform/eventlog/EventLog.h"

#include <algorithm>

using agenda_test::T;

namespace {

std::string Job(const std::string& id, const std::string& schedule, const std::string& rootExtra = "state=\"1\"",
                const std::string& body = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + id +
         "\" name=\"Job " + id + "\" major_type=\"standard\" minor_type=\"completed_backup\" " + rootExtra +
         "><schedule " + schedule + "/>" + body + "</job_def>\n";
}

const char kDaily[] = "category=\"daily\" year=\"2023\" month=\"6\" day=\"1\" hour=\"6\" minute=\"30\" second=\"0\" weekday=\"65\"";

class JobLoaderTest : public agenda_test::MachineRootTest {
 protected:
  LocalHostIdentity Identity() const { return LocalHostIdentity{u"thishost", {u"10.0.0.1"}}; }
};

TEST_F(JobLoaderTest, GoodFilesLoadAndBadOnesAreReportedAndLeftOut) {
  WriteJobFile("1.bjf", Job("1", kDaily, "state=\"1\"",
                            "<source><host name=\"PC1\" ip=\"10.0.0.1\"><filesystem><node path=\"C:\\Data\"/>"
                            "<node hd_number=\"0\"/></filesystem></host></source>"
                            "<destination ip=\"10.0.0.1\" media=\"DVDRW\"/>"));
  WriteJobFile("2.bjf", "<?xml version=\"1.0\"?><job_def id=\"2\"><schedule");
  WriteJobFile("3.bjf", Job("3", "category=\"sometimes\" year=\"2023\" month=\"6\" day=\"1\""));
  WriteJobFile("4.bjf", "<job_def id=\"4\" major_type=\"tape\" minor_type=\"completed_backup\" state=\"1\">"
                        "<schedule category=\"now\" year=\"2023\" month=\"6\" day=\"1\"/></job_def>");
  WriteJobFile("5.bjf", Job("5", "category=\"once\" year=\"2023\" month=\"6\" day=\"32\""));
  WriteJobFile("6.bjf", Job("6", "category=\"once\" year=\"2023\" month=\"2\" day=\"30\""));
  WriteJobFile("7.bjf", Job("15", kDaily));
  WriteJobFile("8.bjf", Job("8", kDaily, ""));
  WriteJobFile("9.bjf", Job("9", "category=\"monthly\" year=\"2023\" month=\"4\" day=\"31\" hour=\"9\""));
  WriteJobFile("10.bjf", "<job_def id=\"10\" name=\"Mig\" major_type=\"migrate\" minor_type=\"restore\" state=\"1\">"
                         "<schedule category=\"hourly\" year=\"2023\" month=\"6\" day=\"1\" every_hour=\"1\" "
                         "every_minute=\"30\"/><migration mode=\"low\" idle_time=\"10\" retry_time=\"0\" "
                         "priority=\"1\"/></job_def>");
  WriteJobFile("11.bjf", "<job_def id=\"11\" name=\"R\" major_type=\"image\" minor_type=\"restore\" state=\"1\">"
                         "<schedule category=\"once\" year=\"2023\" month=\"6\" day=\"1\"/>"
                         "<destination ip=\"10.0.0.9\" host=\"OTHER\"><path value=\"D:\\\" hd_number=\"1\"/>"
                         "</destination></job_def>");
  WriteJobFile("12a.bjf", Job("12", kDaily));
  WriteJobFile("13.bjf", Job("13", "category=\"continous\" year=\"2023\" month=\"6\" day=\"1\""));
  WriteJobFile("14.bjf", Job("14", "category=\"hourly\" year=\"2023\" month=\"6\" day=\"1\""));
  WriteJobFile("16.bjf", Job("16", "category=\"once\" year=\"1899\" month=\"6\" day=\"1\""));
  WriteJobFile("17.bjf", Job("17", "category=\"once\" year=\"2023\" month=\"13\" day=\"1\""));
  WriteJobFile("18.bjf", Job("18", "category=\"once\" year=\"2023\" month=\"6\" day=\"1\" hour=\"24\""));
  WriteJobFile("19.bjf", "<job_def id=\"19\" major_type=\"standard\" minor_type=\"copy\" state=\"1\">"
                         "<schedule category=\"now\" year=\"2023\" month=\"6\" day=\"1\"/></job_def>");
  WriteJobFile("20.BJF", Job("20", kDaily));

  CSchedulerLog log(m_dataFolder);
  CJobDefinitionLoader loader(m_dataFolder, log, Identity());
  CJobScheduler table(m_dataFolder);
  LoadJobFolder(table, loader, {}, T("2023-06-10 12:00:00"));

  std::vector<DWORD> ids;
  for (const auto& job : table.Jobs()) ids.push_back(job->GetJobId());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 8, 9, 10, 11, 13, 20}));

  const std::string text = SchedulerLogText();
  for (const char* expected :
       {"load job file", "UNDEFINED  Category! error!  in", "UNDEFINED MajorType error! Skip it!",
        "invalid day 32 in the schedule of job 5", "invalid day 30 of month 2 in the schedule of job 6",
        "job id 15 differs from the file name", "invalid interval 0:0 in the schedule of job 14",
        "invalid year 1899 in the schedule of job 16", "invalid month 13 in the schedule of job 17",
        "invalid time 24:0:0 in the schedule of job 18", "UNDEFINED MinorType error! Skip it!",
        "the job bjf file "})
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  EXPECT_EQ(text.find("12a.bjf was readed"), std::string::npos);
  // The load failure is of importance 2 and reaches the event log as well.
  auto events = platform::ReadEventLogFile(EventsPath());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.eventId == 1000 && CStringA(e.strings.at(0)).str().find("2.bjf") != std::string::npos;
  }));

  auto one = table.Find(1);
  EXPECT_EQ(one->GetCategory(), kCategoryDaily);
  EXPECT_EQ(one->GetStartTime(), T("2023-06-01 06:30:00"));
  EXPECT_TRUE(one->GetWeekdays()[0] && one->GetWeekdays()[6]);
  EXPECT_FALSE(one->GetWeekdays()[1] || one->GetWeekdays()[5]);
  EXPECT_EQ(one->GetKindWord(), CString(u"backup"));
  EXPECT_EQ(one->GetTypeWord(), CString(u"standard"));
  EXPECT_EQ(one->GetSourceHostName(), CString(u"pc1"));
  EXPECT_EQ(one->GetMediaKind(), CString(u"optical_disk"));
  EXPECT_TRUE(one->HasSourceDiskNumber());
  ASSERT_EQ(one->GetSourceNodes().size(), 2u);
  EXPECT_EQ(one->GetSourceNodes()[0].name, CString(u"path"));
  EXPECT_EQ(one->GetFlag(), kJobFlagActive);
  EXPECT_EQ(one->GetEnabled(), 1);

  auto eight = table.Find(8);
  EXPECT_EQ(eight->GetFlag(), kJobFlagDisabled);
  EXPECT_EQ(eight->GetEnabled(), 0);
  EXPECT_EQ(eight->GetSourceHosts().at(0), (SourceHost{u"thishost", u"127.0.0.1"}));

  auto nine = table.Find(9);
  EXPECT_EQ(nine->GetMonthlyDay(), 31);
  EXPECT_EQ(nine->GetStartTime(), T("2023-04-30 09:00:00"));

  auto ten = table.Find(10);
  EXPECT_EQ(ten->GetInterval(), 5400);
  EXPECT_EQ(ten->GetKindWord(), CString(u"backup"));
  EXPECT_EQ(ten->GetModeWord(), CString(u"low"));
  EXPECT_EQ(ten->GetIdleTime(), 10);
  EXPECT_EQ(ten->GetRetryTime(), 1);
  EXPECT_EQ(ten->GetThreadPriority(), -1);
  EXPECT_TRUE(ten->IsLowPriority());

  auto eleven = table.Find(11);
  ASSERT_NE(eleven->GetDestination(), nullptr);
  EXPECT_EQ(eleven->GetDestination()->diskNumber, 1);
  EXPECT_EQ(eleven->GetDestination()->host, CString(u"other"));
  EXPECT_EQ(eleven->GetDestinationAddress(), CString(u"10.0.0.9"));
  // A once job whose start has passed and that has no table record is done.
  EXPECT_EQ(eleven->GetStatus(), kJobStatusDoneAtStartup);
}

TEST_F(JobLoaderTest, RecordsRestoreStatusesAndTheRestartVariantBuildsANowJob) {
  WriteJobFile("3.bjf", Job("3", "category=\"once\" year=\"2023\" month=\"6\" day=\"1\""));
  WriteJobFile("4.bjf", Job("4", kDaily));
  WriteJobFile("5.bjf", Job("5", "category=\"continous\" year=\"2023\" month=\"6\" day=\"1\""));
  CSchedulerLog log(m_dataFolder);
  CJobDefinitionLoader loader(m_dataFolder, log, Identity());
  CJobScheduler table(m_dataFolder);
  LoadJobFolder(table, loader, {{3, 2, 0}, {4, 5, 0}, {4, 1, 0}}, T("2023-06-10 12:00:00"));
  EXPECT_EQ(table.Find(3)->GetStatus(), kJobStatusHandedOver);
  EXPECT_EQ(table.Find(4)->GetStatus(), kJobStatusFailed);

  std::shared_ptr<CScheduledJob> restart;
  ASSERT_EQ(loader.LoadRestartJob(4, restart), 0);
  EXPECT_EQ(restart->GetCategory(), kCategoryNow);
  EXPECT_EQ(restart->GetNextRunTime(), T("2023-06-01 06:30:00"));
  EXPECT_EQ(loader.LoadRestartJob(5, restart), -1);
  EXPECT_EQ(restart, nullptr);
  EXPECT_EQ(loader.LoadRestartJob(99, restart), -1);
  EXPECT_NE(SchedulerLogText().find("file format invalid! or not exist!"), std::string::npos);
}

}  // namespace
