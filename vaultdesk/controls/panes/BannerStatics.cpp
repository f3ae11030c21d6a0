/*
 * Draws two static controls, a picture with a see-through colour and a title over a fading line.
 * For the title, the model holds the geometry: the constructor and SetTitle feed it widths, Place
 * feeds it the measured text height and lays the label out from its rectangle, and OnPaint paints
 * the line from the same model.
 */
#include "vaultdesk/controls/panes/BannerStatics.h"

#include <algorithm>

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>

namespace vaultdesk {
namespace {

// The lowest byte is red: 0xE59956 gives red 86, green 153, blue 229.
wxColour FromColourRef(unsigned c) { return wxColour(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

}  // namespace

// An invalid image gives an empty bitmap. The mask goes on a copy, and only pixels of exactly 255,
// 0, 255 turn transparent.
wxBitmap MaskedBanner(const wxImage& image) {
  if (!image.IsOk()) return wxBitmap();
  wxImage copy = image.Copy();
  copy.SetMaskColour(255, 0, 255);
  return wxBitmap(copy);
}

CImageStatic::CImageStatic(wxWindow* parent, wxWindowID id, const wxImage& image, const wxPoint& pos,
                           const wxString& name)
    : wxStaticBitmap(parent, id, MaskedBanner(image), pos,
                     image.IsOk() ? wxSize(image.GetWidth(), image.GetHeight()) : wxSize(0, 0), 0, name) {}

wxIMPLEMENT_CLASS(CColorLineStatic, wxWindow);

wxFont MakeTitleLineFont() {
  wxFont font(wxFontInfo(wxSize(0, TitleLineModel::kFontPixels)).FaceName("Arial").Bold());
  return font;
}

CColorLineStatic::CColorLineStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& pos,
                                   const wxSize& size, const wxString& name)
    : wxWindow(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE, name) {
  // wxAutoBufferedPaintDC in OnPaint requires this style.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  m_model.Create(size.x);
  // Without auto-resize a new text leaves the label's size alone; Place sets it.
  m_label = new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE,
                             name + "-text");
  m_label->SetFont(MakeTitleLineFont());
  m_label->SetBackgroundColour(FromColourRef(TitleLineModel::kBackground));
  Place();
  Bind(wxEVT_PAINT, &CColorLineStatic::OnPaint, this);
}

void CColorLineStatic::Place() {
  wxClientDC dc(this);
  dc.SetFont(m_label->GetFont());
  const wxSize extent = dc.GetTextExtent(m_label->GetLabel());
  m_model.Measure(extent.y);
  const LineRect& t = m_model.TextRect();
  // The text rectangle may reach past the control's right edge: the label
  // ends with the control.
  m_label->SetSize(t.left, t.top, std::max(0, std::min(t.Width(), GetClientSize().x - t.left)), t.Height());
}

// The control is widened before Place runs, because Place cuts the label off at the client width.
void CColorLineStatic::SetTitle(const wxString& text) {
  m_label->SetLabel(text);
  wxClientDC dc(this);
  dc.SetFont(m_label->GetFont());
  const int width = dc.GetTextExtent(text).x;
  if (const auto widened = m_model.SetTitle(width)) SetSize(GetPosition().x, GetPosition().y, *widened, GetSize().y);
  Place();
  Refresh();
}

void CColorLineStatic::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(FromColourRef(TitleLineModel::kBackground)));
  dc.Clear();
  const LineRect& line = m_model.Line();
  // Without a pen no outline is drawn, so each band fills exactly start up to, but not including,
  // end.
  dc.SetPen(*wxTRANSPARENT_PEN);
  for (const GradientBand& band : GradientBands(line, TitleLineModel::kLineStart, TitleLineModel::kLineEnd)) {
    if (band.end <= band.start) continue;
    dc.SetBrush(wxBrush(FromColourRef(band.colour)));
    dc.DrawRectangle(band.start, line.top, band.end - band.start, line.Height());
  }
}

}  // namespace vaultdesk
