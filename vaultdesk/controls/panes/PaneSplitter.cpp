/*
 * Hosts pane windows in a row or a stack and turns mouse drags on the bars into new pane sizes.
 * The layout object holds the positions: this code feeds it the client length along the split and
 * reads back starts and lengths to place the windows and paint the bars. A drag runs from press
 * through moves to release, with mouse capture as the sign that one is under way. Until the
 * release only the drag bar moves; a lost capture cancels the drag.
 */
#include "vaultdesk/controls/panes/PaneSplitter.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

namespace vaultdesk {

CPaneSplitter::CPaneSplitter(wxWindow* parent, int paneCount, int orientation, int minimumSize, int barWidth,
                             wxWindowID id, const wxPoint& pos, const wxSize& size, const wxString& name)
    : m_layout(paneCount, orientation, minimumSize, barWidth),
      m_panes(static_cast<size_t>(paneCount), nullptr) {
  // The base is default-constructed, so the native window is made here. The handlers are bound
  // last, so a size event sent during creation misses OnSize and the sizes are read by hand below.
  Create(parent, id, pos, size == wxDefaultSize ? parent->GetClientSize() : size,
         wxBORDER_NONE | wxTAB_TRAVERSAL | wxFULL_REPAINT_ON_RESIZE, name);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetCursor(wxCursor(m_layout.SideBySide() ? wxCURSOR_SIZEWE : wxCURSOR_SIZENS));
  const wxSize client = GetClientSize();
  m_across = m_layout.SideBySide() ? client.y : client.x;
  m_layout.Resize(m_layout.SideBySide() ? client.x : client.y);
  Bind(wxEVT_PAINT, &CPaneSplitter::OnPaint, this);
  Bind(wxEVT_SIZE, &CPaneSplitter::OnSize, this);
  Bind(wxEVT_LEFT_DOWN, &CPaneSplitter::OnLeftDown, this);
  Bind(wxEVT_MOTION, &CPaneSplitter::OnMotion, this);
  Bind(wxEVT_LEFT_UP, &CPaneSplitter::OnLeftUp, this);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, &CPaneSplitter::OnCaptureLost, this);
}

wxRect CPaneSplitter::PaneRect(int i) const {
  const int start = m_layout.PaneStart(i), length = m_layout.PaneLength(i);
  const wxSize client = GetClientSize();
  return m_layout.SideBySide() ? wxRect(start, 0, length, client.y) : wxRect(0, start, client.x, length);
}

wxRect CPaneSplitter::BarRect(int k) const {
  const wxSize client = GetClientSize();
  const int start = m_layout.BarStart(k), width = m_layout.BarWidth();
  return m_layout.SideBySide() ? wxRect(start, 0, width, client.y) : wxRect(0, start, client.x, width);
}

void CPaneSplitter::SetPane(int index, wxWindow* window) {
  if (index < 0 || index >= m_layout.PaneCount()) return;
  m_panes[static_cast<size_t>(index)] = window;
  // The window gets its place at once. A null empties the slot, and MovePanes passes over it.
  if (window) window->SetSize(PaneRect(index));
}

void CPaneSplitter::SetProportions(const std::vector<int>& values) {
  m_layout.SetProportions(values);
  MovePanes();
}

void CPaneSplitter::SetFocusPane(int index) {
  if (index >= 0 && index < m_layout.PaneCount() && m_panes[static_cast<size_t>(index)])
    m_panes[static_cast<size_t>(index)]->SetFocus();
}

void CPaneSplitter::MovePanes() {
  for (int i = 0; i < m_layout.PaneCount(); ++i)
    if (wxWindow* pane = m_panes[static_cast<size_t>(i)]) {
      pane->SetSize(PaneRect(i));
      pane->Refresh();
    }
  Refresh();
}

void CPaneSplitter::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)));
  // Bars count from 1: three panes draw bars 1 and 2, a single pane draws none.
  for (int k = 1; k < m_layout.PaneCount(); ++k) dc.DrawRectangle(BarRect(k));
}

void CPaneSplitter::OnSize(wxSizeEvent& event) {
  event.Skip();
  const wxSize client = GetClientSize();
  m_across = m_layout.SideBySide() ? client.y : client.x;
  m_layout.Resize(m_layout.SideBySide() ? client.x : client.y);
  MovePanes();
}

wxRect CPaneSplitter::DragRect() const {
  const int start = m_layout.DragBarStart(), width = m_layout.BarWidth();
  return m_layout.SideBySide() ? wxRect(start, 0, width, m_across) : wxRect(0, start, m_across, width);
}

// The drag bar lives on an overlay: drawing it again restores what was
// under the last one, so no pixels of the panes are inverted.
void CPaneSplitter::DrawDragBar() {
  wxClientDC dc(this);
  wxDCOverlay overlay(m_overlay, &dc);
  overlay.Clear();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(wxColour(96, 96, 96)));
  dc.DrawRectangle(DragRect());
}

void CPaneSplitter::EraseDragBar() {
  {
    wxClientDC dc(this);
    wxDCOverlay overlay(m_overlay, &dc);
    overlay.Clear();
  }
  // The overlay may be reset only once both drawing contexts above are gone, hence the inner
  // block.
  m_overlay.Reset();
}

void CPaneSplitter::OnLeftDown(wxMouseEvent& event) {
  // Captures nest in wxWidgets; the guard keeps one capture for the single ReleaseMouse in
  // OnLeftUp.
  if (!HasCapture()) CaptureMouse();
  const wxSize client = GetClientSize();
  m_across = m_layout.SideBySide() ? client.y : client.x;
  m_layout.BeginDrag(Along(event.GetPosition()));
  DrawDragBar();
}

void CPaneSplitter::OnMotion(wxMouseEvent& event) {
  if (!HasCapture() || !m_layout.Dragging()) return;
  m_layout.DragTo(Along(event.GetPosition()));
  DrawDragBar();
}

void CPaneSplitter::OnLeftUp(wxMouseEvent&) {
  if (!HasCapture()) return;
  EraseDragBar();
  ReleaseMouse();
  // The layout must finish the drag before MovePanes reads the pane positions from it.
  m_layout.EndDrag();
  MovePanes();
}

void CPaneSplitter::OnCaptureLost(wxMouseCaptureLostEvent&) {
  // The capture is already gone here, so nothing is released, and the panes stay where they were.
  EraseDragBar();
  m_layout.CancelDrag();
}

}  // namespace vaultdesk
