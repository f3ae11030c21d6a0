// The backup service against an ordinary local user: a throw-away account
// made for each test tries the command port, holds it, floods it, and reads
// what the service writes; root keeps its ways in through the job-state
// channel and the listed peers.
#include "vaultsvc/tests/VaultsvcFixture.h"

#include "agendasvc/JobFiles.h"
#include "auxcore/backup/ReportFile.h"
#include "jobdef/JobPassword.h"
#include "platform/files/Files.h"
#include "platform/identity/Impersonation.h"
#include "platform/identity/UserAccount.h"
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// An ordinary account of its own for one test (no home, no groups beyond
// its own), removed again at the end.
class ThrowAwayUser {
 public:
  // `group`: a further group the account is a member of.
  explicit ThrowAwayUser(const std::string& extraGroup = "") {
    static std::atomic<int> counter{0};
    m_name = "kvs" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    std::vector<std::string> add = {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin"};
    if (!extraGroup.empty()) {
      add.insert(add.end(), {"-G", extraGroup});
      if (const struct group* entry = ::getgrnam(extraGroup.c_str())) m_groups.push_back(entry->gr_gid);
    }
    add.push_back(m_name);
    m_made = RunProgram(add).exitCode == 0;
    if (const passwd* entry = m_made ? ::getpwnam(m_name.c_str()) : nullptr) {
      m_uid = entry->pw_uid;
      m_gid = entry->pw_gid;
    } else {
      m_made = false;
    }
  }
  ~ThrowAwayUser() {
    if (m_made) RunProgram({"/usr/sbin/userdel", m_name});
  }
  ThrowAwayUser(const ThrowAwayUser&) = delete;
  ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;

  bool Made() const { return m_made; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }

  // Runs `body` in a child process with the user's identity alone and
  // answers its result, or -1 when it did not end within `seconds`.
  int Run(const std::function<int()>& body, int seconds = 60) const {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(Become() ? body() : 120);
    return Reap(child, seconds);
  }

  bool Become() const {
    std::vector<gid_t> groups = m_groups;
    groups.push_back(m_gid);
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(m_gid, m_gid, m_gid) == 0 &&
           ::setresuid(m_uid, m_uid, m_uid) == 0;
  }

  static int Reap(pid_t child, int seconds) {
    if (child < 0) return -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_name;
  bool m_made = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::vector<gid_t> m_groups;
};

// A group of its own for one test, removed again at the end.
class ThrowAwayGroup {
 public:
  ThrowAwayGroup() : m_name("kvg" + std::to_string(::getpid())) {
    m_made = RunProgram({"/usr/sbin/groupadd", m_name}).exitCode == 0;
  }
  ~ThrowAwayGroup() {
    if (m_made) RunProgram({"/usr/sbin/groupdel", m_name});
  }
  ThrowAwayGroup(const ThrowAwayGroup&) = delete;
  ThrowAwayGroup& operator=(const ThrowAwayGroup&) = delete;
  bool Made() const { return m_made; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  bool m_made = false;
};

// A process of the user that does `setUp`, says whether it worked, and then
// holds what it made until it is released (or the object goes).
class HeldAsUser {
 public:
  HeldAsUser(const ThrowAwayUser& user, const std::function<bool()>& setUp) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const char answer = user.Become() && setUp() ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    pollfd wait{ready[0], POLLIN, 0};
    char answer = 'n';
    if (::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &answer, 1) == 1) m_ready = answer == 'y';
    ::close(ready[0]);
  }
  ~HeldAsUser() { Release(); }
  HeldAsUser(const HeldAsUser&) = delete;
  HeldAsUser& operator=(const HeldAsUser&) = delete;

  bool Ready() const { return m_ready; }
  pid_t Pid() const { return m_pid; }
  void Release() {
    if (m_hold >= 0) ::close(m_hold);
    m_hold = -1;
    if (m_pid > 0) ThrowAwayUser::Reap(m_pid, 30);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_hold = -1;
  bool m_ready = false;
};

// Mode 0640, owner root: the one thing the files only administrators read share.
bool OnlyForAdministrators(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0640 && st.st_uid == 0;
}

int ConnectTo(int port, bool wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class VaultsvcSecurityTest : public VaultsvcTest {
 protected:
  void SetUp() override {
    VaultsvcTest::SetUp();
    // Users reach the machine root as they reach "/": only the files decide.
    ::chmod(Root().Path().c_str(), 0755);
    // What a machine has by default: no peer may send job codes over TCP.
    ASSERT_TRUE(WriteServiceSetting(m_bin + "/Vaultsvc.ini", u"JobPeers", nullptr));
  }

  // The codes as the user: 0 when each was closed without an answer.
  int TryCodesAs(const ThrowAwayUser& user, const std::vector<DWORD>& codes, DWORD jobId) {
    const int port = m_port;
    return user.Run([&] {
      int failures = 0;
      for (DWORD code : codes) {
        Peer peer(port);
        if (!peer.Connected()) return 100;
        peer.SendJob(code, jobId);
        const std::string answer = peer.ReadUntilClosed(10);
        if (!answer.empty() || !peer.SawClose()) ++failures;
      }
      return failures;
    });
  }

  int CountOf(const std::string& text) {
    const std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(VaultsvcSecurityTest, AnOrdinaryUserGetsNoJobCodeOverTcpWhileRootKeepsTheChannel) {
  ThrowAwayUser user;
  ASSERT_TRUE(user.Made());
  StartService();
  const std::vector<DWORD> codes = {613, 614, 612, 621};
  EXPECT_EQ(TryCodesAs(user, codes, 61), 0);
  EXPECT_EQ(Calls(), "");
  // Four refusals within the minute, one line.
  EXPECT_EQ(CountOf("] Refused a request from 127.0.0.1. Code is: 613. \r\n"), 1);
  EXPECT_EQ(CountOf("Refused"), 1) << LogText();
  // Nor does the user read the log that names every job's files.
  const std::string log = LogsFolder() + "/Vaultsvc.log";
  EXPECT_TRUE(OnlyForAdministrators(log));
  EXPECT_EQ(user.Run([&] { return ::open(log.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0);

  // Root through the job-state channel: run, query, cancel, restore.
  Block(62);
  ASSERT_EQ(SendMessageDLL(62, 613), 0);
  ASSERT_TRUE(WaitUntil([&] { return EngineLeft("started-62"); }));
  EXPECT_EQ(GetJobState(62), 1);
  ASSERT_EQ(SendMessageDLL(62, 612), 0);
  EXPECT_TRUE(WaitUntil([&] { return EngineLeft("cancelled-62"); }));
  ASSERT_EQ(SendMessageDLL(63, 614), 0);
  EXPECT_TRUE(WaitUntil([&] { return EngineLeft("done-63"); }));
  EXPECT_TRUE(WaitUntil([&] { return GetJobState(62) == 0; }));
  StopService();

  // A listed loopback address admits root's sockets and still not the user's.
  SetIni(u"JobPeers", "127.0.0.1");
  StartService();
  EXPECT_EQ(TryCodesAs(user, codes, 64), 0);
  EXPECT_EQ(TcpQuery(64), 0);
  Peer root(m_port);
  root.SendJob(613, 65);
  EXPECT_EQ(root.ReadUntilClosed(), "");
  EXPECT_TRUE(EngineLeft("done-65"));
  const std::string calls = Calls();
  EXPECT_EQ(calls, "StartLocalBackup 62 ok\nStartLocalRestore 63 ok\nStartLocalBackup 65 ok\n");
}

TEST_F(VaultsvcSecurityTest, AMemberOfTheAdministratorsGroupIsServedOverAListedLoopbackAddress) {
  ThrowAwayGroup administrators;
  ASSERT_TRUE(administrators.Made());
  // Declared after the group, so the account goes first.
  ThrowAwayUser administrator(administrators.Name());
  ThrowAwayUser user;
  ASSERT_TRUE(administrator.Made() && user.Made());
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n[eventlog]\nfile=eventlog.txt\n[scheduler]\nchannel_group=" +
                          administrators.Name() + "\n");
  SetIni(u"JobPeers", "127.0.0.1");
  StartService();
  const int port = m_port;
  struct Case {
    const ThrowAwayUser* who;
    bool served;
  };
  for (const Case& c : {Case{&administrator, true}, Case{&user, false}}) {
    const int answer = c.who->Run([port] {
      Peer peer(port);
      peer.SendJob(621, 91);
      const std::string word = peer.ReadUntilClosed(10);
      return word == std::string(4, '\0') ? 0 : word.empty() && peer.SawClose() ? 1 : 2;
    });
    EXPECT_EQ(answer, c.served ? 0 : 1) << (c.served ? "administrator" : "user");
  }
}

TEST_F(VaultsvcSecurityTest, AFloodOfRefusedRequestsLeavesTheJobLinesInTheLog) {
  // Kept quick: 2,000 requests against a rotation size of 8 KiB, where a
  // line for each would rotate the log some 30 times.
  SetIni(u"LogSize", "8192");
  StartService();
  ASSERT_EQ(SendMessageDLL(71, 613), 0);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("] Backup local job end. Job id is: 71 \r\n"); }));

  std::atomic<int> unanswered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Peer peer(m_port);
        if (peer.Connected()) {
          const std::string request = Peer::Header(613, 4) + Peer::Word(9);
          peer.Send(request);
        }
        if (!peer.Connected() || !peer.ReadUntilClosed(10).empty() || !peer.SawClose()) ++unanswered;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_TRUE(LogHas("] Get a backup local job. Job id is: 71\r\n")) << LogText().substr(0, 2000);
  EXPECT_TRUE(LogHas("] Backup local job end. Job id is: 71 \r\n"));
  EXPECT_LE(CountOf("Refused"), 2);
  EXPECT_FALSE(EngineLeft("started-9"));
}

TEST_F(VaultsvcSecurityTest, APortHeldByAUserDelaysOnlyTheTcpDoor) {
  ThrowAwayUser user;
  ASSERT_TRUE(user.Made());
  SetIni(u"JobPeers", "127.0.0.1");
  const int port = m_port;
  HeldAsUser holder(user, [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  });
  ASSERT_TRUE(holder.Ready());

  ASSERT_EQ(Run({"-install"}).exitCode, 0);
  const auto started = Run({"-start"});
  EXPECT_EQ(started.output, "Vaultsvc started with no error. Its command port is taken; it is tried again every few seconds.\n")
      << Output() << LogText();
  EXPECT_EQ(started.exitCode, 0);
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
  const std::string named = "The command port " + std::to_string(port) + " is held by uid " + std::to_string(user.Uid()) +
                            ", pid " + std::to_string(holder.Pid()) + "; it is tried again every 3 seconds.";
  EXPECT_TRUE(LogHas("] " + named + " \r\n")) << LogText();
  bool reported = false;
  for (const auto& event : platform::ReadEventLogFile(Root().Under("eventlog.txt")))
    for (const CString& text : event.strings) reported |= platform::ToUtf8(text.str()) == named;
  EXPECT_TRUE(reported);

  // Local jobs go on through the channel.
  ASSERT_EQ(SendMessageDLL(81, 613), 0);
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] Backup local job end. Job id is: 81 \r\n"); }));

  holder.Release();
  EXPECT_TRUE(WaitUntil([&] { return LogHas("] The command port is free again and listened on. Port is: " +
                                            std::to_string(port) + ". \r\n"); }));
  EXPECT_EQ(TcpQuery(81), 0);
}

TEST_F(VaultsvcSecurityTest, ThousandsOfConnectionsOfOneUserLeaveRoomForOthers) {
  ThrowAwayUser user;
  ASSERT_TRUE(user.Made());
  SetIni(u"JobPeers", "127.0.0.1");
  StartService();
  const int port = m_port;
  HeldAsUser flood(user, [port] {
    int opened = 0;
    for (int i = 0; i < 3000; ++i) opened += ConnectTo(port, false) >= 0;
    return opened == 3000;
  });
  ASSERT_TRUE(flood.Ready());
  // Queued behind all of them, a query of root's is still answered soon.
  Peer query(m_port);
  ASSERT_TRUE(query.Connected());
  query.SendJob(621, 5);
  const std::string answer = query.ReadUntilClosed(10);
  EXPECT_EQ(answer, std::string(4, '\0'));
  EXPECT_TRUE(query.SawClose());
  EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
}

class ServiceFilesTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(m_owner.Made() && m_other.Made());
    ::chmod(Root().Path().c_str(), 0755);
  }
  // 0 when the user can open the file for reading, 1 when refused.
  int ReadableAs(const ThrowAwayUser& user, const std::string& path) {
    return user.Run([&] {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return errno == EACCES ? 1 : 2;
      ::close(fd);
      return 0;
    });
  }
  ThrowAwayUser m_owner;
  ThrowAwayUser m_other;
};

TEST_F(ServiceFilesTest, AReportIsReadByItsJobsUserAndByNoOtherUser) {
  ASSERT_TRUE(keepline::testing::RunningAsRoot());
  fs::create_directories(Root().OnC("Reports"));
  struct Case {
    const char* name;
    bool forOwner;  // written while the job acts for m_owner
  };
  const Case cases[] = {{"owners_job.txt", true}, {"nobodys_job.txt", false}};
  for (const Case& c : cases) {
    const std::string path = Root().OnC(std::string("Reports/") + c.name);
    platform::FileHandle file = platform::CreateFileW(CString((std::string("C:\\Reports\\") + c.name).c_str()),
                                                      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file.IsValid()) << c.name;
    const auto account = platform::LookUpUser(m_owner.Uid());
    ASSERT_TRUE(account);
    if (c.forOwner) {
      ASSERT_TRUE(platform::ImpersonateUser(*account));
    }
    ShareReportFile(file);
    // The job goes on as its user.
    EXPECT_EQ(platform::CurrentThreadIdentity().fsuid, c.forOwner ? m_owner.Uid() : 0u) << c.name;
    platform::RevertToSelf();
    EXPECT_TRUE(OnlyForAdministrators(path)) << c.name;
    EXPECT_EQ(ReadableAs(m_owner, path), c.forOwner ? 0 : 1) << c.name;
    EXPECT_EQ(ReadableAs(m_other, path), 1) << c.name;
  }
}

TEST_F(ServiceFilesTest, JobFilesTheRegistryAndTheLogsAreForAdministrators) {
  ASSERT_TRUE(keepline::testing::RunningAsRoot());
  // A job file that the user's desktop program left in the clients' folder.
  const std::string temp = Root().OnC("temp");
  fs::create_directories(temp);
  fs::create_directories(Root().OnC("Jobs"));
  WriteWholeFile(temp + "/7.bjf", "<job password=\"scrambled\"/>");
  ASSERT_EQ(::chown((temp + "/7.bjf").c_str(), m_owner.Uid(), m_owner.Gid()), 0);
  ASSERT_EQ(MoveJobFileChecked(u"C:\\temp\\7.bjf", u"C:\\Jobs\\7.bjf", temp, m_owner.Uid()), 0u);
  const std::string job = Root().OnC("Jobs/7.bjf");

  // The machine store with the key of the job passwords; one left readable
  // by an older version is narrowed at its next use.
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kJobSettingsKey, key), 0u);
  ASSERT_EQ(key.SetString(kJobPasswordKeyValue, u"root's own key"), 0u);
  const std::string store = platform::RegistryStoreFolder(platform::Hive::LocalMachine) + "/hive.reg";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadableAs(m_other, store), 1);
  ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
  EXPECT_EQ(platform::ToUtf8(JobPasswordKey().str()), "root's own key");
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The service log, written as the service writes it.
  Root().WritePlatformIni("[drives]\nC=c\nD=var/lib\n");
  CServiceLog log;
  log.InitServiceLog();
  log.WriteServiceLog(u"Get a backup local job. Job id is: 7\r\n");
  const std::string serviceLog = Root().Under("var/lib/Morvane Holdwerks/Qvr Keepline 5/Logs/Vaultsvc.log");

  for (const std::string& path : {job, serviceLog}) {
    EXPECT_TRUE(OnlyForAdministrators(path)) << path;
    EXPECT_EQ(ReadableAs(m_owner, path), 1) << path;
    EXPECT_EQ(ReadableAs(m_other, path), 1) << path;
  }
}

}  // namespace
