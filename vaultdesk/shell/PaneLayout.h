// The splitter's arithmetic: n panes in a row (or a column) with bars
// between them, each pane's share of the free length kept in units of
// 1/32768 so the panes keep their shares when the window is resized, a
// minimum pane size on resizing and while a bar is dragged. Pixels only;
// the window that draws it forwards sizes and mouse coordinates.
#pragma once

#include <cstddef>
#include <vector>

namespace vaultdesk {

class PaneLayout {
 public:
  static constexpr int kWhole = 32768;

  // `orientation` 1 puts the panes side by side (lengths along x); any
  // other value stacks them. Throws std::invalid_argument for fewer than
  // two panes or a negative minimum or bar width.
  PaneLayout(int paneCount, int orientation, int minimumSize, int barWidth);

  int PaneCount() const { return static_cast<int>(m_shares.size()); }
  bool SideBySide() const { return m_orientation == 1; }
  int MinimumSize() const { return m_minimum; }
  int BarWidth() const { return m_bar; }

  // The client extent along the orientation; recomputes the layout.
  void Resize(int extent);
  // Shares from any relative values (negative values count as 0); a sum
  // of 0 keeps the present shares. Recomputes the layout.
  void SetProportions(const std::vector<int>& values);
  // Every pane at least the minimum, the rest in proportion; positions.
  void RecalcLayout();

  const std::vector<int>& Shares() const { return m_shares; }
  // n + 1 entries: each pane's start; the last is the total length.
  const std::vector<int>& Positions() const { return m_positions; }
  // The free length: the extent less the bars between panes (never < 0).
  int Available() const { return m_available; }
  // Pane i along the length: start and length.
  int PaneStart(int i) const { return m_positions[static_cast<std::size_t>(i)]; }
  int PaneLength(int i) const;
  // Bar k (1 to n - 1), between pane k - 1 and pane k: its start.
  int BarStart(int k) const { return m_positions[static_cast<std::size_t>(k)] - m_bar; }
  // The bar whose far edge is the first at or past `coordinate`.
  int BarAt(int coordinate) const;
  // Whether the last layout had to give up spreading and hand out the
  // minimum in order (too narrow, or no settling).
  bool UsedFallback() const { return m_fallback; }

  // Dragging: a press at `coordinate` picks the bar; moves give the drag
  // bar's far edge within its neighbours' minimum sizes; the release
  // moves the bar there and recomputes the two shares around it only.
  int BeginDrag(int coordinate);
  int DragTo(int coordinate);
  void EndDrag();
  void CancelDrag() { m_dragBar = 0; }
  bool Dragging() const { return m_dragBar != 0; }
  int DragBar() const { return m_dragBar; }
  int DragPosition() const { return m_dragPosition; }
  // The drag bar's start along the length (its width is the bar width).
  int DragBarStart() const { return m_dragPosition - m_bar; }

 private:
  int Size(int share) const;
  int MinimumShare() const;
  void Fallback();
  void Positions2();

  int m_orientation;
  int m_minimum;
  int m_bar;
  int m_extent = 0;
  int m_available = 0;
  std::vector<int> m_shares;
  std::vector<int> m_positions;
  bool m_fallback = false;
  int m_dragBar = 0;
  int m_dragPosition = 0;
  int m_grabOffset = 0;
};

}  // namespace vaultdesk
