/*
 * Ties the count-down model to a native window. The control hands system colours and its client
 * size to the model, then paints from the plan the model works out, so position and percentage are
 * never kept here. The model calls back through its redraw function, which repaints and renames
 * the control; the destructor has to undo that link because the model lives longer.
 */
#include "vaultdesk/backup/start/wx/TextColorProgressWx.h"

#include "skinform/wx/SkinControlsWx.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

namespace vaultdesk::backup {

namespace {

// The low byte is red, then green, then blue: 0x0000FF is pure red and 0xFF0000 pure blue.
// ColourRefOf packs in the same order.
wxColour Colour(DWORD c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
DWORD ColourRefOf(const wxColour& c) {
  return static_cast<DWORD>(c.Red()) | static_cast<DWORD>(c.Green()) << 8 | static_cast<DWORD>(c.Blue()) << 16;
}
wxRect Rect(const ProgressRect& r) { return wxRect(r.left, r.top, std::max(0, r.Width()), std::max(0, r.Height())); }
wxString Wx(const CString& text) { return wxString::FromUTF8(platform::ToUtf8(text.str()).c_str()); }

}  // namespace

CTextColorProgressCtrlWx::CTextColorProgressCtrlWx(wxWindow* parent, CTextColorProgress& model, const wxPoint& at,
                                                   const wxSize& size)
    : wxWindow(parent, wxID_ANY, at, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE), m_model(model) {
  // The buffered paint DC in OnPaint needs this style, and it keeps the system from erasing the
  // window first, which would flicker.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // The system's colours, as a native bar would take them.
  const wxColour highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
  const wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
  m_model.barColour = ColourRefOf(highlight);
  m_model.backgroundColour = ColourRefOf(window);
  // The text colours are the bar and background colours swapped, so the percentage stays readable
  // on both parts.
  m_model.textOverBackground = ColourRefOf(highlight);
  m_model.textOverBar = ColourRefOf(window);
  m_model.SetWindow(true);
  m_model.SetClientSize(GetClientSize().x, GetClientSize().y);
  // Update paints at once instead of waiting for the event loop to get to it.
  m_model.SetRedraw([this] {
    Refresh(false);
    Update();
    Announce();
  });
  skinform::SetAccessibleRole(this, skinform::AccessibleRole::ProgressBar);
  Bind(wxEVT_PAINT, &CTextColorProgressCtrlWx::OnPaint, this);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    m_model.SetClientSize(GetClientSize().x, GetClientSize().y);
    e.Skip();
  });
  Announce();
}

CTextColorProgressCtrlWx::~CTextColorProgressCtrlWx() {
  // The redraw function holds this control, so leaving it set would let the model call a destroyed
  // window. It goes before SetWindow, so that nothing can call back meanwhile.
  m_model.SetRedraw({});
  m_model.SetWindow(false);
}

void CTextColorProgressCtrlWx::Announce() {
  // No measuring function is needed, as the text's place is not read here.
  const ProgressPaint plan = m_model.Plan({});
  wxString text = plan.draw ? wxString::Format("%d%%", plan.percent) : wxString();
  SetLabel(text);
  skinform::SetAccessibleName(this, text);
}

void CTextColorProgressCtrlWx::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(Colour(m_model.backgroundColour)));
  dc.Clear();
  // Set before Plan, whose measuring function uses the font of this DC.
  dc.SetFont(GetParent() ? GetParent()->GetFont() : GetFont());
  const ProgressPaint plan = m_model.Plan([&dc](const CString& text) {
    const wxSize extent = dc.GetTextExtent(Wx(text));
    return ProgressTextSize{extent.x, extent.y};
  });
  if (!plan.draw) return;
  dc.SetPen(*wxTRANSPARENT_PEN);
  if (plan.gradient && plan.bar.Width() > 0) {
    dc.GradientFillLinear(Rect(plan.bar), Colour(m_model.backgroundColour), Colour(m_model.barColour), wxEAST);
  } else {
    dc.SetBrush(wxBrush(Colour(m_model.barColour)));
    dc.DrawRectangle(Rect(plan.bar));
  }
  dc.SetBrush(wxBrush(Colour(m_model.backgroundColour)));
  dc.DrawRectangle(Rect(plan.rest));
  if (!plan.text) return;
  const wxString text = Wx(plan.percentText);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  {
    // The same text is drawn twice at one place, each time clipped to one part, so a digit lying
    // across the bar's end changes colour exactly there. The braces end the first clip before the
    // second starts; clips that overlap in time would intersect and leave nothing.
    wxDCClipper clip(dc, Rect(plan.bar));
    dc.SetTextForeground(Colour(m_model.textOverBar));
    dc.DrawText(text, plan.textRect.left, plan.textRect.top);
  }
  {
    wxDCClipper clip(dc, Rect(plan.rest));
    dc.SetTextForeground(Colour(m_model.textOverBackground));
    dc.DrawText(text, plan.textRect.left, plan.textRect.top);
  }
}

}  // namespace vaultdesk::backup
