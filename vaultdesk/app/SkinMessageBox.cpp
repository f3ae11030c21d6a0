/*
 * Shows a modal message box sized to its text. The text is measured in pixels and turned into
 * dialog units, the model places the text and the buttons for that size, and a dialog template is
 * built from the result. The dialog keeps its own copy of the model and ends with the code the
 * model gives for a button, a key or a close request.
 */
#include "vaultdesk/app/SkinMessageBox.h"

#include "vaultdesk/shell/MessageBoxModel.h"

#include "jobdef/document/DeskStrings.h"
#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinForm.h"

#include <wx/app.h>
#include <wx/dcscreen.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <array>
#include <cstdio>

namespace vaultdesk {

namespace {

// Template 860 in dialog units: the text control and the two buttons.
constexpr int kTemplateWidth = 200, kTemplateHeight = 62;
constexpr BoxRect kText{10, 8, 190, 32};
// Edges, not sizes: button 1 spans x 40 to 90 and y 40 to 54, so it is 50 by 14 units.
constexpr BoxRect kButton1{40, 40, 90, 54};
constexpr BoxRect kButton2{110, 40, 160, 54};

class CSkinMessageDlg : public skinform::CSkinForm {
 public:
  CSkinMessageDlg(const DialogTemplate& layout, wxWindow* owner, const MessageBoxModel& model)
      : CSkinForm(layout, owner), m_model(model) {
    // Bound after the base's handlers, so these run first and answer with
    // the model's codes (6 and 7 for Yes and No).
    if (auto* b = Control<wxWindow>(1)) b->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndDialog(m_model.OnOk()); });
    if (auto* b = Control<wxWindow>(2)) {
      b->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndDialog(m_model.OnCancel()); });
      // Only the button is hidden: Escape and the close button still answer with OnCancel in a box
      // of one button.
      if (!m_model.SecondButtonShown()) b->Hide();
    }
    // The hook sees a key before the focused control does, so Enter answers for button 1 even with
    // the focus on button 2.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
      if (e.GetKeyCode() == WXK_ESCAPE) {
        EndDialog(m_model.OnCancel());
        return;
      }
      if (e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER) {
        EndDialog(m_model.OnOk());
        return;
      }
      // Other keys must go on, or Tab would no longer reach the controls.
      e.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { EndDialog(m_model.OnCancel()); });
    if (auto* b = Control<wxWindow>(1)) b->SetFocus();
  }

 private:
  MessageBoxModel m_model;
};

}  // namespace

int ShowSkinMessageBox(wxWindow* owner, const CString& text, UINT style, const CString& title) {
  const MessageBoxModel model(style);
  if (model.Refused())
    std::fprintf(stderr, "Vaultdesk: message box type %u is not supported; shown with OK only\n", style & 0x0F);
  if (!owner) owner = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;

  // The text's size in dialog units of the dialogs' font, line by line.
  const wxString wxtext = WxText(text);
  int widest = 0, tallest = 0, lines = 0;
  {
    wxScreenDC dc;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    // The '\0' turns off wxSplit's escape character; with the default, a line ending in a
    // backslash would be joined to the next one.
    for (const wxString& line : wxSplit(wxtext, '\n', '\0')) {
      wxCoord w = 0, h = 0;
      // An empty line is measured as a space, so that it has a height of its own.
      dc.GetTextExtent(line.empty() ? wxString(" ") : line, &w, &h);
      widest = std::max<int>(widest, w);
      tallest = std::max<int>(tallest, h);
      ++lines;
    }
  }
  // Each line counts as high as the tallest: three lines of at most 15 pixels take 45.
  wxSize units(widest, tallest * lines);
  // With no window to convert by, fixed ratios serve: 140 by 26 pixels become 80 by 16 units.
  if (owner) units = owner->ConvertPixelsToDialog(units);
  else units = wxSize(widest * 4 / 7, tallest * lines * 8 / 13);

  MessageBoxModel::Layout from{{0, 0, kTemplateWidth, kTemplateHeight}, kText, kButton1, kButton2};
  // An empty text keeps the template's places and the model is not asked.
  const MessageBoxModel::Layout to = text.IsEmpty() ? from : model.Place(from, units.x + 2, units.y);

  const CString first = LoadDeskString(model.FirstCaption()), second = LoadDeskString(model.SecondCaption());
  const std::array<DialogControl, 3> controls = {{
      {861, DialogControlKind::Static, text.GetString(), to.text.left, to.text.top, to.text.Width(), to.text.Height(),
       kControlStyle, 0},
      {1, DialogControlKind::DefaultButton, first.GetString(), to.button1.left, to.button1.top, to.button1.Width(),
       to.button1.Height(), kControlStyle | BS_OWNERDRAW, 0},
      {2, DialogControlKind::Button, second.GetString(), to.button2.left, to.button2.top, to.button2.Width(),
       to.button2.Height(), kControlStyle | BS_OWNERDRAW, 0},
  }};
  const DialogTemplate layout = {860, title.GetString(), u"MS Shell Dlg", 8, to.dialog.Width(),
                                           to.dialog.Height(), false, controls, kDialogStyle, 0};
  CSkinMessageDlg box(layout, owner, model);
  box.SetName("message860");
  // Read as a message, which a screen reader speaks with its text when it
  // shows, not as one more window.
  skinform::SetAccessibleRole(&box, skinform::AccessibleRole::Alert);
  return box.DoModal();
}

}  // namespace vaultdesk
