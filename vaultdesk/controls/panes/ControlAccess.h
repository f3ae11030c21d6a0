// Names and descriptions for screen readers on windows that have no text
// of their own, through the toolkit's accessible object.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace vaultdesk {

void SetControlAccessibleName(wxWindow* window, const wxString& name);
// The same on a toolkit widget (a GtkWidget*) that is not a window's own.
void SetWidgetAccessibleName(void* widget, const wxString& name);
// The tip's text on the control it belongs to, as its description (and
// its help text).
void SetControlAccessibleDescription(wxWindow* window, const wxString& description);

}  // namespace vaultdesk
