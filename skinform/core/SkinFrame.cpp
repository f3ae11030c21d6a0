/*
 * Works out the layout, caption-button behaviour and outline of a skinned window. Load must come
 * first: it reads the geometry from the ini over built-in defaults and records the reference size
 * from which OnSize later moves the content area and buttons. Mouse calls share the button states
 * and the pressed id, so a command needs a press and a release on the same button. Drawing goes
 * through the frame parts and buttons to a canvas, while the window shape is computed separately
 * from the corner images, without any frame object.
 */
#include "skinform/core/SkinFrame.h"

#include "skinform/core/SkinIni.h"

#include <algorithm>

namespace skinform {

namespace {

// Fallbacks for one frame part. Only one axis of the tile size counts: the height for left and
// right, the width for top and bottom, hence the zeros in the tables.
struct PartDefaults {
  CRect rect;
  CPoint tile;
  CSize tileSize;
};

struct FrameDefaults {
  PartDefaults left, top, right, bottom;
  CRect view;
};

const FrameDefaults kDialogFrame = {
    {{0, 0, 60, 230}, {0, 40}, {0, 20}},
    {{0, 0, 402, 40}, {98, 0}, {30, 0}},
    {{370, 0, 402, 230}, {0, 40}, {0, 20}},
    {{0, 178, 402, 229}, {106, 0}, {30, 0}},
    {7, 33, 395, 191},
};

const FrameDefaults kSheetFrame = {
    {{0, 0, 90, 153}, {0, 40}, {0, 20}},
    {{0, 0, 368, 30}, {98, 0}, {30, 0}},
    {{320, 0, 368, 153}, {0, 40}, {0, 20}},
    {{0, 120, 368, 153}, {106, 0}, {30, 0}},
    {11, 28, 356, 139},
};

struct ButtonDefaults {
  const char16_t* section;
  CRect rect;  // left, top, width, height
  CPoint image;
  const char16_t* tip;
};

// The order must match m_buttons (minimize, help, exit), since Load pairs the two by index.
const ButtonDefaults kDialogButtons[3] = {
    {u"Minimize_DLG", {359, 10, 19, 19}, {0, 0}, u"Minimize"},
    {u"Help_DLG", {314, 5, 19, 19}, {18, 0}, u"Help"},
    {u"ExitApp_DLG", {368, 6, 28, 21}, {0, 0}, u"ExitApp"},
};

// A sheet reads the main frame's sections.
const ButtonDefaults kSheetButtons[3] = {
    {u"Minimize", {295, 5, 19, 19}, {0, 0}, u"Minimize"},
    {u"Help", {314, 5, 19, 19}, {18, 0}, u"Help"},
    {u"ExitApp", {333, 5, 19, 19}, {37, 0}, u"ExitApp"},
};

CRect Union(const CRect& a, const CRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

}  // namespace

void CSkinFrame::Load(SkinWindowKind kind, CSize skinImage, DWORD style, DWORD exStyle) {
  m_kind = kind;
  const FrameDefaults& d = kind == SkinWindowKind::Dialog ? kDialogFrame : kSheetFrame;
  // GetCoordinate takes the tile size as the default and overwrites it with the value read, so
  // each part gets a fresh copy and the const table stays untouched.
  CSize tile = d.left.tileSize;
  m_left.GetCoordinate(u"DLG", d.left.rect, d.left.tile, tile);
  tile = d.top.tileSize;
  m_top.GetCoordinate(u"DLG", d.top.rect, d.top.tile, tile);
  tile = d.right.tileSize;
  m_right.GetCoordinate(u"DLG", d.right.rect, d.right.tile, tile);
  tile = d.bottom.tileSize;
  m_bottom.GetCoordinate(u"DLG", d.bottom.rect, d.bottom.tile, tile);
  m_view.GetCoordinate(u"DLG", d.view);

  const CRect u = Union(Union(m_left.Rect(), m_top.Rect()), Union(m_right.Rect(), m_bottom.Rect()));
  const CRect& v = m_view.Rect();
  // These are four thicknesses kept in a rectangle, not a position. With the dialog defaults the
  // union is {0, 0, 402, 230} and the view {7, 33, 395, 191}, which gives 7, 33, 7 and 230 - 191 -
  // 30 = 9.
  m_margins = {u.left + v.left, u.top + v.top, u.right - v.right, u.bottom - v.bottom - 30};
  // Without the frame image the parts' own extent is the reference size, so
  // the content area and the buttons still follow the window.
  m_skin = skinImage.cx > 0 && skinImage.cy > 0 ? CRect{0, 0, skinImage.cx, skinImage.cy}
                                                : CRect{0, 0, u.right, u.bottom};
  // The ini coordinates are valid for this size, so the view and the buttons must start from it;
  // the first OnSize then moves them by the difference between window and skin.
  const CSize reference{m_skin.Width(), m_skin.Height()};
  m_view.SetOrgSize(reference);
  if (kind == SkinWindowKind::Dialog)
    m_title = {ReadSkinInt(u"Title_DLG", u"X", 14), ReadSkinInt(u"Title_DLG", u"Y", 5)};
  else
    m_title = {40, 9};

  const ButtonDefaults* table = kind == SkinWindowKind::Dialog ? kDialogButtons : kSheetButtons;
  for (int i = 0; i < 3; ++i) {
    CButtonRect& b = m_buttons[static_cast<size_t>(i)];
    CPoint image = table[i].image;
    // The defaults 1 and 0 make a button keep its distance from the right edge and its height from
    // the top. The image position is written back, hence the copy.
    b.GetCoordinate(table[i].section, table[i].rect, image, table[i].tip, 1, 0);
    b.SetOrgSize(reference);
  }
  // Minimize shows with the minimize box and exit with the system menu; a
  // dialog never shows Help, a sheet with the context-help style.
  const bool help = kind == SkinWindowKind::Sheet && (exStyle & kExStyleContextHelp) != 0;
  // The states are set after GetCoordinate because that call resets every button to normal.
  m_buttons[0].SetState((style & kStyleMinimizeBox) ? BUTTON_NORMAL : BUTTON_HIDDEN);
  m_buttons[1].SetState(help ? BUTTON_NORMAL : BUTTON_HIDDEN);
  m_buttons[2].SetState((style & kStyleSysMenu) ? BUTTON_NORMAL : BUTTON_HIDDEN);
  m_pressed = 0;
  // The band ends 2 pixels before the minimize button; with the dialog default of 359 it spans x 0
  // to 357.
  m_caption = {0, 0, m_buttons[0].Rect().left - 2, 32};
}

// With the default dialog margins, content of 300 x 200 needs a client of 314 x 242.
CSize CSkinFrame::GrownClient(CSize content) const {
  return {content.cx + m_margins.left + m_margins.right, content.cy + m_margins.top + m_margins.bottom};
}

// Takes the new absolute size, not a change. The frame parts need no call here because they are
// placed from the client rectangle when drawn.
void CSkinFrame::OnSize(int cx, int cy) {
  m_view.SetNewSize(cx, cy);
  for (auto& b : m_buttons) b.SetNewSize(cx, cy);
  // Button 0 bounds the band even when it is hidden.
  m_caption = {0, 0, m_buttons[0].Rect().left - 2, 32};
}

// Reports only real changes of look, so a pointer resting on a button causes no repaint. Moving
// straight from one button to another returns both rectangles: the one left and the one entered.
std::vector<CRect> CSkinFrame::OnMouseMove(CPoint point) {
  std::vector<CRect> changed;
  for (auto& b : m_buttons) {
    const BUTTON_STATE s = b.State();
    // A disabled button stays disabled under the pointer: hovering must not
    // make it clickable.
    if (s == BUTTON_HIDDEN || s == BUTTON_DISABLED) continue;
    if (b.Rect().Contains(point) && b.Id() != 0) {
      if (s != BUTTON_HOVER) {
        b.SetState(BUTTON_HOVER);
        changed.push_back(b.Rect());
      }
    } else if (s == BUTTON_HOVER) {
      b.SetState(BUTTON_NORMAL);
      changed.push_back(b.Rect());
    }
  }
  return changed;
}

// A press outside the active buttons leaves the id at 0, so the release that follows gives no
// command.
void CSkinFrame::OnLButtonDown(CPoint point) {
  m_pressed = 0;
  for (const auto& b : m_buttons) {
    if (b.State() == BUTTON_DISABLED || b.State() == BUTTON_HIDDEN) continue;
    if (b.Rect().Contains(point)) {
      m_pressed = b.Id();
      break;
    }
  }
}

// A release counts only over the button that took the press, and only if that button is still
// shown and enabled. Letting go elsewhere cancels the press, so the user can drag off a button to
// change their mind.
CaptionCommand CSkinFrame::OnLButtonUp(CPoint point) {
  for (const auto& b : m_buttons) {
    if (b.State() == BUTTON_DISABLED || b.State() == BUTTON_HIDDEN) continue;
    if (!b.Rect().Contains(point) || b.Id() != m_pressed || m_pressed == 0) continue;
    // The pressed id stays, as a second release without a press does nothing
    // new: the window is closing or minimised.
    switch (b.Id()) {
      case kIdMinimize: return CaptionCommand::Minimize;
      case kIdHelp: return CaptionCommand::ContextHelp;
      case kIdExit: return CaptionCommand::Close;
      default: return CaptionCommand::None;
    }
  }
  m_pressed = 0;
  return CaptionCommand::None;
}

// Where parts overlap, the later one wins. In the default dialog the bottom part starts at row 178
// while the sides run to 230, so it covers the left part's foot, and the right part in turn covers
// its right end.
void CSkinFrame::DrawFrame(ISkinCanvas* frameImage, const CRect& client) const {
  m_left.Draw(frameImage, client);
  m_top.Draw(frameImage, client);
  m_bottom.Draw(frameImage, client);
  m_right.Draw(frameImage, client);
}

void CSkinFrame::DrawButtons(ISkinCanvas* buttonImage) const {
  for (const auto& b : m_buttons) b.Draw(buttonImage);
}

// The tolerance is added to black per channel: (16, 16, 16) is cut away, while (17, 0, 0) is kept.
SkinCorners CornerRegions(const RgbImage& leftTop, const RgbImage& rightTop, const RgbImage& leftBottom,
                          const RgbImage& rightBottom) {
  const COLORREF black = Rgb(0, 0, 0), tolerance = Rgb(16, 16, 16);
  return {CreateRegionFromBitmap(leftTop, black, tolerance), CreateRegionFromBitmap(rightTop, black, tolerance),
          CreateRegionFromBitmap(leftBottom, black, tolerance), CreateRegionFromBitmap(rightBottom, black, tolerance)};
}

// Scans the window row by row, turns each row into spans of kept pixels, and joins equal
// neighbouring rows into taller rectangles.
std::vector<CRect> SkinWindowRegion(int width, int height, const SkinCorners& corners) {
  std::vector<CRect> out;
  if (width <= 0 || height <= 0) return out;
  struct Box {
    CRect box;
    const std::optional<std::vector<CRect>>* opaque;
  };
  // Fixed corner boxes: 9 x 10 at the top, 6 x 6 at the bottom. In a window narrower than a box
  // the right-hand ones start at a negative x, which the bounds test on `at` handles.
  const Box boxes[4] = {{{0, 0, 9, 10}, &corners.leftTop},
                        {{width - 9, 0, width, 10}, &corners.rightTop},
                        {{0, height - 6, 6, height}, &corners.leftBottom},
                        {{width - 6, height - 6, width, height}, &corners.rightBottom}};
  std::vector<char> cut(static_cast<size_t>(width));
  std::vector<std::pair<int, int>> spans, previous;
  // Writes out the held spans as rectangles; toRow is exclusive.
  auto flush = [&](int fromRow, int toRow) {
    for (const auto& s : previous) out.push_back({s.first, fromRow, s.second, toRow});
  };
  int runStart = 0;
  for (int y = 0; y < height; ++y) {
    spans.clear();
    bool anyBox = false;
    for (const Box& b : boxes)
      if (y >= b.box.top && y < b.box.bottom) anyBox = true;
    // Rows clear of the corners are one full span. At height 100 those are rows 10 to 93, which
    // end up as a single rectangle.
    if (!anyBox) {
      spans.push_back({0, width});
    } else {
      std::fill(cut.begin(), cut.end(), 0);
      for (const Box& b : boxes) {
        if (y < b.box.top || y >= b.box.bottom) continue;
        const int row = y - b.box.top;
        // Every pixel of the box is cut, then its opaque ones kept.
        std::vector<char> keep(static_cast<size_t>(b.box.Width()), 0);
        // Without an image `keep` stays zero, so the whole box is cut.
        if (b.opaque->has_value())
          for (const CRect& r : **b.opaque) {
            if (r.top > row || r.bottom <= row) continue;
            for (int x = std::max(0, r.left); x < std::min(b.box.Width(), r.right); ++x) keep[static_cast<size_t>(x)] = 1;
          }
        for (int x = 0; x < b.box.Width(); ++x) {
          const int at = b.box.left + x;
          // A cut is never undone, so where boxes overlap in a small window a pixel survives only
          // if every box over it keeps it.
          if (at >= 0 && at < width && !keep[static_cast<size_t>(x)]) cut[static_cast<size_t>(at)] = 1;
        }
      }
      // Collects the uncut runs as half-open spans; a row that is cut entirely yields none.
      int x = 0;
      while (x < width) {
        while (x < width && cut[static_cast<size_t>(x)]) ++x;
        const int start = x;
        while (x < width && !cut[static_cast<size_t>(x)]) ++x;
        if (x > start) spans.push_back({start, x});
      }
    }
    // The first row only starts a run, as there is nothing to write out yet.
    if (y == 0) {
      previous = spans;
      runStart = 0;
    } else if (spans != previous) {
      flush(runStart, y);
      previous = spans;
      runStart = y;
    }
  }
  // The loop writes a run only when the spans change, so the last one is still pending here.
  flush(runStart, height);
  return out;
}

}  // namespace skinform
