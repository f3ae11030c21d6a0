// The pane splitter: n pane windows side by side (or stacked) with bars the
// user drags. The layout and the drag limits are PaneLayout's; this window
// moves the panes, paints the bars and shows the drag bar on an overlay
// while the mouse is captured.
#pragma once

#include "vaultdesk/shell/PaneLayout.h"

#include <wx/containr.h>
#include <wx/overlay.h>
#include <wx/window.h>

#include <vector>

namespace vaultdesk {

// A container for the keyboard: Tab goes through its panes' controls, not
// to the splitter itself.
class CPaneSplitter : public wxNavigationEnabled<wxWindow> {
 public:
  // `orientation` 1: panes side by side. Fills `parent`'s client area when
  // `size` is the default.
  CPaneSplitter(wxWindow* parent, int paneCount, int orientation, int minimumSize, int barWidth,
                wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                const wxString& name = "splitter");

  void SetPane(int index, wxWindow* window);
  void SetProportions(const std::vector<int>& values);
  void SetFocusPane(int index);

  const PaneLayout& Model() const { return m_layout; }
  // In this window's client coordinates.
  wxRect PaneRect(int index) const;
  wxRect BarRect(int bar) const;

 private:
  void MovePanes();
  int Along(const wxPoint& p) const { return m_layout.SideBySide() ? p.x : p.y; }
  wxRect DragRect() const;
  void DrawDragBar();
  void EraseDragBar();
  void OnPaint(wxPaintEvent&);
  void OnSize(wxSizeEvent&);
  void OnLeftDown(wxMouseEvent&);
  void OnMotion(wxMouseEvent&);
  void OnLeftUp(wxMouseEvent&);
  void OnCaptureLost(wxMouseCaptureLostEvent&);

  PaneLayout m_layout;
  std::vector<wxWindow*> m_panes;
  wxOverlay m_overlay;
  int m_across = 0;
};

}  // namespace vaultdesk
