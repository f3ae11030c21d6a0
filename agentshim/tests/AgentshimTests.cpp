// The agent client library loaded as its callers load it (by absolute
// path), against the real Peerlisthost on 127.0.0.1, against a fake agent
// that answers with hostile replies, and its host search inside private
// network namespaces.
#include "agentshim/Kpl.h"
#include "agentshim/ReplyParser.h"
#include "agentshim/tests/DiscoveryResponder.h"
#include "peerlist/tests/AgentTestSupport.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "testing/PrivateNetwork.h"
#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using keepline::testing::WriteWholeFile;

namespace {

// Copies each record, so tests can inspect them after the call has returned. Records pile up over
// several calls; a test that polls must clear them itself.
template <typename Record>
struct Collect : KPL::Sink<Record> {
  std::vector<Record> records;
  void put(const Record* r) override { records.push_back(*r); }
};

std::string U8(const char16_t* s) { return platform::ToUtf8(s); }

class Library {
 public:
  Library() {
    // As the scheduler loads it: mapped for good after the first load.
    m_handle = ::dlopen(KEEPLINE_AGENTSHIM, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m_handle) throw std::runtime_error(::dlerror());
    // The factory function is the only symbol looked up by name. Objects come from the factory by
    // number: in these tests 1 is the host locator, 2 a connection, 3 the local file object, and 4
    // gives null.
    auto make = reinterpret_cast<MakeObjectFactoryFn>(::dlsym(m_handle, "make_Object_Factory"));
    m_factory = make();
  }
  ~Library() {
    // The factory's code lives in the library, so it is released before the handle is closed.
    m_factory->release();
    ::dlclose(m_handle);
  }
  // The caller must release the connection. A failed connect is recorded without stopping the
  // test, and the object is returned all the same.
  KPL::Connection* Connect(std::uint16_t port) {
    auto* c = static_cast<KPL::Connection*>(m_factory->create(2));
    // The address is a number in host byte order: 0x7F000001 is 127.0.0.1.
    if (c->connect(0x7F000001u, port) != 0) ADD_FAILURE() << "connect: " << KPL::LastError();
    return c;
  }
  KPL::Object_Factory* Factory() { return m_factory; }

 private:
  void* m_handle = nullptr;
  KPL::Object_Factory* m_factory = nullptr;
};

// Accepts one connection; for each request line answers with the next
// scripted reply (and closes after the last one when `close` is set).
class FakeAgent {
 public:
  // The socket already listens when the constructor returns, so a test can connect at once without
  // waiting for the thread.
  FakeAgent(std::vector<std::string> replies, bool close) : m_replies(std::move(replies)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 4);
    // The port was left 0 in the bind, so the kernel chose a free one; getsockname tells which.
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this, close] {
      const int fd = ::accept(m_listen, nullptr, nullptr);
      std::string pending;
      for (const std::string& reply : m_replies) {
        // A request may arrive in pieces, or several in one read. Bytes after the first line feed
        // stay in pending for the next round.
        while (pending.find('\n') == std::string::npos) {
          char b[4096];
          const ssize_t n = ::recv(fd, b, sizeof b, 0);
          // Leaves only the inner loop; the missing line feed then ends the script below.
          if (n <= 0) break;
          pending.append(b, static_cast<std::size_t>(n));
        }
        const std::size_t feed = pending.find('\n');
        if (feed == std::string::npos) break;
        // Recorded without its line feed and before the reply is sent, so a test that has its
        // reply can expect the request here.
        requests.push_back(pending.substr(0, feed));
        pending.erase(0, feed + 1);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      // The client sees the end of the stream right after the last scripted reply, with no further
      // request needed.
      if (close) ::shutdown(fd, SHUT_RDWR);
      char b[256];
      // Without the shutdown above, this keeps the connection open until the client closes its
      // end.
      while (::recv(fd, b, sizeof b, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~FakeAgent() {
    // The thread accepts on m_listen, so it must end before the socket is closed. A test that
    // never connects, or keeps its connection open when close is not set, would block here.
    m_thread.join();
    ::close(m_listen);
  }
  std::uint16_t Port() const { return m_port; }
  std::vector<std::string> requests;

 private:
  std::vector<std::string> m_replies;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

class AgentshimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    // Others get read and search rights on the root, so an account that does not own it can reach
    // the files beneath.
    fs::permissions(m_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // T is put on /dev/shm so that the drive lists have a memory file system to report: type 6,
    // "tmpfs".
    m_root->WritePlatformIni("[drives]\nC=c\nT=/dev/shm\n[eventlog]\nfile=eventlog.txt\n");
    agenttest::WriteAgentPamConfig(m_root->Path());
  }
  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  // Loaded when the fixture is constructed, before SetUp makes the machine root. Members are
  // destroyed in reverse order, so the library goes before the root.
  Library m_library;
};


// Runs one session through the real agent in the order a client would: refused before the logon,
// then listings, drives, network and jobs. The later steps depend on the logon, which is why it is
// an ASSERT.
TEST_F(AgentshimTest, BrowsesAndHandsJobsToTheRealAgent) {
  agenttest::ThrowawayUser user;
  const std::string standIn = m_root->Under("standin.sh");
  // The script notes its argument count and then becomes a long sleep, so a started job stays in
  // the job list with a pid until the test kills it. Its streams go to /dev/null so that it holds
  // none of the agent's open.
  WriteWholeFile(standIn, "#!/bin/sh\necho \"$#\" >> \"" + m_root->Under("runs") + "\"\nexec sleep 600 </dev/null >/dev/null 2>&1\n");
  ::chmod(standIn.c_str(), 0755);
  agenttest::AgentHost host({"--concurrency", "THREAD", "-b", standIn, "--operator-group", user.Group()});
  const std::string tree = m_root->OnC("tree");
  fs::create_directories(tree + "/a folder");
  WriteWholeFile(tree + "/two words.txt", "12345");
  // The name mixes two-byte and three-byte UTF-8 characters with a blank, so it checks both the
  // conversion to UTF-16 and the reading of a name as the rest of its line.
  WriteWholeFile(tree + "/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.bin", std::string(3000, 'z'));

  KPL::Connection* connection = m_library.Connect(host.Port());
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  ASSERT_NE(files, nullptr);
  // Asking again for the same number must give the same object, not a second one; an unknown
  // number gives null.
  EXPECT_EQ(connection->query(1), files);
  auto* jobs = static_cast<KPL::Job_Controller*>(connection->query(2));
  EXPECT_EQ(connection->query(3), nullptr);

  Collect<KPL::File_Entry> before;
  EXPECT_EQ(files->list_folder(u"C:\\tree", &before), -1) << "the agent refuses a listing before a logon";
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  EXPECT_TRUE(before.records.empty()) << "nothing is listed before a logon";
  // Built from the real password, so it is certain to differ from it.
  const std::u16string wrong = platform::FromUtf8("not-" + user.Password());
  EXPECT_EQ(files->logon(platform::FromUtf8(user.Name()).c_str(), wrong.c_str()), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  EXPECT_EQ(files->logon(u"x\nls", u"p"), -1) << "a line feed would inject a request";
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(files->logon(platform::FromUtf8(user.Name()).c_str(), platform::FromUtf8(user.Password()).c_str()), 0);

  Collect<KPL::File_Entry> listed;
  ASSERT_EQ(files->list_folder(u"C:\\tree", &listed), 0);
  ASSERT_EQ(listed.records.size(), 3u);
  // Each entry is checked against stat on the file itself. The name is converted back to UTF-8 to
  // find the file, so a damaged name fails at the stat.
  for (const KPL::File_Entry& e : listed.records) {
    const std::string name = U8(e.name);
    struct stat st {};
    ASSERT_EQ(::stat((tree + "/" + name).c_str(), &st), 0) << name;
    std::tm utc{};
    ::gmtime_r(&st.st_mtime, &utc);
    // A folder is listed with size 0, whatever stat reports for it.
    EXPECT_EQ(e.size, S_ISDIR(st.st_mode) ? 0u : static_cast<std::uint64_t>(st.st_size)) << name;
    EXPECT_EQ(e.attributes & 0x10u, S_ISDIR(st.st_mode) ? 0x10u : 0u) << name;
    // The listed times are UTC. tm_year counts from 1900 and tm_mon from 0, so January 2024 is 124
    // and 0 there but 2024 and 1 in the entry.
    EXPECT_EQ(e.year, utc.tm_year + 1900);
    EXPECT_EQ(e.month, utc.tm_mon + 1);
    EXPECT_EQ(e.day, utc.tm_mday);
    EXPECT_EQ(e.hour, utc.tm_hour);
    EXPECT_EQ(e.minute, utc.tm_min);
    EXPECT_EQ(e.second, utc.tm_sec);
  }
  Collect<KPL::File_Entry> quoteless;
  EXPECT_EQ(files->list_folder(u"C:\\a\"b", &quoteless), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_PARAMETER);

  Collect<KPL::Drive_Entry> drives;
  ASSERT_EQ(files->list_drives(&drives), 0);
  ASSERT_EQ(drives.records.size(), 2u);
  // The letters come back in lower case although the settings name C and T.
  EXPECT_EQ(drives.records[0].letter, 'c');
  EXPECT_EQ(drives.records[1].letter, 't');
  EXPECT_EQ(drives.records[1].type, 6u);
  EXPECT_EQ(U8(drives.records[1].fileSystem), "tmpfs");
  Collect<KPL::Network_Entry> network;
  // A parent name is refused as a bad parameter; with null the list holds the single workgroup.
  EXPECT_EQ(files->list_network(u"x", 3, &network), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(files->list_network(nullptr, 6, &network), 0);
  ASSERT_EQ(network.records.size(), 1u);
  EXPECT_EQ(U8(network.records[0].remoteName), "WORKGROUP");

  // Jobs: a file with a line "." is refused before anything is sent; a
  // missing file still ends its upload; 550 is a failure.
  const std::string job = m_root->OnC("job.bjf");
  WriteWholeFile(job, "<?xml version=\"1.0\"?>\n<job_def id=\"12\" major_type=\"standard\"/>");
  const std::string dotted = m_root->OnC("dotted.bjf");
  WriteWholeFile(dotted, "<job_def id=\"13\">\n.\n</job_def>\n");
  EXPECT_EQ(jobs->start_job(u"C:\\dotted.bjf"), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(jobs->start_job(u"C:\\missing.bjf"), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(jobs->start_job(u"C:\\job.bjf"), 0);
  Collect<KPL::Job_Entry> running;
  // The job may not be listed at once, so the test polls. The records are cleared in each round
  // because the sink appends: two rounds that each found the job would otherwise count 2.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] {
    running.records.clear();
    return jobs->list_jobs(&running) == 0 && running.records.size() == 1;
  }, 30));
  // The id is the one in the job file, not a number the agent chose.
  EXPECT_EQ(running.records[0].id, 12u);
  EXPECT_NE(running.records[0].pid, 0u);
  EXPECT_EQ(jobs->kill_job(99), -1) << "the agent knows no job 99";
  EXPECT_EQ(jobs->kill_job(12), 0);
  EXPECT_TRUE(keepline::testing::WaitUntil([&] {
    running.records.clear();
    return jobs->list_jobs(&running) == 0 && running.records.empty();
  }, 30));

  EXPECT_EQ(connection->close(), 0);
  // A closed connection hands out no file object, but the connection itself still has to be
  // released.
  EXPECT_EQ(connection->query(1), nullptr);
  connection->release();
}

// Each call below takes the next scripted reply, so the order of the calls must match the order of
// the script.
TEST_F(AgentshimTest, HostileRepliesOverrunNothing) {
  const std::string longLabel(300, 'L');
  // Has far more words than a drive line has fields; everything after the free bytes belongs to
  // the label.
  const std::string twenty = "c:\\ fixed 0000abcd 00000006 ext4 100 50 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13";
  const std::string longName(5000, 'n');
  FakeAgent agent(
      {
          std::string(100000, '2') + "\nc:\\ fixed 1 2 ext4 3 4 label\n.\n",          // 100 KB status line
          "no number here\nd:\\ cdrom\n.\n",                                            // no status, short line
          "150 ok\n" + twenty + "\ne:\\ fixed 1 2 " + std::string(200, 'f') + " 5 6 " + longLabel + "\n.\n",
          "150 ok\n00000020 o g 7 2024-01-02 03:04:05 " + longName + "\n00000020 o g 7 2024-01-02 03:04:05 " +
              std::string(259, 'n') + "\n.\n",
          "150 ok\nz:\\ fixed 1 2 x 3 4 never ended\n",                                // no end line, then closed
      },
      true);
  Library& lib = m_library;
  KPL::Connection* connection = lib.Connect(agent.Port());
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  Collect<KPL::Drive_Entry> first, second, third;
  // ParseStatus reads nine of the many digits, giving 222222222, which is far above 400.
  EXPECT_EQ(files->list_drives(&first), -1) << "a status of 400 or more is a refusal";
  EXPECT_EQ(KPL::LastError(), ERROR_GEN_FAILURE);
  ASSERT_EQ(first.records.size(), 0u) << "a status of 400 or more drops the data lines";
  // A line without a leading number gives status 0, which is no refusal. The drive line stops
  // after its type: "cdrom" is 5, and the sizes stay 0.
  EXPECT_EQ(files->list_drives(&second), 0);
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].letter, 'd');
  EXPECT_EQ(second.records[0].type, 5u);
  EXPECT_EQ(second.records[0].totalBytes, 0u);
  EXPECT_EQ(files->list_drives(&third), 0);
  ASSERT_EQ(third.records.size(), 2u);
  EXPECT_EQ(third.records[0].serial, 0xabcdu);
  EXPECT_EQ(third.records[0].totalBytes, 100u);
  // The label array holds 36 units, so 35 characters remain: the text is cut just behind the blank
  // that follows t11.
  EXPECT_EQ(U8(third.records[0].label), std::string("t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13").substr(0, 35));
  // The file system array holds 64 units, so 63 of the 200 characters remain.
  EXPECT_EQ(U8(third.records[1].fileSystem), std::string(63, 'f'));
  EXPECT_EQ(U8(third.records[1].label), std::string(35, 'L'));
  Collect<KPL::File_Entry> entries;
  EXPECT_EQ(files->list_folder(u"C:\\x", &entries), 0);
  // The line with 5000 characters is shorter than kMaxReplyLine, so it is the name check that
  // drops it. The second name, with 259, just fits.
  ASSERT_EQ(entries.records.size(), 1u) << "a name longer than its array is dropped, not cut";
  EXPECT_EQ(U8(entries.records[0].name), std::string(259, 'n'));
  EXPECT_EQ(entries.records[0].size, 7u);
  EXPECT_EQ(entries.records[0].second, 5u);
  Collect<KPL::Drive_Entry> cut;
  EXPECT_EQ(files->list_drives(&cut), 0) << "the end of the stream before the end line, no error";
  EXPECT_EQ(cut.records.size(), 1u);
  Collect<KPL::Drive_Entry> after;
  EXPECT_EQ(files->list_drives(&after), -1) << "the agent has gone";
  connection->release();
  EXPECT_EQ(agent.requests[0], "ls");
  // The folder went out in double quotes; index 3 is the fourth request, after three drive lists.
  EXPECT_EQ(agent.requests[3], "ls \"C:\\x\"");
}

// Lines an agent could send: a file name must be one name that fits its
// array; a network path must fit; a drive needs its letter.
TEST(ReplyParserTest, NamesThatAreNoPlainNameMakeTheLineNone) {
  // Holds every field before the name, so the cases built on it differ in the name alone.
  const std::string head = "00000020 o g 7 2024-01-02 03:04:05 ";
  struct Case {
    std::string line;
    bool file;
  };
  const Case files[] = {
      {head + "Daten x.txt", true},
      {head + "\xc3\xa4 \xe2\x82\xac", true},
      {head + std::string(259, 'n'), true},
      {head + std::string(260, 'n'), false},
      {head + "a/b", false},
      {head + "a\\b", false},
      {head + "a\x01" "b", false},
      {head + "a\tb", false},
      {head + ".", false},
      {head + "..", false},
      {head, false},
      {"00000020 o g", false},
      {"", false},
  };
  for (const Case& c : files) {
    KPL::File_Entry entry;
    EXPECT_EQ(agentshim::ParseFileLine(c.line, entry), c.file) << c.line;
    if (!c.file) continue;
    // The scan is bounded by the array, so a missing terminator shows as n == 260 instead of a
    // read past the end.
    std::size_t n = 0;
    while (n < 260 && entry.name[n]) ++n;
    EXPECT_LT(n, 260u) << "a kept name is terminated";
  }
  KPL::Network_Entry net;
  // Backslashes are part of a network path, so the plain-name rule for files does not apply here.
  EXPECT_TRUE(agentshim::ParseNetworkLine("\\\\SERVER\\SHARE", net));
  EXPECT_FALSE(agentshim::ParseNetworkLine(std::string(260, 's'), net));
  EXPECT_FALSE(agentshim::ParseNetworkLine("a\x02", net));
  EXPECT_FALSE(agentshim::ParseNetworkLine("", net));
  KPL::Drive_Entry drive;
  // The literal is split because \x takes all hex digits that follow, and b would be one of them.
  EXPECT_TRUE(agentshim::ParseDriveLine("c:\\ fixed 1 2 ext4 3 4 a\x01" "b", drive));
  EXPECT_EQ(U8(drive.label), "a b") << "a label is shown, so a control character is a blank";
  EXPECT_FALSE(agentshim::ParseDriveLine("7:\\ fixed", drive));
  EXPECT_FALSE(agentshim::ParseDriveLine("", drive));
}

// The local object needs neither a connection nor a logon. The trailing backslash in the folder
// must make no difference.
TEST_F(AgentshimTest, TheLocalObjectListsThisMachine) {
  fs::create_directories(m_root->OnC("here/sub"));
  WriteWholeFile(m_root->OnC("here/f"), "abc");
  auto* local = static_cast<KPL::Win32_Files*>(m_library.Factory()->create(3));
  EXPECT_EQ(m_library.Factory()->create(4), nullptr);
  Collect<KPL::File_Entry> entries;
  ASSERT_EQ(local->list_folder(u"C:\\here\\", &entries), 0);
  ASSERT_EQ(entries.records.size(), 2u);
  // Keyed by name, so the test does not depend on the order of the listing.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& e : entries.records) sizes[U8(e.name)] = e.size;
  EXPECT_EQ(sizes["f"], 3u);
  Collect<KPL::Drive_Entry> drives;
  ASSERT_EQ(local->list_drives(&drives), 0);
  ASSERT_EQ(drives.records.size(), 2u);
  EXPECT_EQ(drives.records[1].type, 6u);
  // There is no connection to close, so close fails, but the object must still be released.
  EXPECT_EQ(local->close(), -1);
  local->release();
}

// Host discovery, only ever inside two private network namespaces that the
// test makes and joins with a veth pair: this thread's (192.0.2.1 on veth0)
// and the responder's (192.0.2.2 and 192.0.2.3 on veth1). The probe's
// address and interface are the settings of platform.ini.

using agenttest::kProbePort;
using agenttest::Probe;
using agenttest::Responder;
using keepline::testing::PrivateNetwork;

struct Replies : KPL::Sink<KPL::Host_Reply> {
  std::vector<std::pair<std::string, std::string>> seen;  // sender, bytes
  void put(const KPL::Host_Reply* r) override {
    // The address arrives in host byte order and inet_ntoa wants network order. Its result sits in
    // a shared buffer, so it is copied into a string at once.
    in_addr a{htonl(r->address)};
    // The length is passed on because the bytes are a datagram, not a terminated text.
    seen.emplace_back(::inet_ntoa(a), std::string(reinterpret_cast<const char*>(r->bytes), r->length));
  }
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // Every step that could let a probe out runs only once both namespaces
  // are made and joined; a machine where they cannot be made fails here.
  void Join(std::vector<Responder::Reply> replies, const std::string& settings) {
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    m_root->WritePlatformIni("[drives]\nC=c\n[agent]\n" + settings);
    m_near = std::make_unique<PrivateNetwork>();
    m_far = std::make_unique<Responder>(std::move(replies));
    ASSERT_NO_FATAL_FAILURE(agenttest::JoinResponder(*m_near, *m_far));
  }
  void TearDown() override {
    // The responder goes first: its destructor stops and joins its thread before this side's
    // namespace is given up.
    m_far.reset();
    m_near.reset();
  }
  KPL::Host_Locator* Locator() { return static_cast<KPL::Host_Locator*>(m_library.Factory()->create(1)); }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  std::unique_ptr<PrivateNetwork> m_near;
  std::unique_ptr<Responder> m_far;
  Library m_library;
};


TEST_F(DiscoveryTest, RepliesComeBackWithTheirSenders) {
  // The longest reply accepted; one byte more fails the search, as the test with 1025 bytes shows.
  const std::string longest(1024, 'x');
  ASSERT_NO_FATAL_FAILURE(Join({{"192.0.2.2", "agent two"}, {"192.0.2.3", longest}},
                               "BroadcastAddress=192.0.2.255\nBroadcastInterface=veth0\n"));
  KPL::Host_Locator* locator = Locator();
  Replies replies;
  ASSERT_EQ(locator->locate(kProbePort, 1000, &replies), 0) << KPL::LastError();
  locator->release();
  // The two answers may arrive in either order, so they are sorted before the comparison.
  std::sort(replies.seen.begin(), replies.seen.end());
  const std::vector<std::pair<std::string, std::string>> expected = {{"192.0.2.2", "agent two"},
                                                                     {"192.0.2.3", longest}};
  EXPECT_EQ(replies.seen, expected);
  const std::vector<Probe> probes = m_far->Probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].bytes, "ekil");
  EXPECT_EQ(probes[0].from, "192.0.2.1");
  EXPECT_EQ(probes[0].to, "192.0.2.255") << "the probe goes to the broadcast address of the settings";
  // The responder's thread cannot fail the test itself; it keeps its error text, which has to be
  // asked for.
  EXPECT_EQ(m_far->Failure(), "");
}

TEST_F(DiscoveryTest, NoResponderGivesZeroAfterTheTimeOutWithTheSinkNeverCalled) {
  // The default address, through the interface of the settings; the far
  // side records the probe but stays silent.
  ASSERT_NO_FATAL_FAILURE(Join({}, "BroadcastInterface=veth0\n"));
  KPL::Host_Locator* locator = Locator();
  Replies replies;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(locator->locate(kProbePort, 400, &replies), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  locator->release();
  EXPECT_TRUE(replies.seen.empty());
  // Silence must not end the search early: the full 400 ms have to pass.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  // The responder records the probe on its own thread, so the test waits for it.
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return m_far->Probes().size() == 1; }, 5));
  EXPECT_EQ(m_far->Probes()[0].to, "255.255.255.255");
}

TEST_F(DiscoveryTest, AnOversizedReplyOrAMissingInterfaceFailsTheSearch) {
  ASSERT_NO_FATAL_FAILURE(Join({{"192.0.2.2", "fits"}, {"192.0.2.3", std::string(1025, 'y')}},
                               "BroadcastAddress=192.0.2.255\nBroadcastInterface=veth0\n"));
  KPL::Host_Locator* locator = Locator();
  Replies replies;
  EXPECT_EQ(locator->locate(kProbePort, 2000, &replies), -1);
  EXPECT_EQ(KPL::LastError(), 10040) << "a datagram over 1,024 bytes";
  // The responder sends in script order, so "fits" is delivered before the oversized datagram ends
  // the search; what the sink already has stays there.
  EXPECT_EQ(replies.seen.size(), 1u);
  // A missing sink is refused before a probe is sent: the probe count below is still 1.
  EXPECT_EQ(locator->locate(kProbePort, 1000, nullptr), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(keepline::testing::WaitUntil([&] { return m_far->Probes().size() == 1; }, 5));

  // An interface the namespace lacks sends nothing at all.
  m_root->WritePlatformIni("[drives]\nC=c\n[agent]\nBroadcastAddress=192.0.2.255\nBroadcastInterface=veth9\n");
  Replies none;
  EXPECT_EQ(locator->locate(kProbePort, 300, &none), -1);
  EXPECT_TRUE(none.seen.empty());
  // Gives a probe sent by mistake time to reach the responder, which looks for datagrams every 20
  // ms. Checking the count at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_far->Probes().size(), 1u);
  locator->release();
}

}  // namespace
