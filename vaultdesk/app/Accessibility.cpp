#include "vaultdesk/app/Accessibility.h"

#include "skinform/wx/SkinControlsWx.h"

#include <wx/window.h>

#include <dlfcn.h>

namespace vaultdesk {

// A bitmap button has no text of its own: its accessible object gets the
// tooltip's text as its name. One helper for every program, in the skinned
// dialog library that they all link.
void SetAccessibleName(wxWindow* window, const wxString& name) { skinform::SetAccessibleName(window, name); }

void AllowWindowManagerActions(wxWindow* window) {
  using GetWindow = void* (*)(void*);
  using SetFunctions = void (*)(void*, int);
  static const auto get = reinterpret_cast<GetWindow>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  static const auto set = reinterpret_cast<SetFunctions>(::dlsym(RTLD_DEFAULT, "gdk_window_set_functions"));
  // GDK_FUNC_RESIZE | MOVE | MINIMIZE | MAXIMIZE | CLOSE
  constexpr int kFunctions = 2 | 4 | 8 | 16 | 32;
  if (!get || !set || !window->GetHandle()) return;
  if (void* gdkWindow = get(window->GetHandle())) set(gdkWindow, kFunctions);
}

}  // namespace vaultdesk
