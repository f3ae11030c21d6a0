// The keys a GTK tree takes, pressed one by one on the focused tree of a
// program on the shared test desktop (xdotool through the X server, as a
// keyboard gives them), the program asked after each whether it still
// answers. A key that hangs the program fails the case after the one
// look's time-out instead of holding the suite.
#pragma once

#include "testing/X11Session.h"

#include <functional>
#include <string>
#include <vector>

namespace keepline::testing {

// Arrows and Shift+arrows, the expand and collapse keys ("*" and Shift+Right
// open every level below the row in GTK), Space, Enter, Home, End, the page
// keys and a name typed (GTK's search entry, closed again with Escape).
inline const std::vector<std::string>& GtkTreeKeys() {
  static const std::vector<std::string> keys = {
      "Right",     "shift+Right", "Down",        "Right",  "shift+Right", "asterisk", "KP_Multiply", "shift+plus",
      "Up",        "Left",        "shift+Left",  "plus",   "minus",       "KP_Add",   "KP_Subtract", "shift+Down",
      "shift+Up",  "space",       "space",       "Return", "End",         "Home",     "Page_Down",   "Page_Up",
      "BackSpace", "d",           "a",           "Escape", "ctrl+f",      "Escape",   "Down",        "shift+Right"};
  return keys;
}

// Presses each of `keys` in turn; after each, `answers` (a look through the
// program's test hook, with its own time-out) must hold. Empty when all
// did; else the key after which the program stopped answering (or xdotool
// failed). `pressed` (may be null) hears of each key once it was answered.
inline std::string PressKeysWhileAnswering(const X11Session& desktop, const std::vector<std::string>& keys,
                                           const std::function<bool()>& answers,
                                           const std::function<void(const std::string&)>& pressed = nullptr) {
  for (const std::string& key : keys) {
    const ProgramResult r = desktop.Run({"xdotool", "key", "--clearmodifiers", key}, 20);
    if (r.exitCode != 0) return key + " (xdotool: " + r.output + ")";
    if (!answers()) return key;
    if (pressed) pressed(key);
  }
  return {};
}

}  // namespace keepline::testing
