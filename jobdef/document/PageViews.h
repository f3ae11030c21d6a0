// The page views the job document finds by class (its view finders) and
// whose questions the document and the job file writers ask, as abstract
// classes without a GUI toolkit: the wx views derive from them, tests use
// the fakes of jobdef/document/fakes/FakePageViews.h. Each carries its
// class record, so that a finder matches a view of that class or of one
// derived from it. Views without questions are plain class records.
//
// Called on the user-interface thread only.
#pragma once

#include "jobdef/document/DocumentBase.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <vector>

class CCheckTreeModel;
class CHostNode;
class CLocationNode;

// Destination trees of the backup destination page.
inline constexpr int kDestinationLocal = 0;
inline constexpr int kDestinationNetwork = 1;
inline constexpr int kDestinationOptical = 2;
inline constexpr int kDestinationFtp = 3;

class CBackupView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupView, CView)
  // Re-reads the document into every step page.
  virtual void ReloadFromDocument() = 0;
  // 0 when the wizard's settings are complete, else the step to go back to.
  virtual int ValidateSelection() = 0;
  // What the wizard works on (4 a continuous, 5 a file, 6 an image job
  // being changed); the readers set it before they reload the pages, so
  // that the reload keeps the job they read.
  virtual void SetWizardMode(int mode) { (void)mode; }
};

class CBackupSourceView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupSourceView, CView)
  // At most five computers hold sources; false (the user told) otherwise,
  // and false without a folder tree.
  virtual bool CheckSourceLimit() { return false; }
  // Rebuilds the folder tree, a loaded job's sources put back.
  virtual void RefreshPanes() {}
};

class CBackupShadowWhereView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupShadowWhereView, CView)
  // The destination folder typed or chosen (also kept as the document's
  // shadow destination); empty when none.
  virtual CString GetDestinationFolder() { return {}; }
  // How many revisions of a file the job keeps.
  virtual int GetRevisionCount() { return 0; }
  // Shows the document's continuous destination, name and description.
  virtual void LoadFromDocument() {}
};

class CBackupWhereToView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupWhereToView, CView)
  // kDestinationLocal, kDestinationNetwork, kDestinationOptical or kDestinationFtp.
  virtual int GetDestinationType() = 0;
  // The chosen destination nodes in order (each gives its path).
  virtual void GetChosenDestinations(std::vector<CLocationNode*>& out) = 0;
  // Shows the document's destination, name and description again.
  virtual void LoadFromDocument() {}
};

class CReportListView : public CView {
  KEEPLINE_VIEW_CLASS(CReportListView, CView)
};

class CBackupFileFilterView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupFileFilterView, CView)
  // Shows the document's continuous filter again.
  virtual void ResetFilter() {}
  // The filter text of the page's choices (also stores whether the listed
  // types are included).
  virtual CString BuildFilterString() { return {}; }
};

class CBackupShadowView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupShadowView, CView)
  // The checked source paths, in Windows form.
  virtual std::vector<CString> CollectCheckedPaths() { return {}; }
  // True when a checked source is not on a local drive.
  virtual bool HasNonLocalSource() { return false; }
  // Rebuilds the source tree, the document's sources checked.
  virtual void LoadSources() {}
};

class CExplrDirView : public CView {
  KEEPLINE_VIEW_CLASS(CExplrDirView, CView)
  // The computers the tree reached (this one included); answers the count.
  virtual int GetCheckedRoots(std::vector<CHostNode*>& out) {
    out.clear();
    return 0;
  }
};

class CExplrFileView : public CView {
  KEEPLINE_VIEW_CLASS(CExplrFileView, CView)
};

class CBackupMyProfileSourceView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupMyProfileSourceView, CView)
  // Shows the document's profile items again.
  virtual void OnRefresh() {}
};

class CExplrMyProfileFileView : public CView {
  KEEPLINE_VIEW_CLASS(CExplrMyProfileFileView, CView)
};

class CExplrMyProfileDirView : public CView {
  KEEPLINE_VIEW_CLASS(CExplrMyProfileDirView, CView)
};

class CJobsView : public CView {
  KEEPLINE_VIEW_CLASS(CJobsView, CView)
  // Selects the continuous job `jobId` in the job manager; with `start` the
  // protection service is asked to run a backup pass of it at once.
  virtual void SelectJob(int jobId, bool start) {
    (void)jobId;
    (void)start;
  }
  // Shows the job of the job file (a Windows path) in the job manager.
  virtual void ShowJobFile(const CString& path) { (void)path; }
};

// A source page of the restore wizard (file or image set) and its selection.
class CRestoreSourcePage : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreSourcePage, CView)
  virtual CCheckTreeModel* GetSelection() = 0;
};

// The image set source page.
class CRestoreSourceView : public CRestoreSourcePage {
  KEEPLINE_VIEW_CLASS(CRestoreSourceView, CRestoreSourcePage)
  virtual void GetSelectedImagePath(CString& out) = 0;
  // The partitions chosen in the image set; answers the count.
  virtual int GetSelectedPartitions(std::vector<CString>& out) = 0;
};

class CRestoreView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreView, CView)
  // 0 when source and targets are complete.
  virtual int ValidateSelection() = 0;
  // 1 when the active source page holds an image set.
  virtual int IsImageRestore() = 0;
  virtual CRestoreSourcePage* GetFileSourcePage() = 0;
  virtual CRestoreSourcePage* GetImageSourcePage() = 0;
  // The new task command: the restore job's defaults back (unless a job is
  // loaded) and every page shown from the document again.
  virtual void RefreshPages() {}
  // A restore job was read into the document: the pages show it and keep
  // it (file restore true, image restore false).
  virtual void OnJobLoaded(bool fileRestore) { (void)fileRestore; }
};

class CRestoreImageTargetView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreImageTargetView, CView)
  // The drive root of the chosen target partition, empty when none.
  virtual void GetTargetPartition(CString& out) = 0;
  // The mount point of the chosen target's file system; empty when it is
  // not mounted or no target is chosen.
  virtual CString GetTargetMountPoint() { return {}; }
  // Whether the chosen target holds the running system.
  virtual bool IsTargetSystemPartition() { return false; }
};

class CRestoreImageTargetHDView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreImageTargetHDView, CView)
  // -1 when none.
  virtual int GetTargetDiskNumber() = 0;
  // Bytes; 0 when none.
  virtual ULONGLONG GetTargetDiskSize() = 0;
};

class CWhatToBackupImgView : public CView {
  KEEPLINE_VIEW_CLASS(CWhatToBackupImgView, CView)
  // The numbers of the chosen whole disks; answers the count.
  virtual int GetSelectedDisks(std::vector<int>& out) = 0;
  // The chosen partitions or volumes (nodes with a drive path); answers the count.
  virtual int GetSelectedVolumes(std::vector<CLocationNode*>& out) = 0;
  // Scans the disks again and checks the document's volumes.
  virtual void Reload() {}
};

class CRestoreOptionView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreOptionView, CView)
  // Shows the document's restore options again.
  virtual void Refresh() = 0;
};

class CMigrateView : public CView {
  KEEPLINE_VIEW_CLASS(CMigrateView, CView)
  // Loads the migration option defaults when no job is loaded and refreshes every page.
  virtual void RefreshPages() = 0;
  // 0 when valid, else the step to go back to.
  virtual int ValidateSelection() = 0;
};

class CMigrateDestView : public CView {
  KEEPLINE_VIEW_CLASS(CMigrateDestView, CView)
  // 1 for an optical drive.
  virtual int GetDestinationKind() = 0;
  virtual void GetChosenDestinations(std::vector<CLocationNode*>& out) = 0;
};

class CWhatToMigrateView : public CView {
  KEEPLINE_VIEW_CLASS(CWhatToMigrateView, CView)
  // The folder chosen as the migration source, or null.
  virtual CLocationNode* GetSelectedFolderNode() = 0;
};
