// Mailnote against a real SMTP server on loopback (aiosmtpd, started by
// testing/SmtpTestServer.py), each mail read back with Python's email
// parser: recipient lists, attachments, the texts, STARTTLS and implicit TLS
// with a CA made by openssl, AUTH with the password on standard input, the
// refusals, and a backup job through libAuxcore.so whose mail fails.
#include "auxcore/AuxcoreExports.h"
#include "auxcore/backup/tests/BackupJobSupport.h"
#include "common/JobContext.h"
#include "common/LogLock.h"
#include "mailnote/ReportMailer.h"
#include "platform/eventlog/EventLog.h"
#include "testing/SpawnLogged.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Handed to posix_spawn so that the child runs with the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using keepline::testing::ReadWholeFile;
using keepline::testing::RunProgram;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;
using backupjob_test::RandomBytes;

namespace {

// The login the test server is told to accept. The STARTTLS test also searches outputs and files
// for it, so it has to be text that would not turn up by chance.
constexpr char kPassword[] = "pa55-w0rd!x";

// The folder of the running test program, where Mailnote is expected beside it. readlink writes no
// terminating zero, so the path is built from the returned length.
std::string Folder() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// An exitCode of -1 means that the program was not started or was ended by a signal, the kill at
// the deadline included.
struct MailRun {
  int exitCode = -1;
  std::string err;
};

// Runs `argv` with `input` waiting on its standard input and its standard
// error read back; ended after 60 seconds.
MailRun RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  // O_CLOEXEC keeps the pipe ends themselves out of the child; the copies that adddup2 makes on 0
  // and 2 do not carry the flag and stay open there.
  int in[2], err[2];
  MailRun run;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  // The input is written before the child exists, so it has to fit into the pipe's buffer or this
  // write would block for good. A short password line does.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // With the write end closed the child reads the input and then the end of file, which is what
  // ends the loop in ReadPassword.
  close(in[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // As long as this end stayed open here, the read below would not see the end of the child's
  // standard error.
  close(err[1]);
  if (rc != 0) {
    close(err[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{err[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides between
    // another wait and the kill.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  // Also reached after the kill, so the child is reaped in both cases and leaves no zombie behind.
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A test CA and a server certificate for 127.0.0.1 signed by it, and a
// second CA that signed nothing; made once per program.
struct Certificates {
  std::string folder, ca, otherCa, cert, key;
  bool made = false;
  Certificates() {
    // The process id keeps two test programs that run at the same time out of each other's folder.
    folder = fs::temp_directory_path() / ("mailnote-certs-" + std::to_string(getpid()));
    fs::create_directories(folder);
    ca = folder + "/ca.pem";
    otherCa = folder + "/other-ca.pem";
    cert = folder + "/server.pem";
    key = folder + "/server.key";
    const std::string ext = folder + "/ext.cnf";
    WriteWholeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    auto ok = [](const std::vector<std::string>& argv) { return RunProgram(argv).exitCode == 0; };
    // The order matters: the last command signs the request of the third with the CA key of the
    // first. The chain stops at the first failure and leaves made false, which the tests that use
    // TLS assert on.
    made = ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
               "-keyout", folder + "/ca.key", "-out", ca}) &&
           ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
               "/CN=Other CA", "-keyout", folder + "/other.key", "-out", otherCa}) &&
           ok({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
               "-out", folder + "/server.csr"}) &&
           ok({"/usr/bin/openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", ca, "-CAkey",
               folder + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert});
  }
  ~Certificates() { fs::remove_all(folder); }
};

// Creates the certificates on first use. The object is deliberately not deleted, so its destructor
// does not run and the folder is registered for removal at exit instead.
Certificates& Certs() {
  static Certificates* c = [] {
    auto* made = new Certificates();
    keepline::testing::RemoveFolderAtExit(made->folder);
    return made;
  }();
  return *c;
}

// One test server process with its mailbox folder. The server reports its port through a file and
// stores each mail as a numbered .eml with an .env beside it that holds the envelope.
class SmtpServer {
 public:
  ~SmtpServer() { Stop(); }
  bool Start(const fs::path& work, const std::vector<std::string>& options) {
    m_box = work / "mailbox";
    fs::create_directories(m_box);
    // The appearance of this file is the sign that the server is up, so one left by an earlier
    // start has to go first.
    fs::remove(work / "smtp-port");
    std::vector<std::string> argv = {"/usr/bin/python3", SMTP_TEST_SERVER, "--port-file", (work / "smtp-port").string(),
                                     "--mailbox", m_box.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!testing_support::SpawnLogged(std::move(argv), (work / "smtp.out").string(), &m_pid)) return false;
    // The wait also ends when the server process has exited, so a failed start is noticed early.
    // The check for the file afterwards tells the two outcomes apart.
    const bool up = WaitUntil([&] { return fs::exists(work / "smtp-port") || waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 30);
    if (!up || !fs::exists(work / "smtp-port")) return false;
    m_port = std::stoi(ReadWholeFile(work / "smtp-port"));
    return true;
  }
  // A second call does nothing because m_pid is reset, so a test may stop the server itself before
  // the destructor does.
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  int Port() const { return m_port; }
  int Count() const {
    int n = 0;
    // The .env files lie in the same folder and must not be counted as mails.
    for (const auto& e : fs::directory_iterator(m_box)) n += e.path().extension() == ".eml" ? 1 : 0;
    return n;
  }
  fs::path Mail(int n) const { return m_box / (std::to_string(n) + ".eml"); }
  // The first line is the sender, the lines after it are the accepted recipients in order.
  std::vector<std::string> Envelope(int n) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWholeFile(m_box / (std::to_string(n) + ".env")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path m_box;
  pid_t m_pid = -1;
  int m_port = 0;
};

// The parsed fields of a stored mail: key -> values in order.
std::multimap<std::string, std::string> ReadMail(const fs::path& file) {
  const auto r = RunProgram({"/usr/bin/python3", READ_MAIL, file.string()});
  std::multimap<std::string, std::string> fields;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // The split is at the first tab, so a value may hold tabs itself: an attachment's value is
    // name, size and SHA-256 with tabs between them.
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) fields.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return fields;
}

std::string One(const std::multimap<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::string("<none>") : it->second;
}

std::string Sha256(const std::string& path) {
  const auto r = RunProgram({"/usr/bin/sha256sum", path});
  return r.output.substr(0, 64);
}

// Runs the real Mailnote program against a test server inside a machine root of its own. A test
// starts the server first and writes the settings second, because mail.ini needs the server's
// port. The server is stopped when the fixture is destroyed.
class Mailnote : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_root = Root().Path();
    // Drive C is mapped to the folder c under the root, so "C:\big.bin" in a list is the file
    // c/big.bin there. Events go to events.log, which Events reads back.
    Root().WritePlatformIni("[drives]\nC=c\n[eventlog]\nfile=events.log\n");
    fs::create_directories(m_root + "/c");
  }

  // A failed ASSERT in here marks the test as failed but returns from this helper alone; the test
  // body goes on.
  void StartServer(const std::vector<std::string>& options = {}) { ASSERT_TRUE(m_server.Start(m_root, options)); }

  void WriteSettings(const std::string& smtp, const std::string& aliases = "") {
    // The extra smtp lines come before the [aliases] heading and so still belong to [smtp].
    std::string text = "[smtp]\nserver=127.0.0.1\nport=" + std::to_string(m_server.Port()) +
                       "\nfrom=backup@example.org\n" + smtp + "\n[aliases]\n" + aliases;
    WriteWholeFile(m_root + "/etc/keepline/mail.ini", text);
  }

  MailRun Send(const std::string& recipients, const std::string& attachments, const std::string& input = "") {
    return RunWithInput({Folder() + "/Mailnote", recipients, attachments}, input);
  }

  std::string Events() const { return ReadWholeFile(m_root + "/events.log"); }

  std::string m_root;
  SmtpServer m_server;
};

TEST_F(Mailnote, RecipientListsSplitAtSemicolonsAndUnknownItemsAreLeftOut) {
  StartServer();
  WriteSettings("", "boss=Chief <chief@example.org>\n");
  struct Case {
    const char* list;
    int exit;
    std::vector<std::string> rcpt;
    const char* note;  // a line that names the item left out
  } cases[] = {
      {"a@example.org;b@example.org", 0, {"a@example.org", "b@example.org"}, nullptr},
      {"a@example.org;b@example.org;", 0, {"a@example.org", "b@example.org"}, "recipient \"\" left out"},
      {";a@example.org", 3, {}, "recipient \";a@example.org\" left out"},
      {"boss;nobody", 0, {"chief@example.org"}, "recipient \"nobody\" left out"},
      {"Jo Smith <jo@example.org>", 0, {"jo@example.org"}, nullptr},
      {"", 3, {}, "no recipient resolved"},
  };
  // The server keeps running over the cases, so the mailbox grows: a case that sends adds one
  // mail, and a refused one must leave the count as it was.
  int stored = 0;
  for (const Case& c : cases) {
    const MailRun run = Send(c.list, "");
    EXPECT_EQ(run.exitCode, c.exit) << c.list << ": " << run.err;
    if (c.note) {
      EXPECT_NE(run.err.find(c.note), std::string::npos) << c.list << ": " << run.err;
    }
    if (c.exit != 0) {
      EXPECT_EQ(m_server.Count(), stored) << c.list;
      continue;
    }
    ASSERT_EQ(m_server.Count(), ++stored) << c.list;
    std::vector<std::string> envelope = m_server.Envelope(stored);
    ASSERT_FALSE(envelope.empty());
    EXPECT_EQ(envelope[0], "backup@example.org");
    // Besides the order, this shows that an alias reaches the server as its address and not as the
    // name from the list.
    EXPECT_EQ(std::vector<std::string>(envelope.begin() + 1, envelope.end()), c.rcpt) << c.list;
  }
}

TEST_F(Mailnote, AttachmentsAreStreamedWholeUnderTheirNamesWithTheTexts) {
  StartServer();
  WriteSettings("");
  // 5242880 bytes are 1437 full chunks of 3648 and a rest of 704, which makes 12 full lines and
  // one of 20 bytes. The empty file below covers the attachment whose first chunk is already the
  // end.
  const std::string big = RandomBytes(5 << 20, 9);
  WriteWholeFile(m_root + "/c/big.bin", big);
  WriteWholeFile(m_root + "/c/empty.bin", "");
  fs::create_directories(m_root + "/c/Berichte");
  // The literal is split after \x9C because the "b" that follows is a hex digit and would be read
  // as part of the escape. The umlaut and the quotes send the name through the percent-encoded
  // form.
  WriteWholeFile(m_root + "/c/Berichte/\xC3\x9C" "bersicht \"1\".txt", "Zeile\n");
  // The missing file stands first to show that the ones after it are still attached. Backslashes
  // and slashes are both used as separators.
  const MailRun run = Send("a@example.org", "C:\\missing.txt;C:\\empty.bin;C:\\big.bin;C:/Berichte/\xC3\x9C" "bersicht \"1\".txt");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("attachment \"C:\\missing.txt\" left out"), std::string::npos) << run.err;
  ASSERT_EQ(m_server.Count(), 1);
  const auto mail = ReadMail(m_server.Mail(1));
  EXPECT_EQ(One(mail, "from-name"), "Qvr Keepline 5");
  EXPECT_EQ(One(mail, "from-address"), "backup@example.org");
  EXPECT_EQ(One(mail, "to"), "a@example.org");
  EXPECT_EQ(One(mail, "subject"), "Qvr Keepline 5 Report");
  EXPECT_EQ(One(mail, "importance"), "low");
  EXPECT_EQ(One(mail, "type"), "multipart/mixed");
  EXPECT_EQ(One(mail, "body"), "This report comes from Qvr Keepline 5. Please check the attachment!");
  std::vector<std::string> attachments;
  // Equal keys keep the order they were inserted in, so this also checks the order of the parts in
  // the mail.
  for (auto [it, end] = mail.equal_range("attachment"); it != end; ++it) attachments.push_back(it->second);
  EXPECT_EQ(attachments, (std::vector<std::string>{
                             "empty.bin\t0\t" + Sha256(m_root + "/c/empty.bin"),
                             "big.bin\t5242880\t" + Sha256(m_root + "/c/big.bin"),
                             "\xC3\x9C" "bersicht \"1\".txt\t6\t" + Sha256(m_root + "/c/Berichte/\xC3\x9C" "bersicht \"1\".txt"),
                         }));
}

// A mail that points at its attachment goes only with one: a report that
// is not there is the program's own failure, and no mail; an empty list
// names nothing and is no such case.
TEST_F(Mailnote, AReportThatIsNotThereSendsNoMail) {
  StartServer();
  WriteSettings("");
  fs::create_directories(m_root + "/c/sub");
  // The last entry is a folder: it can be opened for reading, but it is not a regular file and
  // counts as missing.
  for (const char* list : {"C:\\missing_report.txt", "C:\\a.txt;C:\\b.txt", "C:\\sub"}) {
    const MailRun run = Send("a@example.org", list);
    EXPECT_EQ(run.exitCode, 6) << list << ": " << run.err;
    EXPECT_NE(run.err.find("no attachment could be read"), std::string::npos) << run.err;
    EXPECT_EQ(m_server.Count(), 0) << list;
  }
  // An empty list splits into one empty item, which Send skips without counting it as a named
  // file.
  const MailRun none = Send("a@example.org", "");
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(m_server.Count(), 1);
}

TEST_F(Mailnote, StartTlsAndAuthWithThePasswordOnStandardInputOnly) {
  ASSERT_TRUE(Certs().made);
  StartServer({"--cert", Certs().cert, "--key", Certs().key, "--user", "reporter", "--password", kPassword,
               "--auth-log", m_root + "/auth.log"});
  // The user setting is what makes Mailnote read its standard input at all; without it no login is
  // attempted.
  WriteSettings("security=starttls\nuser=reporter\nca_file=" + Certs().ca);
  // The line break is part of the test: ReadPassword has to strip it, or the login would fail.
  const MailRun run = Send("a@example.org", "", std::string(kPassword) + "\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(m_server.Count(), 1);
  EXPECT_EQ(ReadWholeFile(m_root + "/auth.log"), "reporter ok\n");

  // A wrong password is refused by the server, and neither password shows
  // in what the program says.
  const MailRun bad = Send("a@example.org", "", "wrong-one\n");
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.err.find("127.0.0.1:" + std::to_string(m_server.Port())), std::string::npos) << bad.err;
  // 535 is the SMTP reply to a failed login, which Send adds to the failure text.
  EXPECT_NE(bad.err.find("535"), std::string::npos) << bad.err;
  // Covers what both runs printed, the event log and the settings file.
  for (const std::string& text : {bad.err, run.err, Events(), ReadWholeFile(m_root + "/etc/keepline/mail.ini")}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("wrong-one"), std::string::npos);
  }
  EXPECT_EQ(m_server.Count(), 1);
}

TEST_F(Mailnote, ImplicitTlsWithTheTestCa) {
  ASSERT_TRUE(Certs().made);
  StartServer({"--cert", Certs().cert, "--key", Certs().key, "--tls"});
  // security=tls switches the URL to smtps, so the handshake comes before any SMTP line. The CA
  // file is needed because no system store knows the test CA.
  WriteSettings("security=tls\nca_file=" + Certs().ca);
  const MailRun run = Send("a@example.org", "");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(m_server.Count(), 1);
}

// Refusals: each ends with a non-zero exit, a line in the event log that
// names the server, and no mail.
TEST_F(Mailnote, AMailNotSentSaysSoInTheEventLog) {
  ASSERT_TRUE(Certs().made);
  // A port with nobody listening: bound, then closed.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bind was to port 0, so the kernel has picked a free one, and this call tells which.
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closedPort = ntohs(addr.sin_port);
  close(s);
  // A listener that never says a word: its wait is bounded by the timeout.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // addr still holds the port just closed; 0 asks for a new one.
  addr.sin_port = 0;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket even when nobody calls accept. Mailnote
  // therefore connects and then waits for a greeting that does not come, until timeout=1 ends the
  // wait.
  ASSERT_EQ(listen(silent, 4), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const int silentPort = ntohs(addr.sin_port);

  // The reason is a text that the logged line has to hold beside the server's name and port.
  struct Case {
    const char* label;
    std::vector<std::string> server;  // empty: no server of ours
    std::string settings;
    int port;                         // 0: our server's
    std::string recipients;
    const char* reason;
  } cases[] = {
      {"closed port", {}, "", closedPort, "a@example.org", "not sent"},
      {"silent server", {}, "timeout=1\n", silentPort, "a@example.org", "not sent"},
      {"550 to RCPT", {"--refuse", "no@example.org"}, "", 0, "a@example.org;no@example.org", "550"},
      {"bad certificate", {"--cert", Certs().cert, "--key", Certs().key}, "security=starttls\nca_file=" + Certs().otherCa,
       0, "a@example.org", "not sent"},
      {"no STARTTLS offered", {}, "security=starttls\n", 0, "a@example.org", "not sent"},
      {"header injection", {}, "", 0, "a@example.org\r\nBcc: all@example.org", "control characters"},
  };
  for (const Case& c : cases) {
    // Each case starts without a server, mailbox or event log, so a line or mail from the case
    // before cannot satisfy or spoil its checks.
    m_server.Stop();
    fs::remove_all(m_root + "/mailbox");
    fs::remove(m_root + "/events.log");
    if (c.port == 0) StartServer(c.server);
    const int port = c.port ? c.port : m_server.Port();
    // Written by hand and not through WriteSettings, which would put in the port of the test
    // server even for the cases that must not reach it.
    WriteWholeFile(m_root + "/etc/keepline/mail.ini", "[smtp]\nserver=127.0.0.1\nport=" + std::to_string(port) +
                                                          "\nfrom=backup@example.org\n" + c.settings);
    const MailRun run = Send(c.recipients, "");
    EXPECT_NE(run.exitCode, 0) << c.label;
    const std::string server = "127.0.0.1:" + std::to_string(port);
    const auto events = platform::ReadEventLogFile(m_root + "/events.log");
    bool logged = false;
    for (const auto& e : events) {
      const std::string text = e.strings.empty() ? "" : platform::ToUtf8(e.strings[0].str());
      // Type, source, server and reason have to meet in one entry; parts spread over several
      // entries do not count.
      logged = logged || (e.type == EVENTLOG_ERROR_TYPE && platform::ToUtf8(e.source.str()) == "Mailnote" &&
                          text.find(server) != std::string::npos && text.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c.label << ": " << run.err;
    // For the foreign ports the mailbox folder was removed and not created again, so Count would
    // have nothing to walk. In the 550 case one of two recipients is acceptable, and the 0 shows
    // that the refusal of the other stops the whole mail.
    if (c.port == 0) {
      EXPECT_EQ(m_server.Count(), 0) << c.label;
    }
  }
  // Closed after the loop, as the silent case needs the listener while it runs.
  close(silent);
}

// The engine's side: a file backup job through libAuxcore.so that asks for
// mail to a server that refuses it still ends well with its set, and its
// job log says why no mail went out.
TEST_F(Mailnote, ABackupJobWhoseMailFailsStillEndsWithItsSet) {
  using namespace backupjob_test;
  // The only recipient of the job is refused, so the mail is certain to fail while the backup
  // itself has no reason to.
  StartServer({"--refuse", "ops@example.org"});
  WriteTestPlatformIni(m_root);
  WriteSettings("");
  // WriteSettings names no user here, so Mailnote does not read a password from its input.
  WriteWholeFile(m_root + "/etc/keepline/mail.secret", "unused\n");
  chmod((m_root + "/etc/keepline/mail.secret").c_str(), 0600);
  // The library is loaded at run time and the job started through its exported symbol, so the test
  // goes through the same entry that other programs use.
  void* handle = dlopen(AUXCORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto start = reinterpret_cast<StartLocalBackupFn>(dlsym(handle, "StartLocalBackup"));
  ASSERT_NE(start, nullptr);
  WriteAll(m_root + "/src/a.txt", "alpha\n");
  fs::create_directories(m_root + "/dest");
  JobSpec job;
  job.id = 31;
  job.name = "Mailed";
  job.sources = {"C:\\src"};
  job.destination = "C:\\dest\\Mailed.QBS";
  std::string xml = JobXml(job);
  const std::size_t at = xml.find("<notification/>");
  ASSERT_NE(at, std::string::npos);
  // 15 is the length of "<notification/>". The assertion above guards the replace, which would
  // throw for a position past the end.
  xml.replace(at, 15, "<notification email=\"ops@example.org\"/>");
  // The file is named after job.id, the number that start is given below.
  WriteAll(DataFolder(m_root) + "/Jobs/31.bjf", xml);
  fs::create_directories(DataFolder(m_root) + "/Logs");

  JobCommandWord word{0};
  CLogLock lock;
  JobRunControl control;
  control.commandWord = &word;
  control.logLock = &lock;
  // The 0 is the point of the test: a mail that could not be sent must not turn the finished
  // backup into a failed one.
  EXPECT_EQ(start(job.id, &control), 0);
  const std::string status = ReadUtf16(ReportFolder(m_root, job, 0) / "PC1_C.txt");
  EXPECT_NE(status.find("KPL040"), std::string::npos) << status;
  EXPECT_TRUE(fs::exists(m_root + "/dest/Mailed_PC1_C.QBF"));
  const std::string log = ReadUtf16(DataFolder(m_root) + "/Logs/Vaultsvc.log");
  // This is the line that Report prints to standard error, found again in the job log together
  // with its "Mailnote: " prefix and the server's port.
  EXPECT_NE(log.find("Mailnote: mail to 127.0.0.1:" + std::to_string(m_server.Port()) + " not sent"), std::string::npos)
      << log;
  // The server's own reply code has to survive the way from libcurl through Mailnote into the log.
  EXPECT_NE(log.find("550"), std::string::npos) << log;
  EXPECT_EQ(m_server.Count(), 0);
}

}  // namespace
