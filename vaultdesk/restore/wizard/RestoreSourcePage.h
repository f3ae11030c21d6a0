// The restore source page without a GUI toolkit: the list of the sets the
// user's jobs wrote, the chosen set opened into the contents tree (file
// page) or handed to the image set panel (image page), the backup dates,
// browsing for a set file, and the find-files dialog. Its fields go through
// IOptionPageControls by control id; the wx view draws the set list and the
// tree from the models here. Main thread only.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/locations/BackupContents.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/FtpDownload.h"
#include "vaultdesk/restore/wizard/ImageSetPanelSlot.h"
#include "vaultdesk/restore/wizard/RestoreWizard.h"
#include "vaultdesk/restore/wizard/SetList.h"
#include "vaultdesk/restore/wizard/SetOpening.h"

#include <functional>
#include <memory>
#include <string>

class JobStatusRecord;

namespace vaultdesk::restore {

inline constexpr int kBrowseId = 1031;
inline constexpr int kFindId = 1101;
inline constexpr int kDateBoxId = 1054;
inline constexpr int kCatalogAreaId = 59648;
inline constexpr UINT kMsgSetFilesMissing = 1482;
inline constexpr UINT kMsgLoadedSetUnreadable = 1367;
inline constexpr UINT kMsgDownloading = 1483;

// The page's file dialogs and FTP step, as the wx view (or a test) gives them.
struct SourcePageDialogs {
  // The open-file dialog; false when cancelled.
  std::function<bool(bool imagePage, CString& path)> browse;
  // The FTP download dialog over `request` (the site, the file on it, the
  // local file, the kind): kIdOk once a download ran, `downloaded` its
  // outcome and request.localPath the file; kIdCancel when closed without.
  // Without one, the set is fetched at once under a progress window.
  std::function<int(FtpDownloadRequest& request, const VolumeLister& volumes, bool& downloaded)> ftpDownload;
};

class CRestoreSourcePageLogic : public CRestoreSourceStepView, public IFindFilesOwner {
  KEEPLINE_VIEW_CLASS(CRestoreSourcePageLogic, CRestoreSourceStepView)

 public:
  // `mode` 0 file sets, 1 image sets; `dataFolder` empty for the machine's.
  CRestoreSourcePageLogic(const RestoreStepContext& context, int mode, CString dataFolder = {},
                          IImageSetPanel* imagePanel = nullptr);
  ~CRestoreSourcePageLogic() override;

  // Made once the page's controls exist; the first refresh follows.
  void OnInitialUpdate(vaultdesk::options::IOptionPageControls& controls);
  void OnShow(bool shown);
  // A click on row `row`; only one on its tick image acts.
  void OnListClick(int row, bool onTickImage);
  void OnCommand(int id, int code);
  // Opens the set file `path` as one chosen with the browse button.
  void OpenChosenSet(const CString& path);

  // The set list and the contents tree, for the view to draw.
  CRestoreFilesList& SetList() { return m_list; }
  CBakDirView& Tree() { return m_tree; }
  CBakFileView& Files() { return m_files; }
  CCheckTreeModel& Model() { return m_model; }
  CSetOpener& Opener() { return m_opener; }
  const CString& SelectedSetPath() const { return m_selectedSetPath; }
  bool FindDialogOpen() const { return m_find != nullptr; }
  CFindFilesSearch* FindSearch() { return m_find.get(); }
  void CloseFindDialog();

  // Told when the set list's rows or ticks changed, and when the catalog
  // area is shown or hidden.
  std::function<void()> onListChanged;
  std::function<void(bool)> onCatalogArea;
  SourcePageDialogs dialogs;

  // CRestoreSourceStepView
  CCheckTreeModel* GetSelection() override { return &m_model; }
  void GetSelectedImagePath(CString& out) override;
  int GetSelectedPartitions(std::vector<CString>& out) override;
  int SourceKind() override { return m_mode == kSourceImageSets ? kSourceKindImage : kSourceKindFile; }
  DWORD SetVersion() override { return m_opener.SetVersion(); }
  bool HasMarkedFiles() override;
  void CollectSelection() override;
  bool IsWholeSetSelected() override;
  void RefreshPage() override;

  // IFindFilesOwner
  std::vector<CLocationNode*> CandidateNodes() override;
  void ShowCatalogNode(CLocationNode* node) override;

 private:
  void RebuildSetList();
  int AddMissingRows();
  SetRow RowOf(JobStatusRecord* record) const;
  void Browse();
  void ClearMarks();
  // Marks the catalog's nodes of a loaded job's sources (its computers and
  // their paths), opening the tree down to them; the paths the set does
  // not hold are reported.
  void SelectLoadedSources(const std::vector<std::unique_ptr<CLocationNode>>& sources);
  // The set at `remotePath` on the server, after the connect dialog,
  // downloaded into the user's own folder and opened.
  bool OpenFromFtp(const CString& host, WORD port, const CString& user, const CString& remotePath);
  void ApplyLoadedJob();
  void ShowCatalogArea(bool shown);

  RestoreStepContext m_context;
  int m_mode;
  CString m_dataFolder;
  IImageSetPanel* m_imagePanel;
  vaultdesk::options::IOptionPageControls* m_controls = nullptr;
  CCheckTreeModel m_model;
  CBakDirView m_tree;
  CBakFileView m_files;
  CRestoreFilesList m_list;
  CSetOpener m_opener;
  std::unique_ptr<CFindFilesSearch> m_find;
  CString m_selectedSetPath;
};

}  // namespace vaultdesk::restore
