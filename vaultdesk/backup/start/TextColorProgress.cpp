/*
 * Tracks a progress position and plans its painting without drawing anything. SetPos stores the
 * position and asks for a redraw when the bar's pixel width changes; Plan then works out the
 * rectangles and percentage afresh from the stored position, range and size, not from the cached
 * width.
 */
#include "vaultdesk/backup/start/TextColorProgress.h"

#include <algorithm>

namespace vaultdesk::backup {

int CTextColorProgress::SetPos(int position) {
  if (!m_hasWindow) return -1;
  const int previous = m_pos;
  m_pos = position;
  // An empty range has no bar width to follow.
  if (m_max == m_min) return previous;
  // Range 0 to 60, position 45 and width 250 give 0.75 and, cut down from 187.5, 187 pixels.
  const double fraction = static_cast<double>(position - m_min) / static_cast<double>(m_max - m_min);
  // Outside the range the bar is empty or full; the paint says the same.
  const int width = std::clamp(static_cast<int>(fraction * m_width), 0, std::max(m_width, 0));
  if (width != m_barWidth) {
    m_barWidth = width;
    if (m_redraw) m_redraw();
  }
  return previous;
}

ProgressPaint CTextColorProgress::Plan(const ProgressTextMeasurer& measure) const {
  ProgressPaint paint;
  const ProgressRect client{0, 0, m_width, m_height};
  paint.gradient = gradientBar;
  // An inverted range or a position below the minimum leaves draw false.
  if (m_max < m_min || m_pos < m_min) return paint;
  paint.draw = true;
  if (m_max == m_min) {
    // Nothing to measure against: an empty bar without a percentage.
    paint.bar = {client.left, client.top, client.left, client.bottom};
    paint.rest = client;
    return paint;
  }
  // SetPos stores positions unclamped, so one past the maximum is capped here to show 100%.
  const int position = std::min(m_pos, m_max);
  const double fraction = static_cast<double>(position - m_min) / static_cast<double>(m_max - m_min);
  const int right = client.left + static_cast<int>(client.Width() * fraction);
  paint.bar = {client.left, client.top, right, client.bottom};
  paint.rest = {right, client.top, client.right, client.bottom};
  paint.percent = static_cast<int>(fraction * 100.0);
  // The percentage is filled in even when its text is not wanted.
  if (!showPercentage) return paint;
  paint.text = true;
  paint.percentText.Format(u"%d%%", paint.percent);
  // Calling an empty std::function would throw.
  const ProgressTextSize size = measure ? measure(paint.percentText) : ProgressTextSize{};
  const int left = client.left + (client.Width() - size.width) / 2;
  const int top = client.top + (client.Height() - size.height) / 2;
  paint.textRect = {left, top, left + size.width, top + size.height};
  return paint;
}

}  // namespace vaultdesk::backup
