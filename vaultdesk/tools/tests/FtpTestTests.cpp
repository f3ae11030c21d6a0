#include "vaultdesk/tools/FtpTest.h"

#include <unistd.h>


#include "testing/SpawnLogged.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace vaultdesk::tools;

namespace {

constexpr char kUser[] = "tester";
constexpr char kPassword[] = "s3cret-pass";

class FtpTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_work = fs::temp_directory_path() / ("tools-ftp-" + std::to_string(::getpid()));
    fs::create_directories(m_work / "served");
    const std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", (m_work / "served").string(),
                                           "--user", kUser, "--password", kPassword, "--port-file",
                                           (m_work / "port").string(), "--log", (m_work / "commands").string(),
                                           "--connections", (m_work / "connections").string()};
    ASSERT_TRUE(testing_support::SpawnLogged(argv, (m_work / "server.out").string(), &m_pid));
    keepline::testing::WaitUntil(
        [&] { return fs::exists(m_work / "port") || waitpid(m_pid, nullptr, WNOHANG) != 0; }, 30);
    ASSERT_TRUE(fs::exists(m_work / "port"));
    m_port = std::stoi(keepline::testing::ReadWholeFile((m_work / "port").string()));
  }
  void TearDown() override {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    fs::remove_all(m_work);
  }
  int Connections() const {
    if (!fs::exists(m_work / "connections")) return 0;
    const std::string text = keepline::testing::ReadWholeFile((m_work / "connections").string());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path m_work;
  pid_t m_pid = -1;
  int m_port = 0;
};

TEST_F(FtpTestServerTest, RightAndWrongPasswordsEmptyHostAndAClosedPort) {
  const FtpTestOutcome right =
      RunFtpTest(CString(u"127.0.0.1"), static_cast<unsigned>(m_port), CString(kUser), CString(kPassword));
  EXPECT_TRUE(right.connected) << platform::ToUtf8(right.message.str());
  EXPECT_EQ(right.buttonText.str(), u"Connect");
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return Connections() == 1; }, 10));

  const FtpTestOutcome wrong =
      RunFtpTest(CString(u"127.0.0.1"), static_cast<unsigned>(m_port), CString(kUser), CString(u"not-it"));
  EXPECT_FALSE(wrong.connected);
  EXPECT_FALSE(wrong.message.IsEmpty());
  // The password is never part of what the dialog shows.
  EXPECT_EQ(wrong.message.Find(u"not-it"), -1);
  EXPECT_EQ(wrong.buttonText.str(), u"Connect");
  EXPECT_TRUE(keepline::testing::WaitUntil([&] { return Connections() == 2; }, 10));

  for (const char16_t* host : {u"", u"   "}) {
    const FtpTestOutcome empty =
        RunFtpTest(CString(host), static_cast<unsigned>(m_port), CString(kUser), CString(kPassword));
    EXPECT_FALSE(empty.connected);
    EXPECT_EQ(empty.messageId, 51u);
  }
  EXPECT_EQ(Connections(), 2);

  // A port nobody listens on: a socket bound and closed again.
  int closedPort = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    closedPort = ntohs(a.sin_port);
    ::close(fd);
  }
  const FtpTestOutcome closed =
      RunFtpTest(CString(u"127.0.0.1"), static_cast<unsigned>(closedPort), CString(kUser), CString(kPassword), 5000);
  EXPECT_FALSE(closed.connected);
  EXPECT_FALSE(closed.message.IsEmpty());
}

}  // namespace
