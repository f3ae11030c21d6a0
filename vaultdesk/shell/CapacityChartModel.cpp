/*
 * Turns a position within a range into a whole percentage and that into a list of shapes to paint.
 * Primitives asks Percentage first and gives an empty list when it is negative, then uses
 * EllipsePoint to find where the two colours meet. Later shapes cover earlier ones, so their order
 * matters. ChartAngle stands apart, for painters that want angles instead of points.
 */
#include "vaultdesk/shell/CapacityChartModel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vaultdesk {

// Folds p into a quarter, t from 0 to 25, and moves x evenly with t; y then follows from the
// ellipse equation. With rx 50, ry 30 and p 40, t is 10, x is 20 and y is 27, so the point is (cx
// - 20, cy - 27).
ChartPoint EllipsePoint(int p, int rx, int ry, int cx, int cy) {
  int t = p;
  if (p > 25 && p <= 50) t = 50 - p;
  else if (p > 50 && p <= 75) t = p - 50;
  else if (p > 75) t = 100 - p;
  const int x = rx * (t * 100 / 25) / 100;
  const double root = std::sqrt(static_cast<double>(rx) * rx - static_cast<double>(x) * x);
  const int y = rx == 0 ? 0 : static_cast<int>(root * ry / rx);
  return {p <= 50 ? cx - x : cx + x, (p > 25 && p <= 75) ? cy - y : cy + y};
}

double ChartAngle(const ChartRect& r, ChartPoint p) {
  const double cx = (r.left + r.right) / 2.0, cy = (r.top + r.bottom) / 2.0;
  const double rx = (r.right - r.left) / 2.0, ry = (r.bottom - r.top) / 2.0;
  if (rx <= 0 || ry <= 0) return 0;
  // Dividing by the radii turns the ellipse into a circle, and cy - p.y flips the downward screen
  // axis.
  double degrees = std::atan2((cy - p.y) / ry, (p.x - cx) / rx) * 180.0 / M_PI;
  if (degrees < 0) degrees += 360.0;
  return degrees;
}

int CapacityChartModel::Percentage() const {
  if (m_position < m_lower || m_position > m_upper) return -1;
  if (m_upper == m_lower) return 100;
  // Widened to 64 bits so that neither the differences nor the product overflow; the division
  // truncates, so 999 of 1000 gives 99.
  return static_cast<int>((static_cast<int64_t>(m_position) - m_lower) * 100 / (static_cast<int64_t>(m_upper) - m_lower));
}

std::vector<ChartPrimitive> CapacityChartModel::Primitives(const ChartRect& c) const {
  std::vector<ChartPrimitive> out;
  const int p = Percentage();
  if (p < 0) return out;
  const int cx = (c.left + c.right) / 2, cy = (c.top + c.bottom) / 2;
  const int rx = (c.right - c.left) / 2;
  const int ry = static_cast<int>((c.bottom - c.top) * 0.3);
  // A flat or empty ellipse has no point for a percentage.
  if (rx <= 0 || ry <= 0) return out;
  using Kind = ChartPrimitive::Kind;
  auto cap = [&](int cc) {
    const ChartRect box{cx - rx, cc - ry, cx + rx, cc + ry};
    const ChartPoint bottom{cx, cc + ry};
    out.push_back({Kind::Pie, box, bottom, bottom, m_first});
    // At 100 the end point is the bottom again, and equal points mean the whole ellipse, which
    // would paint everything in the second colour.
    if (p != 100) out.push_back({Kind::Pie, box, bottom, EllipsePoint(p, rx, ry, cx, cc), m_second});
  };
  cap(cy);
  const ChartRect a{cx - rx, cy - 10, cx, cy}, b{cx, cy - 10, cx + rx, cy};
  out.push_back({Kind::Rectangle, a, {}, {}, p < 25 ? m_second : m_first});
  out.push_back({Kind::Rectangle, b, {}, {}, p < 75 ? m_second : m_first});
  const ChartPoint at = EllipsePoint(p, rx, ry, cx, cy);
  if (p <= 50) {
    // The strip narrows near the end of the scale: p 3 gives 6 pixels, p 5 and above 10.
    const int w = std::min(2 * p, 10);
    out.push_back({Kind::Rectangle, {at.x, at.y - 10, at.x + w, at.y}, {}, {}, m_first});
  } else {
    const int w = std::min(2 * (100 - p), 10);
    out.push_back({Kind::Rectangle, {at.x - w, at.y - 10, at.x, at.y}, {}, {}, m_second});
  }
  cap(cy - 10);
  out.push_back({Kind::Line, {}, {cx - rx, cy - 10}, {cx - rx, cy}, 0});
  out.push_back({Kind::Line, {}, {cx + rx, cy - 10}, {cx + rx, cy}, 0});
  return out;
}

}  // namespace vaultdesk
