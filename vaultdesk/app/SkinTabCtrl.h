// The skinned tab control: one native toggle button per tab (so keyboard,
// focus and screen readers work), dressed with images drawn from the tab
// model's rectangles, colours and border lines (pale lilac tabs, a lighter
// and larger selected tab, a hot tab under the pointer, bold captions in
// the pages' label colour), over a book of the pages in a near-white area
// with a thin blue-grey frame. A change of selection by program notifies
// as a click does. Main thread only.
#pragma once

#include "vaultdesk/shell/TabModel.h"

#include <wx/panel.h>
#include <wx/simplebook.h>
#include <wx/tglbtn.h>

#include <functional>
#include <memory>
#include <vector>

namespace vaultdesk {

class CSkinTabCtrl : public wxPanel {
 public:
  CSkinTabCtrl(wxWindow* parent, wxWindowID id, const wxPoint& at, const wxSize& size, const wxString& name);

  // The pages' parent: a page is made inside it, then added.
  wxWindow* PageParent() { return m_book; }
  void AddPage(wxWindow* page, const wxString& caption);
  int GetCurSel() const { return m_model ? m_model->Selection() : -1; }
  // Selects a tab; onSelChange hears of it, by program as by a click.
  void SetCurSel(int tab);
  std::function<void(int)> onSelChange;

  // The tab buttons, for the views' tests.
  const std::vector<wxBitmapToggleButton*>& Tabs() const { return m_tabs; }

 private:
  void Rebuild();
  void Dress();
  void OnPaint(wxPaintEvent&);
  void OnSize(wxSizeEvent&);

  std::vector<wxString> m_captions;
  std::unique_ptr<TabModel> m_model;
  std::vector<wxBitmapToggleButton*> m_tabs;
  wxSimplebook* m_book = nullptr;
  wxFont m_font;
};

}  // namespace vaultdesk
