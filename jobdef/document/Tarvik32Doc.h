// CTarvik32Doc, the one job document of the desktop application: the job
// the user is defining or editing (a file backup, continuous, image or
// migration job, or a restore) with its options, its three schedules, its
// source selection and the option defaults kept between sessions in the
// user's option files. The page views read and change its members
// directly; the job file writers and reader turn it into a job file and
// back. The document itself is never stored: OnSaveDocument writes nothing.
//
// Ownership: the document owns every member except the current optical
// drive, the views and the environment's services. One document lives on
// the user-interface thread.
#pragma once

#include "jobdef/document/DocumentBase.h"
#include "jobdef/document/DocumentTypes.h"
#include "jobdef/document/JobWriter.h"
#include "jobdef/document/PageViews.h"
#include "jobdef/document/UiServices.h"
#include "platform/archive/ObList.h"
#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CCheckTreeModel;
class CFileNodeEx1;
class CFileNodeListEx;
class CLineListFile;
class CLoadedJobItems;
class CFtpSiteNode;

namespace platform {
class CDrive;
}

// Commands of the document.
inline constexpr UINT kCmdBackupOptions = 32788;
inline constexpr UINT kCmdRestoreOptions = 32789;
inline constexpr UINT kCmdFileSave = 57603;
inline constexpr UINT kCmdFileSaveAs = 57604;

// What the document takes from its surroundings; every member may stay
// empty for the real one.
struct DocumentEnvironment {
  IUiServices* ui = nullptr;                     // null: NullUiServices
  std::function<FILETIME()> clock;               // UTC now; null: the system clock
  std::function<bool(CString&)> computerName;    // null: platform::GetComputerNameString
};

class CTarvik32Doc : public CDocumentBase {
 public:
  explicit CTarvik32Doc(DocumentEnvironment environment = {});
  ~CTarvik32Doc() override;

  static const CRuntimeClass classCTarvik32Doc;
  static CTarvik32Doc* CreateObject() { return new CTarvik32Doc; }

  // ---- lifecycle and defaults ----
  BOOL OnNewDocument() override;
  void DeleteContents() override;
  // Writes nothing: the job goes out through the Save command's writers.
  BOOL OnSaveDocument(const CString& path) override { return TRUE; }
  // Never asks; see the destination note of the save-modified check.
  BOOL SaveModified() override;

  void ResetJob();
  void ResetBackupJob();
  void ResetRestoreJob();
  void ResetMigrationJob();
  void ResetBackupSchedule();
  void ResetRestoreSchedule();
  void ResetMigrationSchedule();
  void ResetBackupOptions();
  void ResetMigrationMediaOptions();
  void ResetMigrationDiscOptions() { ResetMigrationMediaOptions(); }
  void ResetMigrateMediaOptions() { ResetMigrationMediaOptions(); }

  // ---- option files (the user's own Option folder) ----
  // Both start from the defaults. The file is read only when it is a
  // regular file within the job file limit; anything else in its place (a
  // FIFO, a device, a folder, a larger file) is refused at once and the
  // user is told through the windows, naming the path; a missing file is
  // quiet.
  void LoadOptionsOrDefaults();
  void LoadBackupOptions();
  BOOL SaveBackupOptions();
  BOOL SaveMigrationOptions();

  // ---- access for the pages and writers ----
  CCheckTreeModel* GetSelectionRoot() const { return m_selectionRoot.get(); }
  CLoadedJobItems* GetLoadedJobItems();
  BOOL HasLoadedJobItems() const { return m_loadedJobItems != nullptr; }
  const CString& GetBackupFileName();
  BOOL IsSaveCommand() const { return m_saveCommand != 0; }
  void SetSaveCommand(DWORD on) { m_saveCommand = on; }
  CString MakeDefaultJobName();
  void BuildFilterTypes();
  IUiServices& Ui() const { return *m_ui; }
  // This computer's name ("0" when it cannot be had), as the default job name takes it.
  CString ComputerName() const;
  // The local date and time now.
  SYSTEMTIME LocalNow() const;

  CBackupView* GetBackupView() const { return FindViewOf<CBackupView>(); }
  CBackupSourceView* GetBackupSourceView() const { return FindViewOf<CBackupSourceView>(); }
  CBackupShadowWhereView* GetBackupShadowWhereView() const { return FindViewOf<CBackupShadowWhereView>(); }
  CBackupWhereToView* GetBackupWhereToView() const { return FindViewOf<CBackupWhereToView>(); }
  CReportListView* GetReportListView() const { return FindViewOf<CReportListView>(); }
  CBackupFileFilterView* GetBackupFileFilterView() const { return FindViewOf<CBackupFileFilterView>(); }
  CBackupShadowView* GetBackupShadowView() const { return FindViewOf<CBackupShadowView>(); }
  CExplrDirView* GetExplrDirView() const { return FindViewOf<CExplrDirView>(); }
  CExplrFileView* GetExplrFileView() const { return FindViewOf<CExplrFileView>(); }
  CBackupMyProfileSourceView* GetBackupMyProfileSourceView() const { return FindViewOf<CBackupMyProfileSourceView>(); }
  CExplrMyProfileFileView* GetExplrMyProfileFileView() const { return FindViewOf<CExplrMyProfileFileView>(); }
  CExplrMyProfileDirView* GetExplrMyProfileDirView() const { return FindViewOf<CExplrMyProfileDirView>(); }
  CJobsView* GetJobsView() const { return FindViewOf<CJobsView>(); }
  CRestoreView* GetRestoreView() const { return FindViewOf<CRestoreView>(); }
  CRestoreImageTargetView* GetRestoreImageTargetView() const { return FindViewOf<CRestoreImageTargetView>(); }
  CRestoreImageTargetHDView* GetRestoreImageTargetHDView() const { return FindViewOf<CRestoreImageTargetHDView>(); }
  CWhatToBackupImgView* GetWhatToBackupImgView() const { return FindViewOf<CWhatToBackupImgView>(); }
  CRestoreOptionView* GetRestoreOptionView() const { return FindViewOf<CRestoreOptionView>(); }
  CMigrateView* GetMigrateView() const { return FindViewOf<CMigrateView>(); }
  CMigrateDestView* GetMigrateDestView() const { return FindViewOf<CMigrateDestView>(); }
  CWhatToMigrateView* GetWhatToMigrateView() const { return FindViewOf<CWhatToMigrateView>(); }
  // The restore view's active source page (image or file, by its mode), or null.
  CRestoreSourcePage* GetRestoreSourcePage() const;
  CCheckTreeModel* GetRestoreSelection() const;

  // Notifications from trees and lists: nothing to do.
  int OnItemCheckChanged(const void* item, const CString& path, BOOL checked) { return 0; }
  int OnFolderCheckChanged(DWORD itemId, const CString& path, BOOL checked) { return 0; }

  // ---- commands ----
  void OnBackupOptions();      // 32788
  void ShowRestoreOptions();   // 32789
  void OnFileSave();           // 57603 and 57604
  void ShowMigrationOptionsSheet();
  // The save-file dialog of a job file; TRUE and the path on OK.
  BOOL PromptJobFileName(CString& path);
  // The writers of the Save command.
  void SetJobWriterFactory(JobWriterFactory factory) { m_writerFactory = std::move(factory); }

  // ---- the current optical drive (not owned) ----
  void SetCurrentDrive(platform::CDrive* drive) { m_currentDrive = drive; }
  platform::CDrive* GetCurrentDrive() const { return m_currentDrive; }

  // ================= members, read and changed by the pages =============
  // Job identity and kind.
  DWORD m_jobKind = kJobKindContinuous;
  CString m_backupJobName;
  CString m_jobNameCopy;
  CString m_description;
  DWORD m_backupType = kBackupTypeFull;
  DWORD m_imageBackupType = kBackupTypeFull;
  DWORD m_imageType = 0;          // 0 drive, 1 emergency
  DWORD m_imageType2 = 0;
  DWORD m_revisionMode = 3;       // continuous jobs
  DWORD m_revisionCount = 1;
  DWORD m_revisionWord = 0;
  CString m_restoreJobName;
  CString m_migrationJobName;
  // Decides how selection-node archives are read; empty unless a caller
  // that reads an archive sets it.
  CString m_archiveSignature;
  DWORD m_saveCommand = 0;

  // Schedules.
  JobSchedule m_backupSchedule;
  JobSchedule m_restoreSchedule;
  JobSchedule m_migrationSchedule;

  // Options, restore and migration settings.
  BackupOptions m_options;
  RestoreSettings m_restore;
  MigrationSettings m_migration;

  // The job file being edited (id 0 for a new job) and the state the
  // writers and reader keep in the document.
  DWORD m_jobId = 0;
  CString m_jobFilePath;
  CString m_rememberedDestination;   // compared by the save-modified check
  BOOL m_destinationChanged = FALSE;
  CString m_destinationChangedText;  // message 471, prepared for the page that shows it
  BOOL m_destinationOptical = FALSE;
  platform::CDrive* m_destinationDrive = nullptr;  // the optical destination's drive, not owned
  DWORD m_restoreKind = 0;           // 0 file set, 1 image set
  CString m_backupSetPath;           // the set a restore reads
  DWORD m_accumulativeRestore = 0;
  BOOL m_restoreToOtherLocation = FALSE;
  CString m_restoreTargetFolder;
  CString m_restoreTargetComputer;
  CString m_restoreTargetAddress;
  // The chosen partition image's facts, copied by the image set panel for
  // the restore checks and the job writer.
  DWORD m_imageFileSystem = 0;
  ULONGLONG m_imageTotalBytes = 0;
  ULONGLONG m_imageUsedBytes = 0;
  BYTE m_imageBootIndicator = 0xFF;
  CString m_continuousDestination;

  // Selection and lists.
  std::unique_ptr<CCheckTreeModel> m_selectionRoot;
  // Nine node lists; the first two hold the file selection.
  std::array<std::unique_ptr<CFileNodeListEx>, 9> m_nodeLists;
  std::array<std::unique_ptr<CFileNodeEx1>, 2> m_selectionNodes;
  CStringList m_includeList;
  CStringList m_excludeList;
  CStringList m_stringList3;
  CStringList m_stringList4;
  std::unique_ptr<CLoadedJobItems> m_loadedJobItems;
  // The wizard mode a job file loaded before the backup page was made asks
  // for (-1: none); the page takes it when it is made.
  int m_pendingWizardMode = -1;
  std::unique_ptr<CLineListFile> m_lineListFile;
  // The current optical drive's capability bytes, from its drive information.
  std::array<BYTE, 3> m_driveCapabilities{};

 private:
  void FillSchedule(JobSchedule& schedule, bool backupOrMigration) const;
  void RegisterCommands();

  std::unique_ptr<NullUiServices> m_nullUi;
  IUiServices* m_ui;
  std::function<FILETIME()> m_clock;
  std::function<bool(CString&)> m_computerName;
  JobWriterFactory m_writerFactory;
  platform::CDrive* m_currentDrive = nullptr;
};

// The application's one job document, as the writers and the desktop
// build's node loader find it; the application sets it (null: none).
CTarvik32Doc* GetAppDocument();
void SetAppDocument(CTarvik32Doc* document);

// Shows a Win32 error code with its system text (string 318), or an empty
// warning box when the system has no text for it.
void ShowSystemErrorMessage(IUiServices& ui, DWORD error);

// 1 when the disc in `drive` is blank or holds nothing, 0 otherwise and on
// every drive error (null drive included).
int IsDiscEmpty(platform::CDrive* drive);
