#include "vaultdesk/app/Accessibility.h"

#include <wx/window.h>

#include <dlfcn.h>

namespace vaultdesk {

// A bitmap button has no text of its own: its accessible object gets the
// tooltip's text as its name, through the toolkit found in the process.
void SetAccessibleName(wxWindow* window, const wxString& name) {
  using GetAccessible = void* (*)(void*);
  using SetName = void (*)(void*, const char*);
  static const auto get = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  static const auto set = reinterpret_cast<SetName>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (!get || !set || !window->GetHandle()) return;
  if (void* accessible = get(window->GetHandle())) set(accessible, name.utf8_str());
}

}  // namespace vaultdesk
