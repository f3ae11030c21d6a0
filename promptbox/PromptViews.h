// The windows the prompt server shows, as an interface: the toolkit's views
// implement it (PromptboxWx.cpp), tests implement it without a display. Each
// Run* builds the window from the model's template, drives the model (its
// buttons, its timer) until the model has ended, and answers the model's
// result; -1 (false for the drive windows) when the window cannot be made.
#pragma once

#include "imgcore/optical/DialogHost.h"
#include "imgcore/optical/DiscFormatDlg.h"
#include "promptbox/PromptDialogs.h"
#include "promptbox/PromptEraseDlg.h"

#include <string>

class IPromptViews : public IDialogHost {
 public:
  // A file-open dialog (existing files only, no type filter): true with the
  // chosen file's full Linux path on OK.
  virtual bool OpenFile(const CString& title, const std::string& initialPath, std::string& chosen) = 0;
  virtual int RunTimerClose(DlgTimerClose& dialog) = 0;
  virtual int RunOverwriteOptions(COverwriteOptionsDlg& dialog) = 0;
  virtual int RunOverwriteWarning(COverwriteWarningDlg& dialog) = 0;
  // Shown, started, polled every five seconds until Done().
  virtual bool RunEraseWindow(CPromptEraseDlg& dialog) = 0;
  // Shown, ticked every second until Done().
  virtual bool RunFormatWindow(imgcore::CDiscFormatDlg& dialog) = 0;
};
