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
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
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
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
  const std::string bin = Root().Under("opt/keepline/bin");
  fs::create_directories(bin);
  fs::copy_file(VAULTSVC_PROGRAM, bin + "/Vaultsvc");
  fs::copy_file(AUXCORE_LIBRARY, bin + "/libAuxcore.so");
  fs::copy_file(IMGCORE_LIBRARY, bin + "/libImgcore.so");
  ASSERT_TRUE(WriteServiceSetting(bin + "/Vaultsvc.ini", u"port", CString(std::to_string(FreePort()).c_str())));

  const std::string data = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5");
  fs::create_directories(Root().OnC("src"));
  WriteWholeFile(Root().OnC("src/a.txt"), "some data\n");
  WriteWholeFile(data + "/Jobs/41.bjf",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                 "<job_def id=\"41\" name=\"Real\" major_type=\"0\" minor_type=\"0\"/>");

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
  EXPECT_TRUE(platform::IsServiceRunning(kVaultsvcServiceName));
  const std::string output = ReadWholeFile(platform::ServiceLogPath(kVaultsvcServiceName));
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(RunProgram({bin + "/Vaultsvc", "-stop"}).output, "Vaultsvc stoped with no error.\n");
}

}  // namespace
