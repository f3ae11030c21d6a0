// The page banner (a picture whose magenta pixels let the page show
// through) and the section title line (a bold 15-pixel Arial title over a
// 3-pixel line fading from blue to almost white; TitleLineModel's rules).
// The title is a native label, so screen readers read it.
#pragma once

#include "vaultdesk/shell/TitleLine.h"

#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/window.h>

namespace vaultdesk {

// Magenta (0xFF00FF) as the transparent colour.
wxBitmap MaskedBanner(const wxImage& image);

class CImageStatic : public wxStaticBitmap {
 public:
  // Shows `image` at the top left in its own size; an image that is not
  // valid shows nothing.
  CImageStatic(wxWindow* parent, wxWindowID id, const wxImage& image, const wxPoint& pos = wxDefaultPosition,
               const wxString& name = "banner");
};

// Arial (through fontconfig's match), bold, 15 pixels high.
wxFont MakeTitleLineFont();

class CColorLineStatic : public wxWindow {
  wxDECLARE_CLASS(CColorLineStatic);

 public:
  CColorLineStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& pos, const wxSize& size,
                   const wxString& name = "title-line");
  // Widens the control when the title is wider than its text rectangle.
  void SetTitle(const wxString& text);
  const TitleLineModel& Model() const { return m_model; }
  wxStaticText* Label() const { return m_label; }
  // A title is read, never operated: no stop of the keyboard.
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

 private:
  void Place();
  void OnPaint(wxPaintEvent&);

  TitleLineModel m_model;
  wxStaticText* m_label = nullptr;
};

}  // namespace vaultdesk
