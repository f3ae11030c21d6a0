// The context menu of a list's or tree's row where the way it was opened
// puts it: at the row in focus when a key opened it, at the pointer when
// the mouse did. The program's row menu keys (the Menu key, Shift+F10,
// Enter on a row whose activation opens its menu) mark where the next row
// menu goes while the list's own menu handler runs; every row menu opens
// through PopupRowMenu or RowMenuSelection, which take that place or, with
// none marked, the pointer's. Main thread only.
#pragma once

#include <wx/dataview.h>
#include <wx/menu.h>

#include <string>

namespace skinform {

// The place, on the screen, for a menu of `item` opened by key: below the
// row at its left end, kept in the rows the view shows (RowMenuPoint).
wxPoint RowMenuScreenPoint(wxDataViewCtrl* view, const wxDataViewItem& item);

// While one lives, the next row menu opens at `screen`; none is marked
// once it goes.
class CRowMenuAt {
 public:
  explicit CRowMenuAt(const wxPoint& screen);
  ~CRowMenuAt();
  CRowMenuAt(const CRowMenuAt&) = delete;
  CRowMenuAt& operator=(const CRowMenuAt&) = delete;
};

// Row menus open at `screen` until the events now waiting have been
// handled (a key whose handling, later in the same turn, opens the menu).
void RowMenuAtUntilIdle(const wxPoint& screen);

// Shows `menu` over `window` at the marked place, else at the pointer.
void PopupRowMenu(wxWindow* window, wxMenu& menu);
// The same, answering the chosen item's id (wxID_NONE when none).
// `commandBase` is what the items' ids are short of the commands they
// stand for (the toolkit takes ids below 32767 only); the test hook reads
// the commands.
int RowMenuSelection(wxWindow* window, wxMenu& menu, int commandBase = 0);

// The row menu on show, for a test hook: "window=<name> items=<id>+|-,..."
// (the command of each item, "-" after a disabled one's, "0" for a
// separator); empty while none is open.
std::string OpenRowMenu();

}  // namespace skinform
