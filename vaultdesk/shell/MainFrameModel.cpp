/*
 * Keeps the page type, the remembered step numbers and the six button states in agreement while
 * page commands and step buttons drive the page host. A page command sets the type or, for the
 * reports, leaves it alone; the type then decides captions, where a step button leads and which
 * commands are enabled. The step fields are public, so their values are clamped before they pick a
 * button.
 */
#include "vaultdesk/shell/MainFrameModel.h"

#include <algorithm>

namespace vaultdesk {

namespace {
// The product is taken in long long so that a large coordinate cannot overflow int. A DPI of 0 or
// less counts as 96, and the division drops fractions: 333 at 120 DPI gives 416, not 416.25.
int Scale(int value, int dpi) { return static_cast<int>(static_cast<long long>(value) * (dpi > 0 ? dpi : 96) / 96); }
}  // namespace

std::array<UINT, 4> MainFrameModel::StepCaptions() const {
  switch (m_pageType) {
    case 2: return {22, 23, 24, 25};
    case 3: return {26, 27, 0, 28};
    case 15: return {1460, 1461, 1462, 1463};
    default: return {53, 54, 55, 56};
  }
}

void MainFrameModel::ShowRestorePage() {
  m_pages.ShowPage(kRestoreView);
  // The button that shows as current follows the step the page shows.
  m_pages.GoToStep(kRestoreView, restoreStep);
  m_pages.SetRestoreHostMode(2);
}

bool MainFrameModel::OnPageCommand(UINT command) {
  // Reports leave every page's step at 5, and a page's step 5 shows the
  // reports again: a page command starts its page over, so that it shows
  // that page.
  auto startOver = [](WORD& step) {
    if (step == 5) step = 1;
  };
  switch (command) {
    case 32771:
      m_pageType = 1;
      // Without a container the command still counts as handled: the page type is already 1, but
      // the steps and button states stay as they were.
      if (!m_pages.HasContainer()) return true;
      startOver(backupStep);
      m_pages.ShowPage(kBackupView);
      m_pages.GoToStep(kBackupView, backupStep);
      // The fill has to come before the current mark, which it would otherwise wipe out.
      m_states.fill(kStepNormal);
      // SetButtonState throws for a button outside 1 to 6, so a step of 0 marks button 1 and a
      // step of 9 marks button 6. The page itself gets the unclamped step.
      SetButtonState(std::clamp<int>(backupStep, 1, 6), kStepCurrent);
      return true;
    case 32772:
      startOver(restoreStep);
      ShowRestorePage();
      m_pageType = 2;
      m_states = {0, 0, 0, 0, 0, kStepDisabled};
      SetButtonState(std::clamp<int>(restoreStep, 1, 6), kStepCurrent);
      return true;
    case 32773:
      m_pageType = 3;
      // Button 3 is disabled to match its empty caption. This page has no remembered step: it
      // starts at 1 each time, and no button is marked current here.
      m_states = {0, 0, kStepDisabled, 0, kStepDisabled, kStepDisabled};
      m_pages.ShowPage(kCompareView);
      m_pages.GoToStep(kCompareView, 1);
      return true;
    case 32766:
      m_pageType = 15;
      startOver(migrationStep);
      m_pages.ShowPage(kMigrateView);
      m_pages.GoToStep(kMigrateView, migrationStep);
      m_states = {0, 0, 0, 0, kStepDisabled, 0};
      // startOver has already turned a step of 5 into 1, so that value cannot put the current mark
      // on button 5, disabled just above.
      SetButtonState(std::clamp<int>(migrationStep, 1, 6), kStepCurrent);
      return true;
    case 32769:
      m_pages.ShowPage(kJobsView);
      m_pageType = 14;
      m_states.fill(kStepHidden);
      return true;
    case 32767:
      m_pages.ShowPage(kUtilitiesView);
      m_pageType = 16;
      m_states.fill(kStepHidden);
      return true;
    case 32791:
      // The page type is left alone, so captions and step buttons still belong to the page that
      // was open before the reports.
      m_states = {0, 0, kStepDisabled, 0, 0, kStepDisabled};
      SetButtonState(5, kStepCurrent);
      backupStep = spareStep = restoreStep = migrationStep = 5;
      m_pages.ShowPage(kReportView);
      if (m_pageType == 1 || m_pageType == 2)
        SetButtonState(3, kStepNormal);
      else if (m_pageType == 3)
        SetButtonState(3, kStepDisabled);
      return true;
    default:
      return false;
  }
}

int MainFrameModel::OnStepButton(int step) {
  switch (m_pageType) {
    case 1:
      if (!m_pages.IsPageShown(kBackupView)) m_pages.ShowPage(kBackupView);
      return m_pages.GoToStep(kBackupView, step);
    case 2:
      // The restore page shown again goes to the step asked for, not back
      // to the reports it showed last (which then cover that step).
      if (!m_pages.IsPageShown(kRestoreView)) {
        restoreStep = step;
        ShowRestorePage();
      }
      // After ShowRestorePage this repeats the same GoToStep, because that method drops the result
      // the caller needs.
      return m_pages.GoToStep(kRestoreView, step);
    case 3:
      if (!m_pages.IsPageShown(kCompareView)) m_pages.ShowPage(kCompareView);
      return m_pages.GoToStep(kCompareView, step);
    case 15:
      if (!m_pages.IsPageShown(kMigrateView)) m_pages.ShowPage(kMigrateView);
      return m_pages.GoToStep(kMigrateView, step);
    default:
      return m_pages.GoToStep(kBackupView, step);
  }
}

void MainFrameModel::SelectStep(int step) {
  if (step < 1 || step > 6) return;
  // Disabled and hidden buttons keep their state; only the old current one is released. From {3,
  // 0, 0, 0, 0, 1}, step 3 gives {0, 0, 3, 0, 0, 1}.
  for (int& state : m_states)
    if (state == kStepCurrent) state = kStepNormal;
  SetButtonState(step, kStepCurrent);
}

bool MainFrameModel::IsCommandEnabled(UINT command, bool continuousJob, size_t writers) const {
  switch (command) {
    case 32798: case 32789: return m_pageType == 2;
    case 32807: return writers > 0;
    case 57603: case 57604: return (m_pageType == 1 && !continuousJob) || m_pageType == 2 || m_pageType == 15;
    // Page type 17 of the old table exists nowhere; the rule keeps the rest.
    case 32786: return m_pageType == 1 || m_pageType == 2 || m_pageType == 15;
    case 32788: return m_pageType == 1;
    default: return true;
  }
}

FrameRect InitialPlacement(int x, int y, int width, int height, int screenWidth, int screenHeight, int dpiX,
                           int dpiY) {
  if (width <= 0 || height <= 0) {
    const int left = (screenWidth - 800) / 2, top = (screenHeight - 600) / 2;
    return FrameRect{Scale(left, dpiX), Scale(top, dpiY), Scale(left + 800, dpiX), Scale(top + 600, dpiY)};
  }
  // Right and bottom come from the unclamped x and y, so a part off the left or top is cut away,
  // not moved in: x = -50 with width 800 gives 0 to 750.
  FrameRect r{std::max(x, 0), std::max(y, 0), x + width, y + height};
  r.right = std::min(r.right, screenWidth);
  r.bottom = std::min(r.bottom, screenHeight);
  return FrameRect{Scale(r.left, dpiX), Scale(r.top, dpiY), Scale(r.right, dpiX), Scale(r.bottom, dpiY)};
}

}  // namespace vaultdesk
