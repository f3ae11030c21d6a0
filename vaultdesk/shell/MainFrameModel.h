// The main frame's behaviour without its window: the page type, the step
// numbers of the wizard pages, the six step buttons' states and captions,
// the page commands and where each step button goes, the enable rules of
// the menu commands, and the frame's first placement.
#pragma once

#include "platform/core/Win32Types.h"

#include <array>

namespace vaultdesk {

// Step-button states.
inline constexpr int kStepNormal = 0;
inline constexpr int kStepDisabled = 1;
inline constexpr int kStepCurrent = 3;
inline constexpr int kStepHidden = 4;

// Page numbers of the container view.
enum Page : int { kBackupView = 0, kRestoreView, kReportView, kMigrateView, kJobsView, kUtilitiesView, kCompareView };

// The pages made with the frame: the start pages and the pages the
// document reaches before they are shown (the jobs list, the restore view).
// The compare and utilities pages, which nothing reaches unseen, are made
// when first shown, and cost nothing until then.
constexpr bool PageMadeWithFrame(int page) { return page != kCompareView && page != kUtilitiesView; }

// What the frame asks of its pages (each page a view of a later subsystem).
class IPageHost {
 public:
  virtual ~IPageHost() = default;
  virtual bool HasContainer() = 0;
  virtual void ShowPage(int page) = 0;
  virtual bool IsPageShown(int page) = 0;
  virtual int GoToStep(int page, int step) = 0;
  virtual void SetRestoreHostMode(int mode) = 0;
};

class MainFrameModel {
 public:
  explicit MainFrameModel(IPageHost& pages) : m_pages(pages) {}

  int PageType() const { return m_pageType; }
  int ButtonState(int button) const { return m_states.at(static_cast<size_t>(button - 1)); }
  void SetButtonState(int button, int state) { m_states.at(static_cast<size_t>(button - 1)) = state; }
  // String ids of the first four step captions (0 for an empty caption).
  std::array<UINT, 4> StepCaptions() const;

  WORD backupStep = 1, spareStep = 1, restoreStep = 1, migrationStep = 1;

  // Runs a page command (32771, 32772, 32773, 32766, 32769, 32767, 32791);
  // false for any other id.
  bool OnPageCommand(UINT command);
  int OnStepButton(int step);
  void EnableStep3(bool enable) { SetButtonState(3, enable ? kStepNormal : kStepDisabled); }
  // A page's step selected: the button shown as current so far goes back
  // to normal and `step`'s (1 to 6) becomes current; other values change
  // nothing.
  void SelectStep(int step);

  // The enable rule of a menu command; `continuousJob` is the document's
  // job kind 2, `writers` the writer list's size. Commands without a rule
  // answer true.
  bool IsCommandEnabled(UINT command, bool continuousJob, size_t writers) const;

 private:
  void ShowRestorePage();

  IPageHost& m_pages;
  int m_pageType = 1;
  std::array<int, 6> m_states{};
};

struct FrameRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// The frame's rectangle at start-up: the saved one clipped to the screen
// and scaled to its dots per inch; without one, 800 x 600 centred as at 96
// DPI and scaled (1000 x 750 at 120 DPI).
FrameRect InitialPlacement(int savedX, int savedY, int savedWidth, int savedHeight, int screenWidth,
                           int screenHeight, int dpiX, int dpiY);

}  // namespace vaultdesk
