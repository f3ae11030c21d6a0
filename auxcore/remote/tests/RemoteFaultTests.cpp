// The remote jobs in this process, where the file layer and the engine's
// memory can be watched: a destination that fills up ends a remote backup's
// connection with "not enough space" (or "cannot write") and leaves no
// volume and no descriptor; a remote restore of a set of many files holds a
// few catalog entries at a time. The agent is the test peer on a real
// loopback connection.
#include "auxcore/backup/BackupSetEngine.h"
#include "auxcore/backup/CatalogEntry.h"
#include "auxcore/remote/tests/RemoteTestPeer.h"
#include "auxcore/restore/tests/RestoreTestSets.h"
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
#include <functional>
#include <memory>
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

  // The service's end of a loopback connection from `peer`, made from the
  // options; non-blocking, as the service keeps its sockets.
  int Connect(const CRemoteTestPeer::Options& options, std::unique_ptr<CRemoteTestPeer>* peer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    ::listen(listener, 1);
    *peer = std::make_unique<CRemoteTestPeer>(ntohs(a.sin_port), options);
    const int socket = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    return socket;
  }

  // A remote backup of job 41 (900 KB of seeded bytes from E:\a to
  // C:\dest) from the test peer, run in this process under the faults
  // installed; *result is the engine's.
  void RunRemoteBackup(int* result) {
    std::mt19937 rng(5);
    std::string big(900000, '\0');
    for (char& c : big) c = static_cast<char>(rng());
    WriteWholeFile(Root().Under("e/a/big.bin"), big);
    WriteWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs/41.bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"41\" name=\"Remote\" "
                   "major_type=\"standard\" minor_type=\"completed_backup\" password=\"pw\">\n"
                   "<source><host name=\"PC1\" "
                   "ip=\"127.0.0.1\"><filesystem><node path=\"E:\\a\"/></filesystem></host></source>\n"
                   "<destination><path value=\"C:\\dest\\Remote.QBS\"/></destination>\n</job_def>\n");

    CRemoteTestPeer::Options options;
    options.password = u"pw";
    options.destination = u"C:\\dest\\Remote.QBS";
    options.jobId = 41;
    std::unique_ptr<CRemoteTestPeer> peer;
    int socket = Connect(options, &peer);
    std::thread agent([&] { peer->Backup(Root().Under("e/a"), u"E:\\a"); });

    // The opening message, as the service keeps it.
    BYTE head[kCommandHeaderBytes];
    ASSERT_TRUE(
        keepline::testing::WaitUntil([&] { return ::recv(socket, head, sizeof head, MSG_PEEK) == sizeof head; }, 20));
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
    {
      CBackupSetEngine engine;
      *result = engine.RunRemoteBackup(nullptr, &clients[0].socket, &record, &control);
    }
    ::shutdown(socket, SHUT_RDWR);
    agent.join();
    ::close(socket);
  }

  // A remote restore by the test peer of job 142, whose set is `setPath`,
  // run in this process under the faults installed; *result is the engine's.
  void RunRemoteRestore(const std::string& setPath, DWORD* result) {
    WriteWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs/142.bjf"),
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"142\" name=\"Back\" "
                   "major_type=\"standard\" minor_type=\"restore\" replace=\"0\">\n<source><host name=\"PC1\" "
                   "ip=\"127.0.0.1\"><filesystem><node path=\"E:\\a\"/></filesystem></host></source>\n"
                   "<destination><path value=\"\"/></destination>\n<backup_file path=\"" +
                       setPath + "\"/>\n</job_def>\n");
    CRemoteTestPeer::Options options;
    options.jobId = 142;
    std::unique_ptr<CRemoteTestPeer> agent;
    const int socket = Connect(options, &agent);
    std::thread reader([&] {
      CommandHeader h;
      std::vector<BYTE> payload;
      while (agent->ReadMessage(&h, &payload)) {
        if (h.code == kRemoteTransferEnd) {
          agent->SendHeaderOnly(kRemoteTransferEndReply, 0);
          break;
        }
      }
    });
    RemoteStartRecord request;
    WriteLe32(request.bytes, kRemoteRestoreRequest);
    WriteLe32(request.bytes + kRemoteStartPayloadOffset, 142);
    WriteLe32(request.bytes + kRestorePeerWordOffset, kRestorePeerIsOwner);
    JobCommandWord command{0};
    CLogLock lock;
    JobRunControl control;
    control.commandWord = &command;
    control.logLock = &lock;
    int connection = socket;
    {
      CBackupSetEngine engine;
      *result = engine.RunRemoteRestore(nullptr, &connection, &request, &control);
    }
    ::shutdown(socket, SHUT_RDWR);
    reader.join();
    ::close(socket);
  }
};

TEST_F(RemoteFaultTest, AFullDestinationEndsTheConnectionAndLeavesNoSet) {
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  faults.LimitFolder(u"C:\\dest", 256 * 1024);
  int result = 0;
  ASSERT_NO_FATAL_FAILURE(RunRemoteBackup(&result));
  EXPECT_TRUE(result == 1101 || result == 1133) << result;
  EXPECT_TRUE(fs::is_empty(Root().OnC("dest")));
  const std::string status = ReadWholeFile(Root().OnC("reports/PC1_E.txt"));
  EXPECT_NE(status.find(keepline::testing::Utf16LeFromAscii("KPL100")), std::string::npos);
}

// A volume the system refuses to make: the closing line names it and the
// system's reason, in the status file and the report.
TEST_F(RemoteFaultTest, AVolumeThatCannotBeMadeIsNamedWithTheSystemsReason) {
  platform::FaultEnv faults;
  platform::ScopedEnv scope(faults);
  faults.Fail(platform::FaultOp::Open, Root().OnC("dest"), EACCES);
  int result = 0;
  ASSERT_NO_FATAL_FAILURE(RunRemoteBackup(&result));
  EXPECT_EQ(result, 1131);
  EXPECT_TRUE(fs::is_empty(Root().OnC("dest")));
  for (const char* file : {"reports/PC1_E.txt", "reports/PC1_E_Report.txt"}) {
    const std::string text = ReadWholeFile(Root().OnC(file));
    const size_t at = text.find(keepline::testing::Utf16LeFromAscii("KPL131; Cannot create file! C:\\dest\\Remote"));
    ASSERT_NE(at, std::string::npos) << file;
    const size_t end = text.find(keepline::testing::Utf16LeFromAscii("\r\n"), at);
    EXPECT_NE(text.substr(at, end - at).find(keepline::testing::Utf16LeFromAscii(".QBF: Permission denied")),
              std::string::npos)
        << file;
  }
}

// The counts at the top of the status file are taken record by record, as
// the entries themselves are sent: a set of many files is never held whole.
TEST_F(RemoteFaultTest, ARemoteRestoreOfManyFilesHoldsAFewCatalogEntriesAtATime) {
  constexpr int kFolders = 2;
  constexpr int kPerFolder = 100;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = "e/a/d" + std::to_string(f);
    fs::create_directories(Root().Under(folder));
    for (int i = 0; i < kPerFolder; ++i)
      WriteWholeFile(Root().Under(folder + "/f" + std::to_string(i)), std::to_string(f * kPerFolder + i));
  }
  restore_test::TestSetOptions set;
  set.host = u"PC1";
  ASSERT_EQ(restore_test::WriteTestSet(u"E:\\a", u"C:\\dest\\set.QBF", set), 0);
  WriteWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Jobs/141.bjf"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"141\" name=\"Back\" "
                 "major_type=\"standard\" minor_type=\"restore\" replace=\"0\">\n<source><host name=\"PC1\" "
                 "ip=\"127.0.0.1\"><filesystem><node path=\"E:\\a\"/></filesystem></host></source>\n"
                 "<destination><path value=\"\"/></destination>\n<backup_file path=\"C:\\dest\\set.QBF\"/>\n"
                 "</job_def>\n");

  CRemoteTestPeer::Options options;
  options.jobId = 141;
  std::unique_ptr<CRemoteTestPeer> agent;
  const int socket = Connect(options, &agent);
  // The agent takes every message up to the end and answers it.
  int fileEntries = 0;
  bool ended = false;
  std::thread reader([&] {
    CommandHeader h;
    std::vector<BYTE> payload;
    while (agent->ReadMessage(&h, &payload)) {
      if (h.code == kRemoteFileEntry) ++fileEntries;
      if (h.code == kRemoteTransferEnd) {
        ended = agent->SendHeaderOnly(kRemoteTransferEndReply, 0);
        break;
      }
    }
  });

  RemoteStartRecord request;
  WriteLe32(request.bytes, kRemoteRestoreRequest);
  WriteLe32(request.bytes + kRemoteStartPayloadOffset, 141);
  // As the service marks a local agent it named as root: the set has no password.
  WriteLe32(request.bytes + kRestorePeerWordOffset, kRestorePeerIsOwner);
  JobCommandWord command{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &command;
  control.logLock = &lock;
  const size_t before = CCatalogEntryCount::Live();
  CCatalogEntryCount::ResetPeak();
  int connection = socket;
  DWORD result = 0;
  {
    CBackupSetEngine engine;
    result = engine.RunRemoteRestore(nullptr, &connection, &request, &control);
  }
  ::shutdown(socket, SHUT_RDWR);
  reader.join();
  ::close(socket);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(fileEntries, kFolders * kPerFolder);
  EXPECT_LE(CCatalogEntryCount::Peak(), before + 8);
  const std::string status =
      ReadWholeFile(Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Reports/Restore/Standard/Back_141.txt"));
  const int counted = kFolders * kPerFolder + kFolders + 1;
  EXPECT_NE(status.find(keepline::testing::Utf16LeFromAscii("KPL010; Processed File Count: " + std::to_string(counted))),
            std::string::npos);
  // The size is that of the files the restore writes, not of their records.
  std::size_t fileBytes = 0;
  for (int n = 0; n < kFolders * kPerFolder; ++n) fileBytes += std::to_string(n).size();
  EXPECT_NE(status.find(keepline::testing::Utf16LeFromAscii("KPL011; Processed Size Count: " +
                                                            std::to_string(fileBytes) + " Bytes\r\n")),
            std::string::npos);
}

// A set that a system call keeps from opening names its file and the
// system's reason on the remote restore's closing line, which the job
// manager shows, and in its report, as the local restore's do; the refusal
// comes from the file layer's seam, where root would pass, and a missing
// folder and a file in a folder's place are real.
TEST_F(RemoteFaultTest, ARemoteRestoreWhoseSetCannotBeOpenedNamesItAndTheSystemsReason) {
  struct Case {
    const char* what;
    const char* set;  // of the job
    std::function<void(platform::FaultEnv&)> arm;
    const char* named;
  };
  const Case cases[] = {
      {"a set the system refuses", "C:\\dest\\set.QBF",
       [&](platform::FaultEnv& f) { f.Fail(platform::FaultOp::Open, Root().OnC("dest/set.QBF"), EACCES); },
       "C:\\dest\\set.QBF: Permission denied"},
      {"a set in a folder that is gone", "C:\\gone\\set.QBF", [](platform::FaultEnv&) {},
       "C:\\gone\\set.QBF: No such file or directory"},
      {"a set under a file", "C:\\plain\\set.QBF", [](platform::FaultEnv&) {},
       "C:\\plain\\set.QBF: Not a directory"},
  };
  WriteWholeFile(Root().Under("e/a/f"), "restored");
  restore_test::TestSetOptions set;
  set.host = u"PC1";
  ASSERT_EQ(restore_test::WriteTestSet(u"E:\\a", u"C:\\dest\\set.QBF", set), 0);
  WriteWholeFile(Root().OnC("plain"), "a file");
  const std::string reports = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Reports/Restore/Standard/");
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each run's reports take the next number.
    const std::string suffix = run == 0 ? "" : "." + std::to_string(run);
    ++run;
    DWORD result = 0;
    {
      platform::FaultEnv faults;
      platform::ScopedEnv scope(faults);
      c.arm(faults);
      ASSERT_NO_FATAL_FAILURE(RunRemoteRestore(c.set, &result));
    }
    EXPECT_EQ(result, 1131u);
    const std::string status = ReadWholeFile(reports + "Back_142" + suffix + ".txt");
    EXPECT_NE(status.find(keepline::testing::Utf16LeFromAscii(std::string("KPL131; Cannot create file! ") + c.named +
                                                              "\r\nKPL100; Error end: ")),
              std::string::npos);
    const std::string report = ReadWholeFile(reports + "Back_142_report" + suffix + ".txt");
    EXPECT_NE(report.find(keepline::testing::Utf16LeFromAscii(std::string("Cannot create file! ") + c.named)),
              std::string::npos);
  }
}

}  // namespace
