// The FTP destination tree against pyftpdlib on loopback (the project's FTP
// test server): sites from the site file, folders listed through a machine
// listing, one chosen site or folder, sites corrected and deleted with the
// site file rewritten, and the listing parsers on hostile lines.
#include "vaultdesk/locations/tests/LocationTestSupport.h"
#include "vaultdesk/locations/FtpBrowse.h"
#include "vaultdesk/locations/FtpDownload.h"
#include "vaultdesk/locations/FtpTreeModel.h"

#include "jobdef/document/OptionFiles.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "peerlist/tests/AgentTestSupport.h"
#include "platform/inet/FtpListing.h"
#include "testing/SpawnLogged.h"
#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Tests also write this user name as a plain u"backup" literal, so a change here must be made
// there too.
constexpr char kUser[] = "backup";
// Tests search the site file and the shown messages for this exact text. It has to stay
// distinctive enough not to turn up there by chance.
constexpr char kPassword[] = "s3cr3t-Ftp-Pw";

using locations_test::U8;

using locations_test::RecordingMessages;

// One pyftpdlib process over a folder, stopped by its pid.
class FtpServer {
 public:
  // Starts the server and returns once it has written its port file, has exited, or the wait has
  // run out. A failed start throws nothing and leaves the port at 0, so each test asserts Port() >
  // 0 before it goes on.
  explicit FtpServer(const fs::path& work, std::vector<std::string> extra = {}) : m_work(work) {
    fs::create_directories(work / "served");
    std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", (work / "served").string(),
                                     "--user", kUser, "--password", kPassword, "--port-file",
                                     (work / "port").string(), "--log", (work / "commands").string(),
                                     "--connections", (work / "connections").string()};
    // Extra switches go last, for example "--close-on RETR" for a server that drops the connection
    // during a download.
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!testing_support::SpawnLogged(argv, (work / "server.out").string(), &m_pid)) return;
    // waitpid with WNOHANG gives 0 while the child is still running, so a server that dies at
    // startup ends the wait early instead of using up the whole limit.
    keepline::testing::WaitUntil([&] { return fs::exists(work / "port") || waitpid(m_pid, nullptr, WNOHANG) != 0; },
                                 30);
    if (fs::exists(work / "port")) m_port = std::stoi(keepline::testing::ReadWholeFile((work / "port").string()));
  }
  ~FtpServer() {
    // The pid is still -1 when the spawn failed, and kill(-1) would signal every process this user
    // may signal. The blocking waitpid after SIGKILL reaps the child so that no zombie is left.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  int Port() const { return m_port; }
  fs::path Served() const { return m_work / "served"; }
  // Reads the server's command log afresh on each call, so a test sees the commands logged up to
  // that moment.
  std::string Commands() const { return keepline::testing::ReadWholeFile((m_work / "commands").string()); }

 private:
  fs::path m_work;
  pid_t m_pid = -1;
  int m_port = 0;
};

// Child names as UTF-8, sorted by byte, so that expectations do not depend on the order in which
// the server lists. Upper case sorts before lower case, and a name starting with a non-ASCII
// letter comes after both.
std::vector<std::string> Names(const CLocationNode* node) {
  std::vector<std::string> names;
  for (const auto& c : node->Children()) names.push_back(U8(c->Name()));
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at direct children only and returns null when none has the name. The parent keeps
// ownership of the node returned.
CLocationNode* Child(CLocationNode* node, const std::string& name) {
  for (const auto& c : node->Children())
    if (U8(c->Name()) == name) return c.get();
  return nullptr;
}

// Points HOME into the test's own root, so that the site file these tests write, rewrite and
// delete from is never the real user's.
class FtpTreeTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // The base class goes first because Root() is needed to build the new HOME.
    MachineRootTest::SetUp();
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Under("home").c_str());
  }
  std::string SiteFile() { return Root().Under("home") + "/.config/keepline/Option/BackupOption.BOF.ftp"; }
  // Reads the saved file through a separate Python reader, so what the C++ code wrote is not
  // checked by that same code. Each output line is a key, a tab and a value: "sites.0.name", tab,
  // "Site A" becomes fields["sites.0.name"] = "Site A". A failing reader is recorded as a test
  // failure, but the map is still returned; a key that is absent reads as an empty string through
  // operator[].
  std::map<std::string, std::string> ReadSiteFile() {
    const auto run = keepline::testing::RunProgram({"/usr/bin/python3", OPTION_FILE_READER, "ftp", SiteFile()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::map<std::string, std::string> fields;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      // The split is at the first tab, so a value may contain further tabs. Lines without a tab
      // are dropped.
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return fields;
  }
  // Held by pointer because it can only be made in SetUp, once the root exists. It lives as long
  // as the fixture.
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
};

TEST_F(FtpTreeTest, SitesFoldersOneChoiceCorrectionAndDeletion) {
  FtpServer a(Root().Under("ftp-a"));
  FtpServer b(Root().Under("ftp-b"));
  ASSERT_GT(a.Port(), 0);
  ASSERT_GT(b.Port(), 0);
  // The literal is split after the escape because \x takes every hex digit that follows, and the
  // "b" of the name is one.
  for (const char* dir : {"daily", "weekly/sub", "\xC3\x9C" "bung x"}) fs::create_directories(a.Served() / dir);
  // A plain file beside the folders, so that the listing below has something to leave out.
  keepline::testing::WriteWholeFile((a.Served() / "set.QBF").string(), "not a folder");
  fs::create_directories(b.Served() / "other");

  // The sites are saved before the model is built, since BuildRoot takes them from the site file.
  // Their order here is the order of the root's children and of the sites.N keys.
  FtpSiteList sites;
  auto site = [](int port, const char16_t* name) {
    auto s = std::make_unique<CFtpSiteNode>(CString(u"127.0.0.1"), CString(u"backup"),
                                            CString(platform::FromUtf8(kPassword)), static_cast<DWORD>(port));
    s->SetName(name);
    return s;
  };
  sites.push_back(site(a.Port(), u"Site A"));
  sites.push_back(site(b.Port(), u"Site B"));
  // Nothing of this test listens on this port, so opening the site fails at first and brings up
  // the editor.
  sites.push_back(site(static_cast<int>(agenttest::FreeLoopbackPort()), u"Broken"));
  ASSERT_TRUE(SaveFtpSites(sites));

  CDestSelection selection;
  RecordingMessages messages;
  int edits = 0;
  // Stands in for the site editor: true accepts the values put into the site, false is a cancel.
  // It refuses new sites, which NewSite relies on at the end, and repairs existing ones.
  CFtpTreeModel model(selection, &messages, [&](CFtpSiteNode& s, bool isNew) {
    ++edits;
    if (isNew) return false;
    // The user corrects the port of the broken site.
    CString server, user, password;
    DWORD port = 0;
    // The current values are read first so that only the port changes; server, user and password
    // go back as they were.
    s.GetConnection(server, port, user, password);
    s.SetConnection(server, static_cast<DWORD>(b.Port()), user, password);
    return true;
  });
  CLocationNode* root = model.BuildRoot();
  ASSERT_EQ(root->GetChildCount(), 3);
  EXPECT_FALSE(root->HasCheckBox());
  EXPECT_FALSE(model.ToggleNodeCheck(root, nullptr)) << "the root has no check box";
  // The casts hold because the root's direct children are sites; folders appear only below a site.
  auto* siteA = static_cast<CFtpSiteNode*>(root->GetChild(0));
  auto* siteB = static_cast<CFtpSiteNode*>(root->GetChild(1));
  auto* broken = static_cast<CFtpSiteNode*>(root->GetChild(2));
  EXPECT_EQ(U8(CFtpTreeModel::DisplayText(siteA)), "127.0.0.1") << "a site shows its server";

  ASSERT_EQ(model.OpenSite(siteA), 0) << (messages.shown.empty() ? "" : messages.shown.back());
  EXPECT_EQ(Names(siteA), (std::vector<std::string>{"daily", "weekly", "\xC3\x9C" "bung x"}))
      << "folders only: backup files are not shown";
  CLocationNode* weekly = Child(siteA, "weekly");
  EXPECT_EQ(U8(weekly->GetPath()), "/weekly");
  // Folders are listed one level at a time, on request. 0 means success here, not a count:
  // "weekly" does have a sub-folder.
  ASSERT_EQ(model.ListFolder(weekly), 0);
  CLocationNode* sub = Child(weekly, "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(U8(sub->GetPath()), "/weekly/sub");
  // MLSD is the FTP command for the machine-readable listing, so finding it in the server's log
  // shows which kind was asked for.
  EXPECT_NE(a.Commands().find("MLSD"), std::string::npos) << "the machine listing is used";
  ASSERT_EQ(model.OpenSite(siteB), 0);

  // The same struct is passed to each toggle, and a successful check fills it with the site of the
  // folder just chosen. Both sites have the same server and user, so the port is what tells them
  // apart.
  FtpDestinationFields chosen;
  ASSERT_TRUE(model.ToggleNodeCheck(Child(siteB, "other"), &chosen));
  EXPECT_EQ(chosen.port, static_cast<DWORD>(b.Port()));
  // Checking a folder of site A takes the check off the one on site B: at most one destination is
  // chosen across all sites.
  ASSERT_TRUE(model.ToggleNodeCheck(sub, &chosen));
  EXPECT_EQ(chosen.port, static_cast<DWORD>(a.Port())) << "the document takes the new folder's site";
  EXPECT_EQ(U8(chosen.password), kPassword);
  ASSERT_EQ(selection.GetChosen().size(), 1u);
  EXPECT_EQ(selection.GetChosen()[0], sub);
  EXPECT_EQ(Child(siteB, "other")->GetCheckState(), CLocationNode::kUnchecked);
  EXPECT_EQ(U8(selection.RowText(0, 1)), "/weekly/sub");
  // Unchecking succeeds as well, so the return value says that the click was handled, not that
  // something is now chosen.
  ASSERT_TRUE(model.ToggleNodeCheck(sub, &chosen));
  EXPECT_TRUE(selection.GetChosen().empty()) << "a checked folder clicked again: nothing chosen";

  // Asked for a folder two levels down, this gives the data of the site above it: server at 0,
  // port at 2, name at 3. No entry may hold the password.
  const auto info = model.GetSiteInfo(sub);
  EXPECT_EQ(U8(info[0]), "127.0.0.1");
  EXPECT_EQ(U8(info[2]), std::to_string(a.Port()));
  EXPECT_EQ(U8(info[3]), "Site A");
  for (const CString& v : info) EXPECT_EQ(U8(v).find(kPassword), std::string::npos);

  // Cleared so that the count below covers only the messages of the next call.
  messages.shown.clear();
  // The first connection fails and is reported once, the editor callback puts in server B's port,
  // and the site is tried again. That is why the site named "Broken" then lists B's folder
  // "other".
  ASSERT_EQ(model.OpenSite(broken), 0) << "corrected in the editor, then listed";
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(Names(broken), (std::vector<std::string>{"other"}));
  ASSERT_EQ(messages.shown.size(), 1u) << "the failed connection was reported";
  for (const std::string& m : messages.shown) EXPECT_EQ(m.find(kPassword), std::string::npos) << m;

  // Deleting a chosen site's folder's site: out of the tree, the chosen
  // list and the file.
  ASSERT_TRUE(model.ToggleNodeCheck(Child(siteB, "other"), &chosen));
  ASSERT_EQ(model.DeleteSite(siteB), 0);
  EXPECT_TRUE(selection.GetChosen().empty());
  ASSERT_EQ(root->GetChildCount(), 2);
  // The remaining sites are renumbered without a gap: "Broken" was sites.2 and is now sites.1.
  auto fields = ReadSiteFile();
  EXPECT_EQ(fields["count"], "2");
  EXPECT_EQ(fields["sites.0.name"], "Site A");
  EXPECT_EQ(fields["sites.1.name"], "Broken");
  EXPECT_EQ(fields["sites.1.port"], std::to_string(b.Port())) << "the correction was saved";
  // Searches the raw bytes of the file, not the reader's fields, so the password would be found
  // wherever it stood.
  EXPECT_EQ(keepline::testing::ReadWholeFile(SiteFile()).find(kPassword), std::string::npos)
      << "the password is sealed in the file";
  CFtpSiteNode stray;
  EXPECT_EQ(model.DeleteSite(&stray), -1) << "a site the tree does not hold";
  EXPECT_EQ(model.NewSite(), -1) << "a new site whose editor is cancelled";
  EXPECT_EQ(root->GetChildCount(), 2);
}

// The tree's row menu: new site on every item, change and delete on a site
// only; each command goes to the editor and the site file, a disabled one
// to neither.
TEST_F(FtpTreeTest, TheRowMenuAddsChangesAndDeletesSitesInTheFile) {
  FtpServer a(Root().Under("ftp-a"));
  ASSERT_GT(a.Port(), 0);
  fs::create_directories(a.Served() / "daily");
  CDestSelection selection;
  RecordingMessages messages;
  int edits = 0;
  // These two variables steer the editor callback, which captures them by reference. Each step
  // sets them before its command, and an empty server stands for a cancelled editor.
  CString nextServer = u"127.0.0.1";
  DWORD nextPort = static_cast<DWORD>(a.Port());
  CFtpTreeModel model(selection, &messages, [&](CFtpSiteNode& s, bool) {
    ++edits;
    if (nextServer.IsEmpty()) return false;
    s.SetConnection(nextServer, nextPort, CString(u"backup"), CString(platform::FromUtf8(kPassword)));
    return true;
  });
  CLocationNode* root = model.BuildRoot();
  ASSERT_EQ(root->GetChildCount(), 0);

  // One digit per menu item in menu order, 1 for enabled. The new-site item comes first, so "100"
  // means that only a new site can be made.
  const auto enabled = [](const CLocationNode* node) {
    std::string states;
    for (const FtpTreeMenuItem& item : CFtpTreeModel::MenuOf(node)) states += item.enabled ? '1' : '0';
    return states;
  };
  const auto texts = CFtpTreeModel::MenuOf(root);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(U8(texts[0].text), U8(LocationText(1369)));
  EXPECT_EQ(U8(texts[1].text), U8(LocationText(1368)));
  EXPECT_EQ(U8(texts[2].text), U8(LocationText(1396)));
  EXPECT_EQ(enabled(root), "100") << "the empty tree's root offers a new site";
  // Without a node even the new site is disabled, unlike on the root of an empty tree.
  EXPECT_EQ(enabled(nullptr), "000");
  // A disabled command is refused by RunMenuCommand itself with -1, before the editor is called,
  // so a caller that ignores the menu state changes nothing.
  EXPECT_EQ(model.RunMenuCommand(kFtpMenuChangeSite, root), -1);
  EXPECT_EQ(model.RunMenuCommand(kFtpMenuDeleteSite, root), -1);
  EXPECT_EQ(edits, 0) << "a disabled command asks nothing";

  ASSERT_EQ(model.RunMenuCommand(kFtpMenuNewSite, root), 0);
  ASSERT_EQ(root->GetChildCount(), 1);
  auto* site = static_cast<CFtpSiteNode*>(root->GetChild(0));
  EXPECT_EQ(enabled(site), "111");
  // The file is read again after each command, because a command must have saved its change by the
  // time it returns.
  EXPECT_EQ(ReadSiteFile()["count"], "1");
  EXPECT_EQ(ReadSiteFile()["sites.0.port"], std::to_string(a.Port()));
  ASSERT_EQ(model.OpenSite(site), 0);
  CLocationNode* daily = Child(site, "daily");
  ASSERT_TRUE(daily);
  EXPECT_EQ(enabled(daily), "100") << "a folder is no site";
  EXPECT_EQ(model.RunMenuCommand(kFtpMenuDeleteSite, daily), -1);
  ASSERT_EQ(root->GetChildCount(), 1);

  // A new site from a folder's menu goes under the root; a cancelled one
  // nowhere.
  nextPort = 2121;
  nextServer = u"192.0.2.7";
  ASSERT_EQ(model.RunMenuCommand(kFtpMenuNewSite, daily), 0);
  ASSERT_EQ(root->GetChildCount(), 2);
  nextServer = CString();
  EXPECT_EQ(model.RunMenuCommand(kFtpMenuNewSite, root), -1);
  EXPECT_EQ(root->GetChildCount(), 2);
  EXPECT_EQ(ReadSiteFile()["count"], "2");

  // Changing the first site to the second's server: saved, listed again.
  nextServer = u"localhost";
  nextPort = static_cast<DWORD>(a.Port());
  ASSERT_EQ(model.RunMenuCommand(kFtpMenuChangeSite, site), 0) << (messages.shown.empty() ? "" : messages.shown.back());
  EXPECT_EQ(ReadSiteFile()["sites.0.server"], "localhost");
  // OpenSite was not called again, so this listing comes from the change command itself.
  EXPECT_EQ(Names(site), (std::vector<std::string>{"daily"}));

  ASSERT_EQ(model.RunMenuCommand(kFtpMenuDeleteSite, root->GetChild(1)), 0);
  ASSERT_EQ(root->GetChildCount(), 1);
  EXPECT_EQ(ReadSiteFile()["count"], "1");
  EXPECT_EQ(ReadSiteFile()["sites.0.server"], "localhost");
  EXPECT_EQ(keepline::testing::ReadWholeFile(SiteFile()).find(kPassword), std::string::npos);
  for (const std::string& m : messages.shown) EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
}

// With no site file the tree still has a usable root, and exactly one message tells the user about
// it.
TEST_F(FtpTreeTest, AnEmptySiteFileShowsTheRootAndSaysSo) {
  CDestSelection selection;
  RecordingMessages messages;
  CFtpTreeModel model(selection, &messages, nullptr);
  CLocationNode* root = model.BuildRoot();
  EXPECT_EQ(root->GetChildCount(), 0);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0], U8(LocationText(1391)));
  CFtpSiteNode noServer;
  // A server name of blanks only counts as no server: Connect returns null and leaves its own
  // message.
  noServer.SetConnection(u"  ", 21, u"u", u"p");
  EXPECT_EQ(model.Connect(&noServer), nullptr);
  EXPECT_EQ(messages.shown.back(), U8(LocationText(51)));
}

// Repeatable test content. Without the i >> 9 term the bytes would repeat every 256; with it each
// 512-byte block is shifted by one, so a lost or swapped block shows in a comparison. With seed 1,
// byte 0 is 7 and byte 512 is 8. The whole pattern repeats only after 131072 bytes.
std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// Lists everything below the folder, sub-folders included, as sorted relative paths. Comparing the
// full list therefore also catches temporary files and stray folders left by a download.
std::vector<std::string> FilesUnder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets only address and login. Passive mode and the timeouts keep their defaults, which the
// hostile-server test overrides.
FtpConnectSettings SiteOf(const FtpServer& server) {
  FtpConnectSettings site;
  site.server = u"127.0.0.1";
  site.port = server.Port();
  site.user = platform::FromUtf8(kUser);
  site.password = platform::FromUtf8(kPassword);
  return site;
}

TEST_F(FtpTreeTest, ASetArrivesWholeUnderItsNamesOrNotAtAll) {
  FtpServer server(Root().Under("ftp"));
  ASSERT_GT(server.Port(), 0);
  fs::create_directories(server.Served() / "sets");
  // The sizes cover the edges: an empty volume, a small one, and one of 1048577 bytes, a single
  // byte over 1 MiB, which leaves a short last piece for buffers of an even size.
  const std::map<std::string, std::string> files = {
      {"set.QBS", Bytes(3000, 1)}, {"set1.QBF", ""}, {"set2.QBF", Bytes(1024, 2)}, {"set3.QBF", Bytes(1048577, 3)}};
  for (const auto& [name, bytes] : files)
    keepline::testing::WriteWholeFile((server.Served() / "sets" / name).string(), bytes);
  // This is the same folder that the downloader is given as C:\restore.
  const fs::path restore = Root().OnC("restore");
  fs::create_directories(restore);

  RecordingMessages messages;
  CFtpDownloader downloader(SiteOf(server), &messages);
  EXPECT_EQ(downloader.GetRemoteFileSize(u"/sets/set3.QBF"), 1048577u);
  std::vector<std::pair<QWORD, QWORD>> seen;
  // Called once the catalogue has arrived, to learn which volumes belong to it; 0 means success.
  // The names carry an old folder, none, and a sub-folder on purpose. Only the last part counts:
  // "C:\old place\set1.QBF" is fetched as set1.QBF from beside the remote catalogue.
  const VolumeLister volumes = [](std::list<CString>* names, const char16_t* catalogue) {
    EXPECT_EQ(platform::ToUtf8(catalogue), "C:\\restore\\set.QBS") << "the catalogue's path as it is";
    *names = {u"C:\\old place\\set1.QBF", u"set2.QBF", u"sub/set3.QBF"};
    return 0;
  };
  // Only the folder of the local path is used. The catalogue keeps its remote name, so it arrives
  // as set.QBS and not as chosen.QBS.
  ASSERT_EQ(downloader.DownloadBackupSet(u"/sets/set.QBS", u"C:\\restore\\chosen.QBS", volumes,
                                         [&](QWORD done, QWORD total) {
                                           seen.emplace_back(done, total);
                                           return true;
                                         }),
            kDownloadDone);
  EXPECT_TRUE(downloader.IsDownloaded());
  EXPECT_EQ(FilesUnder(restore), (std::vector<std::string>{"set.QBS", "set1.QBF", "set2.QBF", "set3.QBF"}));
  for (const auto& [name, bytes] : files) {
    const auto cmp = keepline::testing::RunProgram({"cmp", (server.Served() / "sets" / name).string(), (restore / name).string()});
    EXPECT_EQ(cmp.exitCode, 0) << name << ": " << cmp.output;
  }
  EXPECT_FALSE(seen.empty());
  // Progress is counted per file, not over the set: the last report is that of set3.QBF with
  // 1048577 bytes, while all four files together have 1052601.
  EXPECT_EQ(seen.back(), (std::pair<QWORD, QWORD>{1048577, 1048577}));

  // Crafted volume names: nothing lands outside the folder, and the set is
  // not downloaded.
  const fs::path crafted = Root().OnC("crafted");
  fs::create_directories(crafted);
  // Names that climb out of the folder, are absolute, contain a colon, are empty or are just the
  // parent folder.
  const VolumeLister hostile = [](std::list<CString>* names, const char16_t*) {
    *names = {u"..\\x.QBF", u"/etc/x", u"a:b", u"", u".."};
    return 0;
  };
  EXPECT_NE(downloader.DownloadBackupSet(u"/sets/set.QBS", u"C:\\crafted\\set.QBS", hostile), kDownloadDone);
  EXPECT_FALSE(downloader.IsDownloaded()) << "a set with a volume that did not arrive is not downloaded";
  // The catalogue stays even though the set failed, because it is fetched before its volumes are
  // known. The return value and IsDownloaded() are what tell a caller that the set is incomplete.
  EXPECT_EQ(FilesUnder(crafted), (std::vector<std::string>{"set.QBS"}));
  // Taken literally, "..\x.QBF" would land here, one level above the target folder.
  EXPECT_FALSE(fs::exists(Root().OnC("x.QBF")));
  EXPECT_FALSE(fs::exists(Root().OnC("x")));
  EXPECT_EQ(VolumeBaseName(u"a\\b/c.QBF"), CString(u"c.QBF"));

  // A cancel, and a volume lister that fails: the earlier file stays as it
  // was, nothing half-written is left.
  keepline::testing::WriteWholeFile((crafted / "keep.QBF").string(), "old contents");
  // The callback agrees while nothing has arrived and cancels at the first report with bytes in
  // it. The cancel thus comes in mid-transfer, with an older file already under the target name.
  EXPECT_EQ(downloader.DownloadFile(u"/sets/set3.QBF", u"C:\\crafted\\keep.QBF",
                                    [](QWORD done, QWORD) { return done == 0; }),
            kDownloadCancelled);
  EXPECT_FALSE(downloader.IsDownloaded());
  EXPECT_EQ(keepline::testing::ReadWholeFile((crafted / "keep.QBF").string()), "old contents");
  // The exact list shows that no partial or temporary file remains beside the old one.
  EXPECT_EQ(FilesUnder(crafted), (std::vector<std::string>{"keep.QBF", "set.QBS"}));
  // A lister that returns a negative value makes the set fail, which callers can tell apart from a
  // user's cancel.
  EXPECT_EQ(downloader.DownloadBackupSet(u"/sets/set.QBS", u"C:\\crafted\\set.QBS",
                                         [](std::list<CString>*, const char16_t*) { return -1; }),
            kDownloadFailed);
  EXPECT_EQ(downloader.DownloadFile(u"/sets/missing.QBF", u"C:\\crafted\\keep.QBF"), kDownloadFailed);
  EXPECT_EQ(keepline::testing::ReadWholeFile((crafted / "keep.QBF").string()), "old contents");
  for (const std::string& m : messages.shown) EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
}

// The application's own windows: its site editor adds a site (saved at
// once), its progress window sees the download and can cancel it.
TEST_F(FtpTreeTest, TheApplicationsSiteEditorAndProgressWindowServeTheTreeAndTheDownload) {
  FtpServer server(Root().Under("ftp"));
  ASSERT_GT(server.Port(), 0);
  fs::create_directories(server.Served() / "daily");
  keepline::testing::WriteWholeFile((server.Served() / "v.QBF").string(), Bytes(300000, 7));
  FakeUiServices ui;
  // The fake editor runs siteEdit on the site and is then closed with OK.
  ui.siteEditorAnswer = kIdOk;
  ui.siteEdit = [&](CFtpSiteNode& site) {
    site.SetConnection(u"127.0.0.1", static_cast<DWORD>(server.Port()), platform::FromUtf8(kUser),
                       platform::FromUtf8(kPassword));
    site.SetName(u"Added");
  };
  CDestSelection selection;
  RecordingMessages messages;
  CFtpTreeModel model(selection, &messages, SiteEditorOf(ui), &ui);
  CLocationNode* root = model.BuildRoot();
  ASSERT_EQ(model.NewSite(), 0);
  ASSERT_EQ(root->GetChildCount(), 1);
  EXPECT_EQ(ui.siteEditorCaptions, std::vector<UINT>{850});
  ASSERT_EQ(model.OpenSite(static_cast<CFtpSiteNode*>(root->GetChild(0))), 0);
  EXPECT_EQ(Names(root->GetChild(0)), std::vector<std::string>{"daily"});
  EXPECT_EQ(ReadSiteFile()["sites.0.name"], "Added");

  fs::create_directories(Root().OnC("in"));
  CFtpDownloader downloader(SiteOf(server), &messages);
  auto window = ui.OpenProgress(u"Download");
  // ProgressOf gets a raw pointer, so the window has to outlive the download.
  EXPECT_EQ(downloader.DownloadFile(u"/v.QBF", u"C:\\in\\v.QBF", ProgressOf(window.get())), kDownloadDone);
  ASSERT_FALSE(ui.progressSteps.empty());
  EXPECT_EQ(ui.progressSteps.back().done, 300000u);
  EXPECT_EQ(ui.progressSteps.back().total, 300000u);
  // The steps of the first download are dropped before the cancel is set, so that the second one
  // starts with an empty record.
  ui.progressSteps.clear();
  ui.progressCancelAt = 2;
  EXPECT_EQ(downloader.DownloadFile(u"/v.QBF", u"C:\\in\\w.QBF", ProgressOf(window.get())), kDownloadCancelled);
  EXPECT_FALSE(fs::exists(Root().OnC("in/w.QBF")));
  // The finished v.QBF of the first download is untouched by the cancelled second one.
  EXPECT_EQ(FilesUnder(Root().OnC("in")), std::vector<std::string>{"v.QBF"});
}

TEST_F(FtpTreeTest, ADroppedConnectionLeavesNoFile) {
  // RETR is the command that fetches a file, so login works and the connection breaks only when
  // the download starts.
  FtpServer server(Root().Under("ftp"), {"--close-on", "RETR"});
  ASSERT_GT(server.Port(), 0);
  keepline::testing::WriteWholeFile((server.Served() / "v.QBF").string(), Bytes(200000, 4));
  fs::create_directories(Root().OnC("in"));
  keepline::testing::WriteWholeFile(Root().OnC("in/v.QBF"), "before");
  RecordingMessages messages;
  CFtpDownloader downloader(SiteOf(server), &messages);
  EXPECT_EQ(downloader.DownloadFile(u"/v.QBF", u"C:\\in\\v.QBF"), kDownloadFailed);
  // The first download had an older file to preserve; this one has none, and must not leave a new
  // name behind.
  EXPECT_EQ(downloader.DownloadFile(u"/v.QBF", u"C:\\in\\new.QBF"), kDownloadFailed);
  EXPECT_EQ(FilesUnder(Root().OnC("in")), (std::vector<std::string>{"v.QBF"}));
  EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("in/v.QBF")), "before");
  EXPECT_FALSE(messages.shown.empty());
  for (const std::string& m : messages.shown) EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
}

// The file browser of the download dialog: folders and files of the kind,
// paths built from the items, and the file name kept below a folder.
TEST_F(FtpTreeTest, TheBrowserOffersFoldersAndFilesOfItsKind) {
  FtpServer server(Root().Under("ftp"));
  ASSERT_GT(server.Port(), 0);
  fs::create_directories(server.Served() / "sets/sub");
  // Lower-case "b.qbs" checks that the extension's case is ignored; "c.QBF" is of the other kind
  // and "notes.txt" of neither.
  for (const char* name : {"sets/a.QBS", "sets/b.qbs", "sets/c.QBF", "sets/notes.txt", "top.QBS"})
    keepline::testing::WriteWholeFile((server.Served() / name).string(), "x");
  CString why;
  // Both browse models below work on this one connection, so it must outlive them.
  auto connection = CFtpConnection::Connect(SiteOf(server), &why);
  ASSERT_TRUE(connection) << U8(why);

  CFtpBrowseModel catalogues(*connection, kFtpKindCatalogue);
  CLocationNode* root = catalogues.Init();
  // Init already lists the top folder; deeper folders need a ListFolder call.
  EXPECT_EQ(Names(root), (std::vector<std::string>{"sets", "top.QBS"}));
  CLocationNode* sets = Child(root, "sets");
  // This ListFolder returns the number of sub-folders, not of children: "sets" shows three items
  // but only one of them is a folder. In CFtpTreeModel the method of the same name returns 0 for
  // success.
  ASSERT_EQ(catalogues.ListFolder(sets), 1) << "one sub-folder";
  EXPECT_EQ(Names(sets), (std::vector<std::string>{"a.QBS", "b.qbs", "sub"})) << "the kind's files, any case";
  CLocationNode* b = Child(sets, "b.qbs");
  EXPECT_EQ(U8(CFtpBrowseModel::ItemPath(b)), "/sets/b.qbs");
  EXPECT_EQ(U8(CFtpBrowseModel::ItemPath(root)), "/");
  // The second argument is the path shown so far. A file replaces it with its own path. A folder
  // takes over the file name at its end, so "/sets/b.qbs" becomes "/sets/sub/b.qbs". If the shown
  // path ends in a folder, nothing is carried over and "/sets" stays "/sets".
  const CString shown = catalogues.ShownPathAfter(b, u"/");
  EXPECT_EQ(U8(shown), "/sets/b.qbs");
  EXPECT_EQ(U8(catalogues.ShownPathAfter(Child(sets, "sub"), shown)), "/sets/sub/b.qbs")
      << "a folder chosen after a file keeps the file's name";
  EXPECT_EQ(U8(catalogues.ShownPathAfter(sets, u"/sets/sub")), "/sets");

  CFtpBrowseModel volumes(*connection, kFtpKindVolume);
  CLocationNode* vroot = volumes.Init();
  ASSERT_EQ(volumes.ListFolder(Child(vroot, "sets")), 1);
  EXPECT_EQ(Names(Child(vroot, "sets")), (std::vector<std::string>{"c.QBF", "sub"}));
  EXPECT_FALSE(volumes.HasKindExtension(u"x.QBS"));
  EXPECT_TRUE(catalogues.HasKindExtension(u"x.QbS"));
}

// Hostile servers (testing/HostileFtpServer.py): each ends in a clear
// error within the connection's bounds, a download from it leaves the file
// here as it was and no other, and a passive answer naming another address
// than the server's sends nothing there.
TEST_F(FtpTreeTest, HostileServersEndInAClearErrorAndChangeNothingHere) {
  fs::create_directories(Root().OnC("in"));
  keepline::testing::WriteWholeFile(Root().OnC("in/v.QBF"), "before");
  struct Case {
    const char* mode;
    // Whether Connect is expected to succeed. This decides if the error is taken from Connect or
    // from a failed listing.
    bool logsIn;
    bool passive;
    const char* says;  // in every error of the case (the libcurl-worded ones only non-empty)
  };
  for (const Case& c : {Case{"endless-line", false, false, ""},
                        Case{"slow-drip", false, false, "did not answer in time"},
                        Case{"wrong-codes", true, false, "does not answer as an FTP server does (999"},
                        Case{"huge-listing", true, true, ""},
                        Case{"pasv-elsewhere", true, true, "127.0.0.1"}}) {
    SCOPED_TRACE(c.mode);
    const fs::path work = Root().Under(std::string("hostile-") + c.mode);
    fs::create_directories(work);
    pid_t pid = -1;
    ASSERT_TRUE(testing_support::SpawnLogged({"/usr/bin/python3", HOSTILE_FTP_SERVER, "--mode", c.mode, "--port-file",
                                              (work / "port").string(), "--log", (work / "log").string()},
                                             (work / "out").string(), &pid));
    // Ends the server at the end of each loop pass, and also when an ASSERT leaves the test early.
    // It is made only after the spawn succeeded, so the pid is a real one.
    struct Stop {
      pid_t pid;
      ~Stop() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } stop{pid};
    ASSERT_TRUE(keepline::testing::WaitUntil([&] { return fs::exists(work / "port"); }, 30))
        << keepline::testing::ReadWholeFile((work / "out").string());
    FtpConnectSettings site;
    site.server = u"127.0.0.1";
    site.port = std::stoi(keepline::testing::ReadWholeFile((work / "port").string()));
    site.user = platform::FromUtf8(kUser);
    site.password = platform::FromUtf8(kPassword);
    site.passive = c.passive;
    // One second for each limit, so that a server that stalls or drips cannot hold up the test for
    // long.
    site.connectTimeoutMs = 1000;
    site.responseTimeoutMs = 1000;
    site.stallTimeoutMs = 1000;

    CString why;
    std::unique_ptr<CFtpConnection> connection = CFtpConnection::Connect(site, &why);
    std::vector<CString> errors;
    if (!c.logsIn) {
      EXPECT_FALSE(connection);
      errors.push_back(why);
    } else {
      ASSERT_TRUE(connection) << U8(why);
      std::vector<FtpEntry> entries;
      EXPECT_FALSE(connection->ListFolderEntries(u"/", &entries));
      // A listing that breaks off must not hand over the entries read so far, or a caller would
      // take them for the complete folder.
      EXPECT_TRUE(entries.empty()) << "no part of a listing is taken for all of it";
      errors.push_back(connection->LastErrorMessage());
      connection.reset();
    }
    RecordingMessages messages;
    // The downloader connects by itself with the same settings, so servers that fail at login are
    // also tested through the download path.
    CFtpDownloader downloader(site, &messages);
    EXPECT_EQ(downloader.DownloadFile(u"/v.QBF", u"C:\\in\\v.QBF"), kDownloadFailed);
    EXPECT_EQ(FilesUnder(Root().OnC("in")), (std::vector<std::string>{"v.QBF"}));
    EXPECT_EQ(keepline::testing::ReadWholeFile(Root().OnC("in/v.QBF")), "before");
    // Fatal on purpose: without a message the loop below would check nothing of what the download
    // reported.
    ASSERT_FALSE(messages.shown.empty());
    // Recorded messages are UTF-8 and are converted, so that connection errors and download
    // messages go through the same checks.
    for (const std::string& m : messages.shown) errors.push_back(platform::FromUtf8(m));
    for (const CString& e : errors) {
      EXPECT_FALSE(e.IsEmpty());
      EXPECT_NE(U8(e).find(c.says), std::string::npos) << U8(e);
      EXPECT_EQ(U8(e).find(kPassword), std::string::npos) << U8(e);
    }
    EXPECT_EQ(keepline::testing::ReadWholeFile((work / "log").string()).find("FOREIGN"), std::string::npos)
        << "a data connection went to the address a passive answer named";
  }
}

TEST(FtpListingTest, LinesThatAreNoEntryGiveNone) {
  // mlsd selects the parser. Name, folder and size are compared only where entry is true.
  struct Case {
    std::string line;
    bool mlsd;
    bool entry;
    const char* name;
    bool folder;
    std::uint64_t size;
  };
  // In an MLSD line the facts end at the first blank and the rest is the name, so "a b.bin" keeps
  // its blank. Fact names and values are matched in any case, and a folder has size 0 even if the
  // line says 9 or 4096. Links, the "." and ".." entries, names with a slash, backslash or control
  // character, and lines with no name give no entry. A bad month, size or hour rejects a LIST line
  // as a whole.
  const Case cases[] = {
      {"type=file;size=1048577;modify=20240102030405; a b.bin", true, true, "a b.bin", false, 1048577},
      {"type=dir;modify=20240102030405; folder", true, true, "folder", true, 0},
      {"Type=DIR;Size=9; upper", true, true, "upper", true, 0},
      {"type=cdir; .", true, false, "", false, 0},
      {"type=pdir; ..", true, false, "", false, 0},
      {"type=OS.unix=symlink; link", true, false, "", false, 0},
      {"type=file;size=1; a/b", true, false, "", false, 0},
      {"type=file;size=1; a\\b", true, false, "", false, 0},
      {"type=file;size=1; a\x01" "b", true, false, "", false, 0},
      {"type=file;size=1; ", true, false, "", false, 0},
      {"type=file;size=1;" + std::string(10 * 1024 * 1024, 'x'), true, false, "", false, 0},
      {"-rw-r--r--   1 owner group      1024 Jan 02 03:04 notes.txt", false, true, "notes.txt", false, 1024},
      {"drwxr-xr-x   2 owner group      4096 Dec 31  2023 two  blanks", false, true, "two  blanks", true, 0},
      {"lrwxrwxrwx   1 owner group         4 Jan 02 03:04 l -> x", false, false, "", false, 0},
      {"-rw-r--r--   1 owner group      1024 Foo 02 03:04 bad-month", false, false, "", false, 0},
      {"-rw-r--r--   1 owner group       1x2 Jan 02 03:04 bad-size", false, false, "", false, 0},
      {"-rw-r--r--   1 owner group      1024 Jan 02 25:04 bad-hour", false, false, "", false, 0},
      {"total 12", false, false, "", false, 0},
      {"-rw-r--r--   1 owner group      1024 Jan 02 03:04 a/b", false, false, "", false, 0},
  };
  for (const Case& c : cases) {
    // The year is passed in, so the results do not depend on the day the test runs.
    const std::optional<FtpEntry> e = c.mlsd ? ParseMlsdLine(c.line) : ParseListLine(c.line, 2026);
    // Only the first 80 characters are printed, because one of the lines is over 10 MiB long.
    ASSERT_EQ(e.has_value(), c.entry) << c.line.substr(0, 80);
    if (!e) continue;
    EXPECT_EQ(U8(e->name), c.name);
    EXPECT_EQ(e->folder, c.folder);
    EXPECT_EQ(e->size, c.size);
  }
  // The modify fact is year, month, day, hour, minute and second without separators:
  // 20240102030405 is 2 January 2024, 03:04:05.
  const auto dated = ParseMlsdLine("type=file;size=1;modify=20240102030405; f");
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->time.wYear, 2024);
  EXPECT_EQ(dated->time.wSecond, 5);
  // A LIST line with a time of day carries no year, so "Mar 09 10:11" takes the 2026 passed in.
  // The columns here are one blank apart, unlike the padded ones above, so the parser cannot
  // depend on fixed positions.
  const auto thisYear = ParseListLine("-rw-r--r-- 1 o g 5 Mar 09 10:11 f", 2026);
  ASSERT_TRUE(thisYear);
  EXPECT_EQ(thisYear->time.wYear, 2026);
  EXPECT_EQ(thisYear->time.wHour, 10);
}

}  // namespace
