// Where the destination page's properties panel puts its controls, in
// device-independent pixels of the panel's client area, without a GUI
// toolkit. Every box lies inside the panel whenever the panel is at least
// kPropertiesPanelMinHeight high and the splitter's minimum pane width
// wide: the usage bar keeps a column at the right edge, the values end
// before it (compact) or at the edge (wide), and the chosen-destination
// list gives up height before anything below it is pushed out.
#pragma once

#include "vaultdesk/backup/destination/WhereToPage.h"

#include <array>

namespace vaultdesk::backup {

struct PanelBox {
  int x = 0, y = 0, w = 0, h = 0;
  int Right() const { return x + w; }
  int Bottom() const { return y + h; }
};

struct PropertiesPanelBoxes {
  PanelBox chosenTitle, list, moveUp, moveDown, propertiesTitle;
  std::array<PanelBox, kPanelRows> captions, values;
  PanelBox usageBar, legendFree, legendUsed, emergency;
};

inline constexpr int kPropertiesCaptionWidth = 120;
inline constexpr int kPropertiesWideValueWidth = 250;
inline constexpr int kUsageBarWidth = 60;
inline constexpr int kUsageBarHeight = 90;
// The height below which the panel's last rows no longer fit.
inline constexpr int kPropertiesPanelMinHeight = 262;

// The panel's boxes at a client size of `width` by `height`. The wide
// layout shows facts that have no usage (this computer, an FTP site): the
// usage bar and its legend get no room there (an empty box at the bar's
// column) and the values take it.
PropertiesPanelBoxes LayOutPropertiesPanel(int width, int height, CBackupWhereProperties::Layout layout);

}  // namespace vaultdesk::backup
