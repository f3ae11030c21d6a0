#include "skinform/wx/RowMenuWx.h"

#include "skinform/core/RowMenuPoint.h"

#include <wx/app.h>

#include <optional>

namespace skinform {

namespace {

std::optional<wxPoint>& Marked() {
  static std::optional<wxPoint> marked;
  return marked;
}

std::string& OpenMenu() {
  static std::string open;
  return open;
}

// Set while the menu is up: the popup's own loop answers the test hook.
class CMenuOnShow {
 public:
  CMenuOnShow(wxWindow* window, wxMenu& menu, int commandBase = 0) {
    std::string text = "window=" + window->GetName().utf8_string() + " items=";
    for (const wxMenuItem* item : menu.GetMenuItems()) {
      if (item->IsSeparator()) text += "0,";
      else text += std::to_string(item->GetId() + commandBase) + (item->IsEnabled() ? "+," : "-,");
    }
    OpenMenu() = text;
  }
  ~CMenuOnShow() { OpenMenu().clear(); }
  CMenuOnShow(const CMenuOnShow&) = delete;
  CMenuOnShow& operator=(const CMenuOnShow&) = delete;
};

MenuRect Of(const wxRect& r) { return {r.x, r.y, r.width, r.height}; }

// Where the menu goes in `window`'s client coordinates.
wxPoint PlaceIn(wxWindow* window) {
  return Marked() ? window->ScreenToClient(*Marked()) : wxDefaultPosition;
}

}  // namespace

wxPoint RowMenuScreenPoint(wxDataViewCtrl* view, const wxDataViewItem& item) {
  // The rows start below the header: at the first row in sight, when
  // there is one.
  const wxSize size = view->GetClientSize();
  MenuRect rows{0, 0, size.x, size.y};
  if (const wxDataViewItem top = view->GetTopItem(); top.IsOk()) {
    const wxRect first = view->GetItemRect(top);
    if (!first.IsEmpty() && first.y > 0 && first.y < size.y) {
      rows.y = first.y;
      rows.height = size.y - first.y;
    }
  }
  const MenuPoint at = RowMenuPoint(Of(view->GetItemRect(item)), rows);
  return view->ClientToScreen(wxPoint(at.x, at.y));
}

CRowMenuAt::CRowMenuAt(const wxPoint& screen) { Marked() = screen; }

CRowMenuAt::~CRowMenuAt() { Marked().reset(); }

void RowMenuAtUntilIdle(const wxPoint& screen) {
  Marked() = screen;
  if (wxTheApp) wxTheApp->CallAfter([] { Marked().reset(); });
}

void PopupRowMenu(wxWindow* window, wxMenu& menu) {
  const wxPoint at = PlaceIn(window);
  // Taken: a menu opened from this one's items goes where its own way
  // puts it.
  Marked().reset();
  const CMenuOnShow shown(window, menu);
  window->PopupMenu(&menu, at);
}

int RowMenuSelection(wxWindow* window, wxMenu& menu, int commandBase) {
  const wxPoint at = PlaceIn(window);
  Marked().reset();
  const CMenuOnShow shown(window, menu, commandBase);
  return window->GetPopupMenuSelectionFromUser(menu, at);
}

std::string OpenRowMenu() { return OpenMenu(); }

}  // namespace skinform
