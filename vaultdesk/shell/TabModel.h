// The skinned tab control without its window: the tabs' rectangles, the
// selection (a change by program notifies as a click does), the one hot
// tab under the pointer, the selected tab's larger rectangle and the border
// lines of each tab kind.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vaultdesk {

struct TabRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const TabRect&) const = default;
};

struct TabLine {
  int x1, y1, x2, y2;
  int pen;  // 0 dark, 1 highlight, 2 shadow
  bool operator==(const TabLine&) const = default;
};

enum TabKind { kTabNormal = 0, kTabHot = 1, kTabSelected = 3 };

// Colours (0x00BBGGRR).
inline constexpr unsigned kTabPageColour = 0xFBFBFB;
inline constexpr unsigned kTabColour = 0xE4D2D1;
inline constexpr unsigned kTabSelectedColour = 0xFCF6F7;
inline constexpr unsigned kTabCaptionColour = 0xA75B48;

class TabModel {
 public:
  // `widths` are the tabs' widths (caption and padding), laid out from
  // `scroll` (0, or negative when scrolled) at the top, `height` high.
  TabModel(std::vector<int> widths, int height, int clientWidth, int clientHeight, int scroll = 0);

  size_t Count() const { return m_rects.size(); }
  const TabRect& Rect(size_t i) const { return m_rects.at(i); }
  // The client rectangle below the tabs.
  TabRect PageRect() const { return m_page; }
  int HitTest(int x, int y) const;

  int Selection() const { return m_selection; }
  // Selects a tab; `changed` hears of it, by program as by a click.
  void SetCurSel(int tab);
  std::function<void(int)> changed;

  // The pointer moved to (x, y): the tabs to repaint (the former hot tab,
  // the new one), never the selected one.
  std::vector<int> OnMouseMove(int x, int y);
  std::vector<int> OnMouseLeave();
  int Hover() const { return m_hover; }

  // The first tab (but the last) that starts right of x = 0.
  int LastVisibleTab() const;
  // The selected tab's larger rectangle.
  TabRect SelectedRect() const;
  // The border of a tab of `kind`; none for a tab scrolled out to the left.
  static std::vector<TabLine> Border(TabRect r, int kind);

 private:
  std::vector<TabRect> m_rects;
  TabRect m_page;
  int m_selection = -1;
  int m_hover = -1;
};

}  // namespace vaultdesk
