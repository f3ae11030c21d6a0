// The progress bar that draws its percentage over itself in two colours
// (the digits stay readable where the bar passes under them), without a
// GUI toolkit: the range and position, the bar's width at the last SetPos
// (a redraw only when it changes), and what one paint draws, measured
// through an injected text measurer. The wx control draws that plan.
// Main thread only.
#pragma once

#include "platform/core/String.h"
#include "platform/core/Win32Types.h"

#include <functional>

namespace vaultdesk::backup {

struct ProgressRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const ProgressRect&) const = default;
};

struct ProgressTextSize {
  int width = 0, height = 0;
};

// The width and height of a text in the control's font.
using ProgressTextMeasurer = std::function<ProgressTextSize(const CString& text)>;

// What one paint draws, in client coordinates.
struct ProgressPaint {
  bool draw = false;        // false: nothing at all
  ProgressRect bar;         // filled with the bar (gradient or solid)
  ProgressRect rest;        // filled with the background
  bool gradient = true;
  bool text = false;        // the percentage is drawn
  CString percentText;      // "37%"
  ProgressRect textRect;    // centred on the client rectangle
  int percent = 0;
};

class CTextColorProgress {
 public:
  // `redraw` runs when SetPos moves the bar by a pixel column or more.
  explicit CTextColorProgress(std::function<void()> redraw = {}) : m_redraw(std::move(redraw)) {}

  // What runs when the bar moves by a pixel column or more.
  void SetRedraw(std::function<void()> redraw) { m_redraw = std::move(redraw); }
  // The control's window: without one SetPos answers -1 and stores nothing.
  void SetWindow(bool exists) { m_hasWindow = exists; }
  void SetClientSize(int width, int height) {
    m_width = width;
    m_height = height;
  }
  // Stored only; no redraw.
  void SetRange(int minimum, int maximum) {
    m_min = minimum;
    m_max = maximum;
  }
  void GetRange(int& minimum, int& maximum) const {
    minimum = m_min;
    maximum = m_max;
  }
  // The previous position; -1 without a window.
  int SetPos(int position);
  int GetPos() const { return m_pos; }
  // The bar's width in pixels at the last SetPos that changed it.
  int BarWidth() const { return m_barWidth; }

  // Colours (0x00BBGGRR).
  DWORD barColour = 0x00D77800;
  DWORD backgroundColour = 0x00FFFFFF;
  DWORD textOverBackground = 0x00D77800;
  DWORD textOverBar = 0x00FFFFFF;
  bool showPercentage = true;
  bool gradientBar = true;
  // Set by some owners; not drawn.
  int spare = 0;

  // The paint of the current state over a client rectangle of the stored size.
  ProgressPaint Plan(const ProgressTextMeasurer& measure) const;

 private:
  std::function<void()> m_redraw;
  bool m_hasWindow = false;
  int m_pos = 0;
  int m_barWidth = 0;
  int m_min = 0, m_max = 0;
  int m_width = 0, m_height = 0;
};

}  // namespace vaultdesk::backup
