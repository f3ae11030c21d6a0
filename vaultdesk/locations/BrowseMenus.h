// The context menus of the browse panes, as their controllers answer them:
// the live file list's (check, uncheck, refresh) and the My Profile tree's
// and list's (check, uncheck, refresh, up, back, forward). Each item is a
// command with its enabled state; a zero command is a separator. The wx
// views show the items and hand the chosen command back. No toolkit here.
#pragma once

#include "platform/core/Win32Types.h"

#include <vector>

namespace vaultdesk {

inline constexpr UINT kBrowseCheck = 32712;
inline constexpr UINT kBrowseUncheck = 32713;
inline constexpr UINT kBrowseRefresh = 32786;
inline constexpr UINT kBrowseUp = 32782;
inline constexpr UINT kBrowseBack = 32780;
inline constexpr UINT kBrowseForward = 32781;

struct BrowseMenuItem {
  UINT command = 0;  // 0: a separator
  bool enabled = false;
  bool operator==(const BrowseMenuItem&) const = default;
};

// The item's text with its mnemonic ("&Check"); empty for a separator.
inline const char* BrowseMenuText(UINT command) {
  switch (command) {
    case kBrowseCheck: return "&Check";
    case kBrowseUncheck: return "&Uncheck";
    case kBrowseRefresh: return "&Refresh";
    case kBrowseUp: return "U&p";
    case kBrowseBack: return "&Back";
    case kBrowseForward: return "&Forward";
    default: return "";
  }
}

}  // namespace vaultdesk
