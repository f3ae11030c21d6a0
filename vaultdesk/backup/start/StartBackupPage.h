// The backup wizard's last step without a GUI toolkit: the summary of the
// job being defined, the 60-second count-down (on an injected timer) and
// the hand-over: file and image jobs as job files to the scheduler,
// continuous jobs straight into the protection service; then the job
// manager shows the new job. The page reaches its controls by id through
// IOptionPageControls; the wx view makes them and forwards the events.
// Main thread only.
#pragma once

#include "vaultdesk/backup/BackupPages.h"
#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/backup/start/TextColorProgress.h"
#include "vaultdesk/jobs/ContinuousJobWrite.h"

#include "jobdef/document/Tarvik32Doc.h"
#include "jobdef/jobfiles/JobFileEnvironment.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CTwinsvcJobs;

namespace vaultdesk::backup {

// Controls of the page.
inline constexpr int kCtlCaptionJob = 5780;
inline constexpr int kCtlCaptionSources = 57730;
inline constexpr int kCtlJobName = 5829;
inline constexpr int kCtlJobKind = 5868;
inline constexpr int kCtlSchedule = 5872;
inline constexpr int kCtlDiscs = 5876;
inline constexpr int kCtlCompression = 5877;
inline constexpr int kCtlFilterTypes = 5879;
inline constexpr int kCtlFilterAction = 5860;
inline constexpr int kCtlPassword = 5880;
inline constexpr int kCtlSources = 57727;
inline constexpr int kCtlDestinations = 57728;
inline constexpr int kCtlRevisions = 934;
inline constexpr int kCtlRevisionFrame = 935;
inline constexpr int kCtlCountdown = 5881;
inline constexpr int kCtlSeconds = 5883;
inline constexpr int kCtlStatus = 5884;
inline constexpr int kCtlStartNow = 5887;
inline constexpr int kCtlStop = 5888;
inline constexpr int kCtlSummaryFrame = 5847;

// The main frame's command that shows the job manager.
inline constexpr UINT kCmdJobsPage = 32769;

// The count-down's period and length.
inline constexpr UINT kCountdownPeriodMs = 600;
inline constexpr int kCountdownStart = 100;

// The count-down's timer (the toolkit's, or a test's): one periodic timer
// that calls the page's OnTimer.
class ICountdownTimer {
 public:
  virtual ~ICountdownTimer() = default;
  virtual void Start(UINT periodMs) = 0;
  virtual void Kill() = 0;
};

// What the hand-over takes from the machine; each empty member takes the
// real one.
struct StartPageServices {
  // Drive kinds, universal names and the data folder.
  JobFileEnvironment environment;
  // Writes the document's file (kind 1) or image (kind 3) job as a new job
  // file handed to the scheduler: 1 when saved (the document's job file
  // path then names it), 0 when refused or failed (the writer told why).
  std::function<int(CTarvik32Doc& document, DWORD kind)> writeJob;
  // Sends a job file's id to the scheduler: 0 when it took it.
  std::function<int(const CString& jobFile)> sendJob;
  // Deletes a job through the scheduler and waits for its file to go: 1 gone.
  std::function<int(int jobId)> deleteJobAndWait;
  // Another job file names `name` (the job `exceptId` not counted).
  std::function<bool(const CString& name, int exceptId)> jobNameExists;
  std::function<bool(const CString& windowsPath)> fileExists;
  std::function<bool(const CString& windowsPath)> isDirectory;
  // Bytes below a path (a file's own size).
  std::function<ULONGLONG(const CString& windowsPath)> folderSize;
  std::function<void(DWORD ms)> sleep;
  // The protection service; null: the page's own connection to Twinsvc.
  IContinuousJobService* continuous = nullptr;
  // The bus object of the continuous job being changed (wizard mode 4).
  std::function<std::string()> editedContinuousJob;
  // The scheduler's id of the file or image job opened for editing (wizard
  // modes 5 and 6); 0 when the job shown replaces none (a job file opened
  // from outside the jobs folder, a new task). Asked only while changing:
  // the document's own job id never names the job a save replaces.
  std::function<int()> editedJobId;
  // How long the page waits for a handed-over job file to appear.
  DWORD jobFileWaitMs = 10000;
};

// An automation date (days since 1899-12-30) of a local date and time.
DATE OleDateOf(int year, int month, int day, int hour, int minute, int second);

class CStartBackupPage : public CStartBackupView {
 public:
  CStartBackupPage(const BackupStepContext& context, vaultdesk::options::IOptionPageControls& controls,
                   ICountdownTimer& timer, StartPageServices services = {});
  ~CStartBackupPage() override;

  // ---- events ----
  void OnInitialUpdate();
  // Shown: the count-down starts again from 60 seconds; hidden: it stops.
  void OnShowWindow(bool shown);
  void OnTimer();
  void OnStartNow();
  void OnStopCountdown();
  // A control's command (kNotifyClicked, kNotifyChanged, ...).
  void OnCommand(int id, int code);

  // ---- the summary ----
  void ShowSummary() override;
  CString FormatScheduleText() const;
  // Kind 4: every set weekday, joined by ", "; kind 5: the first set one.
  CString FormatWeekdays(int kind) const;
  CString GetJobKindText() const;
  void FillSources();
  void FillDestinations();
  void LayoutDestinationList();
  // The trimmed path, in its universal form on a network drive.
  CString NormalizePath(const CString& path) const;

  // ---- the hand-over ----
  void StartBackup();
  BOOL CreateContinuousJob();
  BOOL CheckImageDestination();
  void StopCountdown();
  void ResetForNextJob();

  CTextColorProgress& Countdown() { return m_countdown; }
  int ContinuousJobId() const { return m_continuousJobId; }
  bool TimerRunning() const { return m_timerRunning; }
  // Whether the revision text of a continuous job is shown.
  bool RevisionsShown() const { return m_revisionsShown; }
  // Told after each summary how the destination list is laid out (the
  // view places the list and the revision line).
  std::function<void(bool revisionsShown)> onLayout;

 private:
  CTarvik32Doc& Doc() const { return *m_context.document; }
  IUiServices& Ui() const { return *m_context.ui; }
  IBackupPageHost& Host() const { return *m_context.host; }
  int Message(UINT id, UINT style = kMbOk | kMbIconWarning);
  void StartTimer();
  void KillTimer();
  std::vector<CString> ContinuousSources();
  CString ContinuousDestination();
  void RefreshRevisionCount();
  // The scheduler's id of the file or image job this save replaces; 0
  // for a new job.
  int ChangedJobId() const;
  bool FileJobHandOver(DWORD kind, int changedId);
  bool ContinuousFailed(IContinuousJobWrite* job, bool changing, HRESULT hr, const CString& text);
  IContinuousJobService& Continuous();

  // A changed job's directories before the change, put back when it fails.
  struct SavedDirectory {
    CString path;
    std::vector<CString> files;
  };
  void RestoreDirectories(IContinuousJobWrite& job);

  BackupStepContext m_context;
  std::vector<SavedDirectory> m_savedDirectories;
  bool m_directoriesCleared = false;
  vaultdesk::options::IOptionPageControls& m_controls;
  ICountdownTimer& m_timer;
  StartPageServices m_services;
  std::unique_ptr<CTwinsvcJobs> m_ownService;
  // The service's job objects live as long as the connection that holds
  // them: the last job made stays with the page.
  std::unique_ptr<IContinuousJobWrite> m_lastJob;
  int m_continuousJobId = 0;
  bool m_continuousCategory = false;
  bool m_timerRunning = false;
  bool m_revisionsShown = false;
  CTextColorProgress m_countdown;
};

}  // namespace vaultdesk::backup
