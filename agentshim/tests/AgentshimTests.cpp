// The agent client library loaded as its callers load it (by absolute
// path), against the real Peerlisthost on 127.0.0.1 and against a fake agent
// that answers with hostile replies.
#include "agentshim/Kpl.h"
#include "peerlist/tests/AgentTestSupport.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using keepline::testing::WriteWholeFile;

namespace {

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
    auto make = reinterpret_cast<MakeObjectFactoryFn>(::dlsym(m_handle, "make_Object_Factory"));
    m_factory = make();
  }
  ~Library() {
    m_factory->release();
    ::dlclose(m_handle);
  }
  KPL::Connection* Connect(std::uint16_t port) {
    auto* c = static_cast<KPL::Connection*>(m_factory->create(2));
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
  FakeAgent(std::vector<std::string> replies, bool close) : m_replies(std::move(replies)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 4);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this, close] {
      const int fd = ::accept(m_listen, nullptr, nullptr);
      std::string pending;
      for (const std::string& reply : m_replies) {
        while (pending.find('\n') == std::string::npos) {
          char b[4096];
          const ssize_t n = ::recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          pending.append(b, static_cast<std::size_t>(n));
        }
        const std::size_t feed = pending.find('\n');
        if (feed == std::string::npos) break;
        requests.push_back(pending.substr(0, feed));
        pending.erase(0, feed + 1);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      if (close) ::shutdown(fd, SHUT_RDWR);
      char b[256];
      while (::recv(fd, b, sizeof b, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~FakeAgent() {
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
    fs::permissions(m_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    m_root->WritePlatformIni("[drives]\nC=c\nT=/dev/shm\n[eventlog]\nfile=eventlog.txt\n");
    agenttest::WriteAgentPamConfig(m_root->Path());
  }
  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  Library m_library;
};

}  // namespace

TEST_F(AgentshimTest, BrowsesAndHandsJobsToTheRealAgent) {
  agenttest::ThrowawayUser user;
  const std::string standIn = m_root->Under("standin.sh");
  WriteWholeFile(standIn, "#!/bin/sh\necho \"$#\" >> \"" + m_root->Under("runs") + "\"\nexec sleep 600 </dev/null >/dev/null 2>&1\n");
  ::chmod(standIn.c_str(), 0755);
  agenttest::AgentHost host({"--concurrency", "THREAD", "-b", standIn, "--operator-group", user.Group()});
  const std::string tree = m_root->OnC("tree");
  fs::create_directories(tree + "/a folder");
  WriteWholeFile(tree + "/two words.txt", "12345");
  WriteWholeFile(tree + "/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.bin", std::string(3000, 'z'));

  KPL::Connection* connection = m_library.Connect(host.Port());
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(connection->query(1), files);
  auto* jobs = static_cast<KPL::Job_Controller*>(connection->query(2));
  EXPECT_EQ(connection->query(3), nullptr);

  Collect<KPL::File_Entry> before;
  EXPECT_EQ(files->list_folder(u"C:\\tree", &before), 0);
  EXPECT_TRUE(before.records.empty()) << "nothing is listed before a logon";
  const std::u16string wrong = platform::FromUtf8("not-" + user.Password());
  EXPECT_EQ(files->logon(platform::FromUtf8(user.Name()).c_str(), wrong.c_str()), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  EXPECT_EQ(files->logon(u"x\nls", u"p"), -1) << "a line feed would inject a request";
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(files->logon(platform::FromUtf8(user.Name()).c_str(), platform::FromUtf8(user.Password()).c_str()), 0);

  Collect<KPL::File_Entry> listed;
  ASSERT_EQ(files->list_folder(u"C:\\tree", &listed), 0);
  ASSERT_EQ(listed.records.size(), 3u);
  for (const KPL::File_Entry& e : listed.records) {
    const std::string name = U8(e.name);
    struct stat st {};
    ASSERT_EQ(::stat((tree + "/" + name).c_str(), &st), 0) << name;
    std::tm utc{};
    ::gmtime_r(&st.st_mtime, &utc);
    EXPECT_EQ(e.size, S_ISDIR(st.st_mode) ? 0u : static_cast<std::uint64_t>(st.st_size)) << name;
    EXPECT_EQ(e.attributes & 0x10u, S_ISDIR(st.st_mode) ? 0x10u : 0u) << name;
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
  EXPECT_EQ(drives.records[0].letter, 'c');
  EXPECT_EQ(drives.records[1].letter, 't');
  EXPECT_EQ(drives.records[1].type, 6u);
  EXPECT_EQ(U8(drives.records[1].fileSystem), "tmpfs");
  Collect<KPL::Network_Entry> network;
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
  ASSERT_TRUE(keepline::testing::WaitUntil([&] {
    running.records.clear();
    return jobs->list_jobs(&running) == 0 && running.records.size() == 1;
  }, 30));
  EXPECT_EQ(running.records[0].id, 12u);
  EXPECT_NE(running.records[0].pid, 0u);
  EXPECT_EQ(jobs->kill_job(99), -1) << "the agent knows no job 99";
  EXPECT_EQ(jobs->kill_job(12), 0);
  EXPECT_TRUE(keepline::testing::WaitUntil([&] {
    running.records.clear();
    return jobs->list_jobs(&running) == 0 && running.records.empty();
  }, 30));

  EXPECT_EQ(connection->close(), 0);
  EXPECT_EQ(connection->query(1), nullptr);
  connection->release();
}

TEST_F(AgentshimTest, HostileRepliesOverrunNothing) {
  const std::string longLabel(300, 'L');
  const std::string twenty = "c:\\ fixed 0000abcd 00000006 ext4 100 50 t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13";
  const std::string longName(5000, 'n');
  FakeAgent agent(
      {
          std::string(100000, '2') + "\nc:\\ fixed 1 2 ext4 3 4 label\n.\n",          // 100 KB status line
          "no number here\nd:\\ cdrom\n.\n",                                            // no status, short line
          "150 ok\n" + twenty + "\ne:\\ fixed 1 2 " + std::string(200, 'f') + " 5 6 " + longLabel + "\n.\n",
          "150 ok\n00000020 o g 7 2024-01-02 03:04:05 " + longName + "\n.\n",
          "150 ok\nz:\\ fixed 1 2 x 3 4 never ended\n",                                // no end line, then closed
      },
      true);
  Library& lib = m_library;
  KPL::Connection* connection = lib.Connect(agent.Port());
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  Collect<KPL::Drive_Entry> first, second, third;
  EXPECT_EQ(files->list_drives(&first), 0);
  ASSERT_EQ(first.records.size(), 0u) << "a status of 400 or more drops the data lines";
  EXPECT_EQ(files->list_drives(&second), 0);
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].letter, 'd');
  EXPECT_EQ(second.records[0].type, 5u);
  EXPECT_EQ(second.records[0].totalBytes, 0u);
  EXPECT_EQ(files->list_drives(&third), 0);
  ASSERT_EQ(third.records.size(), 2u);
  EXPECT_EQ(third.records[0].serial, 0xabcdu);
  EXPECT_EQ(third.records[0].totalBytes, 100u);
  EXPECT_EQ(U8(third.records[0].label), std::string("t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13").substr(0, 35));
  EXPECT_EQ(U8(third.records[1].fileSystem), std::string(63, 'f'));
  EXPECT_EQ(U8(third.records[1].label), std::string(35, 'L'));
  Collect<KPL::File_Entry> entries;
  EXPECT_EQ(files->list_folder(u"C:\\x", &entries), 0);
  ASSERT_EQ(entries.records.size(), 1u);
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
  EXPECT_EQ(agent.requests[3], "ls \"C:\\x\"");
}

TEST_F(AgentshimTest, TheLocalObjectListsThisMachine) {
  fs::create_directories(m_root->OnC("here/sub"));
  WriteWholeFile(m_root->OnC("here/f"), "abc");
  auto* local = static_cast<KPL::Win32_Files*>(m_library.Factory()->create(3));
  EXPECT_EQ(m_library.Factory()->create(4), nullptr);
  Collect<KPL::File_Entry> entries;
  ASSERT_EQ(local->list_folder(u"C:\\here\\", &entries), 0);
  ASSERT_EQ(entries.records.size(), 2u);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& e : entries.records) sizes[U8(e.name)] = e.size;
  EXPECT_EQ(sizes["f"], 3u);
  Collect<KPL::Drive_Entry> drives;
  ASSERT_EQ(local->list_drives(&drives), 0);
  ASSERT_EQ(drives.records.size(), 2u);
  EXPECT_EQ(drives.records[1].type, 6u);
  EXPECT_EQ(local->close(), -1);
  local->release();
}
