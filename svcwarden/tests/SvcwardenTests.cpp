// The real Svcwarden program against the real scheduler service and the
// backup service (the real one where this build has it, else the service
// layer's test program under its name).
#include "common/DataFolder.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keepline::testing::RunProgram;

// The port field stays 0, which makes the kernel choose an unused port, and getsockname reads back
// which. The socket is closed again so that the service can bind the number itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Registers both services anew for each test under a root of its own. They are installed but not
// started, so the first start is the tool's doing.
class SvcwardenTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // With C: mapped to /, the programs copied under the test root can also be named by a C: path.
    Root().WritePlatformIni("[drives]\nC=/\n[eventlog]\nfile=events.log\n");
    const std::string bin = Root().Under("opt/keepline/bin");
    fs::create_directories(bin);
    fs::copy_file(AGENDASVC_PROGRAM, bin + "/QvrAgendasvc");
    ASSERT_EQ(RunProgram({bin + "/QvrAgendasvc", "-install"}, 30).exitCode, 0);
#ifdef VAULTSVC_PROGRAM
    const std::string vault = Root().Under("opt/keepline/vault");
    fs::create_directories(vault);
    fs::copy_file(VAULTSVC_PROGRAM, vault + "/Vaultsvc");
    fs::copy_file(VAULTSVC_TEST_ENGINES "/libAuxcore.so", vault + "/libAuxcore.so");
    fs::copy_file(VAULTSVC_TEST_ENGINES "/libImgcore.so", vault + "/libImgcore.so");
    ASSERT_EQ(RunProgram({vault + "/Vaultsvc", "-port", std::to_string(FreePort())}, 30).exitCode, 0);
    ASSERT_EQ(RunProgram({vault + "/Vaultsvc", "-install"}, 30).exitCode, 0);
#else
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    const std::string folder = Root().Under("standin");
    fs::create_directories(folder);
    // Registered under the name the tests use for the backup service, so they run unchanged on
    // either branch. SERVICE_DEMAND_START keeps it stopped until something asks for a start.
    platform::ScopedServiceHandle service(platform::CreateService(
        manager.Get(), u"QvrVaultsvc", u"Qvr Keepline 5 Backup Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        {CString(TEST_SERVICE_PROGRAM), CString(u"normal"), CString(platform::FromUtf8(folder))}));
    ASSERT_TRUE(service);
#endif
  }
  void TearDown() override {
    // A test can end with services still running, for instance after a failed check, so they are
    // ended before the base class tears down.
    services_test::KillServicesUnder(Root().Path());
    MachineRootTest::TearDown();
  }

  // What the tool said on standard error is compared too: only what went wrong, one line each.
  int Warden(const std::vector<std::string>& args, const std::string& said = "") {
    std::vector<std::string> argv{SVCWARDEN_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = RunProgram(argv, 60);
    // An exact comparison: with the default empty text a call passes when the tool printed
    // nothing. EXPECT is used because a fatal assertion cannot leave a function that returns a
    // value.
    EXPECT_EQ(result.output, said);
    return result.exitCode;
  }
  static bool Reaches(const char16_t* name, DWORD state) {
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), name, SERVICE_QUERY_STATUS));
    // Svcwarden returns without waiting for the new state, so the test has to wait here. A service
    // that cannot be opened gives false at once.
    return service && platform::WaitForServiceState(service.Get(), state, 20000, 20);
  }
};

TEST_F(SvcwardenTest, StartsAndStopsBothServices) {
  // The unknown name stands first to show that the loop goes on after a failed open: one line is
  // printed, the two services still start and the exit code is 0.
  EXPECT_EQ(Warden({"-s", "NoSuchService", "QvrAgendasvc", "QvrVaultsvc"}, "Svcwarden: no service is named NoSuchService\n"), 0);
  EXPECT_TRUE(Reaches(u"QvrAgendasvc", SERVICE_RUNNING));
  EXPECT_TRUE(Reaches(u"QvrVaultsvc", SERVICE_RUNNING));
  EXPECT_EQ(Warden({"-k", "QvrVaultsvc", "QvrAgendasvc"}), 0);
  EXPECT_TRUE(Reaches(u"QvrAgendasvc", SERVICE_STOPPED));
  EXPECT_TRUE(Reaches(u"QvrVaultsvc", SERVICE_STOPPED));
  // Stopping what is stopped already is no failure of the tool.
  EXPECT_EQ(Warden({"-k", "QvrAgendasvc"}), 0);
}

TEST_F(SvcwardenTest, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::string usage = "usage: Svcwarden -s|-k SERVICE...   start (-s) or stop (-k) the named services\n";
  // Rows with the usage text fail in one of two ways: too few arguments, as with "-s" alone (argc
  // 2), or a switch that strcmp does not match, as with "-S". Unknown service names pass both
  // checks, so they give 0 and one line for each name.
  const std::vector<Case> cases = {
      {{}, 1, usage},
      {{"-s"}, 1, usage},
      {{"-k"}, 1, usage},
      {{"-S", "QvrAgendasvc"}, 1, usage},
      {{"-K", "QvrAgendasvc"}, 1, usage},
      {{"/s", "QvrAgendasvc"}, 1, usage},
      {{"s", "QvrAgendasvc"}, 1, usage},
      {{"-s", "NoSuchService"}, 0, "Svcwarden: no service is named NoSuchService\n"},
      {{"-k", "NoSuchService", "Other"}, 0,
       "Svcwarden: no service is named NoSuchService\nSvcwarden: no service is named Other\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Warden(c.args, c.said), c.code) << (c.args.empty() ? "" : c.args[0]);
  // The upper-case switch did not start anything.
  platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
  platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), u"QvrAgendasvc", SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  ASSERT_TRUE(platform::QueryServiceStatus(service.Get(), &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
