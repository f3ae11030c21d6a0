// The plain geometry and pixel types of the skin code: rectangles with
// exclusive right and bottom edges, colours as 0x00BBGGRR words, and an RGB
// pixel buffer. Values; no thread affinity.
#pragma once

#include "platform/core/Win32Types.h"

#include <cstdint>
#include <vector>

using COLORREF = DWORD;

constexpr COLORREF Rgb(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int RedOf(COLORREF c) { return static_cast<int>(c & 0xFF); }
constexpr int GreenOf(COLORREF c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int BlueOf(COLORREF c) { return static_cast<int>((c >> 16) & 0xFF); }

struct CPoint {
  int x = 0, y = 0;
  bool operator==(const CPoint&) const = default;
};

struct CSize {
  int cx = 0, cy = 0;
  bool operator==(const CSize&) const = default;
};

struct CRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  CRect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  bool operator==(const CRect&) const = default;
};

// A 24-bit picture, rows top down, three bytes (R, G, B) a pixel.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  RgbImage() = default;
  RgbImage(int w, int h, COLORREF fill = 0);
  bool Empty() const { return width <= 0 || height <= 0; }
  COLORREF At(int x, int y) const;
  void Set(int x, int y, COLORREF c);
};
