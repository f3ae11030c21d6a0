// Names for the accessible objects of controls that show no text of their
// own (bitmap buttons, entries beside a static label), set through the
// toolkit's accessibility layer found in the running process.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace vaultdesk {

void SetAccessibleName(wxWindow* window, const wxString& name);

}  // namespace vaultdesk
