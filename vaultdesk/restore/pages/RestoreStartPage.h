// The restore wizard's start page without a GUI toolkit: the summary of
// the job, its name, a count-down of 100 ticks of 600 ms that starts the
// job by itself, Start now and Stop, and the start sequence: check the
// name, save the job file through the job document's writers, list it,
// show the jobs page and hand it to the scheduler.
//
// A job loaded from a job file and edited is saved as a new job first and
// the old one deleted only once the new one is safe, so a failed save
// loses nothing. A failed save leaves the page stopped (the cancelled
// state), never reported as started.
//
// The timer is injected: the wx view gives a wxTimer, the tests a fake
// whose ticks they deliver. Main thread only.
#pragma once

#include "vaultdesk/backup/options/OptionPage.h"
#include "vaultdesk/restore/RestorePages.h"

#include "jobdef/document/JobWriter.h"
#include "jobdef/jobfiles/JobFileEnvironment.h"

#include <functional>
#include <string>

namespace vaultdesk::restore {

// Controls of the start page.
namespace start_ids {
inline constexpr int kJobName = 5829;
inline constexpr int kSourceKind = 5868;
inline constexpr int kTarget = 5870;
inline constexpr int kSchedule = 5872;
inline constexpr int kSummary = 57726;
inline constexpr int kStatus = 5884;
inline constexpr int kCountDownText = 5883;
inline constexpr int kCountDownBar = 5881;
inline constexpr int kStartNow = 5887;
inline constexpr int kStop = 5888;
}  // namespace start_ids

inline constexpr int kCountDownTicks = 100;
inline constexpr int kCountDownPeriodMs = 600;
// The main frame's jobs page command.
inline constexpr UINT kCmdJobsPage = 32769;

// The start page's controls: the option pages' controls and the bar.
class IStartPageControls : public options::IOptionPageControls {
 public:
  virtual void SetProgress(int id, int position, int range) = 0;
};

// The page's one timer.
class IPageTimer {
 public:
  virtual ~IPageTimer() = default;
  virtual void Start(int periodMs) = 0;
  virtual void Stop() = 0;
};

// What the start sequence asks of the machine.
struct RestoreStartServices {
  // 1 once the job of that id is gone (or was never there), 0 when it stays.
  std::function<int(int jobId)> deleteJobAndWait;
  // True when a job other than `exceptId` (0: none) has the name.
  std::function<bool(const CString& name, int exceptId)> jobNameExists;
  // The job manager lists the saved job.
  std::function<void(const CString& jobFilePath)> showJobFile;
  // 0 when the scheduler took the job.
  std::function<int(const CString& jobFilePath)> sendJob;
  // The writers of the job file (the document's job file writers).
  JobWriterFactory writerFactory;
  // The scheduler's id of the restore job opened for editing, 0 for none:
  // only a job opened from the scheduler's own file names one to replace.
  std::function<int()> editedJobId;
};

// The real ones: the data folder's jobs, the scheduler client from
// `programFolder` (empty: the running program's) and the job file writers
// with `environment`.
RestoreStartServices MakeRestoreStartServices(IUiServices& ui, std::string programFolder,
                                              JobFileEnvironment environment = {});

// A target folder as the restore job stores it: a drive path ("D:\...") or
// a network path ("\\server\share..."). Anything else (a Linux path no
// drive letter maps) is refused at Start.
bool IsStorableTargetFolder(const CString& folder);

class CRestoreStartPage : public CRestoreStartView {
 public:
  CRestoreStartPage(const RestoreStepContext& context, IStartPageControls& controls, IPageTimer& timer,
                    RestoreStartServices services);
  ~CRestoreStartPage() override;

  // Fills the texts from the document and the pages.
  void Refresh() override;
  // The page was shown (the count-down begins) or hidden (it stops).
  void OnShow(bool shown);
  // One tick of the timer.
  void OnTimer();
  // A control's command (ids above; kNotifyChanged for the name).
  void OnCommand(int id, int code);
  // The start sequence; true when the job was saved.
  bool StartRestore();

  int Position() const { return m_position; }
  bool Counting() const { return m_counting; }

 private:
  void BeginCountDown();
  void StopTimer();
  void EnterCancelledState();
  void ShowStoppedText();
  void SetBusy(int busy);
  int SourceKind() const;

  RestoreStepContext m_context;
  IStartPageControls& m_controls;
  IPageTimer& m_timer;
  RestoreStartServices m_services;
  int m_position = kCountDownTicks;
  bool m_counting = false;
};

}  // namespace vaultdesk::restore
