// The FTP server page without a display: its fields and saved sites, the
// site file written at once on save and delete, the port refused outside
// 1 to 65535, and the connection test against pyftpdlib on loopback.
#include "vaultdesk/backup/options/FtpServerPage.h"
#include "vaultdesk/backup/options/SheetBkOption.h"

#include "jobdef/document/OptionFiles.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "testing/SpawnLogged.h"
#include "testing/TestSupport.h"
#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace vaultdesk::options;
using namespace vaultdesk::options::ftp_page;

namespace {

constexpr char kLogin[] = "backup";
constexpr char kSecret[] = "Pw-9f3k-Secret";

std::string U8(const CString& s) { return platform::ToUtf8(s.str()); }
CString W(const std::string& s) { return CString(platform::FromUtf8(s)); }

class FtpServer {
 public:
  explicit FtpServer(const fs::path& work) : m_work(work) {
    fs::create_directories(work / "served");
    const std::vector<std::string> argv = {"/usr/bin/python3", FTP_TEST_SERVER, "--root", (work / "served").string(),
                                           "--user", kLogin, "--password", kSecret, "--port-file",
                                           (work / "port").string(), "--log", (work / "commands").string(),
                                           "--connections", (work / "connections").string()};
    if (!testing_support::SpawnLogged(argv, (work / "server.out").string(), &m_pid)) return;
    keepline::testing::WaitUntil([&] { return fs::exists(work / "port") || waitpid(m_pid, nullptr, WNOHANG) != 0; },
                                 30);
    if (fs::exists(work / "port")) m_port = std::stoi(keepline::testing::ReadWholeFile((work / "port").string()));
  }
  ~FtpServer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  int Port() const { return m_port; }

 private:
  fs::path m_work;
  pid_t m_pid = -1;
  int m_port = 0;
};

class FtpServerPageTest : public keepline::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    m_home = std::make_unique<keepline::testing::ScopedEnvVar>("HOME", Root().Under("home").c_str());
    m_page = std::make_unique<CPageBkOptFtpServer>(m_set, m_ui, &m_document);
  }
  void AddSite(const char* server, const char* user, const char* folder) {
    auto site = std::make_unique<CFtpSiteNode>(W(server), W(user), W("pw"), 2121);
    site->SetName(W(folder));
    m_page->Sites().push_back(std::move(site));
  }
  void Click(int id) { m_page->OnCommand(m_controls, id, kNotifyClicked); }
  void SelectRow(int row) {
    m_controls.SetSelection(kSites, row);
    m_page->OnCommand(m_controls, kSites, kNotifySelChange);
  }
  FtpSiteList SavedSites() {
    FtpSiteList sites;
    LoadFtpSites(sites);
    return sites;
  }
  BackupOptions m_set, m_document;
  FakeUiServices m_ui;
  FakeOptionPageControls m_controls;
  std::unique_ptr<CPageBkOptFtpServer> m_page;
  std::unique_ptr<keepline::testing::ScopedEnvVar> m_home;
};


TEST_F(FtpServerPageTest, SitesAreListedSavedEditedAndDeletedWithTheSiteFileWrittenAtOnce) {
  AddSite("ftp.one.example", "u1", "/sets/one");
  AddSite("ftp.two.example", "u2", "/sets/two");
  m_page->OnInitDialog(m_controls);
  EXPECT_EQ(m_controls.GetItems(kSites), (std::vector<CString>{W("ftp.one.example"), W("ftp.two.example")}));
  EXPECT_FALSE(m_controls.IsEnabled(kDelete));
  EXPECT_TRUE(m_controls.hidden.count(kRemoteFolder));
  EXPECT_TRUE(m_controls.hidden.count(kBrowse));
  // A new site starts empty on port 21.
  EXPECT_EQ(U8(m_controls.GetText(kServer)), "");
  EXPECT_EQ(U8(m_controls.GetText(kPort)), "21");

  // Saving with no user keeps "anonymous" with no password, shows both,
  // adds and selects the row, and writes the file.
  m_controls.SetText(kServer, W("ftp.three.example"));
  m_controls.SetText(kPassword, W("ignored"));
  Click(kSave);
  EXPECT_EQ(U8(m_controls.GetText(kUser)), "anonymous");
  EXPECT_EQ(U8(m_controls.GetText(kPassword)), "");
  EXPECT_EQ(m_controls.GetSelection(kSites), 2);
  EXPECT_TRUE(m_controls.IsEnabled(kDelete));
  {
    const FtpSiteList saved = SavedSites();
    ASSERT_EQ(saved.size(), 3u);
    CString server, user, password;
    DWORD port = 0;
    saved[2]->GetConnection(server, port, user, password);
    EXPECT_EQ(U8(server), "ftp.three.example");
    EXPECT_EQ(U8(user), "anonymous");
    EXPECT_EQ(U8(password), "");
    EXPECT_EQ(port, 21u);
  }

  // Clicking a row loads it; editing and saving keeps its remote folder.
  SelectRow(0);
  EXPECT_EQ(U8(m_controls.GetText(kServer)), "ftp.one.example");
  EXPECT_EQ(U8(m_controls.GetText(kPort)), "2121");
  m_controls.SetText(kServer, W("ftp.renamed.example"));
  Click(kSave);
  EXPECT_EQ(U8(m_controls.GetItems(kSites)[0]), "ftp.renamed.example");
  {
    const FtpSiteList saved = SavedSites();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(U8(saved[0]->Name()), "/sets/one");
    CString server, user, password;
    DWORD port = 0;
    saved[0]->GetConnection(server, port, user, password);
    EXPECT_EQ(U8(server), "ftp.renamed.example");
    EXPECT_EQ(U8(password), "pw");
  }

  // Clicking empty space empties the fields and sets port 21.
  SelectRow(-1);
  EXPECT_EQ(U8(m_controls.GetText(kServer)), "");
  EXPECT_EQ(U8(m_controls.GetText(kPort)), "21");
  EXPECT_FALSE(m_controls.IsEnabled(kDelete));
  // A delete with no row selected does nothing.
  Click(kDelete);
  EXPECT_EQ(m_page->Sites().size(), 3u);
  // Deleting a row removes the site from the list and the file.
  SelectRow(1);
  Click(kDelete);
  EXPECT_EQ(m_controls.GetItems(kSites), (std::vector<CString>{W("ftp.renamed.example"), W("ftp.three.example")}));
  EXPECT_EQ(SavedSites().size(), 2u);
  // New empties the fields and the selection.
  SelectRow(0);
  Click(kNew);
  EXPECT_EQ(m_controls.GetSelection(kSites), -1);
  EXPECT_EQ(U8(m_controls.GetText(kServer)), "");
  EXPECT_EQ(U8(m_controls.GetText(kPort)), "21");
  // Saving with no server says so and adds nothing.
  Click(kSave);
  EXPECT_EQ(m_ui.MessageIds().back(), 1390u);
  EXPECT_EQ(m_page->Sites().size(), 2u);
}

TEST_F(FtpServerPageTest, APortOutsideOneTo65535IsRefusedAndThePageStays) {
  m_page->OnInitDialog(m_controls);
  m_controls.SetText(kServer, W("ftp.example"));
  struct Case {
    const char* text;
    bool accepted;
    DWORD port;
  };
  const Case cases[] = {{"21", true, 21},      {"1", true, 1},      {"65535", true, 65535}, {" 2121 ", true, 2121},
                        {"0", false, 0},       {"65536", false, 0}, {"-21", false, 0},      {"21a", false, 0},
                        {"", false, 0},        {"99999999999", false, 0}};
  for (const Case& c : cases) {
    m_ui.messages.clear();
    m_controls.SetText(kPort, W(c.text));
    EXPECT_EQ(m_page->OnKillActive(m_controls), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_TRUE(m_ui.messages.empty()) << c.text;
      EXPECT_EQ(m_page->Port(), c.port) << c.text;
    } else {
      ASSERT_EQ(m_ui.messages.size(), 1u) << c.text;
      EXPECT_EQ(m_controls.focused, kPort);
      // The field keeps what was typed, to be mended.
      EXPECT_EQ(U8(m_controls.GetText(kPort)), c.text);
    }
  }
  // A refused port saves no site either.
  m_controls.SetText(kPort, W("70000"));
  Click(kSave);
  EXPECT_TRUE(m_page->Sites().empty());
}

TEST_F(FtpServerPageTest, OkWritesTheFtpSettingsIntoTheSetAndTheDocumentAndNothingElse) {
  const BackupOptions setBefore = m_set, documentBefore = m_document;
  m_page->OnInitDialog(m_controls);
  m_controls.SetText(kServer, W("ftp.ok.example"));
  m_controls.SetText(kPort, W("990"));
  m_controls.SetText(kUser, W("keeper"));
  m_controls.SetText(kPassword, W("Pass-1"));
  ASSERT_TRUE(m_page->OnKillActive(m_controls));
  m_page->OnApply(m_controls);
  for (const BackupOptions* o : {&m_set, &m_document}) {
    EXPECT_EQ(U8(o->ftpServer), "ftp.ok.example");
    EXPECT_EQ(o->ftpPort, 990u);
    EXPECT_EQ(U8(o->ftpUser), "keeper");
    EXPECT_EQ(U8(o->ftpPassword), "Pass-1");
  }
  BackupOptions set = m_set, document = m_document;
  for (BackupOptions* o : {&set, &document}) {
    o->ftpServer = setBefore.ftpServer;
    o->ftpPort = setBefore.ftpPort;
    o->ftpUser = setBefore.ftpUser;
    o->ftpPassword = setBefore.ftpPassword;
  }
  EXPECT_TRUE(set == setBefore);
  EXPECT_TRUE(document == documentBefore);
  // A site read into the page and written back keeps its remote folder.
  CFtpSiteNode site(W("ftp.site.example"), W("u"), W("p"), 21);
  site.SetName(W("/kept/folder"));
  m_page->ReadSite(site);
  EXPECT_EQ(U8(m_page->RemoteFolder()), "/kept/folder");
  CFtpSiteNode other;
  m_page->WriteSite(other);
  EXPECT_EQ(U8(other.Name()), "/kept/folder");
}

TEST_F(FtpServerPageTest, TheConnectionTestAgainstARealServer) {
  FtpServer server(Root().Under("ftp"));
  ASSERT_GT(server.Port(), 0);
  m_page->OnInitDialog(m_controls);
  auto test = [&](const std::string& host, int port, const std::string& user, const std::string& password) {
    m_ui.messages.clear();
    m_controls.SetText(kServer, W(host));
    m_controls.SetText(kPort, W(std::to_string(port)));
    m_controls.SetText(kUser, W(user));
    m_controls.SetText(kPassword, W(password));
    Click(kTest);
    EXPECT_EQ(m_ui.messages.size(), 1u) << host << ":" << port;
    return m_ui.messages.empty() ? FakeUiServices::Message{} : m_ui.messages.back();
  };
  // No server: message 51.
  EXPECT_EQ(test("", server.Port(), kLogin, kSecret).id, 51u);
  EXPECT_EQ(m_page->ConnectionTested(), 0);
  // Success: message 49, tested.
  EXPECT_EQ(test("127.0.0.1", server.Port(), kLogin, kSecret).id, 49u);
  EXPECT_EQ(m_page->ConnectionTested(), 1);
  // A refused login and a closed port show the attempt's own reason, never
  // the password typed, and leave the earlier result as it was.
  const auto refused = test("127.0.0.1", server.Port(), kLogin, "Wrong-Pw-77");
  EXPECT_EQ(refused.id, 0u);
  EXPECT_FALSE(refused.text.IsEmpty());
  EXPECT_EQ(U8(refused.text).find("Wrong-Pw-77"), std::string::npos) << U8(refused.text);
  EXPECT_EQ(m_page->ConnectionTested(), 1);
  const auto closed = test("127.0.0.1", 1, kLogin, kSecret);
  EXPECT_EQ(closed.id, 0u);
  EXPECT_EQ(U8(closed.text).find(kSecret), std::string::npos) << U8(closed.text);
  // No connection and no reason: message 50, and the result turns 0.
  m_page->SetConnector([](const FtpConnectSettings&, CString*) { return std::unique_ptr<CFtpConnection>(); });
  EXPECT_EQ(test("127.0.0.1", server.Port(), kLogin, kSecret).id, 50u);
  EXPECT_EQ(m_page->ConnectionTested(), 0);
}

// The sheet shown with the FTP page alone (as the FTP destination tree
// opens it): the page lists the saved sites, a port out of range keeps the
// sheet open with the document untouched, and OK changes only the
// document's four FTP fields, the rest of the sheet's set staying behind.
TEST_F(FtpServerPageTest, TheFtpOnlySheetsOkChangesOnlyTheFourFtpFieldsOfTheDocument) {
  {
    FtpSiteList saved;
    saved.push_back(std::make_unique<CFtpSiteNode>(W("ftp.saved.example"), W("keeper"), W("pw"), 2121));
    ASSERT_TRUE(SaveFtpSites(saved));
  }
  BackupOptions document;
  document.compression = 1;
  document.compare = 3;  // the sheet keeps only the low bit of its own copy
  document.spanSize = 640;
  document.sender = W("a.b@example.org");
  document.myProfileItems = {{W("Docs"), W("C:\\home\\u\\Docs")}};
  document.ftpServer = W("old.example");
  document.ftpPort = 21;
  document.ftpUser = W("old");
  document.ftpPassword = W("old-pw");
  for (DWORD kind : {kJobKindFileBackup, kJobKindImage}) {
    BackupOptions opened = document;
    CSheetBkOption sheet(opened, kind, m_ui);
    sheet.ShowFtpPageOnly(&opened);
    ASSERT_EQ(sheet.PageCount(), 1);
    FakeOptionPageControls view;
    ASSERT_TRUE(sheet.SelectPage(0, view));
    EXPECT_EQ(view.GetItems(kSites), (std::vector<CString>{W("ftp.saved.example")}));
    // The sheet's own set changes beside the page; none of it goes back.
    sheet.Options().compression = 0;
    sheet.Options().sender = W("other@example.org");
    view.SetText(kServer, W("ftp.new.example"));
    view.SetText(kUser, W("backup"));
    view.SetText(kPassword, W(kSecret));
    view.SetText(kPort, W("0"));
    EXPECT_FALSE(sheet.Ok());
    EXPECT_EQ(opened, document) << "kind " << kind;
    view.SetText(kPort, W("2121"));
    ASSERT_TRUE(sheet.Ok());
    sheet.CopyOptionsBack(opened);
    BackupOptions expected = document;
    expected.ftpServer = W("ftp.new.example");
    expected.ftpPort = 2121;
    expected.ftpUser = W("backup");
    expected.ftpPassword = W(kSecret);
    EXPECT_EQ(opened, expected) << "kind " << kind;
  }
}

}  // namespace
