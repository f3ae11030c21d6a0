// The agent client library's logon and listings against the real
// Peerlisthost on 127.0.0.1: arguments reach the agent as the words they
// are, and a listing the agent refuses is a failure the caller sees.
#include "agentshim/Kpl.h"
#include "peerlist/tests/AgentTestSupport.h"

#include "platform/core/Errors.h"
#include "platform/core/String.h"
#include "platform/eventlog/EventLog.h"
#include "testing/TestSupport.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using keepline::testing::WriteWholeFile;

namespace {

// Copies each record out of the pointer that put receives, so a test can count and inspect records
// after the listing call has returned. It is not cleared between calls: a second listing into the
// same sink appends.
template <typename Record>
struct Collect : KPL::Sink<Record> {
  std::vector<Record> records;
  void put(const Record* r) override { records.push_back(*r); }
};

// Gives each test its own machine tree and a factory from the agent library loaded by path. A test
// starts its own agent, gets a connection from Connect and asks that connection for the files or
// jobs object.
class RemoteAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    fs::permissions(m_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // Puts drive C in folder c of the temporary root and names the event log file that
    // EventLogText reads back.
    m_root->WritePlatformIni("[drives]\nC=c\n[eventlog]\nfile=eventlog.txt\n");
    agenttest::WriteAgentPamConfig(m_root->Path());
    fs::create_directories(m_root->OnC("tree"));
    // The only file in the folder, so a listing of C:\tree that works yields exactly one record.
    WriteWholeFile(m_root->OnC("tree/f.txt"), "abc");
    // RTLD_NODELETE keeps the library mapped after the dlclose in TearDown, so its code and static
    // data stay in place from one test to the next.
    m_handle = ::dlopen(KEEPLINE_AGENTSHIM, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!m_handle) throw std::runtime_error(::dlerror());
    m_factory = reinterpret_cast<MakeObjectFactoryFn>(::dlsym(m_handle, "make_Object_Factory"))();
  }
  void TearDown() override {
    // The factory's code lives in the library, so it is released before the handle is closed.
    m_factory->release();
    ::dlclose(m_handle);
  }
  // The address is a plain number with the high byte first: 0x7F000001 is 127.0.0.1. ADD_FAILURE
  // does not stop the test, so the connection comes back even after a failed connect and the
  // caller still has to release it.
  KPL::Connection* Connect(std::uint16_t port) {
    auto* c = static_cast<KPL::Connection*>(m_factory->create(2));
    if (c->connect(0x7F000001u, port) != 0) ADD_FAILURE() << "connect: " << KPL::LastError();
    return c;
  }
  // Puts every string of every event record on its own line, so that one find searches the whole
  // log.
  std::string EventLogText() {
    std::string text;
    for (const platform::EventLogRecord& r : platform::ReadEventLogFile(m_root->Under("eventlog.txt")))
      for (const CString& s : r.strings) text += platform::ToUtf8(s.str()) + "\n";
    return text;
  }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  void* m_handle = nullptr;
  KPL::Object_Factory* m_factory = nullptr;
};


// All the logons run over one connection, while the account's password changes under them.
TEST_F(RemoteAgentTest, PasswordsWithBlanksAndQuotesLogOnAndAUserNameStaysOneWord) {
  agenttest::ThrowawayUser user;
  agenttest::AgentHost host({});
  KPL::Connection* connection = Connect(host.Port());
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  ASSERT_NE(files, nullptr);
  const std::u16string name = platform::FromUtf8(user.Name());
  const char* passwords[] = {
      "two words here", "tab\tinside", "a \"double\" quote", "it's 'single'", "\"", "-tjob", "--", "trailing ",
  };
  // The account gets the password first and the logon then sends the same text, so success means
  // that it arrived unchanged. "trailing " with its last blank lost, for example, would no longer
  // match.
  for (const char* password : passwords) {
    user.SetPassword(password);
    EXPECT_EQ(files->logon(name.c_str(), platform::FromUtf8(password).c_str()), 0)
        << "password '" << password << "': " << KPL::LastError();
    Collect<KPL::File_Entry> listed;
    EXPECT_EQ(files->list_folder(u"C:\\tree", &listed), 0) << password;
    EXPECT_EQ(listed.records.size(), 1u) << password;
  }
  // A wrong password with the same blanks is still refused (the agent slows
  // each wrong one, so only one).
  EXPECT_EQ(files->logon(name.c_str(), u"trailing  "), -1);
  // The account still has the one trailing blank of the last round and two were sent, so a request
  // that folded runs of blanks would have logged on.
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  EXPECT_EQ(files->logon(name.c_str(), u"line\nls"), -1) << "a line feed would end the request";
  // A different code from a wrong password: the argument itself is rejected, not the credential.
  EXPECT_EQ(KPL::LastError(), ERROR_INVALID_PARAMETER);

  // "x extra" is one user name, not a user x with the password "extra".
  EXPECT_EQ(files->logon(u"x extra", u"pw"), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  const std::string log = EventLogText();
  // The quotes in the message show where the name ends. 'x extra' does not contain 'x' with its
  // closing quote, so the two searches together prove that the name stayed whole.
  EXPECT_NE(log.find("Unable to logon user 'x extra'"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to logon user 'x'"), std::string::npos) << log;
  connection->release();
}

TEST_F(RemoteAgentTest, ListingsTheAgentRefusesFail) {
  agenttest::ThrowawayUser user;
  agenttest::AgentHost host({});
  KPL::Connection* connection = Connect(host.Port());
  auto* files = static_cast<KPL::Win32_Files*>(connection->query(1));
  auto* jobs = static_cast<KPL::Job_Controller*>(connection->query(2));
  // Before a logon the agent answers 530 to every listing.
  Collect<KPL::File_Entry> folder;
  EXPECT_EQ(files->list_folder(u"C:\\tree", &folder), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  Collect<KPL::Drive_Entry> drives;
  EXPECT_EQ(files->list_drives(&drives), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  Collect<KPL::Network_Entry> network;
  EXPECT_EQ(files->list_network(nullptr, 6, &network), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  Collect<KPL::Job_Entry> running;
  EXPECT_EQ(jobs->list_jobs(&running), -1);
  EXPECT_EQ(KPL::LastError(), ERROR_LOGON_FAILURE);
  // A refused listing must leave its sink empty. The same sinks are used again after the logon,
  // where a stray record would spoil the count of one.
  EXPECT_TRUE(folder.records.empty() && drives.records.empty() && network.records.empty() && running.records.empty());

  // An ASSERT, because the listings below mean nothing without a logon.
  ASSERT_EQ(files->logon(platform::FromUtf8(user.Name()).c_str(), platform::FromUtf8(user.Password()).c_str()), 0);
  EXPECT_EQ(files->list_folder(u"C:\\tree", &folder), 0);
  EXPECT_EQ(folder.records.size(), 1u);
  EXPECT_EQ(files->list_drives(&drives), 0);
  EXPECT_EQ(jobs->list_jobs(&running), 0);
  // A folder that is not there is refused by the agent, and so fails here.
  Collect<KPL::File_Entry> missing;
  EXPECT_EQ(files->list_folder(u"C:\\no such folder", &missing), -1);
  // Not ERROR_LOGON_FAILURE this time, so a caller can tell a refused folder from a missing logon.
  EXPECT_EQ(KPL::LastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(missing.records.empty());
  connection->release();
}

}  // namespace
