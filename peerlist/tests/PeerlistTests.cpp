// The listing service as peers meet it: a real Peerlisthost on 127.0.0.1, in
// both concurrency modes, with a throw-away local account for logons.
#include "peerlist/tests/AgentTestSupport.h"

#include "platform/core/String.h"
#include "platform/eventlog/EventLog.h"
#include "testing/PrivateNetwork.h"
#include "testing/TestSupport.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using agenttest::AgentHost;
using agenttest::Client;
using keepline::testing::ReadWholeFile;
using keepline::testing::WaitUntil;
using keepline::testing::WriteWholeFile;

namespace {

// A complete reply ends with a line holding a single dot, which is where Client::Reply stops
// reading. k150 leaves the dot out because listing lines follow it, so an empty listing is k150
// plus ".\n".
constexpr char k500[] = "500 Syntax error, command unrecognized.\n.\n";
constexpr char k530[] = "530 Not logged in.\n.\n";
constexpr char k230[] = "230 User logged in, proceed.\n.\n";
constexpr char k250[] = "250 Requested file action okay, completed.\n.\n";
constexpr char k550[] = "550 Requested action not taken.\n.\n";
constexpr char k501[] = "501 Syntax error in parameters or arguments.\n.\n";
constexpr char k150[] = "150 File status okay; about to open data connection.\n";

// The line feeds are dropped, and the last one adds no empty element. A listing of n entries
// therefore gives n + 2 lines: the 150 line, the entries and the dot. An empty reply gives an
// empty vector, so tests check the size before they index.
std::vector<std::string> Lines(const std::string& reply) {
  std::vector<std::string> lines;
  std::istringstream in(reply);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fixture for the tests below: a temporary machine root, one local account and at most one current
// host. SetUp starts no host; a test does that itself, once the files and options the host needs
// are in place.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // The root comes first because the ini, the PAM file and every path helper below build on it.
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    // Others need read and traverse rights here. The host lists with the logged-on user's rights,
    // so a closed root would refuse folders below it whatever their own modes say.
    fs::permissions(m_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(m_root->Under("discs"));
    WriteWholeFile(m_root->Under("f.img"), std::string(4096, '\0'));
    // A, B and C share one folder, so a listing that shows only c: proves the letter range and not
    // a missing folder. host1 stands in two spellings to show that hosts are matched without
    // regard to case while each share keeps its own spelling.
    m_root->WritePlatformIni(
        "[drives]\nC=c\nA=c\nB=c\nE=;optical=discs\nF=;image=f.img\nT=/dev/shm\n"
        "[unc]\n\\\\host1\\docs=c\n\\\\HOST1\\music=c\n\\\\host2\\backup=c\n"
        "[eventlog]\nfile=eventlog.txt\n");
    agenttest::WriteAgentPamConfig(m_root->Path());
    m_user = std::make_unique<agenttest::ThrowawayUser>();
  }
  void TearDown() override {
    // The host goes first: its destructor waits for the process to end, so nothing still runs on
    // the account or the files when these are removed.
    m_host.reset();
    m_user.reset();
    m_root.reset();
  }

  // The new host is up before the assignment stops the old one, so on a second call both run for a
  // moment; they don't collide because port 0 takes a free port. Port() changes with the call, so
  // clients have to be opened anew afterwards.
  void StartHost(std::vector<std::string> options) { m_host = std::make_unique<AgentHost>(options); }
  std::uint16_t Port() const { return m_host->Port(); }
  std::string Logon(Client& client) { return client.Ask("logon " + m_user->Name() + " " + m_user->Password()); }
  // Only the inserted strings of the records are joined, one per line. Tests look for fragments in
  // them and do not depend on the order or number of records.
  std::string EventLogText() {
    std::string text;
    for (const platform::EventLogRecord& r : platform::ReadEventLogFile(m_root->Under("eventlog.txt")))
      for (const CString& s : r.strings) text += platform::ToUtf8(s.str()) + "\n";
    return text;
  }
  std::string Spool() const { return m_root->Under("var/lib/Peerlist/spool"); }
  // directory_iterator throws when the folder is missing, so this is for use once a host has made
  // the spool.
  std::size_t SpoolFiles() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Spool())) ++n;
    return n;
  }
  // A stand-in backup program: records its arguments and the file's first
  // line, then stays until it is killed.
  std::string StandIn() {
    const std::string path = m_root->Under("standin.sh");
    // A run adds one line: argument count, program, file, then the file's first 60 bytes without
    // line feeds, as in "1 <root>/standin.sh <spool>/job_... <?xml ...". With exec the sleep takes
    // over the shell's process id, so killing the process the host started ends the run and leaves
    // no child behind.
    WriteWholeFile(path, "#!/bin/sh\necho \"$# $0 $1 $(head -c 60 \"$1\" | tr -d '\\n')\" >> \"" + m_root->Under("runs") +
                             "\"\nexec sleep 600 </dev/null >/dev/null 2>&1\n");
    // owner_all brings the execute bit, without which the host could not start the script.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
  }
  // The file appears with the first run, so a missing one means no runs yet; without that check,
  // polling before the first run would try to read a file that is not there.
  std::vector<std::string> Runs() { return Lines(fs::exists(m_root->Under("runs")) ? ReadWholeFile(m_root->Under("runs")) : ""); }

  // Members are destroyed in reverse order, so this order of declaration gives host, user, root,
  // the same as TearDown.
  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  std::unique_ptr<agenttest::ThrowawayUser> m_user;
  std::unique_ptr<AgentHost> m_host;
};

// The parameter is the value for --concurrency. Tests written with TEST_P run once per mode and
// must hold in both; those on AgentTest run with the host's default.
class AgentModes : public AgentTest, public ::testing::WithParamInterface<const char*> {};

// The id goes into the attribute as it is, so callers can pass values that are no valid id, such
// as "-5" or "abc". The text ends with a line feed, so a "." appended by the caller stands on a
// line of its own and ends the upload.
std::string JobFile(const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job_def id=\"" + id +
         "\" name=\"n\" major_type=\"standard\" minor_type=\"1\">\n  <source/>\n</job_def>\n";
}

// A message catalog (.mo) holding `entries` (text, translation), in UTF-8.
std::string Catalog(std::vector<std::pair<std::string, std::string>> entries) {
  // The header entry of a .mo file names the charset of the translations, which gettext needs in
  // order to convert them.
  entries.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
  // gettext finds a text by binary search, so the entries must be in byte order. The header entry
  // is added before the sort so that it lands in its place too.
  std::sort(entries.begin(), entries.end());
  const std::uint32_t n = static_cast<std::uint32_t>(entries.size());
  // Strings begin after the 28-byte header and two tables of 8 bytes per entry. For one text plus
  // the header entry n is 2: the originals' table lies at 28, the translations' at 44 and the
  // strings at 60.
  const std::uint32_t start = 28 + 16 * n;
  // In order: magic number, format revision, number of entries, offsets of the two tables, then
  // size and offset of the hash table. Size 0 means there is none, which leaves gettext with the
  // binary search.
  std::vector<std::uint32_t> words = {0x950412de, 0, n, 28, 28 + 8 * n, 0, start};
  std::vector<std::uint32_t> tables[2];
  std::string strings;
  // Side 0 writes the texts and side 1 the translations, both in the same entry order, because the
  // format pairs them by index. The stored length leaves out the closing NUL, but the NUL has to
  // be in the file.
  for (int side = 0; side < 2; ++side)
    for (const auto& [text, translation] : entries) {
      const std::string& one = side == 0 ? text : translation;
      tables[side].push_back(static_cast<std::uint32_t>(one.size()));
      tables[side].push_back(start + static_cast<std::uint32_t>(strings.size()));
      strings += one + '\0';
    }
  // The header's 7 words plus 4 per entry must come to `start` bytes, or the string offsets point
  // wrong: for n = 2, 15 words are 60 bytes.
  for (const auto& table : tables) words.insert(words.end(), table.begin(), table.end());
  std::string bytes(words.size() * 4, '\0');
  std::memcpy(bytes.data(), words.data(), bytes.size());  // little-endian, as the machine
  return bytes + strings;
}


TEST_F(AgentTest, LogTextsComeFromTheCatalogOfTheEnvironmentsLanguage) {
  // A program folder of its own: the catalogs lie in "locale" beside the library.
  const std::string bin = m_root->Under("bin");
  const fs::path built = fs::path(KEEPLINE_PEERLISTHOST).parent_path();
  fs::create_directories(bin + "/locale/de/LC_MESSAGES");
  // Copying both files lets the test put a catalog beside the library without touching the build
  // folder.
  for (const char* file : {"Peerlisthost", "libPeerlist.so"}) fs::copy_file(built / file, bin + "/" + file);
  WriteWholeFile(bin + "/locale/de/LC_MESSAGES/Peerlist.mo",
                 Catalog({{"Initialize Peerlist at port %u\n", "Peerlist h\xC3\xB6rt an Port %u\n"}}));
  {
    // The host takes over the environment when it starts, so the variables are needed just for
    // this block and return to their old values before the client connects.
    keepline::testing::ScopedEnvVar all("LC_ALL", "C.UTF-8");
    keepline::testing::ScopedEnvVar language("LANGUAGE", "de");
    m_host = std::make_unique<AgentHost>(std::vector<std::string>{}, 0, "127.0.0.1", bin + "/Peerlisthost");
  }
  Client client(Port());
  EXPECT_EQ(client.Ask("frob"), "500 Syntax error, command unrecognized.\n.\n");
  // The log must hold the translated text with the port filled in for %u, and the untranslated
  // text must be absent. \xC3\xB6 is the UTF-8 form of an o with two dots, so this also shows that
  // the charset survived.
  const std::string log = EventLogText();
  EXPECT_NE(log.find("Peerlist h\xC3\xB6rt an Port " + std::to_string(Port())), std::string::npos) << log;
  EXPECT_EQ(log.find("Initialize Peerlist"), std::string::npos) << log;
  EXPECT_EQ(log.find("libintl"), std::string::npos) << log;
}

// All requests of the two tables go over one connection in order, so each must leave it usable and
// in step; a wrong logon does not close it.
TEST_P(AgentModes, RequestsGetTheirExactRepliesBeforeAndAfterLogon) {
  StartHost({"--concurrency", GetParam()});
  fs::create_directories(m_root->OnC("two words"));
  WriteWholeFile(m_root->OnC("two words/f.txt"), "abc");
  Client client(Port());
  ASSERT_TRUE(client.Connected());
  // The command word is judged before the logon: "frob" gets 500 while a known command gets 530.
  // "lists" shows that a known word with more letters behind it is no match, "LS" that case does
  // not matter.
  const struct {
    std::string request;
    const char* reply;
  } before[] = {
      {"", k500},          {"   ", k500},       {"frob", k500},          {"lists", k500},
      {"LS", k530},        {"ls /", k530},      {"ls \"C:\\two words\"", k530}, {"ls -tjob", k530},
      {"ls -tfoo", k530},  {"logon -tjob a b", ".\n"}, {"logoff -tjob", ".\n"}, {"kill", k530},
      {"kill 7 8", k530},  {"logon", "530 Not logged in.\n.\n"},
      {"logon " + m_user->Name() + " wrong", k530},
  };
  for (const auto& r : before) EXPECT_EQ(client.Ask(r.request), r.reply) << "request '" << r.request << "'";

  ASSERT_EQ(Logon(client), k230);
  // Here kill is refused with 550 even without a job number, since this host has no operator
  // group. The right is checked before the arguments; with the right, the same bare kill gets 501,
  // as the next test shows.
  const struct {
    const char* request;
    const char* reply;
  } after[] = {
      {"", k500}, {"frob", k500}, {"lists", k500}, {"ls -tfoo", ".\n"}, {"list -t foo C:\\", ".\n"},
      {"logon -tjob", ".\n"}, {"kill", k550}, {"kill 7 8", k550}, {"ls -tjob", "150 File status okay; about to open data connection.\n.\n"},
  };
  for (const auto& r : after) EXPECT_EQ(client.Ask(r.request), r.reply) << "request '" << r.request << "'";

  // A quoted path with a blank is one word; unquoted, only its first word counts.
  const std::vector<std::string> quoted = Lines(client.Ask("LS \"C:\\two words\""));
  ASSERT_EQ(quoted.size(), 3u);
  EXPECT_EQ(quoted[0] + "\n", k150);
  // Eight digits and a blank open the line. 00000020 is what a file shows; a folder shows
  // 00000010.
  EXPECT_EQ(quoted[1].substr(0, 9), "00000020 ");
  EXPECT_EQ(quoted[1].substr(quoted[1].size() - 6), " f.txt");
  EXPECT_EQ(client.Ask("ls C:\\two words"), k550) << "there is no folder C:\\two";
  // A backslash before the closing quote does not escape it: both forms name the same folder and
  // give the same reply.
  EXPECT_EQ(client.Ask("ls \"C:\\two words\\\""), client.Ask("ls \"C:\\two words\""));

  // Logging off keeps the connection open but takes the right to list away, so the next ls on it
  // gets 530 again.
  EXPECT_EQ(client.Ask("logoff"), k230);
  EXPECT_EQ(client.Ask("ls"), k530);
  // The 221 reply has no dot line. Reply returns here because the host closes the connection.
  EXPECT_EQ(client.Ask("quit"), "221 Service closing control connection.\n");
  EXPECT_TRUE(client.ClosedByPeer());

  Client other(Port());
  EXPECT_EQ(other.Ask("Quit"), "221 Service closing control connection.\n");
  const std::string log = EventLogText();
  EXPECT_NE(log.find("Initialize Peerlist at port " + std::to_string(Port())), std::string::npos);
  EXPECT_NE(log.find("Unable to logon user '" + m_user->Name() + "'"), std::string::npos);
  EXPECT_NE(log.find(") closes connection."), std::string::npos);
  EXPECT_EQ(log.find(m_user->Password()), std::string::npos) << "a password reached the log";
}

TEST_P(AgentModes, RunsOfOneJobFollowEachOtherAndTheSpoolEndsEmpty) {
  // The operator group is the account's own supplementary group, which is what allows this user to
  // upload and kill.
  StartHost({"--concurrency", GetParam(), "-b", StandIn(), "--operator-group", m_user->Group()});
  Client client(Port());
  ASSERT_EQ(Logon(client), k230);
  EXPECT_EQ(client.Ask("backup\n" + JobFile("7") + "."), k250);
  // Without this wait the second upload could arrive before the first run has begun, and the
  // checks on a running and a waiting job would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 1; }, 30));
  // A second upload of job 7 is accepted while the first runs, but it waits: the job list below
  // still has one entry, while the spool holds two files.
  EXPECT_EQ(client.Ask("backup\n" + JobFile("7") + "."), k250);
  const std::vector<std::string> listed = Lines(client.Ask("ls -tjob"));
  ASSERT_EQ(listed.size(), 3u);
  // A job line is "7 <pid>", so the process id starts at index 2.
  const std::string firstPid = listed[1].substr(2);
  EXPECT_EQ(listed[1].substr(0, 2), "7 ");
  // Signal 0 is not delivered; the call just reports whether the process exists.
  EXPECT_EQ(::kill(std::stoi(firstPid), 0), 0) << "the listed process runs";
  // Two arguments exactly: the program and its file, which lies in the spool.
  const std::string run = Runs()[0];
  // The line starts with the shell's argument count, so "1 " means the program got the spool file
  // and nothing more.
  EXPECT_EQ(run.substr(0, 2), "1 ");
  EXPECT_NE(run.find(Spool() + "/job_"), std::string::npos) << run;
  EXPECT_EQ(SpoolFiles(), 2u);

  // One matching id is enough for 250: job 8 does not exist, and killing it alone gets 550 further
  // down. Killing the current run lets the waiting one start.
  EXPECT_EQ(client.Ask("kill 7 8"), k250);
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2; }, 30));
  std::vector<std::string> again;
  // The job number stays 7, so a changed line means a new process id. The size is checked first
  // because the list may be empty between the two runs, and again[1] would then be the dot.
  ASSERT_TRUE(WaitUntil([&] {
    again = Lines(client.Ask("ls -tjob"));
    return again.size() == 3 && again[1] != listed[1];
  }, 30));
  // Both uploads have the same content, so the comparison stops at " <", where the recorded
  // content begins. What is left is count, program and file name, and the last must differ.
  EXPECT_NE(Runs()[1].substr(0, Runs()[1].find(" <")), run.substr(0, run.find(" <"))) << "each run has a file of its own";
  // The first run's file is gone once the run has ended; the file left belongs to the second.
  EXPECT_EQ(SpoolFiles(), 1u);
  EXPECT_EQ(client.Ask("kill 8"), k550);
  EXPECT_EQ(client.Ask("kill"), k501);
  EXPECT_EQ(client.Ask("kill 7"), k250);
  EXPECT_TRUE(WaitUntil([&] { return client.Ask("ls -tjob") == std::string(k150) + ".\n"; }, 30));
  EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }, 30));
  // Killing the last run must not start another, so the count stays at two.
  EXPECT_EQ(Runs().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, AgentModes, ::testing::Values("REACTIVE", "THREAD"));

TEST_F(AgentTest, UploadsThatMustNotRunNeverRunAndLeaveNothing) {
  const std::string secret = m_root->Under("secret.txt");
  // The file is readable by its owner alone and serves as the target of the external entity below.
  // Its text must not turn up in the log, where a parser that resolved the entity could carry it
  // through the job's id or name.
  WriteWholeFile(secret, "TOP-SECRET-LINE\n");
  ::chmod(secret.c_str(), 0600);
  StartHost({"-b", StandIn(), "--operator-group", m_user->Group(), "--spool-cap", "4096"});

  {  // Not logged on: the upload is read and dropped, and the stream stays in step.
    Client client(Port());
    EXPECT_EQ(client.Ask("backup\n" + JobFile("3") + "."), k530);
    // Had the lines of the refused upload been taken as requests, their replies would still be
    // waiting and this ask would read one of them instead of its own 530.
    EXPECT_EQ(client.Ask("ls"), k530);
  }
  {  // Logged on without the operator group: refused.
    StartHost({"-b", StandIn(), "--spool-cap", "4096"});
    Client client(Port());
    ASSERT_EQ(Logon(client), k230);
    EXPECT_EQ(client.Ask("backup\n" + JobFile("3") + "."), k550);
    EXPECT_EQ(client.Ask("kill 3"), k550);
    // The operator setting is needed again for the rest of the test. The clients below are opened
    // after this line because the new host has another port.
    StartHost({"-b", StandIn(), "--operator-group", m_user->Group(), "--spool-cap", "4096"});
  }
  Client client(Port());
  ASSERT_EQ(Logon(client), k230);
  const std::string entity = "<?xml version=\"1.0\"?>\n<!DOCTYPE job_def [<!ENTITY s SYSTEM \"file://" + secret +
                             "\">]>\n<job_def id=\"&s;\" name=\"&s;\"/>\n";
  // Resolved in full, the name would grow by eight at each level: a is 10 characters, b 80, c 640,
  // d 5120. The file itself stays below the spool cap of 4096, so the cap does not catch it and
  // the parser has to.
  const std::string nested =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE job_def [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n<job_def id=\"5\" name=\"&d;\"/>\n";
  // 250 says only that the upload was taken in; its content is judged afterwards. So the proof
  // that a bad job did not run lies in the checks after the loop. An empty upload or one over the
  // cap (5001 bytes against 4096) is refused at once with 550.
  const struct {
    const char* what;
    std::string file;
    const char* reply;
  } uploads[] = {
      {"empty", "", k550},
      {"too big", std::string(5000, 'x') + "\n", k550},
      {"external entity", entity, k250},
      {"nested entities", nested, k250},
      {"id 0", JobFile("0"), k250},
      {"id -5", JobFile("-5"), k250},
      {"id abc", JobFile("abc"), k250},
      {"no job_def", "<?xml version=\"1.0\"?>\n<other id=\"4\"/>\n", k250},
      {"not XML", "<job_def id=\"4\"\n", k250},
  };
  for (const auto& u : uploads) EXPECT_EQ(client.Ask("backup\n" + u.file + "."), u.reply) << u.what;
  // The emptying of the spool is awaited first: it shows that the host is done with the files, and
  // only then does an empty run list mean something.
  EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }, 30));
  EXPECT_TRUE(Runs().empty());

  {  // An upload cut by the peer is dropped.
    Client cut(Port());
    ASSERT_EQ(Logon(cut), k230);
    ASSERT_TRUE(cut.Send("backup\n" + JobFile("9")));
    // The part sent so far is seen in the spool before the block closes the connection. The later
    // count of 0 therefore means the file was removed, not that it never arrived.
    ASSERT_TRUE(WaitUntil([&] { return SpoolFiles() == 1; }, 30));
  }
  EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }, 30));
  EXPECT_EQ(client.Ask("ls -tjob"), std::string(k150) + ".\n");
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(EventLogText().find("TOP-SECRET"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(Spool().c_str(), &st), 0);
  // The mask cuts off the file type bits. Mode 0700 keeps other local accounts from reading
  // uploaded jobs.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AgentTest, HostilePeersAreCutOffWithoutStallingTheOthers) {
  StartHost({"--max-connections", "40"});
  // Taken before the test's own clients connect, as the mark the host must come back to once they
  // are gone.
  const std::size_t baseline = m_host->OpenDescriptors();
  {  // 1 MiB without a line feed: the 500 line and the end of the connection.
    Client flood(Port());
    Client other(Port());
    // The result is left unchecked because the host may close the connection before the whole MiB
    // is taken, and the send then fails.
    flood.Send(std::string(1 << 20, 'a'));
    EXPECT_TRUE(flood.ClosedByPeer());
    EXPECT_EQ(other.Ask("frob"), k500);
  }
  {  // Half a line and then silence does not hold up a second peer.
    Client half(Port());
    ASSERT_TRUE(half.Send("ls C:\\wai"));
    Client second(Port());
    EXPECT_EQ(second.Ask("ls"), k530);
    // The two pieces form one request, "ls C:\waiting", and must get one reply. It is 530 because
    // this peer has not logged on.
    EXPECT_TRUE(half.Send("ting\n"));
    EXPECT_EQ(half.Reply(), k530);
  }
  {  // 2,000 connections opened and dropped; those over the cap are closed at once.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::unique_ptr<Client>> batch;
      for (int i = 0; i < 100; ++i) batch.push_back(std::make_unique<Client>(Port()));
      // Asking takes time, so it is done in the first round only; the other rounds just open 100
      // connections and drop them when `batch` goes out of scope.
      if (round == 0) {
        int closed = 0;
        for (auto& c : batch) closed += c->ClosedByPeer(0) ? 0 : 0;
        (void)closed;
        EXPECT_TRUE(batch.back()->ClosedByPeer()) << "the 100th of 100 at once is over the cap of 40";
        EXPECT_EQ(batch.front()->Ask("frob"), k500);
      }
    }
    // Once the host has let the dropped ones go (the per-address limit
    // counts them until then), a new peer is served. Its sockets close a
    // moment before a connection leaves the count, so a peer refused in
    // that moment tries again.
    EXPECT_TRUE(WaitUntil([&] { return m_host->OpenDescriptors() <= baseline; }, 30))
        << m_host->OpenDescriptors() << " descriptors, " << baseline << " before";
    std::string answer;
    EXPECT_TRUE(WaitUntil([&] {
      Client after(Port());
      return (answer = after.Ask("frob")) == k500;
    }, 30)) << "a new peer is still refused: \"" << answer << "\"";
  }
  EXPECT_TRUE(m_host->Running());
}

// Unfinished input does not count as activity for good: the peer that sent "ls" without a line
// feed is closed like the silent one. A new peer is served afterwards.
TEST_P(AgentModes, IdlePeersAreClosedAfterTheIdleTime) {
  StartHost({"--concurrency", GetParam(), "-i", "1"});
  Client idle(Port());
  Client half(Port());
  ASSERT_TRUE(half.Send("ls"));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(half.ClosedByPeer());
  Client busy(Port());
  EXPECT_EQ(busy.Ask("frob"), k500);
}

TEST_F(AgentTest, ListingsShowTheFileSystemWithTheUsersRights) {
  StartHost({});
  const std::string tree = m_root->OnC("tree");
  fs::create_directories(tree + "/sub folder");
  WriteWholeFile(tree + "/with blank.txt", "12345");
  WriteWholeFile(tree + "/caf\xC3\xA9 \xE2\x82\xAC.bin", std::string(70000, 'z'));
  WriteWholeFile(tree + "/theirs.txt", "t");
  // A group of -1 leaves the group unchanged, so the file differs from its neighbours in its owner
  // alone.
  ASSERT_EQ(::chown((tree + "/theirs.txt").c_str(), m_user->Uid(), static_cast<gid_t>(-1)), 0);
  // The two closed folders test both directions: the user's own with mode 0700 must be listed, the
  // other with the same mode must be refused. Together they show that the listing uses the user's
  // rights and not the host's.
  const std::string own = m_root->OnC("own");
  fs::create_directories(own);
  WriteWholeFile(own + "/mine", "m");
  ASSERT_EQ(::chown(own.c_str(), m_user->Uid(), static_cast<gid_t>(-1)), 0);
  ::chmod(own.c_str(), 0700);
  const std::string closed = m_root->OnC("rootonly");
  fs::create_directories(closed);
  WriteWholeFile(closed + "/hidden", "h");
  ::chmod(closed.c_str(), 0700);

  Client client(Port());
  ASSERT_EQ(Logon(client), k230);
  std::map<std::string, std::string> byName;
  for (const std::string& line : Lines(client.Ask("ls \"C:\\tree\""))) {
    if (line.rfind("150 ", 0) == 0 || line == ".") continue;
    // attributes owner group size date time name
    std::istringstream in(line);
    std::string attributes, owner, group, size, date, time;
    in >> attributes >> owner >> group >> size >> date >> time;
    std::string name;
    // Names may hold blanks, so the rest of the line is the name. The extraction before it stops
    // at the blank after the time, which substr(1) then takes off.
    std::getline(in, name);
    byName[name.substr(1)] = line;
    // Each entry's own owner, not the logged-on user.
    struct stat st {};
    ASSERT_EQ(::lstat((tree + "/" + name.substr(1)).c_str(), &st), 0) << line;
    EXPECT_EQ(owner, st.st_uid == 0 ? "root" : m_user->Name()) << line;
    // The group column reads the same for these entries whatever group the file has on disk.
    EXPECT_EQ(group, "administrator");
  }
  // The attributes take 8 digits and a blank, so the owner begins at index 9. The blank compared
  // after the name makes sure that the whole name matched and not just its beginning.
  EXPECT_EQ(byName["theirs.txt"].substr(9, m_user->Name().size() + 1), m_user->Name() + " ") << byName["theirs.txt"];
  EXPECT_EQ(byName["with blank.txt"].substr(9, 5), "root ") << byName["with blank.txt"];
  ASSERT_EQ(byName.size(), 4u);
  // Size, time and name are checked as one piece, such as " 5 <date> <time> with blank.txt". Times
  // are in UTC, and a folder shows size 0 rather than the size stat gives.
  for (const auto& [name, line] : byName) {
    struct stat st {};
    ASSERT_EQ(::stat((tree + "/" + name).c_str(), &st), 0) << name;
    char when[32];
    std::tm utc{};
    ::gmtime_r(&st.st_mtime, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    const std::string size = S_ISDIR(st.st_mode) ? "0" : std::to_string(st.st_size);
    EXPECT_NE(line.find(" " + size + " " + when + " " + name), std::string::npos) << line;
    EXPECT_EQ(line.substr(0, 8), S_ISDIR(st.st_mode) ? "00000010" : "00000020") << line;
  }
  // A folder the user may not read, or one that is not there, is refused.
  EXPECT_EQ(client.Ask("ls C:\\rootonly"), k550) << "the user may not read it";
  EXPECT_EQ(client.Ask("ls \"C:\\no such folder\""), k550);
  EXPECT_EQ(client.Ask("ls C:\\tree\\theirs.txt"), k550) << "a file is no folder";
  {  // An empty folder is listed as empty.
    fs::create_directories(m_root->OnC("empty"));
    EXPECT_EQ(client.Ask("ls C:\\empty"), std::string(k150) + ".\n");
  }
  {  // A folder of thousands of entries (several sends' worth) comes whole and in order.
    const std::string many = m_root->OnC("many");
    fs::create_directories(many);
    // Each name has 86 characters (five digits, a blank and 80 times m), so the names alone come
    // to 258,000 bytes. The leading zeros make the order by name the same as the order by number.
    for (int i = 0; i < 3000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "/%05d ", i);
      WriteWholeFile(many + name + std::string(80, 'm'), "");
    }
    const std::vector<std::string> lines = Lines(client.Ask("ls C:\\many", 60));
    ASSERT_EQ(lines.size(), 3002u);
    EXPECT_EQ(lines.front(), std::string(k150).substr(0, std::strlen(k150) - 1));
    EXPECT_EQ(lines.back(), ".");
    // Seven samples from 0 to 2994 stand for the whole. Entry i is on line i + 1 because the 150
    // line comes first.
    for (int i = 0; i < 3000; i += 499) {
      char name[16];
      std::snprintf(name, sizeof name, "%05d ", i);
      EXPECT_NE(lines[static_cast<std::size_t>(i) + 1].find(" " + std::string(name) + std::string(80, 'm')),
                std::string::npos)
          << lines[static_cast<std::size_t>(i) + 1];
    }
  }
  EXPECT_EQ(Lines(client.Ask("ls C:\\own")).size(), 3u);

  // Drives: C: to Z: only; tmpfs is a ramdisk; the empty optical and the raw-only drive are absent.
  const std::vector<std::string> drives = Lines(client.Ask("ls"));
  {  // "/" lists the same drives (free space moves on a shared machine: up to the totals).
    // A drive line has seven fields with the free space last. The loop goes to the sixth blank,
    // the one after the total, and cuts there. A line with fewer blanks, such as the dot, leaves
    // `pos` at npos and is kept whole.
    auto upToTotal = [](const std::vector<std::string>& lines) {
      std::vector<std::string> heads;
      for (const std::string& line : lines) {
        std::size_t pos = 0;
        for (int blanks = 0; blanks < 6 && pos != std::string::npos; ++blanks) pos = line.find(' ', pos + 1);
        heads.push_back(line.substr(0, pos));
      }
      return heads;
    };
    EXPECT_EQ(upToTotal(Lines(client.Ask("ls /"))), upToTotal(drives));
  }
  // The 150 line, c:, t: and the dot; this is checked first because the lines below index into the
  // vector.
  ASSERT_EQ(drives.size(), 4u) << client.Ask("ls");
  EXPECT_EQ(drives[0] + "\n", k150);
  std::istringstream c(drives[1]);
  std::string root, type, serial, flags, fsName, total, free;
  c >> root >> type >> serial >> flags >> fsName >> total >> free;
  EXPECT_EQ(root, "c:\\");
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(m_root->OnC().c_str(), &vfs), 0);
  // statvfs counts f_blocks in units of f_frsize, so the product with f_bsize could be wrong. The
  // cast widens the count before the multiplication.
  EXPECT_EQ(total, std::to_string(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize));
  EXPECT_EQ(serial.size(), 8u);
  EXPECT_EQ(drives[2].substr(0, 12), "t:\\ ramdisk ");
  EXPECT_NE(drives[2].find(" tmpfs "), std::string::npos);
  EXPECT_EQ(drives[3], ".");

  // Doubled slashes, a trailing slash, a "." step and another case all lead to the same place. An
  // unknown group gives an empty listing, not a 550.
  const struct {
    const char* request;
    std::vector<std::string> lines;
  } network[] = {
      {"ls \"Microsoft Windows Network\"", {"WORKGROUP"}},
      {"ls \"Microsoft Windows Network/WORKGROUP\"", {"\\\\host1", "\\\\host2"}},
      {"ls \"Microsoft Windows Network//workgroup/\"", {"\\\\host1", "\\\\host2"}},
      {"ls \"Microsoft Windows Network/./\\\\HOST1\"", {"\\\\host1\\docs", "\\\\HOST1\\music"}},
      {"ls \"Microsoft Windows Network/OTHER\"", {}},
  };
  for (const auto& n : network) {
    // Two characters are left off the array: its NUL and the line feed, which Lines drops as well.
    std::vector<std::string> expected = {std::string(k150, sizeof k150 - 2)};
    expected.insert(expected.end(), n.lines.begin(), n.lines.end());
    expected.push_back(".");
    EXPECT_EQ(Lines(client.Ask(n.request)), expected) << n.request;
  }
}


constexpr std::uint32_t Loopback(unsigned last) { return 0x7F000000u | last; }

// Milliseconds since `start`.
long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}


TEST_F(AgentTest, WrongLogonsOfOtherPeersDoNotHoldAListing) {
  // PAM as most machines have it: pam_unix pauses 2 s after a wrong password.
  WriteWholeFile(m_root->Under("etc/pam.d/keepline-agent"), "auth required pam_unix.so\naccount required pam_unix.so\n");
  StartHost({});
  fs::create_directories(m_root->OnC("small"));
  WriteWholeFile(m_root->OnC("small/a.txt"), "a");
  Client lister(Port());
  // The lister logs on before the wrong logons start, so that what is timed is its listings and
  // not a wait for its own logon.
  ASSERT_EQ(Logon(lister), k230);

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> guessers;
  for (unsigned g = 0; g < 4; ++g)
    guessers.emplace_back([&, g] {
      Client guesser(Port(), Loopback(1), Loopback(2 + g));
      while (!stop && guesser.Connected()) {
        if (!guesser.Send("logon " + m_user->Name() + " wrong" + std::to_string(g) + "\n")) break;
        ++asked;
        guesser.Reply(30);
      }
    });
  // Timing starts once four guesses have gone out; otherwise the first listings could run on an
  // idle host.
  ASSERT_TRUE(WaitUntil([&] { return asked >= 4; }, 30));
  std::vector<long long> times;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> lines = Lines(lister.Ask("ls C:\\small"));
    times.push_back(MillisecondsSince(start));
    EXPECT_EQ(lines.size(), 3u);
  }
  stop = true;
  for (auto& t : guessers) t.join();
  std::sort(times.begin(), times.end());
  // Nothing of the password checks waits on the thread that serves the others.
  EXPECT_LT(times[times.size() / 2], 100) << "median of 20 listings, in ms";
  EXPECT_LT(times[times.size() - 3], 100) << "all but the two slowest of 20 listings, in ms";
  EXPECT_LT(times.back(), 1000) << "the slowest listing, in ms";
}

TEST_P(AgentModes, LogonGuessesOfOnePeerAreSlowedAndOthersAreNot) {
  StartHost({"--concurrency", GetParam()});
  // Six wrong logons at once from one peer (this process's user, on
  // loopback), each on a connection of its own.
  std::vector<std::unique_ptr<Client>> guessers;
  // The connections are open before the clock starts, so the times measured cover the logons
  // alone.
  for (int i = 0; i < 6; ++i) guessers.push_back(std::make_unique<Client>(Port(), Loopback(1), Loopback(20)));
  const auto start = std::chrono::steady_clock::now();
  for (auto& g : guessers) ASSERT_TRUE(g->Send("logon " + m_user->Name() + " wrong\n"));
  std::vector<long long> answered;
  std::vector<std::thread> readers;
  std::mutex lock;
  for (auto& g : guessers)
    readers.emplace_back([&, client = g.get()] {
      const std::string reply = client->Reply(60);
      std::lock_guard<std::mutex> guard(lock);
      answered.push_back(reply == k530 ? MillisecondsSince(start) : -1);
    });
  // Another peer (on loopback, another local user) is not held up by them.
  Client other(Port(), Loopback(1), Loopback(21), m_user->Uid());
  EXPECT_EQ(Logon(other), k230);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_LT(answered.size(), 6u) << "the right logon of another peer came after every guess";
  }
  for (auto& t : readers) t.join();
  std::sort(answered.begin(), answered.end());
  ASSERT_EQ(answered.size(), 6u);
  EXPECT_GE(answered.front(), 0) << "every guess is answered 530";
  // Each guess under way or failed pushes the next turn out: 0, 0, 0.25,
  // 0.75, 1.75, 3.75 s; a load can only make them later.
  EXPECT_GE(answered[4], 1500) << "the fifth answer, in ms";
  EXPECT_GE(answered[5], 3000) << "the sixth answer, in ms";
  // The same peer with the right password still gets in.
  Client same(Port(), Loopback(1), Loopback(20));
  EXPECT_EQ(Logon(same), k230);
}

// Every local user connects from 127.0.0.1: the connection share is each
// user's own, so that one user's idle connections shut no other user out.
TEST_P(AgentModes, OneLocalUsersIdleConnectionsShutNoOtherLocalUserOut) {
  // Declared before the clients, so it is destroyed after them and the account is removed when
  // their sockets are closed.
  agenttest::ThrowawayUser other;
  StartHost({"--concurrency", GetParam()});
  // B takes its whole share (a quarter of 64) and leaves it idle.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<Client>(Port(), Loopback(1), 0, other.Uid()));
    // A connect can succeed in the kernel's queue before the host has accepted it. The reply
    // proves that this connection is served and counts toward the share.
    ASSERT_EQ(idle.back()->Ask("frob"), k500) << i;
  }
  // No more for B, not even from another loopback address.
  Client over(Port(), Loopback(1), Loopback(40), other.Uid());
  EXPECT_TRUE(over.ClosedByPeer()) << "a seventeenth connection of one user";
  // A is served, and logs on.
  Client mine(Port(), Loopback(1), 0, m_user->Uid());
  EXPECT_EQ(mine.Ask("frob"), k500) << "another user's idle connections shut this one out";
  EXPECT_EQ(Logon(mine), k230);
  EXPECT_EQ(idle.front()->Ask("frob"), k500) << "B's own stay served";
}

// The same for the logon back-off: one user's wrong logons, whatever name
// they try, do not hold another user's right one; they still slow the user.
TEST_P(AgentModes, OneLocalUsersWrongLogonsHoldNoOtherLocalUsersLogon) {
  agenttest::ThrowawayUser other;
  StartHost({"--concurrency", GetParam()});
  std::vector<std::unique_ptr<Client>> guessers;
  for (int i = 0; i < 7; ++i) guessers.push_back(std::make_unique<Client>(Port(), Loopback(1), 0, other.Uid()));
  // Connected and answered before the guesses start, so the time taken later is that of the logon
  // alone.
  Client mine(Port(), Loopback(1), 0, m_user->Uid());
  ASSERT_EQ(mine.Ask("frob"), k500);
  // Six wrong logons of B at once, for its own name and for A's.
  const auto start = std::chrono::steady_clock::now();
  // Odd turns try the fixture user's name and even ones the other user's, three each. If failures
  // were held against the name, the fixture user's own logon would be slowed too.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(
        guessers[i]->Send("logon " + (i % 2 ? m_user->Name() : other.Name()) + " wrong" + std::to_string(i) + "\n"));
  std::vector<long long> answered;
  std::vector<std::thread> readers;
  std::mutex lock;
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&, client = guessers[i].get()] {
      const std::string reply = client->Reply(60);
      std::lock_guard<std::mutex> guard(lock);
      answered.push_back(reply == k530 ? MillisecondsSince(start) : -1);
    });
  // While B's guesses are under way, A's right password goes through at once.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !answered.empty();
  }, 30));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Logon(mine), k230);
  EXPECT_LT(MillisecondsSince(asked), 1500) << "A's right logon, in ms";
  for (auto& t : readers) t.join();
  std::sort(answered.begin(), answered.end());
  ASSERT_EQ(answered.size(), 6u);
  EXPECT_GE(answered.front(), 0) << "every guess is answered 530";
  // B is slowed as before: 0, 0, 0.25, 0.75, 1.75, 3.75 s at the least.
  EXPECT_GE(answered[4], 1500) << "B's fifth answer, in ms";
  EXPECT_GE(answered[5], 3000) << "B's sixth answer, in ms";
  // Even B's own right password waits for B's turn, from any loopback address.
  Client moved(Port(), Loopback(1), Loopback(41), other.Uid());
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(moved.Ask("logon " + other.Name() + " " + other.Password()), k230);
  EXPECT_GE(MillisecondsSince(again), 1000) << "B's right logon after its six wrong ones, in ms";
}

// Away from loopback a peer is its address and the name it logs on as:
// wrong logons for one name from a host hold not another name's right
// logon from that host.
TEST_P(AgentModes, WrongLogonsFromAnAddressHoldOnlyTheNameTheyTry) {
  // The other host: an address of a network namespace of the test's own,
  // which the agent (started from here) shares.
  keepline::testing::PrivateNetwork network;
  ASSERT_TRUE(network.Made()) << network.Failure();
  ASSERT_TRUE(network.Ip({"addr", "add", "192.0.2.7/32", "dev", "lo"})) << network.Failure();
  constexpr std::uint32_t kHost = 0xC0000207;
  agenttest::ThrowawayUser other;
  // Built directly because StartHost takes no address. It has to come after the namespace and the
  // address are made, since the host must listen on that address.
  m_host = std::make_unique<AgentHost>(std::vector<std::string>{"--concurrency", GetParam()}, 0, "192.0.2.7");
  std::vector<std::unique_ptr<Client>> guessers;
  for (int i = 0; i < 6; ++i) guessers.push_back(std::make_unique<Client>(Port(), kHost));
  // Guessers and this client share the address and the local user; what sets them apart is the
  // name they log on with.
  Client mine(Port(), kHost);
  ASSERT_EQ(mine.Ask("frob"), k500);
  const auto start = std::chrono::steady_clock::now();
  // All six guesses go to the other account's name, so the delays add up on that name.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(guessers[i]->Send("logon " + other.Name() + " wrong" + std::to_string(i) + "\n"));
  std::vector<long long> answered;
  std::vector<std::thread> readers;
  std::mutex lock;
  for (int i = 0; i < 6; ++i)
    readers.emplace_back([&, client = guessers[i].get()] {
      const std::string reply = client->Reply(60);
      std::lock_guard<std::mutex> guard(lock);
      answered.push_back(reply == k530 ? MillisecondsSince(start) : -1);
    });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !answered.empty();
  }, 30));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Logon(mine), k230);
  EXPECT_LT(MillisecondsSince(asked), 1500) << "another name's right logon from the host, in ms";
  for (auto& t : readers) t.join();
  std::sort(answered.begin(), answered.end());
  ASSERT_EQ(answered.size(), 6u);
  EXPECT_GE(answered.front(), 0) << "every guess is answered 530";
  EXPECT_GE(answered[5], 3000) << "the sixth guess, in ms";
  // The name guessed at waits for its turn there.
  Client same(Port(), kHost);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(same.Ask("logon " + other.Name() + " " + other.Password()), k230);
  EXPECT_GE(MillisecondsSince(again), 1000) << "the guessed name's right logon, in ms";
}

TEST_P(AgentModes, SilentPeersThatNeverLogOnAreClosedAndNewPeersServed) {
  StartHost({"--concurrency", GetParam(), "--logon-idle", "1"});
  Client kept(Port(), Loopback(1), Loopback(99));
  ASSERT_EQ(Logon(kept), k230);
  // As many silent peers as are served at once, each from an address of its own.
  std::vector<std::unique_ptr<Client>> silent;
  for (unsigned i = 0; i < 63; ++i) silent.push_back(std::make_unique<Client>(Port(), Loopback(1), Loopback(100 + i)));
  // The silent peers share one deadline of 30 s instead of having 30 s each, which would add up
  // over 63 clients. Once it has passed, the rest still get one second each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (auto& c : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(c->ClosedByPeer(std::max<int>(1, static_cast<int>(left.count())))) << "a silent peer stays";
  }
  Client fresh(Port(), Loopback(1), Loopback(200));
  EXPECT_EQ(fresh.Ask("frob"), k500);
  // The logged-on peer was silent as long, and stays.
  EXPECT_EQ(kept.Ask("ls -tjob"), std::string(k150) + ".\n");
}

TEST_F(AgentTest, OnePeerCannotTakeEveryConnection) {
  StartHost({"--max-connections", "20"});
  // A quarter of the connections for one peer (this process's user, on loopback).
  std::vector<std::unique_ptr<Client>> mine;
  // A quarter of 20 is 5. Each connection is asked something so that it is known to be counted
  // before the next one opens.
  for (int i = 0; i < 5; ++i) {
    mine.push_back(std::make_unique<Client>(Port(), Loopback(1), Loopback(30)));
    EXPECT_EQ(mine.back()->Ask("frob"), k500) << i;
  }
  Client over(Port(), Loopback(1), Loopback(30));
  EXPECT_TRUE(over.ClosedByPeer()) << "the sixth of one peer";
  Client other(Port(), Loopback(1), Loopback(31), m_user->Uid());
  EXPECT_EQ(other.Ask("frob"), k500);
  mine.pop_back();
  // The host notices the close a little later, so a new client is tried until one is answered. A
  // refused client cannot be used again, hence a fresh one per attempt.
  EXPECT_TRUE(WaitUntil([&] {
    Client again(Port(), Loopback(1), Loopback(30));
    return again.Ask("frob", 5) == k500;
  }, 30)) << "a closed connection gives its place back";
  {
    // The explicit limit of 8 replaces the quarter, which would have stopped at 5. The new host
    // also starts with no connections counted.
    StartHost({"--max-connections", "20", "--max-per-address", "8"});
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 0; i < 8; ++i) {
      more.push_back(std::make_unique<Client>(Port(), Loopback(1), Loopback(30)));
      EXPECT_EQ(more.back()->Ask("frob"), k500) << i;
    }
  }
}

TEST_F(AgentTest, WrongUseOfTheHostGetsTheUsageLineAndNothingListens) {
  // A well-formed file with a comment line, so the errors named below come from the words on the
  // command line.
  WriteWholeFile(m_root->Under("etc/keepline/Peerlist.conf"), "# options\n-p 1\n");
  const std::uint16_t port = agenttest::FreeLoopbackPort();
  // Exit code 2 stands for an option that can't be used: unknown, without its value, or with a
  // value that is no number. Help ends with 0, and a start without any words with 1.
  const struct {
    std::vector<std::string> words;
    int code;
    const char* names;
  } cases[] = {
      {{"-foreground", "-p", std::to_string(port), "--frob"}, 2, "--frob"},
      {{"-foreground", "-p", std::to_string(port), "-x", "1"}, 2, "-x"},
      {{"-foreground", "-p", std::to_string(port), "--max-connections"}, 2, "--max-connections"},
      {{"-foreground", "-p", std::to_string(port), "--logon-idle", "soon"}, 2, "--logon-idle"},
      {{"-bogus"}, 2, "-bogus"},
      {{"--help"}, 0, ""},
      {{}, 1, "not started by the service manager"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KEEPLINE_PEERLISTHOST};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const keepline::testing::ProgramResult r = keepline::testing::RunProgram(argv, 30);
    EXPECT_EQ(r.exitCode, c.code) << ::testing::PrintToString(c.words) << ": " << r.output;
    EXPECT_NE(r.output.find("usage: Peerlisthost "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.names), std::string::npos) << r.output;
  }
  // The port was free before and was passed to the failing starts, so a refused connection shows
  // that none of them left a listener behind.
  Client nobody(port);
  EXPECT_FALSE(nobody.Connected());
  {  // An unknown option in the configuration file is named as well.
    WriteWholeFile(m_root->Under("etc/keepline/Peerlist.conf"), "--no-such-option 3\n");
    const keepline::testing::ProgramResult r =
        keepline::testing::RunProgram({KEEPLINE_PEERLISTHOST, "-foreground", "-p", std::to_string(port)}, 30);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("--no-such-option"), std::string::npos) << r.output;
  }
}

}  // namespace
