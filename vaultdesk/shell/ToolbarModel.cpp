/*
 * Parses layout lines into buttons by cutting fields off the front of a shared string, then
 * answers clicks, page changes and image choices from the buttons' flags. The parsing helpers
 * consume their argument, so fields must be read in layout order. Callers can change flags through
 * the mutable Buttons(), and the later queries see them.
 */
#include "vaultdesk/shell/ToolbarModel.h"

#include <cstdlib>
#include <iterator>

namespace vaultdesk {

namespace {

// Text that does not start with a number gives 0.
int ToInt(const CString& text) {
  return std::atoi(platform::ToUtf8(text.str()).c_str());
}

}  // namespace

CString SplitFirstToken(CString& text) {
  const int comma = text.Find(u',');
  if (comma < 0) {
    // The text is left in place here, so a further call returns the same token again.
    text.Trim(u' ');
    return text;
  }
  CString token = text.Left(comma);
  text = text.Mid(comma + 1);
  text.Trim(u' ');
  return token;
}

ToolRect ParseRectFromTokens(CString& text) {
  const int a = ToInt(SplitFirstToken(text));
  const int b = ToInt(SplitFirstToken(text));
  const int c = ToInt(SplitFirstToken(text));
  const int d = ToInt(SplitFirstToken(text));
  // "10, 5, 40, 30, 120" gives (10, 5, 50, 35) and leaves "120" in `text`.
  return ToolRect{a, b, a + c, b + d};
}

ToolbarModel::ToolbarModel(int getWidth, int imageWidth, int imageHeight, const std::vector<CString>& lines)
    : m_width(getWidth == 0 ? kDefaultToolbarWidth : imageWidth), m_height(imageHeight) {
  for (size_t i = 0; i < lines.size() && i < std::size(kToolbarCommands); ++i) {
    CString text = lines[i].Left(255);
    // Trims a copy to test for a blank line. A blank line still uses up its command, so a button's
    // index can differ from its `line`.
    if (CString(text).Trim().IsEmpty()) continue;
    ToolButton button;
    button.line = static_cast<int>(i);
    button.command = kToolbarCommands[i];
    button.name = SplitFirstToken(text);
    button.rect = ParseRectFromTokens(text);
    button.tooltipId = static_cast<UINT>(ToInt(SplitFirstToken(text)));
    // The last field: a token only when something is left after the tooltip.
    const int before = text.GetLength();
    // A tooltip id without a comma after it is still in `text` and is read again here; starting
    // with a digit, it does not count as T.
    const CString flag = before ? SplitFirstToken(text) : CString();
    button.toggle = !flag.IsEmpty() && flag[0] == u'T';
    m_buttons.push_back(button);
  }
}

std::vector<size_t> ToolbarModel::SelectPageButton(int pageType) {
  // Other page types keep 0, which matches no page command, so all page buttons are unchecked.
  UINT wanted = 0;
  switch (pageType) {
    case 1: wanted = 32771; break;
    case 2: wanted = 32772; break;
    case 3: wanted = 32773; break;
    case 15: wanted = 32766; break;
    default: break;
  }
  std::vector<size_t> changed;
  for (size_t i = 0; i < m_buttons.size(); ++i) {
    ToolButton& b = m_buttons[i];
    // Leaves the marks of other buttons, such as toggles, alone.
    if (b.command != 32771 && b.command != 32772 && b.command != 32773 && b.command != 32766) continue;
    const bool now = b.command == wanted;
    if (now != b.checked) changed.push_back(i);
    b.checked = now;
  }
  return changed;
}

void ToolbarModel::ResetHover() {
  for (ToolButton& b : m_buttons) b.hover = false;
}

// The first button containing the point decides; if it is disabled, the search ends with 0.
UINT ToolbarModel::CommandAt(int x, int y) const {
  for (const ToolButton& b : m_buttons)
    if (x >= b.rect.left && x < b.rect.right && y >= b.rect.top && y < b.rect.bottom)
      return b.enabled ? b.command : 0;
  return 0;
}

ToolImage ToolbarModel::ImageOf(const ToolButton& b, bool pressed, bool toolbarEnabled) {
  if (!toolbarEnabled) return ToolImage::Disabled;
  // Toggles ignore hover and press. For the rest, a checked button under the pointer shows Hover
  // until pressed.
  if (b.toggle) return b.checked ? ToolImage::Down : ToolImage::Normal;
  if (b.checked && !b.hover) return ToolImage::Down;
  if (!pressed) return b.hover ? ToolImage::Hover : (!b.enabled ? ToolImage::Disabled : ToolImage::Normal);
  return ToolImage::Down;
}

}  // namespace vaultdesk
