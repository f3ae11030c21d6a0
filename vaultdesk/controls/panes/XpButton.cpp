/*
 * Draws a button's faces from skin bitmaps and hands them to a native button, which picks the one
 * for its state. For a face the skin image, decoded once and cached, is cut into slices and pasted
 * at the wanted size, then the caption is wrapped and centred on it. Caption and font are baked
 * into the bitmaps, so changing either redraws all the faces. The native button is made without
 * text, so the caption is kept in a member and the accessible name is set separately.
 */
#include "vaultdesk/controls/panes/XpButton.h"

#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinResources.h"

#include <wx/dcmemory.h>
#include <wx/settings.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <map>
#include <string>

namespace vaultdesk {
namespace {

// The four skin bitmaps, decoded once; a missing one is drawn grey.
const wxImage& XpButtonSkin(UINT id) {
  // The grey substitute is cached too, so a missing bitmap is looked for once. Map entries do not
  // move when others are added, which keeps the returned references valid.
  static std::map<UINT, wxImage> images;
  auto it = images.find(id);
  if (it != images.end()) return it->second;
  RgbImage rgb;
  wxImage image;
  if (skinform::LoadSkinImage("XPBUTTON" + std::to_string(id), rgb) && !rgb.Empty()) {
    image.Create(rgb.width, rgb.height, false);
    // Create leaves the pixels unset; the copy relies on three bytes per pixel, so 20 by 20 needs
    // 1200 bytes.
    std::copy(rgb.rgb.begin(), rgb.rgb.end(), image.GetData());
  } else {
    image.Create(20, 20, false);
    image.SetRGB(wxRect(0, 0, 20, 20), 220, 220, 220);
  }
  return images.emplace(id, image).first->second;
}

// Words wrapped to `width`, as the toolkit's word break would.
std::vector<wxString> WrapWords(wxDC& dc, const wxString& text, int width) {
  std::vector<wxString> lines;
  wxString line;
  wxStringTokenizer words(text, " ", wxTOKEN_STRTOK);
  while (words.HasMoreTokens()) {
    const wxString word = words.GetNextToken();
    const wxString tried = line.empty() ? word : line + " " + word;
    // At width 60, with "Save as" 50 wide and "Save as file" 75, the lines are "Save as" and
    // "file". A single word wider than the limit stays whole on its own line.
    if (!line.empty() && dc.GetTextExtent(tried).x > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = tried;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

wxImage CXpButton::Stretched(const wxImage& image, const wxSize& size, bool stretchAll) {
  // An image needs at least one pixel each way. The light grey shows wherever no piece lands.
  wxImage out(std::max(1, size.x), std::max(1, size.y), false);
  out.SetRGB(wxRect(0, 0, out.GetWidth(), out.GetHeight()), 241, 241, 241);
  for (const SlicePiece& p : NineSlicePieces(image.GetWidth(), image.GetHeight(), size.x, size.y, stretchAll)) {
    wxRect source(p.source.x, p.source.y, p.source.width, p.source.height);
    // A skin image smaller than its slices would give a source outside it, which GetSubImage does
    // not accept.
    source.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    if (source.IsEmpty()) continue;
    wxImage piece = image.GetSubImage(source);
    if (p.stretch) piece.Rescale(std::max(1, p.destination.width), std::max(1, p.destination.height));
    // A tile or a corner is clipped to its place.
    const int w = std::min(piece.GetWidth(), p.destination.width);
    const int h = std::min(piece.GetHeight(), p.destination.height);
    if (w <= 0 || h <= 0) continue;
    if (w != piece.GetWidth() || h != piece.GetHeight()) piece = piece.GetSubImage(wxRect(0, 0, w, h));
    out.Paste(piece, p.destination.x, p.destination.y);
  }
  return out;
}

wxBitmap CXpButton::Face(const wxSize& size, UINT bitmapId, const wxString& label, const wxFont& font, bool disabled,
                         bool stretchAll) {
  wxBitmap bitmap(Stretched(XpButtonSkin(bitmapId), size, stretchAll), 24);
  wxString text = wxControl::RemoveMnemonics(label);
  if (text.empty()) return bitmap;
  wxMemoryDC dc(bitmap);
  dc.SetFont(font);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetTextForeground(disabled ? wxColour(160, 160, 160) : wxColour(0, 0, 0));
  const CaptionPlace place = XpButtonCaptionPlace(dc.GetTextExtent(text).x, dc.GetCharHeight(), size.x, size.y);
  const auto lines = WrapWords(dc, text, std::max(1, place.width - place.left));
  // Two lines of 15 in a height of 40 start at 5. Too many lines give a negative start and are cut
  // at top and bottom alike.
  int y = (size.y - static_cast<int>(lines.size()) * dc.GetCharHeight()) / 2;
  for (const wxString& line : lines) {
    // The width counts from the button's left edge, so the room is width minus left: with left 4,
    // width 92 and a line of 50, x is 4 + (88 - 50) / 2 = 23.
    const int x = place.left + (place.width - place.left - dc.GetTextExtent(line).x) / 2;
    dc.DrawText(line, std::max(0, x), y);
    y += dc.GetCharHeight();
  }
  // A bitmap still selected into a drawing context must not be used elsewhere, so it is let go
  // first.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

CXpButton::CXpButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at, const wxSize& size)
    : wxButton(parent, id, label, at, size, wxBU_NOTEXT | wxBU_EXACTFIT | wxBORDER_NONE), m_text(label) {
  // The face fills the button inside the toolkit's own padding.
  m_faceSize = wxSize(std::max(8, size.x - 8), std::max(8, size.y - 8));
  MakeFaces();
  // Setting the bitmaps may change the button's size, so the asked size is set again.
  SetSize(size);
  const wxString name = wxControl::RemoveMnemonics(label).Strip(wxString::both);
  skinform::SetAccessibleName(this, name);
}

void CXpButton::MakeFaces() {
  const wxFont font = GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  SetBitmap(Face(m_faceSize, XpButtonBitmapFor(false, false, false), m_text, font, false));
  SetBitmapCurrent(Face(m_faceSize, XpButtonBitmapFor(false, false, true), m_text, font, false));
  SetBitmapFocus(Face(m_faceSize, XpButtonBitmapFor(true, false, false), m_text, font, false));
  SetBitmapPressed(Face(m_faceSize, XpButtonBitmapFor(true, true, true), m_text, font, false));
  SetBitmapDisabled(Face(m_faceSize, kXpButtonNormal, m_text, font, true));
}

bool CXpButton::SetFont(const wxFont& font) {
  const bool changed = wxButton::SetFont(font);
  if (m_faceSize.IsFullySpecified()) MakeFaces();
  return changed;
}

void CXpButton::SetLabel(const wxString& label) {
  m_text = label;
  if (m_faceSize.IsFullySpecified()) MakeFaces();
  // A label of "&Save " is read out as "Save".
  skinform::SetAccessibleName(this, wxControl::RemoveMnemonics(label).Strip(wxString::both));
}

}  // namespace vaultdesk
