// Names for the accessible objects of controls that show no text of their
// own (bitmap buttons, entries beside a static label), set through the
// toolkit's accessibility layer found in the running process.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace vaultdesk {

void SetAccessibleName(wxWindow* window, const wxString& name);

// A borderless top-level window tells the window manager that it may be
// moved, sized, minimised and maximised (the toolkit allows nothing for a
// window without a border, so a maximise request is refused). Once its
// window exists (the toolkit may show a frame late).
void AllowWindowManagerActions(wxWindow* window);

}  // namespace vaultdesk
