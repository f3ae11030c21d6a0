#include "vaultdesk/app/RowMenuKeys.h"

#include "skinform/wx/RowMenuWx.h"

#include <wx/dataview.h>
#include <wx/event.h>
#include <wx/eventfilter.h>

namespace vaultdesk {

namespace {

// The list or tree a key went to: the control itself or one of its inner
// windows. dynamic_cast, as wxDynamicCast casts down before it checks the
// class, which is undefined for any other window (a radio button with
// Enter on it).
wxDataViewCtrl* ViewOf(wxObject* object) {
  for (auto* window = dynamic_cast<wxWindow*>(object); window && !window->IsTopLevel(); window = window->GetParent())
    if (auto* view = dynamic_cast<wxDataViewCtrl*>(window)) return view;
  return nullptr;
}

}  // namespace

struct CRowMenuKeys::Filter : wxEventFilter {
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() != wxEVT_KEY_DOWN) return Event_Skip;
    const auto& key = static_cast<wxKeyEvent&>(event);
    const int code = key.GetKeyCode();
    if ((code == WXK_RETURN || code == WXK_NUMPAD_ENTER) && key.GetModifiers() == wxMOD_NONE) {
      // A list whose rows' activation opens their menu opens it at the
      // row too; the key goes on to the list.
      if (wxDataViewCtrl* view = ViewOf(event.GetEventObject()))
        if (const wxDataViewItem item = view->GetCurrentItem(); item.IsOk())
          skinform::RowMenuAtUntilIdle(skinform::RowMenuScreenPoint(view, item));
      return Event_Skip;
    }
    const bool menuKey = ((code == WXK_MENU || code == WXK_WINDOWS_MENU) && key.GetModifiers() == wxMOD_NONE) ||
                         (code == WXK_F10 && key.GetModifiers() == wxMOD_SHIFT);
    if (!menuKey) return Event_Skip;
    wxDataViewCtrl* view = ViewOf(event.GetEventObject());
    if (!view) return Event_Skip;
    wxDataViewItem item = view->GetCurrentItem();
    if (!item.IsOk()) item = view->GetSelection();
    // No row in focus: the key goes on as it would.
    if (!item.IsOk()) return Event_Skip;
    // The event a right click on the row sends, so each list's own menu
    // rules decide what opens; it opens at the row, not at the pointer.
    const skinform::CRowMenuAt at(skinform::RowMenuScreenPoint(view, item));
    wxDataViewEvent menu(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, view, item);
    view->HandleWindowEvent(menu);
    return Event_Processed;
  }
};

CRowMenuKeys::CRowMenuKeys() : m_filter(std::make_unique<Filter>()) { wxEvtHandler::AddFilter(m_filter.get()); }

CRowMenuKeys::~CRowMenuKeys() { wxEvtHandler::RemoveFilter(m_filter.get()); }

}  // namespace vaultdesk
