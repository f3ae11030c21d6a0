// Whether GTK has realised a list's tree view. Until it has (a window shown
// but not yet mapped by the server), GTK cannot tell where the list's rows
// lie and complains when asked. Looked up at run time, as the views include
// no GTK header. Main thread only.
#pragma once

#include <wx/dataview.h>

#include <dlfcn.h>

namespace skinform {

inline bool ToolkitRealized(wxDataViewCtrl& list) {
  using Realized = int (*)(void*);
  static const auto realized = reinterpret_cast<Realized>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_realized"));
  void* view = list.GtkGetTreeView();
  return !realized || !view || realized(view) != 0;
}

}  // namespace skinform
