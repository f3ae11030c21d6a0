/*
 * Builds the image set panel as a wx window and hands it to the restore wizard behind the
 * IImageSetPanel interface. The factory fills the panel's environment from the step context,
 * creates the window, and returns it with a link that forwards each call to the panel inside. When
 * the panel needs a password checked, it calls back into a dialog run through the UI services.
 */
#include "vaultdesk/restore/wizard/wx/ImageSourcePanelWx.h"

#include "vaultdesk/restore/image/wx/ImageRestorePagesWx.h"
#include "vaultdesk/restore/wizard/RestoreStrings.h"

#include "jobdef/document/UiServices.h"

namespace vaultdesk::restore {

namespace {

constexpr UINT kImagePasswordWrong = 476;

// Holds only a reference to the panel, so the link must not be used once the window is destroyed.
class CImageSetPanelLink : public IImageSetPanel {
 public:
  explicit CImageSetPanelLink(CImageSetPanel& panel) : m_panel(panel) {}
  void Clear() override { m_panel.Clear(); }
  void SetImage(const CString& path, int mode) override { m_panel.SetImage(path, mode); }
  void GetSelectedImagePath(CString& out) override { m_panel.GetSelectedImagePath(out); }
  int GetPartitionNodes(std::vector<CString>& out) override { return m_panel.GetSelectedPartitions(out); }
  void CollectSelection() override { m_panel.CollectSelection(); }
  bool IsWholeSetSelected() override { return m_panel.IsWholeSetSelected(); }
  void SelectAll() override { m_panel.SelectAll(); }
  void SelectByPath(const CString& path) override { m_panel.SelectByPath(path); }

 private:
  CImageSetPanel& m_panel;
};

// The engine gives an image file's stored password in the clear: OK only
// once the typed text matches it.
int AskImagePassword(IUiServices* ui, const CString& stored) {
  // With no UI there is nobody to ask, which counts as Cancel.
  if (!ui) return kIdCancel;
  SetPasswordRequest request;
  request.storedPassword = stored;
  // Returning false after the message refuses the typed text, and the stored text is captured by
  // copy.
  request.accept = [ui, stored](const CString& typed) {
    if (typed == stored) return true;
    ShowRestoreMessage(*ui, kImagePasswordWrong);
    return false;
  };
  return ui->RunSetPasswordDialog(request);
}

}  // namespace

ImageSourcePanel MakeImageSourcePanelWx(wxWindow* parent, const RestoreStepContext& context) {
  ImageSetPanelEnvironment environment;
  environment.document = context.document;
  environment.ui = context.ui;
  environment.programFolder = context.programFolder;
  // Copies the ui pointer alone: the callback outlives this call, and a reference to context might
  // not.
  environment.verifyPassword = [ui = context.ui](const CString& stored) { return AskImagePassword(ui, stored); };
  auto* window = new CImageSetPanelWx(parent, std::move(environment));
  window->SetName("imagesetpanel");
  ImageSourcePanel made;
  made.window = window;
  made.link = std::make_unique<CImageSetPanelLink>(window->Panel());
  return made;
}

}  // namespace vaultdesk::restore
