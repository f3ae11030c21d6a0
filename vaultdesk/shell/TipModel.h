// The tip's rules without a window: a tip shows one line of text near the
// mouse once the mouse has rested on the same screen point for the show
// delay; moving out of a 2-pixel box around that point, any key, a click
// or another tip showing hides it. Time and the screen come from the
// caller (the window: the system clock, the pointer, the text extent and
// the screen's width), so tests run it on a virtual clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vaultdesk {

struct TipPoint {
  int x = 0, y = 0;
  bool operator==(const TipPoint&) const = default;
};
struct TipRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(TipPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const TipRect&) const = default;
};

// What the tip asks of the world when it decides to show.
class ITipScreen {
 public:
  virtual ~ITipScreen() = default;
  virtual TipPoint Cursor() = 0;
  // The text's extent in the tip font (width, height).
  virtual TipPoint TextExtent(const std::string& text) = 0;
  // The right edge of the screen the tip shows on.
  virtual int ScreenRight() = 0;
};

class TipModel;

// The one tip shown in the process: showing one hides the other.
class TipGroup {
 public:
  TipModel* Shown() const { return m_shown; }

 private:
  friend class TipModel;
  TipModel* m_shown = nullptr;
};

class TipModel {
 public:
  static constexpr int kShowDelayMs = 500;
  static constexpr int kOffsetX = 15, kOffsetY = 20;

  explicit TipModel(TipGroup& group) : m_group(group) {}
  ~TipModel();
  TipModel(const TipModel&) = delete;
  TipModel& operator=(const TipModel&) = delete;

  void SetEnabled(bool enabled) { m_enabled = enabled; }
  bool Enabled() const { return m_enabled; }

  // The owner's mouse rests or moves at `screen` (`insideOwner`: the point
  // lies in the owner's client area) over something with tip `text`.
  // True when the show wait (re)started: the caller's timer should fire
  // at Deadline().
  bool Track(TipPoint screen, bool insideOwner, const std::string& text, int64_t nowMs);
  // The show timer fired (or the virtual clock moved): shows the tip when
  // the wait is over and the pointer is still on the resting point. The
  // rectangle to show, in screen coordinates; nothing otherwise.
  std::optional<TipRect> OnTimer(int64_t nowMs, ITipScreen& screen);
  std::optional<int64_t> Deadline() const { return m_deadline; }

  // The pointer moved while the tip shows: true when it left the hot box
  // and the tip was hidden.
  bool OnPointerMoved(TipPoint screen);
  // A key, a press on the tip, or the window going away.
  void Hide();

  bool Shown() const { return m_group.m_shown == this; }
  const std::string& Text() const { return m_text; }
  const TipRect& Rect() const { return m_rect; }
  const TipRect& HotRect() const { return m_hot; }
  TipPoint LastPoint() const { return m_last; }

 private:
  TipGroup& m_group;
  bool m_enabled = false;
  std::string m_text;
  TipPoint m_last{-1, -1};
  bool m_tracked = false;
  std::optional<int64_t> m_deadline;
  TipRect m_rect, m_hot;
};

// The tip's window outline: a rectangle with corner ellipses of
// `corner` x `corner`, as one [left, right) span per row.
std::vector<std::pair<int, int>> RoundedRowSpans(int width, int height, int corner);

}  // namespace vaultdesk
