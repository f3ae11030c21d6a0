// The skinned push button of the pages: a native button (focus, keyboard,
// screen readers) showing a face per state drawn from the skin bitmaps
// 9011 to 9014 stretched by nine slices, the caption centred and
// word-wrapped on it and kept as the button's accessible name.
#pragma once

#include "vaultdesk/shell/XpButton.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/image.h>

namespace vaultdesk {

class CXpButton : public wxButton {
 public:
  CXpButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at, const wxSize& size);
  // The face of bitmap `bitmapId` at `size` with the caption drawn on it.
  static wxBitmap Face(const wxSize& size, UINT bitmapId, const wxString& label, const wxFont& font,
                       bool disabled, bool stretchAll = false);
  // `image` drawn to `size` by nine slices (no caption).
  static wxImage Stretched(const wxImage& image, const wxSize& size, bool stretchAll = false);
  bool SetFont(const wxFont& font) override;
  void SetLabel(const wxString& label) override;
  wxString GetLabel() const override { return m_text; }

 private:
  void MakeFaces();
  wxSize m_faceSize;
  wxString m_text;  // the toolkit keeps no label on a button without text
};

}  // namespace vaultdesk
