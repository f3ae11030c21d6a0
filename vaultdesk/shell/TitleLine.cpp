/*
 * Computes the colour bands and rectangles for a title above its line. Create and SetTitle move
 * right edges only, while Measure sets the vertical positions, so painting needs both. The line's
 * top depends on the measured text bottom.
 */
#include "vaultdesk/shell/TitleLine.h"

namespace vaultdesk {

std::vector<GradientBand> GradientBands(const LineRect& rect, unsigned startColour, unsigned endColour,
                                        bool vertical) {
  const int origin = vertical ? rect.top : rect.left;
  const int length = vertical ? rect.Height() : rect.Width();
  const float step = static_cast<float>(length) / 255.0f;
  float channel[3], delta[3];
  for (int c = 0; c < 3; ++c) {
    const int from = static_cast<int>((startColour >> (8 * c)) & 0xFF);
    const int to = static_cast<int>((endColour >> (8 * c)) & 0xFF);
    channel[c] = static_cast<float>(from);
    delta[c] = static_cast<float>(to - from) / 255.0f;
  }
  std::vector<GradientBand> bands;
  bands.reserve(255);
  for (int i = 0; i < 255; ++i) {
    GradientBand band;
    band.start = origin + static_cast<int>(static_cast<float>(i) * step);
    // The same expression gives the next band's start, so neighbours meet without gaps. Below 255
    // pixels some bands are empty: at length 100, band 0 is [0, 0) and band 2 is [0, 1).
    band.end = origin + static_cast<int>(static_cast<float>(i + 1) * step);
    for (int c = 0; c < 3; ++c)
      band.colour |= static_cast<unsigned>(static_cast<int>(channel[c] + static_cast<float>(i) * delta[c]) & 0xFF)
                     << (8 * c);
    bands.push_back(band);
  }
  return bands;
}

void TitleLineModel::Create(int width) {
  m_text.right = m_text.left + width;
  m_line.right = m_line.left + width;
}

void TitleLineModel::Measure(int textHeight) {
  m_text.bottom = m_text.top + textHeight;
  m_line.top = m_text.bottom + 3;
  m_line.bottom = m_text.bottom + 6;
}

std::optional<int> TitleLineModel::SetTitle(int textWidth) {
  // Never narrows. After Create(200), a 300-pixel title sets the text to 5..305 and the line to
  // 0..305, and returns 305.
  if (m_text.Width() >= textWidth) return std::nullopt;
  m_text.right = m_text.left + textWidth;
  if (m_line.Width() < textWidth + kMargin) m_line.right = textWidth + m_text.left;
  return m_line.Width();
}

}  // namespace vaultdesk
