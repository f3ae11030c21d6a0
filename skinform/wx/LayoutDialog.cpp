/*
 * Turns a dialog template into native wxWidgets controls and puts the resulting window on the
 * screen. The dialog's constructor builds the controls, then sizes the client area from the
 * template, and last cuts the window to the work area and centres it. The id map the build returns
 * is what SetText and OnButton search later, so both do nothing for an id that is absent or whose
 * control has another type. Template places and sizes are dialog units converted through the
 * parent's font, while `offset` is already in pixels.
 */
#include "skinform/wx/LayoutDialog.h"

#include <wx/activityindicator.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>

wxString WxText(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str()).c_str()); }
wxString WxText(const char16_t* text) { return WxText(CString(text)); }

wxRect WorkArea(const wxWindow* window) {
  const int index = window ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
  return wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
}

void FitToScreen(wxTopLevelWindow& window) {
  const wxRect area = WorkArea(&window);
  const wxSize size = window.GetSize();
  if (size.x > area.width || size.y > area.height)
    window.SetSize(std::min(size.x, area.width), std::min(size.y, area.height));
  window.CentreOnScreen();
}

void CentreOnOwner(wxTopLevelWindow& window) {
  auto* owner = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(window.GetParent()));
  if (!owner || owner == &window || !owner->IsShown() || owner->IsIconized()) {
    window.CentreOnScreen();
    return;
  }
  // The owner's client area as the server has it now, not as cached.
  const wxRect at(owner->ClientToScreen(wxPoint(0, 0)), owner->GetClientSize());
  const wxRect area = WorkArea(owner);
  const wxSize size = window.GetSize();
  // An owner at x 100 and 800 wide with a 300 wide dialog gives 100 + 250 = 350.
  wxPoint place(at.x + (at.width - size.x) / 2, at.y + (at.height - size.y) / 2);
  // GetRight() is the last pixel inside the area, hence the + 1. The outer max decides when the
  // window is larger than the area: its left and top edges stay visible.
  place.x = std::max(area.x, std::min(place.x, area.GetRight() + 1 - size.x));
  place.y = std::max(area.y, std::min(place.y, area.GetBottom() + 1 - size.y));
  window.Move(place);
}

std::map<int, wxWindow*> BuildLayoutControls(wxWindow& parent, const DialogTemplate& layout, const wxPoint& offset,
                                             const LayoutControlFactory& custom) {
  std::map<int, wxWindow*> controls;
  bool firstRadio = true;
  for (const auto& c : layout.controls) {
    const wxPoint at = parent.ConvertDialogToPixels(wxPoint(c.x, c.y)) + offset;
    const wxSize size = parent.ConvertDialogToPixels(wxSize(c.width, c.height));
    const wxString text = WxText(c.text);
    // The factory goes first; a nullptr from it falls through to the native control.
    wxWindow* w = custom ? custom(&parent, c, at, size) : nullptr;
    if (!w) {
      switch (c.kind) {
        case DialogControlKind::Static: {
          wxString label = text;
          label.Replace("&", "");
          w = new wxStaticText(&parent, wxID_ANY, label, at, size);
          break;
        }
        case DialogControlKind::Button:
        case DialogControlKind::DefaultButton: {
          auto* b = new wxButton(&parent, wxID_ANY, text, at, size);
          if (c.kind == DialogControlKind::DefaultButton) b->SetDefault();
          w = b;
          break;
        }
        case DialogControlKind::Radio:
          // Only the first radio button starts a group, so those made here exclude one another.
          w = new wxRadioButton(&parent, wxID_ANY, text, at, size, firstRadio ? wxRB_GROUP : 0);
          firstRadio = false;
          break;
        case DialogControlKind::Group: w = new wxStaticBox(&parent, wxID_ANY, text, at, size); break;
        case DialogControlKind::Progress: w = new wxGauge(&parent, wxID_ANY, 100, at, size); break;
        // The template's height is dropped; -1 lets the choice take its own.
        case DialogControlKind::DriveList: w = new wxChoice(&parent, wxID_ANY, at, wxSize(size.x, -1)); break;
        case DialogControlKind::Icon: {
          const std::u16string kind(c.text);
          // Any other word, or none, gives the information icon.
          wxArtID art = kind == u"question" ? wxART_QUESTION : kind == u"warning" ? wxART_WARNING : wxART_INFORMATION;
          w = new wxStaticBitmap(&parent, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX), at);
          break;
        }
        case DialogControlKind::Animation: w = new wxActivityIndicator(&parent, wxID_ANY, at, size); break;
      }
    }
    if (!w) continue;
    w->SetName(c.id == kNoControlId ? wxString("static") : wxString::Format("%d", c.id));
    // Entries without an id are shown but cannot be looked up; of two with the same id, the later
    // one is kept in the map.
    if (c.id != kNoControlId) controls[c.id] = w;
  }
  return controls;
}

CLayoutDialog::CLayoutDialog(const DialogTemplate& layout, long extraStyle)
    : wxDialog(nullptr, wxID_ANY, WxText(layout.caption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | extraStyle | (layout.topmost ? wxSTAY_ON_TOP : 0)),
      m_layout(&layout) {
  SetName(wxString::Format("template%u", layout.id));
  m_controls = BuildLayoutControls(*this, layout, wxPoint(0, 0));
  SetClientSize(ConvertDialogToPixels(wxSize(layout.width, layout.height)));
  FitToScreen(*this);
}

void CLayoutDialog::SetText(int id, const CString& text) {
  if (auto* s = Control<wxStaticText>(id)) {
    const wxString value = WxText(text);
    if (s->GetLabel() != value) {
      // Read before SetLabel, which may resize the control to its new text.
      const int width = s->GetSize().x;
      s->SetLabel(value);
      s->Wrap(width);
      // Restores the width; -1 keeps the height the wrapped text has.
      s->SetSize(width, -1);
    }
  }
}

void CLayoutDialog::OnButton(int id, std::function<void()> handler) {
  // The event is not skipped, so a handler bound later for the same button runs instead of the
  // earlier one.
  if (auto* b = Control<wxButton>(id)) b->Bind(wxEVT_BUTTON, [handler](wxCommandEvent&) { handler(); });
}
