// The bases of every page: CBaseFormView for the main window's pages and
// the wizard steps (a panel built from the page's layout on the near-white
// page colour, frame-style statics in the pages' blue), CBasePropertyPage
// for option pages (statics on the sheet's grey), and the Arial heading
// fonts both use.
#pragma once

#include "platform/resources/DialogLayouts.h"
#include "skinform/wx/SkinSheet.h"

#include <wx/font.h>
#include <wx/panel.h>

#include <map>

class wxImage;

namespace vaultdesk {

class CImageStatic;

inline constexpr unsigned kPageBackground = 0xFBFBFB;
inline constexpr unsigned kPropertyPageBackground = 0xF1F1F1;
inline constexpr unsigned kFrameTextColour = 0xA75B48;  // 0x00BBGGRR

// Arial, bold, 12 or 18 pixels high, from a window's own font.
wxFont MakeArialBoldFont(const wxFont& source);
wxFont MakeArialTitleFont(const wxFont& source);

class CBaseFormView : public wxPanel {
 public:
  // A page of `layout` inside `parent` (the container view).
  CBaseFormView(wxWindow* parent, const DialogTemplate& layout, const wxString& name);
  template <class T>
  T* Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : dynamic_cast<T*>(it->second);
  }
  wxFont CreateBoldFont() const { return MakeArialBoldFont(GetFont()); }
  wxFont CreateTitleFont() const { return MakeArialTitleFont(GetFont()); }
  // The control's rectangle in the page, from y 5 to y 30.
  wxRect GetTitleRect(int controlId) const;
  // The page's banner, shown in place of the template's picture control
  // `controlId` (at the top left when the template has none); a second
  // call replaces the first banner.
  CImageStatic* SetBanner(int controlId, const wxImage& image);
  CImageStatic* Banner() const { return m_banner; }
  int headerValue = 0;

 protected:
  std::map<int, wxWindow*> m_controls;
  CImageStatic* m_banner = nullptr;
};

class CBasePropertyPage : public skinform::CSkinPropertyPage {
 public:
  CBasePropertyPage(UINT templateId, const CString& caption);
  // A page over a layout built in code.
  CBasePropertyPage(const DialogTemplate& layout, const CString& caption);
  wxFont CreateBoldFont() const { return MakeArialBoldFont(GetFont()); }
  wxFont CreateTitleFont() const { return MakeArialTitleFont(GetFont()); }
  // Colours the statics once the sheet has made the page.
  void ColourStatics();
};

}  // namespace vaultdesk
