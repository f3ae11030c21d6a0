// The main frame's menu without its windows: the columns of the bar and
// their items, and each item's state as the frame's update rules give it
// (enabled, checked). A command the frame has no handler for is disabled,
// and choosing a disabled item or a separator posts nothing. Also the
// frame's shortcut keys: the menu items' accelerators, Alt with a digit for
// the toolbar's buttons and Ctrl with a digit for the step buttons.
#pragma once

#include "vaultdesk/shell/MainFrameModel.h"

#include <functional>
#include <string>
#include <vector>

namespace vaultdesk {

// Titles and texts mark their mnemonic letter with '&' ("&File"); "&&" is
// a plain '&'.
struct FrameMenuItem {
  UINT command;  // 0: a separator
  const char* text;
};
struct FrameMenuColumn {
  const char* title;
  std::vector<FrameMenuItem> items;
};
const std::vector<FrameMenuColumn>& FrameMenuColumns();

// A text without its mnemonic marks ("E&xit" -> "Exit").
std::string WithoutMnemonic(const char* text);
// The lower-case letter after the first single '&', 0 when there is none.
char MnemonicOf(const char* text);

// A key with its modifiers: `key` is 'A' to 'Z' or '0' to '9', 0 for none.
enum FrameKeyModifier : unsigned { kKeyCtrl = 1, kKeyShift = 2, kKeyAlt = 4 };
struct FrameKey {
  unsigned modifiers = 0;
  char key = 0;
  bool operator==(const FrameKey&) const = default;
};
// What a shortcut runs: a frame command, or the step button `step` (1 to 6)
// when `command` is 0.
struct FrameShortcut {
  FrameKey key;
  UINT command = 0;
  int step = 0;
};
// Every shortcut of the frame; no key appears twice.
const std::vector<FrameShortcut>& FrameShortcuts();
// "Shift+Ctrl+S" as GTK programs write a key; empty for no key.
std::string KeyText(const FrameKey& key);
// The key of a command (a menu item or a toolbar button) or of a step
// button; no key (0) when it has none.
FrameKey CommandKey(UINT command);
FrameKey StepKey(int step);
// A tip with its key after it, "Backup (Alt+2)"; the tip alone without one.
std::string TipWithKey(const std::string& tip, const FrameKey& key);

// Whether the frame has a handler for a command.
bool FrameHandlesCommand(UINT command);

struct FrameMenuItemState {
  bool enabled = false;
  bool checked = false;
};

class FrameMenuModel {
 public:
  FrameMenuModel(const MainFrameModel& frame, std::function<size_t()> writers = {},
                 std::function<bool()> continuousJob = {})
      : m_frame(frame), m_writers(std::move(writers)), m_continuous(std::move(continuousJob)) {}

  FrameMenuItemState State(UINT command) const;
  // Whether an item shows a check mark at all (the View items of a page).
  static bool Checkable(UINT command);
  // The command that choosing item `item` of column `column` posts; 0 for
  // a separator, a disabled item or a place beyond the menu.
  UINT Choose(size_t column, size_t item) const;
  // Whether shortcut `index` of FrameShortcuts() acts now: its command is
  // enabled, or its step button is shown and enabled. A key the person
  // cannot use with the mouse does nothing by the keyboard either.
  bool ShortcutActs(size_t index) const;

 private:
  const MainFrameModel& m_frame;
  std::function<size_t()> m_writers;
  std::function<bool()> m_continuous;
};

}  // namespace vaultdesk
