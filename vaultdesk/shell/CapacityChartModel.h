// The capacity cylinder as drawing primitives: two elliptic caps 10 pixels
// apart with the sides between them, the share in the first colour and
// the rest in the second, in the order they are drawn. Colours are
// 0x00BBGGRR values.
#pragma once

#include <vector>

namespace vaultdesk {

struct ChartPoint {
  int x = 0, y = 0;
  bool operator==(const ChartPoint&) const = default;
};
struct ChartRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ChartRect&) const = default;
};

struct ChartPrimitive {
  enum class Kind { Pie, Rectangle, Line };
  Kind kind = Kind::Rectangle;
  // Pie: the ellipse's box; Rectangle: the filled box; Line: unused.
  ChartRect rect;
  // Pie: the radial points, drawn counter-clockwise from `from` to `to`
  // (equal points: the whole ellipse); Line: its two ends.
  ChartPoint from, to;
  unsigned colour = 0;  // the fill; lines use the pen
  bool operator==(const ChartPrimitive&) const = default;
};

// The radial point of percentage `p` on the ellipse of radii rx, ry around
// (cx, cy): 0 the bottom, 25 the left, 50 the top, 75 the right.
ChartPoint EllipsePoint(int p, int rx, int ry, int cx, int cy);

// Degrees counter-clockwise from 3 o'clock of point `p` on the ellipse of
// box `r`, the way a toolkit's elliptic arc takes its angles.
double ChartAngle(const ChartRect& r, ChartPoint p);

class CapacityChartModel {
 public:
  // Until the owner sets its own, the destination page's colours.
  static constexpr unsigned kDefaultFirst = 0xF29DF2;
  static constexpr unsigned kDefaultSecond = 0xFF7D7D;

  void SetColors(unsigned first, unsigned second) {
    m_first = first;
    m_second = second;
  }
  void SetRange(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
  }
  void SetPos(int position) { m_position = position; }
  int Position() const { return m_position; }
  unsigned First() const { return m_first; }
  unsigned Second() const { return m_second; }

  // The percentage drawn, or -1 when the position is out of range.
  int Percentage() const;
  // What to draw in the client rectangle, in order; empty when the
  // position is out of range or the ellipse would be flat.
  std::vector<ChartPrimitive> Primitives(const ChartRect& client) const;

 private:
  int m_lower = 0, m_upper = 0, m_position = 0;
  unsigned m_first = kDefaultFirst, m_second = kDefaultSecond;
};

}  // namespace vaultdesk
