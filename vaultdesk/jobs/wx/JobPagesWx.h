// The wx views of the job manager and the reports page. They draw the
// toolkit-free models of vaultdesk/jobs and forward the user's input to
// them: a category tree and a job list (both wxDataViewCtrl), the splitter
// bar between them, and the report tree with the lines of the chosen file.
#pragma once

#include "jobdef/document/UiServices.h"
#include "vaultdesk/jobs/JobsPageView.h"
#include "platform/core/String.h"

#include <functional>

class wxWindow;
class IJob;

namespace vaultdesk {

struct JobPageHooks {
  IUiServices* ui = nullptr;
  // Asks a Yes/No question; true for Yes.
  std::function<bool(const CString& text)> confirm;
  // The Linux folder of libJobkick.so; empty for the program's own.
  std::string programFolder;
  int pollMs = 1000;
  // The document's after-backup action (1 nothing, 2 shut down, 3 log off,
  // 4 hibernate, 5 suspend); asked on the GUI thread.
  std::function<int()> afterBackupAction;
  // Opens a job file (a Linux path) in its page through the document, as
  // "Open job..." does; 1 when it loaded.
  std::function<int(const std::string& path)> openJob;
  // Reads a continuous job from its job object into the document and shows
  // the backup page; the object answers only during the call. `jobObject`
  // is the job's bus object, the one a change is written to.
  std::function<void(IJob& job, const std::string& jobObject)> openContinuousJob;
  // The document's view of the job manager: the page shows the jobs it is
  // asked for (null: none).
  CJobsPageView* jobsView = nullptr;
};

// The job manager page (page 4).
wxWindow* CreateJobsPage(wxWindow* container, const JobPageHooks& hooks);
// The reports page (page 2).
wxWindow* CreateReportsPage(wxWindow* container, const JobPageHooks& hooks);

}  // namespace vaultdesk
