/*
 * Draws a usage picture from the primitives of m_model and keeps the control's accessible name in
 * step with it. SetPos passes the position to the model, turns the resulting percentage into the
 * name and asks for a repaint. OnPaint then fetches the primitives for the current client size, so
 * a resize needs no stored geometry.
 */
#include "vaultdesk/controls/panes/CapacityChart.h"

#include "vaultdesk/controls/panes/ControlAccess.h"

#include <wx/dcbuffer.h>

namespace vaultdesk {
namespace {

// The lowest byte is red and the third is blue: 0x00FF8000 gives red 0, green 128, blue 255.
wxColour ChartColour(unsigned c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

}  // namespace

CCapacityChart::CCapacityChart(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                               const wxString& name)
    : wxWindow(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE, name) {
  // wxAutoBufferedPaintDC requires this background style; OnPaint therefore clears the whole area
  // itself.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // A picture of the usage, read by its name ("45%"): no stop of the
  // keyboard, whose keys it has no use for.
  SetCanFocus(false);
  Bind(wxEVT_PAINT, &CCapacityChart::OnPaint, this);
}

void CCapacityChart::SetPos(int position) {
  m_model.SetPos(position);
  const int p = m_model.Percentage();
  // A negative percentage means there is none to read, and the name is emptied.
  SetControlAccessibleName(this, p < 0 ? wxString() : wxString::Format("%d%%", p));
  Refresh();
}

void CCapacityChart::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(GetParent() ? GetParent()->GetBackgroundColour() : GetBackgroundColour()));
  dc.Clear();
  const wxSize size = GetClientSize();
  dc.SetPen(*wxBLACK_PEN);
  for (const ChartPrimitive& p : m_model.Primitives({0, 0, size.x, size.y})) {
    const wxRect box(p.rect.left, p.rect.top, p.rect.right - p.rect.left, p.rect.bottom - p.rect.top);
    switch (p.kind) {
      case ChartPrimitive::Kind::Pie:
        dc.SetPen(*wxBLACK_PEN);
        dc.SetBrush(wxBrush(ChartColour(p.colour)));
        // Equal end points mean the whole ellipse, so no angles are worked out.
        if (p.from == p.to) dc.DrawEllipse(box);
        else dc.DrawEllipticArc(box.x, box.y, box.width, box.height, ChartAngle(p.rect, p.from), ChartAngle(p.rect, p.to));
        break;
      case ChartPrimitive::Kind::Rectangle:
        // A slice that rounds to no width or height is left out.
        if (box.width <= 0 || box.height <= 0) break;
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(ChartColour(p.colour)));
        dc.DrawRectangle(box);
        break;
      case ChartPrimitive::Kind::Line:
        dc.SetPen(*wxBLACK_PEN);
        dc.DrawLine(p.from.x, p.from.y, p.to.x, p.to.y);
        break;
    }
  }
}

}  // namespace vaultdesk
