#include "vaultdesk/app/TabOrder.h"

#include <wx/control.h>
#include <wx/radiobut.h>
#include <wx/window.h>

namespace vaultdesk {

CTabChainKeeper::CTabChainKeeper() { wxEvtHandler::AddFilter(this); }

CTabChainKeeper::~CTabChainKeeper() { wxEvtHandler::RemoveFilter(this); }

int CTabChainKeeper::FilterEvent(wxEvent& event) {
  if (event.GetEventType() == wxEVT_SHOW || event.GetEventType() == wxEVT_CREATE) {
    auto* window = dynamic_cast<wxWindow*>(event.GetEventObject());
    // Whether a panel counts as focusable follows what it shows (a window
    // shown, hidden or made on show), up to the top-level window.
    for (wxWindow* at = window; at && !at->IsTopLevel() && !at->IsBeingDeleted(); at = at->GetParent())
      RenewTabChain(at->GetParent());
  }
  return Event_Skip;
}

void RenewTabChain(wxWindow* window) {
#ifdef __WXGTK__
  // The toolkit's own mark for a chain to build again at the next idle.
  if (window) window->m_dirtyTabOrder = true;
#else
  (void)window;
#endif
}

bool FocusFirstControl(wxWindow* page) {
  if (!page || !page->IsShownOnScreen() || !page->IsEnabled()) return false;
  for (wxWindow* child : page->GetChildren()) {
    if (child->IsTopLevel() || !child->IsShown() || !child->IsEnabled()) continue;
    // A control takes the keyboard itself; a panel or a group box passes it
    // to its first control.
    if (dynamic_cast<wxControl*>(child) && child->IsFocusable() && child->AcceptsFocusFromKeyboard()) {
      wxWindow* control = child;
      // A group of radio buttons is entered at its chosen one, as Tab
      // enters it.
      if (auto* radio = dynamic_cast<wxRadioButton*>(child))
        for (wxRadioButton* other = radio->GetFirstInGroup(); other; other = other->GetNextInGroup())
          if (other->GetValue() && other->IsShown() && other->IsEnabled()) control = other;
      control->SetFocusFromKbd();
      return true;
    }
    if (FocusFirstControl(child)) return true;
  }
  return false;
}

}  // namespace vaultdesk
