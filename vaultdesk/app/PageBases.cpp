/*
 * Builds a page's controls from its layout and keeps them in a map by control id, which is then
 * used to colour the statics, to find a heading's rectangle and to put a banner where a picture
 * control stood. Colours are kept as 0x00BBGGRR numbers and become wxColour at the point of use.
 * Option pages hold no such map, so their statics are found among the window's children.
 */
#include "vaultdesk/app/PageBases.h"

#include "skinform/wx/LayoutDialog.h"
#include "vaultdesk/controls/panes/BannerStatics.h"

#include <wx/stattext.h>
#include <wx/statbox.h>

namespace vaultdesk {

namespace {

// Red is the low byte: 0xA75B48 gives red 0x48, green 0x5B and blue 0xA7.
wxColour FromRef(unsigned c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

wxFont Arial(const wxFont& source, int pixels) {
  wxFont font = source.IsOk() ? source : *wxNORMAL_FONT;
  font.SetFaceName("Arial");
  font.SetWeight(wxFONTWEIGHT_BOLD);
  // Width 0 leaves the width to the platform, to suit the height.
  font.SetPixelSize(wxSize(0, pixels));
  return font;
}

// Frame-style statics (the three lowest style bits all set) in the pages' blue.
void Colour(const std::map<int, wxWindow*>& controls, const DialogTemplate& layout, unsigned background) {
  for (const DialogControl& c : layout.controls) {
    auto it = controls.find(c.id);
    if (it == controls.end()) continue;
    wxWindow* w = it->second;
    const bool frame = (c.kind == DialogControlKind::Static || c.kind == DialogControlKind::Group) &&
                       (c.style & 7) == 7;
    if (c.kind == DialogControlKind::Static || c.kind == DialogControlKind::Group) {
      w->SetBackgroundColour(FromRef(background));
      // Control 1 gets the blue text without the frame bits too, but only as a static or a group.
      if (frame || c.id == 1) w->SetForegroundColour(FromRef(kFrameTextColour));
    }
  }
}

}  // namespace

wxFont MakeArialBoldFont(const wxFont& source) { return Arial(source, 12); }
wxFont MakeArialTitleFont(const wxFont& source) { return Arial(source, 18); }

CBaseFormView::CBaseFormView(wxWindow* parent, const DialogTemplate& layout, const wxString& name)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL, name) {
  SetBackgroundColour(FromRef(kPageBackground));
  m_controls = BuildLayoutControls(*this, layout, wxPoint(0, 0));
  Colour(m_controls, layout, kPageBackground);
}

wxRect CBaseFormView::GetTitleRect(int controlId) const {
  auto it = m_controls.find(controlId);
  if (it == m_controls.end()) return wxRect();
  const wxRect r = it->second->GetRect();
  return wxRect(r.x, 5, r.width, 25);
}

CImageStatic* CBaseFormView::SetBanner(int controlId, const wxImage& image) {
  wxPoint at(0, 0);
  if (auto it = m_controls.find(controlId); it != m_controls.end()) {
    at = it->second->GetPosition();
    it->second->Hide();
  }
  // The template's control stays in the map, only hidden, so a second call finds the same position
  // for the new banner.
  if (m_banner) m_banner->Destroy();
  m_banner = new CImageStatic(this, controlId, image, at);
  return m_banner;
}

CBasePropertyPage::CBasePropertyPage(UINT templateId, const CString& caption)
    : CSkinPropertyPage(templateId, caption) {}

CBasePropertyPage::CBasePropertyPage(const DialogTemplate& layout, const CString& caption)
    : CSkinPropertyPage(layout, caption) {}

// Reaches direct children only, not a static inside a nested panel.
void CBasePropertyPage::ColourStatics() {
  for (wxWindow* child : GetChildren())
    if (dynamic_cast<wxStaticText*>(child)) child->SetBackgroundColour(FromRef(kPropertyPageBackground));
}

}  // namespace vaultdesk
