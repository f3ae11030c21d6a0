#include "vaultdesk/backup/destination/PropertiesPanelLayout.h"

#include <algorithm>

namespace vaultdesk::backup {

namespace {

constexpr int kMargin = 4;
constexpr int kTitleHeight = 18;
constexpr int kListTop = 22;
constexpr int kButtonWidth = 58;
constexpr int kButtonHeight = 26;
// Its two move buttons beside it.
constexpr int kListMinHeight = 2 * kButtonHeight + 4;
constexpr int kRowHeight = 20;
constexpr int kLastRowHeight = 36;  // the processor's two lines
constexpr int kRowGap = 2;
constexpr int kLegendHeight = 16;
constexpr int kCheckHeight = 22;
constexpr int kCaptionMinWidth = 40;

constexpr int kRowsHeight = (kPanelRows - 1) * (kRowHeight + kRowGap) + kLastRowHeight + kRowGap;
constexpr int kBarColumnHeight = kUsageBarHeight + 4 + kLegendHeight + 2 + kLegendHeight;
// From the list's bottom: a gap, the properties title, the rows beside the
// bar's column, a gap and the check box.
constexpr int kBelowList = 8 + kTitleHeight + 4 + std::max(kRowsHeight, kBarColumnHeight) + 4 + kCheckHeight;
static_assert(kListTop + kListMinHeight + kBelowList == kPropertiesPanelMinHeight);

}  // namespace

PropertiesPanelBoxes LayOutPropertiesPanel(int width, int height, CBackupWhereProperties::Layout layout) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  const int right = std::max(kMargin, width - kMargin);
  PropertiesPanelBoxes b;
  b.chosenTitle = {kMargin, 2, right - kMargin, kTitleHeight};

  // The list takes two fifths of the height, less when what is below it
  // would not fit.
  const int listHeight = std::max(kListMinHeight, std::min(std::max(60, height * 2 / 5), height - kListTop - kBelowList));
  const int buttonsX = std::max(kMargin, right - kButtonWidth);
  b.list = {kMargin, kListTop, std::max(0, buttonsX - 2 * kMargin), listHeight};
  b.moveUp = {buttonsX, kListTop, right - buttonsX, kButtonHeight};
  b.moveDown = {buttonsX, kListTop + kButtonHeight + 4, right - buttonsX, kButtonHeight};

  int y = kListTop + listHeight + 8;
  b.propertiesTitle = {kMargin, y, right - kMargin, kTitleHeight};
  y += kTitleHeight + 4;
  const int rowsTop = y;

  const int captionWidth = std::clamp(width / 3, kCaptionMinWidth, kPropertiesCaptionWidth);
  const int valueX = captionWidth + kMargin;
  const int barX = std::max(valueX, right - kUsageBarWidth);
  const bool wide = layout == CBackupWhereProperties::Layout::kWide;
  // Compact: up to the bar's column; wide: 250 or up to the edge.
  const int valueWidth =
      wide ? std::max(0, std::min(kPropertiesWideValueWidth, right - valueX)) : std::max(0, barX - 6 - valueX);
  for (int row = 0; row < kPanelRows; ++row) {
    const int h = row == kPanelRows - 1 ? kLastRowHeight : kRowHeight;
    b.captions[row] = {kMargin, y, captionWidth - kMargin, kRowHeight};
    b.values[row] = {valueX, y, valueWidth, h};
    y += h + kRowGap;
  }

  const int barWidth = wide ? 0 : right - barX;
  const int barHeight = wide ? 0 : kUsageBarHeight;
  const int legendHeight = wide ? 0 : kLegendHeight;
  b.usageBar = {barX, rowsTop, barWidth, barHeight};
  b.legendFree = {barX, rowsTop + kUsageBarHeight + 4, barWidth, legendHeight};
  b.legendUsed = {barX, b.legendFree.y + kLegendHeight + 2, barWidth, legendHeight};

  const int checkTop = std::max(rowsTop + std::max(kRowsHeight, kBarColumnHeight) + 4, height - kCheckHeight - kMargin);
  b.emergency = {kMargin, checkTop, right - kMargin, kCheckHeight};
  return b;
}

}  // namespace vaultdesk::backup
