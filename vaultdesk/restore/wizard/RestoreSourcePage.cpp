/*
 * Drives the page where a backup set is picked and its contents are marked for restore. A click on
 * a tick image goes through OnListClick: a set whose job wrote to an FTP server is fetched by
 * OpenFromFtp, another is looked for on disk, and m_opener then opens it. RefreshPage starts the
 * page over and, when the host has a loaded job, replays that job's set and marks through
 * ApplyLoadedJob and SelectLoadedSources. The views, the check model and the opener are joined in
 * the constructor and share one tree of nodes. m_controls stays null until OnInitialUpdate, so
 * calls on it are guarded.
 */
#include "vaultdesk/restore/wizard/RestoreSourcePage.h"

#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/restore/wizard/RestoreStrings.h"
#include "vaultdesk/restore/wizard/SetLocator.h"

#include "vaultdesk/locations/FtpDownload.h"
#include "vaultdesk/locations/PathSelectors.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/UserFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vaultdesk::restore {

using vaultdesk::options::kNotifyClicked;
using vaultdesk::options::kNotifySelChange;

namespace {

// Messages of the download, in the page's message boxes.
struct DownloadMessages : ILocationMessages {
  explicit DownloadMessages(IUiServices& ui) : ui(ui) {}
  void ShowMessage(const CString& text) override { ui.MessageBox(text, kMbOk | kMbIconWarning, 0); }
  IUiServices& ui;
};

// "<data home>/keepline/restore-downloads": made for this user alone (0700),
// never a link or a folder someone else owns. Empty when it cannot be had.
std::string PrivateDownloadFolder() {
  const std::string data = platform::XdgDataHome();
  // A relative data home would make the folder depend on the current directory, so it counts as
  // none.
  if (data.empty() || data[0] != '/') return {};
  std::string path;
  // mkdir makes one level at a time, so the two folders are made in turn. With
  // "/home/u/.local/share" the path grows to ".../share/keepline" and then
  // ".../share/keepline/restore-downloads". A folder left from an earlier run gives EEXIST and is
  // kept.
  for (const char* part : {"/keepline", "/restore-downloads"}) {
    path = (path.empty() ? data : path) + part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  struct stat st {};
  // lstat reports on a link itself instead of what it points to, so a link in the last place fails
  // S_ISDIR.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  // An existing folder keeps its old mode, since mkdir did nothing to it. A mode of 0750 gives
  // 0750 & 077 = 050, so it is tightened to 0700; 0700 gives 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return {};
  return path;
}

// The catalogue's tree as the path selector walks it: every node is there
// already; the folders on the way are opened in the view afterwards.
class CCatalogSelectorTree : public IPathSelectorTree {
 public:
  CCatalogSelectorTree(CBakDirView& tree, IUiServices* ui) : m_tree(tree), m_ui(ui) {}
  void ExpandNode(CLocationNode* node) override { m_tree.OnItemExpanding(node); }
  void ShowMessage(const CString& text) override {
    if (m_ui) m_ui->MessageBox(text, kMbOk | kMbIconWarning, 0);
  }

 private:
  CBakDirView& m_tree;
  IUiServices* m_ui;
};

// The restore source selector, remembering what it marked.
class CLoadedSourceSelector : public CRestoreSourcePathSelector {
 public:
  using CRestoreSourcePathSelector::CRestoreSourcePathSelector;
  // Nodes are kept in the order they are marked, so marked.front() is the first one found.
  // SelectLoadedSources relies on that to choose what to reveal.
  void MarkFound(CLocationNode* node) override {
    CRestoreSourcePathSelector::MarkFound(node);
    marked.push_back(node);
  }
  std::vector<CLocationNode*> marked;
};

}  // namespace

CRestoreSourcePageLogic::CRestoreSourcePageLogic(const RestoreStepContext& context, int mode, CString dataFolder,
                                                 IImageSetPanel* imagePanel)
    : m_context(context),
      m_mode(mode),
      m_dataFolder(std::move(dataFolder)),
      m_imagePanel(imagePanel),
      m_opener(*context.document, *context.ui, context.programFolder, mode == kSourceFileSets) {
  // The model, the two views and the opener hold pointers to one another, and the callbacks below
  // capture this, so the page must stay at one address for its whole life.
  m_tree.SetCheckModel(&m_model);
  m_model.SetObserver(&m_tree);
  m_tree.SetFileView(&m_files);
  m_files.SetDirView(&m_tree);
  m_opener.SetTree(&m_tree);
  m_opener.showCatalogArea = [this](bool shown) { ShowCatalogArea(shown); };
  m_opener.setImage = [this](const CString& path, int imageMode) {
    if (m_imagePanel) m_imagePanel->SetImage(path, imageMode);
  };
}

// Members are destroyed in reverse order of declaration, so without this call m_files and m_tree
// would go while m_model still held its nodes.
CRestoreSourcePageLogic::~CRestoreSourcePageLogic() {
  // The model's nodes go before the views that point at them.
  m_tree.ClearCatalog();
}

void CRestoreSourcePageLogic::OnInitialUpdate(vaultdesk::options::IOptionPageControls& controls) {
  // Must be set before RefreshPage, which reaches the controls only through this pointer.
  m_controls = &controls;
  RefreshPage();
  controls.Enable(kFindId, false);
  controls.Show(kDateBoxId, false);
}

void CRestoreSourcePageLogic::ShowCatalogArea(bool shown) {
  if (m_controls) {
    m_controls->Show(kCatalogAreaId, shown);
    // The date box belongs to file sets, so the image page keeps it hidden even while the
    // catalogue area is shown.
    m_controls->Show(kDateBoxId, shown && m_mode == kSourceFileSets);
  }
  if (onCatalogArea) onCatalogArea(shown);
}

// The order of the texts is fixed by their readers: texts[4], the destination, is the set path
// that OnListClick opens and AddMissingRows looks up, and the row's value is the job id given to
// JobFtpLocation.
SetRow CRestoreSourcePageLogic::RowOf(JobStatusRecord* record) const {
  const JobRecordFields fields = record->Snapshot();
  SetRow row;
  // The date is already in the locale's own form, its clock too.
  row.texts = {fields.name, fields.description, fields.startTime, fields.endTime, fields.destination};
  row.value = static_cast<DWORD>(fields.jobId);
  return row;
}

// Starts from an empty list, so ticks are lost. AddMissingRows is the way to pick up new sets
// without disturbing the rows already there.
void CRestoreSourcePageLogic::RebuildSetList() {
  m_list.DeleteAllRows();
  CBackupSetLocator locator(m_mode == kSourceFileSets ? 1 : 3, m_dataFolder);
  std::vector<JobStatusRecord*> records;
  locator.Enumerate(records);
  for (JobStatusRecord* record : records) m_list.AddRow(RowOf(record));
  if (onListChanged) onListChanged();
}

int CRestoreSourcePageLogic::AddMissingRows() {
  CBackupSetLocator locator(m_mode == kSourceFileSets ? 1 : 3, m_dataFolder);
  std::vector<JobStatusRecord*> records;
  locator.Enumerate(records);
  int added = 0;
  for (JobStatusRecord* record : records) {
    const SetRow row = RowOf(record);
    // The destination is the key: a record whose set path already has a row is skipped, whatever
    // its other fields say.
    if (m_list.FindSetPath(row.texts[4]) >= 0) continue;
    m_list.AddRow(row);
    ++added;
  }
  if (added && onListChanged) onListChanged();
  return added;
}

void CRestoreSourcePageLogic::ClearMarks() {
  // The checked nodes are held in a local list, so unchecking them cannot upset the loop.
  const std::vector<CLocationNode*> checked = m_model.GetCheckedList();
  for (CLocationNode* node : checked) m_model.SetCheck(node, CLocationNode::kUnchecked);
}

void CRestoreSourcePageLogic::RefreshPage() {
  // The marks of the last set go first.
  ClearMarks();
  // The rows must be there before ApplyLoadedJob, which ends by ticking the row of the loaded
  // job's set.
  RebuildSetList();
  if (!m_context.host || !m_context.host->jobLoaded) {
    if (m_controls) m_controls->Enable(kFindId, false);
    if (m_mode == kSourceImageSets && m_imagePanel) m_imagePanel->Clear();
  } else {
    ApplyLoadedJob();
    if (m_controls) m_controls->Enable(kFindId, true);
  }
  CloseFindDialog();
}

void CRestoreSourcePageLogic::OnShow(bool shown) {
  if (shown) AddMissingRows();
}

void CRestoreSourcePageLogic::OnListClick(int row, bool onTickImage) {
  // Clicks beside the tick image or outside the rows change nothing, so the row index is valid
  // from here on.
  if (!onTickImage || row < 0 || row >= m_list.RowCount()) return;
  m_list.TickOnly(row);
  if (onListChanged) onListChanged();
  const CString setPath = m_list.Row(row).texts[4];
  if (m_controls) m_controls->Show(kDateBoxId, m_mode == kSourceFileSets);
  CString host, user;
  WORD port = 0;
  // The job id stored in the row tells whether the set is on a server; host, user and port are
  // used only when this returns true.
  if (JobFtpLocation(m_dataFolder, static_cast<int>(m_list.Row(row).value), host, user, port)) {
    // Sets on an FTP server are brought here first.
    const int slash = setPath.Find(u'\\');
    // The part before the first backslash is dropped and a slash put in front: "server\Full.QBS"
    // has its backslash at 6 and gives "/Full.QBS". A path without a backslash is taken whole, so
    // "Full.QBS" gives "/Full.QBS" too.
    if (!OpenFromFtp(host, port, user, CString(u"/") + (slash < 0 ? setPath : setPath.Mid(slash + 1)))) {
      // The row was ticked before the download, so a cancelled or failed one has to take the tick
      // back, along with the marks of the set opened before. m_selectedSetPath keeps its earlier
      // value.
      ClearMarks();
      m_list.UntickAll();
      if (onListChanged) onListChanged();
      if (m_controls) m_controls->Enable(kFindId, false);
      return;
    }
    m_selectedSetPath = setPath;
    if (m_controls) m_controls->Enable(kFindId, m_mode == kSourceFileSets);
    return;
  }
  if (!FileExistsW(LatestNumberedPath(setPath))) {
    // Answering No on the image page empties the panel. m_selectedSetPath is left alone whichever
    // answer is given.
    if (ShowRestoreMessage(*m_context.ui, kMsgSetFilesMissing, kMbYesNo | kMbIconWarning) == kIdYes) Browse();
    else if (m_mode == kSourceImageSets && m_imagePanel) m_imagePanel->SetImage(CString(), 0);
    return;
  }
  m_opener.OpenSetFile(setPath, false);
  if (m_controls && m_mode == kSourceFileSets) {
    std::vector<CString> dates;
    // The opener's date items are known only once the set file has been opened. The list is filled
    // before the selection is set, because the index counts within the new items.
    for (const auto& item : m_opener.DateItems()) dates.push_back(item.first);
    m_controls->SetItems(kDateBoxId, dates);
    m_controls->SetSelection(kDateBoxId, m_opener.SelectedDateIndex());
  }
  m_selectedSetPath = setPath;
  if (m_controls) m_controls->Enable(kFindId, m_mode == kSourceFileSets);
}

// Returns true only when the set was both downloaded and opened; OnListClick undoes its tick on
// false. The job's host, port and user only prefill the connect dialog, and what the user leaves
// there is what gets used.
bool CRestoreSourcePageLogic::OpenFromFtp(const CString& host, WORD port, const CString& user, const CString& remotePath) {
  IUiServices& ui = *m_context.ui;
  CTarvik32Doc& doc = *m_context.document;
  FtpConnectRequest request;
  request.host = host;
  request.port = port;
  request.user = user;
  if (ui.RunFtpConnectDialog(request) != kIdOk) return false;
  // Stored before the download starts, so the document keeps these values even when a later step
  // returns false.
  doc.m_restore.ftpServer = request.host;
  doc.m_restore.ftpPort = request.port;
  doc.m_restore.ftpUser = request.user;
  doc.m_restore.ftpPassword = request.password;
  const std::string folder = PrivateDownloadFolder();
  // The downloader and the opener take Windows-style paths, so the folder also has to have one.
  // Having no folder, no such path or no file name ends in the same message.
  const std::optional<CString> windowsFolder = folder.empty() ? std::nullopt : platform::ToWindowsPath(folder);
  const CString name = VolumeBaseName(remotePath);
  if (!windowsFolder || name.IsEmpty()) {
    ShowRestoreMessage(ui, kMsgSetReadFailed);
    return false;
  }
  FtpDownloadRequest download;
  download.site.server = request.host;
  download.site.port = static_cast<int>(request.port);
  download.site.user = request.user;
  download.site.password = request.password;
  download.remotePath = remotePath;
  download.localPath = *windowsFolder + u"\\" + name;
  // A data volume alone comes as it is; anything else is a catalogue with
  // the volumes it names.
  download.kind = remotePath.Right(3) == u"QBF" ? kFtpKindVolume : kFtpKindCatalogue;
  // The lister and the downloader both get a pointer to this object, so it is declared ahead of
  // them and outlives them.
  DownloadMessages messages(ui);
  const VolumeLister volumes = AuxcoreVolumeLister(&messages, AuxcoreLibraryPath(m_context.programFolder));
  bool downloaded = false;
  if (dialogs.ftpDownload) {
    // Two things must hold: the dialog closed with kIdOk, and the download it ran succeeded. kIdOk
    // alone says only that a download ran.
    if (dialogs.ftpDownload(download, volumes, downloaded) != kIdOk || !downloaded) return false;
  } else {
    CFtpDownloader downloader(download.site, &messages);
    // The progress object lives to the end of this block, so it is gone before the set is opened.
    const std::unique_ptr<IUiServices::IProgress> progress = ui.OpenProgress(RestoreString(kMsgDownloading));
    const int rc = downloader.DownloadBackupSet(remotePath, download.localPath, volumes, ProgressOf(progress.get()));
    if (rc != kDownloadDone || !downloader.IsDownloaded()) return false;
  }
  // Whether the remote set is a catalog or one volume, its local copy opens the same way.
  doc.m_backupSetPath = download.localPath;
  // Reads the path back from the request, which the dialog received by reference and may have
  // changed. Any result other than 1 counts as not opened.
  return m_opener.OpenBackupSet(download.localPath) == 1;
}

void CRestoreSourcePageLogic::Browse() {
  CString path;
  // With no dialog supplied, or a cancelled one, the set already open stays as it is.
  if (!dialogs.browse || !dialogs.browse(m_mode == kSourceImageSets, path)) return;
  OpenChosenSet(path);
}

// Serves both the browse button and CRestoreWizard::OpenSetFile. The file was not picked from the
// list, so no row may stay ticked.
void CRestoreSourcePageLogic::OpenChosenSet(const CString& path) {
  m_opener.OpenSetFile(path, m_mode == kSourceFileSets);
  m_list.UntickAll();
  if (onListChanged) onListChanged();
}

void CRestoreSourcePageLogic::OnCommand(int id, int code) {
  if ((id == kBrowseId || id == kBrowseAltId) && code == kNotifyClicked) {
    Browse();
  } else if (id == kFindId && code == kNotifyClicked) {
    // One search at a time: a second click while the dialog is open is ignored.
    if (m_find) return;
    m_find = std::make_unique<CFindFilesSearch>(*this, *m_context.ui);
    // The list and the other browse control wait while the dialog is open.
    if (m_controls) {
      m_controls->Enable(kSetListId, false);
      m_controls->Enable(kBrowseAltId, false);
    }
  } else if (id == kDateBoxId && code == kNotifySelChange) {
    // The index is that of the items OnListClick put in the box from the opener's DateItems.
    m_opener.OnBackupDateChanged(m_controls ? m_controls->GetSelection(kDateBoxId) : 0);
  }
}

void CRestoreSourcePageLogic::CloseFindDialog() {
  // RefreshPage calls this whether or not a dialog is open; the early return keeps it from
  // enabling controls that the dialog never disabled.
  if (!m_find) return;
  // Destroys the search object, so a pointer obtained from FindSearch() must not be used after
  // this.
  m_find.reset();
  if (m_controls) {
    m_controls->Enable(kSetListId, true);
    m_controls->Enable(kBrowseAltId, true);
  }
}

// Needs a loaded job in the document, since items is used without a null test; RefreshPage calls
// it only while the host's jobLoaded is set.
void CRestoreSourcePageLogic::ApplyLoadedJob() {
  CTarvik32Doc& doc = *m_context.document;
  CLoadedJobItems* items = doc.GetLoadedJobItems();
  doc.m_restoreJobName = items->m_jobName;
  const CString setPath = doc.m_backupSetPath;
  if (m_mode == kSourceImageSets) {
    // A partition image job names its partition's image; a whole-disk job
    // restored every partition of its set.
    const bool partitionImage = setPath.Right(4).CompareNoCase(u".QPF") == 0;
    if (m_imagePanel) {
      // The set goes into the panel first, because the selection below is made among its contents.
      // "D:\b\disk.qpf" is passed with 0 and selected by path; "D:\b\disk.qps" is passed with 1
      // and selected whole.
      m_imagePanel->SetImage(setPath, partitionImage ? 0 : 1);
      if (partitionImage)
        m_imagePanel->SelectByPath(setPath);
      else
        m_imagePanel->SelectAll();
    }
  } else if (m_opener.OpenBackupSet(setPath) == 1) {
    SelectLoadedSources(items->GetRestoreSources());
  } else {
    ShowRestoreMessageWith(*m_context.ui, kMsgLoadedSetUnreadable, setPath);
  }
  // The row is looked up without the volume number, while the set itself was opened by its full
  // path.
  m_list.TickOnly(m_list.FindSetPath(SetPathWithoutVolumeNumber(setPath)));
  if (onListChanged) onListChanged();
}

void CRestoreSourcePageLogic::SelectLoadedSources(const LocationItemList& sources) {
  // The job's computers with their paths; a bare path (no computer around
  // it) is one of the set's first computer.
  std::vector<const CHostNode*> computers;
  std::unique_ptr<CHostNode> bare;
  for (const auto& node : sources) {
    if (const auto* host = dynamic_cast<const CHostNode*>(node.get())) {
      computers.push_back(host);
      continue;
    }
    if (!bare) {
      const auto& tops = m_model.GetRoot()->Children();
      const auto* first = tops.empty() ? nullptr : dynamic_cast<const CHostNode*>(tops.front().get());
      // Made at the first bare path and shared by the rest. The name comes from the first node at
      // the top of the opened set and is empty when there is none, so the set must be open before
      // this runs.
      bare = std::make_unique<CHostNode>(first ? first->GetHostName() : CString(), CString());
    }
    bare->AddSelected(std::make_unique<CFileSystemNode>(node->GetPath()));
  }
  // For sources of computer A, then "C:\x" and "C:\y", the list becomes A and one further computer
  // holding both paths. The list has plain pointers, so sources and bare must outlive the
  // selector's work; both do, as they last to the end of this method.
  if (bare) computers.push_back(bare.get());
  CCatalogSelectorTree tree(m_tree, m_context.ui);
  CLoadedSourceSelector selector(tree, m_model.GetRoot(), m_model);
  selector.SetStoredComputers(std::move(computers));
  selector.SelectStoredSelections();
  // The first marked folder shown in its opened parent.
  if (!selector.marked.empty()) m_tree.RevealNode(selector.marked.front());
}

void CRestoreSourcePageLogic::GetSelectedImagePath(CString& out) {
  // Emptied first, so a page without an image panel gives an empty path, which ValidateSelection
  // reports as no source.
  out.Empty();
  if (m_imagePanel) m_imagePanel->GetSelectedImagePath(out);
}

int CRestoreSourcePageLogic::GetSelectedPartitions(std::vector<CString>& out) {
  out.clear();
  return m_imagePanel ? m_imagePanel->GetPartitionNodes(out) : 0;
}

bool CRestoreSourcePageLogic::HasMarkedFiles() { return !m_model.GetCheckedList().empty(); }

void CRestoreSourcePageLogic::CollectSelection() {
  if (m_imagePanel) m_imagePanel->CollectSelection();
}

// False without a panel.
bool CRestoreSourcePageLogic::IsWholeSetSelected() { return m_imagePanel && m_imagePanel->IsWholeSetSelected(); }

std::vector<CLocationNode*> CRestoreSourcePageLogic::CandidateNodes() { return m_tree.GetCatalogNodes(); }

void CRestoreSourcePageLogic::ShowCatalogNode(CLocationNode* node) {
  m_tree.RevealNode(node);
  // The selection goes to the folder holding the found node, not to the node itself.
  m_tree.OnSelectionChanged(node->GetParent());
}

}  // namespace vaultdesk::restore
