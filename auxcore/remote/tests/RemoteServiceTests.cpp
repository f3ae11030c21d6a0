// Remote backup and restore end to end: the real Vaultsvc with the real
// engine libraries of this build, started through the service layer on a
// private machine root, and a test agent on real loopback TCP connections.
// What the sets hold is checked with the independent set parser and by
// restoring them with the local restore job.
#include "auxcore/remote/tests/RemoteTestPeer.h"

#include "common/Crc32.h"
#include "jobdef/JobPassword.h"
#include "platform/core/FileTime.h"
#include "platform/paths/PathMap.h"
#include "testing/PrivateNetwork.h"
#include "vaultsvc/PeerRule.h"
#include "vaultsvc/tests/VaultsvcFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WriteWholeFile;

namespace {

// The password attribute that a backup job gets unless a test sets another. PeerOptions has the
// agent send the same characters, so the two match without any conversion, and several tests
// search the log for this text to prove that it was not written there.
constexpr char kStoredPassword[] = "c2XwpnT7RMA5k2IqCUHug1Ml";

// The same seed gives the same bytes at each run, so a failure can be repeated. Each byte is the
// low part of one draw, and such data hardly shrinks when compressed, which the spanned set below
// depends on.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The parts of a backup job file that the tests vary. The defaults describe a job that an agent on
// loopback passes when its options come from PeerOptions, so a test sets just the fields it is
// about.
struct JobSpec {
  int id = 41;
  std::vector<std::string> paths = {"E:\\a"};
  std::string minorType = "completed_backup";
  int spanSize = 0;
  bool compare = false;
  std::string password = kStoredPassword;
  std::string hostIp = "127.0.0.1";
  std::string destination = "C:\\dest\\Remote.QBS";
  std::string ftp;  // the ftp element's attributes
};

// Prepares a private machine root with its drives and short service timeouts, and helps to write
// job files and to read what a run leaves. SetUp does not start the service: each test calls
// Start() itself, after the ini values it needs on top are set.
class RemoteTransferTest : public VaultsvcEngineTest {
 protected:
  void SetUp() override {
    VaultsvcEngineTest::SetUp();
    // The drive map ties the two spellings used below together: E:\a in a job file is
    // Root().Under("e/a") on disk, and C:\dest is Root().OnC("dest").
    SetUpService("C=c\nD=var/lib\nE=e\nF=f\n");
    for (const char* folder : {"c/dest", "e", "f"}) fs::create_directories(Root().Under(folder));
    SetIni(u"RemoteAgents", "127.0.0.1");
    // A silent agent is given up on after two seconds, and a run's
    // connections wait for each other a few seconds, not an hour.
    SetIni(u"RemoteRetryLimit", "20");
    SetIni(u"RemoteWaitSeconds", "20");
    // How long a run waits for connections that have yet to join. The tests that open connections
    // 200 ms apart stay far below it, and the test whose second connection never comes runs into
    // it.
    SetIni(u"RemoteJoinWaitSeconds", "4");
  }

  // The first run of a job has the plain folder name and later ones add their number:
  // Remote_41_report, then Remote_41_report.1. A test can thus tell from the folders whether a run
  // number was taken.
  std::string ReportFolder(int id, int run = 0) {
    std::string folder = Data() + "/Reports/Backup/Standard/Remote_" + std::to_string(id) + "_report";
    return run == 0 ? folder : folder + "." + std::to_string(run);
  }
  // The stem is made of the client name and the drive letter, as in PC1_E. A second connection
  // from the same client and drive gets a 2 between them, PC1_2_E.
  std::string Status(int id, const std::string& stem, int run = 0) {
    return Utf16File(ReportFolder(id, run) + "/" + stem + ".txt");
  }

  // The values go into the XML as they stand, without escaping, so a spec must not hold quotes,
  // ampersands or angle brackets. The job's name is fixed to Remote, which is why the report
  // folders begin with that word. One node is written for each path, and the run expects as many
  // connections.
  void WriteBackupJob(const JobSpec& spec) {
    std::string nodes;
    for (const std::string& p : spec.paths) nodes += "<node path=\"" + p + "\" hd_number=\"-1\"/>";
    WriteWholeFile(Data() + "/Jobs/" + std::to_string(spec.id) + ".bjf",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(spec.id) +
                       "\" name=\"Remote\" major_type=\"standard\" minor_type=\"" + spec.minorType +
                       "\" state=\"1\" span_size=\"" + std::to_string(spec.spanSize) + "\" compression=\"0\" compare=\"" +
                       (spec.compare ? "1" : "0") + "\" open_file=\"0\" password=\"" + spec.password +
                       "\">\n<schedule category=\"now\"/>\n<source><host name=\"PC1\" ip=\"" + spec.hostIp +
                       "\"><filesystem>" + nodes + "</filesystem></host></source>\n<destination host=\"PC1\" "
                       "ip=\"10.0.0.1\"><path value=\"" + spec.destination + "\"/></destination>\n" +
                       (spec.ftp.empty() ? std::string() : "<ftp " + spec.ftp + "/>\n") + "<notification/>\n</job_def>\n");
  }
  // An empty password leaves the attribute out altogether, which makes a job without a password
  // and not one with an empty one. The tests pass an empty target for restores that go to an agent
  // and a folder on C for local ones. hostIp is the address the agent has to come from.
  void WriteRestoreJob(int id, const std::string& set, const std::string& node, const std::string& target,
                       const std::string& password = "", const std::string& hostIp = "127.0.0.1") {
    WriteWholeFile(Data() + "/Jobs/" + std::to_string(id) + ".bjf",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<job_def id=\"" + std::to_string(id) +
                       "\" name=\"Back\" major_type=\"standard\" minor_type=\"restore\" state=\"1\" replace=\"0\"" +
                       (password.empty() ? std::string() : " password=\"" + password + "\"") + ">\n"
                       "<schedule category=\"now\"/>\n<source><host name=\"PC1\" ip=\"" + hostIp + "\"><filesystem>"
                       "<node path=\"" + node + "\" hd_number=\"-1\"/></filesystem></host></source>\n"
                       "<destination><path value=\"" + target + "\"/></destination>\n<backup_file path=\"" + set +
                       "\"/>\n<notification/>\n</job_def>\n");
  }

  // Credentials that fit the job: its password, destination and id. Tests that want a refusal take
  // these options and then spoil a single value, so that the refusal can have just the one cause.
  CRemoteTestPeer::Options PeerOptions(const JobSpec& spec) {
    CRemoteTestPeer::Options o;
    o.password = CString(spec.password.c_str());
    o.destination = CString(spec.destination.c_str());
    o.jobId = static_cast<DWORD>(spec.id);
    return o;
  }

  // Returns the parser's output, lines of the form key=value, for the caller to search. A parser
  // failure is recorded but does not end the test, so the searches that follow may fail as well;
  // the first message is the one to read.
  std::string Parse(const std::string& kind, const std::string& path) {
    const auto parsed = RunProgram({"/usr/bin/python3", SETFORMAT_PARSER, kind, path});
    EXPECT_EQ(parsed.exitCode, 0) << path << ": " << parsed.output;
    if (kind == "volume") {
      // Every volume of a remote set carries no job counts in its set end.
      EXPECT_NE(parsed.output.find("\neset.file_counter=0\n"), std::string::npos) << path << ": " << parsed.output;
      EXPECT_NE(parsed.output.find("\neset.total_stored=0\n"), std::string::npos) << path << ": " << parsed.output;
    }
    return parsed.output;
  }

  // Four files chosen for their shapes: a short text, an empty file, 700,000 bytes that do not
  // compress and a long run of one letter that does. The far computer's test counts these four
  // entries, so a file added here changes its expected number. The mode 0640 on a.txt is there for
  // the comparison after a restore.
  void MakeTree(const std::string& top, unsigned seed) {
    fs::create_directories(top + "/sub/deeper");
    WriteWholeFile(top + "/a.txt", "alpha\n");
    WriteWholeFile(top + "/empty.bin", "");
    WriteWholeFile(top + "/sub/big.bin", RandomBytes(700000, seed));
    WriteWholeFile(top + "/sub/deeper/text.txt", std::string(300000, 'x') + "end\n");
    ::chmod((top + "/a.txt").c_str(), 0640);
  }
};

// Takes a set through the whole circle for each way of storing data: an agent sends it, the
// independent parser reads it, and a local restore writes it out again for comparison with the
// source tree.
TEST_F(RemoteTransferTest, OneConnectionPlainLzAndLzAesStoresTheSetThatTheLocalRestoreGivesBack) {
  struct Case {
    const char* name;
    WORD compression;
    WORD encryption;
  };
  // The codes are given to the agent and then looked for in decimal in the parsed volume: 0xC10A
  // appears there as sset.compression=49418.
  const Case cases[] = {{"plain", 0, 0}, {"lz", 0xC10A, 0}, {"lz+aes256", 0xC10A, 257}};
  Start();
  // Every case has its own id, source folder, destination and restore job, such as 41, E:\a41,
  // R41.QBS and 141. One service run serves all cases, and a shared name would let one case find
  // the files or log lines of another.
  int id = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = Root().Under("e/a" + std::to_string(id));
    MakeTree(top, static_cast<unsigned>(id));
    JobSpec spec;
    spec.id = id;
    spec.paths = {"E:\\a" + std::to_string(id)};
    spec.destination = "C:\\dest\\R" + std::to_string(id) + ".QBS";
    spec.compare = true;
    WriteBackupJob(spec);
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.compression = c.compression;
    options.encryptionKind = c.encryption;
    CRemoteTestPeer peer(m_port, options);
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Backup(top, CString(("E:\\a" + std::to_string(id)).c_str()))) << Log();
    // The blank and line end after the id are part of the text looked for, so that a job whose id
    // merely begins with the same digits cannot match.
    ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: " + std::to_string(id) + " \r\n")) << Log();
    const std::string status = Status(id, "PC1_E");
    EXPECT_NE(status.find("KPL040"), std::string::npos) << status << Log();

    const std::string volume = Root().OnC("dest/R" + std::to_string(id) + "_PC1_E.QBF");
    const std::string parsed = Parse("volume", volume);
    EXPECT_NE(parsed.find("sset.compression=" + std::to_string(c.compression) + "\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("sset.encryption=" + std::to_string(c.encryption) + "\n"), std::string::npos) << parsed;
    // Every file's recorded checksum is the CRC-32 the agent computed.
    for (const PeerFile& f : peer.Files()) {
      // An entry for which the agent sent no bytes is passed over, as there is no data for a
      // checksum to cover.
      if (f.encodedBytes == 0) continue;
      EXPECT_NE(parsed.find("checksum=" + std::to_string(f.checksum) + "\n"), std::string::npos)
          << platform::ToUtf8(f.path.str());
    }
    const std::string descriptor = Parse("descriptor", Root().OnC("dest/R" + std::to_string(id) + ".QBS"));
    EXPECT_NE(descriptor.find("own.0=C:\\dest\\R" + std::to_string(id) + "_PC1_E.QBF\n"), std::string::npos)
        << descriptor;

    // Restore jobs are numbered 100 above the backup job, so the two job files never overwrite
    // each other in the Jobs folder.
    const int restoreId = id + 100;
    WriteRestoreJob(restoreId, "C:\\dest\\R" + std::to_string(id) + ".QBS", "E:\\a" + std::to_string(id),
                    "C:\\restored");
    ASSERT_EQ(SendMessageDLL(static_cast<UINT>(restoreId), 614), 0);
    ASSERT_TRUE(WaitForLog("Restore local job end. Job id is: " + std::to_string(restoreId) + " \r\n")) << Log();
    const std::string restored = Root().OnC("restored/a" + std::to_string(id));
    // diff compares names and contents but neither times nor modes, so these are checked on a.txt
    // separately below. The restore puts the node's last folder under the target: E:\a41 comes
    // back as C:\restored\a41.
    const auto diff = RunProgram({"/usr/bin/diff", "-r", top, restored});
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    struct stat a {}, b {};
    ASSERT_EQ(::stat((top + "/a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((restored + "/a.txt").c_str(), &b), 0);
    // Whole seconds are compared, so a loss in the fraction of a second does not count as a
    // difference.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    // The mask drops the file type and keeps the permission bits. The source has 0640, so a file
    // made with the common default of 0644 would be noticed.
    EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
    ++id;
  }
}

// A job with three source paths is served by three connections that form one run. They must end in
// a single descriptor, while each keeps a volume and a report of its own.
TEST_F(RemoteTransferTest, ThreeConnectionsOfOneRunGiveOneDescriptorAndDistinctVolumesAndReports) {
  Start();
  for (const char* folder : {"e/a", "f/x", "e/b"}) MakeTree(Root().Under(folder), 7);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x", "E:\\b"};
  WriteBackupJob(spec);
  struct Source {
    const char* linux;
    const char16_t* windows;
    char16_t letter;
  };
  // The first and third sources have the same client name and drive letter, which alone would give
  // both the volume name Remote_PC1_E.QBF. The third must therefore turn into Remote_PC1_2_E.QBF.
  const Source sources[] = {{"e/a", u"E:\\a", u'E'}, {"f/x", u"F:\\x", u'F'}, {"e/b", u"E:\\b", u'E'}};
  std::vector<std::unique_ptr<CRemoteTestPeer>> peers;
  // The agent opens its connections one after another, then they run at once.
  for (const Source& s : sources) {
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.letter = s.letter;
    peers.push_back(std::make_unique<CRemoteTestPeer>(m_port, options));
    ASSERT_TRUE(peers.back()->SendStart());
    // The pause gives the service time to take the openings in this order. The numbers own.0 to
    // own.2 and the choice of which E connection gets the 2 depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<std::thread> threads;
  // Ints and not bools: a vector<bool> packs its elements into shared words, so threads that write
  // neighbouring elements would race. With ints each thread has a memory location of its own.
  std::vector<int> ok(3, 0);
  for (size_t i = 0; i < 3; ++i) {
    // Each agent needs its own thread, because SendEnd comes back when the whole run is decided.
    // Ending the connections one after another on this thread would leave the first waiting for
    // the others.
    threads.emplace_back([&, i] {
      CRemoteTestPeer& p = *peers[i];
      ok[i] = p.SendPreamble(1, 1) && p.SendTree(Root().Under(sources[i].linux), sources[i].windows) && p.SendEnd();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>({1, 1, 1})) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  const std::string descriptor = Parse("descriptor", Root().OnC("dest/Remote.QBS"));
  EXPECT_NE(descriptor.find("own.0=C:\\dest\\Remote_PC1_E.QBF\n"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("own.1=C:\\dest\\Remote_PC1_F.QBF\n"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("own.2=C:\\dest\\Remote_PC1_2_E.QBF\n"), std::string::npos) << descriptor;
  // The report, the status and the volume share one stem, so one list checks that none of the
  // three connections wrote over another's files.
  for (const char* stem : {"PC1_E", "PC1_F", "PC1_2_E"}) {
    EXPECT_NE(Status(41, stem).find("KPL040"), std::string::npos) << stem << Status(41, stem);
    EXPECT_TRUE(fs::exists(ReportFolder(41) + "/" + stem + "_Report.txt")) << stem;
    Parse("volume", Root().OnC(std::string("dest/Remote_") + stem + ".QBF"));
  }
}


// Lists everything in the folder, descriptors included. The names are sorted because a directory
// iterator gives them in no fixed order and tests compare the whole list.
std::vector<std::string> VolumesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A blank follows each name, the last one too, so an expected text must end with a blank; an empty
// folder gives an empty text.
std::string Joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += n + " ";
  return all;
}

// An ordinary account of its own for one test, removed at the end.
class LocalUser {
 public:
  // The process id and a counter keep the names of two accounts or two test processes apart. The
  // "x" between them is needed: without it process 12 with counter 34 and process 123 with counter
  // 4 would both give 1234.
  LocalUser() {
    static int counter = 0;
    m_name = "krt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    // useradd works for root alone, so elsewhere Made() answers false and the tests that need an
    // account stop at their first assertion. The account has no home folder and no login shell.
    m_made = RunProgram({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", m_name}).exitCode == 0;
    // getpwnam answers with a pointer into storage that its next call may overwrite, so the ids
    // are copied out at once.
    const passwd* entry = m_made ? ::getpwnam(m_name.c_str()) : nullptr;
    if (entry) {
      m_uid = entry->pw_uid;
      m_gid = entry->pw_gid;
    } else {
      m_made = false;
    }
  }
  ~LocalUser() {
    if (m_made) RunProgram({"/usr/sbin/userdel", m_name});
  }
  // The destructor removes the account, so a copy would remove it while the original is still in
  // use.
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;
  bool Made() const { return m_made; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  bool m_made = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Runs `body` in a child process as `uid` (root stays root) and answers
// what it wrote back, or "timeout".
std::string RunAs(uid_t uid, gid_t gid, const std::function<std::string()>& body, int seconds = 120) {
  // The child's answer travels through this pipe. After the fork the two processes have separate
  // memory, so a variable set or a gtest failure recorded in the child would not be seen by the
  // test.
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    // The order matters: groups first, then the group id, the user id last. Once the user id is no
    // longer root's, the process may not change its groups any more. Setting the real, effective
    // and saved ids together also leaves no way back to root.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    const std::string answer = body();
    // The child leaves through _exit in either case, so it does not run the exit handlers and
    // destructors it inherited, which belong to the parent's test.
    const bool written = ::write(pipeEnds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipeEnds[1]);
  std::string answer;
  // One deadline for the whole answer. Each poll gets the time that is left, so a child that
  // writes a little at a time cannot stretch the wait beyond it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd wait{pipeEnds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child, SIGKILL);
      // Replaces whatever part of the answer has come, so a caller never compares against half a
      // text.
      answer = "timeout";
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    // A read of 0 means that the child has ended and its end of the pipe is closed. That works
    // because the parent closed its own copy of the write end above; with that copy open the read
    // would wait until the deadline.
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeEnds[0]);
  // Collected so that no ended child stays behind. A child that could not change its user writes
  // nothing, and its empty answer then fails the caller's comparison.
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// One opening message to the service on loopback (or at `address`, host
// order), as the calling process: "refused <reason>" when the service
// refused it and sent nothing more, "opening" when the set's opening record
// came, else what happened.
std::string AskService(int port, DWORD code, const std::vector<BYTE>& payload, std::uint32_t address = INADDR_LOOPBACK) {
  // Plain socket calls and no gtest macros, since this often runs in a forked child: everything
  // that happens comes back as text.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(address);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "no connection";
  CommandHeader header;
  header.code = code;
  const std::vector<BYTE> message = EncodeRemoteMessage(header, payload);
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    ::close(fd);
    return "not sent";
  }
  std::vector<BYTE> got;
  // Reads until the service closes the connection, 20 seconds pass without data, or the first
  // message turns out to be a set's opening record.
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 20000) <= 0) break;
    BYTE buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
    // The opening record of the set: enough seen.
    if (got.size() >= kCommandHeaderBytes && ReadLe32(got.data()) == kRemoteTransferStart) break;
  }
  ::close(fd);
  if (got.size() < kCommandHeaderBytes) return "closed after " + std::to_string(got.size()) + " bytes";
  const DWORD first = ReadLe32(got.data());
  if (first == kRemoteTransferStart) return "opening";
  // A refusal must be one header and nothing after it. If any further byte follows, the answer
  // becomes "code ... and ... bytes" instead, which no expected text matches. The reason is read
  // from the header's flags, the word at offset 4.
  if (first == kRemoteRefused && got.size() == kCommandHeaderBytes) return "refused " + std::to_string(ReadLe32(got.data() + 4));
  return "code " + std::to_string(first) + " and " + std::to_string(got.size()) + " bytes";
}

// Slow must not be mistaken for silent. The same retry limit applies to both agents: the one whose
// bytes trickle in finishes its set, and the one that stops sending is ended with nothing left in
// the destination.
TEST_F(RemoteTransferTest, ATricklingAgentCompletesAndASilentOneIsGivenUpOnWithoutAVolume) {
  Start();
  const std::string top = Root().Under("e/a");
  fs::create_directories(top);
  WriteWholeFile(top + "/t.txt", RandomBytes(5000, 3));
  JobSpec spec;
  WriteBackupJob(spec);
  CRemoteTestPeer::Options options = PeerOptions(spec);
  options.trickle = true;
  CRemoteTestPeer trickler(m_port, options);
  ASSERT_TRUE(trickler.Backup(top, u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_NE(Status(41, "PC1_E").find("KPL040"), std::string::npos) << Status(41, "PC1_E");
  EXPECT_TRUE(fs::exists(Root().OnC("dest/Remote.QBS")));

  JobSpec silent;
  silent.id = 43;
  silent.destination = "C:\\dest\\Silent.QBS";
  WriteBackupJob(silent);
  CRemoteTestPeer quiet(m_port, PeerOptions(silent));
  ASSERT_TRUE(quiet.SendStart());
  // The second agent gets past the preamble and a folder entry before it falls silent, so the
  // limit is tested in the middle of the data and not at the opening.
  ASSERT_TRUE(quiet.SendPreamble(1, 5000));
  // The agent names a file and then says nothing more.
  RemoteEntryRecord entry;
  entry.name = u"E:\\a";
  ASSERT_TRUE(quiet.SendMessage(kRemoteFolderEntry, 0, EncodeRemoteEntry(entry)));
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 43 \r\n", 30)) << Log();
  const std::string status = Utf16File(Data() + "/Reports/Backup/Standard/Remote_43_report/PC1_E.txt");
  EXPECT_NE(status.find("KPL122"), std::string::npos) << status;
  EXPECT_NE(status.find("KPL123"), std::string::npos) << status;
  EXPECT_NE(Log().find("Get data error!"), std::string::npos);
  // Both names are checked: the connection's own volume and the run's descriptor.
  EXPECT_FALSE(fs::exists(Root().OnC("dest/Silent_PC1_E.QBF")));
  EXPECT_FALSE(fs::exists(Root().OnC("dest/Silent.QBS")));
}

// Messages that break the protocol in different ways. For each one the connection must end with a
// log line that tells the cause, and the destination must hold no file of that job. The service is
// started once, so it also has to survive every case to serve the next.
TEST_F(RemoteTransferTest, AHostilePeerGetsAClearEndAndLeavesNoSet) {
  Start();
  struct Case {
    const char* name;
    bool clientName;  // the preamble goes first
    std::function<void(CRemoteTestPeer&)> send;
    const char* logLine;
  };
  const Case cases[] = {
      {"entry of 1 MiB", true,
       [](CRemoteTestPeer& p) {
         // The header announces 1,048,576 bytes and just 65,536 follow. The expected line
         // therefore has to come from the announced length; a service that waited for the whole
         // entry first would report missing data instead.
         p.SendHeaderOnly(kRemoteFileEntry, 1048576);
         p.SendRaw(std::vector<BYTE>(65536, 0x41));
       },
       "The entry's name is too long!"},
      {"client name of 64 KiB", false,
       [](CRemoteTestPeer& p) {
         // Here the overlong message takes the place of the client name, so the usual preamble is
         // left out.
         p.SendHeaderOnly(kRemoteClientName, 65536);
         p.SendRaw(std::vector<BYTE>(65536, 0x41));
       },
       "The client name is too long!"},
      {"error text of 1 MiB, then the connection goes", true,
       [](CRemoteTestPeer& p) {
         // This text is sent in full and is no error by itself. The connection ends because the
         // agent goes away, and the text must be found shortened in the status file, as checked
         // below.
         p.SendMessage(kRemoteErrorText, 0, std::vector<BYTE>(1048576, 0x41));
         p.Close();
       },
       "Get data error!"},
      {"totals of 3 bytes", true, [](CRemoteTestPeer& p) { p.SendMessage(kRemoteTotals, 0, {1, 2, 3}); },
       "Get dirty data!"},
      {"data before any entry", false,
       [](CRemoteTestPeer& p) {
         // The client name is sent by hand so that file data can follow with no folder or file
         // entry before it, which leaves the data without a file to belong to.
         p.SendMessage(kRemoteClientName, 0, EncodeRemoteClientName({u'E', u"PC1"}));
         p.SendMessage(kRemoteFileData, 3, std::vector<BYTE>(100, 1));
       },
       "Get dirty data!"},
      {"file data of 0xFFFFFFFF bytes, then the connection goes", true,
       [](CRemoteTestPeer& p) {
         RemoteEntryRecord e;
         e.name = u"E:\\a";
         p.SendMessage(kRemoteFolderEntry, 0, EncodeRemoteEntry(e));
         e.name = u"f.bin";
         p.SendMessage(kRemoteFileEntry, 0, EncodeRemoteEntry(e));
         // The largest length the header can carry, 4,294,967,295, which is -1 when taken as a
         // signed number. 300,000 bytes follow before the connection closes, so the announced
         // amount never arrives.
         p.SendHeaderOnly(kRemoteFileData, 0xFFFFFFFFu);
         p.SendRaw(std::vector<BYTE>(300000, 7));
         p.Close();
       },
       "Get data error!"},
  };
  int id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec;
    spec.id = id;
    spec.destination = "C:\\dest\\H" + std::to_string(id) + ".QBS";
    WriteBackupJob(spec);
    CRemoteTestPeer peer(m_port, PeerOptions(spec));
    ASSERT_TRUE(peer.SendStart());
    if (c.clientName) {
      ASSERT_TRUE(peer.SendPreamble(1, 1));
    }
    // Several cases expect the same line, such as "Get data error!", so finding it in the log
    // proves nothing. The count has to grow during this case.
    const int before = Count(c.logLine);
    c.send(peer);
    ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: " + std::to_string(id) + " \r\n", 30)) << Log();
    EXPECT_GT(Count(c.logLine), before) << Log();
    peer.Close();
    // The destination of each case begins with H and its id, so the search covers volumes and
    // descriptor under whatever ending.
    for (const std::string& name : VolumesIn(Root().OnC("dest")))
      EXPECT_EQ(name.find("H" + std::to_string(id)), std::string::npos) << name;
    const std::string status =
        Utf16File(Data() + "/Reports/Backup/Standard/Remote_" + std::to_string(id) + "_report/PC1_E.txt");
    // The status file is named after the client, so a case that ends before the client name is
    // taken may leave none under this name. Where there is one, it must show the error end.
    if (!status.empty()) {
      EXPECT_NE(status.find("KPL100"), std::string::npos) << status;
    }
    if (std::string(c.name).rfind("error text", 0) == 0) {
      // The text is kept to its room: 1023 characters on one line.
      std::string kept;
      for (int i = 0; i < 1023; ++i) kept += "\xe4\x85\x81";  // U+4141 from the bytes 0x41 0x41
      // The two checks belong together. The first finds 1023 characters followed by a line end but
      // would accept a longer run too; the second rules out 1024 in a row.
      EXPECT_NE(status.find(kept + "\r\n"), std::string::npos);
      EXPECT_EQ(status.find(kept + "\xe4\x85\x81"), std::string::npos);
    }
    ++id;
  }
}

// One of three connections breaks off and the other two send everything. A set without all its
// volumes is not to be kept, so the volumes of the two good connections must go as well.
TEST_F(RemoteTransferTest, AConnectionThatDropsMidFileLeavesNoSetOfTheRun) {
  Start();
  for (const char* folder : {"e/a", "f/x", "e/b"}) MakeTree(Root().Under(folder), 9);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x", "E:\\b"};
  WriteBackupJob(spec);
  const char* linux[] = {"e/a", "f/x", "e/b"};
  const char16_t* windows[] = {u"E:\\a", u"F:\\x", u"E:\\b"};
  const char16_t letters[] = {u'E', u'F', u'E'};
  std::vector<std::unique_ptr<CRemoteTestPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.letter = letters[i];
    // 20,000 bytes are far fewer than the 700,000 random bytes of big.bin alone, so the drop is
    // sure to come while data is still being sent.
    if (i == 1) options.dropAfterDataBytes = 20000;
    peers.push_back(std::make_unique<CRemoteTestPeer>(m_port, options));
    ASSERT_TRUE(peers.back()->SendStart());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      CRemoteTestPeer& p = *peers[i];
      // The results are not collected: the dropped connection cannot succeed, and the others are
      // to learn at their end that the run leaves no set.
      if (p.SendPreamble(1, 1) && p.SendTree(Root().Under(linux[i]), windows[i])) p.SendEnd();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  // An empty text means an empty folder: no volume and no descriptor.
  EXPECT_EQ(Joined(VolumesIn(Root().OnC("dest"))), "") << Log();
  EXPECT_NE(Status(41, "PC1_F").find("KPL123"), std::string::npos) << Status(41, "PC1_F");
  // The connections that did their part must end with an error too, so nobody takes their reports
  // for those of a usable set.
  EXPECT_NE(Status(41, "PC1_E").find("KPL100"), std::string::npos) << Status(41, "PC1_E");
  EXPECT_NE(Status(41, "PC1_2_E").find("KPL100"), std::string::npos) << Status(41, "PC1_2_E");
}

// Two layers refuse here. Most cases are turned away by the service before a run exists and get a
// reason code; the bad client name is found by the engine, when the run has already begun, and
// shows in the log.
TEST_F(RemoteTransferTest, AgentsWithoutTheJobsCredentialsOrAddressAreRefused) {
  Start();
  MakeTree(Root().Under("e/a"), 4);
  struct Case {
    const char* name;
    std::function<void(JobSpec&, CRemoteTestPeer::Options&)> change;
    const char* logLine;  // the engine's refusal; none: the service's, before a run
    DWORD reason;         // the service's refusal
  };
  // Each case changes one thing, either in the job file or in what the agent says.
  const Case cases[] = {
      {"wrong password", [](JobSpec&, CRemoteTestPeer::Options& o) { o.password = u"guessed"; }, nullptr,
       kRefusedWrongPassword},
      {"other destination", [](JobSpec&, CRemoteTestPeer::Options& o) { o.destination = u"C:\\elsewhere\\x.QBS"; },
       nullptr, kRefusedOtherDestination},
      {"peer that is no source host of the job", [](JobSpec& j, CRemoteTestPeer::Options&) { j.hostIp = "10.1.2.3"; },
       nullptr, kRefusedNotASourceHost},
      {"job file missing", [](JobSpec&, CRemoteTestPeer::Options& o) { o.jobId = 99; }, nullptr, kRefusedNoJob},
      {"client name with ..", [](JobSpec&, CRemoteTestPeer::Options& o) { o.client = u"..\\x"; },
       "The client name is refused!", 0},
  };
  int id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec;
    spec.id = id;
    // The options are taken before the change, so a case that alters the job does not alter the
    // agent along with it. In the missing job case the file written has this loop's id while the
    // agent asks for 99.
    CRemoteTestPeer::Options options = PeerOptions(spec);
    c.change(spec, options);
    WriteBackupJob(spec);
    CRemoteTestPeer peer(m_port, options);
    if (c.logLine) {
      // The result is not checked here; the log line and the empty destination below tell that the
      // backup failed.
      peer.Backup(Root().Under("e/a"), u"E:\\a");
      ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: " + std::to_string(id) + " \r\n", 30)) << Log();
      EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    } else {
      // Refused before it joins a run: the agent is told why, and no report
      // folder or run number is taken.
      ASSERT_TRUE(peer.SendStart());
      CommandHeader h;
      std::vector<BYTE> payload;
      ASSERT_TRUE(peer.ReadMessage(&h, &payload)) << Log();
      EXPECT_EQ(h.code, static_cast<DWORD>(kRemoteRefused));
      EXPECT_EQ(h.flags, c.reason);
      EXPECT_TRUE(payload.empty());
      // After the refusal the service must close the connection by itself; the agent sends nothing
      // more.
      peer.ReadUntilClosed();
      EXPECT_FALSE(fs::exists(ReportFolder(id)));
    }
    EXPECT_EQ(Joined(VolumesIn(Root().OnC("dest"))), "");
    // Neither the password that was tried nor the job's own may reach the log.
    EXPECT_EQ(Log().find("guessed"), std::string::npos);
    EXPECT_EQ(Log().find(kStoredPassword), std::string::npos);
    ++id;
  }
  // Of the five agents just the one with the bad client name got as far as a run, so exactly one
  // job line is allowed.
  EXPECT_EQ(Count("Get a backup remote job."), 1) << Log();
  // Nothing was made beside the report folders either.
  EXPECT_FALSE(fs::exists(Root().OnC("x")));
  EXPECT_FALSE(fs::exists(Root().OnC("elsewhere")));
}

// A cancel that arrives while a volume is open must end the run, report it as cancelled and remove
// the volume already begun.
TEST_F(RemoteTransferTest, ACancelThroughTheServiceEndsTheRunAndRemovesItsVolume) {
  Start();
  MakeTree(Root().Under("e/a"), 5);
  JobSpec spec;
  WriteBackupJob(spec);
  CRemoteTestPeer peer(m_port, PeerOptions(spec));
  ASSERT_TRUE(peer.SendStart());
  ASSERT_TRUE(peer.SendPreamble(1, 1));
  RemoteEntryRecord e;
  e.name = u"E:\\a";
  ASSERT_TRUE(peer.SendMessage(kRemoteFolderEntry, 0, EncodeRemoteEntry(e)));
  // Waiting for the volume makes sure that the cancel meets a run in progress with something to
  // remove. Sent earlier, it could leave the folder empty for another reason.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(Root().OnC("dest/Remote_PC1_E.QBF")); }, 20));
  ASSERT_EQ(SendMessageDLL(41, 612), 0);
  ASSERT_TRUE(WaitForLog("Get user cancel message. Job id is: 41 \r\n"));
  // The engine notices the cancel before the next message.
  e.name = u"f.txt";
  // The result is ignored, as the service may have closed the connection by then.
  peer.SendMessage(kRemoteFileEntry, 0, EncodeRemoteEntry(e));
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_NE(Status(41, "PC1_E").find("KPL121"), std::string::npos) << Status(41, "PC1_E");
  EXPECT_EQ(Joined(VolumesIn(Root().OnC("dest"))), "");
  EXPECT_EQ(GetJobState(41), 0);
}

// An agent that ended its part waits for the run's outcome: meanwhile the
// service tells it every second that it is still at work, so that its
// receive does not give up, and then it gets the answer.
TEST_F(RemoteTransferTest, AnAgentThatEndedItsPartIsKeptWaitingForTheRunsOutcome) {
  Start();
  MakeTree(Root().Under("e/a"), 25);
  MakeTree(Root().Under("f/x"), 26);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x"};
  WriteBackupJob(spec);
  CRemoteTestPeer::Options options = PeerOptions(spec);
  CRemoteTestPeer first(m_port, options);
  // The openings are sent in a row, E before F, and both agents are connected before either sends
  // data, so the run is complete from the start and is not ended by the join limit.
  ASSERT_TRUE(first.SendStart());
  options.letter = u'F';
  CRemoteTestPeer second(m_port, options);
  ASSERT_TRUE(second.SendStart());
  bool firstOk = false;
  // The first agent's end blocks until the run is decided, so it has a thread of its own while
  // this one plays the second agent.
  std::thread early([&] {
    firstOk = first.SendPreamble(1, 1) && first.SendTree(Root().Under("e/a"), u"E:\\a") && first.SendEnd();
  });
  ASSERT_TRUE(second.SendPreamble(1, 1) && second.SendTree(Root().Under("f/x"), u"F:\\x"));
  // The run's other connection holds its end back until the first agent
  // heard twice that the service is at work (sending empty error texts
  // meanwhile, so that the service does not give up on it).
  EXPECT_TRUE(keepline::testing::WaitUntil(
      [&] { return second.SendHeaderOnly(kRemoteErrorText, 0) && first.stillWorking.load() >= 2; }, 20))
      << Log();
  // This lets the run finish, and with it the first agent's wait.
  EXPECT_TRUE(second.SendEnd()) << Log();
  early.join();
  EXPECT_TRUE(firstOk) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  const std::string descriptor = Parse("descriptor", Root().OnC("dest/Remote.QBS"));
  // Two volumes are named, so the long wait cost the run neither of its connections.
  EXPECT_NE(descriptor.find("own.count=2\n"), std::string::npos) << descriptor;
}

// The job names two paths, so the run expects two connections, but one agent comes. After the join
// wait the run is cancelled, although that one agent did everything right.
TEST_F(RemoteTransferTest, ARunWhoseSecondConnectionNeverJoinsIsCancelledAndLeavesNoVolume) {
  Start();
  MakeTree(Root().Under("e/a"), 8);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x"};
  WriteBackupJob(spec);
  CRemoteTestPeer peer(m_port, PeerOptions(spec));
  // The one agent connection that comes does its whole part, and is told
  // that the run was cancelled without a set.
  EXPECT_FALSE(peer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  // The refusal word joins a marker bit with the engine's result by OR. The result is 1000 above
  // the number in the status file: 1121 here stands for KPL121 below.
  EXPECT_EQ(peer.refusal, kRefusedNoSet | 1121u);
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_NE(Log().find("A remote connection did not join in time. Job id is: 41 \r\n"), std::string::npos);
  EXPECT_NE(Status(41, "PC1_E").find("KPL121"), std::string::npos) << Status(41, "PC1_E");
  EXPECT_EQ(Joined(VolumesIn(Root().OnC("dest"))), "");
  EXPECT_EQ(GetJobState(41), 0);
}

// A file too large for one volume is backed up across several and then fetched by an agent. The
// agent must get the same encoded bytes that the backup sent, put together from the pieces in
// every volume.
TEST_F(RemoteTransferTest, ASpannedSetIsRestoredOverTheConnectionPieceForPiece) {
  Start();
  const std::string top = Root().Under("e/a");
  fs::create_directories(top + "/sub");
  WriteWholeFile(top + "/first.txt", "first\n");
  // 26,214,400 random bytes keep about that size even under compression, so with the span size of
  // 20 below the file has to cross from one volume to the next.
  WriteWholeFile(top + "/sub/huge.bin", RandomBytes(25 * 1048576, 11));
  WriteWholeFile(top + "/sub/last.txt", "last\n");
  JobSpec spec;
  spec.spanSize = 20;
  WriteBackupJob(spec);
  CRemoteTestPeer::Options options = PeerOptions(spec);
  options.compression = 0xC10A;
  CRemoteTestPeer peer(m_port, options);
  ASSERT_TRUE(peer.Backup(top, u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  const std::string volumes = Joined(VolumesIn(Root().OnC("dest")));
  EXPECT_NE(volumes.find("Remote_PC1_E_001.QBF"), std::string::npos) << volumes << Status(41, "PC1_E");
  EXPECT_NE(volumes.find("Remote_PC1_E_002.QBF"), std::string::npos) << volumes;
  const std::string descriptor = Parse("descriptor", Root().OnC("dest/Remote.QBS"));
  // The descriptor is expected to name the volume without a number, although numbered ones lie
  // beside it.
  EXPECT_NE(descriptor.find("own.0=C:\\dest\\Remote_PC1_E.QBF\n"), std::string::npos) << descriptor;
  Parse("volume", Root().OnC("dest/Remote_PC1_E.QBF"));
  EXPECT_NE(Status(41, "PC1_E").find("KPL031"), std::string::npos);

  WriteRestoreJob(141, "C:\\dest\\Remote.QBS", "E:\\a", "");
  CRemoteTestPeer agent(m_port, PeerOptions(spec));
  // The payload is the job id alone, four bytes with the lowest first. 141 fits into the first
  // one, and no password follows.
  ASSERT_TRUE(agent.SendMessage(kRemoteRestoreRequest, 0, {141, 0, 0, 0}));
  CommandHeader h;
  std::vector<BYTE> payload;
  ASSERT_TRUE(agent.ReadMessage(&h, &payload)) << Log();
  ASSERT_EQ(h.code, static_cast<DWORD>(kRemoteTransferStart));
  EXPECT_EQ(h.flags, 1u);
  RemoteStart start;
  ASSERT_TRUE(DecodeRemoteStart(payload.data(), payload.size(), &start));
  EXPECT_EQ(start.compression, 0xC10A);
  EXPECT_EQ(start.encryptionKind, 0);
  // All three maps use the name as the agent is told it: how often an entry was announced, its
  // data joined together, and how many of its pieces were marked as the last.
  std::map<std::u16string, int> records;
  std::map<std::u16string, std::string> pieces;
  std::map<std::u16string, int> lastPieces;
  // Data messages carry no name. They belong to the entry announced most recently, so the order of
  // the messages must be kept.
  std::u16string current;
  for (;;) {
    ASSERT_TRUE(agent.ReadMessage(&h, &payload)) << Log();
    if (h.code == kRemoteTransferEnd) break;
    if (h.code == kRemoteFileEntry || h.code == kRemoteFolderEntry) {
      RemoteEntryRecord r;
      ASSERT_TRUE(DecodeRemoteEntry(payload.data(), payload.size(), &r));
      current = r.name.str();
      ++records[current];
      continue;
    }
    ASSERT_TRUE(h.code == kRemoteFileData || h.code == kRemoteFolderData) << h.code;
    pieces[current].append(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (h.flags & kRemoteBlockLast) ++lastPieces[current];
    // The pieces were stored compressed and must arrive still marked so, since the agent is the
    // one to decode them.
    EXPECT_EQ(h.flags & kRemoteBlockCompressed, kRemoteBlockCompressed);
  }
  // The service's transfer is finished by this answer; the agent then reads on until the service
  // closes.
  ASSERT_TRUE(agent.SendHeaderOnly(kRemoteTransferEndReply, 0));
  agent.ReadUntilClosed();
  for (const PeerFile& f : peer.Files()) {
    // The peer remembers full paths. When the full path was not announced, the part after the last
    // backslash is tried: E:\a\sub\huge.bin becomes huge.bin. This works because no two files in
    // this tree share a name.
    std::u16string name = f.path.str();
    // Files are announced by their name, folders by their path.
    if (records.count(name) == 0) name = name.substr(name.rfind(u'\\') + 1);
    SCOPED_TRACE(platform::ToUtf8(f.path.str()));
    // Reading a missing name from the map gives 0, so an entry that was never announced fails
    // here, as does one announced twice.
    EXPECT_EQ(records[name], 1);
    // Compared inside EXPECT_TRUE with the sizes as the message, since EXPECT_EQ would print both
    // texts, millions of bytes, on a failure.
    EXPECT_TRUE(pieces[name] == f.encoded) << pieces[name].size() << " " << f.encoded.size();
    if (!f.encoded.empty()) {
      EXPECT_EQ(lastPieces[name], 1);
    }
  }
  ASSERT_TRUE(WaitForLog("Restore remote job end. Job id is: 141 \r\n")) << Log();
  const std::string status = Utf16File(Data() + "/Reports/Restore/Standard/Back_141.txt");
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
}

// The second run of an incremental job must learn the time of the first set, so that the agent can
// choose the changed files, and its descriptor must list the volumes of both runs.
TEST_F(RemoteTransferTest, AnIncrementalRunGetsThePreviousSetsTimeAndChainsItsDescriptor) {
  Start();
  MakeTree(Root().Under("e/a"), 6);
  JobSpec spec;
  spec.minorType = "incremental_backup";
  WriteBackupJob(spec);
  CRemoteTestPeer::Options options = PeerOptions(spec);
  options.minorType = 2;
  {
    CRemoteTestPeer first(m_port, options);
    ASSERT_TRUE(first.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
    // There is no set before the first run, which the agent is told as 0.
    EXPECT_EQ(first.previousTime, 0u);
  }
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  // Taken after the first run has ended and before the second starts, so it is an upper bound for
  // the time the second agent is told.
  FILETIME before{};
  platform::GetSystemTimeAsFileTime(&before);
  CRemoteTestPeer second(m_port, options);
  ASSERT_TRUE(second.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  // The first run left the same line in the log, so the test waits for the second one and not just
  // for any.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return Count("Backup remote job end. Job id is: 41 \r\n") == 2; }, 60));
  EXPECT_NE(second.previousTime, 0u);
  EXPECT_LE(second.previousTime, platform::FileTimeToU64(before));
  const std::string chain = Parse("descriptor", Root().OnC("dest/Remote.1.QBS"));
  // The chain goes from old to new: chain.0 is the volume of the first run and chain.1 that of the
  // second, whose names carry the run number as in Remote.1.
  EXPECT_NE(chain.find("chain.0=C:\\dest\\Remote_PC1_E.QBF\n"), std::string::npos) << chain;
  EXPECT_NE(chain.find("chain.1=C:\\dest\\Remote.1_PC1_E.QBF\n"), std::string::npos) << chain;
}

// The loopback FTP server of the FTP destination tests (pyftpdlib).
class FtpServer {
 public:
  ~FtpServer() {
    // The test matters because m_pid is -1 until a server was started, and kill with -1 would
    // signal every process that the caller may signal.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // Starts the server and waits until it can be reached. The port is not chosen here: the server
  // writes it to a file in the work folder, and the wait ends when that file has content. Further
  // arguments in faults make the server misbehave on purpose.
  bool Start(const std::string& work, const std::vector<std::string>& faults = {}) {
    m_root = work + "/served";
    fs::create_directories(m_root);
    std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", m_root, "--user", "backup",
                                     "--password", "ftp-pass", "--port-file", work + "/port", "--log",
                                     work + "/commands", "--connections", work + "/connections"};
    argv.insert(argv.end(), faults.begin(), faults.end());
    // posix_spawn wants pointers to writable characters and a null at the end. The pointers lead
    // into the strings of argv, which must therefore be complete by now and stay unchanged until
    // the call.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    return keepline::testing::WaitUntil(
        [&] {
          const std::string port = ReadWholeFile(work + "/port");
          if (port.empty()) return false;
          m_port = std::stoi(port);
          return true;
        },
        20);
  }
  int Port() const { return m_port; }
  const std::string& Served() const { return m_root; }

 private:
  std::string m_root;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Runs an incremental job of two connections twice against an FTP site. Both agents send at the
// same time from their side, and the set on the server must come out whole in each run.
TEST_F(RemoteTransferTest, ToAnFtpSiteTheConnectionsRunOneAfterAnotherFullAndIncremental) {
  FtpServer server;
  ASSERT_TRUE(server.Start(Root().Under("ftpwork")));
  Start();
  MakeTree(Root().Under("e/a"), 12);
  MakeTree(Root().Under("f/x"), 13);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x"};
  // A path on the FTP server, with forward slashes. The server's root is the served folder, so the
  // set appears under served/backup on this machine.
  spec.destination = "/backup/Remote.QBS";
  spec.minorType = "incremental_backup";
  // The ftp element holds the password in its encoded form, whereas the server was started with
  // the plain one.
  spec.ftp = "host=\"127.0.0.1\" user=\"backup\" password=\"" + platform::ToUtf8(EncodePassword(u"ftp-pass").str()) +
             "\" port=\"" + std::to_string(server.Port()) + "\"";
  WriteBackupJob(spec);
  // expectedEnds is the total of finished runs in the log so far, not the number for this call, so
  // the calls must pass 1 and then 2.
  auto run = [&](int expectedEnds) {
    std::vector<std::unique_ptr<CRemoteTestPeer>> peers;
    const char* linux[] = {"e/a", "f/x"};
    const char16_t* windows[] = {u"E:\\a", u"F:\\x"};
    for (int i = 0; i < 2; ++i) {
      CRemoteTestPeer::Options options = PeerOptions(spec);
      options.minorType = 2;
      options.letter = i == 0 ? u'E' : u'F';
      peers.push_back(std::make_unique<CRemoteTestPeer>(m_port, options));
      ASSERT_TRUE(peers.back()->SendStart());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::vector<int> ok(2, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        CRemoteTestPeer& p = *peers[i];
        // For an incremental job the service speaks first after the opening, so the earlier set's
        // time is read before the preamble goes out.
        ok[i] = p.ReadPreviousSetTime(&p.previousTime) && p.SendPreamble(1, 1) &&
                p.SendTree(Root().Under(linux[i]), windows[i]) && p.SendEnd();
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<int>({1, 1})) << Log();
    // Over FTP no earlier set is looked up: the agent is told 0 and takes every file.
    EXPECT_EQ(peers[0]->previousTime, 0u);
    ASSERT_TRUE(keepline::testing::WaitUntil(
        [&] { return Count("Backup remote job end. Job id is: 41 \r\n") == expectedEnds; }, 60));
  };
  run(1);
  const std::string served = server.Served() + "/backup/";
  for (const char* name : {"Remote_PC1_E.QBF", "Remote_PC1_F.QBF"}) Parse("volume", served + name);
  const std::string first = Parse("descriptor", served + "Remote.QBS");
  EXPECT_NE(first.find("own.1=/backup/Remote_PC1_F.QBF\n"), std::string::npos) << first;
  EXPECT_NE(Status(41, "PC1_E").find("KPL025"), std::string::npos) << Status(41, "PC1_E");
  run(2);
  const std::string second = Parse("descriptor", served + "Remote.1.QBS");
  // Each run adds two volumes to the chain: chain.0 and chain.1 come from the first run, chain.2
  // and chain.3 from the second, so chain.3 is the second run's volume for drive F.
  EXPECT_NE(second.find("chain.3=/backup/Remote.1_PC1_F.QBF\n"), std::string::npos) << second;
  Parse("volume", served + "Remote.1_PC1_E.QBF");
}
// A set already in the destination folder under the names a run would take
// (a job of the same name, or this job's own whose report folder is gone)
// is left as it is: every connection of the run takes the next run number
// the folder shows free.
TEST_F(RemoteTransferTest, ASetInTheFolderUnderTheRunsNamesIsKeptAndTheRunTakesTheNextNumber) {
  Start();
  MakeTree(Root().Under("e/a"), 27);
  MakeTree(Root().Under("f/x"), 28);
  // The two files have the very names that the first run of this job would use. Their texts are no
  // valid set, so any write to them shows in the comparison below.
  WriteWholeFile(Root().OnC("dest/Remote_PC1_E.QBF"), "a namesake's volume");
  WriteWholeFile(Root().OnC("dest/Remote.QBS"), "a namesake's descriptor");
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x"};
  WriteBackupJob(spec);
  const std::pair<const char*, char16_t> sources[] = {{"e/a", u'E'}, {"f/x", u'F'}};
  std::vector<std::unique_ptr<CRemoteTestPeer>> peers;
  for (const auto& [folder, letter] : sources) {
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.letter = letter;
    peers.push_back(std::make_unique<CRemoteTestPeer>(m_port, options));
    // No pause follows, unlike in the tests above, so the order in which the two connections join
    // is open.
    ASSERT_TRUE(peers.back()->SendStart());
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(2, 0);
  for (size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CRemoteTestPeer& p = *peers[i];
      const CString windows = i == 0 ? CString(u"E:\\a") : CString(u"F:\\x");
      ok[i] = p.SendPreamble(1, 1) && p.SendTree(Root().Under(sources[i].first), windows) && p.SendEnd();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>({1, 1})) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_TRUE(ReadWholeFile(Root().OnC("dest/Remote_PC1_E.QBF")) == "a namesake's volume");
  EXPECT_TRUE(ReadWholeFile(Root().OnC("dest/Remote.QBS")) == "a namesake's descriptor");
  const std::string descriptor = Parse("descriptor", Root().OnC("dest/Remote.1.QBS"));
  // The search text starts at the equals sign, without own.0 or own.1, because either connection
  // may have come first. Both names must carry the same run number.
  EXPECT_NE(descriptor.find("=C:\\dest\\Remote.1_PC1_E.QBF\n"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("=C:\\dest\\Remote.1_PC1_F.QBF\n"), std::string::npos) << descriptor;
  // The restore shows that the numbered set is whole and that its descriptor leads to its own
  // volumes and not to the namesake's.
  WriteRestoreJob(141, "C:\\dest\\Remote.1.QBS", "E:\\a", "C:\\restored");
  ASSERT_EQ(SendMessageDLL(141, 614), 0);
  ASSERT_TRUE(WaitForLog("Restore local job end. Job id is: 141 \r\n")) << Log();
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Root().Under("e/a"), Root().OnC("restored/a")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

// A namesake's set already on the FTP server under the names this run would
// take (another job of the same name, whose report folders this machine
// does not count) is left as it is, and the run keeps its own set beside it
// under the next run number that the server shows free.
TEST_F(RemoteTransferTest, OverFtpANamesakesSetIsKeptAndTheRunKeepsItsOwnBesideIt) {
  FtpServer server;
  // Served from drive C, so that the local restore reads the sets too.
  ASSERT_TRUE(server.Start(Root().OnC("ftpwork")));
  const std::string served = server.Served() + "/backup/";
  // The namesake's files are laid directly into the server's folder before any run, as another
  // machine's job would have left them.
  fs::create_directories(served);
  WriteWholeFile(served + "Remote_PC1_E.QBF", "a namesake's volume");
  WriteWholeFile(served + "Remote.QBS", "a namesake's descriptor");
  Start();
  MakeTree(Root().Under("e/a"), 14);
  JobSpec spec;
  spec.destination = "/backup/Remote.QBS";
  spec.ftp = "host=\"127.0.0.1\" user=\"backup\" password=\"" + platform::ToUtf8(EncodePassword(u"ftp-pass").str()) +
             "\" port=\"" + std::to_string(server.Port()) + "\"";
  WriteBackupJob(spec);
  CRemoteTestPeer peer(m_port, PeerOptions(spec));
  EXPECT_TRUE(peer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_NE(Status(41, "PC1_E").find("KPL040"), std::string::npos) << Status(41, "PC1_E");
  EXPECT_TRUE(ReadWholeFile(served + "Remote_PC1_E.QBF") == "a namesake's volume");
  EXPECT_TRUE(ReadWholeFile(served + "Remote.QBS") == "a namesake's descriptor");
  const std::string descriptor = Parse("descriptor", served + "Remote.1.QBS");
  EXPECT_NE(descriptor.find("own.0=/backup/Remote.1_PC1_E.QBF\n"), std::string::npos) << descriptor;
  Parse("volume", served + "Remote.1_PC1_E.QBF");
  // Nothing of the run is left under a temporary name, nor its claim.
  for (const fs::directory_entry& e : fs::directory_iterator(served)) {
    // Temporary files and claims are looked for by their endings across the whole folder, since
    // the run number in their names is not fixed here.
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".claim"), std::string::npos) << e.path();
  }
  // The same set seen from drive C. Its descriptor names the volume as /backup/Remote.1_PC1_E.QBF,
  // while the restore has to read it from C:\ftpwork\served\backup.
  WriteRestoreJob(141, "C:\\ftpwork\\served\\backup\\Remote.1.QBS", "E:\\a", "C:\\restored");
  ASSERT_EQ(SendMessageDLL(141, 614), 0);
  ASSERT_TRUE(WaitForLog("Restore local job end. Job id is: 141 \r\n")) << Log();
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Root().Under("e/a"), Root().OnC("restored/a")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

// Over FTP the run's connections follow one another: when the last one
// fails, the volumes the earlier ones placed go too, and no claim stays.
TEST_F(RemoteTransferTest, OverFtpALastConnectionThatDropsLeavesNothingOfTheRun) {
  FtpServer server;
  ASSERT_TRUE(server.Start(Root().Under("ftpdrop")));
  Start();
  MakeTree(Root().Under("e/a"), 30);
  MakeTree(Root().Under("f/x"), 31);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x"};
  spec.destination = "/backup/Remote.QBS";
  spec.ftp = "host=\"127.0.0.1\" user=\"backup\" password=\"" + platform::ToUtf8(EncodePassword(u"ftp-pass").str()) +
             "\" port=\"" + std::to_string(server.Port()) + "\"";
  WriteBackupJob(spec);
  const char* linux[] = {"e/a", "f/x"};
  const char16_t* windows[] = {u"E:\\a", u"F:\\x"};
  std::vector<std::unique_ptr<CRemoteTestPeer>> peers;
  for (int i = 0; i < 2; ++i) {
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.letter = i == 0 ? u'E' : u'F';
    // The second of the two is the one that drops, so by then the first may already have placed
    // its finished volume on the server, and removing that volume is what the test is about.
    if (i == 1) options.dropAfterDataBytes = 20000;
    peers.push_back(std::make_unique<CRemoteTestPeer>(m_port, options));
    ASSERT_TRUE(peers.back()->SendStart());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CRemoteTestPeer& p = *peers[i];
      if (p.SendPreamble(1, 1) && p.SendTree(Root().Under(linux[i]), windows[i])) p.SendEnd();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_NE(Status(41, "PC1_F").find("KPL123"), std::string::npos) << Status(41, "PC1_F");
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(server.Served() + "/backup"))
    left.push_back(e.path().filename());
  // Comparing with an empty list makes a failure print the names of the files left behind.
  EXPECT_EQ(left, std::vector<std::string>()) << Log();
}

// A failure after the agent's last piece (the server refuses the finished
// volume) still reaches the agent, as the answer to its end of the data.
TEST_F(RemoteTransferTest, AFailureAfterTheLastPieceIsTheAgentsAnswer) {
  FtpServer server;
  // Has the server answer 552 when an upload is closed. All data has been accepted by then, so the
  // failure cannot show while the agent is still sending.
  ASSERT_TRUE(server.Start(Root().Under("ftpfull"), {"--close-answer", "552"}));
  Start();
  MakeTree(Root().Under("e/a"), 29);
  JobSpec spec;
  spec.destination = "/backup/Remote.QBS";
  spec.ftp = "host=\"127.0.0.1\" user=\"backup\" password=\"" + platform::ToUtf8(EncodePassword(u"ftp-pass").str()) +
             "\" port=\"" + std::to_string(server.Port()) + "\"";
  WriteBackupJob(spec);
  CRemoteTestPeer peer(m_port, PeerOptions(spec));
  EXPECT_FALSE(peer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  EXPECT_EQ(peer.refusal, kRefusedNoSet | 1101u) << Log();  // KPL101, not enough space
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  // The server's own answer code must be found in the status file, beside the result that the
  // agent was given.
  EXPECT_NE(Status(41, "PC1_E").find("552"), std::string::npos) << Status(41, "PC1_E");
}

// A restore on the service's own machine needs two things: the job's password, and a process that
// runs as the user the job belongs to. The cases try the combinations, and the password alone must
// never be enough.
TEST_F(RemoteTransferTest, ASetGoesOnlyToAnAgentWithTheJobsPasswordAndOnLoopbackToRootOrTheJobsOwner) {
  // Making accounts and running a child under their ids both need root.
  LocalUser owner, other;
  ASSERT_TRUE(owner.Made() && other.Made());
  Start();
  MakeTree(Root().Under("e/a"), 21);
  JobSpec spec;
  WriteBackupJob(spec);
  CRemoteTestPeer peer(m_port, PeerOptions(spec));
  ASSERT_TRUE(peer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  // 141 is the owner's restore job, 142 one of root's.
  WriteRestoreJob(141, "C:\\dest\\Remote.QBS", "E:\\a", "", "cmVinG7iYGDxFMu=");
  WriteRestoreJob(142, "C:\\dest\\Remote.QBS", "E:\\a", "", "cmVinG7iYGDxFMu=");
  const std::string users = platform::ConfigFolder() + "/jobusers.ini";
  fs::create_directories(platform::ConfigFolder());
  // The file gives job 141 to the owner's account. Job 142 is not listed, which makes it one of
  // root's. It is written before the first request is sent.
  WriteWholeFile(users, "[job_user]\n141=" + owner.Name() + "\n");
  ::chmod(users.c_str(), 0644);

  struct Case {
    const char* name;
    const LocalUser* as;  // none: root
    // The restore job asked for; 141 and 142 hold the same password, so the user alone makes the
    // difference between them.
    DWORD job;
    bool withPassword;
    std::string answer;
  };
  const Case cases[] = {
      {"another user, no password", &other, 141, false, "refused " + std::to_string(kRefusedWrongUser)},
      {"another user with the password", &other, 141, true, "refused " + std::to_string(kRefusedWrongUser)},
      {"another user at root's job", &other, 142, true, "refused " + std::to_string(kRefusedWrongUser)},
      {"the owner at root's job", &owner, 142, true, "refused " + std::to_string(kRefusedWrongUser)},
      {"the owner without the password", &owner, 141, false, "refused " + std::to_string(kRefusedWrongPassword)},
      {"root without the password", nullptr, 142, false, "refused " + std::to_string(kRefusedWrongPassword)},
      {"the owner", &owner, 141, true, "opening"},
      {"root", nullptr, 142, true, "opening"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is built in the parent, so the child has nothing to do but to send it under its
    // own user id.
    const std::vector<BYTE> request = EncodeRestoreRequest(c.job, c.withPassword ? u"cmVinG7iYGDxFMu=" : CString());
    const int port = m_port;
    const std::string answer = RunAs(c.as ? c.as->Uid() : 0, c.as ? c.as->Gid() : 0,
                                     [&] { return AskService(port, kRemoteRestoreRequest, request); });
    EXPECT_EQ(answer, c.answer);
    // A served request starts a job. Its end is awaited so that one restore does not run into the
    // next and the counts below are final.
    if (c.answer == "opening") {
      ASSERT_TRUE(WaitForLog("Restore remote job end. Job id is: " + std::to_string(c.job) + " \r\n")) << Log();
    }
  }
  // Only the two served requests took a job and wrote a report.
  EXPECT_EQ(Count("Get a restore remote job. Job id is: 141\r\n"), 1) << Log();
  EXPECT_EQ(Count("Get a restore remote job. Job id is: 142\r\n"), 1) << Log();
  // The restore jobs' password was sent several times, in refused and in served requests, and must
  // not be in the log.
  EXPECT_EQ(Log().find("cmVinG7iYGDxFMu="), std::string::npos);
}

// A second computer for one test: a network namespace of its own, held by a
// thread of its own and linked to the caller's (which must be private) by a
// veth pair, 192.0.2.1 here and 192.0.2.2 there. Nothing leaves the two.
class FarHost {
 public:
  // Builds the far computer step by step and stops at the first step that fails. The constructor
  // cannot return a result, so callers must check Ready() and read Failure() before they use the
  // object.
  explicit FarHost(keepline::testing::PrivateNetwork& near) {
    // A network namespace belongs to a thread, hence thread-self. This handle is the way back for
    // Inside() after it has moved the calling thread to the far side.
    m_nearNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // The namespace needs a thread of its own, because making one moves the thread that does it.
    // The caller's thread stays on the near side.
    m_thread = std::thread([this] {
      keepline::testing::PrivateNetwork far;
      std::unique_lock lock(m_mutex);
      if (far.Made()) {
        // The thread id is what the ip program is given below to name the far namespace.
        m_tid = far.Tid();
        m_farNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      } else {
        m_failure = far.Failure();
      }
      m_made = true;
      m_changed.notify_all();
      // The thread stays here until the destructor lets it go. Its id must remain valid while the
      // link is being made, and the far network object lives on its stack.
      m_changed.wait(lock, [&] { return m_stopping; });
    });
    {
      std::unique_lock lock(m_mutex);
      // Waits for the flag and not for a bare notification, which may come before this thread
      // begins to wait.
      m_changed.wait(lock, [&] { return m_made; });
    }
    if (m_farNs < 0 || m_nearNs < 0) {
      if (m_failure.empty()) m_failure = "no namespace";
      return;
    }
    const auto step = [&](bool ok) {
      // Keeps the message of the first step that failed; later failures do not replace it.
      if (!ok && m_failure.empty()) m_failure = near.Failure();
      return ok;
    };
    // The pair is made in one step with its far end placed straight into the other namespace, so
    // veth1 never appears on the near side.
    if (!step(near.Ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
                       std::to_string(m_tid)})) ||
        !step(near.Ip({"addr", "add", "192.0.2.1/24", "dev", "veth0"})) || !step(near.Ip({"link", "set", "veth0", "up"})))
      return;
    // The far end is set up from inside its namespace.
    if (!Inside([&] {
          // The near object's Ip is used on purpose: a program it starts takes over the namespace
          // of the calling thread, which Inside() has just changed to the far one.
          return step(near.Ip({"addr", "add", "192.0.2.2/24", "dev", "veth1"})) &&
                 step(near.Ip({"link", "set", "veth1", "up"}));
        }))
      return;
    // The kernel shows LOWER_UP once the link has a carrier, which for a veth pair needs both ends
    // up. Connecting before that could fail for reasons that have nothing to do with the service.
    m_ready = keepline::testing::WaitUntil(
        [&] {
          return near.Ip({"-o", "link", "show", "dev", "veth0"}) && near.Output().find("LOWER_UP") != std::string::npos;
        },
        10);
    if (!m_ready) m_failure = "veth0 never came up: " + near.Output();
  }
  // The order is fixed: the flag is set under the lock, then the thread is woken and joined, and
  // the handles are closed last. Destroying a thread object that is still joinable would end the
  // program.
  ~FarHost() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
    if (m_farNs >= 0) ::close(m_farNs);
    if (m_nearNs >= 0) ::close(m_nearNs);
  }
  FarHost(const FarHost&) = delete;
  FarHost& operator=(const FarHost&) = delete;
  bool Ready() const { return m_ready; }
  const std::string& Failure() const { return m_failure; }

  // Runs `body` on the calling thread inside the far namespace.
  bool Inside(const std::function<bool()>& body) {
    // When the change fails the body is not run at all, as it would otherwise act on the near
    // network and could pass by mistake.
    if (::setns(m_farNs, CLONE_NEWNET) != 0) {
      m_failure = std::string("setns: ") + std::strerror(errno);
      return false;
    }
    const bool ok = body();
    ::setns(m_nearNs, CLONE_NEWNET);
    return ok;
  }

  // A restore request from the far computer to the service at 192.0.2.1:
  // every byte the service sent until it closed; the end of the transfer
  // is answered as an agent does.
  std::vector<BYTE> AskForRestore(int port, DWORD jobId, const CString& password) {
    int fd = -1;
    // A socket stays in the namespace in which it was made, so creating it there is enough. The
    // connect below runs on the near side, yet the service sees the far address 192.0.2.2.
    Inside([&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      return fd >= 0;
    });
    std::vector<BYTE> got;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "no connection to 192.0.2.1:" << port << ": " << std::strerror(errno);
      return got;
    }
    CommandHeader header;
    header.code = kRemoteRestoreRequest;
    const std::vector<BYTE> message = EncodeRemoteMessage(header, EncodeRestoreRequest(jobId, password));
    EXPECT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    // Offset of the first message that has not been seen whole. One read may bring half a message
    // or several, so the bytes are gathered and this offset moves on message by message.
    size_t parsed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      pollfd wait{fd, POLLIN, 0};
      // Wakes at least once a second to look at the 60 second limit again.
      if (::poll(&wait, 1, 1000) <= 0) continue;
      BYTE buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
      while (got.size() - parsed >= kCommandHeaderBytes) {
        const DWORD code = ReadLe32(got.data() + parsed);
        const DWORD length = ReadLe32(got.data() + parsed + 8);
        // A message is its header and as many bytes as the word at offset 8 says. With 24 header
        // bytes and a length of 20, nothing is taken until 44 bytes are there.
        if (got.size() - parsed < kCommandHeaderBytes + length) break;
        parsed += kCommandHeaderBytes + length;
        // Without this reply the service would go on waiting for the agent. After it the loop
        // keeps reading, so that bytes sent up to the close are caught too.
        if (code == kRemoteTransferEnd) {
          CommandHeader reply;
          reply.code = kRemoteTransferEndReply;
          BYTE raw[kCommandHeaderBytes];
          EncodeCommandHeader(reply, raw);
          ::send(fd, raw, sizeof raw, MSG_NOSIGNAL);
        }
      }
    }
    ::close(fd);
    return got;
  }

 private:
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Says that the far thread has finished its attempt, whether it worked or not; m_ready tells of
  // success. The constructor's wait would never end if this were set on success alone.
  bool m_made = false;
  bool m_stopping = false;
  bool m_ready = false;
  pid_t m_tid = 0;
  int m_farNs = -1;
  int m_nearNs = -1;
  std::string m_failure;
};

// The messages of a capture, in order: code and payload.
std::vector<std::pair<DWORD, std::vector<BYTE>>> Messages(const std::vector<BYTE>& bytes) {
  std::vector<std::pair<DWORD, std::vector<BYTE>>> messages;
  // The offset grows by whole messages that are known to fit, so it never passes the size and the
  // unsigned subtraction cannot wrap round.
  for (size_t at = 0; bytes.size() - at >= kCommandHeaderBytes;) {
    const DWORD length = ReadLe32(bytes.data() + at + 8);
    // An incomplete message at the end is left out, so the caller sees complete ones alone.
    if (bytes.size() - at - kCommandHeaderBytes < length) break;
    messages.emplace_back(ReadLe32(bytes.data() + at),
                          std::vector<BYTE>(bytes.begin() + static_cast<std::ptrdiff_t>(at + kCommandHeaderBytes),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(at + kCommandHeaderBytes + length)));
    at += kCommandHeaderBytes + length;
  }
  return messages;
}

// Searches by length and not up to a zero byte, since the UTF-16 form of a text has a zero after
// every ASCII letter.
bool Holds(const std::vector<BYTE>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// An agent of another computer listed among the remote agents: a set that
// a password guards goes only to an agent that gives that password, one
// that none guards never to an agent of another computer that gives none;
// a refusal is one clear reason and nothing else, and the stored password
// is in no byte the service sends. On the service's own machine the owner
// still has the set that no password guards.
TEST_F(RemoteTransferTest, AnotherComputersAgentHasASetOnlyForItsPasswordAndNeverReadsTheStoredPassword) {
  // Made before the service is started, so that the service runs inside this private network and
  // can be reached at 192.0.2.1. It is also declared before the far host, which uses it and so
  // must be destroyed first.
  keepline::testing::PrivateNetwork near;
  ASSERT_TRUE(near.Made()) << "the test needs a private network namespace: " << near.Failure();
  FarHost far(near);
  ASSERT_TRUE(far.Ready()) << far.Failure();
  SetIni(u"RemoteAgents", "127.0.0.1 192.0.2.2");
  Start();
  MakeTree(Root().Under("e/a"), 31);
  // 41 makes an enciphered set, which stores the job's password; 43 a plain
  // one, which stores none.
  JobSpec locked;
  locked.destination = "C:\\dest\\Locked.QBS";
  WriteBackupJob(locked);
  CRemoteTestPeer::Options lockedOptions = PeerOptions(locked);
  // With encryption the set itself keeps the password, which is what separates the Locked set from
  // the Open one in the cases below.
  lockedOptions.encryptionKind = 129;
  CRemoteTestPeer lockedPeer(m_port, lockedOptions);
  ASSERT_TRUE(lockedPeer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  JobSpec open;
  open.id = 43;
  open.destination = "C:\\dest\\Open.QBS";
  WriteBackupJob(open);
  CRemoteTestPeer openPeer(m_port, PeerOptions(open));
  ASSERT_TRUE(openPeer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 43 \r\n")) << Log();
  // Restore jobs as the desktop writes them: no password. 141 and 143 name
  // the far computer, 144 this one.
  WriteRestoreJob(141, "C:\\dest\\Locked.QBS", "E:\\a", "", "", "192.0.2.2");
  WriteRestoreJob(143, "C:\\dest\\Open.QBS", "E:\\a", "", "", "192.0.2.2");
  WriteRestoreJob(144, "C:\\dest\\Open.QBS", "E:\\a", "");
  WriteRestoreJob(145, "C:\\dest\\Locked.QBS", "E:\\a", "");

  const std::string stored = kStoredPassword;
  // The text could leak as single bytes or as UTF-16, as CString holds it, so the captured bytes
  // are searched for both forms.
  const std::string storedUtf16 = keepline::testing::Utf16LeFromAscii(stored);
  struct Case {
    const char* name;
    DWORD job;
    const char16_t* password;
    DWORD refusal;  // 0: served
  };
  // For the plain set a guess gets the same reason as no password at all: neither the set nor the
  // job has one that it could match.
  const Case cases[] = {
      {"the enciphered set without a password", 141, u"", kRefusedNoPassword},
      {"the enciphered set with a wrong password", 141, u"Z3Vlc3NlZA==", kRefusedWrongPassword},
      {"the plain set without a password", 143, u"", kRefusedNoPassword},
      {"the plain set with a guessed password", 143, u"Z3Vlc3NlZA==", kRefusedNoPassword},
      {"the enciphered set with its password", 141, u"c2XwpnT7RMA5k2IqCUHug1Ml", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BYTE> got = far.AskForRestore(m_port, c.job, c.password);
    const auto messages = Messages(got);
    ASSERT_FALSE(messages.empty()) << got.size() << " bytes" << Log();
    EXPECT_FALSE(Holds(got, stored) || Holds(got, storedUtf16)) << "the stored password went out";
    if (c.refusal != 0) {
      // One header with the reason, nothing of the set.
      ASSERT_EQ(got.size(), kCommandHeaderBytes);
      EXPECT_EQ(messages[0].first, static_cast<DWORD>(kRemoteRefused));
      EXPECT_EQ(ReadLe32(got.data() + 4), c.refusal);
      continue;
    }
    ASSERT_EQ(messages[0].first, static_cast<DWORD>(kRemoteTransferStart));
    RemoteStart start;
    ASSERT_TRUE(DecodeRemoteStart(messages[0].second.data(), messages[0].second.size(), &start));
    EXPECT_EQ(start.encryptionKind, 129);
    // The password field of the opening record must be empty even for the agent that gave the
    // right password.
    EXPECT_TRUE(start.text1.IsEmpty());
    const auto files = std::count_if(messages.begin(), messages.end(),
                                     [](const auto& m) { return m.first == kRemoteFileEntry; });
    // The four files of MakeTree.
    EXPECT_EQ(files, 4) << Log();
    EXPECT_EQ(messages.back().first, static_cast<DWORD>(kRemoteTransferEnd));
    ASSERT_TRUE(WaitForLog("Restore remote job end. Job id is: 141 \r\n")) << Log();
  }
  EXPECT_EQ(Log().find("c2XwpnT7RMA5k2IqCUHug1Ml"), std::string::npos);

  // On this machine root is the owner its socket names: the plain set is
  // root's without a password, the enciphered one still needs its own.
  EXPECT_EQ(AskService(m_port, kRemoteRestoreRequest, EncodeRestoreRequest(144, CString())), "opening");
  // The request above stopped listening at the opening, so the job is left to end before the next
  // one is sent.
  ASSERT_TRUE(WaitForLog("Restore remote job end. Job id is: 144 \r\n")) << Log();
  EXPECT_EQ(AskService(m_port, kRemoteRestoreRequest, EncodeRestoreRequest(145, CString())),
            "refused " + std::to_string(kRefusedNoPassword));

  // Wrong passwords that only the set can tell are counted as the gate's:
  // after three the address's tries wait, and a wrong one is answered as
  // the gate answers it then.
  WriteRestoreJob(146, "C:\\dest\\Locked.QBS", "E:\\a", "", "", "192.0.2.2");
  std::vector<DWORD> answers;
  for (int i = 0; i < 4; ++i) {
    const std::vector<BYTE> got = far.AskForRestore(m_port, 146, u"Z3Vlc3NlZA==");
    // An answer that is not a single header is noted as 0, which differs from every value in the
    // expected list.
    answers.push_back(got.size() == kCommandHeaderBytes ? ReadLe32(got.data() + 4) : 0);
  }
  EXPECT_EQ(answers, std::vector<DWORD>({kRefusedWrongPassword, kRefusedWrongPassword, kRefusedWrongPassword,
                                         kRefusedTooManyGuesses}));
}

// Many wrong tries in a row from one local user. They must be slowed, must use up no run number
// and must not fill the log, and root's own agent must go on as if nothing had happened.
TEST_F(RemoteTransferTest, AGuesserIsSlowedTakesNoRunNumberLeavesTheLogAndHoldsNoOneElse) {
  LocalUser guesser;
  ASSERT_TRUE(guesser.Made());
  Start();
  MakeTree(Root().Under("e/a"), 22);
  JobSpec spec;
  WriteBackupJob(spec);
  // AskService tries to connect once and does not repeat it, so the service has to be listening
  // before the first try.
  ASSERT_TRUE(WaitForLog("Service is listening..."));
  RemoteStart start;
  start.minorType = 1;
  start.jobId = 41;
  start.text1 = u"guessed";
  start.text2 = CString(spec.destination.c_str());
  start.text3 = u"Remote";
  const std::vector<BYTE> wrong = EncodeRemoteStart(start);
  start.text1 = CString(spec.password.c_str());
  const std::vector<BYTE> right = EncodeRemoteStart(start);
  const int port = m_port;
  // All tries come from one child process and so from one user, whose tries the service counts
  // together.
  const std::string answers = RunAs(guesser.Uid(), guesser.Gid(), [&] {
    std::string all;
    for (int i = 0; i < 300; ++i) all += AskService(port, kRemoteTransferStart, wrong) + "\n";
    // Even the right password waits for the delay to pass.
    return all + AskService(port, kRemoteTransferStart, right) + "\n";
  });
  std::vector<std::string> lines;
  // Every answer ends with a line feed, so the loop takes one line per answer and leaves nothing
  // over at the end.
  for (size_t at = 0, end; (end = answers.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(answers.substr(at, end - at));
  // 300 wrong tries and one with the right password.
  ASSERT_EQ(lines.size(), 301u) << answers;
  // Another user's tries are refused before the password is looked at,
  // and slowed all the same.
  const std::string checked = "refused " + std::to_string(kRefusedWrongUser);
  const std::string delayed = "refused " + std::to_string(kRefusedTooManyGuesses);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], checked) << i;
  // The last answer belongs to the right password: during the delay it is turned away like the
  // others.
  EXPECT_EQ(lines.back(), delayed);
  const auto checks = std::count(lines.begin(), lines.end(), checked);
  // Now and then a delay runs out and a try is looked at again, so the number is not exactly
  // three. The bound shows that this stays rare among 301 tries.
  EXPECT_LE(checks, 8) << answers;
  // The two reasons together account for all tries, so none was served, lost or answered in
  // another way.
  EXPECT_EQ(checks + std::count(lines.begin(), lines.end(), delayed), 301) << answers;
  // No report folder, no run number, no job line for any of them.
  EXPECT_FALSE(fs::exists(ReportFolder(41))) << Log();
  EXPECT_EQ(Count("Get a backup remote job."), 0) << Log();

  // Root's agent is not held by the guesser's delay, and its set takes the
  // plain names.
  CRemoteTestPeer peer(m_port, PeerOptions(spec));
  ASSERT_TRUE(peer.Backup(Root().Under("e/a"), u"E:\\a")) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  EXPECT_NE(Status(41, "PC1_E").find("KPL040"), std::string::npos) << Status(41, "PC1_E");
  EXPECT_FALSE(fs::exists(ReportFolder(41, 1)));
  // Plain names, not Remote.1.QBS: the refused tries did not count as runs. Sorted, the dot comes
  // before the underscore, which puts the descriptor first.
  EXPECT_EQ(Joined(VolumesIn(Root().OnC("dest"))), "Remote.QBS Remote_PC1_E.QBF ");
  // The log keeps its first lines; the refusals are a count, not a line each.
  const std::string log = Log();
  // The very first line of the log is still there, so the refusals did not push older lines out.
  EXPECT_NE(log.find("Vaultsvc start..."), std::string::npos) << log;
  EXPECT_LE(Count("Refused"), 2) << log;
  EXPECT_EQ(log.find("guessed"), std::string::npos);
}

// Another user of an agent host guesses the password of one of the host's
// jobs from the host's address, as fast as it can: the host's agent, which
// has the password, keeps backing the job up, every time, while the guesses
// are refused and, after the first few, delayed.
TEST_F(RemoteTransferTest, AGuesserOnAnAgentHostShutsNotItsAgentOut) {
  // The agent host: an address of a network namespace of the test's own,
  // which the service (started from here) shares.
  keepline::testing::PrivateNetwork network;
  ASSERT_TRUE(network.Made()) << network.Failure();
  ASSERT_TRUE(network.Ip({"addr", "add", "192.0.2.7/32", "dev", "lo"})) << network.Failure();
  // The same address in host order, as the peer and AskService take it: 0xC0, 0x00, 0x02 and 0x07
  // are 192, 0, 2 and 7.
  constexpr std::uint32_t kAgentHost = 0xC0000207;
  LocalUser guesser;
  ASSERT_TRUE(guesser.Made());
  SetIni(u"RemoteAgents", "192.0.2.7");
  Start();
  MakeTree(Root().Under("e/a"), 25);
  JobSpec spec;
  spec.hostIp = "192.0.2.7";
  WriteBackupJob(spec);
  ASSERT_TRUE(WaitForLog("Service is listening..."));
  RemoteStart start;
  start.minorType = 1;
  start.jobId = 41;
  start.text1 = u"guessed";
  start.text2 = CString(spec.destination.c_str());
  start.text3 = u"Remote";
  const std::vector<BYTE> wrong = EncodeRemoteStart(start);

  // The guesser: a process of its own as the other user, a dot per try,
  // until told to stop (at most 20,000 tries or 60 s), then its answers.
  int stop[2], out[2];
  // One pipe for each direction: through the first the parent tells the guesser to stop, through
  // the second come the guesser's dots and its final count.
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(out), 0);
  const int port = m_port;
  // RunAs would block until the child has ended, but this guesser has to work beside the agent, so
  // the fork is done here.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(stop[1]);
    ::close(out[0]);
    // Groups before the user id, as in RunAs, while the process still has the right to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(guesser.Gid(), guesser.Gid(), guesser.Gid()) != 0 ||
        ::setresuid(guesser.Uid(), guesser.Uid(), guesser.Uid()) != 0)
      ::_exit(2);
    std::map<std::string, int> answers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
      pollfd told{stop[0], POLLIN, 0};
      // Looks without waiting. Any result but 0 ends the loop, which includes the parent closing
      // its end, so the guesser does not go on when the test stops early.
      if (::poll(&told, 1, 0) != 0) break;
      ++answers[AskService(port, kRemoteTransferStart, wrong, kAgentHost)];
      if (::write(out[1], ".", 1) != 1) ::_exit(3);
    }
    // The line feed marks the border between the dots and the summary. No dot is written after it.
    std::string all = "\n";
    for (const auto& [answer, count] : answers) all += answer + "=" + std::to_string(count) + "\n";
    const bool written = ::write(out[1], all.data(), all.size()) == static_cast<ssize_t>(all.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(stop[0]);
  ::close(out[1]);
  size_t tries = 0;
  std::string summary;
  // Takes the dots that came; false once the guesser has ended.
  auto take = [&](int waitMs) {
    pollfd ready{out[0], POLLIN, 0};
    // Nothing to read within the time is no sign that the guesser ended, so the answer is still
    // true; the callers repeat the call.
    if (::poll(&ready, 1, waitMs) <= 0) return true;
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) {
      // Before the first line feed each byte is one try; from there on all bytes belong to the
      // summary. For "...", a line feed and "refused 7=3" this gives 3 tries and keeps the rest as
      // text.
      if (!summary.empty() || buffer[i] == '\n') summary.push_back(buffer[i]);
      else ++tries;
    }
    return true;
  };
  const auto waitStart = std::chrono::steady_clock::now();
  // The work is done by take() in the condition. The loop ends at 50 tries, at the end of the
  // guesser or after about 30 seconds.
  while (tries < 50 && take(1000) && std::chrono::steady_clock::now() - waitStart < std::chrono::seconds(30)) {
  }
  // By now the free tries are long used up, so the agent below really meets a service that is
  // delaying guesses from its address.
  ASSERT_GE(tries, 50u) << "the guesser's tries";

  // The agent's backups of the job, one after another, all while it guesses.
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    // Compared after the backup to make sure that the guesser was still at work during this round.
    // Otherwise the agent's success would prove little.
    const size_t before = tries;
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.address = kAgentHost;
    CRemoteTestPeer peer(m_port, options);
    const bool backedUp = peer.Backup(Root().Under("e/a"), u"E:\\a");
    EXPECT_TRUE(backedUp) << "refusal " << peer.refusal << Log();
    if (backedUp) {
      // The agent can have its answer before the closing line is in the log. Waiting for it keeps
      // the next round from starting inside this one.
      EXPECT_TRUE(keepline::testing::WaitUntil(
          [&] { return Count("Backup remote job end. Job id is: 41 \r\n") == run; }, 60)) << Log();
    }
    while (take(0) && tries == before) take(100);
    EXPECT_GT(tries, before) << "the guesser went on";
  }
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  ::close(stop[1]);
  // Reads on until the guesser closes its end. This collects the summary and also keeps the
  // guesser from blocking on a full pipe, in which case it would never end.
  while (take(1000)) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Every guess was refused; the first few as wrong, the rest as delayed.
  std::map<std::string, int> answers;
  std::istringstream lines(summary);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.rfind('=');
    // Split at the last equals sign, so the answer's text may hold one itself. The empty line
    // before the summary has none and is skipped.
    if (equals != std::string::npos) answers[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
  }
  const std::string checked = "refused " + std::to_string(kRefusedWrongPassword);
  const std::string delayed = "refused " + std::to_string(kRefusedTooManyGuesses);
  int all = 0;
  for (const auto& [answer, count] : answers) all += count;
  // No guess may have had an answer other than these two, a lost connection for example.
  EXPECT_EQ(answers[checked] + answers[delayed], all) << summary;
  EXPECT_GE(answers[checked], CGuessDelay::kFreeTries) << summary;
  EXPECT_LE(answers[checked], 8) << summary;
  // Follows from the numbers above: of at least 50 tries no more than 8 may have been checked,
  // which leaves 42 or more that were delayed.
  EXPECT_GE(answers[delayed], 40) << summary;
  // One line for each of the agent's four backups and none for the guesser.
  EXPECT_EQ(Count("Get a backup remote job."), 4);
  EXPECT_EQ(Log().find("guessed"), std::string::npos);
}

// A connection that is refused must leave no trace in the run that starts right after it. If it
// were counted as one of the two connections, the run would be complete too early or would wait
// for a part that never comes.
TEST_F(RemoteTransferTest, ARefusedConnectionJustBeforeARunIsNoneOfItsConnections) {
  LocalUser intruder;
  ASSERT_TRUE(intruder.Made());
  Start();
  MakeTree(Root().Under("e/a"), 23);
  MakeTree(Root().Under("f/x"), 24);
  JobSpec spec;
  spec.paths = {"E:\\a", "F:\\x"};
  WriteBackupJob(spec);
  RemoteStart start;
  start.minorType = 1;
  start.jobId = 41;
  start.text2 = CString(spec.destination.c_str());
  const int port = m_port;
  // Another local user is refused as such, with a guessed password and
  // with the job's own (one it read, or that of a job without one).
  for (const CString& password : {CString(u"guessed"), CString(spec.password.c_str())}) {
    start.text1 = password;
    const std::vector<BYTE> opening = EncodeRemoteStart(start);
    EXPECT_EQ(RunAs(intruder.Uid(), intruder.Gid(), [&] { return AskService(port, kRemoteTransferStart, opening); }),
              "refused " + std::to_string(kRefusedWrongUser));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the intruder's head start, as an agent's pause
  const std::pair<const char*, char16_t> sources[] = {{"e/a", u'E'}, {"f/x", u'F'}};
  std::vector<std::unique_ptr<CRemoteTestPeer>> peers;
  // The two openings follow each other without a pause, so either may be the first to join; the
  // checks below do not depend on it.
  for (const auto& [folder, letter] : sources) {
    CRemoteTestPeer::Options options = PeerOptions(spec);
    options.letter = letter;
    peers.push_back(std::make_unique<CRemoteTestPeer>(m_port, options));
    ASSERT_TRUE(peers.back()->SendStart());
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(2, 0);
  for (size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CRemoteTestPeer& p = *peers[i];
      const CString windows = i == 0 ? CString(u"E:\\a") : CString(u"F:\\x");
      ok[i] = p.SendPreamble(1, 1) && p.SendTree(Root().Under(sources[i].first), windows) && p.SendEnd();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>({1, 1})) << Log();
  ASSERT_TRUE(WaitForLog("Backup remote job end. Job id is: 41 \r\n")) << Log();
  for (const char* stem : {"PC1_E", "PC1_F"}) EXPECT_NE(Status(41, stem).find("KPL040"), std::string::npos) << stem << Log();
  // The plain name shows that the refused connections took no run number: otherwise this would be
  // Remote.1.QBS.
  const std::string descriptor = Parse("descriptor", Root().OnC("dest/Remote.QBS"));
  // Both of root's connections are the run's, in whichever order they joined.
  EXPECT_NE(descriptor.find("own.count=2\n"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("=C:\\dest\\Remote_PC1_E.QBF\n"), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("=C:\\dest\\Remote_PC1_F.QBF\n"), std::string::npos) << descriptor;
  // The set restores.
  WriteRestoreJob(141, "C:\\dest\\Remote.QBS", "E:\\a", "C:\\restored");
  ASSERT_EQ(SendMessageDLL(141, 614), 0);
  ASSERT_TRUE(WaitForLog("Restore local job end. Job id is: 141 \r\n")) << Log();
  const auto diff = RunProgram({"/usr/bin/diff", "-r", Root().Under("e/a"), Root().OnC("restored/a")});
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

}  // namespace
