/*
 * Holds the geometry of the skin parts and the pixel work beneath it. Each part reads its
 * rectangle from an ini section, with the caller's values as defaults, and later draws itself as
 * block copies from a source image. Frame parts are placed from the client rectangle at draw time,
 * whereas the view, buttons and combo box move by the difference from the last size they were
 * told, so their original size must be set before the first resize. Copies into an RgbImage are
 * clipped here, which lets the drawing code pass coordinates beyond the edges. The last function
 * turns an image into rectangles of its opaque pixels.
 */
#include "skinform/core/SkinGeometry.h"

#include "skinform/core/SkinIni.h"

#include <algorithm>
#include <cstring>
#include <string>

// Negative sides become 0. Pixels lie as three bytes, red first, without row padding, so the byte
// index is always (y * width + x) * 3.
RgbImage::RgbImage(int w, int h, COLORREF fill) : width(std::max(0, w)), height(std::max(0, h)) {
  rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = static_cast<std::uint8_t>(RedOf(fill));
    rgb[i + 1] = static_cast<std::uint8_t>(GreenOf(fill));
    rgb[i + 2] = static_cast<std::uint8_t>(BlueOf(fill));
  }
}

// Outside the image the answer is 0, which cannot be told from a black pixel.
COLORREF RgbImage::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return Rgb(rgb[i], rgb[i + 1], rgb[i + 2]);
}

// Writes outside the image are ignored.
void RgbImage::Set(int x, int y, COLORREF c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  rgb[i] = static_cast<std::uint8_t>(RedOf(c));
  rgb[i + 1] = static_cast<std::uint8_t>(GreenOf(c));
  rgb[i + 2] = static_cast<std::uint8_t>(BlueOf(c));
}

// Copies a w x h block from (sx, sy) in the source to (dx, dy) in the target, trimmed to what both
// images hold.
void CPixelCanvas::Copy(int dx, int dy, int w, int h, int sx, int sy) {
  // Clip against the source, then the target, moving both origins together.
  auto clip = [&](int& from, int& to, int& length, int limitFrom, int limitTo) {
    // Trimming one side shifts the other by as much, so the visible pixels stay in place: from -3,
    // to 10, length 20 becomes from 0, to 13, length 17.
    if (from < 0) { to -= from; length += from; from = 0; }
    if (to < 0) { from -= to; length += to; to = 0; }
    length = std::min({length, limitFrom - from, limitTo - to});
  };
  clip(sx, dx, w, m_source.width, m_target.width);
  clip(sy, dy, h, m_source.height, m_target.height);
  // Must precede the pointer arithmetic below: a block lying wholly outside leaves origins that
  // would index past the buffers.
  if (w <= 0 || h <= 0) return;
  const size_t row = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* from =
        &m_source.rgb[(static_cast<size_t>(sy + y) * static_cast<size_t>(m_source.width) + static_cast<size_t>(sx)) * 3];
    std::uint8_t* to =
        &m_target.rgb[(static_cast<size_t>(dy + y) * static_cast<size_t>(m_target.width) + static_cast<size_t>(dx)) * 3];
    std::memmove(to, from, row);
  }
}

namespace {

// Guards every Draw: a missing canvas or one whose source is empty draws nothing.
bool CanDraw(const ISkinCanvas* canvas) {
  if (!canvas) return false;
  const CSize size = canvas->SourceSize();
  return size.cx > 0 && size.cy > 0;
}

// Builds section names such as "LeftFrame_DLG"; a null suffix adds nothing.
std::u16string Section(const char16_t* pattern, const char16_t* suffix) {
  return std::u16string(pattern) + (suffix ? suffix : u"");
}

}  // namespace

// The tile size works both ways: on entry it is the default, on return the value read, so the
// caller must have filled it in.
void CSkinRect::GetCoordinate(const char16_t* section, const CRect& defaultRect, const CPoint& defaultTile,
                              CSize& tileSize) {
  using skinform::ReadSkinInt;
  m_rect.left = ReadSkinInt(section, u"Left", defaultRect.left);
  m_rect.top = ReadSkinInt(section, u"Top", defaultRect.top);
  m_rect.right = ReadSkinInt(section, u"Right", defaultRect.right);
  m_rect.bottom = ReadSkinInt(section, u"Bottom", defaultRect.bottom);
  tileSize.cx = ReadSkinInt(section, u"TileWidth", tileSize.cx);
  tileSize.cy = ReadSkinInt(section, u"TileHeight", tileSize.cy);
  m_tileX = ReadSkinInt(section, u"TileX", defaultTile.x);
  m_tileY = ReadSkinInt(section, u"TileY", defaultTile.y);
}

void CLeftFrame::GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                               CSize& tileSize) {
  CSkinRect::GetCoordinate(Section(u"LeftFrame_", suffix).c_str(), defaultRect, defaultTile, tileSize);
  // The tile takes the part's full width and only the tile height; the dialog defaults give {0,
  // 40, 60, 60}.
  m_tile = {m_rect.left, m_tileY, m_rect.right, m_tileY + tileSize.cy};
}

void CRightFrame::GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                                CSize& tileSize) {
  CSkinRect::GetCoordinate(Section(u"RightFrame_", suffix).c_str(), defaultRect, defaultTile, tileSize);
  m_tile = {m_rect.left, m_tileY, m_rect.right, m_tileY + tileSize.cy};
}

void CTopFrame::GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                              CSize& tileSize) {
  CSkinRect::GetCoordinate(Section(u"TopFrame_", suffix).c_str(), defaultRect, defaultTile, tileSize);
  // Here the tile takes the part's full height and only the tile width; the dialog defaults give
  // {98, 0, 128, 40}.
  m_tile = {m_tileX, m_rect.top, m_tileX + tileSize.cx, m_rect.bottom};
}

void CBottomFrame::GetCoordinate(const char16_t* suffix, const CRect& defaultRect, const CPoint& defaultTile,
                                 CSize& tileSize) {
  CSkinRect::GetCoordinate(Section(u"BottomFrame_", suffix).c_str(), defaultRect, defaultTile, tileSize);
  m_tile = {m_tileX, m_rect.top, m_tileX + tileSize.cx, m_rect.bottom};
}

// The vertical parts: head above TileY, tiles down to the tail, the tail
// keeping the image's margin below Bottom free at the window's bottom. A
// tile of no height repeats nothing.
namespace {

// Stretches a part to the window height by repeating a strip. With r {0, 0, 60, 230}, tileY 40,
// tile height 20, an image 240 high and a window 400 high, the tail is 170 rows and starts at 400
// - 10 - 170 = 220. Tiles fill rows 40 to 220, and the last 10 rows stay free.
void DrawVertical(ISkinCanvas& canvas, const CRect& r, int tileFromX, int tileY, int tileHeight, int destX,
                  int height) {
  const int width = r.right - r.left;
  const int imageHeight = canvas.SourceSize().cy;
  canvas.Copy(destX, r.top, width, tileY, r.left, r.top);
  const int tail = r.bottom - tileY - tileHeight;
  const int tailTop = height - (imageHeight - r.bottom) - tail;
  // Without this test a zero step would loop for ever. In a window so short that the tail starts
  // above tileY, no tile is drawn.
  if (tileHeight > 0)
    for (int y = tileY; y < tailTop; y += tileHeight) canvas.Copy(destX, y, width, tileHeight, tileFromX, tileY);
  // Comes after the tiles because the last one may run past tailTop, and the tail then paints over
  // the excess.
  canvas.Copy(destX, tailTop, width, tail, r.left, tileY + tileHeight);
}

// The same scheme across, with the tail flush to the window's right edge. For the dialog's top
// part in a window 600 wide the tail is 402 - 128 = 274 and starts at 326; the eighth tile, at
// 308, reaches 338 and the tail covers its last 12 columns.
void DrawHorizontal(ISkinCanvas& canvas, const CRect& r, int tileX, int tileFromY, int tileWidth, int destY,
                    int width) {
  const int height = r.bottom - r.top;
  canvas.Copy(r.left, destY, tileX, height, r.left, r.top);
  const int tail = r.right - r.left - (tileX + tileWidth);
  if (tileWidth > 0)
    for (int x = tileX; x < width - tail; x += tileWidth) canvas.Copy(x, destY, tileWidth, height, tileX, tileFromY);
  canvas.Copy(width - tail, destY, tail, height, tileX + tileWidth, r.top);
}

}  // namespace

void CLeftFrame::Draw(ISkinCanvas* canvas, const CRect& client) const {
  if (!CanDraw(canvas)) return;
  // The tile's source column is TileX here, while the right part takes its own left edge.
  DrawVertical(*canvas, m_rect, m_tileX, m_tileY, m_tile.Height(), m_rect.left, client.Height());
}

void CRightFrame::Draw(ISkinCanvas* canvas, const CRect& client) const {
  if (!CanDraw(canvas)) return;
  // Held to the window's right edge: a part 32 wide in a client of 600 starts at 568.
  DrawVertical(*canvas, m_rect, m_rect.left, m_tileY, m_tile.Height(), client.Width() - m_rect.Width(),
               client.Height());
}

void CTopFrame::Draw(ISkinCanvas* canvas, const CRect& client) const {
  if (!CanDraw(canvas)) return;
  DrawHorizontal(*canvas, m_rect, m_tileX, m_tileY, m_tile.Width(), m_rect.top, client.Width());
}

void CBottomFrame::Draw(ISkinCanvas* canvas, const CRect& client) const {
  if (!CanDraw(canvas)) return;
  // Held to the bottom edge: a part 51 high in a client of 400 starts at 349.
  DrawHorizontal(*canvas, m_rect, m_tileX, m_rect.top, m_tile.Width(), client.Height() - m_rect.Height(),
                 client.Width());
}

// Right and Bottom are coordinates here, unlike in the button sections, where they are sizes.
void CViewRect::GetCoordinate(const char16_t* suffix, const CRect& defaultRect) {
  using skinform::ReadSkinInt;
  const std::u16string section = Section(u"ViewWindow_", suffix);
  m_rect.left = ReadSkinInt(section.c_str(), u"Left", defaultRect.left);
  m_rect.top = ReadSkinInt(section.c_str(), u"Top", defaultRect.top);
  m_rect.right = ReadSkinInt(section.c_str(), u"Right", defaultRect.right);
  m_rect.bottom = ReadSkinInt(section.c_str(), u"Bottom", defaultRect.bottom);
}

// Left and top stay fixed while right and bottom take up the change. A right edge of 395 at
// original width 402 becomes 593 at 600. Storing the new size makes a repeated call with the same
// size harmless.
void CViewRect::SetNewSize(int cx, int cy) {
  m_rect.right += cx - m_orgWidth;
  m_rect.bottom += cy - m_orgHeight;
  m_orgWidth = cx;
  m_orgHeight = cy;
}

namespace {

// What ReadButton hands to the button, bitmap and combo box classes, so that the three read their
// sections alike.
struct ButtonKeys {
  CRect rect;
  CString tip;
  CPoint image;
  int xFloating, yFloating;
};

// The Right and Bottom keys hold a width and a height, as do the defaults: 359, 10, 19, 19 gives
// {359, 10, 378, 29}. A negative size in the ini falls back to the default.
ButtonKeys ReadButton(const char16_t* section, const CRect& defaults, const CPoint& image, const char16_t* defaultTip,
                      int defaultXFloating, int defaultYFloating) {
  using skinform::ReadSkinInt;
  ButtonKeys keys;
  const int left = ReadSkinInt(section, u"Left", defaults.left);
  const int top = ReadSkinInt(section, u"Top", defaults.top);
  int width = ReadSkinInt(section, u"Right", defaults.right);
  int height = ReadSkinInt(section, u"Bottom", defaults.bottom);
  if (width < 0) width = defaults.right;
  if (height < 0) height = defaults.bottom;
  // A default that is itself negative still makes no inverted rectangle.
  width = std::max(0, width);
  height = std::max(0, height);
  keys.rect = {left, top, left + width, top + height};
  keys.tip = skinform::ReadSkinText(section, u"Tip", defaultTip);
  keys.image = {ReadSkinInt(section, u"X", image.x), ReadSkinInt(section, u"Y", image.y)};
  keys.xFloating = ReadSkinInt(section, u"XFloating", defaultXFloating);
  keys.yFloating = ReadSkinInt(section, u"YFloating", defaultYFloating);
  return keys;
}

// Mode 1 follows the whole change and mode 2 half of it, as something centred does; any other
// value stays put. Halves are truncated, so a change of 5 moves by 2.
int FloatingMove(int floating, int delta) { return floating == 1 ? delta : floating == 2 ? delta / 2 : 0; }

}  // namespace

// The section name is used as given, with no prefix or suffix added. The image position serves as
// default and comes back as read.
void CButtonRect::GetCoordinate(const char16_t* section, const CRect& defaultRect, CPoint& imagePos,
                                const char16_t* defaultTip, int defaultXFloating, int defaultYFloating) {
  const ButtonKeys keys = ReadButton(section, defaultRect, imagePos, defaultTip, defaultXFloating, defaultYFloating);
  m_rect = keys.rect;
  m_tip = keys.tip;
  imagePos = keys.image;
  m_xFloating = keys.xFloating;
  m_yFloating = keys.yFloating;
  const int w = m_rect.Width(), h = m_rect.Height();
  // The state images are stacked downwards, each the size of the button. With position (18, 0) and
  // size 19 x 19, image 2 is {18, 38, 37, 57}.
  for (int k = 0; k < 4; ++k) m_source[k] = {imagePos.x, imagePos.y + k * h, imagePos.x + w, imagePos.y + (k + 1) * h};
  m_state = BUTTON_NORMAL;
}

void CButtonRect::GetCooldinateByRect(const char16_t*, const CRect&, CPoint&, const char16_t*) {}

void CButtonRect::Draw(ISkinCanvas* canvas) const {
  if (!CanDraw(canvas) || m_state == BUTTON_HIDDEN) return;
  // The state is used as an array index, so a value outside the range falls back to the normal
  // image.
  const int state = m_state >= BUTTON_DISABLED && m_state <= BUTTON_CURRENT ? m_state : BUTTON_NORMAL;
  const CRect& src = m_source[state];
  canvas->Copy(m_rect.left, m_rect.top, src.Width(), src.Height(), src.left, src.top);
}

// Moves the button without resizing it, then stores the size as the base for the next change.
void CButtonRect::SetNewSize(int cx, int cy) {
  const int dx = FloatingMove(m_xFloating, cx - m_orgWidth);
  const int dy = FloatingMove(m_yFloating, cy - m_orgHeight);
  m_rect = m_rect.Offset(dx, dy);
  m_orgWidth = cx;
  m_orgHeight = cy;
}

// The state is stored even without a window; only the repaint request needs one. It is sent even
// if the state is the same as before.
void CButtonRect::SetButtonState(ISkinWindow* window, BUTTON_STATE state) {
  m_state = state;
  if (window) window->InvalidateRect(m_rect);
}

void CBitmapRect::GetCoordinate(const char16_t* section, const CRect& defaultRect, CPoint& imagePos,
                                const char16_t* defaultTip, int defaultXFloating, int defaultYFloating) {
  const ButtonKeys keys = ReadButton(section, defaultRect, imagePos, defaultTip, defaultXFloating, defaultYFloating);
  m_rect = keys.rect;
  m_tip = keys.tip;
  imagePos = keys.image;
  m_xFloating = keys.xFloating;
  m_yFloating = keys.yFloating;
  const CRect image{imagePos.x, imagePos.y, imagePos.x + m_rect.Width(), imagePos.y + m_rect.Height()};
  // All three slots get the same image, so the state changes nothing in the look except when
  // hidden.
  for (int k = 0; k < 3; ++k) m_source[k] = image;
  m_state = BUTTON_NORMAL;
}

// Only the tip comes from the ini. The place is fixed and the source is the caller's rectangle;
// the image position is neither read nor changed.
void CBitmapRect::GetCooldinateByRect(const char16_t* section, const CRect& source, CPoint&,
                                      const char16_t* defaultTip) {
  m_tip = skinform::ReadSkinText(section, u"Tip", defaultTip);
  m_rect = {0, -5, 370, 30};
  for (int k = 0; k < 3; ++k) m_source[k] = source;
  m_state = BUTTON_NORMAL;
}

void CBitmapRect::Draw(ISkinCanvas* canvas) const {
  if (!CanDraw(canvas) || m_state == BUTTON_HIDDEN) return;
  const CRect& src = m_source[0];
  // The extent drawn is that of the source, which after GetCooldinateByRect can differ from
  // m_rect.
  canvas->Copy(m_rect.left, m_rect.top, src.Width(), src.Height(), src.left, src.top);
}

// Only the rectangle and the floating modes are kept; the tip and image position that ReadButton
// also returns are dropped.
void CComboBoxRect::GetCoordinate(const char16_t* section, const CRect& defaultRect, int defaultXFloating,
                                  int defaultYFloating) {
  CPoint unused;
  const ButtonKeys keys = ReadButton(section, defaultRect, unused, u"", defaultXFloating, defaultYFloating);
  m_rect = keys.rect;
  m_xFloating = keys.xFloating;
  m_yFloating = keys.yFloating;
}

void CComboBoxRect::SetNewSize(int cx, int cy) {
  m_rect = m_rect.Offset(FloatingMove(m_xFloating, cx - m_orgWidth), FloatingMove(m_yFloating, cy - m_orgHeight));
  m_orgWidth = cx;
  m_orgHeight = cy;
}

void CComboBoxRect::PlaceInfoLine(int comboClientHeight, int parentClientRight) {
  const int top = m_rect.top + comboClientHeight + 4;
  m_lineWidth = parentClientRight - m_rect.left;
  m_infoLine = {m_rect.left, top, m_rect.left + m_lineWidth, top + comboClientHeight};
}

// Answers true only when the text differs, which lets the caller skip needless repaints.
bool CComboBoxRect::SetDiscInfoText(const CString& text) {
  if (text.str() == m_info.str()) return false;
  m_info = text;
  return true;
}

// Gives one rectangle, one row high, for each run of opaque pixels; equal rows are not joined. No
// value means the image is unusable, while an empty list means every pixel is transparent.
std::optional<std::vector<CRect>> CreateRegionFromBitmap(const RgbImage& image, COLORREF transparent,
                                                         COLORREF tolerance) {
  if (image.Empty() || image.rgb.size() < static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
    return std::nullopt;
  const int lo[3] = {RedOf(transparent), GreenOf(transparent), BlueOf(transparent)};
  // The range reaches only upwards from the transparent colour and is capped at 255: 250 with
  // tolerance 16 covers 250 to 255.
  const int hi[3] = {std::min(255, lo[0] + RedOf(tolerance)), std::min(255, lo[1] + GreenOf(tolerance)),
                     std::min(255, lo[2] + BlueOf(tolerance))};
  std::vector<CRect> rects;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.rgb[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3];
    int x = 0;
    while (x < image.width) {
      auto clear = [&](int at) {
        const std::uint8_t* p = row + static_cast<size_t>(at) * 3;
        // All three channels must lie in range; one outside makes the pixel opaque.
        return p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1] && p[2] >= lo[2] && p[2] <= hi[2];
      };
      while (x < image.width && clear(x)) ++x;
      const int start = x;
      while (x < image.width && !clear(x)) ++x;
      // When the row ends in transparent pixels, start and x both equal the width and no empty
      // rectangle is added.
      if (x > start) rects.push_back({start, y, x, y + 1});
    }
  }
  return rects;
}
