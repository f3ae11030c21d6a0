// The destination page's properties panel laid out at the sizes a pane
// takes: the splitter's narrowest pane, the test desktop's and a wide
// window's, in both layouts.
#include "vaultdesk/backup/destination/PropertiesPanelLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vaultdesk::backup::CBackupWhereProperties;
using vaultdesk::backup::kPanelRows;
using vaultdesk::backup::kPropertiesPanelMinHeight;
using vaultdesk::backup::kPropertiesWideValueWidth;
using vaultdesk::backup::kUsageBarWidth;
using vaultdesk::backup::LayOutPropertiesPanel;
using vaultdesk::backup::PanelBox;
using vaultdesk::backup::PropertiesPanelBoxes;
using Layout = CBackupWhereProperties::Layout;

std::vector<std::pair<std::string, PanelBox>> Named(const PropertiesPanelBoxes& b) {
  std::vector<std::pair<std::string, PanelBox>> all = {
      {"chosen title", b.chosenTitle}, {"list", b.list},          {"up", b.moveUp},
      {"down", b.moveDown},            {"title", b.propertiesTitle}, {"bar", b.usageBar},
      {"free", b.legendFree},          {"used", b.legendUsed},     {"emergency", b.emergency}};
  for (int row = 0; row < kPanelRows; ++row) {
    all.emplace_back("caption " + std::to_string(row), b.captions[row]);
    all.emplace_back("value " + std::to_string(row), b.values[row]);
  }
  return all;
}

bool Overlap(const PanelBox& a, const PanelBox& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.Right() && b.x < a.Right() && a.y < b.Bottom() &&
         b.y < a.Bottom();
}

TEST(PropertiesPanelLayout, EveryBoxLiesInsideThePanelAndNoValueRunsUnderTheUsageBar) {
  // 120 is the splitter's narrowest pane; 365 by 293 the pane on the test
  // desktop, where the wide layout once put the values and the bar past the
  // edge (120 + 250 + 10 + 60 = 440).
  const struct {
    int width, height;
  } sizes[] = {{120, kPropertiesPanelMinHeight}, {200, 280}, {365, 293}, {440, 300}, {520, 420}, {900, 700}};
  for (const auto& size : sizes) {
    for (const Layout layout : {Layout::kCompact, Layout::kWide}) {
      const PropertiesPanelBoxes b = LayOutPropertiesPanel(size.width, size.height, layout);
      const std::string at = std::to_string(size.width) + "x" + std::to_string(size.height) +
                             (layout == Layout::kWide ? " wide" : " compact");
      for (const auto& [name, box] : Named(b)) {
        EXPECT_TRUE(box.x >= 0 && box.y >= 0 && box.w >= 0 && box.h >= 0 && box.Right() <= size.width &&
                    box.Bottom() <= size.height)
            << at << ": " << name << " at " << box.x << "," << box.y << " " << box.w << "x" << box.h;
      }
      for (int row = 0; row < kPanelRows; ++row) {
        EXPECT_FALSE(Overlap(b.values[row], b.usageBar)) << at << " row " << row;
        EXPECT_FALSE(Overlap(b.values[row], b.legendFree) || Overlap(b.values[row], b.legendUsed)) << at << " row " << row;
        EXPECT_LE(b.captions[row].Right(), b.values[row].x) << at << " row " << row;
        if (row > 0) {
          EXPECT_GE(b.values[row].y, b.values[row - 1].Bottom()) << at << " row " << row;
        }
      }
      EXPECT_LE(b.list.Right(), b.moveUp.x) << at;
      EXPECT_GE(b.propertiesTitle.y, b.list.Bottom()) << at;
      EXPECT_GE(b.propertiesTitle.y, b.moveDown.Bottom()) << at;
      EXPECT_GE(b.emergency.y, b.values[kPanelRows - 1].Bottom()) << at;
      EXPECT_GE(b.emergency.y, b.legendUsed.Bottom()) << at;
    }
  }
}

TEST(PropertiesPanelLayout, TheTwoLayoutsWhereThereIsRoom) {
  const int width = 520, height = 420;
  const PropertiesPanelBoxes compact = LayOutPropertiesPanel(width, height, Layout::kCompact);
  // Captions 120 wide; each value up to the bar at the right edge.
  EXPECT_EQ(compact.captions[0].x, 4);
  EXPECT_EQ(compact.values[0].x, 124);
  EXPECT_EQ(compact.usageBar.Right(), width - 4);
  EXPECT_EQ(compact.usageBar.w, kUsageBarWidth);
  EXPECT_EQ(compact.usageBar.h, 90);
  EXPECT_EQ(compact.values[0].Right(), compact.usageBar.x - 6);
  EXPECT_EQ(compact.legendFree.y, compact.usageBar.Bottom() + 4);
  // The list keeps two fifths of the height.
  EXPECT_EQ(compact.list.h, height * 2 / 5);

  // Wide: values 250 wide, the bar and its legend without room.
  const PropertiesPanelBoxes wide = LayOutPropertiesPanel(width, height, Layout::kWide);
  for (int row = 0; row < kPanelRows; ++row) EXPECT_EQ(wide.values[row].w, kPropertiesWideValueWidth) << row;
  for (const PanelBox& gone : {wide.usageBar, wide.legendFree, wide.legendUsed}) EXPECT_EQ(gone.w * gone.h, 0);

  // A narrower pane: the wide values end at its edge, the compact ones at
  // the bar, and the list gives up height for the rows below it.
  const PropertiesPanelBoxes narrow = LayOutPropertiesPanel(365, 293, Layout::kWide);
  EXPECT_EQ(narrow.values[0].Right(), 365 - 4);
  EXPECT_LT(narrow.list.h, 293 * 2 / 5);
  EXPECT_EQ(narrow.emergency.Bottom(), 293);
}

}  // namespace
