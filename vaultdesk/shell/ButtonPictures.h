// The pictures of the frame's page toolbar and step buttons: a symbolic
// icon of the desktop's icon theme per toolbar command and per step
// caption (drawn in the label's colour, as GTK draws symbolic icons), and
// where a button's picture and label lie on its face (beside each other on
// the toolbar, the picture above the label on a step button, as GTK
// toolbars show them). The views load the pictures from the theme and draw.
#pragma once

#include "platform/core/Win32Types.h"

namespace vaultdesk {

// The icon theme name of a toolbar command; nullptr for none.
const char* ToolbarPictureName(UINT command);
// The icon theme name of step button `step` (1..6) showing the caption of
// desk string `captionId` (steps 1 to 4 change their captions with the
// page; 5, Reports, and 6, Options, keep theirs); nullptr for none.
const char* StepPictureName(int step, UINT captionId);

inline constexpr int kToolbarPictureSize = 16;
inline constexpr int kStepPictureSize = 16;

struct FaceBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const FaceBox&) const = default;
};

enum class FaceArrangement { Beside, Above };

struct FaceLayout {
  FaceBox picture;  // empty (w = 0) without a picture
  FaceBox label;
  // False when the label does not fit the face at this text size: the view
  // takes a smaller type and asks again.
  bool fits = true;
};

// The picture (`picture` pixels square, 0 for none) and a label of
// `textWidth` x `textHeight` centred as one group on a `width` x `height`
// face, `kFaceMargin` in from its sides, with a gap of `kBesideGap` or
// `kAboveGap` between them.
inline constexpr int kFaceMargin = 3, kBesideGap = 4, kAboveGap = 2;
FaceLayout LayOutFace(FaceArrangement arrangement, int width, int height, int picture, int textWidth, int textHeight);

}  // namespace vaultdesk
