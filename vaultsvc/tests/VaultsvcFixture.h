// The fixtures of the service tests: the real Vaultsvc, copied with stand-in
// engine libraries (VaultsvcTest) or with the real engine libraries of this
// build (VaultsvcEngineTest) into a program folder of a private machine
// root, installed and run through the service manager, and a peer of its
// TCP port. Included by one test source each.
#pragma once

#include "auxcore/backup/JobStateClient.h"
#include "platform/core/String.h"
#include "platform/eventlog/EventLog.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "testing/TestSupport.h"
#include "vaultsvc/ServiceSettings.h"
#include "vaultsvc/VaultService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

// Polls `done` every 20 ms for up to `seconds`.
[[maybe_unused]] bool WaitUntil(const std::function<bool()>& done, int seconds = 20) {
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

// The text of a UTF-16LE file after its byte-order mark, as UTF-8.
std::string Utf16File(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 2) return {};
  std::u16string units((bytes.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                     static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
  return platform::ToUtf8(units);
}

// A connection to the command port on 127.0.0.1, closed on destruction.
class Peer {
 public:
  explicit Peer(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Peer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Peer(Peer&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  bool Connected() const { return m_fd >= 0; }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Header (code, flags 0, length) and payload in one send.
  void SendRequest(DWORD code, const std::string& payload, DWORD length) { Send(Header(code, length) + payload); }
  void SendJob(DWORD code, DWORD jobId) { SendRequest(code, Word(jobId), 4); }

  // What the service sends until it closes the connection (bounded).
  std::string ReadUntilClosed(int seconds = 20) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        m_closed = true;
        return got;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  bool SawClose() const { return m_closed; }

  static std::string Word(DWORD value) {
    std::string w(4, '\0');
    for (int i = 0; i < 4; ++i) w[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return w;
  }
  static std::string Header(DWORD code, DWORD length) {
    return Word(code) + Word(0) + Word(length) + Word(0) + Word(0) + Word(0);
  }

 private:
  int m_fd = -1;
  bool m_closed = false;
};

#ifdef VAULTSVC_TEST_ENGINES
class VaultsvcTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n[eventlog]\nfile=eventlog.txt\n");
    m_bin = Root().Under("opt/keepline/bin");
    fs::create_directories(m_bin);
    fs::copy_file(VAULTSVC_PROGRAM, m_bin + "/Vaultsvc");
    InstallEngines("full", "full");
    m_port = FreePort();
    ASSERT_EQ(Run({"-port", std::to_string(m_port)}).exitCode, 0);
    // These tests speak the job codes over TCP as root, which a listed
    // loopback address admits.
    SetIni(u"JobPeers", "127.0.0.1");
  }
  void TearDown() override {
    services_test::KillServicesUnder(Root().Path());
    // An instrumented service reports into its output file.
    const std::string output = Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    MachineRootTest::TearDown();
  }

  void InstallEngines(const std::string& auxcore, const std::string& imgcore) {
    const std::string engines = VAULTSVC_TEST_ENGINES;
    for (const char* name : {"/libAuxcore.so", "/libImgcore.so"}) fs::remove(m_bin + name);
    if (!auxcore.empty()) fs::copy_file(engines + "/" + auxcore + "/libAuxcore.so", m_bin + "/libAuxcore.so");
    if (!imgcore.empty()) fs::copy_file(engines + "/" + imgcore + "/libImgcore.so", m_bin + "/libImgcore.so");
  }

  keepline::testing::ProgramResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), m_bin + "/Vaultsvc");
    return RunProgram(args, 30);
  }

  void SetIni(const char16_t* key, const std::string& value) {
    ASSERT_TRUE(WriteServiceSetting(m_bin + "/Vaultsvc.ini", key, CString(value.c_str()).GetString()));
  }

  // Installs and starts through the manager, waiting in short steps.
  void StartService() {
    if (!m_installed) {
      ASSERT_EQ(Run({"-install"}).exitCode, 0);
      m_installed = true;
    }
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(service);
    ASSERT_TRUE(platform::StartService(service.Get())) << platform::GetLastError() << Output();
    ASSERT_TRUE(platform::WaitForServiceState(service.Get(), SERVICE_RUNNING, 20000, 20)) << Output() << LogText();
  }
  void StopService() {
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_ALL_ACCESS));
    ASSERT_TRUE(platform::StopServiceWithin(service.Get(), 20000)) << platform::GetLastError();
  }
  SERVICE_STATUS Status() {
    platform::ScopedServiceHandle manager(platform::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    platform::ScopedServiceHandle service(platform::OpenService(manager.Get(), kVaultsvcServiceName, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    EXPECT_TRUE(platform::QueryServiceStatus(service.Get(), &status));
    return status;
  }

  std::string LogsFolder() { return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Logs"); }
  std::string LogText() { return Utf16File(LogsFolder() + "/Vaultsvc.log"); }
  bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }
  std::string Output() { return ReadWholeFile(platform::ServiceLogPath(kVaultsvcServiceName)); }

  std::string Engine(const std::string& name) { return Root().Under("engine/" + name); }
  bool EngineLeft(const std::string& name) { return fs::exists(Engine(name)); }
  void Block(DWORD id) { WriteWholeFile(Engine("block-" + std::to_string(id)), ""); }
  void Release(DWORD id) { WriteWholeFile(Engine("release-" + std::to_string(id)), ""); }
  std::string Calls() { return ReadWholeFile(Engine("calls.log")); }

  // A query over TCP: exactly one word, then the close.
  int TcpQuery(DWORD id) {
    Peer peer(m_port);
    if (!peer.Connected()) return -1;
    peer.SendJob(621, id);
    const std::string answer = peer.ReadUntilClosed();
    if (answer.size() != 4 || !peer.SawClose()) return -2;
    return static_cast<unsigned char>(answer[0]) | static_cast<unsigned char>(answer[1]) << 8;
  }

  std::string m_bin;
  int m_port = 0;
  bool m_installed = false;
};
#endif

#if defined(AUXCORE_LIBRARY) && defined(IMGCORE_LIBRARY)
// The service with the real engine libraries of this build beside it. Root
// is the console user of seat0, so that the engine's turn as that user does
// not depend on who sits at this machine.
class VaultsvcEngineTest : public keepline::testing::MachineRootTest {
 protected:
  // `drives`: the lines of the drive table; the identity section follows.
  void SetUpService(const std::string& drives) {
    WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
    WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                   "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    fs::create_directories(Root().Under("fixture/proc"));
    Root().WritePlatformIni("[drives]\n" + drives +
                            "[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\nproc=fixture/proc\n");
    m_bin = Root().Under("opt/keepline/bin");
    fs::create_directories(m_bin);
    fs::copy_file(VAULTSVC_PROGRAM, m_bin + "/Vaultsvc");
    fs::copy_file(AUXCORE_LIBRARY, m_bin + "/libAuxcore.so");
    fs::copy_file(IMGCORE_LIBRARY, m_bin + "/libImgcore.so");
    m_port = FreePort();
    SetIni(u"port", std::to_string(m_port));
  }
  void TearDown() override {
    services_test::KillServicesUnder(Root().Path());
    const std::string output = Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    MachineRootTest::TearDown();
  }

  void SetIni(const char16_t* key, const std::string& value) {
    ASSERT_TRUE(WriteServiceSetting(m_bin + "/Vaultsvc.ini", key, CString(value.c_str()).GetString()));
  }
  // Installs and starts it with its own command lines.
  void Start() {
    ASSERT_EQ(RunProgram({m_bin + "/Vaultsvc", "-install"}).exitCode, 0);
    const auto started = RunProgram({m_bin + "/Vaultsvc", "-start"});
    ASSERT_EQ(started.output, "Vaultsvc started with no error.\n") << Output();
  }

  std::string Output() { return ReadWholeFile(platform::ServiceLogPath(kVaultsvcServiceName)); }
  std::string Data() { return Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5"); }
  std::string Log() { return Utf16File(Data() + "/Logs/Vaultsvc.log"); }
  bool WaitForLog(const std::string& text, int seconds = 60) {
    return keepline::testing::WaitUntil([&] { return Log().find(text) != std::string::npos; }, seconds);
  }
  // How often `text` stands in the log.
  int Count(const std::string& text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string m_bin;
  int m_port = 0;
};
#endif

}  // namespace
