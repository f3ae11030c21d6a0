// The backup page (the wizard without Back and Next) and its step pages as
// they see each other, without a GUI toolkit. The backup page owns the step
// pages, makes each on first use, keeps one shown and checks the job before
// the start page; each step page reads and writes the job document and asks
// the backup page to switch steps. The pages' own classes derive from
// these and from the document's page views (jobdef/document/PageViews.h),
// through which the document and the job file writers find them.
//
// Main thread only.
#pragma once

#include "jobdef/document/PageViews.h"
#include "platform/core/String.h"

#include <string>

class CTarvik32Doc;
class IUiServices;

namespace vaultdesk::backup {

// Window ids of the step pages, by which the shell's test hook finds them.
inline constexpr int kKindStripId = 6013;
inline constexpr int kFileSourceId = 821;  // also the profile source page
inline constexpr int kImageSourceId = 5939;
inline constexpr int kShadowSourceId = 6017;
inline constexpr int kFilterId = 6015;
inline constexpr int kScheduleId = 6014;
inline constexpr int kWhereToId = 6001;
inline constexpr int kShadowWhereId = 5908;
inline constexpr int kStartId = 5890;

// The backup page's current page values.
inline constexpr int kCurrentKindStrip = 0;
inline constexpr int kCurrentSource = 1;
inline constexpr int kCurrentStart = 4;
inline constexpr int kCurrentDestination = 5;
inline constexpr int kCurrentSchedule = 6;
inline constexpr int kCurrentFilter = 7;
inline constexpr int kCurrentProfileSource = 11;

// What the wizard works on (the backup page's wizard mode).
inline constexpr int kModeNewJob = 0;
inline constexpr int kModeNewContinuous = 1;
inline constexpr int kModeNewFile = 2;
inline constexpr int kModeNewImage = 3;
inline constexpr int kModeChangeContinuous = 4;
inline constexpr int kModeChangeFile = 5;
inline constexpr int kModeChangeImage = 6;

// The backup page as its step pages see it (CBackupView). The fields are
// read and written by the pages as the wizard's shared state.
class IBackupPageHost {
 public:
  virtual ~IBackupPageHost() = default;

  int headerHeight = 60;
  int destinationKindSeen = 2;
  int scheduleKindSeen = 2;
  // Set by the start page while it counts down: steps do nothing.
  int countdownActive = 0;
  int showShadowSources = 0;
  int currentPage = kCurrentKindStrip;
  int showProfileSources = 0;
  int wizardMode = kModeNewJob;

  // Steps 1 to 6; any other value acts as step 1.
  virtual void GoToStep(int step) = 0;
  // Step 1 again: the kind strip and the source page of the job's kind.
  virtual void ShowSourceTypePage() = 0;
  // The continuous source page and the filter page switch to each other.
  virtual void ShowShadowSourcePage() = 0;
  virtual void ShowFilterPage() = 0;
  // Every page that exists reloads from the document.
  virtual void ReloadFromDocument() = 0;
  // The file system name of a drive given as "X:"; empty otherwise.
  virtual CString GetVolumeFileSystem(const CString& path) = 0;
  // Why continuous protection cannot be had now and how to mend it; empty
  // while its service runs. The kind strip shows it in its note line.
  virtual CString ContinuousUnavailableNote() const { return {}; }
};

// Step 1's strip of the three job kinds.
class CBackupSourceTypeView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupSourceTypeView, CView)
  // Checks the radio of the document's job kind only (others unchecked).
  virtual void ShowJobKind() = 0;
  // Checks the radio of the document's job kind, the others left as they are.
  virtual void CheckKindRadio() = 0;
};

// Step 3.
class CBackupScheduleView : public CView {
  KEEPLINE_VIEW_CLASS(CBackupScheduleView, CView)
  // 1 when the page's settings were stored in the document's schedule, 0
  // when refused (the page told the user; the document unchanged).
  virtual int ApplySchedule() = 0;
  // The chosen category index + 1 (7: continuous).
  virtual int GetCategory() = 0;
  // Shows the document's schedule again.
  virtual void LoadSchedule() = 0;
};

// Step 4.
class CStartBackupView : public CView {
  KEEPLINE_VIEW_CLASS(CStartBackupView, CView)
  // Fills the summary of the job from the document and the step pages.
  virtual void ShowSummary() = 0;
};

// What every step page is made with.
struct BackupStepContext {
  CTarvik32Doc* document = nullptr;
  IBackupPageHost* host = nullptr;
  IUiServices* ui = nullptr;
  // The folder of the desktop's programs (engines are loaded from there).
  std::string programFolder;
};

}  // namespace vaultdesk::backup
