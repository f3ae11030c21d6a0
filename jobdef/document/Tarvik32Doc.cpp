/*
 * Puts the job document into its default state, answers questions about it and runs its option and
 * save commands. ResetJob is the hub: it loads the options, then resets the backup, restore and
 * migration parts, and each of these takes a time-stamped name and a schedule from LocalNow. The
 * option sheets work on copies, and an accepted copy goes back into m_options, m_restore or
 * m_migration. Saving chooses the writer call by the shown page first and by m_jobKind second,
 * after the page's view has validated its settings and the user has named a file. The services
 * pointer must be set before the first reset, because the resets ask it for the eject setting.
 */
#include "jobdef/document/Tarvik32Doc.h"

#include "jobdef/document/DesktopNodes.h"
#include "jobdef/document/DeskStrings.h"
#include "jobdef/document/LineListFile.h"
#include "platform/core/Errors.h"
#include "platform/core/FileTime.h"
#include "platform/host/HostName.h"
#include "platform/optical/Drive.h"
#include "platform/paths/PathMap.h"
#include "vaultdesk/jobs/LoadedJobItems.h"
#include "vaultdesk/locations/CheckTreeModel.h"

const CRuntimeClass CTarvik32Doc::classCTarvik32Doc = {"CTarvik32Doc", 0xFFFF, nullptr, &CObject::classCObject};

namespace {

// A plain pointer without ownership; the document's destructor clears it, so GetAppDocument does
// not hand out a destroyed document.
CTarvik32Doc* g_appDocument = nullptr;

}  // namespace

CTarvik32Doc* GetAppDocument() { return g_appDocument; }
void SetAppDocument(CTarvik32Doc* document) { g_appDocument = document; }

int SkinMessageBox(IUiServices& ui, const CString& text, UINT style) { return ui.MessageBox(text, style, 0); }
// Hands the string id on beside the loaded text, where SkinMessageBox passes 0 because its text
// has no id.
int SkinMessageBoxId(IUiServices& ui, UINT id, UINT style) { return ui.MessageBox(LoadDeskString(id), style, id); }

CTarvik32Doc::CTarvik32Doc(DocumentEnvironment environment)
    : m_includeList(10),
      m_excludeList(10),
      m_stringList3(10),
      m_stringList4(10),
      m_clock(std::move(environment.clock)),
      m_computerName(std::move(environment.computerName)) {
  if (environment.ui) {
    // A service passed in stays the caller's and must outlive the document. Either branch leaves
    // m_ui set, which is why the other methods use it without a null check.
    m_ui = environment.ui;
  } else {
    m_nullUi = std::make_unique<NullUiServices>();
    m_ui = m_nullUi.get();
  }
  for (auto& list : m_nodeLists) list = std::make_unique<CFileNodeListEx>();
  for (auto& node : m_selectionNodes) node = std::make_unique<CFileNodeEx1>();
  m_lineListFile = std::make_unique<CLineListFile>();
  // The handlers capture this, so the command table is usable only while this object lives at the
  // same address.
  RegisterCommands();
  // Must come last: it uses m_ui and the clock. The include and exclude patterns are not filled
  // here but in OnNewDocument.
  ResetJob();
}

CTarvik32Doc::~CTarvik32Doc() {
  DeleteContents();
  // Compared first, so that destroying some other document leaves the registered one in place.
  if (g_appDocument == this) g_appDocument = nullptr;
}

void CTarvik32Doc::RegisterCommands() {
  AddCommand(kCmdBackupOptions, [this] { OnBackupOptions(); });
  AddCommand(kCmdRestoreOptions, [this] { ShowRestoreOptions(); });
  AddCommand(kCmdFileSave, [this] { OnFileSave(); });
  AddCommand(kCmdFileSaveAs, [this] { OnFileSave(); });
}

// ---------------------------------------------------------------- time, name

SYSTEMTIME CTarvik32Doc::LocalNow() const {
  FILETIME utc = m_clock ? m_clock() : platform::Now();
  FILETIME local{};
  SYSTEMTIME st{};
  // If either conversion fails, the system's own local time is used, even when a clock was
  // injected.
  if (!platform::FileTimeToLocalFileTime(&utc, &local) || !platform::FileTimeToSystemTime(&local, &st))
    platform::GetLocalTime(&st);
  return st;
}

CString CTarvik32Doc::ComputerName() const {
  CString name;
  const bool ok = m_computerName ? m_computerName(name) : platform::GetComputerNameString(name);
  // A failed call and an empty name are treated alike, so the default job name does not start with
  // a bare underscore.
  if (!ok || name.IsEmpty()) return CString(u"0");
  return name;
}

CString CTarvik32Doc::MakeDefaultJobName() {
  const SYSTEMTIME t = LocalNow();
  CString name;
  // On a computer named PC1, 7 March 2024 at 09:05:42 gives PC1_20240307_090542. The digits are
  // zero-padded, so names of one computer sort by time; the resolution is one second, so resets
  // within the same second give equal names.
  name.Format(u"%s_%d%02d%02d_%02d%02d%02d", ComputerName().GetString(), t.wYear, t.wMonth, t.wDay, t.wHour,
              t.wMinute, t.wSecond);
  return name;
}

// ------------------------------------------------------------------ resets

void CTarvik32Doc::FillSchedule(JobSchedule& s, bool backupOrMigration) const {
  const SYSTEMTIME t = LocalNow();
  // Cleared first, so that nothing of an earlier schedule survives. A restore schedule returns
  // early below and keeps these defaults in its recurrence fields.
  s = JobSchedule{};
  s.category = kScheduleNow;
  s.year = t.wYear;
  s.month = t.wMonth;
  s.day = t.wDay;
  s.hour = t.wHour;
  s.minute = t.wMinute;
  s.second = t.wSecond;
  if (!backupOrMigration) return;
  s.kind1 = 1;
  s.kind2 = 1;
  // SYSTEMTIME counts from Sunday as 0, the schedule from 1: Sunday becomes 1 and Saturday 7.
  s.dayOfWeek = t.wDayOfWeek + 1u;
  s.weekdays.fill(1);
  s.monthlyYear = t.wYear;
  s.monthlyMonth = t.wMonth;
  s.monthlyDay = t.wDay;
  s.everyHour = 12;
  s.everyMinute = 0;
  s.intervalSecond = t.wSecond;
}

void CTarvik32Doc::ResetBackupSchedule() {
  FillSchedule(m_backupSchedule, true);
  // Depends on m_jobKind, so a caller that changes the kind must do so before this call, as
  // ResetBackupJob does.
  if (m_jobKind == kJobKindContinuous) {
    m_backupSchedule.category = kScheduleContinuous;
    m_backupSchedule.kind1 = 2;
  }
}

void CTarvik32Doc::ResetRestoreSchedule() { FillSchedule(m_restoreSchedule, false); }

void CTarvik32Doc::ResetMigrationSchedule() { FillSchedule(m_migrationSchedule, true); }

void CTarvik32Doc::ResetMigrationMediaOptions() {
  const BYTE eject = m_ui->GetEjectAfterBackupSetting();
  // Filled by position: a change to the order of the fields in DiscOptions changes what these
  // values mean.
  m_options.migrationDisc = DiscOptions{0, 0, kContainDataAppend, eject, 'h', CString(), CString()};
  m_options.migrationAction = 1;
}

void CTarvik32Doc::ResetBackupOptions() {
  const BYTE eject = m_ui->GetEjectAfterBackupSetting();
  // Replaces the whole structure, the profile items and the backup file name included; anything to
  // be kept must be put back after this line.
  m_options = BackupOptions{};
  m_options.fileDisc.eject = eject;
  m_options.imageDisc.eject = eject;
  m_options.migrationDisc.eject = eject;
  if (m_currentDrive) {
    BYTE maximum = 0, current = 0;
    // GetWriteSpeed answers 0 on success; on failure the default maximum stays.
    if (m_currentDrive->GetWriteSpeed(&maximum, &current) == 0) m_options.fileDisc.maxWriteSpeed = maximum;
  }
  // Runs after the reset because it derives filterTypes from the filter flags just set.
  BuildFilterTypes();
}

void CTarvik32Doc::ResetBackupJob() {
  m_pendingWizardMode = -1;
  m_jobKind = kJobKindContinuous;
  m_backupType = kBackupTypeFull;
  m_imageBackupType = kBackupTypeFull;
  m_backupJobName = MakeDefaultJobName();
  m_description.Empty();
  m_imageType = 0;
  m_imageType2 = 0;
  m_revisionMode = 3;
  m_revisionCount = 1;
  m_revisionWord = 0;
  ResetBackupSchedule();
}

void CTarvik32Doc::ResetRestoreJob() {
  // The first page word outlives a reset of the restore job; the assignment below would otherwise
  // wipe it with the rest.
  const DWORD keptPageWord = m_restore.pageWords[0];
  m_restore = RestoreSettings{};
  m_restore.pageWords[0] = keptPageWord;
  m_restoreJobName = MakeDefaultJobName();
  ResetRestoreSchedule();
}

void CTarvik32Doc::ResetMigrationJob() {
  m_migration = MigrationSettings{};
  m_migrationJobName = MakeDefaultJobName();
  ResetMigrationSchedule();
}

void CTarvik32Doc::ResetJob() {
  // Comes first because it starts the options from their defaults; the option values set further
  // down would be lost if it ran after them.
  LoadOptionsOrDefaults();
  ResetMigrationMediaOptions();
  m_description.Empty();
  m_options.opticalDestination = 1;
  m_imageType = 0;
  m_imageType2 = 0;
  m_restore.pageWords[1] = 0;
  m_restore.pageWords[2] = 0;
  if (m_currentDrive) {
    platform::DRIVE_INFO info{};
    if (m_currentDrive->GetDriveInfo(&info) == 0) {
      // The three capability bytes: the writer flag and the two DVD-R bits.
      m_driveCapabilities[0] = info.canErase;
      // Bits 0 and 1 of the mask become separate 0 or 1 bytes: a mask of 2 gives 0 here and 1 in
      // the next byte. When the drive information cannot be read, the bytes keep their earlier
      // values.
      m_driveCapabilities[1] = static_cast<BYTE>(info.dvdRSpeedMask & 1);
      m_driveCapabilities[2] = static_cast<BYTE>((info.dvdRSpeedMask >> 1) & 1);
    }
    BYTE maximum = 0, current = 0;
    if (m_currentDrive->GetWriteSpeed(&maximum, &current) == 0) m_options.fileDisc.maxWriteSpeed = maximum;
  }
  m_options.backupFileName.Empty();
  // Destroys the previous tree, so a pointer taken earlier from GetSelectionRoot must not be used
  // after a reset.
  m_selectionRoot = std::make_unique<CCheckTreeModel>();
  ResetBackupJob();
  ResetRestoreJob();
  ResetMigrationJob();
}

namespace {

// The drive letter of the folder that holds the system ("/"), as the
// Windows folder's drive names the pagefile's.
CString SystemDriveRoot() {
  if (auto windows = platform::ToWindowsPath("/"); windows && windows->GetLength() >= 2 && windows->GetAt(1) == u':')
    return windows->Left(2) + u"\\";
  return CString(u"C:\\");
}

}  // namespace

BOOL CTarvik32Doc::OnNewDocument() {
  if (!CDocumentBase::OnNewDocument()) return FALSE;
  const DWORD kept = m_restore.pageWords[0];
  ResetJob();
  m_restore.pageWords[0] = kept;
  // The default patterns go only into empty lists, so patterns already there are neither replaced
  // nor doubled.
  if (m_includeList.IsEmpty()) m_includeList.AddTail(CString(u"*.*"));
  if (m_excludeList.IsEmpty()) m_excludeList.AddTail(SystemDriveRoot() + u"pagefile.sys");
  return TRUE;
}

void CTarvik32Doc::DeleteContents() {
  // Only the first two lists, which hold the file selection, are emptied; the list objects
  // themselves stay, so the document can be filled again.
  for (int i = 0; i < 2; ++i) m_nodeLists[i]->FreeSubtrees();
  m_includeList.RemoveAll();
  m_excludeList.RemoveAll();
  m_options.myProfileItems.clear();
  // GetSelectionRoot answers null from here until ResetJob makes a new tree.
  m_selectionRoot.reset();
  CDocumentBase::DeleteContents();
}

BOOL CTarvik32Doc::SaveModified() {
  // The file name is read directly, since GetBackupFileName would first overwrite it with the job
  // name. The comparison ignores case, so d:\sets and D:\Sets count as the same destination.
  if (m_ui->GetCompareDestinationFlag() && !m_rememberedDestination.IsEmpty() &&
      m_rememberedDestination.CompareNoCase(m_options.backupFileName) != 0) {
    m_destinationChanged = TRUE;
    CString text;
    // The message takes the first two characters of the remembered destination, D: for D:\Sets,
    // and the current name in full.
    text.Format(LoadDeskString(471).GetString(), m_rememberedDestination.Left(2).GetString(),
                m_options.backupFileName.GetString());
    m_destinationChangedText = text;
  }
  return TRUE;
}

// ---------------------------------------------------------------- access

CLoadedJobItems* CTarvik32Doc::GetLoadedJobItems() {
  // Made on first request, after which HasLoadedJobItems answers true; ask that first when the
  // question is whether a job was loaded.
  if (!m_loadedJobItems) m_loadedJobItems = std::make_unique<CLoadedJobItems>();
  return m_loadedJobItems.get();
}

const CString& CTarvik32Doc::GetBackupFileName() {
  // Not a plain getter: each call copies the job name over the stored file name.
  m_options.backupFileName = m_backupJobName;
  return m_options.backupFileName;
}

CRestoreSourcePage* CTarvik32Doc::GetRestoreSourcePage() const {
  CRestoreView* view = GetRestoreView();
  if (!view) return nullptr;
  return view->IsImageRestore() ? view->GetImageSourcePage() : view->GetFileSourcePage();
}

CCheckTreeModel* CTarvik32Doc::GetRestoreSelection() const {
  CRestoreSourcePage* page = GetRestoreSourcePage();
  return page ? page->GetSelection() : nullptr;
}

void CTarvik32Doc::BuildFilterTypes() {
  static constexpr const char16_t* kAudio[] = {u".mp3", u".wma", u".ogg", u".aac", u".au", u".ra",
                                               u".aif", u".aiff", u".m4a", u".wav", u".m3u"};
  static constexpr const char16_t* kPictures[] = {u".jpg", u".jpeg", u".tif", u".tiff", u".gif",
                                                  u".bmp", u".png",  u".tga", u".psd"};
  static constexpr const char16_t* kVideo[] = {u".mpg", u".mpeg", u".avi", u".mov", u".wmv",
                                               u".asf", u".rm",   u".swf", u".dat", u".mp4"};
  static constexpr const char16_t* kDocuments[] = {u".doc", u".xls", u".pdf", u".ppt", u".adb", u".rtf",
                                                   u".xml", u".htm", u".html", u".txt", u".pst"};
  CString types;
  // Taking the group by reference keeps its array type, which the range loop needs to find the
  // end.
  auto add = [&types](auto& group, const char16_t* separator) {
    for (const char16_t* ext : group) {
      types += ext;
      types += separator;
    }
  };
  if (m_options.filterAudio) add(kAudio, u"; ");
  if (m_options.filterPictures) add(kPictures, u"; ");
  if (m_options.filterVideo) add(kVideo, u"; ");
  if (m_options.filterDocuments) add(kDocuments, u";");
  if (m_options.filterCustom) {
    types += m_options.customTypes;
    types += u";";
  }
  // Trim drops the space after the last separator, so audio alone ends in .m3u; with its semicolon
  // kept. The left trim covers custom types that are empty: a lone semicolon becomes an empty
  // string.
  types.Trim();
  types.TrimLeft(u';');
  m_options.filterTypes = types;
}

// ---------------------------------------------------------------- commands

void CTarvik32Doc::OnBackupOptions() {
  // The sheet edits a copy, so the live options stay unchanged while it is open.
  BackupOptions copy = m_options;
  if (m_ui->RunBackupOptionsSheet(155, copy) != kIdOk) {
    // The media page puts the speed it selects into the options the sheet
    // was opened on at once; a cancelled sheet keeps that and nothing else.
    m_options.fileDisc.writeSpeedText = copy.fileDisc.writeSpeedText;
    m_options.imageDisc.writeSpeedText = copy.imageDisc.writeSpeedText;
    return;
  }
  // The accepted options must be in place before SaveBackupOptions, which takes no argument and
  // works from the document.
  m_options = std::move(copy);
  SaveBackupOptions();
}

void CTarvik32Doc::ShowRestoreOptions() {
  RestoreOptionChoice choice{m_restore.replace, m_restore.restoreOption2, m_restore.restoreOption3};
  const RestoreOptionChoice before = choice;
  if (m_ui->RunRestoreOptionsSheet(156, choice) != kIdOk) return;
  // OK without a change leaves the view alone, so it is not refreshed for nothing.
  if (choice == before) return;
  m_restore.replace = choice.replace;
  m_restore.restoreOption2 = choice.restoreOption2;
  m_restore.restoreOption3 = choice.restoreOption3;
  if (CRestoreOptionView* view = GetRestoreOptionView()) view->Refresh();
}

void CTarvik32Doc::ShowMigrationOptionsSheet() {
  // Bundles values from two structures, the migration settings and part of m_options, so that a
  // cancelled sheet changes neither.
  MigrationOptionChoice choice{m_migration, m_options.migrationDisc, m_options.migrationAction};
  if (m_ui->RunMigrationOptionsSheet(472, choice) != kIdOk) return;
  m_migration = choice.settings;
  m_options.migrationDisc = choice.disc;
  m_options.migrationAction = choice.action;
  SaveMigrationOptions();
}

BOOL CTarvik32Doc::PromptJobFileName(CString& path) {
  SaveFileRequest request;
  request.title = LoadDeskString(104);
  request.filter = CString(u"Job Files (*.bjf)|*.bjf|All Files(*.*)|*.*||");
  request.defaultName = CString(u"Untitled.BJF");
  request.overwritePrompt = true;
  request.pathMustExist = true;
  CString chosen;
  // On cancel the caller's path is left untouched.
  if (!m_ui->PromptSaveFile(request, chosen)) return FALSE;
  path = chosen;
  return TRUE;
}

void CTarvik32Doc::OnFileSave() {
  // A new writer is made for each command and freed on return; without a factory the command ends
  // before it asks the user anything.
  std::unique_ptr<IDocumentJobWriter> writer = m_writerFactory ? m_writerFactory(*this) : nullptr;
  if (!writer) return;
  SetSaveCommand(1);
  // The flag marks this command's own write; it never outlives the
  // command, so that a later write from a wizard probes the disc again.
  struct ClearFlag {
    CTarvik32Doc* doc;
    ~ClearFlag() { doc->SetSaveCommand(0); }
  } clearFlag{this};
  CString path;
  const int page = m_ui->GetPageType();
  if (page == kPageRestore) {
    CRestoreView* view = GetRestoreView();
    // Validation comes before the file dialog, so the user is not asked for a name for an
    // incomplete job.
    if (!view || view->ValidateSelection() != 0) return;
    if (!PromptJobFileName(path)) return;
    if (view->IsImageRestore()) writer->WriteImageRestoreJob(path);
    else writer->WriteRestoreJob(path);
    return;
  }
  if (page == kPageMigration) {
    CMigrateView* view = GetMigrateView();
    if (!view || view->ValidateSelection() != 0) return;
    if (!PromptJobFileName(path)) return;
    writer->WriteMigrationJob(path);
    return;
  }
  // Reached only when neither the restore nor the migration page is showing; m_jobKind alone then
  // decides.
  switch (m_jobKind) {
    case kJobKindFileBackup:
    case kJobKindImage: {
      CBackupView* view = GetBackupView();
      if (!view || view->ValidateSelection() != 0) return;
      if (!PromptJobFileName(path)) return;
      if (m_jobKind == kJobKindFileBackup) writer->WriteFileBackupJob(path);
      else writer->WriteImageBackupJob(path);
      return;
    }
    case kJobKindContinuous:
      // A continuous job gets this message instead of a file dialog, and no writer call is made.
      SkinMessageBoxId(*m_ui, 57718, kMbOk);
      return;
    default:
      return;
  }
}

// ------------------------------------------------------ small functions

void ShowSystemErrorMessage(IUiServices& ui, DWORD error) {
  CString system(platform::Win32ErrorText(error));
  if (system.IsEmpty()) {
    SkinMessageBox(ui, CString(), kMbIconWarning);
    return;
  }
  CString text;
  // The arguments must match the placeholders of string 318 in order and type: the number first,
  // then the system text.
  text.Format(LoadDeskString(318).GetString(), static_cast<int>(error), system.GetString());
  SkinMessageBox(ui, text, kMbIconError);
}

namespace {

// The free sectors a track's size is measured against: the drive's own
// count for the kinds that report one, else the writing library's free
// space in 2048-byte sectors.
DWORD FreeFigure(platform::CDrive* drive, BYTE type) {
  DWORD free = 0;
  if (type == 3 || type == 4 || type == 6) {
    if (drive->GetFreeBlockCount(&free) != 0) free = 0;
  } else if (auto* ex = dynamic_cast<platform::CDriveEx*>(drive)) {
    ULONGLONG bytes = 0;
    // 4,700,372,992 free bytes give 2,295,104 sectors. A failed query leaves 0, which makes the
    // caller's subtraction change nothing.
    if (ex->GetFreeSpaceForKPL(bytes) == 0) free = static_cast<DWORD>(bytes / 2048);
  }
  return free;
}

}  // namespace

int IsDiscEmpty(platform::CDrive* drive) {
  if (!drive) return 0;
  // A busy drive gets three tries with 20 ms between them, so at most 40 ms of sleeping on the
  // calling thread. A third busy answer leaves the loop and counts as not empty.
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::DISC_SESSION_TRACK_INFO info{};
    int count = 0;
    const DWORD rc = drive->GetDiscSessionTrackInfo(&info, nullptr, nullptr, &count, 0);
    if (rc == platform::kOptBusy) {
      if (attempt < 2) platform::Sleep(20);
      continue;
    }
    if (rc != 0) return 0;
    // A disc reported as blank is settled here, without looking at its block count.
    if ((info.discStatus & platform::kDiscStatusMask) == platform::kDiscStatusEmpty) return 1;
    DWORD used = info.usedBlocks;
    if (info.mediumType == 2) {
      const DWORD free = FreeFigure(drive, info.mediumType);
      // For this medium type the used count can include the free space: 5000 used against 5000
      // free leaves 0, so the disc counts as empty. The check keeps the unsigned value from
      // wrapping when free is larger.
      if (used >= free) used -= free;
    }
    return used == 0 ? 1 : 0;
  }
  return 0;
}
