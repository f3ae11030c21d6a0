/*
 * Works out from plain numbers how a skinned push button is drawn: which bitmap, which copies from
 * it and where the text goes. The three functions keep no state and don't call each other.
 * NineSlicePieces returns its copies in the order they have to be drawn, the corners last and so
 * on top.
 */
#include "vaultdesk/shell/XpButton.h"

#include <algorithm>

namespace vaultdesk {

// Selection counts only together with focus: a button selected but not focused shows the hovered
// or normal bitmap. Focus outranks hover.
UINT XpButtonBitmapFor(bool focused, bool selected, bool hovered) {
  if (focused && selected) return kXpButtonPressed;
  if (focused) return kXpButtonFocused;
  if (hovered) return kXpButtonHovered;
  return kXpButtonNormal;
}

std::vector<SlicePiece> NineSlicePieces(int W, int H, int R, int B, bool stretchAll, int a, int d) {
  std::vector<SlicePiece> pieces;
  if (W <= 0 || H <= 0 || R <= 0 || B <= 0) return pieces;
  const int stepX = W - 2 * a;  // the edge tiles' width
  const int stepY = H - 2 * d;
  auto tileAcross = [&](SliceRect source, int y, int height) {
    if (stretchAll) {
      pieces.push_back({source, {a, y, R - 2 * a, height}, true});
      return;
    }
    // R - a itself is still a start, so an exact fit adds an empty tile: with stepX 11, a 9 and R
    // 40 the tiles start at 9, 20 and 31, the last 0 wide and erased below.
    for (int x = a; x <= R - a; x += stepX)
      pieces.push_back({source, {x, y, std::min(stepX, R - a - x), height}, false});
  };
  auto tileDown = [&](SliceRect source, int x, int width) {
    if (stretchAll) {
      pieces.push_back({source, {x, d, width, B - 2 * d}, true});
      return;
    }
    for (int y = d; y <= B - d; y += stepY)
      pieces.push_back({source, {x, y, width, std::min(stepY, B - d - y)}, false});
  };
  if (stepX > 0) {
    tileAcross({a, 0, stepX, d}, 0, d);
    tileAcross({a, H - d, stepX, d}, B - d, d);
  }
  if (stepY > 0) {
    tileDown({0, d, a, stepY}, 0, a);
    tileDown({W - a, d, a, stepY}, R - a, a);
  }
  if (stepX > 0 && stepY > 0 && R > 2 * a && B > 2 * d)
    pieces.push_back({{a, d, stepX, stepY}, {a, d, R - 2 * a, B - 2 * d}, true});
  // Tiles of no width add nothing.
  std::erase_if(pieces, [](const SlicePiece& p) { return p.destination.width <= 0 || p.destination.height <= 0; });
  pieces.push_back({{0, 0, a, d}, {0, 0, a, d}, false});
  pieces.push_back({{W - a, 0, a, d}, {R - a, 0, a, d}, false});
  pieces.push_back({{0, H - d, a, d}, {0, B - d, a, d}, false});
  pieces.push_back({{W - a, H - d, a, d}, {R - a, B - d, a, d}, false});
  return pieces;
}

CaptionPlace XpButtonCaptionPlace(int textWidth, int fontHeight, int buttonWidth, int buttonHeight) {
  CaptionPlace place;
  place.left = buttonWidth <= 4 ? buttonWidth : 5;
  place.width = buttonWidth - 5;
  place.height = buttonHeight;
  const int room = buttonWidth - 10;
  int lines = 1;
  if (room > 0) {
    lines = textWidth / room;
    // Up to 9 pixels over don't cost another line: at room 65 a text of 74 gives 1 line, one of 75
    // gives 2.
    if (textWidth % room > 9) ++lines;
  }
  place.lines = std::max(1, lines);
  place.top = (buttonHeight - place.lines * fontHeight) / 2;
  return place;
}

}  // namespace vaultdesk
