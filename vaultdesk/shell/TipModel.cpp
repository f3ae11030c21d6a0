/*
 * Takes one tip from waiting through display to hiding. Track stores the point and text, OnTimer
 * turns them into a rectangle, and OnPointerMoved or Hide ends the display. Whether a tip shows is
 * held only in the shared group's pointer, so the group must outlive its models.
 */
#include "vaultdesk/shell/TipModel.h"

#include <algorithm>
#include <cmath>

namespace vaultdesk {

TipModel::~TipModel() {
  if (m_group.m_shown == this) m_group.m_shown = nullptr;
}

bool TipModel::Track(TipPoint screen, bool insideOwner, const std::string& text, int64_t nowMs) {
  if (!m_enabled || !insideOwner) return false;
  // A repeated report of the same point must not push the deadline back. `m_tracked` lets a first
  // point of (-1, -1) count as new.
  if (m_tracked && screen == m_last) return false;
  m_text = text;
  m_last = screen;
  m_tracked = true;
  m_deadline = nowMs + kShowDelayMs;
  return true;
}

std::optional<TipRect> TipModel::OnTimer(int64_t nowMs, ITipScreen& screen) {
  if (!m_deadline || nowMs < *m_deadline) return std::nullopt;
  // Each wait gets one attempt; if the cursor has moved, only another Track starts a new one.
  m_deadline.reset();
  if (!(screen.Cursor() == m_last)) return std::nullopt;
  if (m_group.m_shown && m_group.m_shown != this) m_group.m_shown->Hide();
  const TipPoint extent = screen.TextExtent(m_text);
  TipRect r{m_last.x, m_last.y, m_last.x + extent.x, m_last.y + extent.y};
  // Point (100, 100) with extent (50, 12) gives (111, 118, 169, 134) here and (105, 117, 169, 134)
  // after the next two steps.
  r = {r.left - 4 + kOffsetX, r.top - 2 + kOffsetY, r.right + 4 + kOffsetX, r.bottom + 2 + kOffsetY};
  r.left -= 6;
  r.top -= 1;
  const int right = screen.ScreenRight();
  if (r.right > right) {
    const int excess = r.right - right;
    r.left -= excess;
    r.right -= excess;
  }
  m_rect = r;
  m_hot = {m_last.x - 2, m_last.y - 2, m_last.x + 2, m_last.y + 2};
  m_group.m_shown = this;
  return r;
}

bool TipModel::OnPointerMoved(TipPoint screen) {
  if (!Shown()) return false;
  // The box is the resting point +- 2, both edges in.
  if (screen.x >= m_hot.left && screen.x <= m_hot.right && screen.y >= m_hot.top && screen.y <= m_hot.bottom)
    return false;
  Hide();
  return true;
}

void TipModel::Hide() {
  // Also cancels a pending wait. `m_last` stays, so Track at the same point does not bring the tip
  // back.
  m_deadline.reset();
  if (m_group.m_shown == this) m_group.m_shown = nullptr;
}

std::vector<std::pair<int, int>> RoundedRowSpans(int width, int height, int corner) {
  std::vector<std::pair<int, int>> rows;
  if (width <= 0 || height <= 0) return rows;
  const double r = std::max(0, std::min({corner, width, height})) / 2.0;
  rows.reserve(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Distance of the row's centre from the nearer corner circle's centre.
    const double cy = y + 0.5;
    double dy = 0;
    if (cy < r) dy = r - cy;
    else if (cy > height - r) dy = cy - (height - r);
    int inset = 0;
    // With corner 8, r is 4 and row 0 has dy 3.5: 4 - sqrt(3.75) rounds to an inset of 2.
    if (dy > 0) inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    rows.emplace_back(inset, width - inset);
  }
  return rows;
}

}  // namespace vaultdesk
