// The tab control's rules: selection notices, one hot tab, the selected
// tab's rectangle and the borders of each kind.
#include "vaultdesk/shell/TabModel.h"

#include <gtest/gtest.h>

namespace vaultdesk {
namespace {

TEST(TabModel, SelectionByProgramNotifiesLikeAClick) {
  // Tabs 60, 80 and 70 wide and 20 high in a 400 by 300 control. They cover x from 0, 60 and 140,
  // so the hit at 70 is tab 1.
  TabModel tabs({60, 80, 70}, 20, 400, 300);
  std::vector<int> heard;
  tabs.changed = [&](int t) { heard.push_back(t); };
  tabs.SetCurSel(2);
  tabs.SetCurSel(tabs.HitTest(70, 10));
  // No such tab: the selection stays and no notice is sent.
  tabs.SetCurSel(7);
  EXPECT_EQ(heard, (std::vector<int>{2, 1}));
  EXPECT_EQ(tabs.Selection(), 1);
  EXPECT_EQ(tabs.PageRect(), (TabRect{0, 22, 400, 300}));
}

TEST(TabModel, OneHotTabAtATimeNeverTheSelected) {
  TabModel tabs({60, 80, 70}, 20, 400, 300);
  // The result lists the tabs to redraw: none while the hot tab stays the same, and both the old
  // and the new one when it moves from 1 to 2.
  EXPECT_EQ(tabs.OnMouseMove(10, 10), std::vector<int>{});  // tab 0 is selected
  EXPECT_EQ(tabs.OnMouseMove(70, 10), std::vector<int>{1});
  EXPECT_EQ(tabs.OnMouseMove(75, 12), std::vector<int>{});
  EXPECT_EQ(tabs.OnMouseMove(150, 10), (std::vector<int>{1, 2}));
  EXPECT_EQ(tabs.Hover(), 2);
  EXPECT_EQ(tabs.OnMouseLeave(), std::vector<int>{2});
  EXPECT_EQ(tabs.Hover(), -1);
}

TEST(TabModel, SelectedRectangleAndBorders) {
  // The last argument starts the tabs at x = 5, so tab 1 spans 65 to 145. Selected, it grows by 3
  // on each side and 2 downwards; tab 0 keeps its left edge at 5.
  TabModel tabs({60, 80, 70}, 20, 400, 300, 5);
  tabs.SetCurSel(1);
  EXPECT_EQ(tabs.LastVisibleTab(), 0);
  EXPECT_EQ(tabs.SelectedRect(), (TabRect{62, 0, 148, 22}));
  tabs.SetCurSel(0);
  EXPECT_EQ(tabs.SelectedRect(), (TabRect{5, 0, 68, 22}));

  const auto normal = TabModel::Border({10, 2, 70, 22}, kTabNormal);
  ASSERT_EQ(normal.size(), 5u);
  EXPECT_EQ(normal.front(), (TabLine{10, 21, 10, 4, 1}));
  EXPECT_EQ(normal.back(), (TabLine{70, 4, 70, 22, 2}));
  EXPECT_EQ(TabModel::Border({10, 2, 70, 22}, kTabHot).back().pen, 0);
  // The selected tab's side lines reach one pixel lower than a normal tab's.
  const auto selected = TabModel::Border({10, 2, 70, 22}, kTabSelected);
  EXPECT_EQ(selected.front(), (TabLine{10, 22, 10, 4, 1}));
  EXPECT_EQ(selected.back(), (TabLine{70, 4, 70, 23, 0}));
  // Scrolled out to the left: no border.
  EXPECT_TRUE(TabModel::Border({0, 2, 50, 22}, kTabNormal).empty());
  EXPECT_TRUE(TabModel::Border({-30, 2, 20, 22}, kTabSelected).empty());
}

}  // namespace
}  // namespace vaultdesk
