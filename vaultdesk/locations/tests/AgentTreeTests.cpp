// The tree of computers against the real agent: Peerlisthost on loopback,
// reached through the real libAgentshim.so, with a throw-away account.
#include "vaultdesk/locations/tests/LocationTestSupport.h"
#include "vaultdesk/shell/DriveNames.h"
#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/LocationTree.h"
#include "vaultdesk/locations/SourceLocationTree.h"

#include "agentshim/tests/DiscoveryResponder.h"
#include "peerlist/tests/AgentTestSupport.h"
#include "platform/paths/PathMap.h"
#include "platform/host/HostName.h"
#include "testing/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

using locations_test::U8;

using locations_test::RecordingMessages;

// Matches the shown name exactly, letter case included, and looks only at children already listed,
// so the parent has to be expanded or opened first. Null when nothing matches; the parent keeps
// ownership of the node.
CLocationNode* ChildNamed(CLocationNode* parent, const std::string& name) {
  for (const auto& c : parent->Children())
    if (U8(c->Name()) == name) return c.get();
  return nullptr;
}

// Each test gets its own fixture and so its own machine root, which outlives the trees and agents
// a test declares as locals.
class AgentTreeTest : public ::testing::Test {
 protected:
  // The throw-away account has to read what the test writes, so the umask leaves new files
  // readable by others and the root folder itself gets read and search rights for everyone.
  void SetUp() override {
    ::umask(022);
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    fs::permissions(m_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // The search's probe stays on loopback.
    m_root->WritePlatformIni("[drives]\nC=c\n[eventlog]\nfile=eventlog.txt\n[agent]\nBroadcastAddress=127.0.0.1\n");
    agenttest::WriteAgentPamConfig(m_root->Path());
  }
  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
};

TEST_F(AgentTreeTest, AnAgentMachineIsListedConnectedOnlyWhenOpenedAndBrowsedAsStatSeesIt) {
  // Declared before the agent so that, locals being destroyed in reverse order, the agent object
  // goes while the account object still exists.
  agenttest::ThrowawayUser user;
  agenttest::AgentHost agent({"--concurrency", "THREAD"});
  const std::string tree = m_root->OnC("tree");
  fs::create_directories(tree + "/a folder");
  fs::create_directories(tree + "/full/inner");
  keepline::testing::WriteWholeFile(tree + "/two words.txt", "12345");
  // The name is spelled in UTF-8 bytes, with accented letters, a blank and a euro sign. Its 3000
  // bytes against the 5 of the other file make a mix-up of sizes visible.
  keepline::testing::WriteWholeFile(tree + "/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.bin", std::string(3000, 'z'));

  CLocationTree locations(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
  locations.SetAgentPort(agent.Port());
  // Nobody answers the search on loopback: this computer only.
  locations.Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
  CLocationNode top;
  RecordingMessages messages;
  // The result counts this computer too, so 1 means that the search added nothing; -1 would mean
  // that the library did not load.
  ASSERT_EQ(locations.AddAgentMachines(&top, &messages), 1);
  EXPECT_TRUE(messages.shown.empty());
  ASSERT_EQ(top.GetChildCount(), 1);
  auto* local = static_cast<CHostNode*>(top.GetChild(0));
  EXPECT_EQ(local->GetHostName(), platform::GetLocalComputerName());
  EXPECT_EQ(local->GetAgentConnection(), nullptr) << "this computer needs no connection";

  // A machine as the search lists it: unverified, and nothing sent to it.
  auto* remote = static_cast<CHostNode*>(
      top.AddChild(std::make_unique<CHostNode>(CString(u"agent-under-test"), static_cast<std::uint32_t>(0x7F000001))));
  remote->SetAgentFactory(locations.Agents()->Factory());
  remote->SetUnverified(true);
  EXPECT_EQ(remote->GetAgentConnection(), nullptr) << "no connection before the host is opened";
  EXPECT_EQ(CLocationTree::GetHostFileSystemAgent(remote), nullptr);
  // The attempt ends before any credentials are used and shows no message, which the count of one
  // message after the wrong password relies on.
  EXPECT_EQ(LogonAgent(*remote, u"x", u"y", &messages), 1) << "no file-system object yet";

  // Opening connects, clears the unverified mark and creates the file-system object, but does not
  // log on. That is why the expansion that follows still fails.
  ASSERT_EQ(locations.OpenHost(remote), 0);
  EXPECT_FALSE(remote->IsUnverified());
  ASSERT_NE(remote->GetFileSystemAgent(), nullptr);
  EXPECT_EQ(locations.ExpandNode(remote), -1) << "the agent lists nothing before a logon";
  // The prefix makes sure that the password differs from the real one, and gives a text
  // distinctive enough to search for in the message.
  const std::string wrong = "not-" + user.Password();
  EXPECT_EQ(LogonAgent(*remote, platform::FromUtf8(user.Name()), platform::FromUtf8(wrong), &messages), 1);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0], U8(LocationText(1410)));
  EXPECT_EQ(messages.shown[0].find(wrong), std::string::npos) << "no password in a message";
  ASSERT_EQ(LogonAgent(*remote, platform::FromUtf8(user.Name()), platform::FromUtf8(user.Password()), &messages), 0);

  // The same node that failed to expand before the logon now lists its items: CLocationTree does
  // not hold the earlier failure against it.
  ASSERT_EQ(locations.ExpandNode(remote), 0);
  CLocationNode* c = nullptr;
  CLocationNode* network = nullptr;
  // The drive is found by its path and not by its name, because a drive without a label is shown
  // under the name of its mapped folder.
  for (const auto& child : remote->Children()) {
    if (child->GetKind() == CLocationNode::kKindNetwork) network = child.get();
    if (U8(child->GetPath()) == "c:") c = child.get();
  }
  ASSERT_TRUE(c) << "drive c of the agent";
  ASSERT_TRUE(network);
  EXPECT_FALSE(network->HasCheckBox());
  // The agent on this machine: its drive without a label by the name of
  // the folder the drive table maps it to.
  const auto drive = platform::FindDrive(u'C');
  ASSERT_TRUE(drive.has_value());
  EXPECT_EQ(U8(c->Name()), U8(vaultdesk::FolderShownName(drive->folder)));
  ASSERT_EQ(locations.ExpandNode(c), 0);
  CLocationNode* folder = ChildNamed(c, "tree");
  ASSERT_TRUE(folder);
  EXPECT_EQ(U8(folder->GetPath()), "c:\\tree");
  ASSERT_EQ(locations.ExpandNode(folder), 0);

  std::map<std::string, CFileSystemNode*> listed;
  for (const auto& child : folder->Children()) listed[U8(child->Name())] = static_cast<CFileSystemNode*>(child.get());
  std::map<std::string, bool> onDisk;
  for (const auto& entry : fs::directory_iterator(tree)) onDisk[entry.path().filename().string()] = entry.is_directory();
  // Four entries are expected on both sides: two folders and two files. With the counts equal,
  // finding each disk name among the listed ones is enough to match the two sets.
  ASSERT_EQ(listed.size(), onDisk.size());
  for (const auto& [name, isFolder] : onDisk) {
    ASSERT_TRUE(listed.count(name)) << name;
    CFileSystemNode* node = listed[name];
    struct stat st {};
    ASSERT_EQ(::stat((tree + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(node->GetKind(), isFolder ? CLocationNode::kKindFolder : CLocationNode::kKindFile) << name;
    // A folder is listed with size 0, whatever size stat reports for the directory itself.
    EXPECT_EQ(node->GetSize(), isFolder ? 0u : static_cast<std::uint64_t>(st.st_size)) << name;
    std::tm utc{};
    ::gmtime_r(&st.st_mtime, &utc);
    // The entry holds the full year in UTC while tm_year counts from 1900, so 2024 is stored there
    // as 124.
    EXPECT_EQ(node->GetEntry().year, utc.tm_year + 1900) << name;
    EXPECT_EQ(node->GetEntry().minute, utc.tm_min) << name;
    EXPECT_EQ(U8(node->GetPath()), "c:\\tree\\" + name);
    EXPECT_EQ(node->GetCheckState(), CLocationNode::kUnchecked);
  }
  EXPECT_FALSE(locations.UpdateHasChildren(listed["a folder"])) << "an empty folder shows no expand button";
  EXPECT_TRUE(locations.UpdateHasChildren(listed["full"]));
  // Only the opened machine counts as connected; this computer's node has no agent connection.
  EXPECT_EQ(locations.GetConnectedHosts().size(), 1u);
}

// The source tree over the computers: nothing goes to a found machine
// before it is opened, this computer is browsed through its local object,
// and a click marks an item with everything below it and its ancestors.
TEST_F(AgentTreeTest, TheSourceTreeListsWhatIsOpenedAndMarksItWithItsAncestors) {
  const std::string tree = m_root->OnC("src");
  fs::create_directories(tree + "/empty");
  fs::create_directories(tree + "/full/inner");
  // This folder is never checked. It keeps drive c partly checked later, when everything in src is
  // checked.
  fs::create_directories(m_root->OnC("other"));
  keepline::testing::WriteWholeFile(tree + "/full/a.txt", "a");

  // A machine the search could have found: a loopback port that listens
  // but never accepts, so that any connection attempt stays pending there.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // The port stays 0 from the zero initialization, so bind picks a free one and getsockname below
  // reads back which it was.
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  // A zero timeout makes this a plain look: the listener turns readable once a connection waits in
  // its queue, and nothing is accepted. It has to be called before the listener is closed, since
  // poll also returns a positive count for a closed descriptor.
  auto pending = [&] {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };

  // The tree keeps a reference to the model without owning it, so the model is declared first and
  // destroyed last.
  CCheckTreeModel model;
  CSourceLocationTree source(model, std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
  source.Tree().SetAgentPort(ntohs(at.sin_port));
  source.Tree().Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
  RecordingMessages messages;
  ASSERT_EQ(source.Populate(&messages), 1);
  EXPECT_TRUE(messages.shown.empty());
  auto* local = static_cast<CHostNode*>(model.GetRoot()->GetChild(0));
  auto* remote = static_cast<CHostNode*>(model.GetRoot()->AddChild(
      std::make_unique<CHostNode>(CString(u"agent-found"), static_cast<std::uint32_t>(0x7F000001))));
  remote->SetAgentFactory(source.Tree().Agents()->Factory());
  remote->SetUnverified(true);

  // Both computers show an expander, no box, and nothing is sent.
  for (CHostNode* host : {local, remote}) {
    // HasChildren answers true here without asking the computer. The missing file-system object
    // afterwards shows that neither this call nor the click connected, for this computer as well
    // as the found one.
    EXPECT_TRUE(source.HasChildren(host)) << U8(host->Name());
    EXPECT_EQ(source.Toggle(host), CCheckTreeModel::kNoCheckBox) << U8(host->Name());
    EXPECT_EQ(host->GetFileSystemAgent(), nullptr) << U8(host->Name());
  }
  EXPECT_FALSE(pending()) << "a found machine was contacted before it was opened";
  EXPECT_TRUE(remote->IsUnverified());
  ::close(listener);

  ASSERT_EQ(source.Open(local), 0);
  CLocationNode* c = nullptr;
  for (const auto& child : local->Children())
    if (child->GetPath().CompareNoCase(u"c:") == 0) c = child.get();
  ASSERT_TRUE(c);
  ASSERT_EQ(source.Open(c), 0);
  CLocationNode* src = ChildNamed(c, "src");
  ASSERT_TRUE(src);
  EXPECT_TRUE(source.HasChildren(src));
  ASSERT_EQ(source.Open(src), 0);
  CLocationNode* empty = ChildNamed(src, "empty");
  CLocationNode* full = ChildNamed(src, "full");
  ASSERT_TRUE(empty && full);
  EXPECT_FALSE(source.HasChildren(empty)) << "an empty folder shows no expander";
  EXPECT_TRUE(source.HasChildren(full));

  // The folder is marked before it was ever opened. Its sibling "empty" is still unchecked, so src
  // becomes only partly checked, and drive c above it likewise.
  EXPECT_EQ(source.Toggle(full), CLocationNode::kChecked);
  EXPECT_EQ(src->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_EQ(c->GetCheckState(), CLocationNode::kPartlyChecked);
  // Opened after the mark: its items come checked.
  ASSERT_EQ(source.Open(full), 0);
  // The two are the folder "inner" and the file a.txt: the source tree lists files as well. Both
  // take the mark their parent already had.
  ASSERT_EQ(full->GetChildCount(), 2);
  for (const auto& child : full->Children()) EXPECT_EQ(child->GetCheckState(), CLocationNode::kChecked) << U8(child->Name());
  EXPECT_EQ(source.Toggle(empty), CLocationNode::kChecked);
  EXPECT_EQ(src->GetCheckState(), CLocationNode::kChecked) << "every folder of src checked";
  EXPECT_EQ(c->GetCheckState(), CLocationNode::kPartlyChecked) << "c:\\other is not";
  // Only the topmost fully checked item is collected. Drive c is partly checked and so passed
  // over, while src stands for "full", "empty" and all below them, giving one entry instead of
  // several.
  model.CollectChecked(local);
  ASSERT_EQ(local->GetSelected().size(), 1u);
  EXPECT_EQ(local->GetSelected()[0]->GetPath().CompareNoCase(u"c:\\src"), 0) << U8(local->GetSelected()[0]->GetPath());
  // Clearing src works in both directions: down to the listed items inside "full", and up to drive
  // c, which has no marked child left.
  EXPECT_EQ(source.Toggle(src), CLocationNode::kUnchecked);
  for (CLocationNode* n : {c, src, full, empty, full->GetChild(0)})
    EXPECT_EQ(n->GetCheckState(), CLocationNode::kUnchecked) << U8(n->Name());
}

TEST(AgentAccessTest, AMissingLibraryLeavesThisComputerAloneWithTheLoadersReason) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // The first path is absolute but names no file, so the loader's own reason is expected. The
  // second is a bare name, which is refused for not being absolute.
  for (const Case& c : {Case{"/nonexistent/libAgentshim.so", "No such file"},
                        Case{"libAgentshim.so", "not an absolute path"}}) {
    CAgentAccess access(c.path);
    std::vector<std::unique_ptr<CHostNode>> hosts;
    RecordingMessages messages;
    // The load fails, yet the list still receives this computer, so callers have to use the hosts
    // even when the result is -1.
    EXPECT_EQ(access.LoadAgentStub(hosts, &messages), -1) << c.path;
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->GetHostName(), platform::GetLocalComputerName());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_NE(messages.shown[0].find("Unable to load '" + c.path + "'"), std::string::npos) << messages.shown[0];
    EXPECT_NE(messages.shown[0].find(c.reason), std::string::npos) << messages.shown[0];
  }
}

// The search in a private network namespace against a scripted answerer:
// this computer answering (in any letter case) adds no second node, the
// machines found are listed unverified and nothing is sent to them.
TEST_F(AgentTreeTest, ASearchListsTheMachinesThatAnswerOnceAndThisComputerNotAgain) {
  // This test's search goes out on the veth0 interface of the private network instead of the
  // loopback address given in SetUp. The settings are written before the agent access is created.
  m_root->WritePlatformIni("[drives]\nC=c\n[agent]\nBroadcastAddress=192.0.2.255\nBroadcastInterface=veth0\n");
  std::string upper = U8(platform::GetLocalComputerName());
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can have.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  keepline::testing::PrivateNetwork near;
  // Four answers leave one new machine. The first is this computer in capitals, the third has a
  // slash in its name, and the fourth repeats the second. The length 14 is 9 letters, a zero byte
  // and 4 more letters; without it the string would stop at the zero, and the test could not show
  // that the name ends there.
  agenttest::Responder far({{"192.0.2.2", upper},
                            {"192.0.2.3", std::string("agent-two\0junk", 14)},
                            {"192.0.2.2", "bad/name"},
                            {"192.0.2.3", "agent-two"}});
  // A fatal failure inside the helper would only return from the helper; this wrapper makes it end
  // the test too.
  ASSERT_NO_FATAL_FAILURE(agenttest::JoinResponder(near, far));

  CLocationTree locations(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
  CLocationNode top;
  RecordingMessages messages;
  ASSERT_EQ(locations.AddAgentMachines(&top, &messages), 2);
  ASSERT_EQ(top.GetChildCount(), 2);
  auto* local = static_cast<CHostNode*>(top.GetChild(0));
  auto* found = static_cast<CHostNode*>(top.GetChild(1));
  EXPECT_EQ(local->GetHostName(), platform::GetLocalComputerName());
  EXPECT_EQ(U8(found->GetHostName()), "agent-two");
  EXPECT_TRUE(found->IsUnverified());
  CString address;
  found->GetAddressText(address);
  EXPECT_EQ(U8(address), "192.0.2.3");
  EXPECT_EQ(found->GetAgentConnection(), nullptr) << "no connection before the user opens the machine";
  EXPECT_TRUE(locations.GetConnectedHosts().empty());
  // One call to AddAgentMachines sends a single probe, however many answers come back.
  EXPECT_EQ(far.Probes().size(), 1u);
  EXPECT_EQ(far.Failure(), "");
}

}  // namespace
