// A browse pane's context menu shown as a native popup: the controller's
// items (BrowseMenus.h) with their texts and enabled states, at the row in
// focus when a key opened it, at the pointer otherwise (RowMenuWx). The
// chosen command comes back, 0 when none was chosen. Main thread only.
#pragma once

#include "skinform/wx/RowMenuWx.h"
#include "vaultdesk/locations/BrowseMenus.h"

#include <wx/menu.h>

#include <vector>

namespace vaultdesk {

// The commands are above the toolkit's highest menu id: each item's id is
// its command less this.
inline constexpr int kBrowseMenuIdBase = 32000;

inline UINT ChooseFromBrowseMenu(wxWindow* window, const std::vector<BrowseMenuItem>& items) {
  wxMenu menu;
  for (const BrowseMenuItem& item : items) {
    if (!item.command) {
      menu.AppendSeparator();
      continue;
    }
    const int id = static_cast<int>(item.command) - kBrowseMenuIdBase;
    menu.Append(id, wxString::FromUTF8(BrowseMenuText(item.command)));
    menu.Enable(id, item.enabled);
  }
  const int chosen = skinform::RowMenuSelection(window, menu, kBrowseMenuIdBase);
  return chosen == wxID_NONE || chosen <= 0 ? 0 : static_cast<UINT>(chosen + kBrowseMenuIdBase);
}

}  // namespace vaultdesk
