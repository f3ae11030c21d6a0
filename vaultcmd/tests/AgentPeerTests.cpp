// The agent against a test peer that poses as the backup service on a
// loopback port: the program's command line and exit codes, the messages of
// a backup as they go out, and restores from a peer that sends crafted
// names, links, lengths and cut-off data. Nothing may land outside the
// target, no partial file may stay, and the agent ends with an error.
#include "vaultcmd/tests/AgentTestSupport.h"

#include "common/AesStream.h"
#include "common/LzCodec.h"
#include "common/RemoteTransfer.h"
#include "platform/core/FileTime.h"
#include "platform/files/FileHandle.h"
#include "platform/files/FileSystem.h"
#include "platform/streams/BackupStream.h"
#include "vaultcmd/AgentJob.h"
#include "vaultcmd/AgentMessages.h"
#include "vaultcmd/RestoreWriter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace agent_test;
using Bytes = std::vector<BYTE>;

// A listening socket on 127.0.0.1 and one accepted connection, served by
// `script` on a thread of its own.
class FakeService {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The socket listens before the thread starts and before the constructor returns, so an
  // agent started right after can connect even if accept has not run yet. What the script captures
  // by reference must be declared ahead of the service, because the thread uses it until the
  // destructor joins.
  explicit FakeService(std::function<void(FakeService&)> script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    ::listen(m_listen, 4);
    m_thread = std::thread([this] {
      pollfd p{m_listen, POLLIN, 0};
      // If no agent connects within 30 seconds, the thread ends without running the script, so the
      // destructor is not held up for good.
      if (::poll(&p, 1, 30000) <= 0) return;
      m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (m_fd >= 0) m_script(*this);
      // Close sets m_fd to -1, so a script that hung up itself does not have its descriptor number
      // closed a second time.
      if (m_fd >= 0) ::close(m_fd);
      m_fd = -1;
    });
  }
  ~FakeService() {
    // Joining first keeps the listening socket and the script alive until the thread is done with
    // them. The end of a test, or of a round in a loop of cases, therefore waits for the script to
    // finish.
    m_thread.join();
    ::close(m_listen);
  }
  int Port() const { return m_port; }

  // True when exactly n bytes have arrived; false on a close, a receive error or the time limit,
  // with the buffer perhaps partly filled. The wait goes in slices of 50 ms so that the deadline
  // is looked at again while the agent is silent.
  bool Read(void* buffer, size_t n, int seconds = 20) {
    BYTE* at = static_cast<BYTE*>(buffer);
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (done < n && std::chrono::steady_clock::now() < until) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(m_fd, at + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return done == n;
  }
  // Reads the fixed header, then as many bytes as its length gives, each read with its own 20
  // seconds. A message without a payload leaves *payload empty and returns true without a second
  // read. After false, *h and *payload may already be overwritten.
  bool ReadMessage(CommandHeader* h, Bytes* payload) {
    BYTE raw[kCommandHeaderBytes];
    if (!Read(raw, sizeof raw)) return false;
    *h = DecodeCommandHeader(raw);
    payload->assign(h->length, 0);
    return h->length == 0 || Read(payload->data(), payload->size());
  }
  void Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // An agent that refuses a record may hang up while the script is still sending. MSG_NOSIGNAL
      // makes that an error return instead of a SIGPIPE that would end the test program. The rest
      // is then dropped quietly, since the tests judge the agent by its exit code and output.
      const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void Message(DWORD code, DWORD flags, const Bytes& payload) {
    CommandHeader h;
    h.code = code;
    h.flags = flags;
    Send(EncodeRemoteMessage(h, payload));
  }
  // Everything the agent sends until it closes (bounded).
  std::vector<CommandHeader> ReadUntilClosed(int seconds = 20) {
    std::vector<CommandHeader> got;
    CommandHeader h;
    Bytes payload;
    // The limit is looked at between messages; a read already begun runs on to its own limit.
    // Scripts call this after their last message because closing a socket with unread bytes
    // waiting resets the connection, and the agent could lose what was just sent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until && ReadMessage(&h, &payload)) got.push_back(h);
    return got;
  }
  void Close() {
    ::close(m_fd);
    m_fd = -1;
  }

 private:
  std::function<void(FakeService&)> m_script;
  int m_listen = -1;
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
};

// The name goes into the record unchecked, and as a u16string so that it can hold a NUL. The three
// times are one fixed second, which the whole-file test expects again as the modification time of
// the restored file.
Bytes Entry(const std::u16string& name, DWORD attributes = 0x20) {
  RemoteEntryRecord e;
  e.attributes = attributes;
  e.lastWriteTime = platform::UnixToFileTime(1600000000);
  e.creationTime = e.lastWriteTime;
  e.lastAccessTime = e.lastWriteTime;
  e.name = CString(name);
  return EncodeRemoteEntry(e);
}

// The password travels in text1, which is how the cases that send "secret" can check that the
// agent does not print it.
Bytes Opening(WORD compression, WORD cipher, const std::u16string& password) {
  RemoteStart s;
  s.compression = compression;
  s.encryptionKind = cipher;
  s.text1 = CString(password);
  return EncodeRemoteStart(s);
}

// The backup stream of a file with these contents, as the engine stores it.
Bytes StreamOf(const std::string& folder, const std::string& content) {
  // The source file stays behind in the folder, so callers pass one outside the target, where the
  // checks for leftovers do not meet it.
  const std::string path = folder + "/stream-source";
  WriteWholeFile(path, content);
  platform::FileHandle file = platform::FileHandle::Adopt(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path, true, false, false);
  Bytes out;
  // BackupRead keeps its place in the file behind this pointer, so the same variable has to go
  // into each call. Zero bytes read marks the end of the stream.
  LPVOID context = nullptr;
  BYTE buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!platform::BackupRead(file, buffer, sizeof buffer, &got, FALSE, TRUE, &context) || got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  DWORD none = 0;
  // The call with the abort argument TRUE reads nothing; it releases what BackupRead holds behind
  // `context`.
  platform::BackupRead(file, buffer, 0, &none, TRUE, TRUE, &context);
  return out;
}

// Each test gets a machine root in which drive C is the folder c. The target t and the folder
// outside are siblings there, so a path that climbs two steps from t/r arrives in c and can reach
// outside/victim. The victim's known contents then show whether something was written over it.
class AgentPeerTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    Root().WritePlatformIni("[drives]\nC=c\nV=var/lib\n");
    fs::create_directories(Root().OnC("t"));
    fs::create_directories(Root().OnC("outside"));
    WriteWholeFile(Root().OnC("outside/victim"), "untouched\n");
    m_bin = Root().Under("opt/keepline/bin");
  }
  // Runs the real program against the peer, with a job that restores C:\r into C:\t; the folder
  // record C:\r therefore becomes t/r on drive C. The peer has to exist before the call, because
  // its port is handed to InstallAgent.
  keepline::testing::ProgramResult RestoreFrom(FakeService& peer, int replace = 0) {
    InstallAgent(m_bin, peer.Port(), 20);
    AgentJob job;
    job.minorType = "restore";
    job.paths = {"C:\\r"};
    job.destination = "C:\\t";
    job.backupFile = "C:\\dest\\Remote.QBS";
    job.replace = replace;
    WriteWholeFile(Root().Under("job.bjf"), JobXml(job));
    return RunProgram({m_bin + "/Vaultcmd", Root().Under("job.bjf")}, 120);
  }
  // Looks for a changed victim, for a new entry beside it, and for evil at the root and on drive
  // C, where the crafted paths could lead. The last check wants no leftovers in the target either,
  // so a temporary file of an unfinished restore fails the test too.
  void ExpectNothingOutside() {
    EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("outside/victim")), "untouched\n");
    std::vector<std::string> outside;
    for (const fs::directory_entry& e : fs::directory_iterator(Root().OnC("outside"))) outside.push_back(e.path().filename());
    EXPECT_EQ(outside, std::vector<std::string>({"victim"}));
    EXPECT_FALSE(fs::exists(Root().Under("evil")));
    EXPECT_FALSE(fs::exists(Root().OnC("evil")));
    EXPECT_EQ(LeftOvers(Root().OnC("t")), std::vector<std::string>());
  }
  std::string m_bin;
};

TEST_F(AgentPeerTest, TheCommandLineAndItsExitCodes) {
  InstallAgent(m_bin, 1);
  const std::string agent = m_bin + "/Vaultcmd";
  auto none = RunProgram({agent});
  // An exit status keeps only the low eight bits of the returned value, so -1 arrives as 255 and,
  // at the end of this test, -10 as 256 - 10 = 246.
  EXPECT_EQ(none.exitCode, 255);  // -1
  EXPECT_NE(none.output.find("Example: Vaultcmd  c:\\job.xml\n"), std::string::npos) << none.output;
  EXPECT_NE(none.output.find("usage: Vaultcmd JOBFILE"), std::string::npos) << none.output;
  const auto noFolder = RunProgram({agent, Root().Under("no/such/folder/job.bjf")});
  EXPECT_EQ(noFolder.exitCode, 255);
  // ... and says which file it could not reach, and why.
  EXPECT_NE(noFolder.output.find("Vaultcmd: ERROR: the job file " + Root().Under("no/such/folder/job.bjf") +
                                 " cannot be read: No such file or directory"),
            std::string::npos)
      << noFolder.output;

  AgentJob job;
  job.minorType = "archive";
  job.paths = {"C:\\r"};
  WriteWholeFile(Root().Under("odd.bjf"), JobXml(job));
  // The two extra arguments after the job file must not change the outcome: the agent still reads
  // the job and complains about its type.
  const auto odd = RunProgram({agent, Root().Under("odd.bjf"), "1", "log"});
  EXPECT_NE(odd.exitCode, 0);
  EXPECT_NE(odd.output.find("neither a backup nor a restore"), std::string::npos) << odd.output;
  // A job whose sources belong to another computer starts no connection.
  AgentJob elsewhere;
  elsewhere.paths = {"C:\\r"};
  elsewhere.hostName = "another-computer";
  WriteWholeFile(Root().Under("elsewhere.bjf"), JobXml(elsewhere));
  const auto noHost = RunProgram({agent, Root().Under("elsewhere.bjf")});
  EXPECT_EQ(noHost.exitCode, 1);
  EXPECT_NE(noHost.output.find("no source paths of this computer"), std::string::npos) << noHost.output;
  // A missing file in an existing folder is a job that fails, not a usage error.
  const auto missing = RunProgram({agent, Root().Under("missing.bjf")});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  EXPECT_NE(missing.output.find("Vaultcmd: ERROR: the job file " + Root().Under("missing.bjf") +
                                " cannot be read: No such file or directory"),
            std::string::npos)
      << missing.output;
  // A job that names no backup service is told so before any connection.
  AgentJob nowhere;
  nowhere.paths = {"C:\\r"};
  std::string nowhereXml = JobXml(nowhere);
  const std::string service = "<destination host=\"127.0.0.1\" ip=\"127.0.0.1\">";
  // The address is swapped in the finished XML text. The assertion has to come first, because
  // replace at npos would throw std::out_of_range instead of reporting that JobXml now writes the
  // tag differently.
  ASSERT_NE(nowhereXml.find(service), std::string::npos);
  nowhereXml.replace(nowhereXml.find(service), service.size(), "<destination host=\"\" ip=\"\">");
  WriteWholeFile(Root().Under("nowhere.bjf"), nowhereXml);
  const auto noService = RunProgram({agent, Root().Under("nowhere.bjf")});
  EXPECT_EQ(noService.exitCode, 1) << noService.output;
  EXPECT_NE(noService.output.find("Vaultcmd: ERROR: the job names no backup service"), std::string::npos)
      << noService.output;

  // An ordinary user without capabilities has no backup rights.
  ::chmod(Root().Path().c_str(), 0755);
  // User 4242 must be able to pass through these folders and read the job file. Otherwise setpriv
  // could not start the agent, or the job file would be the cause of the failure instead of the
  // absent rights.
  for (const std::string& p : {Root().Under("opt"), Root().Under("opt/keepline"), m_bin}) ::chmod(p.c_str(), 0755);
  ::chmod(Root().Under("odd.bjf").c_str(), 0644);
  // The job is the odd one, which fails for root with a different text. Getting the rights message
  // and 246 here shows that the rights are checked before the job's type is refused.
  const auto unprivileged = RunProgram({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                                        "--inh-caps=-all", "--bounding-set=-all", agent, Root().Under("odd.bjf")});
  EXPECT_EQ(unprivileged.exitCode, 246) << unprivileged.output;  // -10
  // ... and is told so.
  EXPECT_NE(unprivileged.output.find("Vaultcmd: ERROR: Vaultcmd needs the rights to read and write every file"),
            std::string::npos)
      << unprivileged.output;
}

TEST_F(AgentPeerTest, ABackupSendsTheRecordsInOrderAndEveryPieceAsTheModeSays) {
  const std::string top = Root().OnC("src");
  fs::create_directories(top + "/sub");
  // The filter below takes *.doc and *.bin, so this file must show up neither in the totals nor
  // among the entries. The upper-case .DOC of the next file checks that types match without regard
  // to case.
  WriteWholeFile(top + "/empty.txt", "");
  WriteWholeFile(top + "/doc.DOC", RandomBytes(1000, 1));
  // 300000 bytes are two full pieces of 131072 and a rest of 37856, so this file brings both kinds
  // of data message: pieces in the middle and a shorter last one.
  WriteWholeFile(top + "/sub/z.bin", RandomBytes(300000, 2));
  // Declared ahead of the peer, whose thread fills it, so that it outlives that thread.
  std::vector<std::pair<CommandHeader, Bytes>> got;
  FakeService peer([&](FakeService& s) {
    CommandHeader h;
    Bytes payload;
    while (s.ReadMessage(&h, &payload)) {
      got.emplace_back(h, payload);
      if (h.code == kRemoteTransferEnd) {
        // Without this answer the agent would fail for want of a reply, as in the silent-service
        // test. With it, the exit code 1 expected below comes from the missing source C:\gone.
        s.Message(kRemoteTransferEndReply, 0, {});
        s.ReadUntilClosed(5);
        return;
      }
    }
  });
  InstallAgent(m_bin, peer.Port(), 20);
  AgentJob job;
  job.paths = {"C:\\src", "C:\\gone"};
  job.filterTypes = "*.doc;*.bin;";
  job.filterInclude = true;
  WriteWholeFile(Root().Under("job.bjf"), JobXml(job));
  const auto ran = RunProgram({m_bin + "/Vaultcmd", Root().Under("job.bjf")}, 120);
  // The source that is gone is an error text to the service, and the run failed.
  EXPECT_EQ(ran.exitCode, 1) << ran.output;
  EXPECT_NE(ran.output.find("C:\\gone: "), std::string::npos) << ran.output;
  // The checks below index the first five messages directly, so the test stops here if fewer came.
  ASSERT_GE(got.size(), 5u);
  std::vector<DWORD> codes;
  for (const auto& [h, payload] : got) codes.push_back(h.code);
  // Opening, name record, value list, totals, computer record; then the
  // folder, its files (the filter takes .DOC and .bin only), the subfolder.
  EXPECT_EQ(std::vector<DWORD>(codes.begin(), codes.begin() + 5), (std::vector<DWORD>{203, 206, 205, 202, 102}));
  const Bytes& opening = got[0].second;
  // The opening is 16 fixed bytes followed by three texts, whose lengths in bytes stand at offsets
  // 6, 8 and 10. The sum must match exactly, with nothing left over.
  EXPECT_EQ(opening.size(), 16u + ReadLe16(&opening[6]) + ReadLe16(&opening[8]) + ReadLe16(&opening[10]));
  const Bytes& name = got[1].second;
  // Four bytes and then the computer's name in UTF-16 without a terminator: a name of 5 characters
  // makes 4 + 10 = 14 bytes. The drive letter of the group sits at offset 2.
  EXPECT_EQ(name.size(), 4 + 2 * HostName().size());
  EXPECT_EQ(ReadLe16(&name[2]), u'C');
  // The filtered empty.txt and the missing C:\gone are not in this total.
  EXPECT_EQ(ReadLe64(got[3].second.data()), 4u);  // two folders, two files
  std::vector<std::u16string> entries;
  for (size_t i = 5; i < got.size(); ++i) {
    const auto& [h, payload] = got[i];
    if (h.code == kRemoteFileEntry || h.code == kRemoteFolderEntry) {
      RemoteEntryRecord r;
      ASSERT_TRUE(DecodeRemoteEntry(payload.data(), payload.size(), &r));
      entries.push_back(r.name.str());
    }
    if (h.code == kRemoteFileData || h.code == kRemoteFolderData) {
      // Plain mode: 33 for a piece, 35 for the last, which carries the CRC.
      EXPECT_TRUE(h.flags == 33 || h.flags == 35) << h.flags;
      // The full length is asked only of flag 33; a last piece may be shorter.
      if (h.flags == 33) {
        EXPECT_EQ(h.length, kAgentPieceBytes);
      }
    }
  }
  // Folders carry their full path, files just their name, so a file belongs to the folder record
  // last sent before it. That is why doc.DOC has to come before C:\src\sub and z.bin after it.
  EXPECT_EQ(entries, (std::vector<std::u16string>{u"C:\\src", u"doc.DOC", u"C:\\src\\sub", u"z.bin"}));
  ASSERT_GE(codes.size(), 2u);
  // The error text for the missing source has to be the last message before the end of the data;
  // after the end the service would no longer take it into account.
  EXPECT_EQ(codes[codes.size() - 2], static_cast<DWORD>(kRemoteErrorText));
  const std::u16string text = DecodeUtf16Text(got[codes.size() - 2].second.data(), got[codes.size() - 2].second.size()).str();
  // rfind with position 0 can match only at the start, so this asks that the text begins with the
  // path.
  EXPECT_EQ(text.rfind(u"C:\\gone: ", 0), 0u) << platform::ToUtf8(text);
  EXPECT_EQ(codes.back(), static_cast<DWORD>(kRemoteTransferEnd));
}

TEST_F(AgentPeerTest, ASilentServiceIsGivenUpOnAndTheAgentFails) {
  fs::create_directories(Root().OnC("src"));
  WriteWholeFile(Root().OnC("src/a.txt"), "a");
  FakeService peer([](FakeService& s) {
    // Takes everything and never answers the end of the data.
    CommandHeader h;
    Bytes payload;
    while (s.ReadMessage(&h, &payload)) {
      if (h.code == kRemoteTransferEnd) break;
    }
    // Keeps the connection open and reads on, so that the agent meets silence. Returning here
    // would close the socket, and the agent would fail for a different reason than the one under
    // test.
    s.ReadUntilClosed(20);
  });
  InstallAgent(m_bin, peer.Port(), 10);
  AgentJob job;
  job.paths = {"C:\\src"};
  WriteWholeFile(Root().Under("job.bjf"), JobXml(job));
  const auto ran = RunProgram({m_bin + "/Vaultcmd", Root().Under("job.bjf")}, 60);
  EXPECT_EQ(ran.exitCode, 1) << ran.output;
  EXPECT_NE(ran.output.find("connection to the backup service failed"), std::string::npos) << ran.output;
}

// The service answers the end of the data once it has completed the set,
// saying meanwhile that it is at work: the agent waits through that (longer
// than its own receive would wait for silence), and the answer decides its
// exit, with the service's reason when it made no set.
TEST_F(AgentPeerTest, AServiceCompletingTheSetIsWaitedForAndItsAnswerDecidesTheExit) {
  fs::create_directories(Root().OnC("src"));
  WriteWholeFile(Root().OnC("src/a.txt"), "a");
  struct Case {
    const char* name;
    DWORD code;
    DWORD flags;
    int exitCode;
    const char* line;
  } cases[] = {
      {"set kept", kRemoteTransferEndReply, 0, 0, ""},
      {"no set", kRemoteRefused, kRefusedNoSet | 1133u, 1,
       "Vaultcmd: ERROR: the backup service made no set: KPL133; Cannot write file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService peer([&](FakeService& s) {
      CommandHeader h;
      Bytes payload;
      while (s.ReadMessage(&h, &payload)) {
        // Everything before the end of the data is read and passed over; the answer may come only
        // after the backup is complete.
        if (h.code != kRemoteTransferEnd) continue;
        // 1.2 s of work; the agent gives up on silence after 0.5 s.
        for (int i = 0; i < 12; ++i) {
          // Twelve rounds of 100 ms make the 1.2 s. The gaps stay well below 0.5 s, so an agent
          // that restarts its wait with each message holds out, while one that counts from the end
          // of the data gives up.
          s.Message(kRemoteStillWorking, 0, {});
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The refusal has no payload; code and flags are all the agent gets, and it has to form
        // the reason in the expected line from them.
        s.Message(c.code, c.flags, {});
        s.ReadUntilClosed(5);
        return;
      }
    });
    InstallAgent(m_bin, peer.Port(), 5);
    AgentJob job;
    job.paths = {"C:\\src"};
    WriteWholeFile(Root().Under("job.bjf"), JobXml(job));
    const auto ran = RunProgram({m_bin + "/Vaultcmd", Root().Under("job.bjf")}, 60);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.output;
    EXPECT_NE(ran.output.find(c.line), std::string::npos) << ran.output;
  }
}

// One crafted restore: what the peer sends after the request.
struct HostileCase {
  const char* name;
  // Runs on the peer's thread, and has to read the agent's request itself before it answers.
  std::function<void(FakeService&, const std::string& work)> send;
  const char* output;  // a text the agent's error names
  int replace = 0;
  // Runs on the test's thread once the target has been emptied and before the peer exists, so
  // links planted here are in place when the restore starts. Left out, it is an empty function and
  // is skipped.
  std::function<void(const std::string& root)> prepare = {};
};

TEST_F(AgentPeerTest, AHostileServiceGetsAClearErrorAndNothingLeavesTheTarget) {
  const std::string work = Root().Under("work");
  fs::create_directories(work);
  const Bytes stream = StreamOf(work, "restored data\n");
  // Takes the request off the socket first, then answers with an opening of the given compression
  // and cipher codes. Cases that craft the opening itself do these steps on their own.
  auto opening = [](FakeService& s, WORD compression = 0, WORD cipher = 0) {
    CommandHeader h;
    Bytes payload;
    s.ReadMessage(&h, &payload);  // the request
    s.Message(kRemoteTransferStart, 1, Opening(compression, cipher, u""));
  };
  // Ends the data properly, so that a failing exit comes from the refused entry and not from a
  // lost connection.
  auto end = [](FakeService& s) {
    s.Message(kRemoteTransferEnd, 0, {});
    s.ReadUntilClosed(5);
  };
  const HostileCase cases[] = {
      {"file name ..",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         s.Message(kRemoteFileEntry, 0, Entry(u".."));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "not a single file name"},
      {"file name with a separator",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         // From t/r, two steps up is c, so this name would hit outside/victim. It is sent with
         // slashes and again with backslashes, because both count as separators.
         s.Message(kRemoteFileEntry, 0, Entry(u"../../outside/victim"));
         s.Message(kRemoteFileData, 3, stream);
         s.Message(kRemoteFileEntry, 0, Entry(u"..\\..\\outside\\victim"));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "not a single file name"},
      {"file name with a drive",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         // There is no separator in this name; the colon alone must get it refused.
         s.Message(kRemoteFileEntry, 0, Entry(u"C:evil"));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "not a single file name"},
      {"NUL in a name",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         // The length 13 is needed: built from the pointer alone, the string would end at "ok".
         // Code that stopped at the NUL would create r/ok, which is among the names looked for
         // after the run.
         s.Message(kRemoteFileEntry, 0, Entry(std::u16string(u"ok\0../../evil", 13)));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "a name with a NUL"},
      {"folder path that climbs out",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\..\\..\\evil"));
         // A file and its data follow the refused folder, so the case also covers entries that
         // have no accepted folder to go to.
         s.Message(kRemoteFileEntry, 0, Entry(u"x.txt"));
         s.Message(kRemoteFileData, 3, stream);
         // A rooted path without a drive letter is the second form that must be refused.
         s.Message(kRemoteFolderEntry, 0, Entry(u"/evil"));
         end(s);
       },
       "not a folder path of a backup"},
      {"a link to a folder outside, placed in the target",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         // The target already holds r as a link to the folder outside, so following it would
         // replace outside/victim.
         s.Message(kRemoteFileEntry, 0, Entry(u"victim"));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "", 0,
       [](const std::string& root) { fs::create_directory_symlink(root + "/c/outside", root + "/c/t/r"); }},
      {"a link to a file outside, placed in the target",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         // Here r is a real folder, but a.txt in it is a link to outside/victim; opening it for
         // writing in the plain way would change the victim.
         s.Message(kRemoteFileEntry, 0, Entry(u"a.txt"));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "", 0,
       [](const std::string& root) {
         fs::create_directories(root + "/c/t/r");
         fs::create_symlink(root + "/c/outside/victim", root + "/c/t/r/a.txt");
       }},
      {"opening shorter than its texts",
       [&](FakeService& s, const std::string&) {
         CommandHeader h;
         Bytes payload;
         s.ReadMessage(&h, &payload);
         Bytes bad = Opening(0, 0, u"secret");
         // Cuts off four bytes, the last two UTF-16 units, while the lengths inside the opening
         // still count them.
         bad.resize(bad.size() - 4);
         s.Message(kRemoteTransferStart, 1, bad);
         s.ReadUntilClosed(5);
       },
       "opening message of"},
      {"opening longer than its texts",
       [&](FakeService& s, const std::string&) {
         CommandHeader h;
         Bytes payload;
         s.ReadMessage(&h, &payload);
         Bytes bad = Opening(0, 0, u"secret");
         // The opposite case: 64 bytes that no length in the opening accounts for.
         bad.insert(bad.end(), 64, 0x41);
         s.Message(kRemoteTransferStart, 1, bad);
         s.ReadUntilClosed(5);
       },
       "opening message of"},
      {"record name beyond its payload",
       [&](FakeService& s, const std::string&) {
         opening(s);
         Bytes e = Entry(u"C:\\r");
         // The length at byte 40 now claims 600 for a name of four characters, so a decoder that
         // believed it would read past the payload.
         WriteLe32(&e[40], 600);
         s.Message(kRemoteFolderEntry, 0, e);
         s.ReadUntilClosed(5);
       },
       "does not fit"},
      {"record beyond its room",
       [&](FakeService& s, const std::string&) {
         opening(s);
         // The size alone must be enough for the refusal, and the agent has to name it in its
         // error.
         s.Message(kRemoteFolderEntry, 0, Bytes(70000, 0x41));
         s.ReadUntilClosed(5);
       },
       "an entry record of 70000 bytes"},
      {"LZ chunk longer than its message",
       [&](FakeService& s, const std::string&) {
         opening(s, kAgentCompressionLz);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         s.Message(kRemoteFileEntry, 0, Entry(u"lz.bin"));
         // The output room is the input size plus the codec's worst case, since data this short
         // may grow when compressed; the resize then keeps what the codec wrote.
         Bytes chunk(kLzWorstCaseOverhead + stream.size());
         Bytes work(kLzWorkMemorySize);
         chunk.resize(LzCompressBlock(stream.data(), chunk.data(), stream.size(), work.data()));
         chunk.resize(chunk.size() / 2);  // the chunk's own length now runs beyond the message
         s.Message(kRemoteFileData, 0x63, chunk);
         end(s);
       },
       "a record longer than its data message"},
      {"cipher record longer than its message",
       [&](FakeService& s, const std::string&) {
         CommandHeader h;
         Bytes payload;
         s.ReadMessage(&h, &payload);
         s.Message(kRemoteTransferStart, 1, Opening(kAgentCompressionLz, kAgentCipher256, u"pw"));
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         s.Message(kRemoteFileEntry, 0, Entry(u"aes.bin"));
         CAesStream cipher;
         // Four bytes are the two UTF-16 units of "pw", the text sent in the opening, and 256 is
         // the key length that belongs to kAgentCipher256.
         cipher.SetKey(u"pw", 4, 256);
         cipher.Init();
         Bytes lz(kLzWorstCaseOverhead + stream.size()), work(kLzWorkMemorySize);
         // Compression comes before encryption, so the agent has to decrypt first. Cutting the
         // encrypted record therefore tests the length check of the cipher layer, ahead of the LZ
         // one.
         lz.resize(LzCompressBlock(stream.data(), lz.data(), stream.size(), work.data()));
         Bytes record(CAesStream::ChunkLengthBound(lz.size()));
         // Goes into EncryptChunk as the room in `record` and comes back as the length used.
         size_t n = record.size();
         cipher.EncryptChunk(lz.data(), lz.size(), true, record.data(), n);
         record.resize(n);
         record.resize(n / 2);  // the record's own length now runs beyond the message
         s.Message(kRemoteFileData, 0xE3, record);
         end(s);
       },
       "a record longer than its data message"},
      {"drop mid-file",
       [&](FakeService& s, const std::string&) {
         opening(s);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         s.Message(kRemoteFileEntry, 0, Entry(u"cut.txt"));
         // Flag 1 without the 2 of a last piece tells the agent that more will follow. The hang-up
         // then leaves a file begun but not finished, which must vanish along with its temporary
         // name.
         s.Message(kRemoteFileData, 1, Bytes(stream.begin(), stream.begin() + 30));
         s.Close();
       },
       "connection to the backup service failed"},
      {"outside compression component",
       [&](FakeService& s, const std::string&) {
         // Only the opening claims this compression; the data sent is the plain stream. The agent
         // must fail for want of the component and not write the bytes as they are.
         opening(s, kAgentCompressionOutside);
         s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r"));
         s.Message(kRemoteFileEntry, 0, Entry(u"x.txt"));
         s.Message(kRemoteFileData, 3, stream);
         end(s);
       },
       "class not registered"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not follow it, so the links planted by an
    // earlier case go away without harm to outside.
    fs::remove_all(Root().OnC("t"));
    fs::create_directories(Root().OnC("t"));
    if (c.prepare) c.prepare(Root().Path());
    // The peer lives for one round of the loop, so its thread has ended before the next case
    // empties the target.
    FakeService peer([&](FakeService& s) { c.send(s, work); });
    const auto ran = RestoreFrom(peer, c.replace);
    EXPECT_NE(ran.exitCode, 0) << ran.output;
    EXPECT_NE(ran.output.find("Vaultcmd: "), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find(c.output), std::string::npos) << ran.output;
    // Two of the cases send "secret" as the password in a malformed opening; the error about it
    // must not quote the text.
    EXPECT_EQ(ran.output.find("secret"), std::string::npos);
    ExpectNothingOutside();
    // Nothing half-made: a file of the crafted names is not there.
    for (const char* name : {"r/cut.txt", "r/lz.bin", "r/aes.bin", "r/x.txt", "evil", "r/evil", "r/ok"})
      EXPECT_FALSE(fs::exists(Root().OnC(std::string("t/") + name))) << name;
  }
}

TEST_F(AgentPeerTest, ARepeatedLastPieceIsIgnoredAndAWholeFileTakesItsName) {
  const std::string work = Root().Under("work");
  fs::create_directories(work);
  const Bytes stream = StreamOf(work, "restored data\n");
  FakeService peer([&](FakeService& s) {
    CommandHeader h;
    Bytes payload;
    s.ReadMessage(&h, &payload);
    s.Message(kRemoteTransferStart, 1, Opening(0, 0, u""));
    s.Message(kRemoteFolderEntry, 0, Entry(u"C:\\r", 0x10));
    s.Message(kRemoteFileEntry, 0, Entry(u"a.txt"));
    // The stream is split after ten bytes, so the agent has to carry an unfinished part of it from
    // one message to the next.
    s.Message(kRemoteFileData, 1, Bytes(stream.begin(), stream.begin() + 10));
    s.Message(kRemoteFileData, 3, Bytes(stream.begin() + 10, stream.end()));
    // The same last piece again, when the file is already complete. It must be neither appended
    // nor counted as a failure: the contents stay as they were and the exit code is 0.
    s.Message(kRemoteFileData, 3, Bytes(stream.begin() + 10, stream.end()));
    s.Message(kRemoteTransferEnd, 0, {});
    // The agent answers the end of the data.
    bool acknowledged = false;
    while (s.ReadMessage(&h, &payload)) acknowledged |= h.code == kRemoteTransferEndReply;
    EXPECT_TRUE(acknowledged);
  });
  const auto ran = RestoreFrom(peer);
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("t/r/a.txt")), "restored data\n");
  struct stat st {};
  ASSERT_EQ(::stat(Root().OnC("t/r/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(LeftOvers(Root().OnC("t")), std::vector<std::string>());
}

TEST(AgentRules, SourcePathsGroupByDriveRunsAndFileNamesAreOneComponent) {
  struct Grouping {
    std::vector<CString> paths;
    size_t groups;
  };
  // Groups are runs of neighbouring paths, not sets by drive: E, F, E makes three groups because
  // the second E run stays apart, while E, E, F makes two.
  for (const Grouping& g : {Grouping{{u"E:\\A", u"F:\\B", u"E:\\C"}, 3}, Grouping{{u"E:\\A", u"E:\\C", u"F:\\B"}, 2},
                            Grouping{{u"C:\\a"}, 1}, Grouping{{}, 0}})
    EXPECT_EQ(GroupSourcePaths(g.paths).size(), g.groups);
  for (const char16_t* bad : {u"", u".", u"..", u"a\\b", u"a/b", u"C:x", u"a\x01"})
    EXPECT_FALSE(IsSingleComponentName(bad)) << platform::ToUtf8(bad);
  // Leading dots are fine as long as the whole name is not "." or "..", so "..." and "..a" pass.
  for (const char16_t* good : {u"a.txt", u"...", u"..a", u"name with spaces", u"\u00e9t\u00e9"})
    EXPECT_TRUE(IsSingleComponentName(good)) << platform::ToUtf8(good);

  // Text messages are cut at 4,095 characters; the opening message of a
  // backup has a room of 536 bytes.
  RemoteStart start;
  // With terminators the two texts take 602 and 202 bytes, and 16 + 602 + 202 = 820 exceeds the
  // 536. With 100 characters each, the sum is 16 + 202 + 202 = 420, which fits.
  start.text1 = CString(u'p', 300);
  start.text2 = CString(u'd', 100);
  Bytes payload;
  EXPECT_FALSE(EncodeBackupOpening(start, &payload));
  start.text1 = CString(u'p', 100);
  EXPECT_TRUE(EncodeBackupOpening(start, &payload));
  EXPECT_EQ(payload.size(), 16u + 202 + 202);
  // The list starts with the number of paths, then holds them as one text joined by commas: 8 + 1
  // + 4 = 13 characters, so 4 + 26 + 2 = 32 bytes in all.
  const Bytes list = EncodeValueList({u"C:\\x.QBS", u"D:\\y"});
  EXPECT_EQ(ReadLe32(list.data()), 2u);
  EXPECT_EQ(list.size(), 4u + 2 * 13 + 2);  // "C:\\x.QBS,D:\\y" and its terminator
}

}  // namespace
