// The keys of a native tree control over a model that lists an item when
// it opens. GTK's tree opens every level below the cursor row at once on
// Shift+Right, Ctrl+Shift+Right, "*" and their keypad forms (and Shift with
// the keypad's "+"): over such a model that lists a whole disk (through
// every link and every pseudo file system) in one key press, and the
// program stops answering.
// The control takes those keys itself instead and opens the levels
// lazily (CLazyDeepExpand): one item per turn of the event loop, at most
// its limit, stopped by any other key, a click, a collapse or the model
// being emptied or losing an item. Every other key stays the toolkit's.
#pragma once

#include <wx/dataview.h>

#include <functional>

namespace skinform {

// Whether a key-down event is one GTK's tree takes for "open every level".
bool IsOpenEveryLevelKey(const wxKeyEvent& event);

// Installs the lazy opening on `control` (its model associated already);
// the control owns what it needs and may go at any time. An item
// `keepShut` names (a link the tree may have listed one level of, for a
// stored selection below it) is neither opened nor walked below by it.
void UseLazyDeepExpand(wxDataViewCtrl* control, std::function<bool(const wxDataViewItem&)> keepShut = {});

}  // namespace skinform
