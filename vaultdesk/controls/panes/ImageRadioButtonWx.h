// The picture radio button as a native toggle button (keyboard focus,
// space to choose, a radio button for screen readers, its caption as its
// name) whose face is the skin bitmap CImageRadioButton picks for the
// state, stretched to the button, the mask's white left transparent, the
// caption written on it. Clicks outside the mask's outline do not reach it.
// A click that chooses it sends the usual wxEVT_TOGGLEBUTTON to the
// parent; GetCheck says the state. Main thread only.
#pragma once

#include "vaultdesk/controls/panes/ImageRadioButton.h"

#include <wx/image.h>
#include <wx/tglbtn.h>

namespace vaultdesk {

class CImageRadioButtonWx : public wxBitmapToggleButton {
 public:
  CImageRadioButtonWx(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at, const wxSize& size,
                      int kind = kImageButtonRadio, const wxString& name = wxString());
  ~CImageRadioButtonWx() override;

  // Skin bitmap ids ("RADIO<id>" of the skin), 0 for none; see
  // CImageRadioButton::SetBitmaps.
  void SetBitmaps(UINT normal, UINT chosen, UINT hovered = 0, UINT disabled = 0, UINT focused = 0, UINT mask = 0,
                  int style = kImageDrawStretch, int edge = 0, int inset = 0);
  // The button's group: marking one clears the others.
  void SetGroup(CImageRadioGroup* group) { m_logic.SetGroup(group); }
  int GetCheck() const { return m_logic.GetCheck(); }
  void SetCheck(int check);
  CImageRadioButton& Logic() { return m_logic; }

  // The toolkit's value and the button's check state are one: setting
  // either marks (and clears the group) or clears.
  void SetValue(bool state) override;
  bool Enable(bool enable = true) override;
  void SetLabel(const wxString& label) override;
  wxString GetLabel() const override { return m_text; }
  // The width at which the caption shows whole in the button's letters at
  // its present height.
  int FittingWidth() const;

  // The face the button shows now (what a test or a screenshot compares).
  wxImage CurrentFace() const { return m_face; }

 private:
  void OnToggle(wxCommandEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeave(wxMouseEvent& event);
  void OnFocus(wxFocusEvent& event);
  void OnSize(wxSizeEvent& event);
  void Redraw();
  bool InsideOutline(const wxPoint& at) const;

  CImageRadioButton m_logic;
  wxString m_text;
  wxImage m_face;
};

}  // namespace vaultdesk
