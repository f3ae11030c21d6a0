/*
 * Puts the button logic of m_logic on a native toggle button, so that the toolkit supplies focus,
 * keys and clicks while the look is painted here. Events go to m_logic, which calls back into
 * Redraw; that composes picture, mask, edge, caption and focus rectangle into one bitmap and gives
 * it to the toolkit for every state. The check state lives twice, in m_logic and in the toolkit's
 * toggle value, and each change must end by copying the first to the second. The face is 8 pixels
 * smaller than the control both ways, a figure that painting, hit testing and sizing share.
 */
#include "vaultdesk/controls/panes/ImageRadioButtonWx.h"

#include "skinform/wx/SkinControlsWx.h"
#include "skinform/wx/SkinResources.h"

#include <wx/dcmemory.h>
#include <wx/settings.h>

#include <algorithm>
#include <map>
#include <string>

namespace vaultdesk {
namespace {

// The radio pictures of the skin, decoded once; a missing one is none.
const RgbImage* RadioPicture(UINT id) {
  // A picture that came out empty is cached too, so it is not loaded again at each redraw. The
  // returned pointer stays valid while others are added, since a std::map does not move its
  // elements.
  if (id == 0) return nullptr;
  static std::map<UINT, RgbImage> images;
  auto it = images.find(id);
  if (it == images.end()) {
    RgbImage rgb;
    skinform::LoadSkinImage("RADIO" + std::to_string(id), rgb);
    it = images.emplace(id, std::move(rgb)).first;
  }
  return it->second.Empty() ? nullptr : &it->second;
}

wxImage ToImage(const RgbImage& rgb) {
  wxImage image(rgb.width, rgb.height, false);
  // Copies all source bytes, so the picture must hold exactly width x height x 3 of them; the
  // image is created uncleared because this fills it.
  std::copy(rgb.rgb.begin(), rgb.rgb.end(), image.GetData());
  return image;
}

// The picture laid on `size` by the drawing style.
wxImage Laid(const wxImage& picture, const wxSize& size, int style, const wxColour& background) {
  // Nearest-pixel scaling mixes no colours, so the pure white of a mask stays exactly 255 and
  // Redraw can test for it.
  if (style == kImageDrawStretch) return picture.Scale(size.x, size.y, wxIMAGE_QUALITY_NEAREST);
  wxImage out(size.x, size.y, false);
  out.SetRGB(wxRect(0, 0, size.x, size.y), background.Red(), background.Green(), background.Blue());
  if (style == kImageDrawTile) {
    // The step is the picture's own size, which must not be zero. On a width of 50, a picture 20
    // wide lands at 0, 20 and 40, and Paste cuts the last one to 10 pixels.
    for (int y = 0; y < size.y; y += picture.GetHeight())
      for (int x = 0; x < size.x; x += picture.GetWidth()) out.Paste(picture, x, y);
  } else {
    out.Paste(picture, 0, 0);
  }
  return out;
}

}  // namespace

CImageRadioButtonWx::CImageRadioButtonWx(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& at,
                                         const wxSize& size, int kind, const wxString& name)
    : wxBitmapToggleButton(parent, id, wxBitmap(std::max(1, size.x - 8), std::max(1, size.y - 8)), at, size,
                           wxBORDER_NONE | wxBU_EXACTFIT, wxDefaultValidator, name.empty() ? wxString("imageradio") : name),
      m_logic(kind),
      m_text(label) {
  m_logic.onRedraw = [this] { Redraw(); };
  // Runs when the group clears this button. The base class's SetValue is named because the one of
  // this class would go back into m_logic.
  m_logic.onCheckChanged = [this] { wxBitmapToggleButton::SetValue(m_logic.GetCheck() != 0); };
  SetMinSize(size);
  SetSize(size);
  // The toolkit's padding round the face in the page's colour.
  if (parent) SetBackgroundColour(parent->GetBackgroundColour());
  skinform::SetAccessibleName(this, wxControl::RemoveMnemonics(label));
  if (kind == kImageButtonRadio) skinform::SetAccessibleRole(this, skinform::AccessibleRole::RadioButton);

  Bind(wxEVT_TOGGLEBUTTON, &CImageRadioButtonWx::OnToggle, this);
  Bind(wxEVT_LEFT_DOWN, &CImageRadioButtonWx::OnLeftDown, this);
  // The second press of a quick pair arrives as a double click, not as a press, and has to count
  // like the first.
  Bind(wxEVT_LEFT_DCLICK, &CImageRadioButtonWx::OnLeftDown, this);
  Bind(wxEVT_LEFT_UP, &CImageRadioButtonWx::OnLeftUp, this);
  Bind(wxEVT_MOTION, &CImageRadioButtonWx::OnMotion, this);
  Bind(wxEVT_LEAVE_WINDOW, &CImageRadioButtonWx::OnLeave, this);
  Bind(wxEVT_SET_FOCUS, &CImageRadioButtonWx::OnFocus, this);
  Bind(wxEVT_KILL_FOCUS, &CImageRadioButtonWx::OnFocus, this);
  Bind(wxEVT_SIZE, &CImageRadioButtonWx::OnSize, this);
  // Replaces the blank bitmap that the base class was built with.
  Redraw();
}

CImageRadioButtonWx::~CImageRadioButtonWx() {
  // The toolkit's window goes after this object's members: no event of its
  // end may reach them.
  Unbind(wxEVT_TOGGLEBUTTON, &CImageRadioButtonWx::OnToggle, this);
  Unbind(wxEVT_LEFT_DOWN, &CImageRadioButtonWx::OnLeftDown, this);
  Unbind(wxEVT_LEFT_DCLICK, &CImageRadioButtonWx::OnLeftDown, this);
  Unbind(wxEVT_LEFT_UP, &CImageRadioButtonWx::OnLeftUp, this);
  Unbind(wxEVT_MOTION, &CImageRadioButtonWx::OnMotion, this);
  Unbind(wxEVT_LEAVE_WINDOW, &CImageRadioButtonWx::OnLeave, this);
  Unbind(wxEVT_SET_FOCUS, &CImageRadioButtonWx::OnFocus, this);
  Unbind(wxEVT_KILL_FOCUS, &CImageRadioButtonWx::OnFocus, this);
  Unbind(wxEVT_SIZE, &CImageRadioButtonWx::OnSize, this);
  m_logic.onRedraw = nullptr;
  m_logic.onCheckChanged = nullptr;
}

// The toolkit's click (mouse release over the button, or the space key) is
// the one place the state changes; a chosen radio stays chosen.
void CImageRadioButtonWx::OnToggle(wxCommandEvent& event) {
  if (m_logic.Kind() == kImageButtonCheck)
    m_logic.SetCheck(GetValue() ? 1 : 0);
  else
    m_logic.SetCheck(1);
  // The toolkit has already flipped its value, so a click on a chosen radio arrives as off and is
  // put back on here. For a push button SetCheck leaves 0, and the toggle springs back.
  wxBitmapToggleButton::SetValue(m_logic.GetCheck() != 0);
  event.Skip();
}

void CImageRadioButtonWx::OnLeftDown(wxMouseEvent& event) {
  // Returning without Skip keeps the press from the toolkit, so no click comes of it.
  if (!InsideOutline(event.GetPosition())) return;  // the cut-away corners are not the button
  m_logic.OnLeftDown();
  event.Skip();
}

void CImageRadioButtonWx::OnLeftUp(wxMouseEvent& event) {
  // The check itself follows the toolkit's click event.
  m_logic.OnLeftUp(false);
  event.Skip();
}

void CImageRadioButtonWx::OnMotion(wxMouseEvent& event) {
  // An empty outline accepts every point, so the client area is tested as well; with the mouse
  // captured, motion is also reported from outside the control.
  m_logic.OnMouseMove(InsideOutline(event.GetPosition()) && GetClientRect().Contains(event.GetPosition()), HasCapture());
  event.Skip();
}

void CImageRadioButtonWx::OnLeave(wxMouseEvent& event) {
  m_logic.OnMouseLeave();
  event.Skip();
}

void CImageRadioButtonWx::OnFocus(wxFocusEvent& event) {
  if (event.GetEventType() == wxEVT_KILL_FOCUS) m_logic.OnKillFocus();
  // Both focus events come here, and OnKillFocus redraws only if a press was under way, so the
  // focus look needs its own redraw.
  Redraw();
  event.Skip();
}

void CImageRadioButtonWx::OnSize(wxSizeEvent& event) {
  Redraw();
  event.Skip();
}

void CImageRadioButtonWx::SetBitmaps(UINT normal, UINT chosen, UINT hovered, UINT disabled, UINT focused, UINT mask,
                                     int style, int edge, int inset) {
  ImageMaskPixels pixels;
  if (const RgbImage* picture = RadioPicture(mask)) pixels = ImageMaskPixels{picture->width, picture->height, picture->rgb};
  // The pixels are passed even if the mask has no picture; their size is then 0 and the outline
  // comes out empty.
  m_logic.SetBitmaps(normal, chosen, hovered, disabled, focused, mask, style, edge, inset, mask ? &pixels : nullptr);
  if (m_logic.TakesMaskSize()) {
    // The padding is added so that the face gets the mask's size: a 60 x 40 mask makes a 68 x 48
    // control.
    const wxSize size(m_logic.MaskWidth() + 8, m_logic.MaskHeight() + 8);
    SetMinSize(size);
    SetSize(size);
  }
  Redraw();
}

void CImageRadioButtonWx::SetCheck(int check) {
  m_logic.SetCheck(check);
  // Read back from m_logic and not taken from the argument, since a push button refuses the mark.
  wxBitmapToggleButton::SetValue(m_logic.GetCheck() != 0);
}

void CImageRadioButtonWx::SetValue(bool state) { SetCheck(state ? 1 : 0); }

bool CImageRadioButtonWx::Enable(bool enable) {
  // The face depends on the enabled state, so the base class changes it before the redraw.
  const bool changed = wxBitmapToggleButton::Enable(enable);
  Redraw();
  return changed;
}

void CImageRadioButtonWx::SetLabel(const wxString& label) {
  // The base class is not given the label: the caption is painted into the bitmap, and screen
  // readers get it as the accessible name.
  m_text = label;
  skinform::SetAccessibleName(this, wxControl::RemoveMnemonics(label));
  Redraw();
}

bool CImageRadioButtonWx::InsideOutline(const wxPoint& at) const {
  const CImageOutline& outline = m_logic.Outline();
  if (outline.Empty()) return true;
  // The face sits inside the toolkit's padding, stretched from the mask.
  const wxSize size = GetClientSize();
  const int faceW = std::max(1, size.x - 8), faceH = std::max(1, size.y - 8);
  // Moves the point from the control to the face. In a 108 x 48 client area the face is 100 x 40
  // and starts at (4, 4), so (54, 24) becomes (50, 20).
  const int x = at.x - (size.x - faceW) / 2, y = at.y - (size.y - faceH) / 2;
  if (m_logic.Style() != kImageDrawStretch) return outline.Contains(x, y);
  // Multiplying before dividing keeps the integer result exact to the pixel: with a 50 x 20 mask
  // on that face, (50, 20) becomes (25, 10).
  return outline.Contains(x * m_logic.MaskWidth() / faceW, y * m_logic.MaskHeight() / faceH);
}

int CImageRadioButtonWx::FittingWidth() const {
  const wxString text = wxControl::RemoveMnemonics(m_text);
  // Measured without the mnemonic marks, as Redraw draws it. For a caption 60 wide, height 48,
  // inset 3 and a normal picture the result is 8 + 10 + 40 + 60 = 118.
  const int textWidth = text.empty() ? 0 : GetTextExtent(text).x;
  return m_logic.WidthForText(textWidth, GetClientSize().y);
}

// Builds the face from the bottom up: picture or plain fill, cut-out by the mask, edge, caption,
// focus rectangle. Sizes are held to at least 1, so a control smaller than its padding still gives
// a valid bitmap.
void CImageRadioButtonWx::Redraw() {
  const wxSize client = GetClientSize();
  const wxSize size(std::max(1, client.x - 8), std::max(1, client.y - 8));
  // IsThisEnabled asks for the control's own flag and leaves a disabled parent out of account.
  const ImageRadioFace face = m_logic.Face(IsThisEnabled(), HasFocus());
  const wxColour background = GetParent() ? GetParent()->GetBackgroundColour() : wxColour(241, 241, 241);
  const wxColour buttonFace = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
  wxImage image;
  if (const RgbImage* picture = RadioPicture(face.bitmap)) {
    image = Laid(ToImage(*picture), size, m_logic.Style(), background);
    // Where the mask is white the page shows through.
    if (const RgbImage* mask = RadioPicture(m_logic.Bitmaps().mask)) {
      // Laid on white, so that any part of the face an unscaled mask does not reach counts as
      // outside it. Style and size must be those of the picture, or the two would not line up.
      const wxImage laidMask = Laid(ToImage(*mask), size, m_logic.Style(), *wxWHITE);
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
          if (laidMask.GetRed(x, y) == 255 && laidMask.GetGreen(x, y) == 255 && laidMask.GetBlue(x, y) == 255)
            image.SetRGB(x, y, background.Red(), background.Green(), background.Blue());
    }
  } else {
    image.Create(size.x, size.y, false);
    image.SetRGB(wxRect(0, 0, size.x, size.y), buttonFace.Red(), buttonFace.Green(), buttonFace.Blue());
  }
  wxBitmap bitmap(image, 24);
  {
    // The inner block ends this device context before the bitmap is converted and handed on, as a
    // bitmap should not be used elsewhere while selected into one.
    wxMemoryDC dc(bitmap);
    const wxFont font = GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    dc.SetFont(font);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    if (face.edge) {
      // White at the top and left with grey at the bottom and right looks raised; value 2 swaps
      // them. DrawLine leaves out its end point, which is why the second pair runs to the full
      // size.
      dc.SetPen(wxPen(face.edge == 2 ? wxColour(128, 128, 128) : *wxWHITE));
      dc.DrawLine(0, 0, size.x - 1, 0);
      dc.DrawLine(0, 0, 0, size.y - 1);
      dc.SetPen(wxPen(face.edge == 2 ? *wxWHITE : wxColour(128, 128, 128)));
      dc.DrawLine(size.x - 1, 0, size.x - 1, size.y);
      dc.DrawLine(0, size.y - 1, size.x, size.y - 1);
    }
    const wxString text = wxControl::RemoveMnemonics(m_text);
    if (!text.empty()) {
      // Centred on one line in the face narrowed by the inset and 2 pixels;
      // a picture at the left keeps its place.
      const int margin = m_logic.Inset() + 2 + (face.bitmap ? size.y : 0);
      const wxSize extent = dc.GetTextExtent(text);
      // Centres the caption in the space left over. With a 100 x 40 face, inset 3, a picture and
      // text 30 wide, the margin is 45, 20 pixels are free and x is 55. Text that is too wide
      // starts at the margin and runs off to the right.
      int x = margin + std::max(0, (size.x - margin - (m_logic.Inset() + 2) - extent.x) / 2);
      int y = (size.y - extent.y) / 2;
      if (face.chosen) ++x, ++y;
      if (face.disabled) {
        // The light copy goes first and the grey one over it, a pixel up and left, which gives the
        // engraved look of disabled text.
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
        dc.DrawText(text, x, y);
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
        dc.DrawText(text, x - 1, y - 1);
      } else {
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
        dc.DrawText(text, x, y);
      }
    }
    if (face.focusRect) {
      const int inset = m_logic.Inset();
      dc.SetPen(wxPen(wxColour(64, 64, 64), 1, wxPENSTYLE_DOT));
      dc.SetBrush(*wxTRANSPARENT_BRUSH);
      // The inset counts on both sides: 3 on a face 100 wide leaves 94.
      dc.DrawRectangle(inset, inset, std::max(1, size.x - 2 * inset), std::max(1, size.y - 2 * inset));
    }
  }
  m_face = bitmap.ConvertToImage();
  SetBitmapLabel(bitmap);
  // The toolkit's own state pictures are the same face: ours says the state.
  SetBitmapPressed(bitmap);
  SetBitmapCurrent(bitmap);
  SetBitmapFocus(bitmap);
  SetBitmapDisabled(bitmap);
  // The new bitmap covers the whole face, so the background is not erased first, which avoids
  // flicker.
  Refresh(false);
}

}  // namespace vaultdesk
