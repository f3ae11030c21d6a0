// The keyboard's order on GTK. The toolkit hands each container's focus
// chain to GTK once, leaving out a child panel that had nothing it could
// focus at that moment (a page still hidden, a step not made yet), and
// never looks again: such a page stays out of Tab for good. CTabChainKeeper
// has the chains of a shown, hidden or new window's parents made again on
// the next idle, so what shows later is in the order. Main thread only.
#pragma once

#include <wx/eventfilter.h>

class wxWindow;

namespace vaultdesk {

class CTabChainKeeper : public wxEventFilter {
 public:
  CTabChainKeeper();
  ~CTabChainKeeper() override;
  CTabChainKeeper(const CTabChainKeeper&) = delete;
  CTabChainKeeper& operator=(const CTabChainKeeper&) = delete;
  int FilterEvent(wxEvent& event) override;
};

// The GTK focus chain of `window`'s children is made again on the next idle.
void RenewTabChain(wxWindow* window);

// Gives the keyboard to the first control of `page` a person can reach by
// Tab (in the order Tab takes); false when it has none on show.
bool FocusFirstControl(wxWindow* page);

}  // namespace vaultdesk
