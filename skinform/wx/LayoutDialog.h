// Windows built from dialog layouts on wxWidgets: every control of a
// template made as a native control at its place (dialog units of the
// window's font), named after its control id so tests and screen readers
// find it. Shared by the prompt program and the skinned dialogs. Main
// thread only, inside a started wx application.
#pragma once

#include "platform/core/String.h"
#include "platform/resources/DialogLayouts.h"

#include <wx/dialog.h>

#include <functional>
#include <map>

wxString WxText(const CString& text);
wxString WxText(const char16_t* text);

// The part of the screen a window may take: the work area of the display
// it is on, the first display's when it is on none yet.
wxRect WorkArea(const wxWindow* window);
// No window larger than the screen: a window laid out for a larger one is
// cut to the work area (its controls keep their places) and centred on it.
void FitToScreen(wxTopLevelWindow& window);
// Centres `window` on the window it belongs to, where that window is on the
// screen now (the screen's work area when it has none or it is minimised),
// kept inside the work area. The toolkit's own centring reads the parent's
// place as last configured, and an undecorated frame the window manager
// took in keeps (0, 0) there in some runs though it is elsewhere.
void CentreOnOwner(wxTopLevelWindow& window);

// Makes a control of its own for a layout entry, or nullptr for the
// builder's usual native control.
using LayoutControlFactory =
    std::function<wxWindow*(wxWindow* parent, const DialogControl& control, const wxPoint& at, const wxSize& size)>;

// Builds every control of `layout` into `parent`, `offset` pixels from the
// template's place; the controls by id.
std::map<int, wxWindow*> BuildLayoutControls(wxWindow& parent, const DialogTemplate& layout, const wxPoint& offset,
                                             const LayoutControlFactory& custom = {});

// A dialog built from a layout; widgets by control id.
class CLayoutDialog : public wxDialog {
 public:
  // A dialog with the platform's caption and frame, fitted to the screen.
  CLayoutDialog(const DialogTemplate& layout, long extraStyle);

  template <class T>
  T* Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : dynamic_cast<T*>(it->second);
  }
  // A static's text, wrapped to its width.
  void SetText(int id, const CString& text);
  void OnButton(int id, std::function<void()> handler);
  const DialogTemplate& Template() const { return *m_layout; }

 protected:
  // For a derived window that creates itself and builds the controls.
  explicit CLayoutDialog(const DialogTemplate& layout) : m_layout(&layout) {}

  const DialogTemplate* m_layout;
  std::map<int, wxWindow*> m_controls;
};
