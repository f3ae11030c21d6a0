/*
 * Gives windows and toolkit widgets an accessible name or description by way of GTK and ATK. The
 * functions are looked up by name in the running process, so this code needs no toolkit headers. A
 * missing window, widget, object or function makes the accessible call a no-op.
 */
#include "vaultdesk/controls/panes/ControlAccess.h"

#include <wx/window.h>

#include <dlfcn.h>

namespace vaultdesk {
namespace {

using GetAccessible = void* (*)(void*);
using SetText = void (*)(void*, const char*);

void* AccessibleOf(void* widget) {
  // Looked up on the first call and kept, a null result included.
  static const auto get = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
  return get && widget ? get(widget) : nullptr;
}

void* Accessible(wxWindow* window) { return window ? AccessibleOf(window->GetHandle()) : nullptr; }

void SetName(void* object, const wxString& name) {
  static const auto set = reinterpret_cast<SetText>(::dlsym(RTLD_DEFAULT, "atk_object_set_name"));
  if (object && set) set(object, name.utf8_str());
}

}  // namespace

void SetControlAccessibleName(wxWindow* window, const wxString& name) { SetName(Accessible(window), name); }

void SetWidgetAccessibleName(void* widget, const wxString& name) { SetName(AccessibleOf(widget), name); }

void SetControlAccessibleDescription(wxWindow* window, const wxString& description) {
  if (!window) return;
  // The help text is set even when no accessible object can be had.
  window->SetHelpText(description);
  static const auto set = reinterpret_cast<SetText>(::dlsym(RTLD_DEFAULT, "atk_object_set_description"));
  if (void* object = Accessible(window); object && set) set(object, description.utf8_str());
}

}  // namespace vaultdesk
