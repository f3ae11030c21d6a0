// The restore source page over the real jobs folder and sets the real
// engine wrote: the set list (rows once, dates in the locale's form), a row opened
// from its tick image with its password, the find dialog holding the list
// and the other browse control, a set whose files are gone.
#include "vaultdesk/restore/wizard/RestoreSourcePage.h"
#include "vaultdesk/restore/wizard/tests/EngineFixture.h"
#include "vaultdesk/restore/wizard/SetLocator.h"

#include "vaultdesk/backup/options/fakes/FakeOptionPageControls.h"

#include "auxcore/backup/tests/FtpServerSupport.h"

#include "vaultdesk/jobs/LoadedJobItems.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/document/fakes/FakeUiServices.h"
#include "platform/paths/PathMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vaultdesk::restore;

std::string PageU8(const CString& s) { return platform::ToUtf8(s.str()); }

struct Host : IRestorePageHost {
  void GoToStep(int) override {}
  CRestoreSourcePage* GetActiveSourceView() override { return nullptr; }
  int IsImageRestore() override { return 0; }
};

struct SourcePage {
  Host host;
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  vaultdesk::options::FakeOptionPageControls controls;
  RestoreStepContext context;
  std::unique_ptr<CRestoreSourcePageLogic> page;
  int listChanges = 0;
  SourcePage() {
    context.document = &doc;
    context.host = &host;
    context.ui = &ui;
    context.programFolder = AUXCORE_LIBRARY_FOLDER;
    page = std::make_unique<CRestoreSourcePageLogic>(context, kSourceFileSets);
    page->onListChanged = [this] { ++listChanges; };
    page->OnInitialUpdate(controls);
  }
  int RowOf(const CString& setPath) { return page->SetList().FindSetPath(setPath); }
};

TEST(RestoreSourcePage, ListsTheSetsOnceAndOpensATickedRowWithItsPassword) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const CString plain = restore_test::MakeSet(61, "");
  const CString locked = restore_test::MakeSet(62, "open sesame");
  SourcePage p;
  const int lockedRow = p.RowOf(locked);
  ASSERT_GE(p.RowOf(plain), 0);
  ASSERT_GE(lockedRow, 0);
  const int rows = p.page->SetList().RowCount();
  // The date column in the desktop's one date style, the size from the set's volumes.
  EXPECT_FALSE(p.page->SetList().Text(lockedRow, 4).IsEmpty());
  EXPECT_EQ(PageU8(vaultdesk::restore::SetDateText(locked)), PageU8(p.page->SetList().Text(lockedRow, 4)));
  EXPECT_NE("0 Byte(s)", PageU8(p.page->SetList().Text(lockedRow, 3)));
  EXPECT_EQ(62u, p.page->SetList().Row(lockedRow).value);
  p.page->OnShow(true);
  EXPECT_EQ(rows, p.page->SetList().RowCount());
  EXPECT_FALSE(p.controls.IsEnabled(kFindId));

  // A click on the row's text does nothing.
  p.page->OnListClick(lockedRow, false);
  EXPECT_TRUE(p.ui.setPasswordDialogs.empty());
  EXPECT_EQ(-1, p.page->SetList().TickedRow());

  p.ui.setPasswordTyped = {CString(u"open sesame")};
  p.page->OnListClick(lockedRow, true);
  EXPECT_EQ(lockedRow, p.page->SetList().TickedRow());
  ASSERT_EQ(1u, p.ui.setPasswordDialogs.size());
  EXPECT_TRUE(p.ui.MessageIds().empty());
  EXPECT_EQ(2u, p.page->Tree().GetCatalogNodes().size());
  EXPECT_TRUE(p.controls.IsEnabled(kFindId));
  EXPECT_FALSE(p.controls.GetItems(kDateBoxId).empty());
  EXPECT_EQ(PageU8(locked), PageU8(p.page->SelectedSetPath()));

  // Nothing marked yet; one file marked is something to restore.
  EXPECT_FALSE(p.page->HasMarkedFiles());
  p.page->Model().SetCheck(p.page->Tree().GetCatalogNodes()[0], CLocationNode::kChecked);
  EXPECT_TRUE(p.page->HasMarkedFiles());

  // The find dialog holds the set list and the other browse control.
  p.page->OnCommand(kFindId, vaultdesk::options::kNotifyClicked);
  ASSERT_TRUE(p.page->FindDialogOpen());
  EXPECT_FALSE(p.controls.IsEnabled(kSetListId));
  EXPECT_FALSE(p.controls.IsEnabled(kBrowseAltId));
  p.page->FindSearch()->OnFindNext(CString(u"deep.txt"));
  EXPECT_EQ("deep.txt", PageU8(p.page->Files().RowText(0, 0)));
  p.page->CloseFindDialog();
  EXPECT_TRUE(p.controls.IsEnabled(kSetListId));
  EXPECT_TRUE(p.controls.IsEnabled(kBrowseAltId));
  // A refresh closes the dialog and forgets the marks.
  p.page->OnCommand(kFindId, vaultdesk::options::kNotifyClicked);
  p.page->RefreshPage();
  EXPECT_FALSE(p.page->FindDialogOpen());
  EXPECT_FALSE(p.page->HasMarkedFiles());
}

TEST(RestoreSourcePage, ASetWhoseFilesAreGoneAsksToBrowse) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const CString set = restore_test::MakeSet(63, "");
  fs::remove_all(restore_test::TheEngine().root.Path() + "/dest63");
  SourcePage p;
  const int row = p.RowOf(set);
  ASSERT_GE(row, 0);
  // The set's files are gone: no date, nothing counted.
  EXPECT_EQ("", PageU8(p.page->SetList().Text(row, 4)));
  p.ui.messageAnswers = {kIdNo};
  p.page->OnListClick(row, true);
  EXPECT_EQ((std::vector<UINT>{kMsgSetFilesMissing}), p.ui.MessageIds());
  EXPECT_TRUE(p.page->Tree().GetCatalogNodes().empty());
  EXPECT_EQ("", PageU8(p.page->SelectedSetPath()));
  // Yes browses; the chosen file is opened at once.
  int browsed = 0;
  p.page->dialogs.browse = [&](bool image, CString& path) {
    ++browsed;
    EXPECT_FALSE(image);
    path = CString(u"C:\\nowhere\\x.QBS");
    return true;
  };
  p.ui.messageAnswers = {kIdYes};
  p.page->OnListClick(row, true);
  EXPECT_EQ(1, browsed);
  EXPECT_EQ(-1, p.page->SetList().TickedRow());
}

// Set `set`, made by the engine, on a loopback FTP server under /sets, and
// job `job` that keeps it there; the user's data home (where downloads go)
// under the machine's home<set>.
void PutSetOnFtp(int set, int job, const char* name, backupjob_test::FtpServer& server) {
  const std::string root = restore_test::TheEngine().root.Path();
  const std::string number = std::to_string(set);
  restore_test::MakeSet(set, "");
  ASSERT_TRUE(server.Start(root + "/ftp" + number));
  fs::create_directories(server.Root() / "sets");
  for (const auto& entry : fs::directory_iterator(root + "/dest" + number))
    fs::copy_file(entry.path(), server.Root() / "sets" / entry.path().filename());
  backupjob_test::JobSpec written;
  written.id = job;
  written.name = name;
  written.sources = {"C:\\src" + number};
  written.destination = "/sets/Set" + number + ".QBS";
  written.ftpHost = "127.0.0.1";
  written.ftpUser = "backup";
  written.ftpPort = server.Port();
  backupjob_test::WriteJob(root, written);
  fs::create_directories(root + "/home" + number + "/.local/share");
}

TEST(RestoreSourcePage, AnFtpSetIsFetchedIntoTheUsersOwnFolderAndOpened) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const std::string root = restore_test::TheEngine().root.Path();
  backupjob_test::FtpServer server;
  ASSERT_NO_FATAL_FAILURE(PutSetOnFtp(64, 65, "Remote", server));
  keepline::testing::ScopedEnvVar data("XDG_DATA_HOME", (root + "/home64/.local/share").c_str());

  SourcePage p;
  const int row = p.RowOf(CString(u"127.0.0.1\\sets/Set64.QBS"));
  ASSERT_GE(row, 0);
  // Cancelled: nothing opens, the row is not kept.
  p.page->OnListClick(row, true);
  ASSERT_EQ(1u, p.ui.ftpConnectShown.size());
  EXPECT_EQ("127.0.0.1", PageU8(p.ui.ftpConnectShown[0].host));
  EXPECT_EQ(static_cast<DWORD>(server.Port()), p.ui.ftpConnectShown[0].port);
  EXPECT_EQ("backup", PageU8(p.ui.ftpConnectShown[0].user));
  EXPECT_EQ("", PageU8(p.ui.ftpConnectShown[0].password));
  EXPECT_EQ(-1, p.page->SetList().TickedRow());
  EXPECT_TRUE(p.page->Tree().GetCatalogNodes().empty());
  EXPECT_FALSE(p.controls.IsEnabled(kFindId));

  FtpConnectRequest entries = p.ui.ftpConnectShown[0];
  entries.password = u"ftp-pass";
  p.ui.ftpConnectAnswers.push_back({kIdOk, entries});
  p.page->OnListClick(row, true);
  EXPECT_TRUE(p.ui.MessageIds().empty());
  EXPECT_EQ(2u, p.page->Tree().GetCatalogNodes().size());
  EXPECT_TRUE(p.controls.IsEnabled(kFindId));
  const std::string folder = root + "/home64/.local/share/keepline/restore-downloads";
  EXPECT_TRUE(fs::exists(folder + "/Set64.QBS"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ("ftp-pass", PageU8(p.doc.m_restore.ftpPassword));
}

// With the download dialog given, an FTP set goes through it: the dialog
// starts from the site the connect dialog logged on to, the file on the
// server, a local file in the user's own folder and the catalogue kind; a
// dialog closed without a download, or one whose download failed, opens
// nothing; the file the dialog fetched is the one opened.
TEST(RestoreSourcePage, AnFtpSetComesThroughTheDownloadDialog) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const std::string root = restore_test::TheEngine().root.Path();
  backupjob_test::FtpServer server;
  ASSERT_NO_FATAL_FAILURE(PutSetOnFtp(90, 91, "Remote90", server));
  keepline::testing::ScopedEnvVar data("XDG_DATA_HOME", (root + "/home90/.local/share").c_str());
  const std::string folder = root + "/home90/.local/share/keepline/restore-downloads";

  SourcePage p;
  const int row = p.RowOf(CString(u"127.0.0.1\\sets/Set90.QBS"));
  ASSERT_GE(row, 0);
  std::vector<FtpDownloadRequest> asked;
  int answer = kIdCancel;
  bool fetch = false;
  p.page->dialogs.ftpDownload = [&](FtpDownloadRequest& request, const VolumeLister& volumes, bool& downloaded) {
    asked.push_back(request);
    downloaded = false;
    if (fetch) {
      CFtpDownloader downloader(request.site, nullptr);
      downloader.DownloadBackupSet(request.remotePath, request.localPath, volumes);
      downloaded = downloader.IsDownloaded();
    }
    return answer;
  };
  const auto logOn = [&] {
    FtpConnectRequest entries;
    entries.host = u"127.0.0.1";
    entries.port = static_cast<DWORD>(server.Port());
    entries.user = u"backup";
    entries.password = u"ftp-pass";
    p.ui.ftpConnectAnswers.push_back({kIdOk, entries});
  };
  struct Case {
    const char* what;
    int answer;
    bool fetch;
    bool opens;
  } const cases[] = {
      {"closed without a download", kIdCancel, false, false},
      {"a download that failed", kIdOk, false, false},
      {"a download that arrived", kIdOk, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer = c.answer;
    fetch = c.fetch;
    logOn();
    p.page->OnListClick(row, true);
    ASSERT_FALSE(asked.empty());
    const FtpDownloadRequest& r = asked.back();
    EXPECT_EQ("127.0.0.1", PageU8(r.site.server));
    EXPECT_EQ(server.Port(), r.site.port);
    EXPECT_EQ("backup", PageU8(r.site.user));
    EXPECT_EQ("ftp-pass", PageU8(r.site.password));
    EXPECT_EQ("/sets/Set90.QBS", PageU8(r.remotePath));
    EXPECT_EQ(kFtpKindCatalogue, r.kind);
    EXPECT_EQ(folder + "/Set90.QBS", platform::ToLinuxPath(r.localPath.str()).value_or(""));
    EXPECT_EQ(c.opens, !p.page->Tree().GetCatalogNodes().empty());
    EXPECT_EQ(c.opens, p.page->SetList().TickedRow() == row);
    EXPECT_EQ(c.opens, p.controls.IsEnabled(kFindId));
  }
  EXPECT_EQ(3u, asked.size());
  EXPECT_TRUE(p.ui.MessageIds().empty());
}

TEST(RestoreSourcePage, AnEditedRestoreJobReopensItsSetWithItsFilesMarked) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const CString set = restore_test::MakeSet(66, "");
  SourcePage p;
  // The job as the reader left it: its set and the folder it restores.
  p.host.jobLoaded = 1;
  p.doc.m_backupSetPath = set;
  p.doc.GetLoadedJobItems()->m_jobName = u"Restore of 66";
  LocationItemList sources;
  sources.push_back(std::make_unique<CLocationNode>(CLocationNode::kKindFolder, CString(u"inner"), CString(u"C:\\src66\\inner")));
  p.doc.GetLoadedJobItems()->SetRestoreSources(std::move(sources));
  p.page->RefreshPage();
  EXPECT_TRUE(p.ui.MessageIds().empty());
  EXPECT_EQ("Restore of 66", PageU8(p.doc.m_restoreJobName));
  EXPECT_EQ(p.RowOf(set), p.page->SetList().TickedRow());
  EXPECT_TRUE(p.controls.IsEnabled(kFindId));
  ASSERT_TRUE(p.page->HasMarkedFiles());
  // The folder and what it holds; nothing beside it.
  std::vector<std::string> marked;
  for (CLocationNode* node : p.page->Model().GetCheckedList()) marked.push_back(PageU8(node->GetPath()));
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ((std::vector<std::string>{"C:\\src66\\inner", "C:\\src66\\inner\\deep.txt"}), marked);

  // A job whose set is gone says so with the set's path.
  fs::remove_all(restore_test::TheEngine().root.Path() + "/dest66");
  SourcePage gone;
  gone.host.jobLoaded = 1;
  gone.doc.m_backupSetPath = set;
  gone.page->RefreshPage();
  EXPECT_EQ((std::vector<UINT>{kMsgLoadedSetUnreadable}), gone.ui.MessageIds());
  EXPECT_NE(std::string::npos, PageU8(gone.ui.messages[0].text).find("Set66.QBS"));
}

// The job as the job file reader gives it: its computer holding the paths.
// The folder it names is marked and opened up to; a path the set does not
// hold is reported with the path.
TEST(RestoreSourcePage, ALoadedJobsComputerAndItsPathsAreMarkedAndAMissingOneReported) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  const CString set = restore_test::MakeSet(67, "");
  SourcePage p;
  p.host.jobLoaded = 1;
  p.doc.m_backupSetPath = set;
  LocationItemList sources;
  auto computer = std::make_unique<CHostNode>(CString(u"PC1"), CString(u"127.0.0.1"));
  computer->AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\src67\\inner\\")));
  computer->AddSelected(std::make_unique<CFileSystemNode>(CString(u"C:\\src67\\gone")));
  sources.push_back(std::move(computer));
  p.doc.GetLoadedJobItems()->SetRestoreSources(std::move(sources));
  p.page->RefreshPage();
  std::vector<std::string> marked;
  for (CLocationNode* node : p.page->Model().GetCheckedList()) marked.push_back(PageU8(node->GetPath()));
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ((std::vector<std::string>{"C:\\src67\\inner", "C:\\src67\\inner\\deep.txt"}), marked);
  ASSERT_EQ(1u, p.ui.messages.size());
  // Named by the Linux path it names (C: is the engine's root).
  EXPECT_NE(std::string::npos, PageU8(p.ui.messages[0].text).find(restore_test::TheEngine().root.Path() + "/src67/gone"))
      << PageU8(p.ui.messages[0].text);
  // The tree opened down to the marked folder: its parent is the selection.
  ASSERT_NE(nullptr, p.page->Tree().GetSelectedNode());
  EXPECT_EQ("C:\\src67", PageU8(p.page->Tree().GetSelectedNode()->GetPath()));
}

struct FakeImagePanel : IImageSetPanel {
  std::vector<std::pair<std::string, int>> images;
  int clears = 0;
  bool whole = false;
  std::vector<std::string> ticks;  // "all", or the path ticked
  void Clear() override { ++clears; }
  void SelectAll() override { ticks.push_back("all"); }
  void SelectByPath(const CString& path) override { ticks.push_back(PageU8(path)); }
  void SetImage(const CString& path, int mode) override { images.emplace_back(PageU8(path), mode); }
  void GetSelectedImagePath(CString& out) override {
    out = images.empty() ? CString() : CString(platform::FromUtf8(images.back().first).c_str());
  }
  int GetPartitionNodes(std::vector<CString>& out) override {
    out = {CString(u"D:\\")};
    return 1;
  }
  void CollectSelection() override {}
  bool IsWholeSetSelected() override { return whole; }
};

TEST(RestoreSourcePage, TheImagePageHandsImageSetsToItsPanelByExtension) {
  // The document's folders lie under the tests' machine root, never the
  // machine's own.
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  FakeUiServices ui;
  CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
  Host host;
  RestoreStepContext context;
  context.document = &doc;
  context.host = &host;
  context.ui = &ui;
  FakeImagePanel panel;
  CRestoreSourcePageLogic page(context, kSourceImageSets, CString(), &panel);
  vaultdesk::options::FakeOptionPageControls controls;
  page.OnInitialUpdate(controls);
  EXPECT_EQ(1, panel.clears);
  EXPECT_EQ(kSourceKindImage, page.SourceKind());
  struct Case {
    const char16_t* path;
    int mode;  // -1: not handed on
    std::vector<UINT> messages;
  } cases[] = {{u"E:\\Img\\Disk.QPS", 1, {}},
               {u"E:\\Img\\Sys_D.QPF", 0, {}},
               {u"E:\\Img\\sys_d.qpf", 0, {}},
               {u"E:\\Img\\notes.txt", -1, {kMsgNotAnImageSet}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(PageU8(CString(c.path)));
    panel.images.clear();
    ui.messages.clear();
    page.Opener().OpenSetFile(CString(c.path), false);
    EXPECT_EQ(c.messages, ui.MessageIds());
    if (c.mode < 0) {
      EXPECT_TRUE(panel.images.empty());
      continue;
    }
    ASSERT_EQ(1u, panel.images.size());
    EXPECT_EQ(PageU8(CString(c.path)), panel.images[0].first);
    EXPECT_EQ(c.mode, panel.images[0].second);
    CString chosen;
    page.GetSelectedImagePath(chosen);
    EXPECT_EQ(PageU8(CString(c.path)), PageU8(chosen));
  }
  std::vector<CString> partitions;
  EXPECT_EQ(1, page.GetSelectedPartitions(partitions));
  panel.whole = true;
  EXPECT_TRUE(page.IsWholeSetSelected());
}

TEST(RestoreSourcePage, AnEditedImageRestoreJobTicksItsPartitionsAgain) {
  ASSERT_NE(nullptr, restore_test::TheEngine().backup);
  // A whole-disk job restored every partition of its set; a partition job
  // the one partition whose image it names.
  struct Case {
    const char16_t* setPath;
    int mode;
    std::vector<std::string> ticks;
  } cases[] = {{u"E:\\Img\\Disk.QPS", 1, {"all"}},
               {u"E:\\Img\\Sys_D.QPF", 0, {"E:\\Img\\Sys_D.QPF"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(PageU8(CString(c.setPath)));
    FakeUiServices ui;
    CTarvik32Doc doc{DocumentEnvironment{&ui, {}, {}}};
    Host host;
    host.jobLoaded = 1;
    RestoreStepContext context;
    context.document = &doc;
    context.host = &host;
    context.ui = &ui;
    FakeImagePanel panel;
    CRestoreSourcePageLogic page(context, kSourceImageSets, CString(), &panel);
    vaultdesk::options::FakeOptionPageControls controls;
    doc.m_backupSetPath = CString(c.setPath);
    doc.GetLoadedJobItems()->m_jobName = u"Image restore";
    page.OnInitialUpdate(controls);
    ASSERT_EQ(1u, panel.images.size());
    EXPECT_EQ(PageU8(CString(c.setPath)), panel.images[0].first);
    EXPECT_EQ(c.mode, panel.images[0].second);
    EXPECT_EQ(c.ticks, panel.ticks);
    EXPECT_EQ(0, panel.clears);
  }
}

}  // namespace
