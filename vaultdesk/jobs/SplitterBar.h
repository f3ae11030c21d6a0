// The job manager's splitter bar between the category tree and the job
// list: its orientation, drag limits, the clamped drag and what moves on
// release. Coordinates are the parent's client coordinates.
#pragma once

#include <vector>

struct SplitRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// Which edge of a linked window follows the bar.
enum class SplitSide { kLeftOfBar = 1, kRightOfBar = 2, kAbove = 3, kBelow = 4 };

class CSplitterBarModel {
 public:
  static constexpr int kThickness = 5;

  // Vertical (dragged sideways) when the rectangle is narrower than high;
  // the bar is made 5 pixels thick; both limits start at its centre.
  explicit CSplitterBarModel(SplitRect rect);
  bool IsVertical() const { return m_vertical; }
  const SplitRect& Rect() const { return m_rect; }

  // centre <= 0 takes the bar's own centre.
  void SetLimits(int before, int after, int centre = 0);
  int Lower() const { return m_lower; }
  int Upper() const { return m_upper; }

  void Link(int window, SplitSide side) { m_links.push_back({window, side}); }

  void Press();
  // The tracking line's position for a cursor at (x, y), within the limits.
  int Drag(int x, int y);
  bool Dragging() const { return m_dragging; }
  int Position() const { return m_position; }

  struct Move {
    int window;
    SplitSide side;
    int delta;
  };
  // Ends the drag: the bar moves so its centre is at the position; answers
  // how far each linked window's edge moves (nothing for a click).
  std::vector<Move> Release();

 private:
  int Centre() const;
  struct Link_ {
    int window;
    SplitSide side;
  };
  SplitRect m_rect;
  bool m_vertical;
  int m_lower = 0, m_upper = 0;
  int m_position = 0, m_pressed = 0;
  bool m_dragging = false;
  std::vector<Link_> m_links;
};

// Moves one edge of `rect` by `delta` for the given side.
SplitRect MoveEdge(SplitRect rect, SplitSide side, int delta);
