/*
 * Runs the optical views as modal dialogs. Each Run function makes a model on the stack, places
 * one panel over it in a PanelDialog and blocks in ShowModal until the user closes it. The panel
 * works on that model by reference and calls back through lambdas that capture locals, so the
 * model is declared before the dialog and is destroyed after it. Changes to a disc happen while
 * the dialog is open, whereas the drive setting is kept and saved only after OK.
 */
#include "vaultdesk/tools/optical/wx/OpticalDialogsWx.h"
#include "skinform/wx/LayoutDialog.h"

#include "imgcore/optical/DiscFormatDlg.h"
#include "platform/optical/Drive.h"
#include "vaultdesk/shell/OpticalDrives.h"
#include "vaultdesk/tools/optical/wx/OpticalPanelsWx.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>

namespace vaultdesk::tools {
namespace {

// The close-session question (template 245): whether the whole disc is
// closed too; nullopt for Cancel.
std::optional<bool> AskCloseSession(wxWindow* owner) {
  wxDialog dialog(owner, wxID_ANY, "Close Session", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                  "template245");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* closeDisc = new wxCheckBox(&dialog, 1116, "Close the disc (no later session can be added)",
                                   wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "1116");
  sizer->Add(closeDisc, 0, wxALL, 10);
  sizer->Add(dialog.CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
  dialog.SetSizerAndFit(sizer);
  CentreOnOwner(dialog);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return closeDisc->GetValue();
}

// A dialog holding one panel, with the buttons under it; Escape is Cancel.
// One whose panel holds a list a person may make larger (its fitted size
// is the least), the list taking the room.
class PanelDialog : public wxDialog {
 public:
  PanelDialog(wxWindow* owner, const wxString& title, const wxString& name, bool growing = false)
      : wxDialog(owner, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE | (growing ? wxRESIZE_BORDER : 0), name) {}
  // The panel must already hold its controls, because SetSizerAndFit measures it here and makes
  // that size the minimum.
  void Place(wxWindow* panel, long buttons) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND | wxALL, 6);
    sizer->Add(CreateButtonSizer(buttons), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(sizer);
    CentreOnOwner(*this);
  }
};

}  // namespace

int RunMediumInfoDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers, platform::CDrive* current,
                        const OpticalDialogHooks& hooks) {
  CMediumInfoModel model(writers, current);
  PanelDialog dialog(owner, "Medium Information", "template244", true);
  auto showError = [&hooks](DWORD rc) {
    CString text;
    // An error code without a text of its own is still reported, by its number.
    if (!imgcore::FormatOpticalErrorText(rc, text, FALSE)) text.Format(u"The drive reports error %u.", unsigned(rc));
    if (hooks.tell) hooks.tell(text);
  };
  auto erase = [&dialog, &hooks](platform::CDrive* drive) {
    if (hooks.erase && drive) hooks.erase(&dialog, drive);
  };
  auto* panel = new CMediumInfoPanelWx(&dialog, model, showError, [&dialog] { return AskCloseSession(&dialog); },
                                       erase);
  dialog.Place(panel, wxCLOSE);
  // With no Cancel button here, Escape is tied to the Close button.
  dialog.SetEscapeId(wxID_CLOSE);
  dialog.SetAffirmativeId(wxID_CLOSE);
  // The Close button ends the dialog with wxID_CLOSE, which becomes wxID_CANCEL here, so callers
  // see just the two documented results.
  return dialog.ShowModal() == wxID_OK ? wxID_OK : wxID_CANCEL;
}

int RunWriteSpeedDialog(wxWindow* owner, const std::vector<platform::CDrive*>& writers) {
  CWriteSpeedModel model(writers);
  PanelDialog dialog(owner, "Drive Capabilities", "template276");
  dialog.Place(new CWriteSpeedPanelWx(&dialog, model), wxOK | wxCANCEL);
  const int result = dialog.ShowModal();
  if (result != wxID_OK) return wxID_CANCEL;
  model.Ok([](platform::CDrive& drive) {
    platform::DRIVE_INFO info{};
    const std::string file = DriveSettingsFile();
    // An empty file name or a failed query skips the save alone; the dialog still returns wxID_OK.
    if (!file.empty() && drive.GetDriveInfo(&info) == platform::kOptOk) SaveDriveSettings(info, file);
  });
  return wxID_OK;
}

}  // namespace vaultdesk::tools
