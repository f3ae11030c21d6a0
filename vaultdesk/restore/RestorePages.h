// The restore page (the restore wizard's container) and its step pages as
// they see each other, without a GUI toolkit. The container owns the step
// pages, makes each on first use, shows one step at a time below its
// banner and checks the choices before the start page; the pages read and
// write the job document. The pages' own classes derive from these and
// from the document's page views (jobdef/document/PageViews.h).
//
// Main thread only.
#pragma once

#include "jobdef/document/PageViews.h"
#include "platform/core/String.h"

#include <string>

class CTarvik32Doc;
class IUiServices;

namespace vaultdesk::restore {

// Window ids of the step pages, by which the shell's test hook finds them.
inline constexpr int kSourceTypeId = 6013;
inline constexpr int kPlaceholderId = 1454;
inline constexpr int kSourceId = 143;  // also the target, partition target and options pages
inline constexpr int kDiskTargetId = 1412;
inline constexpr int kStartId = 824;

// The container's current step values.
inline constexpr int kStepSource = 0;
inline constexpr int kStepTarget = 2;
inline constexpr int kStepOptions = 3;
inline constexpr int kStepReports = 4;
inline constexpr int kStepStart = 5;

// Source modes: the page that shows sets.
inline constexpr int kSourceFileSets = 0;
inline constexpr int kSourceImageSets = 1;
inline constexpr int kSourcePlaceholder = 2;

// The container as its step pages see it (CRestoreView).
class IRestorePageHost {
 public:
  virtual ~IRestorePageHost() = default;

  // Set by the start page while it counts down: steps do nothing.
  int busy = 0;
  int hostMode = 2;
  int currentStep = kStepSource;
  // 1 while the wizard edits a restore job loaded from a job file.
  int jobLoaded = 0;
  int sourceMode = kSourceFileSets;
  int bannerHeight = 40;

  virtual void GoToStep(int step) = 0;
  // The file source page in mode 0, the image source page in mode 1, else null.
  virtual CRestoreSourcePage* GetActiveSourceView() = 0;
  // 1 when the active source page's kind is 2 or 3.
  virtual int IsImageRestore() = 0;
};

// Step 2 of file sets: where the files go.
class CRestoreTargetView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreTargetView, CView)
  // Shows the document's target again.
  virtual void Refresh() = 0;
  // Stores the page's choice (target mode, folder, machine) in the document.
  virtual void StoreChoice() = 0;
};

// Step 4.
class CRestoreStartView : public CView {
  KEEPLINE_VIEW_CLASS(CRestoreStartView, CView)
  // Fills the summary from the document and the pages.
  virtual void Refresh() = 0;
};

// What every step page is made with.
struct RestoreStepContext {
  CTarvik32Doc* document = nullptr;
  IRestorePageHost* host = nullptr;
  IUiServices* ui = nullptr;
  // The folder of the desktop's programs (engines are loaded from there).
  std::string programFolder;
};

}  // namespace vaultdesk::restore
