/*
 * Keeps the state of the skin's progress bar, button, group box and hyperlink and works out how
 * they look, without drawing anything itself. Window events and setters go in; colours, rectangles
 * and a paint plan come out. The progress bar asks for a repaint through its `redraw` hook, when
 * one is set, while the button and hyperlink handlers return true when the look changed and leave
 * the repaint to the caller. Opening a link's address in an outside program is kept apart from the
 * link's state.
 */
#include "skinform/core/SkinControls.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

extern char** environ;

namespace skinform {

void CTVProgressModel::SetWindow(bool exists, int width, int height, bool vertical) {
  m_exists = exists;
  m_width = width;
  m_height = height;
  m_vertical = vertical;
  // -1 stands for "nothing drawn yet": no position within the range gives that width, so the next
  // SetPos asks for a redraw.
  m_cachedWidth = -1;
}

void CTVProgressModel::OnSize(int width, int height) {
  m_width = width;
  m_height = height;
  m_cachedWidth = -1;
}

// The low word is the minimum and the high word the maximum, so 0x00640000 means 0 to 100.
// Negative or larger limits need SetRange32.
int CTVProgressModel::SetRange(DWORD packed) {
  m_min = static_cast<int>(packed & 0xFFFF);
  m_max = static_cast<int>((packed >> 16) & 0xFFFF);
  return 0;
}

int CTVProgressModel::SetRange32(int low, int high) {
  m_min = low;
  m_max = high;
  return 0;
}

int CTVProgressModel::GetRange(bool wantLow, ProgressRange* range) const {
  if (range) *range = {m_min, m_max};
  return wantLow ? m_min : m_max;
}

// An empty or reversed range gives 0, which also keeps the division from a zero divisor.
int CTVProgressModel::BarWidth() const {
  if (m_min >= m_max) return 0;
  const double f = static_cast<double>(m_pos - m_min) / static_cast<double>(m_max - m_min);
  return static_cast<int>(m_width * f);
}

int CTVProgressModel::SetPos(int position) {
  const int previous = m_pos;
  m_pos = position;
  // Without a window the position is still stored, but the answer is -1 instead of the previous
  // position.
  if (!m_exists) return -1;
  const int width = BarWidth();
  // Redraws only when the bar's width in pixels changes: with 50 pixels for 0 to 100, positions 50
  // and 51 both give 25.
  if (width != m_cachedWidth) {
    m_cachedWidth = width;
    if (redraw) redraw(true);
  }
  return previous;
}

int CTVProgressModel::SetStep(int step) {
  const int previous = m_step;
  m_step = step;
  return previous;
}

COLORREF CTVProgressModel::SetBarColour(COLORREF c) {
  const COLORREF previous = m_bar;
  m_bar = c;
  if (redraw) redraw(false);
  return previous;
}

COLORREF CTVProgressModel::SetBgColour(COLORREF c) {
  const COLORREF previous = m_background;
  m_background = c;
  if (redraw) redraw(false);
  return previous;
}

COLORREF CTVProgressModel::SetTextColour(COLORREF c) {
  const COLORREF previous = m_text;
  m_text = c;
  if (redraw) redraw(false);
  return previous;
}

void CTVProgressModel::SetShowText(bool show) {
  if (show == m_showText) return;
  m_showText = show;
  if (redraw) redraw(false);
}

void CTVProgressModel::SetText(const CString& text) {
  if (text.str() == m_caption.str()) return;
  m_caption = text;
  if (redraw) redraw(false);
}

// Writes no terminator; the returned count says how many characters were copied. A null buffer
// just gets the count.
int CTVProgressModel::GetText(char16_t* buffer, int count) const {
  const int n = std::max(0, std::min(count, m_caption.GetLength()));
  if (buffer) std::copy_n(m_caption.GetString(), n, buffer);
  return n;
}

bool CTVProgressModel::AlignText(DWORD align, bool invalidate) {
  if (align > 2) return false;
  m_format = align | kDtVCenter | kDtSingleLine;
  if (invalidate && redraw) redraw(false);
  return true;
}

CTVProgressModel::Paint CTVProgressModel::PaintPlan(COLORREF systemHighlight) const {
  Paint p;
  if (m_min >= m_max) return p;
  p.draw = true;
  p.bar = m_bar == kClrDefault ? systemHighlight : m_bar;
  // The control sets its own background before each paint: always the
  // skin's grey.
  p.background = Rgb(241, 241, 241);
  // For 0 to 200 at position 50 this is 0.25: a bar 120 wide fills up to x = 30, and a vertical
  // one 80 high fills from y = 60 down to its bottom.
  const double f = static_cast<double>(m_pos - m_min) / static_cast<double>(m_max - m_min);
  if (m_vertical) {
    const int top = m_height - static_cast<int>(m_height * f);
    p.filled = {0, top, m_width, m_height};
    p.empty = {0, 0, m_width, top};
  } else {
    const int right = static_cast<int>(m_width * f);
    p.filled = {0, 0, right, m_height};
    p.empty = {right, 0, m_width, m_height};
  }
  p.text = m_showText && !m_vertical;
  if (p.text) {
    if (m_caption.IsEmpty()) {
      char percent[32];
      std::snprintf(percent, sizeof percent, "%d%%", static_cast<int>(f * 100));
      p.caption = CString(percent);
    } else {
      p.caption = m_caption;
    }
    // By default the caption takes the opposite colour on each part, so it stays readable where
    // the bar's edge crosses it.
    p.textOnFilled = m_text == kClrDefault ? p.background : m_text;
    p.textOnEmpty = m_text == kClrDefault ? p.bar : m_text;
    p.format = m_format;
  }
  return p;
}

// The divisor sets how fast a channel darkens. Row 60 gives 240 and 243 when hovered, 240 and 235
// when also pressed; no channel falls below 234.
COLORREF CTVButtonModel::GradientColour(int i, bool hovered, bool pressedLook) {
  i = std::clamp(i, 0, 63);
  int rg = 0, b = 0;
  if (hovered && pressedLook) { rg = 255 - i / 4; b = 255 - i / 3; }
  else if (hovered) { rg = 255 - i / 4; b = 255 - i / 5; }
  else if (pressedLook) { rg = 255 - i / 3; b = 255 - i / 4; }
  else { rg = 255 - i / 3; b = 255 - i / 5; }
  return Rgb(rg, rg, b);
}

// Stretches the 64 gradient steps over the height, with `y` counted from the rectangle's top: row
// 7 of 21 takes step 21.
COLORREF CTVButtonModel::RowColour(int y, const CRect& rc, bool hovered, bool pressedLook) {
  const int height = rc.Height();
  const int index = height > 0 ? std::min(63, 63 * y / height) : 63;
  return GradientColour(index, hovered, pressedLook);
}

// Hover wins over focus: blue is left for a focused button without the pointer.
InnerBorder CTVButtonModel::Border(const ItemState& s) const {
  if (!s.focused && !m_hover) return InnerBorder::None;
  return !s.focused || m_hover ? InnerBorder::Orange : InnerBorder::Blue;
}

// Only notes that tracking is on; the look changes in OnMouseHover, and OnMouseLeave clears the
// note for the next entry.
bool CTVButtonModel::OnMouseMove() {
  if (m_tracking) return false;
  m_tracking = true;
  return false;
}

bool CTVButtonModel::OnMouseHover() {
  const bool changed = !m_hover;
  m_hover = true;
  return changed;
}

bool CTVButtonModel::OnMouseLeave() {
  const bool changed = m_hover;
  m_tracking = false;
  m_hover = false;
  return changed;
}

void CTVGroupBoxModel::SetText(const CString& text) { m_title = CString(u" ") + text + CString(u" "); }

CString CTVGroupBoxModel::Title(const CString& windowText) const {
  if (m_title.IsEmpty() && !windowText.IsEmpty()) return CString(u" ") + windowText + CString(u" ");
  return m_title;
}

// Alignment 1 centres, 2 goes right, others left. With style 0, a title 40 wide in a box from 0 to
// 200 starts at 150 when right-aligned.
CRect CTVGroupBoxModel::TitleRect(const CRect& rc, CSize title) const {
  const bool window = m_style != 0;
  const int top = window ? rc.top + 2 : rc.top;
  const int inset = window ? 2 : 10;
  int left = rc.left + inset;
  if (m_align == 1) left = rc.left + (rc.Width() - title.cx) / 2;
  else if (m_align == 2) left = rc.right - inset - title.cx;
  return {left, top, left + title.cx, top + title.cy};
}

CRect CTVGroupBoxModel::BorderRect(const CRect& rc, CSize title) const {
  if (m_style != 0) return rc;
  // The top line starts at half the title's height, so it runs level with the title's middle.
  return {rc.left, rc.top + title.cy / 2, rc.right, rc.bottom};
}

bool IsOpenableAddress(const std::string& address) {
  for (unsigned char ch : address)
    if (ch < 0x20 || ch == 0x7F) return false;
  const size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = address.substr(0, colon);
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "file") return true;
  return (scheme == "http" || scheme == "https") && address.compare(colon, 3, "://") == 0 && address.size() > colon + 3;
}

// Blocks until the opener exits, and succeeds only when it ends with code 0.
bool OpenAddress(const std::string& address, const std::string& opener) {
  if (!IsOpenableAddress(address)) return false;
  std::string program = opener, argument = address;
  // The address is one argument and no shell is involved, so blanks and quotes in it arrive
  // unchanged.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A signal may interrupt the wait, which is then taken up again; waiting also reaps the child.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CTVHyperLinkModel::SetColours(COLORREF linkColour, COLORREF visitedColour, COLORREF hoverColour,
                                   COLORREF systemHighlight) {
  link = linkColour;
  visited = visitedColour;
  // -1 cannot be a real colour, whose top byte is 0, so it can ask for the system's highlight.
  hover = hoverColour == static_cast<COLORREF>(-1) ? systemHighlight : hoverColour;
}

bool CTVHyperLinkModel::OnMouseMove() {
  if (m_hover) return false;
  m_hover = true;
  return true;
}

// Hover ends here, when a timer tick finds the pointer outside.
bool CTVHyperLinkModel::OnTimer(bool pointerInside) {
  if (pointerInside || !m_hover) return false;
  m_hover = false;
  return true;
}

bool CTVHyperLinkModel::OnClick(const std::function<bool(const std::string&)>& open) {
  m_hover = false;
  // The visited state follows the latest click's result.
  m_visited = open && open(platform::ToUtf8(m_url.str()));
  return m_visited;
}

// Centring wins over right alignment: text 30 wide plus 10 of frame in a window from 0 to 100
// spans 30 to 70.
CRect CTVHyperLinkModel::AutoSizeRect(const CRect& window, CSize text, CSize frameExtra, bool centre, bool right,
                                      bool centreImage) {
  const int width = text.cx + frameExtra.cx, height = text.cy + frameExtra.cy;
  int left = window.left;
  if (centre) left = window.left + (window.Width() - width) / 2;
  else if (right) left = window.right - width;
  const int top = centreImage ? window.top + (window.Height() - height) / 2 : window.top;
  return {left, top, left + width, top + height};
}

}  // namespace skinform
