/*
 * Models a drag in plain numbers, with no drawing or window calls. Press takes the bar's centre as
 * the start, Drag clamps the cursor's coordinate to the limits, and Release shifts the bar and
 * answers the same delta for each link, which MoveEdge can apply to a window's rectangle. The
 * limits are absolute and stay put when Release moves the bar.
 */
#include "vaultdesk/jobs/SplitterBar.h"

#include <algorithm>

CSplitterBarModel::CSplitterBarModel(SplitRect rect) : m_rect(rect), m_vertical(rect.Width() < rect.Height()) {
  if (m_vertical) {
    m_rect.right = m_rect.left + kThickness;
  } else {
    m_rect.bottom = m_rect.top + kThickness;
  }
  // Taken after the trim above: a vertical bar with left 100 gets right 105 and centre 102.
  m_lower = m_upper = Centre();
}

int CSplitterBarModel::Centre() const {
  return m_vertical ? (m_rect.left + m_rect.right) / 2 : (m_rect.top + m_rect.bottom) / 2;
}

void CSplitterBarModel::SetLimits(int before, int after, int centre) {
  if (centre <= 0) centre = Centre();
  m_lower = centre - before;
  m_upper = centre + after;
}

void CSplitterBarModel::Press() {
  m_dragging = true;
  m_position = m_pressed = Centre();
}

int CSplitterBarModel::Drag(int x, int y) {
  if (!m_dragging) return m_position;
  // std::clamp needs low <= high; with limits 40 and 30 the max pins the position to 40.
  m_position = std::clamp(m_vertical ? x : y, m_lower, std::max(m_lower, m_upper));
  return m_position;
}

std::vector<CSplitterBarModel::Move> CSplitterBarModel::Release() {
  std::vector<Move> moves;
  if (!m_dragging) return moves;
  m_dragging = false;
  const int delta = m_position - m_pressed;
  if (delta == 0) return moves;
  if (m_vertical) {
    m_rect.left += delta;
    m_rect.right += delta;
  } else {
    m_rect.top += delta;
    m_rect.bottom += delta;
  }
  for (const Link_& link : m_links) moves.push_back({link.window, link.side, delta});
  return moves;
}

SplitRect MoveEdge(SplitRect rect, SplitSide side, int delta) {
  switch (side) {
    case SplitSide::kLeftOfBar:
      rect.right += delta;
      break;
    case SplitSide::kRightOfBar:
      rect.left += delta;
      break;
    case SplitSide::kAbove:
      rect.bottom += delta;
      break;
    case SplitSide::kBelow:
      rect.top += delta;
      break;
  }
  return rect;
}
