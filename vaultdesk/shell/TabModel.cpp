/*
 * Places tabs in a row of rectangles and tracks a selected and a hovered index over them. Pointer
 * calls go through HitTest and compare the result with the stored hover, so only a change yields
 * repaints. SelectedRect and Border compute drawing geometry without altering the stored layout.
 */
#include "vaultdesk/shell/TabModel.h"

namespace vaultdesk {

TabModel::TabModel(std::vector<int> widths, int height, int clientWidth, int clientHeight, int scroll) {
  int x = scroll;
  for (int w : widths) {
    // Top 2 leaves room for SelectedRect to raise the selected tab to 0.
    m_rects.push_back({x, 2, x + w, 2 + height});
    x += w;
  }
  const int top = m_rects.empty() ? 0 : m_rects.front().bottom;
  m_page = {0, top, clientWidth, clientHeight};
  // Set directly, since no `changed` callback can be attached during construction.
  if (!m_rects.empty()) m_selection = 0;
}

int TabModel::HitTest(int x, int y) const {
  for (size_t i = 0; i < m_rects.size(); ++i)
    if (m_rects[i].Contains(x, y)) return static_cast<int>(i);
  return -1;
}

void TabModel::SetCurSel(int tab) {
  if (tab < 0 || static_cast<size_t>(tab) >= m_rects.size()) return;
  // State is stored before the callback, so a handler reads the new selection. Selecting the
  // current tab again notifies too.
  m_selection = tab;
  m_hover = -1;
  if (changed) changed(tab);
}

std::vector<int> TabModel::OnMouseMove(int x, int y) {
  const int now = HitTest(x, y);
  std::vector<int> repaint;
  if (now == m_hover) return repaint;
  if (m_hover >= 0 && m_hover != m_selection) repaint.push_back(m_hover);
  if (now >= 0 && now != m_selection) repaint.push_back(now);
  m_hover = now;
  return repaint;
}

std::vector<int> TabModel::OnMouseLeave() {
  std::vector<int> repaint;
  if (m_hover >= 0 && m_hover != m_selection) repaint.push_back(m_hover);
  m_hover = -1;
  return repaint;
}

int TabModel::LastVisibleTab() const {
  for (size_t i = 0; i + 1 < m_rects.size(); ++i)
    if (m_rects[i].left > 0) return static_cast<int>(i);
  return 0;
}

TabRect TabModel::SelectedRect() const {
  if (m_selection < 0) return {};
  TabRect r = m_rects[static_cast<size_t>(m_selection)];
  if (m_selection != LastVisibleTab()) r.left -= 3;
  // Looks for a neighbour: if this tab ends at x = 50, point 55 falls in the next one and the
  // right edge grows to 53.
  if (HitTest(r.right + 5, r.bottom - 4) >= 0) r.right += 3;
  r.top -= 2;
  return r;
}

std::vector<TabLine> TabModel::Border(TabRect r, int kind) {
  r.bottom -= 1;
  if (r.left <= 0) return {};
  // A selected tab's sides reach one pixel lower: for bottom 22, `down` is 23 instead of 22.
  const int up = (kind & 2) ? r.bottom + 1 : r.bottom;
  const int down = (kind & 2) ? r.bottom + 2 : r.bottom + 1;
  const int last = kind == 0 ? 2 : (kind & 1) ? 0 : 1;
  return {{r.left, up, r.left, r.top + 2, 1},
          {r.left, r.top + 2, r.left + 2, r.top, 1},
          {r.left + 2, r.top, r.right - 2, r.top, 1},
          {r.right - 2, r.top, r.right, r.top + 2, last},
          {r.right, r.top + 2, r.right, down, last}};
}

}  // namespace vaultdesk
