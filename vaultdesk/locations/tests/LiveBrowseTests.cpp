// The file source step without a display: the page's tabs, splitter, help
// and source limit; the live folder tree against the real agent library
// (this computer) and the real Peerlisthost on loopback (a remote machine
// with a throw-away account, and one that answers the host search and
// shows under this computer's network); the file list's sort and
// double-click; and the sources checked here, written as a job file, read
// back and put on a new tree, also those below links to folders and on an
// agent machine.
#include "vaultdesk/locations/LiveBrowse.h"
#include "vaultdesk/locations/SourceProfileJoin.h"
#include "vaultdesk/locations/fakes/FakeLiveViews.h"
#include "skinform/core/LazyDeepExpand.h"
#include "vaultdesk/locations/tests/LocationTestSupport.h"
#include "vaultdesk/locations/tests/ProfileTestSupport.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "jobdef/jobfiles/JobFileReader.h"
#include "jobdef/jobfiles/tools/SampleJobs.h"
#include "peerlist/tests/AgentTestSupport.h"
#include "platform/host/HostName.h"
#include "testing/SearchAnswer.h"
#include "testing/TestSupport.h"
#include "vaultdesk/jobs/AgentMachineList.h"
#include "vaultdesk/jobs/LoadedJobItems.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>

#include <filesystem>
#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using locations_test::U8;
CString W(const std::string& utf8) { return CString(platform::FromUtf8(utf8)); }

DocumentEnvironment UiOnly(IUiServices* ui) {
  DocumentEnvironment environment;
  environment.ui = ui;
  return environment;
}

FakeUiServices::LogonAnswer Cancelled() { return FakeUiServices::LogonAnswer{}; }

using live_fakes::RecordingListView;
using live_fakes::RecordingPages;
using live_fakes::RecordingProfile;
using live_fakes::RecordingTreeView;

CLocationNode* Named(CLocationNode* parent, const std::string& name) {
  if (!parent) return nullptr;
  for (const auto& c : parent->Children())
    if (U8(c->Name()) == name) return c.get();
  return nullptr;
}

CLocationNode* ByPath(CLocationNode* parent, const std::string& path) {
  if (!parent) return nullptr;
  for (const auto& c : parent->Children())
    if (platform::EqualsNoCase(c->GetPath().str(), W(path).str())) return c.get();
  return nullptr;
}

std::vector<std::string> Names(CLiveFileList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.RowCount(); ++i) out.push_back(U8(list.CellText(i, 0)));
  return out;
}

TEST(SourcePageTest, TabsSplitterHelpAndTheLimitOfFiveComputers) {
  struct TabCase {
    int page, clicked;
    bool container;
    std::vector<std::string> calls;
  };
  for (const TabCase& c : {TabCase{0, 1, true, {"profile=1", "show profile"}}, TabCase{1, 0, true, {"profile=0", "show files"}},
                           TabCase{0, 0, true, {}}, TabCase{0, 1, false, {}}, TabCase{1, 0, false, {}}}) {
    RecordingPages pages;
    pages.exists = c.container;
    CSourcePageController page(c.page);
    page.SetSwitch(&pages);
    std::vector<int> shown;
    page.SetTabSelector([&](int t) { shown.push_back(t); });
    page.OnTabChange(c.clicked);
    EXPECT_EQ(pages.calls, c.calls) << c.page << "->" << c.clicked;
    EXPECT_EQ(page.SelectedTab(), c.page) << "the page shows its own tab again";
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), c.page);
  }
  EXPECT_EQ(U8(CSourcePageController::TabText(0)), "  Files and folders  ");
  EXPECT_EQ(U8(CSourcePageController::TabText(1)), "  My Profile  ");

  struct RectCase {
    PageRect client;
    int header;
    PageRect splitter;
  };
  for (const RectCase& c : {RectCase{{0, 0, 600, 400}, -1, {-1, 54, 601, 401}},
                            RectCase{{0, 0, 600, 400}, 80, {-1, 86, 601, 401}},
                            RectCase{{0, 0, 10, 20}, -1, {-1, 54, 11, 21}}}) {
    EXPECT_EQ(CSourcePageController::SplitterRect(c.client, c.header), c.splitter) << c.header;
  }
  EXPECT_EQ(CSourcePageController::HelpTopic(0), 5);
  EXPECT_EQ(CSourcePageController::HelpTopic(77), 77);

  CSourcePageController noTree(0);
  EXPECT_FALSE(noTree.CheckSourceLimit()) << "no left pane";

  for (int computers : {5, 6}) {
    FakeUiServices ui;
    CTarvik32Doc doc(UiOnly(&ui));
    doc.OnNewDocument();
    CLiveFolderTree tree(doc);
    CSourcePageController page(0);
    page.SetTree(&tree);
    CCheckTreeModel& model = *doc.GetSelectionRoot();
    for (int i = 0; i < computers + 1; ++i) {
      auto* host = static_cast<CHostNode*>(
          model.GetRoot()->AddChild(std::make_unique<CHostNode>(W("pc" + std::to_string(i)), CString())));
      CLocationNode* drive = host->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\")));
      if (i < computers) model.SetCheck(drive, CLocationNode::kChecked);  // the last one holds nothing
    }
    EXPECT_EQ(page.CheckSourceLimit(), computers == 5) << computers;
    EXPECT_EQ(ui.messages.size(), computers == 5 ? 0u : 1u);
    if (computers == 6) {
      EXPECT_EQ(U8(ui.messages[0].text), U8(SourceText(1395)));
    }
  }
}

// A file list over hand-made nodes under a computer: the orders of the
// column clicks, the double clicks and the cut rows.
TEST(LiveFileListTest, SortOrdersAndDoubleClicks) {
  FakeUiServices ui;
  CTarvik32Doc doc(UiOnly(&ui));
  doc.OnNewDocument();
  CLiveFolderTree tree(doc, [] { return std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>("/nonexistent/lib.so")); });
  CLiveFileList list(tree);
  RecordingListView listView;
  RecordingTreeView treeView;
  list.SetView(&listView);
  tree.SetView(&treeView);
  tree.SetFileList(&list);
  CCheckTreeModel& model = *doc.GetSelectionRoot();
  auto* host = model.GetRoot()->AddChild(std::make_unique<CHostNode>(CString(u"pc"), CString()));
  CLocationNode* folder = host->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\data\\")));
  struct Entry {
    const char16_t* name;
    bool isFolder;
    std::uint64_t size;
    int day;
  };
  for (const Entry& e : {Entry{u"b.txt", false, 300, 3}, Entry{u"A.doc", false, 100, 1}, Entry{u"zdir", true, 0, 2},
                         Entry{u"adir", true, 0, 4}, Entry{u"c.bin", false, 200, 2}, Entry{u".hidden", false, 5, 5}}) {
    auto node = std::make_unique<CFileSystemNode>(e.isFolder ? CLocationNode::kKindFolder : CLocationNode::kKindFile);
    node->SetName(e.name);
    node->SetSize(e.size);
    SYSTEMTIME t{};
    t.wYear = 2024;
    t.wMonth = 5;
    t.wDay = static_cast<WORD>(e.day);
    node->SetDate(t);
    folder->AddChild(std::move(node))->UpdatePath();
  }
  list.ShowChildren(folder);
  ASSERT_EQ(listView.rows, 6u);

  struct SortCase {
    int column;
    int state;
    bool descending;
    std::vector<std::string> names;
  };
  // The first click on the name sorts it descending (the list starts as
  // name ascending); any other column's first click ascends.
  for (const SortCase& c : {SortCase{0, 1, true, {"c.bin", "b.txt", "A.doc", ".hidden", "zdir", "adir"}},
                            SortCase{0, 0, false, {"adir", "zdir", ".hidden", "A.doc", "b.txt", "c.bin"}},
                            SortCase{1, 2, false, {"adir", "zdir", ".hidden", "A.doc", "c.bin", "b.txt"}},
                            SortCase{1, 3, true, {"b.txt", "c.bin", "A.doc", ".hidden", "zdir", "adir"}},
                            SortCase{3, 6, false, {"zdir", "adir", "A.doc", "c.bin", "b.txt", ".hidden"}},
                            SortCase{3, 7, true, {".hidden", "b.txt", "c.bin", "A.doc", "adir", "zdir"}}}) {
    list.OnColumnClick(c.column);
    EXPECT_EQ(list.SortState(), c.state) << c.column;
    EXPECT_EQ(listView.sortColumn, c.column);
    EXPECT_EQ(listView.sortDescending, c.descending);
    EXPECT_EQ(Names(list), c.names) << "column " << c.column << " state " << c.state;
  }
  list.OnColumnClick(0);  // ascending by name again
  ASSERT_EQ(Names(list), (std::vector<std::string>{"adir", "zdir", ".hidden", "A.doc", "b.txt", "c.bin"}));
  EXPECT_TRUE(list.RowIsCut(2)) << "a dot-file is shown cut";
  EXPECT_FALSE(list.RowIsCut(3));
  EXPECT_EQ(U8(list.CellText(3, 1)), "100 bytes");
  EXPECT_EQ(U8(list.CellText(0, 1)), "") << "folders show no size";
  EXPECT_EQ(list.RowStateImage(3), 3) << "unchecked row: state image 2 + 1";

  // A check through the row reaches the model and its ancestors.
  list.OnStateImageClick(3);
  EXPECT_EQ(list.RowNode(3)->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(folder->GetCheckState(), CLocationNode::kPartlyChecked);
  EXPECT_TRUE(CLiveFileList::IsCheckCommandEnabled());
  // Its menu: check and uncheck enabled and changing nothing, refresh
  // handed to the page.
  using vaultdesk::BrowseMenuItem;
  EXPECT_EQ(CLiveFileList::ContextMenu(),
            (std::vector<BrowseMenuItem>{{vaultdesk::kBrowseCheck, true}, {vaultdesk::kBrowseUncheck, true}, {0, false},
                                         {vaultdesk::kBrowseRefresh, true}}));
  int refreshed = 0;
  list.SetRefreshHandler([&] { ++refreshed; });
  list.OnMenuCommand(vaultdesk::kBrowseUncheck);
  list.OnMenuCommand(vaultdesk::kBrowseCheck);
  EXPECT_EQ(list.RowNode(3)->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(list.RowNode(2)->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(refreshed, 0);
  list.OnMenuCommand(vaultdesk::kBrowseRefresh);
  EXPECT_EQ(refreshed, 1);

  struct ClickCase {
    size_t row;
    bool onStateImage;
    bool opens;
  };
  for (const ClickCase& c : {ClickCase{3, false, false}, ClickCase{1, true, false}, ClickCase{1, false, true}}) {
    list.ShowChildren(folder);
    treeView.selected.clear();
    CLocationNode* row = list.RowNode(c.row);
    list.OnDoubleClick(c.row, c.onStateImage);
    if (c.opens) {
      ASSERT_FALSE(treeView.selected.empty()) << c.row;
      EXPECT_EQ(treeView.selected.back(), row);
      EXPECT_EQ(list.Shown(), row) << "the folder's own children are listed";
    } else {
      EXPECT_TRUE(treeView.selected.empty()) << c.row;
      EXPECT_EQ(list.Shown(), folder);
    }
  }
}

// The live tree over this computer, reached through the agent library's
// local file object, and a remote machine through the real Peerlisthost.
// One machine root for the suite: the agent library's local file object
// reads the drive table once per process.
class LiveFolderTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::umask(022);
    s_root = new keepline::testing::TempMachineRoot();
    fs::permissions(s_root->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // Two shares of the UNC table: the network this machine has.
    fs::create_directories(s_root->OnC("shares/a"));
    fs::create_directories(s_root->OnC("shares/b"));
        // The machine search goes to loopback only.
    s_root->WritePlatformIni("[drives]\nC=c\nD=var/lib\n[eventlog]\nfile=eventlog.txt\n[agent]\nBroadcastAddress=127.255.255.255\n"
                             "[unc]\n\\\\fs1\\a=" + s_root->OnC("shares/a") + "\n\\\\nas\\b=" + s_root->OnC("shares/b") + "\n");
    agenttest::WriteAgentPamConfig(s_root->Path());
  }
  static void TearDownTestSuite() {
    delete s_root;
    s_root = nullptr;
  }
  void SetUp() override {
    m_root = s_root;
    m_config = m_root->Under("config-" + std::to_string(++s_count));
    fs::create_directories(m_config);
    m_doc = std::make_unique<CTarvik32Doc>(UiOnly(&m_ui));
    m_doc->OnNewDocument();
  }
  std::unique_ptr<CLiveFolderTree> MakeTree(unsigned short agentPort = 10000) {
    auto tree = std::make_unique<CLiveFolderTree>(
        *m_doc,
        [agentPort] {
          auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
          t->SetAgentPort(agentPort);
          t->Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
          return t;
        },
        std::make_unique<CAgentMachineList>(m_config));
    tree->SetView(&m_treeView);
    tree->SetProfileMirror(&m_profile);
    return tree;
  }
  CHostNode* Local() const {
    for (const auto& c : m_doc->GetSelectionRoot()->GetRoot()->Children())
      if (U8(c->Name()) == U8(platform::GetLocalComputerName())) return static_cast<CHostNode*>(c.get());
    return nullptr;
  }

  static inline keepline::testing::TempMachineRoot* s_root = nullptr;
  static inline int s_count = 0;
  keepline::testing::TempMachineRoot* m_root = nullptr;
  std::string m_config;
  FakeUiServices m_ui;
  std::unique_ptr<CTarvik32Doc> m_doc;
  RecordingTreeView m_treeView;
  RecordingProfile m_profile;
};

TEST_F(LiveFolderTreeTest, ThisComputerListsItsDrivesFoldersAndTheNetworkRootAndMirrorsChecks) {
  const std::string tree = m_root->OnC("src");
  fs::create_directories(tree + "/docs/inner");
  keepline::testing::WriteWholeFile(tree + "/.profile", "x");
  keepline::testing::WriteWholeFile(tree + "/plain.txt", "12345");
  keepline::testing::WriteWholeFile(tree + "/docs/a.txt", "a");

  auto live = MakeTree();
  CLiveFileList list(*live);
  RecordingListView listView;
  list.SetView(&listView);
  list.SetProfileMirror(&m_profile);
  live->SetFileList(&list);
  live->OnInitialUpdate();
  CHostNode* local = Local();
  ASSERT_TRUE(local);
  EXPECT_EQ(StateImageOf(local), 1) << "a computer has no check box";
  EXPECT_FALSE(CLiveFolderTree::IsRemoteComputer(local));

  live->OnSelChanged(local);
  EXPECT_TRUE(m_ui.logonHosts.empty()) << "this computer needs no logon";
  CLocationNode* network = nullptr;
  for (const auto& c : local->Children())
    if (c->GetKind() == CLocationNode::kKindNetwork) network = c.get();
  ASSERT_TRUE(network) << "the network root under this computer";
  EXPECT_EQ(U8(network->Name()), U8(SourceText(9004)));
  EXPECT_EQ(StateImageOf(network), 1);
  CLocationNode* c = ByPath(local, "c:");
  ASSERT_TRUE(c);
  EXPECT_EQ(list.Shown(), local);
  EXPECT_EQ(listView.rows, local->Children().size());

  ASSERT_TRUE(live->OnItemExpanding(c));
  CLocationNode* src = Named(c, "src");
  ASSERT_TRUE(src);
  live->OnSelChanged(src);
  ASSERT_EQ(list.Shown(), src);
  std::map<std::string, size_t> rows;
  for (size_t i = 0; i < list.RowCount(); ++i) rows[U8(list.CellText(i, 0))] = i;
  ASSERT_EQ(rows.size(), 3u) << "docs, .profile, plain.txt";
  EXPECT_TRUE(list.RowIsCut(rows[".profile"])) << "a dot-file is shown cut";
  EXPECT_FALSE(list.RowIsCut(rows["plain.txt"]));
  EXPECT_EQ(U8(list.CellText(rows["plain.txt"], 1)), "5 bytes");
  EXPECT_EQ(live->TreeChildren(src).size(), 1u) << "files get no tree items";
  EXPECT_EQ(m_profile.revealed.back(), "C:\\src") << "the profile tree follows the selection";

  // A click on the state image toggles without selecting, propagates, and
  // the profile tree hears of it.
  const size_t selections = m_treeView.selected.size();
  CLocationNode* docs = Named(src, "docs");
  live->OnStateImageClick(docs);
  EXPECT_EQ(m_treeView.selected.size(), selections) << "not selected";
  EXPECT_EQ(docs->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(src->GetCheckState(), CLocationNode::kPartlyChecked);
  ASSERT_FALSE(m_profile.mirrored.empty());
  EXPECT_EQ(m_profile.mirrored.back(), std::make_pair(std::string("C:\\src\\docs"), int(CLocationNode::kChecked)));
  EXPECT_EQ(list.RowStateImage(rows["docs"]), 4) << "the list shows the tree's mark";
  EXPECT_TRUE(CLiveFolderTree::DoubleClickExpands(false));
  EXPECT_FALSE(CLiveFolderTree::DoubleClickExpands(true));

  // The profile tree's change comes back by path; a row's change goes there.
  live->MirrorFromProfile(u"C:\\src\\docs\\", CLocationNode::kUnchecked);
  EXPECT_EQ(docs->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(src->GetCheckState(), CLocationNode::kUnchecked);
  live->OnSelChanged(src);
  list.OnStateImageClick(rows["plain.txt"]);
  EXPECT_EQ(m_profile.rows.back(), std::make_pair(std::string("C:\\src\\plain.txt"), int(CLocationNode::kChecked)));
  // Found first: finding the path lists the folders on its way.
  CLocationNode* inner = live->FindItemByPath(u"c:\\src\\docs\\inner");
  EXPECT_EQ(inner, Named(Named(src, "docs"), "inner"));
  EXPECT_EQ(live->FindItemByPath(u"c:\\nowhere"), nullptr);

  // The commands' update handlers follow the selected item's mark.
  live->OnSelChanged(src);
  EXPECT_TRUE(live->IsUncheckEnabled());
  EXPECT_FALSE(live->IsCheckEnabled());
  EXPECT_FALSE(live->OnRightClick(local)) << "no host menu for this computer";
  EXPECT_EQ(m_treeView.menus, 0);
  std::vector<CHostNode*> roots;
  EXPECT_EQ(live->GetCheckedRoots(roots), 1);
  live->ResetTree();
  EXPECT_EQ(list.RowCount(), 0u) << "a reset empties the list";
  EXPECT_EQ(m_doc->GetSelectionRoot()->GetCheckedList().size(), 0u) << "a rebuild keeps no old item";
}

// The user's home folder shows at the top of this computer and inside its
// drive: one selection. A mark set in either showing is the other's too
// (the parents' tri-state follows), also once a showing is listed later,
// and the job names each path once, as the drive spells it. Seeded clicks
// on both fully listed showings keep every pair of items alike.
// A host search left running: the tree is built with this computer at
// once, and a machine that answers (held back until the tree is built) is
// added as a computer of its own once the search ends, without a check
// box and unverified; it shows among this computer's network places, and
// the view hears of it as added there. A rebuild that puts a loaded job's
// sources back waits for the search instead; the machine is then inside
// this computer, not yet listed, and shows under the network once it is.
TEST_F(LiveFolderTreeTest, AHostSearchLeftRunningAddsTheMachinesThatAnswerOnceItEnds) {
  // A machine on loopback that answers the probe when the test lets it.
  keepline::testing::SearchAnswer responder;
  ASSERT_TRUE(responder.Bound());
  const unsigned short port = responder.Port();
  const auto answer = [&](const char* name) { return responder.AnswerOne(name); };
  bool changingJob = false;
  auto live = std::make_unique<CLiveFolderTree>(
      *m_doc,
      [port] {
        auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
        t->Agents()->SetSearch(port, 1500);
        return t;
      },
      std::make_unique<CAgentMachineList>(m_config));
  live->SetView(&m_treeView);
  live->SetChangingLoadedJob([&] { return changingJob; });
  live->SetSearchInBackground(true);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : m_doc->GetSelectionRoot()->GetRoot()->Children()) out.push_back(U8(c->Name()));
    return out;
  };
  const std::string here = U8(platform::GetLocalComputerName());

  const auto shownNames = [&](CLocationNode* node) {
    std::vector<std::string> out;
    for (CLocationNode* c : live->TreeChildren(node)) out.push_back(U8(c->Name()));
    return out;
  };
  const auto networkOf = [](CLocationNode* computer) -> CLocationNode* {
    for (const auto& c : computer->Children())
      if (c->GetKind() == CLocationNode::kKindNetwork) return c.get();
    return nullptr;
  };

  live->OnInitialUpdate();
  EXPECT_EQ(names(), std::vector<std::string>{here}) << "built before any machine answered";
  EXPECT_TRUE(live->AgentSearchRunning());
  EXPECT_EQ(m_treeView.searchesBegun, 1);
  EXPECT_TRUE(live->PollAgentSearch()) << "the search runs on";
  // This computer and its network opened meanwhile: the network lists
  // the machines of the UNC table.
  ASSERT_TRUE(Local());
  ASSERT_TRUE(live->OnItemExpanding(Local()));
  CLocationNode* network = networkOf(Local());
  ASSERT_TRUE(network);
  ASSERT_TRUE(live->OnItemExpanding(network));
  const std::vector<std::string> shares = shownNames(network);
  EXPECT_EQ(shares, (std::vector<std::string>{"fs1", "nas"}));
  ASSERT_TRUE(answer("agent-one"));
  int polls = 0;
  while (live->PollAgentSearch(std::chrono::milliseconds(100)) && ++polls < 300) {
  }
  ASSERT_FALSE(live->AgentSearchRunning()) << "the search never ended";
  EXPECT_EQ(names(), (std::vector<std::string>{here, "agent-one"})) << "a computer of its own, as the job stores it";
  ASSERT_EQ(m_treeView.added.size(), 1u);
  auto* agent = dynamic_cast<CHostNode*>(m_treeView.added[0]);
  ASSERT_TRUE(agent);
  EXPECT_EQ(m_treeView.addedUnder, std::vector<CLocationNode*>{network}) << "added where it shows";
  EXPECT_EQ(U8(agent->Name()), "agent-one");
  EXPECT_FALSE(agent->HasCheckBox());
  EXPECT_TRUE(agent->IsUnverified()) << "nothing is sent to a machine that answered";
  EXPECT_EQ(agent->GetAgentFactory(), live->GetLocationTree()->Agents()->Factory());
  EXPECT_FALSE(live->PollAgentSearch()) << "once ended, nothing more comes";
  EXPECT_EQ(shownNames(nullptr), std::vector<std::string>{here}) << "this computer alone at the top";
  std::vector<std::string> places = shares;
  places.push_back("agent-one");
  EXPECT_EQ(shownNames(network), places) << "the machine after the shares";
  EXPECT_EQ(live->ShownParent(agent), network);
  EXPECT_EQ(CLocationTree::GetHost(agent), agent) << "its own computer";

  // Changing a loaded job: the rebuild waits for the answers.
  changingJob = true;
  std::thread machine([&] { EXPECT_TRUE(answer("agent-two")); });
  live->RebuildTree();
  machine.join();
  EXPECT_FALSE(live->AgentSearchRunning());
  EXPECT_EQ(m_treeView.searchesBegun, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{here, "agent-two"}));
  EXPECT_EQ(shownNames(nullptr), std::vector<std::string>{here}) << "inside this computer, not listed yet";
  EXPECT_EQ(live->ShownParent(m_doc->GetSelectionRoot()->GetRoot()->Children()[1].get()), Local());
  ASSERT_TRUE(live->OnItemExpanding(Local()));
  ASSERT_TRUE(networkOf(Local()));
  ASSERT_FALSE(shownNames(networkOf(Local())).empty());
  EXPECT_EQ(shownNames(networkOf(Local())).back(), "agent-two");
  live.reset();
}

// An agent machine that answers the search shows among this computer's
// network places, not beside this computer, and its folder ticked there
// is a source of that machine: the job names this computer's and the
// machine's sources each under its own host. The job loaded again shows
// the tick on the machine's folder, found again under the network, and
// saved again it is the same file, byte for byte.
TEST_F(LiveFolderTreeTest, AnAgentMachineShowsUnderTheNetworkAndItsTickedFolderGoesBackIntoTheSameJobFile) {
  agenttest::ThrowawayUser user;
  agenttest::AgentHost agent({"--concurrency", "THREAD"});
  keepline::testing::SearchAnswer search;
  ASSERT_TRUE(search.Bound());
  search.AnswerEvery("agent-under-test");
  fs::create_directories(m_root->OnC("remote/inside"));
  fs::create_directories(m_root->OnC("remote/other"));
  fs::create_directories(m_root->OnC("here src/keep"));
  fs::create_directories(m_root->OnC("here src/skip"));
  const CString name = W(user.Name()), password = W(user.Password());
  const auto makeTree = [&] {
    auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
    t->SetAgentPort(agent.Port());
    t->Agents()->SetSearch(search.Port(), 300);
    return t;
  };
  const std::string here = U8(platform::GetLocalComputerName());
  const auto computers = [](CTarvik32Doc& doc) {
    CHostNode *local = nullptr, *remote = nullptr;
    for (const auto& c : doc.GetSelectionRoot()->GetRoot()->Children()) {
      auto* host = static_cast<CHostNode*>(c.get());
      (U8(host->Name()) == "agent-under-test" ? remote : local) = host;
    }
    return std::make_pair(local, remote);
  };
  const auto shownNames = [](CLiveFolderTree& live, CLocationNode* node) {
    std::vector<std::string> out;
    for (CLocationNode* c : live.TreeChildren(node)) out.push_back(U8(c->Name()));
    return out;
  };
  const auto networkOf = [](CLocationNode* computer) -> CLocationNode* {
    for (const auto& c : computer->Children())
      if (c->GetKind() == CLocationNode::kKindNetwork) return c.get();
    return nullptr;
  };
  // The items a person sees above a node, nearest first.
  const auto shownAbove = [](CLiveFolderTree& live, CLocationNode* node) {
    std::vector<std::string> out;
    for (CLocationNode* at = live.ShownParent(node); at; at = live.ShownParent(at)) out.push_back(U8(at->Name()));
    return out;
  };

  const std::string jobFile = m_root->Under("agent-sources.bjf"), again = m_root->Under("agent-sources-again.bjf");
  {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
    CLiveFolderTree live(kit.Doc(), makeTree, std::make_unique<CAgentMachineList>(m_config));
    CLiveFileList list(live);
    live.SetFileList(&list);
    live.RebuildTree();
    auto [local, remote] = computers(kit.Doc());
    ASSERT_TRUE(local);
    ASSERT_TRUE(remote) << "the machine that answered";
    EXPECT_EQ(shownNames(live, nullptr), std::vector<std::string>{here}) << "this computer alone at the top";
    live.OnSelChanged(local);
    CLocationNode* network = networkOf(local);
    ASSERT_TRUE(network);
    EXPECT_TRUE(live.HasTreeChildren(network));
    live.OnSelChanged(network);
    EXPECT_EQ(shownNames(live, network), (std::vector<std::string>{"fs1", "nas", "agent-under-test"}));
    EXPECT_EQ(Names(list), (std::vector<std::string>{"fs1", "nas", "agent-under-test"})) << "the list shows them too";
    EXPECT_EQ(list.RowNode(2), remote);
    EXPECT_EQ(list.RowStateImage(2), 2) << "a computer has no box";

    // Opened from its row, as a double click does: a logon, then its drives.
    kit.Ui().logonAnswers.push_back({kIdOk, name, password, true});
    list.OnDoubleClick(2, false);
    EXPECT_EQ(kit.Ui().logonHosts.size(), 1u);
    EXPECT_EQ(list.Shown(), remote);
    CLocationNode* drive = ByPath(remote, "c:");
    ASSERT_TRUE(drive) << "the machine's drive";
    ASSERT_TRUE(live.OnItemExpanding(drive));
    CLocationNode* folder = Named(drive, "remote");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(live.OnItemExpanding(folder));
    CLocationNode* inside = Named(folder, "inside");
    ASSERT_TRUE(inside);
    live.OnStateImageClick(inside);
    EXPECT_EQ(inside->GetCheckState(), CLocationNode::kChecked);
    EXPECT_EQ(CLocationTree::GetHost(inside), remote) << "the machine's own folder";
    EXPECT_EQ(shownAbove(live, inside), (std::vector<std::string>{"remote", U8(drive->Name()), "agent-under-test",
                                                                    U8(network->Name()), here}));
    // And a folder of this computer.
    CLocationNode* keep = live.FindItemByPath(W("C:\\here src\\keep"));
    ASSERT_TRUE(keep);
    live.OnStateImageClick(keep);
    EXPECT_TRUE(live.CheckSourceLimit());
    for (CHostNode* host : {local, remote}) kit.Doc().GetSelectionRoot()->CollectChecked(host);
    ASSERT_EQ(local->GetSelected().size(), 1u);
    EXPECT_TRUE(platform::EqualsNoCase(local->GetSelected()[0]->GetPath().str(), u"C:\\here src\\keep"));
    ASSERT_EQ(remote->GetSelected().size(), 1u) << "not among this computer's sources";
    EXPECT_EQ(remote->GetSelected()[0], inside);
    ASSERT_EQ(kit.Save(W(jobFile)), 1);
    for (const auto& m : kit.Ui().messages) ADD_FAILURE() << U8(m.text);
  }
  const std::string written = keepline::testing::ReadWholeFile(jobFile);
  const size_t remoteHost = written.find("name=\"agent-under-test\"");
  const size_t localHost = written.find("name=\"" + here + "\"");
  ASSERT_NE(remoteHost, std::string::npos) << written;
  ASSERT_NE(localHost, std::string::npos) << written;
  const size_t remotePath = written.find("C:\\remote\\inside"), localPath = written.find("C:\\here src\\keep");
  ASSERT_NE(remotePath, std::string::npos) << written;
  ASSERT_NE(localPath, std::string::npos) << written;
  EXPECT_TRUE(localHost < remoteHost ? localPath < remoteHost && remotePath > remoteHost
                                     : remotePath < localHost && localPath > localHost)
      << "each path under its own host: " << written;

  // Loaded into a kit whose stand-in pages hold the destination and the
  // option file's settings as before (the job file gives them to the real
  // pages, which the kit has not); the snapshot group comes from the file.
  CSampleKit kit;
  ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
  kit.Doc().m_options.snapshotGroup.clear();
  CJobFileReader reader(kit.Doc(), SampleEnvironment());
  ASSERT_EQ(reader.LoadJobFile(W(jobFile)), 1);
  CLiveFolderTree live(kit.Doc(), makeTree, std::make_unique<CAgentMachineList>(m_config));
  CLiveFileList list(live);
  live.SetFileList(&list);
  live.SetChangingLoadedJob([] { return true; });
  live.RebuildTree();
  for (const auto& m : kit.Ui().messages) ADD_FAILURE() << "nothing is missing: " << U8(m.text);
  EXPECT_TRUE(kit.Ui().logonHosts.empty()) << "the remembered logon at the same address";
  auto [local, remote] = computers(kit.Doc());
  ASSERT_TRUE(local);
  ASSERT_TRUE(remote);
  // Shown: the machine among the network places, its folder ticked.
  EXPECT_EQ(shownNames(live, nullptr), std::vector<std::string>{here});
  ASSERT_TRUE(live.OnItemExpanding(local));
  CLocationNode* network = networkOf(local);
  ASSERT_TRUE(network);
  ASSERT_TRUE(live.OnItemExpanding(network));
  ASSERT_FALSE(shownNames(live, network).empty());
  EXPECT_EQ(shownNames(live, network).back(), "agent-under-test");
  EXPECT_TRUE(live.WasExpanded(remote)) << "opened on the way to its source";
  CLocationNode* inside = Named(Named(ByPath(remote, "c:"), "remote"), "inside");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(Named(Named(ByPath(remote, "c:"), "remote"), "other")->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(StateImageOf(Named(ByPath(remote, "c:"), "remote")), 4) << "its folder partly ticked";
  EXPECT_EQ(live.FindItemByPath(W("C:\\here src\\keep"))->GetCheckState(), CLocationNode::kChecked);
  ASSERT_EQ(kit.Save(W(again)), 1);
  EXPECT_EQ(keepline::testing::ReadWholeFile(again), written) << "the same job file, byte for byte";
}

TEST_F(LiveFolderTreeTest, TheHomeFolderIsOneSelectionAtTheTopAndInsideItsDrive) {
  const std::string homeFolder = m_root->OnC("home/ann");
  for (const char* folder : {"Docs/inner", "Music", "Videos"}) fs::create_directories(homeFolder + "/" + folder);
  keepline::testing::WriteWholeFile(homeFolder + "/notes.txt", "n");
  keepline::testing::WriteWholeFile(homeFolder + "/Docs/a.txt", "a");
  keepline::testing::WriteWholeFile(m_root->OnC("home/other.txt"), "o");
  keepline::testing::ScopedEnvVar home("HOME", homeFolder.c_str());

  // The paths the computer's selection lists hold, each list in order.
  auto collect = [](CCheckTreeModel& model, CHostNode* local) {
    model.CollectChecked(local);
    std::vector<std::string> out;
    for (CLocationNode* n : local->GetSelected()) out.push_back("+" + U8(n->GetPath()));
    for (CLocationNode* n : local->GetWalked()) out.push_back("~" + U8(n->GetPath()));
    return out;
  };
  // Every item listed in both showings has one mark.
  auto expectAlike = [](CLocationNode* a, CLocationNode* b) {
    std::vector<std::pair<CLocationNode*, CLocationNode*>> stack{{a, b}};
    while (!stack.empty()) {
      auto [x, y] = stack.back();
      stack.pop_back();
      EXPECT_EQ(x->GetCheckState(), y->GetCheckState()) << U8(x->GetPath());
      for (const auto& child : x->Children())
        if (CLocationNode* other = Named(y, U8(child->Name()))) stack.emplace_back(child.get(), other);
    }
  };

  {
    auto live = MakeTree();
    live->OnInitialUpdate();
    CHostNode* local = Local();
    ASSERT_TRUE(local);
    ASSERT_TRUE(live->OnItemExpanding(local));
    ASSERT_FALSE(local->Children().empty());
    CLocationNode* place = local->Children().front().get();
    EXPECT_EQ(U8(place->Name()), "Home") << "the computer starts at the home folder";
    EXPECT_EQ(place->GetKind(), CLocationNode::kKindFolder);
    EXPECT_TRUE(platform::EqualsNoCase(place->GetPath().str(), u"c:\\home\\ann")) << U8(place->GetPath());
    EXPECT_EQ(local->Children().back()->GetKind(), CLocationNode::kKindNetwork);
    CLocationNode* drive = ByPath(local, "c:");
    ASSERT_TRUE(drive);
    // Listed down to the home folder with the computer, before any click.
    CLocationNode* same = Named(Named(drive, "home"), "ann");
    ASSERT_TRUE(same) << "the drive's folders down to the home are listed";
    ASSERT_NE(same, place);
    CCheckTreeModel& model = *m_doc->GetSelectionRoot();
    const std::string stored = U8(same->GetPath());

    live->OnStateImageClick(place);
    EXPECT_EQ(same->GetCheckState(), CLocationNode::kChecked);
    EXPECT_EQ(same->GetParent()->GetCheckState(), CLocationNode::kPartlyChecked);
    EXPECT_EQ(drive->GetCheckState(), CLocationNode::kPartlyChecked);
    EXPECT_EQ(collect(model, local), (std::vector<std::string>{"+" + stored, "~" + U8(drive->GetPath()),
                                                                "~" + U8(same->GetParent()->GetPath())}))
        << "the job holds the home once";
    live->OnStateImageClick(same);
    EXPECT_EQ(place->GetCheckState(), CLocationNode::kUnchecked);
    EXPECT_EQ(drive->GetCheckState(), CLocationNode::kUnchecked);
    EXPECT_TRUE(collect(model, local).empty());

    // The drive checked whole holds the place; a folder of the place
    // unchecked leaves both showings partly checked.
    live->OnStateImageClick(drive);
    EXPECT_EQ(place->GetCheckState(), CLocationNode::kChecked);
    ASSERT_TRUE(live->OnItemExpanding(place));
    CLocationNode* music = Named(place, "Music");
    ASSERT_TRUE(music);
    EXPECT_EQ(music->GetCheckState(), CLocationNode::kChecked) << "a listing takes the place's mark";
    live->OnStateImageClick(music);
    EXPECT_EQ(place->GetCheckState(), CLocationNode::kPartlyChecked);
    EXPECT_EQ(same->GetCheckState(), CLocationNode::kPartlyChecked);
    EXPECT_EQ(drive->GetCheckState(), CLocationNode::kPartlyChecked);
    ASSERT_TRUE(live->OnItemExpanding(same));
    ASSERT_TRUE(Named(same, "Music"));
    EXPECT_EQ(Named(same, "Music")->GetCheckState(), CLocationNode::kUnchecked)
        << "the drive's folder, listed after the click, takes the place's marks";
    EXPECT_EQ(Named(same, "Docs")->GetCheckState(), CLocationNode::kChecked);
    expectAlike(place, same);
    live->OnStateImageClick(drive);
    EXPECT_EQ(drive->GetCheckState(), CLocationNode::kUnchecked);
    EXPECT_EQ(place->GetCheckState(), CLocationNode::kUnchecked);
    expectAlike(place, same);
  }

  // The job file names a folder checked in the place once, as its drive
  // spells it, and puts it back on a new tree in both showings.
  const std::string jobFile = m_root->Under("home-place.bjf");
  {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
    CLiveFolderTree live(kit.Doc(), [] {
      auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
      t->Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
      return t;
    }, std::make_unique<CAgentMachineList>(m_config));
    live.RebuildTree();
    CHostNode* local = nullptr;
    for (const auto& c : kit.Doc().GetSelectionRoot()->GetRoot()->Children()) local = static_cast<CHostNode*>(c.get());
    ASSERT_TRUE(local);
    ASSERT_TRUE(live.OnItemExpanding(local));
    CLocationNode* place = local->Children().front().get();
    ASSERT_TRUE(dynamic_cast<CPlaceNode*>(place));
    ASSERT_TRUE(live.OnItemExpanding(place));
    live.OnStateImageClick(Named(place, "Docs"));
    live.OnStateImageClick(Named(place, "notes.txt"));
    const std::string ann = U8(ByPath(local, "c:")->GetPath()) + "\\home\\ann";
    const auto paths = collect(*kit.Doc().GetSelectionRoot(), local);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "+" + ann + "\\Docs"), 1) << ::testing::PrintToString(paths);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "+" + ann + "\\notes.txt"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "~" + ann), 1);
    ASSERT_EQ(kit.Save(W(jobFile)), 1);
  }
  const std::string text = keepline::testing::ReadWholeFile(jobFile);
  for (const std::string path : {"home\\ann\\Docs", "home\\ann\\notes.txt"}) {
    size_t count = 0;
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << path << " in the job file";
  }

  // Seeded clicks on either showing, both listed to the bottom.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    m_doc = std::make_unique<CTarvik32Doc>(UiOnly(&m_ui));
    m_doc->OnNewDocument();
    auto live = MakeTree();
    live->OnInitialUpdate();
    CHostNode* local = Local();
    ASSERT_TRUE(local && live->OnItemExpanding(local));
    CLocationNode* place = local->Children().front().get();
    CLocationNode* drive = ByPath(local, "c:");
    CLocationNode* same = Named(Named(drive, "home"), "ann");
    ASSERT_TRUE(same);
    std::vector<CLocationNode*> items{drive, same->GetParent()};
    std::vector<CLocationNode*> stack{place, same};
    while (!stack.empty()) {
      CLocationNode* at = stack.back();
      stack.pop_back();
      items.push_back(at);
      if (at->GetKind() == CLocationNode::kKindFile) continue;
      ASSERT_TRUE(live->OnItemExpanding(at));
      for (const auto& child : at->Children()) stack.push_back(child.get());
    }
    std::mt19937 random(seed);
    for (int step = 0; step < 25; ++step) {
      CLocationNode* clicked = items[random() % items.size()];
      live->OnStateImageClick(clicked);
      SCOPED_TRACE("step " + std::to_string(step) + " " + U8(clicked->GetPath()));
      expectAlike(place, same);
      auto paths = collect(*m_doc->GetSelectionRoot(), local);
      auto sorted = paths;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no path twice";
    }
  }
}

// Links to folders (two to their own folder, one to the folder above, one
// out of the drive to the machine's root) and, as root, a proc file system
// mounted in the tree: each shows as a folder and may be checked, but none
// shows an expander or lists anything when opened, so no opening (GTK's
// "every level" among them) leaves the drive, goes round a loop or walks
// the kernel's entries; a real folder beside them lists as before.
// The network under this computer holds its places, as a Linux file
// manager shows them: the machines of the UNC table straight under it (no
// workgroup between), each holding its shares.
TEST_F(LiveFolderTreeTest, TheNetworkRootHoldsTheMachinesOfTheUncTableWithNoWorkgroupBetween) {
  auto live = MakeTree();
  live->OnInitialUpdate();
  CHostNode* local = Local();
  ASSERT_TRUE(local);
  ASSERT_TRUE(live->OnItemExpanding(local));
  CLocationNode* network = nullptr;
  for (const auto& c : local->Children())
    if (c->GetKind() == CLocationNode::kKindNetwork) network = c.get();
  ASSERT_TRUE(network);
  EXPECT_EQ(U8(network->Name()), "Network");
  ASSERT_TRUE(live->OnItemExpanding(network));
  std::vector<std::string> places;
  for (const auto& c : network->Children()) {
    EXPECT_EQ(c->GetKind(), CLocationNode::kKindServer) << U8(c->Name());
    places.push_back(U8(c->Name()));
  }
  EXPECT_EQ(places, (std::vector<std::string>{"fs1", "nas"}));
  CLocationNode* fs1 = Named(network, "fs1");
  ASSERT_TRUE(fs1);
  ASSERT_TRUE(live->OnItemExpanding(fs1));
  CLocationNode* share = Named(fs1, "a");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->GetKind(), CLocationNode::kKindShare);
  EXPECT_EQ(U8(share->GetPath()), "\\\\fs1\\a");
}

TEST_F(LiveFolderTreeTest, LinksAndPseudoFileSystemsShowButAreNeverListedThrough) {
  const std::string tree = m_root->OnC("walk");
  fs::create_directories(tree + "/real/inner");
  fs::create_directory_symlink(".", tree + "/again");
  fs::create_directory_symlink(".", tree + "/once more");
  fs::create_directory_symlink("..", tree + "/real/up");
  fs::create_directory_symlink("/", tree + "/machine");
  const keepline::testing::ScopedProcMount kernel{tree + "/kernel"};

  auto live = MakeTree();
  live->OnInitialUpdate();
  CHostNode* local = Local();
  ASSERT_TRUE(local);
  ASSERT_TRUE(live->OnItemExpanding(local));
  CLocationNode* c = ByPath(local, "c:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(live->OnItemExpanding(c));
  CLocationNode* walk = Named(c, "walk");
  ASSERT_TRUE(walk);
  ASSERT_TRUE(live->OnItemExpanding(walk));
  for (const char* name : {"again", "once more", "machine"}) {
    CLocationNode* link = Named(walk, name);
    ASSERT_TRUE(link) << name;
    EXPECT_EQ(link->GetKind(), CLocationNode::kKindFolder) << name << " shows as a folder";
    EXPECT_TRUE(CLocationTree::IsLink(link)) << name;
    EXPECT_FALSE(live->HasTreeChildren(link)) << name << " shows no expander";
    ASSERT_TRUE(live->OnItemExpanding(link));
    EXPECT_EQ(link->GetChildCount(), 0) << name << " is never listed through";
    EXPECT_FALSE(live->HasTreeChildren(link));
  }
  CLocationNode* real = Named(walk, "real");
  ASSERT_TRUE(real);
  EXPECT_FALSE(CLocationTree::IsLink(real));
  EXPECT_TRUE(live->HasTreeChildren(real));
  ASSERT_TRUE(live->OnItemExpanding(real));
  EXPECT_TRUE(Named(real, "inner"));
  ASSERT_TRUE(Named(real, "up"));
  ASSERT_TRUE(live->OnItemExpanding(Named(real, "up")));
  EXPECT_EQ(Named(real, "up")->GetChildCount(), 0);
  // A link may still be chosen: it is a source like any folder.
  CLocationNode* again = Named(walk, "again");
  live->OnStateImageClick(again);
  EXPECT_EQ(again->GetCheckState(), CLocationNode::kChecked);
  EXPECT_EQ(walk->GetCheckState(), CLocationNode::kPartlyChecked);

  // Finding a path below a link lists nothing through it either.
  EXPECT_EQ(live->FindItemByPath(u"c:\\walk\\again\\real"), nullptr);
  EXPECT_EQ(live->FindItemByPath(u"c:\\walk\\machine\\proc"), nullptr);

  if (!kernel.mounted) GTEST_SKIP() << "a proc file system of its own needs root";
  CLocationNode* pseudo = Named(walk, "kernel");
  ASSERT_TRUE(pseudo);
  EXPECT_FALSE(CLocationTree::IsLink(pseudo));
  EXPECT_TRUE(CLocationTree::IsKeptShut(pseudo));
  ASSERT_TRUE(live->OnItemExpanding(pseudo));
  EXPECT_EQ(pseudo->GetChildCount(), 0) << "the kernel's entries are not listed";
  EXPECT_FALSE(live->HasTreeChildren(pseudo));
  EXPECT_FALSE(CLocationTree::IsKeptShut(real));
}

TEST_F(LiveFolderTreeTest, ARemoteMachineAsksForALogonRemembersItAtItsAddressAndForgetsThePasswordAtLogOff) {
  agenttest::ThrowawayUser user;
  agenttest::AgentHost agent({"--concurrency", "THREAD"});
  fs::create_directories(m_root->OnC("remote/inside"));
  const CString name = W(user.Name()), password = W(user.Password());
  auto live = MakeTree(agent.Port());
  CLiveFileList list(*live);
  live->SetFileList(&list);
  const std::string listFile = m_config + "/kplconfig.ini";
  auto addRemote = [&]() {
    live->RebuildTree();
    CCheckTreeModel& model = *m_doc->GetSelectionRoot();
    auto* remote = static_cast<CHostNode*>(model.GetRoot()->AddChild(
        std::make_unique<CHostNode>(CString(u"agent-under-test"), static_cast<std::uint32_t>(0x7F000001))));
    remote->SetAgentFactory(live->GetLocationTree()->Agents()->Factory());
    remote->SetHasCheckBox(false);
    remote->SetUnverified(true);
    return remote;
  };

  CHostNode* remote = addRemote();
  ASSERT_TRUE(CLiveFolderTree::IsRemoteComputer(remote));
  // Cancelled: nothing listed, the list stays empty.
  m_ui.logonAnswers.push_back(Cancelled());
  live->OnSelChanged(remote);
  EXPECT_EQ(m_ui.logonHosts.size(), 1u);
  EXPECT_EQ(list.RowCount(), 0u);
  EXPECT_FALSE(live->OnItemExpanding(remote)) << "cancelled again (no answer queued)";
  EXPECT_EQ(remote->GetChildCount(), 0);

  // A wrong password: message 1410, nothing stored, nothing listed.
  m_ui.logonAnswers.push_back({kIdOk, name, W("not-" + user.Password()), true});
  EXPECT_FALSE(live->OnItemExpanding(remote));
  ASSERT_FALSE(m_ui.messages.empty());
  EXPECT_EQ(U8(m_ui.messages.back().text), U8(LocationText(1410)));
  EXPECT_EQ(keepline::testing::ReadWholeFile(listFile).find("not-"), std::string::npos);
  EXPECT_EQ(remote->GetChildCount(), 0);

  // Right, remembered: listed; the entry holds the sealed password and the
  // address.
  m_ui.logonAnswers.push_back({kIdOk, name, password, true});
  ASSERT_TRUE(live->OnItemExpanding(remote));
  ASSERT_TRUE(ByPath(remote, "c:")) << "the agent's drive";
  for (const auto& c : remote->Children())
    EXPECT_NE(c->GetKind(), CLocationNode::kKindNetwork) << "no network root under another machine";
  std::string stored = keepline::testing::ReadWholeFile(listFile);
  EXPECT_NE(stored.find("1|agent-under-test|" + user.Name() + "|kpl-protected:"), std::string::npos) << stored;
  EXPECT_NE(stored.find("|127.0.0.1"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(user.Password()), std::string::npos) << "never in clear";

  // A new tree: the remembered logon is used without asking.
  remote = addRemote();
  const size_t dialogs = m_ui.logonHosts.size();
  live->OnSelChanged(remote);
  EXPECT_EQ(m_ui.logonHosts.size(), dialogs) << "logged on silently";
  EXPECT_TRUE(ByPath(remote, "c:"));
  EXPECT_GT(list.RowCount(), 0u);

  // Log off: the list file keeps the user, no password and no remember mark.
  EXPECT_TRUE(live->OnRightClick(remote));
  EXPECT_EQ(m_treeView.menus, 1);
  live->OnLogoff();
  EXPECT_EQ(remote->GetChildCount(), 0);
  EXPECT_TRUE(live->HasTreeChildren(remote)) << "the expand button stays";
  EXPECT_EQ(list.RowCount(), 0u);
  stored = keepline::testing::ReadWholeFile(listFile);
  EXPECT_NE(stored.find("0|agent-under-test|" + user.Name() + "||"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("kpl-protected:"), std::string::npos) << stored;
  CString u, p;
  bool remember = true;
  ASSERT_EQ(live->Machines().LoadAgentMachine(u"agent-under-test", u, p, remember), 1);
  EXPECT_FALSE(remember);
  EXPECT_TRUE(p.IsEmpty());
  m_ui.logonAnswers.push_back(Cancelled());
  EXPECT_FALSE(live->OnItemExpanding(remote)) << "expanding again asks";
  EXPECT_EQ(m_ui.logonHosts.size(), dialogs + 1);

  // The host menu's logon lists the machine again and shows it.
  m_ui.logonAnswers.push_back({kIdOk, name, password, true});
  EXPECT_TRUE(live->OnRightClick(remote));
  live->OnLogon();
  EXPECT_TRUE(ByPath(remote, "c:")) << "listed after the logon command";
  EXPECT_EQ(list.Shown(), remote);

  // Remembered, but for another address: the dialog asks, nothing is sent.
  ASSERT_TRUE(live->Machines().SaveAgentMachine(u"agent-under-test", name, password, true, u"192.0.2.7"));
  remote = addRemote();
  m_ui.logonAnswers.push_back(Cancelled());
  live->OnSelChanged(remote);
  EXPECT_EQ(m_ui.logonHosts.size(), dialogs + 3) << "a logon confirmed at another address is asked again";
  EXPECT_EQ(list.RowCount(), 0u);
  live.reset();
}

// The user's home on C: with documents, a desktop and a font folder,
// HOME and the XDG variables pointing there, for the My Profile tab.
class FakeHome {
 public:
  explicit FakeHome(const keepline::testing::TempMachineRoot& root)
      : m_path(root.OnC("home/u")),
        m_home("HOME", m_path.c_str()),
        m_config("XDG_CONFIG_HOME", nullptr),
        m_data("XDG_DATA_HOME", nullptr),
        m_desk("XDG_DESKTOP_DIR", nullptr),
        m_docs("XDG_DOCUMENTS_DIR", nullptr) {
    profile_test::Write(m_path + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    fs::create_directories(m_path + "/Desk top");
    profile_test::Write(m_path + "/Docs/report.txt", "12345");
    profile_test::Write(m_path + "/Docs/empty.txt", "");
    profile_test::Write(m_path + "/Docs/Sub/deep.txt", "deep");
    profile_test::Write(m_path + "/.local/share/fonts/Some Font.ttf", "f");
  }
  ~FakeHome() { fs::remove_all(m_path); }
  FakeHome(const FakeHome&) = delete;
  FakeHome& operator=(const FakeHome&) = delete;

 private:
  std::string m_path;
  keepline::testing::ScopedEnvVar m_home, m_config, m_data, m_desk, m_docs;
};

vaultdesk::CProfileNode* ProfileChild(const std::vector<vaultdesk::CProfileNode*>& level, const std::string& name) {
  for (vaultdesk::CProfileNode* n : level)
    if (U8(n->name) == name) return n;
  return nullptr;
}

size_t ProfileRow(const vaultdesk::CProfileList& list, const std::string& name) {
  for (size_t i = 0; i < list.RowCount(); ++i)
    if (U8(list.Row(i)->name) == name) return i;
  return SIZE_MAX;
}

std::vector<std::string> CheckedSources(CTarvik32Doc& doc) {
  std::vector<std::string> out;
  for (const auto& c : doc.GetSelectionRoot()->GetRoot()->Children()) {
    auto* host = dynamic_cast<CHostNode*>(c.get());
    if (!host) continue;
    doc.GetSelectionRoot()->CollectChecked(host);
    for (CLocationNode* n : host->GetSelected()) out.push_back(U8(n->GetPath()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The live tree and list and the My Profile tree and list of one page,
// joined by path: a check on either side shows on the other, and both
// select the same folder.
TEST_F(LiveFolderTreeTest, TheMyProfileViewsAndTheLiveViewsFollowEachOtherByPath) {
  FakeHome home(*m_root);
  using namespace vaultdesk;
  CSourceProfileJoin join;
  auto live = MakeTree();
  live->SetProfileMirror(&join.LiveSide());
  CLiveFileList list(*live);
  RecordingListView listView;
  list.SetView(&listView);
  list.SetProfileMirror(&join.LiveSide());
  live->SetFileList(&list);
  join.SetLive(live.get(), &list);

  profile_test::ExtensionTypes types;
  CShellHelper helper(types);
  const std::vector<MyProfileItem> items = {{u"Docs", u"C:\\home\\u\\Docs"}, {u"u", u"C:\\home\\u"}};
  CProfileTree ptree(helper, items);
  CProfileList plist(helper, ptree);
  ptree.SetList(&plist);
  ptree.SetLiveSide(&join.ProfileSide());
  plist.SetLiveSide(&join.ProfileSide());
  join.SetProfile(&ptree, &plist);
  live->OnInitialUpdate();
  ptree.RebuildTree();
  CProfileNode* docs = ProfileChild(ptree.TopItems(), "Docs");
  CProfileNode* homeItem = ProfileChild(ptree.TopItems(), "u");
  ASSERT_TRUE(docs && homeItem);

  // Live -> profile: the folder checked in the live tree is the profile
  // item of that path; the item holding it is partly checked once read.
  CLocationNode* liveDocs = live->FindItemByPath(u"C:\\home\\u\\Docs");
  ASSERT_TRUE(liveDocs);
  live->OnStateImageClick(liveDocs);
  EXPECT_EQ(docs->state, kProfileChecked);
  ptree.Expand(homeItem);
  ASSERT_TRUE(ProfileChild(homeItem->TreeChildren(), "Docs"));
  EXPECT_EQ(homeItem->state, kProfilePartly);
  // Selecting the folder in the live tree selects the profile item; the
  // profile list shows its entries with the live marks.
  live->OnSelChanged(liveDocs);
  EXPECT_EQ(ptree.Selected(), docs);
  ASSERT_EQ(plist.RowCount(), 3u);
  for (size_t i = 0; i < plist.RowCount(); ++i) EXPECT_EQ(plist.Row(i)->state, kProfileChecked) << U8(plist.Row(i)->name);
  EXPECT_EQ(live->Selected(), liveDocs) << "the profile selection did not move the live tree again";
  // A live list row unchecked: the profile row and item follow.
  size_t liveReport = SIZE_MAX;
  for (size_t i = 0; i < list.RowCount(); ++i)
    if (U8(list.CellText(i, 0)) == "report.txt") liveReport = i;
  ASSERT_NE(liveReport, SIZE_MAX);
  list.OnStateImageClick(liveReport);
  EXPECT_EQ(plist.Row(ProfileRow(plist, "report.txt"))->state, kProfileUnchecked);
  EXPECT_EQ(docs->state, kProfilePartly);
  EXPECT_EQ(CheckedSources(*m_doc), (std::vector<std::string>{"C:\\home\\u\\Docs\\Sub", "C:\\home\\u\\Docs\\empty.txt"}));

  // Profile -> live: the profile item unchecked unchecks the live folder.
  ptree.ClickState(docs);
  EXPECT_EQ(docs->state, kProfileUnchecked);
  EXPECT_EQ(liveDocs->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_TRUE(CheckedSources(*m_doc).empty());
  EXPECT_EQ(homeItem->state, kProfileUnchecked) << "the item holding the folder follows the live selection";
  // A profile row checked: the live tree selects its folder and the live
  // row of that path takes the mark.
  plist.ShowNode(docs);
  plist.ClickRow(ProfileRow(plist, "report.txt"));
  EXPECT_EQ(live->Selected(), liveDocs);
  EXPECT_EQ(CheckedSources(*m_doc), (std::vector<std::string>{"C:\\home\\u\\Docs\\report.txt"}));
  EXPECT_EQ(list.RowStateImage(liveReport), 4) << "the live list shows the mark";
  // A profile folder the live tree never listed: the live tree reads its way there.
  ptree.Expand(homeItem);
  CProfileNode* desk = ProfileChild(homeItem->TreeChildren(), "Desk top");
  ASSERT_TRUE(desk);
  ptree.ClickState(desk);
  EXPECT_EQ(CheckedSources(*m_doc),
            (std::vector<std::string>{"C:\\home\\u\\Desk top", "C:\\home\\u\\Docs\\report.txt"}));
  // The profile tree selecting a folder shows it in the live tree.
  ptree.SelectAndShow(docs, false);
  EXPECT_EQ(live->Selected(), liveDocs);

  // New profile nodes answer from the live selection, and a rebuilt live
  // tree (nothing checked) is what the profile views show afterwards.
  ptree.RebuildTree();
  docs = ProfileChild(ptree.TopItems(), "Docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->state, kProfilePartly);
  ptree.Expand(docs);
  for (auto& c : docs->children)
    EXPECT_EQ(c->state, U8(c->name) == "report.txt" ? kProfileChecked : kProfileUnchecked) << U8(c->name);
  live->ResetTree();
  EXPECT_EQ(docs->state, kProfileUnchecked);
  for (auto& c : docs->children) EXPECT_EQ(c->state, kProfileUnchecked) << U8(c->name);

  // Check all over thousands of profile rows: the live rows of the same
  // paths, each found once, and the live folder whole.
  const std::string many = m_root->OnC("home/u/Many");
  fs::create_directories(many);
  for (int i = 0; i < 3000; ++i) keepline::testing::WriteWholeFile(many + "/f" + std::to_string(i), "");
  ptree.RebuildTree();
  homeItem = ProfileChild(ptree.TopItems(), "u");
  ASSERT_TRUE(homeItem);
  ptree.Expand(homeItem);
  CProfileNode* manyItem = ProfileChild(homeItem->TreeChildren(), "Many");
  ASSERT_TRUE(manyItem);
  ptree.SelectAndShow(manyItem, false);
  ASSERT_EQ(plist.RowCount(), 3000u);
  plist.CheckAll();
  EXPECT_EQ(CheckedSources(*m_doc), std::vector<std::string>{"C:\\home\\u\\Many"});
  EXPECT_EQ(manyItem->state, kProfileChecked);
  EXPECT_EQ(homeItem->state, kProfilePartly);
}

// What is checked in the views becomes the job's sources, and a job being
// changed puts them back on a new tree.
TEST_F(LiveFolderTreeTest, SourcesCheckedHereComeBackThroughTheJobFile) {
  const std::string src = m_root->OnC("job src");
  fs::create_directories(src + "/keep/deep");
  fs::create_directories(src + "/keep/other");
  fs::create_directories(src + "/skip");
  keepline::testing::WriteWholeFile(src + "/file \xC3\xA9.txt", "e");
  keepline::testing::WriteWholeFile(src + "/keep/deep/f", "f");

  const std::string jobFile = m_root->Under("sources.bjf");
  keepline::testing::ScopedEnvVar home("HOME", m_root->Path().c_str());
  std::vector<std::string> checked;
  {
    CSampleKit kit;
    ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
    CLiveFolderTree live(kit.Doc(), [] {
      auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
      t->Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
      return t;
    }, std::make_unique<CAgentMachineList>(m_config));
    CLiveFileList list(live);
    live.SetFileList(&list);
    vaultdesk::CSourceProfileJoin join;
    join.SetLive(&live, &list);
    live.SetProfileMirror(&join.LiveSide());
    list.SetProfileMirror(&join.LiveSide());
    live.RebuildTree();
    CLocationNode* dir = live.FindItemByPath(W("C:\\job src"));
    ASSERT_TRUE(dir);
    ASSERT_TRUE(live.OnItemExpanding(dir));
    ASSERT_TRUE(live.OnItemExpanding(Named(dir, "keep")));
    live.OnStateImageClick(Named(dir, "keep"));
    live.OnStateImageClick(Named(Named(dir, "keep"), "deep"));  // unchecked again below a checked folder
    live.OnStateImageClick(Named(dir, "file \xC3\xA9.txt"));
    // One more source checked on the My Profile tab.
    profile_test::ExtensionTypes types;
    vaultdesk::CShellHelper helper(types);
    const std::vector<MyProfileItem> items = {{u"skip", u"C:\\job src\\skip"}};
    vaultdesk::CProfileTree ptree(helper, items);
    vaultdesk::CProfileList plist(helper, ptree);
    ptree.SetList(&plist);
    ptree.SetLiveSide(&join.ProfileSide());
    plist.SetLiveSide(&join.ProfileSide());
    join.SetProfile(&ptree, &plist);
    ptree.RebuildTree();
    ASSERT_EQ(ptree.TopItems().size(), 1u);
    ptree.ClickState(ptree.TopItems()[0]);
    CHostNode* local = nullptr;
    for (const auto& c : kit.Doc().GetSelectionRoot()->GetRoot()->Children()) local = static_cast<CHostNode*>(c.get());
    ASSERT_TRUE(local);
    kit.Doc().GetSelectionRoot()->CollectChecked(local);
    for (CLocationNode* n : local->GetSelected()) checked.push_back(U8(n->GetPath()));
    ASSERT_EQ(checked.size(), 3u);
    const int saved = kit.Save(W(jobFile));
    for (const auto& m : kit.Ui().messages) ADD_FAILURE() << U8(m.text);
    ASSERT_EQ(saved, 1);
  }
  const std::string written = keepline::testing::ReadWholeFile(jobFile);
  EXPECT_NE(written.find("C:\\job src\\keep\\other"), std::string::npos) << written;
  EXPECT_EQ(written.find("C:\\job src\\keep\\deep"), std::string::npos) << "the part left out";
  EXPECT_NE(written.find("C:\\job src\\skip"), std::string::npos) << "the profile tab's source";

  CSampleKit kit;
  CJobFileReader reader(kit.Doc(), SampleEnvironment());
  ASSERT_EQ(reader.LoadJobFile(W(jobFile)), 1);
  ASSERT_TRUE(kit.Doc().HasLoadedJobItems());
  CLiveFolderTree live(kit.Doc(), [] {
    auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
    t->Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
    return t;
  }, std::make_unique<CAgentMachineList>(m_config));
  live.SetChangingLoadedJob([] { return true; });
  live.RebuildTree();
  CHostNode* local = nullptr;
  for (const auto& c : kit.Doc().GetSelectionRoot()->GetRoot()->Children()) local = static_cast<CHostNode*>(c.get());
  ASSERT_TRUE(local);
  kit.Doc().GetSelectionRoot()->CollectChecked(local);
  std::vector<std::string> back;
  for (CLocationNode* n : local->GetSelected()) back.push_back(U8(n->GetPath()));
  std::sort(checked.begin(), checked.end());
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, checked);
  CLocationNode* deep = live.FindItemByPath(W("C:\\job src\\keep\\deep"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->GetCheckState(), CLocationNode::kUnchecked) << "what the job left out stays out";

  // The My Profile tab of the changed job shows the job's source checked,
  // also when it is there before the tree is rebuilt.
  CLiveFileList list(live);
  live.SetFileList(&list);
  vaultdesk::CSourceProfileJoin join;
  join.SetLive(&live, &list);
  live.SetProfileMirror(&join.LiveSide());
  profile_test::ExtensionTypes types;
  vaultdesk::CShellHelper helper(types);
  const std::vector<MyProfileItem> items = {{u"skip", u"C:\\job src\\skip"}, {u"job src", u"C:\\job src"}};
  vaultdesk::CProfileTree ptree(helper, items);
  vaultdesk::CProfileList plist(helper, ptree);
  ptree.SetList(&plist);
  ptree.SetLiveSide(&join.ProfileSide());
  plist.SetLiveSide(&join.ProfileSide());
  join.SetProfile(&ptree, &plist);
  ptree.RebuildTree();
  live.RebuildTree();
  std::map<std::string, int> marks;
  for (vaultdesk::CProfileNode* n : ptree.TopItems()) marks[U8(n->name)] = n->state;
  EXPECT_EQ(marks, (std::map<std::string, int>{{"job src", vaultdesk::kProfilePartly}, {"skip", vaultdesk::kProfileChecked}}));
}

// Sources of a job below links to folders (to their own folder, to the
// folder above, to a sibling, to the machine's root and from there back
// into the drive), the paths drawn from seeds: checked on a tree, written
// to the job file, and put back on a new tree when the job is changed,
// where each shows checked and none is called missing; only the links on
// a stored path are listed, one level each. Opening every level from the
// drive afterwards (breadth first, as the tree's keys do) neither opens a
// link nor goes below one, and ends.
TEST_F(LiveFolderTreeTest, StoredSourcesBelowLinksComeBackCheckedAndNoOpeningWalksThroughALink) {
  const std::string top = m_root->OnC("links");
  fs::create_directories(top + "/real/inner/leaf");
  fs::create_directories(top + "/other/leaf2");
  fs::create_directory_symlink(".", top + "/again");
  fs::create_directory_symlink("/", top + "/machine");
  fs::create_directory_symlink("..", top + "/real/up");
  fs::create_directory_symlink("../../other", top + "/real/inner/sib");
  fs::create_directory_symlink("/proc", top + "/kernel");
  // Opened along a stored path, a link to the kernel's entries, and their
  // folder reached through the link to the machine's root, list nothing:
  // they are judged where they lie, not by the link's spelling.
  {
    auto live = MakeTree();
    live->OnInitialUpdate();
    CLocationNode* at = live->FindItemByPath(W("C:\\links"));
    ASSERT_TRUE(at);
    ASSERT_TRUE(live->OnItemExpanding(at));
    CLocationNode* kernel = Named(at, "kernel");
    ASSERT_TRUE(kernel && CLocationTree::IsLink(kernel));
    ASSERT_TRUE(live->OpenAlongStoredPath(kernel));
    EXPECT_EQ(kernel->GetChildCount(), 0) << "a link to /proc lists none of it";
    CLocationNode* machine = Named(at, "machine");
    ASSERT_TRUE(live->OpenAlongStoredPath(machine));
    EXPECT_TRUE(live->HasTreeChildren(machine));
    CLocationNode* proc = Named(machine, "proc");
    ASSERT_TRUE(proc);
    ASSERT_TRUE(live->OpenAlongStoredPath(proc));
    EXPECT_EQ(proc->GetChildCount(), 0) << "/proc through the link to / lists nothing";
  }
  // The names below each real folder, and where each leads ("" for a
  // real folder, named by itself).
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> entries = {
      {"links", {{"real", ""}, {"other", ""}, {"again", "links"}, {"machine", "/"}}},
      {"real", {{"inner", ""}, {"up", "links"}}},
      {"inner", {{"leaf", ""}, {"sib", "other"}}},
      {"other", {{"leaf2", ""}}},
      {"leaf", {}},
      {"leaf2", {}}};
  // From the machine's root back to the folder of the links.
  std::vector<std::string> backIn;
  for (const auto& part : fs::path(top).relative_path()) backIn.push_back(part.string());

  keepline::testing::ScopedEnvVar home("HOME", m_root->Path().c_str());
  auto makeTree = [] {
    auto t = std::make_unique<CLocationTree>(std::make_unique<CAgentAccess>(KEEPLINE_AGENTSHIM));
    t->Agents()->SetSearch(agenttest::FreeLoopbackPort(), 50);
    return t;
  };
  auto localOf = [](CTarvik32Doc& doc) {
    CHostNode* local = nullptr;
    for (const auto& c : doc.GetSelectionRoot()->GetRoot()->Children()) local = static_cast<CHostNode*>(c.get());
    return local;
  };
  // The item of `names` below `from`, through items already listed only.
  auto listedAt = [](CLocationNode* from, const std::vector<std::string>& names) {
    for (const std::string& name : names) from = Named(from, name);
    return from;
  };

  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Three paths from "links", each through at least one link, none
    // inside another.
    std::vector<std::vector<std::string>> paths;
    while (paths.size() < 3) {
      std::vector<std::string> path;
      std::string at = "links";
      bool throughLink = false;
      const std::size_t steps = 1 + random() % 6;
      for (std::size_t i = 0; i < steps; ++i) {
        const auto& here = entries.at(at);
        if (here.empty()) break;
        const auto& [name, leads] = here[random() % here.size()];
        path.push_back(name);
        throughLink = throughLink || !leads.empty();
        if (leads == "/") {
          path.insert(path.end(), backIn.begin(), backIn.end());
          at = "links";
        } else {
          at = leads.empty() ? name : leads;
        }
      }
      if (!throughLink) continue;
      auto inside = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
      };
      if (std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return inside(p, path) || inside(path, p); }))
        continue;
      paths.push_back(path);
    }
    auto spelled = [](const std::vector<std::string>& path) {
      std::string out = "C:\\links";
      for (const std::string& name : path) out += "\\" + name;
      return out;
    };

    const std::string jobFile = m_root->Under("links-" + std::to_string(seed) + ".bjf");
    std::vector<std::string> checked;
    {
      CSampleKit kit;
      ASSERT_TRUE(BuildSampleJob(kit, "file_full_folder"));
      CLiveFolderTree live(kit.Doc(), makeTree, std::make_unique<CAgentMachineList>(m_config));
      live.RebuildTree();
      CLocationNode* at = live.FindItemByPath(W("C:\\links"));
      ASSERT_TRUE(at);
      for (const auto& path : paths) {
        CLocationNode* node = at;
        for (const std::string& name : path) {
          ASSERT_TRUE(live.OpenAlongStoredPath(node)) << spelled(path);
          node = Named(node, name);
          ASSERT_TRUE(node) << spelled(path) << " at " << name;
        }
        live.OnStateImageClick(node);
        ASSERT_EQ(node->GetCheckState(), CLocationNode::kChecked) << spelled(path);
      }
      // What the job stores: a folder whose every item is checked stands
      // for them.
      CHostNode* local = localOf(kit.Doc());
      kit.Doc().GetSelectionRoot()->CollectChecked(local);
      for (CLocationNode* n : local->GetSelected()) checked.push_back(U8(n->GetPath()));
      ASSERT_EQ(kit.Save(W(jobFile)), 1);
    }

    CSampleKit kit;
    CJobFileReader reader(kit.Doc(), SampleEnvironment());
    ASSERT_EQ(reader.LoadJobFile(W(jobFile)), 1);
    CLiveFolderTree live(kit.Doc(), makeTree, std::make_unique<CAgentMachineList>(m_config));
    RecordingTreeView view;
    live.SetView(&view);
    live.SetChangingLoadedJob([] { return true; });
    live.RebuildTree();
    for (const auto& m : kit.Ui().messages) ADD_FAILURE() << "told: " << U8(m.text);
    CHostNode* local = localOf(kit.Doc());
    ASSERT_TRUE(local);
    CLocationNode* links = listedAt(ByPath(local, "c:"), {"links"});
    ASSERT_TRUE(links);
    for (const std::string& stored : checked) {
      std::vector<std::string> path;
      std::stringstream names(stored.substr(std::string("C:\\links\\").size()));
      for (std::string name; std::getline(names, name, '\\');) path.push_back(name);
      CLocationNode* node = listedAt(links, path);
      ASSERT_TRUE(node) << stored << " is on the tree";
      EXPECT_EQ(node->GetCheckState(), CLocationNode::kChecked) << stored;
      // Each link on the way shows its expander and what it lists.
      CLocationNode* above = links;
      for (const std::string& name : path) {
        above = Named(above, name);
        if (CLocationTree::IsLink(above) && above != node) {
          EXPECT_TRUE(live.HasTreeChildren(above)) << name;
        }
      }
    }
    kit.Doc().GetSelectionRoot()->CollectChecked(local);
    std::vector<std::string> back;
    for (CLocationNode* n : local->GetSelected()) back.push_back(U8(n->GetPath()));
    std::sort(back.begin(), back.end());
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(back, checked);

    // A link no stored path goes through stays as it was: no expander,
    // nothing listed when opened.
    for (const char* name : {"again", "machine"}) {
      CLocationNode* link = Named(links, name);
      ASSERT_TRUE(link);
      if (link->GetChildCount() > 0) continue;
      EXPECT_FALSE(live.HasTreeChildren(link)) << name;
      ASSERT_TRUE(live.OnItemExpanding(link));
      EXPECT_EQ(link->GetChildCount(), 0) << name;
    }

    // Every level from the drive: the links' listings are left as they were.
    auto belowLinks = [&](auto&& self, CLocationNode* node, bool under) -> std::size_t {
      std::size_t count = under ? 1 : 0;
      for (const auto& c : node->Children()) count += self(self, c.get(), under || CLocationTree::IsLink(node));
      return count;
    };
    const std::size_t before = belowLinks(belowLinks, links, false);
    skinform::CLazyDeepExpand<CLocationNode*> deep(
        {[&](CLocationNode* const& n) { return live.OnItemExpanding(n) && live.HasTreeChildren(n); },
         [&](CLocationNode* const& n) { return live.TreeChildren(n); },
         [](CLocationNode* const& n) { return CLocationTree::IsLink(n); }});
    deep.Start(ByPath(local, "c:"));
    std::size_t turns = 0;
    while (deep.Step()) ASSERT_LT(++turns, skinform::CLazyDeepExpand<CLocationNode*>::kDefaultLimit);
    EXPECT_EQ(belowLinks(belowLinks, links, false), before) << "nothing more listed through a link";
    EXPECT_TRUE(Named(Named(Named(links, "real"), "inner"), "leaf")) << "the real folders were opened";
  }
}

// A share checked under the network root becomes a source: the network
// places above it have no box and are walked, never taken themselves.
TEST(LiveSelectionTest, AShareUnderTheNetworkRootIsCollectedAsASource) {
  CCheckTreeModel model;
  auto* host = static_cast<CHostNode*>(model.GetRoot()->AddChild(std::make_unique<CHostNode>(CString(u"pc"), CString())));
  host->SetHasCheckBox(false);
  host->AddChild(std::make_unique<CFileSystemNode>(CString(u"C:\\")));
  auto place = [](CLocationNode* parent, const char16_t* path, DWORD kind, bool box) {
    CLocationNode* node = parent->AddChild(CFileSystemNode::FromNetworkPath(path, kind));
    node->SetHasCheckBox(box);
    return node;
  };
  CLocationNode* network = place(host, u"", CLocationNode::kKindNetwork, false);
  CLocationNode* domain = place(network, u"WORKGROUP", CLocationNode::kKindDomain, false);
  CLocationNode* server = place(domain, u"\\\\NAS", CLocationNode::kKindServer, false);
  CLocationNode* share = place(server, u"\\\\NAS\\Backups", CLocationNode::kKindShare, true);
  place(server, u"\\\\NAS\\Other", CLocationNode::kKindShare, true);
  model.SetCheck(share, CLocationNode::kChecked);
  model.CollectChecked(host);
  ASSERT_EQ(host->GetSelected().size(), 1u);
  EXPECT_EQ(host->GetSelected()[0], share);
  EXPECT_EQ(U8(share->GetPath()), "\\\\NAS\\Backups");
}

// The agent machine list keeps the address a logon was confirmed at, and
// reads the entries of an older version (no address) as confirmed nowhere.
TEST(AgentMachineListTest, TheConfirmedAddressIsKeptAndOlderEntriesHaveNone) {
  keepline::testing::TempMachineRoot root;
  const std::string folder = root.Under("cfg");
  fs::create_directories(folder);
  keepline::testing::WriteWholeFile(folder + "/kplconfig.ini", "[Agent Info]\nmachine1=1|old-host|ann|clearpw|\n");
  CAgentMachineList list(folder);
  struct Case {
    const char16_t* host;
    bool loaded;
    const char* user;
    const char* password;
    bool remember;
    const char* address;
  };
  ASSERT_TRUE(list.SaveAgentMachine(u"new-host", u"bob", u"pw2", true, u"127.0.0.1"));
  ASSERT_TRUE(list.SaveAgentMachine(u"off-host", u"cy", u"pw3", false, u""));
  EXPECT_FALSE(list.SaveAgentMachine(u"bad-host", u"cy", u"pw3", true, u"1.2.3.4|x")) << "a field separator";
  for (const Case& c : {Case{u"old-host", true, "ann", "clearpw", true, ""},
                        Case{u"new-host", true, "bob", "pw2", true, "127.0.0.1"},
                        Case{u"off-host", true, "cy", "", false, ""}, Case{u"bad-host", false, "", "", false, ""}}) {
    CString user, password, address;
    bool remember = false;
    EXPECT_EQ(list.LoadAgentMachine(c.host, user, password, remember, address) == 1, c.loaded) << U8(c.host);
    if (!c.loaded) continue;
    EXPECT_EQ(U8(user), c.user) << U8(c.host);
    EXPECT_EQ(U8(password), c.password) << U8(c.host);
    EXPECT_EQ(remember, c.remember) << U8(c.host);
    EXPECT_EQ(U8(address), c.address) << U8(c.host);
  }
  const std::string file = keepline::testing::ReadWholeFile(folder + "/kplconfig.ini");
  EXPECT_EQ(file.find("clearpw"), std::string::npos) << "the older clear password was sealed when read";
  EXPECT_EQ(file.find("pw2"), std::string::npos);
  EXPECT_EQ(file.find("pw3"), std::string::npos) << "not remembered: not stored";
}

// A tree as deep as a crafted catalogue frees, releases and checks without
// running out of stack.
TEST(LocationNodeDepthTest, HundredThousandNestedFoldersAreFreedAndMarkedWithoutRecursion) {
  CCheckTreeModel model;
  CLocationNode* at = model.GetRoot()->AddChild(std::make_unique<CHostNode>(CString(u"pc"), CString()));
  CLocationNode* first = nullptr;
  for (int i = 0; i < 100000; ++i) {
    at = at->AddChild(std::make_unique<CFileSystemNode>(CLocationNode::kKindFolder));
    if (!first) first = at;
  }
  model.SetCheck(at, CLocationNode::kChecked);
  EXPECT_EQ(first->GetCheckState(), CLocationNode::kChecked) << "the mark reached the top";
  const size_t before = model.GetCheckedList().size();
  EXPECT_GE(before, 100000u);
  model.ReleaseChildren(first);
  EXPECT_EQ(model.GetCheckedList().size(), before - 99999) << "the released items left the checked list";
  for (int i = 0; i < 100000; ++i) at = first->AddChild(std::make_unique<CFileSystemNode>(CLocationNode::kKindFolder));
  first->RemoveChildren();  // wide, then deep below
  at = first;
  for (int i = 0; i < 100000; ++i) at = at->AddChild(std::make_unique<CFileSystemNode>(CLocationNode::kKindFolder));
  first->RemoveChildren();
  std::unique_ptr<CLocationNode> chain = std::make_unique<CLocationNode>();
  at = chain.get();
  for (int i = 0; i < 100000; ++i) at = at->AddChild(std::make_unique<CLocationNode>());
  chain.reset();  // the destructor
  SUCCEED();
}

}  // namespace
