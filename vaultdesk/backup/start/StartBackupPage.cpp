/*
 * Shows a summary of the backup job held in the document, counts down, and hands the job over when
 * the count runs out or the user starts it at once. StartBackup is the meeting point: it checks
 * the name and the destination, then file and image jobs are written to a job file and sent to the
 * scheduler, while a continuous job is set up property by property through the service's write
 * interface. A successful hand-over ends on the jobs page with the wizard set back to a new job.
 * The timer flag in the page and countdownActive in the host change together, so leaving the page,
 * stopping and starting each have to clear both. Outside work goes through the functions in
 * m_services, which the constructor fills in where the caller left them empty.
 */
#include "vaultdesk/backup/start/StartBackupPage.h"

#include "vaultdesk/backup/start/StartStrings.h"
#include "vaultdesk/jobs/ContinuousJobs.h"
#include "vaultdesk/jobs/JobCommands.h"
#include "vaultdesk/jobs/JobServices.h"
#include "vaultdesk/jobs/ReportPaths.h"
#include "vaultdesk/locations/CheckTreeModel.h"
#include "vaultdesk/locations/LocationNode.h"
#include "vaultdesk/shell/ShellUtilities.h"

#include "jobdef/jobfiles/JobFileWriter.h"
#include "jobdef/jobfiles/JobServiceClient.h"
#include "platform/core/Errors.h"
#include "platform/files/FileSystem.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShownPaths.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vaultdesk::backup {

using vaultdesk::options::kNotifyChanged;
using vaultdesk::options::kNotifyClicked;

namespace {

constexpr char16_t kNotApplicable[] = u"N/A";
// Revision mode 1 keeps every revision: the service's largest count.
constexpr ULONG kAllRevisions = 255;
// Pause between two looks for the job file; StartBackup also adds it to the time waited, so the
// limit is counted in these steps and not by a clock.
constexpr DWORD kJobFilePollMs = 50;
constexpr int kMaxPathUnits = 260;

CString TrimmedCopy(CString text) {
  text.Trim();
  return text;
}

// "C:\Data\" -> "C:\Data"; a drive root keeps nothing but its letter.
CString WithoutTrailingBackslashes(CString path) {
  path.TrimRight(u'\\');
  return path;
}

}  // namespace

// Converts a civil date and time to an OLE date: whole days since 1899-12-30 plus the time as a
// fraction of a day. For 1970-01-01 12:00 the day count is 0, so the result is 0 + 25569 + 43200 /
// 86400 = 25569.5. The fields are not range checked here.
DATE OleDateOf(int year, int month, int day, int hour, int minute, int second) {
  // Days since 1970-01-01 of the civil date.
  const int y = year - (month <= 2 ? 1 : 0);
  // The year is taken to begin in March, which puts the leap day at its very end. January 1970
  // therefore counts as year 1969, giving era 4 and year 369 within it. The y - 399 makes the
  // division round down for negative years too.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day within the March-based year, from 0. March becomes month 0 and January month 10, so 1
  // January gives (153 * 10 + 2) / 5 + 0 = 306.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  return static_cast<double>(days + 25569) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

// Gives a default to the services the caller left empty, so a caller can replace single ones and
// keep the rest. The continuous service and the two edited-job callbacks get none here; the
// methods that use them test them first.
CStartBackupPage::CStartBackupPage(const BackupStepContext& context, vaultdesk::options::IOptionPageControls& controls,
                                   ICountdownTimer& timer, StartPageServices services)
    : m_context(context), m_controls(controls), m_timer(timer), m_services(std::move(services)) {
  StartPageServices& s = m_services;
  if (s.environment.store.programFolder.empty()) s.environment.store.programFolder = m_context.programFolder;
  // Copied only after the program folder has been filled in, because the lambdas below capture
  // this copy and would otherwise work with an empty folder. They also capture the raw ui pointer,
  // which must stay valid as long as they can be called.
  const JobFileEnvironment environment = s.environment;
  IUiServices* ui = m_context.ui;
  const std::string programs = m_context.programFolder;
  if (!s.writeJob) {
    s.writeJob = [environment](CTarvik32Doc& document, DWORD kind) -> int {
      CJobFileWriter writer(document, environment);
      return kind == kJobKindImage ? writer.WriteImageBackupJob(CString()) : writer.WriteFileBackupJob(CString());
    };
  }
  if (!s.sendJob) {
    s.sendJob = [ui, programs](const CString& jobFile) {
      CJobServiceClient client(*ui, programs);
      return client.SendJob(jobFile);
    };
  }
  if (!s.deleteJobAndWait) {
    s.deleteJobAndWait = [ui, programs, environment](int jobId) {
      CSchedulerJobs scheduler(*ui, programs);
      return DeleteJobAndWait(CJobPaths(environment.DataFolder()), scheduler, jobId);
    };
  }
  if (!s.jobNameExists) {
    s.jobNameExists = [environment](const CString& name, int exceptId) {
      return CJobPaths(environment.DataFolder()).JobNameExists(name, exceptId);
    };
  }
  if (!s.fileExists) s.fileExists = [](const CString& path) { return FileExistsW(path); };
  if (!s.isDirectory) s.isDirectory = [](const CString& path) { return FolderExistsW(path); };
  if (!s.folderSize) {
    s.folderSize = [](const CString& path) -> ULONGLONG {
      const std::optional<std::string> linux = LinuxPathOf(path);
      // A path with no Linux counterpart counts as size 0, so it adds nothing to the disc
      // estimate.
      return linux ? GetFolderSize(*linux) : 0;
    };
  }
  if (!s.sleep) s.sleep = [](DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// The timer is held by reference and may live on after the page, so a running one is stopped here.
CStartBackupPage::~CStartBackupPage() {
  if (m_timerRunning) m_timer.Kill();
}

// The same id selects the text and identifies the message box to the UI services.
int CStartBackupPage::Message(UINT id, UINT style) { return Ui().MessageBox(StartString(id), style, id); }

void CStartBackupPage::StartTimer() {
  m_timer.Start(kCountdownPeriodMs);
  m_timerRunning = true;
}

// Can be called when nothing is running; the flag keeps Kill from being called twice for one
// Start.
void CStartBackupPage::KillTimer() {
  if (m_timerRunning) m_timer.Kill();
  m_timerRunning = false;
}

// Uses the service the caller supplied, or creates one on first use and keeps it for later calls,
// so the page needs no service connection until a continuous job is handed over.
IContinuousJobService& CStartBackupPage::Continuous() {
  if (m_services.continuous) return *m_services.continuous;
  if (!m_ownService) m_ownService = std::make_unique<CTwinsvcJobs>();
  return *m_ownService;
}

// ---------------------------------------------------------------- events

void CStartBackupPage::OnInitialUpdate() {
  // Only prepares the display. The timer starts in OnShowWindow, when the page is really shown.
  m_countdown.SetWindow(true);
  m_controls.SetText(kCtlStatus, StartString(kTextCounting));
  m_controls.Enable(kCtlStop, true);
  m_countdown.SetRange(0, kCountdownStart);
  m_countdown.SetPos(kCountdownStart);
  ShowSummary();
}

void CStartBackupPage::OnShowWindow(bool shown) {
  if (!shown) {
    // A page the user left must not hand a job over behind their back.
    if (m_timerRunning || Host().countdownActive) {
      KillTimer();
      Host().countdownActive = 0;
    }
    return;
  }
  // Each showing starts a full countdown again and rebuilds the summary, since the document may
  // have changed on other pages.
  Host().countdownActive = 1;
  StartTimer();
  m_countdown.SetRange(0, kCountdownStart);
  m_countdown.SetPos(kCountdownStart);
  m_controls.Enable(kCtlStop, true);
  m_controls.SetText(kCtlStatus, StartString(kTextCounting));
  ShowSummary();
}

void CStartBackupPage::OnTimer() {
  m_controls.Show(kCtlSeconds, true);
  const int position = m_countdown.GetPos();
  if (position > 0) {
    m_countdown.SetPos(position - 1);
    CString seconds;
    // Scales the position to the seconds shown, rounding down: position 51 moves to 50 and shows
    // 50 * 60 / 100 = 30. The tick that reaches 0 still only updates the text; the backup starts
    // on the tick after it.
    seconds.Format(StartString(kMsgSeconds).GetString(), (position - 1) * 60 / 100);
    m_controls.SetText(kCtlSeconds, seconds);
    return;
  }
  // The timer stops before StartBackup, which can open message boxes and wait for a file; a tick
  // arriving meanwhile could start the same job again.
  KillTimer();
  StartBackup();
  m_countdown.SetPos(0);
  Host().countdownActive = 0;
}

void CStartBackupPage::OnStartNow() {
  KillTimer();
  Host().countdownActive = 0;
  StartBackup();
}

void CStartBackupPage::OnStopCountdown() {
  // The count is held while the question is open. Answering no resumes from the same position, as
  // the progress value is left alone; answering yes ends the countdown through StopCountdown.
  KillTimer();
  Host().countdownActive = 0;
  if (Message(kMsgStopCountdown, kMbYesNo | kMbIconWarning) == kIdYes) {
    StopCountdown();
    return;
  }
  StartTimer();
  Host().countdownActive = 1;
  m_controls.Enable(kCtlStop, true);
}

void CStartBackupPage::OnCommand(int id, int code) {
  if (id == kCtlStartNow && code == kNotifyClicked) OnStartNow();
  if (id == kCtlStop && code == kNotifyClicked) OnStopCountdown();
  // The document follows each edit, so StartBackup reads the name from there and not from the
  // control.
  if (id == kCtlJobName && code == kNotifyChanged) Doc().m_backupJobName = TrimmedCopy(m_controls.GetText(kCtlJobName));
}

// --------------------------------------------------------------- summary

CString CStartBackupPage::GetJobKindText() const {
  switch (Doc().m_jobKind) {
    case kJobKindFileBackup:
      return StartString(kTextKindFile);
    case kJobKindContinuous:
      return StartString(kTextKindContinuous);
    case kJobKindImage:
      return StartString(kTextKindImage);
    default:
      return {};
  }
}

// Kind 4 gives all checked days joined by commas, kind 5 only the first checked day, and another
// kind an empty text. Index 0 is Sunday, and the day names must have consecutive string ids from
// kTextSunday on. No checked day gives an empty text.
CString CStartBackupPage::FormatWeekdays(int kind) const {
  const JobSchedule& schedule = Doc().m_backupSchedule;
  CString text;
  for (size_t i = 0; i < schedule.weekdays.size(); ++i) {
    if (!schedule.weekdays[i]) continue;
    const CString name = StartString(kTextSunday + static_cast<UINT>(i));
    if (kind == 5) return name;
    text += name + u", ";
  }
  text.Trim();
  // Removes the separator left after the last name, so "A, B, " becomes "A, B".
  text.TrimRight(u" ,");
  return kind == 4 ? text : CString();
}

CString CStartBackupPage::FormatScheduleText() const {
  const JobSchedule& s = Doc().m_backupSchedule;
  CString text;
  switch (s.category) {
    case kScheduleNow:
      return StartString(kTextScheduleNow);
    case kScheduleOnce: {
      CString when;
      // The numbers are not zero padded: five past nine reads 9:5:0.
      when.Format(u"%d-%d-%d %d:%d:%d", static_cast<int>(s.year), static_cast<int>(s.month), static_cast<int>(s.day),
                  static_cast<int>(s.hour), static_cast<int>(s.minute), static_cast<int>(s.second));
      text.Format(StartString(kMsgScheduleOnce).GetString(), when.GetString());
      return text;
    }
    case kScheduleHourly:
      text.Format(StartString(kMsgScheduleHourly).GetString(), static_cast<int>(s.everyHour),
                  static_cast<int>(s.everyMinute));
      return text;
    case kScheduleDaily:
      text.Format(StartString(kMsgScheduleDaily).GetString(), FormatWeekdays(4).GetString());
      return text;
    case kScheduleWeekly:
      text.Format(StartString(kMsgScheduleWeekly).GetString(), FormatWeekdays(5).GetString());
      return text;
    case kScheduleMonthly:
      text.Format(StartString(kMsgScheduleMonthly).GetString(), static_cast<int>(s.monthlyDay));
      return text;
    case kScheduleContinuous:
      return StartString(kTextScheduleContinuous);
    default:
      return {};
  }
}

// Turns a path on a mapped network drive into its universal name and returns other paths merely
// trimmed. CreateContinuousJob compares and stores paths in this form, so a mapped letter and the
// share behind it are treated as the same place.
CString CStartBackupPage::NormalizePath(const CString& path) const {
  CString trimmed = TrimmedCopy(path);
  if (trimmed.GetLength() >= 2 && trimmed[1] == u':') {
    CString root;
    root.Format(u"%c:\\", static_cast<unsigned>(trimmed[0]));
    if (m_services.environment.DriveType(root) == DRIVE_REMOTE)
      return m_services.environment.UniversalName(trimmed);
  }
  return trimmed;
}

std::vector<CString> CStartBackupPage::ContinuousSources() {
  CBackupShadowView* view = Doc().GetBackupShadowView();
  return view ? view->CollectCheckedPaths() : std::vector<CString>{};
}

// The view's current folder wins; the document's stored destination serves when the view does not
// exist.
CString CStartBackupPage::ContinuousDestination() {
  CBackupShadowWhereView* view = Doc().GetBackupShadowWhereView();
  return view ? view->GetDestinationFolder() : Doc().m_continuousDestination;
}

// Without the view the count already in the document stays as it is.
void CStartBackupPage::RefreshRevisionCount() {
  if (CBackupShadowWhereView* view = Doc().GetBackupShadowWhereView())
    Doc().m_revisionCount = static_cast<DWORD>(view->GetRevisionCount());
}

// Lists the sources of the current job kind and, for an optical destination, estimates how many
// discs they need. The disc field is written only when counting, so ShowSummary has to put its
// "N/A" there before calling this.
void CStartBackupPage::FillSources() {
  CTarvik32Doc& doc = Doc();
  m_controls.SetItems(kCtlSources, {});
  bool counting = false;
  ULONGLONG capacity = 0;
  if (doc.m_jobKind != kJobKindContinuous) {
    CBackupWhereToView* where = doc.GetBackupWhereToView();
    if (where && where->GetDestinationType() == kDestinationOptical) {
      std::vector<CLocationNode*> chosen;
      where->GetChosenDestinations(chosen);
      for (CLocationNode* node : chosen) {
        const CString path = node ? node->GetPath() : CString();
        if (path.IsEmpty()) continue;
        const CString drive = path.Left(1) + u":";
        // The first chosen destination on an optical drive decides the capacity; later ones are
        // not looked at. Both sides are brought to the form "E:" and compared without regard to
        // case. If no listed drive matches, capacity stays 0.
        if (m_services.environment.DriveType(drive + u"\\") != DRIVE_CDROM) continue;
        counting = true;
        for (const COpticalDriveEntry& entry : Ui().GetOpticalDrives()) {
          CString text = TrimmedCopy(entry.drivePath);
          text.TrimRight(u'\\');
          if (text.CompareNoCase(drive) == 0) {
            capacity = entry.capacity;
            break;
          }
        }
        break;
      }
    }
  }
  std::vector<CString> paths;
  if (doc.m_jobKind == kJobKindFileBackup) {
    CCheckTreeModel* selection = doc.GetSelectionRoot();
    std::vector<CHostNode*> roots;
    // The checked roots come from the tree view if there is one. Otherwise the hosts directly
    // under the selection model's root are used.
    if (CExplrDirView* tree = doc.GetExplrDirView()) {
      tree->GetCheckedRoots(roots);
    } else if (selection && selection->GetRoot()) {
      for (const auto& child : selection->GetRoot()->Children())
        if (auto* host = dynamic_cast<CHostNode*>(child.get())) roots.push_back(host);
    }
    for (CHostNode* host : roots) {
      if (!host) continue;
      if (selection) selection->CollectChecked(host);
      for (CLocationNode* item : host->GetSelected()) paths.push_back(item->GetPath());
    }
  } else if (doc.m_jobKind == kJobKindContinuous) {
    paths = ContinuousSources();
  } else if (doc.m_jobKind == kJobKindImage) {
    if (CWhatToBackupImgView* image = doc.GetWhatToBackupImgView()) {
      std::vector<CLocationNode*> volumes;
      image->GetSelectedVolumes(volumes);
      for (CLocationNode* volume : volumes)
        if (volume) paths.push_back(volume->GetPath());
    }
  }
  ULONGLONG total = 0;
  std::vector<CString> shown;
  for (const CString& path : paths) {
    shown.push_back(platform::ShownPath(UpperCaseDriveLetter(path).str()));
    // Sizes are gathered only for an optical destination, so other jobs are summarised without
    // measuring their folders.
    if (counting) total += m_services.folderSize(path);
  }
  m_controls.SetItems(kCtlSources, shown);
  if (counting) {
    // Rounds up and shows at least one disc: 1500 units on discs of 700 need 3. An unknown
    // capacity of 0 also gives 1, which avoids dividing by zero.
    const ULONGLONG discs = capacity == 0 ? 1 : std::max<ULONGLONG>(1, DivideRoundUp64(total, capacity));
    CString text;
    text.Format(u"%d", static_cast<int>(discs));
    m_controls.SetText(kCtlDiscs, text);
  }
}

void CStartBackupPage::FillDestinations() {
  CTarvik32Doc& doc = Doc();
  std::vector<CString> shown;
  if (doc.m_jobKind == kJobKindContinuous) {
    shown.push_back(platform::ShownPath(ContinuousDestination().str()));
  } else if (CBackupWhereToView* where = doc.GetBackupWhereToView()) {
    std::vector<CLocationNode*> chosen;
    where->GetChosenDestinations(chosen);
    for (CLocationNode* node : chosen)
      if (node) shown.push_back(platform::ShownPath(UpperCaseDriveLetter(node->GetPath()).str()));
  }
  m_controls.SetItems(kCtlDestinations, shown);
}

void CStartBackupPage::LayoutDestinationList() {
  // The wx view places the list and the revision line by RevisionsShown().
  m_revisionsShown = Doc().m_jobKind == kJobKindContinuous;
  if (m_revisionsShown) {
    CString text;
    if (Doc().m_revisionMode == 1) {
      text = StartString(kTextAllRevisions);
    } else if (Doc().m_revisionMode == 2) {
      RefreshRevisionCount();
      text.Format(StartString(kMsgRevisionCount).GetString(), static_cast<int>(Doc().m_revisionCount));
    } else {
      text = StartString(kTextNoRevisions);
    }
    m_controls.SetText(kCtlRevisions, text);
  }
  m_controls.Show(kCtlRevisions, m_revisionsShown);
  m_controls.Show(kCtlRevisionFrame, m_revisionsShown);
  if (onLayout) onLayout(m_revisionsShown);
}

void CStartBackupPage::ShowSummary() {
  CTarvik32Doc& doc = Doc();
  const BackupOptions& o = doc.m_options;
  m_controls.SetText(kCtlJobName, doc.m_backupJobName);
  m_controls.SetText(kCtlJobKind, GetJobKindText());
  m_controls.SetText(kCtlSchedule, FormatScheduleText());
  m_controls.SetText(kCtlDiscs, kNotApplicable);
  FillSources();
  FillDestinations();
  const bool image = doc.m_jobKind == kJobKindImage;
  // The two option sets differ in which value means uncompressed: 0 for images, 1 for the others.
  const bool compressed = image ? o.imageCompression != 0 : o.compression != 1;
  m_controls.SetText(kCtlCompression, StartString(compressed ? kTextYes : kTextNo));
  m_controls.SetText(kCtlFilterTypes, o.filterTypes.IsEmpty() ? StartString(kTextAllTypes) : o.filterTypes);
  m_controls.SetText(kCtlFilterAction, StartString(o.filterAction != 0 ? kTextInclude : kTextExclude));
  const bool password = image ? !o.imagePassword.IsEmpty() : !o.password.IsEmpty();
  m_controls.SetText(kCtlPassword, StartString(password ? kTextYes : kTextNo));
  // Runs after the general texts because it overwrites two of them; neither value is passed to the
  // service for a continuous job.
  if (doc.m_jobKind == kJobKindContinuous) {
    m_controls.SetText(kCtlCompression, kNotApplicable);
    m_controls.SetText(kCtlPassword, kNotApplicable);
  }
  LayoutDestinationList();
}

// -------------------------------------------------------------- hand-over

void CStartBackupPage::StopCountdown() {
  KillTimer();
  Host().countdownActive = 0;
  const SYSTEMTIME now = Doc().LocalNow();
  CString text;
  text.Format(StartString(kMsgStoppedAt).GetString(), static_cast<int>(now.wMonth), static_cast<int>(now.wDay),
              static_cast<int>(now.wYear), static_cast<int>(now.wHour), static_cast<int>(now.wMinute));
  m_controls.SetText(kCtlStatus, text);
  m_controls.Enable(kCtlStop, false);
}

// An image job passes with a chosen destination or with a non-zero image type. The message appears
// only if both are missing.
BOOL CStartBackupPage::CheckImageDestination() {
  if (CBackupWhereToView* where = Doc().GetBackupWhereToView()) {
    std::vector<CLocationNode*> chosen;
    where->GetChosenDestinations(chosen);
    if (!chosen.empty()) return TRUE;
  }
  if (Doc().m_imageType != 0) return TRUE;
  Message(kMsgNoDestination);
  return FALSE;
}

// Returns the id of the file or image job being changed, or 0 for a new job. Negative ids also
// become 0. Continuous jobs are not covered; they are found through editedContinuousJob.
int CStartBackupPage::ChangedJobId() const {
  const DWORD kind = Doc().m_jobKind;
  const int mode = Host().wizardMode;
  const bool changing =
      (kind == kJobKindFileBackup && mode == kModeChangeFile) || (kind == kJobKindImage && mode == kModeChangeImage);
  if (!changing || !m_services.editedJobId) return 0;
  return std::max(0, m_services.editedJobId());
}

bool CStartBackupPage::FileJobHandOver(DWORD kind, int changedId) {
  CTarvik32Doc& doc = Doc();
  // Always a new file under the next free id, never over another job's
  // file: the job being changed stays until its successor was handed
  // over, and goes afterwards.
  doc.m_jobId = 0;
  // The two services report in opposite ways: writeJob returns 0 on failure, sendJob returns 0 on
  // success.
  if (m_services.writeJob(doc, kind) == 0) {
    StopCountdown();
    return false;
  }
  if (m_services.sendJob(doc.m_jobFilePath) != 0) {
    Message(kMsgSchedulerRefused);
    return false;
  }
  // The new job is already with the scheduler here, so failing to delete the old one is reported
  // but doesn't undo the hand-over.
  if (changedId != 0 && m_services.deleteJobAndWait(changedId) == 0) Message(kMsgChangedJobNotDeleted);
  return true;
}

// Checks, hands over, then shows the result. Each refusal returns before the page change and the
// reset, so the document keeps the settings and the user can correct them and start again.
void CStartBackupPage::StartBackup() {
  CTarvik32Doc& doc = Doc();
  const DWORD kind = doc.m_jobKind;
  const int changedId = ChangedJobId();
  const CString name = TrimmedCopy(doc.m_backupJobName);
  // A job being changed keeps its own name.
  if (m_services.jobNameExists(name, changedId)) {
    Message(kMsgJobNameUsed);
    return;
  }
  // IsValidJobName returns 0 for a usable name.
  if (IsValidJobName(name) != 0) {
    Message(kMsgJobNameInvalid);
    return;
  }
  if (kind == kJobKindFileBackup) {
    std::vector<CLocationNode*> chosen;
    if (CBackupWhereToView* where = doc.GetBackupWhereToView()) where->GetChosenDestinations(chosen);
    // A missing destination view leaves the list empty and is refused in the same way as no
    // choice.
    if (chosen.empty()) {
      Message(kMsgNoDestination);
      return;
    }
  } else if (kind == kJobKindContinuous) {
    if (!CreateContinuousJob()) return;
  } else if (kind == kJobKindImage) {
    if (!CheckImageDestination()) return;
  }
  if (kind == kJobKindFileBackup || kind == kJobKindImage) {
    if (!FileJobHandOver(kind, changedId)) return;
  }
  CJobsView* jobs = doc.GetJobsView();
  if (kind == kJobKindContinuous) {
    bool start = false;
    // The question is asked only for a job with the continuous category, which CreateContinuousJob
    // recorded. Jobs on another schedule are selected without starting a pass.
    if (m_continuousCategory) start = Message(kMsgStartPassNow, kMbYesNo) == kIdYes;
    if (jobs) jobs->SelectJob(m_continuousJobId, start);
  } else if (kind == kJobKindFileBackup || kind == kJobKindImage) {
    // The scheduler moved the file in before it took the id; a file that
    // does not come is told, never waited on for ever.
    const CString path = doc.m_jobFilePath;
    bool present = m_services.fileExists(path);
    // The first look happens without a pause. With a limit of 200 ms there are then up to four
    // more, after 50, 100, 150 and 200 ms.
    for (DWORD waited = 0; !present && waited < m_services.jobFileWaitMs; waited += kJobFilePollMs) {
      m_services.sleep(kJobFilePollMs);
      present = m_services.fileExists(path);
    }
    // A late file is no failure of the hand-over: the user is told, and the page change and reset
    // below still happen.
    if (!present) {
      CString text;
      text.Format(StartString(kMsgJobFileLate).GetString(), platform::ShownPath(path.str()).GetString());
      Ui().MessageBox(text, kMbOk | kMbIconWarning, kMsgJobFileLate);
    } else if (jobs) {
      jobs->ShowJobFile(path);
    }
  }
  Ui().ShowPage(kCmdJobsPage);
  ResetForNextJob();
  doc.LoadBackupOptions();
}

namespace {

// What a person reads of a failure: the system's message for the result,
// then the service's own words unless they are only a bare result code
// ("Keepline.Twinsvc.Error: 0x80070057"), which a person cannot read.
CString FailureText(HRESULT hr, const CString& text) {
  CString system(platform::HResultText(hr));
  system.Trim();
  CString own = text;
  own.Trim();
  // One "0x" anywhere drops the whole service text, even if it holds other words.
  if (own.Find(u"0x") >= 0) own.Empty();
  if (system.IsEmpty() && own.IsEmpty()) return u"The operation failed for an unknown reason.";
  if (system.IsEmpty()) return own;
  if (own.IsEmpty()) return system;
  return system + u"\n" + own;
}

}  // namespace

// Reports the failure and puts a changed job back to work. It returns false in every case, so a
// caller can return its result directly. An hr of S_OK means the message was already shown and
// only the recovery is wanted.
bool CStartBackupPage::ContinuousFailed(IContinuousJobWrite* job, bool changing, HRESULT hr, const CString& text) {
  if (hr != S_OK) {
    CString message;
    message.Format(u"Unable to create activate the job.\n%s\n", FailureText(hr, text).GetString());
    SkinMessageBox(Ui(), message, kMbOk | kMbIconError);
  }
  // A changed job was turned off for the change: it goes on protecting
  // what it protected.
  if (changing && job) {
    // The old directories go back before the job is activated, so it doesn't start running with a
    // half-built list.
    if (m_directoriesCleared) RestoreDirectories(*job);
    const HRESULT again = job->Activate(true);
    if (again != S_OK) {
      CString message;
      message.Format(StartString(kMsgChangedJobOff).GetString(), FailureText(again, job->ErrorText()).GetString());
      Ui().MessageBox(message, kMbOk | kMbIconError, kMsgChangedJobOff);
    }
  }
  return false;
}

// Rebuilds the directory list saved by CreateContinuousJob. It clears first because some new
// directories may already have been added. A directory that can't be added is skipped, and the
// others are still tried.
void CStartBackupPage::RestoreDirectories(IContinuousJobWrite& job) {
  job.ClearDirectories();
  for (const SavedDirectory& saved : m_savedDirectories) {
    if (job.AddDirectory(saved.path, saved.files.empty() ? CString() : saved.files.front()) != S_OK) continue;
    // Indexes start at 1 and the directory just added is the last, so the count is its index. Its
    // first file went in with AddDirectory; for files a, b and c this loop adds b and c.
    const LONG index = job.DirectoryCount();
    for (size_t i = 1; i < saved.files.size(); ++i) job.AddFile(index, saved.files[i]);
  }
  m_directoriesCleared = false;
}

// Creates or changes a continuous job and returns TRUE once the service has taken it. The order
// matters: checks first, then a changed job is turned off, its details written, its category set,
// and only then is it activated. A new job joins the controller last, so one that fails earlier is
// never added.
BOOL CStartBackupPage::CreateContinuousJob() {
  CTarvik32Doc& doc = Doc();
  const BackupOptions& o = doc.m_options;
  const std::vector<CString> sources = ContinuousSources();
  const bool changing = Host().wizardMode == kModeChangeContinuous;
  IContinuousJobService& service = Continuous();
  const auto refused = [&](HRESULT hr, const CString& text) {
    CString message;
    message.Format(StartString(kMsgContinuousFailed).GetString(), FailureText(hr, text).GetString());
    Ui().MessageBox(message, kMbOk | kMbIconError, kMsgContinuousFailed);
  };

  const CString name = TrimmedCopy(doc.m_backupJobName);
  if (name.IsEmpty()) {
    Message(kMsgNoContinuousName);
    return FALSE;
  }
  // Every source is checked against the destination before the service is
  // touched, so a refusal leaves a job being changed as it was. A source
  // inside the destination, or the destination inside a source, would have
  // the service copy its own copies.
  const CString typed = ContinuousDestination();
  const CString destination = NormalizePath(typed);
  for (const CString& path : sources) {
    const CString source = NormalizePath(path);
    // Both directions are tested on normalised paths, so D:\Copies as destination is refused for
    // the source D:\Copies\Old as well as for D:\.
    if (PathInside(destination, source) || PathInside(source, destination)) {
      Message(kMsgSourceInDestination);
      StopCountdown();
      return FALSE;
    }
  }

  HRESULT hr = S_OK;
  std::unique_ptr<IContinuousJobWrite> job =
      changing ? service.OpenJobForWrite(m_services.editedContinuousJob ? m_services.editedContinuousJob() : "", hr)
               : service.NewJob(hr);
  if (!job) {
    refused(hr, service.ServiceErrorText());
    return FALSE;
  }
  // Up to here a failure needs only a message. Once a changed job is off, each failure has to go
  // through ContinuousFailed, or the job would stay off.
  if (changing && (hr = job->Activate(false)) != S_OK) {
    refused(hr, job->ErrorText());
    return FALSE;
  }
  // Reads the error text before the recovery makes further calls on the same job.
  const auto failed = [&](HRESULT result) { return ContinuousFailed(job.get(), changing, result, job->ErrorText()); };

  using Text = IContinuousJobWrite::Text;
  if ((hr = job->PutText(Text::kName, name)) != S_OK) return failed(hr);
  if ((hr = job->PutText(Text::kDescription, doc.m_description)) != S_OK) return failed(hr);
  if (o.scriptSwitch[kScriptPreContinuous] &&
      (hr = job->PutText(Text::kPreJobScript, o.scriptText[kScriptPreContinuous])) != S_OK)
    return failed(hr);
  if (o.scriptSwitch[kScriptPostContinuous] &&
      (hr = job->PutText(Text::kPostJobScript, o.scriptText[kScriptPostContinuous])) != S_OK)
    return failed(hr);

  // Stays 0 when no revisions are to be kept.
  ULONG revisions = 0;
  if (doc.m_revisionMode == 1) {
    revisions = kAllRevisions;
  } else if (doc.m_revisionMode == 2) {
    RefreshRevisionCount();
    revisions = doc.m_revisionCount;
  }
  if ((hr = job->PutRevision(revisions)) != S_OK) {
    refused(hr, job->ErrorText());
    // The refusal above has its own message, so S_OK keeps a second one from appearing while a
    // changed job is still turned on again.
    ContinuousFailed(job.get(), changing, S_OK, {});
    return FALSE;
  }

  if (CBackupFileFilterView* filter = doc.GetBackupFileFilterView()) {
    const CString pattern = filter->BuildFilterString();
    if (!pattern.IsEmpty() && (hr = job->SetFilterPattern(o.filterAction != 0, pattern)) != S_OK) return failed(hr);
  }

  if ((hr = job->PutText(Text::kDestination, destination)) != S_OK) return failed(hr);
  m_savedDirectories.clear();
  m_directoriesCleared = false;
  if (changing) {
    // The old list has to be read before ClearDirectories, as it is the only source for
    // RestoreDirectories. The flag is set only after the clearing succeeded; until then there is
    // nothing to put back.
    for (LONG i = 1, count = job->DirectoryCount(); i <= count; ++i)
      m_savedDirectories.push_back({job->DirectoryPath(i), job->DirectoryFiles(i)});
    if ((hr = job->ClearDirectories()) != S_OK) return failed(hr);
    m_directoriesCleared = true;
  }
  for (const CString& path : sources) {
    const CString source = NormalizePath(path);
    if (m_services.isDirectory(source)) {
      // An empty file name stands for the whole folder; RestoreDirectories relies on the same
      // convention.
      if ((hr = job->AddDirectory(WithoutTrailingBackslashes(source), {})) != S_OK) return failed(hr);
      continue;
    }
    const CString cut = source.Left(kMaxPathUnits);
    const int slash = cut.ReverseFind(u'\\');
    // Splits a file into folder and name: C:\Data\a.txt gives C:\Data and a.txt. For C:\a.txt the
    // folder is C:, matching the form a drive root has above.
    const CString folder = slash > 0 ? cut.Left(slash) : cut;
    const CString file = source.Mid(source.ReverseFind(u'\\') + 1);
    LONG match = 0;
    // Files of one folder share an entry. After C:\Data\a.txt, the file C:\Data\b.txt finds that
    // entry and is added to it; without a match, a new directory is created with the file as its
    // first.
    for (LONG i = job->DirectoryCount(); i >= 1; --i) {
      if (job->DirectoryPath(i) == folder) {
        match = i;
        break;
      }
    }
    hr = match ? job->AddFile(match, file) : job->AddDirectory(folder, file);
    if (hr != S_OK) return failed(hr);
  }

  // The category goes last: a detail the service refuses then leaves a job
  // being changed on its old schedule, which it can be turned on with again.
  const JobSchedule& s = doc.m_backupSchedule;
  const DATE start = OleDateOf(static_cast<int>(s.year), static_cast<int>(s.month), static_cast<int>(s.day),
                               static_cast<int>(s.hour), static_cast<int>(s.minute), static_cast<int>(s.second));
  if (s.category == kScheduleHourly) {
    if ((hr = job->PutStartAt(start)) != S_OK) return failed(hr);
    // Hours go in the upper 16 bits and minutes in the lower: 2 hours 30 minutes is 2 * 65536 + 30
    // = 131102.
    const ULONG every = static_cast<ULONG>(s.everyHour) * 65536u + (static_cast<ULONG>(s.everyMinute) & 0xFFFFu);
    if ((hr = job->PutEveryTime(every)) != S_OK) return failed(hr);
  } else if (s.category == kScheduleDaily || s.category == kScheduleWeekly) {
    BYTE mask = 0;
    for (size_t i = 0; i < s.weekdays.size(); ++i)
      if (s.weekdays[i]) mask = static_cast<BYTE>(mask | (1u << i));
    if ((hr = job->PutStartAt(start)) != S_OK) return failed(hr);
    if ((hr = job->PutWeekday(mask)) != S_OK) return failed(hr);
  } else if (s.category == kScheduleMonthly) {
    if ((hr = job->PutStartAt(start)) != S_OK) return failed(hr);
    if ((hr = job->PutDay(static_cast<WORD>(s.monthlyDay))) != S_OK) return failed(hr);
  }
  if ((hr = job->PutCategory(static_cast<LONG>(s.category))) != S_OK) return failed(hr);
  m_continuousCategory = s.category == kScheduleContinuous;

  if ((hr = job->PutFlag(IContinuousJobWrite::Flag::kRetainFullPath, o.retainFullPath != 0)) != S_OK)
    return failed(hr);
  if ((hr = job->PutFlag(IContinuousJobWrite::Flag::kSynchDeletion, o.syncDeletion != 0)) != S_OK) return failed(hr);
  if ((hr = job->Activate(true)) != S_OK) return failed(hr);

  // A general new job becomes a new continuous one, so both are added to the controller below. A
  // changed job skips this step.
  if (Host().wizardMode == kModeNewJob) Host().wizardMode = kModeNewContinuous;
  if (Host().wizardMode == kModeNewContinuous && (hr = service.AddToController(*job)) != S_OK) {
    refused(hr, service.ServiceErrorText());
    return FALSE;
  }
  m_directoriesCleared = false;
  // The id is read before the move, which leaves job empty. StartBackup uses it to select the job
  // on the jobs page.
  m_continuousJobId = job->Id();
  m_lastJob = std::move(job);
  return TRUE;
}

// Sets the wizard to the "new" mode of the same kind. If a change mode stayed set, the next start
// would again treat the job just handed over as the one to replace.
void CStartBackupPage::ResetForNextJob() {
  switch (Doc().m_jobKind) {
    case kJobKindFileBackup:
      Host().wizardMode = kModeNewFile;
      break;
    case kJobKindImage:
      Host().wizardMode = kModeNewImage;
      break;
    case kJobKindContinuous:
      Host().wizardMode = kModeNewContinuous;
      break;
    default:
      break;
  }
  // Comes after the mode is set, so the host reloads with the new mode in place.
  Host().ReloadFromDocument();
  m_controls.SetText(kCtlJobKind, {});
  m_controls.SetText(kCtlSchedule, {});
  m_controls.SetText(kCtlFilterTypes, {});
  m_controls.SetText(kCtlDiscs, kNotApplicable);
  if (Doc().m_jobKind == kJobKindContinuous) {
    m_controls.SetText(kCtlCompression, kNotApplicable);
    m_controls.SetText(kCtlPassword, kNotApplicable);
  } else {
    m_controls.SetText(kCtlCompression, StartString(kTextCompressionReset));
    m_controls.SetText(kCtlPassword, StartString(kTextNo));
  }
}

}  // namespace vaultdesk::backup
