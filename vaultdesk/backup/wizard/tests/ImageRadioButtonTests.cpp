// The picture radio button without a toolkit: the group rule, the face of
// each state, the press-move-release rule and the outline of a mask.
#include "vaultdesk/controls/panes/ImageRadioButton.h"

#include <gtest/gtest.h>

#include <array>

namespace vaultdesk {
namespace {

constexpr UINT kNormal = 505, kChosen = 509, kHover = 600, kFocus = 601, kDisabled = 602, kMask = 508;

// A w x h mask, black inside, white where `white(x, y)` says.
template <class F>
ImageMaskPixels Mask(int w, int h, F white) {
  ImageMaskPixels m{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w * h * 3), 0)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (white(x, y)) {
        std::uint8_t* p = &m.rgb[static_cast<size_t>((y * w + x) * 3)];
        p[0] = p[1] = p[2] = 255;
      }
  return m;
}

TEST(ImageRadioButton, MarkingOneOfAGroupClearsTheOthersAndRepaintsThemNormal) {
  CImageRadioGroup group;
  std::array<CImageRadioButton, 3> buttons;
  std::array<int, 3> redraws{}, changes{};
  for (size_t i = 0; i < buttons.size(); ++i) {
    buttons[i].SetBitmaps(kNormal, kChosen, 0, 0, 0, 0);
    buttons[i].onRedraw = [&redraws, i] { ++redraws[i]; };
    buttons[i].onCheckChanged = [&changes, i] { ++changes[i]; };
    group.Add(buttons[i]);
  }
  buttons[0].SetCheck(1);
  buttons[2].SetCheck(1);
  EXPECT_EQ(buttons[0].GetCheck(), 0);
  redraws = {};
  changes = {};
  buttons[1].SetCheck(1);
  EXPECT_EQ(buttons[0].GetCheck(), 0);
  EXPECT_EQ(buttons[1].GetCheck(), 1);
  EXPECT_EQ(buttons[2].GetCheck(), 0);
  // Only the one that was marked changes and repaints.
  EXPECT_EQ(changes, (std::array<int, 3>{0, 0, 1}));
  EXPECT_EQ(redraws[0], 0);
  EXPECT_GE(redraws[2], 1);
  EXPECT_EQ(buttons[0].Face(true, false).bitmap, kNormal);
  EXPECT_EQ(buttons[1].Face(true, false).bitmap, kChosen);
  EXPECT_EQ(buttons[2].Face(true, false).bitmap, kNormal);

  // A button gone from the group is no longer cleared by it.
  group.Remove(buttons[0]);
  buttons[0].SetCheck(1);
  EXPECT_EQ(buttons[1].GetCheck(), 1);
}

// A window's member group goes before the buttons that are its children:
// the buttons live on without it (each one's end no longer reaches into
// the freed group) and are marked alone.
TEST(ImageRadioButton, AGroupThatGoesBeforeItsButtonsLeavesThemWithoutIt) {
  std::array<CImageRadioButton, 2> buttons;
  {
    CImageRadioGroup group;
    for (CImageRadioButton& b : buttons) group.Add(b);
    buttons[0].SetCheck(1);
  }
  buttons[1].SetCheck(1);
  EXPECT_EQ(buttons[0].GetCheck(), 1);
  EXPECT_EQ(buttons[1].GetCheck(), 1);
  // A new group takes them as before.
  CImageRadioGroup again;
  for (CImageRadioButton& b : buttons) again.Add(b);
  EXPECT_EQ(again.Members().size(), 2u);
  buttons[0].SetCheck(1);
  EXPECT_EQ(buttons[1].GetCheck(), 0);
}

TEST(ImageRadioButton, KindsFromTemplateStylesAndTheirCheckRules) {
  struct Case {
    DWORD style;
    int kind;
    int afterSpaceTwice;
  } cases[] = {
      {0x0003, kImageButtonCheck, 0},  // automatic check box toggles
      {0x0009, kImageButtonRadio, 1},  // automatic radio button stays marked
      {0x0000, kImageButtonPush, 0},   // push button stays clear
      {0x000B, kImageButtonCheck, 0},  // owner-draw bits on a check box
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    CImageRadioButton b(CImageRadioButton::KindFromStyle(c.style));
    EXPECT_EQ(b.Kind(), c.kind);
    b.OnSpaceKey();
    b.OnSpaceKey();
    EXPECT_EQ(b.GetCheck(), c.afterSpaceTwice);
    b.SetCheck(5);
    EXPECT_EQ(b.GetCheck(), c.kind == kImageButtonPush ? 0 : 1);
  }
}

TEST(ImageRadioButton, FaceOfEachState) {
  CImageRadioButton b;
  b.SetBitmaps(kNormal, kChosen, kHover, kDisabled, kFocus, 0, 1, 1, 3);
  struct Case {
    const char* what;
    bool enabled, focused, hover, checked;
    UINT bitmap;
    int edge;
    bool focusRect;
  } cases[] = {
      {"normal", true, false, false, false, kNormal, 1, false},
      {"focused", true, true, false, false, kFocus, 1, true},
      {"hover beats focus", true, true, true, false, kHover, 1, true},
      {"chosen", true, true, true, true, kChosen, 2, false},
      {"disabled", false, true, true, true, kDisabled, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b.SetCheck(c.checked);
    if (c.hover) b.OnMouseMove(true, false);
    else b.OnMouseLeave();
    const ImageRadioFace f = b.Face(c.enabled, c.focused);
    EXPECT_EQ(f.bitmap, c.bitmap);
    EXPECT_EQ(f.edge, c.edge);
    EXPECT_EQ(f.focusRect, c.focusRect);
    EXPECT_EQ(f.chosen, c.enabled && c.checked);
  }
  // The disabled bitmap defaults to the normal one; styles and insets clamp.
  b.SetBitmaps(kNormal, kChosen, 0, 0, 0, 0, 7, 0, -4);
  EXPECT_EQ(b.Bitmaps().disabled, kNormal);
  EXPECT_EQ(b.Style(), kImageDrawTile);
  EXPECT_EQ(b.Inset(), 0);
  b.SetBitmaps(kNormal, kChosen, 0, 0, 0, 0, -1);
  EXPECT_EQ(b.Style(), kImageDrawNormal);
  // Without a hover or focus picture the normal one shows.
  b.SetCheck(0);
  b.OnMouseMove(true, false);
  EXPECT_EQ(b.Face(true, true).bitmap, kNormal);
}

TEST(ImageRadioButton, PressMoveOffAndReleaseDoesNotCheck) {
  CImageRadioButton b;
  b.SetBitmaps(kNormal, kChosen, 0, 0, 0, 0);
  b.OnLeftDown();
  EXPECT_TRUE(b.Pressed());
  EXPECT_EQ(b.Face(true, false).bitmap, kChosen);  // pressed look while over it
  b.OnMouseMove(false, true);
  EXPECT_EQ(b.Face(true, false).bitmap, kNormal);
  EXPECT_FALSE(b.OnLeftUp(false));
  EXPECT_EQ(b.GetCheck(), 0);
  EXPECT_FALSE(b.Pressed());

  // Back over it before the release: checked.
  b.OnLeftDown();
  b.OnMouseMove(false, true);
  b.OnMouseMove(true, true);
  EXPECT_TRUE(b.OnLeftUp(true));
  EXPECT_EQ(b.GetCheck(), 1);

  // A lost focus ends the press.
  CImageRadioButton c;
  c.OnLeftDown();
  c.OnKillFocus();
  EXPECT_FALSE(c.Pressed());
  EXPECT_FALSE(c.OnLeftUp(true));
  EXPECT_EQ(c.GetCheck(), 0);
}

TEST(ImageRadioButton, OutlineLeavesOutWhiteCornersAndStyleZeroTakesTheMaskSize) {
  // 10 x 6 with 2 x 2 white corners.
  const ImageMaskPixels mask = Mask(10, 6, [](int x, int y) { return (x < 2 || x > 7) && (y < 2 || y > 3); });
  CImageRadioButton b;
  b.SetBitmaps(kNormal, kChosen, 0, 0, 0, kMask, 0, 0, 0, &mask);
  const CImageOutline& o = b.Outline();
  ASSERT_FALSE(o.Empty());
  EXPECT_EQ(o.Runs().front(), (ImageRect{2, 0, 8, 1}));
  EXPECT_EQ(o.Runs()[2], (ImageRect{0, 2, 10, 3}));
  EXPECT_EQ(o.Runs().size(), 6u);
  struct Hit {
    int x, y;
    bool inside;
  } hits[] = {{0, 0, false}, {9, 5, false}, {1, 4, false}, {2, 0, true}, {0, 2, true}, {9, 3, true}, {5, 5, true},
              {10, 2, false}, {5, 6, false}, {-1, 2, false}};
  for (const Hit& h : hits) EXPECT_EQ(o.Contains(h.x, h.y), h.inside) << h.x << "," << h.y;
  EXPECT_TRUE(b.TakesMaskSize());
  EXPECT_EQ(b.MaskWidth(), 10);
  EXPECT_EQ(b.MaskHeight(), 6);

  // Stretched, it keeps its own size; no mask, no outline.
  b.SetBitmaps(kNormal, kChosen, 0, 0, 0, kMask, 1, 0, 0, &mask);
  EXPECT_FALSE(b.TakesMaskSize());
  b.SetBitmaps(kNormal, kChosen, 0, 0, 0, 0);
  EXPECT_TRUE(b.Outline().Empty());

  // A run that reaches the right edge, two runs in one row, a short picture.
  const ImageMaskPixels bars = Mask(7, 1, [](int x, int) { return x == 0 || x == 3; });
  EXPECT_EQ(CImageOutline(bars).Runs(), (std::vector<ImageRect>{{1, 0, 3, 1}, {4, 0, 7, 1}}));
  ImageMaskPixels shortMask = bars;
  shortMask.rgb.resize(5);
  EXPECT_TRUE(CImageOutline(shortMask).Empty());
}

// The width a caption needs: the face's 4 pixels each side, the inset and
// 2 pixels each side of the text, and the square picture at the left.
TEST(ImageRadioButton, WidthForACaptionHoldsTheFaceTheInsetThePictureAndTheText) {
  struct Case {
    bool picture;
    int inset, textWidth, height, width;
  } cases[] = {
      {true, 0, 150, 40, 8 + 4 + 32 + 150},
      {false, 0, 150, 40, 8 + 4 + 150},
      {true, 3, 150, 40, 8 + 10 + 32 + 150},
      {true, 0, 0, 40, 8 + 4 + 32},
      {true, 0, 100, 6, 8 + 4 + 1 + 100},  // a face too low for a picture keeps one pixel
  };
  for (const Case& c : cases) {
    CImageRadioButton b;
    b.SetBitmaps(c.picture ? kNormal : 0, c.picture ? kChosen : 0, 0, 0, 0, 0, 1, 0, c.inset);
    EXPECT_EQ(b.WidthForText(c.textWidth, c.height), c.width) << c.picture << " " << c.inset << " " << c.textWidth;
  }
}

}  // namespace
}  // namespace vaultdesk
