// The service with the real engine libraries of this build beside it: a job
// handed over through the job-state channel reaches the file engine, which
// runs it and returns; the service logs both ends and frees the slot.
#include "vaultsvc/tests/VaultsvcFixture.h"

namespace {

using RealEngineTest = VaultsvcEngineTest;

TEST_F(RealEngineTest, AFileBackupThroughTheChannelRunsInTheFileEngine) {
  SetUpService("C=c\nD=var/lib\n");
  const std::string bin = m_bin;
  const std::string data = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5");
  fs::create_directories(Root().OnC("src"));
  WriteWholeFile(Root().OnC("src/a.txt"), "some data\n");
  fs::create_directories(Root().OnC("dest"));
  WriteWholeFile(data + "/Jobs/41.bjf",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<job_def id=\"41\" name=\"Real\" major_type=\"standard\" minor_type=\"completed_backup\" "
                 "state=\"1\" span_size=\"0\" compression=\"0\" compare=\"0\" open_file=\"0\">\n"
                 "<schedule category=\"now\"/>\n<source><host name=\"PC1\" ip=\"10.0.0.1\"><filesystem>"
                 "<node path=\"C:\\src\" hd_number=\"-1\"/></filesystem></host></source>\n"
                 "<destination host=\"PC1\" ip=\"10.0.0.1\"><path value=\"C:\\dest\\Real.QBS\"/></destination>\n"
                 "<notification/>\n</job_def>\n");

  ASSERT_EQ(RunProgram({bin + "/Vaultsvc", "-install"}).exitCode, 0);
  const auto started = RunProgram({bin + "/Vaultsvc", "-start"});
  ASSERT_EQ(started.output, "Vaultsvc started with no error.\n")
      << ReadWholeFile(platform::ServiceLogPath(kVaultsvcServiceName));

  ASSERT_EQ(SendMessageDLL(41, 613), 0);
  const std::string log = data + "/Logs/Vaultsvc.log";
  ASSERT_TRUE(WaitUntil([&] { return Utf16File(log).find("] Backup local job end. Job id is: 41 \r\n") != std::string::npos; }, 30))
      << Utf16File(log);
  EXPECT_NE(Utf16File(log).find("] Get a backup local job. Job id is: 41\r\n"), std::string::npos);
  EXPECT_EQ(GetJobState(41), 0);
  // What the engine wrote: the report that ends the job, the set's
  // descriptor, and its one volume with the file's bytes (stored plain) and
  // its name in the catalog.
  const std::string status = Utf16File(data + "/Reports/Backup/Standard/Real_41_report/PC1_C.txt");
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_TRUE(fs::is_regular_file(Root().OnC("dest/Real.QBS")));
  const std::string volume = ReadWholeFile(Root().OnC("dest/Real_PC1_C.QBF"));
  EXPECT_NE(volume.find("some data\n"), std::string::npos);
  EXPECT_NE(volume.find(std::string("a\0.\0t\0x\0t\0", 10)), std::string::npos);
  EXPECT_TRUE(platform::IsServiceRunning(kVaultsvcServiceName));
  const std::string output = ReadWholeFile(platform::ServiceLogPath(kVaultsvcServiceName));
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(RunProgram({bin + "/Vaultsvc", "-stop"}).output, "Vaultsvc stoped with no error.\n");
}

}  // namespace
