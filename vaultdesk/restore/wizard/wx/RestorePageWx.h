// The restore page's window: the container of the restore wizard's step
// pages (the kind strip, the source pages with their set list and contents
// tree, and the pages other folders register by RestoreStep), driven by
// CRestoreWizard; and the set password dialog. The views only draw and
// forward clicks to the page logic. Main thread only.
#pragma once

#include "vaultdesk/locations/FtpDownload.h"
#include "vaultdesk/restore/wizard/RestoreWizard.h"

#include "jobdef/document/UiServices.h"

#include <wx/panel.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

class CTarvik32Doc;

namespace vaultdesk {
class MainFrameModel;
}

namespace vaultdesk::restore {

struct RestorePageHooks {
  IUiServices* ui = nullptr;
  std::string programFolder;
  // The application's document, made after the page's window.
  std::function<CTarvik32Doc*()> document;
  std::function<MainFrameModel*()> frameModel;
  // The container view's report page.
  std::function<void()> showReportPage;
  // The open-file dialog of the set files (".QBS"/".QBF", or image sets).
  std::function<bool(bool imagePage, CString& path)> browse;
  // The FTP download dialog of a set kept on an FTP server (the page's
  // dialogs.ftpDownload).
  std::function<int(FtpDownloadRequest& request, const VolumeLister& volumes, bool& downloaded)> ftpDownload;
};

class CRestorePageWx : public wxPanel {
 public:
  CRestorePageWx(wxWindow* parent, RestorePageHooks hooks);
  ~CRestorePageWx() override;

  // The main frame's restore steps.
  int GoToStep(int step);
  // Null before the first step.
  CRestoreWizard* Wizard() { return m_wizard.get(); }

 private:
  class Frame;
  class Pages;
  void Ensure();
  void LayoutPages();

  RestorePageHooks m_hooks;
  std::unique_ptr<Frame> m_frame;
  std::unique_ptr<Pages> m_pages;
  std::unique_ptr<CRestoreWizard> m_wizard;
};

// The set password dialog (edit 1352 of at most kSetPasswordMaxChars
// characters, typed masked; OK keeps it open until `accept` takes the
// text): kIdOk or kIdCancel.
int RunSetPasswordDialogWx(wxWindow* parent, SetPasswordRequest& request);

}  // namespace vaultdesk::restore
