// The skinned push button's rules without a toolkit: which of its four
// skin bitmaps a state shows, the nine-slice pieces that stretch a bitmap
// to any button size without distorting its rounded corners, and where
// the caption goes. The wx button (vaultdesk/controls/panes/XpButton.h)
// draws a face per state from these.
#pragma once

#include "platform/core/Win32Types.h"

#include <vector>

namespace vaultdesk {

// The skin bitmaps: normal, focused and pressed, hovered, focused.
inline constexpr UINT kXpButtonNormal = 9011;
inline constexpr UINT kXpButtonPressed = 9012;
inline constexpr UINT kXpButtonHovered = 9013;
inline constexpr UINT kXpButtonFocused = 9014;
inline constexpr int kXpButtonCorner = 9;

UINT XpButtonBitmapFor(bool focused, bool selected, bool hovered);

struct SliceRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SliceRect&) const = default;
};

// One copy from the bitmap to the button: `stretch` scales `source` into
// `destination`; otherwise it is copied at its own size (a tile or a
// corner, clipped to `destination`).
struct SlicePiece {
  SliceRect source;
  SliceRect destination;
  bool stretch = false;
  bool operator==(const SlicePiece&) const = default;
};

// The pieces for a `bitmapWidth` x `bitmapHeight` bitmap on a button
// `right` x `bottom` pixels, in drawing order: edges tiled (or stretched
// with `stretchAll`), the centre stretched, then the four corners. A
// bitmap too narrow or too low for its corners gives no edge tiles, so the
// tiling never loops on a zero step.
std::vector<SlicePiece> NineSlicePieces(int bitmapWidth, int bitmapHeight, int right, int bottom,
                                        bool stretchAll = false, int cornerWidth = kXpButtonCorner,
                                        int cornerHeight = kXpButtonCorner);

// Where the caption is drawn: from x `left`, `width` wide, the text block
// starting at `top`, in `lines` lines (centred, word-wrapped).
struct CaptionPlace {
  int left = 0, top = 0, width = 0, height = 0, lines = 1;
  bool operator==(const CaptionPlace&) const = default;
};
CaptionPlace XpButtonCaptionPlace(int textWidth, int fontHeight, int buttonWidth, int buttonHeight);

}  // namespace vaultdesk
