// The prompt program's views on wxWidgets: each window is built from its
// layout, its widgets named after their control ids, and only forwards the
// user's buttons and the timers to the models, then draws what they hold.
// Main thread only, inside a started wx application.
#pragma once

#include "promptbox/PromptViews.h"

#include <functional>

class CWxPromptViews : public IPromptViews {
 public:
  int MessageBox(const CString& text, const CString& caption, UINT style) override;
  ULONGLONG Now() override;
  void Wait(DWORD milliseconds, bool busyCursor) override;
  bool OpenFile(const CString& title, const std::string& initialPath, std::string& chosen) override;
  int RunTimerClose(DlgTimerClose& dialog) override;
  int RunOverwriteOptions(COverwriteOptionsDlg& dialog) override;
  int RunOverwriteWarning(COverwriteWarningDlg& dialog) override;
  bool RunEraseWindow(CPromptEraseDlg& dialog) override;
  bool RunFormatWindow(imgcore::CDiscFormatDlg& dialog) override;

 private:
  // Draws the drive window whose model is waiting on the drive.
  std::function<void()> m_refresh;
};
