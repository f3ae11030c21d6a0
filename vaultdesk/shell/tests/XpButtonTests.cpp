// The skinned push button's rules: the bitmap per state, the nine slices
// for any bitmap and button size, and the caption's lines.
#include "vaultdesk/shell/XpButton.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vaultdesk;

TEST(XpButton, EachStateShowsItsBitmap) {
  struct Case {
    bool focused, selected, hovered;
    UINT bitmap;
  };
  const Case cases[] = {
      {false, false, false, kXpButtonNormal}, {false, false, true, kXpButtonHovered},
      {true, false, false, kXpButtonFocused}, {true, false, true, kXpButtonFocused},
      {true, true, false, kXpButtonPressed},  {true, true, true, kXpButtonPressed},
      // Pressed without focus is not a state the toolkit reports; it shows
      // the hover or normal face.
      {false, true, true, kXpButtonHovered},  {false, true, false, kXpButtonNormal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(XpButtonBitmapFor(c.focused, c.selected, c.hovered), c.bitmap)
        << c.focused << c.selected << c.hovered;
  // Leaving a hovered button gives the normal face at once.
  EXPECT_EQ(XpButtonBitmapFor(false, false, false), kXpButtonNormal);
}

// Every pixel of the button is drawn, nothing outside it, and the corners
// keep the bitmap's own corner pixels unscaled.
TEST(XpButton, NineSlicesCoverTheButtonForAnyBitmapAndButtonSize) {
  struct Size {
    int w, h;
  };
  const Size bitmaps[] = {{40, 24}, {200, 24}, {19, 19}, {9, 9}, {20, 30}, {200, 200}};
  const Size buttons[] = {{75, 23}, {18, 18}, {300, 60}, {20, 19}, {100, 100}, {19, 40}};
  for (const Size& bm : bitmaps) {
    for (const Size& b : buttons) {
      const auto pieces = NineSlicePieces(bm.w, bm.h, b.w, b.h);
      std::vector<int> drawn(static_cast<size_t>(b.w * b.h), 0);
      for (const SlicePiece& p : pieces) {
        const SliceRect& d = p.destination;
        ASSERT_GT(d.width, 0);
        ASSERT_GT(d.height, 0);
        EXPECT_GE(d.x, 0);
        EXPECT_GE(d.y, 0);
        EXPECT_LE(d.x + d.width, b.w) << bm.w << "x" << bm.h << " on " << b.w << "x" << b.h;
        EXPECT_LE(d.y + d.height, b.h) << bm.w << "x" << bm.h << " on " << b.w << "x" << b.h;
        EXPECT_GE(p.source.x, 0);
        EXPECT_LE(p.source.x + p.source.width, bm.w);
        EXPECT_LE(p.source.y + p.source.height, bm.h);
        if (!p.stretch) {
          EXPECT_LE(d.width, p.source.width);
          EXPECT_LE(d.height, p.source.height);
        }
        for (int y = d.y; y < d.y + d.height && y < b.h; ++y)
          for (int x = d.x; x < d.x + d.width && x < b.w; ++x) ++drawn[static_cast<size_t>(y * b.w + x)];
      }
      // A bitmap wider and higher than its two corners covers the button.
      if (bm.w > 2 * kXpButtonCorner && bm.h > 2 * kXpButtonCorner && b.w >= 2 * kXpButtonCorner &&
          b.h >= 2 * kXpButtonCorner) {
        for (int y = 0; y < b.h; ++y)
          for (int x = 0; x < b.w; ++x)
            ASSERT_GT(drawn[static_cast<size_t>(y * b.w + x)], 0)
                << "pixel " << x << "," << y << " of " << b.w << "x" << b.h << " from " << bm.w << "x" << bm.h;
      }
      // The four corners always come last, unscaled.
      ASSERT_GE(pieces.size(), 4u);
      const SlicePiece& last = pieces.back();
      EXPECT_EQ(last.source, (SliceRect{bm.w - 9, bm.h - 9, 9, 9}));
      EXPECT_EQ(last.destination, (SliceRect{b.w - 9, b.h - 9, 9, 9}));
      EXPECT_FALSE(last.stretch);
    }
  }
}

TEST(XpButton, EdgesAreTiledInStepsOfTheBitmapsMiddleAndTheCentreIsStretched) {
  // A 40-pixel bitmap has a 22-pixel middle: a 100-pixel button takes tiles
  // at 9, 31, 53 and 75 along the top, the last cut at 91.
  const auto pieces = NineSlicePieces(40, 24, 100, 30);
  std::vector<SlicePiece> top;
  for (const auto& p : pieces)
    if (p.destination.y == 0 && p.source == SliceRect{9, 0, 22, 9}) top.push_back(p);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].destination, (SliceRect{9, 0, 22, 9}));
  EXPECT_EQ(top[3].destination, (SliceRect{75, 0, 16, 9}));
  bool centre = false;
  for (const auto& p : pieces)
    if (p.source == SliceRect{9, 9, 22, 6}) {
      centre = true;
      EXPECT_TRUE(p.stretch);
      EXPECT_EQ(p.destination, (SliceRect{9, 9, 82, 12}));
    }
  EXPECT_TRUE(centre);
  // Stretching everything gives one piece per edge.
  const auto stretched = NineSlicePieces(40, 24, 100, 30, true);
  EXPECT_EQ(stretched.size(), 9u);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(stretched[i].stretch);
  // A 200-pixel bitmap on a 75-pixel button: one tile per edge.
  const auto wide = NineSlicePieces(200, 24, 75, 23);
  int topTiles = 0;
  for (const auto& p : wide)
    if (p.destination.y == 0 && !p.stretch && p.destination.x == 9) {
      ++topTiles;
      EXPECT_EQ(p.destination.width, 57);
    }
  EXPECT_EQ(topTiles, 1);
  // A 9-pixel bitmap has no middle: only its corners, no endless tiling.
  EXPECT_EQ(NineSlicePieces(9, 9, 200, 200).size(), 4u);
  EXPECT_EQ(NineSlicePieces(18, 18, 200, 200).size(), 4u);
  EXPECT_TRUE(NineSlicePieces(0, 9, 200, 200).empty());
}

TEST(XpButton, TheCaptionsLinesComeFromItsWidth) {
  struct Case {
    int text, font, width, height;
    CaptionPlace place;
  };
  const Case cases[] = {
      {50, 13, 100, 23, {5, 5, 95, 23, 1}},
      // Twice the room gives two lines; a rest over 9 pixels one more.
      {180, 13, 100, 40, {5, 7, 95, 40, 2}},
      {200, 13, 100, 60, {5, 10, 95, 60, 3}},
      {99, 13, 100, 23, {5, 5, 95, 23, 1}},
      {0, 13, 100, 23, {5, 5, 95, 23, 1}},
      // A button of 4 pixels or less starts the text at its width.
      {10, 13, 4, 23, {4, 5, -1, 23, 1}},
  };
  for (const Case& c : cases) {
    const CaptionPlace got = XpButtonCaptionPlace(c.text, c.font, c.width, c.height);
    EXPECT_EQ(got.lines, c.place.lines) << c.text << " in " << c.width;
    EXPECT_EQ(got.left, c.place.left) << c.text << " in " << c.width;
    EXPECT_EQ(got.width, c.place.width) << c.text << " in " << c.width;
    EXPECT_EQ(got.top, c.place.top) << c.text << " in " << c.width;
  }
}
