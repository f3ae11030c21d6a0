// The section title's arithmetic: a bold title over a 3-pixel line fading
// from blue to almost white in 255 bands, and the widening when a title is
// longer than the control. Colours are 0x00BBGGRR values.
#pragma once

#include <optional>
#include <vector>

namespace vaultdesk {

struct LineRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const LineRect&) const = default;
};

struct GradientBand {
  int start = 0, end = 0;  // along the gradient: [start, end)
  unsigned colour = 0;     // 0x00BBGGRR
  bool operator==(const GradientBand&) const = default;
};

// Always 255 bands over the rectangle's width (its height when
// `vertical`), band i in the colour start + i * (end - start) / 255.
std::vector<GradientBand> GradientBands(const LineRect& rect, unsigned startColour, unsigned endColour,
                                        bool vertical = false);

class TitleLineModel {
 public:
  static constexpr unsigned kBackground = 0xFBFBFB;
  static constexpr unsigned kLineStart = 0xE59956;
  static constexpr unsigned kLineEnd = 0xFBF1EA;
  static constexpr int kMargin = 5;
  static constexpr int kFontPixels = 15;

  // The control is `width` pixels wide.
  void Create(int width);
  // After measuring the title (height in the title font): the text and
  // line rectangles for painting.
  void Measure(int textHeight);
  // A new title `textWidth` pixels wide: the control's new width when it
  // has to widen, nothing when it fits.
  std::optional<int> SetTitle(int textWidth);

  const LineRect& TextRect() const { return m_text; }
  const LineRect& Line() const { return m_line; }

 private:
  LineRect m_text{5, 5, 200, 18};
  LineRect m_line{0, 18, 200, 20};
};

}  // namespace vaultdesk
