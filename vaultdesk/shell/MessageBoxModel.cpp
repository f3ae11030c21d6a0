/*
 * Reduces a message box style to one of three button sets and fits the template's rectangles to
 * the measured text.
 */
#include "vaultdesk/shell/MessageBoxModel.h"

namespace vaultdesk {

namespace {
void Shift(BoxRect& r, int dx, int dy) {
  r.left += dx;
  r.right += dx;
  r.top += dy;
  r.bottom += dy;
}
}  // namespace

MessageBoxModel::MessageBoxModel(UINT style) : m_type(style & 0x0F) {
  if (m_type != 0 && m_type != 1 && m_type != 4) {
    m_refused = true;
    m_type = 0;
  }
}

UINT MessageBoxModel::FirstCaption() const { return m_type == 4 ? kCaptionYes : kCaptionOk; }
UINT MessageBoxModel::SecondCaption() const { return m_type == 4 ? kCaptionNo : kCaptionCancel; }

MessageBoxModel::Layout MessageBoxModel::Place(const Layout& from, int textWidth, int textHeight) const {
  Layout to = from;
  int dx = textWidth - from.text.Width();
  // A narrower text is centred in the unchanged dialog, and dx goes back to 0 so that the buttons
  // do not move left.
  if (dx < 0) {
    to.text.left = (from.dialog.Width() - textWidth) / 2;
    to.text.right = to.text.left + textWidth;
    dx = 0;
  } else if (dx > 0) {
    to.text.right = to.text.left + textWidth;
    to.dialog.right += dx;
  }
  int dy = textHeight - from.text.Height();
  if (dy > 0) {
    to.text.bottom = to.text.top + textHeight;
    to.dialog.bottom += dy;
  } else {
    dy = 0;
  }
  // A single OK is centred in the widened dialog: width 340, button 80 wide at 50, shift (340 -
  // 80) / 2 - 50 = 80. A pair moves by half the growth.
  const int shift = m_type == 0 ? (to.dialog.Width() - from.button1.Width()) / 2 - from.button1.left : dx / 2;
  Shift(to.button1, shift, dy);
  Shift(to.button2, shift, dy);
  return to;
}

}  // namespace vaultdesk
