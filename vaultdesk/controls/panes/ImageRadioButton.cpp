/*
 * Holds the state of picture buttons and decides which face they show, with no drawing of its own.
 * Mouse, key and focus calls change the pressed, hover and check state and then run onRedraw,
 * after which the view asks Face what to paint. A group and its buttons point at each other, and
 * SetGroup is the one place that changes both sides. Masks become lists of rectangles that answer
 * whether a point is on the button.
 */
#include "vaultdesk/controls/panes/ImageRadioButton.h"

#include <algorithm>

namespace vaultdesk {

// ------------------------------------------------------------------ outline

CImageOutline::CImageOutline(const ImageMaskPixels& mask) {
  if (mask.width <= 0 || mask.height <= 0) return;
  const size_t needed = static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height) * 3;
  if (mask.rgb.size() < needed) return;  // a short picture gives no outline rather than a wrong one
  for (int y = 0; y < mask.height; ++y) {
    const std::uint8_t* row = &mask.rgb[static_cast<size_t>(y) * static_cast<size_t>(mask.width) * 3];
    int x = 0;
    while (x < mask.width) {
      auto white = [row](int at) { return row[at * 3] == 255 && row[at * 3 + 1] == 255 && row[at * 3 + 2] == 255; };
      while (x < mask.width && white(x)) ++x;
      if (x >= mask.width) break;
      const int start = x;
      while (x < mask.width && !white(x)) ++x;
      // Right and bottom are exclusive: dark pixels 2 to 4 in row 5 give {2, 5, 5, 6}.
      m_runs.push_back(ImageRect{start, y, x, y + 1});
    }
  }
}

bool CImageOutline::Contains(int x, int y) const {
  // The constructor adds runs row by row, so they are sorted by top and the search lands on the
  // first run of row y. A row without runs ends the loop at once.
  auto first = std::lower_bound(m_runs.begin(), m_runs.end(), y, [](const ImageRect& r, int row) { return r.top < row; });
  for (auto it = first; it != m_runs.end() && it->top == y; ++it)
    if (x >= it->left && x < it->right) return true;
  return false;
}

// -------------------------------------------------------------------- group

CImageRadioGroup::~CImageRadioGroup() {
  while (!m_members.empty()) m_members.back()->SetGroup(nullptr);
}

void CImageRadioGroup::Add(CImageRadioButton& button) { button.SetGroup(this); }

void CImageRadioGroup::Remove(CImageRadioButton& button) {
  // A button that belongs to another group is left there.
  if (std::find(m_members.begin(), m_members.end(), &button) != m_members.end()) button.SetGroup(nullptr);
}

// ------------------------------------------------------------------- button

CImageRadioButton::~CImageRadioButton() { SetGroup(nullptr); }

int CImageRadioButton::KindFromStyle(DWORD style) {
  // The order matters, as the tests overlap: style 11 passes both and counts as a check box. Style
  // 9 has only bit 1 of the low two, fails here and becomes a radio button.
  if ((style & 3) == 3) return kImageButtonCheck;  // BS_AUTOCHECKBOX
  if ((style & 9) == 9) return kImageButtonRadio;  // BS_AUTORADIOBUTTON
  return kImageButtonPush;
}

void CImageRadioButton::SetGroup(CImageRadioGroup* group) {
  // Joining the same group again keeps the button's place in the member order.
  if (m_group == group) return;
  if (m_group) {
    auto& members = m_group->m_members;
    // The old group is left before the new one is joined, so a button is in one member list at
    // most.
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
  }
  m_group = group;
  if (m_group) m_group->m_members.push_back(this);
}

void CImageRadioButton::SetBitmaps(UINT normal, UINT chosen, UINT hovered, UINT disabled, UINT focused, UINT mask,
                                   int style, int edge, int inset, const ImageMaskPixels* maskPixels) {
  m_bitmaps = ImageRadioBitmaps{normal, chosen, hovered, disabled ? disabled : normal, focused, mask};
  m_style = style > 1 ? kImageDrawTile : style < 0 ? kImageDrawNormal : style;
  m_edge = edge;
  m_inset = std::max(inset, 0);
  m_outline = mask && maskPixels ? CImageOutline(*maskPixels) : CImageOutline();
  // The size is kept even if the pixels gave no outline; TakesMaskSize tests the outline too
  // before the size is used.
  m_maskWidth = mask && maskPixels ? maskPixels->width : 0;
  m_maskHeight = mask && maskPixels ? maskPixels->height : 0;
  Redraw();
}

// Runs onRedraw but not this button's onCheckChanged, so the caller must update its own view of
// the mark. The members cleared by the group do report through onCheckChanged.
void CImageRadioButton::SetCheck(int check) {
  const int next = m_kind == kImageButtonPush ? 0 : (check != 0 ? 1 : 0);
  // Set before the others are cleared, so their callbacks already see this button marked.
  m_check = next;
  if (m_kind == kImageButtonRadio && next == 1 && m_group) {
    // The rest of the group, walked from this button round to it.
    const auto& members = m_group->m_members;
    const auto self = std::find(members.begin(), members.end(), this);
    const size_t count = members.size();
    const size_t at = static_cast<size_t>(self - members.begin());
    // Copied first because ClearByGroup runs callbacks, and one that changed the member list would
    // upset a direct walk. With four members and this one at 2, the order is 3, 0, 1.
    std::vector<CImageRadioButton*> others;
    for (size_t i = 1; i < count; ++i) others.push_back(members[(at + i) % count]);
    for (CImageRadioButton* other : others) other->ClearByGroup();
  }
  Redraw();
}

void CImageRadioButton::ClearByGroup() {
  // A member that was already clear neither redraws nor reports a change.
  if (m_check == 0) return;
  m_check = 0;
  Redraw();
  if (onCheckChanged) onCheckChanged();
}

void CImageRadioButton::OnLeftDown() {
  // A press ends the hover look; the release decides.
  m_hovering = false;
  m_pressed = true;
  m_highlight = true;
  Redraw();
}

void CImageRadioButton::OnMouseMove(bool over, bool captured) {
  // During a held press only the highlight follows the cursor: dragging off shows the button
  // unpressed, dragging back shows it pressed again. The hover state stays as it was.
  if (m_pressed && captured) {
    if (m_highlight != over) {
      m_highlight = over;
      Redraw();
    }
    return;
  }
  if (!m_hovering && over) {
    m_hovering = true;
    Redraw();
  } else if (m_hovering && !over) {
    OnMouseLeave();
  }
}

void CImageRadioButton::OnMouseLeave() {
  if (!m_hovering) return;
  m_hovering = false;
  Redraw();
}

bool CImageRadioButton::OnLeftUp(bool over) {
  const bool wasPressed = m_pressed;
  m_pressed = false;
  m_highlight = false;
  bool changed = false;
  // The release counts only if the press began here and the cursor is still over the button. A
  // radio already marked is marked again and still returns true.
  if (wasPressed && over && m_kind != kImageButtonPush) {
    SetCheck(m_kind == kImageButtonCheck ? !m_check : 1);
    changed = true;
  } else {
    // The other branch redraws through SetCheck.
    Redraw();
  }
  return changed;
}

bool CImageRadioButton::OnSpaceKey() {
  if (m_kind == kImageButtonPush) return false;
  SetCheck(m_kind == kImageButtonCheck ? !m_check : 1);
  return true;
}

void CImageRadioButton::OnKillFocus() {
  // Losing the focus in mid-press cancels it, so a later release changes nothing.
  if (!m_pressed) return;
  m_pressed = false;
  m_highlight = false;
  Redraw();
}

// The first match wins: disabled, then pressed or marked, then hovered, focused and normal. A
// marked button that is disabled thus shows the disabled bitmap with a raised edge, not a sunken
// one. Hovered and focused pictures are skipped when their id is 0, but a chosen id of 0 is passed
// on and gives a plain fill.
ImageRadioFace CImageRadioButton::Face(bool enabled, bool focused) const {
  ImageRadioFace face;
  if (!enabled) {
    face.bitmap = m_bitmaps.disabled;
    face.disabled = true;
    face.edge = m_edge ? 1 : 0;
    return face;
  }
  if ((m_pressed && m_highlight) || m_check == 1) {
    face.bitmap = m_bitmaps.chosen;
    face.chosen = true;
    face.edge = m_edge ? 2 : 0;
    return face;
  }
  if (m_hovering && m_bitmaps.hovered)
    face.bitmap = m_bitmaps.hovered;
  else if (focused && m_bitmaps.focused)
    face.bitmap = m_bitmaps.focused;
  else
    face.bitmap = m_bitmaps.normal;
  face.edge = m_edge ? 1 : 0;
  face.focusRect = focused && m_inset > 0;
  return face;
}

}  // namespace vaultdesk
