// A page's skin image is decoded at its first drawing, once, and a failed
// decoding is neither retried nor half kept.
#include "skinform/core/LazySkinImage.h"

#include <gtest/gtest.h>

namespace skinform {
namespace {

TEST(LazySkinImage, DecodedAtTheFirstDrawingAndOnlyThen) {
  int loads = 0;
  CLazySkinImage image([&loads](RgbImage& out) {
    ++loads;
    out = RgbImage(4, 3, 0x00102030);
    return true;
  });
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(image.Tried());
  for (int paint = 0; paint < 3; ++paint) {
    const RgbImage& drawn = image.Get();
    EXPECT_EQ(drawn.width, 4);
    EXPECT_EQ(drawn.height, 3);
    EXPECT_EQ(drawn.At(3, 2), 0x00102030u);
  }
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(image.Tried());
}

TEST(LazySkinImage, AFailedDecodingIsToldOnceAndLeavesNoPartOfTheImage) {
  int loads = 0;
  // A loader that filled part of the image before it failed.
  CLazySkinImage image([&loads](RgbImage& out) {
    ++loads;
    out = RgbImage(2, 2);
    return false;
  });
  for (int paint = 0; paint < 3; ++paint) EXPECT_TRUE(image.Get().Empty());
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace skinform
