// The target page and its tree: the choice into the document (original
// place, a typed folder, a Linux folder in its Windows form or left for
// Start to refuse), and the tree against the real agent listing service on
// loopback through the real agent library, with a throw-away account:
// a remembered wrong password is refused once without a dialog and lists
// nothing, log on again lists the drives, log off forgets the logon in the
// node and in the user's agent machine list.
#include "vaultdesk/restore/pages/RestoreStartPage.h"
#include "vaultdesk/restore/pages/RestoreTargetPage.h"
#include "vaultdesk/restore/pages/tests/RestorePagesTestSupport.h"

#include "agentshim/tests/DiscoveryResponder.h"
#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "peerlist/tests/AgentTestSupport.h"
#include "platform/host/HostName.h"
#include "testing/SearchAnswer.h"
#include "testing/TestSupport.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/jobs/LoadedJobItems.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace vaultdesk::restore;
using vaultdesk::options::kChecked;
using vaultdesk::options::kNotifyClicked;
using vaultdesk::options::kUnchecked;
using restore_pages_test::TestHost;

using restore_pages_test::U8;
CString W(const std::string& s) { return CString(platform::FromUtf8(s)); }

constexpr char16_t kAgentName[] = u"agent-under-test";

class RestoreTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    m_root = std::make_unique<keepline::testing::TempMachineRoot>();
    fs::permissions(m_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    m_root->WritePlatformIni("[drives]\nC=c\nD=var/lib\n[eventlog]\nfile=eventlog.txt\n[agent]\nBroadcastAddress=127.0.0.1\n");
    agenttest::WriteAgentPamConfig(m_root->Path());
    m_listFolder = m_root->Under("config");
    fs::create_directories(m_listFolder);
    m_list = std::make_unique<CAgentMachineList>(m_listFolder);
  }
  void TearDown() override {
    m_page.reset();
    m_tree.reset();
    m_doc.reset();
  }

  // The tree (agents on `port`, their search on `searchPort` for
  // `searchMs`; none: a port nobody answers on), the page and the document.
  void Make(unsigned short port, unsigned short searchPort = 0, unsigned searchMs = 50) {
    // The document's machine is the page's: both name this computer.
    m_doc = std::make_unique<CTarvik32Doc>(DocumentEnvironment{&m_ui, {}, [](CString& name) {
                                             name = u"THISPC";
                                             return true;
                                           }});
    m_tree = std::make_unique<CRestoreTargetTree>(m_ui, *m_list, [port, searchPort, searchMs] {
      auto model = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
      model->SetAgentPort(port);
      // Nobody answers the search on loopback unless the test does.
      model->Agents()->SetSearch(searchPort ? searchPort : agenttest::FreeLoopbackPort(), searchMs);
      return model;
    });
    JobFileEnvironment env;
    env.computerName = [] { return CString(u"THISPC"); };
    env.firstAddress = [] { return CString(u"10.0.0.5"); };
    m_page = std::make_unique<CRestoreTargetPage>(RestoreStepContext{m_doc.get(), &m_host, &m_ui, {}}, m_controls,
                                                  *m_tree, env);
    m_page->enableTree = [this](bool on) { m_treeEnabled = on; };
  }
  // The machine the search would have listed, as the tree shows it.
  CHostNode* AddAgent() {
    auto* host = static_cast<CHostNode*>(m_tree->Root()->AddChild(
        std::make_unique<CHostNode>(CString(kAgentName), static_cast<std::uint32_t>(0x7F000001))));
    host->SetHostName(kAgentName);
    host->SetAgentFactory(m_tree->Model()->Agents()->Factory());
    host->SetUnverified(true);
    return host;
  }

  std::unique_ptr<keepline::testing::TempMachineRoot> m_root;
  std::string m_listFolder;
  std::unique_ptr<CAgentMachineList> m_list;
  FakeUiServices m_ui;
  std::unique_ptr<CTarvik32Doc> m_doc;
  TestHost m_host;
  vaultdesk::options::FakeOptionPageControls m_controls;
  std::unique_ptr<CRestoreTargetTree> m_tree;
  std::unique_ptr<CRestoreTargetPage> m_page;
  bool m_treeEnabled = true;
};

// A loaded job's target folder of this computer (stored without a
// computer's name): the tree is opened down to it through its parent, the
// items walked through are not taken as the target, and a folder no longer
// there is reported with its path. Choosing another folder then takes it.
TEST_F(RestoreTargetTest, ALoadedJobsTargetIsOpenedUpToAndStaysTheTarget) {
  fs::create_directories(m_root->Path() + "/c/restored/deep");
  fs::create_directories(m_root->Path() + "/c/restored/other");
  Make(agenttest::FreeLoopbackPort());
  m_host.jobLoaded = 1;
  m_doc->m_restoreToOtherLocation = TRUE;
  m_doc->m_restoreTargetFolder = u"C:\\restored\\deep";
  LocationItemList targets;
  auto computer = std::make_unique<CHostNode>(CString(), CString());
  computer->AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\restored\\deep")));
  computer->AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\gone\\away")));
  targets.push_back(std::move(computer));
  m_doc->GetLoadedJobItems()->SetRestoreTargets(std::move(targets));
  // A view that takes a selection at once, as a person's would be.
  std::vector<std::string> opened, selected;
  m_tree->onExpandNode = [&](CLocationNode* node) { opened.push_back(U8(node->GetPath())); };
  m_tree->onSelectNode = [&](CLocationNode* node) {
    selected.push_back(U8(node->GetPath()));
    m_tree->OnSelected(node);
  };
  m_page->Refresh();
  // Each path walked from this computer down to its folder's parent (the
  // missing one as far as its drive).
  EXPECT_EQ(selected, (std::vector<std::string>{"C:", "C:\\restored", "C:"}));
  EXPECT_NE(std::find(opened.begin(), opened.end(), "C:\\restored"), opened.end());
  EXPECT_EQ(U8(m_controls.GetText(target_ids::kFolder)), m_root->Path() + "/c/restored/deep");
  EXPECT_EQ(U8(m_doc->m_restoreTargetFolder), "C:\\restored\\deep");
  ASSERT_EQ(m_ui.messages.size(), 1u);
  // Named by the Linux path it had.
  EXPECT_NE(U8(m_ui.messages[0].text).find(m_root->OnC("gone/away")), std::string::npos) << U8(m_ui.messages[0].text);
  // The other folder, chosen in the opened tree.
  CLocationNode* other = nullptr;
  std::vector<CLocationNode*> pending{m_tree->Root()};
  while (!pending.empty() && !other) {
    CLocationNode* node = pending.back();
    pending.pop_back();
    if (U8(node->GetPath()) == "C:\\restored\\other") other = node;
    for (const auto& child : node->Children()) pending.push_back(child.get());
  }
  ASSERT_NE(other, nullptr);
  m_tree->OnSelected(other);
  EXPECT_EQ(U8(m_doc->m_restoreTargetFolder), "C:\\restored\\other\\");
}

TEST_F(RestoreTargetTest, TheChoiceGoesIntoTheDocument) {
  Make(agenttest::FreeLoopbackPort());
  m_page->Refresh();
  EXPECT_EQ(m_controls.GetCheck(target_ids::kOriginal), kChecked);
  EXPECT_FALSE(m_controls.IsEnabled(target_ids::kFolder));
  EXPECT_FALSE(m_treeEnabled);
  ASSERT_GE(m_tree->Root()->GetChildCount(), 1) << "this computer";

  m_controls.SetCheck(target_ids::kOriginal, kUnchecked);
  m_controls.SetCheck(target_ids::kOther, kChecked);
  m_page->OnCommand(target_ids::kOther, kNotifyClicked);
  EXPECT_TRUE(m_doc->m_restoreToOtherLocation);
  EXPECT_TRUE(m_controls.IsEnabled(target_ids::kFolder));
  EXPECT_TRUE(m_treeEnabled);

  const std::string mapped = m_root->Path() + "/var/lib/restored";
  struct Case {
    std::string typed;
    std::string stored;
    bool storable;
  };
  const Case cases[] = {
      {"D:\\Restored", "D:\\Restored\\", true},
      {"D:\\Restored\\", "D:\\Restored\\", true},
      {"", "", false},
      {"\\\\nas\\share\\in", "\\\\nas\\share\\in\\", true},
      {mapped, "D:\\restored\\", true},
      {mapped + "/./in/../deep/", "D:\\restored\\deep\\", true},
      // The home folder's forms: "~", "~/x" and a relative name.
      {"~", "D:\\home\\", true},
      {"~/Restored", "D:\\home\\Restored\\", true},
      {"Restored/in", "D:\\home\\Restored\\in\\", true},
      // No drive holds it: kept as typed for the start page to name.
      {"/nowhere/mapped", "/nowhere/mapped", false},
  };
  keepline::testing::ScopedEnvVar home("HOME", (m_root->Path() + "/var/lib/home").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    m_controls.SetText(target_ids::kFolder, W(c.typed));
    m_page->StoreChoice();
    EXPECT_EQ(U8(m_doc->m_restoreTargetFolder), c.stored);
    EXPECT_EQ(IsStorableTargetFolder(m_doc->m_restoreTargetFolder), c.storable);
  }

  // Back to the original place: no folder, this computer.
  m_controls.SetCheck(target_ids::kOther, kUnchecked);
  m_controls.SetCheck(target_ids::kOriginal, kChecked);
  m_page->OnCommand(target_ids::kOriginal, kNotifyClicked);
  m_page->StoreChoice();
  EXPECT_FALSE(m_doc->m_restoreToOtherLocation);
  EXPECT_TRUE(m_doc->m_restoreTargetFolder.IsEmpty());
  EXPECT_EQ(m_doc->m_restoreTargetComputer, CString(u"THISPC"));
  EXPECT_EQ(m_doc->m_restoreTargetAddress, CString(u"10.0.0.5"));

  // A document that restores elsewhere shows its folder as the Linux path
  // it names, which stores back as it was.
  m_doc->m_restoreToOtherLocation = TRUE;
  m_doc->m_restoreTargetFolder = u"D:\\Old\\";
  m_page->Refresh();
  EXPECT_EQ(m_controls.GetCheck(target_ids::kOther), kChecked);
  EXPECT_EQ(U8(m_controls.GetText(target_ids::kFolder)), m_root->Path() + "/var/lib/Old/");
  m_page->StoreChoice();
  EXPECT_EQ(U8(m_doc->m_restoreTargetFolder), "D:\\Old\\");
}

// The computer the start page's summary names for another folder: this
// computer for a folder typed on a new job, the agent machine for a folder
// taken from its node in the tree (a folder typed after it stays there).
TEST_F(RestoreTargetTest, TheSummaryNamesTheComputerTheFolderIsOn) {
  Make(agenttest::FreeLoopbackPort());
  restore_pages_test::StartControls startControls;
  restore_pages_test::FakeTimer timer;
  CRestoreStartPage start(RestoreStepContext{m_doc.get(), &m_host, &m_ui, {}}, startControls, timer, {});
  m_page->Refresh();
  m_controls.SetCheck(target_ids::kOriginal, kUnchecked);
  m_controls.SetCheck(target_ids::kOther, kChecked);
  m_page->OnCommand(target_ids::kOther, kNotifyClicked);
  struct Step {
    const char* what;
    const char16_t* fromTree;  // an agent's folder chosen in the tree first, or none
    const char16_t* typed;
    const char* computer;
    const char* address;
    std::string summary;
  } steps[] = {
      // This computer's folder reads as its Linux path, an agent's as it tells it.
      {"typed on a new job", nullptr, u"C:\\restored", "THISPC", "10.0.0.5", "(THISPC) " + m_root->OnC("restored/")},
      {"chosen on an agent", u"E:\\Share", nullptr, "agent-1", "127.0.0.1", "(agent-1) E:\\Share\\"},
      {"typed after the agent's", nullptr, u"E:\\Other", "agent-1", "127.0.0.1", "(agent-1) E:\\Other\\"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.fromTree) m_tree->onTarget(step.fromTree, u"127.0.0.1", u"agent-1");
    if (step.typed) {
      m_controls.SetText(target_ids::kFolder, step.typed);
      m_page->StoreChoice();
    }
    EXPECT_EQ(U8(m_doc->m_restoreTargetComputer), step.computer);
    EXPECT_EQ(U8(m_doc->m_restoreTargetAddress), step.address);
    start.Refresh();
    EXPECT_EQ(U8(startControls.GetText(start_ids::kTarget)), step.summary);
  }
}

// The tree shows an agent machine among this computer's network places,
// after the shares, and this computer alone at the top; the machine stays
// a computer of the tree's own, the one a target on it names.
TEST_F(RestoreTargetTest, AnAgentMachineShowsAmongThisComputersNetworkPlaces) {
  Make(agenttest::FreeLoopbackPort());
  m_page->Refresh();
  CHostNode* remote = AddAgent();
  ASSERT_EQ(m_tree->Root()->GetChildCount(), 2);
  CLocationNode* here = m_tree->Root()->GetChild(0);
  EXPECT_EQ(m_tree->ShownChildren(nullptr), std::vector<CLocationNode*>{here});
  EXPECT_EQ(m_tree->ShownParent(remote), here) << "inside this computer while it is not listed";
  // This computer opened, as the view opens it at once.
  ASSERT_TRUE(m_tree->OnExpanding(here));
  EXPECT_EQ(m_tree->ShownChildren(nullptr), std::vector<CLocationNode*>{here});
  CLocationNode* network = nullptr;
  for (const auto& child : here->Children())
    if (child->GetKind() == CLocationNode::kKindNetwork) network = child.get();
  ASSERT_TRUE(network) << "this computer lists its network places";
  EXPECT_EQ(m_tree->ShownChildren(network), std::vector<CLocationNode*>{remote});
  EXPECT_EQ(m_tree->ShownParent(remote), network);
  EXPECT_EQ(m_tree->ShownParent(network), here);
  EXPECT_EQ(m_tree->ShownParent(here), nullptr);
  EXPECT_EQ(remote->GetParent(), m_tree->Root()) << "a computer of the tree's own";
  EXPECT_EQ(CLocationTree::GetHost(remote), remote);
  // Opened, the network lists its places before the machine.
  ASSERT_TRUE(m_tree->OnExpanding(network));
  ASSERT_FALSE(m_tree->ShownChildren(network).empty());
  EXPECT_EQ(m_tree->ShownChildren(network).back(), remote);
}

// A host search left running: the page's tree is built with this computer
// at once, and a machine that answers (held back until the tree is built)
// is added at the end of the top level once the search ends; the view
// hears of it as added. A loaded job's target on this computer does not
// wait either; one on an agent machine waits for the answers, so that the
// machine is there to open up to.
TEST_F(RestoreTargetTest, AHostSearchLeftRunningAddsTheMachinesThatAnswerOnceItEnds) {
  // A machine on loopback that answers the probe when the test lets it.
  keepline::testing::SearchAnswer responder("127.0.0.1");
  ASSERT_TRUE(responder.Bound());
  const auto answer = [&](const char* name) { return responder.AnswerOne(name); };
  Make(agenttest::FreeLoopbackPort(), responder.Port(), 1500);
  m_tree->SetSearchInBackground(true);
  int begun = 0;
  std::vector<CLocationNode*> added;
  m_tree->onSearchBegun = [&] { ++begun; };
  m_tree->onMachinesAdded = [&](const std::vector<CLocationNode*>& nodes) { added = nodes; };
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : m_tree->Root()->Children()) out.push_back(U8(c->Name()));
    return out;
  };
  const auto untilEnded = [&] {
    for (int polls = 0; m_tree->PollAgentSearch(std::chrono::milliseconds(100)) && polls < 300; ++polls) {
    }
    return !m_tree->AgentSearchRunning();
  };
  const std::string here = U8(platform::GetLocalComputerName());

  m_page->Refresh();
  EXPECT_EQ(names(), std::vector<std::string>{here}) << "built before any machine answered";
  EXPECT_TRUE(m_tree->AgentSearchRunning());
  EXPECT_EQ(begun, 1);
  EXPECT_TRUE(m_tree->PollAgentSearch()) << "the search runs on";
  ASSERT_TRUE(answer("agent-one"));
  ASSERT_TRUE(untilEnded()) << "the search never ended";
  EXPECT_EQ(names(), (std::vector<std::string>{here, "agent-one"}));
  ASSERT_EQ(added.size(), 1u);
  auto* agent = dynamic_cast<CHostNode*>(added[0]);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->GetParent(), m_tree->Root());
  EXPECT_TRUE(agent->IsUnverified()) << "nothing is sent to a machine that answered";
  EXPECT_EQ(agent->GetAgentFactory(), m_tree->Model()->Agents()->Factory());
  EXPECT_TRUE(m_tree->IsRemoteComputer(agent));
  EXPECT_FALSE(m_tree->PollAgentSearch()) << "once ended, nothing more comes";

  // A loaded job restoring into this computer's folder: drawn at once too.
  fs::create_directories(m_root->OnC("restored"));
  m_host.jobLoaded = 1;
  m_doc->m_restoreToOtherLocation = TRUE;
  m_doc->m_restoreTargetFolder = u"C:\\restored\\";
  const auto target = [&](const CString& computer) {
    LocationItemList targets;
    auto host = std::make_unique<CHostNode>(computer, CString());
    if (!computer.IsEmpty()) host->SetHostName(computer);
    host->AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\restored")));
    targets.push_back(std::move(host));
    m_doc->GetLoadedJobItems()->SetRestoreTargets(std::move(targets));
  };
  target(CString());
  m_page->Refresh();
  EXPECT_TRUE(m_tree->AgentSearchRunning()) << "a target on this computer waited for the search";
  EXPECT_EQ(begun, 2);
  ASSERT_TRUE(answer("agent-one"));
  ASSERT_TRUE(untilEnded());

  // Its target on an agent machine: the rebuild waits for the answers.
  target(u"agent-two");
  std::thread machine([&] { EXPECT_TRUE(answer("agent-two")); });
  m_page->Refresh();
  machine.join();
  EXPECT_FALSE(m_tree->AgentSearchRunning());
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{here, "agent-two"}));
}

TEST_F(RestoreTargetTest, AgentLogonsRefusedAgainAndOff) {
  if (!keepline::testing::RunningAsRoot()) GTEST_SKIP() << "a throw-away account needs root";
  agenttest::ThrowawayUser user;
  agenttest::AgentHost agent({"--concurrency", "THREAD"});
  fs::create_directories(m_root->OnC("restored here"));
  Make(agent.Port());
  m_page->Refresh();
  CHostNode* remote = AddAgent();
  const CString name = W(user.Name());
  ASSERT_TRUE(m_tree->IsRemoteComputer(remote));
  EXPECT_FALSE(m_tree->IsRemoteComputer(m_tree->Root()->GetChild(0))) << "this computer";
  EXPECT_FALSE(m_tree->HasContextMenu(m_tree->Root()->GetChild(0)));

  // A remembered entry with a wrong password: tried once, refused, no dialog.
  ASSERT_TRUE(m_list->SaveAgentMachine(kAgentName, name, W("not-" + user.Password()), true));
  EXPECT_FALSE(m_tree->OnExpanding(remote));
  EXPECT_EQ(m_ui.MessageIds(), std::vector<UINT>{1410});
  EXPECT_TRUE(m_ui.logonHosts.empty());
  EXPECT_EQ(remote->GetChildCount(), 0) << "nothing listed without a logon";
  EXPECT_FALSE(m_tree->WasFilled(remote));

  // Log on again from the menu: the dialog, then the drives.
  ASSERT_TRUE(m_tree->HasContextMenu(remote));
  m_ui.logonAnswers.push_back({kIdOk, name, W(user.Password()), true});
  m_tree->LogOnAgain(remote);
  EXPECT_EQ(m_ui.logonHosts, std::vector<CString>{CString(kAgentName)});
  ASSERT_TRUE(m_tree->WasFilled(remote));
  CLocationNode* drive = nullptr;
  for (const auto& child : remote->Children())
    if (U8(child->GetPath()) == "c:") drive = child.get();
  ASSERT_TRUE(drive) << "drive c of the agent";
  CString user2, password2;
  bool remember = false;
  ASSERT_EQ(m_list->LoadAgentMachine(kAgentName, user2, password2, remember), 1);
  EXPECT_TRUE(remember);
  EXPECT_EQ(password2, W(user.Password()));

  // Choosing the drive makes it the target, its letter upper-cased.
  m_controls.SetCheck(target_ids::kOriginal, kUnchecked);
  m_controls.SetCheck(target_ids::kOther, kChecked);
  m_page->OnCommand(target_ids::kOther, kNotifyClicked);
  m_tree->OnSelected(drive);
  EXPECT_EQ(U8(m_doc->m_restoreTargetFolder), "C:\\");
  EXPECT_EQ(m_doc->m_restoreTargetComputer, CString(kAgentName));
  EXPECT_EQ(m_doc->m_restoreTargetAddress, CString(u"127.0.0.1"));
  ASSERT_TRUE(m_tree->OnExpanding(drive));
  bool listed = false;
  for (const auto& child : drive->Children()) listed |= U8(child->Name()) == "restored here";
  EXPECT_TRUE(listed);

  // Log off: the children go, and the logon is forgotten in node and list.
  m_tree->LogOff(remote);
  EXPECT_EQ(remote->GetChildCount(), 0);
  EXPECT_TRUE(remote->GetUserName().IsEmpty());
  EXPECT_EQ(remote->GetRememberLogon(), 0);
  ASSERT_EQ(m_list->LoadAgentMachine(kAgentName, user2, password2, remember), 1);
  EXPECT_FALSE(remember);
  EXPECT_TRUE(password2.IsEmpty());
  // Opening it again asks; a cancelled dialog leaves it shut.
  EXPECT_FALSE(m_tree->OnExpanding(remote));
  EXPECT_EQ(m_ui.logonHosts.size(), 2u);
  EXPECT_EQ(remote->GetChildCount(), 0);
}

}  // namespace
