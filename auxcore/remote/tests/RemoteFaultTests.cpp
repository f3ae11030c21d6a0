// The remote backup job in this process, with faults injected at the file
// layer: a destination that fills up ends the connection with "not enough
// space" (or "cannot write") and leaves no volume and no descriptor. The
// agent is the test peer on a real loopback connection.
#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/remote/tests/RemoteTestPeer.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "platform/files/FaultEnv.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::WriteWholeFile;

namespace {

class RemoteFaultTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    WriteWholeFile(Root().Under("fixture/logind/seats/seat0"), "ACTIVE=c1\n");
    WriteWholeFile(Root().Under("fixture/logind/sessions/c1"),
                   "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nSEAT=seat0\nCLASS=user\n");
    fs::create_directories(Root().Under("fixture/proc"));
    Root().WritePlatformIni(
        "[drives]\nC=c\nD=var/lib\nE=e\n[identity]\nlogind=fixture/logind\nutmp=/nonexistent/utmp\n"
        "proc=fixture/proc\n");
    for (const char* folder : {"c/dest", "c/reports", "e/a"}) fs::create_directories(Root().Under(folder));
  }
};

TEST_F(RemoteFaultTest, AFullDestinationEndsTheConnectionAndLeavesNoSet) {
  std::mt19937 rng(5);
  std::string big(900000, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  WriteWholeFile(Root().Under("e/a/big.bin"), big);
  WriteWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs/41.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"41\" name=\"Remote\" "
                 "major_type=\"standard\" minor_type=\"completed_backup\" password=\"pw\">\n<source><host name=\"PC1\" "
                 "ip=\"127.0.0.1\"><filesystem><node path=\"E:\\a\"/></filesystem></host></source>\n"
                 "<destination><path value=\"C:\\dest\\Remote.QBS\"/></destination>\n</job_def>\n");

  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  faults.LimitFolder(u"C:\\dest", 256 * 1024);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  ::listen(listener, 1);
  CRemoteTestPeer::Options options;
  options.password = u"pw";
  options.destination = u"C:\\dest\\Remote.QBS";
  options.jobId = 41;
  CRemoteTestPeer peer(ntohs(a.sin_port), options);
  int socket = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  std::thread agent([&] { peer.Backup(Root().Under("e/a"), u"E:\\a"); });

  // The opening message, as the service keeps it.
  BYTE head[kCommandHeaderBytes];
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return ::recv(socket, head, sizeof head, MSG_PEEK) == sizeof head; }, 20));
  ::recv(socket, head, sizeof head, 0);
  const CommandHeader h = DecodeCommandHeader(head);
  RemoteStartRecord record;
  WriteLe32(record.bytes, h.code);
  ASSERT_TRUE(keepline::testing::WaitUntil(
      [&] { return ::recv(socket, record.bytes + 24, h.length, MSG_PEEK) == static_cast<ssize_t>(h.length); }, 20));
  ::recv(socket, record.bytes + 24, h.length, 0);

  JobCommandWord command{0};
  CLogLock lock;
  std::mutex shared;
  ULONGLONG sharedBytes = 0;
  DWORD sharedCount = 0;
  char16_t reports[260] = u"C:\\reports";
  BYTE buffer[520] = {};
  RemoteClientRecord clients[1];
  JobRunControl& control = clients[0].control;
  control.connectionCount = 1;
  control.commandWord = &command;
  control.logLock = &lock;
  control.reportPath = reports;
  control.connectionBuffer = buffer;
  control.sharedBytes = &sharedBytes;
  control.sharedCount = &sharedCount;
  control.sharedLock = &shared;
  control.clientRecords = clients;
  clients[0].socket = socket;
  clients[0].record = &record;
  int result = 0;
  {
    CBackupSetEngine engine;
    result = engine.RunRemoteBackup(nullptr, &clients[0].socket, &record, &control);
  }
  ::shutdown(socket, SHUT_RDWR);
  agent.join();
  ::close(socket);
  EXPECT_TRUE(result == 1101 || result == 1133) << result;
  EXPECT_TRUE(fs::is_empty(Root().OnC("dest")));
  const std::string status = ReadWholeFile(Root().OnC("reports/PC1_E.txt"));
  EXPECT_NE(status.find(keepline::testing::Utf16LeFromAscii("KPL100")), std::string::npos);
}

}  // namespace
