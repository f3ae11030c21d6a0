// The FTP connect dialog against the FTP test server on loopback (right and
// wrong password, empty host, closed port, a port past 16 bits), and the
// progress window's percent and confirmed Cancel.
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/SpawnLogged.h"
#include "testing/TestSupport.h"
#include "vaultdesk/tools/files/FtpConnect.h"
#include "vaultdesk/tools/files/ProgressModel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace vaultdesk::tools;

namespace {

// One pyftpdlib server over a fresh folder, stopped by its pid.
class FtpServer {
 public:
  // A failed start leaves the port at 0, which the tests check before they go on. The port file
  // and the logs lie beside the served folder, so they are not among the files the server offers.
  FtpServer() {
    std::string pattern = (fs::temp_directory_path() / "ftpconnect-XXXXXX").string();
    m_work = mkdtemp(pattern.data());
    fs::create_directories(m_work / "served");
    std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", (m_work / "served").string(),
                                     "--user", "backup", "--password", "ftp-pass", "--port-file",
                                     (m_work / "port").string(), "--log", (m_work / "commands").string(),
                                     "--connections", (m_work / "connections").string()};
    if (!testing_support::SpawnLogged(argv, (m_work / "server.out").string(), &m_pid)) return;
    // Ends on a written port file or on the child's exit, so a server that fails at once does not
    // use up the whole wait.
    keepline::testing::WaitUntil(
        [&] {
          return !keepline::testing::ReadWholeFile((m_work / "port").string()).empty() ||
                 waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        },
        20);
    const std::string port = keepline::testing::ReadWholeFile((m_work / "port").string());
    if (!port.empty()) m_port = std::stoi(port);
  }
  ~FtpServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      // Waits for the killed server to be gone before its folder is removed.
      waitpid(m_pid, nullptr, 0);
    }
    fs::remove_all(m_work);
  }
  int Port() const { return m_port; }
  // Read anew at each call, so that a polling test sees what the server has written since.
  std::string Commands() const { return keepline::testing::ReadWholeFile((m_work / "commands").string()); }
  std::string Connections() const { return keepline::testing::ReadWholeFile((m_work / "connections").string()); }

 private:
  fs::path m_work;
  pid_t m_pid = -1;
  int m_port = 0;
};

// A loopback port that nothing listens on.
int ClosedPort() {
  // With port 0 in the address, bind lets the kernel pick a free port and getsockname tells which.
  // The socket does not listen and is closed again, so a connection to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Test values are UTF-8, the dialog's are UTF-16.
CString Text(const std::string& s) { return CString(platform::FromUtf8(s)); }

// Short bounds, so that a fault shows in seconds.
FtpConnector QuickConnect(int* calls) {
  // Wraps the real connection and alters only the two timeouts, on a copy because the settings
  // arrive const. The counter is reached through a pointer, so it must outlive the model that
  // holds this connector.
  return [calls](const FtpConnectSettings& given, CString* message) {
    ++*calls;
    EXPECT_FALSE(given.passive) << "the dialog logs in in active mode";
    FtpConnectSettings settings = given;
    settings.connectTimeoutMs = 5000;
    settings.responseTimeoutMs = 10000;
    return CFtpConnection::Connect(settings, message);
  };
}

}  // namespace

TEST(FtpConnectDialog, EndsOnlyAfterALoginWithTheTypedValues) {
  FtpServer server;
  ASSERT_GT(server.Port(), 0) << "the FTP test server did not start";
  FakeUiServices ui;
  int calls = 0;
  FtpConnectRequest initial{u"127.0.0.1", static_cast<unsigned>(server.Port()), u"backup", u"", false};
  CFtpConnectModel model(ui, initial, QuickConnect(&calls));
  EXPECT_EQ(model.PortText(), Text(std::to_string(server.Port())));
  EXPECT_FALSE(model.IsConnected());

  // A wrong password: the server's answer is shown, the dialog stays, and
  // a cancel now leaves it not connected.
  EXPECT_FALSE(model.OnOk(u"127.0.0.1", model.PortText(), u"backup", u"wrong-secret"));
  EXPECT_FALSE(model.IsConnected());
  ASSERT_EQ(ui.messages.size(), 1u);
  // Id 0 goes with a message given as text, here the server's own answer, and not with one known
  // by its id.
  EXPECT_EQ(ui.messages[0].id, 0u);
  EXPECT_FALSE(ui.messages[0].text.IsEmpty());
  // Find gives -1 when the text is absent, so a negative result is the wanted one.
  EXPECT_LT(ui.messages[0].text.Find(u"wrong-secret"), 0) << "the password is never shown";
  EXPECT_FALSE(model.Result().connected);

  // The right one: connected, the dialog ends, the values are the caller's.
  EXPECT_TRUE(model.OnOk(u" 127.0.0.1 ", model.PortText(), u"backup", u"ftp-pass"));
  EXPECT_TRUE(model.IsConnected());
  // Still the one message of the failed try: a login that works shows none.
  EXPECT_EQ(ui.messages.size(), 1u);
  const FtpConnectRequest result = model.Result();
  EXPECT_TRUE(result.connected);
  EXPECT_EQ(result.host, u"127.0.0.1");
  EXPECT_EQ(result.port, static_cast<unsigned>(server.Port()));
  EXPECT_EQ(result.password, u"ftp-pass");
  EXPECT_EQ(calls, 2);
  // Both logins reached the server; the second one got in and was closed.
  keepline::testing::WaitUntil([&] { return server.Commands().find("USER backup") != std::string::npos; }, 10);
  EXPECT_NE(server.Commands().find("USER backup"), std::string::npos) << server.Commands();
}

TEST(FtpConnectDialog, BadFieldsAreToldAndNothingConnects) {
  FtpServer server;
  ASSERT_GT(server.Port(), 0);
  FakeUiServices ui;
  int calls = 0;
  CFtpConnectModel model(ui, FtpConnectRequest{}, QuickConnect(&calls));
  const CString port = Text(std::to_string(server.Port()));
  // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a valid port nobody typed. A lenient
  // number parser would likewise take 21x as 21. Both must be refused before the connector is
  // called.
  struct Case {
    const char16_t* host;
    CString port;
    UINT messageId;
  } cases[] = {
      {u"", port, kMsgFtpNoHost},
      {u"   ", port, kMsgFtpNoHost},
      {u"127.0.0.1", u"70000", 0},  // would wrap to another port
      {u"127.0.0.1", u"21x", 0},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a size of 1 means exactly one message for this try.
    ui.messages.clear();
    EXPECT_FALSE(model.OnOk(c.host, c.port, u"backup", u"ftp-pass"));
    ASSERT_EQ(ui.messages.size(), 1u) << platform::ToUtf8(c.port.GetString());
    EXPECT_EQ(ui.messages[0].id, c.messageId);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(model.IsConnected());
  // The server never saw a connection.
  const std::string connections = server.Connections();
  // The file may be missing or empty, or hold a zero count; each of these means no connection.
  EXPECT_TRUE(connections.empty() || connections == "0" || connections == "0\n") << connections;
  EXPECT_EQ(server.Commands().find("USER"), std::string::npos);
}

TEST(FtpConnectDialog, ClosedPortShowsWhyAndStays) {
  FakeUiServices ui;
  int calls = 0;
  CFtpConnectModel model(ui, FtpConnectRequest{}, QuickConnect(&calls));
  EXPECT_FALSE(model.OnOk(u"127.0.0.1", Text(std::to_string(ClosedPort())), u"backup", u"x"));
  EXPECT_FALSE(model.IsConnected());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_FALSE(ui.messages[0].text.IsEmpty());
  // The connector did run, unlike with bad fields: the refusal came from the network.
  EXPECT_EQ(calls, 1);
}

TEST(ProgressWindow, PercentOfEachStep) {
  FakeUiServices ui;
  CProgressModel progress(ui, 0);
  // A part above the total is held at 100, and fractions are cut: 1 of 3 gives 33. The 64-bit pair
  // is one short of complete and must stay at 99; multiplying by 100 first would overflow, and a
  // double would round it up to 100.
  struct Case {
    QWORD done, total;
    bool shown;
    int percent;
  } cases[] = {
      {0, 0, false, 0},       {5, 10, true, 50},   {0, 10, true, 0},
      {15, 10, true, 100},    {1, 3, true, 33},    {~QWORD{0} - 1, ~QWORD{0}, true, 99},
      {~QWORD{0}, ~QWORD{0}, true, 100},
  };
  for (const auto& c : cases) {
    // Update answers false when there is no total, and then no percent is checked.
    EXPECT_EQ(progress.Update(c.done, c.total), c.shown) << c.done << "/" << c.total;
    if (c.shown) {
      EXPECT_EQ(progress.Percent(), c.percent) << c.done << "/" << c.total;
    }
    EXPECT_EQ(progress.Result(), 0);
  }
  // Going back to 0 after the full bar counts as a reset, the sign for the window to start its bar
  // again.
  EXPECT_TRUE(progress.Update(0, 10));
  EXPECT_TRUE(progress.BarReset());
}

TEST(ProgressWindow, OnlyAConfirmedCancelGives201) {
  FakeUiServices ui;
  CProgressModel progress(ui, 8);
  // The fake answers the questions in this order: the first cancel is declined, the second
  // confirmed.
  ui.messageAnswers = {kIdNo, kIdYes};
  progress.OnCancel();  // No: nothing changes
  EXPECT_EQ(progress.SetProgress(3, 10), 0);
  progress.OnCancel();  // Yes
  EXPECT_EQ(progress.SetProgress(4, 10), kProgressCancelled);
  EXPECT_EQ(progress.SetProgress(0, 0), 0);  // no total: answered at once
  // The confirmed cancel persists: the call without a total answered 0 but did not clear it.
  EXPECT_EQ(progress.SetProgress(10, 10), kProgressCancelled);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].id, kMsgProgressCancelQuestion);
  // The low four bits of a message box style hold its set of buttons; icon and default button lie
  // above them.
  EXPECT_EQ(ui.messages[0].style & 0x0F, kMbYesNo);
}

TEST(ProgressWindow, KindsGiveTheirTitleAndAnimation) {
  struct Case {
    int kind;
    // The kinds 1 and -4 have no entry of their own and get the title and animation of kind 2.
    UINT title, animation;
  } cases[] = {{0, 389, 359}, {2, 198, 182}, {3, 197, 184}, {5, 309, 184},
               {7, 198, 361}, {8, 197, 358}, {1, 198, 182}, {-4, 198, 182}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressKindOf(c.kind).titleId, c.title) << c.kind;
    EXPECT_EQ(ProgressKindOf(c.kind).animationId, c.animation) << c.kind;
  }
}
