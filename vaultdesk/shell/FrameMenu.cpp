/*
 * Holds the menu bar and the shortcut keys as tables built on first use, and decides whether a
 * command may run now. Menu choices and command shortcuts both end in FrameMenuModel::State, which
 * combines the list of handled commands with the frame model's own rules, so mouse and keyboard
 * agree. Step shortcuts carry no command and are judged by the state of their step button instead.
 * The model keeps only a reference to the frame, which must outlive it.
 */
#include "vaultdesk/shell/FrameMenu.h"

#include "vaultdesk/shell/ToolbarModel.h"

#include <algorithm>
#include <array>

namespace vaultdesk {

// Choose addresses this table by column and item position, separators included, so a menu built
// from it must count the separators too.
const std::vector<FrameMenuColumn>& FrameMenuColumns() {
  static const std::vector<FrameMenuColumn> menus = {
      {"&File", {{922, "&New task..."}, {57601, "&Open job..."}, {57603, "&Save"}, {57604, "Save &as..."}, {0, ""},
                 {57665, "E&xit"}}},
      {"&View", {{32771, "&Backup"}, {32772, "&Restore"}, {32773, "&Compare"}, {32766, "&Migration"},
                 {32769, "&Job manager"}, {32767, "&Utilities"}, {32791, "Re&ports"}, {0, ""}, {32786, "R&efresh"}}},
      {"&Tools", {{32797, "&Erase media..."}, {32807, "&Write speed..."}, {32798, "&Disc file list..."}, {0, ""},
                  {32840, "Start the &tray program"}, {32812, "&Update the product"}}},
      {"&Help", {{32806, "Technical &support"}, {32808, "Product &home page"}, {32809, "&Download page"},
                 {32832, "&Frequently asked questions"}, {32794, "&Program folder"}, {0, ""}, {57664, "&About..."}}},
  };
  return menus;
}

std::string WithoutMnemonic(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '&') {
      // A single mark is dropped and the letter after it is kept by the next round; for "&&" the
      // step forward lets the second '&' through. A mark at the very end meets the terminator and
      // is dropped.
      if (p[1] != '&') continue;
      ++p;
    }
    out += *p;
  }
  return out;
}

char MnemonicOf(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (*p != '&') continue;
    // Both characters of "&&" are passed over, or the second would be taken for a mark. "E&xit"
    // gives 'x'; a mark at the end of the text gives 0.
    if (p[1] == '&') {
      ++p;
      continue;
    }
    const char c = p[1];
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
  }
  return 0;
}

const std::vector<FrameShortcut>& FrameShortcuts() {
  static const std::vector<FrameShortcut> keys = [] {
    // The menu items' keys first: a command with two keys shows the first
    // in its menu.
    std::vector<FrameShortcut> list = {
        {{kKeyCtrl, 'N'}, 922, 0},
        {{kKeyCtrl, 'O'}, 57601, 0},
        {{kKeyCtrl, 'S'}, 57603, 0},
        {{kKeyCtrl | kKeyShift, 'S'}, 57604, 0},
        {{kKeyCtrl, 'Q'}, 57665, 0},
    };
    // Alt and the toolbar button's place from the left, as a notebook's
    // tabs take them; a button without a command in the frame gets none.
    for (size_t i = 0; i < std::size(kToolbarCommands) && i < 9; ++i)
      if (FrameHandlesCommand(kToolbarCommands[i]))
        list.push_back({{kKeyAlt, static_cast<char>('1' + i)}, kToolbarCommands[i], 0});
    // These entries have command 0, which is what tells them from the command shortcuts in StepKey
    // and ShortcutActs.
    for (int step = 1; step <= 6; ++step) list.push_back({{kKeyCtrl, static_cast<char>('0' + step)}, 0, step});
    return list;
  }();
  return keys;
}

// The modifiers are added in a fixed order whatever the order they were combined in: Ctrl and
// Shift with 'S' always gives "Shift+Ctrl+S".
std::string KeyText(const FrameKey& key) {
  if (!key.key) return {};
  std::string text;
  if (key.modifiers & kKeyShift) text += "Shift+";
  if (key.modifiers & kKeyCtrl) text += "Ctrl+";
  if (key.modifiers & kKeyAlt) text += "Alt+";
  return text + key.key;
}

// The first match wins, so the order of the list decides which key is shown. The test for a
// nonzero command keeps 0 from matching the step shortcuts.
FrameKey CommandKey(UINT command) {
  for (const FrameShortcut& s : FrameShortcuts())
    if (command && s.command == command) return s.key;
  return {};
}

// Command shortcuts hold step 0, so without the test on the command, step 0 would get the key of
// the first menu command.
FrameKey StepKey(int step) {
  for (const FrameShortcut& s : FrameShortcuts())
    if (!s.command && s.step == step) return s.key;
  return {};
}

std::string TipWithKey(const std::string& tip, const FrameKey& key) {
  if (!key.key) return tip;
  return tip.empty() ? KeyText(key) : tip + " (" + KeyText(key) + ")";
}

// A new command must be added here as well as to the menu or toolbar: State disables whatever is
// missing from this list, and the toolbar gets no Alt key for it.
bool FrameHandlesCommand(UINT command) {
  static constexpr std::array<UINT, 25> handled = {32771, 32772, 32773, 32766, 32769, 32767, 32791, 922,
                                                   57601, 57603, 57604, 57665, 57664, 32806, 32808, 32809,
                                                   32832, 32794, 32840, 32793, 32812, 32797, 32807, 32798,
                                                   32786};
  return std::find(handled.begin(), handled.end(), command) != handled.end();
}

namespace {

// The page type each View item shows.
int PageTypeOf(UINT command) {
  switch (command) {
    case 32771: return 1;
    case 32772: return 2;
    case 32773: return 3;
    case 32766: return 15;
    case 32769: return 14;
    case 32767: return 16;
    default: return -1;
  }
}

}  // namespace

FrameMenuItemState FrameMenuModel::State(UINT command) const {
  FrameMenuItemState state;
  if (command == 0) return state;
  // Both callbacks are optional; without them the frame's rules see no writers and no continuous
  // job.
  const size_t writers = m_writers ? m_writers() : 0;
  const bool continuous = m_continuous && m_continuous();
  state.enabled = FrameHandlesCommand(command) && m_frame.IsCommandEnabled(command, continuous, writers);
  state.checked = PageTypeOf(command) == m_frame.PageType();
  return state;
}

bool FrameMenuModel::Checkable(UINT command) { return PageTypeOf(command) >= 0; }

// Separators need no test of their own: their command is 0, for which State answers disabled.
UINT FrameMenuModel::Choose(size_t column, size_t item) const {
  const auto& columns = FrameMenuColumns();
  if (column >= columns.size() || item >= columns[column].items.size()) return 0;
  const UINT command = columns[column].items[item].command;
  return State(command).enabled ? command : 0;
}

bool FrameMenuModel::ShortcutActs(size_t index) const {
  const auto& keys = FrameShortcuts();
  if (index >= keys.size()) return false;
  const FrameShortcut& s = keys[index];
  if (s.command) return State(s.command).enabled;
  if (s.step < 1 || s.step > 6) return false;
  const int state = m_frame.ButtonState(s.step);
  // Compares against the two blocking states only, so every other state of a step button lets its
  // key act.
  return state != kStepHidden && state != kStepDisabled;
}

}  // namespace vaultdesk
