// The service with the real engine libraries of this build beside it: a job
// handed over through the job-state channel reaches the file engine, which
// runs it and returns; the service logs both ends and frees the slot.
#include "auxcore/backup/JobStateClient.h"
#include "platform/core/String.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"
#include "vaultsvc/ServiceSettings.h"
#include "vaultsvc/VaultService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  return keepline::testing::WaitUntil(done, seconds);
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string Utf16File(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 2) return {};
  std::u16string units((bytes.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                     static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
  return platform::ToUtf8(units);
}

class RealEngineTest : public keepline::testing::MachineRootTest {
 protected:
  void TearDown() override {
    services_test::KillServicesUnder(Root().Path());
    MachineRootTest::TearDown();
  }
};

TEST_F(RealEngineTest, AFileBackupThroughTheChannelRunsInTheFileEngine) {
  // Root is the console user of seat0, so the engine's turn as that user
  // does not depend on who sits at this machine.
  WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
  WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                 "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
  fs::create_directories(Root().Under("fixture/proc"));
  Root().WritePlatformIni(
      "[drives]\nC=c\nD=var/lib\n[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n");
  const std::string bin = Root().Under("opt/keepline/bin");
  fs::create_directories(bin);
  fs::copy_file(VAULTSVC_PROGRAM, bin + "/Vaultsvc");
  fs::copy_file(AUXCORE_LIBRARY, bin + "/libAuxcore.so");
  fs::copy_file(IMGCORE_LIBRARY, bin + "/libImgcore.so");
  ASSERT_TRUE(WriteServiceSetting(bin + "/Vaultsvc.ini", u"port", CString(std::to_string(FreePort()).c_str())));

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
  ASSERT_TRUE(WaitUntil([&] { return Utf16File(log).find("] Backup local job end. Job id is: 41 \r\n") != std::string::npos; }))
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
