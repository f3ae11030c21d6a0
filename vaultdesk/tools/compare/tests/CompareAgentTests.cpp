// The original location through a real agent on loopback: the comparer
// logs on with the computer node's user and password before it lists
// anything; a wrong password lists nothing and writes no log, the right one
// compares the catalogue with the agent's folder.
#include "vaultdesk/tools/compare/AgentFileSystem.h"
#include "vaultdesk/tools/compare/AgentLogon.h"
#include "vaultdesk/tools/compare/CompareRun.h"

#include "vaultdesk/locations/AgentAccess.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/locations/tests/LocationTestSupport.h"

#include "jobdef/document/fakes/FakeUiServices.h"
#include "peerlist/tests/AgentTestSupport.h"
#include "platform/core/FileTime.h"
#include "platform/host/HostName.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

namespace vaultdesk::compare {
namespace {

namespace fs = std::filesystem;

// Runs the same request twice against one agent, first with a wrong password and then with the
// right one, so the logon alone decides between no log and a full comparison.
TEST(CompareAgent, TheOriginalLocationLogsOnBeforeItListsAnything) {
  ::umask(022);
  keepline::testing::TempMachineRoot root;
  // Mode 0755 lets accounts other than the test's own enter the root and read below it; the logon
  // uses a throwaway user, not the account that writes these files.
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  root.WritePlatformIni("[drives]\nC=c\n[eventlog]\nfile=eventlog.txt\n[agent]\nBroadcastAddress=127.0.0.1\n");
  agenttest::WriteAgentPamConfig(root.Path());
  fs::create_directories(root.Under("runtime"));
  ::chmod(root.Under("runtime").c_str(), 0700);
  // The log's private folder is made below this one, so both runs would write
  // runtime/vaultdesk/Compare.log.
  keepline::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", root.Under("runtime").c_str());
  agenttest::ThrowawayUser user;
  agenttest::AgentHost agent({"--concurrency", "THREAD"});
  const std::string tree = root.OnC("tree");
  // The catalogue below gives every file 5 bytes: kept.txt matches with "12345", grown.txt has 7
  // and must come out as a size difference.
  keepline::testing::WriteWholeFile(tree + "/kept.txt", "12345");
  keepline::testing::WriteWholeFile(tree + "/grown.txt", "1234567");
  // Both live files get the catalogue's time, which leaves the size as the one difference the
  // comparer can find. This has to follow the writes, since a write sets a new time.
  const struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes((tree + "/kept.txt").c_str(), times), 0);
  ASSERT_EQ(::utimes((tree + "/grown.txt").c_str(), times), 0);

  CAgentAccess access(KEEPLINE_AGENTSHIM);
  access.SetSearch(agenttest::FreeLoopbackPort(), 50);
  std::vector<std::unique_ptr<CHostNode>> hosts;
  locations_test::RecordingMessages messages;
  ASSERT_EQ(access.LoadAgentStub(hosts, &messages), 0);

  // The catalogue of the agent machine's c:\tree.
  CLocationNode top;
  auto* computer = static_cast<CHostNode*>(
      top.AddChild(std::make_unique<CHostNode>(CString(u"agent-under-test"), static_cast<std::uint32_t>(0x7F000001))));
  computer->SetAgentFactory(access.Factory());
  CatalogNodeEntry folderEntry;
  folderEntry.type = CCatalogNode::kTypeFolder;
  folderEntry.path = u"c:\\tree";
  CLocationNode* folder = computer->AddChild(std::make_unique<CCatalogNode>(folderEntry));
  struct timespec at {};
  at.tv_sec = 1700000000;
  // gone.txt has no live file, so it is the missing one.
  for (const char16_t* name : {u"kept.txt", u"grown.txt", u"gone.txt"}) {
    CatalogNodeEntry file;
    file.type = CCatalogNode::kTypeFile;
    file.path = name;
    file.fileSize = 5;
    file.fileTime = platform::TimespecToFileTime(at);
    // The entry holds the bare name; the path is updated once the node has its parent, which is
    // how kept.txt becomes c:\tree\kept.txt in the log.
    folder->AddChild(std::make_unique<CCatalogNode>(file))->UpdatePath();
  }
  CompareRequest request;
  request.checked = folder;
  // For the original location the compare folder is the checked node's own path, and the backslash
  // joins the parts because the agent is asked with Windows paths.
  request.compareFolder = folder->GetPath();
  request.separator = u'\\';
  request.setPath = u"s.QBF";
  request.computer = u"agent-under-test";

  // An engine that reports nothing, so each difference in the log comes from the walk and the
  // agent's listing.
  class NoEngine : public ISetComparison {
   public:
    int Run(const CString&, const CString&, const CString&, const CString&, IUiServices::IProgress*,
            std::vector<CString>&) override {
      return 0;
    }
  } engine;

  // A wrong password: nothing listed, no log.
  computer->SetUserName(CString(platform::FromUtf8(user.Name()).c_str()));
  computer->SetPassword(CString(platform::FromUtf8("not-" + user.Password()).c_str()));
  CHostAgentFileSystem refused(*computer, &messages, agent.Port());
  std::vector<LiveEntry> listed;
  // Asked before LogOn, the listing has to answer -1 and not an empty success, which the walk
  // would take for a folder with every file missing.
  EXPECT_EQ(refused.ListFolder(u"c:\\tree", listed), -1) << "listed before a logon";
  COriginalLocationComparer refusedComparer(refused);
  FakeUiServices ui;
  CCompareLog noLog;
  // CompareToFolder calls Prepare, which is the logon, before it opens the log; a refused logon
  // therefore leaves no file behind, as the next check confirms.
  EXPECT_FALSE(CompareToFolder(ui, request, refusedComparer, engine, noLog));
  EXPECT_FALSE(fs::exists(root.Under("runtime/vaultdesk/Compare.log")));

  computer->SetPassword(CString(platform::FromUtf8(user.Password()).c_str()));
  // A new file system object for the second run, so that it logs on with the password just set and
  // carries nothing over from the refused one.
  CHostAgentFileSystem agentFiles(*computer, &messages, agent.Port());
  COriginalLocationComparer comparer(agentFiles);
  CCompareLog log;
  ASSERT_TRUE(CompareToFolder(ui, request, comparer, engine, log));
  const auto text = keepline::testing::RunProgram({"/usr/bin/iconv", "-f", "UTF-16", "-t", "UTF-8", log.Path()});
  EXPECT_NE(text.output.find("Size differs:c:\\tree\\grown.txt\r\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Missing:c:\\tree\\gone.txt\r\n"), std::string::npos) << text.output;
  // A file that matches leaves no line at all, so its name must not occur anywhere in the text.
  EXPECT_EQ(text.output.find("kept.txt"), std::string::npos) << text.output;
}

// The page's maker: the search finds the set's computer whatever its letter
// case, the logon dialog's entries log on, a cancelled dialog or an empty
// user lists nothing, and an unknown computer gives no agent.
TEST(CompareAgent, TheSearchedComputerLogsOnWithTheDialogsEntries) {
  ::umask(022);
  keepline::testing::TempMachineRoot root;
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  root.WritePlatformIni("[drives]\nC=c\n[eventlog]\nfile=eventlog.txt\n[agent]\nBroadcastAddress=127.0.0.1\n");
  agenttest::WriteAgentPamConfig(root.Path());
  agenttest::ThrowawayUser user;
  agenttest::AgentHost agent({"--concurrency", "THREAD"});
  keepline::testing::WriteWholeFile(root.OnC("tree") + "/kept.txt", "12345");

  FakeUiServices ui;
  auto agentFor = SearchedAgentMaker(ui, KEEPLINE_AGENTSHIM, agenttest::FreeLoopbackPort(), 50, agent.Port());
  EXPECT_EQ(agentFor(u"no-such-computer"), nullptr);
  CString here = platform::GetLocalComputerName();
  here.MakeUpper();
  const CString right(platform::FromUtf8(user.Password()).c_str());
  const CString name(platform::FromUtf8(user.Name()).c_str());
  struct Case {
    const char* what;
    bool answered;
    CString user;
    bool loggedOn;
  };
  // The empty-user case types two spaces together with the right password, so the blank name is
  // what has to stop the logon.
  for (const Case& c : {Case{"cancelled", false, name, false}, Case{"empty user", true, u"  ", false},
                        Case{"right password", true, name, true}}) {
    SCOPED_TRACE(c.what);
    auto found = agentFor(here);
    ASSERT_NE(found, nullptr);
    ui.logonAnswers.clear();
    // The cancelled case queues no answer; the empty queue stands for a dialog closed without OK.
    if (c.answered) ui.logonAnswers.push_back({kIdOk, c.user, right, false});
    // The fake is shared by the cases and keeps its list of hosts, so the check looks for one more
    // dialog than before and not for a fixed count.
    const size_t shown = ui.logonHosts.size();
    EXPECT_EQ(found->LogOn() == 0, c.loggedOn);
    ASSERT_EQ(ui.logonHosts.size(), shown + 1) << "no logon dialog";
    std::vector<LiveEntry> listed;
    const int rc = found->ListFolder(u"c:\\tree", listed);
    // A refused logon may show as an error or as an empty list; both count as nothing listed.
    EXPECT_EQ(rc >= 0 && !listed.empty(), c.loggedOn) << rc;
  }
}

}  // namespace
}  // namespace vaultdesk::compare
