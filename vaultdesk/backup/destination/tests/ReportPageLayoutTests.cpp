// The reports page's parts at a client size and a screen resolution.
#include "vaultdesk/jobs/ReportPageLayout.h"

#include <gtest/gtest.h>

namespace {

// Checks LayoutReportPage from numbers alone: a case gives a client size, a resolution and a
// wanted tree width, and tree, bar and list must then join edge to edge inside the splitter. The
// resolution moves only the panes' top, 75 less one pixel at 96 dpi (74) and 150 less one at 192
// (149).
TEST(ReportPageLayoutTest, PanesFromTheScaledTopOnePixelPastTheClientArea) {
  const struct {
    int width, height, dpi, treeWidth;
    SplitRect splitter;
    int tree;
  } cases[] = {
      {800, 600, 96, kReportTreeInitialWidth, {-1, 74, 801, 601}, 300},
      {800, 600, 192, kReportTreeInitialWidth, {-1, 149, 801, 601}, 300},
      {120, 300, 96, kReportTreeInitialWidth, {-1, 74, 121, 301}, 122 - 5 - 20},
      {800, 600, 96, 5, {-1, 74, 801, 601}, 20},
  };
  for (const auto& c : cases) {
    ReportPageRects r;
    ASSERT_TRUE(LayoutReportPage(c.width, c.height, c.dpi, c.treeWidth, r)) << c.width;
    EXPECT_EQ(r.splitter.left, c.splitter.left);
    EXPECT_EQ(r.splitter.top, c.splitter.top) << c.dpi;
    EXPECT_EQ(r.splitter.right, c.splitter.right);
    EXPECT_EQ(r.splitter.bottom, c.splitter.bottom);
    // Both panes keep 20 pixels: of the splitter's 122 a wanted 300 gets 122 - 5 - 20 = 97, and a
    // wanted 5 becomes 20.
    EXPECT_EQ(r.tree.Width(), c.tree) << c.width << " " << c.treeWidth;
    EXPECT_EQ(r.bar.left, r.tree.right);
    EXPECT_EQ(r.bar.Width(), CSplitterBarModel::kThickness);
    EXPECT_EQ(r.list.left, r.bar.right);
    EXPECT_EQ(r.list.right, r.splitter.right);
    EXPECT_EQ(r.caption.left, 15);
    EXPECT_EQ(r.caption.top, 5);
    EXPECT_EQ(r.caption.right, c.width);
    EXPECT_EQ(r.caption.bottom, 30);
  }
  // Below 120 pixels nothing moves.
  ReportPageRects kept;
  kept.splitter = {1, 2, 3, 4};
  EXPECT_FALSE(LayoutReportPage(119, 600, 96, 300, kept));
  EXPECT_EQ(kept.splitter.right, 3);
}

}  // namespace
