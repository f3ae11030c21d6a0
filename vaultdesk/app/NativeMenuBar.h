// The main frame's menu bar as the toolkit's own menu bar, placed in the
// skin's menu band: F10 opens its first menu, Alt and a title's underlined
// letter open that menu, the arrows and Escape walk and close it, the items
// show their shortcut keys, and screen readers read it with the menu bar
// role; the frame's shortcut keys go through the window's key table. The
// menus, the items' states and the keys come from FrameMenu; this class
// builds the widgets and forwards a chosen item or key. Main thread only.
#pragma once

#include "vaultdesk/shell/FrameMenu.h"

#include <wx/window.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vaultdesk {

class CNativeMenuBar {
 public:
  // `state` answers an item's state when its menu opens; `run` gets the
  // command of a chosen enabled item, after the menu has closed.
  CNativeMenuBar(wxWindow* parent, std::function<FrameMenuItemState(UINT)> state, std::function<void(UINT)> run);
  ~CNativeMenuBar();
  CNativeMenuBar(const CNativeMenuBar&) = delete;
  CNativeMenuBar& operator=(const CNativeMenuBar&) = delete;

  // The bar's window, null when the toolkit's menu functions are missing.
  wxWindow* Window() const { return m_window; }
  // Whether the bar's colours follow the skin: "r,g,b" of its text and
  // background.
  void SetColours(const wxColour& background, const wxColour& text);
  // Each title's place on the screen and whether its menu is open, and the
  // open menu's items ("+" enabled, "*" checked), as lines
  // "menu <title> rect=x,y,w,h open=0|1 items=<command>+*,...".
  std::string Describe() const;
  // The frame's shortcut keys (FrameShortcuts) in the window's key table:
  // `onKey` gets a pressed key's place in that table and answers whether
  // it acted (a key that did not goes on to the control in focus).
  void InstallShortcuts(std::function<bool(size_t)> onKey);

 private:
  struct Entry;
  struct Title;
  struct Key;
  void UpdateStates();

  wxWindow* m_window = nullptr;
  void* m_bar = nullptr;
  void* m_css = nullptr;
  std::function<FrameMenuItemState(UINT)> m_state;
  std::function<void(UINT)> m_run;
  std::vector<std::unique_ptr<Entry>> m_entries;
  std::vector<std::unique_ptr<Title>> m_titles;
  bool m_updating = false;
  void* m_keys = nullptr;
  void* m_keyWindow = nullptr;
  std::vector<std::unique_ptr<Key>> m_keyData;
  std::function<bool(size_t)> m_onKey;
  // Cleared when the bar goes: a command queued to run after its menu
  // closed then finds no bar.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace vaultdesk
